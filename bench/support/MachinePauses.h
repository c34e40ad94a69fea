#pragma once

#include "support/Figures.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

struct Interval {
    Clock::time_point begin;
    Clock::time_point end;
};

// One thread held on each processor, doing nothing but wake every millisecond. A virtual
// machine's host may take a processor away for tens of milliseconds; its witness then falls
// silent as well as whatever else ran there. Work of this program does not silence a witness,
// which sleeps nearly all the time and so wakes ahead of anything that keeps a processor busy.
class MachinePauses {
public:
    explicit MachinePauses(const std::vector<int>& cpus);
    ~MachinePauses();
    MachinePauses(const MachinePauses&) = delete;
    MachinePauses& operator=(const MachinePauses&) = delete;

    // How much of `gap` passed while some processor was away: the part of it the machine
    // explains, since the window may have been waiting on a thread held up there.
    Clock::duration explainedPart(const Interval& gap) const;

    // The longest silence of a witness since `since`.
    Clock::duration longestSince(Clock::time_point since) const;

private:
    // A witness can wait a few milliseconds behind this program's own busy threads (up to 7 ms
    // seen here); only a longer silence is taken for the machine's.
    static constexpr auto noticed = std::chrono::milliseconds(10);

    void witness(int cpu);

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Interval> silences_;
    std::vector<std::thread> witnesses_;
};

}  // namespace bench
