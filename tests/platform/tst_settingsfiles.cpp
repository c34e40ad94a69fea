#include "support/TestFiles.h"
#include "platform/SettingsFiles.h"

#include <QTemporaryDir>
#include <QTest>

using platform::SettingsFailure;
using platform::SettingsFiles;

namespace {

constexpr std::size_t kLimit = SettingsFiles::kLargestFile;
const QSize kScreen(4000, 3000);

// The ASCII text in UTF-16, little or big endian, with or without the signature.
QByteArray utf16(const QByteArray& ascii, bool bigEndian, bool signature)
{
    QByteArray file = signature ? QByteArray(bigEndian ? "\xFE\xFF" : "\xFF\xFE") : QByteArray();
    for (const char c : ascii)
        file.append(bigEndian ? '\0' : c).append(bigEndian ? c : '\0');
    return file;
}

}  // namespace

// The two settings files at paths of the test's own, in a fresh folder per test.
class SettingsFilesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> folder_;

    QString ini() const { return folder_->filePath("corvatch.INI"); }
    QString portList() const { return folder_->filePath("portlist.txt"); }
    SettingsFiles files() const { return SettingsFiles(native(ini()), native(portList())); }

private slots:
    void init() { folder_ = std::make_unique<QTemporaryDir>(); }

    // Whatever a save writes, the next start reads: a file the entries would take past the read
    // limit is left as it was (and still read), and reported; the other file is saved.
    void aSaveWritesNothingTheNextStartCannotRead_data()
    {
        QTest::addColumn<qint64>("iniSize");
        QTest::addColumn<qint64>("itemLength");
        QTest::addColumn<bool>("iniSaved");
        QTest::addColumn<bool>("listSaved");
        // "[Form]\r\nWidth=800\r\nHeight=315\r\nCBX1=0\r\n" is what a save adds: 39 bytes.
        QTest::newRow("settings that just fit with the entries") << qint64(kLimit - 39) << qint64(4) << true << true;
        QTest::newRow("settings the entries take one byte past the limit") << qint64(kLimit - 38) << qint64(4) << false << true;
        QTest::newRow("settings 20 bytes short of the limit") << qint64(kLimit - 20) << qint64(4) << false << true;
        QTest::newRow("settings already past the limit") << qint64(kLimit + 1) << qint64(4) << false << true;
        // One item's line is "1", the text and CR LF.
        QTest::newRow("a list that just fits") << qint64(0) << qint64(kLimit - 3) << true << true;
        QTest::newRow("a list one byte past the limit") << qint64(0) << qint64(kLimit - 2) << true << false;
    }

    void aSaveWritesNothingTheNextStartCannotRead()
    {
        QFETCH(qint64, iniSize);
        QFETCH(qint64, itemLength);
        QFETCH(bool, iniSaved);
        QFETCH(bool, listSaved);
        QByteArray oldIni;
        if (iniSize > 0) {
            // Comment lines alone, ending in CR LF: no section to put the entries in.
            oldIni = QByteArray(iniSize - 2, ';') + "\r\n";
            for (qint64 at = 1000; at < iniSize - 2; at += 1000)
                oldIni.replace(at - 2, 2, "\r\n");
            writeDirectly(ini(), oldIni);
        }
        const QByteArray oldList = "1443\r\n";
        writeDirectly(portList(), oldList);

        const std::vector<WatchedPort> list{{std::string(std::size_t(itemLength), '7'), true}};
        const auto failure = files().save({QSize(800, 315), false}, list);

        if (!iniSaved) {
            QVERIFY(failure);
            QCOMPARE(failure->kind, SettingsFailure::SettingsTooLarge);
            QCOMPARE(failure->cause, std::make_error_code(std::errc::file_too_large));
        } else if (!listSaved) {
            QVERIFY(failure);
            QCOMPARE(failure->kind, SettingsFailure::PortListUncreatable);
            QCOMPARE(failure->cause, std::make_error_code(std::errc::file_too_large));
        } else {
            QCOMPARE(failure, std::nullopt);
        }
        const QByteArray iniNow = contentOf(ini());
        QVERIFY(iniSaved ? std::size_t(iniNow.size()) <= kLimit : iniNow == oldIni);
        QCOMPARE(contentOf(portList()).size(), listSaved ? itemLength + 3 : oldList.size());

        // The next start reads both files as they are now.
        SettingsFiles next = files();
        QCOMPARE(next.readWindowSettings(kScreen).size, iniSaved ? QSize(800, 315) : QSize(745, 315));
        std::vector<WatchedPort> read;
        QCOMPARE(next.loadPortList(read), std::nullopt);
        QCOMPARE(read.size(), std::size_t(1));
        QCOMPARE(read.front().text.size(), listSaved ? std::size_t(itemLength) : std::size_t(3));
    }

    // A settings file is saved in its own encoding, and read back; one whose encoding cannot be
    // told is not written at all, and is reported, while the port list is saved.
    void aSettingsFileKeepsItsOneEncoding_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");  // empty: left as it was
        const QByteArray text = "[Form]\r\nWidth=500\r\n";
        const QByteArray saved = "[Form]\r\nWidth=800\r\nHeight=315\r\nCBX1=1\r\n";
        QTest::newRow("UTF-16 little endian with its signature") << utf16(text, false, true) << utf16(saved, false, true);
        QTest::newRow("UTF-16 big endian with its signature") << utf16(text, true, true) << utf16(saved, true, true);
        QTest::newRow("UTF-16 little endian without a signature") << utf16(text, false, false) << utf16(saved, false, false);
        QTest::newRow("UTF-16 big endian without a signature") << utf16(text, true, false) << utf16(saved, true, false);
        QTest::newRow("bytes with a NUL in a comment")
            << QByteArray("[Form]\r\nWidth=500\r\n;\0\r\n", 23)
            << QByteArray("[Form]\r\nWidth=800\r\n;\0\r\nHeight=315\r\nCBX1=1\r\n", 43);
        // As a save cut short after taking its space left it in earlier versions.
        QTest::newRow("bytes followed by zeros") << text + QByteArray(21, '\0') << saved + QByteArray(21, '\0');
        QTest::newRow("LF lines with a NUL inside: UTF-16 of either order")
            << QByteArray("[Form]\nWidth=500\n\0tail\n", 23) << QByteArray();
    }

    void aSettingsFileKeepsItsOneEncoding()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        writeDirectly(ini(), before);
        QCOMPARE(files().readWindowSettings(kScreen).size, QSize(500, 315));

        const auto failure = files().save({QSize(800, 315), true}, {{"1443", true}});

        if (after.isEmpty()) {
            QVERIFY(failure);
            QCOMPARE(failure->kind, SettingsFailure::SettingsEncodingUnknown);
            QCOMPARE(contentOf(ini()), before);
            QCOMPARE(contentOf(portList()), QByteArray("11443\r\n"));
        } else {
            QCOMPARE(failure, std::nullopt);
            QCOMPARE(contentOf(ini()), after);
            const platform::WindowSettings read = files().readWindowSettings(kScreen);
            QCOMPARE(read.size, QSize(800, 315));
            QVERIFY(read.allPorts);
        }
    }
};

QTEST_GUILESS_MAIN(SettingsFilesTest)
#include "tst_settingsfiles.moc"
