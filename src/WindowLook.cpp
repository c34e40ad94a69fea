#include "WindowLook.h"

#include <QCoreApplication>
#include <QDir>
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
    const QDir folder(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    const QStringList files = folder.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files);
    for (const QString& file : files)
        QFontDatabase::addApplicationFont(folder.filePath(file));
}

QIcon programIcon()
{
    loadPictures();
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    return icon;
}
