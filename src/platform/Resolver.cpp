#include "platform/Resolver.h"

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
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a lookup refused for want of a descriptor or memory waits before it is tried again.
constexpr auto ownLimitPause = std::chrono::milliseconds(100);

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

// The smallest time to live among the answer records of a DNS reply, or nothing when the reply
// cannot be walked.
std::optional<std::chrono::seconds> smallestAnswerTtl(const unsigned char* reply, int length)
{
    if (length < NS_HFIXEDSZ)
        return std::nullopt;
    const int questions = reply[4] << 8 | reply[5];
    const int answers = reply[6] << 8 | reply[7];
    const unsigned char* at = reply + NS_HFIXEDSZ;
    const unsigned char* const end = reply + length;
    const auto skipName = [&]() {
        char* name = nullptr;
        long nameLength = 0;
        if (ares_expand_name(at, reply, length, &name, &nameLength) != ARES_SUCCESS)
            return false;
        ares_free_string(name);
        at += nameLength;
        return at <= end;
    };
    for (int i = 0; i < questions; ++i) {
        if (!skipName() || end - at < NS_QFIXEDSZ)
            return std::nullopt;
        at += NS_QFIXEDSZ;
    }
    std::optional<std::chrono::seconds> smallest;
    for (int i = 0; i < answers; ++i) {
        if (!skipName() || end - at < NS_RRFIXEDSZ)
            return std::nullopt;
        const std::uint32_t ttl = std::uint32_t(at[4]) << 24 | std::uint32_t(at[5]) << 16 | std::uint32_t(at[6]) << 8 | at[7];
        const int dataLength = at[8] << 8 | at[9];
        at += NS_RRFIXEDSZ;
        if (end - at < dataLength)
            return std::nullopt;
        at += dataLength;
        // A time to live with its top bit set counts as zero.
        const std::chrono::seconds seconds(ttl > 0x7fffffffu ? 0 : ttl);
        smallest = smallest ? std::min(*smallest, seconds) : seconds;
    }
    return smallest;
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

// One survey's lookups: what each address has come to, the addresses whose DNS query waits to
// be sent, and the c-ares channel their queries wait on.
struct ResolverLookups::State {
    struct Answer {
        enum class Progress : std::uint8_t { Waiting, Asking, Known } progress = Progress::Waiting;
        int attempt = 0;  // DNS tries so far, for the resolver's own retries
        // The host source the lookup has come to, once it has begun, and what the last source
        // asked answered.
        bool begun = false;
        std::uint32_t source = 0;
        NssStatus status = NssStatus::Unavail;
        std::optional<std::string> name;
    };
    struct Query {
        State* state;
        Ipv4Address address;
        unsigned refusalsAtStart;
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
        // The channel ends every query still waiting, each through its callback.
        if (channel)
            ares_destroy(channel);
    }

    bool configure();
    void start();
    void send(const Ipv4Address& address, Answer& answer);
    void walk(const Ipv4Address& address, Answer& answer, std::optional<std::size_t> at);
    void askDns(const Ipv4Address& address, Answer& answer);
    void finish(const Ipv4Address& address, Answer& answer, std::optional<HostNameCache::Entry> dns);
    void answered(const Ipv4Address& address, NssModule::Answer reply);
    void queried(Query* query, int status, const unsigned char* reply, int length);
    void pump();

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
    ares_channel channel = nullptr;
    int attempts = 1;

    absl::flat_hash_map<Ipv4Address, Answer> answers;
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
    // c-ares makes one round per query and the attempts are made here.
    ares_channel defaults = nullptr;
    ares_options options{};
    int mask = 0;
    ares_options where{};
    where.resolvconf_path = const_cast<char*>(settings->files.resolvConf.c_str());
    // The host sources are followed here: c-ares need not read nsswitch.conf or host.conf for them.
    where.lookups = const_cast<char*>("b");
    int status = ares_init_options(&defaults, &where, ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS);
    if (status == ARES_SUCCESS) {
        status = ares_save_options(defaults, &options, &mask);
        ares_destroy(defaults);
    }
    if (status == ARES_SUCCESS) {
        options.tries = 1;
        options.timeout = settings->resolv.timeoutSeconds * 1000;
        mask = (mask & ~ARES_OPT_TIMEOUT) | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS;
        status = ares_init_options(&channel, &options, mask);
        ares_destroy_options(&options);
    }
    if (status == ARES_ENOMEM || (status == ARES_EFILE && ownLimit(errno))) {
        if (channel)
            ares_destroy(channel);
        channel = nullptr;
        pausedUntil = Clock::now() + ownLimitPause;
        return false;
    }
    // Settings that cannot be read leave no channel: DNS is then unavailable, as with the C library.
    if (status == ARES_SUCCESS)
        ares_set_socket_functions(channel, &socketFunctions, &ownRefusals);
    else
        channel = nullptr;
    configured = true;
    return true;
}

// Sends the waiting queries, those wanted now first, while fewer than the bound wait on the
// nameservers and nothing refused them a moment ago.
void ResolverLookups::State::start()
{
    // A survey with nothing to look up reads no settings.
    if ((wanted.empty() && waiting.empty()) || !configure())
        return;
    while (inFlight < bound && Clock::now() >= pausedUntil) {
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
    if (!channel) {
        answer.status = NssStatus::Unavail;
        answered(address, {NssStatus::Unavail, std::nullopt});
        return;
    }
    if (auto cached = cache.find(address)) {
        finish(address, answer, std::move(cached));
        return;
    }
    answer.progress = Answer::Progress::Asking;
    ++answer.attempt;
    ++inFlight;
    ++queriesSent;
    mostInFlight = std::max(mostInFlight, inFlight);
    auto* query = new Query{this, address, ownRefusals};
    // The callback may come before ares_query returns, when no socket can be had.
    ares_query(channel, reverseName(address).c_str(), ns_c_in, ns_t_ptr,
               [](void* data, int status, int, unsigned char* reply, int length) {
                   auto* query = static_cast<Query*>(data);
                   query->state->queried(query, status, reply, length);
                   delete query;
               },
               query);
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

void ResolverLookups::State::queried(Query* query, int status, const unsigned char* reply, int length)
{
    // The channel is going with the survey: nobody wants the answer.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED)
        return;
    --inFlight;
    Answer& answer = answers[query->address];
    const bool refusedHere = (status == ARES_ECONNREFUSED && ownRefusals != query->refusalsAtStart)
        || status == ARES_ENOMEM;
    if (refusedHere) {
        // Not an answer: the query is made again once a moment has passed, not counted as a try.
        --answer.attempt;
        answer.progress = Answer::Progress::Waiting;
        wanted.push_back(query->address);
        pausedUntil = Clock::now() + ownLimitPause;
        return;
    }
    switch (status) {
    case ARES_SUCCESS: {
        hostent* host = nullptr;
        if (ares_parse_ptr_reply(reply, length, query->address.data(), 4, AF_INET, &host) == ARES_SUCCESS
            && host && host->h_name) {
            std::string name = host->h_name;
            ares_free_hostent(host);
            cache.storeName(query->address, name, smallestAnswerTtl(reply, length));
            finish(query->address, answer, HostNameCache::Entry{HostNameCache::Outcome::Named, std::move(name)});
            return;
        }
        if (host)
            ares_free_hostent(host);
        cache.storeNoSuchName(query->address);
        finish(query->address, answer, HostNameCache::Entry{HostNameCache::Outcome::NoSuchName, {}});
        return;
    }
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
        cache.storeNoSuchName(query->address);
        finish(query->address, answer, HostNameCache::Entry{HostNameCache::Outcome::NoSuchName, {}});
        return;
    default:
        // No answer (a timeout, a server failure or refusal, a reply that makes no sense): the
        // resolver's next attempt, or the end.
        if (answer.attempt < attempts) {
            answer.progress = Answer::Progress::Waiting;
            wanted.push_back(query->address);
            return;
        }
        cache.storeNoAnswer(query->address);
        finish(query->address, answer, HostNameCache::Entry{HostNameCache::Outcome::NoAnswer, {}});
        return;
    }
}

// Waits for the next event of the queries under way (a reply, a timeout, the end of a pause) and
// handles it.
void ResolverLookups::State::pump()
{
    constexpr int noWait = std::numeric_limits<int>::max();
    int waitMs = noWait;
    const auto now = Clock::now();
    if (pausedUntil > now)
        waitMs = int(std::chrono::ceil<std::chrono::milliseconds>(pausedUntil - now).count());
    std::vector<pollfd> ready;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int bits = 0;
    if (channel && inFlight > 0) {
        bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events)
                ready.push_back({sockets[i], events, 0});
        }
        timeval most{1, 0};
        timeval left{};
        ares_timeout(channel, &most, &left);
        waitMs = std::min<int>(waitMs, int(left.tv_sec * 1000 + (left.tv_usec + 999) / 1000));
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
    if (!channel || inFlight == 0)
        return;
    bool handled = false;
    if (polled > 0) {
        for (const pollfd& socket : ready) {
            if (!socket.revents)
                continue;
            const bool readable = socket.revents & (POLLIN | POLLERR | POLLHUP);
            const bool writable = socket.revents & (POLLOUT | POLLERR | POLLHUP);
            ares_process_fd(channel, readable ? socket.fd : ARES_SOCKET_BAD, writable ? socket.fd : ARES_SOCKET_BAD);
            handled = true;
        }
    }
    // Timeouts are handled with every call; with no socket ready, through one of its own.
    if (!handled)
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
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
