#include "ProcessInfrastructure.h"

#include "CommandConsole.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <QThread>

#include <algorithm>
#include <csignal>
#include <set>
#include <sys/prctl.h>
#include <unistd.h>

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

// The running children of the application, by the process group each leads.
struct ChildRegistry {
    QMutex lock;
    std::set<pid_t> groups;
    std::atomic<bool> stopped{false};
    static ChildRegistry& shared() {
        static ChildRegistry* registry = new ChildRegistry;  // outlives every worker
        return *registry;
    }
};

// Puts the child into a process group of its own and has the kernel kill it
// when the application dies. Runs in the child between fork and exec, so it
// only makes async-signal-safe calls. Should the application have died
// before the request took effect, the child ends at once.
void prepareChildProcess(QProcess& process) {
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
    });
}

// Records a started child's group until the child has been waited for.
class RegisteredChild final {
public:
    RegisteredChild() = default;
    RegisteredChild(const RegisteredChild&) = delete;
    RegisteredChild& operator=(const RegisteredChild&) = delete;
    ~RegisteredChild() { release(); }
    void registerGroup(pid_t pid) {
        if (pid <= 0) return;
        ChildRegistry& registry = ChildRegistry::shared();
        QMutexLocker lock(&registry.lock);
        registry.groups.insert(pid);
        pid_ = pid;
    }
    void release() {
        if (pid_ <= 0) return;
        ChildRegistry& registry = ChildRegistry::shared();
        QMutexLocker lock(&registry.lock);
        registry.groups.erase(pid_);
        pid_ = 0;
    }
    // Signals the child's whole group; only while the child is not yet
    // waited for, so the group id is still the child's.
    void signalGroup(int signal) const {
        if (pid_ > 0) ::kill(-pid_, signal);
    }

private:
    pid_t pid_ = 0;
};

// One child of a runTool call. Launching and cancelling are serialised by the
// lock; the child itself is only touched from the thread that owns it.
class CancellableProcess final {
public:
    explicit CancellableProcess(QProcess& process) : process_(process) {}

    // Throws CancelledError when already cancelled (or every child is being
    // stopped); returns the start error text, or nothing when the child
    // started.
    std::optional<QString> launch() {
        QMutexLocker lock(&lock_);
        if (cancelled_ || childProcessesStopped()) throw CancelledError();
        process_.start();
        if (!process_.waitForStarted(-1)) return process_.errorString();
        child_.registerGroup(static_cast<pid_t>(process_.processId()));
        return std::nullopt;
    }

    void cancel() {
        QMutexLocker lock(&lock_);
        if (cancelled_) return;
        cancelled_ = true;
        if (process_.state() != QProcess::NotRunning) {
            child_.signalGroup(SIGTERM);
            process_.terminate();
            killDeadline_ = QDeadlineTimer(kTerminateGraceMilliseconds);
        }
    }

    bool isCancelled() {
        QMutexLocker lock(&lock_);
        return cancelled_;
    }

    // Waits for the end of the child, cancelling it when the token is
    // cancelled or every child is being stopped, and killing its group when
    // it outlives the grace period.
    void waitForEnd(const CancellationToken& token) {
        while (process_.state() != QProcess::NotRunning) {
            if (process_.waitForFinished(kPollMilliseconds)) break;
            if (token.isCancelled() || childProcessesStopped()) cancel();
            QMutexLocker lock(&lock_);
            if (cancelled_ && killDeadline_.hasExpired() && process_.state() != QProcess::NotRunning) {
                child_.signalGroup(SIGKILL);
                process_.kill();
                killDeadline_ = QDeadlineTimer(QDeadlineTimer::Forever);
            }
        }
        child_.release();
    }

private:
    QProcess& process_;
    QMutex lock_;
    bool cancelled_ = false;
    QDeadlineTimer killDeadline_{QDeadlineTimer::Forever};
    RegisteredChild child_;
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
    prepareChildProcess(process);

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
    if (childProcessesStopped()) return QString();
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    prepareChildProcess(process);
    process.start();
    if (!process.waitForStarted(-1)) return QString();
    RegisteredChild child;
    child.registerGroup(static_cast<pid_t>(process.processId()));
    const QDeadlineTimer deadline(static_cast<qint64>(timeoutSeconds * 1000.0));
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired() && !childProcessesStopped()) {
        process.waitForFinished(static_cast<int>(std::max<qint64>(1, std::min<qint64>(deadline.remainingTime(), 50))));
    }
    if (process.state() != QProcess::NotRunning) {
        // Past the deadline (or on the way out): ask, then insist, and keep
        // only what arrived.
        child.signalGroup(SIGTERM);
        process.terminate();
        if (!process.waitForFinished(500)) {
            child.signalGroup(SIGKILL);
            process.kill();
            process.waitForFinished(1000);
        }
    }
    child.release();
    return decodeToolOutput(process.readAll());
}

bool childProcessesStopped() { return ChildRegistry::shared().stopped.load(); }

int runningChildProcessCount() {
    ChildRegistry& registry = ChildRegistry::shared();
    QMutexLocker lock(&registry.lock);
    return int(registry.groups.size());
}

bool stopAllChildProcesses(int timeoutMilliseconds) {
    ChildRegistry& registry = ChildRegistry::shared();
    registry.stopped.store(true);
    // The threads that wait for the children see the flag within a poll and
    // terminate their groups themselves; what is still there at the end of
    // the grace period is killed from here.
    const QDeadlineTimer deadline(std::max(0, timeoutMilliseconds));
    const QDeadlineTimer killAt(std::min(timeoutMilliseconds, kTerminateGraceMilliseconds + 200));
    bool killed = false;
    for (;;) {
        {
            QMutexLocker lock(&registry.lock);
            if (registry.groups.empty()) return true;
            if (!killed && killAt.hasExpired()) {
                for (pid_t group : registry.groups) ::kill(-group, SIGKILL);
                killed = true;
            }
        }
        if (deadline.hasExpired()) return false;
        QThread::msleep(10);
    }
}

}  // namespace vistrix
