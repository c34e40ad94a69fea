// Reverse lookups through the system's host sources as the machine has them. Runs in a private
// network namespace (tests/in-netns): an address /etc/hosts does not hold would otherwise go to a
// real nameserver.

#include "support/Deadline.h"
#include "support/IsolatedNetwork.h"
#include "platform/Resolver.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>

namespace {

// The names /etc/hosts gives an address, in file order; the first is what a lookup answers.
QStringList hostsFileNames(const QString& address)
{
    QFile hosts("/etc/hosts");
    if (!hosts.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList names;
    while (!hosts.atEnd()) {
        const QString line = QString::fromUtf8(hosts.readLine()).section('#', 0, 0);
        QStringList fields = line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        if (fields.size() >= 2 && fields.takeFirst() == address)
            names += fields;
    }
    return names;
}

Ipv4Address ipv4(const QString& text)
{
    Ipv4Address address{};
    inet_pton(AF_INET, text.toLatin1().constData(), address.data());
    return address;
}

}  // namespace

class NameLookupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { deadline_.emplace(QTest::currentTestFunction(), std::chrono::seconds(60)); }
    void cleanup() { deadline_.reset(); }
    void findsTheHostsFileName();
    void givesNothingForAnUnnamedAddress();

private:
    std::optional<Deadline> deadline_;
};

void NameLookupTest::initTestCase()
{
    if (!inIsolatedNetwork())
        QSKIP("looks up an address no local file names: run it through tests/in-netns");
}

void NameLookupTest::findsTheHostsFileName()
{
    const QStringList names = hostsFileNames("127.0.0.1");
    if (names.isEmpty())
        QSKIP("/etc/hosts names no 127.0.0.1");

    HostNameCache cache;
    platform::ResolverLookups lookups(cache);
    const auto name = lookups.answer(ipv4("127.0.0.1"));
    QVERIFY(name);
    QCOMPARE(QString::fromStdString(*name), names.first());
}

void NameLookupTest::givesNothingForAnUnnamedAddress()
{
    QVERIFY(hostsFileNames("127.0.0.9").isEmpty());
    HostNameCache cache;
    platform::ResolverLookups lookups(cache);
    QCOMPARE(lookups.answer(ipv4("127.0.0.9")), std::nullopt);
}

QTEST_APPLESS_MAIN(NameLookupTest)
#include "tst_namelookup.moc"
