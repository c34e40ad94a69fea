#include "platform/InstanceLock.h"

#include "platform/NetlinkDump.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Random letters after the user's prefix: nobody can guess the name an instance will bind, so
// nobody can take it first.
constexpr std::size_t kRandomLetters = 16;
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// A name already bound is someone else's; a fresh one is tried, a few times.
constexpr int kBindAttempts = 8;

QByteArray randomLetters()
{
    unsigned char random[kRandomLetters] = {};
    std::size_t filled = 0;
    while (filled < sizeof random) {
        const ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += std::size_t(got);
    }
    QByteArray letters;
    for (const unsigned char byte : random)
        letters += kLetters[byte % kLetters.size()];
    return letters;
}

// The folder `path` (relative to `at`) opened, when only this user can change it: a folder
// owned by the user whose mode has none of `forbidden`. A link is followed only when
// `followLink`; the checks are made on what was opened, so nothing can be swapped in between.
int openPrivateFolder(int at, const char* path, bool followLink, mode_t forbidden)
{
    if (*path == '\0')
        return -1;
    const int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    struct stat status {};
    if (fd >= 0 && fstat(fd, &status) == 0 && status.st_uid == geteuid() && (status.st_mode & forbidden) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The folder the marker file goes in, opened; -1 when the user has no private folder for it.
int markerFolder(const MarkerPlaces& places)
{
    if (const int runtime = openPrivateFolder(AT_FDCWD, places.runtimeFolder.constData(), false, S_IWGRP | S_IWOTH);
        runtime >= 0)
        return runtime;
    const int home = openPrivateFolder(AT_FDCWD, places.homeFolder.constData(), false, S_IWGRP | S_IWOTH);
    if (home < 0)
        return -1;
    if (mkdirat(home, ".corvatch", 0700) != 0 && errno != EEXIST) {
        close(home);
        return -1;
    }
    // A link is the user's own doing when it is theirs: nobody else can put one in their home.
    struct stat entry {};
    const bool ownLink = fstatat(home, ".corvatch", &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)
        && entry.st_uid == geteuid();
    const int folder = openPrivateFolder(home, ".corvatch", ownLink, S_IRWXG | S_IRWXO);
    close(home);
    return folder;
}

// The owner of each abstract Unix socket of this network namespace, by name (without the
// leading NUL), as the kernel's socket list reports them; nothing when the list cannot be had.
std::optional<std::vector<std::pair<QByteArray, uid_t>>> abstractSocketOwners()
{
    const NetlinkSocket socket = openNetlinkSocket(NETLINK_SOCK_DIAG);
    if (!socket)
        return std::nullopt;
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = ~0u;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    constexpr std::uint32_t sequence = 1;
    std::vector<std::pair<QByteArray, uid_t>> owners;
    const auto take = [&owners](std::span<const std::byte> payload) {
        if (payload.size() < sizeof(unix_diag_msg))
            return false;
        std::optional<QByteArray> name;
        std::optional<uid_t> owner;
        for (auto attributes = payload.subspan(NLMSG_ALIGN(sizeof(unix_diag_msg)));
             attributes.size() >= sizeof(nlattr);) {
            const auto attribute = copyOut<nlattr>(attributes);
            if (attribute.nla_len < sizeof(nlattr) || attribute.nla_len > attributes.size())
                return false;
            const auto value = attributes.subspan(NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN);
            if (attribute.nla_type == UNIX_DIAG_NAME && !value.empty() && value.front() == std::byte{0})
                name = QByteArray(reinterpret_cast<const char*>(value.data()) + 1, qsizetype(value.size() - 1));
            else if (attribute.nla_type == UNIX_DIAG_UID && value.size() >= sizeof(std::uint32_t))
                owner = copyOut<std::uint32_t>(value);
            attributes = attributes.subspan(std::min<std::size_t>(NLA_ALIGN(attribute.nla_len), attributes.size()));
        }
        if (name && owner)
            owners.emplace_back(*name, *owner);
        return true;
    };
    const DumpStatus status = runDump(socket.get(), SOCK_DIAG_BY_FAMILY, sequence,
                                      std::as_bytes(std::span(&request, 1)), {},
                                      [&](std::span<const std::byte> datagram) {
                                          return walkDumpReply(datagram, sequence, SOCK_DIAG_BY_FAMILY, take);
                                      });
    if (status != DumpStatus::Done)
        return std::nullopt;
    return owners;
}

// A socket bound to the abstract `name`; -1 with errno set when it cannot be.
int bindAbstract(const QByteArray& name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(name.size()) + 1 > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path + 1, name.constData(), std::size_t(name.size()));
    // Bound but not listening: nobody can connect to it, and it holds nothing but the name.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

QByteArray abstractMarkerPrefix(const QString& name, uid_t uid)
{
    return QFile::encodeName(name) + '/' + QByteArray::number(uid) + '/';
}

MarkerPlaces MarkerPlaces::ofCurrentUser()
{
    const uid_t uid = geteuid();
    MarkerPlaces places{"/run/user/" + QByteArray::number(uid), {}};
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        places.homeFolder = found->pw_dir;
    return places;
}

InstanceLock::InstanceLock(const QString& name, MarkerPlaces places) : name_(name), places_(std::move(places)) {}

InstanceLock::~InstanceLock()
{
    release();
}

bool InstanceLock::tryAcquire()
{
    if (held_)
        return true;

    if (const int folder = markerFolder(places_); folder >= 0) {
        const int fd = openat(folder, QFile::encodeName(name_).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        close(folder);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
        } else if (fd >= 0) {
            const bool heldElsewhere = errno == EWOULDBLOCK;
            close(fd);
            if (heldElsewhere)
                return false;
        }
    }
    // An instance that found no private folder holds only a name: it must be seen from here too.
    if (!claimAbstractName()) {
        release();
        return false;
    }
    held_ = true;
    return true;
}

bool InstanceLock::claimAbstractName()
{
    const uid_t me = geteuid();
    const QByteArray prefix = abstractMarkerPrefix(name_, me);
    QByteArray mine;
    for (int attempt = 0; attempt < kBindAttempts && socket_ < 0; ++attempt) {
        mine = prefix + randomLetters();
        socket_ = bindAbstract(mine);
        if (socket_ < 0 && errno != EADDRINUSE)
            return true;  // no sockets to be had: nothing to tell by
    }
    if (socket_ < 0)
        return true;

    // Bound first, then looked: of two instances starting at once, the later look sees the other.
    // Another instance is a socket of ours under the prefix; anyone may bind names under it, but
    // the kernel reports each socket's true owner.
    const auto owners = abstractSocketOwners();
    if (!owners)
        return true;
    for (const auto& [name, owner] : *owners) {
        if (owner == me && name.startsWith(prefix) && name != mine)
            return false;
    }
    return true;
}

void InstanceLock::release()
{
    held_ = false;
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform
