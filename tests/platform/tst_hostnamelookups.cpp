// A survey's lookups on a pool of threads, with a lookup of the test's own: which addresses are
// asked, in what order, how many at a time, and what a survey that goes away leaves behind.

#include "platform/NameLookup.h"

#include <QTest>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

Ipv4Address address(std::uint8_t last)
{
    return {127, 0, 1, last};
}

// A lookup that records its calls and holds each one until the test lets it go.
class HeldLookups {
public:
    platform::HostNameLookup lookup()
    {
        return [this](const Ipv4Address& asked) -> std::optional<std::string> {
            std::unique_lock lock(mutex_);
            calls_.push_back(asked);
            ++running_;
            mostAtOnce_ = std::max(mostAtOnce_, running_);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
            --running_;
            if (asked[3] == 0)
                throw std::bad_alloc();
            if (asked[3] % 2)
                return std::nullopt;
            return "host-" + std::to_string(asked[3]) + ".example";
        };
    }

    void hold()
    {
        const std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void letGo()
    {
        const std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits until `count` calls are under way at once.
    bool awaitRunning(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ == count; });
    }
    std::vector<Ipv4Address> calls()
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    int mostAtOnce()
    {
        const std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int running_ = 0;
    int mostAtOnce_ = 0;
    std::vector<Ipv4Address> calls_;
};

// Pools live as long as the process, as the shared one does.
platform::LookupPool& poolOf(int bound)
{
    return *new platform::LookupPool(bound);
}

void awaitIdle(platform::LookupPool& pool)
{
    QTRY_COMPARE(pool.lookupsRunning(), 0);
}

}  // namespace

class HostNameLookupsTest : public QObject {
    Q_OBJECT

private slots:
    // One thread at a time shows the order: first appearances, in the order named; an address
    // wanted but never named is asked when wanted.
    void asksEachAddressOnceInOrderOfFirstAppearance()
    {
        static platform::LookupPool& pool = poolOf(1);
        HeldLookups lookups;
        lookups.hold();
        {
            platform::HostNameLookups survey(lookups.lookup(), pool);
            const Ipv4Address named[] = {address(2), address(3), address(2), address(5), address(3), address(4)};
            survey.askAhead(named);
            QVERIFY(lookups.awaitRunning(1));
            survey.askAhead(std::vector{address(4), address(6)});
            lookups.letGo();
            QCOMPARE(survey.answer(address(6)), std::optional<std::string>("host-6.example"));
            QCOMPARE(survey.answer(address(2)), std::optional<std::string>("host-2.example"));
            QCOMPARE(survey.answer(address(5)), std::nullopt);
            QCOMPARE(survey.answer(address(9)), std::nullopt);
            QCOMPARE(survey.answer(address(2)), std::optional<std::string>("host-2.example"));
        }
        QCOMPARE(lookups.calls(),
                 (std::vector{address(2), address(3), address(5), address(4), address(6), address(9)}));

        // A new survey asks again: answers are its own.
        platform::HostNameLookups next(lookups.lookup(), pool);
        QCOMPARE(next.answer(address(2)), std::optional<std::string>("host-2.example"));
        QCOMPARE(lookups.calls().size(), 7u);
        awaitIdle(pool);
    }

    void neverRunsMoreLookupsAtOnceThanItsBound()
    {
        static platform::LookupPool& pool = poolOf(3);
        HeldLookups lookups;
        lookups.hold();
        platform::HostNameLookups survey(lookups.lookup(), pool);
        std::vector<Ipv4Address> named;
        for (std::uint8_t last = 1; last <= 20; ++last)
            named.push_back(address(last));
        survey.askAhead(named);
        QVERIFY(lookups.awaitRunning(3));
        QCOMPARE(pool.lookupsRunning(), 3);
        QTest::qWait(50);
        QCOMPARE(lookups.calls().size(), 3u);

        lookups.letGo();
        for (std::uint8_t last = 20; last >= 1; --last)
            QCOMPARE(survey.answer(address(last)).has_value(), last % 2 == 0);
        QCOMPARE(lookups.calls().size(), 20u);
        QCOMPARE(lookups.mostAtOnce(), 3);
        awaitIdle(pool);
    }

    // A survey that ends early (its window closed) leaves its lookups under way to finish on
    // their own and drops those not started; the next survey finds the pool free.
    void aSurveyGoneDropsTheLookupsNotStarted()
    {
        static platform::LookupPool& pool = poolOf(2);
        HeldLookups lookups;
        lookups.hold();
        {
            platform::HostNameLookups survey(lookups.lookup(), pool);
            survey.askAhead(std::vector{address(2), address(4), address(6), address(8)});
            QVERIFY(lookups.awaitRunning(2));
        }
        QCOMPARE(pool.lookupsRunning(), 2);
        lookups.letGo();
        awaitIdle(pool);
        QTest::qWait(50);
        // The two threads took 2 and 4 in that order, but either may reach the lookup first.
        std::vector<Ipv4Address> started = lookups.calls();
        std::sort(started.begin(), started.end());
        QCOMPARE(started, (std::vector{address(2), address(4)}));

        platform::HostNameLookups next(lookups.lookup(), pool);
        QCOMPARE(next.answer(address(8)), std::optional<std::string>("host-8.example"));
        QCOMPARE(lookups.calls().size(), 3u);
    }

    // An exception of the lookup reaches the thread that wants the answer, every time it asks.
    void aFailingLookupThrowsWhereTheAnswerIsWanted()
    {
        static platform::LookupPool& pool = poolOf(2);
        HeldLookups lookups;
        platform::HostNameLookups survey(lookups.lookup(), pool);
        survey.askAhead(std::vector{address(0), address(2)});
        QVERIFY_THROWS_EXCEPTION(std::bad_alloc, survey.answer(address(0)));
        QVERIFY_THROWS_EXCEPTION(std::bad_alloc, survey.answer(address(0)));
        QCOMPARE(survey.answer(address(2)), std::optional<std::string>("host-2.example"));
        QCOMPARE(lookups.calls().size(), 2u);
    }
};

QTEST_APPLESS_MAIN(HostNameLookupsTest)
#include "tst_hostnamelookups.moc"
