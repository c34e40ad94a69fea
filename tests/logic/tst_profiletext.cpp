/*
 * Checks reading and writing one entry of an INI-style text held as raw bytes, in a byte encoding
 * or UTF-16 of either byte order. The reading table passes a file and a key to
 * readProfileString(); the writing table passes them to writeProfileString() with the value 800,
 * then compares the whole result, its encoding and the value read back. A last test chains writes
 * on an initially empty file, each taking the text the previous one returned.
 */
#include "logic/ProfileText.h"

#include <QTest>

namespace {

// Copies by size, so NUL bytes in the data reach the functions under test.
std::string bytes(const QByteArray& data)
{
    return data.toStdString();
}

// "AB" -> "\xFF\xFE" "A\0B\0": a UTF-16 LE file with its signature.
QByteArray utf16(const QByteArray& ascii)
{
    // Putting a zero after each byte gives the right UTF-16 unit for ASCII characters alone. Other
    // characters have to be appended by the caller as raw bytes.
    QByteArray file("\xFF\xFE");
    for (const char c : ascii)
        file.append(c).append('\0');
    return file;
}

// "AB" -> "\xFE\xFF" "\0A\0B": a UTF-16 BE file with its signature.
QByteArray utf16BigEndian(const QByteArray& ascii)
{
    QByteArray file("\xFE\xFF");
    for (const char c : ascii)
        file.append('\0').append(c);
    return file;
}

// Drops two bytes without looking at them, so it fits the results of the two functions above but
// not a UTF-8 signature, which has three.
QByteArray withoutSignature(const QByteArray& file)
{
    return file.mid(2);
}

}  // namespace

class ProfileTextTest : public QObject {
    Q_OBJECT

private slots:
    void reads_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("key");
        // The marker tells a missing entry from an empty value, which is expected as an empty
        // QByteArray.
        QTest::addColumn<QByteArray>("expected");  // "<none>" when missing

        // Several rows share this file. Its header " [ form ] ; the window" has to match Form
        // despite the blanks, the case and the text after the bracket, and the Width lines around
        // the right one carry different numbers, so a wrong pick shows in the result.
        const QByteArray file = "Width=1\r\n"  // before any section: nobody's
                                "[Other]\r\nWidth=2\r\n"
                                " [ form ] ; the window\r\n"
                                "; Width=3\r\n"
                                "  WIDTH  =  \"640\"  \r\n"
                                "Height\r\n"
                                "Width=4\r\n"
                                "CBX1 = '1\r\n"
                                "[Form]\r\nHeight=5\r\nDepth=6\r\n";
        // Width=1 lies before any section, 2 belongs to Other and 3 is in a comment line, so "640"
        // is the first match; the 4 after it is ignored.
        QTest::newRow("first matching key of the first matching section, quotes dropped")
            << file << QByteArray("width") << QByteArray("640");
        // The bare Height line in the first section does not count, and Height=5 under the second
        // [Form] is not used as a fallback.
        QTest::newRow("a line without = is no entry, and a later section of the same name is not read")
            << file << QByteArray("Height") << QByteArray("<none>");
        QTest::newRow("an unmatched quote stays") << file << QByteArray("CBX1") << QByteArray("'1");
        QTest::newRow("a pair of quotes alone is an empty value")
            << QByteArray("[Form]\nWidth=\"\"\n") << QByteArray("Width") << QByteArray("");
        // Here one character is both the first and the last of the value. Comparing the two ends
        // without checking the length would strip it.
        QTest::newRow("a single quote alone stays")
            << QByteArray("[Form]\nWidth=\"\n") << QByteArray("Width") << QByteArray("\"");
        QTest::newRow("single quotes are dropped too")
            << QByteArray("[Form]\nWidth='640'\n") << QByteArray("Width") << QByteArray("640");
        QTest::newRow("tabs are blanks around names and values")
            << QByteArray("[\tForm\t]\n\tWidth\t=\t640\t\n") << QByteArray("Width") << QByteArray("640");
        // The name taken is "Form] ; see [x", which is not Form, so the section is not found.
        QTest::newRow("a section name runs to the last ] on its line")
            << QByteArray("[Form] ; see [x]\nWidth=1\n") << QByteArray("Width") << QByteArray("<none>");
        QTest::newRow("bytes beyond ASCII in a byte file are read as they are")
            << QByteArray("[Form]\nWidth=\xE6\x97\xA5\x80\n") << QByteArray("Width") << QByteArray("\xE6\x97\xA5\x80");
        // The appended units are 007F, 0080, 65E5 and B. The first is still ASCII and stays; the
        // next two each become one question mark, not one per byte.
        QTest::newRow("UTF-16 characters beyond ASCII read as ?, from the first of them")
            << utf16("[Form]\r\nWidth=A") + QByteArray("\x7F\0\x80\0\xE5\x65" "B\0", 8)
            << QByteArray("Width") << QByteArray("A\x7F??B");
        // Both lines match AZ when case is ignored, so the first one gives the value. A and Z are
        // the ends of the range to fold, where a bound off by one would show.
        QTest::newRow("names match whatever the case of their ends of the alphabet")
            << QByteArray("[Form]\naz=1\nAZ=2\n") << QByteArray("AZ") << QByteArray("1");
        // @ is 40 and ` is 60 in hex, the same distance as between A and a. Folding by that bit
        // without checking for a letter would return 1.
        QTest::newRow("the character before A is not the one before a")
            << QByteArray("[Form]\n@=1\n`=2\n") << QByteArray("`") << QByteArray("2");
        // The same check at the other end of the alphabet: [ and { follow Z and z. The x in front
        // keeps the line from starting with a bracket, as a section header does.
        QTest::newRow("the character after Z is not the one after z")
            << QByteArray("[Form]\nx[=1\nx{=2\n") << QByteArray("x{") << QByteArray("2");
        QTest::newRow("key only in the second section of the name") << file << QByteArray("Depth") << QByteArray("<none>");
        QTest::newRow("lone CR line ends") << QByteArray("[Form]\rHeight=7\rWidth=8") << QByteArray("Width") << QByteArray("8");
        // Unless the three signature bytes are skipped, the first line does not start with [ and
        // the section is missed.
        QTest::newRow("UTF-8 signature before the section") << QByteArray("\xEF\xBB\xBF[Form]\nWidth=9\n")
                                                              << QByteArray("Width") << QByteArray("9");
        QTest::newRow("UTF-16 file") << utf16("[Form]\r\nWidth=10\r\n") << QByteArray("Width") << QByteArray("10");
        QTest::newRow("UTF-16 big-endian file")
            << utf16BigEndian("[Form]\r\nWidth=500\r\n") << QByteArray("Width") << QByteArray("500");
        // With no signature the byte order has to come from the zeros: ASCII text has them at odd
        // offsets in little-endian and at even offsets in big-endian.
        QTest::newRow("UTF-16 file without a signature")
            << withoutSignature(utf16("[Form]\r\nWidth=500\r\n")) << QByteArray("Width") << QByteArray("500");
        QTest::newRow("UTF-16 big-endian file without a signature")
            << withoutSignature(utf16BigEndian("[Form]\r\nWidth=500\r\n")) << QByteArray("Width") << QByteArray("500");
        // The NUL is spelled with three octal digits so that the 2 after it stays a character of
        // its own. The explicit length of 26 takes in the text beyond the NUL, including the
        // Height line that is asked for.
        QTest::newRow("a NUL is just a byte of the value")
            << QByteArray("[Form]\nWidth=1\0002\nHeight=3\n", 26) << QByteArray("Height") << QByteArray("3");
        QTest::newRow("zeros that end the file are not part of its last value")
            << QByteArray("[Form]\nWidth=9") + QByteArray(21, '\0') << QByteArray("Width") << QByteArray("9");
        QTest::newRow("empty file") << QByteArray() << QByteArray("Width") << QByteArray("<none>");
    }

    void reads()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, expected);
        // The section asked for is Form in each row, so a row varies the file and the key.
        const auto value = readProfileString(bytes(file), "Form", bytes(key));
        QCOMPARE(value ? QByteArray::fromStdString(*value) : QByteArray("<none>"), expected);
    }

    // Every byte that is not the entry's stays, whatever the file looks like.
    void writesOnlyTheEntry_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("expected");

        // The value runs to the end of its line, so the blanks and "; wide" after 640 go with it.
        // What stands before the value stays, including the blank after the equals sign and the
        // file's own spelling Width, though the key is given as width.
        QTest::newRow("value replaced; spaces, indentation, odd lines and LF kept")
            << QByteArray("no equals sign\n[]\n=empty key\n[Form]\n  Width = 640  ; wide\n\n; note\nHeight=1\n")
            << QByteArray("width")
            << QByteArray("no equals sign\n[]\n=empty key\n[Form]\n  Width = 800\n\n; note\nHeight=1\n");
        QTest::newRow("an empty value is filled in")
            << QByteArray("[Form]\r\nWidth=\r\n") << QByteArray("Width") << QByteArray("[Form]\r\nWidth=800\r\n");
        // The comment line still belongs to the section, the blank line after it does not. The
        // added line ends with CR LF even in a file of LF lines, and the existing breaks are left
        // alone.
        QTest::newRow("missing key goes after the section's last line, before the blank and the next section")
            << QByteArray("[Form]\nHeight=1\n; end of form\n\n[Other]\nX=1\n") << QByteArray("Width")
            << QByteArray("[Form]\nHeight=1\n; end of form\nWidth=800\r\n\n[Other]\nX=1\n");
        QTest::newRow("CR-only file stays CR-only; the new line ends with CR LF")
            << QByteArray("[Form]\rHeight=1\r") << QByteArray("Width") << QByteArray("[Form]\rHeight=1\rWidth=800\r\n");
        // Without the added break the new key would run on from Height=1 and become part of its
        // value.
        QTest::newRow("a last line without a break gets one before the new key")
            << QByteArray("[Form]\r\nHeight=1") << QByteArray("Width") << QByteArray("[Form]\r\nHeight=1\r\nWidth=800\r\n");
        QTest::newRow("a section header ending the file gets a break before the new key")
            << QByteArray("[Form]") << QByteArray("Width") << QByteArray("[Form]\r\nWidth=800\r\n");
        // The signature counts as no text, so no break is put between it and the new header.
        QTest::newRow("a file of only the UTF-8 signature gets the section straight after it")
            << QByteArray("\xEF\xBB\xBF") << QByteArray("Width") << QByteArray("\xEF\xBB\xBF[Form]\r\nWidth=800\r\n");
        // X=1 has no break of its own, so one is added first; otherwise the header would end up
        // inside that line.
        QTest::newRow("missing section is added at the end")
            << QByteArray("; mine\r\n[Other]\r\nX=1") << QByteArray("Width")
            << QByteArray("; mine\r\n[Other]\r\nX=1\r\n[Form]\r\nWidth=800\r\n");
        QTest::newRow("empty file") << QByteArray() << QByteArray("Width") << QByteArray("[Form]\r\nWidth=800\r\n");
        // Single bytes that hold a zero: their CR LF line ends show them as such, and every byte
        // stays as it was, zeros included.
        QTest::newRow("a file of CR LF lines holding a NUL is written as bytes")
            << QByteArray("[Form]\r\nWidth=900\r\nHeight=400\r\n;\0\r\n", 35) << QByteArray("Width")
            << QByteArray("[Form]\r\nWidth=800\r\nHeight=400\r\n;\0\r\n", 35);
        // Zeros that end a file are what a save of an earlier version left when it was cut short
        // after taking its space: not text, and new lines go before them.
        QTest::newRow("a file its space was taken for, value replaced")
            << QByteArray("[Form]\nWidth=9\n") + QByteArray(21, '\0') << QByteArray("Width")
            << QByteArray("[Form]\nWidth=800\n") + QByteArray(21, '\0');
        // The line Width=9 gets its missing break and the key follows it. The 21 zeros move back
        // as a block and their number stays the same.
        QTest::newRow("a file its space was taken for, new key before the zeros")
            << QByteArray("[Form]\nWidth=9") + QByteArray(21, '\0') << QByteArray("Height")
            << QByteArray("[Form]\nWidth=9\r\nHeight=800\r\n") + QByteArray(21, '\0');
        QTest::newRow("a file of zeros alone gets its section before them")
            << QByteArray(3, '\0') << QByteArray("Width") << QByteArray("[Form]\r\nWidth=800\r\n") + QByteArray(3, '\0');
        // A zero within lines of LF alone could be the high byte of a UTF-16 character, and
        // the order of the bytes cannot be told: written, the file could end up in two encodings.
        QTest::newRow("a file of LF lines with a NUL inside is left unwritten")
            << QByteArray("[Form]\nWidth=1\n\0tail\n", 21) << QByteArray("Width") << QByteArray("<unwritten>");
        QTest::newRow("only the first of two Form sections, only the first Width")
            << QByteArray("[Form]\nWidth=1\nWidth=2\n[FORM]\nWidth=3\n") << QByteArray("Width")
            << QByteArray("[Form]\nWidth=800\nWidth=2\n[FORM]\nWidth=3\n");
        // The second section is not searched, in line with reading: a value changed there would
        // not be found by readProfileString().
        QTest::newRow("a key only in the second Form section is added to the first")
            << QByteArray("[Form]\nHeight=1\n[Form]\nWidth=3\n") << QByteArray("Width")
            << QByteArray("[Form]\nHeight=1\nWidth=800\r\n[Form]\nWidth=3\n");
        // The stray x is not half of a unit to complete. It stays the last byte, while the value
        // before it grows from one unit to three.
        QTest::newRow("UTF-16 file, with an odd last byte")
            << utf16("[Form]\r\nWidth=1\r\n") + 'x' << QByteArray("Width") << utf16("[Form]\r\nWidth=800\r\n") + 'x';
        // The missing break, the header and the key line are all added as 16-bit units; single
        // bytes here would shift everything after them.
        QTest::newRow("UTF-16 file, new section")
            << utf16("; mine") << QByteArray("Width") << utf16("; mine\r\n[Form]\r\nWidth=800\r\n");
        // Each UTF-16 file gets what is added in its own byte order, signature or not.
        QTest::newRow("UTF-16 big-endian file, value replaced")
            << utf16BigEndian("[Form]\r\nWidth=500\r\n") << QByteArray("Width") << utf16BigEndian("[Form]\r\nWidth=800\r\n");
        QTest::newRow("UTF-16 big-endian file, new section")
            << utf16BigEndian("; mine\r\n") << QByteArray("Width") << utf16BigEndian("; mine\r\n[Form]\r\nWidth=800\r\n");
        // The result must not gain a signature either, which is why the expected bytes pass
        // through withoutSignature() too.
        QTest::newRow("UTF-16 file without a signature, new key")
            << withoutSignature(utf16("[Form]\r\nHeight=1\r\n")) << QByteArray("Width")
            << withoutSignature(utf16("[Form]\r\nHeight=1\r\nWidth=800\r\n"));
        QTest::newRow("UTF-16 big-endian file without a signature, new section")
            << withoutSignature(utf16BigEndian("; mine")) << QByteArray("Width")
            << withoutSignature(utf16BigEndian("; mine\r\n[Form]\r\nWidth=800\r\n"));
        // Mostly characters outside ASCII ("あ" is U+3042): too few zero bytes to tell the order.
        QTest::newRow("UTF-16 without a signature that is mostly not ASCII is left unwritten")
            << QByteArray("B0B0B0B0;\0", 10).replace("B0", "\x42\x30") << QByteArray("Width") << QByteArray("<unwritten>");
        // A first character of two zero bytes tells no order either.
        QTest::newRow("a file that starts with two zero bytes is left unwritten")
            << QByteArray("\0\0[\0F\0o\0r\0m\0]\0", 14) << QByteArray("Width") << QByteArray("<unwritten>");
    }

    void writesOnlyTheEntry()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, expected);
        const auto written = writeProfileString(bytes(file), "Form", bytes(key), "800");
        QCOMPARE(written ? QByteArray::fromStdString(*written) : QByteArray("<unwritten>"), expected);
        if (written) {
            // Asked of the whole file before and after: the added text must not tip the detection
            // towards another encoding, least of all in files without a signature.
            QCOMPARE(profileEncoding(*written), profileEncoding(bytes(file)));
            // Reading must find the entry just written, so the two functions have to agree on
            // which section and which line count.
            QCOMPARE(readProfileString(*written, "Form", bytes(key)), std::optional<std::string>("800"));
        }
    }

    void aNewFileKeepsTheOrderOfWriting()
    {
        // Starts as an empty text and not as an empty optional, because the next line dereferences
        // it. Width creates the section; Height and CBX1 then go after its last line, so the keys
        // stand in the order of the calls.
        std::optional<std::string> file = std::string();
        file = writeProfileString(*file, "Form", "Width", "745");
        file = writeProfileString(*file, "Form", "Height", "315");
        file = writeProfileString(*file, "Form", "CBX1", "0");
        QCOMPARE(QByteArray::fromStdString(*file), QByteArray("[Form]\r\nWidth=745\r\nHeight=315\r\nCBX1=0\r\n"));
    }
};

QTEST_APPLESS_MAIN(ProfileTextTest)
#include "tst_profiletext.moc"
