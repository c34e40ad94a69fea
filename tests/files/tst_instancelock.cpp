/*
 * Checks that the lock admits one holder at a time, within one process and between two, and where
 * its marker file is put. init() points XDG_RUNTIME_DIR and TMPDIR at fresh folders, the tests
 * then spoil one or both, and cleanup() puts the saved values back. A true result from
 * tryAcquire() does not by itself prove that a marker exists, so the tests also look for the file
 * or try a second holder.
 */
#include "platform/InstanceLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString lockName = QStringLiteral("corvatch.lock");
// Gives `path` to a user other than this one. Only root may, so an ordinary user's run skips the
// cases that need it.
bool giveToAnotherUser(const QString& path)
{
    // The owner must differ from the user running the test: 65534 normally, but 65533 when the
    // test itself runs as 65534.
    const uid_t anotherUser = getuid() == 65534 ? 65533 : 65534;
    return chown(QFile::encodeName(path).constData(), anotherUser, anotherUser) == 0;
}

mode_t modeOf(const QString& path)
{
    // lstat() describes a symbolic link itself and not its target. The mask drops the file type
    // and keeps the permission bits; a missing path gives 0, which matches neither 0700 nor 0600.
    struct stat status {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace

// Every test gets its own runtime folder and temporary folder, so no real lock is touched.
class InstanceLockTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> runtime_;
    std::unique_ptr<QTemporaryDir> temporary_;
    // Null stands for a variable that was not set, so restoring removes it again instead of
    // leaving it empty.
    QByteArray savedRuntime_;
    QByteArray savedTemporary_;

    QString fallbackFolder() const
    {
        // Must match the name the lock builds for itself: for user id 1000 it is corvatch-1000
        // inside this test's temporary folder.
        return temporary_->filePath(QStringLiteral("corvatch-%1").arg(getuid()));
    }

private slots:
    void initTestCase()
    {
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        savedTemporary_ = qgetenv("TMPDIR");
    }

    void init()
    {
        runtime_ = std::make_unique<QTemporaryDir>();
        temporary_ = std::make_unique<QTemporaryDir>();
        QVERIFY(runtime_->isValid() && temporary_->isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_->path()));
        qputenv("TMPDIR", QFile::encodeName(temporary_->path()));
    }

    // The next test's folders are made where the real temporary folder is, not inside these.
    void cleanup()
    {
        // QtTest calls cleanup() after a failed or skipped test as well, so a variable changed
        // halfway through a test does not reach the next one.
        restoreEnvironment();
        runtime_.reset();
        temporary_.reset();
    }

private:
    void restoreEnvironment()
    {
        if (savedRuntime_.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", savedRuntime_);
        if (savedTemporary_.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTemporary_);
    }

private slots:

    // Both objects live in one process, so the lock has to belong to the object: a classic fcntl()
    // record lock belongs to the process and would let the second one in.
    void aSecondHolderIsRefusedUntilTheFirstLetsGo()
    {
        platform::InstanceLock first(lockName);
        QVERIFY(first.tryAcquire());
        QVERIFY(QFileInfo::exists(runtime_->filePath(lockName)));

        {
            platform::InstanceLock second(lockName);
            QVERIFY(!second.tryAcquire());
            first.release();
            QVERIFY(second.tryAcquire());
        }  // the destructor lets go too
        QVERIFY(first.tryAcquire());
    }

    // SIGKILL gives the child no chance to run a destructor, so this shows that a crashed holder
    // does not block later starts.
    void anotherProcessHoldsItUntilItIsKilled()
    {
        int ready[2];
        QCOMPARE(pipe(ready), 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            platform::InstanceLock held(lockName);
            // The byte is sent after the attempt, so the parent's read() blocks until the outcome
            // is known and needs no sleep.
            const char taken = held.tryAcquire() ? 'y' : 'n';
            (void)!write(ready[1], &taken, 1);
            // Keeps `held` alive until the kill. The child must not return from here, or it would
            // carry on running the parent's tests.
            pause();
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies early makes read()
        // return 0 instead of blocking forever.
        close(ready[1]);
        char taken = 0;
        QCOMPARE(read(ready[0], &taken, 1), ssize_t(1));
        close(ready[0]);
        QCOMPARE(taken, 'y');

        platform::InstanceLock mine(lockName);
        // Kept for later instead of verified here: a failing QVERIFY returns at once and would
        // leave the child paused.
        const bool takenWhileChildLives = mine.tryAcquire();
        kill(child, SIGKILL);
        QCOMPARE(waitpid(child, nullptr, 0), child);

        QVERIFY(!takenWhileChildLives);
        // The object that was refused before is used again, so a refusal must not spoil it for a
        // later attempt.
        QVERIFY(mine.tryAcquire());
    }

    void anUnusableRuntimeFolderFallsBackToAPrivateTemporaryFolder_data()
    {
        QTest::addColumn<QString>("runtime");
        QTest::newRow("XDG_RUNTIME_DIR unset") << "unset";
        QTest::newRow("XDG_RUNTIME_DIR names a file") << "file";
        QTest::newRow("XDG_RUNTIME_DIR is another user's folder") << "foreign";
    }

    void anUnusableRuntimeFolderFallsBackToAPrivateTemporaryFolder()
    {
        QFETCH(QString, runtime);
        if (runtime == "unset") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else if (runtime == "file") {
            const QString file = runtime_->filePath("not-a-folder");
            QFile(file).open(QIODevice::WriteOnly);
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(file));
        } else {
            if (!giveToAnotherUser(runtime_->path()))
                QSKIP("giving a folder to another user needs root");
        }

        platform::InstanceLock first(lockName);
        QVERIFY(first.tryAcquire());
        // `runtime_` is still the real folder in all three cases, even where the variable is unset
        // or names a file inside it.
        QVERIFY(!QFileInfo::exists(runtime_->filePath(lockName)));
        QCOMPARE(modeOf(fallbackFolder()), mode_t(0700));
        QCOMPARE(modeOf(fallbackFolder() + '/' + lockName), mode_t(0600));
        // Shows that the fallback really locks: had the first call merely counted as free, this
        // one would succeed too.
        QVERIFY(!platform::InstanceLock(lockName).tryAcquire());
    }

    void anUntrustedFallbackFolderIsNotUsed_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("a symbolic link to a private folder") << "symlink";
        QTest::newRow("a folder others can read") << "readable";
        QTest::newRow("a folder owned by another user") << "foreign";
        QTest::newRow("the temporary folder is missing") << "no temporary folder";
    }

    void anUntrustedFallbackFolderIsNotUsed()
    {
        QFETCH(QString, planted);
        qunsetenv("XDG_RUNTIME_DIR");
        // Private and owned by this user, so in the symlink case the link itself is the only
        // reason to refuse it.
        const QString target = runtime_->filePath("target");
        QVERIFY(QDir().mkdir(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Where a marker would turn up if the folder were used after all; behind a link that is
        // the link's target.
        QString lookIn = fallbackFolder();
        if (planted == "symlink") {
            QVERIFY(QFile::link(target, fallbackFolder()));
            lookIn = target;
        } else if (planted == "readable") {
            QVERIFY(QDir().mkdir(fallbackFolder()));
            // chmod() sets the mode exactly, whereas the mode of a new folder depends on the
            // umask.
            QCOMPARE(chmod(QFile::encodeName(fallbackFolder()).constData(), 0755), 0);
        } else if (planted == "foreign") {
            QVERIFY(QDir().mkdir(fallbackFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            if (!giveToAnotherUser(fallbackFolder()))
                QSKIP("giving a folder to another user needs root");
        } else {
            qputenv("TMPDIR", QFile::encodeName(temporary_->filePath("missing")));
        }

        // A marker that cannot be made safely counts as free: the user is never locked out.
        platform::InstanceLock lock(lockName);
        QVERIFY(lock.tryAcquire());
        QVERIFY(!QFileInfo::exists(lookIn + '/' + lockName));
        // The link must also survive, not be swapped for a real folder.
        if (planted == "symlink")
            QVERIFY(QFileInfo(fallbackFolder()).isSymLink());
    }
};

QTEST_GUILESS_MAIN(InstanceLockTest)
#include "tst_instancelock.moc"
