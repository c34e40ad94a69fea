#include "platform/HostSources.h"

#include <absl/container/flat_hash_map.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>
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
    off_t size = -1;
    timespec modified{};
    timespec changed{};

    static Identity of(const struct stat& status)
    {
        return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    }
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
        if (ownLimit(errno))
            return Look::OwnLimit;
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
        if (got < 0 && ownLimit(errno)) {
            close(descriptor);
            return ReadResult::OwnLimit;
        }
        if (got <= 0)
            break;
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
    std::optional<Identity> nsswitch;
    std::optional<Identity> resolvConf;
    std::optional<Identity> hosts;
    std::shared_ptr<const HostSourceSettings> settings;
    int reads = 0;
};

HostSourceFiles::HostSourceFiles(ResolverFiles files) : files_(std::move(files)), cached_(std::make_unique<Cached>()) {}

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
    return cached.settings;
}

// Modules ------------------------------------------------------------------------------------

namespace {

// The folder the C library in use was loaded from: its modules must come from the same build.
std::string systemLibraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&getnameinfo), &info) == 0 || !info.dli_fname)
        return {};
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

// The C library's own statuses, as its modules return them.
NssStatus statusOf(int status)
{
    switch (status) {
    case -2:
        return NssStatus::TryAgain;
    case 0:
        return NssStatus::NotFound;
    case 1:
        return NssStatus::Success;
    default:
        return NssStatus::Unavail;
    }
}

}  // namespace

const NssModule* NssModule::load(const std::string& name)
{
    static std::mutex mutex;
    static auto* modules = new absl::flat_hash_map<std::string, const NssModule*>;
    const std::lock_guard lock(mutex);
    if (const auto found = modules->find(name); found != modules->end())
        return found->second;
    NssModule* module = nullptr;
    // A name that could leave the folder names no module.
    static const std::string folder = systemLibraryFolder();
    if (!folder.empty() && name.find('/') == std::string::npos) {
        const std::string path = folder + "/libnss_" + name + ".so.2";
        if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            module = new NssModule;
            const std::string prefix = "_nss_" + name + "_";
            module->byAddr2_ = reinterpret_cast<ByAddr2>(dlsym(library, (prefix + "gethostbyaddr2_r").c_str()));
            module->byAddr_ = reinterpret_cast<ByAddr>(dlsym(library, (prefix + "gethostbyaddr_r").c_str()));
            if (!module->byAddr2_ && !module->byAddr_) {
                delete module;
                module = nullptr;
            }
        }
    }
    modules->emplace(name, module);
    return module;
}

NssModule::Answer NssModule::reverse(const Ipv4Address& address) const
{
    hostent host{};
    std::string buffer(1024, '\0');
    for (;;) {
        int error = 0;
        int hostError = 0;
        int ttl = 0;
        const int status = byAddr_ ? byAddr_(address.data(), 4, AF_INET, &host, buffer.data(), buffer.size(), &error, &hostError)
                                   : byAddr2_(address.data(), 4, AF_INET, &host, buffer.data(), buffer.size(), &error,
                                              &hostError, &ttl);
        // Too small a buffer: the C library gives a larger one and asks the same module again.
        if (status == -2 && error == ERANGE && hostError == NETDB_INTERNAL && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        const NssStatus result = statusOf(status);
        if (result == NssStatus::Success && host.h_name)
            return {result, std::string(host.h_name)};
        return {result == NssStatus::Success ? NssStatus::NotFound : result, std::nullopt};
    }
}

bool resolvedRunning()
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/resolve/io.systemd.Resolve");
    const bool connected = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(socket);
    return connected;
}

// The pool -----------------------------------------------------------------------------------

struct BlockingLookups::Inbox {
    std::mutex mutex;
    std::vector<Done> done;
    int event = -1;

    ~Inbox()
    {
        if (event >= 0)
            close(event);
    }
    void post(Done answer)
    {
        const std::lock_guard lock(mutex);
        done.push_back(std::move(answer));
        if (event >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = write(event, &one, sizeof one);
        }
    }
};

namespace {

struct Job {
    std::weak_ptr<BlockingLookups::Inbox> inbox;
    const NssModule* module;
    Ipv4Address address;
};

NssModule::Answer lookUp(const NssModule* module, const Ipv4Address& address)
{
    if (module)
        return module->reverse(address);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    std::memcpy(&socketAddress.sin_addr, address.data(), 4);
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, name, sizeof name, nullptr,
                    0, NI_NAMEREQD)
        == 0)
        return {NssStatus::Success, std::string(name)};
    return {NssStatus::NotFound, std::nullopt};
}

// A few threads for the whole process, made as work comes; never destroyed, as a lookup that
// hangs holds its thread until the process ends.
class Pool {
public:
    static Pool& shared()
    {
        static auto* pool = new Pool;
        return *pool;
    }

    // False when no thread serves the pool and none could be made: the caller makes the lookup.
    bool queue(Job job)
    {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ < int(jobs_.size()) && threads_ < bound) {
            try {
                std::thread([this] { serve(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
            }
        }
        if (threads_ == 0) {
            jobs_.pop_back();
            return false;
        }
        work_.notify_one();
        return true;
    }

private:
    static constexpr int bound = 8;

    void serve()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [this] { return !jobs_.empty(); });
            --idle_;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            // A survey gone: nobody wants the answer.
            if (job.inbox.expired())
                continue;
            lock.unlock();
            NssModule::Answer answer = lookUp(job.module, job.address);
            if (const auto inbox = job.inbox.lock())
                inbox->post({job.address, std::move(answer)});
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job> jobs_;
    int threads_ = 0;
    int idle_ = 0;
};

}  // namespace

BlockingLookups::BlockingLookups() : inbox_(std::make_shared<Inbox>()) {}

BlockingLookups::~BlockingLookups() = default;

void BlockingLookups::ask(const NssModule* module, const Ipv4Address& address)
{
    {
        // The pool's threads read it under the lock.
        const std::lock_guard lock(inbox_->mutex);
        if (inbox_->event < 0)
            inbox_->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ++waiting_;
    if (!Pool::shared().queue({inbox_, module, address}))
        inbox_->post({address, lookUp(module, address)});
}

int BlockingLookups::readyDescriptor() const
{
    return inbox_->event;
}

std::vector<BlockingLookups::Done> BlockingLookups::take()
{
    const std::lock_guard lock(inbox_->mutex);
    if (inbox_->event >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = read(inbox_->event, &count, sizeof count);
    }
    std::vector<Done> done = std::move(inbox_->done);
    inbox_->done.clear();
    waiting_ -= int(done.size());
    return done;
}

}  // namespace platform
