#pragma once

// The resolver's files laid over /etc in this process's own mount namespace, one configuration
// at a time, and the names this program's resolver and the C library give in it. Needs root in
// private mount and network namespaces (tests/faults/in-sandbox).

#include "platform/Resolver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// One row of a configuration table: the three files (nothing: the file is not there).
struct ResolverConfiguration {
    std::optional<std::string> nsswitch;
    std::optional<std::string> hosts;
    std::optional<std::string> resolvConf;
};

// A folder laid over another with an overlay mount: the files given, and "not there" for those
// given none, over what the folder holds. Undone when it goes.
class FolderOverlay {
public:
    FolderOverlay(const std::string& folder, const std::vector<std::pair<std::string, std::optional<std::string>>>& files)
        : folder_(folder)
    {
        char pattern[] = "/tmp/folder-overlay-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("overlay: no temporary folder");
        scratch_ = pattern;
        // An upper folder on a file system of its own, which every kernel takes for an overlay.
        if (mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0755") != 0)
            throw std::runtime_error("overlay: cannot mount its scratch space");
        std::filesystem::create_directory(scratch_ + "/upper");
        std::filesystem::create_directory(scratch_ + "/work");
        for (const auto& [name, content] : files) {
            const std::string path = scratch_ + "/upper/" + name;
            if (content)
                std::ofstream(path, std::ios::binary) << *content;
            else if (mknod(path.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0)  // an overlay's "not there"
                throw std::runtime_error("overlay: cannot hide " + name);
        }
        const std::string options = "lowerdir=" + folder_ + ",upperdir=" + scratch_ + "/upper,workdir=" + scratch_ + "/work";
        if (mount("overlay", folder_.c_str(), "overlay", 0, options.c_str()) != 0)
            throw std::runtime_error("overlay: cannot mount over " + folder_ + ": " + std::strerror(errno));
    }
    // Files copied in from a folder of the test's own.
    static std::vector<std::pair<std::string, std::optional<std::string>>> filesOf(const std::string& folder)
    {
        std::vector<std::pair<std::string, std::optional<std::string>>> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::ifstream in(entry.path(), std::ios::binary);
            files.emplace_back(entry.path().filename().string(),
                               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
        return files;
    }
    ~FolderOverlay()
    {
        umount2(folder_.c_str(), MNT_DETACH);
        umount2(scratch_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove(scratch_, ignored);
    }
    FolderOverlay(const FolderOverlay&) = delete;
    FolderOverlay& operator=(const FolderOverlay&) = delete;

private:
    std::string folder_;
    std::string scratch_;
};

// The folder the C library in use was loaded from, where it finds its host modules.
inline std::string systemLibraryFolder()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&getnameinfo), &info);
    return std::filesystem::canonical(std::filesystem::path(info.dli_fname).parent_path()).string();
}

// The C library's name for an address: getnameinfo() with NI_NAMEREQD.
inline std::optional<std::string> cLibraryName(const Ipv4Address& address)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    std::memcpy(&socketAddress.sin_addr, address.data(), 4);
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, name, sizeof name, nullptr,
                    0, NI_NAMEREQD)
        != 0)
        return std::nullopt;
    return std::string(name);
}

struct ConfigurationNames {
    std::vector<std::optional<std::string>> ours;
    std::vector<std::optional<std::string>> cLibrary;
};

// The names of `addresses` in `configuration`, laid over /etc for as long as this runs: from one
// survey of this program's resolver (reading its settings through `files`, which may have read
// an earlier row's) and from the C library, each in turn.
inline ConfigurationNames namesInConfiguration(const ResolverConfiguration& configuration,
                                               const std::vector<Ipv4Address>& addresses,
                                               platform::HostSourceFiles& files)
{
    const FolderOverlay etc("/etc", {{"nsswitch.conf", configuration.nsswitch},
                                     {"hosts", configuration.hosts},
                                     {"resolv.conf", configuration.resolvConf}});
    ConfigurationNames names;
    {
        HostNameCache cache;
        platform::ResolverLookups lookups(cache, platform::lookupsInFlightBound(), files);
        lookups.askAhead(addresses);
        for (const Ipv4Address& address : addresses)
            names.ours.push_back(lookups.answer(address));
    }
    for (const Ipv4Address& address : addresses)
        names.cLibrary.push_back(cLibraryName(address));
    return names;
}
