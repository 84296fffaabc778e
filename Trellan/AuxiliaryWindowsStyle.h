// Drawing helpers shared by the shell's auxiliary windows: named text styles,
// the rounded boxes the cards and blocks sit on, and window placement.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPalette>

class QLabel;
class QWidget;

namespace vistrix::ui {

enum class TextStyle { largeTitle, title3, headline, callout, caption, caption2 };

QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false);
// The same; inside a widget's member functions call it as ui::font (the
// widget's own font() hides it) or use textFont.
inline QFont font(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false) {
    return textFont(style, weight, monospaced);
}
// A label in the style; `selectable` lets the user select and copy its text.
QLabel* label(const QString& text, TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false,
              bool selectable = false);
void setTextColor(QLabel* label, const QColor& color);
// The secondary text colour of the widget's palette.
QColor secondaryColor(const QWidget* widget);
// Draws the label's text in the secondary colour of what holds it, and keeps
// doing so when the appearance changes (a colour set once would stay light
// on a light window after a switch from dark).
void setSecondaryTextColor(QLabel* label);
// A one-line label whose text is elided in the middle to fit; the full text
// is its tooltip, and "Copy" (context menu or the copy shortcut) copies it whole.
class MiddleElidedLabel final : public QLabel {
public:
    MiddleElidedLabel(const QString& text, const QFont& font, QWidget* parent = nullptr);
    QString fullText() const { return fullText_; }
    void setFullText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void updateShown();
    QString fullText_;
};

// An icon for a symbol name of the platform's symbol set, from the icon theme
// where it has one, else a standard icon.
QIcon symbolIcon(const QString& symbol);
// A row of an icon and a text, as the headings use.
QWidget* iconLabel(const QString& symbol, const QString& text, const QFont& font, int iconSize = 0);

// A box with rounded corners, a fill and an optional 1-point border.
class RoundedBox final : public QFrame {
public:
    RoundedBox(QPalette::ColorRole fill, double radius, double borderOpacity = 0, double fillOpacity = 1,
               QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPalette::ColorRole fill_;
    double radius_;
    double borderOpacity_;
    double fillOpacity_;
};

// A filled circle in the colour with a white check mark, exclamation mark or
// cross, as the status symbols of the tool cards.
enum class StatusSymbol { check, warning, cross };
QPixmap statusPixmap(StatusSymbol symbol, const QColor& color, int side);

// The status colours of the console and the tool cards.
QColor green();
QColor orange();
QColor red();

// A floating tool window above `owner` (when given) that stays visible while
// the application is in the background.
QWidget* makeToolWindow(QWidget* owner, const QString& title);
void centreOnScreen(QWidget* window, QWidget* reference);
// The keys that close a window here: Ctrl+W, and Escape for the auxiliary
// windows (`escape`). The window closes as its close button closes it. A tool
// window with an owner gets Ctrl+W from its owner's window, which must have
// these keys too.
void closeWithKeys(QWidget* window, bool escape = true);
// Sliders, pickers and spin boxes under `root` take the mouse wheel only while
// they have keyboard focus; otherwise the wheel goes on to what holds them (a
// scroll area scrolls). They no longer take focus from the wheel. Call it
// again after adding controls.
void wheelOnlyWithFocus(QWidget* root);
void bringToFront(QWidget* window);
// Gives the application its style once: the platform's own, except that a
// check box's box is outlined clearly in either appearance and the selected
// segment of a segmented picker (a checked push or tool button) is drawn in
// the accent colour. Needs a widget application.
void installApplicationStyle();
// Replaces the window's content widget (its layout holds exactly one).
void setContent(QWidget* window, QWidget* content, Qt::Alignment alignment = {});
QWidget* content(QWidget* window);

}  // namespace vistrix::ui
