// Replies to reverse queries read as the C library reads them: which record gives the name,
// how long it may be trusted, which replies say "no such name", and replies that give none.
// Whether the C library really gives these names is checked against getnameinfo() in
// tests/faults/tst_resolver.cpp; here each rule is one row.

#include "logic/PtrReply.h"

#include <QTest>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = PtrReply::Outcome;

// A name in wire form from its labels, which may hold any byte.
Bytes labels(const std::vector<std::string>& parts)
{
    // Each label is its length in one byte and then its bytes, and a zero length ends the name:
    // {"ab"} gives 2, a, b, 0. No limit is enforced, so a row can build a name that is too long.
    Bytes wire;
    for (const std::string& part : parts) {
        wire.push_back(std::uint8_t(part.size()));
        wire.insert(wire.end(), part.begin(), part.end());
    }
    wire.push_back(0);
    return wire;
}

// A name in wire form from dotted text.
Bytes name(const std::string& dotted)
{
    // An empty text gives no labels and so the root name, a single zero byte.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < dotted.size()) {
        // After the last label find() returns npos, which the minimum turns into the end of the
        // text; start then lies one past it and the loop ends.
        const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
        parts.push_back(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    return labels(parts);
}

const Bytes asked = name("4.3.2.198.in-addr.arpa");
// The question's name starts at offset 12, right behind the fixed header.
constexpr std::uint8_t atQuestion[] = {0xc0, 12};  // a pointer to the question's name

// After the owner come ten bytes, high byte first: type, class, a four-byte time to live and the
// data length. The length follows from the data, so a record built here is consistent in itself.
Bytes record(const Bytes& owner, std::uint16_t type, std::uint32_t ttl, const Bytes& data, std::uint16_t rclass = 1)
{
    Bytes bytes = owner;
    const std::uint8_t fields[] = {std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(rclass >> 8),
                                   std::uint8_t(rclass), std::uint8_t(ttl >> 24), std::uint8_t(ttl >> 16),
                                   std::uint8_t(ttl >> 8), std::uint8_t(ttl), std::uint8_t(data.size() >> 8),
                                   std::uint8_t(data.size())};
    bytes.insert(bytes.end(), std::begin(fields), std::end(fields));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// By default the owner is the pointer to the question's name, so the record answers whatever
// question the reply carries.
Bytes ptr(const Bytes& target, std::uint32_t ttl = 3600, const Bytes& owner = Bytes(std::begin(atQuestion), std::end(atQuestion)))
{
    return record(owner, 12, ttl, target);
}

// A reply with the given code and answer count, the question `question` and the records after it.
Bytes reply(int rcode, int answers, const std::vector<Bytes>& records, const Bytes& question = asked)
{
    // The low four bits of the fourth byte carry the reply code. The answer count comes from the
    // caller and not from the records, which lets a row announce fewer records than it appends.
    Bytes bytes{0x12, 0x34, 0x81, std::uint8_t(0x80 | rcode), 0, 1, std::uint8_t(answers >> 8), std::uint8_t(answers), 0, 0, 0, 0};
    bytes.insert(bytes.end(), question.begin(), question.end());
    const std::uint8_t typeAndClass[] = {0, 12, 0, 1};
    bytes.insert(bytes.end(), std::begin(typeAndClass), std::end(typeAndClass));
    for (const Bytes& one : records)
        bytes.insert(bytes.end(), one.begin(), one.end());
    return bytes;
}

// For the ordinary case: code 0 and a count that agrees with the records.
Bytes answers(const std::vector<Bytes>& records)
{
    return reply(0, int(records.size()), records);
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(Outcome)

class PtrReplyTest : public QObject {
    Q_OBJECT
private slots:
    // In rows without a usable name, the expected name is empty and -1 stands for a missing time
    // to live.
    void readAsTheCLibraryReadsIt_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("ttl");

        const Bytes host = name("host.example");
        QTest::newRow("one PTR record") << answers({ptr(host, 600)}) << Outcome::Named << QByteArray("host.example") << 600;
        // The later records live 30 seconds but do not lower the result: the time to live is that
        // of the record used, 300.
        QTest::newRow("of several PTR records, the first")
            << answers({ptr(name("n0.example"), 300), ptr(name("n1.example"), 30), ptr(name("n2.example"), 30)})
            << Outcome::Named << QByteArray("n0.example") << 300;
        const Bytes delegated = name("4.0-26.3.2.198.in-addr.arpa");
        // The PTR is owned by the alias target and not by the asked name, so the CNAME must be
        // followed to reach it. The name depends on both records, hence 60 and not 86400.
        QTest::newRow("a CNAME delegation, the smallest time to live of both records")
            << answers({record(asked, 5, 60, delegated), ptr(host, 86400, delegated)}) << Outcome::Named
            << QByteArray("host.example") << 60;
        const Bytes slashed = name("4.0/26.3.2.198.in-addr.arpa");
        // Here the PTR has the smaller time to live, 120 against 900. The slash is accepted
        // because the name is an alias and not the result.
        QTest::newRow("a delegation through a 0/26 label")
            << answers({record(asked, 5, 900, slashed), ptr(host, 120, slashed)}) << Outcome::Named
            << QByteArray("host.example") << 120;
        // Had the skipped record counted towards the minimum, the result would be 5 instead of
        // 700.
        QTest::newRow("a PTR owned by another name is passed over, time to live and all")
            << answers({ptr(name("other.example"), 5, name("5.3.2.198.in-addr.arpa")), ptr(host, 700)})
            << Outcome::Named << QByteArray("host.example") << 700;
        QTest::newRow("the owner matched whatever its letters' case")
            << answers({ptr(host, 700, name("4.3.2.198.IN-ADDR.Arpa"))}) << Outcome::Named << QByteArray("host.example")
            << 700;
        // The record has the right owner and type, and its class 3 alone rules it out; its time to
        // live of 1 must not show either.
        QTest::newRow("a record of another class is passed over, time to live and all")
            << answers({record(asked, 12, 1, name("chaos.example"), 3), ptr(host, 700)}) << Outcome::Named
            << QByteArray("host.example") << 700;
        // As a signed 32-bit number this value would be negative.
        QTest::newRow("a time to live with its top bit set counts as zero")
            << answers({ptr(host, 0x80000000u)}) << Outcome::Named << QByteArray("host.example") << 0;
        // The count covers the type 16 record alone, so the good PTR behind it lies outside the
        // answers.
        QTest::newRow("a PTR past the answer count is not read")
            << reply(0, 1, {record(asked, 16, 5, {3, 'a', 'b', 'c'}), ptr(host, 700)}) << Outcome::Unusable
            << QByteArray() << -1;
        // Offset 12 holds the length of the label "4" and 13 its one character, so 14 is where
        // "3.2.198.in-addr.arpa" begins.
        QTest::newRow("a compressed target")
            << answers({ptr(concat({4, 'h', 'o', 's', 't'}, {0xc0, 12 + 2}), 700)}) << Outcome::Named
            << QByteArray("host.3.2.198.in-addr.arpa") << 700;
        QTest::newRow("letters, digits, '-' and '_'") << answers({ptr(name("Mail_1.e-x.example"))}) << Outcome::Named
                                                    << QByteArray("Mail_1.e-x.example") << 3600;
        QTest::newRow("a space in the name") << answers({ptr(labels({"a b", "example"}))}) << Outcome::Unusable << QByteArray() << -1;
        QTest::newRow("a byte outside ASCII") << answers({ptr(labels({"caf\xc3\xa9", "example"}))}) << Outcome::Unusable
                                              << QByteArray() << -1;
        QTest::newRow("a ';' in the name") << answers({ptr(labels({"a;b", "example"}))}) << Outcome::Unusable << QByteArray() << -1;
        QTest::newRow("a '-' to start the name") << answers({ptr(name("-host.example"))}) << Outcome::Unusable << QByteArray() << -1;
        // The rule on a leading '-' applies to the start of the whole name, not to each label.
        QTest::newRow("a '-' to start a later label") << answers({ptr(name("host.-example"))}) << Outcome::Named
                                                      << QByteArray("host.-example") << 3600;
        // The root has no labels and would come out as an empty text, so it is given as a dot.
        QTest::newRow("a target that is the root") << answers({ptr({0})}) << Outcome::Named << QByteArray(".") << 3600;
        const std::string tabs(63, '\t');
        // 63 + 63 + 63 + 61 characters and three dots make 253. In wire form that is 255 bytes,
        // counting four length bytes and the final zero.
        QTest::newRow("a name 253 bytes long in text") << answers({ptr(labels({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd')}))})
                                                        << Outcome::Named
                                                        << QByteArray::fromStdString(std::string(63, 'a') + '.' + std::string(63, 'b') + '.' + std::string(63, 'c') + '.' + std::string(61, 'd'))
                                                        << 3600;

        QTest::newRow("NXDOMAIN") << reply(3, 0, {}) << Outcome::NoSuchName << QByteArray() << -1;
        // An empty answer with code 0 gives the same outcome as code 3, so the code alone does not
        // decide.
        QTest::newRow("no data: NOERROR without answers") << reply(0, 0, {}) << Outcome::NoSuchName << QByteArray() << -1;
        QTest::newRow("no data with an SOA in the authority records")
            << reply(0, 0, {record(name("2.198.in-addr.arpa"), 6, 60, {0, 0})}) << Outcome::NoSuchName << QByteArray() << -1;
        // Codes 2 and 5 say nothing about the name, so they are kept apart from NoSuchName; code 1
        // below is Unusable instead.
        QTest::newRow("SERVFAIL") << reply(2, 0, {}) << Outcome::NoAnswer << QByteArray() << -1;
        QTest::newRow("REFUSED") << reply(5, 0, {}) << Outcome::NoAnswer << QByteArray() << -1;
        QTest::newRow("FORMERR") << reply(1, 0, {}) << Outcome::Unusable << QByteArray() << -1;

        // The alias leads to a name for which the reply holds no PTR, and that is not taken as
        // proof that the name does not exist.
        QTest::newRow("a CNAME alone") << answers({record(asked, 5, 60, delegated)}) << Outcome::Unusable << QByteArray() << -1;
        // The slash is in the question, and the check on characters concerns the name that is
        // returned.
        QTest::newRow("a question that is no host name")
            << reply(0, 1, {ptr(host)}, name("4.3/26.2.198.in-addr.arpa")) << Outcome::Named << QByteArray("host.example") << 3600;
        QTest::newRow("past a CNAME, a target not host-name-like")
            << answers({record(asked, 5, 60, delegated), ptr(name("a b.example"), 60, delegated)}) << Outcome::Unusable
            << QByteArray() << -1;
        QTest::newRow("a CNAME target of 255 characters as text")
            << answers({record(asked, 5, 60, labels({tabs, tabs})), ptr(host, 60, labels({tabs, tabs}))}) << Outcome::Unusable
            << QByteArray() << -1;
        // Four labels of 63 bytes take 4 * 64 + 1 = 257 bytes in wire form.
        QTest::newRow("a target over 255 bytes")
            << answers({ptr(labels({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd')}))})
            << Outcome::Unusable << QByteArray() << -1;
        QTest::newRow("a compression loop") << answers({ptr(Bytes{0xc0, 0})}) << Outcome::Unusable << QByteArray() << -1;
        // The reply without records is 12 + 24 + 4 = 40 bytes long, so the owner starts at offset
        // 0x28, the very place it points to. A reader that follows pointers without a limit would
        // hang here.
        QTest::newRow("a pointer to itself in the owner")
            << concat(reply(0, 1, {}), {0xc0, 0x28, 0, 12, 0, 1, 0, 0, 0, 1, 0, 1, 0}) << Outcome::Unusable << QByteArray() << -1;
        // The pointer leads to offset 255, while the whole reply is 54 bytes long.
        QTest::newRow("a pointer past the end") << answers({ptr(Bytes{0xc0, 0xff})}) << Outcome::Unusable << QByteArray() << -1;
        // The top two bits of 0x41 are 01, which is neither a plain length (00) nor a pointer
        // (11).
        QTest::newRow("a label of the extended types") << answers({ptr(Bytes{0x41, 0})}) << Outcome::Unusable << QByteArray() << -1;
        QTest::newRow("a question that points at itself") << reply(0, 1, {ptr(host)}, Bytes{0xc0, 12}) << Outcome::Unusable << QByteArray() << -1;
        // Byte 5 is the low byte of the question count. The reply still holds one question, so the
        // count is what changes.
        QTest::newRow("two questions") << [&] { Bytes b = answers({ptr(host)}); b[5] = 2; return b; }() << Outcome::Unusable << QByteArray() << -1;
        QTest::newRow("shorter than a header") << Bytes{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1} << Outcome::Unusable << QByteArray() << -1;
        const Bytes whole = answers({ptr(host)});
        // The whole reply has 66 bytes. The cuts fall at 65, before the final zero of the target;
        // at 60, inside the target; at 43, inside the record's fixed fields; and at 20, inside the
        // question's name.
        for (std::size_t cut : {whole.size() - 1, whole.size() - 6, asked.size() + 12 + 4 + 3, std::size_t(20)})
            QTest::addRow("cut short at byte %zu", cut) << Bytes(whole.begin(), whole.begin() + long(cut)) << Outcome::Unusable << QByteArray() << -1;
    }
    void readAsTheCLibraryReadsIt()
    {
        QFETCH(Bytes, bytes);
        QFETCH(Outcome, outcome);
        QFETCH(QByteArray, name);
        QFETCH(int, ttl);
        const PtrReply read = readPtrReply(bytes);
        // Compared as integers, so a failure prints the two values.
        QCOMPARE(int(read.outcome), int(outcome));
        QCOMPARE(QByteArray::fromStdString(read.name), name);
        // A missing time to live becomes -1, which keeps it apart from the valid value 0.
        QCOMPARE(read.ttl ? int(read.ttl->count()) : -1, ttl);
    }
};

QTEST_APPLESS_MAIN(PtrReplyTest)
#include "tst_ptr_reply.moc"
