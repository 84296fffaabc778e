// Finding the external tools and running them as child processes.
//
// Long operations of the engine are plain blocking functions that take a
// CancellationToken; `runAsync` runs one on a worker thread and hands back a
// QFuture, so the thread that asks never blocks. Cancelling the future (or
// the token) terminates a running child process.
#pragma once

#include "CompressionModel.h"

#include <QByteArray>
#include <QFuture>
#include <QMutex>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

class QProcess;

namespace vistrix {

// ---------------------------------------------------------------- cancellation

class CancellationToken {
public:
    CancellationToken();
    void cancel() const;
    bool isCancelled() const;
    // Throws CancelledError when cancelled.
    void throwIfCancelled() const;
    // An extra source of cancellation, consulted by isCancelled (for example a
    // QPromise whose future was cancelled). Set before the token is shared.
    void setExternalCheck(std::function<bool()> check) const;

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::function<bool()> external;
    };
    std::shared_ptr<State> state_;
};

// Runs `work` on the global thread pool. The future carries its value, or the
// exception it threw (CompressionError, CancelledError, FileSystemError);
// cancelling the future cancels the token passed to `work`.
template <class T> QFuture<T> runAsync(std::function<T(const CancellationToken&)> work) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        CancellationToken token;
        QPromise<T>* p = promise.get();
        token.setExternalCheck([p] { return p->isCanceled(); });
        try {
            T value = work(token);
            promise->addResult(std::move(value));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// ---------------------------------------------------------------- tool discovery

// The folder list that the settings hand over. Replacing it does not empty the
// cache; the settings do that (see AppSettings).
void setCustomToolDirectoryList(const QStringList& directories);
QStringList customToolDirectoryList();

// "Helpers" beside the application's executable.
QString helpersDirectoryPath();
const QStringList& standardToolDirectories();

// Custom folders (with "~" expanded, relative entries left out), then the
// Helpers folder, then the standard folders.
QStringList toolSearchDirectories();

class ExecutableURLCache final {
public:
    static ExecutableURLCache& shared();
    std::optional<QString> executableURL(const QString& name, const QStringList& directories);
    void removeAll();

private:
    QMutex lock_;
    std::map<QString, QString> cache_;
    std::set<QString> missingTools_;
};

std::optional<QString> findExecutable(const QString& name);
bool isToolAvailable(const QString& name);
bool isIncludedTool(const QString& executablePath);

// ---------------------------------------------------------------- process running

QString shellQuoted(const QString& argument);

// Decodes a child's output as UTF-8; invalid bytes become U+FFFD, so nothing
// the tool printed is lost.
QString decodeToolOutput(const QByteArray& bytes);

// Runs the tool `name` (looked up with the cache over toolSearchDirectories)
// with `arguments` and returns its output (standard output, then standard
// error, joined by a line feed; empty streams left out) when it exits with
// status 0. Records the command in the shared console. Throws
// CompressionError (missingTool, processFailed) or CancelledError; a
// cancellation while the child runs terminates it (and kills it when it does
// not stop within a grace period). Blocks the calling thread: call it from a
// worker thread (runAsync). `notes` (how the command was adapted to the
// installed tool) head the console entry's output, one per line.
QString runTool(const QString& name, const QStringList& arguments, const CancellationToken& token,
                const QStringList& notes = {});

// Ending the children with the application. Every child runs in a process
// group of its own (so a stop reaches whatever it starts in turn) and the
// kernel ends it should the application die first.
//
// From the first call on, no further child starts (runTool throws
// CancelledError, outputOf returns "") and every running child's group is
// asked to terminate, then killed after a grace period. Waits up to
// `timeoutMilliseconds` for the children to end; returns whether none is
// left. Call it on the way out (a signal, the last window, quit).
bool stopAllChildProcesses(int timeoutMilliseconds);
// Whether stopAllChildProcesses has been called.
bool childProcessesStopped();
// The number of children started by runTool or outputOf still running.
int runningChildProcessCount();

// Convenience: runTool on a worker thread.
QFuture<QString> runToolAsync(const QString& name, const QStringList& arguments);

// Runs `executable` with the inherited environment and returns its merged
// output, or "" when it cannot start. A child still running at the deadline
// is terminated, then killed, and the output gathered until then returned.
QString outputOf(const QString& executable, const QStringList& arguments, double timeoutSeconds);

}  // namespace vistrix
