#pragma once

// A netlink dump as a client runs it: one request, then reply datagrams read and checked until
// the kernel says the dump is over. What the messages hold is the caller's business.

#include <absl/functional/function_ref.h>

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

struct mnl_socket;

namespace platform {

// How one datagram of a dump reply ended.
struct DumpStatus {
    enum Outcome {
        More,         // messages taken; the dump goes on in the next datagram
        Done,         // NLMSG_DONE seen: the dump is complete
        Interrupted,  // the kernel's table changed mid-dump (NLM_F_DUMP_INTR): start again
        KernelError,  // the kernel answered with an error: NLMSG_ERROR, or NLMSG_DONE with a failure
        Error,        // a truncated or malformed message, a wrong sequence or sender, a failed
                      // send or receive
    };

    Outcome outcome = Error;
    // For KernelError, the kernel's error code as a positive errno value (EINVAL, EPERM…), which
    // libmnl would leave in errno; 0 otherwise.
    int kernelError = 0;

    DumpStatus(Outcome outcome = Error, int kernelError = 0)
        : outcome(outcome), kernelError(kernelError) {}
    friend bool operator==(const DumpStatus&, const DumpStatus&) = default;
};

// The datagram comes from a byte buffer of any alignment, so every structure is copied out
// rather than cast in place. `bytes` must hold at least sizeof(Struct).
template <typename Struct>
Struct copyOut(std::span<const std::byte> bytes)
{
    Struct value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// The positive errno value of a code the kernel sent as -errno (or, from some subsystems, +errno);
// nothing for 0 or a number beyond the kernel's largest error code (MAX_ERRNO, 4095).
inline std::optional<int> kernelErrorCode(std::int32_t code)
{
    constexpr std::int32_t largestErrorCode = 4095;
    if (code == 0 || code < -largestErrorCode || code > largestErrorCode)
        return std::nullopt;
    return code < 0 ? -code : code;
}

// Walks the messages of one reply datagram of the dump numbered `sequence`, handing the payload
// of each message of `messageType` to `take`, which answers false for a payload that does not
// belong in this reply. An NLMSG_ERROR carrying an error code, or a negative status in NLMSG_DONE,
// makes the datagram KernelError with that code; any other type but NLMSG_NOOP, a message cut
// short, another sequence or an NLMSG_ERROR without a code makes it Error. Pure: no socket is
// touched, so tests and fuzzers feed it bytes.
template <typename Take>
DumpStatus walkDumpReply(std::span<const std::byte> datagram, std::uint32_t sequence,
                         std::uint16_t messageType, Take take)
{
    if (datagram.empty())
        return DumpStatus::Error;

    // The kernel flags every message after the table changed, DONE included; like iproute2 the
    // flag is remembered and the datagram still read to its end, so a malformed one stays Error.
    bool interrupted = false;
    std::size_t offset = 0;
    while (offset < datagram.size()) {
        const auto remaining = datagram.subspan(offset);
        if (remaining.size() < sizeof(nlmsghdr))
            return DumpStatus::Error;
        const auto header = copyOut<nlmsghdr>(remaining);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > remaining.size())
            return DumpStatus::Error;
        if (header.nlmsg_seq != sequence)
            return DumpStatus::Error;
        if (header.nlmsg_flags & NLM_F_DUMP_INTR)
            interrupted = true;
        const auto payload = remaining.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);

        if (header.nlmsg_type == NLMSG_ERROR) {
            // An error code of zero is an acknowledgement, which a dump request does not ask for.
            if (payload.size() < sizeof(nlmsgerr))
                return DumpStatus::Error;
            const auto code = kernelErrorCode(copyOut<nlmsgerr>(payload).error);
            if (!code)
                return DumpStatus::Error;
            return {DumpStatus::KernelError, *code};
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            // The kernel ends a dump with its status code; a negative one means the dump failed.
            if (payload.size() >= sizeof(int)) {
                const auto status = copyOut<std::int32_t>(payload);
                if (status < 0) {
                    const auto code = kernelErrorCode(status);
                    return code ? DumpStatus{DumpStatus::KernelError, *code} : DumpStatus::Error;
                }
            }
            return interrupted ? DumpStatus::Interrupted : DumpStatus::Done;
        }
        if (header.nlmsg_type == messageType) {
            if (!take(payload))
                return DumpStatus::Error;
        } else if (header.nlmsg_type != NLMSG_NOOP) {
            return DumpStatus::Error;
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return interrupted ? DumpStatus::Interrupted : DumpStatus::More;
}

struct NetlinkSocketCloser {
    void operator()(mnl_socket* socket) const;
};
using NetlinkSocket = std::unique_ptr<mnl_socket, NetlinkSocketCloser>;

// A netlink socket of `protocol` (NETLINK_SOCK_DIAG, …) bound to a port the kernel picks; empty
// when the socket cannot be made or bound (errno tells why).
NetlinkSocket openNetlinkSocket(int protocol);

// One attribute after a request's fixed header; an empty payload adds none.
struct NetlinkAttribute {
    std::uint16_t type = 0;
    std::span<const std::byte> payload;
};

// Sends the dump request `type` numbered `sequence`, made of the protocol's fixed header
// `fixedHeader` and `attribute`, then hands each reply datagram to `parse` until it answers
// anything but More, and returns that answer. Error when the request cannot be sent or a reply
// cannot be received, comes cut short, or comes from anyone but the kernel.
DumpStatus runDump(mnl_socket* socket, std::uint16_t type, std::uint32_t sequence,
                   std::span<const std::byte> fixedHeader, NetlinkAttribute attribute,
                   absl::FunctionRef<DumpStatus(std::span<const std::byte>)> parse);

}  // namespace platform
