#include "MessageBoxCatcher.h"
#include "PortListWidgets.h"
#include "FormFixture.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTest>

#include <limits>

using List = std::vector<WatchedPort>;
Q_DECLARE_METATYPE(List)

class PortListTest : public QObject {
    Q_OBJECT

    FormFixture fixture;
    std::unique_ptr<ScriptedWorld>& world = fixture.world;
    std::unique_ptr<TForm1>& form = fixture.form;

    template <typename T>
    T* control(const char* name) { return fixture.control<T>(name); }
    QListView* list() { return control<QListView>("CheckListBox1"); }
    QModelIndex item(int row) { return list()->model()->index(row, 0); }
    int itemCount() { return list()->model()->rowCount(); }
    QLineEdit* entry() { return control<QLineEdit>("Edit1"); }
    QPushButton* addButton() { return control<QPushButton>("Button3"); }
    QPushButton* deleteButton() { return control<QPushButton>("Button4"); }

    void add(const QString& text)
    {
        entry()->setText(text);
        addButton()->click();
    }

    QPoint centreOf(int row) { return list()->visualRect(item(row)).center(); }

    QRect checkBoxOf(int row)
    {
        QStyleOptionViewItem option;
        option.initFrom(list()->viewport());
        option.rect = list()->visualRect(item(row));
        option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        return list()->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list());
    }

    void clickList(QPoint at, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, modifiers, at);
    }

    QList<int> selectedRows()
    {
        QList<int> rows;
        for (const QModelIndex& selected : list()->selectionModel()->selectedIndexes())
            rows.append(selected.row());
        return rows;
    }

private slots:
    void init() { fixture.open(); }
    void cleanup() { fixture.close(); }

    void entryTakesOnlyDigitsDotAndBackspace()
    {
        entry()->setFocus();
        QTest::keyClicks(entry(), QStringLiteral("a1 "));
        QKeyEvent fullWidthTwo(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("２"));
        QApplication::sendEvent(entry(), &fullWidthTwo);
        QTest::keyClicks(entry(), QStringLiteral(".b9"));
        QCOMPARE(entry()->text(), QStringLiteral("1.9"));
        QTest::keyClick(entry(), Qt::Key_Backspace);
        QCOMPARE(entry()->text(), QStringLiteral("1."));
        QTest::keyClick(entry(), Qt::Key_Return);
        QTest::keyClick(entry(), Qt::Key_Escape);
        QCOMPARE(entry()->text(), QStringLiteral("1."));
        QCOMPARE(itemCount(), 0);  // Enter adds nothing

        // The filter is on typed characters only: a paste still gets in.
        QApplication::clipboard()->setText(QStringLiteral("x7"));
        QTest::keyClick(entry(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(entry()->text(), QStringLiteral("1.x7"));
        // Editing keys are not characters: they still work.
        QTest::keyClick(entry(), Qt::Key_Home);
        QTest::keyClick(entry(), Qt::Key_Delete);
        QCOMPARE(entry()->text(), QStringLiteral(".x7"));
    }

    void eachAdditionIsCheckedAndSortsTheListOnceByText()
    {
        add(QStringLiteral("8080"));
        add(QStringLiteral("21"));
        add(QStringLiteral("110"));
        QCOMPARE(form->watchedPorts(), (List{{"110", true}, {"21", true}, {"8080", true}}));
        QCOMPARE(entry()->text(), QString());

        form->setWatchedPorts({{"80", false}, {"21", true}});
        add(QStringLiteral("443"));
        QCOMPARE(form->watchedPorts(), (List{{"21", true}, {"443", true}, {"80", false}}));
        add(QStringLiteral("080"));
        QCOMPARE(form->watchedPorts(), (List{{"080", true}, {"21", true}, {"443", true}, {"80", false}}));
    }

    // Each addition gives the whole list sorted once, whatever order it was in, with equal texts
    // in their order and the selection on its item. A list in order already takes the new item
    // at its place; any other is sorted by one change of the list's layout, no item taken out.
    void additionSortsTheWholeList_data()
    {
        QTest::addColumn<List>("loaded");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("added");
        QTest::addColumn<List>("sorted");
        QTest::addColumn<QString>("selectedAfter");
        QTest::addColumn<int>("layoutChanges");
        QTest::newRow("a list in order takes the new item at its place")
            << List{{"21", true}, {"443", false}, {"80", true}} << 1 << "3"
            << List{{"21", true}, {"3", true}, {"443", false}, {"80", true}} << "443" << 0;
        QTest::newRow("a new item that sorts last stays last")
            << List{{"1", true}, {"2", true}} << 0 << "3" << List{{"1", true}, {"2", true}, {"3", true}} << "1" << 0;
        QTest::newRow("letter case is ignored in a list in order")
            << List{{"a", true}, {"B", false}, {"c", true}} << 1 << "1"
            << List{{"1", true}, {"a", true}, {"B", false}, {"c", true}} << "B" << 0;
        QTest::newRow("a list in file order is sorted whole; equal texts keep their order")
            << List{{"b", true}, {"80", false}, {"A", true}, {"21", true}, {"80", true}} << 2 << "5"
            << List{{"21", true}, {"5", true}, {"80", false}, {"80", true}, {"A", true}, {"b", true}} << "A" << 1;
        QTest::newRow("texts alike in their first eight characters are compared whole")
            << List{{"1234567890", true}, {"123456789", false}, {"12345678", true}, {"1234567801", true},
                    {"1234567890", false}, {"ABCDEFGHb", true}, {"abcdefghA", false}} << 1 << "1234567800"
            << List{{"12345678", true}, {"1234567800", true}, {"1234567801", true}, {"123456789", false},
                    {"1234567890", true}, {"1234567890", false}, {"abcdefghA", false}, {"ABCDEFGHb", true}}
            << "123456789" << 1;
        QTest::newRow("a list in order takes a text alike in its first eight characters at its place")
            << List{{"12345678", true}, {"1234567800", false}, {"123456789", true}} << 0 << "1234567801"
            << List{{"12345678", true}, {"1234567800", false}, {"1234567801", true}, {"123456789", true}}
            << "12345678" << 0;
    }

    void additionSortsTheWholeList()
    {
        QFETCH(List, loaded);
        QFETCH(int, selected);
        QFETCH(QString, added);
        QFETCH(List, sorted);
        QFETCH(QString, selectedAfter);
        QFETCH(int, layoutChanges);
        form->setWatchedPorts(loaded);
        clickList(centreOf(selected));
        QSignalSpy layoutChanged(list()->model(), &QAbstractItemModel::layoutChanged);
        QSignalSpy removed(list()->model(), &QAbstractItemModel::rowsRemoved);
        add(added);
        QCOMPARE(form->watchedPorts(), sorted);
        QCOMPARE(layoutChanged.count(), layoutChanges);
        QVERIFY(removed.count() <= 1);
        const QModelIndexList selectedItems = list()->selectionModel()->selectedIndexes();
        QCOMPARE(selectedItems.size(), 1);
        QCOMPARE(selectedItems.front().data().toString(), selectedAfter);
        QCOMPARE(list()->currentIndex().data().toString(), selectedAfter);
        QVERIFY(deleteButton()->isEnabled());
    }

    void duplicateIsRefusedWithTheEnteredTextAsBody()
    {
        form->setWatchedPorts({{"80", false}});
        MessageBoxCatcher box;
        box.answerNext();
        add(QStringLiteral("80"));
        QCOMPARE(box.seen, 1);
        QCOMPARE(box.caption, QStringLiteral("既に登録されています。"));
        QCOMPARE(box.text, QStringLiteral("80"));
        // The caption is the box's only explanation: the box is wide enough for all of it.
        QVERIFY(box.width > QFontMetrics(QApplication::font()).horizontalAdvance(box.caption) + 64);
        QCOMPARE(form->watchedPorts(), (List{{"80", false}}));
        QCOMPARE(entry()->text(), QString());

        add(QString());  // an empty entry adds and shows nothing
        QCOMPARE(itemCount(), 1);

        // The body is the entered text as it is, not markup.
        form->setWatchedPorts({{"<b>8</b>", true}});
        box.answerNext();
        add(QStringLiteral("<B>8</b>"));
        QCOMPARE(box.seen, 2);
        QCOMPARE(box.text, QStringLiteral("<B>8</b>"));
        QCOMPARE(box.textFormat, Qt::PlainText);
    }

    void deleteRemovesTheSelectedItemAndDisablesItself()
    {
        form->setWatchedPorts({{"21", true}, {"80", false}, {"443", true}});
        QVERIFY(!deleteButton()->isEnabled());
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                          centreOf(1));
        QVERIFY(deleteButton()->isEnabled());
        deleteButton()->click();
        QCOMPARE(form->watchedPorts(), (List{{"21", true}, {"443", true}}));
        QVERIFY(!deleteButton()->isEnabled());
        QVERIFY(!list()->selectionModel()->hasSelection());

        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                          centreOf(0));
        QVERIFY(deleteButton()->isEnabled());
    }

    // 削除 is enabled exactly while the user has an item selected, wherever the focus and the
    // list's current row have gone.
    void deleteFollowsTheSelectionAlone_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<bool>("deleteEnabled");
        QTest::newRow("tabbing into the list selects nothing") << "tab" << QList<int>{} << false;
        QTest::newRow("a click on an item's check box selects it") << "check box 1" << QList<int>{1} << true;
        QTest::newRow("a click below the items keeps the selection") << "click 0, below" << QList<int>{0} << true;
        QTest::newRow("ctrl+click on the selected item keeps it") << "click 2, ctrl 2" << QList<int>{2} << true;
        QTest::newRow("the first click after a survey started with the space bar")
            << "survey, click 0" << QList<int>{0} << true;
        QTest::newRow("a click after all ports and back") << "tab, all, configured, click 0" << QList<int>{0} << true;
    }

    void deleteFollowsTheSelectionAlone()
    {
        QFETCH(QString, steps);
        QFETCH(QList<int>, selected);
        QFETCH(bool, deleteEnabled);
        form->setWatchedPorts({{"21", true}, {"80", false}, {"443", true}});
        QApplication::setActiveWindow(form.get());
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        for (const QString& step : steps.split(QStringLiteral(", "))) {
            if (step == QLatin1String("tab")) {
                entry()->setFocus();
                QTest::keyClick(entry(), Qt::Key_Backtab);
                QCOMPARE(QApplication::focusWidget(), list());
            } else if (step == QLatin1String("check box 1")) {
                clickList(checkBoxOf(1).center());
                QCOMPARE(form->watchedPorts()[1].checked, true);
            } else if (step.startsWith(QLatin1String("click "))) {
                clickList(centreOf(step.back().digitValue()));
            } else if (step.startsWith(QLatin1String("ctrl "))) {
                clickList(centreOf(step.back().digitValue()), Qt::ControlModifier);
            } else if (step == QLatin1String("below")) {
                clickList(QPoint(10, list()->viewport()->height() - 2));
            } else if (step == QLatin1String("survey")) {
                auto* survey = control<QPushButton>("Button1");
                survey->setFocus();
                QTest::keyClick(survey, Qt::Key_Space);
                QTRY_VERIFY(survey->isEnabled());
                QCOMPARE(list()->currentIndex().row(), -1);  // the survey left the list as it was
            } else if (step == QLatin1String("all")) {
                control<QRadioButton>("RadioButton1")->click();
            } else if (step == QLatin1String("configured")) {
                control<QRadioButton>("RadioButton2")->click();
            }
        }
        QCOMPARE(selectedRows(), selected);
        QCOMPARE(deleteButton()->isEnabled(), deleteEnabled);
    }

    // Items are 12 pixels high and the list shows whole items only.
    void listShowsWholeTwelvePixelItems()
    {
        form->setWatchedPorts({{"1", true}, {"2", true}, {"3", true}, {"4", true}, {"5", true}, {"6", true}});
        const QRect first = list()->visualRect(item(0));
        QCOMPARE(first.height(), 12);
        QVERIFY(first.adjusted(0, 1, 0, -1).contains(checkBoxOf(0)));  // each box whole and apart
        QCOMPARE(list()->viewport()->height() % 12, 0);
        QVERIFY(list()->viewport()->height() >= 48);
    }

    void entryHasNoLengthLimit()
    {
        const QString longEntry(40000, QLatin1Char('9'));
        entry()->setText(longEntry);
        QCOMPARE(entry()->text(), longEntry);
    }

    void allPortsAndBackSwitchTheControlsAndPanelZero()
    {
        form->setWatchedPorts({{"21", true}});
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                          centreOf(0));
        control<QRadioButton>("RadioButton1")->click();
        QVERIFY(form->AllPorts);
        QCOMPARE(form->statusPanel(0)->text(), QStringLiteral("調査するポート：すべて"));
        for (QWidget* w : std::initializer_list<QWidget*>{list(), entry(), addButton(), deleteButton()})
            QVERIFY(!w->isEnabled());

        control<QRadioButton>("RadioButton2")->click();
        QVERIFY(!form->AllPorts);
        QCOMPARE(form->statusPanel(0)->text(), QStringLiteral("調査するポート：設定したポート"));
        for (QWidget* w : std::initializer_list<QWidget*>{list(), entry(), addButton(), deleteButton()})
            QVERIFY(w->isEnabled());  // an item is still selected, so delete comes back too
        QCOMPARE(form->watchedPorts(), (List{{"21", true}}));

        // Without a selected item, coming back leaves delete disabled.
        control<QRadioButton>("RadioButton1")->click();
        list()->clearSelection();
        control<QRadioButton>("RadioButton2")->click();
        QVERIFY(!deleteButton()->isEnabled());
    }
    // Whatever comes in besides typing (a paste, a drop, text set from outside) leaves the field
    // one line without NULs: an item is one line of the list file. Text brought in with line
    // breaks keeps its first line, and the text after the cursor stays.
    void textBroughtInStaysOneLine_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("cursorAfter");
        QTest::newRow("lines after the first go") << "12" << 2 << "34\r\n56\n78" << "1234" << 4;
        QTest::newRow("text after the cursor stays") << "12" << 1 << "3\n4" << "132" << 2;
        QTest::newRow("a leading break brings nothing") << "12" << 1 << "\r\n3" << "12" << 1;
        QTest::newRow("a lone CR is a break too") << "" << 0 << "8\r0" << "8" << 1;
        QTest::newRow("NULs are dropped wherever they are") << "1" << 1 << QString::fromUtf16(u"\0" "2\0" "3", 4) << "123" << 3;
    }
    void textBroughtInStaysOneLine()
    {
        QFETCH(QString, before);
        QFETCH(int, cursor);
        QFETCH(QString, pasted);
        QFETCH(QString, after);
        QFETCH(int, cursorAfter);
        entry()->setText(before);
        entry()->setCursorPosition(cursor);
        QApplication::clipboard()->setText(pasted);
        QTest::keyClick(entry(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(entry()->text(), after);
        QCOMPARE(entry()->cursorPosition(), cursorAfter);

        // Text set from outside the keyboard is held to the same rule, and what is added is
        // what the field shows.
        entry()->setText(QStringLiteral("4\n5"));
        QCOMPARE(entry()->text(), QStringLiteral("4"));
        addButton()->click();
        QCOMPARE(form->watchedPorts(), (List{{"4", true}}));
    }

    // A check mark that changes, by the mouse or the space bar, tells the list's watchers which
    // item changed and in what (views, assistive technology); one set to what it is tells none.
    void aCheckMarkChangeIsAnnounced()
    {
        form->setWatchedPorts({{"80", true}, {"443", true}});
        QSignalSpy changed(list()->model(), &QAbstractItemModel::dataChanged);
        const auto announced = [&changed](int row) {
            if (changed.size() != 1)
                return false;
            const QList<QVariant> arguments = changed.takeFirst();
            const auto from = arguments[0].value<QModelIndex>();
            const auto to = arguments[1].value<QModelIndex>();
            const auto roles = arguments[2].value<QList<int>>();
            return from.row() == row && to.row() == row && (roles.isEmpty() || roles.contains(Qt::CheckStateRole));
        };

        clickList(checkBoxOf(1).center());
        QCOMPARE(form->watchedPorts()[1].checked, false);
        QVERIFY(announced(1));

        list()->setFocus();
        list()->setCurrentIndex(item(0));
        QTest::keyClick(list(), Qt::Key_Space);
        QCOMPARE(form->watchedPorts()[0].checked, false);
        QVERIFY(announced(0));

        QVERIFY(list()->model()->setData(item(0), Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(changed.size(), 0);
    }

    // An item shows every byte it holds, as a host name in the grid does: one that would read as
    // another port (a zero-width space after 80, a byte that is no UTF-8) shows what it holds,
    // and is saved as it came.
    void anItemShowsWhatItHolds()
    {
        const List ports{{"80\xE2\x80\x8B", true}, {"80", true}, {"8\xFF", false}};
        form->setWatchedPorts(ports);
        QCOMPARE(item(0).data().toString(), QStringLiteral("80【U+200B】"));
        QCOMPARE(item(1).data().toString(), QStringLiteral("80"));
        QCOMPARE(item(2).data().toString(), QStringLiteral("8【0xFF】"));
        QCOMPARE(form->watchedPorts(), ports);
    }

    // An item too long for the list is cut at the list's edge, as the grid's cells are: no
    // ellipsis takes the place of the digits it would hide.
    void aLongItemIsCutNotElided()
    {
        // The list's own delegate, telling how the view asks it to draw each item.
        class Watching : public ShortenedItemText {
        public:
            using ShortenedItemText::ShortenedItemText;
            mutable QList<Qt::TextElideMode> modes;
            void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
            {
                modes.append(option.textElideMode);
                ShortenedItemText::paint(painter, option, index);
            }
        };
        auto* watching = new Watching(list());
        list()->setItemDelegate(watching);
        form->setWatchedPorts({{std::string(50, '1'), true}});
        list()->grab();
        QVERIFY(!watching->modes.isEmpty());
        for (const Qt::TextElideMode mode : watching->modes)
            QCOMPARE(mode, Qt::ElideNone);
    }

    // A line of megabytes in the list file: the list's delegate lays out a bounded part of it
    // (seen in the size it asks for a text of its own, as the list's items have a fixed size),
    // and the item keeps the whole text for the survey and the save.
    void aVeryLongItemIsDrawnShortAndKeptWhole()
    {
        const std::string longText(2 * 1024 * 1024, '7');
        form->setWatchedPorts({{longText, true}, {"80", false}});
        QStandardItemModel texts;
        texts.appendRow(new QStandardItem(QString::fromStdString(longText)));
        QStyleOptionViewItem option;
        option.initFrom(list());
        const QSize laidOut = list()->itemDelegate()->sizeHint(option, texts.index(0, 0));
        QVERIFY2(laidOut.width() < 20000, qPrintable(QString::number(laidOut.width())));
        QCOMPARE(item(0).data().toString().size(), qsizetype(longText.size()));
        QCOMPARE(form->watchedPorts(), (List{{longText, true}, {"80", false}}));
    }
};

QTEST_MAIN(PortListTest)
#include "tst_port_list.moc"
