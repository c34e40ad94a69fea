// The real program under faults from outside: lookups that never answer when the window
// closes, a kill in the middle of a save, folders and files it cannot write or read, two starts
// at once, a kernel table it cannot read, termination signals alone and in floods, limits on
// threads, memory and descriptors during a survey, and pasted text the list file cannot carry.
// Runs in a sandbox of its own (tests/faults/in-sandbox: private mount and network namespaces,
// as root there), so mounts and listeners stay here.

#include "support/LoopbackFarm.h"
#include "RunningProgram.h"
#include "support/IsolatedNetwork.h"
#include "support/StubNameserver.h"
#include "Version.h"

#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

const QString kTitle = QStringLiteral("Corvatch v" CORVATCH_VERSION);

// Mounts that the test undoes at its end, newest first, whatever happened in between.
class Mounts {
public:
    ~Mounts()
    {
        while (!points_.empty())
            undoLast();
    }
    bool bind(const QString& from, const QString& onto)
    {
        return add(mount(from.toUtf8().constData(), onto.toUtf8().constData(), nullptr, MS_BIND, nullptr), onto);
    }
    bool bindReadOnly(const QString& path)
    {
        return bind(path, path)
            && mount(nullptr, path.toUtf8().constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    bool tmpfs(const QString& onto, qint64 bytes)
    {
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        return add(mount("tmpfs", onto.toUtf8().constData(), "tmpfs", 0, options.constData()), onto);
    }
    void undoLast()
    {
        umount2(points_.back().toUtf8().constData(), MNT_DETACH);
        points_.pop_back();
    }

private:
    bool add(int result, const QString& point)
    {
        if (result != 0)
            return false;
        points_.push_back(point);
        return true;
    }
    std::vector<QString> points_;
};

// The settings files as a test leaves them beside the program. The instance marker is the
// sandbox's own (in-sandbox gives it a private /run/user).
struct Folder {
    QTemporaryDir temporary{QStringLiteral("/tmp/corvatch-faults-XXXXXX")};
    QString path = temporary.path();

    QString ini() const { return path + QStringLiteral("/corvatch.INI"); }
    QString portList() const { return path + QStringLiteral("/portlist.txt"); }
    ProgramOptions options(QStringList extra = {}) const { return {extra, {}, -1}; }
};

// Runs the program as the ordinary user `uid` instead of root.
ProgramOptions asUser(ProgramOptions options, uid_t uid)
{
    const QString id = QString::number(uid);
    options.wrapper = QStringList{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    return options;
}

// Sets the soft value of one resource limit of a running process, at most to the hard value,
// which stays. A child
// does it as the process's own user, since root here may lack the capability to change the
// limits of another user's process.
bool setSoftLimit(pid_t pid, int resource, rlim_t soft)
{
    struct stat owner {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0)
        return false;
    const pid_t child = fork();
    if (child == 0) {
        const auto which = static_cast<decltype(RLIMIT_NOFILE)>(resource);
        rlimit values{};
        if (setresgid(owner.st_gid, owner.st_gid, owner.st_gid) != 0
            || setresuid(owner.st_uid, owner.st_uid, owner.st_uid) != 0
            || prlimit(pid, which, nullptr, &values) != 0)
            _exit(1);
        values.rlim_cur = std::min(soft, values.rlim_max);
        _exit(prlimit(pid, which, &values, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The value of one "Name: value kB" line of /proc/<pid>/status, in bytes.
qint64 statusBytes(pid_t pid, const QByteArray& name)
{
    for (const QByteArray& line : contentOf(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// The lowest descriptor number the process does not hold: with its limit there, it opens nothing.
int lowestFreeDescriptor(pid_t pid)
{
    const QStringList held = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System);
    int free = 0;
    while (held.contains(QString::number(free)))
        ++free;
    return free;
}

// Hands the folder, the program and the settings files to an ordinary user, who then runs it.
// False when they cannot be handed over: only real root may, root in a user namespace of its own
// has no other users.
bool runAsOrdinaryUser(const Folder& folder, const QString& program, ProgramOptions& options)
{
    for (const QString& path : {folder.path, program, folder.ini(), folder.portList()}) {
        if (QFileInfo::exists(path) && chown(path.toUtf8().constData(), 65534, 65534) != 0)
            return false;
    }
    options = asUser(options, 65534);
    return true;
}

QByteArray errorBox(const QString& text)
{
    return ("shown ExceptionDisplay\t" + kTitle + u'\t' + text).toUtf8();
}

}  // namespace

class ProgramFaultsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (geteuid() != 0 || !inPrivateMountNamespace() || !inIsolatedNetwork())
            QSKIP("needs root in a private mount and network namespace (tests/faults/in-sandbox)");
    }

    // The window closed while a survey's 64 lookups wait on a nameserver that never answers: the
    // close saves both files and the process is gone within 2 s, lookups or not.
    void closingDuringHungLookupsSavesAndEnds()
    {
        Folder folder;
        const QString program = installProgram(folder.path);
        writeDirectly(folder.ini(), "[Form]\nCBX1=1\n");
        writeDirectly(folder.portList(), "18080\n");

        const StubNameserver silent(std::nullopt, [](const StubNameserver::Address&) { return std::nullopt; });
        const StubResolverFiles resolver("timeout:30 attempts:5");
        LoopbackFarm farm;
        // 127.0.1.1 onwards: no name in the hosts file, so the nameserver is asked for each.
        const int addresses = 64;
        for (int client = 1; client <= addresses; ++client)
            farm.open(0x7f000100 + std::uint32_t(client));

        RunningProgram corvatch(program, folder.options());
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        corvatch.send("click Button1");
        QTRY_VERIFY_WITH_TIMEOUT(silent.queries().size() == std::size_t(addresses), 20000);

        QElapsedTimer closing;
        closing.start();
        corvatch.send("close");
        const auto status = corvatch.waitForExit(2000);
        QVERIFY2(exitedCleanly(status), qPrintable("still running or failed after "
                                                   + QString::number(closing.elapsed()) + " ms"));
        QCOMPARE(contentOf(folder.ini()), QByteArray("[Form]\nCBX1=1\nWidth=745\r\nHeight=315\r\n"));
        QCOMPARE(contentOf(folder.portList()), QByteArray("18080\r\n"));
        QCOMPARE(silent.mostQueriesForOneAddress(), 1);
    }

    // The process killed between writing a file's new content and putting it in place: the file
    // it was saving is whole (old content), the one saved before it whole (new content), and the
    // next start reads them.
    void killedInTheMiddleOfASaveLeavesWholeFiles_data()
    {
        QTest::addColumn<int>("stopAtRename");
        QTest::addColumn<bool>("iniIsNew");
        QTest::newRow("killed while saving the settings file") << 1 << false;
        QTest::newRow("killed while saving the port list") << 2 << true;
    }
    void killedInTheMiddleOfASaveLeavesWholeFiles()
    {
        QFETCH(int, stopAtRename);
        QFETCH(bool, iniIsNew);
        Folder folder;
        const QString program = installProgram(folder.path);
        const QByteArray oldIni = "[Form]\r\nWidth=700\r\nHeight=400\r\nCBX1=0\r\n";
        const QByteArray newIni = "[Form]\r\nWidth=700\r\nHeight=400\r\nCBX1=1\r\n";
        const QByteArray oldList = "1443\r\n080\r\n";
        writeDirectly(folder.ini(), oldIni);
        writeDirectly(folder.portList(), oldList);

        QString temporary;
        {
            RunningProgram corvatch(
                program, folder.options({"CORVATCH_DRIVER_STOP_AT_RENAME=" + QString::number(stopAtRename)}));
            QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
            corvatch.send("type Edit1 22");
            corvatch.send("click Button3");
            corvatch.send("click RadioButton1");
            corvatch.send("close");
            const auto renaming = corvatch.awaitReport("renaming ");
            QVERIFY2(renaming, corvatch.transcript());
            QVERIFY(corvatch.waitForStop(10000));
            temporary = QString::fromUtf8(renaming->mid(9).split('\t').value(0));
            if (!temporary.startsWith(u'/'))  // named within its folder
                temporary = folder.path + u'/' + temporary;
            QVERIFY2(QFileInfo::exists(temporary), qPrintable(temporary));
            corvatch.killNow();
        }

        QCOMPARE(contentOf(folder.ini()), iniIsNew ? newIni : oldIni);
        QCOMPARE(contentOf(folder.portList()), oldList);

        RunningProgram again(program, folder.options());
        QVERIFY2(again.awaitReport("shown Form1"), again.transcript());
        again.send("ports");
        QCOMPARE(again.awaitReport("ports "), QByteArray("ports 2"));
        again.send("close");
        QVERIFY(exitedCleanly(again.waitForExit(10000)));
        // The next save of that file took the killed save's temporary away.
        QVERIFY2(!QFileInfo::exists(temporary), qPrintable(temporary));
    }

    // A close that cannot write shows the error, keeps the window and both old files; once the
    // fault is gone, the next close saves and ends the program.
    void aCloseThatCannotWriteKeepsTheWindowUntilTheFaultIsGone_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("failingFile");
        QTest::addColumn<QString>("message");
        QTest::newRow("read-only folder") << "read-only folder" << "corvatch.INI" << "%1 に書き込めません.";
        QTest::newRow("full disk") << "full disk" << "corvatch.INI" << "%1 に書き込めません.";
        QTest::newRow("port list on a read-only mount of its own")
            << "read-only port list" << "portlist.txt" << "ファイル %1 を作成できません.";
    }
    void aCloseThatCannotWriteKeepsTheWindowUntilTheFaultIsGone()
    {
        QFETCH(QString, fault);
        QFETCH(QString, failingFile);
        QFETCH(QString, message);
        Folder folder;
        Mounts mounts;
        if (fault == "full disk")
            QVERIFY(mounts.tmpfs(folder.path, qint64(QFileInfo(CORVATCH_BINARY).size()) + 256 * 1024));
        const QString program = installProgram(folder.path);
        const QByteArray oldIni = "[Form]\r\nWidth=700\r\nHeight=400\r\nCBX1=0\r\n";
        const QByteArray oldList = "1443\r\n";
        writeDirectly(folder.ini(), oldIni);
        writeDirectly(folder.portList(), oldList);

        RunningProgram corvatch(program, folder.options());
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        corvatch.send("click RadioButton1");

        const QString filler = folder.path + QStringLiteral("/filler");
        if (fault == "read-only folder") {
            QVERIFY(mounts.bindReadOnly(folder.path));
        } else if (fault == "read-only port list") {
            QVERIFY(mounts.bindReadOnly(folder.portList()));
        } else {
            // Fill the disk to the last byte.
            const int fd = open(filler.toUtf8().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            const QByteArray block(4096, 'x');
            while (write(fd, block.constData(), std::size_t(block.size())) > 0) {
            }
            while (write(fd, "x", 1) > 0) {
            }
            close(fd);
        }

        corvatch.send("close");
        const QByteArray box = errorBox(message.arg(folder.path + u'/' + failingFile));
        QVERIFY2(corvatch.awaitReport(box), corvatch.transcript());
        corvatch.send("ok");
        QVERIFY2(corvatch.awaitReport("hidden ExceptionDisplay"), corvatch.transcript());
        // The window is still there and still answers.
        const auto state = corvatch.state();
        QVERIFY(state);
        QVERIFY2(!corvatch.transcript().contains("hidden Form1"), corvatch.transcript());
        QCOMPARE(contentOf(folder.portList()), oldList);
        if (failingFile == "corvatch.INI")
            QCOMPARE(contentOf(folder.ini()), oldIni);

        if (fault == "full disk")
            QVERIFY(QFile::remove(filler));
        else
            mounts.undoLast();
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());
        QCOMPARE(contentOf(folder.ini()), QByteArray("[Form]\r\nWidth=700\r\nHeight=400\r\nCBX1=1\r\n"));
        QCOMPARE(contentOf(folder.portList()), oldList);
    }

    // A port list that is there but cannot be read: the start shows the error and goes on with an
    // empty list; the close puts the unreadable one aside whole rather than over-writing it.
    void anUnreadablePortListIsReportedAndKeptAside_data()
    {
        QTest::addColumn<bool>("directory");
        QTest::newRow("the port list is a folder") << true;
        QTest::newRow("the port list may not be read by the user") << false;
    }
    void anUnreadablePortListIsReportedAndKeptAside()
    {
        QFETCH(bool, directory);
        Folder folder;
        const QString program = installProgram(folder.path);
        ProgramOptions options = folder.options();
        if (directory) {
            QVERIFY(QDir().mkdir(folder.portList()));
            writeDirectly(folder.portList() + "/inside", "kept");
        } else {
            // Root reads whatever it likes, so the program runs as an ordinary user here. Only real
            // root may hand it the files: root in a user namespace of its own has no other users.
            writeDirectly(folder.portList(), "1443\r\n");
            QVERIFY(QFile::setPermissions(folder.portList(), {}));
            if (chown(folder.path.toUtf8().constData(), 65534, 65534) != 0)
                QSKIP("giving files to another user needs real root");
            QVERIFY(chown(program.toUtf8().constData(), 65534, 65534) == 0);
            options = asUser(options, 65534);
        }

        RunningProgram corvatch(program, options);
        const QByteArray box = errorBox(QStringLiteral("ファイル %1 は開けません.").arg(folder.portList()));
        QVERIFY2(corvatch.awaitReport(box), corvatch.transcript());
        corvatch.send("ok");
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        corvatch.send("ports");
        QCOMPARE(corvatch.awaitReport("ports "), QByteArray("ports 0"));
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());

        QCOMPARE(contentOf(folder.portList()), QByteArray());
        const QString keptAside = folder.portList() + ".bak";
        if (directory)
            QCOMPARE(contentOf(keptAside + "/inside"), QByteArray("kept"));
        else
            QCOMPARE(QFileInfo(keptAside).size(), qint64(6));
        QVERIFY(contentOf(folder.ini()).startsWith("[Form]\r\nWidth=745\r\n"));
    }

    // Two starts at the same instant, again and again: one window, one already-running box, and
    // the refused start touches no file.
    void twoStartsAtOnceLeaveExactlyOneRunning()
    {
        Folder folder;
        const QString program = installProgram(folder.path);
        const QByteArray refusal = "shown AlreadyRunningBox\tcorvatch\tCorvatchは既に実行されています！";
        for (int round = 0; round < 50; ++round) {
            int barrier[2];
            QVERIFY(pipe2(barrier, O_CLOEXEC) == 0);
            ProgramOptions options = folder.options();
            options.startBarrier = barrier[0];
            RunningProgram first(program, options);
            RunningProgram second(program, options);
            QCOMPARE(write(barrier[1], "go", 2), 2);  // one byte each: both go at once
            close(barrier[0]);
            close(barrier[1]);

            // Each reports its first window: the main window, or the refusal.
            const auto firstShown = first.awaitReport("shown ");
            const auto secondShown = second.awaitReport("shown ");
            QVERIFY2(firstShown && secondShown, first.transcript() + '\n' + second.transcript());
            const bool firstRuns = firstShown->startsWith("shown Form1\t");
            RunningProgram& survivor = firstRuns ? first : second;
            RunningProgram& refused = firstRuns ? second : first;
            QVERIFY2((firstRuns ? *secondShown : *firstShown) == refusal,
                     qPrintable(QStringLiteral("round %1: %2 / %3").arg(round).arg(*firstShown, *secondShown)));
            QVERIFY((firstRuns ? *firstShown : *secondShown).startsWith("shown Form1\t"));

            refused.send("ok");
            QVERIFY2(exitedCleanly(refused.waitForExit(10000)), refused.transcript());
            QVERIFY(!QFileInfo::exists(folder.ini()));
            survivor.send("close");
            QVERIFY2(exitedCleanly(survivor.waitForExit(10000)), survivor.transcript());
            QVERIFY(QFile::remove(folder.ini()));
            QVERIFY(QFile::remove(folder.portList()));
        }
    }

    // Netlink refused at the socket call: the survey reads /proc and lists the same rows. With
    // /proc/net hidden as well, the survey says it could not read the table.
    void aRefusedNetlinkSocketFallsBackToProc()
    {
        Folder folder;
        const QString program = installProgram(folder.path);
        writeDirectly(folder.ini(), "[Form]\r\nCBX1=1\r\n");
        LoopbackFarm farm;
        for (int i = 0; i < 3; ++i)
            farm.open();

        const auto surveyWith = [&](const QStringList& environment, const QStringList& wrapper) {
            ProgramOptions options = folder.options(environment);
            options.wrapper = wrapper;
            RunningProgram corvatch(program, options);
            std::optional<RunningProgram::State> result;
            if (corvatch.awaitReport("shown Form1"))
                result = corvatch.survey();
            corvatch.send("close");
            if (!exitedCleanly(corvatch.waitForExit(10000)))
                result.reset();
            return result;
        };
        const auto netlink = surveyWith({}, {});
        QVERIFY(netlink);
        QVERIFY2(netlink->status.startsWith("state panel1=接続情報調査完了 "), netlink->status);
        QCOMPARE(netlink->rows.size(), 6);  // both ends of each connection

        const auto proc = surveyWith({"CORVATCH_DRIVER_DENY_NETLINK=1"}, {});
        QVERIFY(proc);
        QCOMPARE(proc->status, netlink->status);
        QCOMPARE(proc->rows, netlink->rows);

        const QString empty = folder.path + "-empty";
        QVERIFY(QDir().mkdir(empty));
        const auto neither = surveyWith({"CORVATCH_DRIVER_DENY_NETLINK=1"},
                                        {"sh", "-c", "mount --bind " + empty + " /proc/$$/net && exec \"$0\""});
        QVERIFY(neither);
        QVERIFY2(neither->status.startsWith("state panel1=接続情報を取得できません "), neither->status);
        QVERIFY(neither->rows.isEmpty());
    }

    // Files that are no settings: a FIFO, an endless device, a file far larger than settings
    // ever are. The start neither hangs nor fills memory. A port list like that is reported and
    // kept aside at close; a settings file that cannot be read is never replaced, so the close
    // reports it (and the window stays) until it is gone.
    void filesThatAreNoSettingsNeitherHangNorGetReplaced_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("kind");
        QTest::newRow("the port list is a FIFO") << "list" << "fifo";
        QTest::newRow("the port list links to /dev/zero") << "list" << "zero";
        QTest::newRow("the port list is 17 MB") << "list" << "large";
        QTest::newRow("the settings file is a FIFO") << "ini" << "fifo";
        QTest::newRow("the settings file is 17 MB") << "ini" << "large";
    }
    void filesThatAreNoSettingsNeitherHangNorGetReplaced()
    {
        QFETCH(QString, file);
        QFETCH(QString, kind);
        Folder folder;
        const QString program = installProgram(folder.path);
        const QString target = file == "ini" ? folder.ini() : folder.portList();
        if (kind == "fifo")
            QCOMPARE(mkfifo(target.toUtf8().constData(), 0600), 0);
        else if (kind == "zero")
            QVERIFY(QFile::link("/dev/zero", target));
        else
            writeDirectly(target, "[Form]\r\nWidth=640\r\n" + QByteArray(17 * 1024 * 1024, '1'));
        const struct stat before = statusOf(target);

        RunningProgram corvatch(program, folder.options());
        if (file == "list") {
            const QByteArray box = errorBox(QStringLiteral("ファイル %1 は開けません.").arg(target));
            QVERIFY2(corvatch.awaitReport(box), corvatch.transcript());
            corvatch.send("ok");
        }
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        const auto state = corvatch.state();
        QVERIFY(state && state->status.endsWith(" size=745x315"));
        corvatch.send("close");

        if (file == "list") {
            QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());
            QCOMPARE(contentOf(folder.portList()), QByteArray());
            const struct stat keptAside = statusOf(folder.portList() + ".bak");
            QCOMPARE(keptAside.st_ino, before.st_ino);
            return;
        }
        // One too large says so, and what to do.
        const QString refusal = kind == "large" ? QStringLiteral("%1 に書き込めません。ファイルが大きすぎます（16 MiB まで）。"
                                                                 "小さくするか、このファイルを削除してください.")
                                                : QStringLiteral("%1 に書き込めません.");
        QVERIFY2(corvatch.awaitReport(errorBox(refusal.arg(target))), corvatch.transcript());
        corvatch.send("ok");
        QVERIFY2(corvatch.awaitReport("hidden ExceptionDisplay"), corvatch.transcript());
        const struct stat after = statusOf(target);
        QVERIFY(after.st_ino == before.st_ino && after.st_size == before.st_size);
        // A settings file refused for what it holds leaves the port list to be saved; any other
        // refusal stops the close before it.
        QCOMPARE(QFileInfo::exists(folder.portList()), kind == "large");
        QVERIFY(QFile::remove(target));
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());
        QCOMPARE(contentOf(folder.ini()), QByteArray("[Form]\r\nWidth=745\r\nHeight=315\r\nCBX1=0\r\n"));
    }

    // The program in a sticky folder open to all, as /tmp is, where another user has planted a
    // file, or a link, by the name of a settings file: it is neither read nor written (through),
    // and what it holds or points at stays as it was. Once it is gone the close goes through.
    void whatAnotherUserPlantedInASharedFolderIsNotOurs_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("link");
        QTest::newRow("a link named like the port list") << "list" << true;
        QTest::newRow("a link named like the settings file") << "ini" << true;
        QTest::newRow("a file named like the port list") << "list" << false;
        QTest::newRow("a file named like the settings file") << "ini" << false;
    }
    void whatAnotherUserPlantedInASharedFolderIsNotOurs()
    {
        QFETCH(QString, file);
        QFETCH(bool, link);
        Folder folder;
        QCOMPARE(chmod(folder.path.toUtf8().constData(), 01777), 0);
        const QString program = installProgram(folder.path);
        if (chown(program.toUtf8().constData(), 65534, 65534) != 0)
            QSKIP("giving files to another user needs real root");
        const QString target = file == "ini" ? folder.ini() : folder.portList();
        QTemporaryDir victim(QStringLiteral("/tmp/corvatch-victim-XXXXXX"));
        const QString planted = link ? victim.filePath("private") : target;
        const QByteArray secret = "[Form]\r\nWidth=640\r\nHeight=480\r\n";
        writeDirectly(planted, secret);
        QCOMPARE(chmod(victim.path().toUtf8().constData(), 0777), 0);
        QCOMPARE(chmod(planted.toUtf8().constData(), 0666), 0);  // writable: only the shared-folder rule protects it
        if (link)
            QVERIFY(QFile::link(planted, target));
        QCOMPARE(lchown(target.toUtf8().constData(), 4242, 4242), 0);

        RunningProgram corvatch(program, asUser(folder.options(), 65534));
        if (file == "list") {
            QVERIFY2(corvatch.awaitReport(errorBox(QStringLiteral("ファイル %1 は開けません.").arg(target))),
                     corvatch.transcript());
            corvatch.send("ok");
        }
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        const auto state = corvatch.state();
        QVERIFY(state && state->status.endsWith(" size=745x315"));
        corvatch.send("close");
        const QString refusal = file == "ini" ? QStringLiteral("%1 に書き込めません.") : QStringLiteral("ファイル %1 を作成できません.");
        QVERIFY2(corvatch.awaitReport(errorBox(refusal.arg(target))), corvatch.transcript());
        corvatch.send("ok");
        QVERIFY2(corvatch.awaitReport("hidden ExceptionDisplay"), corvatch.transcript());
        QCOMPARE(contentOf(planted), secret);
        QCOMPARE(statusOf(target).st_uid, uid_t(4242));
        QCOMPARE(QFileInfo(target).isSymLink(), link);

        QVERIFY(QFile::remove(target));
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());
        if (link)
            QCOMPARE(contentOf(planted), secret);
        QVERIFY(QFileInfo(folder.ini()).isFile() && QFileInfo(folder.portList()).isFile());
        QCOMPARE(statusOf(target).st_uid, uid_t(65534));
    }

    // A run as root in a user's folder leaves the files the user's: a replaced file keeps its
    // owner, group and mode, a new one goes to the folder's owner, and the user's next run
    // saves as before.
    void aRunAsRootLeavesTheFilesToTheUser()
    {
        constexpr uid_t user = 4242;
        Folder folder;
        const QString program = installProgram(folder.path);
        if (chown(folder.path.toUtf8().constData(), user, user) != 0)
            QSKIP("giving files to another user needs real root");
        QCOMPARE(chown(program.toUtf8().constData(), user, user), 0);
        writeDirectly(folder.portList(), "1443\r\n");
        QCOMPARE(chown(folder.portList().toUtf8().constData(), user, user), 0);
        QCOMPARE(chmod(folder.portList().toUtf8().constData(), 0640), 0);

        {
            RunningProgram root(program, folder.options());
            QVERIFY2(root.awaitReport("shown Form1"), root.transcript());
            root.send("click RadioButton1");
            root.send("close");
            QVERIFY2(exitedCleanly(root.waitForExit(10000)), root.transcript());
        }
        for (const QString& path : {folder.ini(), folder.portList()}) {
            const struct stat status = statusOf(path);
            QVERIFY2(status.st_uid == user && status.st_gid == user, qPrintable(path));
        }
        QCOMPARE(statusOf(folder.portList()).st_mode & 07777, mode_t(0640));
        QCOMPARE(contentOf(folder.ini()), QByteArray("[Form]\r\nWidth=745\r\nHeight=315\r\nCBX1=1\r\n"));

        RunningProgram mine(program, asUser(folder.options(), user));
        QVERIFY2(mine.awaitReport("shown Form1"), mine.transcript());
        mine.send("click RadioButton2");
        mine.send("close");
        QVERIFY2(exitedCleanly(mine.waitForExit(10000)), mine.transcript());
        QVERIFY2(!mine.transcript().contains("ExceptionDisplay"), mine.transcript());
        QCOMPARE(contentOf(folder.ini()), QByteArray("[Form]\r\nWidth=745\r\nHeight=315\r\nCBX1=0\r\n"));
    }

    // A folder the user may not write (root's), holding the user's own files: every close saves
    // both files, written in place since no temporary can go beside them, and ends the program.
    void aFolderTheUserMayNotWriteStillGetsItsFilesSaved()
    {
        constexpr uid_t user = 4242;
        Folder folder;
        const QString program = installProgram(folder.path);
        QCOMPARE(chmod(folder.path.toUtf8().constData(), 0755), 0);
        QCOMPARE(chmod(program.toUtf8().constData(), 0755), 0);
        writeDirectly(folder.ini(), "[Form]\r\nWidth=700\r\nHeight=400\r\nCBX1=0\r\n; the user's note\r\n");
        writeDirectly(folder.portList(), "11443\r\n10080\r\n");
        for (const QString& path : {folder.ini(), folder.portList()}) {
            if (chown(path.toUtf8().constData(), user, user) != 0)
                QSKIP("giving files to another user needs real root");
        }
        const ino_t iniFile = statusOf(folder.ini()).st_ino;

        RunningProgram corvatch(program, asUser(folder.options(), user));
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        corvatch.send("click RadioButton1");
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());
        QVERIFY2(!corvatch.transcript().contains("ExceptionDisplay"), corvatch.transcript());
        QCOMPARE(contentOf(folder.ini()), QByteArray("[Form]\r\nWidth=700\r\nHeight=400\r\nCBX1=1\r\n; the user's note\r\n"));
        QCOMPARE(contentOf(folder.portList()), QByteArray("11443\r\n10080\r\n"));
        QCOMPARE(statusOf(folder.ini()).st_ino, iniFile);
        QCOMPARE(QDir(folder.path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 3);
    }

    // The program in a folder whose name is not UTF-8 (設定 in Shift-JIS), started from another
    // folder: its settings are read there and written there, and nowhere else.
    void aFolderNameThatIsNotUtf8IsStillTheProgramsFolder()
    {
        Folder folder;
        const std::string place = folder.path.toStdString() + "/\x90\xdd\x92\xe8";
        std::filesystem::create_directory(place);
        std::filesystem::copy_file(CORVATCH_BINARY, place + "/corvatch");
        std::ofstream(place + "/corvatch.INI", std::ios::binary) << "[Form]\r\nWidth=640\r\nHeight=480\r\n";
        // Started through a link with a plain name; the kernel names the program by its own path.
        const QString start = folder.path + "/start";
        QCOMPARE(symlink((place + "/corvatch").c_str(), start.toUtf8().constData()), 0);
        const QString elsewhere = folder.path + "/elsewhere";
        QVERIFY(QDir().mkdir(elsewhere));
        const bool rootHadList = QFileInfo::exists("/portlist.txt");
        ProgramOptions options = folder.options();
        options.wrapper = QStringList{"sh", "-c", "cd " + elsewhere + " && exec \"$0\""};

        RunningProgram corvatch(start, options);
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        const auto state = corvatch.state();
        QVERIFY(state && state->status.endsWith(" size=640x480"));
        corvatch.send("type Edit1 22");
        corvatch.send("click Button3");
        corvatch.send("ports");
        QCOMPARE(corvatch.awaitReport("ports "), QByteArray("ports 1"));
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());

        std::ifstream list(place + "/portlist.txt", std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
        std::filesystem::remove_all(place);  // a name QTemporaryDir cannot decode
        QCOMPARE(QByteArray::fromStdString(written), QByteArray("122\r\n"));
        QVERIFY(QDir(elsewhere).isEmpty());
        QCOMPARE(QFileInfo::exists("/portlist.txt"), rootHadList);
    }

    // The marker follows the user, not the environment: a second start with another runtime
    // folder in its environment, or none, still meets the running instance.
    void aSecondStartIsRefusedWhateverItsEnvironment()
    {
        Folder folder;
        const QString program = installProgram(folder.path);
        RunningProgram first(program, folder.options({"XDG_RUNTIME_DIR=" + folder.path}));
        QVERIFY2(first.awaitReport("shown Form1"), first.transcript());
        for (const QString& runtime : {QStringLiteral("XDG_RUNTIME_DIR="), QStringLiteral("XDG_RUNTIME_DIR=/tmp")}) {
            RunningProgram second(program, folder.options({runtime, "TMPDIR=" + folder.path}));
            QVERIFY2(second.awaitReport("shown AlreadyRunningBox"), second.transcript());
            second.send("ok");
            QVERIFY2(exitedCleanly(second.waitForExit(10000)), second.transcript());
        }
        first.send("close");
        QVERIFY2(exitedCleanly(first.waitForExit(10000)), first.transcript());
    }

    // A user with no private folder at all (nobody: no runtime folder, a home that is not there)
    // still runs one instance at a time.
    void aUserWithoutAPrivateFolderStillRunsOnce()
    {
        Folder folder;
        const QString program = installProgram(folder.path);
        ProgramOptions options = folder.options();
        if (!runAsOrdinaryUser(folder, program, options))
            QSKIP("giving files to another user needs real root");
        QVERIFY(!QFileInfo::exists(QStringLiteral("/run/user/65534")));
        RunningProgram first(program, options);
        QVERIFY2(first.awaitReport("shown Form1"), first.transcript());
        RunningProgram second(program, options);
        QVERIFY2(second.awaitReport("shown AlreadyRunningBox"), second.transcript());
        second.send("ok");
        QVERIFY2(exitedCleanly(second.waitForExit(10000)), second.transcript());
        first.send("close");
        QVERIFY2(exitedCleanly(first.waitForExit(10000)), first.transcript());

        RunningProgram again(program, options);
        QVERIFY2(again.awaitReport("shown Form1"), again.transcript());
        again.send("close");
        QVERIFY2(exitedCleanly(again.waitForExit(10000)), again.transcript());
    }

    // A stored size far beyond the screen opens at once no larger than the screen (800 × 800 on
    // the offscreen platform), its frame included, and that size is what the close stores.
    void aSizeBeyondTheScreenOpensWithinTheScreen()
    {
        Folder folder;
        const QString program = installProgram(folder.path);
        writeDirectly(folder.ini(), "[Form]\r\nWidth=32767\r\nHeight=32767\r\n");
        RunningProgram corvatch(program, folder.options());
        QVERIFY2(corvatch.awaitReport("shown Form1", 5000), corvatch.transcript());
        const auto state = corvatch.state();
        QVERIFY(state);
        const QList<QByteArray> size = state->status.mid(state->status.lastIndexOf("size=") + 5).split('x');
        const int width = size.value(0).toInt();
        const int height = size.value(1).toInt();
        QVERIFY2(width > 700 && width <= 800 && height > 700 && height <= 800, state->status);
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());
        QCOMPARE(contentOf(folder.ini()), "[Form]\r\nWidth=" + QByteArray::number(width) + "\r\nHeight="
                                              + QByteArray::number(height) + "\r\nCBX1=0\r\n");
    }

    // A termination signal ends the session: the settings are saved once, quietly, and the
    // program ends with code 0 even when the save fails or a failed close's error box is up.
    void aTerminationSignalSavesOnceAndEnds_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("fault");
        QTest::newRow("SIGTERM saves") << int(SIGTERM) << "";
        QTest::newRow("SIGHUP saves") << int(SIGHUP) << "";
        QTest::newRow("SIGINT saves") << int(SIGINT) << "";
        QTest::newRow("SIGTERM in a read-only folder ends without a box") << int(SIGTERM) << "read-only folder";
        QTest::newRow("SIGTERM while a failed close shows its error") << int(SIGTERM) << "error box up";
    }
    void aTerminationSignalSavesOnceAndEnds()
    {
        QFETCH(int, signal);
        QFETCH(QString, fault);
        Folder folder;
        const QString program = installProgram(folder.path);
        const QByteArray oldIni = "[Form]\r\nWidth=700\r\nHeight=400\r\nCBX1=0\r\n";
        writeDirectly(folder.ini(), oldIni);
        writeDirectly(folder.portList(), "1443\r\n");

        RunningProgram corvatch(program, folder.options({"CORVATCH_DRIVER_REPORT_RENAMES=1"}));
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        corvatch.send("click RadioButton1");
        Mounts mounts;
        if (!fault.isEmpty())
            QVERIFY(mounts.bindReadOnly(folder.path));
        if (fault == "error box up") {
            corvatch.send("close");
            QVERIFY2(corvatch.awaitReport("shown ExceptionDisplay"), corvatch.transcript());
        }
        QVERIFY(corvatch.state());  // every command has been carried out

        kill(corvatch.pid(), signal);
        QVERIFY2(exitedCleanly(corvatch.waitForExit(5000)), corvatch.transcript());
        while (corvatch.nextReport(1000)) {
        }
        const QByteArray transcript = corvatch.transcript();
        QCOMPARE(transcript.count("shown ExceptionDisplay"), fault == "error box up" ? 1 : 0);
        if (fault.isEmpty()) {
            QCOMPARE(transcript.count("\nrenaming "), 2);  // each file saved once
            QCOMPARE(contentOf(folder.ini()), QByteArray("[Form]\r\nWidth=700\r\nHeight=400\r\nCBX1=1\r\n"));
        } else {
            QCOMPARE(contentOf(folder.ini()), oldIni);
        }
        QCOMPARE(contentOf(folder.portList()), QByteArray("1443\r\n"));
    }

    // SIGTERM and SIGHUP as fast as they can be sent, until the program has ended: it still ends,
    // with code 0 and its settings saved. A survey hangs in a lookup meanwhile, so the end waits
    // for it a while and reads no signal then. Each round is a fresh start.
    void aFloodOfSignalsStillEndsTheProgram()
    {
        Folder folder;
        const QString program = installProgram(folder.path);
        StubNameserver silent(std::nullopt, [](const StubNameserver::Address&) { return std::nullopt; });
        const StubResolverFiles resolver("timeout:30 attempts:5");
        LoopbackFarm farm;
        farm.open(0x7f000009);  // 127.0.0.9: no name in the hosts file, so the nameserver is asked
        for (int round = 0; round < 3; ++round) {
            writeDirectly(folder.ini(), "[Form]\r\nCBX1=0\r\n");
            silent.forget();
            RunningProgram corvatch(program, folder.options());
            QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
            corvatch.send("click RadioButton1");
            corvatch.send("click Button1");
            QTRY_VERIFY2_WITH_TIMEOUT(!silent.queries().empty(), "the survey never asked the nameserver", 20000);
            QElapsedTimer flooding;
            flooding.start();
            for (int sent = 0; flooding.elapsed() < 5000; ++sent) {
                if (kill(corvatch.pid(), sent % 2 ? SIGHUP : SIGTERM) != 0
                    || (sent % 64 == 0 && corvatch.waitForExit(0)))
                    break;
            }
            QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)),
                     qPrintable(QStringLiteral("round %1: ").arg(round) + corvatch.transcript()));
            QVERIFY(contentOf(folder.ini()).contains("CBX1=1"));
        }
    }

    // A survey that cannot run (no thread may be made, memory or descriptors run out) says it
    // could not read the table, gives every control back and leaves the program going: once
    // the limit is lifted, the next survey runs and the close saves.
    void aSurveyThatCannotRunGivesTheControlsBack_data()
    {
        QTest::addColumn<int>("resource");
        QTest::addColumn<int>("connections");
        QTest::newRow("process limit reached") << int(RLIMIT_NPROC) << 1;
        QTest::newRow("memory runs out while reading the table") << int(RLIMIT_DATA) << 8000;
        QTest::newRow("no descriptor left") << int(RLIMIT_NOFILE) << 1;
    }
    void aSurveyThatCannotRunGivesTheControlsBack()
    {
        QFETCH(int, resource);
        QFETCH(int, connections);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' allocators end the process when memory runs out, by design.
        if (resource == RLIMIT_DATA)
            QSKIP("memory exhaustion cannot be survived under a sanitizer");
#endif
        Folder folder;
        const QString program = installProgram(folder.path);
        LoopbackFarm farm;
        writeDirectly(folder.ini(), "[Form]\r\nCBX1=0\r\n");
        writeDirectly(folder.portList(), "1" + QByteArray::number(farm.port()) + "\r\n");
        ProgramOptions options = folder.options();
        // Real root is above the process limit; root in a user namespace of its own is not.
        if (resource == RLIMIT_NPROC && !inUserNamespace() && !runAsOrdinaryUser(folder, program, options))
            QSKIP("giving files to another user needs real root");

        RunningProgram corvatch(program, options);
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        // One survey first, so the one under the limit starts where a user's later ones do.
        const auto first = corvatch.survey();
        QVERIFY(first);
        QVERIFY2(first->status.startsWith("state panel1=接続なし button1=1 controls=111110 "), first->status);

        for (int i = 0; i < connections; ++i)
            farm.open();
        rlim_t limit = 1;
        if (resource == RLIMIT_DATA)
            limit = rlim_t(statusBytes(corvatch.pid(), "VmData") + 64 * 1024);
        else if (resource == RLIMIT_NOFILE)
            limit = rlim_t(lowestFreeDescriptor(corvatch.pid()));
        QVERIFY(setSoftLimit(corvatch.pid(), resource, limit));
        const auto failed = corvatch.survey();
        QVERIFY2(failed, corvatch.transcript());
        QVERIFY2(failed->status.startsWith("state panel1=接続情報を取得できません button1=1 controls=111110 rows=1 "),
                 failed->status);

        QVERIFY(setSoftLimit(corvatch.pid(), resource, RLIM_INFINITY));
        while (farm.size() > 1)
            farm.closeOldest();
        const auto after = corvatch.survey();
        QVERIFY(after);
        QVERIFY2(after->status.startsWith("state panel1=接続情報調査完了 button1=1 controls=111110 rows=3 "),
                 after->status);
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());
        QVERIFY(contentOf(folder.ini()).startsWith("[Form]\r\n"));
    }

    // A paste can bring what typing cannot: line breaks and NULs. The item added keeps the
    // first line without NULs, and the list file keeps every item whole.
    void pastedTextAddsOneLineItem_data()
    {
        QTest::addColumn<QByteArray>("pasted");
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("portList");
        QTest::newRow("several lines keep the first")
            << QByteArray("2000\r\n1999") << QByteArray("2000") << QByteArray("12000\r\n1443\r\n");
        QTest::newRow("NULs are dropped")
            << QByteArray("80\0" "81", 5) << QByteArray("8081") << QByteArray("1443\r\n18081\r\n");
        QTest::newRow("a leading line break leaves nothing to add")
            << QByteArray("\n80") << QByteArray() << QByteArray("1443\r\n");
        QTest::newRow("one line stays as it is") << QByteArray("x7") << QByteArray("x7") << QByteArray("1443\r\n1x7\r\n");
    }
    void pastedTextAddsOneLineItem()
    {
        QFETCH(QByteArray, pasted);
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, portList);
        Folder folder;
        const QString program = installProgram(folder.path);
        writeDirectly(folder.portList(), "1443\r\n");

        RunningProgram corvatch(program, folder.options());
        QVERIFY2(corvatch.awaitReport("shown Form1"), corvatch.transcript());
        corvatch.send("paste Edit1 " + pasted.toPercentEncoding());
        QCOMPARE(corvatch.awaitReport("pasted "), "pasted " + field.toPercentEncoding());
        corvatch.send("click Button3");
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(10000)), corvatch.transcript());
        QCOMPARE(contentOf(folder.portList()), portList);
    }
};

QTEST_GUILESS_MAIN(ProgramFaultsTest)
#include "tst_program_faults.moc"
