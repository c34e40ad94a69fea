// The resolver under the surveys against a nameserver on loopback: names, "no such name" and
// silence, one query per address, the hosts file before DNS, the cache's lifetimes under a clock
// of the test's own (a record's time to live among them), the attempts where the C library reads
// them, every query waiting at once, and a lookup that cannot have its socket yet.
// Runs in a sandbox of its own (tests/faults/in-sandbox), where the resolver's files may be
// mounted over.

#include "platform/Resolver.h"
#include "support/IsolatedNetwork.h"
#include "support/Sandbox.h"
#include "support/StubNameserver.h"

#include <QTest>

#include <sys/resource.h>

#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// 127.0.2.n: n % 4 == 1 has a name, 2 has none, 3 is never answered, 0 is named by the hosts file
// as well as by the nameserver.
Ipv4Address client(int number)
{
    return {127, 0, 2, std::uint8_t(number)};
}

std::optional<std::string> dnsName(const StubNameserver::Address& address)
{
    if (address[3] % 4 == 2)
        return std::nullopt;
    return "dns-" + std::to_string(address[3]) + ".corvatch.test";
}

bool silent(const StubNameserver::Address& address)
{
    return address[3] % 4 == 3;
}

const std::string hostsLines = "127.0.2.4 hosts-4.corvatch.test alias-4\n127.0.2.4 second-line\n"
                               "# 127.0.2.8 commented-out\n127.0.2.8 hosts-8.corvatch.test\n";

struct TestClock {
    HostNameCache::Clock::time_point now = HostNameCache::Clock::now();
    HostNameCache::Now source()
    {
        return [this] { return now; };
    }
};

std::optional<std::string> some(const char* name)
{
    return std::string(name);
}

using Queries = std::map<StubNameserver::Address, int>;

}  // namespace

namespace QTest {
template <>
char* toString(const Queries& queries)
{
    QByteArray text;
    for (const auto& [address, count] : queries)
        text += QByteArray::fromStdString(dottedQuad(address)) + " x" + QByteArray::number(count) + "; ";
    return qstrdup(text.constData());
}
}  // namespace QTest

class ResolverTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (geteuid() != 0 || !inPrivateMountNamespace() || !inIsolatedNetwork())
            QSKIP("needs root in a private mount and network namespace (tests/faults/in-sandbox)");
    }

    // Each kind of answer, each address asked once in a survey (a silent one once per attempt),
    // and later surveys answered from the cache until each outcome's lifetime is over.
    void answersAndTheirLifetimes()
    {
        StubNameserver nameserver(20ms, dnsName, silent, 7200);
        const StubResolverFiles resolver("timeout:1 attempts:2", hostsLines);
        TestClock clock;
        HostNameCache cache(1000, clock.source());
        const std::vector<Ipv4Address> addresses{client(1), client(2), client(3), client(4), client(1), client(8)};

        const auto survey = [&] {
            nameserver.forget();
            platform::ResolverLookups lookups(cache);
            lookups.askAhead(addresses);
            std::vector<std::optional<std::string>> answers;
            for (const Ipv4Address& address : {client(1), client(2), client(3), client(4), client(8), client(1)})
                answers.push_back(lookups.answer(address));
            const std::vector<std::optional<std::string>> expected{
                some("dns-1.corvatch.test"), std::nullopt, std::nullopt, some("hosts-4.corvatch.test"),
                some("hosts-8.corvatch.test"), some("dns-1.corvatch.test")};
            return answers == expected;
        };

        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(1), 1}, {client(2), 1}, {client(3), 2}}));

        clock.now += 5min - 1s;
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), Queries{});

        clock.now += 1s;  // no answer is forgotten after 5 minutes
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(3), 2}}));

        clock.now += 10min - 1s;  // 14:59
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(3), 2}}));

        clock.now += 1s;  // no such name is forgotten after 15 minutes
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(2), 1}}));

        clock.now += 45min - 1s;  // 59:59
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(2), 1}, {client(3), 2}}));

        clock.now += 1s;  // a name after an hour, though its record would live two
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(1), 1}}));
    }

    // With DNS named before the hosts file, DNS answers first and the file only where DNS has no
    // name; with DNS left out, nothing is asked.
    void hostSourcesInTheirOrder()
    {
        StubNameserver nameserver(20ms, dnsName, silent);
        {
            const StubResolverFiles resolver("timeout:1 attempts:1", hostsLines + "127.0.2.6 hosts-6.corvatch.test\n",
                                             "dns files");
            HostNameCache cache;
            platform::ResolverLookups lookups(cache);
            QCOMPARE(lookups.answer(client(4)), some("dns-4.corvatch.test"));
            QCOMPARE(lookups.answer(client(6)), some("hosts-6.corvatch.test"));
            QCOMPARE(lookups.answer(client(2)), std::nullopt);
        }
        nameserver.forget();
        {
            const StubResolverFiles resolver("timeout:1 attempts:1", hostsLines + "127.0.2.12 # commented-out\n",
                                             "files mdns4_minimal [NOTFOUND=return] myhostname");
            HostNameCache cache;
            platform::ResolverLookups lookups(cache);
            QCOMPARE(lookups.answer(client(4)), some("hosts-4.corvatch.test"));
            QCOMPARE(lookups.answer(client(1)), std::nullopt);
            // A comment starts anywhere on a line; an address alone on its line has an empty name,
            // as the C library gives it.
            QCOMPARE(lookups.answer(client(12)), some(""));
            QCOMPARE(nameserver.queries(), Queries{});
        }
        {
            // DNS alone: the hosts file is not read, even where DNS has no name.
            const StubResolverFiles resolver("timeout:1 attempts:1", hostsLines + "127.0.2.6 hosts-6.corvatch.test\n", "dns");
            HostNameCache cache;
            platform::ResolverLookups lookups(cache);
            QCOMPARE(lookups.answer(client(4)), some("dns-4.corvatch.test"));
            QCOMPARE(lookups.answer(client(6)), std::nullopt);
        }
    }

    // A name lasts as long as its record says when that is under an hour; a time to live with its
    // top bit set counts as zero, and the next survey asks again.
    void aNameLastsItsRecordsTimeToLive_data()
    {
        QTest::addColumn<std::uint32_t>("ttl");
        QTest::addColumn<int>("lastsSeconds");
        QTest::newRow("two minutes") << std::uint32_t(120) << 120;
        QTest::newRow("the largest, cut to an hour") << std::uint32_t(0x7fffffff) << 3600;
        QTest::newRow("top bit set") << std::uint32_t(0x80000078) << 0;
    }
    void aNameLastsItsRecordsTimeToLive()
    {
        QFETCH(std::uint32_t, ttl);
        QFETCH(int, lastsSeconds);
        StubNameserver nameserver(20ms, dnsName, silent, ttl);
        const StubResolverFiles resolver("timeout:1 attempts:1");
        TestClock clock;
        HostNameCache cache(10, clock.source());
        const auto survey = [&] {
            nameserver.forget();
            platform::ResolverLookups lookups(cache);
            return lookups.answer(client(1)) == some("dns-1.corvatch.test") ? nameserver.queries()[client(1)] : -1;
        };
        QCOMPARE(survey(), 1);
        if (lastsSeconds > 0) {
            clock.now += std::chrono::seconds(lastsSeconds - 1);
            QCOMPARE(survey(), 0);
            clock.now += 1s;
        }
        QCOMPARE(survey(), 1);
    }

    // The attempts where the C library takes them: RES_OPTIONS over resolv.conf, and only a line
    // that starts with the word "options".
    void attemptsAsTheCLibraryReadsThem_data()
    {
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<int>("queries");
        QTest::newRow("the variable over the file") << QByteArray("timeout:1 attempts:2") << QByteArray("attempts:1") << 1;
        QTest::newRow("a longer word is no options line")
            << QByteArray("timeout:1 attempts:1\noptionsx attempts:2") << QByteArray() << 1;
    }
    void attemptsAsTheCLibraryReadsThem()
    {
        QFETCH(QByteArray, options);
        QFETCH(QByteArray, environment);
        QFETCH(int, queries);
        StubNameserver nameserver(20ms, dnsName, silent);
        const StubResolverFiles resolver(options.toStdString());
        if (!environment.isEmpty())
            qputenv("RES_OPTIONS", environment);
        HostNameCache cache;
        const auto answer = platform::ResolverLookups(cache).answer(client(3));
        qunsetenv("RES_OPTIONS");
        QCOMPARE(answer, std::nullopt);
        QCOMPARE(nameserver.queries(), (Queries{{client(3), queries}}));
    }

    // A nameserver address where nothing listens refuses at once: the lookup ends then, each
    // attempt made, not after the timeout.
    void aRefusingNameserverEndsTheLookupAtOnce()
    {
        const StubResolverFiles resolver("timeout:5 attempts:2");
        HostNameCache cache;
        platform::ResolverLookups lookups(cache);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(lookups.answer(client(1)), std::nullopt);
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(lookups.queriesSent(), 2);
    }

    // The bound on waiting queries: a quarter of the address space the process may still take,
    // at 8 KiB a query, and one when none is left.
    void theBoundFollowsTheMemoryLeft()
    {
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        const auto boundWithRoom = [&saved](rlim_t room) {
            std::ifstream status("/proc/self/status");
            std::string line;
            rlim_t used = 0;
            while (std::getline(status, line)) {
                if (line.rfind("VmSize:", 0) == 0)
                    used = rlim_t(std::stoull(line.substr(7))) * 1024;
            }
            rlimit limited = saved;
            limited.rlim_cur = used + room;
            if (setrlimit(RLIMIT_AS, &limited) != 0)
                return -1;
            const int bound = platform::lookupsInFlightBound();
            setrlimit(RLIMIT_AS, &saved);
            return bound;
        };
        const int bound = boundWithRoom(32 << 20);
        QVERIFY2(bound > 960 && bound <= 1024, qPrintable(QString::number(bound)));
        QCOMPARE(boundWithRoom(0), 1);
    }

    // Every query of a survey waits at once: 60 silent addresses take one timeout, not 60; with a
    // bound of 4, no more than 4 are ever out.
    void allQueriesWaitTogetherUpToTheBound()
    {
        StubNameserver nameserver(20ms, dnsName, silent);
        const StubResolverFiles resolver("timeout:1 attempts:1");
        std::vector<Ipv4Address> silentOnes;
        for (int number = 3; number < 240; number += 4)
            silentOnes.push_back(client(number));
        {
            HostNameCache cache;
            platform::ResolverLookups lookups(cache);
            QElapsedTimer timer;
            timer.start();
            lookups.askAhead(silentOnes);
            for (const Ipv4Address& address : silentOnes)
                QCOMPARE(lookups.answer(address), std::nullopt);
            QCOMPARE(lookups.mostInFlight(), int(silentOnes.size()));
            QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        }
        {
            HostNameCache cache;
            platform::ResolverLookups lookups(cache, 4);
            std::vector<Ipv4Address> named;
            for (int number = 1; number < 80; number += 4)
                named.push_back(client(number));
            lookups.askAhead(named);
            for (const Ipv4Address& address : named)
                QCOMPARE(lookups.answer(address), some(("dns-" + std::to_string(address[3]) + ".corvatch.test").c_str()));
            QCOMPARE(lookups.mostInFlight(), 4);
            QCOMPARE(lookups.queriesSent(), int(named.size()));
        }
    }

    // No descriptor left when the query should go out: the lookup waits, and answers with the
    // name once one is free, never with "no name".
    void aLookupWithoutItsSocketWaitsForOne()
    {
        StubNameserver nameserver(20ms, dnsName, silent);
        const StubResolverFiles resolver("timeout:1 attempts:2", hostsLines);
        HostNameCache cache;
        platform::ResolverLookups lookups(cache);
        QCOMPARE(lookups.answer(client(4)), some("hosts-4.corvatch.test"));  // the settings are read

        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        // Made first: a thread started with no descriptor left may find its runtime short of one.
        std::promise<void> limited;
        std::thread giveBack([&saved, lowered = limited.get_future()]() mutable {
            lowered.wait();
            std::this_thread::sleep_for(400ms);
            setrlimit(RLIMIT_NOFILE, &saved);
        });
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &none), 0);
        limited.set_value();
        QElapsedTimer timer;
        timer.start();
        const auto name = lookups.answer(client(5));
        const auto waited = timer.elapsed();
        giveBack.join();
        QCOMPARE(name, some("dns-5.corvatch.test"));
        QVERIFY2(waited >= 350, qPrintable(QString::number(waited)));
        QCOMPARE(nameserver.queries(), (Queries{{client(5), 1}}));
    }
};

QTEST_APPLESS_MAIN(ResolverTest)
#include "tst_resolver.moc"
