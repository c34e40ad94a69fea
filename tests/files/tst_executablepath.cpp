/*
 * Checks how the program finds its own executable and names the files beside it. The first test
 * compares the answers with the canonical path of TEST_BINARY, before and after a QCoreApplication
 * exists; the table-driven one covers the string step that gives a path its .INI ending. The
 * appless main is needed because Qt's other test mains create an application object before any
 * test runs.
 */
#include "platform/ExecutablePath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Runs without an application object at first, so the path read from the kernel is seen too.
class ExecutablePathTest : public QObject {
    Q_OBJECT

private slots:
    void namesTheRunningExecutableWithOrWithoutAnApplication()
    {
        const QString expected = QFileInfo(QStringLiteral(TEST_BINARY)).canonicalFilePath();
        QTemporaryDir elsewhere;
        const QString startFolder = QDir::currentPath();
        // From an unrelated folder, an answer built on the current folder would come out wrong.
        QVERIFY(QDir::setCurrent(elsewhere.path()));

        QVERIFY(!QCoreApplication::instance());
        QCOMPARE(platform::executablePath(), expected);

        int argc = 1;
        // Names no real file, so a path derived from argv[0] could not match `expected`.
        char name[] = "whatever-argv0-says";
        char* argv[] = {name, nullptr};
        const auto application = std::make_unique<QCoreApplication>(argc, argv);
        QCOMPARE(platform::executablePath(), expected);
        QCOMPARE(platform::besideExecutable("PORT.TXT"), QFileInfo(expected).path() + "/PORT.TXT");
        QCOMPARE(platform::settingsFilePath(), QFileInfo(expected).path() + "/tst_executablepath.INI");

        // `elsewhere` is deleted on return, so the process steps out of it first.
        QVERIFY(QDir::setCurrent(startFolder));
    }

    void replacesTheExtensionWithIni_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        QTest::newRow("no extension gets one appended") << "/opt/corvatch" << "/opt/corvatch.INI";
        QTest::newRow("an extension is replaced") << "/opt/crvh.exe" << "/opt/crvh.INI";
        QTest::newRow("only the last extension is replaced") << "/opt/crvh.v1.exe" << "/opt/crvh.v1.INI";
        QTest::newRow("a dot in a folder name is not an extension") << "/opt/my.tools/corvatch" << "/opt/my.tools/corvatch.INI";
        QTest::newRow("a leading dot is not an extension") << "/opt/.corvatch" << "/opt/.corvatch.INI";
    }

    void replacesTheExtensionWithIni()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(platform::withIniExtension(path), expected);
    }
};

QTEST_APPLESS_MAIN(ExecutablePathTest)
#include "tst_executablepath.moc"
