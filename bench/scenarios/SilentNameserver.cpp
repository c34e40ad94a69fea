// A first survey with a nameserver that never answers.

#include "support/Farm.h"
#include "support/Nameservers.h"
#include "support/Scenarios.h"
#include "support/StubNameserver.h"
#include "support/SurveyDriver.h"

#include <algorithm>

namespace bench {

// A first survey of `clients` new addresses with a nameserver that never answers: each lookup
// ends with the resolver's own timeout, 5 s, tried twice.
void silentNameserver(const Options& options, Figures& figures)
{
    const long clients = options.silentClients;
    // The farm makes one connection for two rows, since both ends of a loopback connection stand
    // in the table; doubling therefore gives one connection for each client.
    const int rows = int(2 * clients);
    StubNameserver nameserver(std::nullopt, clientName);
    const StubResolverFiles resolver("timeout:5 attempts:2");
    Farm farm(options.farm, rows, clients);
    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);
    nameserver.forget();
    // No address can get a name from this nameserver, so the expected name is empty for each of
    // them.
    const FirstSurvey first = firstSurvey(pauses, rows, [](const Ipv4Address&) { return std::nullopt; });
    requireNames(first.names);
    // This counts addresses, not packets: a retry under attempts:2 shows in
    // mostQueriesForOneAddress() instead.
    if (nameserver.queries().size() != std::size_t(clients))
        throw BenchError(format("the survey asked the nameserver for %zu addresses, not %ld",
                                nameserver.queries().size(), clients));
    // An unanswered name costs 10 s (5 s, twice), so asking for names one after another gets
    // through only two within this cap. When the cap is reached, ss has no value and the note says
    // it was stopped.
    const auto cap = std::chrono::seconds(25);
    const auto ss = ssMilliseconds(cpus.front(), "-tnr", cap);
    Figures::note(format("queries for one address, the resolver's own retry included: at most %d",
                         nameserver.mostQueriesForOneAddress()));
    Figures::note(ss ? format("ss -tnr state established: %.1f s", *ss / 1000)
                     : format("ss -tnr state established: still running after %lld s, stopped",
                              static_cast<long long>(cap.count())));
    // The 25 s bound can be met only if lookups overlap: 100 of them in turn would need 1,000 s.
    figures.report(format("first survey, a nameserver that never answers, %ld new addresses", clients),
                   first.timing.milliseconds / 1000, 25, 1, " s");
    figures.report(format("longest UI stall during it (less the machine's pauses), %ld new addresses", clients),
                   first.timing.longestOwnStallMs, 16, 1, " ms");
}

}  // namespace bench
