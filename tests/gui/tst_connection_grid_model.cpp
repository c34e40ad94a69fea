/*
 * Drives the grid model through appending rows, setting host names and cutting back to the titles,
 * and checks both the signals it sends and the text it then returns. Each case gets a fresh model
 * with a checker attached by init(), feeds it rows built by connection(), and compares signal
 * ranges and cells. Row 0 holds the titles, so the nth connection appended sits at model row n.
 */
#include "ConnectionGridModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

namespace {

// The remote port is fixed at 40000, which a case below reads back from its column; a row with
// isNew false is the one whose state cell reads 接続中.
GridRow connection(std::uint8_t lastByte, quint16 localPort, bool isNew = true)
{
    return {{192, 0, 2, lastByte}, localPort, 40000, isNew, {}};
}

QList<GridRow> rows(std::initializer_list<GridRow> list)
{
    return QList<GridRow>(list);
}

// The first and last row of each range a spy's signals carried.
QList<std::pair<int, int>> ranges(const QSignalSpy& spy)
{
    QList<std::pair<int, int>> found;
    // rowsInserted and rowsRemoved carry parent, first and last, so the range is in arguments 1
    // and 2. A dataChanged spy does not fit here, since its leading arguments are indexes.
    for (const auto& arguments : spy)
        found.append({arguments.at(1).toInt(), arguments.at(2).toInt()});
    return found;
}

}  // namespace

// The grid's model under Qt's own model checker: every range it announces is one row below the
// connection's place in its store, for the title row.
class ConnectionGridModelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ConnectionGridModel> model;
    std::unique_ptr<QAbstractItemModelTester> tester;

private slots:
    void init()
    {
        model = std::make_unique<ConnectionGridModel>();
        // Attached while the model holds only its titles, so every later change in the case is
        // checked; in QtTest mode a broken model rule fails the running test.
        tester = std::make_unique<QAbstractItemModelTester>(
            model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    }

    void cleanup()
    {
        // The tester goes first because it watches the model through the pointer it was given.
        tester.reset();
        model.reset();
    }

    void appendedRowsFollowTheTitleRow()
    {
        QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
        QCOMPARE(model->rowCount(), 1);

        model->appendRows(rows({connection(1, 80), connection(2, 443, false)}));
        model->appendRows(rows({connection(3, 22)}));
        model->appendRows({});
        // One signal per batch: two rows land at 1 to 2, the next at 3, and the empty batch
        // announces nothing. With the titles that makes 1 + 2 + 1 = 4 rows.
        QCOMPARE(ranges(inserted), (QList<std::pair<int, int>>{{1, 2}, {3, 3}}));
        QCOMPARE(model->rowCount(), 4);
        QCOMPARE(model->cellText(0, ConnectionGridModel::AddressColumn), QStringLiteral("接続ＩＰアドレス"));
        QCOMPARE(model->cellText(1, ConnectionGridModel::AddressColumn), QStringLiteral("192.0.2.1"));
        QCOMPARE(model->cellText(2, ConnectionGridModel::StateColumn), QStringLiteral("接続中"));
        QCOMPARE(model->cellText(3, ConnectionGridModel::LocalPortColumn), QStringLiteral("22"));
        QCOMPARE(model->index(3, ConnectionGridModel::RemotePortColumn).data().toString(), QStringLiteral("40000"));
    }

    // A name shows as the host-name rule writes it (its own table test has the cases); the copy
    // takes the bytes as the lookup returned them.
    void hostNamesShowWhatTheyHold_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain and international names as they read")
            << QByteArray("例え.example") << QStringLiteral("例え.example");
        QTest::newRow("a right-to-left override cannot turn the rest around")
            << QByteArray("evil\u202Emoc.elgoog.example") << QStringLiteral("evil【U+202E】moc.elgoog.example");
        // The control decodes, so it shows as a code point; the lone 0x85 does not, so it shows as
        // a byte.
        QTest::newRow("a byte that is not UTF-8 and a control")
            << QByteArray("bell\x07line\x85") << QStringLiteral("bell【U+0007】line【0x85】");
    }

    void hostNamesShowWhatTheyHold()
    {
        QFETCH(QByteArray, host);
        QFETCH(QString, shown);
        model->appendRows(rows({connection(1, 80)}));
        model->setHost(1, host);
        QCOMPARE(model->cellText(1, ConnectionGridModel::HostColumn), shown);
        QCOMPARE(model->index(1, ConnectionGridModel::HostColumn).data().toString(), shown);
        QCOMPARE(model->cellBytes(1, ConnectionGridModel::HostColumn), host);
    }

    void aHostChangesItsOwnCellOnly()
    {
        model->appendRows(rows({connection(1, 80), connection(2, 443)}));
        QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);

        model->setHost(2, QByteArrayLiteral("host-b"));
        // Rows run from 0 to 2 here, so 0 is the titles and 3 the first row past the end; both
        // calls must change nothing and send no signal.
        model->setHost(0, QByteArrayLiteral("not a connection row"));
        model->setHost(3, QByteArrayLiteral("past the end"));
        QCOMPARE(changed.size(), 1);
        const auto cell = changed.front().front().value<QModelIndex>();
        QCOMPARE(cell, model->index(2, ConnectionGridModel::HostColumn));
        QCOMPARE(model->cellText(2, ConnectionGridModel::HostColumn), QStringLiteral("host-b"));
        QCOMPARE(model->cellText(1, ConnectionGridModel::HostColumn), QString());
        QCOMPARE(model->cellText(0, ConnectionGridModel::HostColumn), QStringLiteral("接続ホスト"));
    }

    void cuttingBackRemovesEveryConnectionRowAndKeepsTheTitles()
    {
        QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
        // With no connections there is no range to remove, so no signal may be sent.
        model->cutBackToTitles();
        QVERIFY(removed.isEmpty());

        model->appendRows(rows({connection(1, 80), connection(2, 443), connection(3, 22)}));
        model->cutBackToTitles();
        QCOMPARE(ranges(removed), (QList<std::pair<int, int>>{{1, 3}}));
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->cellText(0, ConnectionGridModel::StateColumn), QStringLiteral("状態"));

        // Numbering starts again at row 1 after a cut, with nothing left of the removed rows.
        model->appendRows(rows({connection(4, 8080)}));
        QCOMPARE(model->cellText(1, ConnectionGridModel::AddressColumn), QStringLiteral("192.0.2.4"));
    }
};

// Runs without a GUI application object, so a case that needs widgets cannot be added under this
// main.
QTEST_GUILESS_MAIN(ConnectionGridModelTest)
#include "tst_connection_grid_model.moc"
