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
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <sstream>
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

// The official name /etc/hosts gives each IPv4 address: the first name on the first line that
// holds the address, as the C library's "files" source answers a reverse lookup. Read once a
// survey: c-ares would read the whole file again, on a descriptor of its own, for every address.
// Nothing when the file could not be opened for want of a descriptor or memory.
std::optional<absl::flat_hash_map<Ipv4Address, std::string>> readHostsFile()
{
    absl::flat_hash_map<Ipv4Address, std::string> names;
    FILE* file = std::fopen("/etc/hosts", "re");
    if (!file) {
        if (ownLimit(errno))
            return std::nullopt;
        return names;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, file) > 0) {
        std::string text(line);
        text.erase(std::min(text.find('#'), text.size()));
        std::istringstream fields(text);
        std::string address;
        std::string name;
        Ipv4Address bytes{};
        if (fields >> address >> name && inet_pton(AF_INET, address.c_str(), bytes.data()) == 1)
            names.try_emplace(bytes, std::move(name));
    }
    std::free(line);
    std::fclose(file);
    return names;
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

// The timeout and attempts of the C library's resolver: its defaults, then each "options" line of
// /etc/resolv.conf and the RES_OPTIONS variable in turn, each value within the library's own
// bounds. c-ares 1.18 reads neither option (it knows only the "retrans:" and "retry:" of other
// systems), so they are read here.
struct RetryOptions {
    int timeoutSeconds = 5;
    int attempts = 2;

    void apply(const std::string& words)
    {
        std::istringstream options(words);
        std::string word;
        while (options >> word) {
            if (word.rfind("timeout:", 0) == 0)
                timeoutSeconds = std::clamp(std::atoi(word.c_str() + 8), 1, 30);
            else if (word.rfind("attempts:", 0) == 0)
                attempts = std::clamp(std::atoi(word.c_str() + 9), 1, 5);
        }
    }
};

RetryOptions readRetryOptions()
{
    RetryOptions options;
    std::ifstream file("/etc/resolv.conf");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("options", 0) == 0 && line.size() > 7 && std::isspace((unsigned char)line[7]))
            options.apply(line.substr(8));
    }
    if (const char* variable = std::getenv("RES_OPTIONS"))
        options.apply(variable);
    return options;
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
        std::optional<std::string> name;
    };
    struct Query {
        State* state;
        Ipv4Address address;
        unsigned refusalsAtStart;
    };

    State(HostNameCache& cache, int bound) : cache(cache), bound(std::max(1, bound)) {}
    ~State()
    {
        // The channel ends every query still waiting, each through its callback.
        if (channel)
            ares_destroy(channel);
    }

    bool configure();
    void start();
    void send(const Ipv4Address& address, Answer& answer);
    void finish(const Ipv4Address& address, Answer& answer, std::optional<HostNameCache::Entry> dns);
    void queried(Query* query, int status, const unsigned char* reply, int length);
    void pump();

    std::optional<std::string> hostsName(const Ipv4Address& address) const
    {
        const auto found = hosts.find(address);
        return found == hosts.end() ? std::nullopt : std::optional(found->second);
    }

    HostNameCache& cache;
    const int bound;

    bool configured = false;
    absl::flat_hash_map<Ipv4Address, std::string> hosts;
    std::string sources;  // "f" for /etc/hosts and "b" for DNS, in the order they answer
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

// Reads /etc/hosts and the resolver's settings once; false while the process lacks the
// descriptor or memory to do so, and then the lookups wait.
bool ResolverLookups::State::configure()
{
    if (configured)
        return true;
    if (Clock::now() < pausedUntil)
        return false;
    auto hostsFile = readHostsFile();
    if (!hostsFile) {
        pausedUntil = Clock::now() + ownLimitPause;
        return false;
    }

    // c-ares reads resolv.conf's nameservers, search, ndots and rotate, and the order of
    // nsswitch.conf's host sources, itself. Its own retries wait twice as long at each round; the
    // C library's wait the same timeout every round, so c-ares makes one round per query and the
    // attempts are made here.
    ares_channel settings = nullptr;
    int status = ares_init(&settings);
    ares_options options{};
    int mask = 0;
    if (status == ARES_SUCCESS) {
        status = ares_save_options(settings, &options, &mask);
        ares_destroy(settings);
    }
    if (status == ARES_SUCCESS) {
        const RetryOptions retries = readRetryOptions();
        attempts = retries.attempts;
        sources = options.lookups ? options.lookups : "fb";
        options.tries = 1;
        options.timeout = retries.timeoutSeconds * 1000;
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
    if (status != ARES_SUCCESS) {
        // Settings that cannot be read: no DNS, as with the C library, and the hosts file alone.
        channel = nullptr;
        sources.assign(1, 'f');  // not `= "f"`, on which GCC 12's -O2 warns falsely (-Wrestrict)
    } else {
        ares_set_socket_functions(channel, &socketFunctions, &ownRefusals);
    }
    hosts = std::move(*hostsFile);
    configured = true;
    return true;
}

// Sends the waiting queries, those wanted now first, while fewer than the bound wait on the
// nameservers and nothing refused them a moment ago.
void ResolverLookups::State::start()
{
    if (!configure())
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

// Answers an address from the hosts file or the cache where its sources allow, or sends its
// query.
void ResolverLookups::State::send(const Ipv4Address& address, Answer& answer)
{
    const std::size_t dns = sources.find('b');
    if (sources.find('f') < dns) {
        if (auto name = hostsName(address)) {
            answer.name = std::move(name);
            answer.progress = Answer::Progress::Known;
            return;
        }
    }
    if (dns == std::string::npos || !channel) {
        finish(address, answer, std::nullopt);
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

// The address's answer from what DNS said (nothing: no DNS to ask), or from the hosts file
// where it comes after DNS.
void ResolverLookups::State::finish(const Ipv4Address& address, Answer& answer, std::optional<HostNameCache::Entry> dns)
{
    answer.progress = Answer::Progress::Known;
    if (dns && dns->outcome == HostNameCache::Outcome::Named)
        answer.name = std::move(dns->name);
    else if (sources.find('f') != std::string::npos)
        answer.name = hostsName(address);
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
    if (waitMs == noWait)
        waitMs = int(ownLimitPause.count());
    const int polled = poll(ready.data(), nfds_t(ready.size()), waitMs);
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

ResolverLookups::ResolverLookups(HostNameCache& cache, int inFlightBound)
    : state_(std::make_unique<State>(cache, inFlightBound))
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
