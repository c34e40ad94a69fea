// The sock_diag reply parser: a dump recorded from a real kernel, replayed, and hand-made
// datagrams for the replies a healthy kernel rarely sends.

#include "RowText.h"
#include "platform/InetDiag.h"
#include "platform/KernelTcpFields.h"

#include <QFile>
#include <QTest>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>

using platform::DumpStatus;

// Data columns and QFETCH look a type up through its metatype, so DumpStatus needs one declared
// before the tables below use it. The macro has to stand at global scope, which is why it names
// the type in full and comes before the namespace opens.
Q_DECLARE_METATYPE(platform::DumpStatus)

namespace platform {
// QCOMPARE finds this overload by argument-dependent lookup, so it must live in DumpStatus's own
// namespace; elsewhere a mismatch would be reported without the two values.
char* toString(const DumpStatus& status)
{
    // QCOMPARE frees the text with delete[], so it has to be the heap copy QTest::toString makes,
    // not a pointer into a temporary string.
    return QTest::toString(QStringLiteral("outcome %1, kernel error %2").arg(status.outcome).arg(status.kernelError));
}
}  // namespace platform

namespace {

// Shared by message(), which stamps it on each hand-made header by default, and
// readsHandMadeReplies(), which tells the parser to expect it. The number itself is arbitrary, but
// both sides must agree. Recorded datagrams bring their own.
constexpr std::uint32_t sequence = 7;

// A view, not a copy: the QByteArray must outlive the span. A temporary lasts only to the end of
// the full expression that makes it.
std::span<const std::byte> bytesOf(const QByteArray& data)
{
    return std::as_bytes(std::span(data.constData(), static_cast<std::size_t>(data.size())));
}

// Builds one netlink message as it lies in a datagram: header, payload, padding. Because each
// result is padded, messages can be joined with + into a longer datagram.
QByteArray message(std::uint16_t type, std::uint16_t flags, const QByteArray& payload,
                   std::uint32_t messageSequence = sequence)
{
    nlmsghdr header{};
    // The length counts header and payload but not the padding: the 4-byte status of done() gives
    // 16 + 4 = 20.
    header.nlmsg_len = NLMSG_LENGTH(payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = messageSequence;
    QByteArray bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes += payload;
    // Netlink starts each message on a 4-byte boundary. A 5-byte payload would have length 21 but
    // take up 24 bytes, and the next message would start at 24.
    bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
    return bytes;
}

// Builds a socket row. Ports come in host order and are swapped here; addresses come in network
// order, as ipv4() and ipv6() return them. The state is a raw number, so a test can also pass one
// without a MIB name.
QByteArray diagRow(int family, std::uint8_t kernelState, const QByteArray& local,
                   std::uint16_t localPort, const QByteArray& remote, std::uint16_t remotePort,
                   std::uint16_t flags = NLM_F_MULTI)
{
    inet_diag_msg row{};
    row.idiag_family = static_cast<std::uint8_t>(family);
    row.idiag_state = kernelState;
    row.id.idiag_sport = htons(localPort);
    row.id.idiag_dport = htons(remotePort);
    // The address fields hold 16 bytes each. An IPv4 address fills the first 4 and leaves the rest
    // zero from the initialisation above; nothing longer than 16 may be passed.
    std::memcpy(row.id.idiag_src, local.constData(), local.size());
    std::memcpy(row.id.idiag_dst, remote.constData(), remote.size());
    return message(SOCK_DIAG_BY_FAMILY, flags,
                   QByteArray(reinterpret_cast<const char*>(&row), sizeof row));
}

// Gives the 4 address bytes in network order; the text has to be a well-formed dotted quad.
QByteArray ipv4(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return QByteArray(reinterpret_cast<const char*>(&address), sizeof address);
}

QByteArray ipv6(const char* text)
{
    in6_addr address{};
    inet_pton(AF_INET6, text, &address);
    return QByteArray(reinterpret_cast<const char*>(&address), sizeof address);
}

// The message that ends a dump. Its payload is an int: 0 for success, a negative errno for a dump
// that failed on the way.
QByteArray done(int status = 0, std::uint16_t flags = NLM_F_MULTI)
{
    return message(NLMSG_DONE, flags, QByteArray(reinterpret_cast<const char*>(&status), sizeof status));
}

// An NLMSG_ERROR answer carrying `kernelCode` as the kernel writes it (-errno).
QByteArray error(int kernelCode)
{
    nlmsgerr payload{};
    payload.error = kernelCode;
    return message(NLMSG_ERROR, 0, QByteArray(reinterpret_cast<const char*>(&payload), sizeof payload));
}

// One datagram with what the parser must be told about it: the family asked for and the sequence
// number of that request.
struct RecordedDatagram {
    int family;
    std::uint32_t sequence;
    QByteArray bytes;
};

// tests/data/record-inet-diag-dump.py wrote the file; its header describes the layout.
std::vector<RecordedDatagram> readRecording(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty list, which the caller's QVERIFY turns into a failure
    // rather than a replay of nothing.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    std::vector<RecordedDatagram> datagrams;
    qsizetype offset = 0;
    // Each record is three 32-bit numbers (family, sequence, byte count) and then the bytes. With
    // a count of 100, the first datagram fills offsets 12 to 111 and the next record starts at
    // 112. Fewer than 12 bytes left over end the loop.
    while (offset + 12 <= data.size()) {
        std::uint32_t fields[3];
        // Copied out because a record may start at an offset not aligned for a 32-bit read.
        std::memcpy(fields, data.constData() + offset, sizeof fields);
        offset += sizeof fields;
        datagrams.push_back({int(fields[0]), fields[1], data.mid(offset, fields[2])});
        offset += fields[2];
    }
    return datagrams;
}

}  // namespace

class InetDiagTest : public QObject {
    Q_OBJECT

private slots:
    void replaysARecordedDump();
    void readsHandMadeReplies_data();
    void readsHandMadeReplies();
    void namesKernelStatesAsTheMibDoes_data();
    void namesKernelStatesAsTheMibDoes();
};

void InetDiagTest::replaysARecordedDump()
{
    // The folder comes from the environment, so the test has to be started with CORVATCH_TEST_DATA
    // set.
    const auto datagrams =
        readRecording(qEnvironmentVariable("CORVATCH_TEST_DATA") + "/inet-diag-dump.bin");
    QVERIFY(!datagrams.empty());

    // The recording's own sockets: a listener on 127.0.0.1:40001 with one connection from
    // 127.0.0.2:40102 and one from 127.0.0.3:40103 in TIME_WAIT; a dual-stack listener on [::]:40002
    // with one connection between ::ffff:127.0.0.1 ends and one between ::1 ends.
    const QStringList expected{
        "Listen 127.0.0.1:40001 > 0.0.0.0:0",
        "Established 127.0.0.1:40001 > 127.0.0.2:40102",
        "Established 127.0.0.2:40102 > 127.0.0.1:40001",
        "TimeWait 127.0.0.3:40103 > 127.0.0.1:40001",
        "Established 127.0.0.1:40002 > 127.0.0.1:40104",
        "Established 127.0.0.1:40104 > 127.0.0.1:40002",
    };

    // Collects the rows of both families' dumps: the parser appends to what is already there.
    std::vector<TcpRow> rows;
    for (std::size_t index = 0; index < datagrams.size(); ++index) {
        const auto& datagram = datagrams[index];
        // A dump ends where the next datagram has another family or none follows. Families 2, 2,
        // 10 would expect More, Done, Done. This relies on the recording holding one unbroken dump
        // per family.
        const bool lastOfItsDump =
            index + 1 == datagrams.size() || datagrams[index + 1].family != datagram.family;
        const auto status = platform::parseInetDiagReply(bytesOf(datagram.bytes), datagram.sequence,
                                                         datagram.family, rows);
        QCOMPARE(status, DumpStatus{lastOfItsDump ? DumpStatus::Done : DumpStatus::More});
    }
    // The [::] listener and the ::1 connection must be absent, while the mapped connection shows
    // up as two plain IPv4 rows, one for each end.
    QCOMPARE(rowTexts(rows), expected);
}

// Each table row is one datagram with the status and rows it must give. In the failing cases the
// rows read before the fault are still expected.
void InetDiagTest::readsHandMadeReplies_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<DumpStatus>("status");
    QTest::addColumn<QStringList>("rows");

    const QByteArray established =
        diagRow(AF_INET, TCP_ESTABLISHED, ipv4("192.168.1.10"), 443, ipv4("10.0.0.5"), 51000);
    const QByteArray listening =
        diagRow(AF_INET, TCP_LISTEN, ipv4("0.0.0.0"), 22, ipv4("0.0.0.0"), 0);
    const QStringList bothRows{"Established 192.168.1.10:443 > 10.0.0.5:51000",
                               "Listen 0.0.0.0:22 > 0.0.0.0:0"};

    QTest::newRow("rows and DONE in one datagram end the dump")
        << AF_INET << established + listening + done() << DumpStatus{DumpStatus::Done} << bothRows;
    QTest::newRow("rows without DONE leave the dump going on")
        << AF_INET << established + listening << DumpStatus{DumpStatus::More} << bothRows;
    QTest::newRow("IPv6: a row between mapped ends is an IPv4 row, any other is left out")
        << AF_INET6
        << diagRow(AF_INET6, TCP_ESTABLISHED, ipv6("::ffff:192.0.2.7"), 8080, ipv6("::ffff:10.9.8.7"), 60000)
               + diagRow(AF_INET6, TCP_ESTABLISHED, ipv6("::1"), 8080, ipv6("::1"), 60001)
               + diagRow(AF_INET6, TCP_ESTABLISHED, ipv6("::ffff:192.0.2.7"), 8080, ipv6("2001:db8::7"), 60002)
               + diagRow(AF_INET6, TCP_ESTABLISHED, ipv6("::192.0.2.7"), 8080, ipv6("::ffff:10.9.8.7"), 60003)
               + done()
        << DumpStatus{DumpStatus::Done} << QStringList{"Established 192.0.2.7:8080 > 10.9.8.7:60000"};
    // The unknown state must skip its own row only: the listener behind it is still read and the
    // status stays More.
    QTest::newRow("a state the MIB has no name for is left out")
        << AF_INET << diagRow(AF_INET, 13, ipv4("127.0.0.1"), 5000, ipv4("0.0.0.0"), 0) + listening
        << DumpStatus{DumpStatus::More} << QStringList{"Listen 0.0.0.0:22 > 0.0.0.0:0"};

    QTest::newRow("NLMSG_ERROR after rows is the kernel's error, with its code")
        << AF_INET << established + error(-EPERM) << DumpStatus{DumpStatus::KernelError, EPERM}
        << QStringList{bothRows[0]};
    QTest::newRow("NLMSG_ERROR with a positive code gives the same code")
        << AF_INET << error(EINVAL) << DumpStatus{DumpStatus::KernelError, EINVAL} << QStringList{};
    QTest::newRow("DONE carrying a failure code is the kernel's error, with its code")
        << AF_INET << established + done(-ENOBUFS) << DumpStatus{DumpStatus::KernelError, ENOBUFS}
        << QStringList{bothRows[0]};
    QTest::newRow("NLMSG_ERROR without a code (an acknowledgement) fails the dump")
        << AF_INET << established + error(0) << DumpStatus{DumpStatus::Error} << QStringList{bothRows[0]};
    QTest::newRow("NLMSG_ERROR too short for its code fails the dump")
        << AF_INET << message(NLMSG_ERROR, 0, QByteArray(sizeof(nlmsgerr) - 4, '\xfe'))
        << DumpStatus{DumpStatus::Error} << QStringList{};
    // Linux keeps errno values at 4095 or below, so 5000 cannot be a real code and must not be
    // passed on as one.
    QTest::newRow("NLMSG_ERROR with a code beyond any errno fails the dump")
        << AF_INET << error(-5000) << DumpStatus{DumpStatus::Error} << QStringList{};
    // The lowest int has no positive counterpart, so negating it to get an errno would overflow.
    QTest::newRow("DONE with the lowest int fails the dump")
        << AF_INET << done(std::numeric_limits<int>::min()) << DumpStatus{DumpStatus::Error} << QStringList{};
    // The flag sits on the first row only, yet the row after it is still read, and the status is
    // Interrupted although no DONE follows.
    QTest::newRow("DUMP_INTR on a row interrupts the dump")
        << AF_INET
        << diagRow(AF_INET, TCP_ESTABLISHED, ipv4("192.168.1.10"), 443, ipv4("10.0.0.5"), 51000,
                   NLM_F_MULTI | NLM_F_DUMP_INTR)
               + listening
        << DumpStatus{DumpStatus::Interrupted} << bothRows;
    QTest::newRow("DUMP_INTR on DONE interrupts the dump")
        << AF_INET << established + done(0, NLM_F_MULTI | NLM_F_DUMP_INTR)
        << DumpStatus{DumpStatus::Interrupted} << QStringList{bothRows[0]};
    // Apart from its sequence, 8 instead of 7, this is a valid DONE with status 0, so the number
    // alone must cause the failure.
    QTest::newRow("a message of another request's sequence fails the dump")
        << AF_INET << established + message(NLMSG_DONE, NLM_F_MULTI, QByteArray(4, '\0'), sequence + 1)
        << DumpStatus{DumpStatus::Error} << QStringList{bothRows[0]};
    QTest::newRow("a row of the other family fails the dump")
        << AF_INET6 << established << DumpStatus{DumpStatus::Error} << QStringList{};
    QTest::newRow("a message of an unexpected type fails the dump")
        << AF_INET << message(NLMSG_MIN_TYPE, NLM_F_MULTI, QByteArray(4, '\0'))
        << DumpStatus{DumpStatus::Error} << QStringList{};

    QTest::newRow("a datagram cut inside a message header fails the dump")
        << AF_INET << established + listening.left(10) << DumpStatus{DumpStatus::Error} << QStringList{bothRows[0]};
    // The header still promises the full row while 8 bytes of it are gone.
    QTest::newRow("a datagram cut inside a row fails the dump")
        << AF_INET << established + listening.chopped(8) << DumpStatus{DumpStatus::Error} << QStringList{bothRows[0]};
    QByteArray shortLength = listening;
    const std::uint32_t tooShort = sizeof(nlmsghdr) - 4;
    // The length is the first field of nlmsghdr, so this overwrites it with 12, less than the 16
    // bytes of the header itself.
    std::memcpy(shortLength.data(), &tooShort, sizeof tooShort);
    QTest::newRow("a message length shorter than its header fails the dump")
        << AF_INET << established + shortLength << DumpStatus{DumpStatus::Error} << QStringList{bothRows[0]};
    // Here the header's length agrees with the datagram, unlike in the cut ones above; it is the
    // payload that falls 4 bytes short of the struct.
    QTest::newRow("a row too short for inet_diag_msg fails the dump")
        << AF_INET << message(SOCK_DIAG_BY_FAMILY, NLM_F_MULTI, QByteArray(sizeof(inet_diag_msg) - 4, '\0'))
        << DumpStatus{DumpStatus::Error} << QStringList{};
    QTest::newRow("an empty datagram fails the dump")
        << AF_INET << QByteArray() << DumpStatus{DumpStatus::Error} << QStringList{};
}

void InetDiagTest::readsHandMadeReplies()
{
    QFETCH(int, family);
    QFETCH(QByteArray, datagram);
    QFETCH(DumpStatus, status);
    QFETCH(QStringList, rows);

    std::vector<TcpRow> parsed;
    // The status is compared first, then the rows, for failed dumps as well.
    QCOMPARE(platform::parseInetDiagReply(bytesOf(datagram), sequence, family, parsed), status);
    QCOMPARE(rowTexts(parsed), rows);
}

void InetDiagTest::namesKernelStatesAsTheMibDoes_data()
{
    QTest::addColumn<unsigned>("kernelState");
    QTest::addColumn<int>("mibState");  // RFC 4022's tcpConnectionState number; 0 for none

    QTest::newRow("TCP_ESTABLISHED is established(5)") << unsigned(TCP_ESTABLISHED) << 5;
    QTest::newRow("TCP_SYN_SENT is synSent(3)") << unsigned(TCP_SYN_SENT) << 3;
    QTest::newRow("TCP_SYN_RECV is synReceived(4)") << unsigned(TCP_SYN_RECV) << 4;
    QTest::newRow("TCP_FIN_WAIT1 is finWait1(6)") << unsigned(TCP_FIN_WAIT1) << 6;
    QTest::newRow("TCP_FIN_WAIT2 is finWait2(7)") << unsigned(TCP_FIN_WAIT2) << 7;
    QTest::newRow("TCP_TIME_WAIT is timeWait(11)") << unsigned(TCP_TIME_WAIT) << 11;
    QTest::newRow("TCP_CLOSE is closed(1)") << unsigned(TCP_CLOSE) << 1;
    QTest::newRow("TCP_CLOSE_WAIT is closeWait(8)") << unsigned(TCP_CLOSE_WAIT) << 8;
    QTest::newRow("TCP_LAST_ACK is lastAck(9)") << unsigned(TCP_LAST_ACK) << 9;
    QTest::newRow("TCP_LISTEN is listen(2)") << unsigned(TCP_LISTEN) << 2;
    QTest::newRow("TCP_CLOSING is closing(10)") << unsigned(TCP_CLOSING) << 10;
    // Written as numbers because netinet/tcp.h has no names for 12 and 13. State 12 shares its MIB
    // number with TCP_SYN_RECV.
    QTest::newRow("TCP_NEW_SYN_RECV (12) is synReceived(4)") << 12u << 4;
    QTest::newRow("TCP_BOUND_INACTIVE (13) has no MIB state") << 13u << 0;
    QTest::newRow("0 has no MIB state") << 0u << 0;
}

void InetDiagTest::namesKernelStatesAsTheMibDoes()
{
    QFETCH(unsigned, kernelState);
    QFETCH(int, mibState);

    const auto state = platform::tcpStateFromKernel(kernelState);
    // MIB numbers start at 1, so 0 is free to stand for an empty result.
    QCOMPARE(state ? int(*state) : 0, mibState);
}

// No application object is created: the parser is called directly on bytes in memory and needs no
// event loop.
QTEST_APPLESS_MAIN(InetDiagTest)
#include "tst_inetdiag.moc"
