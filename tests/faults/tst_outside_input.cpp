// The real program started on settings files that nobody would write by hand: huge, binary,
// broken. Each start must open its window in bounded time with a defined result, and the close
// must write back only what was read (nothing invented, nothing of the input lost that the
// format can hold). Runs in tests/faults/in-sandbox, which gives it an instance marker of its own.

#include "RunningProgram.h"
#include "logic/PortListFile.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Declared before the RunningProgram in each test, so it is destroyed after it: the folder
// outlives the process that saves into it.
struct Folder {
    QTemporaryDir temporary{QStringLiteral("/tmp/corvatch-input-XXXXXX")};
    // Initialised from temporary, so it has to stay declared after it.
    QString path = temporary.path();
    QString ini() const { return path + QStringLiteral("/corvatch.INI"); }
    QString portList() const { return path + QStringLiteral("/portlist.txt"); }
};

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    // The fixed seed yields the same bytes on every run, so a failing row can be repeated.
    QRandomGenerator random(4711);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

}  // namespace

class OutsideInputTest : public QObject {
    Q_OBJECT

private slots:
    void portListsFromOutside_data()
    {
        QTest::addColumn<QByteArray>("file");
        QByteArray million;
        million.reserve(7'000'000);
        // Each line is a 0 or 1 followed by a number: 00, 11, 02, 13 and so on. Since 65536 is
        // even, line i + 65536 equals line i, so the input also holds many duplicates.
        for (int i = 0; i < 1'000'000; ++i)
            million += (i % 2 ? "1" : "0") + QByteArray::number(i % 65536) + "\r\n";
        QTest::newRow("1,000,000 lines") << million;
        QTest::newRow("one line of 10 MB") << "1" + QByteArray(10 * 1024 * 1024, '7');
        QTest::newRow("64 KB of random bytes") << randomBytes(64 * 1024);
        // The literal is split after \0 because the digit 1 of 181 would otherwise join the octal
        // escape. The length 15 is 5 + 4 + 1 + 5 bytes; without it the array would end at the NUL.
        QTest::newRow("a NUL in the middle ends the list") << QByteArray("180\r\n0443\0" "181\r\n", 15);
    }

    void portListsFromOutside()
    {
        QFETCH(QByteArray, file);
        Folder folder;
        const QString program = installProgram(folder.path);
        writeDirectly(folder.portList(), file);
        // The same bytes go through parsePortList here, and the program must agree with its result
        // twice: in the count it reports and in the file it saves. The explicit size carries a NUL
        // through to the parser.
        const auto expected = parsePortList(std::string_view(file.constData(), std::size_t(file.size())));

        RunningProgram corvatch(program);
        QVERIFY2(corvatch.awaitReport("shown Form1", 120000), corvatch.transcript());
        corvatch.send("ports");
        QCOMPARE(corvatch.awaitReport("ports ", 60000), "ports " + QByteArray::number(qsizetype(expected.size())));
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(120000)), corvatch.transcript());
        QCOMPARE(contentOf(folder.portList()), QByteArray::fromStdString(formatPortList(expected)));
        // No settings file was written before the start, so the close creates one from the default
        // size.
        QCOMPARE(contentOf(folder.ini()), QByteArray("[Form]\r\nWidth=745\r\nHeight=315\r\nCBX1=0\r\n"));
    }

    void settingsFilesFromOutside_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("written");  // what the close must leave in the file

        QByteArray sections;
        for (int i = 0; i < 100'000; ++i)
            sections += "[S" + QByteArray::number(i) + "]\r\nKey=" + QByteArray::number(i) + "\r\n";
        QTest::newRow("100,000 sections, the window's last")
            << sections + "[Form]\r\nWidth=700\r\nHeight=500\r\n" << QSize(700, 500)
            << sections + "[Form]\r\nWidth=700\r\nHeight=500\r\nCBX1=0\r\n";
        // Both values miss the int range by one, at opposite ends. Neither is wrapped or clamped:
        // the window takes its default size, which then replaces them in the file.
        QTest::newRow("a width one past the largest integer")
            << QByteArray("[Form]\r\nWidth=2147483648\r\nHeight=-2147483649\r\n") << QSize(745, 315)
            << QByteArray("[Form]\r\nWidth=745\r\nHeight=315\r\nCBX1=0\r\n");
        // NULs in a file of single bytes stay where they are, and the close goes through.
        QTest::newRow("a NUL in a comment")
            << QByteArray("[Form]\r\nWidth=700\r\nHeight=300\r\n;\0\r\n", 35) << QSize(700, 300)
            << QByteArray("[Form]\r\nWidth=700\r\nHeight=300\r\n;\0\r\nCBX1=0\r\n", 43);
        // The missing key goes in after the last line of text, before the 21 zeros, which stay at
        // the end.
        QTest::newRow("zeros after the text, as an interrupted save of an earlier version left them")
            << QByteArray("[Form]\r\nWidth=700\r\nHeight=300\r\n") + QByteArray(21, '\0') << QSize(700, 300)
            << QByteArray("[Form]\r\nWidth=700\r\nHeight=300\r\nCBX1=0\r\n") + QByteArray(21, '\0');
        const QByteArray long10k(10 * 1024, '9');
        // Width is replaced where it stands, while the missing Height and CBX1 follow the
        // section's last line, so Note ends up between Width and Height.
        QTest::newRow("values of 10 KB: a number too long, a text kept as it was")
            << "[Form]\r\nWidth=" + long10k + "\r\nNote=" + QByteArray(10 * 1024, 'n') + "\r\n"
            << QSize(745, 315)
            << "[Form]\r\nWidth=745\r\nNote=" + QByteArray(10 * 1024, 'n') + "\r\nHeight=315\r\nCBX1=0\r\n";
    }

    void settingsFilesFromOutside()
    {
        QFETCH(QByteArray, file);
        QFETCH(QSize, size);
        QFETCH(QByteArray, written);
        Folder folder;
        const QString program = installProgram(folder.path);
        writeDirectly(folder.ini(), file);

        RunningProgram corvatch(program);
        QVERIFY2(corvatch.awaitReport("shown Form1", 60000), corvatch.transcript());
        const auto state = corvatch.state();
        QVERIFY(state);
        const QByteArray shownSize = QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height());
        QVERIFY2(state->status.endsWith(" size=" + shownSize), state->status);
        corvatch.send("close");
        QVERIFY2(exitedCleanly(corvatch.waitForExit(60000)), corvatch.transcript());
        const QByteArray saved = contentOf(folder.ini());
        // Counts the leading bytes that agree, so a mismatch in a file of some 2 MB is reported by
        // its position and a 120-byte excerpt. The excerpt starts 40 bytes earlier, or at 0 when
        // the difference is nearer the start. If one text is a prefix of the other, the position
        // is the shorter length.
        qsizetype same = 0;
        while (same < saved.size() && same < written.size() && saved[same] == written[same])
            ++same;
        QVERIFY2(saved == written, "saved differs at " + QByteArray::number(same) + ": "
                                       + saved.mid(std::max<qsizetype>(0, same - 40), 120) + " instead of "
                                       + written.mid(std::max<qsizetype>(0, same - 40), 120));
    }
};

// No GUI application is needed here, as the window belongs to the started process.
QTEST_GUILESS_MAIN(OutsideInputTest)
#include "tst_outside_input.moc"
