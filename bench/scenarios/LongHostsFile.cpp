// What a long hosts file (a blocking list) adds to surveys that have nothing new to look up.

#include "logic/StatusTexts.h"
#include "support/Farm.h"
#include "support/Nameservers.h"
#include "support/Scenarios.h"
#include "support/StubNameserver.h"
#include "support/SurveyDriver.h"

namespace bench {

// 200 connections from 100 addresses, named by a nameserver in a first survey; then surveys of
// the same connections with the usual short hosts file, and with one of `lines` lines laid over
// it, all known, the first of each kind not timed.
void longHostsFile(const Options& options, Figures& figures)
{
    const long lines = options.hostsFileLines;
    const long clients = 100;
    const int rows = int(2 * 2 * clients);
    StubNameserver nameserver(std::chrono::milliseconds(20), clientName);
    const StubResolverFiles resolver("timeout:5 attempts:2");
    Farm farm(options.farm, rows, clients);
    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);
    forgetNames();
    AllPortsWindow window(pauses);
    window.driver.survey(StatusTexts::connectionCounts(rows, rows));
    requireNames(checkNames(window.form, clientName));

    constexpr int runs = 9;
    const auto timedSurveys = [&] {
        window.driver.survey(StatusTexts::connectionCounts(rows, 0));
        std::vector<double> times;
        for (int run = 0; run < runs; ++run)
            times.push_back(window.driver.survey(StatusTexts::connectionCounts(rows, 0)).milliseconds);
        return median(times);
    };
    const double usual = timedSurveys();
    std::string hosts = "127.0.0.1 localhost\n";
    hosts.reserve(std::size_t(lines) * 32);
    for (long line = 1; line < lines; ++line)
        hosts += format("0.0.0.0 ad-%ld.blocked.example\n", line);
    double longer = 0;
    {
        const CoveredFile longList("/etc/hosts", hosts);
        longer = timedSurveys();
        requireNames(checkNames(window.form, clientName));
    }
    awaitWorkersGone();
    nameserver.forget();
    Figures::note(format("surveys of %d known rows: %.1f ms with a 2-line hosts file, %.1f ms with %ld lines "
                         "(%.0f MB) (medians of %d)",
                         rows, usual, longer, lines, double(hosts.size()) / (1 << 20), runs));
    figures.report(format("time a %ld-line hosts file adds to a survey with nothing new to look up", lines),
                   longer - usual, 20, 1, " ms");
}

}  // namespace bench
