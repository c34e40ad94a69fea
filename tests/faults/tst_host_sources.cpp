// The configuration table: for each set of the resolver's files (nsswitch.conf's hosts line,
// the hosts file, resolv.conf), the name this program's resolver gives each address is the name
// getnameinfo(NI_NAMEREQD) gives in the same namespace. A nameserver on loopback answers DNS. The
// C library's host modules that Debian packages apart (myhostname, mdns, resolve) are laid over
// the library folder when tests/faults/unpack-nss-modules has unpacked them; without them those
// rows still compare, with the modules absent on both sides.
// Runs in a sandbox of its own (tests/faults/in-sandbox), where /etc may be mounted over.

#include "support/IsolatedNetwork.h"
#include "support/ResolverConfiguration.h"
#include "support/Sandbox.h"
#include "support/StubNameserver.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

// 198.18.0.1 is in the hosts file and DNS; .2 in DNS alone; .3 nowhere; .4 in DNS and in the
// hosts file on an IPv4-mapped line; .5 in the hosts file, and DNS never answers for it.
// 127.0.0.1 and 127.0.0.2 are this machine's own (myhostname names them); 169.254.1.1 is
// link-local (mdns4_minimal asks for it). DNS names every address but .3 and .5.
const std::vector<Ipv4Address> addresses{{198, 18, 0, 1}, {198, 18, 0, 2}, {198, 18, 0, 3}, {198, 18, 0, 4},
                                         {198, 18, 0, 5}, {127, 0, 0, 1},  {127, 0, 0, 2},  {169, 254, 1, 1}};

std::optional<std::string> dnsName(const StubNameserver::Address& address)
{
    if (address == StubNameserver::Address{198, 18, 0, 3})
        return std::nullopt;
    return "dns-" + std::to_string(address[0]) + "-" + std::to_string(address[3]) + ".corvatch.test";
}

bool silent(const StubNameserver::Address& address)
{
    return address == StubNameserver::Address{198, 18, 0, 5};
}

const std::string hostsFile = "198.18.0.1 hosts-1 alias-1\n198.18.0.1 later-1\n::ffff:198.18.0.4 mapped-4\n"
                              "198.18.0.5 hosts-5\n";
const std::string resolvConf = std::string("nameserver ") + StubNameserver::listenAddress + "\noptions timeout:1 attempts:1\n";

QString written(const std::vector<std::optional<std::string>>& names)
{
    QStringList parts;
    for (std::size_t i = 0; i < names.size(); ++i)
        parts << QString::fromStdString(dottedQuad(addresses[i]) + "=" + names[i].value_or("(none)"));
    return parts.join(' ');
}

}  // namespace

Q_DECLARE_METATYPE(ResolverConfiguration)

class HostSourcesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StubNameserver> nameserver;
    std::unique_ptr<FolderOverlay> modules;
    // One for every row, as the program has one for its life: each row's files replace the last.
    platform::HostSourceFiles files;

private slots:
    void initTestCase()
    {
        if (geteuid() != 0 || !inPrivateMountNamespace() || !inIsolatedNetwork())
            QSKIP("needs root in a private mount and network namespace (tests/faults/in-sandbox)");
        nameserver = std::make_unique<StubNameserver>(20ms, dnsName, silent);
        const auto unpacked = FolderOverlay::filesOf(CORVATCH_NSS_MODULES);
        if (unpacked.empty())
            qInfo("no host modules unpacked in %s: their rows run with the modules absent", CORVATCH_NSS_MODULES);
        else
            modules = std::make_unique<FolderOverlay>(systemLibraryFolder(), unpacked);
    }

    void cleanupTestCase()
    {
        modules.reset();
        nameserver.reset();
    }

    void namesAsTheCLibraryGivesThem_data()
    {
        QTest::addColumn<ResolverConfiguration>("configuration");
        const auto row = [](const char* name, std::optional<std::string> nsswitch,
                            std::optional<std::string> hosts = hostsFile,
                            std::optional<std::string> resolv = resolvConf) {
            QTest::newRow(name) << ResolverConfiguration{std::move(nsswitch), std::move(hosts), std::move(resolv)};
        };
        row("files dns", "hosts: files dns\n");
        row("dns files", "hosts: dns files\n");
        row("files [NOTFOUND=return] dns", "hosts: files [NOTFOUND=return] dns\n");
        row("a timeout is NOTFOUND", "hosts: dns [NOTFOUND=return] files\n");
        row("the last of two hosts lines", "hosts: files\nhosts: dns\n");
        row("myhostname", "hosts: files myhostname dns\n");
        row("myhostname first", "hosts: myhostname [NOTFOUND=return] files\n");
        row("nis without its library", "hosts: files nis [UNAVAIL=return] dns\n");
        row("a module with no library", "hosts: files nosuchmodule dns\n");
        row("a module with no host lookup", "hosts: files systemd [UNAVAIL=return] dns\n");
        row("resolve with systemd-resolved stopped", "hosts: files resolve [!UNAVAIL=return] dns\n");
        row("Debian's desktop line", "hosts: files mdns4_minimal [NOTFOUND=return] dns\n");
        row("mdns4 for every address", "hosts: files mdns4 [NOTFOUND=return] dns\n");
        row("a success carried into a missing module", "hosts: files [SUCCESS=continue] nosuchmodule\n");
        row("a merge", "hosts: files [SUCCESS=merge] dns\n");
        row("another database's line spoils the file", "passwd: files [x=y]\nhosts: files dns\n");
        row("no nsswitch.conf", std::nullopt);
        row("no hosts file, UNAVAIL=return", "hosts: files [UNAVAIL=return] dns\n", std::nullopt);
        row("no resolv.conf", "hosts: files dns\n", hostsFile, std::nullopt);
        row("no nameserver line", "hosts: dns files\n", hostsFile, "options timeout:1 attempts:1\n");
    }

    void namesAsTheCLibraryGivesThem()
    {
        QFETCH(ResolverConfiguration, configuration);
        const ConfigurationNames names = namesInConfiguration(configuration, addresses, files);
        qInfo().noquote() << written(names.ours);
        QCOMPARE(written(names.ours), written(names.cLibrary));
    }
};

QTEST_APPLESS_MAIN(HostSourcesTest)
#include "tst_host_sources.moc"
