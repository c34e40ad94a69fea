#include "MessageBoxCatcher.h"
#include "ScriptedServices.h"
#include "Unit1.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

using List = std::vector<WatchedPort>;

class PortListTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedWorld> world;
    std::unique_ptr<TForm1> form;

    template <typename T>
    T* control(const char* name) { return form->findChild<T*>(QString::fromLatin1(name)); }
    QListWidget* list() { return control<QListWidget>("CheckListBox1"); }
    QLineEdit* entry() { return control<QLineEdit>("Edit1"); }
    QPushButton* addButton() { return control<QPushButton>("Button3"); }
    QPushButton* deleteButton() { return control<QPushButton>("Button4"); }

    void add(const QString& text)
    {
        entry()->setText(text);
        addButton()->click();
    }

private slots:
    void init()
    {
        world = std::make_unique<ScriptedWorld>();
        form = std::make_unique<TForm1>(world->services());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    void cleanup()
    {
        form.reset();
        world.reset();
    }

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
        QCOMPARE(list()->count(), 0);  // Enter adds nothing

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

    void duplicateIsRefusedWithTheEnteredTextAsBody()
    {
        form->setWatchedPorts({{"80", false}});
        MessageBoxCatcher box;
        box.answerNext();
        add(QStringLiteral("80"));
        QCOMPARE(box.seen, 1);
        QCOMPARE(box.caption, QStringLiteral("既に登録されています。"));
        QCOMPARE(box.text, QStringLiteral("80"));
        QCOMPARE(form->watchedPorts(), (List{{"80", false}}));
        QCOMPARE(entry()->text(), QString());

        add(QString());  // an empty entry adds and shows nothing
        QCOMPARE(list()->count(), 1);
    }

    void deleteRemovesTheSelectedItemAndDisablesItself()
    {
        form->setWatchedPorts({{"21", true}, {"80", false}, {"443", true}});
        QVERIFY(!deleteButton()->isEnabled());
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                          list()->visualItemRect(list()->item(1)).center());
        QVERIFY(deleteButton()->isEnabled());
        deleteButton()->click();
        QCOMPARE(form->watchedPorts(), (List{{"21", true}, {"443", true}}));
        QVERIFY(!deleteButton()->isEnabled());
        QVERIFY(list()->selectedItems().isEmpty());

        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                          list()->visualItemRect(list()->item(0)).center());
        QVERIFY(deleteButton()->isEnabled());
    }

    void allPortsAndBackSwitchTheControlsAndPanelZero()
    {
        form->setWatchedPorts({{"21", true}});
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                          list()->visualItemRect(list()->item(0)).center());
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
};

QTEST_MAIN(PortListTest)
#include "tst_port_list.moc"
