// Scale benchmark: the real main window surveying a kernel TCP table of many established rows.
//
//   survey_bench --rows N [--configured] [--memory] [--startup] [--no-judge] [--farm PATH]
//   survey_bench --startup [--no-judge]
//   survey_bench [--lookups CONNECTIONS ADDRESSES] [--silent-nameserver ADDRESSES] [--no-judge]
//   survey_bench [--busy-server ADDRESSES SILENT] [--resolver-cost] [--no-judge]
//   survey_bench --port-list ITEMS [--port-list ITEMS...] [--no-judge]
//
// Run it in a private network namespace with loopback up (bench/run and tests/in-netns do): the
// table then holds the farm's connections alone, and lookups of the farm's client addresses fail
// at once instead of asking a real nameserver. The lookup runs (--lookups: first surveys with a
// nameserver that answers in 20 ms; --silent-nameserver: one with a nameserver that never
// answers; --busy-server: a first survey where some addresses never answer, and the survey right
// after, answered by the resolver's cache; --resolver-cost: the cache's memory and what waiting
// lookups hold) also need a mount namespace of their own, as root (tests/faults/in-sandbox), where the
// benchmark points the resolver at a nameserver of its own on loopback. Prints one line per figure,
// "<figure>: <measured> (target <bound>)", with the measurements behind it on indented lines, and
// exits 1 when a figure misses its bound (unless --no-judge) or when a correctness check fails
// (always).

#include "CorvatchApplication.h"
#include "Unit1.h"
#include "Unit2.h"
#include "logic/PortFilter.h"
#include "logic/StatusTexts.h"
#include "platform/Resolver.h"
#include "platform/TcpTable.h"
#include "support/StubNameserver.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double millisecondsSince(Clock::time_point start)
{
    return milliseconds(Clock::now() - start);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A failed correctness check or a broken set-up: no figure would mean anything after it.
struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename... Values>
std::string format(const char* pattern, Values... values)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// ---- Figures -----------------------------------------------------------------------------------

class Figures {
public:
    explicit Figures(bool judge) : judge_(judge) {}

    // A figure that must stay at or under its bound.
    void report(const std::string& name, double measured, double bound, int decimals, const char* unit = "")
    {
        std::printf("%s: %.*f%s (target <= %.*f%s)\n", name.c_str(), decimals, measured, unit, decimals,
                    bound, unit);
        std::fflush(stdout);
        if (measured > bound)
            missed_.push_back(name);
    }

    // A measurement behind the figures, not judged.
    static void note(const std::string& text)
    {
        std::printf("    %s\n", text.c_str());
        std::fflush(stdout);
    }

    int exitCode() const
    {
        for (const std::string& name : missed_)
            std::fprintf(stderr, "%s: %s\n", judge_ ? "missed" : "over its target (not judged)", name.c_str());
        return judge_ && !missed_.empty() ? 1 : 0;
    }

private:
    bool judge_;
    std::vector<std::string> missed_;
};

// ---- Processors --------------------------------------------------------------------------------

// The processors this process may run on.
std::vector<int> usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        throw BenchError("sched_getaffinity: " + std::string(std::strerror(errno)));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

cpu_set_t onlyCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

// ---- Pauses of the machine ---------------------------------------------------------------------

struct Interval {
    Clock::time_point begin;
    Clock::time_point end;
};

// One thread held on each processor, doing nothing but wake every millisecond. A virtual
// machine's host may take a processor away for tens of milliseconds; its witness then falls
// silent as well as whatever else ran there. Work of this program does not silence a witness,
// which sleeps nearly all the time and so wakes ahead of anything that keeps a processor busy.
class MachinePauses {
public:
    explicit MachinePauses(const std::vector<int>& cpus)
    {
        for (const int cpu : cpus)
            witnesses_.emplace_back([this, cpu] { witness(cpu); });
    }
    ~MachinePauses()
    {
        stop_ = true;
        for (std::thread& witness : witnesses_)
            witness.join();
    }
    MachinePauses(const MachinePauses&) = delete;
    MachinePauses& operator=(const MachinePauses&) = delete;

    // How much of `gap` passed while some processor was away: the part of it the machine
    // explains, since the window may have been waiting on a thread held up there.
    Clock::duration explainedPart(const Interval& gap) const
    {
        std::vector<Interval> covered;
        {
            const std::lock_guard lock(mutex_);
            for (const Interval& silence : silences_) {
                const Interval overlap{std::max(gap.begin, silence.begin), std::min(gap.end, silence.end)};
                if (overlap.begin < overlap.end)
                    covered.push_back(overlap);
            }
        }
        std::sort(covered.begin(), covered.end(),
                  [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
        Clock::duration total{};
        Clock::time_point reached = gap.begin;
        for (const Interval& part : covered) {
            if (part.end > reached) {
                total += part.end - std::max(part.begin, reached);
                reached = part.end;
            }
        }
        return total;
    }

    // The longest silence of a witness since `since`.
    Clock::duration longestSince(Clock::time_point since) const
    {
        const std::lock_guard lock(mutex_);
        Clock::duration longest{};
        for (const Interval& silence : silences_) {
            if (silence.end > since)
                longest = std::max(longest, silence.end - silence.begin);
        }
        return longest;
    }

private:
    // A witness can wait a few milliseconds behind this program's own busy threads (up to 7 ms
    // seen here); only a longer silence is taken for the machine's.
    static constexpr auto noticed = std::chrono::milliseconds(10);

    void witness(int cpu)
    {
        const cpu_set_t only = onlyCpu(cpu);
        if (pthread_setaffinity_np(pthread_self(), sizeof only, &only) != 0)
            return;
        auto last = Clock::now();
        while (!stop_) {
            const timespec millisecond{0, 1'000'000};
            nanosleep(&millisecond, nullptr);
            const auto now = Clock::now();
            if (now - last > noticed) {
                const std::lock_guard lock(mutex_);
                silences_.push_back({last, now});
            }
            last = now;
        }
    }

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Interval> silences_;
    std::vector<std::thread> witnesses_;
};

// ---- Child processes ---------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int output = -1;  // read end of the child's stdout, when it was captured
};

// Starts a program with its stdout on a pipe (or on /dev/null), on processor `cpu` alone when one
// is given; the child is killed should this process die first. vfork, not fork: a fork of this
// process, with a grid of 100,000 rows in it, would copy its page tables and leave every page to
// fault on its next write, which would slow the survey timed right after an ss run.
Child spawn(const std::vector<std::string>& arguments, bool captureOutput, std::optional<int> cpu = {})
{
    const cpu_set_t cpus = onlyCpu(cpu.value_or(0));
    int pipeEnds[2] = {-1, -1};
    if (captureOutput && pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw BenchError("pipe: " + std::string(std::strerror(errno)));
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = vfork();
    if (pid < 0)
        throw BenchError("vfork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // Only system calls from here to exec: the child runs on the parent's memory.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || (cpu && sched_setaffinity(0, sizeof cpus, &cpus) != 0))
            _exit(127);
        const int out = captureOutput ? pipeEnds[1] : open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (captureOutput)
        close(pipeEnds[1]);
    return {pid, pipeEnds[0]};
}

void stop(Child& child)
{
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
    if (child.output >= 0) {
        close(child.output);
        child.output = -1;
    }
}

// One line of a child's stdout, or nothing when it ends or `deadline` passes first.
std::optional<std::string> readLine(int descriptor, Clock::time_point deadline)
{
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{descriptor, POLLIN, 0};
        const int polled = poll(&ready, 1, int(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        char byte;
        const auto count = read(descriptor, &byte, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        if (byte == '\n')
            return line;
        line += byte;
    }
}

// ---- The connection farm -----------------------------------------------------------------------

// Established loopback connections spread over farm processes. Each process holds both ends of
// its share, so a connection costs it two of its 20,000 open files.
class Farm {
public:
    static constexpr long connectionsPerProcess = 8000;
    static constexpr int portsPerProcess = 8;
    static constexpr int firstPort = 1100;

    // `rows` is twice the connections; they come from `clients` client addresses. Connection i
    // (from `firstConnection` on) comes from client i mod `clients`, to listening ports from
    // `listenFrom` on: a second farm with other connection numbers and ports adds connections
    // from the first one's clients.
    Farm(const std::string& program, long rows, long clients = 8, long firstConnection = 0, int listenFrom = firstPort)
    {
        const long connections = rows / 2;
        const long processes = std::max(1L, (connections + connectionsPerProcess - 1) / connectionsPerProcess);
        try {
            long first = firstConnection;
            for (long k = 0; k < processes; ++k) {
                const long count = connections / processes + (k < connections % processes ? 1 : 0);
                const int port = listenFrom + int(k) * portsPerProcess;
                children_.push_back(spawn({program, std::to_string(first), std::to_string(count),
                                           std::to_string(port), std::to_string(portsPerProcess),
                                           std::to_string(clients)},
                                          true));
                ports_ += portsPerProcess;
                first += count;
            }
            // Each process says when all its connections are up: no fixed wait.
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            for (Child& child : children_) {
                const auto line = readLine(child.output, deadline);
                if (!line || line->rfind("ready ", 0) != 0)
                    throw BenchError("a farm process did not come up");
            }
        } catch (...) {
            down();
            throw;
        }
    }
    ~Farm() { down(); }
    Farm(const Farm&) = delete;
    Farm& operator=(const Farm&) = delete;

    // Every farm socket lingers 0 s, so a killed process resets its connections at once.
    void down()
    {
        for (auto child = children_.rbegin(); child != children_.rend(); ++child)
            stop(*child);
        children_.clear();
    }

    // Three listening ports spread over the farm, for the configured-ports survey.
    std::vector<std::uint16_t> watchedPorts() const
    {
        return {std::uint16_t(firstPort), std::uint16_t(firstPort + ports_ / 3),
                std::uint16_t(firstPort + 2 * ports_ / 3)};
    }

private:
    std::vector<Child> children_;
    int ports_ = 0;
};

// ---- The table ---------------------------------------------------------------------------------

bool loopbackAlone()
{
    struct if_nameindex* interfaces = if_nameindex();
    if (!interfaces)
        return false;
    bool alone = true;
    for (auto* entry = interfaces; entry->if_index != 0; ++entry)
        alone = alone && std::strcmp(entry->if_name, "lo") == 0;
    if_freenameindex(interfaces);
    return alone;
}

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

// One run of `ss <options> state established` on processor `cpu`, its output thrown away; nothing
// when it runs longer than `cap`, and is stopped then.
std::optional<double> ssMilliseconds(int cpu, const char* options = "-tn",
                                     Clock::duration cap = std::chrono::minutes(5))
{
    const auto start = Clock::now();
    Child ss = spawn({"ss", options, "state", "established"}, false, cpu);
    // Through syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open() without C linkage.
    const int ended = int(syscall(SYS_pidfd_open, ss.pid, 0));
    if (ended < 0)
        throw BenchError("pidfd_open: " + std::string(std::strerror(errno)));
    pollfd exit{ended, POLLIN, 0};
    int polled;
    do
        polled = poll(&exit, 1, int(std::chrono::ceil<std::chrono::milliseconds>(cap).count()));
    while (polled < 0 && errno == EINTR);
    close(ended);
    if (polled == 0) {
        stop(ss);
        return std::nullopt;
    }
    int status = 0;
    waitpid(ss.pid, &status, 0);
    const double elapsed = millisecondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw BenchError("ss failed");
    return elapsed;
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

long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    throw BenchError("no VmRSS in /proc/self/status");
}

// ---- Driving the window ------------------------------------------------------------------------

// Runs the event loop until every survey's worker is deleted: the history a worker reads, and
// the application whose event loop deletes it, must outlast it.
void awaitWorkersGone()
{
    while (TGetThread::anyLeft()) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Presses Survey and runs the event loop until panel 1 reports the end, while a 1 ms timer ticks
// on the UI thread: the longest gap between its ticks is the longest the window stood still.
// Each gap is also told less the part of it a pause of the machine explains.
class SurveyDriver {
public:
    SurveyDriver(TForm1& form, const MachinePauses& pauses) : form_(form), pauses_(pauses)
    {
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(1);
        QObject::connect(&tick_, &QTimer::timeout, [this] { tick(); });
        tick_.start();
    }

    struct Result {
        double milliseconds;
        double longestStallMs;
        double longestOwnStallMs;  // less the machine's pauses
    };

    Result survey(const std::string& expectedCounts)
    {
        const QString running = QString::fromStdString(StatusTexts::surveying());
        const QString complete = QString::fromStdString(StatusTexts::surveyComplete());
        gaps_.clear();
        Clock::time_point start;
        bool pressed = false;
        // Pressed from inside the event loop, so the press itself counts toward the stall.
        QTimer::singleShot(0, [&] {
            start = lastTick_ = Clock::now();
            surveying_ = pressed = true;
            form_.Button1Click();
        });
        const auto deadline = Clock::now() + std::chrono::minutes(5);
        while (!pressed || form_.statusPanel(1)->text() == running) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (Clock::now() > deadline)
                throw BenchError("a survey did not finish within 5 minutes");
        }
        const double elapsed = millisecondsSince(start);
        tick();
        surveying_ = false;

        if (form_.statusPanel(1)->text() != complete)
            throw BenchError("the survey ended with: " + form_.statusPanel(1)->text().toStdString());
        const std::string counts = form_.statusPanel(2)->text().toStdString();
        if (counts != expectedCounts)
            throw BenchError("the survey counted \"" + counts + "\", not \"" + expectedCounts + "\"");
        Clock::duration longest{};
        Clock::duration longestOwn{};
        for (const Interval& gap : gaps_) {
            longest = std::max(longest, gap.end - gap.begin);
            longestOwn = std::max(longestOwn, gap.end - gap.begin - pauses_.explainedPart(gap));
        }
        return {elapsed, milliseconds(longest), milliseconds(longestOwn)};
    }

    // Lets the window settle: shown, painted, nothing pending.
    void settle(int milliseconds)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (Clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

private:
    void tick()
    {
        const auto now = Clock::now();
        if (surveying_)
            gaps_.push_back({lastTick_, now});
        lastTick_ = now;
    }

    TForm1& form_;
    const MachinePauses& pauses_;
    QTimer tick_;
    bool surveying_ = false;
    Clock::time_point lastTick_;
    std::vector<Interval> gaps_;
};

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

// ---- The scale run -----------------------------------------------------------------------------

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
};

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
    TForm1 form(SurveyServices::system());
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

// ---- Name lookups ------------------------------------------------------------------------------

// The name the benchmark's nameserver gives every client address.
std::optional<std::string> clientName(const StubNameserver::Address& address)
{
    return format("client-%d-%d-%d-%d.corvatch.test", address[0], address[1], address[2], address[3]);
}

// Every row shows the name its remote address has: 127.0.0.1 its hosts-file name, a client the
// nameserver answers for (`answered`) the nameserver's, any other its dotted quad.
void checkHostNames(TForm1& form, const std::function<bool(const StubNameserver::Address&)>& answered)
{
    ConnectionGridModel& grid = form.grid();
    for (int row = 1; row < grid.rowCount(); ++row) {
        const std::string address = grid.cellText(row, ConnectionGridModel::AddressColumn).toStdString();
        std::string expected = address;
        StubNameserver::Address bytes{};
        if (address == "127.0.0.1")
            expected = "localhost";
        else if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1 && answered(bytes))
            expected = *clientName(bytes);
        const std::string shown = grid.cellText(row, ConnectionGridModel::HostColumn).toStdString();
        if (shown != expected)
            throw BenchError(format("row %d (%s) shows the host \"%s\", not \"%s\"", row, address.c_str(),
                                    shown.c_str(), expected.c_str()));
    }
}

struct FirstSurvey {
    SurveyDriver::Result timing;
    std::size_t addressesAsked;  // as the nameserver counts them
    int mostQueriesForOneAddress;
};

// The main window on every port, shown and settled, with a history of its own that starts empty.
struct AllPortsWindow {
    explicit AllPortsWindow(const MachinePauses& pauses) : form(servicesWith(history)), driver(form, pauses)
    {
        form.AllPorts = true;
        form.show();
        driver.settle(200);
    }

    static SurveyServices servicesWith(ConnectionHistory& history)
    {
        SurveyServices services = SurveyServices::system();
        services.history = &history;
        return services;
    }

    ConnectionHistory history;
    TForm1 form;
    SurveyDriver driver;
};

// A first survey of every port in a window of its own, with an empty history and an empty
// resolver cache, as a user's first press of Survey would be.
FirstSurvey firstSurvey(const MachinePauses& pauses, StubNameserver& nameserver, int rows, bool clientsNamed)
{
    platform::sharedHostNameCache().clear();
    AllPortsWindow window(pauses);
    nameserver.forget();
    const auto timing = window.driver.survey(StatusTexts::connectionCounts(rows, rows));
    checkHostNames(window.form, [clientsNamed](const StubNameserver::Address&) { return clientsNamed; });
    // The history goes with this function: first the worker must be gone.
    awaitWorkersGone();
    return {timing, nameserver.queries().size(), nameserver.mostQueriesForOneAddress()};
}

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
        const FirstSurvey first = firstSurvey(pauses, nameserver, rows, true);
        if (first.addressesAsked != std::size_t(clients))
            throw BenchError(format("the survey asked the nameserver for %zu addresses, not %ld",
                                    first.addressesAsked, clients));
        surveyTimes.push_back(first.timing.milliseconds);
        mostQueries = std::max(mostQueries, first.mostQueriesForOneAddress);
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

// A first survey of `clients` new addresses with a nameserver that never answers: each lookup
// ends with the resolver's own timeout, 5 s, tried twice.
void silentNameserver(const Options& options, Figures& figures)
{
    const long clients = options.silentClients;
    const int rows = int(2 * clients);
    StubNameserver nameserver(std::nullopt, clientName);
    const StubResolverFiles resolver("timeout:5 attempts:2");
    Farm farm(options.farm, rows, clients);
    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);
    const FirstSurvey first = firstSurvey(pauses, nameserver, rows, false);
    if (first.addressesAsked != std::size_t(clients))
        throw BenchError(format("the survey asked the nameserver for %zu addresses, not %ld",
                                first.addressesAsked, clients));
    const auto cap = std::chrono::seconds(25);
    const auto ss = ssMilliseconds(cpus.front(), "-tnr", cap);
    Figures::note(format("queries for one address, the resolver's own retry included: at most %d",
                         first.mostQueriesForOneAddress));
    Figures::note(ss ? format("ss -tnr state established: %.1f s", *ss / 1000)
                     : format("ss -tnr state established: still running after %lld s, stopped",
                              static_cast<long long>(cap.count())));
    figures.report(format("first survey, a nameserver that never answers, %ld new addresses", clients),
                   first.timing.milliseconds / 1000, 25, 1, " s");
    figures.report(format("longest UI stall during it (less the machine's pauses), %ld new addresses", clients),
                   first.timing.longestOwnStallMs, 16, 1, " ms");
}

// A busy server's first survey: `clients` new addresses, one connection each, where the
// nameserver answers after 50 ms but never for one address in five, with the resolver's timeout
// of 5 s tried twice and the desktop's soft limit of 1,024 open files. Then the survey right
// after, with a new connection from each of the first tenth of those addresses (a fifth of them
// silent): the cache answers every one.
void busyServer(const Options& options, Figures& figures)
{
    const long clients = options.busyClients;
    const long silentShare = clients / std::max(1L, options.busySilent);
    // The farm numbers its clients from 127.0.0.2.
    const auto clientIndex = [](const StubNameserver::Address& address) {
        return long(std::uint32_t(address[0]) << 24 | std::uint32_t(address[1]) << 16 | std::uint32_t(address[2]) << 8
                    | address[3])
            - 0x7f000002L;
    };
    const auto silent = [&](const StubNameserver::Address& address) {
        return address[0] == 127 && address != StubNameserver::Address{127, 0, 0, 1} && clientIndex(address) % silentShare == 0;
    };
    const auto answered = [&](const StubNameserver::Address& address) { return !silent(address); };
    StubNameserver nameserver(std::chrono::milliseconds(50), clientName, silent);
    const StubResolverFiles resolver("timeout:5 attempts:2");
    Farm farm(options.farm, 2 * clients, clients);

    // The farm's processes keep their own limit; the window's process gets the desktop's.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit desktop = saved;
    desktop.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &desktop) != 0)
        throw BenchError("cannot set the soft limit of open files");

    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);
    AllPortsWindow window(pauses);
    TForm1& form = window.form;
    SurveyDriver& driver = window.driver;

    platform::sharedHostNameCache().clear();
    nameserver.forget();
    const int firstRows = int(2 * clients);
    const auto first = driver.survey(StatusTexts::connectionCounts(firstRows, firstRows));
    checkHostNames(form, answered);
    const auto firstQueries = nameserver.queries();
    long silentAsked = 0;
    for (const auto& [address, count] : firstQueries)
        silentAsked += silent(address) ? 1 : 0;
    if (long(firstQueries.size()) != clients)
        throw BenchError(format("the first survey asked for %zu addresses, not %ld", firstQueries.size(), clients));

    const long again = clients / 10;
    Farm more(options.farm, 2 * again, clients, clients, Farm::firstPort + 200);
    nameserver.forget();
    const auto next = driver.survey(StatusTexts::connectionCounts(firstRows + int(2 * again), int(2 * again)));
    checkHostNames(form, answered);
    const std::size_t nextQueries = nameserver.queries().size();
    setrlimit(RLIMIT_NOFILE, &saved);
    awaitWorkersGone();

    Figures::note(format("first survey: %ld new addresses, %ld of them never answered, soft limit of %llu open files: "
                         "%.1f s; queries for one address at most %d",
                         clients, silentAsked, static_cast<unsigned long long>(desktop.rlim_cur),
                         first.milliseconds / 1000, [&] {
                             int most = 0;
                             for (const auto& [address, count] : firstQueries)
                                 most = std::max(most, count);
                             return most;
                         }()));
    figures.report(format("first survey, %ld new addresses, %ld never answered (5 s x 2), the rest in 50 ms", clients,
                          silentAsked),
                   first.milliseconds / 1000, 25, 1, " s");
    figures.report(format("longest UI stall during it (less the machine's pauses), %ld new addresses", clients),
                   first.longestOwnStallMs, 16, 1, " ms");
    figures.report(format("the survey right after: %ld new connections from %ld of those addresses", again, again),
                   next.milliseconds / 1000, 1, 2, " s");
    figures.report("nameserver queries in the survey right after", double(nextQueries), 0, 0);
}

// The heap in use, blocks mapped on their own (large tables) included.
std::size_t heapInUse()
{
    const auto heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

int openDescriptors()
{
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

int threadsNow()
{
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// What the resolver costs: its cache's memory at 100,000 addresses, and the threads, sockets and
// memory of a survey's lookups while 3,000 or 30,000 of them wait on a nameserver that never
// answers.
void resolverCost(Figures& figures)
{
    {
        const std::size_t before = heapInUse();
        HostNameCache cache;
        for (std::uint32_t i = 0; i < HostNameCache::defaultCapacity; ++i) {
            const StubNameserver::Address address{10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
            if (i % 5 == 0)
                cache.storeNoAnswer(address);
            else
                cache.storeName(address, *clientName(address), std::nullopt);
        }
        const double megabytes = double(heapInUse() - before) / (1 << 20);
        Figures::note(format("cache of %zu addresses, four in five named as \"client-10-1-134-160.corvatch.test\": "
                             "%.1f MB, %.0f bytes an address",
                             cache.size(), megabytes, double(heapInUse() - before) / double(cache.size())));
        figures.report("resolver cache memory at 100,000 addresses", megabytes, 16, 1, " MB");
    }

    StubNameserver nameserver(std::nullopt, clientName);
    const StubResolverFiles resolver("timeout:30 attempts:1");
    for (const long waiting : {3000L, 30000L}) {
        const std::size_t heapBefore = heapInUse();
        const int descriptorsBefore = openDescriptors();
        const int threadsBefore = threadsNow();
        HostNameCache cache;
        platform::ResolverLookups lookups(cache);
        std::vector<Ipv4Address> addresses;
        for (long i = 0; i < waiting; ++i)
            addresses.push_back({127, 1, std::uint8_t(i >> 8), std::uint8_t(i)});
        const auto start = Clock::now();
        lookups.askAhead(addresses);
        const double sending = millisecondsSince(start);
        Figures::note(format("%ld lookups waiting at once (%d in flight): %d more threads, %d more descriptors, "
                             "%.1f MB more heap (%.0f bytes a lookup); sent in %.0f ms",
                             waiting, lookups.mostInFlight(), threadsNow() - threadsBefore,
                             openDescriptors() - descriptorsBefore, double(heapInUse() - heapBefore) / (1 << 20),
                             double(heapInUse() - heapBefore) / double(waiting), sending));
    }
}

// ---- Start-up ----------------------------------------------------------------------------------

std::int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// 追加 on a long watched-port list: the list is sorted once after each addition, and the window
// must not stall while it is. The list comes in file order (any order); each addition is timed
// from the press, from inside the event loop, until the window has handled what the press left
// for it, and the longest gap between ticks of a 1 ms timer over that time is the stall.
void portListAddition(long items, Figures& figures)
{
    const std::vector<int> cpus = usableCpus();
    const MachinePauses pauses(cpus);
    std::vector<WatchedPort> list;
    list.reserve(std::size_t(items));
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (long i = 0; i < items; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        list.push_back({std::to_string(state >> 40), (state >> 20) % 3 != 0});
    }
    TForm1 form(SurveyServices::system());
    form.setWatchedPorts(list);
    form.show();
    auto* entry = form.findChild<QLineEdit*>(QStringLiteral("Edit1"));
    auto* add = form.findChild<QPushButton*>(QStringLiteral("Button3"));
    if (!entry || !add)
        throw BenchError("the window has no Edit1 or Button3");

    Clock::time_point lastTick = Clock::now();
    bool timing = false;
    std::vector<Interval> gaps;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        if (timing)
            gaps.push_back({lastTick, now});
        lastTick = now;
    });
    ticker.start();
    const auto settle = [](int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    settle(300);

    const auto byText = [](const WatchedPort& a, const WatchedPort& b) { return a.text < b.text; };
    std::vector<double> durations;
    double longestStall = 0;
    double longestOwnStall = 0;
    const int additions = items > 200000 ? 3 : 5;
    for (int addition = 0; addition < additions; ++addition) {
        // Longer than any number in the list, so never a duplicate; a leading digit of its own
        // puts it somewhere in the middle.
        const std::string text = std::to_string(5 + addition) + "0000000000000." + std::to_string(addition);
        entry->setText(QString::fromStdString(text));
        list.push_back({text, true});
        std::stable_sort(list.begin(), list.end(), byText);
        gaps.clear();
        Clock::time_point start;
        Clock::time_point handled;
        bool pressed = false;
        QTimer::singleShot(0, [&] {
            start = lastTick = Clock::now();
            timing = pressed = true;
            add->click();
            handled = Clock::now();
        });
        while (!pressed)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // What the press left for the window (the list's layout, a repaint) runs before the next
        // ticks; a while of ticks shows that it has.
        settle(100);
        timing = false;
        durations.push_back(milliseconds(handled - start));
        for (const Interval& gap : gaps) {
            longestStall = std::max(longestStall, milliseconds(gap.end - gap.begin));
            longestOwnStall = std::max(longestOwnStall, milliseconds(gap.end - gap.begin - pauses.explainedPart(gap)));
        }
        if (form.watchedPorts() != list)
            throw BenchError("the list after 追加 is not the whole list sorted once");
    }
    // What the sort is held against: a plain sort of the same texts, in the list's order.
    std::vector<double> plainSorts;
    for (int run = 0; run < 3; ++run) {
        QStringList texts;
        texts.reserve(qsizetype(list.size()));
        for (const WatchedPort& port : list)
            texts.append(QString::fromStdString(port.text));
        const auto begin = Clock::now();
        std::stable_sort(texts.begin(), texts.end(),
                         [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        plainSorts.push_back(millisecondsSince(begin));
    }
    const double longestDuration = *std::max_element(durations.begin(), durations.end());
    Figures::note(format("追加 on %ld items: handler %.1f ms (median of %d; the first, on the list in file order, and longest %.1f ms), longest stall whole/less the machine's "
                         "pauses %.1f/%.1f ms; a plain sort of the same texts %.1f ms (median of 3)",
                         items, median(durations), additions, longestDuration, longestStall, longestOwnStall,
                         median(plainSorts)));
    if (items >= 1000000)
        figures.report(format("longest 追加 on %ld items", items), longestDuration, 1000, 0, " ms");
    else
        figures.report(format("window stall after 追加 (less the machine's pauses), %ld items", items),
                       longestOwnStall, 16, 1, " ms");
}

// Writes the nanoseconds from `startedAt` to a window's first paint event, and ends the process.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(std::int64_t startedAt) : startedAt_(startedAt) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            std::printf("%lld\n", static_cast<long long>(monotonicNanoseconds() - startedAt_));
            std::fflush(stdout);
            _exit(0);
        }
        return false;
    }

private:
    std::int64_t startedAt_;
};

// In a child that measureStartup() starts: builds the main window as start-up does, or else a
// bare window of the same size, and shows it.
int firstPaintChild(char* program, const std::string& kind, std::int64_t startedAt)
{
    int argc = 1;
    char* argv[] = {program, nullptr};
    FirstPaint firstPaint(startedAt);
    CorvatchApplication app(argc, argv);
    if (kind == "form") {
        TForm1 form;
        TAboutBox about(&form);
        form.installEventFilter(&firstPaint);
        form.move(form.screen()->availableGeometry().center() - form.rect().center());
        form.show();
        return app.exec();
    }
    QWidget window;
    window.resize(745, 315);
    window.installEventFilter(&firstPaint);
    window.move(window.screen()->availableGeometry().center() - window.rect().center());
    window.show();
    return app.exec();
}

double firstPaintMilliseconds(const std::string& self, const char* kind, int cpu)
{
    const std::int64_t startedAt = monotonicNanoseconds();
    Child child = spawn({self, "--first-paint", kind, std::to_string(startedAt)}, true, cpu);
    const auto line = readLine(child.output, Clock::now() + std::chrono::seconds(30));
    stop(child);
    if (!line || line->empty())
        throw BenchError(std::string("no first paint from the ") + kind + " window");
    return double(std::stoll(*line)) / 1e6;
}

void measureStartup(const std::string& self, Figures& figures)
{
    // In turns, so a slow spell of the machine falls on both alike; each pair on one processor,
    // the pairs over all of them alike, as their speeds may differ (see surveyAtScale).
    const std::vector<int> cpus = usableCpus();
    const int runs = int(cpus.size() * ((10 + cpus.size() - 1) / cpus.size()));
    std::vector<double> form;
    std::vector<double> plain;
    for (int run = 0; run < runs; ++run) {
        const int cpu = cpus[std::size_t(run) % cpus.size()];
        form.push_back(firstPaintMilliseconds(self, "form", cpu));
        plain.push_back(firstPaintMilliseconds(self, "plain", cpu));
    }
    const double formMs = median(form);
    const double plainMs = median(plain);
    Figures::note(format("process start to first paint: main window %.1f ms, bare window %.1f ms (medians of %d)",
                         formMs, plainMs, runs));
    figures.report("start-up to first paint, main window/bare window", formMs / plainMs, 2, 2);
}

std::string selfPath()
{
    char path[4096];
    const auto length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        throw BenchError("cannot find this program's own path");
    return std::string(path, std::size_t(length));
}

// Qt's offscreen platform warns about what it cannot do for a window; those lines would only
// clutter the table.
void quietOffscreenWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || message.contains(QLatin1String("propagateSizeHints"))
        || message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: survey_bench [--rows N [--configured] [--memory]] [--lookups CONNECTIONS ADDRESSES] "
                         "[--silent-nameserver ADDRESSES] [--busy-server ADDRESSES SILENT] [--resolver-cost] "
                         "[--port-list ITEMS] [--startup] [--no-judge] [--farm PATH]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    // The windows are built on the offscreen platform unless told otherwise.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    qInstallMessageHandler(quietOffscreenWarnings);
    if (argc == 4 && std::strcmp(argv[1], "--first-paint") == 0)
        return firstPaintChild(argv[0], argv[2], std::stoll(argv[3]));

    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--rows" && i + 1 < argc)
            options.rows = std::atol(argv[++i]);
        else if (option == "--farm" && i + 1 < argc)
            options.farm = argv[++i];
        else if (option == "--configured")
            options.configured = true;
        else if (option == "--memory")
            options.memory = true;
        else if (option == "--startup")
            options.startup = true;
        else if (option == "--no-judge")
            options.judge = false;
        else if (option == "--port-list" && i + 1 < argc)
            options.portListSizes.push_back(std::atol(argv[++i]));
        else if (option == "--lookups" && i + 2 < argc) {
            options.lookupConnections = std::atol(argv[++i]);
            options.lookupClients = std::atol(argv[++i]);
        } else if (option == "--silent-nameserver" && i + 1 < argc)
            options.silentClients = std::atol(argv[++i]);
        else if (option == "--busy-server" && i + 2 < argc) {
            options.busyClients = std::atol(argv[++i]);
            options.busySilent = std::atol(argv[++i]);
        } else if (option == "--resolver-cost")
            options.resolverCost = true;
        else
            usage();
    }
    const bool lookups = options.lookupConnections > 0 || options.silentClients > 0 || options.busyClients > 0
        || options.resolverCost;
    if (options.lookupConnections > 0
        && (options.lookupClients < 1 || options.lookupClients > options.lookupConnections)) {
        std::fprintf(stderr, "survey_bench: --lookups takes connections, then addresses (at most one a connection)\n");
        usage();
    }
    if ((options.rows == 0 && !options.startup && !lookups && options.portListSizes.empty()) || options.rows < 0 || options.rows % 2 != 0) {
        std::fprintf(stderr, "survey_bench: --rows takes a positive even number (a connection is two rows)\n");
        usage();
    }

    Figures figures(options.judge);
    try {
        const std::string self = selfPath();
        if (options.farm.empty())
            options.farm = self.substr(0, self.rfind('/') + 1) + "bench_farm";
        if (options.rows > 0) {
            if (!loopbackAlone())
                throw BenchError("needs a private network namespace with loopback alone (bench/run makes one)");
            int qtArgc = 1;
            CorvatchApplication app(qtArgc, argv);
            surveyAtScale(options, figures);
        }
        if (lookups) {
            if (geteuid() != 0 || !inPrivateMountNamespace() || !loopbackAlone())
                throw BenchError("the lookup runs need root in private mount and network namespaces "
                                 "(bench/run makes them)");
            int qtArgc = 1;
            CorvatchApplication app(qtArgc, argv);
            if (options.lookupConnections > 0)
                lookupsAtScale(options, figures);
            if (options.silentClients > 0)
                silentNameserver(options, figures);
            if (options.busyClients > 0)
                busyServer(options, figures);
            if (options.resolverCost)
                resolverCost(figures);
        }
        if (!options.portListSizes.empty()) {
            int qtArgc = 1;
            CorvatchApplication app(qtArgc, argv);
            for (const long items : options.portListSizes)
                portListAddition(items, figures);
        }
        if (options.startup)
            measureStartup(self, figures);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "survey_bench: %s\n", error.what());
        return 1;
    }
    return figures.exitCode();
}
