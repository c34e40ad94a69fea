#include "platform/InstanceLock.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sched.h>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A name of this run's own: the abstract socket names are seen by every process of the network
// namespace, a program running beside the test included.
const QString lockName = QStringLiteral("crvh-test-") + QString::number(getpid());

// A process of another user that holds the abstract names `suffixes` under our marker's prefix
// until it is dropped.
class Squatter {
public:
    Squatter(uid_t user, const QList<QByteArray>& suffixes)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        const uid_t victim = geteuid();
        pid_ = fork();
        if (pid_ == 0) {
            if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
                _exit(1);
            std::vector<int> held;
            for (const QByteArray& suffix : suffixes) {
                const QByteArray name = platform::abstractMarkerPrefix(lockName, victim) + suffix;
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::memcpy(address.sun_path + 1, name.constData(), std::size_t(name.size()));
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                if (bind(fd, reinterpret_cast<const sockaddr*>(&address),
                         socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()))) != 0)
                    _exit(1);
                held.push_back(fd);
            }
            (void)!write(ready[1], "y", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        holding_ = pid_ > 0 && read(ready[0], &answer, 1) == 1;
        close(ready[0]);
    }
    ~Squatter() { leave(); }
    bool holding() const { return holding_; }
    void leave()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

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
        QTest::newRow("the marker folder is a link to a folder others may enter") << "link";
        QTest::newRow("the marker folder's name taken by a file") << "file";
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
            QCOMPARE(chmod(native(elsewhere).constData(), 0755), 0);
            QVERIFY(QFile::link(elsewhere, homeMarkerFolder()));
        } else if (planted == "file") {
            writeDirectly(homeMarkerFolder(), "");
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
        // The abstract name still keeps a second holder out.
        QVERIFY(!platform::InstanceLock(lockName, places()).tryAcquire());
        lock.release();
        QVERIFY(platform::InstanceLock(lockName, places()).tryAcquire());
    }

    // The user's own link in their home to a private folder of theirs is their choice of place.
    void theUsersOwnLinkToAPrivateFolderIsUsed()
    {
        QVERIFY(QDir(runtime_).removeRecursively());
        const QString elsewhere = base_->filePath("elsewhere");
        QVERIFY(QDir().mkdir(elsewhere, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::link(elsewhere, homeMarkerFolder()));

        platform::InstanceLock lock(lockName, places());
        QVERIFY(lock.tryAcquire());
        QVERIFY(QFileInfo(homeMarkerFolder()).isSymLink());
        QCOMPARE(modeOf(elsewhere + '/' + lockName), mode_t(0600));
    }

    // Without a private folder only the abstract names mark an instance. Names another user
    // binds under our prefix, before or after we start, neither stop a start nor let a second
    // one through.
    void namesOtherUsersHoldNeitherStopUsNorLetTwoRun_data()
    {
        QTest::addColumn<QList<QByteArray>>("squatted");
        QTest::newRow("nothing taken") << QList<QByteArray>{};
        QTest::newRow("the eight fixed names of earlier versions")
            << QList<QByteArray>{"0", "1", "2", "3", "4", "5", "6", "7"};
        QTest::newRow("names that look like ours") << QList<QByteArray>{"AAAAAAAAAAAAAAAA", "zzzzzzzzzzzzzzzz", ""};
    }

    void namesOtherUsersHoldNeitherStopUsNorLetTwoRun()
    {
        QFETCH(QList<QByteArray>, squatted);
        if (geteuid() != 0)
            QSKIP("acting as another user needs root");
        QVERIFY(QDir(runtime_).removeRecursively());
        QVERIFY(QDir(home_).removeRecursively());
        Squatter other(65534, squatted);
        QVERIFY(other.holding());

        platform::InstanceLock first(lockName, places());
        QVERIFY(first.tryAcquire());
        QVERIFY(!platform::InstanceLock(lockName, places()).tryAcquire());

        other.leave();
        QVERIFY(!platform::InstanceLock(lockName, places()).tryAcquire());
        first.release();
        QVERIFY(platform::InstanceLock(lockName, places()).tryAcquire());
    }

    // Abstract names belong to one network namespace; the private folder's lock holds across
    // them: a process in a network namespace of its own is still refused.
    void aSecondHolderInAnotherNetworkNamespaceIsRefused()
    {
        platform::InstanceLock first(lockName, places());
        QVERIFY(first.tryAcquire());

        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            if (unshare(CLONE_NEWNET) != 0)
                _exit(2);
            _exit(platform::InstanceLock(lockName, places()).tryAcquire() ? 1 : 0);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2)
            QSKIP("no network namespace of its own to be had");
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

QTEST_GUILESS_MAIN(InstanceLockTest)
#include "tst_instancelock.moc"
