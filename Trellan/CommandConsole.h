// The in-memory record of every command the application runs.
#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace vistrix {

struct CommandConsoleEntry {
    QUuid id;
    QString commandLine;
    QDateTime startedAt;
    std::optional<QDateTime> finishedAt;
    std::optional<int32_t> exitStatus;
    QString output;
    std::optional<QString> launchError;

    bool operator==(const CommandConsoleEntry&) const = default;
    QString statusText() const;
};

// The most output text a record keeps, in UTF-16 code units. A longer output
// keeps its first and last halves around a line that says how much was cut,
// so a chatty tool cannot make the console grow without bound.
inline constexpr qsizetype kConsoleOutputLimit = 64 * 1024;
QString capConsoleOutput(const QString& output, qsizetype limit = kConsoleOutputLimit);

// One store per run, confined to the thread of the application object (the
// main thread). Other threads report through the post* calls, which run the
// matching operation as a task on the store's thread, in call order.
class CommandConsoleStore final : public QObject {
    Q_OBJECT
public:
    static CommandConsoleStore& shared();

    const QList<CommandConsoleEntry>& entries() const { return entries_; }

    QUuid beginEntry(const QString& commandLine);
    void finishEntry(const QUuid& id, int32_t exitStatus, const QString& output);
    void failEntry(const QUuid& id, const QString& error);
    void clear();
    // The most output finishEntry keeps per record (kConsoleOutputLimit);
    // tests lower it.
    void setOutputLimit(qsizetype limit) { outputLimit_ = limit; }

    // From any thread: the entry is created with the given id on the store's
    // thread (at once when called there).
    void postBeginEntry(const QUuid& id, const QString& commandLine);
    void postFinishEntry(const QUuid& id, int32_t exitStatus, const QString& output);
    void postFailEntry(const QUuid& id, const QString& error);

signals:
    void entriesChanged();

private:
    CommandConsoleStore();
    void insertEntry(const QUuid& id, const QString& commandLine);
    CommandConsoleEntry* find(const QUuid& id);
    template <class F> void onStoreThread(F&& f);

    QList<CommandConsoleEntry> entries_;
    qsizetype outputLimit_ = kConsoleOutputLimit;
};

}  // namespace vistrix
