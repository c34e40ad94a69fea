#include "WindowLook.h"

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

QIcon programIcon()
{
    loadPictures();
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    return icon;
}
