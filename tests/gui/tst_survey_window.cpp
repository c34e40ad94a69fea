/*
 * Drives the survey window through its controls and menu actions and compares the grid, status
 * panels, clipboard and lookup counts with what a scripted world of TCP rows and host names should
 * give. A typical test sets the table, presses Button1 and waits until that button is enabled
 * again, which marks the end of the survey. Tests that look at a survey in progress hold the
 * lookups first and release them before waiting for the end. init() opens the fixture before each
 * test and cleanup() closes it, so history and counts start over.
 */
#include "FormFixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QStatusBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

namespace {

const Ipv4Address kNamed{127, 0, 0, 1};
const Ipv4Address kUnnamed{127, 0, 0, 9};

}  // namespace

// QTest runs the private slots as tests in the order they are declared, apart from init() and
// cleanup(), which it calls around each one. The helpers stay outside that section so that they
// are not run as tests.
class SurveyWindowTest : public QObject {
    Q_OBJECT

    FormFixture fixture;
    // These two refer to the fixture's own smart pointers, not to the objects behind them, so they
    // stay valid when a pointer is reset or refilled. They bind to fixture and so are declared
    // after it.
    std::unique_ptr<ScriptedWorld>& world = fixture.world;
    std::unique_ptr<TForm1>& form = fixture.form;

    template <typename T>
    T* control(const char* name) { return fixture.control<T>(name); }
    QString panel(int index) { return form->statusPanel(index)->text(); }
    QString cell(int row, int column) { return form->grid().cellText(row, column); }

    // Runs one survey to its end. The wait relies on the button being disabled by the time click()
    // returns; otherwise it would succeed before the survey had finished. A timeout returns from
    // this helper alone, and the calling test goes on.
    void survey()
    {
        control<QPushButton>("Button1")->click();
        QTRY_VERIFY(control<QPushButton>("Button1")->isEnabled());
    }

    // Triggers the action by its object name, without opening the menu. The search result is used
    // unchecked, so item has to name an existing action.
    void triggerPopup(const char* item)
    {
        form->gridContextMenu()->findChild<QAction*>(QString::fromLatin1(item))->trigger();
    }

private slots:
    void init()
    {
        fixture.open();
        world->setName(kNamed, "localhost");
    }

    void cleanup() { fixture.close(); }

    // Row 0 holds the column titles and counts as a grid row, so a grid without connections has a
    // row count of 1 and connections start at row 1. It can be the current row too, and the copy
    // commands then take a title.
    void startsWithTitlesAsAnOrdinaryCurrentRow()
    {
        QCOMPARE(form->grid().rowCount(), 1);
        const QStringList titles{"状態", "接続ＩＰアドレス", "接続ホスト", "ﾛｰｶﾙﾎﾟｰﾄ", "相手ポート"};
        for (int column = 0; column < 5; ++column)
            QCOMPARE(cell(0, column), titles[column]);
        QCOMPARE(control<QTableView>("StringGrid1")->currentIndex().row(), 0);
        QCOMPARE(panel(0), QStringLiteral("調査するポート：設定したポート"));
        QCOMPARE(panel(1), QString());

        triggerPopup("ip1");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("接続ＩＰアドレス"));
        triggerPopup("N1");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("接続ホスト"));
    }

    void listsWatchedConnectionsInTableOrderAndCountsThem()
    {
        // This row and the closing one below carry the watched port 80, so their state alone is
        // what keeps them out of the grid. The arguments of established() are remote address,
        // local port and remote port, as the expected cells show.
        TcpRow listening = established({0, 0, 0, 0}, 80, 0);
        listening.state = TcpState::Listen;
        TcpRow closing = established(kNamed, 80, 41000);
        closing.state = TcpState::TimeWait;
        world->table = std::vector<TcpRow>{
            listening,
            established(kUnnamed, 80, 40001),
            closing,
            established(kNamed, 22, 40002),           // port 22 is not in the list
            established(kNamed, 80, 40003),
            established({255, 255, 255, 255}, 5000, 80),  // the remote port decides
        };
        // Port 22 goes in with its flag off and therefore selects no row.
        form->setWatchedPorts({{"80", true}, {"22", false}});

        survey();

        QCOMPARE(form->grid().rowCount(), 4);
        const QStringList expected[] = {
            {"新規接続", "127.0.0.9", "127.0.0.9", "80", "40001"},
            {"新規接続", "127.0.0.1", "localhost", "80", "40003"},
            {"新規接続", "255.255.255.255", "255.255.255.255", "5000", "80"},
        };
        for (int row = 1; row <= 3; ++row)
            for (int column = 0; column < 5; ++column)
                QCOMPARE(cell(row, column), expected[row - 1][column]);
        QCOMPARE(panel(1), QStringLiteral("接続情報調査完了"));
        QCOMPARE(panel(2), QStringLiteral("3 接続（新接続：3  接続中：0）"));
        QCOMPARE(panel(3), QStringLiteral("調査回数 1"));
        QCOMPARE(form->SurveyCount, 1);
        QCOMPARE(world->lookupCount(), 3);
    }

    void historyMakesLaterSurveysContinuingWithoutLookups()
    {
        // With AllPorts set, rows are listed whatever their ports, so this test needs no watched
        // ports.
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established(kUnnamed, 80, 40001), established(kNamed, 80, 40002)};
        survey();
        QCOMPARE(world->lookupCount(), 2);

        // Same connections, one more on a known address but another port, one that differs
        // from a known one only in its local address.
        world->table = std::vector<TcpRow>{
            established(kUnnamed, 80, 40001), established(kNamed, 80, 40002),
            established(kNamed, 81, 40002), established(kNamed, 80, 40002, {127, 0, 0, 5})};
        survey();
        // The new connection's known address is answered by the resolver's cache: no query.
        QCOMPARE(world->lookupCount(), 2);
        QCOMPARE(cell(1, 0), QStringLiteral("接続中"));
        QCOMPARE(cell(1, 2), QStringLiteral("127.0.0.9"));  // the failed lookup is not repeated
        QCOMPARE(cell(2, 2), QStringLiteral("localhost"));
        // A connection is recognised by its remote address, local port and remote port. Row 3 has
        // local port 81 where the known one has 80, so it is new; row 4 differs in the local
        // address alone and is continuing.
        QCOMPARE(cell(3, 0), QStringLiteral("新規接続"));
        QCOMPARE(cell(4, 0), QStringLiteral("接続中"));
        QCOMPARE(cell(4, 2), QStringLiteral("localhost"));
        QCOMPARE(panel(2), QStringLiteral("4 接続（新接続：1  接続中：3）"));
        QCOMPARE(panel(3), QStringLiteral("調査回数 2"));

        // A survey that lists nothing leaves the survey count alone.
        world->table = std::vector<TcpRow>{};
        survey();
        QCOMPARE(form->grid().rowCount(), 1);
        QCOMPARE(panel(1), QStringLiteral("接続なし"));
        QCOMPARE(panel(2), QStringLiteral("0 接続（新接続：0  接続中：0）"));
        QCOMPARE(panel(3), QStringLiteral("調査回数 2"));
        QCOMPARE(form->SurveyCount, 2);
    }

    void sameKeyTwiceInOneSnapshotIsNewOnce()
    {
        // The two rows differ only in their local address, which is not part of the key. The first
        // enters the history while the survey is still running, so the second already counts as
        // continuing and gets its name without another lookup.
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established(kNamed, 80, 40002, {127, 0, 0, 1}),
                                           established(kNamed, 80, 40002, {127, 0, 0, 2})};
        survey();
        QCOMPARE(cell(1, 0), QStringLiteral("新規接続"));
        QCOMPARE(cell(2, 0), QStringLiteral("接続中"));
        QCOMPARE(cell(2, 2), QStringLiteral("localhost"));
        QCOMPARE(world->lookupCount(), 1);
        QCOMPARE(panel(2), QStringLiteral("2 接続（新接続：1  接続中：1）"));
    }

    // The survey's lookups start together before its first row waits: one for each address a
    // new connection comes from, none for a known connection, a row the filter leaves out, or a
    // second connection from the same address.
    void asksAheadOnceForEachAddressItWillWant()
    {
        const Ipv4Address known{127, 0, 0, 2}, twice{127, 0, 0, 3}, unwatched{127, 0, 0, 4}, other{127, 0, 0, 5};
        world->setName(twice, "twice.example");
        world->setName(other, "other.example");
        form->setWatchedPorts({{"80", true}});
        // This first survey puts known into the history, which makes its row a continuing one in
        // the next survey. Its lookup stays in lookedUp(), so known appears in both sets compared
        // below.
        world->table = std::vector<TcpRow>{established(known, 80, 1)};
        survey();

        world->hold();
        world->table = std::vector<TcpRow>{
            established(known, 80, 1),
            established(twice, 80, 2),
            established(unwatched, 9999, 3),
            established(twice, 80, 4),
            established(other, 80, 5),
        };
        control<QPushButton>("Button1")->click();
        // Two lookups waiting at the same moment show that they overlap: made one after the other,
        // the first held one would keep the second from starting. The count also rules out a
        // repeat for twice, which the set below could not show.
        QTRY_COMPARE(world->waiting(), 2);
        // Gives an unwanted further lookup time to turn up before the set is compared.
        QTest::qWait(50);
        QCOMPARE(world->lookedUp(), (std::set<Ipv4Address>{known, twice, other}));

        world->release();
        QTRY_VERIFY(control<QPushButton>("Button1")->isEnabled());
        QCOMPARE(world->lookedUp(), (std::set<Ipv4Address>{known, twice, other}));
        const QStringList expected[] = {
            {"接続中", "127.0.0.2", "127.0.0.2", "80", "1"},
            {"新規接続", "127.0.0.3", "twice.example", "80", "2"},
            {"新規接続", "127.0.0.3", "twice.example", "80", "4"},
            {"新規接続", "127.0.0.5", "other.example", "80", "5"},
        };
        QCOMPARE(form->grid().rowCount(), 5);
        for (int row = 1; row <= 4; ++row)
            for (int column = 0; column < 5; ++column)
                QCOMPARE(cell(row, column), expected[row - 1][column]);
        QCOMPARE(panel(2), QStringLiteral("4 接続（新接続：3  接続中：1）"));
    }

    // Answers that come back before an earlier row's change nothing: each row waits for its
    // own, in row order.
    void rowsTakeTheirNamesInRowOrderWhateverOrderTheyCome()
    {
        const Ipv4Address slow{127, 0, 0, 2}, quick{127, 0, 0, 3}, quicker{127, 0, 0, 4};
        world->setName(slow, "slow.example");
        world->setName(quick, "quick.example");
        world->setName(quicker, "quicker.example");
        form->AllPorts = true;
        // Holds the lookup of this one address and lets the others answer. slow is the remote
        // address of both the first and the last row, so its one answer has to serve both.
        world->hold(slow);
        world->table = std::vector<TcpRow>{established(slow, 80, 1), established(quick, 80, 2),
                                           established(quicker, 80, 3), established(slow, 80, 4)};
        control<QPushButton>("Button1")->click();
        QTRY_COMPARE(world->answered(), 2);
        // The title row and the first connection. Row 1 is still waiting for its name, so rows 2
        // and 3 are not added although their answers are in; the pause and second check catch a
        // row that slips in late.
        QTRY_COMPARE(form->grid().rowCount(), 2);
        QTest::qWait(50);
        QCOMPARE(form->grid().rowCount(), 2);
        QCOMPARE(cell(1, 2), QString());

        world->release(slow);
        QTRY_VERIFY(control<QPushButton>("Button1")->isEnabled());
        const QString hosts[] = {"slow.example", "quick.example", "quicker.example", "slow.example"};
        QCOMPARE(form->grid().rowCount(), 5);
        for (int row = 1; row <= 4; ++row) {
            QCOMPARE(cell(row, 0), QStringLiteral("新規接続"));
            QCOMPARE(cell(row, 2), hosts[row - 1]);
        }
        QCOMPARE(world->lookupCount(), 3);
        QCOMPARE(panel(2), QStringLiteral("4 接続（新接続：4  接続中：0）"));
    }

    void unreadableTableIsReportedAsSuch()
    {
        form->AllPorts = true;
        // nullopt stands for a table that could not be read, unlike an empty vector, which gives a
        // survey that ends with 接続なし. No survey has been counted yet, so panel 3 is still empty.
        world->table = std::nullopt;
        survey();
        QCOMPARE(panel(1), QStringLiteral("接続情報を取得できません"));
        QCOMPARE(panel(2), QStringLiteral("0 接続（新接続：0  接続中：0）"));
        QCOMPARE(panel(3), QString());
        QCOMPARE(form->SurveyCount, 0);
    }

    // A survey that fails after listing some rows (memory running out in a lookup) reports as
    // one that could not read the table: no rows, no counts, and the survey count stays.
    void aSurveyThatFailsPartWayListsNothing()
    {
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established(kNamed, 80, 40001)};
        survey();
        QCOMPARE(panel(3), QStringLiteral("調査回数 1"));

        const Ipv4Address failing{127, 0, 0, 7};
        {
            // The set is shared with lookups that run outside the window's thread, so it is
            // changed under the world's mutex. The block ends the lock before survey() starts
            // them.
            std::lock_guard lock(world->mutex);
            world->failingAddresses = {failing};
        }
        // The failing address comes third, with two rows before it and one after. The rows already
        // listed have to go as well, which leaves the title row alone.
        world->table = std::vector<TcpRow>{established(kNamed, 80, 40001), established(kUnnamed, 80, 40002),
                                           established(failing, 80, 40003), established(kNamed, 81, 40004)};
        survey();

        QCOMPARE(form->grid().rowCount(), 1);
        QCOMPARE(panel(1), QStringLiteral("接続情報を取得できません"));
        QCOMPARE(panel(2), QStringLiteral("0 接続（新接続：0  接続中：0）"));
        QCOMPARE(panel(3), QStringLiteral("調査回数 1"));
        QCOMPARE(form->SurveyCount, 1);

        // The next survey that runs through lists every row again.
        {
            std::lock_guard lock(world->mutex);
            world->failingAddresses.clear();
        }
        survey();
        QCOMPARE(form->grid().rowCount(), 5);
        QCOMPARE(panel(1), QStringLiteral("接続情報調査完了"));
        // The count goes from 1 to 2: the failed survey in between did not add to it.
        QCOMPARE(form->SurveyCount, 2);
    }

    // A lookup that does not answer holds the worker, never the window.
    void windowStaysUsableWhileALookupHangs()
    {
        const auto portControls = {"RadioButton1", "RadioButton2", "CheckListBox1", "Edit1", "Button3", "Button4"};
        form->setWatchedPorts({{"80", true}});
        // Button4 needs a current row in the list. It is enabled beforehand because the loop after
        // the release expects each of the six controls to be enabled again.
        auto* list = control<QListView>("CheckListBox1");
        list->setCurrentIndex(list->model()->index(0, 0));  // enables Button4
        QVERIFY(control<QPushButton>("Button4")->isEnabled());
        // The three rows share one remote address, so exactly one lookup is left waiting.
        world->table = std::vector<TcpRow>{established(kNamed, 80, 40001), established(kNamed, 80, 40002),
                                           established(kNamed, 80, 40003)};
        world->hold();

        control<QPushButton>("Button1")->click();
        QTRY_COMPARE(world->waiting(), 1);
        QTRY_COMPARE(form->grid().rowCount(), 2);  // the row shows before its name has come
        QCOMPARE(cell(1, 0), QStringLiteral("新規接続"));
        QCOMPARE(cell(1, 2), QString());
        QCOMPARE(panel(1), QStringLiteral("接続情報調査中．．．"));
        QVERIFY(!control<QPushButton>("Button1")->isEnabled());
        for (const char* name : portControls)
            QVERIFY2(!control<QWidget>(name)->isEnabled(), name);

        // A second press cannot start a second survey.
        control<QPushButton>("Button1")->click();
        // A mouse click reaches the button through events, a different route from click(). The
        // disabled button has to ignore both, which the single table read checked after the
        // release confirms.
        QTest::mouseClick(control<QPushButton>("Button1"), Qt::LeftButton);
        // The grid, the copy commands and the always-on-top switch still answer.
        control<QTableView>("StringGrid1")->setCurrentIndex(form->grid().index(1, 0));
        QCOMPARE(form->SelectedRow, 1);
        triggerPopup("ip1");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("127.0.0.1"));
        triggerPopup("N1");
        // The name has not come yet, so the copy puts the empty cell on the clipboard in place of
        // the address copied just before.
        QCOMPARE(QApplication::clipboard()->text(), QString());
        QVERIFY(control<QCheckBox>("CheckBox1")->isEnabled());

        world->release();
        QTRY_VERIFY(control<QPushButton>("Button1")->isEnabled());
        QCOMPARE(world->tableReads, 1);
        QCOMPARE(cell(1, 2), QStringLiteral("localhost"));
        QCOMPARE(form->grid().rowCount(), 4);
        for (const char* name : portControls)
            QVERIFY2(control<QWidget>(name)->isEnabled(), name);
        // Disabling a focused widget takes the focus away from it, so the focus has to be given
        // back to Button1 when the survey ends.
        QCOMPARE(QApplication::focusWidget(), control<QWidget>("Button1"));
    }

    void surveyGivesBackEachControlItsOwnState()
    {
        // Choosing all ports disables the four controls checked below. A survey that simply
        // enabled everything at its end would switch them on; each has to return to the state it
        // had before.
        control<QRadioButton>("RadioButton1")->click();  // all ports: list, entry and buttons disabled
        QVERIFY(form->AllPorts);
        survey();
        QVERIFY(control<QRadioButton>("RadioButton1")->isEnabled());
        QVERIFY(control<QRadioButton>("RadioButton2")->isEnabled());
        for (const char* name : {"CheckListBox1", "Edit1", "Button3", "Button4"})
            QVERIFY2(!control<QWidget>(name)->isEnabled(), name);
    }

    void surveyMakesTheTitleRowCurrentAgain()
    {
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established(kNamed, 80, 1), established(kNamed, 80, 2),
                                           established(kNamed, 80, 3)};
        survey();
        control<QTableView>("StringGrid1")->setCurrentIndex(form->grid().index(3, 0));
        QCOMPARE(form->SelectedRow, 3);
        // An empty table shrinks the grid to its title row, so the current row 3 no longer exists
        // and the selection has to fall back to row 0.
        world->table = std::vector<TcpRow>{};
        survey();
        QCOMPARE(form->SelectedRow, 0);
        QCOMPARE(control<QTableView>("StringGrid1")->currentIndex().row(), 0);
    }

    void rightPressAttachesTheMenuWithoutMovingTheCurrentRow()
    {
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established(kNamed, 80, 1), established(kNamed, 80, 2)};
        survey();
        auto* grid = control<QTableView>("StringGrid1");
        grid->setCurrentIndex(form->grid().index(1, 0));
        QCOMPARE(grid->contextMenuPolicy(), Qt::PreventContextMenu);

        // visualRect() gives viewport coordinates, so the mouse events are sent to the viewport
        // and not to the view itself.
        const QPoint onRowTwo = grid->visualRect(form->grid().index(2, 1)).center();
        QTest::mousePress(grid->viewport(), Qt::RightButton, {}, onRowTwo);
        QTest::mouseRelease(grid->viewport(), Qt::RightButton, {}, onRowTwo);
        // The right press itself switches the policy from PreventContextMenu to CustomContextMenu.
        QCOMPARE(grid->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(form->SelectedRow, 1);

        // A left click at the same point does move the current row to 2, so the right press had
        // hit that row and left the current one alone.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, onRowTwo);
        QCOMPARE(form->SelectedRow, 2);
    }

    // The four panels run across the whole bar, which is as wide as the window; panel 1 takes
    // what the other three leave. Every text here fits its panel.
    void panelOneTakesTheWidthTheOthersLeave()
    {
        control<QRadioButton>("RadioButton1")->click();
        QCOMPARE(panel(0), QStringLiteral("調査するポート：すべて"));
        auto* bar = control<QStatusBar>("StatusBar1");
        QCOMPARE(bar->height(), 23);
        // The other panels take 160 + 175 + 162 = 497 pixels. A bar of 737 leaves 240 for panel 1,
        // one of 498 leaves 1, and at 497 or less nothing is left.
        const std::pair<int, int> panelOneByBarWidth[] = {{737, 240}, {900, 403}, {498, 1}, {497, 0}, {450, 0}};
        for (const auto& [width, panelOne] : panelOneByBarWidth) {
            form->resize(width, form->height());
            QTRY_COMPARE(bar->width(), width);
            // With no width left, panel 1 is hidden and not set to zero width, so a hidden panel
            // counts as 0.
            QCOMPARE(form->statusPanel(1)->isVisible() ? form->statusPanel(1)->width() : 0, panelOne);
            QCOMPARE(form->statusPanel(0)->width(), 160);
            QCOMPARE(form->statusPanel(2)->width(), 175);
            QCOMPARE(form->statusPanel(3)->width(), 162);
            QCOMPARE(form->statusPanel(0)->mapTo(bar, QPoint(0, 0)).x(), 0);
            QCOMPARE(form->statusPanel(2)->mapTo(bar, QPoint(0, 0)).x(), 160 + panelOne);
        }
    }

    // A text that does not fit its panel in the window's font widens the panel, with room after
    // it; panel 1 gives the room up, down to nothing.
    void aTextWiderThanItsPanelWidensIt()
    {
        // Tells whether a panel's text ends at least two pixels before the right edge of its
        // contents. Half the width of an "x" is the indent QLabel gives the text of a framed label
        // when none is set.
        const auto showsWhole = [this](int index) {
            const QLabel* label = form->statusPanel(index);
            const QFontMetrics metrics(label->font());
            const int textEnd = label->contentsRect().left() + metrics.horizontalAdvance(QLatin1Char('x')) / 2
                + metrics.horizontalAdvance(label->text());
            return textEnd + 2 <= label->contentsRect().right();
        };
        auto* bar = control<QStatusBar>("StatusBar1");
        form->resize(737, form->height());
        QTRY_COMPARE(bar->width(), 737);
        QCOMPARE(panel(0), QStringLiteral("調査するポート：設定したポート"));
        // Text width depends on the font in use, so 160 is checked as a lower limit here and not
        // as the exact width.
        QVERIFY(form->statusPanel(0)->width() >= 160);
        QVERIFY(showsWhole(0));

        form->AllPorts = true;
        // Five thousand rows give panel 2 a text with four-digit counts, too long for its 175
        // pixels. Each row has its own remote port and is therefore new, while the shared address
        // needs just one name.
        std::vector<TcpRow> table;
        for (std::uint16_t port = 1; port <= 5000; ++port)
            table.push_back(established(kNamed, 80, port));
        world->table = table;
        survey();
        QCOMPARE(panel(2), QStringLiteral("5000 接続（新接続：5000  接続中：0）"));
        QVERIFY(form->statusPanel(2)->width() > 175);
        QVERIFY(showsWhole(2));
        QCOMPARE(form->statusPanel(3)->width(), 162);
        int sum = 0;
        for (int i = 0; i < 4; ++i)
            sum += form->statusPanel(i)->isVisible() ? form->statusPanel(i)->width() : 0;
        QCOMPARE(sum, 737);
        // QRect::right() is left + width - 1, so the last pixel column of a 737-pixel bar is 736.
        QCOMPARE(form->statusPanel(3)->geometry().right(), 736);

        // The other three panels already need 497 pixels or more, so at 450 panel 1 disappears and
        // the widened panels must still show their whole text.
        form->resize(450, form->height());
        QTRY_COMPARE(bar->width(), 450);
        QVERIFY(!form->statusPanel(1)->isVisible());
        QVERIFY(showsWhole(0) && showsWhole(2));
    }

    // Extending a selection with the mouse leaves the current row where the selection began, and
    // the copy commands take that row.
    void extendingWithTheMouseKeepsTheCurrentRow()
    {
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established({127, 0, 0, 11}, 80, 1), established({127, 0, 0, 12}, 80, 2),
                                           established({127, 0, 0, 13}, 80, 3), established({127, 0, 0, 14}, 80, 4)};
        survey();
        auto* grid = control<QTableView>("StringGrid1");
        const auto at = [&](int row) { return grid->visualRect(form->grid().index(row, 1)).center(); };
        const auto selectedRows = [&] {
            QList<int> rows;
            for (const QModelIndex& index : grid->selectionModel()->selectedRows())
                rows.append(index.row());
            // The selection model promises no row order, so the rows are sorted before they are
            // compared.
            std::sort(rows.begin(), rows.end());
            return rows;
        };

        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at(1));
        // Shift-click extends the selection from row 1 to row 3. The current row has to stay at 1,
        // where the selection began, and not follow the mouse to 3.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier, at(3));
        QCOMPARE(form->SelectedRow, 1);
        QCOMPARE(grid->currentIndex().row(), 1);
        QCOMPARE(selectedRows(), (QList<int>{1, 2, 3}));

        QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, at(4));
        // A move has no button that caused it, so the left button is passed as the one held down,
        // which makes the view take the move as a drag. It runs upwards, from row 4 to row 2.
        QMouseEvent drag(QEvent::MouseMove, at(2), grid->viewport()->mapToGlobal(at(2)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(grid->viewport(), &drag);
        QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, at(2));
        QCOMPARE(form->SelectedRow, 4);
        QCOMPARE(selectedRows(), (QList<int>{2, 3, 4}));
        triggerPopup("ip1");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("127.0.0.14"));
    }

    // Only a left press, the movement keys and a shrinking grid move the current row, and only the
    // two menu commands put anything on the clipboard.
    void noOtherButtonKeyOrCopyKeyActsOnTheGrid()
    {
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established({127, 0, 0, 11}, 80, 1), established({127, 0, 0, 12}, 80, 2),
                                           established({127, 0, 0, 13}, 80, 3)};
        survey();
        auto* grid = control<QTableView>("StringGrid1");
        // The focus checks and key presses below need the window to be active, and activation can
        // take a moment, hence the wait.
        QApplication::setActiveWindow(form.get());
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(form->grid().index(1, 0)).center());
        QCOMPARE(QApplication::focusWidget(), grid);
        // A marker text: if the middle click, the typed characters or Ctrl+C copied anything, it
        // would be replaced. An item view's own handling of the copy key would put the current
        // cell here.
        QApplication::clipboard()->setText(QStringLiteral("the user's own"));

        QTest::mouseClick(grid->viewport(), Qt::MiddleButton, {}, grid->visualRect(form->grid().index(3, 0)).center());
        QTest::keyClicks(grid, QStringLiteral("1z"));  // "127.0.0.13" and 接続中 would match
        QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(form->SelectedRow, 1);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("the user's own"));

        // The Down key still moves the row from 1 to 2, so the unchanged row above does not come
        // from a grid that ignores the keyboard.
        QTest::keyClick(grid, Qt::Key_Down);
        QCOMPARE(form->SelectedRow, 2);
    }

    // A host name is shown and copied as its lookup returned it, also when it is not UTF-8.
    void hostNameBytesAreKeptForTheCopy()
    {
        // The byte E9 is followed by a dot and so starts no valid UTF-8 sequence; the cell shows
        // it as 【0xE9】. The bytes E4 BE 8B are valid UTF-8 and appear as 例.
        world->setHostsFile("127.0.0.9 caf\xe9.\xe4\xbe\x8b\n");
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established(kUnnamed, 80, 1)};
        survey();
        QCOMPARE(cell(1, 2), QStringLiteral("caf【0xE9】.例"));
        control<QTableView>("StringGrid1")->setCurrentIndex(form->grid().index(1, 0));
        triggerPopup("N1");
        // Compares the raw bytes of the MIME data, because text() would decode them and hide
        // whether E9 was kept.
        QCOMPARE(QApplication::clipboard()->mimeData()->data(QStringLiteral("text/plain")),
                 QByteArray("caf\xe9.\xe4\xbe\x8b"));
    }

    // Enter presses the focused button as the space bar does, and Tab enters the port group at
    // its selected radio button.
    void enterPressesTheFocusedButtonAndTabFindsTheSelectedRadioButton()
    {
        QApplication::setActiveWindow(form.get());
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        auto* button = control<QPushButton>("Button1");
        QCOMPARE(QApplication::focusWidget(), button);
        // A push button in a plain window reacts to the space bar but not to Return by default, so
        // this press depends on the window's own handling.
        QTest::keyClick(button, Qt::Key_Return);
        QTRY_COMPARE(panel(1), QStringLiteral("接続なし"));  // the survey ran
        QTRY_VERIFY(button->isEnabled());

        // RadioButton2 is the selected one at the start, so Tab lands there. After RadioButton1 is
        // chosen, the same step from Button1 has to land on that one instead.
        QTest::keyClick(button, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), control<QWidget>("RadioButton2"));
        control<QRadioButton>("RadioButton1")->click();
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), control<QWidget>("RadioButton1"));
    }

    // Closing the window while a lookup hangs ends nothing badly: the worker drops its results.
    void closingDuringASurveyLeavesTheWorkerNothingToTouch()
    {
        form->AllPorts = true;
        world->table = std::vector<TcpRow>{established(kNamed, 80, 1), established(kNamed, 80, 2)};
        world->hold();
        control<QPushButton>("Button1")->click();
        QTRY_COMPARE(world->waiting(), 1);
        // Destroys the window while its worker is still stuck in the held lookup. The destructor
        // cannot wait for the worker, because the release comes only afterwards, and anyLeft()
        // shows that the worker outlives the window.
        form.reset();
        QVERIFY(TGetThread::anyLeft());
        world->release();
        // The worker has to finish by itself once the lookup answers. Waiting for it here also
        // makes sure the lookup count is final and the worker is gone before cleanup() runs.
        QTRY_VERIFY(!TGetThread::anyLeft());
        QCOMPARE(world->lookupCount(), 1);  // both rows come from one address
    }
};

// Widgets need a QApplication, which this main function creates before it runs the tests.
QTEST_MAIN(SurveyWindowTest)
#include "tst_survey_window.moc"
