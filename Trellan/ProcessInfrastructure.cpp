#include "ProcessInfrastructure.h"

#include "CommandConsole.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <algorithm>

namespace vistrix {

// ---------------------------------------------------------------- cancellation

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancelled.store(true); }

bool CancellationToken::isCancelled() const {
    if (state_->cancelled.load()) return true;
    return state_->external && state_->external();
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw CancelledError();
}

void CancellationToken::setExternalCheck(std::function<bool()> check) const { state_->external = std::move(check); }

// ---------------------------------------------------------------- tool discovery

namespace {
QMutex& customToolDirectoryLock() {
    static QMutex lock;
    return lock;
}
QStringList& customToolDirectoryStorage() {
    static QStringList list;
    return list;
}
}  // namespace

void setCustomToolDirectoryList(const QStringList& directories) {
    QMutexLocker lock(&customToolDirectoryLock());
    customToolDirectoryStorage() = directories;
}

QStringList customToolDirectoryList() {
    QMutexLocker lock(&customToolDirectoryLock());
    return customToolDirectoryStorage();
}

QString helpersDirectoryPath() {
    static const QString path = [] {
        QString dir;
        if (QCoreApplication::instance()) {
            dir = QCoreApplication::applicationDirPath();
        } else {
            dir = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
        }
        return dir + QStringLiteral("/Helpers");
    }();
    return path;
}

const QStringList& standardToolDirectories() {
    static const QStringList list = {QDir::homePath() + "/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                     "/bin", "/usr/sbin", "/sbin"};
    return list;
}

// A user-entered folder as a search folder: "~" and "~/..." expand to the
// home folder; anything that is still not an absolute path is dropped, so a
// lookup never depends on the working directory.
static std::optional<QString> searchFolderFromSetting(const QString& entry) {
    QString path = entry;
    if (path == QLatin1String("~")) {
        path = QDir::homePath();
    } else if (path.startsWith(QLatin1String("~/"))) {
        path = QDir::homePath() + path.mid(1);
    }
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) return std::nullopt;
    return path;
}

QStringList toolSearchDirectories() {
    QStringList dirs;
    for (const QString& entry : customToolDirectoryList()) {
        if (auto folder = searchFolderFromSetting(entry)) dirs << *folder;
    }
    dirs << helpersDirectoryPath();
    dirs << standardToolDirectories();
    return dirs;
}

static std::optional<QString> walk(const QString& name, const QStringList& directories) {
    for (const QString& dir : directories) {
        QString candidate = dir;
        if (!candidate.endsWith('/')) candidate += '/';
        candidate += name;
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) return candidate;
    }
    return std::nullopt;
}

ExecutableURLCache& ExecutableURLCache::shared() {
    static ExecutableURLCache cache;
    return cache;
}

std::optional<QString> ExecutableURLCache::executableURL(const QString& name, const QStringList& directories) {
    {
        QMutexLocker lock(&lock_);
        if (auto it = cache_.find(name); it != cache_.end()) return it->second;
        if (missingTools_.count(name)) return std::nullopt;
    }
    const std::optional<QString> found = walk(name, directories);
    QMutexLocker lock(&lock_);
    if (found) {
        cache_[name] = *found;
    } else {
        missingTools_.insert(name);
    }
    return found;
}

void ExecutableURLCache::removeAll() {
    QMutexLocker lock(&lock_);
    cache_.clear();
    missingTools_.clear();
}

std::optional<QString> findExecutable(const QString& name) { return walk(name, toolSearchDirectories()); }

bool isToolAvailable(const QString& name) { return findExecutable(name).has_value(); }

bool isIncludedTool(const QString& executablePath) {
    const QString folder = QDir::cleanPath(QFileInfo(executablePath).absolutePath());
    return folder == QDir::cleanPath(helpersDirectoryPath());
}

// ---------------------------------------------------------------- process running

QString shellQuoted(const QString& argument) {
    bool needsQuotes = false;
    for (QChar c : argument) {
        if (c.isSpace() || c == '\'' || c == '"' || c == '\\' || c == '$') {
            needsQuotes = true;
            break;
        }
    }
    if (!needsQuotes) return argument;
    QString inner = argument;
    inner.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return "'" + inner + "'";
}

QString decodeToolOutput(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

namespace {

constexpr int kPollMilliseconds = 20;
constexpr int kTerminateGraceMilliseconds = 2000;

// One child of a runTool call. Launching and cancelling are serialised by the
// lock; the child itself is only touched from the thread that owns it.
class CancellableProcess final {
public:
    explicit CancellableProcess(QProcess& process) : process_(process) {}

    // Throws CancelledError when already cancelled; returns the start error
    // text, or nothing when the child started.
    std::optional<QString> launch() {
        QMutexLocker lock(&lock_);
        if (cancelled_) throw CancelledError();
        process_.start();
        if (!process_.waitForStarted(-1)) return process_.errorString();
        return std::nullopt;
    }

    void cancel() {
        QMutexLocker lock(&lock_);
        if (cancelled_) return;
        cancelled_ = true;
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            killDeadline_ = QDeadlineTimer(kTerminateGraceMilliseconds);
        }
    }

    bool isCancelled() {
        QMutexLocker lock(&lock_);
        return cancelled_;
    }

    // Waits for the end of the child, cancelling it when the token is
    // cancelled and killing it when it outlives the grace period.
    void waitForEnd(const CancellationToken& token) {
        while (process_.state() != QProcess::NotRunning) {
            if (process_.waitForFinished(kPollMilliseconds)) break;
            if (token.isCancelled()) cancel();
            QMutexLocker lock(&lock_);
            if (cancelled_ && killDeadline_.hasExpired() && process_.state() != QProcess::NotRunning) {
                process_.kill();
                killDeadline_ = QDeadlineTimer(QDeadlineTimer::Forever);
            }
        }
    }

private:
    QProcess& process_;
    QMutex lock_;
    bool cancelled_ = false;
    QDeadlineTimer killDeadline_{QDeadlineTimer::Forever};
};

int32_t terminationStatus(const QProcess& process) {
    const int code = process.exitCode();
    if (process.exitStatus() == QProcess::CrashExit && code == 0) return -1;
    return code;
}

}  // namespace

QString runTool(const QString& name, const QStringList& arguments, const CancellationToken& token,
                const QStringList& notes) {
    token.throwIfCancelled();
    const std::optional<QString> url = ExecutableURLCache::shared().executableURL(name, toolSearchDirectories());
    if (!url) throw CompressionError::missingTool(name);

    QStringList shown;
    shown << shellQuoted(name);
    for (const QString& a : arguments) shown << shellQuoted(a);
    const QUuid entryId = QUuid::createUuid();
    CommandConsoleStore& console = CommandConsoleStore::shared();
    console.postBeginEntry(entryId, shown.join(' '));

    QProcess process;
    process.setProgram(*url);
    process.setArguments(arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), toolSearchDirectories().join(':'));
    process.setProcessEnvironment(environment);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);

    CancellableProcess child(process);
    if (token.isCancelled()) child.cancel();
    std::optional<QString> launchError;
    try {
        launchError = child.launch();
    } catch (const CancelledError& e) {
        console.postFailEntry(entryId, QString::fromUtf8(e.what()));
        throw;
    }
    if (launchError) {
        console.postFailEntry(entryId, *launchError);
        throw CompressionError::processFailed(name, *launchError);
    }

    child.waitForEnd(token);

    const QString out = decodeToolOutput(process.readAllStandardOutput());
    const QString err = decodeToolOutput(process.readAllStandardError());
    QStringList parts;
    if (!out.isEmpty()) parts << out;
    if (!err.isEmpty()) parts << err;
    const QString output = parts.join('\n');
    const int32_t status = terminationStatus(process);
    QStringList shownOutput;
    for (const QString& note : notes) shownOutput << "Note: " + note;
    if (!output.isEmpty()) shownOutput << output;
    console.postFinishEntry(entryId, status, shownOutput.join('\n'));

    if (child.isCancelled()) throw CancelledError();
    if (process.exitStatus() == QProcess::NormalExit && status == 0) return output;
    throw CompressionError::processFailed(name, output);
}

QFuture<QString> runToolAsync(const QString& name, const QStringList& arguments) {
    return runAsync<QString>(
        [name, arguments](const CancellationToken& token) { return runTool(name, arguments, token); });
}

QString outputOf(const QString& executable, const QStringList& arguments, double timeoutSeconds) {
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(-1)) return QString();
    const QDeadlineTimer deadline(static_cast<qint64>(timeoutSeconds * 1000.0));
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process.waitForFinished(static_cast<int>(std::max<qint64>(1, std::min<qint64>(deadline.remainingTime(), 100))));
    }
    if (process.state() != QProcess::NotRunning) {
        // Past the deadline: ask, then insist, and keep only what arrived.
        process.terminate();
        if (!process.waitForFinished(500)) {
            process.kill();
            process.waitForFinished(1000);
        }
    }
    return decodeToolOutput(process.readAll());
}

}  // namespace vistrix
