/*
 * Opens netlink sockets and carries out a dump over one: runDump() builds a single request, sends
 * it, then receives datagrams one at a time and passes each to the caller's parse callback. The
 * callback's status steers the loop: More fetches another datagram, anything else ends the dump
 * and is returned. receiveFromKernel() checks size and sender before the callback sees a byte.
 */
#include "platform/NetlinkDump.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace platform {

namespace {

// The kernel fills dump datagrams up to 32 KiB at most; twice that leaves room to spare.
constexpr std::size_t receiveBufferSize = 64 * 1024;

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
        // MSG_TRUNC means the datagram was larger than the buffer and its tail is lost, so the
        // part that did arrive is refused as well.
        if (received <= 0 || (message.msg_flags & MSG_TRUNC))
            return std::nullopt;
        if (message.msg_namelen != sizeof sender || sender.nl_pid != 0)
            return std::nullopt;
        return static_cast<std::size_t>(received);
    }
}

}  // namespace

void NetlinkSocketCloser::operator()(mnl_socket* socket) const
{
    mnl_socket_close(socket);
}

NetlinkSocket openNetlinkSocket(int protocol)
{
    NetlinkSocket socket(mnl_socket_open(protocol));
    if (socket && mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        socket.reset();
    return socket;
}

DumpStatus runDump(mnl_socket* socket, std::uint16_t type, std::uint32_t sequence,
                   std::span<const std::byte> fixedHeader, NetlinkAttribute attribute,
                   absl::FunctionRef<DumpStatus(std::span<const std::byte>)> parse)
{
    // Room for the padded parts: a 10-byte fixed header and a 5-byte payload take 16 + 12 + 4 + 8
    // = 40 bytes. With an empty payload the attribute's share goes unsent, since nlmsg_len counts
    // only what was put in.
    std::vector<char> request(MNL_NLMSG_HDRLEN + MNL_ALIGN(fixedHeader.size()) + MNL_ATTR_HDRLEN
                              + MNL_ALIGN(attribute.payload.size()));
    nlmsghdr* header = mnl_nlmsg_put_header(request.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = sequence;
    std::memcpy(mnl_nlmsg_put_extra_header(header, fixedHeader.size()), fixedHeader.data(),
                fixedHeader.size());
    if (!attribute.payload.empty())
        mnl_attr_put(header, attribute.type, attribute.payload.size(), attribute.payload.data());

    if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0)
        return DumpStatus::Error;

    std::vector<std::byte> buffer(receiveBufferSize);
    for (;;) {
        const auto received = receiveFromKernel(socket, buffer);
        if (!received)
            return DumpStatus::Error;
        // The span points into a buffer that the next receive overwrites, so parse must copy
        // whatever it wants to keep.
        const auto status = parse(std::span<const std::byte>(buffer).first(*received));
        if (status.outcome != DumpStatus::More)
            return status;
    }
}

}  // namespace platform
