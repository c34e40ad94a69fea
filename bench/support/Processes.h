#pragma once

// Child processes of the benchmark (farm processes, ss, nameservers, a window's first paint), and
// what this process itself holds.

#include "support/Figures.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Child {
    pid_t pid = -1;
    int output = -1;  // read end of the child's stdout, when it was captured
};

// Starts a program with its stdout on a pipe (or on /dev/null), on processor `cpu` alone when one
// is given; the child is killed should this process die first.
Child spawn(const std::vector<std::string>& arguments, bool captureOutput, std::optional<int> cpu = {});
void stop(Child& child);
// True while the child has not ended.
bool running(const Child& child);

// One line of a child's stdout, or nothing when it ends or `deadline` passes first.
std::optional<std::string> readLine(int descriptor, Clock::time_point deadline);

// One run of `ss <options> state established` on processor `cpu`, its output thrown away; nothing
// when it runs longer than `cap`, and is stopped then.
std::optional<double> ssMilliseconds(int cpu, const char* options = "-tn",
                                     Clock::duration cap = std::chrono::minutes(5));

std::string selfPath();

// The desktop's soft limit of 1,024 open files on this process while this lives; children
// started meanwhile inherit it.
class DesktopFileLimit {
public:
    DesktopFileLimit();
    ~DesktopFileLimit();
    DesktopFileLimit(const DesktopFileLimit&) = delete;
    DesktopFileLimit& operator=(const DesktopFileLimit&) = delete;
    unsigned long long soft() const { return soft_; }

private:
    unsigned long long saved_ = 0;
    unsigned long long soft_ = 0;
};

long residentKilobytes();
// The heap in use, blocks mapped on their own (large tables) included.
std::size_t heapInUse();
int openDescriptors();
int threadsNow();

}  // namespace bench
