// The /proc/net/tcp and /proc/net/tcp6 parser: fixtures cut from a real kernel's files, and lines
// the parser has to step over.

#include "RowText.h"
#include "platform/ProcNetTcp.h"

#include <QFile>
#include <QTest>

// Holds no state between tests: each slot takes its input from its data row and parses into a
// vector of its own, so one row cannot affect another.
class ProcNetTcpTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs a slot once for each row that its namesake ending in _data adds, so the column
    // names and types there must match the QFETCH lines.
    void parsesTheKernelsText_data();
    void parsesTheKernelsText();
    void skipsLinesThatDoNotParse_data();
    void skipsLinesThatDoNotParse();
};

void ProcNetTcpTest::parsesTheKernelsText_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QStringList>("rows");

    // Addresses such as 192.168.1.10 (printed "0A01A8C0") show the byte order; ports such as
    // 40001 (9C41) and 443 (01BB) are printed in host order.
    QTest::newRow("tcp: every row in file order, the header skipped")
        << "proc-net-tcp.txt" << false
        << QStringList{"Listen 127.0.0.1:40001 > 0.0.0.0:0",
                       "Established 127.0.0.2:40102 > 127.0.0.1:40001",
                       "Established 192.168.1.10:443 > 10.0.0.5:51000",
                       "TimeWait 127.0.0.3:40103 > 127.0.0.1:40001"};
    QTest::newRow("tcp6: rows between IPv4-mapped ends as IPv4, the [::] listener and ::1 left out")
        << "proc-net-tcp6.txt" << true
        << QStringList{"Established 127.0.0.1:40002 > 127.0.0.1:40104",
                       "CloseWait 192.0.2.7:443 > 10.0.0.5:51001"};
}

void ProcNetTcpTest::parsesTheKernelsText()
{
    QFETCH(QString, fixture);
    QFETCH(bool, ipv6);
    QFETCH(QStringList, rows);

    // Unset, the variable leaves a path directly under the root, such as /proc-net-tcp.txt.
    QFile file(qEnvironmentVariable("CORVATCH_TEST_DATA") + '/' + fixture);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();

    std::vector<TcpRow> parsed;
    platform::parseProcNetTcp(std::string_view(text.constData(), text.size()), ipv6, parsed);
    QCOMPARE(rowTexts(parsed), rows);
}

void ProcNetTcpTest::skipsLinesThatDoNotParse_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("ipv6");

    // The columns after the state, with the space that parts them from it. They are well formed,
    // so that a line is bad only for the defect its row names.
    const QByteArray tail = " 00000000:00000000 00:00000000 00000000     0        0 7822 2 0 20 0 0 10 -1";
    QTest::newRow("an address of seven digits")
        << "   1: 200007F:9CA6 0100007F:9C41 01" + tail << false;
    QTest::newRow("a port of three digits")
        << "   1: 0200007F:CA6 0100007F:9C41 01" + tail << false;
    QTest::newRow("a digit that is not hex")
        << "   1: 0200007G:9CA6 0100007F:9C41 01" + tail << false;
    QTest::newRow("an endpoint without its port")
        << "   1: 0200007F 0100007F:9C41 01" + tail << false;
    // A bare literal would be stored as a QString and not match the QByteArray column; adding the
    // tail makes the other rows QByteArray already.
    QTest::newRow("a line ending before the state")
        << QByteArray("   1: 0200007F:9CA6 0100007F:9C41") << false;
    QTest::newRow("a state the MIB has no name for (0D)")
        << "   1: 0200007F:9CA6 0100007F:9C41 0D" + tail << false;
    QTest::newRow("a line without its slot number")
        << "0200007F:9CA6 0100007F:9C41 01" + tail << false;
    // This line has the same ends as the good tcp6 line below; only the flag makes it wrong.
    QTest::newRow("an IPv6 address read as tcp")
        << "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:9CA8 01" + tail
        << false;
    QTest::newRow("an IPv4 address read as tcp6")
        << "   1: 0200007F:9CA6 0100007F:9C41 01" + tail << true;
}

// Each bad line sits between two good ones, which must both survive it.
void ProcNetTcpTest::skipsLinesThatDoNotParse()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, ipv6);

    // No header comes first, yet the first good line must give a row, so the parser cannot drop a
    // first line unseen.
    const QByteArray good = ipv6
        ? "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:9CA8 01 0"
        : "   0: 0100007F:9C41 00000000:0000 0A 0";
    const QString goodRow = ipv6 ? "Established 127.0.0.1:40002 > 127.0.0.1:40104"
                                 : "Listen 127.0.0.1:40001 > 0.0.0.0:0";
    // The last line has no newline: a file read in pieces may end that way.
    const QByteArray text = good + '\n' + line + '\n' + good;

    std::vector<TcpRow> parsed;
    platform::parseProcNetTcp(std::string_view(text.constData(), text.size()), ipv6, parsed);
    // A third row would mean the bad line was accepted, a single one that it cost a neighbour. The
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    QCOMPARE(rowTexts(parsed), QStringList({goodRow, goodRow}));
}

QTEST_APPLESS_MAIN(ProcNetTcpTest)
#include "tst_procnettcp.moc"
