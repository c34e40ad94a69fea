#include "CorvatchApplication.h"

#include "ExceptionDisplay.h"
#include "WindowLook.h"

#include <QSemaphore>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>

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

}  // namespace

CorvatchApplication::CorvatchApplication(int& argc, char** argv) : QApplication(argc, argv)
{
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
