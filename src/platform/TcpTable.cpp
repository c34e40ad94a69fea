#include "platform/TcpTable.h"

#include "platform/InetDiag.h"
#include "platform/ProcNetTcp.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace platform {

namespace {

// A table changing faster than it can be dumped this many times running is not worth chasing.
constexpr int dumpAttempts = 5;

// The kernel fills dump datagrams up to 32 KiB at most; twice that leaves room to spare.
constexpr std::size_t receiveBufferSize = 64 * 1024;

// Bits 1 to 12 of linux/tcp_states.h. TCP_BOUND_INACTIVE (13) is left out: a bound socket that
// never listened nor connected is no connection, and /proc/net/tcp does not list it either.
constexpr std::uint32_t allConnectionStates = 0x1ffe;

struct MnlSocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, MnlSocketCloser>;

bool hasWatchedPort(const TcpRow& row, const std::vector<std::uint16_t>& ports)
{
    return std::ranges::find(ports, row.localPort) != ports.end()
           || std::ranges::find(ports, row.remotePort) != ports.end();
}

void keepWatchedPorts(std::vector<TcpRow>& rows, const std::vector<std::uint16_t>& ports)
{
    std::erase_if(rows, [&](const TcpRow& row) { return !hasWatchedPort(row, ports); });
}

// One datagram from the kernel, or nothing on failure. mnl_socket_recvfrom() hides the sender's
// address, and a datagram any other process sent to this port must not pass for the kernel's.
std::optional<std::size_t> receiveFromKernel(mnl_socket* socket, std::span<std::byte> buffer)
{
    for (;;) {
        sockaddr_nl sender{};
        iovec vector{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        const auto received = recvmsg(mnl_socket_get_fd(socket), &message, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0 || (message.msg_flags & MSG_TRUNC))
            return std::nullopt;
        if (message.msg_namelen != sizeof sender || sender.nl_pid != 0)
            return std::nullopt;
        return static_cast<std::size_t>(received);
    }
}

// Sends one dump request, its fixed part `fixed` followed by the port bytecode, and hands every
// reply datagram to `parse` until the dump is over: Done, Interrupted or Error.
template <typename FixedRequest, typename Parse>
DumpStatus runDump(mnl_socket* socket, std::uint16_t type, std::uint32_t sequence,
                   const FixedRequest& fixed, std::span<const std::byte> bytecode, Parse parse)
{
    std::vector<char> request(MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(FixedRequest)) + MNL_ATTR_HDRLEN
                              + MNL_ALIGN(bytecode.size()));
    nlmsghdr* header = mnl_nlmsg_put_header(request.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = sequence;
    std::memcpy(mnl_nlmsg_put_extra_header(header, sizeof(FixedRequest)), &fixed, sizeof(FixedRequest));
    if (!bytecode.empty())
        mnl_attr_put(header, INET_DIAG_REQ_BYTECODE, bytecode.size(), bytecode.data());

    if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0)
        return DumpStatus::Error;

    std::vector<std::byte> buffer(receiveBufferSize);
    for (;;) {
        const auto received = receiveFromKernel(socket, buffer);
        if (!received)
            return DumpStatus::Error;
        const auto status = parse(std::span<const std::byte>(buffer).first(*received));
        if (status != DumpStatus::More)
            return status;
    }
}

// Asks for one family's TCP sockets and reads the whole reply.
DumpStatus dumpFamily(mnl_socket* socket, int family, std::uint32_t sequence, std::uint32_t states,
                      std::span<const std::byte> bytecode, std::vector<TcpRow>& rows)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = states;
    return runDump(socket, SOCK_DIAG_BY_FAMILY, sequence, request, bytecode,
                   [&](std::span<const std::byte> datagram) {
                       return parseInetDiagReply(datagram, sequence, family, rows);
                   });
}

// Asks for the TCP sockets of both families in one request and reads the whole reply. The
// kernel answers this older request from a single walk of its socket table, where a request per
// family walks it once for each; on a table of 100,000 sockets that saves a third of the read.
DumpStatus dumpBothFamilies(mnl_socket* socket, std::uint32_t sequence, std::uint32_t states,
                            std::span<const std::byte> bytecode, std::vector<TcpRow>& rows)
{
    inet_diag_req request{};
    // The kernel ignores the family of this request and lists every family it holds.
    request.idiag_family = AF_INET;
    request.idiag_states = states;
    std::vector<TcpRow> mappedRows;
    const auto status = runDump(socket, TCPDIAG_GETSOCK, sequence, request, bytecode,
                                [&](std::span<const std::byte> datagram) {
                                    return parseBothFamiliesReply(datagram, sequence, rows, mappedRows);
                                });
    if (status == DumpStatus::Done)
        rows.insert(rows.end(), mappedRows.begin(), mappedRows.end());
    return status;
}

// The whole table, asked for both families at once or one family after the other; nothing when
// netlink fails, or when the table changes under every attempt. `refused` tells the kernel
// answered a request with an error.
std::optional<std::vector<TcpRow>> dumpTable(bool perFamily, std::uint32_t states,
                                             std::span<const std::byte> bytecode, bool& refused)
{
    refused = false;
    std::uint32_t sequence = 0;
    for (int attempt = 0; attempt < dumpAttempts; ++attempt) {
        // A fresh socket for each attempt, so no datagram left from an interrupted dump is read.
        const NetlinkSocket socket(mnl_socket_open(NETLINK_SOCK_DIAG));
        if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
            return std::nullopt;

        std::vector<TcpRow> rows;
        auto status = DumpStatus::Done;
        if (perFamily) {
            for (const int family : {AF_INET, AF_INET6}) {
                status = dumpFamily(socket.get(), family, ++sequence, states, bytecode, rows);
                if (status != DumpStatus::Done)
                    break;
            }
        } else {
            status = dumpBothFamilies(socket.get(), ++sequence, states, bytecode, rows);
        }
        if (status == DumpStatus::Error) {
            refused = true;
            return std::nullopt;
        }
        if (status == DumpStatus::Done)
            return rows;
    }
    return std::nullopt;
}

std::optional<std::string> readWholeFile(const char* path)
{
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    std::string text;
    char chunk[16 * 1024];
    for (;;) {
        const auto count = read(descriptor, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            close(descriptor);
            if (count < 0)
                return std::nullopt;
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace

std::optional<std::vector<TcpRow>> readTcpTable(const TcpTableQuery& query)
{
    if (auto rows = readTcpTableNetlink(query))
        return rows;
    return readTcpTableProc(query);
}

std::optional<std::vector<TcpRow>> readTcpTableNetlink(const TcpTableQuery& query)
{
    std::vector<std::byte> bytecode;
    bool filterHere = false;
    if (query.ports) {
        bytecode = portFilterBytecode(*query.ports);
        filterHere = bytecode.empty();
    }
    const std::uint32_t states = query.establishedOnly ? 1u << TCP_ESTABLISHED : allConnectionStates;

    // A kernel that refuses the older request for both families is asked family by family, on
    // this read and every later one.
    static std::atomic<bool> askPerFamily{false};
    bool refused = false;
    std::optional<std::vector<TcpRow>> rows;
    if (!askPerFamily.load()) {
        rows = dumpTable(false, states, bytecode, refused);
        if (refused)
            askPerFamily.store(true);
    }
    if (askPerFamily.load() && !rows)
        rows = dumpTable(true, states, bytecode, refused);
    if (rows && filterHere)
        keepWatchedPorts(*rows, *query.ports);
    return rows;
}

std::optional<std::vector<TcpRow>> readTcpTableProc(const TcpTableQuery& query)
{
    const auto ipv4Text = readWholeFile("/proc/net/tcp");
    if (!ipv4Text)
        return std::nullopt;
    std::vector<TcpRow> rows;
    parseProcNetTcp(*ipv4Text, false, rows);
    // A kernel built without IPv6 has no tcp6 file, and then no dual-stack connections either.
    if (const auto ipv6Text = readWholeFile("/proc/net/tcp6"))
        parseProcNetTcp(*ipv6Text, true, rows);

    if (query.establishedOnly)
        std::erase_if(rows, [](const TcpRow& row) { return row.state != TcpState::Established; });
    if (query.ports)
        keepWatchedPorts(rows, *query.ports);
    return rows;
}

}  // namespace platform
