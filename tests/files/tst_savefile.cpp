/*
 * Checks that saveFileAtomically() either replaces a file completely or returns false and changes
 * nothing. Each test works in its own temporary folder and looks at the content afterwards; two of
 * them also list the folder, hidden files included, since a temporary file left there would be a
 * fault as well.
 */
#include "FileSizeLimit.h"
#include "support/TestFiles.h"
#include "platform/SaveFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class SaveFileTest : public QObject {
    Q_OBJECT

private slots:
    void replacesTheContentAndKeepsThePermissions()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("PORT.TXT");
        writeDirectly(path, "180\r\n1443\r\n18080\r\n");
        // 0640 is neither the usual 0644 of a new file nor the 0600 common for temporary ones, so
        // finding it after the save shows that the old mode was carried over.
        QCOMPARE(chmod(QFile::encodeName(path).constData(), 0640), 0);

        QVERIFY(platform::saveFileAtomically(path, "122\r\n"));

        QCOMPARE(contentOf(path), QByteArray("122\r\n"));
        struct stat status {};
        QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
        // The mask removes the file type bits, which st_mode holds beside the permissions.
        QCOMPARE(status.st_mode & 07777, mode_t(0640));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"PORT.TXT"});
    }

    void createsAMissingFile()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("new.INI");
        QVERIFY(platform::saveFileAtomically(path, "[Form]\r\n"));
        QCOMPARE(contentOf(path), QByteArray("[Form]\r\n"));
    }

    void failureLeavesTheOldFileWhole_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("the disk refuses to grow any file") << "file size limit";
        QTest::newRow("the target is a folder") << "folder";
        QTest::newRow("the folder does not exist") << "missing folder";
    }

    void failureLeavesTheOldFileWhole()
    {
        QFETCH(QString, failure);
        QTemporaryDir folder;
        const QString oldFile = folder.filePath("PORT.TXT");
        const QByteArray oldContent = "180\r\n1443\r\n";
        writeDirectly(oldFile, oldContent);

        bool saved = true;
        if (failure == "file size limit") {
            FileSizeLimit nothingGrows(0);
            saved = platform::saveFileAtomically(oldFile, "122\r\n");
        } else if (failure == "folder") {
            QVERIFY(QDir(folder.path()).mkdir("sub"));
            // A folder cannot be replaced by a file, so the save has to fail at its target and
            // leave the folder standing.
            saved = platform::saveFileAtomically(folder.filePath("sub"), "122\r\n");
            QVERIFY(QFileInfo(folder.filePath("sub")).isDir());
        } else {
            saved = platform::saveFileAtomically(folder.filePath("missing/PORT.TXT"), "122\r\n");
        }

        QVERIFY(!saved);
        // Only the size limit case aims at this file; in the other two it is a bystander that must
        // stay untouched.
        QCOMPARE(contentOf(oldFile), oldContent);
        // No half-written temporary file is left behind.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"PORT.TXT"});
    }
};

QTEST_GUILESS_MAIN(SaveFileTest)
#include "tst_savefile.moc"
