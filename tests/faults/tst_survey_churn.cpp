// A hundred surveys of the real kernel table in a row, in a real window, while loopback
// connections come and go between them. Under ASan this is also the leak check of the survey
// path. Runs in a private network namespace: the table holds only these connections.

#include "support/LoopbackFarm.h"
#include "Unit1.h"
#include "Unit3.h"
#include "support/IsolatedNetwork.h"

#include <QApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <map>
#include <random>

class SurveyChurnTest : public QObject {
    Q_OBJECT

private slots:
    void historyGrowsByTheDistinctConnectionsListed()
    {
        if (!inIsolatedNetwork())
            QSKIP("reads the kernel's whole TCP table: only in a private network namespace");

        LoopbackFarm farm;
        std::mt19937 random(20240601);
        // Never closed: closing would save the settings beside the test binary.
        TForm1 form;
        form.show();
        form.findChild<QRadioButton*>("RadioButton1")->click();  // every port
        auto* survey = form.findChild<QPushButton*>("Button1");
        ConnectionHistory& history = processConnectionHistory();
        const std::size_t historyBefore = history.size();

        std::map<QString, QString> hostOfKey;
        for (int round = 0; round < 100; ++round) {
            for (int opened = int(random() % 4); opened > 0; --opened)
                farm.open(0x7f000001 + random() % 3);  // 127.0.0.1 to 127.0.0.3
            for (int closed = int(random() % 3); closed > 0 && farm.size() > 0; --closed)
                farm.closeOldest();

            survey->click();
            QTRY_VERIFY_WITH_TIMEOUT(survey->isEnabled(), 30000);
            const ConnectionGridModel& grid = form.grid();
            QCOMPARE(grid.rowCount() - 1, int(2 * farm.size()));
            for (int row = 1; row < grid.rowCount(); ++row) {
                const QString key = grid.cellText(row, 1) + u':' + grid.cellText(row, 3) + u':'
                    + grid.cellText(row, 4);
                const auto [known, isNew] = hostOfKey.emplace(key, grid.cellText(row, 2));
                QCOMPARE(grid.cellText(row, 0), isNew ? QStringLiteral("新規接続") : QStringLiteral("接続中"));
                QCOMPARE(grid.cellText(row, 2), known->second);
            }
            QCOMPARE(history.size() - historyBefore, hostOfKey.size());
        }
        // The last worker deletes itself through this thread's event loop; it must be gone before
        // the test's world is.
        QTRY_VERIFY(!TGetThread::anyLeft());
    }
};

QTEST_MAIN(SurveyChurnTest)
#include "tst_survey_churn.moc"
