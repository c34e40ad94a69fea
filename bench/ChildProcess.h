#pragma once

// Child processes for the benchmark: started with posix_spawn, stopped by their own id, also
// when the benchmark fails.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A started child, killed and reaped when this goes out of scope unless it was waited for.
class ChildProcess {
public:
    // Starts `argv` (looked up in PATH when it has no "/"). `outputPipe`: the child's stdout
    // goes to a pipe this object reads; else to /dev/null. `inputPipe`: its stdin is a pipe that
    // closeInput() closes. `extraFd`: the write end of a pipe handed to the child as that same
    // descriptor number, whose read end readByte() reads.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                             bool outputPipe = false, bool inputPipe = false,
                                             int extraFd = -1,
                                             const std::vector<std::string>& extraEnvironment = {})
    {
        ChildProcess child;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int out[2] = {-1, -1};
        int in[2] = {-1, -1};
        int extra[2] = {-1, -1};
        if (outputPipe) {
            if (pipe2(out, O_CLOEXEC) != 0)
                return std::nullopt;
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (inputPipe) {
            if (pipe2(in, O_CLOEXEC) != 0)
                return std::nullopt;
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        }
        if (extraFd >= 0) {
            if (pipe2(extra, O_CLOEXEC) != 0)
                return std::nullopt;
            posix_spawn_file_actions_adddup2(&actions, extra[1], extraFd);
        }

        std::vector<char*> arguments;
        for (const std::string& argument : argv)
            arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        std::vector<std::string> environmentTexts;
        for (char** entry = environ; *entry; ++entry)
            environmentTexts.emplace_back(*entry);
        for (const std::string& setting : extraEnvironment)
            environmentTexts.push_back(setting);
        std::vector<char*> environment;
        for (std::string& setting : environmentTexts)
            environment.push_back(setting.data());
        environment.push_back(nullptr);

        const int failed = posix_spawnp(&child.pid_, arguments[0], &actions, nullptr,
                                        arguments.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        for (const int end : {out[1], in[0], extra[1]}) {
            if (end >= 0)
                close(end);
        }
        child.output_ = out[0];
        child.input_ = in[1];
        child.extra_ = extra[0];
        if (failed != 0) {
            child.pid_ = -1;
            return std::nullopt;
        }
        return child;
    }

    ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }
    ChildProcess& operator=(ChildProcess&& other) noexcept
    {
        std::swap(pid_, other.pid_);
        std::swap(output_, other.output_);
        std::swap(input_, other.input_);
        std::swap(extra_, other.extra_);
        return *this;
    }
    ~ChildProcess()
    {
        kill();
        for (const int end : {output_, input_, extra_}) {
            if (end >= 0)
                close(end);
        }
    }

    pid_t pid() const { return pid_; }

    // One line of the child's output, without its newline; nothing on end of output or timeout.
    std::optional<std::string> readLine(int timeoutMs)
    {
        std::string line;
        const double deadline = monotonicMs() + timeoutMs;
        for (;;) {
            const int left = int(deadline - monotonicMs());
            pollfd ready{output_, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, left) <= 0)
                return std::nullopt;
            char c;
            const auto got = read(output_, &c, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            if (c == '\n')
                return line;
            line += c;
        }
    }

    // Waits for a byte on the extra pipe; false on its end or on timeout.
    bool readByte(int timeoutMs)
    {
        pollfd ready{extra_, POLLIN, 0};
        char c;
        return poll(&ready, 1, timeoutMs) > 0 && read(extra_, &c, 1) == 1;
    }

    void closeInput()
    {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
    }

    // The exit status after waiting up to `timeoutMs`; the child is killed when it takes longer.
    std::optional<int> wait(int timeoutMs)
    {
        const double deadline = monotonicMs() + timeoutMs;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0 || monotonicMs() > deadline)
                break;
            usleep(1000);
        }
        kill();
        return std::nullopt;
    }

    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    int extra_ = -1;
};

}  // namespace bench
