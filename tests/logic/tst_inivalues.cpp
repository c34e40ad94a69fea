/*
 * Fixes which texts count as numbers and flags in an ini value, and when the caller's fallback is
 * used instead. Each table of rows feeds the slot of the same name, which parses one value and
 * compares the result. A value is taken whole or not at all: text left over after the number gives
 * the fallback, not the part read so far. Flags follow the same number syntax, with zero as false
 * and other numbers as true.
 */
#include "logic/IniValues.h"

#include <QTest>

class IniValuesTest : public QObject {
    Q_OBJECT

private slots:
    void integers_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("expected");  // the fallback is always 99

        QTest::newRow("decimal") << QByteArray("42") << 42;
        QTest::newRow("blanks before the number are skipped") << QByteArray(" \t 42") << 42;
        QTest::newRow("plus sign") << QByteArray("+7") << 7;
        QTest::newRow("minus sign") << QByteArray("-3") << -3;
        QTest::newRow("leading zeros") << QByteArray("000000000000042") << 42;
        QTest::newRow("largest 32-bit value") << QByteArray("2147483647") << 2147483647;
        // 2147483648 does not fit a 32-bit int before the minus is applied, so the literal is long
        // long and then cast back.
        QTest::newRow("smallest 32-bit value") << QByteArray("-2147483648") << int(-2147483648LL);
        QTest::newRow("one past the largest falls back") << QByteArray("2147483648") << 99;
        QTest::newRow("one below the smallest falls back") << QByteArray("-2147483649") << 99;
        QTest::newRow("far out of range falls back") << QByteArray("99999999999999999999999") << 99;
        QTest::newRow("hexadecimal behind 0x") << QByteArray("0x1F") << 31;
        QTest::newRow("hexadecimal behind 0X, lower-case digits") << QByteArray("0X1f") << 31;
        QTest::newRow("hexadecimal behind $") << QByteArray("$1f") << 31;
        // All 32 bits set is -1 in two's complement, so hexadecimal reaches values above the
        // decimal limit by wrapping to negative ones.
        QTest::newRow("eight hex digits are the 32-bit pattern") << QByteArray("$FFFFFFFF") << -1;
        QTest::newRow("top bit alone is the smallest value") << QByteArray("0x80000000") << int(-2147483648LL);
        QTest::newRow("minus before hexadecimal negates it") << QByteArray("-$1F") << -31;
        // Without its zeros this is 0x320: 3 * 256 + 2 * 16 = 800.
        QTest::newRow("zeros in front of hex digits do not count") << QByteArray("0x000000320") << 800;
        QTest::newRow("many zeros in front of eight hex digits") << QByteArray("$0000000000FFFFFFFF") << -1;
        QTest::newRow("hex of zeros alone is zero") << QByteArray("0x0000000000") << 0;
        QTest::newRow("nine significant hex digits fall back") << QByteArray("$100000000") << 99;
        // Eleven digits less the two leading zeros leave nine, one more than 32 bits can hold.
        QTest::newRow("nine significant hex digits behind zeros fall back") << QByteArray("0x00100000000") << 99;
        QTest::newRow("a hex prefix without digits falls back") << QByteArray("0x") << 99;
        QTest::newRow("a $ alone falls back") << QByteArray("$") << 99;
        QTest::newRow("hex digits without a prefix fall back") << QByteArray("1F") << 99;
        // Blanks are skipped only in front of the number; behind it they are leftover text.
        QTest::newRow("a trailing blank falls back") << QByteArray("42 ") << 99;
        QTest::newRow("a trailing letter falls back") << QByteArray("42x") << 99;
        QTest::newRow("letters fall back") << QByteArray("abc") << 99;
        QTest::newRow("empty falls back") << QByteArray("") << 99;
        QTest::newRow("blanks alone fall back") << QByteArray(" \t") << 99;
        QTest::newRow("a sign alone falls back") << QByteArray("-") << 99;
        QTest::newRow("a blank after the sign falls back") << QByteArray("- 3") << 99;
        QTest::newRow("two signs fall back") << QByteArray("--3") << 99;
    }

    void integers()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        // No row spells out 99 as its value, so a result of 99 can only be the fallback.
        QCOMPARE(parseIniInt(value.toStdString(), 99), expected);
    }

    void flags_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<bool>("expected");

        // In the rows with a number the fallback is the opposite of the expected result, so
        // returning the fallback by mistake would fail.
        QTest::newRow("1 is true") << QByteArray("1") << false << true;
        QTest::newRow("2 is true") << QByteArray("2") << false << true;
        QTest::newRow("-1 is true") << QByteArray("-1") << false << true;
        QTest::newRow("0 is false") << QByteArray("0") << true << false;
        QTest::newRow("hexadecimal zero is false") << QByteArray("$0") << true << false;
        // The same letters are tried with both fallbacks, showing that the result follows the
        // fallback and not the word.
        QTest::newRow("letters give the fallback true") << QByteArray("yes") << true << true;
        QTest::newRow("letters give the fallback false") << QByteArray("yes") << false << false;
        QTest::newRow("empty gives the fallback") << QByteArray("") << true << true;
    }

    void flags()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, fallback);
        QFETCH(bool, expected);
        QCOMPARE(parseIniFlag(value.toStdString(), fallback), expected);
    }
};

QTEST_APPLESS_MAIN(IniValuesTest)
#include "tst_inivalues.moc"
