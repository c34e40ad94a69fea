/*
 * Keeps parsed settings from the nsswitch, resolv.conf and hosts files, and reads a file again
 * only when its identity differs from the one stored. current() does the work under the mutex: it
 * copies the last settings, has look() compare a file, lets readFile() feed a changed one to its
 * parser, and publishes the copy if anything changed. nsswitch comes first because the sources it
 * lists decide whether the other two files are looked at. A shortage of descriptors or memory
 * yields a null pointer instead of settings.
 */
#include "platform/HostSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <tuple>

namespace platform {

namespace {

// Errors that say this process, not the file, is short of something for now.
bool ownLimit(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN;
}

// What tells one version of a file from another. A file that is not there has none.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    // No real file has size -1, so this default marks a file that was looked for and not found.
    off_t size = -1;
    timespec modified{};
    timespec changed{};

    static Identity of(const struct stat& status)
    {
        return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    }
    // The change time is compared too: an edit that keeps the size and puts the modification time
    // back still moves it.
    friend bool operator==(const Identity& a, const Identity& b)
    {
        return std::tie(a.device, a.inode, a.size, a.modified.tv_sec, a.modified.tv_nsec, a.changed.tv_sec,
                        a.changed.tv_nsec)
            == std::tie(b.device, b.inode, b.size, b.modified.tv_sec, b.modified.tv_nsec, b.changed.tv_sec,
                        b.changed.tv_nsec);
    }
};

enum class Look { Same, Changed, OwnLimit };

// Whether the file at `path` still is the version `known` describes.
Look look(const std::string& path, const std::optional<Identity>& known)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        // Kept apart from absence; otherwise a moment without memory would pass for a deleted file
        // and drop its settings.
        if (ownLimit(errno))
            return Look::OwnLimit;
        // A file absent last time and still absent counts as the same, so it is not opened again
        // on each call.
        return known && known->size == -1 ? Look::Same : Look::Changed;
    }
    return known && *known == Identity::of(status) ? Look::Same : Look::Changed;
}

enum class ReadResult { Read, Missing, OwnLimit };

// Reads the whole file in pieces, each handed to `take`; its identity is that of the descriptor
// read, so a file replaced meanwhile is read again next time.
template <typename Take>
ReadResult readFile(const std::string& path, Identity& identity, Take&& take)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (ownLimit(errno))
            return ReadResult::OwnLimit;
        // Stores size -1, which look() recognises on the next call.
        identity = Identity{};
        return ReadResult::Missing;
    }
    struct stat status {};
    if (fstat(descriptor, &status) == 0)
        identity = Identity::of(status);
    std::string piece(1 << 16, '\0');
    for (;;) {
        const ssize_t got = read(descriptor, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        // Earlier pieces may already have been taken; current() discards them along with its local
        // text or builder.
        if (got < 0 && ownLimit(errno)) {
            close(descriptor);
            return ReadResult::OwnLimit;
        }
        if (got <= 0)
            break;
        // The view points into the reused buffer and holds only during the call. A piece can end
        // in the middle of a line, so the receiver has to join them.
        take(std::string_view(piece.data(), std::size_t(got)));
    }
    close(descriptor);
    return ReadResult::Read;
}

bool asks(const HostSourceLine& line, std::string_view source)
{
    for (const NssSource& each : line.sources) {
        if (each.name == source)
            return true;
    }
    return false;
}

}  // namespace

struct HostSourceFiles::Cached {
    // Empty means not read yet, which look() reports as changed; an absent file has an identity
    // with size -1 instead.
    std::optional<Identity> nsswitch;
    std::optional<Identity> resolvConf;
    std::optional<Identity> hosts;
    std::shared_ptr<const HostSourceSettings> settings;
    // Counts a file found absent as well, but not an attempt ended by OwnLimit.
    int reads = 0;
};

HostSourceFiles::HostSourceFiles(ResolverFiles files) : files_(std::move(files)), cached_(std::make_unique<Cached>()) {}

// Defined here because unique_ptr can destroy Cached only where that type is complete.
HostSourceFiles::~HostSourceFiles() = default;

HostSourceFiles& HostSourceFiles::system()
{
    // Never destroyed: a survey may still ask for it while the process exits.
    static auto* files = new HostSourceFiles;
    return *files;
}

int HostSourceFiles::reads() const
{
    const std::lock_guard lock(mutex_);
    return cached_->reads;
}

std::shared_ptr<const HostSourceSettings> HostSourceFiles::current()
{
    const std::lock_guard lock(mutex_);
    Cached& cached = *cached_;
    // Work goes on in a copy, which carries over the parts whose files did not change. Settings
    // already handed out are not modified, so their holders can read them without the lock.
    auto next = cached.settings ? std::make_shared<HostSourceSettings>(*cached.settings)
                                : std::make_shared<HostSourceSettings>();
    next->files = files_;
    bool changed = !cached.settings;

    Look seen = look(files_.nsswitch, cached.nsswitch);
    if (seen == Look::OwnLimit)
        return nullptr;
    if (seen == Look::Changed) {
        std::string text;
        Identity identity;
        const ReadResult read = readFile(files_.nsswitch, identity, [&](std::string_view piece) { text.append(piece); });
        if (read == ReadResult::OwnLimit)
            return nullptr;
        ++cached.reads;
        // An absent file reaches the parser as nullopt, distinct from a file that is there but
        // empty.
        next->line = parseHostSources(read == ReadResult::Read ? std::optional<std::string_view>(text) : std::nullopt);
        cached.nsswitch = identity;
        changed = true;
    }

    // The options follow RES_OPTIONS too, which the C library reads at every start of its
    // resolver; it is read here with the file.
    if (asks(next->line, "dns") || asks(next->line, "resolve")) {
        seen = look(files_.resolvConf, cached.resolvConf);
        if (seen == Look::OwnLimit)
            return nullptr;
        if (seen == Look::Changed) {
            std::string text;
            Identity identity;
            const ReadResult read = readFile(files_.resolvConf, identity, [&](std::string_view piece) { text.append(piece); });
            if (read == ReadResult::OwnLimit)
                return nullptr;
            ++cached.reads;
            next->resolv = parseResolvConf(read == ReadResult::Read ? std::optional<std::string_view>(text) : std::nullopt,
                                           std::getenv("RES_OPTIONS"));
            cached.resolvConf = identity;
            changed = true;
        }
    }

    // When the line no longer asks for this source, the earlier index and its identity stay, ready
    // for use if the source comes back.
    if (asks(next->line, "files")) {
        seen = look(files_.hosts, cached.hosts);
        if (seen == Look::OwnLimit)
            return nullptr;
        if (seen == Look::Changed) {
            HostsIndex::Builder builder;
            Identity identity;
            const ReadResult read = readFile(files_.hosts, identity, [&](std::string_view piece) { builder.addBytes(piece); });
            if (read == ReadResult::OwnLimit)
                return nullptr;
            ++cached.reads;
            next->hosts = read == ReadResult::Read ? std::make_shared<const HostsIndex>(std::move(builder).finish()) : nullptr;
            cached.hosts = identity;
            changed = true;
        }
    }

    if (changed)
        cached.settings = std::move(next);
    // With nothing changed the copy is dropped and callers get the same object as before.
    return cached.settings;
}

}  // namespace platform
