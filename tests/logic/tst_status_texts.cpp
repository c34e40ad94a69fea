#include "logic/StatusTexts.h"

#include <QTest>

// The status bar's counted texts: ASCII digits and spaces inside full-width brackets and colons.
class StatusTextsTest : public QObject {
    Q_OBJECT
private slots:
    void countedTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const auto made = [](const std::string& text) { return QString::fromStdString(text); };
        QTest::newRow("new and continuing connections")
            << made(StatusTexts::connectionCounts(3, 1)) << QStringLiteral("3 接続（新接続：1  接続中：2）");
        QTest::newRow("every connection new")
            << made(StatusTexts::connectionCounts(2, 2)) << QStringLiteral("2 接続（新接続：2  接続中：0）");
        QTest::newRow("nothing listed")
            << made(StatusTexts::connectionCounts(0, 0)) << QStringLiteral("0 接続（新接続：0  接続中：0）");
        QTest::newRow("survey count")
            << made(StatusTexts::surveyCount(2)) << QStringLiteral("調査回数 2");
    }
    void countedTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void remainingPanelWidth_data()
    {
        QTest::addColumn<int>("statusBarWidth");
        QTest::addColumn<int>("otherPanelsWidth");
        QTest::addColumn<int>("expected");
        QTest::newRow("what the other panels leave") << 737 << 497 << 240;
        QTest::newRow("exactly filled by the others") << 497 << 497 << 0;
        QTest::newRow("narrower than the others: nothing, never less") << 450 << 497 << 0;
    }
    void remainingPanelWidth()
    {
        QFETCH(int, statusBarWidth);
        QFETCH(int, otherPanelsWidth);
        QFETCH(int, expected);
        QCOMPARE(::remainingPanelWidth(statusBarWidth, otherPanelsWidth), expected);
    }
};

QTEST_APPLESS_MAIN(StatusTextsTest)
#include "tst_status_texts.moc"
