// The table layer at its sockets: the kernel's real dump replies, with NLM_F_DUMP_INTR set on the
// replies the test chooses (the kernel sets it when its table changes in the middle of a dump),
// and netlink sockets refused. The table read must come out whole every time, never half of one
// dump and half of the next. Runs in a private network namespace: the table holds only the
// test's own connections.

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
#include <set>
#include <vector>

namespace {

// Which dump requests (counted from 1 in the order sent) get their replies marked interrupted.
std::set<int> interruptedRequests;
int requestsSent = 0;
bool refuseNetlink = false;
// When set, a request for both families at once goes out with a type the kernel does not know,
// so the kernel answers it with an error as a kernel without that request would.
bool refuseBothFamiliesRequest = false;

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
    if (refuseBothFamiliesRequest && header->nlmsg_type == TCPDIAG_GETSOCK)
        header->nlmsg_type = 0x7f;
    return real(fd, request.data(), length, flags, to, toLength);
}

ssize_t recvmsg(int fd, msghdr* message, int flags)
{
    static const auto real = next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    const ssize_t received = real(fd, message, flags);
    if (received <= 0 || !interruptedRequests.contains(requestsSent) || !isNetlink(fd))
        return received;
    auto* bytes = static_cast<char*>(message->msg_iov[0].iov_base);
    int left = int(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(bytes); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left))
        header->nlmsg_flags |= NLM_F_DUMP_INTR;
    return received;
}

}  // extern "C"

Q_DECLARE_METATYPE(std::set<int>)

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

    // In row order: the table layer remembers for the rest of the process that the kernel refused
    // the request for both families, and asks family by family from then on.
    void theReadIsWholeWhateverDumpIsInterrupted_data()
    {
        QTest::addColumn<bool>("kernelRefusesBothFamilies");
        QTest::addColumn<std::set<int>>("interrupted");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("netlinkGivesTable");
        QTest::newRow("one request lists both families") << false << std::set<int>{} << 1 << true;
        QTest::newRow("interrupted once: asked again, and whole") << false << std::set<int>{1} << 2 << true;
        QTest::newRow("interrupted twice running, then whole") << false << std::set<int>{1, 2} << 3 << true;
        QTest::newRow("interrupted five times running: netlink gives up, /proc answers")
            << false << std::set<int>{1, 2, 3, 4, 5} << 5 << false;
        QTest::newRow("a kernel refusing the request for both families is asked family by family")
            << true << std::set<int>{} << 3 << true;
        QTest::newRow("family by family, IPv4 dump interrupted: both families dumped again")
            << true << std::set<int>{1} << 3 << true;
        QTest::newRow("family by family, IPv6 dump interrupted after a whole IPv4 dump: no row twice")
            << true << std::set<int>{2} << 4 << true;
        QTest::newRow("family by family, interrupted five times running: /proc answers")
            << true << std::set<int>{1, 2, 3, 4, 5} << 5 << false;
    }

    void theReadIsWholeWhateverDumpIsInterrupted()
    {
        QFETCH(bool, kernelRefusesBothFamilies);
        QFETCH(std::set<int>, interrupted);
        QFETCH(int, requests);
        refuseBothFamiliesRequest = kernelRefusesBothFamilies;
        QFETCH(bool, netlinkGivesTable);
        const platform::TcpTableQuery query;
        const auto whole = platform::readTcpTableProc(query);
        QVERIFY(whole);
        QCOMPARE(whole->size(), std::size_t(6));

        interruptedRequests = interrupted;
        requestsSent = 0;
        const auto netlink = platform::readTcpTableNetlink(query);
        QCOMPARE(requestsSent, requests);
        QCOMPARE(netlink.has_value(), netlinkGivesTable);
        if (netlink)
            QVERIFY(*netlink == *whole);

        requestsSent = 0;
        const auto table = platform::readTcpTable(query);
        interruptedRequests.clear();
        QVERIFY(table);
        QVERIFY(*table == *whole);
    }

    void aRefusedNetlinkSocketFallsBackToProc()
    {
        const platform::TcpTableQuery query;
        refuseNetlink = true;
        const auto netlink = platform::readTcpTableNetlink(query);
        const auto table = platform::readTcpTable(query);
        refuseNetlink = false;
        QVERIFY(!netlink);
        QVERIFY(table);
        QVERIFY(*table == *platform::readTcpTableProc(query));
        QCOMPARE(table->size(), std::size_t(6));
    }
};

QTEST_GUILESS_MAIN(DumpInterruptedTest)
#include "tst_dump_interrupted.moc"
