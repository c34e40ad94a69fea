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
class StubNameserver {
public:
    using Address = std::array<std::uint8_t, 4>;
    using Namer = std::function<std::optional<std::string>(const Address&)>;
    using Silence = std::function<bool(const Address&)>;

    static constexpr const char* listenAddress = "127.0.0.53";

    StubNameserver(std::optional<std::chrono::milliseconds> delay, Namer nameOf, Silence isSilent = {},
                   std::uint32_t ttl = 60)
        : delay_(delay), nameOf_(std::move(nameOf)), isSilent_(std::move(isSilent)), ttl_(ttl)
    {
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Room for the queries of thousands of lookups sent at once (root may pass rmem_max).
        const int room = 8 << 20;
        if (socket_ >= 0)
            setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, listenAddress, &address.sin_addr);
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (socket_ < 0 || stop_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("stub nameserver: cannot listen on 127.0.0.53:53");
        thread_ = std::thread([this] { serve(); });
    }
    ~StubNameserver()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(stop_, &one, sizeof one);
        thread_.join();
        close(socket_);
        close(stop_);
    }
    StubNameserver(const StubNameserver&) = delete;
    StubNameserver& operator=(const StubNameserver&) = delete;

    // Queries per address since the start or the last forget().
    std::map<Address, int> queries() const
    {
        const std::lock_guard lock(mutex_);
        return queries_;
    }
    int mostQueriesForOneAddress() const
    {
        int most = 0;
        for (const auto& [address, count] : queries())
            most = std::max(most, count);
        return most;
    }
    void forget()
    {
        const std::lock_guard lock(mutex_);
        queries_.clear();
    }

    // Spreads the answers' delays at random over delay .. delay + `extra`, as a real upstream's
    // round trips vary.
    void spreadDelays(std::chrono::milliseconds extra) { spread_ = int(extra.count()); }

private:
    using Clock = std::chrono::steady_clock;
    struct Reply {
        std::vector<std::uint8_t> bytes;
        sockaddr_in to;
    };

    void serve()
    {
        std::multimap<Clock::time_point, Reply> due;
        std::minstd_rand random;
        for (;;) {
            int wait = -1;
            if (!due.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Clock::now());
                wait = int(std::max<long>(0, left.count()));
            }
            pollfd ready[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(ready, 2, wait) < 0)
                continue;
            if (ready[1].revents)
                return;
            if (ready[0].revents & POLLIN) {
                std::uint8_t query[512];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const auto size = recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (size > 0) {
                    if (auto reply = answer(query, std::size_t(size)); reply && delay_ && !reply->silent)
                        due.emplace(Clock::now() + *delay_ + std::chrono::milliseconds(random() % (spread_ + 1)),
                                    Reply{std::move(reply->bytes), from});
                }
            }
            while (!due.empty() && due.begin()->first <= Clock::now()) {
                const Reply& reply = due.begin()->second;
                sendto(socket_, reply.bytes.data(), reply.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&reply.to), sizeof reply.to);
                due.erase(due.begin());
            }
        }
    }

    struct Answer {
        std::vector<std::uint8_t> bytes;
        bool silent;
    };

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
        if (isSilent_ && isSilent_(address))
            return Answer{{}, true};

        const std::optional<std::string> name = nameOf_(address);
        std::vector<std::uint8_t> reply(query, query + questionEnd);
        reply[2] = std::uint8_t(0x84 | (query[2] & 0x01));  // a response, authoritative, RD echoed
        reply[3] = name ? 0x80 : 0x83;                       // recursion available; NXDOMAIN without a name
        reply[6] = 0;
        reply[7] = name ? 1 : 0;
        for (std::size_t i = 8; i < 12; ++i)
            reply[i] = 0;
        if (name) {
            std::vector<std::uint8_t> target;
            std::size_t start = 0;
            while (start < name->size()) {
                const std::size_t dot = std::min(name->find('.', start), name->size());
                target.push_back(std::uint8_t(dot - start));
                target.insert(target.end(), name->begin() + long(start), name->begin() + long(dot));
                start = dot + 1;
            }
            target.push_back(0);
            const std::uint8_t record[] = {0xc0, 12, 0, 12, 0, 1, std::uint8_t(ttl_ >> 24), std::uint8_t(ttl_ >> 16),
                                           std::uint8_t(ttl_ >> 8), std::uint8_t(ttl_),
                                           std::uint8_t(target.size() >> 8), std::uint8_t(target.size())};
            reply.insert(reply.end(), std::begin(record), std::end(record));
            reply.insert(reply.end(), target.begin(), target.end());
        }
        return Answer{std::move(reply), false};
    }

    const std::optional<std::chrono::milliseconds> delay_;
    const Namer nameOf_;
    const Silence isSilent_;
    const std::uint32_t ttl_;
    std::atomic<int> spread_{0};
    int socket_ = -1;
    int stop_ = -1;
    mutable std::mutex mutex_;
    std::map<Address, int> queries_;
    std::thread thread_;
};

// The system resolver pointed at the stub nameserver for as long as this lives: /etc/resolv.conf
// names it with the given options, /etc/hosts names 127.0.0.1 and the lines given, and
// /etc/nsswitch.conf asks the host sources given (the hosts file, then DNS, unless told). The
// three are mounted over, in this process's own mount namespace.
class StubResolverFiles {
public:
    explicit StubResolverFiles(const std::string& options, const std::string& moreHosts = {},
                               const std::string& hostSources = "files dns")
    {
        char pattern[] = "/tmp/stub-resolver-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("stub resolver: no temporary folder");
        folder_ = pattern;
        cover("/etc/resolv.conf", std::string("nameserver ") + StubNameserver::listenAddress + "\noptions " + options + "\n");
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
