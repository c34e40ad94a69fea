/*
 * Checks reading, editing and saving of INI files through ProfileFile. Each test puts a file on
 * disk or leaves it out, works through a ProfileFile, and compares the bytes found afterwards,
 * because comments, line breaks and order must survive an edit. Changes made with writeString()
 * are expected on disk after save(), which reports failure by throwing UserError.
 */
#include "FileSizeLimit.h"
#include "support/TestFiles.h"
#include "logic/UserError.h"
#include "platform/ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The file's lines that are not blank, in order, or a note that not every line ends with
// `lineBreak` (CR LF or LF).
QList<QByteArray> linesOf(QByteArray content, const QByteArray& lineBreak)
{
    const qsizetype breaks = content.count('\n');
    const qsizetype carriageReturns = content.count('\r');
    const bool crLf = lineBreak == "\r\n";
    // For CR LF the counts must agree and each LF must have its CR: "a\r\nb\n" has 2 LF but 1 CR,
    // and "\ra\n" has 1 of each but no pair, so both give the note. For LF a single CR is enough
    // to fail. Empty content fails too, as it has no final break.
    if (!content.endsWith('\n') || carriageReturns != (crLf ? breaks : 0) || (crLf && content.count("\r\n") != breaks))
        return {"<not every line ends with the expected break>"};
    QList<QByteArray> lines;
    // `content` is a copy, so stripping the CRs in place leaves the caller's bytes alone. The
    // empty piece that split() yields after the last LF is dropped with the blank lines.
    for (const QByteArray& line : content.replace('\r', "").split('\n'))
        if (!line.trimmed().isEmpty())
            lines << line;
    return lines;
}

}  // namespace

class ProfileFileTest : public QObject {
    Q_OBJECT

private slots:
    void readsWithoutRegardToCase_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");

        QTest::newRow("names as written") << "Form" << "Width" << "640";
        QTest::newRow("section and key in other cases") << "FORM" << "width" << "640";
        QTest::newRow("surrounding blanks are not part of the value") << "form" << "HEIGHT" << "480";
        QTest::newRow("the same key in another section") << "Other" << "Width" << "1";
        QTest::newRow("missing key gives the fallback") << "Form" << "Depth" << "fallback";
        QTest::newRow("missing section gives the fallback") << "Nowhere" << "Width" << "fallback";
    }

    void readsWithoutRegardToCase()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        const QString path = folder.filePath("corvatch.INI");
        // The blanks before the equals sign and around 480 are deliberate, and Width stands in
        // both sections, so a lookup that ignored the section would give a wrong value.
        writeDirectly(path, "[Form]\r\nWidth=640\r\nHeight =  480 \r\n[Other]\r\nWidth=1\r\n");

        const platform::ProfileFile profile(path);
        QCOMPARE(profile.readString(section.toStdString(), key.toStdString(), "fallback"), expected.toStdString());
    }

    void writingReplacesOneEntryAndKeepsTheRest()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("corvatch.INI");
        writeDirectly(path, "; written by hand\r\n"
                            "[Form]\r\n"
                            "; the window's width\r\n"
                            "Width=640\r\n"
                            "Height=480\r\n"
                            "\r\n"
                            "[Ports]\r\n"
                            "File=PORT.TXT\r\n"
                            "; last line\r\n");

        platform::ProfileFile profile(path);
        // The names differ in case from the file's, yet the expected line is "Width=800": the
        // entry is changed in place and keeps its spelling.
        profile.writeString("FORM", "WIDTH", "800");
        // A new section goes after the last entry but before the comment that ends the file, as
        // `expected` shows.
        profile.writeString("Extra", "Top", "10");
        profile.save();

        const QList<QByteArray> expected{"; written by hand", "[Form]", "; the window's width", "Width=800",
                                         "Height=480", "[Ports]", "File=PORT.TXT", "[Extra]", "Top=10",
                                         "; last line"};
        QCOMPARE(linesOf(contentOf(path), "\r\n"), expected);
        // A fresh object has to get the value from the saved file, not from what `profile` holds
        // in memory.
        QCOMPARE(platform::ProfileFile(path).readString("form", "width"), std::string("800"));
    }

    void aNewFileKeepsTheOrderOfWriting()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("corvatch.INI");

        // No file exists yet. That is not an error, and the new file gets CR LF breaks.
        platform::ProfileFile profile(path);
        profile.writeString("Form", "Width", "640");
        profile.writeString("Form", "Height", "480");
        profile.writeString("Form", "CBX1", "1");
        profile.save();

        const QList<QByteArray> expected{"[Form]", "Width=640", "Height=480", "CBX1=1"};
        QCOMPARE(linesOf(contentOf(path), "\r\n"), expected);
    }

    void anLfFileWithASignatureKeepsBoth()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("corvatch.INI");
        // The three bytes are the UTF-8 signature. They stand right before "[Form]", so a reader
        // that took them as part of the line would miss the section and add a second one.
        writeDirectly(path, "\xEF\xBB\xBF[Form]\nWidth=640\n");

        platform::ProfileFile profile(path);
        profile.writeString("Form", "Height", "480");
        profile.save();

        const QByteArray content = contentOf(path);
        QVERIFY(content.startsWith("\xEF\xBB\xBF[Form]\n"));
        const QList<QByteArray> expected{"\xEF\xBB\xBF[Form]", "Width=640", "Height=480"};
        QCOMPARE(linesOf(content, "\n"), expected);
    }

    void aFailedSaveThrowsAndLeavesTheFileWhole_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("the disk refuses to grow any file") << "file size limit";
        QTest::newRow("the folder does not exist") << "missing folder";
        QTest::newRow("the existing file cannot be read (it is a folder)") << "unreadable";
    }

    void aFailedSaveThrowsAndLeavesTheFileWhole()
    {
        QFETCH(QString, failure);
        QTemporaryDir folder;
        QString path = folder.filePath("corvatch.INI");
        const QByteArray oldContent = "[Form]\r\nWidth=640\r\n";
        if (failure == "missing folder")
            path = folder.filePath("missing/corvatch.INI");
        else if (failure == "unreadable")
            QVERIFY(QDir(folder.path()).mkdir("corvatch.INI"));
        else
            writeDirectly(path, oldContent);

        // Outside the try block on purpose: even with an unreadable or missing file, neither the
        // constructor nor writeString() may throw, and the failure comes out of save().
        platform::ProfileFile profile(path);
        profile.writeString("Form", "Width", "800");
        QString message;
        try {
            // RLIM_INFINITY means no limit, so in the other two cases only the path itself can
            // make the save fail.
            FileSizeLimit nothingGrows(failure == "file size limit" ? 0 : RLIM_INFINITY);
            profile.save();
        } catch (const UserError& error) {
            message = QString::fromUtf8(error.what());
        }

        // `message` stays empty if nothing is thrown, so this also catches a save that fails
        // silently. The text begins with the full path.
        QCOMPARE(message, path + QStringLiteral(" に書き込めません"));
        if (failure == "file size limit")
            QCOMPARE(contentOf(path), oldContent);
        else if (failure == "unreadable")
            QVERIFY(QFileInfo(path).isDir());
        // Hidden files are listed so that a leftover temporary file with a leading dot is noticed.
        // Folders are not, which is why the unreadable case expects an empty list.
        const QStringList leftInFolder = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(leftInFolder, failure == "file size limit" ? QStringList{"corvatch.INI"} : QStringList{});
    }
};

QTEST_GUILESS_MAIN(ProfileFileTest)
#include "tst_profilefile.moc"
