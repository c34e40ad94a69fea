/*
 * Keeps sent queries in a deque where a query's index is its number less first_, with a boundary,
 * counted_, running through it. Queries from the boundary on that still hold a place make up
 * held_. age() moves the boundary forward as hold times pass, and setHold() moves it back when the
 * hold grows.
 */
#include "logic/HeldQueries.h"

#include <algorithm>

void HeldQueries::sent(std::uint64_t number, Clock::time_point at, bool takesPlace)
{
    // Indexes are worked out from first_, so numbers must follow on without gaps; only an empty
    // deque can start at a new one.
    if (queries_.empty())
        first_ = number;
    queries_.push_back({at, takesPlace});
    if (takesPlace)
        ++held_;
}

std::size_t HeldQueries::indexOf(std::uint64_t number) const
{
    if (number < first_)
        return 0;
    return std::size_t(std::min<std::uint64_t>(number - first_, queries_.size()));
}

HeldQueries::Query* HeldQueries::find(std::uint64_t number)
{
    if (number < first_ || number - first_ >= queries_.size())
        return nullptr;
    return &queries_[std::size_t(number - first_)];
}

int HeldQueries::heldBefore(std::uint64_t number) const
{
    int found = 0;
    for (std::size_t i = counted_; i < indexOf(number); ++i)
        found += queries_[i].holds ? 1 : 0;
    return found;
}

void HeldQueries::released(std::uint64_t number)
{
    Query* query = find(number);
    if (!query || !query->holds)
        return;
    query->holds = false;
    // A query before the boundary has already left held_, so taking it off again would undercount.
    if (std::size_t(number - first_) >= counted_)
        --held_;
}

void HeldQueries::age(Clock::time_point now)
{
    while (counted_ < queries_.size() && (!queries_[counted_].holds || queries_[counted_].sentAt <= now - hold_)) {
        if (queries_[counted_].holds)
            --held_;
        ++counted_;
    }
    // Kept for the longest hold: a longer hold found later counts them again.
    while (counted_ > 0 && queries_.front().sentAt <= now - longestHold_) {
        queries_.pop_front();
        ++first_;
        --counted_;
    }
}

void HeldQueries::setHold(Clock::duration hold, Clock::time_point now)
{
    hold_ = std::clamp(hold, hold_, longestHold_);
    while (counted_ > 0 && queries_[counted_ - 1].sentAt > now - hold_) {
        --counted_;
        if (queries_[counted_].holds)
            ++held_;
    }
}

bool HeldQueries::lengthenToHold(int places, std::uint64_t refused, Clock::time_point now)
{
    int found = 0;
    // With a first guess of 10 s, two places, queries sent at 0 s and 3 s and a refusal at 12 s,
    // the second match is the one from 0 s: the hold becomes 12 + 2.5 = 14.5 s, if the longest
    // hold allows.
    for (std::size_t i = indexOf(refused); i-- > 0;) {
        if (queries_[i].holds && ++found >= places) {
            setHold(now - queries_[i].sentAt + step_, now);
            return true;
        }
    }
    return false;
}

std::optional<HeldQueries::Clock::time_point> HeldQueries::nextFree() const
{
    for (std::size_t i = counted_; i < queries_.size(); ++i) {
        if (queries_[i].holds)
            return queries_[i].sentAt + hold_;
    }
    return std::nullopt;
}
