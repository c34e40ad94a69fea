// Times the real survey window against a kernel table of a known size, and prints each figure as
// "<figure>: <measured> (target <bound>)". Exits 1 when a figure misses its bound (unless
// --no-judge), 2 when the measurement itself could not be made.
//
//   survey_bench --rows N [--configured] [--no-judge]   surveys against a farm of N rows
//   survey_bench --startup [--no-judge]                 start-up to first paint
//
// Runs only in a private network namespace with loopback alone (bench/run sees to it): there the
// table holds the farm's rows only, and lookups of 127.0.0.2-9 fail at once instead of asking a
// real nameserver.

#include "ChildProcess.h"
#include "Unit1.h"
#include "logic/PortFilter.h"
#include "logic/StatusTexts.h"
#include "platform/TcpTable.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The farm spreads its connections over this many listening ports; configured mode watches three
// of them, so it lists a tenth of the table.
constexpr int farmPorts = 30;
constexpr int ssRuns = 5;
constexpr int measuredSurveys = 3;
constexpr int startupRuns = 7;

struct Options {
    int rows = 0;
    bool configured = false;
    bool startup = false;
    bool judge = true;
};

bool anyMiss = false;
bool judging = true;

void figure(const std::string& name, double measured, const char* unit, double bound, bool judged = true)
{
    const bool miss = judged && measured > bound;
    std::printf("%s: %.3g%s (target <= %g%s)%s\n", name.c_str(), measured, unit, bound, unit,
                !judged || !judging ? "" : miss ? "  MISS" : "  ok");
    std::fflush(stdout);
    if (miss && judging)
        anyMiss = true;
}

[[noreturn]] void giveUp(const std::string& why)
{
    std::fprintf(stderr, "survey_bench: %s\n", why.c_str());
    std::exit(2);
}

bool loopbackAlone()
{
    if_nameindex* interfaces = if_nameindex();
    if (!interfaces)
        return false;
    bool alone = true;
    for (auto* entry = interfaces; entry->if_index != 0; ++entry)
        alone = alone && std::strcmp(entry->if_name, "lo") == 0;
    if_freenameindex(interfaces);
    return alone;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string besideMe(const char* name)
{
    return QCoreApplication::applicationDirPath().toStdString() + "/" + name;
}

long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

// ---- The connection farm -------------------------------------------------------------------

struct Farm {
    bench::ChildProcess process;
    std::vector<std::uint16_t> ports;
};

Farm startFarm(int rows)
{
    auto process = bench::ChildProcess::start(
        {besideMe("corvatch-farm"), std::to_string(rows / 2), std::to_string(farmPorts)}, true, true);
    if (!process)
        giveUp("cannot start corvatch-farm");
    const auto line = process->readLine(300'000);
    if (!line || line->rfind("ready ", 0) != 0)
        giveUp("the farm did not come up");
    Farm farm{std::move(*process), {}};
    std::stringstream list(line->substr(6));
    std::string port;
    while (std::getline(list, port, ','))
        farm.ports.push_back(std::uint16_t(std::stoi(port)));
    return farm;
}

void stopFarm(Farm& farm)
{
    farm.process.closeInput();
    if (farm.process.wait(60'000) != 0)
        giveUp("the farm did not stop cleanly");
}

// ---- The reference: ss printing the same table ---------------------------------------------

double ssMilliseconds()
{
    std::vector<double> times;
    for (int run = 0; run < ssRuns; ++run) {
        const double start = bench::monotonicMs();
        auto ss = bench::ChildProcess::start({"ss", "-tn", "state", "established"});
        if (!ss || ss->wait(60'000) != 0)
            giveUp("ss failed");
        times.push_back(bench::monotonicMs() - start);
    }
    return median(times);
}

// ---- The UI thread's longest stall ---------------------------------------------------------

// A 1 ms timer on the UI thread: the largest gap between its ticks is the longest time the
// window could not react. Only gaps while armed count.
class StallMonitor : public QObject {
public:
    StallMonitor()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (armed_)
                longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    void arm()
    {
        last_ = clock_.nsecsElapsed();
        armed_ = true;
    }
    void disarm() { armed_ = false; }
    double longestMs() const { return double(longest_) / 1e6; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    bool armed_ = false;
};

// ---- One survey through the window ---------------------------------------------------------

// Presses the survey button and runs the event loop until panel 1 shows the survey's result;
// the milliseconds from the press to then.
double survey(TForm1& form, StallMonitor& stalls)
{
    const QString surveying = QString::fromStdString(StatusTexts::surveying());
    const QString complete = QString::fromStdString(StatusTexts::surveyComplete());
    QEventLoop loop;
    double finishedAt = 0;
    const auto check = [&] {
        if (finishedAt == 0 && form.statusPanel(1)->text() != surveying) {
            finishedAt = bench::monotonicMs();
            loop.quit();
        }
    };
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, check);
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &loop, check);

    stalls.arm();
    const double start = bench::monotonicMs();
    form.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
    poll.start();
    if (finishedAt == 0)
        loop.exec();
    stalls.disarm();
    if (form.statusPanel(1)->text() != complete)
        giveUp("the survey ended with \"" + form.statusPanel(1)->text().toStdString() + "\"");
    return finishedAt - start;
}

// ---- Correctness ---------------------------------------------------------------------------

struct Listed {
    std::string address;
    std::uint16_t localPort;
    std::uint16_t remotePort;
    friend bool operator==(const Listed&, const Listed&) = default;
};

std::vector<Listed> gridRows(TForm1& form)
{
    std::vector<Listed> rows;
    const ConnectionGridModel& grid = form.grid();
    for (int row = 1; row < grid.rowCount(); ++row) {
        rows.push_back({grid.cellText(row, ConnectionGridModel::AddressColumn).toStdString(),
                        std::uint16_t(grid.cellText(row, ConnectionGridModel::LocalPortColumn).toUInt()),
                        std::uint16_t(grid.cellText(row, ConnectionGridModel::RemotePortColumn).toUInt())});
    }
    return rows;
}

std::vector<Listed> expectedRows(const std::vector<TcpRow>& table, const PortFilter& filter)
{
    std::vector<Listed> rows;
    for (const TcpRow& row : table) {
        if (filter.keeps(row))
            rows.push_back({dottedQuad(row.remoteAddress), row.localPort, row.remotePort});
    }
    return rows;
}

void check(bool holds, const std::string& what)
{
    std::printf("check %s: %s\n", what.c_str(), holds ? "ok" : "FAILED");
    std::fflush(stdout);
    if (!holds)
        anyMiss = true;
}

std::vector<TcpRow> sorted(std::vector<TcpRow> rows)
{
    const auto key = [](const TcpRow& row) {
        return std::tie(row.localAddress, row.localPort, row.remoteAddress, row.remotePort, row.state);
    };
    std::sort(rows.begin(), rows.end(), [&](const TcpRow& a, const TcpRow& b) { return key(a) < key(b); });
    return rows;
}

// ---- The survey figures at one table size --------------------------------------------------

void surveyFigures(const Options& options)
{
    Farm farm = startFarm(options.rows);
    const std::string at = " at " + std::to_string(options.rows / 1000) + "k rows";

    // Reading the table both ways agrees, and the kernel's port filter keeps what the user-space
    // rule keeps. The table stands still while the farm holds it, so one read stands for all.
    platform::TcpTableQuery everything;
    const auto netlink = platform::readTcpTableNetlink(everything);
    const auto proc = platform::readTcpTableProc(everything);
    if (!netlink || !proc)
        giveUp("cannot read the TCP table");
    check(int(netlink->size()) == options.rows, "farm table holds " + std::to_string(options.rows)
                                                    + " established rows (has "
                                                    + std::to_string(netlink->size()) + ")");
    check(sorted(*netlink) == sorted(*proc), "netlink and /proc list the same rows" + at);

    const double ss = ssMilliseconds();
    std::printf("ss -tn state established%s: %.1f ms (median of %d)\n", at.c_str(), ss, ssRuns);

    StallMonitor stalls;
    TForm1 form;
    form.show();
    QCoreApplication::processEvents();

    form.AllPorts = true;
    const long residentBefore = residentKb();
    const double warmUp = survey(form, stalls);
    std::printf("warm-up survey, every row new%s: %.1f ms\n", at.c_str(), warmUp);
    check(gridRows(form) == expectedRows(*netlink, PortFilter({}, true)),
          "all-ports grid lists the table in order" + at);

    std::vector<double> times;
    for (int run = 0; run < measuredSurveys; ++run)
        times.push_back(survey(form, stalls));
    const double allPorts = median(times);
    std::printf("survey, all ports, every row known%s: %.1f ms (median of %d)\n", at.c_str(), allPorts,
                measuredSurveys);
    const long residentAfter = residentKb();
    figure("survey time / ss time, all ports" + at, allPorts / ss, "", 0.75);
    const double kbPerRow = double(residentAfter - residentBefore) / options.rows;
    figure("resident memory per listed row" + at, kbPerRow, " KB", 0.5, options.rows >= 100'000);

    if (options.configured) {
        const std::vector<WatchedPort> watched{{std::to_string(farm.ports[0]), true},
                                               {std::to_string(farm.ports[1]), true},
                                               {std::to_string(farm.ports[2]), true}};
        const PortFilter filter(watched, false);
        platform::TcpTableQuery filtered;
        filtered.ports = filter.candidatePorts();
        const auto kernelFiltered = platform::readTcpTableNetlink(filtered);
        std::vector<Listed> userFiltered;
        for (const TcpRow& row : *netlink) {
            if (std::ranges::find(*filtered.ports, row.localPort) != filtered.ports->end()
                || std::ranges::find(*filtered.ports, row.remotePort) != filtered.ports->end())
                userFiltered.push_back({dottedQuad(row.remoteAddress), row.localPort, row.remotePort});
        }
        check(kernelFiltered && expectedRows(*kernelFiltered, PortFilter({}, true)) == userFiltered,
              "the kernel's port filter keeps what user space keeps" + at);

        form.AllPorts = false;
        form.setWatchedPorts(watched);
        times.clear();
        for (int run = 0; run < measuredSurveys; ++run)
            times.push_back(survey(form, stalls));
        const double configured = median(times);
        std::printf("survey, 3 of %d ports watched, every row known%s: %.1f ms (median of %d), %d rows\n",
                    farmPorts, at.c_str(), configured, measuredSurveys, form.grid().rowCount() - 1);
        check(gridRows(form) == expectedRows(*netlink, filter),
              "watched-ports grid equals the whole table through the port filter" + at);
        figure("survey time / ss time, 3 watched ports" + at, configured / ss, "", 0.15);
    }

    figure("longest UI thread stall during the surveys" + at, stalls.longestMs(), " ms", 16);
    stopFarm(farm);
}

// ---- Start-up to first paint ---------------------------------------------------------------

// An X server of our own, when Xvfb is installed: the probes then start as they would on a
// desktop. It prints its display number on stdout once it takes connections.
std::optional<bench::ChildProcess> startXvfb(std::string& display)
{
    auto server = bench::ChildProcess::start(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"}, true);
    if (!server)
        return std::nullopt;
    const auto number = server->readLine(30'000);
    if (!number || number->empty())
        return std::nullopt;
    display = ":" + *number;
    return server;
}

double firstPaintMs(const std::string& probe, const std::vector<std::string>& environment)
{
    constexpr int paintedFd = 3;
    const double start = bench::monotonicMs();
    auto child = bench::ChildProcess::start({probe, std::to_string(paintedFd)}, false, false,
                                            paintedFd, environment);
    if (!child || !child->readByte(60'000))
        giveUp("no first paint from " + probe);
    const double painted = bench::monotonicMs() - start;
    if (child->wait(30'000) != 0)
        giveUp(probe + " did not end cleanly");
    return painted;
}

void startupFigure()
{
    std::string display;
    auto xserver = startXvfb(display);
    std::vector<std::string> environment{"QT_QPA_PLATFORM=offscreen"};
    std::string platform = "offscreen";
    if (xserver) {
        environment = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display};
        platform = "xcb on Xvfb";
    }
    std::vector<double> form;
    std::vector<double> minimal;
    const std::string formProbe = besideMe("startup_probe_form");
    const std::string minimalProbe = besideMe("startup_probe_minimal");
    // The first start of each pays for loading from disk; it is not counted.
    firstPaintMs(formProbe, environment);
    firstPaintMs(minimalProbe, environment);
    for (int run = 0; run < startupRuns; ++run) {
        form.push_back(firstPaintMs(formProbe, environment));
        minimal.push_back(firstPaintMs(minimalProbe, environment));
    }
    std::printf("start-up to first paint (%s, median of %d): main window %.1f ms, minimal Qt window %.1f ms\n",
                platform.c_str(), startupRuns, median(form), median(minimal));
    figure(std::string("start-up to first paint / minimal window's"), median(form) / median(minimal), "", 2);
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rows" && i + 1 < argc)
            options.rows = std::atoi(argv[++i]);
        else if (argument == "--configured")
            options.configured = true;
        else if (argument == "--startup")
            options.startup = true;
        else if (argument == "--no-judge")
            options.judge = false;
        else
            giveUp("usage: survey_bench (--rows N [--configured] | --startup) [--no-judge]");
    }
    if (!options.startup && (options.rows < 2 || options.rows % 2 != 0))
        giveUp("--rows needs an even number of rows, at least 2");
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Options options = parse(argc, argv);
    judging = options.judge;
    if (!loopbackAlone())
        giveUp("run me in a private network namespace with loopback alone (bench/run does)");

    if (options.startup)
        startupFigure();
    else
        surveyFigures(options);
    return anyMiss ? 1 : 0;
}
