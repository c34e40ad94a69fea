/*
 * Checks which TCP rows a PortFilter keeps, given a list of port texts with check marks and a flag
 * for all ports. A table of lists and port pairs drives the port rules through keeps(), with rows
 * built as Established; a second test varies the state instead. The last test compares watches()
 * with candidatePorts(), so that a preselection by port cannot lose a watched row.
 */
#include "logic/PortFilter.h"

#include <QTest>

using List = std::vector<WatchedPort>;
Q_DECLARE_METATYPE(List)

namespace {

// Both addresses are fixed, so the two ports are what tells one test row from another.
TcpRow established(std::uint16_t localPort, std::uint16_t remotePort)
{
    return {TcpState::Established, {127, 0, 0, 1}, localPort, {127, 0, 0, 2}, remotePort};
}

}  // namespace

class PortFilterTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds the rows for keeps() by the _data suffix, so the two slots must be renamed
    // together.
    void keeps_data()
    {
        QTest::addColumn<List>("list");
        QTest::addColumn<bool>("allPorts");
        QTest::addColumn<int>("localPort");
        QTest::addColumn<int>("remotePort");
        QTest::addColumn<bool>("kept");

        QTest::newRow("checked remote port") << List{{"80", true}} << false << 5000 << 80 << true;
        QTest::newRow("checked local port, remote port absent") << List{{"80", true}} << false << 80 << 5000 << true;
        // The item for remote port 443 is found unchecked, and that settles it: the checked 80 for
        // the local port does not count.
        QTest::newRow("remote port item unchecked beats checked local port")
            << List{{"443", false}, {"80", true}} << false << 80 << 443 << false;
        QTest::newRow("unchecked local port item") << List{{"80", false}} << false << 80 << 5000 << false;
        QTest::newRow("neither port in the list") << List{{"22", true}} << false << 80 << 5000 << false;
        QTest::newRow("both ports watched") << List{{"80", true}, {"5000", true}} << false << 80 << 5000 << true;
        // Read as a number "080" would be 80, so this row fails if items are parsed instead of
        // compared as text.
        QTest::newRow("leading zero never matches") << List{{"080", true}} << false << 5000 << 80 << false;
        QTest::newRow("trailing dot never matches") << List{{"80.", true}} << false << 5000 << 80 << false;
        // 65616 is 65536 + 80: a conversion cut to 16 bits would match port 80 here.
        QTest::newRow("out-of-range text never matches") << List{{"65616", true}} << false << 5000 << 80 << false;
        // Cut to 16 bits, 65536 would become 0.
        QTest::newRow("one past the largest port never matches port 0") << List{{"65536", true}} << false << 5000 << 0 << false;
        QTest::newRow("a leading zero before one digit never matches") << List{{"05", true}} << false << 5000 << 5 << false;
        QTest::newRow("port 0 matches its text") << List{{"0", true}} << false << 5000 << 0 << true;
        QTest::newRow("port 65535 matches its text") << List{{"65535", true}} << false << 65535 << 1 << true;
        QTest::newRow("first duplicate decides: unchecked above checked")
            << List{{"80", false}, {"80", true}} << false << 5000 << 80 << false;
        QTest::newRow("first duplicate decides: checked above unchecked")
            << List{{"80", true}, {"80", false}} << false << 5000 << 80 << true;
        QTest::newRow("all ports with an empty list") << List{} << true << 1 << 2 << true;
        QTest::newRow("all ports ignores an unchecked item") << List{{"80", false}} << true << 5000 << 80 << true;
    }

    void keeps()
    {
        QFETCH(List, list);
        QFETCH(bool, allPorts);
        QFETCH(int, localPort);
        QFETCH(int, remotePort);
        QFETCH(bool, kept);
        const PortFilter filter(list, allPorts);
        QCOMPARE(filter.keeps(established(std::uint16_t(localPort), std::uint16_t(remotePort))), kept);
    }

    void neverKeepsRowsThatAreNotEstablished()
    {
        const PortFilter all({}, true);
        const PortFilter configured({{"80", true}}, false);
        // Both ports are 80, which the two filters accept, so the state alone decides the result.
        for (int state = 1; state <= 12; ++state) {
            TcpRow row = established(80, 80);
            row.state = TcpState(state);
            QCOMPARE(all.keeps(row), state == int(TcpState::Established));
            QCOMPARE(configured.keeps(row), state == int(TcpState::Established));
        }
    }

    // The kernel may drop every row without a candidate port: no watched row may be lost by that.
    void candidatePortsCoverEveryWatchedRow()
    {
        // 443 is unchecked and "080" matches no port, so neither gives a candidate; 22 does, since
        // its checked item comes before the unchecked one. The result is in ascending order,
        // though 80 precedes 22 in the list.
        const PortFilter filter({{"443", false}, {"80", true}, {"22", true}, {"22", false}, {"080", true}}, false);
        QCOMPARE(filter.candidatePorts(), (std::vector<std::uint16_t>{22, 80}));
        for (int local : {22, 80, 443, 1000})
            for (int remote : {22, 80, 443, 1000}) {
                // The check runs one way: local 80 with remote 443 is a candidate through its
                // local port, though the unchecked 443 rules the row out.
                const bool candidate = local == 22 || local == 80 || remote == 22 || remote == 80;
                if (filter.watches(std::uint16_t(local), std::uint16_t(remote)))
                    QVERIFY2(candidate, qPrintable(QString("%1 -> %2").arg(local).arg(remote)));
            }
    }
};

QTEST_APPLESS_MAIN(PortFilterTest)
#include "tst_port_filter.moc"
