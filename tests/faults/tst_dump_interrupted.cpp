// The table layer at its sockets: the kernel's real dump replies, with NLM_F_DUMP_INTR set on the
// replies the test chooses (the kernel sets it when its table changes in the middle of a dump),
// the request for both families failed in the ways the test chooses, and netlink sockets
// refused. The table read must come out whole every time, never half of one dump and half of the
// next. Runs in a private network namespace: the table holds only the test's own connections.

#include "support/IsolatedNetwork.h"
#include "platform/TcpTable.h"

#include <QTest>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

// Which dump requests (counted from 1 in the order sent) get their replies marked interrupted.
std::set<int> interruptedRequests;
int requestsSent = 0;
bool refuseNetlink = false;

// How every request for both families at once fails.
enum class BothFamiliesFault {
    None,
    // It goes out with a type the kernel does not know, so the kernel answers it with EINVAL as a
    // kernel without that request would.
    UnknownRequest,
    // Its first reply datagram is replaced by the kernel's answer ENOBUFS.
    KernelOutOfBuffers,
    // Its first reply datagram comes cut short.
    ReplyCutShort,
};
BothFamiliesFault bothFamiliesFault = BothFamiliesFault::None;
// The request for both families most recently sent, while no reply to it has been received.
std::optional<nlmsghdr> bothFamiliesRequestUnanswered;

bool isNetlink(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
        && address.ss_family == AF_NETLINK;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// These stand in for the C library's calls made by the table layer of this executable.
extern "C" {

int socket(int domain, int type, int protocol)
{
    static const auto real = next<int (*)(int, int, int)>("socket");
    if (refuseNetlink && domain == AF_NETLINK) {
        errno = EACCES;
        return -1;
    }
    return real(domain, type, protocol);
}

ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t toLength)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    if (length < sizeof(nlmsghdr) || !isNetlink(fd))
        return real(fd, buffer, length, flags, to, toLength);
    ++requestsSent;
    std::vector<char> request(static_cast<const char*>(buffer), static_cast<const char*>(buffer) + length);
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    bothFamiliesRequestUnanswered.reset();
    if (header->nlmsg_type == TCPDIAG_GETSOCK) {
        bothFamiliesRequestUnanswered = *header;
        if (bothFamiliesFault == BothFamiliesFault::UnknownRequest)
            header->nlmsg_type = 0x7f;
    }
    return real(fd, request.data(), length, flags, to, toLength);
}

ssize_t recvmsg(int fd, msghdr* message, int flags)
{
    static const auto real = next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    const ssize_t received = real(fd, message, flags);
    if (received <= 0 || !isNetlink(fd))
        return received;
    auto* bytes = static_cast<char*>(message->msg_iov[0].iov_base);
    const auto request = std::exchange(bothFamiliesRequestUnanswered, std::nullopt);
    if (request && bothFamiliesFault == BothFamiliesFault::ReplyCutShort) {
        message->msg_flags |= MSG_TRUNC;
        return received;
    }
    if (request && bothFamiliesFault == BothFamiliesFault::KernelOutOfBuffers) {
        nlmsghdr header{};
        header.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
        header.nlmsg_type = NLMSG_ERROR;
        header.nlmsg_seq = request->nlmsg_seq;
        nlmsgerr answer{};
        answer.error = -ENOBUFS;
        answer.msg = *request;
        std::memcpy(bytes, &header, sizeof header);
        std::memcpy(bytes + NLMSG_HDRLEN, &answer, sizeof answer);
        return ssize_t(header.nlmsg_len);
    }
    if (!interruptedRequests.contains(requestsSent))
        return received;
    int left = int(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(bytes); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left))
        header->nlmsg_flags |= NLM_F_DUMP_INTR;
    return received;
}

}  // extern "C"

Q_DECLARE_METATYPE(std::set<int>)
Q_DECLARE_METATYPE(BothFamiliesFault)

class DumpInterruptedTest : public QObject {
    Q_OBJECT

    std::vector<int> sockets;

    int keep(int fd)
    {
        sockets.push_back(fd);
        return fd;
    }

private slots:
    void initTestCase()
    {
        if (!inIsolatedNetwork())
            QSKIP("reads the kernel's whole TCP table: only in a private network namespace");
        // Rows in both dumps: an IPv4 client (AF_INET dump) connected to a dual-stack listener,
        // whose accepted end is an AF_INET6 socket with IPv4-mapped addresses.
        const int listener = keep(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int off = 0;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        socklen_t length = sizeof any;
        QVERIFY(bind(listener, reinterpret_cast<sockaddr*>(&any), length) == 0);
        QVERIFY(listen(listener, 16) == 0);
        QVERIFY(getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length) == 0);
        for (int i = 0; i < 3; ++i) {
            const int client = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = any.sin6_port;
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QVERIFY(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0);
            QVERIFY(keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0);
        }
    }

    void cleanupTestCase()
    {
        for (const int fd : sockets)
            close(fd);
    }

    void theReadIsWholeWhateverDumpIsInterrupted_data()
    {
        QTest::addColumn<BothFamiliesFault>("fault");
        QTest::addColumn<std::set<int>>("interrupted");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("netlinkGivesTable");
        QTest::addColumn<int>("requestsOfTheNextRead");
        using enum BothFamiliesFault;
        QTest::newRow("one request lists both families") << None << std::set<int>{} << 1 << true << 1;
        QTest::newRow("interrupted once: asked again, and whole") << None << std::set<int>{1} << 2 << true << 1;
        QTest::newRow("interrupted twice running, then whole") << None << std::set<int>{1, 2} << 3 << true << 1;
        QTest::newRow("interrupted five times running: netlink gives up, /proc answers")
            << None << std::set<int>{1, 2, 3, 4, 5} << 5 << false << 1;
        QTest::newRow("a kernel not knowing the request for both families is asked family by family from then on")
            << UnknownRequest << std::set<int>{} << 3 << true << 2;
        QTest::newRow("family by family, IPv4 dump interrupted: both families dumped again")
            << UnknownRequest << std::set<int>{2} << 4 << true << 2;
        QTest::newRow("family by family, IPv6 dump interrupted after a whole IPv4 dump: no row twice")
            << UnknownRequest << std::set<int>{3} << 5 << true << 2;
        QTest::newRow("family by family, interrupted five times running: /proc answers")
            << UnknownRequest << std::set<int>{2, 3, 4, 5, 6} << 6 << false << 2;
        QTest::newRow("a kernel out of buffers for the request for both families: family by family for that read only")
            << KernelOutOfBuffers << std::set<int>{} << 3 << true << 3;
        QTest::newRow("a reply cut short to the request for both families: family by family for that read only")
            << ReplyCutShort << std::set<int>{} << 3 << true << 3;
    }

    // Each row reads with a reader of its own, twice: the second read shows what the reader kept
    // from the first.
    void theReadIsWholeWhateverDumpIsInterrupted()
    {
        QFETCH(BothFamiliesFault, fault);
        QFETCH(std::set<int>, interrupted);
        QFETCH(int, requests);
        QFETCH(bool, netlinkGivesTable);
        QFETCH(int, requestsOfTheNextRead);
        const platform::TcpTableQuery query;
        const auto whole = platform::readTcpTableProc(query);
        QVERIFY(whole);
        QCOMPARE(whole->size(), std::size_t(6));

        bothFamiliesFault = fault;
        platform::TcpTableReader reader;
        interruptedRequests = interrupted;
        requestsSent = 0;
        const auto netlink = reader.readNetlink(query);
        QCOMPARE(requestsSent, requests);
        QCOMPARE(netlink.has_value(), netlinkGivesTable);
        if (netlink)
            QVERIFY(*netlink == *whole);

        interruptedRequests.clear();
        requestsSent = 0;
        const auto next = reader.read(query);
        bothFamiliesFault = BothFamiliesFault::None;
        QCOMPARE(requestsSent, requestsOfTheNextRead);
        QVERIFY(next);
        QVERIFY(*next == *whole);
    }

    void anInterruptedReadFallsBackToProc()
    {
        const platform::TcpTableQuery query;
        platform::TcpTableReader reader;
        interruptedRequests = {1, 2, 3, 4, 5};
        requestsSent = 0;
        const auto table = reader.read(query);
        interruptedRequests.clear();
        QVERIFY(table);
        QVERIFY(*table == *platform::readTcpTableProc(query));
    }

    void aRefusedNetlinkSocketFallsBackToProc()
    {
        const platform::TcpTableQuery query;
        platform::TcpTableReader reader;
        refuseNetlink = true;
        const auto netlink = reader.readNetlink(query);
        const auto table = reader.read(query);
        refuseNetlink = false;
        QVERIFY(!netlink);
        QVERIFY(table);
        QVERIFY(*table == *platform::readTcpTableProc(query));
        QCOMPARE(table->size(), std::size_t(6));
    }
};

QTEST_GUILESS_MAIN(DumpInterruptedTest)
#include "tst_dump_interrupted.moc"
