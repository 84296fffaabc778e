/*
 * Watches the whole application's events and turns key presses, modifier changes and scrolling
 * into calls of the actions held in one shared registry. A key event is first reduced to a
 * physical key position and a set of modifiers, then sorted into a row of the key-down table, and
 * the row picks the action. Qt offers a key as ShortcutOverride before the press, so the same
 * table is asked twice: once to claim the key, once to act. Scrolling also depends on the
 * registry's pointer flag and on an accumulator kept between events.
 */
#include "KeyboardCommands.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>

namespace vistrix {

// The registry is allocated once and never deleted, so its stored actions are not destroyed during
// program exit, when what they refer to may be gone.
KeyboardCommandRegistry& KeyboardCommandRegistry::shared() {
    static KeyboardCommandRegistry* registry = new KeyboardCommandRegistry;
    return *registry;
}

// ---------------------------------------------------------------- key positions

namespace {

constexpr KeyPosition kDigits[10] = {KeyPosition::digit0, KeyPosition::digit1, KeyPosition::digit2,
                                     KeyPosition::digit3, KeyPosition::digit4, KeyPosition::digit5,
                                     KeyPosition::digit6, KeyPosition::digit7, KeyPosition::digit8,
                                     KeyPosition::digit9};

// X11 and Wayland (xkb) key codes of a standard PC keyboard.
KeyPosition fromXkbKeycode(quint32 code) {
    // Code 10 is the 1 key and 18 the 9 key, so subtracting 9 gives the digit. The 0 key follows 9
    // on the keyboard and needs its own case.
    if (code >= 10 && code <= 18) return kDigits[code - 9];  // 1 to 9
    switch (code) {
    case 19: return KeyPosition::digit0;
    case 20: return KeyPosition::minusUnderscore;
    case 21: return KeyPosition::equalPlus;
    case 42: return KeyPosition::g;
    case 65: return KeyPosition::space;
    default: return KeyPosition::other;
    }
}

// Windows (set 1) scan codes.
KeyPosition fromWindowsScanCode(quint32 code) {
    // The same layout as the xkb table with codes lower by 8: 0x02 is the 1 key, 0x0A the 9 key.
    if (code >= 0x02 && code <= 0x0A) return kDigits[code - 1];  // 1 to 9
    switch (code) {
    case 0x0B: return KeyPosition::digit0;
    case 0x0C: return KeyPosition::minusUnderscore;
    case 0x0D: return KeyPosition::equalPlus;
    case 0x22: return KeyPosition::g;
    case 0x39: return KeyPosition::space;
    default: return KeyPosition::other;
    }
}

// macOS virtual key codes (ANSI positions).
KeyPosition fromMacKeyCode(quint32 code) {
    // The digit codes do not run in order (5 is 23, 6 is 22), so no range test is possible.
    switch (code) {
    case 5: return KeyPosition::g;
    case 24: return KeyPosition::equalPlus;
    case 27: return KeyPosition::minusUnderscore;
    case 29: return KeyPosition::digit0;
    case 18: return KeyPosition::digit1;
    case 19: return KeyPosition::digit2;
    case 20: return KeyPosition::digit3;
    case 21: return KeyPosition::digit4;
    case 23: return KeyPosition::digit5;
    case 22: return KeyPosition::digit6;
    case 26: return KeyPosition::digit7;
    case 28: return KeyPosition::digit8;
    case 25: return KeyPosition::digit9;
    case 49: return KeyPosition::space;
    default: return KeyPosition::other;
    }
}

// Fallback that goes by the character instead of the position. Shifted symbols are mapped back to
// their digits, since Shift with 1 arrives as an exclamation mark.
KeyPosition fromKeySymbol(int key) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return kDigits[key - Qt::Key_0];
    switch (key) {
    case Qt::Key_G: return KeyPosition::g;
    case Qt::Key_Equal:
    case Qt::Key_Plus: return KeyPosition::equalPlus;
    case Qt::Key_Minus:
    case Qt::Key_Underscore: return KeyPosition::minusUnderscore;
    case Qt::Key_Space: return KeyPosition::space;
    // What Shift gives on the digit keys of a US layout.
    case Qt::Key_Exclam: return KeyPosition::digit1;
    case Qt::Key_At: return KeyPosition::digit2;
    case Qt::Key_NumberSign: return KeyPosition::digit3;
    case Qt::Key_Dollar: return KeyPosition::digit4;
    case Qt::Key_Percent: return KeyPosition::digit5;
    case Qt::Key_AsciiCircum: return KeyPosition::digit6;
    case Qt::Key_Ampersand: return KeyPosition::digit7;
    case Qt::Key_Asterisk: return KeyPosition::digit8;
    case Qt::Key_ParenLeft: return KeyPosition::digit9;
    case Qt::Key_ParenRight: return KeyPosition::digit0;
    default: return KeyPosition::other;
    }
}

int digitOf(KeyPosition key) {
    for (int d = 0; d < 10; ++d)
        if (kDigits[d] == key) return d;
    return -1;
}

}  // namespace

// Prefers the physical key, so the commands stay in place on other keyboard layouts and with Shift
// held. A scan code of 0, as in a synthetic event, falls through to the key symbol. On macOS the
// virtual key code is used without a zero test, because 0 is a real key there.
KeyPosition keyPositionFor(int qtKey, quint32 nativeScanCode, quint32 nativeVirtualKey, const QString& platformName) {
    if (nativeScanCode != 0 && (platformName == QLatin1String("xcb") || platformName.startsWith(QLatin1String("wayland"))))
        return fromXkbKeycode(nativeScanCode);
    if (nativeScanCode != 0 && platformName == QLatin1String("windows")) return fromWindowsScanCode(nativeScanCode);
    if (platformName == QLatin1String("cocoa")) return fromMacKeyCode(nativeVirtualKey);
    return fromKeySymbol(qtKey);
}

static KeyPosition keyPositionOf(const QKeyEvent& e) {
    return keyPositionFor(e.key(), e.nativeScanCode(), e.nativeVirtualKey(), QGuiApplication::platformName());
}

// Qt by default reports the macOS Command key as ControlModifier and the Control key as
// MetaModifier, so command means Command there and Ctrl elsewhere.
MonitorModifiers MonitorModifiers::from(Qt::KeyboardModifiers m) {
    MonitorModifiers r;
    r.command = m.testFlag(Qt::ControlModifier);
    r.option = m.testFlag(Qt::AltModifier);
    r.shift = m.testFlag(Qt::ShiftModifier);
    r.control = m.testFlag(Qt::MetaModifier);
    return r;
}

// ---------------------------------------------------------------- monitor

KeyboardShortcutMonitor::KeyboardShortcutMonitor(QWidget* view) : QObject(view), view_(view) {
    // A filter on the application sees events for other windows and widgets too, which is why
    // passesGate has to run before a key or wheel event is used.
    qApp->installEventFilter(this);
}

KeyboardShortcutMonitor::~KeyboardShortcutMonitor() {
    if (qApp) qApp->removeEventFilter(this);
}

bool KeyboardShortcutMonitor::passesGate() const {
    if (!isActive_ || !view_) return false;
    // An open menu or popup has the keyboard.
    if (QApplication::activePopupWidget()) return false;
    QWidget* window = view_->window();
    return window && window->isWindow() && window->isActiveWindow();
}

// A read-only text edit does not count as an input, nor does a combo box without an editable
// field. The last test catches other widgets that accept input-method text.
bool KeyboardShortcutMonitor::textInputHasFocus() const {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus)) return true;
    if (auto* combo = qobject_cast<QComboBox*>(focus)) return combo->isEditable();
    if (auto* edit = qobject_cast<QTextEdit*>(focus)) return !edit->isReadOnly();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(focus)) return !edit->isReadOnly();
    return focus->testAttribute(Qt::WA_InputMethodEnabled);
}

// Rows of the key-down table: the Command rows act whatever has focus; the
// Shift-digit and Space rows act only outside text inputs.
namespace {
enum class KeyRow { none, commandRow, shiftDigit, space };

// Shared by keyDownMatches and handleKeyDown so that the keys claimed and the keys acted on cannot
// drift apart. With Command held, Shift is ignored: Command-Shift-4 is a Command row. Digits 3, 5,
// 7 and 9 have no Command row, and the later test for no Command keeps Command-Shift-3 from
// becoming a Shift-digit.
KeyRow keyDownRow(KeyPosition key, MonitorModifiers m) {
    if (m.command) {
        switch (key) {
        case KeyPosition::g:
        case KeyPosition::equalPlus:
        case KeyPosition::minusUnderscore:
        case KeyPosition::digit0:
        case KeyPosition::digit1:
        case KeyPosition::digit2:
        case KeyPosition::digit4:
        case KeyPosition::digit6:
        case KeyPosition::digit8: return KeyRow::commandRow;
        default: break;
        }
    }
    const int d = digitOf(key);
    if (m.shift && !m.command && d >= 1 && d <= 6) return KeyRow::shiftDigit;
    if (key == KeyPosition::space) return KeyRow::space;
    return KeyRow::none;
}
}  // namespace

bool KeyboardShortcutMonitor::keyDownMatches(KeyPosition key, MonitorModifiers modifiers) const {
    const KeyRow row = keyDownRow(key, modifiers);
    if (row == KeyRow::none) return false;
    return row == KeyRow::commandRow || !textInputHasFocus();
}

bool KeyboardShortcutMonitor::handleKeyDown(KeyPosition key, MonitorModifiers m, bool isRepeat) {
    auto& r = KeyboardCommandRegistry::shared();
    switch (keyDownRow(key, m)) {
    case KeyRow::commandRow:
        switch (key) {
        case KeyPosition::g: KeyboardCommandRegistry::call(r.generate); break;
        case KeyPosition::equalPlus: KeyboardCommandRegistry::call(r.zoomIn); break;
        case KeyPosition::minusUnderscore: KeyboardCommandRegistry::call(r.zoomOut); break;
        case KeyPosition::digit0: KeyboardCommandRegistry::call(r.resetImage); break;
        case KeyPosition::digit1: KeyboardCommandRegistry::call(r.zoomActualSize); break;
        // Digits 2, 4, 6 and 8 arrive here and give their own value as the scale, so 4 asks for
        // 4.0. A new non-digit key in the Command row needs its own case, or digitOf would pass
        // -1.
        default: KeyboardCommandRegistry::call(r.zoomToScale, double(digitOf(key))); break;
        }
        return true;
    case KeyRow::shiftDigit:
        // Shift with digit d selects step d - 1.
        KeyboardCommandRegistry::call(r.setDifferenceGainStep, digitOf(key) - 1);
        KeyboardCommandRegistry::call(r.showDifference);
        return true;
    case KeyRow::space:
        // Repeats of a held Space are still consumed, but do not start the action again.
        if (!isRepeat) KeyboardCommandRegistry::call(r.showOriginal);
        return true;
    case KeyRow::none: break;
    }
    return false;
}

bool KeyboardShortcutMonitor::handleKeyUp(KeyPosition key, MonitorModifiers m) {
    if (key != KeyPosition::space) return false;
    auto& r = KeyboardCommandRegistry::shared();
    // Shift held alone shows the difference, so releasing Space with Shift still down returns to
    // that view instead of clearing the overlay.
    if (m.onlyShift()) KeyboardCommandRegistry::call(r.showDifference);
    else KeyboardCommandRegistry::call(r.hideComparisonOverlay);
    return true;
}

void KeyboardShortcutMonitor::handleFlagsChanged(MonitorModifiers m) {
    auto& r = KeyboardCommandRegistry::shared();
    if (m.onlyShift()) KeyboardCommandRegistry::call(r.showDifference);
    else KeyboardCommandRegistry::call(r.hideDifference);
}

// The order of the branches sets the priority: zoom with Option or Command over the comparison,
// then Shift for the gain, then plain panning. The result tells eventFilter whether to swallow the
// event.
bool KeyboardShortcutMonitor::handleScroll(QPointF delta, bool precise, MonitorModifiers m) {
    auto& r = KeyboardCommandRegistry::shared();
    // Wheel deltas arrive in notches and are scaled to be comparable with pixels: one notch counts
    // as 10.
    const double factor = precise ? 1 : 10;
    if ((m.option || m.command) && r.isPointerOverComparison) {
        KeyboardCommandRegistry::call(r.optionScrollZoom, delta.y() * factor);
        return true;
    }
    if (m.shift) {
        // Small movements add up until they reach 10 in either direction. Pixel deltas of 4, 4 and
        // 4 make 12, which gives one step up; the sum then restarts at 0 and the extra 2 is
        // dropped.
        differenceScrollAccumulator_ += delta.y();
        if (std::abs(differenceScrollAccumulator_) >= 10) {
            KeyboardCommandRegistry::call(r.stepDifferenceGain, differenceScrollAccumulator_ > 0 ? 1 : -1);
            differenceScrollAccumulator_ = 0;
        }
        return true;
    }
    // A scroll that gets here without Shift discards a partial sum, so it cannot count towards a
    // later gain step.
    differenceScrollAccumulator_ = 0;
    if (r.isPointerOverComparison && !m.command && r.scrollPan) {
        KeyboardCommandRegistry::call(r.scrollPan, QSizeF(delta.x() * factor, delta.y() * factor));
        return true;
    }
    return false;
}

static bool isModifierKey(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
           key == Qt::Key_AltGr;
}

bool KeyboardShortcutMonitor::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowActivate:
        if (view_ && watched == view_->window() && isActive_ && onWindowBecameKey_) {
            // Calling a copy keeps the function alive even if it replaces or clears the stored one
            // while running.
            auto action = onWindowBecameKey_;
            action();
        }
        return false;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        if (!passesGate()) return false;
        auto* e = static_cast<QKeyEvent*>(event);
        // Modifier keys are handled on the press and release, not on the override that precedes a
        // press, and not while text is being typed, where Shift just makes capitals. They are
        // passed on in either case.
        if (isModifierKey(e->key())) {
            // A modifier went down or up: the event's own flags may or may not
            // include the key itself, so set its flag from the event type.
            if (event->type() == QEvent::ShortcutOverride || textInputHasFocus()) return false;
            Qt::KeyboardModifiers m = e->modifiers();
            Qt::KeyboardModifier own = e->key() == Qt::Key_Shift     ? Qt::ShiftModifier
                                       : e->key() == Qt::Key_Control ? Qt::ControlModifier
                                       : e->key() == Qt::Key_Meta    ? Qt::MetaModifier
                                                                     : Qt::AltModifier;
            m.setFlag(own, event->type() == QEvent::KeyPress);
            handleFlagsChanged(MonitorModifiers::from(m));
            return false;
        }
        const KeyPosition key = keyPositionOf(*e);
        const MonitorModifiers m = MonitorModifiers::from(e->modifiers());
        if (event->type() == QEvent::ShortcutOverride) {
            // Claim the key so that no shortcut runs; the key press follows.
            if (!keyDownMatches(key, m)) return false;
            // Accepting is what tells Qt to skip its shortcuts and send a normal key press;
            // returning true keeps the override from the focused widget.
            e->accept();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            // handleKeyDown does not look at focus, so this test is what lets Space and
            // Shift-digits reach a text input.
            if (!keyDownMatches(key, m)) return false;
            return handleKeyDown(key, m, e->isAutoRepeat());
        }
        if (key != KeyPosition::space || textInputHasFocus()) return false;
        // Some platforms send a release before every repeated press; only
        // the real release ends the gesture.
        if (e->isAutoRepeat()) return true;
        return handleKeyUp(key, m);
    }
    case QEvent::Wheel: {
        if (!passesGate()) return false;
        auto* e = static_cast<QWheelEvent*>(event);
        const bool precise = !e->pixelDelta().isNull();
        // angleDelta is in eighths of a degree, and a usual wheel notch of 15 degrees is 120, so
        // one notch becomes 1.0. Devices that report pixels keep their own values.
        QPointF delta = precise ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 120.0;
        const MonitorModifiers m = MonitorModifiers::from(e->modifiers());
        // Some platforms turn a wheel turned with Alt into a sideways scroll.
        if (m.option && delta.y() == 0) delta = QPointF(0, delta.x());
        return handleScroll(delta, precise, m);
    }
    default: return false;
    }
}

}  // namespace vistrix
