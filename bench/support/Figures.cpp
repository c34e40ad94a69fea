/*
 * Turns steady-clock spans into milliseconds, prints each figure beside its bound and remembers
 * the names that went over, so the exit code can be settled once at the end. The last two
 * functions read and build the processor sets used to pin threads and child processes.
 */
#include "support/Figures.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench {

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double millisecondsSince(Clock::time_point start)
{
    return milliseconds(Clock::now() - start);
}

// Sorts its own copy: 3, 1, 2 gives 2, and 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5. The list must hold
// at least one value.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}


void Figures::report(const std::string& name, double measured, double bound, int decimals, const char* unit)
{
    std::printf("%s: %.*f%s (target <= %.*f%s)\n", name.c_str(), decimals, measured, unit, decimals, bound, unit);
    std::fflush(stdout);
    if (measured > bound)
        missed_.push_back(name);
}

void Figures::note(const std::string& text)
{
    std::printf("    %s\n", text.c_str());
    std::fflush(stdout);
}

int Figures::exitCode() const
{
    // Without judging, the names are still listed, but the exit code stays 0.
    for (const std::string& name : missed_)
        std::fprintf(stderr, "%s: %s\n", judge_ ? "missed" : "over its target (not judged)", name.c_str());
    return judge_ && !missed_.empty() ? 1 : 0;
}

std::vector<int> usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        throw BenchError("sched_getaffinity: " + std::string(std::strerror(errno)));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

cpu_set_t onlyCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

}  // namespace bench
