#pragma once

#include "logic/HostsFile.h"
#include "logic/NsSwitch.h"
#include "logic/ResolvConf.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// Where the resolver reads its settings: the system's files unless a test gives its own.
struct ResolverFiles {
    std::string hosts = "/etc/hosts";
    std::string nsswitch = "/etc/nsswitch.conf";
    std::string resolvConf = "/etc/resolv.conf";
};

// The host-source settings in force at one moment.
struct HostSourceSettings {
    ResolverFiles files;
    HostSourceLine line;
    ResolvConfSettings resolv;
    // The hosts file's index; null when the line asks no "files" source or the file cannot be
    // read (the source is then unavailable, as the C library's is).
    std::shared_ptr<const HostsIndex> hosts;
};

// The three files, each read again only when its identity (device, inode), size or times
// changed, and only when a lookup asks for the settings: a survey with nothing new to look up
// reads nothing. The hosts file is read only when the hosts line names "files". Safe on any
// thread; the settings handed out stay as they are however the files change.
class HostSourceFiles {
public:
    explicit HostSourceFiles(ResolverFiles files = {});
    ~HostSourceFiles();
    HostSourceFiles(const HostSourceFiles&) = delete;
    HostSourceFiles& operator=(const HostSourceFiles&) = delete;

    // The system's files, for the whole process.
    static HostSourceFiles& system();

    // The settings now; nothing while the process lacks a descriptor or memory to read them.
    std::shared_ptr<const HostSourceSettings> current();

    // Times a file was read, for tests and benchmarks.
    int reads() const;

private:
    struct Cached;
    const ResolverFiles files_;
    mutable std::mutex mutex_;
    std::unique_ptr<Cached> cached_;
};

}  // namespace platform
