/*
 * Checks a status bar's counted texts and panel widths with Qt Test tables. Each _data slot fills
 * in rows, and the slot of the same name runs once for each row and compares the result with the
 * expected value. The text rows call the functions under test while the table is being built; the
 * width rows hold only inputs, and the call comes when the row runs.
 */
#include "logic/StatusTexts.h"

#include <QTest>

#include <array>

using Widths = std::array<int, 4>;
// The alias is needed because the comma in std::array<int, 4> would split the macro's argument.
// The declaration lets the array be stored in a table column.
Q_DECLARE_METATYPE(Widths)

// The status bar's counted texts: ASCII digits and spaces inside full-width brackets and colons.
class StatusTextsTest : public QObject {
    Q_OBJECT
private slots:
    void countedTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const auto made = [](const std::string& text) { return QString::fromStdString(text); };
        // The continuing count is the total less the new ones: 3 listed with 1 new leaves 2.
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

    void statusPanelWidths_data()
    {
        QTest::addColumn<int>("statusBarWidth");
        QTest::addColumn<Widths>("textWidths");
        QTest::addColumn<Widths>("expected");
        // All but panel 1's text are narrower than the layout's 160, 175 and 162. Those add up to
        // 497, so a bar of 737 leaves 240 for panel 1, though its text would need 300.
        const Widths fitting{150, 300, 170, 100};
        QTest::newRow("every text fits: the layout's widths, panel 1 what they leave")
            << 737 << fitting << Widths{160, 240, 175, 162};
        QTest::newRow("exactly filled by the others") << 497 << fitting << Widths{160, 0, 175, 162};
        QTest::newRow("narrower than the others: nothing for panel 1, never less")
            << 450 << fitting << Widths{160, 0, 175, 162};
        QTest::newRow("a text as wide as its panel keeps the panel's width")
            << 737 << Widths{160, 0, 175, 162} << Widths{160, 240, 175, 162};
        QTest::newRow("a wider count grows its panel, and panel 1 gives the room up")
            << 737 << Widths{150, 0, 201, 100} << Widths{160, 214, 201, 162};
        QTest::newRow("all three grown past the bar: panel 1 has nothing")
            << 600 << Widths{170, 0, 250, 200} << Widths{170, 0, 250, 200};
    }
    void statusPanelWidths()
    {
        QFETCH(int, statusBarWidth);
        QFETCH(Widths, textWidths);
        QFETCH(Widths, expected);
        // The leading :: reaches the free function, which this slot's own name hides.
        QCOMPARE(::statusPanelWidths(statusBarWidth, {160, 80, 175, 162}, textWidths), expected);
    }
};

QTEST_APPLESS_MAIN(StatusTextsTest)
#include "tst_status_texts.moc"
