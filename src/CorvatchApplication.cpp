#include "CorvatchApplication.h"

#include "ExceptionDisplay.h"
#include "StartUp.h"
#include "WindowLook.h"
#include "platform/ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QSemaphore>
#include <QSessionManager>
#include <QSettings>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0] is written by the signal handler, [1] read by the loop. The pair lives as long as the
// process, so a signal that comes while the application object is being torn down still writes
// into it, never into a descriptor that has since been given to something else.
int signalSocket[2] = {-1, -1};

void onTerminationSignal(int)
{
    // Never blocks: when the socket is full, a wake-up is already waiting to be read.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalSocket[0], &byte, 1);
    // The loop may never read it: the main thread can be stuck in Qt waiting for a thread the
    // system refused. The process then ends all the same.
    endWithin(5);
    errno = savedErrno;
}

bool openSignalSocket()
{
    return signalSocket[0] >= 0
        || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSocket) == 0;
}

// Qt's raster painting splits a large fill over the global thread pool and waits for every part.
// A part given to a thread the system refused to make (a process or memory limit) never runs, and
// the window would wait for it for good. So the pool gets its one thread now, while a thread can
// be had, and keeps it: the pool never makes another, and its idle thread never ends. Painting
// then never waits on a thread still to be made; the parts of a fill run one after another.
void keepOneLastingPoolThread()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    pool->setMaxThreadCount(1);
    auto started = std::make_shared<QSemaphore>();
    pool->start([started] { started->release(); });
    if (!started->tryAcquire(1, 5000))
        qWarning("no thread for painting: large fills may wait");
}

void warnRefused(const QByteArray& path, const std::error_code& failure)
{
    qWarning("%s is not the program's own (%s): it must belong to you, root or the program's owner, be no "
             "link, and be writable by nobody else; not used",
             path.constData(), failure.message().c_str());
}

// Where Qt's plugins come from: the archive's lib/plugins, named by the qt.conf beside the
// program (only when both are the program's own), else the plugin folder of the Qt the program
// was built against.
QStringList pluginFolders()
{
    const QStringList system{QLibraryInfo::path(QLibraryInfo::PluginsPath)};
    const std::optional<QByteArray> folder = platform::programFolder();
    if (!folder)
        return system;
    const QByteArray conf = *folder + "/qt.conf";
    if (const std::error_code failure = platform::checkOwnEntry(conf)) {
        if (failure != std::errc::no_such_file_or_directory)
            warnRefused(conf, failure);
        return system;
    }
    // As Qt takes them: the prefix relative to the program's folder, the plugins to the prefix.
    const QSettings settings(QFile::decodeName(conf), QSettings::IniFormat);
    const QString prefix = settings.value(QStringLiteral("Paths/Prefix"), QStringLiteral(".")).toString();
    const QString plugins = settings.value(QStringLiteral("Paths/Plugins"), QStringLiteral("plugins")).toString();
    const QByteArray relative = QFile::encodeName(QDir::cleanPath(prefix + QLatin1Char('/') + plugins));
    std::error_code failure = platform::checkOwnPath(*folder, relative);
    if (!failure)
        failure = platform::checkOwnTree(*folder + '/' + relative);
    if (failure) {
        warnRefused(*folder + '/' + relative, failure);
        return system;
    }
    return {QFile::decodeName(*folder + '/' + relative)};
}

// Qt puts the program's own folder among its plugin folders as the application object is made,
// and loads the platform plugin, its theme and input methods from them before the object is
// done. Folders set beforehand are kept, but the program's folder is added all the same: Qt
// removes only folders it had itself listed before the object existed. So the program's folder
// is listed once first (through QT_PLUGIN_PATH, read at that moment only), then the folders are
// set: the application object takes the program's folder out as one of those dropped. The
// folders set are kept in ownPluginFolders, for the application object to check.
QStringList ownPluginFolders;
int& loadOnlyOwnPlugins(int& argc)
{
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    const QStringList folders = ownPluginFolders = pluginFolders();
    if (const std::optional<QByteArray> folder = platform::programFolder()) {
        qputenv("QT_PLUGIN_PATH", QFile::encodeName(QDir(QFile::decodeName(*folder)).canonicalPath()));
        QCoreApplication::libraryPaths();
        qunsetenv("QT_PLUGIN_PATH");
    }
    QCoreApplication::setLibraryPaths(folders);
    return argc;
}

}  // namespace

CorvatchApplication::CorvatchApplication(int& argc, char** argv) : QApplication(loadOnlyOwnPlugins(argc), argv)
{
    const QStringList folders = ownPluginFolders;
    if (libraryPaths() != folders) {
        // Qt listed more than was set: plugins it loaded while the application object was made
        // came from there. Whatever is loaded from now on does not.
        qWarning() << "Qt's plugin folders were" << libraryPaths() << "rather than" << folders;
        setLibraryPaths(folders);
    }
    // Start-up is over as the first event loop runs: the main window's or a box's.
    QTimer::singleShot(0, this, [] { startUpReached(); });
    loadFontsBesideProgram();
    keepOneLastingPoolThread();
    connect(this, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { emit sessionEnding(); });
}

CorvatchApplication::~CorvatchApplication() = default;

bool CorvatchApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        showException(error);
    }
    return false;
}

void CorvatchApplication::registerUnixSignals()
{
    if (signalNotifier_ || !openSignalSocket())
        return;
    signalNotifier_ = new QSocketNotifier(signalSocket[1], QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, &CorvatchApplication::endSessionBySignal);

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        sigaction(signal, &action, nullptr);
}

int CorvatchApplication::run()
{
    if (sessionEnded_)
        return 0;
    inMessageLoop_ = true;
    exec();
    inMessageLoop_ = false;
    return 0;
}

void CorvatchApplication::endSessionBySignal()
{
    // A flood of signals is one request: take every wake-up waiting.
    char drained[256];
    while (::read(signalSocket[1], drained, sizeof drained) > 0) {
    }
    if (sessionEnded_)
        return;
    sessionEnded_ = true;
    emit sessionEnding();
    // Not quit(): that asks the windows to close, and a window may refuse (a close that cannot
    // save keeps it open). Ending the loops ends modal boxes too, a box the close showed among
    // them; before the message loop runs, there are only such boxes to end.
    if (inMessageLoop_)
        QCoreApplication::exit(0);
    else
        thread()->exit(0);
}
