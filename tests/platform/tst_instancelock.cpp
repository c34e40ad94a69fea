#include "platform/InstanceLock.h"
#include "support/TestFiles.h"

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

const QString lockName = QStringLiteral("crvh");

// Gives `path` to a user other than this one. Only root may, so an ordinary user's run skips the
// cases that need it.
bool giveToAnotherUser(const QString& path)
{
    const uid_t anotherUser = getuid() == 65534 ? 65533 : 65534;
    return chown(native(path).constData(), anotherUser, anotherUser) == 0;
}

mode_t modeOf(const QString& path)
{
    return statusOf(path).st_mode & 07777;
}

}  // namespace

// Every test gets a runtime folder and a home folder of its own, so no real marker is touched.
class InstanceLockTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> base_;
    QString runtime_;
    QString home_;

    platform::MarkerPlaces places() const { return {native(runtime_), native(home_)}; }
    QString homeMarkerFolder() const { return home_ + "/.corvatch"; }

private slots:
    void init()
    {
        base_ = std::make_unique<QTemporaryDir>();
        runtime_ = base_->filePath("run");
        home_ = base_->filePath("home");
        QVERIFY(QDir().mkdir(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QDir().mkdir(home_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void aSecondHolderIsRefusedUntilTheFirstLetsGo()
    {
        platform::InstanceLock first(lockName, places());
        QVERIFY(first.tryAcquire());
        QVERIFY(QFileInfo::exists(runtime_ + '/' + lockName));

        {
            platform::InstanceLock second(lockName, places());
            QVERIFY(!second.tryAcquire());
            first.release();
            QVERIFY(second.tryAcquire());
        }  // the destructor lets go too
        QVERIFY(first.tryAcquire());
    }

    void anotherProcessHoldsItUntilItIsKilled()
    {
        int ready[2];
        QCOMPARE(pipe(ready), 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            platform::InstanceLock held(lockName, places());
            const char taken = held.tryAcquire() ? 'y' : 'n';
            (void)!write(ready[1], &taken, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char taken = 0;
        QCOMPARE(read(ready[0], &taken, 1), ssize_t(1));
        close(ready[0]);
        QCOMPARE(taken, 'y');

        platform::InstanceLock mine(lockName, places());
        const bool takenWhileChildLives = mine.tryAcquire();
        kill(child, SIGKILL);
        QCOMPARE(waitpid(child, nullptr, 0), child);

        QVERIFY(!takenWhileChildLives);
        QVERIFY(mine.tryAcquire());
    }

    // A runtime folder that others could change is passed over for the private folder in the
    // home, which two processes then share as they would the runtime folder.
    void anUnsoundRuntimeFolderGivesWayToThePrivateFolderInTheHome_data()
    {
        QTest::addColumn<QString>("runtime");
        QTest::newRow("no runtime folder") << "missing";
        QTest::newRow("a file in its place") << "file";
        QTest::newRow("a link to a private folder") << "link";
        QTest::newRow("writable by others") << "open";
        QTest::newRow("another user's folder") << "foreign";
    }

    void anUnsoundRuntimeFolderGivesWayToThePrivateFolderInTheHome()
    {
        QFETCH(QString, runtime);
        QVERIFY(QDir(runtime_).removeRecursively());
        if (runtime == "file") {
            QFile(runtime_).open(QIODevice::WriteOnly);
        } else if (runtime == "link") {
            QVERIFY(QFile::link(home_, runtime_));
        } else if (runtime == "open") {
            QVERIFY(QDir().mkdir(runtime_));
            QCOMPARE(chmod(native(runtime_).constData(), 01777), 0);
        } else if (runtime == "foreign") {
            QVERIFY(QDir().mkdir(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            if (!giveToAnotherUser(runtime_))
                QSKIP("giving a folder to another user needs root");
        }

        platform::InstanceLock first(lockName, places());
        QVERIFY(first.tryAcquire());
        QVERIFY(!QFileInfo::exists(runtime_ + '/' + lockName));
        QCOMPARE(modeOf(homeMarkerFolder()), mode_t(0700));
        QCOMPARE(modeOf(homeMarkerFolder() + '/' + lockName), mode_t(0600));
        QVERIFY(!platform::InstanceLock(lockName, places()).tryAcquire());
    }

    // Without a sound place the marker cannot be made safely; it then counts as free, so the
    // user is never locked out by a broken home of their own.
    void anUnsoundHomeIsNotUsed_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("the marker folder is a link") << "link";
        QTest::newRow("the marker folder can be read by others") << "readable";
        QTest::newRow("the marker folder belongs to another user") << "foreign";
        QTest::newRow("the home is writable by others") << "open home";
        QTest::newRow("no home") << "no home";
    }

    void anUnsoundHomeIsNotUsed()
    {
        QFETCH(QString, planted);
        QVERIFY(QDir(runtime_).removeRecursively());
        const QString elsewhere = base_->filePath("elsewhere");
        QVERIFY(QDir().mkdir(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        if (planted == "link") {
            QVERIFY(QFile::link(elsewhere, homeMarkerFolder()));
        } else if (planted == "readable") {
            QVERIFY(QDir().mkdir(homeMarkerFolder()));
            QCOMPARE(chmod(native(homeMarkerFolder()).constData(), 0755), 0);
        } else if (planted == "foreign") {
            QVERIFY(QDir().mkdir(homeMarkerFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            if (!giveToAnotherUser(homeMarkerFolder()))
                QSKIP("giving a folder to another user needs root");
        } else if (planted == "open home") {
            QCOMPARE(chmod(native(home_).constData(), 0777), 0);
        } else {
            QVERIFY(QDir(home_).removeRecursively());
        }

        platform::InstanceLock lock(lockName, places());
        QVERIFY(lock.tryAcquire());
        QVERIFY(!QFileInfo::exists(elsewhere + '/' + lockName));
        QVERIFY(!QFileInfo::exists(homeMarkerFolder() + '/' + lockName));
    }
};

QTEST_GUILESS_MAIN(InstanceLockTest)
#include "tst_instancelock.moc"
