// One datagram of a sock_diag dump reply, as the kernel (or anyone able to send to the socket)
// might deliver it, for either family or for the request that lists both at once. The first input
// byte picks the family (bit 0) and the both-families request (bit 1), the next four the sequence
// the reply must carry; the rest is the datagram.

#include "platform/InetDiag.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const int family = data[0] & 1 ? AF_INET6 : AF_INET;
    std::uint32_t sequence;
    std::memcpy(&sequence, data + 1, sizeof sequence);
    const auto datagram = std::as_bytes(std::span(data + 5, size - 5));

    const bool bothFamilies = data[0] & 2;
    std::vector<TcpRow> rows{TcpRow{TcpState::Listen, {1, 2, 3, 4}, 1, {5, 6, 7, 8}, 2}};
    std::vector<TcpRow> mappedRows;
    const auto status = bothFamilies
        ? platform::parseBothFamiliesReply(datagram, sequence, rows, mappedRows)
        : platform::parseInetDiagReply(datagram, sequence, family, rows);
    // A kernel error always carries an errno value, and nothing else does.
    const bool kernelError = status.outcome == platform::DumpStatus::KernelError;
    if (kernelError != (status.kernelError != 0) || status.kernelError < 0 || status.kernelError > 4095)
        std::abort();
    // Rows are only ever appended, each one a TCP MIB state, at most one per 16-byte header.
    if (rows.front() != TcpRow{TcpState::Listen, {1, 2, 3, 4}, 1, {5, 6, 7, 8}, 2})
        std::abort();
    if (rows.size() - 1 + mappedRows.size() > datagram.size() / 16)
        std::abort();
    rows.insert(rows.end(), mappedRows.begin(), mappedRows.end());
    for (const TcpRow& row : rows) {
        const auto state = static_cast<int>(row.state);
        if (state < 1 || state > 12)
            std::abort();
    }
    return 0;
}
