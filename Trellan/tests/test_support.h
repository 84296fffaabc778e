// Shared helpers of the engine's tests.
#pragma once

#include "CommandConsole.h"
#include "ProcessInfrastructure.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFuture>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Readable failure messages for Qt text values.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '{';
    for (const QString& s : l) *os << " \"" << s.toStdString() << '"';
    *os << " }";
}

namespace vistrix::testing {

// Runs the event loop until `done` holds or the time is up.
template <class F> bool spinUntil(F done, int timeoutMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Delivers the console reports that worker threads queued.
inline void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <class T> void waitFinished(QFuture<T>& future) {
    ASSERT_TRUE(spinUntil([&] { return future.isFinished(); }));
    drainEvents();
}

inline QString readFixture(const char* name) {
    QFile f(QStringLiteral(VISTRIX_FIXTURES "/") + name);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

// A small smooth RGB test image.
inline QImage testImage(int w = 64, int h = 64) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x + y) * 127 / (w + h) + 64));
    }
    return img;
}

inline void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    if (executable) {
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                         QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    }
}

// Puts `folders` first in the tool search for the life of the object.
class CustomToolFolders {
public:
    explicit CustomToolFolders(const QStringList& folders) : previous_(customToolDirectoryList()) {
        setCustomToolDirectoryList(folders);
        ExecutableURLCache::shared().removeAll();
    }
    ~CustomToolFolders() {
        setCustomToolDirectoryList(previous_);
        ExecutableURLCache::shared().removeAll();
    }

private:
    QStringList previous_;
};

inline std::optional<CommandConsoleEntry> consoleEntryStartingWith(const QString& prefix) {
    for (const CommandConsoleEntry& e : CommandConsoleStore::shared().entries()) {
        if (e.commandLine.startsWith(prefix)) return e;
    }
    return std::nullopt;
}

}  // namespace vistrix::testing
