// First surveys of new addresses through the set-ups desktops and servers really have: a local
// resolver at its defaults (dnsmasq or unbound) beside the program, forwarding to an upstream that
// answers after 20-50 ms, or answering from a hosts file of its own; some addresses never
// answered upstream; an IPv6 nameserver alone or after a dead IPv4 one. In the same run a plain
// pool of 64 getnameinfo(NI_NAMEREQD) threads asks for the same addresses through the same
// set-up, started afresh: its names are the names the system gives, and its time the yardstick.

#include "logic/StatusTexts.h"
#include "support/Farm.h"
#include "support/Nameservers.h"
#include "support/Scenarios.h"
#include "support/StubNameserver.h"
#include "support/SurveyDriver.h"

#include <map>
#include <memory>
#include <optional>

namespace bench {
namespace {

struct SetUp {
    const char* name;
    const char* description;
    LocalResolver::Kind resolver;
    const char* resolvConf;  // the system's nameserver lines
    const char* listenAddress;
    int silentFifths;                 // of the addresses, in fifths, never answered upstream
    std::optional<double> poolShare;  // the first survey's bound, as a share of the pool's time
    bool askAgainAfter;               // the C library asks the resolver again right after the survey
};

const SetUp setUps[] = {
    {"dnsmasq", "local dnsmasq forwarding", LocalResolver::Kind::DnsmasqForwarding, "nameserver 127.0.0.1\n",
     "127.0.0.1", 0, 0.6, false},
    {"unbound", "local unbound forwarding", LocalResolver::Kind::UnboundForwarding, "nameserver 127.0.0.1\n",
     "127.0.0.1", 0, 0.6, false},
    {"dnsmasq-hosts", "local dnsmasq answering from its own hosts file", LocalResolver::Kind::DnsmasqHosts,
     "nameserver 127.0.0.1\n", "127.0.0.1", 0, 1.0, false},
    {"dnsmasq-silent", "local dnsmasq forwarding", LocalResolver::Kind::DnsmasqForwarding,
     "nameserver 127.0.0.1\n", "127.0.0.1", 1, 0.5, false},
    {"unbound-silent", "local unbound forwarding", LocalResolver::Kind::UnboundForwarding,
     "nameserver 127.0.0.1\n", "127.0.0.1", 1, 1.0, true},
    // Nothing listens on 127.0.0.9: its queries are refused at once.
    {"ipv6", "nameserver ::1 alone (dnsmasq from its hosts file)", LocalResolver::Kind::DnsmasqHosts,
     "nameserver ::1\n", "::1", 0, std::nullopt, false},
    {"ipv6-mixed", "a dead IPv4 nameserver, then ::1 (dnsmasq from its hosts file)",
     LocalResolver::Kind::DnsmasqHosts, "nameserver 127.0.0.9\nnameserver ::1\n", "::1", 0, std::nullopt, false},
};

const SetUp* findSetUp(const std::string& name)
{
    for (const SetUp& setUp : setUps) {
        if (name == setUp.name)
            return &setUp;
    }
    return nullptr;
}

}  // namespace

bool knownResolverSetUp(const std::string& setUp)
{
    return findSetUp(setUp) != nullptr;
}

void resolverSetUp(const std::string& name, const Options& options, Figures& figures)
{
    const SetUp& setUp = *findSetUp(name);
    const long clients = options.setUpAddresses;
    const long silentCount = clients * setUp.silentFifths / 5;
    const auto silent = silentClients(clients, silentCount);
    const int rows = int(2 * clients);
    std::vector<Ipv4Address> addresses;
    std::string hostsLines;
    for (long i = 0; i < clients; ++i) {
        addresses.push_back(farmClient(i));
        hostsLines += dottedQuad(addresses.back()) + " " + *clientName(addresses.back()) + "\n";
    }

    // The hosts file and host sources of the C library's own defaults; the nameservers the set-up's.
    const StubResolverFiles files("");
    const CoveredFile resolvConf("/etc/resolv.conf", setUp.resolvConf);
    std::optional<StubNameserver> upstream;
    if (setUp.resolver != LocalResolver::Kind::DnsmasqHosts) {
        upstream.emplace(std::chrono::milliseconds(20), clientName, silent);
        upstream->spreadDelays(std::chrono::milliseconds(30));
    }
    const auto startResolver = [&] {
        return std::make_unique<LocalResolver>(setUp.resolver, setUp.listenAddress, StubNameserver::listenAddress,
                                               options.unbound, hostsLines);
    };
    Farm farm(options.farm, rows, clients);
    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);

    // The reference, through a resolver of its own with a cold cache.
    SystemNames reference;
    {
        const auto resolver = startResolver();
        reference = systemNames(addresses);
    }
    if (reference.named() == 0)
        throw BenchError("the C library got no name at all through " + std::string(setUp.description));
    std::map<Ipv4Address, std::optional<std::string>> systemName;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        systemName[addresses[i]] = reference.names[i];
    const ExpectedName expected = [&](const Ipv4Address& address) {
        const auto found = systemName.find(address);
        return found == systemName.end() ? std::nullopt : found->second;
    };

    // The program's first survey through a fresh resolver, then the survey right after it with a
    // new connection from each of the first tenth of the addresses.
    const auto resolver = startResolver();
    forgetNames();
    std::optional<SurveyDriver::Result> first;
    std::optional<SurveyDriver::Result> next;
    NameCheck firstNames;
    NameCheck nextNames;
    const long again = clients / 10;
    {
        const DesktopFileLimit limit;
        AllPortsWindow window(pauses);
        first = window.driver.survey(StatusTexts::connectionCounts(rows, rows));
        firstNames = checkNames(window.form, expected);
        Farm more(options.farm, 2 * again, clients, clients, Farm::firstPort + 200);
        next = window.driver.survey(StatusTexts::connectionCounts(rows + int(2 * again), int(2 * again)));
        nextNames = checkNames(window.form, expected);
        awaitWorkersGone();
    }
    std::optional<SystemNames> afterwards;
    std::vector<Ipv4Address> named;
    if (setUp.askAgainAfter) {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (reference.names[i])
                named.push_back(addresses[i]);
        }
        afterwards = systemNames(named);
    }

    const std::string what = silentCount > 0
        ? format("%s, %ld new addresses, %ld never answered", setUp.description, clients, silentCount)
        : format("%s, %ld new addresses", setUp.description, clients);
    Figures::note(format("%s: 64 getnameinfo threads %.1f s, %d of %ld named; first survey %.1f s; the survey "
                         "right after %.2f s",
                         what.c_str(), reference.milliseconds / 1000, reference.named(), clients,
                         first->milliseconds / 1000, next->milliseconds / 1000));
    if (silentCount > 0 && reference.named() != clients - silentCount)
        Figures::note(format("the C library itself named %d of the %ld addresses the upstream answers",
                             reference.named(), clients - silentCount));
    reportNames(figures, what, firstNames);
    if (setUp.poolShare)
        figures.report("first survey/64 getnameinfo threads, " + what, first->milliseconds / reference.milliseconds,
                       *setUp.poolShare, 2);
    reportNames(figures, format("after the survey right after (%ld new connections), %s", again, what.c_str()),
                nextNames);
    if (afterwards) {
        int lost = 0;
        for (std::size_t i = 0; i < named.size(); ++i)
            lost += afterwards->names[i] ? 0 : 1;
        Figures::note(format("the C library right after the survey: %d of %zu named, in %.1f s", afterwards->named(),
                             named.size(), afterwards->milliseconds / 1000));
        figures.report("names the C library lost right after the survey, " + what, lost, 0, 0);
    }
}

}  // namespace bench
