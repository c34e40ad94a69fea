// A kernel TCP table of many established loopback rows, surveyed by the real main window on every
// port and on three watched ports, against `ss -tn state established` on the same table.

#include "logic/PortFilter.h"
#include "logic/StatusTexts.h"
#include "platform/TcpTable.h"
#include "support/Farm.h"
#include "support/Scenarios.h"
#include "support/SurveyDriver.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>

namespace bench {
namespace {

std::vector<TcpRow> readOrThrow(std::optional<std::vector<TcpRow>> rows, const char* source)
{
    if (!rows)
        throw BenchError(std::string("the table could not be read through ") + source);
    return std::move(*rows);
}

std::vector<TcpRow> sorted(std::vector<TcpRow> rows)
{
    const auto fields = [](const TcpRow& row) {
        return std::tie(row.state, row.localAddress, row.localPort, row.remoteAddress, row.remotePort);
    };
    std::sort(rows.begin(), rows.end(), [&](const TcpRow& a, const TcpRow& b) { return fields(a) < fields(b); });
    return rows;
}

std::string rowText(const TcpRow& row)
{
    return format("state %d %s:%u -> %s:%u", int(row.state), dottedQuad(row.localAddress).c_str(),
                  unsigned(row.localPort), dottedQuad(row.remoteAddress).c_str(), unsigned(row.remotePort));
}

void expectSameRows(const std::vector<TcpRow>& expected, const std::vector<TcpRow>& actual, const char* what)
{
    if (expected == actual)
        return;
    std::string detail = format("%s: %zu rows against %zu", what, actual.size(), expected.size());
    const auto [e, a] = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    if (e != expected.end())
        detail += "; first difference: expected " + rowText(*e);
    if (a != actual.end())
        detail += ", found " + rowText(*a);
    throw BenchError(detail);
}

std::vector<TcpRow> kept(const std::vector<TcpRow>& rows, const PortFilter& filter)
{
    std::vector<TcpRow> result;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(result),
                 [&](const TcpRow& row) { return filter.keeps(row); });
    return result;
}

std::vector<TcpRow> establishedRows()
{
    return readOrThrow(platform::TcpTableReader().readNetlink({}), "netlink");
}

// Both sources of the table agree, the farm is all there is, and the kernel's port filter drops
// only rows the exact rule would drop, keeping the others in table order.
void checkTableSources(long rows, const std::vector<WatchedPort>& watched)
{
    const platform::TcpTableQuery everything{false, std::nullopt};
    const auto netlink = readOrThrow(platform::TcpTableReader().readNetlink(everything), "netlink");
    const auto proc = readOrThrow(platform::readTcpTableProc(everything), "/proc");
    expectSameRows(sorted(proc), sorted(netlink), "netlink against /proc/net/tcp{,6}");

    const auto established = establishedRows();
    if (long(established.size()) != rows)
        throw BenchError(format("the table holds %zu established rows, not the farm's %ld",
                                established.size(), rows));

    const PortFilter filter(watched, false);
    const auto filtered = readOrThrow(
        platform::TcpTableReader().readNetlink({true, filter.candidatePorts()}), "netlink with a port filter");
    expectSameRows(kept(established, filter), kept(filtered, filter),
                   "kernel-filtered table against the whole table filtered here");
    if (filtered.empty())
        throw BenchError("no row passes the watched ports");
}

// The median time of reading the table alone, as a survey's worker does.
double tableReadMilliseconds(const platform::TcpTableQuery& query, int runs)
{
    platform::TcpTableReader reader;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        readOrThrow(reader.read(query), "the survey's source");
        times.push_back(millisecondsSince(start));
    }
    return median(times);
}

// The grid lists exactly the rows the exact rule keeps from the whole table, in table order.
void checkGridAgainstTable(TForm1& form, const PortFilter& filter)
{
    const auto table = kept(establishedRows(), filter);
    ConnectionGridModel& grid = form.grid();
    bool same = grid.rowCount() - 1 == int(table.size());
    for (int row = 1; same && row < grid.rowCount(); ++row) {
        const TcpRow& expected = table[std::size_t(row - 1)];
        same = grid.cellText(row, ConnectionGridModel::AddressColumn).toStdString()
                   == dottedQuad(expected.remoteAddress)
               && grid.cellText(row, ConnectionGridModel::LocalPortColumn).toStdString()
                      == portText(expected.localPort)
               && grid.cellText(row, ConnectionGridModel::RemotePortColumn).toStdString()
                      == portText(expected.remotePort);
    }
    if (!same)
        throw BenchError(format("the grid's %d rows differ from the %zu rows the filter keeps",
                                grid.rowCount() - 1, table.size()));
}

}  // namespace

void surveyAtScale(const Options& options, Figures& figures)
{
    const long rows = options.rows;
    const int listedAll = int(rows);
    Farm farm(options.farm, rows);
    std::vector<WatchedPort> watched;
    for (const std::uint16_t port : farm.watchedPorts())
        watched.push_back({portText(port), true});
    checkTableSources(rows, watched);

    // At least ten timed surveys per mode, with as many ss runs on each processor (see
    // timedSurveys).
    const std::vector<int> cpus = usableCpus();
    const int surveyRuns = int(cpus.size() * ((10 + cpus.size() - 1) / cpus.size()));
    Figures::note(format("table read alone: all ports %.1f ms, 3 watched ports %.1f ms (medians of %d)",
                         tableReadMilliseconds({true, std::nullopt}, surveyRuns),
                         tableReadMilliseconds({true, PortFilter(watched, false).candidatePorts()}, surveyRuns),
                         surveyRuns));

    const MachinePauses pauses(cpus);
    TForm1 form(surveyServices());
    form.show();
    SurveyDriver driver(form, pauses);
    driver.settle(200);
    // All ports: the first survey fills the history, the next ones find every connection in it.
    const long before = residentKilobytes();
    form.AllPorts = true;
    const auto first = driver.survey(StatusTexts::connectionCounts(listedAll, listedAll));
    // The stall target holds for the timed surveys; the warm-up survey's stall, with a lookup per
    // row, is printed beside them but not judged. Each stall is printed whole and less the
    // machine's pauses; the latter is judged, being what this program answers for.
    const auto timedFrom = Clock::now();
    std::string stalls = format("longest stall, whole/less the machine's pauses: "
                                "first survey %.1f/%.1f ms (not judged)",
                                first.longestStallMs, first.longestOwnStallMs);
    double longestStall = 0;
    Figures::note(format("first survey, every connection new with its lookup, %ld rows: %.1f ms", rows,
                         first.milliseconds));

    // The timed surveys of one mode, every connection already known, each right after a timed
    // run of ss, so that a slow spell of the machine falls on both alike: the ratio of their
    // medians, and the longest stall among the surveys. The processors of a virtual machine need
    // not run at one speed (one may be serving the host as well), and a child tends to run where
    // its parent waits: ss takes the processors in turn, so that its median is the machine's.
    const auto timedSurveys = [&](int listed, const char* mode) {
        std::vector<double> surveyTimes;
        std::vector<double> ssTimes;
        double stall = 0;
        double ownStall = 0;
        for (int run = 0; run < surveyRuns; ++run) {
            ssTimes.push_back(ssMilliseconds(cpus[std::size_t(run) % cpus.size()]).value());
            const auto measured = driver.survey(StatusTexts::connectionCounts(listed, 0));
            surveyTimes.push_back(measured.milliseconds);
            stall = std::max(stall, measured.longestStallMs);
            ownStall = std::max(ownStall, measured.longestOwnStallMs);
        }
        Figures::note(format("%s surveys, %d of %ld rows listed: %.1f ms; ss -tn state established: %.1f ms "
                             "(medians of %d, in turns)",
                             mode, listed, rows, median(surveyTimes), median(ssTimes), surveyRuns));
        std::string pairs = "each turn, ss/survey ms:";
        for (int run = 0; run < surveyRuns; ++run)
            pairs += format(" %.0f/%.1f", ssTimes[std::size_t(run)], surveyTimes[std::size_t(run)]);
        Figures::note(pairs);
        stalls += format(", %s surveys %.1f/%.1f ms", mode, stall, ownStall);
        longestStall = std::max(longestStall, ownStall);
        return median(surveyTimes) / median(ssTimes);
    };

    const double allPorts = timedSurveys(listedAll, "all-ports");
    const long after = residentKilobytes();
    checkGridAgainstTable(form, PortFilter({}, true));
    figures.report(format("survey/ss time, all ports, %ld rows", rows), allPorts, 0.75, 2);

    if (options.memory) {
        Figures::note(format("resident memory: %ld KB before the first survey, %ld KB after %d surveys",
                             before, after, 1 + surveyRuns));
        figures.report(format("resident memory per listed row, %ld rows", rows),
                       double(after - before) / double(rows), 0.5, 2, " KB");
    }

    if (options.configured) {
        form.AllPorts = false;
        form.setWatchedPorts(watched);
        const PortFilter filter(watched, false);
        const int listed = int(kept(establishedRows(), filter).size());
        const double configured = timedSurveys(listed, "watched-port");
        checkGridAgainstTable(form, filter);
        figures.report(format("survey/ss time, 3 watched ports, %ld rows", rows), configured, 0.15, 2);
    }

    Figures::note(stalls);
    Figures::note(format("longest pause of a processor while the timed surveys ran: %.1f ms",
                         milliseconds(pauses.longestSince(timedFrom))));
    figures.report(format("longest UI stall during the surveys (less the machine's pauses), %ld rows", rows),
                   longestStall, 16, 1, " ms");

    awaitWorkersGone();
    farm.down();
    // Every farm socket went with a reset: nothing is left behind, not even TIME_WAIT.
    const auto left = readOrThrow(platform::TcpTableReader().readNetlink({false, std::nullopt}), "netlink");
    if (!left.empty())
        throw BenchError(format("%zu rows remain after the farm went down, e.g. %s", left.size(),
                                rowText(left.front()).c_str()));
}

}  // namespace bench
