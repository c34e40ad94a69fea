/*
 * Feeds singleLineText field contents with a cursor position and compares the text and cursor it
 * hands back. The expected values treat the cursor as a seam: the text on either side of it is cut
 * at its own first line break, NULs are dropped, and the cursor ends where the two kept pieces
 * meet. QTest runs the data slot first, then the checking slot once for each row.
 */
#include "PortListWidgets.h"

#include <QTest>

// The single-line rule of the port entry field, text in and shown text out.
class SingleLineTextTest : public QObject {
    Q_OBJECT
private slots:
    void showsOneLineWithoutNuls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("shownCursor");
        // The field held "12" with its cursor after the 2; "34\r\n56\n78" came in at the end.
        QTest::newRow("one line stays as it is, cursor too") << "1234" << 2 << "1234" << 2;
        QTest::newRow("the empty text stays empty") << "" << 0 << "" << 0;
        QTest::newRow("lines after the first go") << "1234\r\n56\n78" << 11 << "1234" << 4;
        // The cursor splits this into "13\n4" and "2". The first piece keeps "13", the second has
        // no break and stays whole, so the result is "132" with the cursor at 2.
        QTest::newRow("text after the cursor stays") << "13\n42" << 4 << "132" << 2;
        QTest::newRow("a leading break brings nothing") << "1\r\n32" << 4 << "12" << 1;
        QTest::newRow("a lone CR is a break too") << "8\r0" << 3 << "8" << 1;
        QTest::newRow("a lone LF is a break too") << "8\n0" << 3 << "8" << 1;
        QTest::newRow("a break at the very end goes") << "80\n" << 3 << "80" << 2;
        QTest::newRow("text after the cursor keeps its first line only")
            << "1\n2\n3" << 2 << "12" << 1;
        // The explicit length carries the text past its first NUL, and the split literal keeps
        // "\0" and "2" from being read together as the octal escape "\02".
        QTest::newRow("NULs are dropped wherever they are")
            << QString::fromUtf16(u"1\0" "2\0" "3", 5) << 5 << "123" << 3;
        QTest::newRow("a NUL after the cursor leaves the cursor where it was")
            << QString::fromUtf16(u"12\0" "3", 4) << 1 << "123" << 1;
        QTest::newRow("a NUL before the cursor moves it back by one")
            << QString::fromUtf16(u"\0" "123", 4) << 2 << "123" << 1;
        QTest::newRow("NULs and breaks together")
            << QString::fromUtf16(u"4\0" "4\r\n\0" "5", 6) << 6 << "44" << 2;
        QTest::newRow("only NULs leave nothing") << QString::fromUtf16(u"\0\0", 2) << 2 << "" << 0;
        QTest::newRow("other control characters stay") << "8\t0" << 3 << "8\t0" << 3;
        QTest::newRow("a paragraph separator is not a break") << QString::fromUtf16(u"8\u20290") << 3
                                                              << QString::fromUtf16(u"8\u20290") << 3;
    }
    void showsOneLineWithoutNuls()
    {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(QString, shown);
        QFETCH(int, shownCursor);
        const FieldText result = singleLineText({text, cursor});
        QCOMPARE(result.text, shown);
        QCOMPARE(result.cursor, shownCursor);

        // What the rule shows is already one line: applying it again changes nothing.
        QCOMPARE(singleLineText(result), result);
    }
};

QTEST_APPLESS_MAIN(SingleLineTextTest)
#include "tst_single_line_text.moc"
