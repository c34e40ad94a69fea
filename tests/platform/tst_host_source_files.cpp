// The resolver's files read once: each again only when its identity, size or times changed, and
// only when a lookup needs it; a survey with nothing to look up reads nothing. Real files in a
// folder of the test's own, whose hosts line asks the hosts file alone, so nothing goes to the
// network.

#include "platform/Resolver.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

void write(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

class HostSourceFilesTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    platform::ResolverFiles paths;

    std::string path(const char* name) { return folder.filePath(name).toStdString(); }

private slots:
    void init()
    {
        QVERIFY(folder.isValid());
        paths = {path("hosts"), path("nsswitch.conf"), path("resolv.conf")};
        write(paths.nsswitch, "hosts: files\n");
        write(paths.hosts, "198.18.0.1 first\n");
        write(paths.resolvConf, "nameserver 198.18.0.53\n");
    }

    void eachFileIsReadAgainOnlyWhenItChanged()
    {
        platform::HostSourceFiles files(paths);
        const auto first = files.current();
        QCOMPARE(files.reads(), 2);  // no DNS in the line: resolv.conf stays unread
        QCOMPARE(std::string(*first->hosts->nameOf({198, 18, 0, 1})), std::string("first"));
        QCOMPARE(files.current(), first);
        QCOMPARE(files.reads(), 2);

        // The same size, written again: its time tells.
        timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
        write(paths.hosts, "198.18.0.1 again\n");
        utimensat(AT_FDCWD, paths.hosts.c_str(), times, 0);
        QCOMPARE(std::string(*files.current()->hosts->nameOf({198, 18, 0, 1})), std::string("again"));
        QCOMPARE(files.reads(), 3);

        // Replaced by another file of the same size and times: its inode tells.
        write(path("next"), "198.18.0.1 third\n");
        utimensat(AT_FDCWD, path("next").c_str(), times, 0);
        QCOMPARE(std::rename(path("next").c_str(), paths.hosts.c_str()), 0);
        QCOMPARE(std::string(*files.current()->hosts->nameOf({198, 18, 0, 1})), std::string("third"));
        QCOMPARE(files.reads(), 4);

        // A line that asks DNS reads resolv.conf; one without the hosts file no longer needs it.
        write(paths.nsswitch, "hosts: dns\n");
        const auto dnsOnly = files.current();
        QCOMPARE(files.reads(), 6);
        QCOMPARE(dnsOnly->resolv.nameservers, std::vector<std::string>{"198.18.0.53"});
        // What a survey took stays as it was.
        QCOMPARE(std::string(*first->hosts->nameOf({198, 18, 0, 1})), std::string("first"));

        // A file that goes is read as missing, once.
        QCOMPARE(std::remove(paths.nsswitch.c_str()), 0);
        QCOMPARE(files.current()->line, defaultHostSources());
        files.current();
        // nsswitch.conf alone: the hosts file the default line asks again has not changed.
        QCOMPARE(files.reads(), 7);
        QCOMPARE(std::string(*files.current()->hosts->nameOf({198, 18, 0, 1})), std::string("third"));
    }

    void aSurveyWithNothingToLookUpReadsNothing()
    {
        platform::HostSourceFiles files(paths);
        HostNameCache cache;
        {
            platform::ResolverLookups lookups(cache, 16, files);
            lookups.askAhead({});
        }
        QCOMPARE(files.reads(), 0);
        {
            platform::ResolverLookups lookups(cache, 16, files);
            const Ipv4Address named{198, 18, 0, 1};
            lookups.askAhead(std::span(&named, 1));
            QCOMPARE(lookups.answer(named), std::optional<std::string>("first"));
            QCOMPARE(lookups.answer({198, 18, 0, 2}), std::nullopt);
        }
        QCOMPARE(files.reads(), 2);
        {
            platform::ResolverLookups lookups(cache, 16, files);
            QCOMPARE(lookups.answer({198, 18, 0, 1}), std::optional<std::string>("first"));
        }
        QCOMPARE(files.reads(), 2);
    }

    // Surveys on several workers take the settings at once while the file changes under them.
    void workersShareTheSettings()
    {
        platform::HostSourceFiles files(paths);
        std::vector<std::thread> workers;
        for (int worker = 0; worker < 4; ++worker) {
            workers.emplace_back([&files] {
                for (int survey = 0; survey < 50; ++survey) {
                    HostNameCache cache;
                    platform::ResolverLookups lookups(cache, 16, files);
                    const auto name = lookups.answer({198, 18, 0, 1});
                    if (!name || name->empty())
                        std::abort();
                }
            });
        }
        // Each version whole, as an editor saves it.
        for (int change = 0; change < 20; ++change) {
            write(path("next"), "198.18.0.1 name-" + std::to_string(change) + "\n");
            QCOMPARE(std::rename(path("next").c_str(), paths.hosts.c_str()), 0);
        }
        for (std::thread& worker : workers)
            worker.join();
    }
};

QTEST_APPLESS_MAIN(HostSourceFilesTest)
#include "tst_host_source_files.moc"
