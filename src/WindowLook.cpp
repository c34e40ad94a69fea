#include "WindowLook.h"

#include "platform/ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QStringList>

// Q_INIT_RESOURCE declares a function at namespace scope, so it cannot be called from inside one.
static void registerPictures()
{
    Q_INIT_RESOURCE(resources);
}

void loadPictures()
{
    static const bool registered = (registerPictures(), true);
    (void)registered;
}

QFont windowFont()
{
    QFont font;
    // IPAPGothic has the metrics of the Windows Japanese Gothic the layout was drawn with.
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"),
                      QStringLiteral("IPAGothic")});
    font.setPixelSize(12);
    return font;
}

void loadFontsBesideProgram()
{
    const QStringList families = windowFont().families();
    for (const QString& family : families) {
        if (QFontDatabase::hasFamily(family))
            return;
    }
    // Fonts are parsed by the same code for every program of the user: only the program's own.
    const std::optional<QByteArray> program = platform::programFolder();
    if (!program)
        return;
    const QByteArray fonts = *program + "/fonts";
    if (const std::error_code failure = platform::checkOwnEntry(fonts)) {
        if (failure != std::errc::no_such_file_or_directory)
            qWarning("%s is not the program's own (%s): its fonts are not loaded", fonts.constData(),
                     failure.message().c_str());
        return;
    }
    const QDir folder(QFile::decodeName(fonts));
    const QStringList files = folder.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files);
    for (const QString& file : files) {
        const QByteArray path = QFile::encodeName(folder.filePath(file));
        if (const std::error_code failure = platform::checkOwnEntry(path))
            qWarning("%s is not the program's own (%s): not loaded", path.constData(), failure.message().c_str());
        else
            QFontDatabase::addApplicationFont(folder.filePath(file));
    }
}

QIcon programIcon()
{
    loadPictures();
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    return icon;
}
