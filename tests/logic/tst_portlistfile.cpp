/*
 * Checks the text format of a port list, in which the first character of a line is the check mark
 * and the rest is the port text. Table rows go through parsePortList(), then formatPortList(),
 * then parsePortList() again, so reading, the normalised output and the round trip are checked
 * together. Two further tests start from a list built in memory and from very large inputs.
 */
#include "logic/PortListFile.h"

#include <QTest>

using PortList = std::vector<WatchedPort>;
Q_DECLARE_METATYPE(PortList)

char* toString(const PortList& list)
{
    // QCOMPARE prints this text when two lists differ. Percent encoding makes control and invalid
    // bytes visible, while spaces are exempt and stay readable.
    QByteArray text = "{";
    for (const WatchedPort& item : list)
        text += (item.checked ? " [x] \"" : " [ ] \"") + QByteArray::fromStdString(item.text).toPercentEncoding(" ") + '"';
    // Qt Test frees the returned text with delete[], so it has to be a copy from qstrdup() and not
    // a pointer into the local QByteArray.
    return qstrdup(text + " }");
}

namespace {

WatchedPort checked(std::string text) { return {std::move(text), true}; }
WatchedPort unchecked(std::string text) { return {std::move(text), false}; }

// The view does not own its bytes, so the QByteArray must outlive it. The size is passed
// explicitly because a view built from the pointer alone would end at the first NUL.
std::string_view bytesOf(const QByteArray& bytes) { return {bytes.constData(), std::size_t(bytes.size())}; }

}  // namespace

class PortListFileTest : public QObject {
    Q_OBJECT

private slots:
    void readsAndWritesBack_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<PortList>("list");
        QTest::addColumn<QByteArray>("writtenBack");

        // The line "0443" splits into mark 0 and text "443". Whatever the breaks were on input,
        // writing uses CR LF after each item.
        QTest::newRow("CR LF, lone CR and lone LF each end a line")
            << QByteArray("180\r\n0443\r18080\n") << PortList{checked("80"), unchecked("443"), checked("8080")}
            << QByteArray("180\r\n0443\r\n18080\r\n");
        // The first CR stands alone and the second pairs with the LF, which makes two empty lines
        // and not one or three.
        QTest::newRow("a CR before a CR LF is a line of its own")
            << QByteArray("\r\r\n") << PortList{unchecked(""), unchecked("")} << QByteArray("0\r\n0\r\n");
        QTest::newRow("an LF before a CR is two breaks, not one")
            << QByteArray("\n\r") << PortList{unchecked(""), unchecked("")} << QByteArray("0\r\n0\r\n");
        QTest::newRow("a last line without a break still counts")
            << QByteArray("180\r\n122") << PortList{checked("80"), checked("22")} << QByteArray("180\r\n122\r\n");
        QTest::newRow("a break at the very end opens no further line")
            << QByteArray("180\n") << PortList{checked("80")} << QByteArray("180\r\n");
        QTest::newRow("empty lines are unchecked items with empty texts")
            << QByteArray("180\r\n\r\n122\r\n") << PortList{checked("80"), unchecked(""), checked("22")}
            << QByteArray("180\r\n0\r\n122\r\n");
        QTest::newRow("a lone 1 is a checked empty text")
            << QByteArray("1") << PortList{checked("")} << QByteArray("1\r\n");
        // The 4 is taken as the mark even though it is neither 0 nor 1, so the text is "321" and
        // the item is written back with mark 0.
        QTest::newRow("any other first character unchecks and is dropped")
            << QByteArray("4321") << PortList{unchecked("321")} << QByteArray("0321\r\n");
        QTest::newRow("nothing is trimmed")
            << QByteArray("1 80 \t\r\n") << PortList{checked(" 80 \t")} << QByteArray("1 80 \t\r\n");
        QTest::newRow("duplicates are kept in order")
            << QByteArray("180\r\n080\r\n180\r\n") << PortList{checked("80"), unchecked("80"), checked("80")}
            << QByteArray("180\r\n080\r\n180\r\n");
        // The literal is split after \0 because an octal escape takes up to three digits and would
        // otherwise swallow the 4 that follows.
        QTest::newRow("a NUL byte ends the text, even mid-line")
            << QByteArray("180\r\n14\0" "43\r\n122", 12) << PortList{checked("80"), checked("4")}
            << QByteArray("180\r\n14\r\n");
        QTest::newRow("a NUL byte first gives an empty list")
            << QByteArray("\0" "180\r\n", 6) << PortList{} << QByteArray();
        // The mark is one character, not one byte: all three bytes of E2 9C 93 go. The literal is
        // split because a hex escape has no length limit and would take in the digits 80.
        QTest::newRow("a multi-byte first character is dropped whole")
            << QByteArray("\xE2\x9C\x93" "80") << PortList{unchecked("80")} << QByteArray("080\r\n");
        QTest::newRow("a line that is one multi-byte character is an unchecked empty text")
            << QByteArray("\xE2\x9C\x93") << PortList{unchecked("")} << QByteArray("0\r\n");
        // C1 cannot start a valid UTF-8 character, so it is dropped alone and 81 stays as the
        // first byte of the text.
        QTest::newRow("an overlong two-byte lead is one byte")
            << QByteArray("\xC1\x81" "80") << PortList{unchecked("\x81" "80")} << QByteArray("0\x81" "80\r\n");
        // The first and last leads of each length, and the first and last continuation bytes.
        QTest::newRow("the last two-byte lead starts a whole character")
            << QByteArray("\xDF\xBF" "80") << PortList{unchecked("80")} << QByteArray("080\r\n");
        QTest::newRow("the first three-byte lead starts a whole character")
            << QByteArray("\xE0\xA0\x80" "80") << PortList{unchecked("80")} << QByteArray("080\r\n");
        QTest::newRow("the last three-byte lead starts a whole character")
            << QByteArray("\xEF\xBF\xBD" "80") << PortList{unchecked("80")} << QByteArray("080\r\n");
        QTest::newRow("the first four-byte lead starts a whole character")
            << QByteArray("\xF0\x90\x80\x80" "80") << PortList{unchecked("80")} << QByteArray("080\r\n");
        QTest::newRow("the last four-byte lead starts a whole character")
            << QByteArray("\xF4\x8F\xBF\xBF" "80") << PortList{unchecked("80")} << QByteArray("080\r\n");
        QTest::newRow("a lead beyond the four-byte ones is one byte")
            << QByteArray("\xF5\x80\x80\x80" "80") << PortList{unchecked("\x80\x80\x80" "80")}
            << QByteArray("0\x80\x80\x80" "80\r\n");
        // 80 and BF are the ends of the continuation range; a bound off by one would leave one of
        // them in a text.
        QTest::newRow("the lowest and highest continuation bytes continue a character")
            << QByteArray("\xC2\x80" "80\n\xC2\xBF" "80") << PortList{unchecked("80"), unchecked("80")}
            << QByteArray("080\r\n080\r\n");
        // The 93 in third place would be a valid continuation, but the A before it already breaks
        // the character, so E2 alone is dropped.
        QTest::newRow("a lead whose next byte does not continue it is one byte, whatever follows")
            << QByteArray("\xE2" "A\x93" "80") << PortList{unchecked("A\x93" "80")} << QByteArray("0A\x93" "80\r\n");
        // E2 announces three bytes and 9C continues it, but the digit 8 does not, so 9C remains in
        // the text.
        QTest::newRow("a broken multi-byte start drops one byte only")
            << QByteArray("\xE2\x9C" "80") << PortList{unchecked("\x9C" "80")} << QByteArray("0\x9C" "80\r\n");
        QTest::newRow("invalid UTF-8 in a text comes back byte for byte")
            << QByteArray("1\xFF\xFE\x80\xC0\xAF\r\n") << PortList{checked("\xFF\xFE\x80\xC0\xAF")}
            << QByteArray("1\xFF\xFE\x80\xC0\xAF\r\n");
        QTest::newRow("an empty file is an empty list") << QByteArray() << PortList{} << QByteArray();
    }

    void readsAndWritesBack()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(PortList, list);
        QFETCH(QByteArray, writtenBack);

        const PortList parsed = parsePortList(bytesOf(bytes));
        QCOMPARE(parsed, list);
        const std::string formatted = formatPortList(parsed);
        QCOMPARE(QByteArray::fromStdString(formatted), writtenBack);
        // The written bytes may differ from the input, as "4321" becomes "0321", yet they must
        // read back as the same list.
        QCOMPARE(parsePortList(formatted), parsed);
    }

    void listsComeBackFromTheirFile()
    {
        // Texts that look like marks or start with a multi-byte character must survive the
        // mark written in front of them.
        const PortList list{checked("1"), unchecked("0"), checked("\xE2\x9C\x93" "80"), unchecked(""),
                            checked("\x80\xFF"), unchecked("80"), unchecked("80")};
        // The checked "1" is written as "11" and the unchecked "0" as "00", so exactly one
        // character may be taken off each line. The round trip holds for texts without CR, LF or
        // NUL, since those end a line or the list.
        QCOMPARE(parsePortList(formatPortList(list)), list);
    }

    void largeFilesAreRead()
    {
        // One mark and 10,485,760 digits with no break: the line is neither cut nor split, and the
        // text is one byte shorter than the input.
        const std::string longLine = '1' + std::string(10 * 1024 * 1024, '7');
        const PortList single = parsePortList(longLine);
        QCOMPARE(single.size(), std::size_t(1));
        QVERIFY(single.front().checked);
        QCOMPARE(single.front().text.size(), longLine.size() - 1);

        std::string manyLines;
        // Even indexes are checked and odd ones unchecked. The last index, 999,999, is odd and
        // gives 999,999 - 15 * 65,536 = 16,959 as its text.
        for (int i = 0; i < 1'000'000; ++i)
            manyLines += (i % 2 ? "0" : "1") + std::to_string(i % 65536) + "\r\n";
        const PortList many = parsePortList(manyLines);
        QCOMPARE(many.size(), std::size_t(1'000'000));
        QCOMPARE(many[999'999], unchecked(std::to_string(999'999 % 65536)));
        // Equality with the input is possible because it was built with marks 0 and 1 and CR LF
        // breaks, the form the writer produces.
        QCOMPARE(formatPortList(many), manyLines);
    }
};

QTEST_APPLESS_MAIN(PortListFileTest)
#include "tst_portlistfile.moc"
