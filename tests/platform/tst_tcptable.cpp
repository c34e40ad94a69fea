// The kernel's own TCP table read both ways, over loopback connections this test opens. Runs in a
// private network namespace (tests/in-netns), where the table holds these connections alone.

#include "support/IsolatedNetwork.h"
#include "support/LoopbackFarm.h"
#include "RowText.h"
#include "platform/TcpTable.h"

#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>

using platform::TcpTableQuery;

namespace {

// Checks that two readers of the TCP table, one over netlink and one over /proc, report the same
// rows for the same query. The fixture first opens a fixed set of loopback sockets, drives some of
// them into closing states and waits until the table has settled. The data-driven tests then
// compare each reader's rows, turned into text, with rows built here from the recorded addresses
// and ports. Those ports are chosen by the kernel, so expected rows can be built only after the
// fixture has run. A last test adds several hundred connections of its own to check that long
// tables arrive whole.
sockaddr_in ipv4Address(const char* text, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

sockaddr_in6 ipv6Address(const char* text, std::uint16_t port)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &address.sin6_addr);
    return address;
}

// Sockets here are bound to port 0, so the kernel picks the port and this reads it back. If
// getsockname() fails, the zeroed address gives port 0.
std::uint16_t portOf(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET
        ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
        : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

QString row(const char* state, const char* local, std::uint16_t localPort, const char* remote,
            std::uint16_t remotePort)
{
    return QStringLiteral("%1 %2:%3 > %4:%5").arg(state, local).arg(localPort).arg(remote).arg(remotePort);
}

// Leaving out the ports and passing an empty list are different queries: the first sets no port
// filter and expects rows on any port, the second sets an empty filter and expects none.
TcpTableQuery query(bool establishedOnly, std::optional<QList<quint16>> ports = std::nullopt)
{
    TcpTableQuery query;
    query.establishedOnly = establishedOnly;
    if (ports)
        query.ports = std::vector<std::uint16_t>(ports->begin(), ports->end());
    return query;
}

}  // namespace

// QTest needs the type known to the meta-type system to hold a query in a data column and hand it
// back through QFETCH.
Q_DECLARE_METATYPE(TcpTableQuery)

class TcpTableTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void bothSourcesListTheQueriedRows_data();
    void bothSourcesListTheQueriedRows();
    void bothSourcesListRowsInKernelOrder_data();
    void bothSourcesListRowsInKernelOrder();
    void aTableOfManyConnectionsComesWholeFromBothSources();

private:
    template <typename Address>
    int openSocket(const Address& bindTo);
    int listenOn(int socket);
    int connectFrom(const char* clientAddress, std::uint16_t serverPort);
    int connectFrom6(const char* clientAddress, const char* serverAddress, std::uint16_t serverPort);
    int acceptFrom(int listener);
    QStringList pair(std::uint16_t clientPort, const char* clientAddress, const char* serverAddress,
                     std::uint16_t serverPort) const;

    // Owns each descriptor still open, and cleanupTestCase() closes them all. A socket closed
    // earlier must be erased from here, or its number would be closed twice, perhaps after being
    // reused.
    std::vector<int> sockets_;
    std::uint16_t listenerPort_ = 0;      // 127.0.0.1, an IPv4 socket
    std::uint16_t dualStackPort_ = 0;     // [::], taking IPv4 connections too
    std::uint16_t clientPortA_ = 0;       // 127.0.0.2 -> listener, open
    std::uint16_t clientPortB_ = 0;       // 127.0.0.3 -> listener, open
    std::uint16_t halfClosedPort_ = 0;    // 127.0.0.2 -> listener, the client's sending side shut
    std::uint16_t timeWaitPort_ = 0;      // 127.0.0.3 -> listener, closed by the client first
    std::uint16_t mappedClientPort_ = 0;  // [::ffff:127.0.0.1] -> [::ffff:127.0.0.1]:dual-stack
};

template <typename Address>
int TcpTableTest::openSocket(const Address& bindTo)
{
    constexpr bool ipv6 = std::is_same_v<Address, sockaddr_in6>;
    const int socket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    // Recorded before bind(), so a socket whose bind or later connect fails is still closed at
    // cleanup although the caller only sees -1.
    sockets_.push_back(socket);
    // This has to come before bind(), since the option cannot change on a bound socket. With
    // IPV6_V6ONLY on, the [::] listener would take no IPv4 connections and the ::ffff: client
    // address could not be bound.
    if constexpr (ipv6) {
        const int off = 0;  // a dual-stack socket, whatever the system default
        setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (bind(socket, reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo) != 0)
        return -1;
    return socket;
}

int TcpTableTest::listenOn(int socket)
{
    // Passes on a failed openSocket() as -1, so the calls can be nested. The backlog of 16 must
    // hold the connections made before the first accept: four on one listener, two on the other.
    return socket >= 0 && listen(socket, 16) == 0 ? socket : -1;
}

// Port 0 lets the kernel choose the client's port. The blocking connect() returns once the kernel
// has finished the handshake, without waiting for acceptFrom(), so one thread can play both sides.
int TcpTableTest::connectFrom(const char* clientAddress, std::uint16_t serverPort)
{
    const int socket = openSocket(ipv4Address(clientAddress, 0));
    const auto server = ipv4Address("127.0.0.1", serverPort);
    if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return -1;
    return socket;
}

int TcpTableTest::connectFrom6(const char* clientAddress, const char* serverAddress,
                               std::uint16_t serverPort)
{
    const int socket = openSocket(ipv6Address(clientAddress, 0));
    const auto server = ipv6Address(serverAddress, serverPort);
    if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return -1;
    return socket;
}

int TcpTableTest::acceptFrom(int listener)
{
    // Blocks until a connection is waiting, so it must not be called more often than clients have
    // connected to that listener.
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0)
        sockets_.push_back(socket);
    return socket;
}

// Both ends of a connection to 127.0.0.1:serverPort.
QStringList TcpTableTest::pair(std::uint16_t clientPort, const char* clientAddress,
                               const char* serverAddress, std::uint16_t serverPort) const
{
    // The kernel lists each loopback connection twice, once from either end, so the second row is
    // the first with its addresses swapped.
    return {row("Established", clientAddress, clientPort, serverAddress, serverPort),
            row("Established", serverAddress, serverPort, clientAddress, clientPort)};
}

void TcpTableTest::initTestCase()
{
    if (!inIsolatedNetwork())
        QSKIP("reads the whole TCP table: run it through tests/in-netns");

    const int listener = listenOn(openSocket(ipv4Address("127.0.0.1", 0)));
    const int dualStack = listenOn(openSocket(ipv6Address("::", 0)));
    QVERIFY(listener >= 0 && dualStack >= 0);
    listenerPort_ = portOf(listener);
    dualStackPort_ = portOf(dualStack);

    const int clientA = connectFrom("127.0.0.2", listenerPort_);
    const int clientB = connectFrom("127.0.0.3", listenerPort_);
    const int halfClosed = connectFrom("127.0.0.2", listenerPort_);
    const int timeWait = connectFrom("127.0.0.3", listenerPort_);
    const int mappedClient = connectFrom6("::ffff:127.0.0.1", "::ffff:127.0.0.1", dualStackPort_);
    const int ipv6Client = connectFrom6("::1", "::1", dualStackPort_);
    QVERIFY(clientA >= 0 && clientB >= 0 && halfClosed >= 0 && timeWait >= 0 && mappedClient >= 0
            && ipv6Client >= 0);
    clientPortA_ = portOf(clientA);
    clientPortB_ = portOf(clientB);
    halfClosedPort_ = portOf(halfClosed);
    timeWaitPort_ = portOf(timeWait);
    mappedClientPort_ = portOf(mappedClient);

    std::vector<int> accepted;
    // Connections are accepted in the order they were made, so accepted[0] to accepted[3] belong
    // to clientA, clientB, halfClosed and timeWait. Reordering the connects above would make
    // accepted[3] the wrong server end.
    for (int count = 0; count < 4; ++count)
        accepted.push_back(acceptFrom(listener));
    accepted.push_back(acceptFrom(dualStack));
    accepted.push_back(acceptFrom(dualStack));
    QVERIFY(std::ranges::all_of(accepted, [](int socket) { return socket >= 0; }));

    // Shuts only the sending side and keeps both descriptors open. The client end then stays in
    // FIN_WAIT2 and the server end in CLOSE_WAIT for as long as the tests need them.
    QCOMPARE(shutdown(halfClosed, SHUT_WR), 0);
    // Closing the client first, then the server, leaves the client's end in TIME_WAIT.
    const int timeWaitServer = accepted[3];
    QCOMPARE(close(timeWait), 0);
    std::erase(sockets_, timeWait);
    // Gives the client's FIN time to arrive before the server closes, so the client is clearly the
    // side that closed first.
    QThread::msleep(50);
    QCOMPARE(close(timeWaitServer), 0);
    std::erase(sockets_, timeWaitServer);

    // The closing handshakes run in the kernel: wait until they have settled, the TIME_WAIT
    // connection's server end gone.
    const QStringList settled{
        row("TimeWait", "127.0.0.3", timeWaitPort_, "127.0.0.1", listenerPort_),
        row("FinWait2", "127.0.0.2", halfClosedPort_, "127.0.0.1", listenerPort_),
        row("CloseWait", "127.0.0.1", listenerPort_, "127.0.0.2", halfClosedPort_)};
    // The lambda reads the table afresh on each try, and a failed read counts as not settled. The
    // ten rows are one IPv4 listener, two ends each for clients A, B and the mapped one, and the
    // three closing rows. The count also rules out a server end still in LAST_ACK, which the three
    // expected texts alone would not.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const auto rows = platform::readTcpTableProc(query(false));
            const auto texts = rows ? rowTexts(*rows) : QStringList();
            return std::ranges::all_of(settled, [&](const QString& text) { return texts.contains(text); })
                   && texts.size() == 10;
        }(),
        3000);
}

void TcpTableTest::cleanupTestCase()
{
    for (const int socket : sockets_)
        close(socket);
}

// Runs after initTestCase(), so the recorded ports are already filled in.
void TcpTableTest::bothSourcesListTheQueriedRows_data()
{
    QTest::addColumn<TcpTableQuery>("query");
    QTest::addColumn<QStringList>("rows");

    const QStringList pairA = pair(clientPortA_, "127.0.0.2", "127.0.0.1", listenerPort_);
    const QStringList pairB = pair(clientPortB_, "127.0.0.3", "127.0.0.1", listenerPort_);
    const QStringList mapped = pair(mappedClientPort_, "127.0.0.1", "127.0.0.1", dualStackPort_);
    const QStringList listenerRows{
        row("Listen", "127.0.0.1", listenerPort_, "0.0.0.0", 0),
        row("FinWait2", "127.0.0.2", halfClosedPort_, "127.0.0.1", listenerPort_),
        row("CloseWait", "127.0.0.1", listenerPort_, "127.0.0.2", halfClosedPort_),
        row("TimeWait", "127.0.0.3", timeWaitPort_, "127.0.0.1", listenerPort_)};

    QTest::newRow("established only: both ends of each open connection, the v4-mapped one as IPv4;"
                  " no listener, half-closed end or TIME_WAIT")
        << query(true) << pairA + pairB + mapped;
    QTest::newRow("every state: the IPv4 listener as Listen, half-closed ends, TIME_WAIT;"
                  " never the [::] listener or the ::1 connection")
        << query(false) << pairA + pairB + mapped + listenerRows;
    QTest::newRow("a client's port keeps both ends of its connection")
        << query(true, QList<quint16>{clientPortA_}) << pairA;
    // The port matches at either end of a row: it is the remote port in a client's row and the
    // local port in the server's, so both halves of each pair are kept.
    QTest::newRow("the listener's port keeps every connection made to it")
        << query(true, QList<quint16>{listenerPort_}) << pairA + pairB;
    QTest::newRow("the listener's port in every state keeps the listener and closing ends too")
        << query(false, QList<quint16>{listenerPort_}) << pairA + pairB + listenerRows;
    QTest::newRow("several ports, one twice, keep the rows of each")
        << query(true, QList<quint16>{mappedClientPort_, clientPortB_, clientPortB_}) << pairB + mapped;
    QTest::newRow("a port no socket uses keeps nothing") << query(false, QList<quint16>{1}) << QStringList();
    QTest::newRow("an empty port list keeps nothing") << query(false, QList<quint16>{}) << QStringList();

    // Ports below the ephemeral range, which no socket here uses.
    QList<quint16> manyPorts(3000);
    // Fills in 1000 to 3999. The real client port added next makes 3001 entries, of which only
    // that one matches rows.
    std::iota(manyPorts.begin(), manyPorts.end(), quint16(1000));
    manyPorts << clientPortA_;
    QTest::newRow("a list too long for the kernel's filter keeps exactly its rows all the same")
        << query(true, manyPorts) << pairA;
}

void TcpTableTest::bothSourcesListTheQueriedRows()
{
    QFETCH(TcpTableQuery, query);
    QFETCH(QStringList, rows);

    const auto fromNetlink = platform::TcpTableReader().readNetlink(query);
    const auto fromProc = platform::readTcpTableProc(query);
    QVERIFY(fromNetlink);
    QVERIFY(fromProc);
    // Sorted on both sides because this test is about which rows come; their order is checked in
    // bothSourcesListRowsInKernelOrder().
    QCOMPARE(sorted(rowTexts(*fromNetlink)), sorted(rows));
    QCOMPARE(sorted(rowTexts(*fromProc)), sorted(rows));

    const auto table = platform::TcpTableReader().read(query);
    QVERIFY(table);
    // Left unsorted on purpose: read() must give the same rows as readNetlink() in the same order.
    QCOMPARE(rowTexts(*table), rowTexts(*fromNetlink));
}

void TcpTableTest::bothSourcesListRowsInKernelOrder_data()
{
    QTest::addColumn<bool>("establishedOnly");
    QTest::newRow("established only") << true;
    QTest::newRow("every state") << false;
}

// Both walk the kernel's hash tables the same way, IPv4 sockets first; the dual-stack socket's
// connection, the only IPv6 sockets listed, comes last.
void TcpTableTest::bothSourcesListRowsInKernelOrder()
{
    QFETCH(bool, establishedOnly);

    const auto fromNetlink = platform::TcpTableReader().readNetlink(query(establishedOnly));
    const auto fromProc = platform::readTcpTableProc(query(establishedOnly));
    QVERIFY(fromNetlink);
    QVERIFY(fromProc);
    QCOMPARE(rowTexts(*fromNetlink), rowTexts(*fromProc));

    const QStringList mapped = pair(mappedClientPort_, "127.0.0.1", "127.0.0.1", dualStackPort_);
    // Only the position of the pair at the end is fixed. Which of its two ends comes first depends
    // on the hash table, so the two rows are sorted before comparing.
    QCOMPARE(sorted(rowTexts(*fromNetlink).mid(fromNetlink->size() - 2)), sorted(mapped));
}

// /proc/net/tcp shows a size of 0 and gives its rows a page at a time: 300 connections make it
// several times larger than any first read, and every row must still come.
void TcpTableTest::aTableOfManyConnectionsComesWholeFromBothSources()
{
    constexpr std::size_t connections = 300;
    LoopbackFarm farm;
    for (std::size_t i = 0; i < connections; ++i)
        farm.open();
    // Filtering on the farm's port keeps the fixture's connections out of the count, and asking
    // for established rows leaves out the farm's listener.
    const auto watched = query(true, QList<quint16>{farm.port()});

    const auto fromNetlink = platform::TcpTableReader().readNetlink(watched);
    const auto fromProc = platform::readTcpTableProc(watched);
    QVERIFY(fromNetlink);
    QVERIFY(fromProc);
    // Each connection gives a client row and a server row, both carrying the farm's port, so 300
    // connections must give 600 rows. The comparison below then holds netlink to the same number.
    QCOMPARE(fromProc->size(), 2 * connections);
    QCOMPARE(sorted(rowTexts(*fromProc)), sorted(rowTexts(*fromNetlink)));
}

QTEST_GUILESS_MAIN(TcpTableTest)
#include "tst_tcptable.moc"
