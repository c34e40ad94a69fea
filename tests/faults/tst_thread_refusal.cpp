// The real program where the system refuses new threads: Qt's painting splits large fills over a
// pool of threads whose idle threads end after 30 s, and the survey runs on a thread of its own.
// At its user's process limit, the window goes on painting and answering, and SIGTERM still ends
// the program with its settings saved. Started under a process, thread or memory limit, on a real
// X server (where Qt makes its event-reader and D-Bus threads), it shows its window or ends at
// once with a message, and never keeps the one-instance marker without a window. Runs in a
// sandbox of its own (tests/faults/in-sandbox).

#include "RunningProgram.h"
#include "support/IsolatedNetwork.h"
#include "support/LoopbackFarm.h"
#include "support/Sandbox.h"

#include "CorvatchApplication.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sets the soft process limit of a running process, from a child running as the process's own
// user: root here may lack the capability to change another user's limits.
bool limitProcesses(pid_t pid, rlim_t soft)
{
    struct stat owner {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0)
        return false;
    const pid_t child = fork();
    if (child == 0) {
        rlimit values{};
        if (setresgid(owner.st_gid, owner.st_gid, owner.st_gid) != 0
            || setresuid(owner.st_uid, owner.st_uid, owner.st_uid) != 0
            || prlimit(pid, RLIMIT_NPROC, nullptr, &values) != 0)
            _exit(1);
        values.rlim_cur = soft;
        _exit(prlimit(pid, RLIMIT_NPROC, &values, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Xvfb on a display of its own for the life of the test; it ends with the test.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(ready[1], 5);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "5", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
                   nullptr);
            _exit(127);
        }
        close(ready[1]);
        QByteArray number;
        pollfd wanted{ready[0], POLLIN, 0};
        char byte;
        while (poll(&wanted, 1, 20000) > 0 && read(ready[0], &byte, 1) == 1 && byte != '\n')
            number += byte;
        close(ready[0]);
        if (!number.isEmpty())
            name_ = ":" + number;
    }
    ~VirtualDisplay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    QByteArray name() const { return name_; }

private:
    pid_t pid_ = -1;
    QByteArray name_;
};

}  // namespace

class ThreadRefusalTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (geteuid() != 0 || !inPrivateMountNamespace() || !inIsolatedNetwork())
            QSKIP("needs root in a private mount and network namespace (tests/faults/in-sandbox)");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("the sanitizers' runtimes make threads of their own (the leak check at exit among them)");
#endif
    }

    // Large fills under a process limit that admits no new thread, as the window's painting makes
    // them: each is done, none waits for good. In a child run as an ordinary user, where the
    // limit holds; an alarm ends a child that hangs.
    void paintingNeverWaitsForARefusedThread()
    {
        const pid_t child = fork();
        if (child == 0) {
            if (!inUserNamespace() && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
                _exit(2);
            int argc = 1;
            char name[] = "tst_thread_refusal";
            char* argv[] = {name, nullptr};
            CorvatchApplication app(argc, argv);
            rlimit processes{};
            getrlimit(RLIMIT_NPROC, &processes);
            processes.rlim_cur = 1;
            if (setrlimit(RLIMIT_NPROC, &processes) != 0)
                _exit(3);
            alarm(20);
            QImage image(1600, 1200, QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&image);
            QLinearGradient gradient(0, 0, 1600, 1200);
            gradient.setColorAt(0, QColor(255, 0, 0, 128));
            gradient.setColorAt(1, QColor(0, 0, 255, 200));
            for (int round = 0; round < 5; ++round) {
                painter.fillRect(image.rect(), QColor(10 * round, 20, 30));
                painter.fillRect(image.rect(), QColor(200, 20, 30, 100));
                painter.fillRect(image.rect(), gradient);
            }
            painter.end();
            _exit(image.pixel(800, 600) != 0 ? 0 : 4);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status), WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "painting hung" : "child died");
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // Each limit either leaves room for the window, or the program ends within seconds with code 0
    // and says why; a window shown ends with code 0 on SIGTERM. Either way the marker is free
    // afterwards: a start without the limit shows the window.
    void startUnderALimitShowsTheWindowOrEnds_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("mayShow");
        // Qt's D-Bus thread was refused here, and the window waited for it for good.
        QTest::newRow("1 process") << "--nproc=1" << false;
        QTest::newRow("2 processes") << "--nproc=2" << false;
        QTest::newRow("3 processes") << "--nproc=3" << false;
        QTest::newRow("15 MB data") << "--data=15000000" << false;
        // The font configuration library crashed here, out of memory while reading its files.
        QTest::newRow("27 MB data") << "--data=27000000" << false;
        QTest::newRow("100 MB address space") << "--as=100000000" << true;
        // Qt's painting crashed here, out of address space: each thread's heap set 64 MB aside.
        QTest::newRow("150 MB address space") << "--as=150000000" << true;
        QTest::newRow("250 MB address space") << "--as=250000000" << true;
        QTest::newRow("80 MB data") << "--data=80000000" << true;
    }

    void startUnderALimitShowsTheWindowOrEnds()
    {
        QFETCH(QString, limit);
        QFETCH(bool, mayShow);
        if (display_.name().isEmpty())
            QSKIP("no X server (Xvfb)");
        if (limit.startsWith("--nproc") && inUserNamespace())
            QSKIP("the process limit counts every process of the user: needs a user of the test's own");
        QTemporaryDir folder(QStringLiteral("/tmp/corvatch-limits-XXXXXX"));
        const QString program = installProgram(folder.path());
        const QString log = folder.path() + QStringLiteral("/stderr.txt");
        ProgramOptions options;
        options.environment = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + QString::fromLatin1(display_.name())};
        options.errorLog = log;
        if (!inUserNamespace()) {
            QCOMPARE(chown(folder.path().toUtf8().constData(), 65534, 65534), 0);
            QCOMPARE(chown(program.toUtf8().constData(), 65534, 65534), 0);
            options.wrapper = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        ProgramOptions limited = options;
        limited.wrapper << "prlimit" << limit;

        {
            RunningProgram corvatch(program, limited);
            if (corvatch.awaitReport("shown Form1", 20000)) {
                QVERIFY2(mayShow, "the window showed under a limit that leaves no room for it");
                kill(corvatch.pid(), SIGTERM);
                const auto status = corvatch.waitForExit(10000);
                QVERIFY2(exitedCleanly(status),
                         (QByteArray("status ") + (status ? QByteArray::number(*status, 16) : "none") + "\n"
                          + contentOf(log)).constData());
            } else {
                // Ended, not waiting: the reports ended because the process did.
                const auto status = corvatch.waitForExit(1000);
                QVERIFY2(status, "neither a window nor an end within 20 s");
                QVERIFY2(exitedCleanly(status), contentOf(log) + corvatch.transcript());
                QVERIFY2(contentOf(log).contains("corvatch: not started: "), contentOf(log));
            }
        }
        RunningProgram free(program, options);
        QVERIFY2(free.awaitReport("shown Form1"), free.transcript() + contentOf(log));
        kill(free.pid(), SIGTERM);
        QVERIFY(exitedCleanly(free.waitForExit(10000)));
    }

    // A main thread that never comes back (as one waiting on a thread the system refused would
    // not): SIGTERM ends the process all the same, with code 0, and says why.
    void terminationEndsAProgramThatCannotAnswer()
    {
        QTemporaryDir folder(QStringLiteral("/tmp/corvatch-stuck-XXXXXX"));
        const QString program = installProgram(folder.path());
        ProgramOptions options;
        options.errorLog = folder.path() + QStringLiteral("/stderr.txt");
        RunningProgram corvatch(program, options);
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        corvatch.send("hang");
        QVERIFY(corvatch.awaitReport("hanging"));
        kill(corvatch.pid(), SIGTERM);
        QVERIFY2(exitedCleanly(corvatch.waitForExit(15000)), contentOf(options.errorLog));
        QVERIFY2(contentOf(options.errorLog).contains("unable to answer"), contentOf(options.errorLog));
    }

    // Start-up stuck before the window (as in Qt's wait for a refused D-Bus thread): the program
    // ends within its bound with code 0 and says why, or at once on SIGTERM; either way the
    // marker is free afterwards.
    void startUpThatNeverReachesTheWindowEnds()
    {
        QTemporaryDir folder(QStringLiteral("/tmp/corvatch-stuck-XXXXXX"));
        const QString program = installProgram(folder.path());
        ProgramOptions stuck;
        stuck.environment = {"CORVATCH_DRIVER_HANG_AT_START=1"};
        stuck.errorLog = folder.path() + QStringLiteral("/stderr.txt");
        {
            RunningProgram corvatch(program, stuck);
            QVERIFY(corvatch.awaitReport("started"));
            kill(corvatch.pid(), SIGTERM);
            QVERIFY2(exitedCleanly(corvatch.waitForExit(5000)), contentOf(stuck.errorLog));
        }
        {
            RunningProgram corvatch(program, stuck);
            QVERIFY(corvatch.awaitReport("started"));
            QVERIFY(!corvatch.waitForExit(25000));
            QVERIFY2(exitedCleanly(corvatch.waitForExit(20000)), contentOf(stuck.errorLog));
            QVERIFY2(contentOf(stuck.errorLog).contains("corvatch: ended: the window could not be built in time"),
                     contentOf(stuck.errorLog));
        }
        RunningProgram free(program);
        QVERIFY2(free.awaitReport("shown Form1"), free.transcript());
        kill(free.pid(), SIGTERM);
        QVERIFY(exitedCleanly(free.waitForExit(10000)));
    }

    void aRefusedThreadNeverFreezesTheWindow()
    {
        QTemporaryDir folder(QStringLiteral("/tmp/corvatch-threads-XXXXXX"));
        const QString program = installProgram(folder.path());
        const QString ini = folder.path() + QStringLiteral("/corvatch.INI");
        writeDirectly(ini, "[Form]\r\nCBX1=0\r\n");
        LoopbackFarm farm;
        for (int i = 0; i < 200; ++i)
            farm.open();
        // Real root is above the process limit: the program runs as an ordinary user. Root in a
        // user namespace of its own is not, and runs it itself.
        ProgramOptions options;
        if (!inUserNamespace()) {
            for (const QString& path : {folder.path(), program, ini})
                QCOMPARE(chown(path.toUtf8().constData(), 65534, 65534), 0);
            options.wrapper = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }

        RunningProgram corvatch(program, options);
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        corvatch.send("click RadioButton1");  // every port
        const auto first = corvatch.survey();
        QVERIFY(first);
        QVERIFY2(first->status.startsWith("state panel1=接続情報調査完了 button1=1 controls=110000 rows=401 "), first->status);

        // Idle pool threads end after 30 s; then no new thread may be made.
        QTest::qSleep(31000);
        QVERIFY(limitProcesses(corvatch.pid(), 1));
        for (int i = 0; i < 100; ++i)
            farm.open();
        // The survey's own thread is refused: the survey ends as one that could not read the
        // table, and the window, repainted, answers.
        const auto refused = corvatch.survey(20000);
        QVERIFY2(refused, corvatch.transcript().right(2000));
        QVERIFY2(refused->status.startsWith("state panel1=接続情報を取得できません button1=1 controls=110000 rows=1 "),
                 refused->status);
        QVERIFY2(corvatch.state(), corvatch.transcript().right(2000));

        kill(corvatch.pid(), SIGTERM);
        QVERIFY2(exitedCleanly(corvatch.waitForExit(5000)), corvatch.transcript().right(2000));
        QVERIFY2(contentOf(ini).startsWith("[Form]\r\nCBX1=1\r\n"), contentOf(ini));
    }

private:
    VirtualDisplay display_;
};

QTEST_APPLESS_MAIN(ThreadRefusalTest)
#include "tst_thread_refusal.moc"
