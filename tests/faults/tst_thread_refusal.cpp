// The real program where the system refuses new threads: Qt's painting splits large fills over a
// pool of threads whose idle threads end after 30 s, and the survey runs on a thread of its own.
// At its user's process limit, the window goes on painting and answering, and SIGTERM still ends
// the program with its settings saved. Runs in a sandbox of its own (tests/faults/in-sandbox).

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

}  // namespace

class ThreadRefusalTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (geteuid() != 0 || !inPrivateMountNamespace() || !inIsolatedNetwork())
            QSKIP("needs root in a private mount and network namespace (tests/faults/in-sandbox)");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("the sanitizers' allocators end the process when memory runs out, by design");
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
};

QTEST_APPLESS_MAIN(ThreadRefusalTest)
#include "tst_thread_refusal.moc"
