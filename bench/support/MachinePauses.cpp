/*
 * Tells pauses of the machine from delays of this program. One thread pinned to each given
 * processor sleeps a millisecond at a time and records a stretch between two wakes when it exceeds
 * the threshold. The queries read those records under the mutex the witnesses write them under. A
 * silence is recorded when it ends, so a query made during one does not see it yet.
 */
#include "support/MachinePauses.h"

#include <algorithm>

#include <pthread.h>
#include <time.h>

namespace bench {

MachinePauses::MachinePauses(const std::vector<int>& cpus)
{
    for (const int cpu : cpus)
        witnesses_.emplace_back([this, cpu] { witness(cpu); });
}

MachinePauses::~MachinePauses()
{
    stop_ = true;
    for (std::thread& witness : witnesses_)
        witness.join();
}

Clock::duration MachinePauses::explainedPart(const Interval& gap) const
{
    std::vector<Interval> covered;
    {
        const std::lock_guard lock(mutex_);
        for (const Interval& silence : silences_) {
            const Interval overlap{std::max(gap.begin, silence.begin), std::min(gap.end, silence.end)};
            if (overlap.begin < overlap.end)
                covered.push_back(overlap);
        }
    }
    // Silences on several processors may overlap, so shared time counts once: parts at 0-20 ms and
    // 10-30 ms of a gap give 20 + 10 = 30 ms, not 40.
    std::sort(covered.begin(), covered.end(),
              [](const Interval& a, const Interval& b) { return a.begin < b.begin; });
    Clock::duration total{};
    Clock::time_point reached = gap.begin;
    for (const Interval& part : covered) {
        if (part.end > reached) {
            total += part.end - std::max(part.begin, reached);
            reached = part.end;
        }
    }
    return total;
}

Clock::duration MachinePauses::longestSince(Clock::time_point since) const
{
    const std::lock_guard lock(mutex_);
    Clock::duration longest{};
    for (const Interval& silence : silences_) {
        if (silence.end > since)
            longest = std::max(longest, silence.end - silence.begin);
    }
    return longest;
}

void MachinePauses::witness(int cpu)
{
    const cpu_set_t only = onlyCpu(cpu);
    // An unpinned witness would say nothing about its processor, so it ends without recording.
    if (pthread_setaffinity_np(pthread_self(), sizeof only, &only) != 0)
        return;
    auto last = Clock::now();
    while (!stop_) {
        const timespec millisecond{0, 1'000'000};
        nanosleep(&millisecond, nullptr);
        const auto now = Clock::now();
        if (now - last > noticed) {
            const std::lock_guard lock(mutex_);
            silences_.push_back({last, now});
        }
        last = now;
    }
}

}  // namespace bench
