/*
 * Tests reading, saving and moving aside of files against a real file system, with real owners,
 * modes, links and faults. The tests share one temporary folder, which init() empties and resets
 * before each run. Work that has to happen as another user, or under a limit that cannot be lifted
 * again, runs in a forked child that reports through its exit code, while the parent checks the
 * files afterwards. Saves go through replaceOrOverwrite(), and some tests call overwriteInPlace()
 * directly to reach faults in the middle of a save.
 */
#include "support/FileSizeLimit.h"
#include "support/TestFiles.h"
#include "platform/FileAccess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Plain numbers, for which no account has to exist. User and group differ, so a save that mixed
// the two up would fail the checks.
constexpr uid_t kOtherUser = 4242;
constexpr gid_t kOtherGroup = 4343;

// Hidden is needed to see leftover temporaries, whose names begin with a dot, and System to see
// FIFOs and links that lead nowhere. Without them a leftover could go unnoticed.
QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Runs `job` in a child process as an ordinary user with no supplementary groups; its result is
// whether `job` gave no error.
template <typename Job>
bool succeedsAs(uid_t user, gid_t group, Job job)
{
    // The change of user cannot be undone, so it is made in a child and the test process stays
    // root for the checks that follow.
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: once the user id is no longer root's, the process may not change its
        // groups any more. Setting the real, effective and saved ids together leaves no way back
        // to root.
        if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0)
            _exit(2);
        // The job returns an error code, which is true when there is an error, so success ends
        // with 0 and a failed save with 1. A failed change of user ends with 2.
        _exit(job() ? 1 : 0);
    }
    int status = 0;
    // A failed fork() and a child ended by a signal both count as no success.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The cases of the kernel's guard for shared folders, for an entry (`entry`: "link" or "file") of
// one of three owners in a folder of the given mode; `ours`: whether the entry may be taken as ours.
void addSharedFolderRows(const char* entry)
{
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("entryOwner");
    QTest::addColumn<bool>("ours");
    // The return type has to be spelled out: plain deduction would drop the reference and try to
    // copy the QTestData, and the << that follow must fill the row just added.
    const auto row = [entry](const char* owner, const char* folder) -> QTestData& {
        return QTest::addRow("%s %s in %s", owner, entry, folder);
    };
    // An entry is refused only when three things meet: the folder is sticky, all may write to it,
    // and the entry belongs neither to us nor to the folder's owner. Each of the other rows takes
    // one of these away. 01775, for example, keeps the sticky bit but closes the folder to others.
    row("another user's", "a sticky folder open to all") << 01777 << "other" << false;
    row("our own", "a sticky folder open to all") << 01777 << "us" << true;
    row("the folder owner's", "a sticky folder open to all") << 01777 << "folder owner" << true;
    row("another user's", "a folder open to all, not sticky") << 0777 << "other" << true;
    row("another user's", "a sticky folder others cannot write") << 01775 << "other" << true;
}

// Neither root nor kOtherUser, so that the folder's owner, the entry's owner and we ourselves can
// be three different users.
constexpr uid_t kSharedFolderOwner = 5000;

// The user a row of addSharedFolderRows() names; we run as root.
uid_t sharedFolderEntryOwner(const QString& owner)
{
    return owner == "us" ? 0 : owner == "folder owner" ? kSharedFolderOwner : kOtherUser;
}

}  // namespace

// Run as root (the suite's normal case) to make files of other users; the cases that need it skip
// otherwise.
class FileAccessTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder_;

    QString path(const char* name) const { return folder_.filePath(QLatin1String(name)); }

    // A folder "shared" of the shared-folder owner's, with `mode`.
    QString makeSharedFolder(int mode) const
    {
        // The mode is set by chmod() because the mode given at creation would be cut by the umask.
        // A failure ends the run through qFatal(), since the QVERIFY macros return without a value
        // and cannot be used in a function that returns one.
        const QString shared = path("shared");
        if (!QDir().mkdir(shared) || chown(native(shared).constData(), kSharedFolderOwner, kSharedFolderOwner) != 0
            || chmod(native(shared).constData(), mode_t(mode)) != 0)
            qFatal("cannot make the shared folder");
        return shared;
    }

private slots:
    void init()
    {
        // Runs before each test function and each of its data rows, so no row sees the files of
        // the one before. remove_all() removes a link itself and not what it leads to.
        for (const QString& entry : entriesOf(folder_.path()))
            QVERIFY(std::filesystem::remove_all(path(entry.toUtf8().constData()).toStdString()) > 0);
        // Earlier tests may have given the folder to another user or opened it to others, so mode
        // and owner are put back as well. Without root the owner cannot have changed.
        QCOMPARE(chmod(native(folder_.path()).constData(), 0700), 0);
        if (geteuid() == 0)
            QCOMPARE(chown(native(folder_.path()).constData(), 0, 0), 0);
    }

    void aSaveKeepsTheReplacedFilesOwnerGroupAndMode()
    {
        if (geteuid() != 0)
            QSKIP("needs root to make another user's file");
        writeDirectly(path("portlist.txt"), "180\r\n");
        QCOMPARE(chown(native(path("portlist.txt")).constData(), kOtherUser, kOtherGroup), 0);
        QCOMPARE(chmod(native(path("portlist.txt")).constData(), 0640), 0);

        QCOMPARE(platform::replaceOrOverwrite(native(path("portlist.txt")), "122\r\n"), std::error_code());

        QCOMPARE(contentOf(path("portlist.txt")), QByteArray("122\r\n"));
        // The test runs as root, so a replacement file that was not handed over would show user 0
        // here.
        const struct stat status = statusOf(path("portlist.txt"));
        QCOMPARE(status.st_uid, kOtherUser);
        QCOMPARE(status.st_gid, kOtherGroup);
        QCOMPARE(status.st_mode & 07777, mode_t(0640));
        // The listing must hold just the one file, which also shows that no temporary was left.
        QCOMPARE(entriesOf(folder_.path()), QStringList{"portlist.txt"});
    }

    // The group's bits were given to that group: a file that must change group loses them.
    void aGroupThatCannotBeKeptTakesNoRights_data()
    {
        QTest::addColumn<gid_t>("group");
        QTest::addColumn<int>("modeAfter");
        // Taking the group's bits from 0775 gives 0705; the bits of the owner and of others stay.
        QTest::newRow("our own group keeps its bits") << kOtherGroup << 0775;
        QTest::newRow("a group we are not in loses its bits") << gid_t(0) << 0705;
    }

    void aGroupThatCannotBeKeptTakesNoRights()
    {
        if (geteuid() != 0)
            QSKIP("needs root to act as another user");
        QFETCH(gid_t, group);
        QFETCH(int, modeAfter);
        // The folder goes to the other user so that the child may create and rename files in it;
        // otherwise the save would have to go in place.
        QCOMPARE(chown(native(folder_.path()).constData(), kOtherUser, kOtherGroup), 0);
        writeDirectly(path("portlist.txt"), "180\r\n");
        QCOMPARE(chown(native(path("portlist.txt")).constData(), kOtherUser, group), 0);
        QCOMPARE(chmod(native(path("portlist.txt")).constData(), 0775), 0);

        QVERIFY(succeedsAs(kOtherUser, kOtherGroup, [&] {
            return platform::replaceOrOverwrite(native(path("portlist.txt")), "122\r\n");
        }));

        QCOMPARE(contentOf(path("portlist.txt")), QByteArray("122\r\n"));
        const struct stat status = statusOf(path("portlist.txt"));
        QCOMPARE(status.st_uid, kOtherUser);
        // The same group is expected in both rows: an ordinary user cannot give a file to group 0
        // without being in it, so the new file ends up with the user's own group.
        QCOMPARE(status.st_gid, kOtherGroup);
        QCOMPARE(status.st_mode & 07777, mode_t(modeAfter));
    }

    // A folder the user may not write, holding files the user may: the save goes in place, over
    // the same file, with nothing left beside it.
    void aFolderWeMayNotWriteGetsItsFilesWrittenInPlace_data()
    {
        QTest::addColumn<QByteArray>("oldContent");
        QTest::addColumn<QByteArray>("newContent");
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<bool>("saved");
        // A file mode of 0 marks the row in which no file is made at all.
        QTest::newRow("shorter content cuts the old end off") << QByteArray("180\r\n1443\r\n8080\r\n") << QByteArray("122\r\n") << 0640 << true;
        QTest::newRow("longer content") << QByteArray("1") << QByteArray("[Form]\r\nWidth=745\r\n") << 0600 << true;
        QTest::newRow("empty content empties the file") << QByteArray("180\r\n") << QByteArray() << 0600 << true;
        QTest::newRow("a file we may not write either stays") << QByteArray("180\r\n") << QByteArray("122\r\n") << 0400 << false;
        QTest::newRow("no file to write into") << QByteArray() << QByteArray("122\r\n") << 0 << false;
    }

    void aFolderWeMayNotWriteGetsItsFilesWrittenInPlace()
    {
        if (geteuid() != 0)
            QSKIP("needs root to act as another user");
        QFETCH(QByteArray, oldContent);
        QFETCH(QByteArray, newContent);
        QFETCH(int, fileMode);
        QFETCH(bool, saved);
        const QString target = path("portlist.txt");
        if (fileMode != 0) {
            writeDirectly(target, oldContent);
            QCOMPARE(chown(native(target).constData(), kOtherUser, kOtherGroup), 0);
            QCOMPARE(chmod(native(target).constData(), mode_t(fileMode)), 0);
        }
        // Mode 0755 lets the other user enter and list the folder but not create or rename
        // anything there, which rules out replacing the file.
        QCOMPARE(chmod(native(folder_.path()).constData(), 0755), 0);  // root's, closed to the user
        const struct stat before = statusOf(target);
        const QStringList entriesBefore = entriesOf(folder_.path());

        const bool succeeded = succeedsAs(kOtherUser, kOtherGroup, [&] {
            return platform::replaceOrOverwrite(native(target), std::string_view(newContent.constData(), std::size_t(newContent.size())));
        });

        QCOMPARE(succeeded, saved);
        // Checked for failed saves too, so neither a temporary nor a newly made target may appear.
        QCOMPARE(entriesOf(folder_.path()), entriesBefore);
        if (fileMode == 0)
            return;
        QCOMPARE(contentOf(target), saved ? newContent : oldContent);
        const struct stat after = statusOf(target);
        // The same inode number shows that the old file was written over; a replacement by rename
        // would have brought a new one.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_uid, kOtherUser);
        QCOMPARE(after.st_mode & 07777, mode_t(fileMode));
    }

    // An in-place save that cannot finish leaves the file as it was, byte for byte and no
    // longer: the space is taken before any old byte is overwritten, and taking it does not move
    // the file's end. Each case runs in a child of its own (a system call filter, a mount).
    void anInPlaceSaveThatCannotFinishLeavesTheFileAsItWas_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("killed once the space is taken") << "writes fail";
        QTest::newRow("a file size limit below the new size") << "size limit";
        QTest::newRow("a full disk") << "full disk";
    }

    void anInPlaceSaveThatCannotFinishLeavesTheFileAsItWas()
    {
        if (geteuid() != 0)
            QSKIP("needs root for a mount of its own");
        QFETCH(QString, fault);
        // These are 17 bytes, while the new content has 31 + 6000 = 6031, so the save needs a
        // second page of 4096 bytes.
        const QByteArray oldContent = "[Form]\r\nWidth=9\r\n";
        // Past the first page of the file, so a write that goes ahead on a full disk overwrites
        // the old bytes before it fails.
        const std::string newContent = "[Form]\r\nWidth=900\r\nHeight=400\r\n" + std::string(6000, ';');
        const QByteArray folder = native(folder_.path());

        const pid_t child = fork();
        if (child == 0) {
            if (fault == "full disk") {
                // A file system of two pages of its own: the file takes one, a filler the other.
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                    || mount("tmpfs", folder.constData(), "tmpfs", 0, "size=8k") != 0)
                    _exit(2);
            }
            const QByteArray file = folder + "/corvatch.INI";
            const int written = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (written < 0 || ::write(written, oldContent.constData(), std::size_t(oldContent.size())) != oldContent.size())
                _exit(3);
            ::close(written);
            if (fault == "full disk") {
                // The filler is written until write() no longer succeeds, so no page is left for
                // the longer content.
                const int filler = ::open((folder + "/filler").constData(), O_WRONLY | O_CREAT, 0600);
                const std::string page(4096, 'x');
                while (::write(filler, page.data(), page.size()) > 0) {
                }
                ::close(filler);
            }
            // Device and inode number tell overwriteInPlace() which file it is meant to write, so
            // they are read before any fault is set up.
            struct stat before {};
            const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY);
            if (folderFd < 0 || ::stat(file.constData(), &before) != 0)
                _exit(4);
            std::error_code error;
            if (fault == "size limit") {
                // 1000 lies between the old 17 bytes and the new 6031: the file as it stands is
                // within the limit and the new one is not.
                const FileSizeLimit limit(1000);
                error = platform::overwriteInPlace(folderFd, "corvatch.INI", newContent, {before.st_dev, before.st_ino});
            } else if (fault == "writes fail") {
                // Every write() fails from here on: the save stops right after taking the space,
                // as if killed there.
                sock_filter program[] = {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                };
                const sock_fprog filter{std::size(program), program};
                // An installed filter cannot be removed, one more reason for the child. It is
                // installed last, because the old content above is itself put in place with
                // write().
                if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
                    _exit(5);
                error = platform::overwriteInPlace(folderFd, "corvatch.INI", newContent, {before.st_dev, before.st_ino});
            } else {
                error = platform::overwriteInPlace(folderFd, "corvatch.INI", newContent, {before.st_dev, before.st_ino});
            }
            // The child reads the file itself because in the full disk case the mount can be seen
            // only from its own namespace.
            QFile after(QString::fromLocal8Bit(file));
            const bool asItWas = after.open(QIODevice::ReadOnly) && after.readAll() == oldContent;
            _exit(!error ? 6 : asItWas ? 0 : 7);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        // A child ended by a signal fails here. Codes 2 to 5 mean that the setup failed and
        // nothing was tested: the mount, the old file, the look at folder and file, or the filter.
        QVERIFY(WIFEXITED(status));
        // 6: the save went through; 7: it failed and left the file changed.
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // The file written in place is the one that was looked at: one swapped in between (another
    // file renamed over it) is not written.
    void anInPlaceSaveWritesOnlyTheFileItLookedAt()
    {
        writeDirectly(path("portlist.txt"), "180\r\n");
        const struct stat lookedAt = statusOf(path("portlist.txt"));
        // Made while the first file still exists, so the two cannot share an inode number.
        writeDirectly(path("swapped"), "someone else's\r\n");
        QCOMPARE(::rename(native(path("swapped")).constData(), native(path("portlist.txt")).constData()), 0);
        const int folder = ::open(native(folder_.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(folder >= 0);

        const std::error_code error = platform::overwriteInPlace(folder, "portlist.txt", "122\r\n", {lookedAt.st_dev, lookedAt.st_ino});
        ::close(folder);

        // The refusal must be this very error, since any other failure would also leave the
        // content alone and hide a missing check.
        QVERIFY2(error == std::errc::invalid_argument, error.message().c_str());
        QCOMPARE(contentOf(path("portlist.txt")), QByteArray("someone else's\r\n"));
    }

    // Root saving into a user's folder for the first time hands the new file to that user, who
    // can then save it again without root.
    void aNewFileTakesTheFoldersOwnerAndTheUmask()
    {
        if (geteuid() != 0)
            QSKIP("needs root to make another user's folder");
        QCOMPARE(chown(native(folder_.path()).constData(), kOtherUser, kOtherGroup), 0);
        // With a umask of 027 the usual 0666 of a new file becomes 0640. The umask belongs to the
        // whole process, so it is put back before the checks, which may leave the function early.
        const mode_t previous = umask(027);
        const std::error_code saved = platform::replaceOrOverwrite(native(path("corvatch.INI")), "[Form]\r\n");
        umask(previous);

        QCOMPARE(saved, std::error_code());
        QCOMPARE(contentOf(path("corvatch.INI")), QByteArray("[Form]\r\n"));
        const struct stat status = statusOf(path("corvatch.INI"));
        QCOMPARE(status.st_uid, kOtherUser);
        QCOMPARE(status.st_gid, kOtherGroup);
        QCOMPARE(status.st_mode & 07777, mode_t(0640));
    }

    void aFailedSaveLeavesTheOldFileWholeAndNoTemporary_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("the disk refuses to grow any file") << "file size limit";
        QTest::newRow("the target is a folder") << "folder";
        QTest::newRow("the target is a FIFO") << "fifo";
        QTest::newRow("the folder does not exist") << "missing folder";
    }

    void aFailedSaveLeavesTheOldFileWholeAndNoTemporary()
    {
        QFETCH(QString, fault);
        const QByteArray oldContent = "180\r\n1443\r\n";
        writeDirectly(path("kept.txt"), oldContent);
        QString target = path("kept.txt");
        if (fault == "folder") {
            target = path("sub");
            QVERIFY(QDir().mkdir(target));
        } else if (fault == "fifo") {
            target = path("fifo");
            QCOMPARE(mkfifo(native(target).constData(), 0600), 0);
        } else if (fault == "missing folder") {
            target = path("missing/kept.txt");
        }
        // Taken after the folder or FIFO has been made, so any later difference comes from the
        // save.
        const QStringList before = entriesOf(folder_.path());

        std::error_code error;
        {
            // The block keeps the limiting object alive for the save alone. A limit of 0 lets no
            // file grow by even one byte; the other faults run with RLIM_INFINITY, which is no
            // limit.
            FileSizeLimit nothingGrows(fault == "file size limit" ? 0 : RLIM_INFINITY);
            error = platform::replaceOrOverwrite(native(target), "122\r\n");
        }

        QVERIFY(error);
        // In the rows with another target this shows that the neighbouring file was not touched
        // either.
        QCOMPARE(contentOf(path("kept.txt")), oldContent);
        QCOMPARE(entriesOf(folder_.path()), before);
    }

    // Only what an interrupted save of this very file leaves behind, and only our own regular
    // files, are removed.
    void aSaveRemovesOurOwnStaleTemporariesOnly()
    {
        // The names that count are a dot, the target's name, ".save-" and exactly six letters or
        // digits.
        const QStringList ours{".portlist.txt.save-Ab3dE9", ".portlist.txt.save-000000"};
        const QStringList notOurs{
            "portlist.txt.Ab3dE9",        // not our naming
            ".portlist.txt.save-Ab3dE",   // too short
            ".portlist.txt.save-Ab3dE9x", // too long
            ".portlist.txt.save-Ab3d-9",  // not a letter or digit
            ".corvatch.INI.save-Ab3dE9",  // another file's
        };
        for (const QString& name : ours + notOurs)
            writeDirectly(folder_.filePath(name), "left over");
        // This folder, the link and the other user's file all have fitting names, so only their
        // type or owner can spare them.
        QVERIFY(QDir().mkdir(path(".portlist.txt.save-Dir123")));
        // Its target is one of the files to be removed, so the link leads nowhere afterwards but
        // must still be listed.
        QVERIFY(QFile::link(path(".portlist.txt.save-Ab3dE9"), path(".portlist.txt.save-Link12")));
        QStringList expected = notOurs + QStringList{".portlist.txt.save-Dir123", ".portlist.txt.save-Link12", "portlist.txt"};
        if (geteuid() == 0) {
            writeDirectly(path(".portlist.txt.save-Other1"), "another user's");
            QCOMPARE(chown(native(path(".portlist.txt.save-Other1")).constData(), kOtherUser, kOtherGroup), 0);
            expected << ".portlist.txt.save-Other1";
        }

        // The target does not exist yet; the save creates it, which is why portlist.txt is among
        // the expected entries.
        QCOMPARE(platform::replaceOrOverwrite(native(path("portlist.txt")), "180\r\n"), std::error_code());

        expected.sort();
        QCOMPARE(entriesOf(folder_.path()), expected);
    }

    void readsOnlyBoundedRegularFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("missing");
        QTest::addColumn<bool>("failed");
        // Missing and failed are kept apart: a name that leads to nothing is no error, while
        // something that is there but cannot be used is one. No row sets both.
        QTest::newRow("a regular file") << "file" << false << false;
        QTest::newRow("nothing there") << "nothing" << true << false;
        QTest::newRow("a link to nothing") << "dangling link" << true << false;
        QTest::newRow("a FIFO nobody writes to") << "fifo" << false << true;
        QTest::newRow("a link to a device that never ends") << "zero" << false << true;
        QTest::newRow("a folder") << "folder" << false << true;
        QTest::newRow("one byte over the limit") << "large" << false << true;
        QTest::newRow("a file where its folder should be") << "under a file" << false << true;
    }

    void readsOnlyBoundedRegularFiles()
    {
        QFETCH(QString, kind);
        QFETCH(bool, missing);
        QFETCH(bool, failed);
        // Here a component of the path is a file, so the lookup fails for another reason than a
        // missing entry and counts as an error.
        const QString target = path(kind == "under a file" ? "settings/portlist.txt" : "portlist.txt");
        if (kind == "under a file")
            writeDirectly(path("settings"), "a file, not a folder");
        else if (kind == "file" || kind == "large")
            writeDirectly(target, kind == "file" ? QByteArray("1234") : QByteArray("12345"));
        else if (kind == "dangling link")
            QVERIFY(QFile::link(path("nowhere"), target));
        else if (kind == "fifo")
            QCOMPARE(mkfifo(native(target).constData(), 0600), 0);
        else if (kind == "zero")
            QVERIFY(QFile::link("/dev/zero", target));
        else if (kind == "folder")
            QVERIFY(QDir().mkdir(target));

        // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a
        // reader that did not check the type first could stall here.
        QElapsedTimer timer;
        timer.start();
        // With a limit of 4, the four bytes of "1234" are just allowed, while "12345" is refused
        // as a whole and not cut to four.
        const platform::FileContent content = platform::readRegularFile(native(target), 4);
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(content.missing, missing);
        QCOMPARE(bool(content.error), failed);
        QCOMPARE(QByteArray::fromStdString(content.bytes), !missing && !failed ? QByteArray("1234") : QByteArray());
    }

    // A link is followed as the kernel's guard for shared folders would follow it.
    void linksAreFollowedOnlyWhereTheKernelWould_data() { addSharedFolderRows("link"); }

    void linksAreFollowedOnlyWhereTheKernelWould()
    {
        if (geteuid() != 0)
            QSKIP("needs root to make other users' links");
        QFETCH(int, folderMode);
        QFETCH(QString, entryOwner);
        QFETCH(bool, ours);
        const bool followed = ours;
        const QString shared = makeSharedFolder(folderMode);
        // The target lies outside the shared folder and belongs to us, so the owner of the link is
        // all that can decide the outcome.
        const QString target = path("private.txt");
        writeDirectly(target, "secret");
        const QString link = shared + "/portlist.txt";
        QVERIFY(QFile::link(target, link));
        const uid_t owner = sharedFolderEntryOwner(entryOwner);
        // lchown() changes the link itself; chown() would follow it and give away the target.
        QCOMPARE(lchown(native(link).constData(), owner, owner), 0);

        const platform::FileContent read = platform::readRegularFile(native(link), 1024);
        const std::error_code saved = platform::replaceOrOverwrite(native(link), "1443\r\n");

        QCOMPARE(QByteArray::fromStdString(read.bytes), followed ? QByteArray("secret") : QByteArray());
        QCOMPARE(read.error == std::errc::permission_denied, !followed);
        QCOMPARE(saved == std::errc::permission_denied, !followed);
        // A followed link has the save reach the file it leads to, and the link itself must still
        // be a link afterwards. A refused one leaves the target's content alone.
        QCOMPARE(contentOf(target), followed ? QByteArray("1443\r\n") : QByteArray("secret"));
        QVERIFY(QFileInfo(link).isSymLink());
    }

    // A regular file is taken as ours as the kernel's guard for shared folders would take it:
    // not read, not replaced, not moved aside where someone else put it.
    void filesOthersPutInASharedFolderAreNotOurs_data() { addSharedFolderRows("file"); }

    void filesOthersPutInASharedFolderAreNotOurs()
    {
        if (geteuid() != 0)
            QSKIP("needs root to make other users' files");
        QFETCH(int, folderMode);
        QFETCH(QString, entryOwner);
        QFETCH(bool, ours);
        const QString shared = makeSharedFolder(folderMode);
        const QString file = shared + "/portlist.txt";
        writeDirectly(file, "planted");
        const uid_t owner = sharedFolderEntryOwner(entryOwner);
        QCOMPARE(chown(native(file).constData(), owner, owner), 0);
        // Open to everyone, so the permission bits give no reason to refuse and only the ownership
        // rule is tested.
        QCOMPARE(chmod(native(file).constData(), 0666), 0);

        const platform::FileContent read = platform::readRegularFile(native(file), 1024);
        QCOMPARE(QByteArray::fromStdString(read.bytes), ours ? QByteArray("planted") : QByteArray());
        QCOMPARE(read.error == std::errc::permission_denied, !ours);

        // The read is checked before this save, which changes the content in the rows where the
        // file counts as ours.
        const std::error_code saved = platform::replaceOrOverwrite(native(file), "1443\r\n");
        QCOMPARE(saved == std::errc::permission_denied, !ours);
        QCOMPARE(contentOf(file), ours ? QByteArray("1443\r\n") : QByteArray("planted"));
        if (!ours) {
            // Moving aside is refused as well, and the listing and the owner show that the file
            // stayed where it was under the same user.
            QCOMPARE(platform::moveAside(native(file)), std::make_error_code(std::errc::permission_denied));
            QCOMPARE(entriesOf(shared), QStringList{"portlist.txt"});
            QCOMPARE(statusOf(file).st_uid, owner);
        }
    }

    void movingAsideNeverReplacesAnything()
    {
        writeDirectly(path("first.txt"), "alone");
        QCOMPARE(platform::moveAside(native(path("first.txt"))), std::error_code());
        QCOMPARE(contentOf(path("first.txt.bak")), QByteArray("alone"));

        writeDirectly(path("portlist.txt"), "unreadable");
        writeDirectly(path("portlist.txt.bak"), "the user's own backup");
        // A folder takes the name just as a file does. With .bak and .bak2 both in use, the next
        // free name is .bak3.
        QVERIFY(QDir().mkdir(path("portlist.txt.bak2")));

        QCOMPARE(platform::moveAside(native(path("portlist.txt"))), std::error_code());

        QCOMPARE(contentOf(path("portlist.txt.bak")), QByteArray("the user's own backup"));
        QVERIFY(QFileInfo(path("portlist.txt.bak2")).isDir());
        QCOMPARE(contentOf(path("portlist.txt.bak3")), QByteArray("unreadable"));
        // The old name must be free afterwards, so the file was moved and not copied.
        QVERIFY(!QFileInfo::exists(path("portlist.txt")));
    }
};

// Runs with a QCoreApplication only, so the tests need no display.
QTEST_GUILESS_MAIN(FileAccessTest)
#include "tst_fileaccess.moc"
