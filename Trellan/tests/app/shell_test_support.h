// Helpers of the shell tests: key events through the window system's own
// path (shortcut override, shortcuts, then the focus widget), waiting, and
// counting signals.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QWidget>
#include <QWindow>

// Exported by QtGui: delivers a key event to the window as the platform would.
Q_GUI_EXPORT void qt_handleKeyEvent(QWindow* w, QEvent::Type t, int k, Qt::KeyboardModifiers mods,
                                    const QString& text = QString(), bool autorep = false, ushort count = 1);

namespace shelltest {

template <class F> bool waitFor(F done, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

inline bool activate(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
    return waitFor([window] { return window->isActiveWindow(); });
}

inline void keyPress(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    qt_handleKeyEvent(w->window()->windowHandle(), QEvent::KeyPress, key, mods, text);
}
inline void keyRelease(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    qt_handleKeyEvent(w->window()->windowHandle(), QEvent::KeyRelease, key, mods, text);
}
inline void keyClick(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    keyPress(w, key, mods, text);
    keyRelease(w, key, mods, text);
}

// Counts the emissions of a signal.
struct SignalCount {
    int count = 0;
    template <class Sender, class Signal> SignalCount(Sender* sender, Signal signal) {
        QObject::connect(sender, signal, sender, [this] { ++count; });
    }
};

}  // namespace shelltest
