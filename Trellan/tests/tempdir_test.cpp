/*
 * Checks the private folder tree in which jobs keep their temporary files: creation with
 * owner-only rights, refusal of a root that is a link or has another owner, deletion that leaves
 * link targets alone, purging by age, and clean-up of tracked folders. Tests that build their own
 * manager put its root inside a QTemporaryDir. The one that calls shared() works in the real
 * default root, so it must remove its job folder itself.
 */
#include "TemporaryDirectories.h"

#include "CompressionModel.h"

#include "test_support.h"

#include <QDateTime>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace vistrix;
using namespace vistrix::testing;

namespace {

// lstat looks at a link itself, not at its target. The mask keeps the setuid, setgid and sticky
// bits along with the permissions, so equality with 0700 rules those out too.
mode_t modeOf(const QString& path) {
    struct stat st;
    EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// Works in whole seconds. utimes follows links, so a link passed here would have its target's time
// changed.
void setModificationTime(const QString& path, const QDateTime& when) {
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = when.toSecsSinceEpoch();
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(utimes(QFile::encodeName(path).constData(), times), 0);
}

}  // namespace

TEST(TemporaryRoot, IsPrivateToTheUserAndNotShared) {
    const QString root = defaultTemporaryRoot();
    EXPECT_TRUE(QDir::isAbsolutePath(root));
    EXPECT_TRUE(root.endsWith("/Trellan"));
    EXPECT_FALSE(root.startsWith(QDir::tempPath() + "/"));

    QTemporaryDir base;
    TemporaryDirectoryManager manager(base.filePath("Trellan"));
    const QString job = manager.makeJobDirectory();
    EXPECT_EQ(QFileInfo(job).absolutePath(), manager.rootDirectory());
    EXPECT_EQ(modeOf(manager.rootDirectory()), 0700u);
    EXPECT_EQ(modeOf(job), 0700u);

    // A root left readable by others is made private again.
    ASSERT_EQ(::chmod(QFile::encodeName(manager.rootDirectory()).constData(), 0777), 0);
    // The next job request on the same manager has to restore the rights, not just the one that
    // first creates the root.
    manager.makeJobDirectory();
    EXPECT_EQ(modeOf(manager.rootDirectory()), 0700u);
}

TEST(TemporaryRoot, RefusesAPlantedLinkOrAForeignFolder) {
    QTemporaryDir base;
    const QString victim = base.filePath("victim");
    QDir().mkpath(victim);
    const QString planted = base.filePath("Trellan");
    ASSERT_TRUE(QFile::link(victim, planted));
    TemporaryDirectoryManager linked(planted);
    EXPECT_THROW(linked.makeJobDirectory(), FileSystemError);
    // Refusal must come before creation: nothing may have been made through the link.
    EXPECT_TRUE(QDir(victim).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    // An age of 0 is the harshest limit, yet the folder behind the link has to survive it.
    linked.purgeStaleDirectories(0);
    EXPECT_TRUE(QFileInfo(victim).isDir());

    if (geteuid() == 0) {  // only root can hand a folder to another user
        const QString foreign = base.filePath("foreign");
        QDir().mkpath(foreign);
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 12345, 12345), 0);
        TemporaryDirectoryManager other(foreign);
        EXPECT_THROW(other.makeJobDirectory(), FileSystemError);
    }
}

TEST(TemporaryRoot, OldSharedLocationIsNeverUsed) {
    // Someone plants the old shared location as a link to a folder of theirs.
    const QString shared = QDir::tempPath() + "/Trellan";
    QTemporaryDir victim;
    // exists() follows links and reports a dangling one as missing, hence the separate isSymLink()
    // test. An entry that is already there is left alone, and the last line deletes the link only
    // if this test made it.
    const bool planted = !QFileInfo::exists(shared) && !QFileInfo(shared).isSymLink() && QFile::link(victim.path(), shared);
    const QString job = TemporaryDirectoryManager::shared().makeJobDirectory();
    EXPECT_FALSE(job.startsWith(shared + "/"));
    EXPECT_TRUE(QDir(victim.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    removeTreeNoFollow(job);
    if (planted) QFile::remove(shared);
}

TEST(RemoveTree, NeverFollowsLinks) {
    QTemporaryDir base;
    const QString outside = base.filePath("outside");
    QDir().mkpath(outside + "/deep");
    writeFile(outside + "/keep.txt", "keep");
    writeFile(outside + "/deep/keep2.txt", "keep");
    const QString tree = base.filePath("tree");
    QDir().mkpath(tree + "/sub");
    writeFile(tree + "/sub/file", "x");
    ASSERT_TRUE(QFile::link(outside, tree + "/sub/link-to-dir"));
    ASSERT_TRUE(QFile::link(outside + "/keep.txt", tree + "/link-to-file"));
    EXPECT_TRUE(removeTreeNoFollow(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_TRUE(QFile::exists(outside + "/keep.txt"));
    EXPECT_TRUE(QFile::exists(outside + "/deep/keep2.txt"));

    // A link given as the folder itself: only the link goes.
    const QString topLink = base.filePath("top-link");
    ASSERT_TRUE(QFile::link(outside, topLink));
    EXPECT_TRUE(removeTreeNoFollow(topLink));
    EXPECT_TRUE(QFile::exists(outside + "/keep.txt"));
    // A path that does not exist counts as removed.
    EXPECT_TRUE(removeTreeNoFollow(base.filePath("never-existed")));
}

TEST(PurgeStaleDirectories, RemovesOnlyOldFolders) {
    QTemporaryDir base;
    TemporaryDirectoryManager manager(base.filePath("Trellan"));
    manager.purgeStaleDirectories(86400);  // no root yet: nothing happens
    const QString fresh = manager.makeJobDirectory();
    const QString old = manager.makeJobDirectory();
    const QString oldFile = manager.rootDirectory() + "/old-file";
    writeFile(oldFile, "x");
    const QString outside = base.filePath("outside");
    QDir().mkpath(outside);
    writeFile(outside + "/keep", "x");
    const QString link = manager.rootDirectory() + "/link";
    ASSERT_TRUE(QFile::link(outside, link));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The times are set last, because writing outside/keep afterwards would renew the time of its
    // folder. Against the limit of 24 hours, 23 stays and 25 goes; the 90-day-old file stays
    // because it is no folder.
    setModificationTime(fresh, now.addSecs(-23 * 3600));
    setModificationTime(old, now.addSecs(-25 * 3600));
    setModificationTime(oldFile, now.addSecs(-90 * 86400));
    // Aged so that a purge judging the link by its target would take it for stale.
    setModificationTime(outside, now.addSecs(-90 * 86400));
    manager.purgeStaleDirectories(86400);
    EXPECT_TRUE(QFileInfo::exists(fresh));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(oldFile));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFile::exists(outside + "/keep"));
}

TEST(CleanupBag, RemovesItsFoldersAndTracksThemForQuit) {
    QTemporaryDir base;
    TemporaryDirectoryManager manager(base.filePath("Trellan"));
    const QString a = manager.makeJobDirectory();
    const QString b = manager.makeJobDirectory();
    {
        // The bag removes its folders when it goes out of scope at the closing brace.
        TemporaryFileCleanupBag bag(manager);
        bag.trackDirectory(a);
        bag.trackDirectory(a);
        EXPECT_EQ(bag.directories().size(), 1);
    }
    EXPECT_FALSE(QFileInfo::exists(a));
    manager.trackDirectory(b);
    // The manager still lists a although the bag has deleted it, so removeAllTracked has to cope
    // with folders that are missing.
    EXPECT_EQ(manager.trackedDirectories().size(), 2);
    manager.removeAllTracked();  // a is already gone: no error
    EXPECT_FALSE(QFileInfo::exists(b));
    EXPECT_TRUE(manager.trackedDirectories().isEmpty());

    CompressionResult result;
    result.workDirectory = manager.makeJobDirectory();
    removeWorkDirectory(result);
    EXPECT_FALSE(QFileInfo::exists(result.workDirectory));
}
