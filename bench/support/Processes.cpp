/*
 * Starts, watches and ends child processes, and reads from /proc and the allocator what this
 * process holds itself. A Child carries the pid and perhaps the read end of a pipe; stop()
 * releases both, and nothing does so on its own. Lines are read from that pipe against a deadline,
 * and an ss run is timed from before its start until it has been reaped.
 */
#include "support/Processes.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace bench {

// vfork, not fork: a fork of this process, with a grid of 100,000 rows in it, would copy its page
// tables and leave every page to fault on its next write, which would slow the survey timed
// right after an ss run.
Child spawn(const std::vector<std::string>& arguments, bool captureOutput, std::optional<int> cpu)
{
    // Built before vfork, because the child should do no work of its own in the shared memory.
    // With no processor given, the set for 0 is never applied.
    const cpu_set_t cpus = onlyCpu(cpu.value_or(0));
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs started later; dup2 gives the child a
    // stdout without that flag.
    if (captureOutput && pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw BenchError("pipe: " + std::string(std::strerror(errno)));
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = vfork();
    if (pid < 0)
        throw BenchError("vfork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // Only system calls from here to exec: the child runs on the parent's memory.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl took effect, no signal would come, and a changed parent
        // pid shows that. A failure in the child up to and including exec is seen by the caller
        // only as exit code 127, not as an exception.
        if (getppid() != parent || (cpu && sched_setaffinity(0, sizeof cpus, &cpus) != 0))
            _exit(127);
        const int out = captureOutput ? pipeEnds[1] : open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // With this copy of the write end left open, a reader would never see the end of the child's
    // output.
    if (captureOutput)
        close(pipeEnds[1]);
    return {pid, pipeEnds[0]};
}

// Reaps the child after killing it, so no zombie is left, and resets both fields so that a second
// call does nothing.
void stop(Child& child)
{
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
    if (child.output >= 0) {
        close(child.output);
        child.output = -1;
    }
}

// The call that finds the child ended also reaps it; waitpid fails from then on, which reads as
// not running too.
bool running(const Child& child)
{
    return child.pid > 0 && waitpid(child.pid, nullptr, WNOHANG) == 0;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe and the next call
// starts on the next line. A line cut short by the end or the deadline is dropped.
std::optional<std::string> readLine(int descriptor, Clock::time_point deadline)
{
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{descriptor, POLLIN, 0};
        const int polled = poll(&ready, 1, int(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        char byte;
        const auto count = read(descriptor, &byte, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        if (byte == '\n')
            return line;
        line += byte;
    }
}

std::optional<double> ssMilliseconds(int cpu, const char* options, Clock::duration cap)
{
    const auto start = Clock::now();
    Child ss = spawn({"ss", options, "state", "established"}, false, cpu);
    // Through syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open() without C linkage.
    const int ended = int(syscall(SYS_pidfd_open, ss.pid, 0));
    if (ended < 0)
        throw BenchError("pidfd_open: " + std::string(std::strerror(errno)));
    pollfd exit{ended, POLLIN, 0};
    int polled;
    do
        polled = poll(&exit, 1, int(std::chrono::ceil<std::chrono::milliseconds>(cap).count()));
    while (polled < 0 && errno == EINTR);
    close(ended);
    if (polled == 0) {
        stop(ss);
        return std::nullopt;
    }
    int status = 0;
    waitpid(ss.pid, &status, 0);
    const double elapsed = millisecondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw BenchError("ss failed");
    return elapsed;
}

std::string selfPath()
{
    char path[4096];
    const auto length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        throw BenchError("cannot find this program's own path");
    return std::string(path, std::size_t(length));
}

DesktopFileLimit::DesktopFileLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    saved_ = limit.rlim_cur;
    // Only the soft limit moves, so the destructor can raise it again without privilege. A hard
    // limit under 1,024 wins: 512 gives 512.
    limit.rlim_cur = soft_ = std::min<rlim_t>(1024, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        throw BenchError("cannot set the soft limit of open files");
}

DesktopFileLimit::~DesktopFileLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = saved_;
    setrlimit(RLIMIT_NOFILE, &limit);
}

long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    throw BenchError("no VmRSS in /proc/self/status");
}

std::size_t heapInUse()
{
    const auto heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

int openDescriptors()
{
    // The count includes the descriptor the iterator itself has open, so only differences between
    // two counts are exact.
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

int threadsNow()
{
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

}  // namespace bench
