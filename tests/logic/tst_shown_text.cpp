#include "logic/ShownText.h"

#include <QTest>

namespace {

// The name as UTF-8 from a UTF-16 text (for characters the source cannot hold literally).
QByteArray utf8(const char16_t* text)
{
    return QString::fromUtf16(text).toUtf8();
}

}  // namespace

class ShownTextTest : public QObject {
    Q_OBJECT

private slots:
    // Every character that draws as nothing, as a box, as another, or as a blank is written out;
    // everything else shows as it is; no two names show alike.
    void writesOutWhatWouldNotShowAsItself_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* what, const QByteArray& name, const char16_t* shown) {
            QTest::newRow(what) << name << QString::fromUtf16(shown);
        };
        row("an ASCII name", "host-1.example.com", u"host-1.example.com");
        row("a name in Japanese", utf8(u"例え.日本"), u"例え.日本");
        row("a composed letter", utf8(u"café.example"), u"café.example");
        row("an accent with no letter to join stays", utf8(u"x\u0301"), u"x\u0301");
        // Invisible: format characters and default-ignorable code points.
        row("zero-width space", utf8(u"pay\u200Bpal.com"), u"pay【U+200B】pal.com");
        row("soft hyphen", utf8(u"pay\u00ADpal.com"), u"pay【U+00AD】pal.com");
        row("zero-width no-break space", QByteArray("\xEF\xBB\xBFpaypal.com"), u"【U+FEFF】paypal.com");
        row("tag letter", utf8(u"paypal\U000E0041.com"), u"paypal【U+E0041】.com");
        row("Hangul filler (a letter, yet ignorable)", utf8(u"a\u3164b"), u"a【U+3164】b");
        row("right-to-left override", utf8(u"moc.\u202Eexample"), u"moc.【U+202E】example");
        row("every other bidirectional control and mark",
            utf8(u"a\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061Cb"),
            u"a【U+202A】【U+202B】【U+202C】【U+202D】【U+2066】【U+2067】【U+2068】【U+2069】【U+200E】【U+200F】【U+061C】b");
        row("a joiner, inside an emoji too", utf8(u"\U0001F469\u200D\U0001F4BB.example"),
            u"\U0001F469【U+200D】\U0001F4BB.example");
        // Separators and controls, which would break or end the line.
        row("line separator", utf8(u"line\u2028sep.example"), u"line【U+2028】sep.example");
        row("paragraph separator", utf8(u"a\u2029b"), u"a【U+2029】b");
        row("C0 control", QByteArray("a\x01" "b"), u"a【U+0001】b");
        row("line feed", QByteArray("a\nb"), u"a【U+000A】b");
        row("delete", QByteArray("a\x7F" "b"), u"a【U+007F】b");
        row("C1 next line", utf8(u"a\u0085b"), u"a【U+0085】b");
        // Blanks: none can be told from another, nor from nothing at the end.
        row("ASCII space", QByteArray("a b "), u"a【U+0020】b【U+0020】");
        row("no-break space", utf8(u"a\u00A0b"), u"a【U+00A0】b");
        row("ideographic space", utf8(u"a\u3000b"), u"a【U+3000】b");
        // Boxes: private use, unassigned, noncharacters.
        row("private use", utf8(u"a\uE000b"), u"a【U+E000】b");
        row("unassigned", utf8(u"a\u0378b"), u"a【U+0378】b");
        row("noncharacter", utf8(u"a\uFFFFb"), u"a【U+FFFF】b");
        row("supplementary private use", utf8(u"a\U0010FFFDb"), u"a【U+10FFFD】b");
        // Another name's look.
        row("e and a combining accent read as é", QByteArray("cafe\xCC\x81"), u"cafe【U+0301】");
        row("the angstrom sign reads as Å", utf8(u"\u212B.example"), u"【U+212B】.example");
        // The escapes themselves cannot be faked, and the backslash is nobody's escape.
        row("the text \\x01 stays as it is", QByteArray("a\\x01b"), u"a\\x01b");
        row("the brackets are written out", utf8(u"a【U+0001】b"), u"a【U+3010】U+0001【U+3011】b");
        // Bytes that are no UTF-8, one at a time.
        row("a Latin-1 byte", QByteArray("caf\xE9"), u"caf【0xE9】");
        row("a sequence cut short", QByteArray("a\xE4\xBE"), u"a【0xE4】【0xBE】");
        row("an encoded surrogate", QByteArray("a\xED\xA0\x80"), u"a【0xED】【0xA0】【0x80】");
        row("an overlong slash", QByteArray("a\xC0\xAF"), u"a【0xC0】【0xAF】");
        row("a NUL", QByteArray("a\0b", 3), u"a【U+0000】b");
    }

    void writesOutWhatWouldNotShowAsItself()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(shownText(name.toStdString())), shown);
    }
};

QTEST_APPLESS_MAIN(ShownTextTest)
#include "tst_shown_text.moc"
