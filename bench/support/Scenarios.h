#pragma once

// The benchmark's scenarios, one file each under bench/scenarios, and the options they read.

#include "support/Figures.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Options {
    long rows = 0;
    bool configured = false;
    bool memory = false;
    bool startup = false;
    bool judge = true;
    std::string farm;
    long lookupConnections = 0;  // --lookups: connections, from lookupClients addresses
    long lookupClients = 0;
    long silentClients = 0;      // --silent-nameserver: new addresses
    long busyClients = 0;        // --busy-server: new addresses, of which busySilent never answered
    long busySilent = 0;
    bool resolverCost = false;   // --resolver-cost
    std::vector<long> portListSizes;  // --port-list: items in the watched-port list
    std::vector<std::string> resolverSetUps;  // --resolver-set-up: local resolvers and nameserver lists
    long setUpAddresses = 3000;  // --addresses: new addresses in each of those set-ups
    std::string unbound;         // --unbound: the unbound program, when it is not on the search path
    long hostsFileLines = 0;     // --long-hosts-file: lines of the hosts file
};

// Needs a private network namespace with loopback alone (tests/in-netns).
void surveyAtScale(const Options& options, Figures& figures);
void portListAddition(long items, Figures& figures);
void measureStartup(const std::string& self, Figures& figures);
int firstPaintChild(char* program, const std::string& kind, std::int64_t startedAt);

// Need root in private mount and network namespaces (tests/faults/in-sandbox), where the
// benchmark points the system's resolver at nameservers of its own.
void lookupsAtScale(const Options& options, Figures& figures);
void silentNameserver(const Options& options, Figures& figures);
void busyServer(const Options& options, Figures& figures);
void resolverCost(Figures& figures);
void resolverSetUp(const std::string& setUp, const Options& options, Figures& figures);
bool knownResolverSetUp(const std::string& setUp);
void longHostsFile(const Options& options, Figures& figures);

}  // namespace bench
