// The readers of the resolver's files as the C library reads them: the hosts file's reverse index,
// nsswitch.conf's hosts line with its action items and the walk along it, and resolv.conf's
// options and nameservers.

#include "logic/HostsFile.h"
#include "logic/NsSwitch.h"
#include "logic/ResolvConf.h"

#include <QTest>

#include <map>

namespace {

using Names = std::map<std::string, std::optional<std::string>>;  // dotted quad -> name

Ipv4Address quad(const std::string& text)
{
    Ipv4Address address{};
    int a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d);
    address = {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c), std::uint8_t(d)};
    return address;
}

// The sources a lookup asks along `line`, given each source's status, as "files dns".
std::string walked(const HostSourceLine& line, const std::map<std::string, NssStatus>& statuses,
                   const std::set<std::string>& missing = {})
{
    const HostSourceWalk walk(line);
    // Stands in for loading a source's module: a name listed in `missing` cannot be loaded, so the
    // walk has to pass it over or stop there.
    const auto loadable = [&](const NssSource& source) { return !missing.contains(source.name); };
    std::string asked;
    // `at` holds an index into line.sources and is empty once the walk has ended. Only sources
    // that the walk hands out are written down, so a missing one must not appear in the result.
    for (auto at = walk.first(loadable); at;) {
        const std::string& name = line.sources[*at].name;
        asked += (asked.empty() ? "" : " ") + name;
        // The status just given decides the next step. at() throws when a row asks a source it
        // gave no status for, so an incomplete row fails instead of passing by chance.
        at = walk.next(*at, statuses.at(name), loadable);
    }
    return asked;
}

}  // namespace

// Each slot ending in _data fills a table, and Qt Test runs the slot of the same name once for
// each row. The column names and types in the two must match, since QFETCH looks them up at run
// time.
class HostSourcesTextTest : public QObject {
    Q_OBJECT
private slots:
    void hostsIndex_data()
    {
        QTest::addColumn<QByteArray>("file");
        // An address paired with nullopt must not be found at all, while one paired with "" must
        // be found with an empty name.
        QTest::addColumn<Names>("names");
        QTest::newRow("first name of the first line") << QByteArray("198.18.0.1 one alias\n198.18.0.1 later\n")
                                                      << Names{{"198.18.0.1", "one"}};
        // The '#' ends the text even inside a word, so "a#b" names the host "a".
        QTest::newRow("comments, blank lines and spaces")
            << QByteArray("# 198.18.0.1 commented\n\n \t198.18.0.2\tspaced # tail\n198.18.0.3 a#b\r\n")
            << Names{{"198.18.0.1", std::nullopt}, {"198.18.0.2", "spaced"}, {"198.18.0.3", "a"}};
        QTest::newRow("an address alone names it with an empty name")
            << QByteArray("198.18.0.4\n198.18.0.4 later\n198.18.0.5 # nothing\n")
            << Names{{"198.18.0.4", ""}, {"198.18.0.5", ""}};
        // In hexadecimal c6 is 198 and 12 is 18, so c612:0007 is 198.18.0.7. A zone suffix such as
        // %lo keeps the line out of the index.
        QTest::newRow("IPv4-mapped lines in any spelling")
            << QByteArray("::ffff:198.18.0.6 mapped\n0:0:0:0:0:FFFF:c612:0007 hex\n::ffff:198.18.0.8%lo zoned\n")
            << Names{{"198.18.0.6", "mapped"}, {"198.18.0.7", "hex"}, {"198.18.0.8", std::nullopt}};
        QTest::newRow("the IPv6 loopback holds 127.0.0.1")
            << QByteArray("::1 ip6-loopback\n127.0.0.1 localhost\n") << Names{{"127.0.0.1", "ip6-loopback"}};
        QTest::newRow("other IPv6 lines hold nothing")
            << QByteArray("::198.18.0.9 compat\nfe80::1 link\n198.18.0.9 four\n") << Names{{"198.18.0.9", "four"}};
        QTest::newRow("only what inet_pton reads as an address")
            << QByteArray("01.2.3.4 octal\n1.2.3 short\n1.2.3.4.5 long\n256.1.1.1 big\n1.2.3.4x glued\n")
            << Names{{"1.2.3.4", std::nullopt}, {"1.2.3.0", std::nullopt}};
        // The length is given because the array would otherwise stop at the zero byte: 20 bytes up
        // to the first newline and 18 after it. The last line has no newline, so it must be taken
        // when the input ends.
        QTest::newRow("a zero byte ends its line")
            << QByteArray("198.18.0.10 one\0two\n198.18.0.11 eleven", 38)
            << Names{{"198.18.0.10", "one"}, {"198.18.0.11", "eleven"}};
    }
    void hostsIndex()
    {
        QFETCH(QByteArray, file);
        QFETCH(Names, names);
        // The view carries the size, so bytes after an embedded zero reach the parser.
        const std::string_view bytes(file.constData(), std::size_t(file.size()));
        const HostsIndex whole = HostsIndex::parse(bytes);
        // Given one byte at a time, as a file read in pieces may split its lines anywhere.
        HostsIndex::Builder builder;
        for (char byte : bytes)
            builder.addBytes(std::string_view(&byte, 1));
        // finish() is called on a moved builder, which must not be fed again afterwards.
        const HostsIndex pieces = std::move(builder).finish();
        for (const auto& [address, name] : names) {
            // The result is copied into an optional string so that "not found" and "found with an
            // empty name" compare as different.
            const auto found = whole.nameOf(quad(address));
            QCOMPARE(found ? std::optional<std::string>(*found) : std::nullopt, name);
            const auto fromPieces = pieces.nameOf(quad(address));
            QCOMPARE(fromPieces ? std::optional<std::string>(*fromPieces) : std::nullopt, name);
        }
    }

    // A blocking list of a million lines for one address keeps one name.
    void aBlockingListCostsOneName()
    {
        std::string file;
        for (int line = 0; line < 100000; ++line)
            file += "0.0.0.0 ads-" + std::to_string(line) + ".example\n";
        const HostsIndex index = HostsIndex::parse(file);
        QCOMPARE(index.addressCount(), std::size_t(1));
        QCOMPARE(std::string(*index.nameOf({0, 0, 0, 0})), std::string("ads-0.example"));
    }

    void hostsLine_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("sources");  // each source with its actions for TRYAGAIN, UNAVAIL, NOTFOUND, SUCCESS
        QTest::addColumn<bool>("usable");
        // CCCR means going on after every status but success. These are the sources expected when
        // there is no file or no hosts line.
        const QString defaults = "files:CCCR dns:CCCR";
        QTest::newRow("no file") << QByteArray() << defaults << true;
        QTest::newRow("no hosts line") << QByteArray("passwd: files\n") << defaults << true;
        QTest::newRow("plain") << QByteArray("hosts: files dns\n") << "files:CCCR dns:CCCR" << true;
        // The later line replaces the earlier one whole; the two lists are not joined.
        QTest::newRow("the last hosts line wins")
            << QByteArray("hosts: files dns\nhosts:\tdns   files\n") << "dns:CCCR files:CCCR" << true;
        // NOTFOUND is the third letter, hence CCRR. For dns, UNAVAIL=merge sets the second letter
        // to M and SUCCESS=continue turns the last from R to C.
        QTest::newRow("action items, any case, with spaces")
            << QByteArray("hosts: files mdns4_minimal [ NOTFOUND = return ] dns [success=Continue UNAVAIL=merge]\n")
            << "files:CCCR mdns4_minimal:CCRR dns:CMCC" << true;
        // TRYAGAIN and NOTFOUND become R, SUCCESS was R already, and UNAVAIL keeps its C, which
        // gives RCRR.
        QTest::newRow("negation sets every other status")
            << QByteArray("hosts: files resolve [!UNAVAIL=return] dns\n") << "files:CCCR resolve:RCRR dns:CCCR" << true;
        // Within a line '#' starts no comment, so the names after it still count.
        QTest::newRow("a '#' is one more source") << QByteArray("hosts: dns # files\n") << "dns:CCCR #:CCCR files:CCCR"
                                                  << true;
        QTest::newRow("no colon") << QByteArray("hosts files\n") << "files:CCCR" << true;
        QTest::newRow("a line starting with '#' names no database")
            << QByteArray("#hosts: dns\nhosts: files\n") << "files:CCCR" << true;
        // The second bracket stands where a source name is due. The list stops there and dns is
        // dropped, yet the file stays usable.
        QTest::newRow("a bracket with no source ends the list")
            << QByteArray("hosts: files [NOTFOUND=return] [SUCCESS=continue] dns\n") << "files:CCRR" << true;
        // A hosts line with nothing on it is not the same as no hosts line: the defaults do not
        // step in.
        QTest::newRow("an empty list") << QByteArray("hosts:\n") << "" << true;
        QTest::newRow("an unknown action spoils the file")
            << QByteArray("hosts: files [NOTFOUND=ret] dns\n") << "" << false;
        // The hosts line itself is sound here, but an error in a known database's line makes the
        // whole file unusable.
        QTest::newRow("so does another database's line")
            << QByteArray("passwd: files [x=y]\nhosts: files\n") << "" << false;
        QTest::newRow("but not an unknown database's") << QByteArray("sudoers: files [x=y]\nhosts: files\n")
                                                       << "files:CCCR" << true;
        QTest::newRow("an unclosed bracket spoils the file") << QByteArray("hosts: files [NOTFOUND=return\n") << ""
                                                             << false;
    }
    void hostsLine()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, sources);
        QFETCH(bool, usable);
        // A null array means there is no file and becomes nullopt, which is distinct from a file
        // with no bytes.
        const HostSourceLine line = parseHostSources(
            file.isNull() ? std::nullopt : std::optional(std::string_view(file.constData(), std::size_t(file.size()))));
        QCOMPARE(line.usable, usable);
        QStringList written;
        for (const NssSource& source : line.sources) {
            QString actions;
            // Actions are written in array order, which is the order of statuses the `sources`
            // column uses.
            for (NssAction action : source.actions)
                actions += action == NssAction::Return ? 'R' : action == NssAction::Continue ? 'C' : 'M';
            written << QString::fromStdString(source.name) + ':' + actions;
        }
        QCOMPARE(written.join(' '), sources);
    }

    void walk_data()
    {
        QTest::addColumn<QByteArray>("hostsLine");
        QTest::addColumn<QString>("statuses");  // source=S(uccess)|N(otfound)|U(navail)|T(ryagain)
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("asked");
        QTest::newRow("success ends it") << QByteArray("files dns") << "files=S dns=S" << "" << "files";
        QTest::newRow("not found goes on") << QByteArray("files dns") << "files=N dns=S" << "" << "files dns";
        QTest::newRow("NOTFOUND=return") << QByteArray("files [NOTFOUND=return] dns") << "files=N dns=S" << ""
                                         << "files";
        // mdns4_minimal answers unavailable, not NOTFOUND, so its return action does not fire and
        // dns is asked.
        QTest::newRow("Debian's desktop line, mdns unavailable")
            << QByteArray("files mdns4_minimal [NOTFOUND=return] dns") << "files=N mdns4_minimal=U dns=S" << ""
            << "files mdns4_minimal dns";
        QTest::newRow("Debian's desktop line, mdns not installed")
            << QByteArray("files mdns4_minimal [NOTFOUND=return] dns") << "files=N mdns4_minimal=U dns=S"
            << "mdns4_minimal" << "files dns";
        // A missing source counts as unavailable, so its own UNAVAIL action applies: nis is never
        // asked, but the walk still ends before dns.
        QTest::newRow("a missing source whose UNAVAIL returns ends it")
            << QByteArray("files nis [UNAVAIL=return] dns") << "files=N nis=U dns=S" << "nis" << "files";
        QTest::newRow("a missing last source keeps the status before it")
            << QByteArray("files [SUCCESS=continue] nosuch") << "files=S nosuch=U" << "nosuch" << "files";
        QTest::newRow("a missing first source is passed over")
            << QByteArray("nosuch files") << "nosuch=U files=S" << "nosuch" << "files";
        // The status is not found, which is one of those other than UNAVAIL, so the walk returns
        // at resolve.
        QTest::newRow("!UNAVAIL=return") << QByteArray("files resolve [!UNAVAIL=return] dns")
                                         << "files=N resolve=N dns=S" << "" << "files resolve";
    }
    void walk()
    {
        QFETCH(QByteArray, hostsLine);
        QFETCH(QString, statuses);
        QFETCH(QString, missing);
        QFETCH(QString, asked);
        // The list is dereferenced unchecked, so every row must hold one that parses. `usable` is
        // set by hand because no whole file is read here.
        const HostSourceLine line{true, *parseSourceList(hostsLine.toStdString())};
        std::map<std::string, NssStatus> status;
        for (const QString& pair : statuses.split(' ')) {
            // The last character is the status and the two chopped off are '=' and that letter:
            // "files=N" gives files and N. A letter other than S, N or U counts as try again.
            const QChar code = pair.back();
            status[pair.chopped(2).toStdString()] = code == 'S' ? NssStatus::Success
                : code == 'N'                                 ? NssStatus::NotFound
                : code == 'U'                                 ? NssStatus::Unavail
                                                              : NssStatus::TryAgain;
        }
        std::set<std::string> absent;
        // Most rows leave this column empty, and splitting an empty string would otherwise yield
        // one empty name.
        for (const QString& name : missing.split(' ', Qt::SkipEmptyParts))
            absent.insert(name.toStdString());
        QCOMPARE(QString::fromStdString(walked(line, status, absent)), asked);
    }

    void resolvConf_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QStringList>("nameservers");
        // Five seconds and two attempts are the values that hold when nothing sets them.
        QTest::newRow("no file") << QByteArray() << QByteArray() << 5 << 2 << QStringList{};
        // The unrelated word edns0 is passed over, a tab separates as well as a space, and the
        // text after "::1" is not part of the server.
        QTest::newRow("options and nameservers")
            << QByteArray("nameserver 127.0.0.53\noptions edns0 timeout:3 attempts:4\nnameserver\t::1 # x\n")
            << QByteArray() << 3 << 4 << QStringList{"127.0.0.53", "::1"};
        // The timeout of 99 is cut to 30 and survives the second line, which sets only attempts;
        // there 9 is cut to 5.
        QTest::newRow("each options line in turn, within bounds")
            << QByteArray("options timeout:99 attempts:0\noptions attempts:9\n") << QByteArray() << 30 << 5
            << QStringList{};
        // The variable replaces only what it mentions: attempts becomes 1, while the timeout of 3
        // from the file stays.
        QTest::newRow("the variable over the file") << QByteArray("options timeout:3 attempts:4\n")
                                                    << QByteArray("attempts:1") << 3 << 1 << QStringList{};
        QTest::newRow("a longer word is no options line")
            << QByteArray("optionsx timeout:9\noptions\ttimeout:2\n") << QByteArray() << 2 << 2 << QStringList{};
        // "7s" reads as 7 up to the letter. "x" reads as 0, which is then raised to 1, the fewest
        // attempts allowed.
        QTest::newRow("numbers as atoi reads them") << QByteArray("options timeout:7s attempts:x\n") << QByteArray()
                                                    << 7 << 1 << QStringList{};
    }
    void resolvConf()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, variable);
        QFETCH(int, timeout);
        QFETCH(int, attempts);
        QFETCH(QStringList, nameservers);
        // A null variable is passed as a null pointer, meaning it is not set, rather than set to
        // empty text.
        const ResolvConfSettings settings = parseResolvConf(
            file.isNull() ? std::nullopt : std::optional(std::string_view(file.constData(), std::size_t(file.size()))),
            variable.isNull() ? nullptr : variable.constData());
        QCOMPARE(settings.timeoutSeconds, timeout);
        QCOMPARE(settings.attempts, attempts);
        QStringList servers;
        for (const std::string& server : settings.nameservers)
            servers << QString::fromStdString(server);
        QCOMPARE(servers, nameservers);
    }

    void onlyTheResolvedStub()
    {
        QVERIFY(parseResolvConf("nameserver 127.0.0.53\n", nullptr).onlyResolvedStub());
        QVERIFY(!parseResolvConf("nameserver 127.0.0.53\nnameserver 198.18.0.1\n", nullptr).onlyResolvedStub());
        QVERIFY(!parseResolvConf("", nullptr).onlyResolvedStub());
    }
};

QTEST_APPLESS_MAIN(HostSourcesTextTest)
#include "tst_host_sources_text.moc"
