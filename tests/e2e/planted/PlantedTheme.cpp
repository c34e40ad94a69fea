// A platform-theme plugin with the key Qt asks for on a GNOME desktop.
#include "PlantedMark.h"

#include <QObject>
#include <QtPlugin>

class PlantedTheme : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE "gtk3.json")
};

#include "PlantedTheme.moc"
