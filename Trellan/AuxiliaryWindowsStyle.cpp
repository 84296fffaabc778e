/*
 * Supplies the shared look and window plumbing for the shell's floating windows: scaled fonts,
 * coloured and elided labels, icons, painted status marks and a proxy style for the whole
 * application. A window starts in makeToolWindow, which gives it close keys and an empty box
 * layout; setContent then swaps widgets through that layout, content reads the current one back,
 * and bringToFront shows it. Two event filters, one for secondary text and one for the wheel, are
 * created on first use as children of qApp and shared by the widgets they are installed on. The
 * QApplication must therefore exist before these helpers are called.
 */
#include "AuxiliaryWindowsStyle.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOption>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

namespace vistrix::ui {

// The size is the application font's size times a factor for the style, so text keeps its
// proportions when the user's base font changes. With a 13 pt body, title3 comes out at 15 pt and
// caption at 10.5 pt.
QFont textFont(TextStyle style, QFont::Weight weight, bool monospaced) {
    QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    // pointSizeF() is -1 for a font whose size was set in pixels; 10 pt then stands in as the body
    // size.
    const double body = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
    // Sizes relative to the body text, as the platform's text styles relate.
    double factor = 1.0;
    switch (style) {
    case TextStyle::largeTitle: factor = 2.0; break;
    case TextStyle::title3: factor = 15.0 / 13.0; break;
    case TextStyle::headline:
        factor = 1.0;
        // A headline asked for in Normal weight becomes DemiBold, so a caller can't get a Normal
        // headline; other weights pass through.
        if (weight == QFont::Normal) weight = QFont::DemiBold;
        break;
    case TextStyle::callout: factor = 12.0 / 13.0; break;
    case TextStyle::caption: factor = 10.5 / 13.0; break;
    case TextStyle::caption2: factor = 10.0 / 13.0; break;
    }
    // The floor of 7 pt keeps small styles legible: a 9 pt body would give caption2 about 6.9 pt,
    // which is raised to 7.
    f.setPointSizeF(std::max(7.0, body * factor));
    f.setWeight(weight);
    return f;
}

// The label has no parent, so the caller must put it in a layout or delete it. Plain text format
// makes file names or metadata that contain markup appear literally.
QLabel* label(const QString& text, TextStyle style, QFont::Weight weight, bool monospaced, bool selectable) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(textFont(style, weight, monospaced));
    if (selectable) l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return l;
}

// setPalette sends the label a PaletteChange event before it returns, which matters to
// SecondaryTextFollower::apply.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    label->setPalette(p);
}

// Gives the colour for the palette as it is now. A caller that stores it must ask again after a
// palette change; setSecondaryTextColor is the variant that keeps up by itself.
QColor secondaryColor(const QWidget* widget) {
    QColor c = (widget ? widget->palette() : QApplication::palette()).color(QPalette::WindowText);
    c.setAlphaF(0.62);
    return c;
}

namespace {

// Gives labels marked as secondary text the secondary colour of the
// application's palette each time a palette changes: a new appearance reaches
// a label as a change of the application's palette and of its inherited one.
// (The parent's palette may not have taken the change in yet.)
class SecondaryTextFollower final : public QObject {
public:
    using QObject::QObject;
    static void apply(QLabel* label) {
        QColor c = QApplication::palette(label).color(QPalette::WindowText);
        c.setAlphaF(0.62);
        // With both roles already right there is nothing to set, which spares a further round of
        // palette events.
        if (label->palette().color(QPalette::WindowText) == c && label->palette().color(QPalette::Text) == c) return;
        // setTextColor triggers a PaletteChange that comes straight back to eventFilter; this
        // property tells the filter that the change is its own, so apply isn't entered again.
        label->setProperty("vistrixApplyingSecondary", true);
        setTextColor(label, c);
        label->setProperty("vistrixApplyingSecondary", false);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return false;
        auto* label = qobject_cast<QLabel*>(watched);
        if (label && !label->property("vistrixApplyingSecondary").toBool()) apply(label);
        // Returning false lets the label still handle the event itself.
        return false;
    }
};

SecondaryTextFollower* secondaryTextFollower() {
    static SecondaryTextFollower* follower = new SecondaryTextFollower(qApp);
    return follower;
}

}  // namespace

// The colour is applied at once, because the filter acts only on later changes. Calling this twice
// for a label is harmless: Qt keeps a single registration of the same filter object.
void setSecondaryTextColor(QLabel* label) {
    SecondaryTextFollower::apply(label);
    label->installEventFilter(secondaryTextFollower());
}

MiddleElidedLabel::MiddleElidedLabel(const QString& text, const QFont& f, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setFont(f);
    setWordWrap(false);
    // The Ignored policy lets a layout make the label narrower than its text, which is what gives
    // the elision work to do. The font is set before the text because elision measures with it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setFullText(text);
}

// New text must come in here: a plain setText would leave fullText_, the tooltip and the copied
// text at the old value.
void MiddleElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(text);
    updateShown();
}

// Measures the full text, not the shown one. Otherwise a label that had once been shortened would
// report the shortened width as its preferred one.
QSize MiddleElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(fullText_) + 2, QLabel::sizeHint().height()};
}

QSize MiddleElidedLabel::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 8, QLabel::minimumSizeHint().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateShown();
}

// Derives the visible text from fullText_ each time, so widening the label brings hidden
// characters back. Without a usable width the full text is set.
void MiddleElidedLabel::updateShown() {
    const int width = contentsRect().width();
    const QString shown = width > 0 ? fontMetrics().elidedText(fullText_, Qt::ElideMiddle, width) : fullText_;
    // setText invalidates the layout, so it is skipped when the text stays the same; resizeEvent
    // calls this method and would otherwise ask for a new layout on each resize.
    if (shown != text()) QLabel::setText(shown);
}

// Copy puts the full text on the clipboard even when the label shows a shortened form or part of
// it is selected.
void MiddleElidedLabel::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        QGuiApplication::clipboard()->setText(fullText_);
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

// Replaces QLabel's own menu, whose copy action would work on the shortened text. exec() blocks
// until the menu closes, so the menu can live on the stack.
void MiddleElidedLabel::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QStringLiteral("Copy"), [this] { QGuiApplication::clipboard()->setText(fullText_); });
    menu.exec(event->globalPos());
}

// Looks for an exact, case-sensitive match and takes the icon from the desktop theme, or the
// style's standard icon where the theme has none. An unknown symbol gives a null icon, which
// iconLabel turns into an empty pixmap.
QIcon symbolIcon(const QString& symbol) {
    struct Entry {
        const char* symbol;
        const char* theme;
        QStyle::StandardPixmap fallback;
    };
    static const Entry table[] = {
        {"terminal", "utilities-terminal", QStyle::SP_ComputerIcon},
        {"info.circle", "dialog-information", QStyle::SP_MessageBoxInformation},
        {"doc.on.doc", "edit-copy", QStyle::SP_FileDialogDetailedView},
        {"arrow.clockwise", "view-refresh", QStyle::SP_BrowserReload},
        {"wrench.and.screwdriver", "preferences-system", QStyle::SP_DriveHDIcon},
        {"doc.richtext", "text-x-generic", QStyle::SP_FileIcon},
        {"play.circle", "media-playback-start", QStyle::SP_MediaPlay},
        {"viewfinder", "zoom-fit-best", QStyle::SP_FileDialogContentsView},
        {"magnifyingglass", "edit-find", QStyle::SP_FileDialogContentsView},
        {"doc.badge.gearshape", "document-properties", QStyle::SP_FileDialogInfoView},
        {"square.on.square", "window-new", QStyle::SP_TitleBarNormalButton},
        {"photo.on.rectangle.angled", "image-x-generic", QStyle::SP_DesktopIcon},
    };
    for (const Entry& e : table) {
        if (symbol == QLatin1String(e.symbol)) {
            return QIcon::fromTheme(QLatin1String(e.theme), QApplication::style()->standardIcon(e.fallback));
        }
    }
    return {};
}

// The returned row has no parent and belongs to the caller. The object names "symbol" and "title"
// let callers find the two labels with findChild. An iconSize of zero or less makes the icon as
// tall as a line of the font.
QWidget* iconLabel(const QString& symbol, const QString& text, const QFont& f, int iconSize) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel;
    const int side = iconSize > 0 ? iconSize : QFontMetrics(f).height();
    icon->setPixmap(symbolIcon(symbol).pixmap(side, side));
    icon->setObjectName(QStringLiteral("symbol"));
    layout->addWidget(icon);
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(f);
    l->setObjectName(QStringLiteral("title"));
    layout->addWidget(l);
    layout->addStretch(1);
    return row;
}

RoundedBox::RoundedBox(QPalette::ColorRole fill, double radius, double borderOpacity, double fillOpacity, QWidget* parent)
    : QFrame(parent), fill_(fill), radius_(radius), borderOpacity_(borderOpacity), fillOpacity_(fillOpacity) {}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 pixel pen is centred on its path, so the half pixel inset keeps the whole outline inside
    // the widget. For a width of 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to
    // 100.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, radius_, radius_);
    QColor fill = palette().color(fill_);
    // The fill opacity scales the palette colour's own alpha, so 0.5 on a half transparent colour
    // gives 0.25. The border's opacity below replaces the alpha instead.
    fill.setAlphaF(fill.alphaF() * fillOpacity_);
    painter.fillPath(path, fill);
    if (borderOpacity_ > 0) {
        QColor border = palette().color(QPalette::WindowText);
        border.setAlphaF(borderOpacity_);
        painter.setPen(QPen(border, 1));
        painter.drawPath(path);
    }
}

// The side is in logical pixels: 16 at a ratio of 2 gives a 32 by 32 bitmap that is still drawn
// with coordinates from 0 to 16. The ratio must be set before the painter opens for that mapping
// to hold.
QPixmap statusPixmap(StatusSymbol symbol, const QColor& color, int side) {
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(side, side) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content, so it is cleared before the shape is drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const double s = side;
    if (symbol == StatusSymbol::warning) {
        QPolygonF triangle;
        triangle << QPointF(s / 2, 0.5) << QPointF(s - 0.5, s - 1) << QPointF(0.5, s - 1);
        p.drawPolygon(triangle);
    } else {
        p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
    }
    // The mark's pen grows with the side but stays at least 1.5 wide: side 18 gives 2, side 12
    // would give 1.33 and gets 1.5. The round cap makes the single point of the warning sign a
    // dot.
    p.setPen(QPen(Qt::white, std::max(1.5, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (symbol) {
    case StatusSymbol::check:
        p.drawPolyline(QPolygonF({QPointF(s * 0.28, s * 0.52), QPointF(s * 0.44, s * 0.68), QPointF(s * 0.72, s * 0.34)}));
        break;
    case StatusSymbol::warning:
        p.drawLine(QPointF(s / 2, s * 0.35), QPointF(s / 2, s * 0.62));
        p.drawPoint(QPointF(s / 2, s * 0.78));
        break;
    case StatusSymbol::cross:
        p.drawLine(QPointF(s * 0.33, s * 0.33), QPointF(s * 0.67, s * 0.67));
        p.drawLine(QPointF(s * 0.67, s * 0.33), QPointF(s * 0.33, s * 0.67));
        break;
    }
    return pixmap;
}

QColor green() { return QColor(0x28, 0xa7, 0x45); }
QColor orange() { return QColor(0xe8, 0x84, 0x00); }
QColor red() { return QColor(0xd9, 0x30, 0x25); }

// With an owner the window is its child and is deleted with it; with a null owner the caller has
// to release it.
QWidget* makeToolWindow(QWidget* owner, const QString& title) {
    auto* window = new QWidget(owner, Qt::Tool);
    window->setWindowTitle(title);
    // Stays on screen while another application is active.
    window->setAttribute(Qt::WA_MacAlwaysShowToolWindow);
    // closeWithKeys reads the window type and parent, so it must run after the constructor has set
    // both.
    closeWithKeys(window);
    // setContent casts the window's layout to QBoxLayout and relies on this one being there.
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return window;
}

void closeWithKeys(QWidget* window, bool escape) {
    auto add = [window](const QKeySequence& keys, auto close) {
        auto* shortcut = new QShortcut(keys, window);
        shortcut->setContext(Qt::WindowShortcut);
        // With the window as context object the connection ends with it, so the captured pointer
        // isn't used after deletion.
        QObject::connect(shortcut, &QShortcut::activated, window, close);
    };
    // The shortcuts of a window stay live while one of its tool windows is
    // active, so a tool window leaves Ctrl+W to its owner's window (a second
    // Ctrl+W there would make both ambiguous), which closes the active one.
    const bool ownedTool = window->windowType() == Qt::Tool && window->parentWidget();
    if (!ownedTool) {
        add(QKeySequence(Qt::CTRL | Qt::Key_W), [window] {
            QWidget* active = QApplication::activeWindow();
            // The active window counts as this window's tool when its parent widget lies anywhere
            // inside this window, not just when the window itself is the parent. In other cases
            // the shortcut closes the window that holds it.
            const bool ownTool = active && active != window && active->windowType() == Qt::Tool &&
                                 active->parentWidget() && active->parentWidget()->window() == window;
            (ownTool ? active : window)->close();
        });
    }
    // Escape is registered on owned tool windows too, and closes the window it was registered for.
    if (escape) add(QKeySequence(Qt::Key_Escape), [window] { window->close(); });
}

namespace {

// Passes a wheel event on to the control's parents while the control has no
// focus: an ignored event that a filter consumed travels up as if the control
// had ignored it.
class WheelFocusFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* control = qobject_cast<QWidget*>(watched);
        // A focused control gets the event as usual; returning false here leaves its normal wheel
        // handling in place.
        if (!control || control->hasFocus()) return false;
        event->ignore();
        return true;
    }
};

WheelFocusFilter* wheelFocusFilter() {
    static WheelFocusFilter* filter = new WheelFocusFilter(qApp);
    return filter;
}

void guardWheel(QWidget* control) {
    // Focus comes from a click or the Tab key, never from the wheel.
    control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(wheelFocusFilter());
}

}  // namespace

// Covers the controls that exist below root at the time of the call, at any depth. Root itself
// isn't checked, and controls added later need another call. Scroll bars are sliders by class but
// are left out, since they should react to the wheel without focus.
void wheelOnlyWithFocus(QWidget* root) {
    if (!root) return;
    for (QAbstractSlider* slider : root->findChildren<QAbstractSlider*>())
        if (!qobject_cast<QScrollBar*>(slider)) guardWheel(slider);
    for (QComboBox* combo : root->findChildren<QComboBox*>()) guardWheel(combo);
    for (QAbstractSpinBox* spin : root->findChildren<QAbstractSpinBox*>()) guardWheel(spin);
}

// Uses the screen of the reference widget, or the primary screen if there is none, and leaves out
// taskbars and docks through availableGeometry. The window needs its final size first: a 600 by
// 400 frame in a 1920 by 1040 area at the origin goes to (660, 320).
void centreOnScreen(QWidget* window, QWidget* reference) {
    QScreen* screen = reference && reference->screen() ? reference->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    frame.moveCenter(area.center());
    window->move(frame.topLeft());
}

namespace {

// Draws check boxes and the panels of checked buttons itself and passes other elements to the base
// style, adjusting only the text colour of checked buttons' labels.
class ApplicationStyle final : public QProxyStyle {
public:
    explicit ApplicationStyle(const QString& base) : QProxyStyle(base) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorCheckBox) return drawCheckBox(option, painter);
        if ((element == PE_PanelButtonTool || element == PE_PanelButtonCommand) && (option->state & State_On))
            return drawSelectedSegment(option, painter);
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        // The label of a selected segment in the accent's text colour.
        if (option->state & State_On) {
            if (element == CE_PushButtonLabel) {
                if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                    // The option arrives const and belongs to the caller, so the text colour is
                    // changed in a copy that is used for this one call.
                    QStyleOptionButton copy(*button);
                    selectedText(copy.palette);
                    return QProxyStyle::drawControl(element, &copy, painter, widget);
                }
            }
            if (element == CE_ToolButtonLabel) {
                if (const auto* button = qstyleoption_cast<const QStyleOptionToolButton*>(option)) {
                    QStyleOptionToolButton copy(*button);
                    selectedText(copy.palette);
                    return QProxyStyle::drawControl(element, &copy, painter, widget);
                }
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }

private:
    // Sets both text roles, so the label has the accent's text colour whichever of the two the
    // base style reads.
    static void selectedText(QPalette& palette) {
        const QColor text = palette.color(QPalette::HighlightedText);
        palette.setColor(QPalette::ButtonText, text);
        palette.setColor(QPalette::WindowText, text);
    }

    static bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

    static void drawSelectedSegment(const QStyleOption* option, QPainter* painter) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QColor fill = option->palette.color(QPalette::Highlight);
        // Disabled wins over pressed: a disabled segment is faded and doesn't darken. The outline
        // is derived from the resulting fill, so it fades or darkens along with it.
        if (!(option->state & State_Enabled)) fill.setAlphaF(0.45);
        else if (option->state & State_Sunken) fill = fill.darker(115);
        painter->setPen(QPen(fill.darker(isDark(option->palette) ? 130 : 115), 1));
        painter->setBrush(fill);
        painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        painter->restore();
    }

    // The box: the field colour inside an outline of the text colour that
    // stands out on light and dark cards alike; checked, the accent colour
    // with a check mark (a bar when partly checked).
    static void drawCheckBox(const QStyleOption* option, QPainter* painter) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QPalette& palette = option->palette;
        const bool on = option->state & (State_On | State_NoChange);
        const bool enabled = option->state & State_Enabled;
        // The box is a centred square based on the smaller dimension: an 18 by 16 rect gives side
        // 14, and the half pixel inset leaves a 13 wide path for the outline.
        const int side = std::min(option->rect.width(), option->rect.height()) - 2;
        QRectF box(0, 0, side, side);
        box.moveCenter(QRectF(option->rect).center());
        box.adjust(0.5, 0.5, -0.5, -0.5);
        QColor outline = palette.color(QPalette::WindowText);
        outline.setAlphaF(0.6);
        QColor fill = on ? palette.color(QPalette::Highlight) : palette.color(QPalette::Base);
        // Taken from the accent before the pressed state darkens the fill, so the outline doesn't
        // change while the mouse button is down.
        if (on) outline = fill.darker(isDark(palette) ? 130 : 115);
        if (option->state & State_Sunken) fill = on ? fill.darker(115) : palette.color(QPalette::Midlight);
        // Set before any drawing, so box and mark fade together; restore() at the end undoes it.
        if (!enabled) painter->setOpacity(0.45);
        painter->setPen(QPen(outline, 1));
        painter->setBrush(fill);
        painter->drawRoundedRect(box, 3, 3);
        if (on) {
            painter->setPen(QPen(palette.color(QPalette::HighlightedText), std::max(1.5, side / 7.0), Qt::SolidLine,
                                 Qt::RoundCap, Qt::RoundJoin));
            const double x = box.left(), y = box.top(), s = box.width();
            // A partly checked box also counts as on, so this state is tested first to choose the
            // bar over the check mark.
            if (option->state & State_NoChange) {
                painter->drawLine(QPointF(x + s * 0.28, y + s / 2), QPointF(x + s * 0.72, y + s / 2));
            } else {
                painter->drawPolyline(QPolygonF({QPointF(x + s * 0.25, y + s * 0.52), QPointF(x + s * 0.43, y + s * 0.7),
                                                 QPointF(x + s * 0.76, y + s * 0.3)}));
            }
        }
        painter->restore();
    }
};

}  // namespace

// Does nothing without a QApplication, or when the current style is already this proxy, which
// would otherwise be wrapped again.
void installApplicationStyle() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    if (dynamic_cast<ApplicationStyle*>(QApplication::style())) return;
    // setStyle takes ownership of the proxy and deletes the previous style. The proxy is therefore
    // built from the style's name, which creates a base of its own, and not from a pointer to the
    // style about to go.
    QApplication::setStyle(new ApplicationStyle(QApplication::style()->name()));
}

void bringToFront(QWidget* window) {
    // show() doesn't change the stacking of a window that is already visible, so raising and
    // activating are separate steps.
    window->show();
    window->raise();
    window->activateWindow();
}

// Replaces whatever the window holds. The window must have a box layout, as makeToolWindow gives
// it, and content must not be the widget already in it, since that one is scheduled for deletion.
void setContent(QWidget* window, QWidget* content, Qt::Alignment alignment) {
    auto* layout = static_cast<QBoxLayout*>(window->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        // deleteLater lets the old content finish if this call came from one of its own signals.
        // Until then it is still a child of the window, so it is hidden at once.
        if (QWidget* old = item->widget()) old->deleteLater(), old->hide();
        // takeAt hands the item over to the caller; deleting it doesn't delete the widget.
        delete item;
    }
    layout->addWidget(content, 0, alignment);
}

// Gives null for a null window, a missing or empty layout, or an item that isn't a widget. After
// setContent it returns the new widget even while the old one still awaits deletion.
QWidget* content(QWidget* window) {
    if (!window || !window->layout() || window->layout()->count() == 0) return nullptr;
    return window->layout()->itemAt(0)->widget();
}

}  // namespace vistrix::ui
