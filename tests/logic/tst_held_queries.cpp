// What a forwarder holds of ours, under a clock of the test's own: places taken until their hold
// time or a reply, and a hold time lengthened when a refusal shows the forwarder keeps them longer.

#include "logic/HeldQueries.h"

#include <QTest>

using namespace std::chrono_literals;
using Clock = HeldQueries::Clock;

class HeldQueriesTest : public QObject {
    Q_OBJECT
private slots:
    void aPlaceIsTakenUntilItsReplyOrItsHoldTime()
    {
        const Clock::time_point start{};
        HeldQueries held(5s, 40s);
        held.sent(1, start, true);
        held.sent(2, start + 1s, true);
        held.sent(3, start + 1s, false);  // a second query for a question held already
        held.sent(4, start + 2s, true);
        QCOMPARE(held.held(), 3);
        QCOMPARE(held.heldBefore(4), 2);

        held.released(2);
        held.released(2);  // a second reply to the same query frees nothing more
        held.released(3);  // nor does one to a query that took no place
        QCOMPARE(held.held(), 2);
        QCOMPARE(held.nextFree(), std::optional(start + 5s));

        held.age(start + 5s);
        QCOMPARE(held.held(), 1);
        QCOMPARE(held.nextFree(), std::optional(start + 7s));
        held.age(start + 7s);
        QCOMPARE(held.held(), 0);
        QCOMPARE(held.nextFree(), std::nullopt);
        held.released(4);  // a reply after its hold time
        QCOMPARE(held.held(), 0);
    }

    // dnsmasq keeps 150 places and frees an unanswered question's after ten seconds; the program
    // waits five. A refusal when fewer are counted than it held lengthens the hold past as many of
    // those never replied to, replied ones passed over; a refusal the hold cannot explain changes
    // nothing.
    void aRefusalLengthensTheHoldToThePlacesItHad()
    {
        const Clock::time_point start{};
        HeldQueries held(5s, 40s);
        std::uint64_t number = 0;
        for (int i = 0; i < 150; ++i)
            held.sent(++number, start + i * 40ms, true);  // the last at 5.96 s
        held.released(1);
        held.age(start + 6100ms);
        const int counted = held.held();
        QVERIFY(counted < 150);
        held.sent(++number, start + 6100ms, true);  // refused

        // A quarter of the first guess past the 124th newest, sent at 1.04 s: every one counts.
        QVERIFY(held.lengthenToHold(counted + 2, number, start + 6100ms));
        QCOMPARE(held.hold(), 6100ms - 1040ms + 1250ms);
        QCOMPARE(held.heldBefore(number), 149);
        QVERIFY(!held.longestHold());

        QVERIFY(!held.lengthenToHold(150, number, start + 6100ms));  // only 149 never replied to
        QCOMPARE(held.hold(), 6100ms - 1040ms + 1250ms);
    }

    void theHoldNeverShortensNorPassesTheLongest()
    {
        const Clock::time_point start{};
        HeldQueries held(5s, 20s);
        held.sent(1, start, true);
        held.sent(2, start + 30s, true);
        held.age(start + 30s);  // the first is forgotten: older than the longest hold
        QVERIFY(!held.lengthenToHold(2, 3, start + 30s));
        QVERIFY(held.lengthenToHold(1, 3, start + 31s));
        QCOMPARE(held.hold(), 5s);
        held.sent(3, start + 40s, true);
        held.age(start + 48s);
        QCOMPARE(held.held(), 0);
        QVERIFY(held.lengthenToHold(2, 4, start + 48s));  // the newest two: 18 s and 8 s old
        QVERIFY(held.hold() > 18s);
        QCOMPARE(held.held(), 2);
        held.age(start + 60s - 1ms);
        QVERIFY(held.lengthenToHold(1, 4, start + 60s - 1ms));
        QCOMPARE(held.hold(), 20s);
        QVERIFY(held.longestHold());
    }
};

QTEST_APPLESS_MAIN(HeldQueriesTest)
#include "tst_held_queries.moc"
