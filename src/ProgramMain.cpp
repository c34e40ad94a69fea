#include "ProgramMain.h"

#include "CorvatchApplication.h"
#include "ExceptionDisplay.h"
#include "FramePlacement.h"
#include "StartUp.h"
#include "Unit1.h"
#include "Unit2.h"
#include "logic/UiTexts.h"
#include "platform/ExecutablePath.h"
#include "platform/InstanceLock.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QThread>

#include <cstdlib>
#include <malloc.h>

namespace {

// The caption a program shows before it has a title of its own: its file name up to the first
// ".", every letter after the first in lower case.
QString defaultTitle()
{
    const QString path = QFile::decodeName(platform::executablePath().value_or(QByteArray()));
    const QString name = QFileInfo(path).fileName().section(QLatin1Char('.'), 0, 0);
    return name.left(1) + name.mid(1).toLower();
}

void showAlreadyRunning(int& argc, char** argv)
{
    CorvatchApplication app(argc, argv);
    app.registerUnixSignals();
    QMessageBox box(QMessageBox::NoIcon, defaultTitle(), QString::fromStdString(UiTexts::alreadyRunningText()),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("AlreadyRunningBox"));
    box.adjustSize();
    centreFrame(&box, [] { return QGuiApplication::primaryScreen()->availableGeometry(); });
    box.exec();
}

// A native Wayland window cannot stay on top or be centred by the program; under a Wayland
// session that also offers an X server, take XWayland unless the user chose a platform.
void preferXWayland()
{
    const bool waylandSession = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qgetenv("XDG_SESSION_TYPE") == "wayland";
    if (waylandSession && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

// The session is ending: the settings are saved as a close would save them, but a failure is
// neither shown nor allowed to hold the end up.
void saveOnSessionEnd(CorvatchApplication& app, TForm1& form)
{
    QObject::connect(&app, &CorvatchApplication::sessionEnding, &form, [&form] {
        try {
            form.saveSettings();
        } catch (const std::exception&) {
        }
    });
}

}  // namespace

int corvatchMain(int argc, char** argv)
{
    // The program takes no arguments: Qt is given the program's name alone, so its own options
    // (-reverse, -stylesheet, ...) change nothing.
    int qtArgc = 1;
    char unnamed[] = "corvatch";
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : unnamed, nullptr};
    endOnTermination();
    // Each thread that allocates would otherwise get a heap of its own, with 64 MB of address
    // space set aside for it: two thirds of the program's address space, for a few megabytes of
    // heap, and under an address-space limit Qt's painting then ran out and crashed. The
    // program's threads allocate little; one heap serves them.
    mallopt(M_ARENA_MAX, 1);
    // Generous for a loaded machine: what it guards against is a wait without end.
    limitStartUp(30);
    // Qt's X11 event reader, its D-Bus thread and the painting thread, and several times the
    // few megabytes of heap the window takes beyond them. The survey's own thread may be refused
    // later, and the window says so.
    if (!roomToStart(3, 32 * 1024 * 1024))
        return 0;
    preferXWayland();
    platform::InstanceLock instance(QStringLiteral("crvh"));
    if (!instance.tryAcquire()) {
        showAlreadyRunning(qtArgc, qtArgv);
        return 0;
    }

    {
        CorvatchApplication app(qtArgc, qtArgv);
        app.setQuitOnLastWindowClosed(true);
        app.registerUnixSignals();
        try {
            TForm1 form;
            TAboutBox about(&form);
            AboutBox = &about;
            saveOnSessionEnd(app, form);

            centreFrame(&form, [&form] { return form.screen()->availableGeometry(); });
            form.show();
            app.run();
        } catch (const std::exception& error) {
            showException(error);
        }
        AboutBox = nullptr;

        // A survey stuck in a name lookup cannot be stopped; give it a moment, then leave without
        // waiting for the resolver. A worker that ends is deleted by this thread's event loop.
        for (int waited = 0; TGetThread::anyLeft() && waited < 500; waited += 10) {
            QCoreApplication::processEvents();
            if (TGetThread::anyLeft())
                QThread::msleep(10);
        }
        if (TGetThread::anyLeft()) {
            instance.release();
            std::_Exit(0);
        }
    }
    instance.release();
    return 0;
}
