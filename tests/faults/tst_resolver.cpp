// The resolver under the surveys against a nameserver on loopback: names, "no such name" and
// silence, one query per address, the hosts file before DNS, the cache's lifetimes under a clock
// of the test's own (a record's time to live among them), the attempts where the C library reads
// them, the pace of its queries against a nameserver that drops what exceeds its cap, the
// C library's choice among several records, IPv6 nameservers, and a lookup that cannot have its
// socket yet. Each test has a deadline of its own: a lookup that hangs fails the run.
// Runs in a sandbox of its own (tests/faults/in-sandbox), where the resolver's files may be
// mounted over.

#include "platform/Resolver.h"
#include "support/Deadline.h"
#include "support/IsolatedNetwork.h"
#include "support/Sandbox.h"
#include "support/StubNameserver.h"

#include <QTest>

#include <netdb.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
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

// The pacing tests' addresses, 127.9.0.0 on, and their names.
std::vector<Ipv4Address> pacedAddresses(int count)
{
    std::vector<Ipv4Address> addresses;
    for (int number = 0; number < count; ++number)
        addresses.push_back({127, 9, std::uint8_t(number / 250), std::uint8_t(number % 250)});
    return addresses;
}

std::optional<StubNameserver::Records> pacedName(const StubNameserver::Address& address)
{
    return StubNameserver::Records{{"dns-" + std::to_string(address[2]) + "-" + std::to_string(address[3]) + ".corvatch.test"}, {}, 0};
}

// The datagrams this network namespace's kernel dropped for a full socket buffer.
long udpReceiveBufferErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(5));
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        if (names.empty()) {
            names = words;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < words.size(); ++i) {
            if (names[i] == "RcvbufErrors")
                return std::stol(words[i]);
        }
    }
    return -1;
}

std::optional<std::string> some(const char* name)
{
    return std::string(name);
}

using Queries = std::map<StubNameserver::Address, int>;

}  // namespace

Q_DECLARE_METATYPE(StubNameserver::Records)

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
    void init()
    {
        deadline_.emplace(QTest::currentTestFunction(), std::chrono::seconds(120));
    }
    void cleanup()
    {
        deadline_.reset();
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

        clock.now += 1min - 1s;
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), Queries{});

        clock.now += 1s;  // no answer is forgotten after a minute
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(3), 2}}));

        // That silence was not kept: the nameserver answered nothing else meanwhile, so it says
        // nothing about the address.
        clock.now += 14min - 1s;  // 14:59
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(3), 2}}));

        clock.now += 1s;  // no such name is forgotten after 15 minutes; the silence beside it is kept
        QVERIFY(survey());
        QCOMPARE(nameserver.queries(), (Queries{{client(2), 1}, {client(3), 2}}));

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

    // A process with no memory to spare still names every address, one query at a time.
    void noMemoryLeftStillNamesOneAtATime()
    {
        StubNameserver nameserver(20ms, dnsName, silent);
        const StubResolverFiles resolver("timeout:1 attempts:1");
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        std::ifstream status("/proc/self/status");
        std::string line;
        rlim_t used = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0)
                used = rlim_t(std::stoull(line.substr(7))) * 1024;
        }
        rlimit limited = saved;
        limited.rlim_cur = used;
        QCOMPARE(setrlimit(RLIMIT_AS, &limited), 0);
        const int bound = platform::lookupsInFlightBound();
        setrlimit(RLIMIT_AS, &saved);

        HostNameCache cache;
        platform::ResolverLookups lookups(cache, bound);
        std::vector<Ipv4Address> named;
        for (int number = 1; number < 40; number += 4)
            named.push_back(client(number));
        lookups.askAhead(named);
        for (const Ipv4Address& address : named)
            QCOMPARE(lookups.answer(address), some(("dns-" + std::to_string(address[3]) + ".corvatch.test").c_str()));
        QCOMPARE(lookups.mostInFlight(), 1);
        QCOMPARE(lookups.queriesSent(), int(named.size()));
    }

    // Silent addresses among answered ones cost about one timeout together, not one each, and
    // each is asked once per attempt; the bound caps the queries out at once.
    void silentAddressesWaitTogether()
    {
        StubNameserver nameserver(20ms, dnsName, silent);
        const StubResolverFiles resolver("timeout:1 attempts:1");
        std::vector<Ipv4Address> addresses;
        for (int number = 1; number < 241; ++number)
            addresses.push_back(client(number));
        {
            HostNameCache cache;
            platform::ResolverLookups lookups(cache);
            QElapsedTimer timer;
            timer.start();
            lookups.askAhead(addresses);
            for (const Ipv4Address& address : addresses)
                QCOMPARE(lookups.answer(address).has_value(), address[3] % 4 == 0 || address[3] % 4 == 1);
            QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
            QCOMPARE(nameserver.mostQueriesForOneAddress(), 1);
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

    // A nameserver on this machine that answers at once but reads one query at a time, from a
    // socket with room for a few hundred: the window stops growing once its round trips lengthen,
    // so that the kernel drops no query of ours and each address is asked once.
    void noFasterThanALocalNameserverReads()
    {
        StubNameserver::Setup setup;
        setup.delay = 0ms;
        setup.records = pacedName;
        setup.workPerQuery = 20us;
        setup.receiveBuffer = 128 << 10;
        StubNameserver nameserver(setup);
        const StubResolverFiles resolver("timeout:1 attempts:2");
        const std::vector<Ipv4Address> addresses = pacedAddresses(5000);
        const long droppedBefore = udpReceiveBufferErrors();
        HostNameCache cache;
        platform::ResolverLookups lookups(cache);
        lookups.askAhead(addresses);
        for (const Ipv4Address& address : addresses)
            QCOMPARE(lookups.answer(address), std::optional(pacedName(address)->names.front()));
        QCOMPARE(udpReceiveBufferErrors() - droppedBefore, 0L);
        QCOMPARE(nameserver.mostQueriesForOneAddress(), 1);
        qInfo("most in flight %d, dropped %ld", lookups.mostInFlight(), udpReceiveBufferErrors() - droppedBefore);
        QVERIFY2(lookups.mostInFlight() < 300, qPrintable(QString::number(lookups.mostInFlight())));
    }

    // A nameserver that drops every query beyond the 30 it holds, and holds a silent one for a
    // second (a forwarder's cap, as dnsmasq's dns-forward-max): the queries are paced so that
    // no name is lost, though a fifth of the addresses never answer; and an address whose
    // lookup timed out while the nameserver answered nothing else is asked again in the next
    // survey, where it gets its name.
    void pacedBelowANameserversCap()
    {
        StubNameserver::Setup setup;
        setup.delay = 20ms;
        setup.records = pacedName;
        setup.isSilent = [](const StubNameserver::Address& address) { return address[1] == 9 && address[3] % 5 == 0; };
        setup.cap = 30;
        setup.silentHold = 1000ms;
        StubNameserver nameserver(setup);
        const StubResolverFiles resolver("timeout:1 attempts:2");
        const std::vector<Ipv4Address> addresses = pacedAddresses(600);
        HostNameCache cache;
        {
            platform::ResolverLookups lookups(cache);
            lookups.askAhead(addresses);
            int named = 0;
            QStringList missed;
            for (const Ipv4Address& address : addresses) {
                const auto name = lookups.answer(address);
                if (address[3] % 5 == 0) {
                    QCOMPARE(name, std::nullopt);
                } else if (name == std::optional(pacedName(address)->names.front())) {
                    ++named;
                } else {
                    missed << QString::fromStdString(dottedQuad(address));
                }
            }
            qInfo("%d queries for 600 addresses, %d dropped over the cap, %d names missed: %s", lookups.queriesSent(),
                  nameserver.dropped(), int(missed.size()), qPrintable(missed.join(' ')));
        }
        {
            // Whatever the first survey missed for our own load is not kept: the next names it.
            platform::ResolverLookups lookups(cache);
            lookups.askAhead(addresses);
            for (const Ipv4Address& address : addresses) {
                if (address[3] % 5 != 0)
                    QCOMPARE(lookups.answer(address), std::optional(pacedName(address)->names.front()));
            }
        }

        // Now the nameserver's one slot is held by a silent address when the next is asked.
        nameserver.forget();
        StubNameserver::Setup full = setup;
        full.cap = 1;
        full.silentHold = 3000ms;
        full.listen = {"127.0.0.54"};
        StubNameserver one(full);
        const StubResolverFiles single("timeout:1 attempts:1", {}, "files dns", {"127.0.0.54"});
        HostNameCache fresh;
        const Ipv4Address quiet{127, 9, 0, 5};
        const Ipv4Address crowdedOut{127, 9, 0, 6};
        {
            platform::ResolverLookups lookups(fresh);
            lookups.askAhead(std::vector{quiet, crowdedOut});
            QCOMPARE(lookups.answer(crowdedOut), std::nullopt);
            QCOMPARE(lookups.answer(quiet), std::nullopt);
        }
        QVERIFY(!fresh.find(crowdedOut));
        std::this_thread::sleep_for(3100ms);  // the slot is free again
        platform::ResolverLookups again(fresh);
        QCOMPARE(again.answer(crowdedOut), std::optional(std::string("dns-0-6.corvatch.test")));
    }

    // A forwarder that refuses past its 30 places, as dnsmasq does past dns-forward-max, and keeps
    // a question nobody answers in its place for 2.5 s, longer than the lookup waits (1 s): twice
    // as many such questions as it has places. Every other name comes in the first survey, each
    // refusal is made again, and the silences are the upstream's, kept for the survey after, which
    // asks nothing.
    void pacedByAForwardersRefusals()
    {
        StubNameserver::Setup setup;
        setup.delay = 20ms;
        setup.records = pacedName;
        setup.isSilent = [](const StubNameserver::Address& address) { return address[3] % 5 == 0; };
        setup.cap = 30;
        setup.refuseOverCap = true;
        setup.silentHold = 2500ms;
        StubNameserver nameserver(setup);
        const StubResolverFiles resolver("timeout:1 attempts:2");
        const std::vector<Ipv4Address> addresses = pacedAddresses(300);
        HostNameCache cache;
        for (const bool first : {true, false}) {
            platform::ResolverLookups lookups(cache);
            lookups.askAhead(addresses);
            QStringList missed;
            for (const Ipv4Address& address : addresses) {
                const auto name = lookups.answer(address);
                const auto expected = address[3] % 5 == 0 ? std::nullopt : std::optional(pacedName(address)->names.front());
                if (name != expected)
                    missed << QString::fromStdString(dottedQuad(address));
            }
            qInfo("%d queries for 300 addresses, %d refused, %d names missed: %s", lookups.queriesSent(),
                  nameserver.dropped(), int(missed.size()), qPrintable(missed.join(' ')));
            QVERIFY(missed.isEmpty());
            if (first) {
                // Refused at the first measure of its places, and at each step the hold time grows.
                QVERIFY2(nameserver.dropped() < 60, qPrintable(QString::number(nameserver.dropped())));
            } else {
                QCOMPARE(lookups.queriesSent(), 0);
            }
        }
    }

    // The C library's choice among a reply's records, compared with getnameinfo() on the same
    // nameserver: the first of several PTR records; no data as no name, kept as "no such
    // name"; a CNAME delegation, kept no longer than its smaller time to live; odd bytes in the
    // name as the C library writes them, and the names it refuses.
    void theCLibrarysChoice_data()
    {
        using Records = StubNameserver::Records;
        QTest::addColumn<Records>("records");
        QTest::addColumn<std::optional<std::string>>("name");
        QTest::addColumn<int>("keptSeconds");  // in the cache
        QTest::newRow("several PTR records: the first")
            << Records{{"n0.corvatch.test", "n1.corvatch.test", "n2.corvatch.test"}, {}, 0}
            << some("n0.corvatch.test") << 600;
        QTest::newRow("no data: no name, kept as no such name") << Records{} << std::optional<std::string>() << 900;
        QTest::newRow("CNAME and PTR, the CNAME living less")
            << Records{{"delegated.corvatch.test"}, "9.0-26.2.0.127.in-addr.arpa", 120}
            << some("delegated.corvatch.test") << 120;
        QTest::newRow("a delegation through a 0/26 label")
            << Records{{"slashed.corvatch.test"}, "9.0/26.2.0.127.in-addr.arpa", 3000}
            << some("slashed.corvatch.test") << 600;
        QTest::newRow("a name with a space and a ';': refused")
            << Records{{std::string("sp ace.semi;colon.corvatch.test")}, {}, 0} << std::optional<std::string>() << 900;
        QTest::newRow("an underscore") << Records{{std::string("under_score.corvatch.test")}, {}, 0}
                                       << some("under_score.corvatch.test") << 600;
        QTest::newRow("past a CNAME, a target with odd bytes is refused")
            << Records{{"sp ace.corvatch.test"}, "9.0-26.2.0.127.in-addr.arpa", 120} << std::optional<std::string>() << 900;
    }
    void theCLibrarysChoice()
    {
        QFETCH(StubNameserver::Records, records);
        QFETCH(std::optional<std::string>, name);
        QFETCH(int, keptSeconds);
        StubNameserver::Setup setup;
        setup.delay = 20ms;
        setup.ttl = 600;
        setup.records = [&records](const StubNameserver::Address&) { return std::optional(records); };
        StubNameserver nameserver(setup);
        const StubResolverFiles resolver("timeout:1 attempts:1");
        const Ipv4Address address{127, 0, 2, 9};

        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        std::memcpy(&socketAddress.sin_addr, address.data(), 4);
        char host[NI_MAXHOST];
        const int found = getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress, host,
                                      sizeof host, nullptr, 0, NI_NAMEREQD);
        const std::optional<std::string> system = found == 0 ? std::optional(std::string(host)) : std::nullopt;
        QVERIFY2(system == name, system ? system->c_str() : "no name");

        TestClock clock;
        HostNameCache cache(10, clock.source());
        const auto survey = [&] {
            nameserver.forget();
            platform::ResolverLookups lookups(cache);
            const auto answer = lookups.answer(address);
            return std::pair(answer, nameserver.queries()[address]);
        };
        QCOMPARE(survey(), std::pair(name, 1));
        clock.now += std::chrono::seconds(keptSeconds - 1);
        QCOMPARE(survey(), std::pair(name, 0));
        clock.now += 1s;
        QCOMPARE(survey(), std::pair(name, 1));
    }

    // IPv6 nameservers are asked, on ::1 alone and after a dead IPv4 one, as the C library asks
    // them.
    void ipv6Nameservers_data()
    {
        QTest::addColumn<std::vector<std::string>>("nameservers");
        QTest::newRow("::1 alone") << std::vector<std::string>{"::1"};
        QTest::newRow("a dead IPv4 nameserver, then ::1") << std::vector<std::string>{"127.0.0.54", "::1"};
    }
    void ipv6Nameservers()
    {
        QFETCH(std::vector<std::string>, nameservers);
        StubNameserver::Setup setup;
        setup.delay = 20ms;
        setup.records = [](const StubNameserver::Address& address) -> std::optional<StubNameserver::Records> {
            return StubNameserver::Records{{"six-" + std::to_string(address[3]) + ".corvatch.test"}, {}, 0};
        };
        setup.listen = {"::1"};
        StubNameserver nameserver(setup);
        const StubResolverFiles resolver("timeout:1 attempts:2", {}, "files dns", nameservers);
        HostNameCache cache;
        platform::ResolverLookups lookups(cache);
        std::vector<Ipv4Address> addresses;
        for (int number = 1; number <= 20; ++number)
            addresses.push_back(client(number));
        lookups.askAhead(addresses);
        for (const Ipv4Address& address : addresses) {
            sockaddr_in socketAddress{};
            socketAddress.sin_family = AF_INET;
            std::memcpy(&socketAddress.sin_addr, address.data(), 4);
            char host[NI_MAXHOST];
            QCOMPARE(getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress, host, sizeof host,
                                 nullptr, 0, NI_NAMEREQD),
                     0);
            QCOMPARE(lookups.answer(address), std::optional(std::string(host)));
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

private:
    std::optional<Deadline> deadline_;
};

QTEST_APPLESS_MAIN(ResolverTest)
#include "tst_resolver.moc"
