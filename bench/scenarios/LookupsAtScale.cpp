// First surveys whose new connections all need names, against `ss -tnr` on the same table.

#include "support/Farm.h"
#include "support/Nameservers.h"
#include "support/Scenarios.h"
#include "support/StubNameserver.h"
#include "support/SurveyDriver.h"

#include <algorithm>

namespace bench {

// A first survey of `connections` connections from `clients` addresses with a nameserver that
// answers in 20 ms, timed against `ss -tnr`, which resolves the same addresses, in turns.
void lookupsAtScale(const Options& options, Figures& figures)
{
    const long connections = options.lookupConnections;
    const long clients = options.lookupClients;
    const int rows = int(2 * connections);
    StubNameserver nameserver(std::chrono::milliseconds(20), clientName);
    const StubResolverFiles resolver("timeout:5 attempts:2");
    Farm farm(options.farm, rows, clients);
    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);
    // ss takes about 20 ms an address: one turn is enough where it runs for most of a minute.
    const int runs = clients >= 1000 ? 1 : 3;
    std::vector<double> surveyTimes;
    std::vector<double> ssTimes;
    std::size_t ssAsked = 0;
    int mostQueries = 0;
    double stall = 0;
    for (int run = 0; run < runs; ++run) {
        nameserver.forget();
        ssTimes.push_back(ssMilliseconds(cpus[std::size_t(run) % cpus.size()], "-tnr").value());
        ssAsked = nameserver.queries().size();
        nameserver.forget();
        const FirstSurvey first = firstSurvey(pauses, rows, clientName);
        requireNames(first.names);
        if (nameserver.queries().size() != std::size_t(clients))
            throw BenchError(format("the survey asked the nameserver for %zu addresses, not %ld",
                                    nameserver.queries().size(), clients));
        surveyTimes.push_back(first.timing.milliseconds);
        mostQueries = std::max(mostQueries, nameserver.mostQueriesForOneAddress());
        stall = std::max(stall, first.timing.longestOwnStallMs);
    }
    Figures::note(format("first survey, %d rows, %ld addresses asked: %.1f ms; ss -tnr state established, "
                         "%zu addresses asked: %.1f ms (medians of %d, in turns)",
                         rows, clients, median(surveyTimes), ssAsked, median(ssTimes), runs));
    Figures::note(format("longest UI stall during the surveys, less the machine's pauses: %.1f ms (not judged)",
                         stall));
    figures.report(format("first survey/ss -tnr time, 20 ms answers, %ld connections from %ld addresses",
                          connections, clients),
                   median(surveyTimes) / median(ssTimes), clients >= 2000 ? 0.05 : 0.1, 3);
    figures.report(format("nameserver queries for one address in a first survey, %ld addresses", clients),
                   mostQueries, 1, 0);
}

}  // namespace bench
