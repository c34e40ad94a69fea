/*
 * Sets up the name side of a benchmark run and measures the C library against it. Client addresses
 * map to numbers and back, which decides their names and which of them stay unanswered. A covered
 * system file and a local resolver each live as long as their object, with their files in a
 * temporary folder of their own. The resolver's constructor returns only after a real query has
 * been answered, so callers can use it at once. A pool of threads then asks getnameinfo for a
 * whole list of addresses and times it.
 */
#include "support/Nameservers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bench {

std::optional<std::string> clientName(const Ipv4Address& address)
{
    return format("client-%d-%d-%d-%d.corvatch.test", address[0], address[1], address[2], address[3]);
}

Ipv4Address farmClient(long index)
{
    const std::uint32_t value = 0x7f000002U + std::uint32_t(index);
    return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

long farmClientIndex(const Ipv4Address& address)
{
    return long(std::uint32_t(address[0]) << 24 | std::uint32_t(address[1]) << 16 | std::uint32_t(address[2]) << 8
                | address[3])
        - 0x7f000002L;
}

// For 600 of 3,000 the share is 5, so indexes 0, 5, 10 and so on are silent. The division drops
// its remainder, and `silent` must not exceed `clients`, or the share would be 0 and the modulo
// would divide by it. The test has no upper end: it also matches multiples of the share past
// `clients`.
std::function<bool(const Ipv4Address&)> silentClients(long clients, long silent)
{
    if (silent <= 0)
        return [](const Ipv4Address&) { return false; };
    const long share = clients / silent;
    return [share](const Ipv4Address& address) {
        const long index = farmClientIndex(address);
        return address[0] == 127 && index >= 0 && index % share == 0;
    };
}

namespace {

std::string temporaryFolder()
{
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array rather
    // than a pointer to a literal.
    char pattern[] = "/tmp/corvatch-bench-XXXXXX";
    if (!mkdtemp(pattern))
        throw BenchError("no temporary folder");
    return pattern;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path);
    file << content;
    // The flush brings a failed write to light here, and a failed open shows in the same test,
    // since the stream keeps its error state.
    if (!file.flush())
        throw BenchError("cannot write " + path);
}

// The first of `candidates` that exists, or the bare program name, for the search path.
std::string program(const std::vector<std::string>& candidates, const std::string& name)
{
    for (const std::string& candidate : candidates) {
        if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

}  // namespace

// Writes the content to a file of the same name in a fresh folder and binds that over `path`,
// which must already exist as a mount target. The original stays untouched underneath.
CoveredFile::CoveredFile(const std::string& path, const std::string& content) : path_(path)
{
    const std::string folder = temporaryFolder();
    copy_ = folder + "/" + std::filesystem::path(path).filename().string();
    writeFile(copy_, content);
    if (mount(copy_.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw BenchError("cannot mount over " + path);
}

CoveredFile::~CoveredFile()
{
    // A lazy unmount succeeds even while some process still has the file open, where a plain one
    // would report it busy. The copy is removed afterwards, and the error code keeps a failed
    // removal from throwing out of the destructor.
    umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(copy_).parent_path(), ignored);
}

std::string LocalResolver::name(Kind kind)
{
    switch (kind) {
    case Kind::DnsmasqForwarding:
        return "local dnsmasq forwarding";
    case Kind::UnboundForwarding:
        return "local unbound forwarding";
    case Kind::DnsmasqHosts:
        return "local dnsmasq answering from its own hosts file";
    }
    return {};
}

// Writes a configuration into the object's own folder, starts the program on it and waits for an
// answer. mkdtemp leaves the folder open to its owner alone, hence the wider permissions.
// `upstream` plays no part for DnsmasqHosts, and `hostsLines` none for the forwarding kinds.
LocalResolver::LocalResolver(Kind kind, const std::string& listenAddress, const std::string& upstream,
                             const std::string& unbound, const std::string& hostsLines)
    : folder_(temporaryFolder())
{
    // dnsmasq reads its hosts file as the user it drops to.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read
                                              | std::filesystem::perms::group_exec | std::filesystem::perms::others_read
                                              | std::filesystem::perms::others_exec);
    std::vector<std::string> arguments;
    if (kind == Kind::UnboundForwarding) {
        // Defaults but for what running in the foreground in a namespace needs, and two that
        // asking a nameserver on loopback about 127.0.0.0/8 needs: unbound neither sends queries
        // to a loopback address nor forwards 127.in-addr.arpa, which it answers itself, unless told.
        writeFile(folder_ + "/unbound.conf",
                  "server:\n"
                  "    interface: " + listenAddress + "\n"
                  "    port: 53\n"
                  "    do-daemonize: no\n"
                  "    chroot: \"\"\n"
                  "    username: \"\"\n"
                  "    directory: \"" + folder_ + "\"\n"
                  "    pidfile: \"\"\n"
                  "    use-syslog: no\n"
                  "    logfile: \"" + folder_ + "/unbound.log\"\n"
                  "    do-not-query-localhost: no\n"
                  "    local-zone: \"127.in-addr.arpa.\" nodefault\n"
                  "remote-control:\n"
                  "    control-enable: no\n"
                  "forward-zone:\n"
                  "    name: \".\"\n"
                  "    forward-addr: " + upstream + "\n");
        arguments = {program({unbound, "/usr/sbin/unbound"}, "unbound"), "-d", "-c", folder_ + "/unbound.conf"};
        // The bare name means that neither path could be executed. Unbound is then refused here,
        // while dnsmasq below is left to the search path.
        if (arguments.front() == "unbound")
            throw BenchError("no unbound program: scripts/install-deps --test unpacks one into "
                             "~/.cache/corvatch/unbound, and bench/run passes it with --unbound");
    } else {
        // no-resolv and no-hosts keep the system's own files out of the answers. bind-interfaces
        // makes dnsmasq bind the listening address alone instead of the wildcard, so another
        // nameserver can hold port 53 on a different loopback address.
        std::string conf = "port=53\nlisten-address=" + listenAddress + "\nbind-interfaces\nno-resolv\nno-hosts\n"
                           "log-facility=" + folder_ + "/dnsmasq.log\n";
        if (kind == Kind::DnsmasqForwarding)
            conf += "server=" + upstream + "\n";
        else {
            writeFile(folder_ + "/hosts", hostsLines);
            conf += "addn-hosts=" + folder_ + "/hosts\n";
        }
        writeFile(folder_ + "/dnsmasq.conf", conf);
        arguments = {program({"/usr/sbin/dnsmasq"}, "dnsmasq"), "--keep-in-foreground",
                     "--conf-file=" + folder_ + "/dnsmasq.conf", "--pid-file"};
    }
    // Both programs are told to stay in the foreground, so this pid is the server itself and
    // stop() ends it.
    child_ = spawn(arguments, false);
    // An answer alone could come from another server on the same address, so the child must also
    // still be running. On failure the folder stays, because the destructor does not run for an
    // object whose constructor threw, and the log named in the message can be read.
    if (!answersQueries(listenAddress, std::chrono::seconds(20)) || !running(child_)) {
        stop(child_);
        throw BenchError(arguments.front() + " did not come up on " + listenAddress + " (its log is in " + folder_ + ")");
    }
}

LocalResolver::~LocalResolver()
{
    stop(child_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// Each try uses a new socket, waits up to 200 ms for a reply and pauses 50 ms before the next. The
// deadline is checked between tries, so the last one may run past it by about that much.
bool answersQueries(const std::string& address, Clock::duration patience)
{
    sockaddr_storage server{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&server);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&server);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(53);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(53);
        length = sizeof *v6;
    } else {
        throw BenchError("not an address: " + address);
    }
    // PTR 1.0.0.127.in-addr.arpa, recursion desired.
    const std::uint8_t query[] = {0x7b, 0x7b, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                  1, '1', 1, '0', 1, '0', 3, '1', '2', '7',
                                  7, 'i', 'n', '-', 'a', 'd', 'd', 'r', 4, 'a', 'r', 'p', 'a', 0, 0, 12, 0, 1};
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        const int probe = socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            throw BenchError("no socket for a query");
        bool answered = false;
        // Connecting the UDP socket limits it to packets from this server and lets a refused port
        // show up as an error, which ends the try early instead of using up the 200 ms.
        if (connect(probe, reinterpret_cast<sockaddr*>(&server), length) == 0
            && send(probe, query, sizeof query, 0) == ssize_t(sizeof query)) {
            pollfd ready{probe, POLLIN, 0};
            std::uint8_t reply[512];
            // A reply needs a whole 12-byte DNS header and the first id byte of the query. Its
            // response code is not looked at: an error answer also proves that the server is up.
            answered = poll(&ready, 1, 200) == 1 && recv(probe, reply, sizeof reply, 0) >= 12 && reply[0] == 0x7b;
        }
        close(probe);
        if (answered)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int SystemNames::named() const
{
    int count = 0;
    for (const auto& name : names)
        count += name ? 1 : 0;
    return count;
}

SystemNames systemNames(const std::vector<Ipv4Address>& addresses, int threads)
{
    SystemNames result;
    // Sized before the threads start, so each one writes to slots of its own and no lock is
    // needed.
    result.names.resize(addresses.size());
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // The shared counter hands each index to one thread. Each thread stops on its first
            // index past the end, so an empty list ends them all at once.
            for (std::size_t i = next++; i < addresses.size(); i = next++) {
                sockaddr_in address{};
                address.sin_family = AF_INET;
                // The address bytes are already in network order and are copied as they stand.
                std::copy(addresses[i].begin(), addresses[i].end(), reinterpret_cast<std::uint8_t*>(&address.sin_addr));
                char host[NI_MAXHOST];
                // NI_NAMEREQD makes a missing name an error instead of the address as text, so the
                // slot stays empty and named() does not count it.
                if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                                NI_NAMEREQD)
                    == 0)
                    result.names[i] = host;
            }
        });
    }
    for (std::thread& thread : pool)
        thread.join();
    result.milliseconds = millisecondsSince(start);
    return result;
}

}  // namespace bench
