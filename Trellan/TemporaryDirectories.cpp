/*
 * Creates private job folders below one per-user root and removes them again, at scope end, at
 * quit or once they are old. A manager hands out folders and records them in sets guarded by its
 * mutex; a cleanup bag deletes its own paths when destroyed and also registers them with the
 * manager. At quit, refuseNewDirectories has to run before removeAllTracked, or a job could still
 * create a folder after the list was taken. Deletion goes through removeTreeNoFollow, which
 * removes a symbolic link itself and not what it points to.
 */
#include "TemporaryDirectories.h"

#include "CompressionModel.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vistrix {

namespace {

// Empties the directory open at `dirFd` (consumed) without following links.
void removeContentsAt(int dirFd) {
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        // Without following, a link to a folder is reported as a link and goes to the plain unlink
        // below.
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Opened relative to the parent's descriptor; O_NOFOLLOW makes this fail if the name
            // has become a link since the check above.
            const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) removeContentsAt(child);
            // Fails if the child could not be emptied. Errors are passed over here because
            // removeTreeNoFollow looks at the outcome at the end.
            unlinkat(dirfd(dir), name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(dir), name, 0);
        }
    }
    closedir(dir);
}

}  // namespace

// Returns whether nothing is left at the path, so an empty or missing path counts as success.
bool removeTreeNoFollow(const QString& path) {
    if (path.isEmpty()) return true;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // Only "does not exist" is a success; a path that cannot be examined, for instance for lack of
    // permission, gives false.
    if (lstat(native.constData(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        const int fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) removeContentsAt(fd);
        ::rmdir(native.constData());
    } else {
        ::unlink(native.constData());
    }
    return lstat(native.constData(), &st) != 0;
}

// True for a real folder, not a link, that belongs to this user and grants nothing to group or
// others: mode 0700 passes, while 0750 leaves 050 under the mask and fails.
static bool isPrivateDirectory(const QString& path) {
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Only picks the path and creates nothing. The runtime folder is used if it is absolute and
// private, otherwise the cache folder, with .cache in the home folder as the last resort.
QString defaultTemporaryRoot() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateDirectory(runtime)) {
        return QDir::cleanPath(runtime) + "/Trellan";
    }
    QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache)) cache = QDir::homePath() + "/.cache";
    return QDir::cleanPath(cache) + "/Trellan";
}

// The root is chosen on the first call, so later changes of the environment have no effect.
TemporaryDirectoryManager& TemporaryDirectoryManager::shared() {
    static TemporaryDirectoryManager manager(defaultTemporaryRoot());
    return manager;
}

TemporaryDirectoryManager::TemporaryDirectoryManager(QString rootDirectory) : root_(std::move(rootDirectory)) {}

void TemporaryDirectoryManager::ensureRootDirectory() const {
    const QByteArray native = QFile::encodeName(root_);
    struct stat st;
    if (lstat(native.constData(), &st) != 0) {
        // The parent (the user's cache or runtime folder) may not exist yet.
        QDir().mkpath(QFileInfo(root_).absolutePath());
        // EEXIST is accepted because another process may have made the folder in the meantime; the
        // checks below then apply to it as well.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            throw FileSystemError("Could not create the temporary folder " + root_ + ": " +
                                  QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (lstat(native.constData(), &st) != 0) {
            throw FileSystemError("Could not create the temporary folder " + root_ + ".");
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        throw FileSystemError("The temporary folder " + root_ + " is not a folder.");
    }
    if (st.st_uid != geteuid()) {
        throw FileSystemError("The temporary folder " + root_ + " belongs to another user.");
    }
    // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 too.
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        throw FileSystemError("The temporary folder " + root_ + " cannot be made private.");
    }
}

QString TemporaryDirectoryManager::makeJobDirectory() const {
    {
        // An early check, so that no root is created while quitting. The lock is released before
        // the file work on the root.
        QMutexLocker lock(&mutex_);
        if (refusing_) throw FileSystemError(QStringLiteral("The application is quitting."));
    }
    ensureRootDirectory();
    const QString path = root_ + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QMutexLocker lock(&mutex_);
    // Checked again under the lock, so that no folder appears after the
    // removal at quit has taken its list.
    if (refusing_) throw FileSystemError(QStringLiteral("The application is quitting."));
    // Creating and recording the folder happen under one lock, so removeAllTracked cannot run
    // between the two. mkdir fails on an existing name, so a folder is never shared by two jobs.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        throw FileSystemError("Could not create the folder " + path + ": " +
                              QString::fromLocal8Bit(std::strerror(errno)));
    }
    created_.insert(path);
    return path;
}

QSet<QString> TemporaryDirectoryManager::createdDirectories() const {
    QMutexLocker lock(&mutex_);
    // Returns a copy, which the caller can read without the lock.
    return created_;
}

void TemporaryDirectoryManager::refuseNewDirectories() {
    QMutexLocker lock(&mutex_);
    refusing_ = true;
}

void TemporaryDirectoryManager::trackDirectory(const QString& path) {
    QMutexLocker lock(&mutex_);
    tracked_.insert(path);
}

QSet<QString> TemporaryDirectoryManager::trackedDirectories() const {
    QMutexLocker lock(&mutex_);
    return tracked_;
}

void TemporaryDirectoryManager::removeAllTracked() {
    QSet<QString> all;
    {
        QMutexLocker lock(&mutex_);
        // Both sets are emptied under the lock and the deletion runs after it is released, so slow
        // disk work blocks no other thread. A path in both sets is deleted once.
        all.swap(tracked_);
        all.unite(created_);
        created_.clear();
    }
    for (const QString& path : all) removeTreeNoFollow(path);
}

void TemporaryDirectoryManager::purgeStaleDirectories(double maxAgeSeconds) {
    // Only a root that is ours is listed; anything else is left alone.
    if (!isPrivateDirectory(root_)) return;
    QDir root(root_);
    const QFileInfoList entries =
        root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    // An age of 3600 seconds puts the cutoff 3,600,000 ms before now.
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addMSecs(static_cast<qint64>(-maxAgeSeconds * 1000.0));
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || !entry.isDir()) continue;
        // A folder's modification time changes when entries directly inside it are added, removed
        // or renamed, not when an existing file is rewritten.
        QDateTime date = entry.lastModified();
        if (!date.isValid()) date = entry.birthTime();
        if (!date.isValid()) continue;  // no date: never purged
        if (date.toUTC() < cutoff) removeTreeNoFollow(entry.absoluteFilePath());
    }
}

TemporaryFileCleanupBag::TemporaryFileCleanupBag(TemporaryDirectoryManager& manager) : manager_(manager) {}

TemporaryFileCleanupBag::~TemporaryFileCleanupBag() {
    // The paths stay in the manager's set; removing them again at quit does no harm, since a
    // missing path counts as removed.
    for (const QString& path : directories_) removeTreeNoFollow(path);
}

void TemporaryFileCleanupBag::trackDirectory(const QString& path) {
    directories_.insert(path);
    // Registered with the manager as well, so that the removal at quit covers folders whose bag is
    // still alive.
    manager_.trackDirectory(path);
}

}  // namespace vistrix
