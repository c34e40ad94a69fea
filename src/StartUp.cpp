#include "StartUp.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Lock-free atomics: a termination signal may be handled on any thread, several at once.
std::atomic<bool> ending{false};
std::atomic<bool> startUpLimited{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onDeadline(int)
{
    static const char unanswered[] = "corvatch: ended: the termination signal found the program unable to answer\n";
    static const char stuck[] =
        "corvatch: ended: the window could not be built in time (is a process, thread or memory limit too low?)\n";
    if (ending)
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, unanswered, sizeof unanswered - 1);
    else
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, stuck, sizeof stuck - 1);
    // The kernel gives up the one-instance marker with the process.
    ::_exit(0);
}

void catchDeadline()
{
    struct sigaction action {};
    action.sa_handler = onDeadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &action, nullptr);
}

}  // namespace

bool roomToStart(int threads, std::size_t bytes)
{
    // Each thread waits until the pipe's write end is closed, so all of them exist at once, and
    // the memory is had while they do.
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0)
        return false;
    std::vector<pthread_t> made;
    for (int i = 0; i < threads; ++i) {
        pthread_t thread;
        const auto wait = [](void* fd) -> void* {
            char byte;
            while (::read(*static_cast<int*>(fd), &byte, 1) < 0) {
            }
            return nullptr;
        };
        if (::pthread_create(&thread, nullptr, wait, &hold[0]) != 0)
            break;
        made.push_back(thread);
    }
    // Counted against both the address-space and the data limit, as the heap is; never touched.
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    const bool enough = int(made.size()) == threads && memory != MAP_FAILED;
    if (memory != MAP_FAILED)
        ::munmap(memory, bytes);
    ::close(hold[1]);
    for (const pthread_t thread : made)
        ::pthread_join(thread, nullptr);
    ::close(hold[0]);
    if (!enough)
        std::fprintf(stderr,
                     "corvatch: not started: the system refused the threads or the memory the window needs (a "
                     "process, thread or memory limit is too low)\n");
    return enough;
}

void endOnTermination()
{
    struct sigaction action {};
    action.sa_handler = [](int) { ::_exit(0); };
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

void limitStartUp(int seconds)
{
    catchDeadline();
    startUpLimited = true;
    ::alarm(unsigned(seconds));
}

void startUpReached()
{
    if (startUpLimited && !ending)
        ::alarm(0);
    startUpLimited = false;
}

void endWithin(unsigned seconds)
{
    if (ending.exchange(true))
        return;
    catchDeadline();
    ::alarm(seconds);
}
