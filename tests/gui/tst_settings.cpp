#include "MessageBoxCatcher.h"
#include "ScriptedServices.h"
#include "FramePlacement.h"
#include "Unit1.h"
#include "platform/SettingsFiles.h"
#include "support/FileSizeLimit.h"
#include "support/TestFiles.h"
#include "Version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QRadioButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using List = std::vector<WatchedPort>;

namespace {

QString besideMe(const char* name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

}  // namespace

// Runs from a copy of itself named "corvatch" in a fresh folder, so the settings files beside
// "the executable" are this test's own.
class SettingsTest : public QObject {
    Q_OBJECT

    ScriptedWorld world;

    std::unique_ptr<TForm1> start()
    {
        auto form = std::make_unique<TForm1>(world.services());
        form->show();
        return form;
    }

private slots:
    void init()
    {
        for (const char* name : {"corvatch.INI", "portlist.txt", "portlist.txt.bak", "portlist.txt.bak2"})
            std::filesystem::remove_all(besideMe(name).toStdString());
    }

    void firstStartUsesDefaultsAndFirstCloseWritesBothFiles()
    {
        auto form = start();
        // Closed before its frame has come: what is saved is the size asked for.
        QCOMPARE(outerSize(form.get()), QSize(745, 315));
        QVERIFY(!form->AllPorts);
        QVERIFY(form->findChild<QRadioButton*>("RadioButton2")->isChecked());
        QCOMPARE(form->watchedPorts(), List{});
        QVERIFY(form->close());
        QCOMPARE(contentOf(besideMe("corvatch.INI")), QByteArray("[Form]\r\nWidth=745\r\nHeight=315\r\nCBX1=0\r\n"));
        QCOMPARE(contentOf(besideMe("portlist.txt")), QByteArray());
    }

    void valuesAsRead_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("allPorts");
        QTest::newRow("letters give the defaults; a flag of 2 is true")
            << QByteArray("[Form]\nWidth=wide\nHeight=\nCBX1=2\n") << QSize(745, 315) << true;
        QTest::newRow("hex, blanks and a negative flag; names in any case")
            << QByteArray("[FORM]\nwidth=0x320\nHEIGHT=  $1F4\ncbx1=-1\n") << QSize(800, 500) << true;
        QTest::newRow("a small size is taken as stored, whatever the controls need")
            << QByteArray("[Form]\nWidth=200\nHeight=100\n") << QSize(200, 100) << false;
        QTest::newRow("out of range and letters give the defaults")
            << QByteArray("[Form]\nWidth=2147483648\nHeight=300x\nCBX1=yes\n") << QSize(745, 315) << false;
        QTest::newRow("a size beyond the screen is the screen's available area")
            << QByteArray("[Form]\nWidth=32767\nHeight=32767\n") << QSize() << false;
        QTest::newRow("the first Form section and its first key win; quotes are dropped")
            << QByteArray("[Form]\nWidth=\"640\"\nWidth=700\n[Form]\nHeight=480\nCBX1=1\n") << QSize(640, 315) << false;
    }

    void valuesAsRead()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QSize, size);
        QFETCH(bool, allPorts);
        writeDirectly(besideMe("corvatch.INI"), ini);
        auto form = start();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // Frame and title bar included.
        QCOMPARE(form->frameGeometry().size(), size.isValid() ? size : form->screen()->availableGeometry().size());
        QCOMPARE(form->AllPorts, allPorts);
        QCOMPARE(form->findChild<QRadioButton*>("RadioButton1")->isChecked(), allPorts);
        QCOMPARE(form->statusPanel(0)->text(),
                 allPorts ? QStringLiteral("調査するポート：すべて") : QStringLiteral("調査するポート：設定したポート"));
    }

    // The stored size is the window's outer size, frame included: the inside is made smaller by
    // the frame, and the next close stores what it read. A size too small for the frame gives the
    // smallest window there is, and the close saves the size it has.
    void storedSizeIsTheOuterSize_data()
    {
        QTest::addColumn<QSize>("stored");
        QTest::newRow("the default size") << QSize(745, 315);
        QTest::newRow("no size at all") << QSize(0, 0);
        QTest::newRow("a negative size") << QSize(-100, -5);
        QTest::newRow("no width, a height") << QSize(0, 300);
    }

    void storedSizeIsTheOuterSize()
    {
        QFETCH(QSize, stored);
        writeDirectly(besideMe("corvatch.INI"),
                      QStringLiteral("[Form]\r\nWidth=%1\r\nHeight=%2\r\nCBX1=0\r\n")
                          .arg(stored.width()).arg(stored.height()).toUtf8());
        auto form = start();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const QMargins frame = frameOf(form.get());
        QVERIFY(frame != QMargins());
        const QSize inside = stored.shrunkBy(frame).expandedTo(QSize(1, 1));
        QCOMPARE(form->size(), inside);
        const QSize outer = form->frameGeometry().size();
        QCOMPARE(outer, inside.grownBy(frame));
        QVERIFY(form->close());
        QCOMPARE(contentOf(besideMe("corvatch.INI")),
                 QStringLiteral("[Form]\r\nWidth=%1\r\nHeight=%2\r\nCBX1=0\r\n")
                     .arg(outer.width()).arg(outer.height()).toUtf8());
    }

    // Every line form loads in file order, and the next close writes it back with CR LF.
    void portListLoadsAsWrittenAndComesBackWithCrLf()
    {
        writeDirectly(besideMe("portlist.txt"), QByteArray("180\r\n021\n\r1\n4321\r0\xff\xfe\r\n180", 25));
        writeDirectly(besideMe("corvatch.INI"), "[Form]\nCBX1=1\n; kept\n[Other]\nKey=Value\n");
        auto form = start();
        QCOMPARE(form->watchedPorts(), (List{{"80", true}, {"21", false}, {"", false}, {"", true},
                                             {"321", false}, {"\xff\xfe", false}, {"80", true}}));
        QVERIFY(!form->findChild<QListView*>("CheckListBox1")->isEnabled());
        setOuterSize(form.get(), QSize(700, 400));
        QVERIFY(form->close());
        QCOMPARE(contentOf(besideMe("portlist.txt")),
                 QByteArray("180\r\n021\r\n0\r\n1\r\n0321\r\n0\xff\xfe\r\n180\r\n"));
        QCOMPARE(contentOf(besideMe("corvatch.INI")),
                 QByteArray("[Form]\nCBX1=1\n; kept\nWidth=700\r\nHeight=400\r\n[Other]\nKey=Value\n"));
    }

    void filesAreFoundBesideTheExecutableWhateverTheCurrentFolder()
    {
        writeDirectly(besideMe("portlist.txt"), "1443\r\n");
        QTemporaryDir elsewhere;
        const QString previous = QDir::currentPath();
        QDir::setCurrent(elsewhere.path());
        auto form = start();
        QCOMPARE(form->watchedPorts(), (List{{"443", true}}));
        QVERIFY(form->close());
        QDir::setCurrent(previous);
        QVERIFY(QDir(elsewhere.path()).isEmpty());
        QVERIFY(QFile::exists(besideMe("corvatch.INI")));
    }

    // A list file that exists but cannot be read is reported, and kept aside at close rather
    // than replaced by the empty list the user was shown; a backup the user had stays.
    void unreadablePortListIsReportedAndKeptAside()
    {
        QVERIFY(QDir().mkpath(besideMe("portlist.txt")));
        writeDirectly(besideMe("portlist.txt") + "/inside", "keep me");
        writeDirectly(besideMe("portlist.txt.bak"), "the user's backup");
        writeDirectly(besideMe("corvatch.INI"), "[Form]\nCBX1=1\n");
        MessageBoxCatcher box;
        box.answerNext();
        auto form = start();
        QCOMPARE(box.caption, QStringLiteral("Corvatch v" CORVATCH_VERSION));
        QCOMPARE(box.text, QStringLiteral("ファイル %1 は開けません.").arg(besideMe("portlist.txt")));
        // The port controls stay as the layout has them, whatever the stored choice.
        QVERIFY(form->AllPorts);
        QVERIFY(form->findChild<QRadioButton*>("RadioButton2")->isChecked());
        QVERIFY(form->findChild<QListView*>("CheckListBox1")->isEnabled());
        QCOMPARE(form->statusPanel(0)->text(), QStringLiteral("調査するポート：すべて"));

        QVERIFY(form->close());
        QCOMPARE(contentOf(besideMe("portlist.txt.bak")), QByteArray("the user's backup"));
        QCOMPARE(contentOf(besideMe("portlist.txt.bak2") + "/inside"), QByteArray("keep me"));
        QCOMPARE(contentOf(besideMe("portlist.txt")), QByteArray());

        // Kept aside once: a later save leaves the list it wrote in place.
        form->show();
        QVERIFY(form->close());
        QCOMPARE(QDir(QCoreApplication::applicationDirPath()).entryList({"portlist*"}, QDir::AllEntries, QDir::Name),
                 QStringList({"portlist.txt", "portlist.txt.bak", "portlist.txt.bak2"}));
    }

    // A settings file too large to read is not replaced by the three keys the window writes.
    void aSettingsFileTooLargeToReadIsNotWrittenOver()
    {
        const auto tooLarge = qint64(platform::SettingsFiles::kLargestFile) + 1;
        {
            QFile settings(besideMe("corvatch.INI"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            QVERIFY(settings.resize(tooLarge));
        }
        auto form = start();
        MessageBoxCatcher box;
        box.answerNext();
        QVERIFY(!form->close());
        QCOMPARE(box.text, QStringLiteral("%1 に書き込めません。ファイルが大きすぎます（16 MiB まで）。"
                                          "小さくするか、このファイルを削除してください.")
                               .arg(besideMe("corvatch.INI")));
        QCOMPARE(QFileInfo(besideMe("corvatch.INI")).size(), tooLarge);
        // Its size alone stops only its own write: the port list is saved all the same.
        QVERIFY(QFile::exists(besideMe("portlist.txt")));
        QVERIFY(QFile::remove(besideMe("corvatch.INI")));
        QVERIFY(form->close());
    }

    // A settings file that could be UTF-16 in either order is left as it is, and the user is told
    // why and what to do; the port list is saved all the same.
    void aSettingsFileOfUnknownEncodingIsReportedAndThePortListSaved()
    {
        const QByteArray ambiguous("[Form]\nWidth=900\n\0tail\n", 23);
        writeDirectly(besideMe("corvatch.INI"), ambiguous);
        auto form = start();
        form->setWatchedPorts({{"1443", true}});
        MessageBoxCatcher box;
        box.answerNext();
        QVERIFY(!form->close());
        QCOMPARE(box.text, QStringLiteral("%1 に書き込めません。NUL 文字を含み、文字コードを判別できません。"
                                          "NUL 文字を取り除くか、UTF-16 のファイルには BOM を付けるか、"
                                          "このファイルを削除してください.")
                               .arg(besideMe("corvatch.INI")));
        QCOMPARE(contentOf(besideMe("corvatch.INI")), ambiguous);
        QCOMPARE(contentOf(besideMe("portlist.txt")), QByteArray("11443\r\n"));
        QVERIFY(QFile::remove(besideMe("corvatch.INI")));
        QVERIFY(form->close());
    }

    void settingsWriteFailureKeepsTheWindowOpenUntilItClears()
    {
        QVERIFY(QDir().mkpath(besideMe("corvatch.INI")));
        auto form = start();
        MessageBoxCatcher box;
        box.answerNext();
        QVERIFY(!form->close());
        QCOMPARE(box.text, QStringLiteral("%1 に書き込めません.").arg(besideMe("corvatch.INI")));
        QVERIFY(form->isVisible());
        QVERIFY(!QFile::exists(besideMe("portlist.txt")));  // the close stopped before the list

        QVERIFY(QDir(besideMe("corvatch.INI")).removeRecursively());
        QVERIFY(form->close());
        QVERIFY(QFile::exists(besideMe("portlist.txt")));
    }

    void portListWriteFailureKeepsTheOldFileWhole()
    {
        writeDirectly(besideMe("portlist.txt"), "121\r\n");
        auto form = start();
        List many;
        for (int port = 1000; port < 1100; ++port)
            many.push_back({std::to_string(port), true});
        form->setWatchedPorts(many);
        MessageBoxCatcher box;
        {
            const FileSizeLimit full(200);  // the settings fit, the list does not
            box.answerNext();
            QVERIFY(!form->close());
        }
        QCOMPARE(box.text, QStringLiteral("ファイル %1 を作成できません.").arg(besideMe("portlist.txt")));
        QCOMPARE(contentOf(besideMe("portlist.txt")), QByteArray("121\r\n"));
        QVERIFY(form->close());
        QVERIFY(contentOf(besideMe("portlist.txt")).startsWith("11000\r\n11001\r\n"));
    }
};

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("CORVATCH_SETTINGS_TEST_COPY")) {
        namespace fs = std::filesystem;
        char folderTemplate[] = "/tmp/corvatch-settings-XXXXXX";
        const fs::path folder = mkdtemp(folderTemplate);
        const fs::path copy = folder / "corvatch";
        fs::copy_file("/proc/self/exe", copy);
        fs::permissions(copy, fs::perms::owner_all);
        setenv("CORVATCH_SETTINGS_TEST_COPY", "1", 1);
        int status = 1;
        if (const pid_t child = fork(); child == 0) {
            execv(copy.c_str(), argv);
            _exit(127);
        } else if (child > 0) {
            waitpid(child, &status, 0);
        }
        fs::remove_all(folder);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    QApplication app(argc, argv);
    SettingsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings.moc"
