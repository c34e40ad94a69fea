/*
 * Builds small folder trees on disk, gives them a chosen owner, mode or link, and compares the
 * error code of the path check and the tree check with the expected one. The layout helpers and
 * lambdas return false when a step fails, which keeps a tree that could not be built apart from a
 * wrong verdict: an ordinary user's run passes over such a case, a root run fails on it. Each case
 * starts from a fresh temporary folder, so cases share nothing on disk.
 */
#include "platform/ProgramFolder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves as both user and group id. chown takes bare numbers, so no such account has to exist, but
// the test must run as a different user.
constexpr uid_t kOtherUser = 4242;

// The umask can clear bits from the mode given to mkdir: under 022 a wanted 0775 would become 0755
// and lose the group write bit a row is about. chmod sets the bits exactly. The parent must exist
// and the folder must not.
bool makeFolder(const QByteArray& path, mode_t mode = 0755)
{
    return ::mkdir(path.constData(), 0700) == 0 && ::chmod(path.constData(), mode) == 0;
}

bool makeFile(const QByteArray& path, mode_t mode = 0644)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1 && ::chmod(path.constData(), mode) == 0;
}

struct Row {
    const char* name;
    std::function<bool(const QByteArray&)> lay;  // lays out the folder; false when it cannot
    const char* relative;
    // A default error_code, value 0, means the path is accepted.
    std::error_code expected;
};

}  // namespace

// The rule for what is the program's own beside it, on real folders: each row lays out a folder
// standing for the program's, then judges one path below it.
class ProgramFolderTest : public QObject {
    Q_OBJECT

private slots:
    void judgesEachStepFromTheProgramsFolder()
    {
        const std::error_code ok;
        const auto refused = std::make_error_code(std::errc::permission_denied);
        const auto invalid = std::make_error_code(std::errc::invalid_argument);
        const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
        const auto plugins = [](const QByteArray& top) { return makeFolder(top + "/lib") && makeFolder(top + "/lib/plugins"); };
        // Write bits decide several rows: 0775 adds the group's (020), 0757 the others' (002).
        // With 01777 the sticky bit stops other users from renaming or deleting entries they do
        // not own, so the same tree passes there and is refused under 0777.
        const Row rows[] = {
            {"own folders", plugins, "lib/plugins", ok},
            {"missing", [](const QByteArray&) { return true; }, "lib", missing},
            {"climbs out", plugins, "lib/../..", invalid},
            {"absolute", plugins, "/usr/lib", invalid},
            {"a link on the way",
             [](const QByteArray& top) {
                 // The target is relative to the link's own folder, so lib leads to real beside
                 // it. Nothing leaves the tree; the link alone is the reason for refusal.
                 return makeFolder(top + "/real") && makeFolder(top + "/real/plugins")
                     && ::symlink("real", (top + "/lib").constData()) == 0;
             },
             "lib/plugins", refused},
            {"another user's",
             [&](const QByteArray& top) { return plugins(top) && ::chown((top + "/lib").constData(), kOtherUser, kOtherUser) == 0; },
             "lib/plugins", refused},
            {"writable by its group", [](const QByteArray& top) { return makeFolder(top + "/lib", 0775); }, "lib", refused},
            {"writable by others, one down",
             [](const QByteArray& top) { return makeFolder(top + "/lib") && makeFolder(top + "/lib/plugins", 0757); },
             "lib/plugins", refused},
            {"in a sticky folder open to all",
             [&](const QByteArray& top) { return ::chmod(top.constData(), 01777) == 0 && plugins(top); }, "lib/plugins", ok},
            {"in a folder open to all, not sticky",
             [&](const QByteArray& top) { return ::chmod(top.constData(), 0777) == 0 && plugins(top); }, "lib/plugins",
             refused},
            {"a file of another user's",
             [](const QByteArray& top) {
                 return makeFile(top + "/qt.conf") && ::chown((top + "/qt.conf").constData(), kOtherUser, kOtherUser) == 0;
             },
             "qt.conf", refused},
        };
        for (const Row& row : rows) {
            QTemporaryDir folder;
            const QByteArray top = QFile::encodeName(folder.path());
            // Must come before the layout, since the rows for folders open to all set a mode of
            // their own on the top.
            QVERIFY(::chmod(top.constData(), 0755) == 0);
            if (!row.lay(top)) {
                if (geteuid() != 0)
                    continue;  // giving files away needs root
                QFAIL(row.name);
            }
            // The row's name is added to both sides so that a mismatch shows which row it was.
            // Comparing messages also leaves the error category out of the comparison.
            QCOMPARE(platform::checkOwnPath(top, row.relative).message() + " (" + row.name + ")",
                     row.expected.message() + " (" + row.name + ")");
        }
    }

    // A plugin folder is loaded as code: one entry anywhere within that is not the program's own
    // refuses the whole folder.
    void judgesEverythingWithinAPluginFolder()
    {
        const auto refused = std::make_error_code(std::errc::permission_denied);
        // Each changes one thing about a good plugin file: its owner, its mode (0646 lets others
        // write), or its type, by putting a link in its place.
        const std::function<bool(const QByteArray&)> spoilers[] = {
            [](const QByteArray& file) { return ::chown(file.constData(), kOtherUser, kOtherUser) == 0; },
            [](const QByteArray& file) { return ::chmod(file.constData(), 0646) == 0; },
            [](const QByteArray& file) { return ::unlink(file.constData()) == 0 && ::symlink("/dev/null", file.constData()) == 0; },
        };
        for (const auto& spoil : spoilers) {
            QTemporaryDir folder;
            const QByteArray top = QFile::encodeName(folder.path());
            const QByteArray plugin = top + "/platforms/libplugin.so";
            QVERIFY(::chmod(top.constData(), 0755) == 0 && makeFolder(top + "/platforms") && makeFile(plugin, 0755));
            // The untouched tree has to pass first; otherwise the refusal below could have a cause
            // other than the spoiler.
            QCOMPARE(platform::checkOwnTree(top), std::error_code());
            if (!spoil(plugin)) {
                // Only a run without root may fail to spoil the file, as giving it away needs
                // root.
                QVERIFY(geteuid() != 0);
                continue;
            }
            // Compares the codes themselves, so the category must match too, unlike the message
            // comparison above.
            QCOMPARE(platform::checkOwnTree(top), refused);
        }
    }
};

QTEST_APPLESS_MAIN(ProgramFolderTest)
#include "tst_programfolder.moc"
