#pragma once

#include "logic/TcpRow.h"

#include <optional>
#include <string>

namespace platform {

// The host's official name for an IPv4 address by reverse lookup through the system resolver,
// or nothing when no name can be found. Blocks until the resolver answers; safe on any thread.
std::optional<std::string> lookupHostName(const Ipv4Address& address);

}  // namespace platform
