#pragma once

// What every scenario of the benchmark prints: figures judged against their bounds, the
// measurements behind them, and the times they are made of.

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <sched.h>

namespace bench {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration);
double millisecondsSince(Clock::time_point start);
double median(std::vector<double> values);

// A failed correctness check or a broken set-up: no figure would mean anything after it.
struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename... Values>
std::string format(const char* pattern, Values... values)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Prints "<figure>: <measured> (target <bound>)" lines, and the measurements behind them on
// indented lines; remembers which figures missed.
class Figures {
public:
    explicit Figures(bool judge) : judge_(judge) {}

    // A figure that must stay at or under its bound.
    void report(const std::string& name, double measured, double bound, int decimals, const char* unit = "");

    // A measurement behind the figures, not judged.
    static void note(const std::string& text);

    int exitCode() const;

private:
    bool judge_;
    std::vector<std::string> missed_;
};

// The processors this process may run on.
std::vector<int> usableCpus();
cpu_set_t onlyCpu(int cpu);

}  // namespace bench
