/*
 * Tests how the program finds its own executable and derives the .INI path from it. The binary
 * plays two parts: run normally it executes the tests, and run with the single argument reportPath
 * it writes the path it finds to descriptor 3 and ends. One test copies the binary into an oddly
 * named folder, starts the copy in that second part and reads the answer through a pipe.
 */
#include "platform/ExecutablePath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

class ExecutablePathTest : public QObject {
    Q_OBJECT

private slots:
    void namesTheRunningExecutableWhateverTheCurrentFolder()
    {
        // Resolved to its canonical form because the build may name the binary through a link or a
        // relative path. This has to happen before the current folder changes.
        const QString expected = QFileInfo(QStringLiteral(TEST_BINARY)).canonicalFilePath();
        QTemporaryDir elsewhere;
        const QString startFolder = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        QCOMPARE(platform::executablePath(), std::optional<QByteArray>(QFile::encodeName(expected)));
        QVERIFY(QDir::setCurrent(startFolder));
    }

    // A folder name that is not UTF-8 (here Shift-JIS for 設定) comes back byte for byte.
    void keepsTheKernelsBytesOfAFolderNameThatIsNotUtf8()
    {
        QTemporaryDir base;
        // Kept as std::string because these bytes would not survive a trip through QString.
        const std::string folder = QFile::encodeName(base.path()).toStdString() + "/\x90\xdd\x92\xe8";
        std::filesystem::create_directory(folder);
        const std::string copy = folder + "/tst_executablepath";
        std::filesystem::copy_file(TEST_BINARY, copy);
        int report[2];
        QCOMPARE(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) {
            // The copy knows its output only by the fixed number 3, so the pipe's write end is put
            // there before execl().
            dup2(report[1], 3);
            execl(copy.c_str(), copy.c_str(), "reportPath", nullptr);
            // Reached only if execl() failed. _exit() keeps the child from going on with the
            // parent's test run; the parent then reads nothing and the comparison fails.
            _exit(127);
        }
        // The parent must drop its own write end, or read() would never report the end of the data
        // and the loop below would hang.
        close(report[1]);
        QByteArray seen;
        char chunk[4096];
        for (ssize_t count; (count = read(report[0], chunk, sizeof chunk)) > 0;)
            seen.append(chunk, count);
        close(report[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QCOMPARE(seen, QByteArray::fromStdString(copy));
    }

    void replacesTheExtensionWithIni_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("no extension gets one appended") << QByteArray("/opt/corvatch") << QByteArray("/opt/corvatch.INI");
        QTest::newRow("an extension is replaced") << QByteArray("/opt/crvh.exe") << QByteArray("/opt/crvh.INI");
        QTest::newRow("only the last extension is replaced") << QByteArray("/opt/crvh.v1.exe") << QByteArray("/opt/crvh.v1.INI");
        QTest::newRow("a dot in a folder name is not an extension")
            << QByteArray("/opt/my.tools/corvatch") << QByteArray("/opt/my.tools/corvatch.INI");
        // Replacing from that dot would leave /opt/.INI and lose the name.
        QTest::newRow("a leading dot is not an extension") << QByteArray("/opt/.corvatch") << QByteArray("/opt/.corvatch.INI");
        QTest::newRow("bytes that are not UTF-8 stay") << QByteArray("/\x90\xdd/c.exe") << QByteArray("/\x90\xdd/c.INI");
    }

    void replacesTheExtensionWithIni()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, expected);
        QCOMPARE(platform::withIniExtension(path), expected);
    }
};

// Written by hand because the argument has to be looked at before QTest::qExec() would parse it as
// a test name. No application object is created, so executablePath() has to work without one.
int main(int argc, char** argv)
{
    // The copy started by the test above writes what it finds to descriptor 3.
    if (argc == 2 && std::string_view(argv[1]) == "reportPath") {
        // The placeholder makes a failed lookup visible in the parent's comparison instead of
        // leaving it empty.
        const QByteArray path = platform::executablePath().value_or("<none>");
        return write(3, path.constData(), std::size_t(path.size())) == path.size() ? 0 : 1;
    }
    ExecutablePathTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_executablepath.moc"
