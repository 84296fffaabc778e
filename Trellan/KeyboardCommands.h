// The shared table of command closures through which menus and keyboard
// shortcuts reach the active window, tab and canvas. Main thread only.
#pragma once

#include <QPointF>
#include <QSizeF>

#include <functional>
#include <optional>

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

}  // namespace vistrix
