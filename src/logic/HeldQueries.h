#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

// The queries a forwarder holds of ours: each one it was sent and has not replied to, for its
// hold time after it was sent. A forwarder keeps an unanswered question's place longer than a
// client waits for it (dnsmasq counts one against dns-forward-max for ten seconds), and refuses
// new questions while its places are full; so the places a query takes are counted until the
// hold time has passed, not until our own wait has.
//
// Queries are numbered 1, 2, 3… in the order sent. The hold time starts at a guess and only
// grows, when the forwarder shows that it holds more than is counted: each time by a quarter of
// the first guess past the query it shows held, so that it is found in a few steps, not one
// refusal for each query that ages.
class HeldQueries {
public:
    using Clock = std::chrono::steady_clock;

    explicit HeldQueries(Clock::duration hold, Clock::duration longestHold)
        : hold_(hold), step_(hold / 4), longestHold_(std::max(hold, longestHold))
    {
    }

    // Query `number` (the next in order) went out at `at`. One that takes no place of its own (a
    // question the forwarder holds already) is sent with `takesPlace` false.
    void sent(std::uint64_t number, Clock::time_point at, bool takesPlace);
    // The forwarder replied to query `number`: its place is free.
    void released(std::uint64_t number);
    // Places whose hold time has passed by `now` are free.
    void age(Clock::time_point now);

    // The places counted as taken.
    int held() const { return held_; }
    // Of those, the ones sent before query `number`.
    int heldBefore(std::uint64_t number) const;
    Clock::duration hold() const { return hold_; }
    bool longestHold() const { return hold_ >= longestHold_; }

    // The forwarder refused query `refused` at `now` when it held `places` of ours before: the
    // hold time passes the age of the `places`-th newest query sent before that one and not
    // replied to, so that every one of those counts again, within the longest hold. False, with
    // nothing changed, when fewer than `places` such queries are known: their hold does not
    // explain the refusal.
    bool lengthenToHold(int places, std::uint64_t refused, Clock::time_point now);

    // When the oldest place counted frees, if one is.
    std::optional<Clock::time_point> nextFree() const;

private:
    struct Query {
        Clock::time_point sentAt;
        bool holds;
    };
    Query* find(std::uint64_t number);
    std::size_t indexOf(std::uint64_t number) const;
    void setHold(Clock::duration hold, Clock::time_point now);

    Clock::duration hold_;
    Clock::duration step_;
    Clock::duration longestHold_;
    // The queries sent within the longest hold, in order; those before `counted_` have no place
    // counted (past their hold time, or released ahead of every one still held).
    std::deque<Query> queries_;
    std::uint64_t first_ = 1;  // the number of queries_.front()
    std::size_t counted_ = 0;
    int held_ = 0;
};
