// The temporary folder tree: a private per-user root, the folders to remove at
// quit, the per-workspace owner of result folders and the purge of stale ones.
#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

namespace vistrix {

// Removes `path` and everything below it without ever following a symbolic
// link: a link (at the top or inside) is unlinked, never its target.
// Failures are ignored. Returns whether nothing is left at `path`.
bool removeTreeNoFollow(const QString& path);

// The root the application uses for the current user: "Trellan" inside
// $XDG_RUNTIME_DIR when that is a private folder of the user, else inside the
// user's cache folder. Never a shared location such as /tmp.
QString defaultTemporaryRoot();

class TemporaryDirectoryManager final {
public:
    static TemporaryDirectoryManager& shared();
    // A manager with its own root (tests, or a second tree).
    explicit TemporaryDirectoryManager(QString rootDirectory);

    const QString& rootDirectory() const { return root_; }

    // Makes sure the root exists as a real folder (not a link) owned by the
    // current user with mode 0700, creating it if needed; throws
    // FileSystemError otherwise.
    void ensureRootDirectory() const;
    // Creates root/<new UUID> (mode 0700) and returns its path; throws
    // FileSystemError when the root is unsafe, the folder cannot be made or
    // the manager no longer makes folders (refuseNewDirectories).
    QString makeJobDirectory() const;

    void trackDirectory(const QString& path);
    QSet<QString> trackedDirectories() const;
    // Every folder made by makeJobDirectory so far (removed ones included).
    QSet<QString> createdDirectories() const;
    // Removes the tracked folders and every folder this manager made: at
    // quit nothing of the run is kept, also not the folders of a run that
    // was interrupted before its owner could remove them.
    void removeAllTracked();
    // From now on makeJobDirectory throws: a job still finishing while the
    // application quits leaves nothing behind.
    void refuseNewDirectories();
    void purgeStaleDirectories(double maxAgeSeconds);

private:
    QString root_;
    mutable QMutex mutex_;
    QSet<QString> tracked_;
    mutable QSet<QString> created_;
    bool refusing_ = false;
};

// One per workspace: the work folders of the results it keeps. Releasing the
// bag removes them.
class TemporaryFileCleanupBag final {
public:
    explicit TemporaryFileCleanupBag(TemporaryDirectoryManager& manager = TemporaryDirectoryManager::shared());
    ~TemporaryFileCleanupBag();
    TemporaryFileCleanupBag(const TemporaryFileCleanupBag&) = delete;
    TemporaryFileCleanupBag& operator=(const TemporaryFileCleanupBag&) = delete;

    void trackDirectory(const QString& path);
    const QSet<QString>& directories() const { return directories_; }

private:
    TemporaryDirectoryManager& manager_;
    QSet<QString> directories_;
};

}  // namespace vistrix
