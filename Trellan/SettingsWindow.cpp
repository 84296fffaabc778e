/*
 * Builds the Settings form and keeps it in step with a shared AppSettings object, which holds the
 * real state while the controls mirror it. A click, drag or folder choice calls a setter there;
 * the change signals lead to refresh(), which copies the stored values back into the controls with
 * their signals blocked. Folder rows are rebuilt when the stored list differs from the one on
 * show. A small controller creates the window on first request and brings it forward afterwards.
 * The settings are held by reference, so they must outlive both view and controller.
 */
#include "SettingsWindow.h"

#include "AuxiliaryWindowsStyle.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace vistrix {

using namespace ui;

double delayFromSlider(double sliderValue) {
    const double rounded = std::round(sliderValue);  // halves away from zero
    // The limits apply after the rounding: 2.5 becomes 3, 0.4 becomes 0 and then 1, and 10.6
    // becomes 11 and then 10.
    return std::max(std::min(rounded, 10.0), 1.0);
}

QString delayLabelText(double delay) {
    const double rounded = std::round(delay);
    // Converting a double outside the range of long long is undefined behaviour, so NaN,
    // infinities and huge values leave before the cast below.
    if (!std::isfinite(rounded) || std::abs(rounded) > 1e15) return QStringLiteral("-- s");
    return QString::number(static_cast<long long>(rounded)) + QStringLiteral(" s");
}

QStringList removingDirectory(const QStringList& list, const QString& path) {
    QStringList kept;
    for (const QString& entry : list)
        if (entry != path) kept << entry;
    return kept;
}

std::optional<QStringList> addingDirectory(const QStringList& list, const QString& path) {
    // The match is on the exact text, so the same folder written with a trailing slash counts as
    // another entry.
    if (list.contains(path)) return std::nullopt;
    QStringList grown = list;
    grown << path;
    return grown;
}

namespace {

constexpr int kSliderScale = 100;  // the slider moves in hundredths of a second

// One section of the grouped form: a rounded box with its rows.
QVBoxLayout* addSection(QVBoxLayout* form, const QString& header = QString()) {
    if (!header.isEmpty()) {
        auto* title = label(header, TextStyle::headline, QFont::DemiBold);
        form->addWidget(title);
    }
    auto* box = new RoundedBox(QPalette::AlternateBase, 8, 0.12);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setSpacing(8);
    // The form's widget takes ownership of the box, and the returned layout belongs to the box, so
    // callers only fill it.
    form->addWidget(box);
    return rows;
}

// A segmented picker: a row of exclusive buttons.
QWidget* segmented(const QStringList& titles, QList<QAbstractButton*>& buttons) {
    auto* host = new QWidget;
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // As a child of the host, the group lives exactly as long as the picker does.
    auto* group = new QButtonGroup(host);
    group->setExclusive(true);
    for (const QString& t : titles) {
        auto* b = new QPushButton(t);
        b->setCheckable(true);
        b->setMinimumWidth(64);
        group->addButton(b);
        row->addWidget(b);
        // Appended in title order, so callers can match buttons to titles by index.
        buttons << b;
    }
    return host;
}

QHBoxLayout* titledRow(QVBoxLayout* rows, const QString& title, QWidget* control) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(title));
    // The stretch takes up the spare width and pushes the control to the right edge.
    row->addStretch(1);
    row->addWidget(control);
    rows->addLayout(row);
    return row;
}

}  // namespace

// Creates the fixed controls, wires each to its setter, then subscribes to the settings. The
// stored values are filled in by the refresh() at the end, which touches nearly all of these
// members and so must run after the last one is created.
SettingsView::SettingsView(AppSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
    chooseDirectory = [](QWidget* owner) -> std::optional<QString> {
        QFileDialog dialog(owner);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
        // Cancelling and accepting without a selection both give nullopt, which
        // addCustomToolDirectory() treats as no change.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().first();
    };

    setFixedWidth(420);
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(14);

    // Appearance.
    {
        QList<QAbstractButton*> buttons;
        QStringList titles;
        for (AppAppearance a : allAppearances()) titles << title(a);
        QWidget* picker = segmented(titles, buttons);
        picker->setAccessibleName(QStringLiteral("Appearance"));
        // appearanceButtons_ has three slots and this loop fills one per appearance, so
        // allAppearances() may not return more than three.
        for (size_t i = 0; i < allAppearances().size(); ++i) {
            appearanceButtons_[i] = buttons[int(i)];
            const AppAppearance a = allAppearances()[i];
            // clicked comes from the user and not from setChecked(), so showing a stored value
            // does not write it back.
            connect(buttons[int(i)], &QAbstractButton::clicked, this, [this, a] { settings_.setAppearance(a); });
        }
        titledRow(addSection(form), QStringLiteral("Appearance"), picker);
    }

    // Automatic regeneration.
    {
        QVBoxLayout* rows = addSection(form);
        autoRegenerate_ = new QCheckBox(QStringLiteral("Auto-regenerate after changes"));
        // Unlike clicked, toggled also fires when code changes the box, which is why refresh() has
        // to block this control's signals.
        connect(autoRegenerate_, &QCheckBox::toggled, this, [this](bool on) { settings_.setAutoRegenerate(on); });
        rows->addWidget(autoRegenerate_);
        delayRow_ = new QWidget;
        auto* row = new QHBoxLayout(delayRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        row->addWidget(new QLabel(QStringLiteral("Wait")), 0, Qt::AlignVCenter);
        delaySlider_ = new QSlider(Qt::Horizontal);
        // Setting the range moves the slider from 0 up to 100 and emits valueChanged, so it comes
        // before the connect below. In the other order, merely building the form would store a
        // delay of 1 s.
        delaySlider_->setRange(1 * kSliderScale, 10 * kSliderScale);
        delaySlider_->setAccessibleName(QStringLiteral("Delay"));
        // The slider moves finely but whole seconds are stored: position 250 is 2.5 s and is
        // written as 3 s.
        connect(delaySlider_, &QSlider::valueChanged, this,
                [this](int v) { settings_.setAutoRegenerateDelay(delayFromSlider(double(v) / kSliderScale)); });
        row->addWidget(delaySlider_, 1, Qt::AlignVCenter);
        delayLabel_ = new QLabel;
        delayLabel_->setFixedWidth(36);
        delayLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        setSecondaryTextColor(delayLabel_);
        row->addWidget(delayLabel_, 0, Qt::AlignVCenter);
        rows->addWidget(delayRow_);
    }

    // Encoding.
    {
        QList<QAbstractButton*> buttons;
        QWidget* picker = segmented({QStringLiteral("Parallel"), QStringLiteral("Serial")}, buttons);
        picker->setAccessibleName(QStringLiteral("Encoding"));
        parallel_ = buttons[0];
        serial_ = buttons[1];
        connect(parallel_, &QAbstractButton::clicked, this, [this] { settings_.setEncodeInParallel(true); });
        connect(serial_, &QAbstractButton::clicked, this, [this] { settings_.setEncodeInParallel(false); });
        titledRow(addSection(form), QStringLiteral("Encoding"), picker);
    }

    // Tool folders.
    {
        QVBoxLayout* rows = addSection(form, QStringLiteral("Custom Tool Directories"));
        auto* note = label(QStringLiteral("Folders to search for the command-line tools, before the standard "
                                          "locations. Useful if a tool lives outside ~/bin or PATH."),
                           TextStyle::caption);
        note->setWordWrap(true);
        setSecondaryTextColor(note);
        rows->addWidget(note);
        directoryList_ = new QWidget;
        directoryLayout_ = new QVBoxLayout(directoryList_);
        directoryLayout_->setContentsMargins(0, 0, 0, 0);
        directoryLayout_->setSpacing(4);
        rows->addWidget(directoryList_);
        addDirectory_ = new QPushButton(symbolIcon(QStringLiteral("plus")), QStringLiteral("Add Directory…"));
        connect(addDirectory_, &QPushButton::clicked, this, &SettingsView::addCustomToolDirectory);
        rows->addWidget(addDirectory_, 0, Qt::AlignLeft);
    }
    form->addStretch(1);

    // One slot serves all five signals because refresh() rereads every setting. The braced list
    // compiles only while the signals share one signature.
    for (auto signal : {&AppSettings::appearanceChanged, &AppSettings::autoRegenerateChanged,
                        &AppSettings::autoRegenerateDelayChanged, &AppSettings::encodeInParallelChanged,
                        &AppSettings::customToolDirectoriesChanged})
        connect(&settings_, signal, this, &SettingsView::refresh);
    refresh();
}

// Copies the settings into the controls. It runs after every reported change, including those that
// began in this view, so it must not write to the settings itself.
void SettingsView::refresh() {
    for (size_t i = 0; i < allAppearances().size(); ++i) {
        QSignalBlocker block(appearanceButtons_[i]);
        // Qt ignores an attempt to uncheck the checked button of an exclusive group; the old
        // choice goes off when the loop checks the new one.
        appearanceButtons_[i]->setChecked(settings_.appearance() == allAppearances()[i]);
    }
    {
        // Without the blockers, setValue() would send the slider's rounded value back to the
        // settings: a stored 2.4 s would turn into 2 s just by being shown.
        QSignalBlocker a(autoRegenerate_), b(delaySlider_), c(parallel_), d(serial_);
        autoRegenerate_->setChecked(settings_.autoRegenerate());
        const double delay = settings_.autoRegenerateDelay();
        // A delay that is not finite cannot be cast to int, so the slider then keeps its position.
        // Otherwise the delay is held to 1 to 10 and scaled, with 0.5 added to round: 2.4 gives
        // 240.
        if (std::isfinite(delay))
            delaySlider_->setValue(int(std::clamp(delay, 1.0, 10.0) * kSliderScale + 0.5));
        parallel_->setChecked(settings_.encodeInParallel());
        serial_->setChecked(!settings_.encodeInParallel());
    }
    // The row is hidden while auto-regeneration is off; the delay is kept.
    delayRow_->setVisible(settings_.autoRegenerate());
    // The label takes the stored delay without the slider's limits.
    delayLabel_->setText(delayLabelText(settings_.autoRegenerateDelay()));
    // Comparing first keeps the existing row widgets when some other setting changed.
    if (shownDirectories_ != settings_.customToolDirectories()) rebuildDirectoryRows();
}

void SettingsView::rebuildDirectoryRows() {
    // takeAt() hands over the layout item but leaves its widget alive, so both are deleted; it
    // returns null once the layout is empty, which ends the loop.
    while (QLayoutItem* item = directoryLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // This copy is what refresh() compares with next time.
    shownDirectories_ = settings_.customToolDirectories();
    for (const QString& path : shownDirectories_) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("directoryRow"));
        // The label may shorten the path on screen, so the full text is kept as a property for
        // directoryRows() to read.
        row->setProperty("path", path);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* text = new MiddleElidedLabel(path, ui::font(TextStyle::caption, QFont::Normal, true));
        text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        layout->addWidget(text, 1);
        auto* remove = new QToolButton;
        remove->setAutoRaise(true);
        remove->setIcon(symbolIcon(QStringLiteral("minus.circle")));
        remove->setToolTip(QStringLiteral("Remove directory"));
        remove->setAccessibleName(QStringLiteral("Remove directory"));
        // The path is captured by value because the list being looped over is replaced at the next
        // rebuild.
        connect(remove, &QToolButton::clicked, this, [this, path] { removeCustomToolDirectory(path); });
        layout->addWidget(remove);
        directoryLayout_->addWidget(row);
    }
    directoryList_->setVisible(!shownDirectories_.isEmpty());
}

QStringList SettingsView::directoryRows() const {
    QStringList paths;
    // Reads the row widgets rather than shownDirectories_, so the result is what the layout really
    // holds.
    for (int i = 0; i < directoryLayout_->count(); ++i)
        if (QWidget* w = directoryLayout_->itemAt(i)->widget()) paths << w->property("path").toString();
    return paths;
}

// Changes only the settings; the row itself goes when their change signal reaches refresh().
void SettingsView::removeCustomToolDirectory(const QString& path) {
    settings_.setCustomToolDirectories(removingDirectory(settings_.customToolDirectories(), path));
}

void SettingsView::addCustomToolDirectory() {
    // Calling an empty std::function would throw, and the member is public and replaceable.
    if (!chooseDirectory) return;
    const std::optional<QString> chosen = chooseDirectory(this);
    if (!chosen || chosen->isEmpty()) return;
    // A folder already listed gives nullopt, and the settings are left untouched.
    if (auto grown = addingDirectory(settings_.customToolDirectories(), *chosen))
        settings_.setCustomToolDirectories(*grown);
}

QAbstractButton* SettingsView::appearanceButton(AppAppearance appearance) const {
    for (size_t i = 0; i < allAppearances().size(); ++i)
        if (allAppearances()[i] == appearance) return appearanceButtons_[i];
    return nullptr;
}

// Signals are not blocked here, so the move is stored through the same handler as a drag. The
// slider limits the position to its range: 12 asks for 1200 and lands on 1000.
void SettingsView::moveDelaySlider(double value) { delaySlider_->setValue(int(std::lround(value * kSliderScale))); }

// ---------------------------------------------------------------- controller

SettingsWindowController::SettingsWindowController(AppSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings) {}

SettingsWindowController::~SettingsWindowController() {
    // The window has no parent to delete it. The QPointer is null if it was never created or is
    // already gone; the view is its child and goes with it.
    if (window_) delete window_.data();
}

void SettingsWindowController::showSettingsWindow() {
    if (!window_) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setWindowTitle(QStringLiteral("Vistrix Settings"));
        ui::closeWithKeys(window);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Ties the window to its size hint, so it shrinks and grows as the delay row and folder
        // rows come and go.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        view_ = new SettingsView(settings_);
        layout->addWidget(view_);
        window_ = window;
        // The size must be settled before centring, which happens only on creation; a reopened
        // window is not centred again.
        window->adjustSize();
        centreOnScreen(window, nullptr);
    }
    bringToFront(window_);
}

}  // namespace vistrix
