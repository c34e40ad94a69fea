#include "ScriptedServices.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Version.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

class AboutBoxTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedWorld> world;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TAboutBox> about;

    // Shows the box from the menu, lets `whileShown` act on it, and returns once it has closed.
    template <typename Action>
    int showAndThen(Action whileShown)
    {
        QTimer::singleShot(0, [this, whileShown] {
            QTRY_VERIFY(about->isVisible());
            whileShown();
        });
        form->findChild<QAction*>("About1")->trigger();
        return about->result();
    }

private slots:
    void init()
    {
        world = std::make_unique<ScriptedWorld>();
        form = std::make_unique<TForm1>(world->services());
        form->move(100, 80);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        about = std::make_unique<TAboutBox>(form.get());
        AboutBox = about.get();
    }

    void cleanup()
    {
        AboutBox = nullptr;
        about.reset();
        form.reset();
        world.reset();
    }

    void showsNameVersionAndACopyableAddress()
    {
        QCOMPARE(about->windowTitle(), QStringLiteral("バージョン情報"));
        QCOMPARE(about->findChild<QLabel*>("ProductName")->text(), QStringLiteral("Corvatch\u3000v" CORVATCH_VERSION));
        auto* address = about->findChild<QLineEdit*>("Edit1");
        QVERIFY(address->isReadOnly());
        QVERIFY(!address->text().isEmpty());
        QVERIFY(!(address->focusPolicy() & Qt::TabFocus));
        QCOMPARE(about->size(), QSize(239, 148));
    }

    // The pictures are compiled into the program, and every text of the box shows whole in the
    // window font at the sizes the box was laid out with.
    void picturesAndWholeTextsInTheWindowFont()
    {
        QVERIFY(!about->findChild<QLabel*>("ProgramIcon")->pixmap().isNull());
        QVERIFY(!form->windowIcon().availableSizes().isEmpty());

        QCOMPARE(about->font().pixelSize(), 12);
        QVERIFY(QFontInfo(about->font()).family().contains(QStringLiteral("Gothic")));
        for (const char* name : {"ProductName", "MakersNotice"}) {
            auto* label = about->findChild<QLabel*>(name);
            const QRect needed = label->fontMetrics().boundingRect(label->text());
            QVERIFY2(needed.width() <= label->width(), name);
            QVERIFY2(label->fontMetrics().height() <= label->height(), name);
        }
        auto* address = about->findChild<QLineEdit*>("Edit1");
        QVERIFY(address->fontMetrics().horizontalAdvance(address->text()) <= address->width());
        QCOMPARE(address->palette().color(QPalette::Base),
                 about->findChild<QFrame*>("Panel1")->palette().color(QPalette::Window));
    }

    void enterClosesEscDoesNot()
    {
        bool stayedAfterEsc = false;
        const int result = showAndThen([&] {
            QTest::keyClick(about.get(), Qt::Key_Escape);
            stayedAfterEsc = about->isVisible();
            QTest::keyClick(about->focusWidget() ? about->focusWidget() : about.get(), Qt::Key_Return);
        });
        QVERIFY(stayedAfterEsc);
        QCOMPARE(result, int(QDialog::Accepted));
        QVERIFY(!about->isVisible());
    }

    // Centred over the main window the first time only; afterwards it reappears where it was.
    void placedOverTheMainWindowOnlyTheFirstTime()
    {
        QPoint first;
        showAndThen([&] {
            first = about->pos();
            about->findChild<QPushButton*>("OKButton")->click();
        });
        // Outer sizes on both sides: the box's frame is centred over the main window's frame.
        const QRect main = form->frameGeometry();
        const QSize box = about->frameGeometry().size();
        QVERIFY(box != about->size());
        QCOMPARE(first, QPoint(main.left() + (main.width() - box.width()) / 2,
                               main.top() + (main.height() - box.height()) / 2));

        form->move(300, 200);
        QPoint second;
        showAndThen([&] {
            second = about->pos();
            about->move(20, 30);  // the user moves it
            about->findChild<QPushButton*>("OKButton")->click();
        });
        QCOMPARE(second, first);
        QPoint third;
        showAndThen([&] {
            third = about->pos();
            about->close();  // the title bar's close button
        });
        QCOMPARE(third, QPoint(20, 30));
    }
};

QTEST_MAIN(AboutBoxTest)
#include "tst_about_box.moc"
