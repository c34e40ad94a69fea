#pragma once

// The name side of the benchmark: the names its upstream nameserver gives the farm's clients,
// local resolvers (dnsmasq, unbound) started beside the program in the benchmark's own
// namespaces, the system's resolver files covered for a while, and the C library's own names
// for a list of addresses, from a plain pool of getnameinfo threads.

#include "logic/TcpRow.h"
#include "support/Processes.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// The name the benchmark's upstream nameserver gives every client address.
std::optional<std::string> clientName(const Ipv4Address& address);

// The farm's client `index`, counted from 127.0.0.2 up, and back.
Ipv4Address farmClient(long index);
long farmClientIndex(const Ipv4Address& address);

// The clients of a farm of `clients` that the upstream never answers: `silent` of them, spread
// evenly (every fifth for 600 of 3,000).
std::function<bool(const Ipv4Address&)> silentClients(long clients, long silent);

// A file of the system covered by one with `content`, bind-mounted over it in this process's own
// mount namespace for as long as this lives.
class CoveredFile {
public:
    CoveredFile(const std::string& path, const std::string& content);
    ~CoveredFile();
    CoveredFile(const CoveredFile&) = delete;
    CoveredFile& operator=(const CoveredFile&) = delete;

private:
    std::string path_;
    std::string copy_;
};

// A local resolver at its defaults, listening on port 53 of `listenAddress` (127.0.0.1 or ::1),
// run in the foreground with a configuration of the benchmark's own and killed with this object:
// dnsmasq or unbound forwarding to the upstream on `upstream`, or dnsmasq answering from a hosts
// file of its own with no upstream at all. Ready once it answers a query.
class LocalResolver {
public:
    enum class Kind { DnsmasqForwarding, UnboundForwarding, DnsmasqHosts };

    static std::string name(Kind kind);

    // `unbound` is the unbound program to run; `hostsLines` are the hosts file dnsmasq answers
    // from, for DnsmasqHosts.
    LocalResolver(Kind kind, const std::string& listenAddress, const std::string& upstream, const std::string& unbound,
                  const std::string& hostsLines = {});
    ~LocalResolver();
    LocalResolver(const LocalResolver&) = delete;
    LocalResolver& operator=(const LocalResolver&) = delete;

private:
    std::string folder_;
    Child child_;
};

// True once something on port 53 of `address` answers a reverse query for 127.0.0.1, within
// `patience`.
bool answersQueries(const std::string& address, Clock::duration patience);

// What the C library gives each address through getnameinfo(NI_NAMEREQD), asked from a pool of
// `threads` threads that take the addresses in turn: the names the system gives, and the time
// the old design took for them.
struct SystemNames {
    std::vector<std::optional<std::string>> names;  // in the order of the addresses
    double milliseconds = 0;
    int named() const;
};
SystemNames systemNames(const std::vector<Ipv4Address>& addresses, int threads = 64);

}  // namespace bench
