#include "platform/Resolver.h"

#include "logic/HeldQueries.h"
#include "logic/PtrReply.h"

#include <absl/container/flat_hash_map.h>
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a lookup refused for want of a descriptor or memory waits before it is tried again.
constexpr auto ownLimitPause = std::chrono::milliseconds(100);

// The most queries a nameserver is sent that are still live. unbound keeps 1,024 queries a
// thread by default, lets half of them run to the end however slow (questions nobody answers fill
// that half), and drops a new query while the other half is all younger than its jostle timeout
// (200 ms): both tries of a lookup could go that way, and no answer would ever show the loss.
// 384 live queries beside 512 silent ones leave it room.
constexpr int mostLive = 384;

// Errors that say this process, not the network, is short of something for now.
bool ownLimit(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN;
}

// "d.c.b.a.in-addr.arpa" for a.b.c.d.
std::string reverseName(const Ipv4Address& address)
{
    return std::to_string(address[3]) + '.' + std::to_string(address[2]) + '.' + std::to_string(address[1]) + '.'
        + std::to_string(address[0]) + ".in-addr.arpa";
}

// The soft limit of `resource`, or nothing when there is none.
std::optional<rlim_t> softLimit(int resource)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return limit.rlim_cur;
}

// A field of /proc/self/status in kilobytes ("VmData"), or nothing.
std::optional<rlim_t> statusKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ':';
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return rlim_t(std::stoull(line.substr(prefix.size())));
    }
    return std::nullopt;
}

}  // namespace

HostNameCache& sharedHostNameCache()
{
    // Never destroyed: a survey may still use it while the process exits.
    static auto* cache = new HostNameCache;
    return *cache;
}

int lookupsInFlightBound()
{
    // A query id is 16 bits and c-ares draws a free one at random: with half of them taken, a
    // draw finds one in two tries on average.
    long bound = 32768;
    // A waiting query costs the survey well under 2 KiB (c-ares' query and buffers, the answer's
    // entry); each may take 8 KiB of what memory the process may still map, a quarter of it.
    constexpr rlim_t perQuery = 8 * 1024;
    const std::pair<int, const char*> memoryLimits[] = {{RLIMIT_DATA, "VmData"}, {RLIMIT_AS, "VmSize"}};
    for (const auto& [resource, field] : memoryLimits) {
        const auto limit = softLimit(resource);
        const auto used = statusKilobytes(field);
        if (!limit || !used)
            continue;
        const rlim_t usedBytes = *used * 1024;
        const rlim_t left = *limit > usedBytes ? *limit - usedBytes : 0;
        bound = std::min<long>(bound, long(left / 4 / perQuery));
    }
    return int(std::max(1L, bound));
}

// One survey's lookups: what each address has come to, the addresses whose lookup waits to
// start, and one c-ares channel per nameserver, each with the window of queries it may be sent.
//
// Pacing: a nameserver is sent at most `window` queries that are still live (sent, not answered,
// younger than a few round trips). The window starts at 16 and grows by one with each answer,
// and by one a window once it has been cut, up to `mostLive`, but only while answers come back
// within twice the quickest round trip (and a millisecond): a nameserver on this machine answers
// in microseconds and drops what its socket's buffer cannot hold long before such a query would
// be found stale.
// - A query past its live time stops counting and waits out its timeout beside the others, so
//   silent addresses cost about one timeout however many there are, on a nameserver that loses
//   nothing. Its next try (the next nameserver, or the next attempt) goes out at once: an answer
//   to either ends the lookup.
// - A query is found lost when it went unanswered past its live time while another try of the
//   same lookup, to the same nameserver, was answered: the window is cut to 0.7 of what the
//   nameserver held, and from then on every query it holds counts.
// - A forwarder with a cap of its own (dnsmasq's dns-forward-max) refuses a question past it:
//   the window becomes what it held of ours then. It keeps a question nobody answers in its place
//   longer than we wait for it (dnsmasq for ten seconds), so every query it holds counts until
//   the hold time it is found to keep them for, learnt from the refusals that come while fewer
//   are counted than it held.
struct ResolverLookups::State {
    struct Answer {
        enum class Progress : std::uint8_t { Waiting, Asking, Known } progress = Progress::Waiting;
        int attempt = 0;  // DNS rounds over the nameservers so far, for the resolver's own retries
        // The host source the lookup has come to, once it has begun, and what the last source
        // asked answered.
        bool begun = false;
        std::uint32_t source = 0;
        NssStatus status = NssStatus::Unavail;
        std::optional<std::string> name;
        // While Asking: the try under way (round `attempt`, nameserver `step` after `firstServer`),
        // how many of its tries c-ares still holds, the newest, and whether one waits for room.
        int step = 0;
        int firstServer = 0;
        int triesOut = 0;
        std::uint64_t newestTry = 0;
        int queuedOn = -1;
        int extraRounds = 0;
        int refusalsRetried = 0;
        std::uint8_t serversTried = 0;  // a bit per nameserver
        std::array<std::uint8_t, 3> triesAt{};  // tries c-ares holds, per nameserver
        Clock::time_point began{};
        // Tries found stale and not replied to: once another try to the same nameserver is
        // answered, one that timed out, or still has no reply when the replies that came with
        // that answer are read, was lost. (A forwarder answers every query for a question at
        // once, and the earlier one's reply may come just after the later one's.)
        struct StaleTry {
            int server;
            std::uint64_t number;
            std::uint64_t id;
            bool timedOut;
        };
        std::vector<StaleTry> staleTries;
        // Tries no reply has come to yet: the nameserver may hold them still.
        std::vector<std::pair<int, std::uint64_t>> heldTries;
    };
    // One query handed to c-ares.
    struct Try {
        Ipv4Address address;
        int server;
        std::uint64_t number;  // in the order sent to its nameserver
        Clock::time_point sentAt;
        unsigned refusalsAtStart;
        bool takesPlace;  // not a second query for a question its nameserver holds already
        bool live = true;
    };
    struct Ticket {
        State* state;
        std::uint64_t id;
    };
    struct Server {
        explicit Server(Clock::duration timeout) : held(timeout, std::max<Clock::duration>(timeout, longestHold)) {}
        // dnsmasq frees an unanswered question's place after 10 s and forgets it after 40 s.
        static constexpr Clock::duration longestHold = std::chrono::seconds(40);
        ares_channel channel = nullptr;
        double window = 16;
        double threshold = std::numeric_limits<double>::infinity();
        int live = 0;
        // Lookups with a query here that c-ares still holds, stale ones included: a lookup's
        // second try to the same nameserver takes no second place in a forwarder, which keeps
        // one entry for one question.
        int outstanding = 0;
        // Set at the first loss or refusal for want of room: the nameserver drops or refuses what
        // exceeds a cap of its own (unbound's request list, dnsmasq's dns-forward-max), and a
        // silent query it holds takes a place there however old it is, so from then on every
        // query it holds counts against the window.
        bool capped = false;
        // What it holds of ours, for as long as it is found to hold a question it never answers,
        // and how many places it had for us when it last refused one.
        HeldQueries held;
        int places = 0;
        std::deque<std::uint64_t> liveOrder;  // ids of tries in the order sent; stale ones dropped lazily
        std::deque<Ipv4Address> queue;        // lookups whose next try waits for room here
        std::uint64_t sent = 0;
        Clock::time_point lastCut{};
        Clock::time_point lastAnswer{};  // a real answer: a name, or no such name
        std::optional<Clock::duration> smoothedRtt;
        Clock::duration leastRtt = Clock::duration::max();
        Clock::duration rttVariation{};
        Clock::time_point lastReply{};
        Clock::time_point lastLoss{};
        // Refused for want of room while it held none of ours: its places are taken by others,
        // and one query goes out every 50 ms until one is answered.
        bool full = false;
        Clock::time_point refusedAt{};
        bool room() const
        {
            if (full && held.held() == 0 && Clock::now() < refusedAt + std::chrono::milliseconds(50))
                return false;
            return (capped ? held.held() : live) < int(window);
        }
    };
    // How this program answers for each host source of the line.
    enum class Speaker : std::uint8_t {
        Files,     // the hosts file's index
        Dns,       // c-ares
        Unavail,   // a source known to answer UNAVAIL here (nss-mdns's minimal modules for
                   // other than link-local addresses, systemd-resolved not running)
        Module,    // the module itself, on the pool
        LinkLocal, // the module for 169.254.0.0/16, UNAVAIL for the rest
        Missing,   // a module the C library cannot load either
    };

    State(HostNameCache& cache, int bound, HostSourceFiles& files) : cache(cache), bound(std::max(1, bound)), files(files) {}
    ~State()
    {
        keepSilences();
        // Each channel ends every query still waiting, each through its callback.
        for (Server& server : servers)
            ares_destroy(server.channel);
    }

    bool configure();
    bool openChannels(ares_channel defaults, ares_options& options, int mask, int timeoutSeconds);
    void start();
    void send(const Ipv4Address& address, Answer& answer);
    void walk(const Ipv4Address& address, Answer& answer, std::optional<std::size_t> at);
    void askDns(const Ipv4Address& address, Answer& answer);
    void finish(const Ipv4Address& address, Answer& answer, std::optional<HostNameCache::Entry> dns);
    void answered(const Ipv4Address& address, NssModule::Answer reply);
    void queried(std::uint64_t id, int status, const unsigned char* reply, int length);
    void pump();

    // The DNS side: a lookup's first try, its next, a try handed to c-ares, what a reply teaches
    // about its nameserver, and the end of a lookup no nameserver answered.
    void beginDns(const Ipv4Address& address, Answer& answer);
    void queueTry(const Ipv4Address& address, Answer& answer);
    bool nextTry(Answer& answer);
    void sendTry(const Ipv4Address& address, Answer& answer, int server);
    void heard(Server& server, const Try& tried, Answer& answer, bool answered);
    void lost(Server& server);
    std::optional<int> refused(Server& server, const Try& tried);
    void released(Server& server, Answer& answer, int index);
    void tryFailed(const Ipv4Address& address, Answer& answer, std::uint64_t id);
    void endUnanswered(const Ipv4Address& address, Answer& answer);
    void keepSilences();
    void markStale(Clock::time_point now);
    void moveOnFrom(int index);
    void stopCounting(Server& server, std::uint64_t id, bool moveOn);
    Clock::duration liveTime(const Server& server) const;

    // Whether the C library could load each source of the line.
    auto loadable() const
    {
        return [this](const NssSource& source) {
            return speakers[std::size_t(&source - settings->line.sources.data())] != Speaker::Missing;
        };
    }

    HostNameCache& cache;
    const int bound;
    HostSourceFiles& files;

    bool configured = false;
    std::shared_ptr<const HostSourceSettings> settings;
    std::vector<Speaker> speakers;           // one for each source of the line
    std::vector<const NssModule*> modules;   // the same, where a module answers
    bool libraryAnswersAll = false;          // a line only the C library itself can follow
    BlockingLookups blocking;
    std::vector<Server> servers;
    bool rotate = false;
    int nextFirstServer = 0;
    Clock::duration timeout = std::chrono::seconds(5);
    int attempts = 1;

    absl::flat_hash_map<Ipv4Address, Answer> answers;
    absl::flat_hash_map<std::uint64_t, Try> tries;
    // Lookups that ended unanswered, judged when the survey ends: a loss found later in the
    // survey may show that their silence was ours.
    struct Silence {
        Ipv4Address address;
        Clock::time_point began;
        std::uint8_t serversTried;
    };
    std::vector<Silence> silences;
    // Stale tries whose lookup another try answered, judged once the replies at hand are read.
    std::vector<std::pair<int, std::uint64_t>> unrepliedStaleTries;
    std::uint64_t triesMade = 0;
    // When the survey's first query went out. A survey's DNS gives up after ten times what one
    // lookup may take with the C library (100 s by default, about what a pool of 64 lookup threads
    // takes where a local forwarder keeps its places filled with questions nobody answers): what
    // has not been asked by then ends without a name, kept for no later survey, which asks again.
    // Such a forwarder then holds a survey up for that long at most, not for many minutes.
    std::optional<Clock::time_point> dnsBegan;
    bool givenUp(Clock::time_point now) const
    {
        return dnsBegan && now - *dnsBegan >= 10 * attempts * std::max<int>(1, int(servers.size())) * timeout;
    }
    void giveUpWaitingTries();
    std::deque<Ipv4Address> waiting;  // named ahead, in order
    std::deque<Ipv4Address> wanted;   // wanted now or refused for a while: sent first
    int inFlight = 0;
    int mostInFlight = 0;
    int queriesSent = 0;
    // Sockets or sends refused for want of a descriptor or memory, and when to try again.
    unsigned ownRefusals = 0;
    Clock::time_point pausedUntil{};
};

namespace {

// c-ares' socket calls, made as it would make them, with every refusal for want of a descriptor
// or memory counted: a query that ends for that reason is made again later. c-ares leaves the
// sockets it is given as they come, so they are made non-blocking here.
ares_socket_t openSocket(int family, int type, int protocol, void* data)
{
    const ares_socket_t opened = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (opened == ARES_SOCKET_BAD) {
        if (ownLimit(errno))
            ++*static_cast<unsigned*>(data);
        return opened;
    }
    if (type == SOCK_DGRAM) {
        // Replies to thousands of queries may come at once (the kernel caps it at rmem_max).
        const int room = 1 << 20;
        setsockopt(opened, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    } else {
        const int on = 1;
        setsockopt(opened, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return opened;
}

int closeSocket(ares_socket_t socket, void*)
{
    return close(socket);
}

int connectSocket(ares_socket_t socket, const sockaddr* address, ares_socklen_t length, void* data)
{
    const int result = connect(socket, address, length);
    if (result != 0 && ownLimit(errno) && errno != EAGAIN)
        ++*static_cast<unsigned*>(data);
    return result;
}

ares_ssize_t receiveFrom(ares_socket_t socket, void* buffer, size_t length, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void*)
{
    return recvfrom(socket, buffer, length, flags, from, fromLength);
}

ares_ssize_t sendVector(ares_socket_t socket, const iovec* vector, int count, void* data)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(vector);
    message.msg_iovlen = std::size_t(count);
    const ares_ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0 && ownLimit(errno))
        ++*static_cast<unsigned*>(data);
    return sent;
}

constexpr ares_socket_functions socketFunctions{openSocket, closeSocket, connectSocket, receiveFrom, sendVector};

void initialiseLibrary()
{
    static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
    (void)initialised;
}

}  // namespace

// Takes the host sources in force and sets up what each needs, once a survey; false while the
// process lacks the descriptor or memory to do so, and then the lookups wait.
bool ResolverLookups::State::configure()
{
    if (configured)
        return true;
    if (Clock::now() < pausedUntil)
        return false;
    settings = files.current();
    if (!settings) {
        pausedUntil = Clock::now() + ownLimitPause;
        return false;
    }
    const HostSourceLine& line = settings->line;
    libraryAnswersAll = HostSourceWalk(line).merges();
    speakers.clear();
    modules.clear();
    bool dns = false;
    for (const NssSource& source : line.sources) {
        const std::string& name = source.name;
        // files and dns are built into the C library; every other source is a module of its own.
        const NssModule* module = name == "files" || name == "dns" ? nullptr : NssModule::load(name);
        Speaker speaker = Speaker::Module;
        if (name == "files")
            speaker = Speaker::Files;
        else if (name == "dns")
            speaker = Speaker::Dns;
        else if (!module)
            speaker = Speaker::Missing;
        else if (name == "mdns4_minimal" || name == "mdns_minimal")
            speaker = Speaker::LinkLocal;
        else if (name == "mdns6" || name == "mdns6_minimal")
            speaker = Speaker::Unavail;  // IPv6 alone
        else if (name == "resolve" && !resolvedRunning())
            speaker = Speaker::Unavail;
        else if (name == "resolve" && settings->resolv.onlyResolvedStub())
            // systemd-resolved's own stub: its answers through DNS are the module's.
            speaker = Speaker::Dns;
        dns = dns || speaker == Speaker::Dns;
        speakers.push_back(speaker);
        modules.push_back(module);
    }
    attempts = settings->resolv.attempts;
    if (!dns || libraryAnswersAll) {
        configured = true;
        return true;
    }

    // c-ares reads resolv.conf's nameservers, search, ndots and rotate itself. Its own retries
    // wait twice as long at each round; the C library's wait the same timeout every round, so
    // each channel makes one try per query and the rounds are made here.
    ares_channel defaults = nullptr;
    ares_options where{};
    where.resolvconf_path = const_cast<char*>(settings->files.resolvConf.c_str());
    // The host sources are followed here: c-ares need not read nsswitch.conf or host.conf for them.
    where.lookups = const_cast<char*>("b");
    int status = ares_init_options(&defaults, &where, ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS);
    if (status == ARES_SUCCESS) {
        ares_options options{};
        int mask = 0;
        status = ares_save_options(defaults, &options, &mask);
        if (status == ARES_SUCCESS) {
            if (!openChannels(defaults, options, mask, settings->resolv.timeoutSeconds))
                status = ARES_ENOMEM;
            ares_destroy_options(&options);
        }
    }
    if (defaults)
        ares_destroy(defaults);
    if (status != ARES_SUCCESS) {
        for (Server& server : servers)
            ares_destroy(server.channel);
        servers.clear();
    }
    if (status == ARES_ENOMEM || (status == ARES_EFILE && ownLimit(errno))) {
        pausedUntil = Clock::now() + ownLimitPause;
        return false;
    }
    // Settings that cannot be read leave no nameserver: DNS is then unavailable, as with the C
    // library.
    configured = true;
    return true;
}

// One channel for each nameserver c-ares read (IPv6 ones and their ports included), the first
// three as the C library takes them, so that each has a window of its own and the order of
// nameservers and attempts is ours: the C library's. c-ares makes one try per query.
bool ResolverLookups::State::openChannels(ares_channel defaults, ares_options& options, int mask, int timeoutSeconds)
{
    constexpr int mostNameservers = 3;
    rotate = (mask & ARES_OPT_ROTATE) != 0;
    timeout = std::chrono::seconds(timeoutSeconds);
    options.tries = 1;
    options.timeout = timeoutSeconds * 1000;
    // SERVFAIL, REFUSED and NOTIMP come to the callback as replies: c-ares 1.18 would end such a
    // query as ARES_ECONNREFUSED, where a forwarder's "too busy" could not be told from a port
    // where nothing listens.
    options.flags = (mask & ARES_OPT_FLAGS ? options.flags : 0) | ARES_FLAG_NOCHECKRESP;
    mask = (mask & ~(ARES_OPT_TIMEOUT | ARES_OPT_SERVERS | ARES_OPT_ROTATE)) | ARES_OPT_NOROTATE | ARES_OPT_TRIES
        | ARES_OPT_TIMEOUTMS | ARES_OPT_FLAGS;
    ares_addr_port_node* list = nullptr;
    if (ares_get_servers_ports(defaults, &list) != ARES_SUCCESS)
        return false;
    bool made = true;
    for (ares_addr_port_node* node = list; node && servers.size() < mostNameservers; node = node->next) {
        Server server(timeout);
        ares_addr_port_node one = *node;
        one.next = nullptr;
        if (ares_init_options(&server.channel, &options, mask) != ARES_SUCCESS) {
            made = false;
            break;
        }
        if (ares_set_servers_ports(server.channel, &one) != ARES_SUCCESS) {
            ares_destroy(server.channel);
            made = false;
            break;
        }
        ares_set_socket_functions(server.channel, &socketFunctions, &ownRefusals);
        servers.push_back(std::move(server));
    }
    ares_free_data(list);
    return made;
}

// Sends the tries that wait for room at their nameserver, then starts the waiting lookups, those
// wanted now first, while fewer than the bound wait on the nameservers, the nameserver each asks
// first has room, and nothing refused them a moment ago.
void ResolverLookups::State::start()
{
    // A survey with nothing to look up reads no settings.
    if ((!configured && wanted.empty() && waiting.empty()) || !configure())
        return;
    markStale(Clock::now());
    const bool late = givenUp(Clock::now());
    if (late)
        giveUpWaitingTries();
    for (int index = 0; index < int(servers.size()); ++index) {
        Server& server = servers[std::size_t(index)];
        while (server.room() && inFlight < bound && Clock::now() >= pausedUntil && !server.queue.empty()) {
            const Ipv4Address address = server.queue.front();
            server.queue.pop_front();
            Answer& answer = answers[address];
            if (answer.progress == Answer::Progress::Asking && answer.queuedOn == index) {
                answer.queuedOn = -1;
                sendTry(address, answer, index);
            }
        }
    }
    while (inFlight < bound && Clock::now() >= pausedUntil) {
        if (!servers.empty() && !late) {
            const Server& first = servers[std::size_t(rotate ? nextFirstServer : 0)];
            if (!first.room() || !first.queue.empty())
                return;
        }
        std::deque<Ipv4Address>& from = !wanted.empty() ? wanted : waiting;
        if (from.empty())
            return;
        const Ipv4Address address = from.front();
        from.pop_front();
        Answer& answer = answers[address];
        if (answer.progress != Answer::Progress::Waiting)
            continue;
        send(address, answer);
    }
}

// Begins an address's walk along the host sources, or goes on with its DNS source after a try
// that must be made again.
void ResolverLookups::State::send(const Ipv4Address& address, Answer& answer)
{
    if (libraryAnswersAll) {
        answer.progress = Answer::Progress::Asking;
        blocking.ask(nullptr, address);
        return;
    }
    if (answer.begun) {
        walk(address, answer, answer.source);
        return;
    }
    answer.begun = true;
    walk(address, answer, HostSourceWalk(settings->line).first(loadable()));
}

// Asks the host sources from `at` on, as the C library would, until one must be waited for or
// the lookup ends.
void ResolverLookups::State::walk(const Ipv4Address& address, Answer& answer, std::optional<std::size_t> at)
{
    const HostSourceWalk line(settings->line);
    while (at) {
        answer.source = std::uint32_t(*at);
        std::optional<std::string> name;
        switch (speakers[*at]) {
        case Speaker::Files:
            if (!settings->hosts) {
                answer.status = NssStatus::Unavail;
            } else if (const auto found = settings->hosts->nameOf(address)) {
                answer.status = NssStatus::Success;
                name = std::string(*found);
            } else {
                answer.status = NssStatus::NotFound;
            }
            break;
        case Speaker::Dns:
            askDns(address, answer);
            return;
        case Speaker::LinkLocal:
            if (address[0] != 169 || address[1] != 254) {
                answer.status = NssStatus::Unavail;
                break;
            }
            [[fallthrough]];
        case Speaker::Module:
            answer.progress = Answer::Progress::Asking;
            blocking.ask(modules[*at], address);
            return;
        case Speaker::Unavail:
        case Speaker::Missing:
            answer.status = NssStatus::Unavail;
            break;
        }
        answer.name = std::move(name);
        at = line.next(*at, answer.status, loadable());
    }
    answer.progress = Answer::Progress::Known;
    if (answer.status != NssStatus::Success)
        answer.name.reset();
}

// The DNS source's answer from the cache while fresh, or its query sent.
void ResolverLookups::State::askDns(const Ipv4Address& address, Answer& answer)
{
    if (servers.empty()) {
        answer.status = NssStatus::Unavail;
        answered(address, {NssStatus::Unavail, std::nullopt});
        return;
    }
    if (auto cached = cache.find(address)) {
        finish(address, answer, std::move(cached));
        return;
    }
    if (givenUp(Clock::now())) {
        finish(address, answer, HostNameCache::Entry{HostNameCache::Outcome::NoAnswer, {}});
        return;
    }
    beginDns(address, answer);
}

// Past the survey's bound: the tries still waiting for room at their nameserver are not made,
// and their lookups end unanswered once no try of theirs is under way.
void ResolverLookups::State::giveUpWaitingTries()
{
    for (int index = 0; index < int(servers.size()); ++index) {
        std::deque<Ipv4Address> queue;
        queue.swap(servers[std::size_t(index)].queue);
        for (const Ipv4Address& address : queue) {
            Answer& answer = answers[address];
            if (answer.progress != Answer::Progress::Asking || answer.queuedOn != index)
                continue;
            answer.queuedOn = -1;
            if (answer.triesOut == 0)
                finish(address, answer, HostNameCache::Entry{HostNameCache::Outcome::NoAnswer, {}});
        }
    }
}

// The DNS source's answer from what DNS said: a name, or "not found" for anything else, as the
// C library's DNS source answers.
void ResolverLookups::State::finish(const Ipv4Address& address, Answer&, std::optional<HostNameCache::Entry> dns)
{
    if (dns && dns->outcome == HostNameCache::Outcome::Named)
        answered(address, {NssStatus::Success, std::move(dns->name)});
    else
        answered(address, {NssStatus::NotFound, std::nullopt});
}

// The answer of the source an address waited for, and the walk on from there.
void ResolverLookups::State::answered(const Ipv4Address& address, NssModule::Answer reply)
{
    Answer& answer = answers[address];
    if (libraryAnswersAll) {
        answer.progress = Answer::Progress::Known;
        answer.name = std::move(reply.name);
        return;
    }
    answer.status = reply.status;
    answer.name = std::move(reply.name);
    const auto next = HostSourceWalk(settings->line).next(answer.source, answer.status, loadable());
    if (!next) {
        answer.progress = Answer::Progress::Known;
        if (answer.status != NssStatus::Success)
            answer.name.reset();
        return;
    }
    answer.progress = Answer::Progress::Waiting;
    walk(address, answer, next);
}

void ResolverLookups::State::beginDns(const Ipv4Address& address, Answer& answer)
{
    answer.progress = Answer::Progress::Asking;
    answer.attempt = 0;
    answer.step = 0;
    answer.firstServer = rotate ? nextFirstServer : 0;
    if (rotate)
        nextFirstServer = (nextFirstServer + 1) % int(servers.size());
    answer.began = Clock::now();
    queueTry(address, answer);
}

// The lookup's current try goes out now if its nameserver has room, or waits for it.
void ResolverLookups::State::queueTry(const Ipv4Address& address, Answer& answer)
{
    const int server = (answer.firstServer + answer.step) % int(servers.size());
    Server& to = servers[std::size_t(server)];
    if (to.room() && to.queue.empty() && inFlight < bound && Clock::now() >= pausedUntil) {
        sendTry(address, answer, server);
        return;
    }
    answer.queuedOn = server;
    to.queue.push_back(address);
}

// Moves the lookup to its next try, the next nameserver of this round or the first of the next;
// false when every try has been made.
bool ResolverLookups::State::nextTry(Answer& answer)
{
    if (++answer.step < int(servers.size()))
        return true;
    answer.step = 0;
    return ++answer.attempt < attempts;
}

void ResolverLookups::State::sendTry(const Ipv4Address& address, Answer& answer, int server)
{
    Server& to = servers[std::size_t(server)];
    if (!dnsBegan)
        dnsBegan = Clock::now();
    const std::uint64_t id = ++triesMade;
    const Clock::time_point now = Clock::now();
    // A question a forwarder holds already takes no second place there: it joins a second query
    // for it to the first. One that refuses what it has no place for holds what it took; any
    // other may have dropped the first query, and the second takes a place of its own.
    const bool takesPlace = to.places == 0
        || std::none_of(answer.heldTries.begin(), answer.heldTries.end(),
                        [&](const auto& held) { return held.first == server; });
    tries.emplace(id, Try{address, server, ++to.sent, now, ownRefusals, takesPlace});
    to.held.sent(to.sent, now, takesPlace);
    answer.heldTries.emplace_back(server, to.sent);
    ++to.live;
    if (answer.triesAt[std::size_t(server)]++ == 0)
        ++to.outstanding;
    to.liveOrder.push_back(id);
    answer.newestTry = id;
    ++answer.triesOut;
    answer.serversTried |= std::uint8_t(1u << server);
    ++inFlight;
    ++queriesSent;
    mostInFlight = std::max(mostInFlight, inFlight);
    // The callback may come before ares_query returns, when no socket can be had.
    ares_query(to.channel, reverseName(address).c_str(), ns_c_in, ns_t_ptr,
               [](void* data, int status, int, unsigned char* reply, int length) {
                   const auto* ticket = static_cast<Ticket*>(data);
                   ticket->state->queried(ticket->id, status, reply, length);
                   delete ticket;
               },
               new Ticket{this, id});
}

// How long a query counts against its nameserver's window: a few of its round trips, and at least
// a second (within the timeout). A forwarder keeps a question its upstream does not answer for a
// second or more, its own retry included, and a query counted for less would be followed by
// others into a cap that it still fills.
Clock::duration ResolverLookups::State::liveTime(const Server& server) const
{
    using std::chrono::milliseconds;
    const Clock::duration most = timeout;
    if (!server.smoothedRtt)
        return std::min<Clock::duration>(milliseconds(1000), most);
    const Clock::duration live = 2 * *server.smoothedRtt + 4 * server.rttVariation;
    return std::clamp<Clock::duration>(live, std::min<Clock::duration>(milliseconds(1000), most), most);
}

// Queries past their live time stop counting, and each lookup whose newest try that was moves
// on to its next try (it stays waiting beside it) when the nameserver has answered before.
void ResolverLookups::State::markStale(Clock::time_point now)
{
    for (int index = 0; index < int(servers.size()); ++index) {
        Server& server = servers[std::size_t(index)];
        server.held.age(now);
        const Clock::duration live = liveTime(server);
        while (!server.liveOrder.empty()) {
            const auto found = tries.find(server.liveOrder.front());
            if (found == tries.end() || !found->second.live) {
                server.liveOrder.pop_front();
                continue;
            }
            Try& stale = found->second;
            if (now - stale.sentAt < live)
                break;
            server.liveOrder.pop_front();
            // The next try goes out early only to a nameserver that has answered: one that never
            // has is asked no faster than the timeout, as the C library asks it.
            stopCounting(server, found->first, server.smoothedRtt.has_value());
        }
    }
}

// The live try `id` to `server` stops counting against its window. While its lookup asks, the
// try may yet be found lost, and when it was the lookup's newest and `moveOn`, the lookup moves
// on to its next try.
void ResolverLookups::State::stopCounting(Server& server, std::uint64_t id, bool moveOn)
{
    Try& stopped = tries.find(id)->second;
    stopped.live = false;
    --server.live;
    // Copied: the next try may add to `tries` and move its entries.
    const Ipv4Address address = stopped.address;
    Answer& answer = answers.find(address)->second;
    if (answer.progress != Answer::Progress::Asking)
        return;
    answer.staleTries.push_back({stopped.server, stopped.number, id, false});
    if (moveOn && answer.newestTry == id && answer.queuedOn < 0 && nextTry(answer))
        queueTry(address, answer);
}

// Every live try to the nameserver `index` stops counting, and its lookup moves on to its next try.
void ResolverLookups::State::moveOnFrom(int index)
{
    Server& server = servers[std::size_t(index)];
    // Taken: a next try may go to this nameserver again.
    const std::deque<std::uint64_t> live = std::exchange(server.liveOrder, {});
    for (const std::uint64_t id : live) {
        const auto found = tries.find(id);
        if (found != tries.end() && found->second.live)
            stopCounting(server, id, true);
    }
}

// A reply from `server` to `tried`: the nameserver is there and keeping up. Its round trip,
// its window grown, and the lookup's other stale tries to it judged.
void ResolverLookups::State::heard(Server& server, const Try& tried, Answer& answer, bool answered)
{
    const Clock::time_point now = Clock::now();
    server.lastReply = now;
    // A refusal comes at once, whatever the nameserver's round trip to its own upstream, and a
    // server failure may come while it still works on the question an earlier try asked: only
    // answers show a loss, time the round trip and open the window.
    if (!answered)
        return;
    for (const Answer::StaleTry& stale : answer.staleTries) {
        if (stale.server != tried.server || stale.number == tried.number)
            continue;
        if (stale.timedOut)
            lost(server);
        else
            unrepliedStaleTries.emplace_back(stale.server, stale.id);
    }
    answer.staleTries.clear();
    server.lastAnswer = now;
    server.full = false;
    const Clock::duration sample = now - tried.sentAt;
    if (!server.smoothedRtt) {
        server.smoothedRtt = sample;
        server.rttVariation = sample / 2;
    } else {
        const Clock::duration error = sample > *server.smoothedRtt ? sample - *server.smoothedRtt : *server.smoothedRtt - sample;
        server.rttVariation = (3 * server.rttVariation + error) / 4;
        server.smoothedRtt = (7 * *server.smoothedRtt + sample) / 8;
    }
    server.leastRtt = std::min(server.leastRtt, sample);
    // Queries waiting in the nameserver's own queue answer later without answering more: a
    // window that has made its round trips twice the quickest (and a millisecond more) grows no
    // further. A nameserver on this machine answers in microseconds and drops what its socket's
    // buffer cannot hold, long before a query of those would be found stale.
    if (*server.smoothedRtt > 2 * server.leastRtt + std::chrono::milliseconds(1))
        return;
    server.window += server.window < server.threshold ? 1.0 : 1.0 / server.window;
    server.window = std::min(server.window, double(std::min(bound, mostLive)));
}

// A query was lost at `server`. The window is cut to what the nameserver held then, less a
// share, once in a live time: the losses that follow a cut come from what was sent before it.
void ResolverLookups::State::lost(Server& server)
{
    const Clock::time_point now = Clock::now();
    server.lastLoss = now;
    server.capped = true;
    if (now - server.lastCut >= liveTime(server)) {
        server.threshold = std::max(4.0, 0.7 * std::min(server.window, double(server.outstanding + 1)));
        server.window = server.threshold;
        server.lastCut = now;
    }
}

// `server` refused `tried` for want of room (dnsmasq past dns-forward-max): what it held of ours
// then is all it takes, and the window becomes that. But where it took more before, it still holds
// questions we count as gone: it keeps an unanswered question's place longer than we thought, and
// the time it keeps one is lengthened to cover the places it had. Only when that cannot explain
// the refusal (others took places) are its places fewer. Returns how many of ours it held, or
// nothing for a nameserver that refuses as a rule: one that never answered us and holds none.
std::optional<int> ResolverLookups::State::refused(Server& server, const Try& tried)
{
    const Clock::time_point now = Clock::now();
    server.held.age(now);
    const int before = server.held.heldBefore(tried.number);
    if (before == 0 && server.lastAnswer == Clock::time_point{})
        return std::nullopt;
    server.capped = true;
    // The places are measured at the first refusal, when every query it was sent is younger than
    // any hold; a later refusal at more than that comes of a window grown past it, or of a hold
    // found a little long, and changes nothing.
    if (server.places == 0 || (before < server.places && !server.held.lengthenToHold(server.places, tried.number, now)))
        server.places = std::max(1, before);
    server.window = server.threshold = server.places;
    server.full = before == 0;
    server.refusedAt = now;
    return before;
}

// A reply from `server` to the lookup's question: it holds none of the lookup's tries any more.
void ResolverLookups::State::released(Server& server, Answer& answer, int index)
{
    std::erase_if(answer.heldTries, [&](const auto& held) {
        if (held.first != index)
            return false;
        server.held.released(held.second);
        return true;
    });
}

void ResolverLookups::State::queried(std::uint64_t id, int status, const unsigned char* reply, int length)
{
    // The channel is going with the survey: nobody wants the answer.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED)
        return;
    const auto found = tries.find(id);
    if (found == tries.end())
        return;
    const Try tried = found->second;
    tries.erase(found);
    --inFlight;
    Server& server = servers[std::size_t(tried.server)];
    if (tried.live)
        --server.live;
    Answer& answer = answers.find(tried.address)->second;
    if (--answer.triesAt[std::size_t(tried.server)] == 0)
        --server.outstanding;
    --answer.triesOut;
    // A try that timed out may still take a place at a forwarder; any other end freed it, and a
    // reply other than a refusal freed the question's place.
    const bool refusal = reply && length >= 4 && (reply[3] & 0x0f) == ns_r_refused;
    if (status != ARES_ETIMEOUT && reply && length > 0 && !refusal) {
        released(server, answer, tried.server);
    } else if (status != ARES_ETIMEOUT) {
        server.held.released(tried.number);
        std::erase(answer.heldTries, std::pair(tried.server, tried.number));
    }
    if (const auto stale = std::find_if(answer.staleTries.begin(), answer.staleTries.end(),
                                        [&](const Answer::StaleTry& stale) { return stale.id == id; });
        stale != answer.staleTries.end()) {
        if (status == ARES_ETIMEOUT)
            stale->timedOut = true;
        else
            answer.staleTries.erase(stale);
    }
    // Nothing listens there: a port-unreachable ended this query, and the others its socket sent
    // may never hear of theirs (the kernel keeps one error for a socket, and c-ares fails only the
    // query whose send meets it). They move on to their next try now, as the C library's queries,
    // each on a socket of its own, would.
    if (status == ARES_ECONNREFUSED && ownRefusals == tried.refusalsAtStart)
        moveOnFrom(tried.server);
    if (answer.progress != Answer::Progress::Asking)
        return;  // another try answered first

    const bool refusedHere = (status == ARES_ECONNREFUSED && ownRefusals != tried.refusalsAtStart)
        || status == ARES_ENOMEM;
    if (refusedHere) {
        // Not an answer: the same try is made again once a moment has passed.
        pausedUntil = Clock::now() + ownLimitPause;
        if (answer.newestTry == id && answer.queuedOn < 0) {
            answer.queuedOn = tried.server;
            server.queue.push_front(tried.address);
        } else if (answer.triesOut == 0 && answer.queuedOn < 0) {
            endUnanswered(tried.address, answer);
        }
        return;
    }

    if (reply && length > 0) {
        const PtrReply read = readPtrReply(std::span(reply, std::size_t(length)));
        heard(server, tried, answer, read.outcome != PtrReply::Outcome::NoAnswer);
        switch (read.outcome) {
        case PtrReply::Outcome::Named:
            cache.storeName(tried.address, read.name, read.ttl);
            finish(tried.address, answer, HostNameCache::Entry{HostNameCache::Outcome::Named, read.name});
            return;
        case PtrReply::Outcome::NoSuchName:
        case PtrReply::Outcome::Unusable:
            // A reply that gives no name gives none the next time either.
            cache.storeNoSuchName(tried.address);
            finish(tried.address, answer, HostNameCache::Entry{HostNameCache::Outcome::NoSuchName, {}});
            return;
        case PtrReply::Outcome::NoAnswer: {
            // SERVFAIL and NOTIMP are the nameserver's answer, as for the C library: the next try.
            // So is a refusal from one that never answered us and holds none of ours (it serves
            // others only), and a refusal of a second query for a question the forwarder holds:
            // it may cap those (dnsmasq does), which says nothing of its places.
            if (!refusal || !tried.takesPlace)
                break;
            const std::optional<int> heldThen = refused(server, tried);
            if (!heldThen)
                break;
            // Refused for want of room: the same try is made again when there is room, however
            // often while the forwarder held some of ours, three times while others held its places.
            if (answer.newestTry == id && answer.queuedOn < 0 && (*heldThen > 0 || answer.refusalsRetried++ < 3)) {
                queueTry(tried.address, answer);
                return;
            }
            break;
        }
        }
    }
    // No answer from this try (a timeout, a server failure or refusal, a reply that makes no
    // sense): the next nameserver or attempt, unless a later try is already under way.
    tryFailed(tried.address, answer, id);
}

void ResolverLookups::State::tryFailed(const Ipv4Address& address, Answer& answer, std::uint64_t id)
{
    if (answer.newestTry == id && answer.queuedOn < 0 && nextTry(answer)) {
        queueTry(address, answer);
        return;
    }
    if (answer.triesOut == 0 && answer.queuedOn < 0)
        endUnanswered(address, answer);
}

// Every try of a lookup ended without an answer. When a nameserver it asked was found losing
// queries meanwhile, the silence may be ours: the lookup is made again, twice at most. Whether
// its silence is kept is judged at the end of the survey.
void ResolverLookups::State::endUnanswered(const Ipv4Address& address, Answer& answer)
{
    bool lostSome = false;
    for (int index = 0; index < int(servers.size()); ++index) {
        if (answer.serversTried & (1u << index))
            lostSome = lostSome || servers[std::size_t(index)].lastLoss > answer.began;
    }
    if (lostSome && answer.extraRounds < 2) {
        ++answer.extraRounds;
        answer.attempt = 0;
        answer.step = 0;
        answer.began = Clock::now();
        answer.serversTried = 0;
        queueTry(address, answer);
        return;
    }
    silences.push_back({address, answer.began, answer.serversTried});
    finish(address, answer, HostNameCache::Entry{HostNameCache::Outcome::NoAnswer, {}});
}

// "No answer" is kept only for a lookup whose nameservers answered other queries meanwhile and
// were found losing none from its start to the end of the survey; any other silence may be
// ours, and the next survey asks again.
void ResolverLookups::State::keepSilences()
{
    for (const Silence& silence : silences) {
        bool answeredOthers = false;
        bool lostSome = false;
        for (int index = 0; index < int(servers.size()); ++index) {
            if (!(silence.serversTried & (1u << index)))
                continue;
            const Server& server = servers[std::size_t(index)];
            answeredOthers = answeredOthers || server.lastAnswer > silence.began;
            lostSome = lostSome || server.lastLoss > silence.began;
        }
        if (answeredOthers && !lostSome)
            cache.storeNoAnswer(silence.address);
    }
}

// Waits for the next event of the queries under way (a reply, a timeout, a query's live time
// running out, the end of a pause) and handles it.
void ResolverLookups::State::pump()
{
    constexpr int noWait = std::numeric_limits<int>::max();
    int waitMs = noWait;
    const auto now = Clock::now();
    const auto waitUntil = [&](Clock::time_point then) {
        const auto left = then > now ? std::chrono::ceil<std::chrono::milliseconds>(then - now).count() : 0;
        waitMs = std::min<int>(waitMs, int(left));
    };
    if (pausedUntil > now)
        waitUntil(pausedUntil);
    // A try waiting for room has it when a place the nameserver held frees, or 50 ms after a
    // refusal while it held none of ours.
    for (const Server& server : servers) {
        if (server.queue.empty())
            continue;
        if (server.full && server.held.held() == 0)
            waitUntil(server.refusedAt + std::chrono::milliseconds(50));
        if (const auto free = server.held.nextFree(); server.capped && free)
            waitUntil(*free);
    }
    std::vector<pollfd> ready;
    std::vector<ares_channel> owners;
    if (inFlight > 0) {
        for (const Server& server : servers) {
            ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
            const int bits = ares_getsock(server.channel, sockets, ARES_GETSOCK_MAXNUM);
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, i))
                    events |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i))
                    events |= POLLOUT;
                if (events) {
                    ready.push_back({sockets[i], events, 0});
                    owners.push_back(server.channel);
                }
            }
            // The wait is what ares_timeout returns: `most` itself when nothing is due sooner,
            // with `left` then left as it was.
            timeval most{1, 0};
            timeval left{};
            const timeval* due = ares_timeout(server.channel, &most, &left);
            waitMs = std::min<int>(waitMs, int(due->tv_sec * 1000 + (due->tv_usec + 999) / 1000));
            // The oldest query still counting stops counting then.
            for (const std::uint64_t id : server.liveOrder) {
                const auto found = tries.find(id);
                if (found == tries.end() || !found->second.live)
                    continue;
                waitUntil(found->second.sentAt + liveTime(server));
                break;
            }
        }
    }
    // The answers of the sources asked on the pool wake the wait too (or it waits briefly, when
    // no descriptor could be had to wake it).
    const bool blockingWait = blocking.waiting() > 0;
    if (blockingWait) {
        if (blocking.readyDescriptor() >= 0)
            ready.push_back({blocking.readyDescriptor(), POLLIN, 0});
        else
            waitMs = std::min(waitMs, 10);
    }
    if (waitMs == noWait)
        waitMs = int(ownLimitPause.count());
    const int polled = poll(ready.data(), nfds_t(ready.size()), waitMs);
    if (blockingWait) {
        if (blocking.readyDescriptor() >= 0)
            ready.pop_back();
        for (BlockingLookups::Done& done : blocking.take())
            answered(done.address, std::move(done.answer));
    }
    if (inFlight == 0)
        return;
    if (polled > 0) {
        for (std::size_t i = 0; i < ready.size(); ++i) {
            const pollfd& socket = ready[i];
            if (!socket.revents)
                continue;
            const bool readable = socket.revents & (POLLIN | POLLERR | POLLHUP);
            const bool writable = socket.revents & (POLLOUT | POLLERR | POLLHUP);
            ares_process_fd(owners[i], readable ? socket.fd : ARES_SOCKET_BAD, writable ? socket.fd : ARES_SOCKET_BAD);
        }
    }
    // Timeouts are handled with every call; each channel's through a call of its own.
    for (const Server& server : servers)
        ares_process_fd(server.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    for (const auto& [index, id] : unrepliedStaleTries) {
        if (tries.contains(id))
            lost(servers[std::size_t(index)]);
    }
    unrepliedStaleTries.clear();
    markStale(Clock::now());
}

ResolverLookups::ResolverLookups(HostNameCache& cache, int inFlightBound, HostSourceFiles& files)
    : state_(std::make_unique<State>(cache, inFlightBound, files))
{
    initialiseLibrary();
}

ResolverLookups::~ResolverLookups() = default;

void ResolverLookups::askAhead(std::span<const Ipv4Address> addresses)
{
    for (const Ipv4Address& address : addresses) {
        if (state_->answers.try_emplace(address).second)
            state_->waiting.push_back(address);
    }
    state_->start();
}

std::optional<std::string> ResolverLookups::answer(const Ipv4Address& address)
{
    using Progress = State::Answer::Progress;
    const auto [entry, added] = state_->answers.try_emplace(address);
    if (added || entry->second.progress == Progress::Waiting)
        state_->wanted.push_back(address);
    for (;;) {
        state_->start();
        // Looked up again each time: answers of other addresses may have moved the table.
        const State::Answer& answer = state_->answers.find(address)->second;
        if (answer.progress == Progress::Known)
            return answer.name;
        state_->pump();
    }
}

int ResolverLookups::queriesSent() const
{
    return state_->queriesSent;
}

int ResolverLookups::mostInFlight() const
{
    return state_->mostInFlight;
}

}  // namespace platform
