#include "ExceptionDisplay.h"
#include "MessageBoxCatcher.h"
#include "Version.h"

#include <QTest>

#include <stdexcept>

// How a failure's message is shown: a full stop is added after a last character that sorts
// beyond it, and the box carries the program's title.
class ExceptionDisplayTest : public QObject {
    Q_OBJECT
private slots:
    void text_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ends with a letter: a stop is added") << "abc" << "abc.";
        QTest::newRow("ends with a stop: kept as it is") << "ends with a stop." << "ends with a stop.";
        QTest::newRow("ends with a character before the stop: kept") << "ends with -" << "ends with -";
        QTest::newRow("ends with a Japanese character: a stop is added")
            << QStringLiteral("に書き込めません") << QStringLiteral("に書き込めません.");
        QTest::newRow("empty: stays empty") << QString() << QString();
    }
    void text()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(exceptionDisplayText(message), shown);
    }

    void shownInABoxWithTheProgramsTitle()
    {
        MessageBoxCatcher box;
        box.answerNext();
        showException(std::runtime_error("broken"));
        QCOMPARE(box.seen, 1);
        // The one place the suite spells out the title: the program's name and the project's version.
        QCOMPARE(box.caption, QStringLiteral("Corvatch v" CORVATCH_VERSION));
        QCOMPARE(box.text, QStringLiteral("broken."));
    }
};

QTEST_MAIN(ExceptionDisplayTest)
#include "tst_exception_display.moc"
