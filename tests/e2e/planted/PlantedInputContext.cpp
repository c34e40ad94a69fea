// An input-context plugin with the key the X11 platform always asks for.
#include "PlantedMark.h"

#include <QObject>
#include <QtPlugin>

class PlantedInputContext : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPlatformInputContextFactoryInterface.5.1" FILE "compose.json")
};

#include "PlantedInputContext.moc"
