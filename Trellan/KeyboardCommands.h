// The shared table of command closures through which menus and keyboard
// shortcuts reach the active window, tab and canvas. Main thread only.
#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace vistrix {

class KeyboardCommandRegistry final {
public:
    // One instance for the whole process, made on first use.
    static KeyboardCommandRegistry& shared();

    using Action = std::function<void()>;

    // Canvas (the active tab's comparison view).
    Action resetImage;
    Action zoomActualSize;
    std::function<void(double)> zoomToScale;
    Action zoomIn;
    Action zoomOut;
    // Workspace (the active tab).
    Action generate;
    // Window content.
    Action openImage;  // File > Open…: the image chooser of the active tab
    Action newTab;
    Action newTargetTab;
    Action toggleCommandConsole;
    Action showRequiredTools;
    Action showHelp;
    // Workspace overlays and difference gain.
    Action showOriginal;
    Action showDifference;
    Action hideComparisonOverlay;
    Action hideDifference;
    std::function<void(int)> stepDifferenceGain;
    std::function<void(int)> setDifferenceGainStep;
    // Canvas scrolling.
    std::function<void(double)> optionScrollZoom;
    std::function<void(QSizeF)> scrollPan;

    bool isPointerOverComparison = false;
    std::optional<QPointF> lastPointerLocation;

    // Calls a closure when it is set; an unset closure does nothing. The
    // closure is copied first so that it stays alive even if the call
    // replaces it in the registry.
    template <class F, class... Args> static void call(const F& closure, Args&&... args) {
        if (!closure) return;
        F keep = closure;
        keep(std::forward<Args>(args)...);
    }

private:
    KeyboardCommandRegistry() = default;
};

// The key positions the keyboard monitor acts on, named after the keys of a
// US layout. A position is where the key sits, not the character it types:
// Shift with the 1 key is `digit1` whatever symbol it gives.
enum class KeyPosition {
    other,
    digit0, digit1, digit2, digit3, digit4, digit5, digit6, digit7, digit8, digit9,
    g,
    equalPlus,
    minusUnderscore,
    space,
};

// The position of a key event: from the native scan code on platforms whose
// codes are known (X11 and Wayland key codes, Windows scan codes, macOS
// virtual key codes), else from the key and the symbol that a US layout puts
// on it with Shift ("!" is the 1 key, "^" the 6 key and so on).
KeyPosition keyPositionFor(int qtKey, quint32 nativeScanCode, quint32 nativeVirtualKey, const QString& platformName);

// Modifiers as the monitor names them: Command is Ctrl, Option is Alt and
// Control is the Meta key (on macOS Qt maps them the other way round, so the
// names hold there too).
struct MonitorModifiers {
    bool command = false;
    bool option = false;
    bool shift = false;
    bool control = false;
    static MonitorModifiers from(Qt::KeyboardModifiers modifiers);
    // Shift is held and none of the other three.
    bool onlyShift() const { return shift && !command && !option && !control; }
};

// Keyboard shortcuts and scroll gestures of one workspace page, taken from
// the whole application's event stream before any widget or menu sees them.
// It acts only while its page is the selected tab of the active window; a key
// it acts on is consumed, so a menu item with the same shortcut does not run
// as well. While a text input has focus it leaves Space, Shift with a digit
// and the Shift key alone, so they type as usual.
class KeyboardShortcutMonitor final : public QObject {
    Q_OBJECT
public:
    // `view` is the page the monitor belongs to; it tells which window is
    // the monitor's.
    explicit KeyboardShortcutMonitor(QWidget* view);
    ~KeyboardShortcutMonitor() override;

    void setActive(bool active) { isActive_ = active; }
    bool isActive() const { return isActive_; }
    void setOnWindowBecameKey(std::function<void()> action) { onWindowBecameKey_ = std::move(action); }

    // The decisions, without the gate; true means the event is consumed.
    bool handleKeyDown(KeyPosition key, MonitorModifiers modifiers, bool isRepeat);
    bool handleKeyUp(KeyPosition key, MonitorModifiers modifiers);
    void handleFlagsChanged(MonitorModifiers modifiers);
    // `delta` is the scroll in points for precise (trackpad) events, in lines
    // for wheel events. Over the canvas, Ctrl (or Alt, where the window
    // manager leaves it to the application) with the wheel zooms at the
    // pointer; a wheel's lines count 10 points each, as for panning.
    bool handleScroll(QPointF delta, bool precise, MonitorModifiers modifiers);
    double differenceScrollAccumulator() const { return differenceScrollAccumulator_; }

    // The monitor's page is the selected tab of the active window.
    bool passesGate() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool textInputHasFocus() const;
    bool keyDownMatches(KeyPosition key, MonitorModifiers modifiers) const;

    QPointer<QWidget> view_;
    bool isActive_ = false;
    std::function<void()> onWindowBecameKey_;
    double differenceScrollAccumulator_ = 0;
};

}  // namespace vistrix
