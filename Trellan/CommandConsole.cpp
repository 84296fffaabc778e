/*
 * Keeps the list of command records and lets worker threads add to it without a lock. A record is
 * begun under an id, then finished or failed under that same id; the posting methods hand these
 * steps to the store's thread, where the list is changed and entriesChanged is emitted after each
 * change. A finish or failure whose id is not in the list is dropped, as happens when the list is
 * cleared while a command runs.
 */
#include "CommandConsole.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace vistrix {

QString CommandConsoleEntry::statusText() const {
    // The launch error is tested first: failEntry sets no exit status, so the next test would
    // report such a record as running.
    if (launchError) return "Launch failed: " + *launchError;
    if (!exitStatus) return QStringLiteral("Running");
    if (*exitStatus == 0) return QStringLiteral("Completed");
    return "Failed (" + QString::number(*exitStatus) + ")";
}

QString capConsoleOutput(const QString& output, qsizetype limit) {
    if (output.size() <= limit) return output;
    // With 10 units and a limit of 5, head is 2 and tail is 7: the first 2 and last 3 are kept and
    // 5 are reported as omitted. The marker line comes on top of the limit.
    qsizetype head = limit / 2;
    qsizetype tail = output.size() - (limit - head);
    // Never split a surrogate pair.
    if (head > 0 && output[head - 1].isHighSurrogate()) --head;
    if (tail < output.size() && output[tail].isLowSurrogate()) ++tail;
    const qsizetype omitted = tail - head;
    return output.left(head) + QStringLiteral("\n[\u2026 ") + QString::number(omitted) +
           QStringLiteral(" characters of output omitted \u2026]\n") + output.mid(tail);
}

CommandConsoleStore::CommandConsoleStore() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // An object can be moved only from the thread it lives in, which here is still the
        // constructing one.
        if (thread() != app->thread()) moveToThread(app->thread());
    }
}

CommandConsoleStore& CommandConsoleStore::shared() {
    static CommandConsoleStore* store = new CommandConsoleStore();
    return *store;
}

template <class F> void CommandConsoleStore::onStoreThread(F&& f) {
    if (QThread::currentThread() == thread()) {
        f();
    } else {
        // The functor runs later, so it must own copies of what it uses; the post methods capture
        // their arguments by value.
        QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::QueuedConnection);
    }
}

void CommandConsoleStore::insertEntry(const QUuid& id, const QString& commandLine) {
    CommandConsoleEntry entry;
    entry.id = id;
    entry.commandLine = commandLine;
    entry.startedAt = QDateTime::currentDateTime();
    entries_.prepend(entry);
    emit entriesChanged();
}

// The pointer leads into entries_ and holds only until the list next changes.
CommandConsoleEntry* CommandConsoleStore::find(const QUuid& id) {
    for (CommandConsoleEntry& e : entries_) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

QUuid CommandConsoleStore::beginEntry(const QString& commandLine) {
    const QUuid id = QUuid::createUuid();
    insertEntry(id, commandLine);
    return id;
}

void CommandConsoleStore::finishEntry(const QUuid& id, int32_t exitStatus, const QString& output) {
    CommandConsoleEntry* e = find(id);
    if (!e) return;
    e->finishedAt = QDateTime::currentDateTime();
    e->exitStatus = exitStatus;
    e->output = capConsoleOutput(output, outputLimit_);
    emit entriesChanged();
}

void CommandConsoleStore::failEntry(const QUuid& id, const QString& error) {
    CommandConsoleEntry* e = find(id);
    if (!e) return;
    e->finishedAt = QDateTime::currentDateTime();
    e->launchError = error;
    emit entriesChanged();
}

void CommandConsoleStore::clear() {
    entries_.clear();
    emit entriesChanged();
}

void CommandConsoleStore::postBeginEntry(const QUuid& id, const QString& commandLine) {
    onStoreThread([this, id, commandLine] { insertEntry(id, commandLine); });
}

void CommandConsoleStore::postFinishEntry(const QUuid& id, int32_t exitStatus, const QString& output) {
    onStoreThread([this, id, exitStatus, output] { finishEntry(id, exitStatus, output); });
}

void CommandConsoleStore::postFailEntry(const QUuid& id, const QString& error) {
    onStoreThread([this, id, error] { failEntry(id, error); });
}

}  // namespace vistrix
