#pragma once

#include "logic/TcpRow.h"

#include <string_view>
#include <vector>

namespace platform {

// Parses the text of /proc/net/tcp (ipv6 = false) or /proc/net/tcp6 (ipv6 = true), appending its
// rows; tcp6 rows are kept only when both addresses are IPv4-mapped. Lines that do not parse are
// skipped. Pure: no file is touched.
void parseProcNetTcp(std::string_view text, bool ipv6, std::vector<TcpRow>& rows);

}  // namespace platform
