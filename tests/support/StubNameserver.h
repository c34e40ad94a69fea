#pragma once

// A nameserver for reverse lookups on a loopback address, and the resolver set up to ask it.
// Needs root in private mount and network namespaces (tests/faults/in-sandbox): it listens on
// port 53 and mounts over the resolver's files in /etc.

#include "support/Sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Answers each PTR query for an address in 127.0.0.0/8 after `delay`, with the name `nameOf`
// gives the address (its record living `ttl`), or "no such name" when it gives none; with no
// delay it answers nothing at all, nor does it for an address `isSilent` picks. Counts the
// queries for each address. Serves from a thread of its own, every query on its own clock, so
// answers to many queries at once all come after one delay.
//
// A Setup says more: the records of each address (several PTR records, a CNAME before them with
// a time to live of its own, or no data), the addresses it listens on (an IPv6 one among them),
// and a cap on the queries it holds at once beyond which it drops new ones unanswered, or refuses
// them at once (REFUSED) as dnsmasq does past dns-forward-max: a query is held until its answer
// goes out, and a silent one for `silentHold`, its question asked again meanwhile taking no
// second place.
class StubNameserver {
public:
    using Address = std::array<std::uint8_t, 4>;
    using Namer = std::function<std::optional<std::string>(const Address&)>;
    using Silence = std::function<bool(const Address&)>;

    // An address's records. No names and no CNAME: no data (NOERROR with no answer).
    struct Records {
        std::vector<std::string> names;
        std::optional<std::string> cname;  // the PTR records are then owned by this name
        std::uint32_t cnameTtl = 0;
    };
    using Recorder = std::function<std::optional<Records>(const Address&)>;  // nothing: NXDOMAIN

    struct Setup {
        std::optional<std::chrono::milliseconds> delay;
        Recorder records;
        Silence isSilent;
        std::uint32_t ttl = 60;
        std::vector<std::string> listen{listenAddress};
        int cap = 0;  // none
        bool refuseOverCap = false;
        // A nameserver that reads one query at a time, each costing it `workPerQuery`, from a
        // socket whose buffer holds `receiveBuffer` bytes (the kernel's default when zero): what
        // comes faster waits there, and what overflows it is dropped.
        std::chrono::microseconds workPerQuery{0};
        int receiveBuffer = 8 << 20;
        std::chrono::milliseconds silentHold{0};
    };

    static constexpr const char* listenAddress = "127.0.0.53";

    StubNameserver(std::optional<std::chrono::milliseconds> delay, Namer nameOf, Silence isSilent = {},
                   std::uint32_t ttl = 60)
        : StubNameserver(Setup{delay,
                               [nameOf = std::move(nameOf)](const Address& address) -> std::optional<Records> {
                                   if (auto name = nameOf(address))
                                       return Records{{*name}, std::nullopt, 0};
                                   return std::nullopt;
                               },
                               std::move(isSilent), ttl})
    {
    }
    explicit StubNameserver(Setup setup) : setup_(std::move(setup))
    {
        for (const std::string& listen : setup_.listen) {
            const bool six = listen.find(':') != std::string::npos;
            const int socket = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (socket < 0)
                throw std::runtime_error("stub nameserver: no socket");
            sockets_.push_back(socket);
            // By default room for the queries of thousands of lookups sent at once (root may pass
            // rmem_max).
            if (setup_.receiveBuffer > 0
                && setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &setup_.receiveBuffer, sizeof setup_.receiveBuffer) != 0)
                setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &setup_.receiveBuffer, sizeof setup_.receiveBuffer);
            sockaddr_storage address{};
            socklen_t length = 0;
            if (six) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(53);
                inet_pton(AF_INET6, listen.c_str(), &in6->sin6_addr);
                length = sizeof *in6;
            } else {
                auto* in = reinterpret_cast<sockaddr_in*>(&address);
                in->sin_family = AF_INET;
                in->sin_port = htons(53);
                inet_pton(AF_INET, listen.c_str(), &in->sin_addr);
                length = sizeof *in;
            }
            if (bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0)
                throw std::runtime_error("stub nameserver: cannot listen on " + listen + " port 53");
        }
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0)
            throw std::runtime_error("stub nameserver: no eventfd");
        thread_ = std::thread([this] { serve(); });
    }
    ~StubNameserver()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(stop_, &one, sizeof one);
        thread_.join();
        for (const int socket : sockets_)
            close(socket);
        close(stop_);
    }
    StubNameserver(const StubNameserver&) = delete;
    StubNameserver& operator=(const StubNameserver&) = delete;

    // Queries per address since the start or the last forget(), those dropped or refused over
    // the cap included, and how many were.
    std::map<Address, int> queries() const
    {
        const std::lock_guard lock(mutex_);
        return queries_;
    }
    int dropped() const
    {
        const std::lock_guard lock(mutex_);
        return dropped_;
    }
    int mostHeld() const
    {
        const std::lock_guard lock(mutex_);
        return mostHeld_;
    }
    int mostQueriesForOneAddress() const
    {
        int most = 0;
        for (const auto& [address, count] : queries())
            most = std::max(most, count);
        return most;
    }
    // Spreads the answers' delays at random over delay .. delay + `extra`, as a real upstream's
    // round trips vary.
    void spreadDelays(std::chrono::milliseconds extra) { spread_ = int(extra.count()); }

    void forget()
    {
        const std::lock_guard lock(mutex_);
        queries_.clear();
        dropped_ = 0;
        mostHeld_ = 0;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Reply {
        std::vector<std::uint8_t> bytes;  // empty: a silent query's slot, freed then
        int socket;
        sockaddr_storage to;
        socklen_t toLength;
    };

    void serve()
    {
        std::multimap<Clock::time_point, Reply> due;
        std::map<Address, Clock::time_point> heldSilent;  // one place per question, as a forwarder keeps
        std::vector<pollfd> ready;
        std::minstd_rand random;
        for (;;) {
            int wait = -1;
            if (!due.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Clock::now());
                wait = int(std::max<long>(0, left.count()));
            }
            ready.clear();
            for (const int socket : sockets_)
                ready.push_back({socket, POLLIN, 0});
            ready.push_back({stop_, POLLIN, 0});
            if (poll(ready.data(), nfds_t(ready.size()), wait) < 0)
                continue;
            if (ready.back().revents)
                return;
            for (std::size_t i = 0; i + 1 < ready.size(); ++i) {
                if (!(ready[i].revents & POLLIN))
                    continue;
                std::uint8_t query[512];
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const auto size = recvfrom(ready[i].fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (size <= 0)
                    continue;
                if (setup_.workPerQuery.count() > 0) {
                    const auto done = Clock::now() + setup_.workPerQuery;
                    while (Clock::now() < done) {
                    }
                }
                auto reply = answer(query, std::size_t(size));
                if (!reply || !setup_.delay)
                    continue;
                if (reply->silent) {
                    // A question asked again while it is held takes no second place.
                    const auto held = heldSilent.find(reply->address);
                    if (held != heldSilent.end() && held->second > Clock::now())
                        continue;
                }
                if (setup_.cap > 0 && int(due.size()) >= setup_.cap) {
                    if (setup_.refuseOverCap) {
                        // The question sent back, as an answer whose code says REFUSED.
                        query[2] |= 0x80;
                        query[3] = std::uint8_t((query[3] & 0xf0) | 5);
                        sendto(ready[i].fd, query, std::size_t(size), 0, reinterpret_cast<const sockaddr*>(&from), length);
                    }
                    const std::lock_guard lock(mutex_);
                    ++dropped_;
                    continue;
                }
                if (reply->silent) {
                    if (setup_.silentHold.count() > 0) {
                        due.emplace(Clock::now() + setup_.silentHold, Reply{{}, ready[i].fd, from, length});
                        heldSilent[reply->address] = Clock::now() + setup_.silentHold;
                    }
                } else {
                    due.emplace(Clock::now() + *setup_.delay + std::chrono::milliseconds(random() % (spread_ + 1)),
                                Reply{std::move(reply->bytes), ready[i].fd, from, length});
                }
                const std::lock_guard lock(mutex_);
                mostHeld_ = std::max(mostHeld_, int(due.size()));
            }
            while (!due.empty() && due.begin()->first <= Clock::now()) {
                const Reply& reply = due.begin()->second;
                if (!reply.bytes.empty())
                    sendto(reply.socket, reply.bytes.data(), reply.bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&reply.to), reply.toLength);
                due.erase(due.begin());
            }
        }
    }

    struct Answer {
        std::vector<std::uint8_t> bytes;
        bool silent;
        Address address;
    };

    static std::vector<std::uint8_t> wireName(const std::string& name)
    {
        std::vector<std::uint8_t> wire;
        std::size_t start = 0;
        while (start < name.size()) {
            const std::size_t dot = std::min(name.find('.', start), name.size());
            wire.push_back(std::uint8_t(dot - start));
            wire.insert(wire.end(), name.begin() + long(start), name.begin() + long(dot));
            start = dot + 1;
        }
        wire.push_back(0);
        return wire;
    }

    static void addRecord(std::vector<std::uint8_t>& reply, const std::vector<std::uint8_t>& owner, std::uint16_t type,
                          std::uint32_t ttl, const std::vector<std::uint8_t>& data)
    {
        reply.insert(reply.end(), owner.begin(), owner.end());
        const std::uint8_t fields[] = {std::uint8_t(type >> 8), std::uint8_t(type), 0, 1, std::uint8_t(ttl >> 24),
                                       std::uint8_t(ttl >> 16), std::uint8_t(ttl >> 8), std::uint8_t(ttl),
                                       std::uint8_t(data.size() >> 8), std::uint8_t(data.size())};
        reply.insert(reply.end(), std::begin(fields), std::end(fields));
        reply.insert(reply.end(), data.begin(), data.end());
    }

    // The reply to a PTR query for "d.c.b.a.in-addr.arpa", counted under a.b.c.d; nothing for
    // anything else.
    std::optional<Answer> answer(const std::uint8_t* query, std::size_t size)
    {
        if (size < 12 || query[4] != 0 || query[5] != 1)
            return std::nullopt;
        std::vector<std::string> labels;
        std::size_t at = 12;
        while (at < size && query[at] != 0) {
            const std::size_t length = query[at];
            if (length > 63 || at + 1 + length >= size)
                return std::nullopt;
            labels.emplace_back(reinterpret_cast<const char*>(query + at + 1), length);
            at += 1 + length;
        }
        const std::size_t questionEnd = at + 5;
        if (questionEnd > size || labels.size() != 6 || labels[4] != "in-addr" || labels[5] != "arpa"
            || query[at + 1] != 0 || query[at + 2] != 12)
            return std::nullopt;
        Address address{};
        for (int i = 0; i < 4; ++i)
            address[std::size_t(3 - i)] = std::uint8_t(std::atoi(labels[std::size_t(i)].c_str()));
        {
            const std::lock_guard lock(mutex_);
            ++queries_[address];
        }
        if (setup_.isSilent && setup_.isSilent(address))
            return Answer{{}, true, address};

        const std::optional<Records> records = setup_.records(address);
        std::vector<std::uint8_t> reply(query, query + questionEnd);
        reply[2] = std::uint8_t(0x84 | (query[2] & 0x01));  // a response, authoritative, RD echoed
        reply[3] = records ? 0x80 : 0x83;                    // recursion available; NXDOMAIN without records
        for (std::size_t i = 6; i < 12; ++i)
            reply[i] = 0;
        if (records) {
            const std::vector<std::uint8_t> question{0xc0, 12};
            std::vector<std::uint8_t> owner = question;
            int count = 0;
            if (records->cname) {
                owner = wireName(*records->cname);
                addRecord(reply, question, 5, records->cnameTtl, owner);
                ++count;
            }
            if (!records->names.empty() || records->cname) {
                for (const std::string& name : records->names) {
                    addRecord(reply, owner, 12, setup_.ttl, wireName(name));
                    ++count;
                }
            }
            reply[7] = std::uint8_t(count);
        }
        return Answer{std::move(reply), false, address};
    }

    const Setup setup_;
    std::atomic<int> spread_{0};
    std::vector<int> sockets_;
    int stop_ = -1;
    mutable std::mutex mutex_;
    std::map<Address, int> queries_;
    int dropped_ = 0;
    int mostHeld_ = 0;
    std::thread thread_;
};

// The system resolver pointed at the stub nameserver for as long as this lives: /etc/resolv.conf
// names the nameservers given (the stub alone unless told) with the given options, /etc/hosts names 127.0.0.1 and the lines given, and
// /etc/nsswitch.conf asks the host sources given (the hosts file, then DNS, unless told). The
// three are mounted over, in this process's own mount namespace.
class StubResolverFiles {
public:
    explicit StubResolverFiles(const std::string& options, const std::string& moreHosts = {},
                               const std::string& hostSources = "files dns",
                               const std::vector<std::string>& nameservers = {StubNameserver::listenAddress})
    {
        char pattern[] = "/tmp/stub-resolver-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("stub resolver: no temporary folder");
        folder_ = pattern;
        std::string resolvConf;
        for (const std::string& nameserver : nameservers)
            resolvConf += "nameserver " + nameserver + "\n";
        cover("/etc/resolv.conf", resolvConf + "options " + options + "\n");
        cover("/etc/hosts", "127.0.0.1 localhost\n" + moreHosts);
        cover("/etc/nsswitch.conf", "hosts: " + hostSources + "\n");
    }
    ~StubResolverFiles()
    {
        for (auto point = covered_.rbegin(); point != covered_.rend(); ++point)
            umount2(point->c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    StubResolverFiles(const StubResolverFiles&) = delete;
    StubResolverFiles& operator=(const StubResolverFiles&) = delete;

private:
    void cover(const std::string& path, const std::string& content)
    {
        const std::string copy = folder_ + "/" + std::filesystem::path(path).filename().string();
        std::ofstream(copy) << content;
        if (mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("stub resolver: cannot mount over " + path);
        covered_.push_back(path);
    }

    std::string folder_;
    std::vector<std::string> covered_;
};
