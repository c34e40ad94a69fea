#pragma once

#include "logic/NsSwitch.h"
#include "logic/TcpRow.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A host source the C library loads as a module, libnss_<name>.so.2, from the folder the C
// library in use was loaded from. Loaded once for the process, as the C library does (a module
// that fails to load stays unloaded); never unloaded.
class NssModule {
public:
    // Nothing when the module cannot be loaded or has no reverse lookup.
    static const NssModule* load(const std::string& name);

    struct Answer {
        NssStatus status;
        std::optional<std::string> name;
    };
    // The module's own reverse lookup of an IPv4 address. Blocks as long as the module does.
    Answer reverse(const Ipv4Address& address) const;

private:
    using ByAddr2 = int (*)(const void*, unsigned, int, void*, char*, std::size_t, int*, int*, int*);
    using ByAddr = int (*)(const void*, unsigned, int, void*, char*, std::size_t, int*, int*);
    ByAddr2 byAddr2_ = nullptr;
    ByAddr byAddr_ = nullptr;
};

// True when systemd-resolved takes queries now: nss-resolve answers UNAVAIL when it cannot reach
// its socket.
bool resolvedRunning();

// The answers of blocking lookups made on a small pool of threads the process shares, at most a
// few at a time, for the host sources this program does not speak itself: a module's own lookup,
// or the C library's whole getnameinfo() where the hosts line cannot be followed here. A survey
// takes its answers from its inbox; an answer for a survey that has gone is dropped. A lookup
// that hangs holds one thread of the pool and nothing else.
class BlockingLookups {
public:
    struct Done {
        Ipv4Address address;
        NssModule::Answer answer;
    };

    BlockingLookups();
    ~BlockingLookups();
    BlockingLookups(const BlockingLookups&) = delete;
    BlockingLookups& operator=(const BlockingLookups&) = delete;

    // `module` null: the C library's getnameinfo().
    void ask(const NssModule* module, const Ipv4Address& address);
    // A descriptor that is readable while answers wait, or -1 when none could be made (then poll
    // briefly).
    int readyDescriptor() const;
    std::vector<Done> take();
    int waiting() const { return waiting_; }

    struct Inbox;

private:
    std::shared_ptr<Inbox> inbox_;
    int waiting_ = 0;
};

}  // namespace platform
