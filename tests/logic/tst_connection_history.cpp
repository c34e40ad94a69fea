/*
 * Checks that a connection key's text and its equality agree, and that the history behaves as a
 * table that only grows. Keys are built from an address, a local port and a remote port, inserted
 * with a host text, then looked up. Lookups are compared by pointer as well as by content, because
 * callers rely on where a text lives.
 */
#include "logic/ConnectionHistory.h"

#include <QTest>

class ConnectionHistoryTest : public QObject {
    Q_OBJECT
private slots:
    void keyTextIsAddressLocalPortRemotePort()
    {
        QCOMPARE(QString::fromStdString(ConnectionKey{{192, 0, 2, 7}, 80, 623}.text()),
                 QStringLiteral("192.0.2.7:80:623"));
        // Four three-digit numbers and three dots make 15 characters, the longest a dotted quad
        // can be.
        QCOMPARE(dottedQuad({255, 255, 255, 255}).size(), std::size_t(15));
        QCOMPARE(dottedQuad({0, 0, 0, 0}), std::string("0.0.0.0"));
    }

    // Keys are told apart exactly as their texts are: no two distinct keys share a text.
    void keysAreEqualExactlyWhenTheirTextsAre()
    {
        // The first four differ only in where the digits split: without separators each would read
        // 1234567. The last repeats the first, so equality is also tried between two separate
        // objects.
        const ConnectionKey keys[] = {
            {{1, 2, 3, 4}, 56, 7}, {{1, 2, 3, 45}, 6, 7}, {{1, 2, 34, 5}, 6, 7}, {{1, 2, 3, 4}, 5, 67},
            {{1, 2, 3, 4}, 567, 0}, {{1, 2, 3, 4}, 56, 7},
        };
        for (const auto& a : keys)
            for (const auto& b : keys)
                QCOMPARE(a == b, a.text() == b.text());
    }

    void historyAddsOnlyAndKeepsTheFirstHost()
    {
        ConnectionHistory history;
        const ConnectionKey key{{127, 0, 0, 1}, 80, 5000};
        QVERIFY(!history.find(key));
        history.insert(key, "localhost");
        history.insert(key, "other");
        QCOMPARE(*history.find(key), std::string("localhost"));
        QVERIFY(!history.find({{127, 0, 0, 1}, 80, 5001}));
        QCOMPARE(history.size(), std::size_t(1));
    }

    // The worker keeps a found text's address while the table grows, and keys its display
    // strings by that address.
    void textsStayPutAndEqualTextsAreShared()
    {
        ConnectionHistory history;
        history.insert({{192, 0, 2, 1}, 80, 1}, "host-a");
        const std::string* first = history.find({{192, 0, 2, 1}, 80, 1});
        // Ports 2 to 19999 join port 1, giving 19999 entries. Odd ports share host-a's text and
        // even ones host-b's.
        for (std::uint16_t port = 2; port < 20000; ++port)
            history.insert({{192, 0, 2, 1}, 80, port}, port % 2 ? "host-a" : "host-b");
        QCOMPARE(history.find({{192, 0, 2, 1}, 80, 1}), first);
        QCOMPARE(*first, std::string("host-a"));
        QCOMPARE(history.find({{192, 0, 2, 1}, 80, 19999}), first);
        const std::string* other = history.find({{192, 0, 2, 1}, 80, 2});
        QCOMPARE(*other, std::string("host-b"));
        QCOMPARE(history.find({{192, 0, 2, 1}, 80, 19998}), other);
        QCOMPARE(history.size(), std::size_t(19999));
    }
};

QTEST_APPLESS_MAIN(ConnectionHistoryTest)
#include "tst_connection_history.moc"
