// The resolver's cache under a clock of the test's own: how long each kind of answer lasts, and
// which addresses go when it is full.

#include "logic/HostNameCache.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

struct TestClock {
    HostNameCache::Clock::time_point now{};
    HostNameCache::Now source()
    {
        return [this] { return now; };
    }
};

Ipv4Address address(int number)
{
    return {10, std::uint8_t(number >> 16), std::uint8_t(number >> 8), std::uint8_t(number)};
}

}  // namespace

class HostNameCacheTest : public QObject {
    Q_OBJECT
private slots:
    void eachOutcomeLastsItsOwnTime_data()
    {
        QTest::addColumn<int>("outcome");  // 0 a name, 1 no such name, 2 no answer
        QTest::addColumn<std::optional<std::chrono::seconds>>("recordTtl");
        QTest::addColumn<std::chrono::seconds>("lifetime");
        QTest::newRow("a name lasts an hour when its record says nothing") << 0 << std::optional<std::chrono::seconds>() << std::chrono::seconds(3600);
        QTest::newRow("a name's record time to live shortens it") << 0 << std::optional(120s) << std::chrono::seconds(120);
        QTest::newRow("a record time to live never lengthens it past an hour") << 0 << std::optional(86400s) << std::chrono::seconds(3600);
        QTest::newRow("a name with a zero time to live is never served") << 0 << std::optional(0s) << std::chrono::seconds(0);
        QTest::newRow("no such name lasts 15 minutes") << 1 << std::optional<std::chrono::seconds>() << std::chrono::seconds(900);
        QTest::newRow("no answer lasts a minute") << 2 << std::optional<std::chrono::seconds>() << std::chrono::seconds(60);
    }
    void eachOutcomeLastsItsOwnTime()
    {
        QFETCH(int, outcome);
        QFETCH(std::optional<std::chrono::seconds>, recordTtl);
        QFETCH(std::chrono::seconds, lifetime);
        TestClock clock;
        HostNameCache cache(10, clock.source());
        const Ipv4Address asked = address(1);
        if (outcome == 0)
            cache.storeName(asked, "host.example", recordTtl);
        else if (outcome == 1)
            cache.storeNoSuchName(asked);
        else
            cache.storeNoAnswer(asked);

        if (lifetime > 0s) {
            clock.now += lifetime - 1s;
            const auto fresh = cache.find(asked);
            QVERIFY(fresh);
            QCOMPARE(int(fresh->outcome), outcome);
            QCOMPARE(fresh->name, outcome == 0 ? std::string("host.example") : std::string());
        }
        clock.now = HostNameCache::Clock::time_point{} + lifetime;
        QVERIFY(!cache.find(asked));
        QCOMPARE(cache.size(), std::size_t(0));  // a stale entry goes when it is met
    }

    // Full, it drops the address stored longest ago; storing an address again makes it new, and
    // the order kept beside the entries stays bounded however often that happens.
    void theOldestGoesFirstWhenFull()
    {
        TestClock clock;
        HostNameCache cache(3, clock.source());
        for (int i = 1; i <= 3; ++i)
            cache.storeName(address(i), "host-" + std::to_string(i), std::nullopt);
        cache.storeNoAnswer(address(1));  // 1 is now the newest
        cache.storeNoSuchName(address(4));
        QCOMPARE(cache.size(), std::size_t(3));
        QVERIFY(!cache.find(address(2)));
        QCOMPARE(int(cache.find(address(1))->outcome), int(HostNameCache::Outcome::NoAnswer));
        QVERIFY(cache.find(address(3)));
        QVERIFY(cache.find(address(4)));

        for (int round = 0; round < 1000; ++round)
            cache.storeName(address(3), "again", std::nullopt);
        cache.storeName(address(5), "host-5", std::nullopt);
        QCOMPARE(cache.size(), std::size_t(3));
        QVERIFY(!cache.find(address(1)));
        QCOMPARE(cache.find(address(3))->name, std::string("again"));
    }

    // The order rebuilt after many stores of one address still goes from the oldest: the rest
    // leave one by one in the order they came.
    void theOrderHoldsAfterItIsRebuilt()
    {
        TestClock clock;
        HostNameCache cache(20, clock.source());
        for (int i = 1; i <= 20; ++i)
            cache.storeName(address(i), "host", std::nullopt);
        for (int round = 0; round < 100; ++round)
            cache.storeNoAnswer(address(20));
        for (int i = 1; i < 20; ++i) {
            cache.storeNoSuchName(address(100 + i));
            QVERIFY2(!cache.find(address(i)), qPrintable(QString::number(i)));
            QVERIFY2(cache.find(address(i + 1)), qPrintable(QString::number(i + 1)));
        }
        QVERIFY(cache.find(address(20)));
    }
};

QTEST_APPLESS_MAIN(HostNameCacheTest)
#include "tst_host_name_cache.moc"
