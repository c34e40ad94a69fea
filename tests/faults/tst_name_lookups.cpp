// Reverse lookups of real surveys through the system resolver, which asks a nameserver on
// loopback that answers after 20 ms: the names reach their rows, and each address is asked once
// a survey however many new connections come from it. Runs in a sandbox of its own (tests/faults/
// in-sandbox), where the resolver's files may be mounted over.

#include "support/LoopbackFarm.h"
#include "Unit1.h"
#include "Unit3.h"
#include "support/IsolatedNetwork.h"
#include "support/StubNameserver.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <map>

namespace {

// Clients come from 127.0.1.1 onwards; every third address has no name.
std::optional<std::string> clientName(const StubNameserver::Address& address)
{
    if (address[3] % 3 == 0)
        return std::nullopt;
    return "client-" + std::to_string(address[3]) + ".corvatch.test";
}

StubNameserver::Address client(int number)
{
    return {127, 0, 1, std::uint8_t(number)};
}

std::uint32_t clientHostOrder(int number)
{
    return 0x7f000100 + std::uint32_t(number);
}

}  // namespace

class NameLookupsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (geteuid() != 0 || !inPrivateMountNamespace() || !inIsolatedNetwork())
            QSKIP("needs root in a private mount and network namespace (tests/faults/in-sandbox)");
    }

    void eachAddressAskedOnceASurveyNamesAllItsRows()
    {
        StubNameserver nameserver(std::chrono::milliseconds(20), clientName);
        const StubResolverFiles resolver("timeout:5 attempts:2");
        LoopbackFarm farm;
        for (int connection = 0; connection < 24; ++connection)
            farm.open(clientHostOrder(1 + connection % 6));

        ConnectionHistory history;
        SurveyServices services = SurveyServices::system();
        services.history = &history;
        // Never closed: closing would save the settings beside the test binary.
        TForm1 form(services);
        form.show();
        form.findChild<QRadioButton*>("RadioButton1")->click();  // every port
        auto* surveyButton = form.findChild<QPushButton*>("Button1");
        const auto survey = [&] {
            surveyButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(surveyButton->isEnabled(), 30000);
        };

        const ConnectionGridModel& grid = form.grid();
        const auto everyRowNamed = [&] {
            for (int row = 1; row < grid.rowCount(); ++row) {
                const QString address = grid.cellText(row, 1);
                QString expected = address;
                if (address == QStringLiteral("127.0.0.1"))
                    expected = QStringLiteral("localhost");  // from the hosts file, not the nameserver
                else if (const auto name = clientName(client(address.section(u'.', 3).toInt())))
                    expected = QString::fromStdString(*name);
                if (grid.cellText(row, 2) != expected)
                    return false;
            }
            return true;
        };
        survey();
        QCOMPARE(grid.rowCount(), 1 + 48);
        QVERIFY(everyRowNamed());
        for (int row = 1; row < grid.rowCount(); ++row)
            QCOMPARE(grid.cellText(row, 0), QStringLiteral("新規接続"));
        QCOMPARE(form.statusPanel(2)->text(), QStringLiteral("48 接続（新接続：48  接続中：0）"));
        std::map<StubNameserver::Address, int> oncePerClient;
        for (int number = 1; number <= 6; ++number)
            oncePerClient[client(number)] = 1;
        QCOMPARE(nameserver.queries(), oncePerClient);

        // Known connections take their names from the history; a new one from a known address gets
        // a lookup of its own, which the resolver's cache answers without asking again.
        nameserver.forget();
        farm.open(clientHostOrder(1));
        farm.open(clientHostOrder(3));
        survey();
        QCOMPARE(form.statusPanel(2)->text(), QStringLiteral("52 接続（新接続：4  接続中：48）"));
        QCOMPARE(nameserver.queries(), (std::map<StubNameserver::Address, int>{}));
        QVERIFY(everyRowNamed());
        // The last worker deletes itself through this thread's event loop; it must be gone before
        // the test's world is.
        QTRY_VERIFY(!TGetThread::anyLeft());
    }
};

QTEST_MAIN(NameLookupsTest)
#include "tst_name_lookups.moc"
