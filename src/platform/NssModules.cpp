/*
 * Makes blocking reverse lookups of IPv4 addresses, through modules loaded from the C library's
 * own folder or through getnameinfo(), on a process-wide pool of detached threads. ask() queues a
 * job that holds only a weak reference to the caller's inbox; a worker makes the lookup, posts the
 * answer there and raises an eventfd, and take() empties the inbox. The pool's mutex and each
 * inbox's mutex are separate, and neither is held during a lookup.
 */
#include "platform/NssModules.h"

#include <absl/container/flat_hash_map.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// The folder the C library in use was loaded from: its modules must come from the same build.
std::string systemLibraryFolder()
{
    Dl_info info{};
    // An empty folder makes load() skip dlopen() and record every name as having no module.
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
    // Takes in -1 as well as any status not listed above.
    default:
        return NssStatus::Unavail;
    }
}

}  // namespace

const NssModule* NssModule::load(const std::string& name)
{
    static std::mutex mutex;
    static auto* modules = new absl::flat_hash_map<std::string, const NssModule*>;
    // Held through dlopen() too, so two threads asking for the same name cannot both load it.
    const std::lock_guard lock(mutex);
    if (const auto found = modules->find(name); found != modules->end())
        return found->second;
    NssModule* module = nullptr;
    // A name that could leave the folder names no module.
    static const std::string folder = systemLibraryFolder();
    if (!folder.empty() && name.find('/') == std::string::npos) {
        // For the name "files" this gives libnss_files.so.2, and the symbols looked up below start
        // with "_nss_files_".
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
    // A null result is recorded too, so a failed name is not tried again.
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
        // load() keeps a module only if it has at least one of the two functions, so byAddr2_ is
        // set whenever byAddr_ is null.
        const int status = byAddr_ ? byAddr_(address.data(), 4, AF_INET, &host, buffer.data(), buffer.size(), &error, &hostError)
                                   : byAddr2_(address.data(), 4, AF_INET, &host, buffer.data(), buffer.size(), &error,
                                              &hostError, &ttl);
        // Too small a buffer: the C library gives a larger one and asks the same module again.
        if (status == -2 && error == ERANGE && hostError == NETDB_INTERNAL && buffer.size() < (1u << 20)) {
            // Doubles from 1024 bytes up to 1 MiB, ten times at most; if even that is too small,
            // the status falls through and is reported as TryAgain.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        const NssStatus result = statusOf(status);
        // host.h_name may point into the local buffer, so the name is copied before returning. A
        // success without a name counts as NotFound.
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
    // Nothing is sent: a completed connect() is the whole test, and the connection is closed at
    // once.
    const bool connected = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(socket);
    return connected;
}

struct BlockingLookups::Inbox {
    std::mutex mutex;
    std::vector<Done> done;
    int event = -1;

    // Runs when the last owner lets go, which may be a pool thread that was still posting when the
    // survey ended.
    ~Inbox()
    {
        if (event >= 0)
            close(event);
    }
    void post(Done answer)
    {
        const std::lock_guard lock(mutex);
        // The answer is stored before the event is raised, under the same lock, so a reader woken
        // by the descriptor finds it.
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
    // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come back
    // as if it were a name. Every failure, even a passing one, becomes NotFound.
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
        // Compares with all queued jobs, not just this one: if one idle worker has been notified
        // but has not yet taken its job, a second job gives 1 < 2 and starts another thread.
        if (idle_ < int(jobs_.size()) && threads_ < bound) {
            try {
                std::thread([this] { serve(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
            }
        }
        // The lock has been held since the push, so the last job is still this one. If a thread
        // could not be made but others exist, the job stays queued for them.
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
            // Lookups run unlocked, so others can queue and serve meanwhile. The inbox is tried
            // again afterwards, as the survey may have ended during the lookup.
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
        // Made on the first ask, and tried again on later ones if it failed. The lock must be
        // released before the lookup below, because post() takes the same mutex.
        if (inbox_->event < 0)
            inbox_->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ++waiting_;
    // Without any pool thread the lookup blocks the caller here, and its answer still arrives
    // through the inbox.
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
        // One read resets the counter however many posts raised it. Sharing the lock with the move
        // below keeps a post from slipping in between and losing its signal.
        [[maybe_unused]] const auto got = read(inbox_->event, &count, sizeof count);
    }
    std::vector<Done> done = std::move(inbox_->done);
    inbox_->done.clear();
    // Counts lookups asked for but not yet taken: three asked and two taken leaves one.
    waiting_ -= int(done.size());
    return done;
}

}  // namespace platform
