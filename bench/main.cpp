// Scale benchmark: the real main window surveying kernel TCP tables of many established rows, and
// naming the connections of many new addresses through the resolver set-ups machines really have.
// One file a scenario in bench/scenarios; what they share in bench/support.
//
//   survey_bench --rows N [--configured] [--memory] [--startup] [--no-judge] [--farm PATH]
//   survey_bench --startup [--no-judge]
//   survey_bench [--lookups CONNECTIONS ADDRESSES] [--silent-nameserver ADDRESSES] [--no-judge]
//   survey_bench [--busy-server ADDRESSES SILENT] [--resolver-cost] [--no-judge]
//   survey_bench [--resolver-set-up NAME [--addresses N] [--unbound PATH]] [--long-hosts-file LINES]
//   survey_bench --port-list ITEMS [--port-list ITEMS...] [--no-judge]
//
// Run it in a private network namespace with loopback up (bench/run and tests/in-netns do): the
// table then holds the farm's connections alone, and lookups of the farm's client addresses fail
// at once instead of asking a real nameserver. The lookup runs (--lookups: first surveys with a
// nameserver that answers in 20 ms; --silent-nameserver: one with a nameserver that never
// answers; --busy-server: a first survey where some addresses never answer, and the survey right
// after, answered by the resolver's cache; --resolver-cost: the cache's memory and what waiting
// lookups hold; --resolver-set-up: a local dnsmasq or unbound beside the program, or IPv6
// nameservers, against a pool of 64 getnameinfo threads; --long-hosts-file: what a long hosts file
// adds to a survey) also need a mount namespace of their own, as root (tests/faults/in-sandbox),
// where the benchmark points the resolver at nameservers of its own on loopback. Prints one line
// per figure, "<figure>: <measured> (target <bound>)", with the measurements behind it on indented
// lines, and exits 1 when a figure misses its bound (unless --no-judge) or when a correctness
// check fails (always).

#include "CorvatchApplication.h"
#include "support/IsolatedNetwork.h"
#include "support/Processes.h"
#include "support/Sandbox.h"
#include "support/Scenarios.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace bench;

namespace {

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
                         "[--resolver-set-up NAME [--addresses N] [--unbound PATH]] [--long-hosts-file LINES] "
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
        else if (option == "--resolver-set-up" && i + 1 < argc && knownResolverSetUp(argv[i + 1]))
            options.resolverSetUps.push_back(argv[++i]);
        else if (option == "--addresses" && i + 1 < argc)
            options.setUpAddresses = std::atol(argv[++i]);
        else if (option == "--unbound" && i + 1 < argc)
            options.unbound = argv[++i];
        else if (option == "--long-hosts-file" && i + 1 < argc)
            options.hostsFileLines = std::atol(argv[++i]);
        else
            usage();
    }
    const bool lookups = options.lookupConnections > 0 || options.silentClients > 0 || options.busyClients > 0
        || options.resolverCost || !options.resolverSetUps.empty() || options.hostsFileLines > 0;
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
            if (!inIsolatedNetwork())
                throw BenchError("needs a private network namespace with loopback alone (bench/run makes one)");
            int qtArgc = 1;
            CorvatchApplication app(qtArgc, argv);
            surveyAtScale(options, figures);
        }
        if (lookups) {
            if (geteuid() != 0 || !inPrivateMountNamespace() || !inIsolatedNetwork())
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
            for (const std::string& setUp : options.resolverSetUps)
                resolverSetUp(setUp, options, figures);
            if (options.hostsFileLines > 0)
                longHostsFile(options, figures);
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
