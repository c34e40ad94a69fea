// Loaded into the real program with LD_PRELOAD by the fault tests. It acts as the user would
// (presses buttons, answers message boxes, closes the window) on the program's own widgets, tells
// the test what the windows show, and injects the faults a test asks for. The program itself
// knows nothing of it.
//
// Environment (read by this library alone):
//   CORVATCH_DRIVER_FDS=<in>,<out>   commands are read from <in>, reports written to <out>
//   CORVATCH_DRIVER_STOP_AT_RENAME=n the n-th rename stops the process (SIGSTOP) just before it
//                                    happens, after "renaming <from> <to>" has been reported
//   CORVATCH_DRIVER_DENY_NETLINK=1   a seccomp filter makes socket(AF_NETLINK, ...) fail (EACCES)
//   CORVATCH_DRIVER_REPORT_RENAMES=1 every rename is reported: "renaming <from> <to>"
//   CORVATCH_DRIVER_HANG_AT_START=1  once "started" is reported, the main thread waits for good
//                                    inside the application object's constructor, as it would
//                                    on a thread the system never made
//
// Reports, one per line: "shown <objectName>\t<caption>\t<text>" when a window appears (text is
// the message of a message box), "hidden <objectName>", and the answers to commands.
// Commands: "click <objectName>", "type <objectName> <text>" (sets a line edit's text), "paste
// <objectName> <percent-encoded text>" (puts the text on the clipboard and presses Ctrl+V in the
// line edit; answered by "pasted <the field's text, percent-encoded>"), "ok" (the OK button of the modal box), "close" (the main window, as its title bar's
// close button does), "state" (answered by "state panel1=<text> button1=<0|1> controls=<six 0|1>
// rows=<n> size=<w>x<h>", then one "row ..." line per grid row, then "end"; the controls are
// RadioButton1, RadioButton2, CheckListBox1, Edit1, Button3 and Button4, 1 when enabled), "ports"
// (answered by "ports <count>"), "hang" (answered by "hanging"; the main thread then waits for
// good, as it would on a thread the system never made, whatever signals come).

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

int inFd = -1;
int outFd = -1;

void report(const QByteArray& line)
{
    if (outFd < 0)
        return;
    QByteArray bytes = line;
    bytes.replace('\n', "\\n");
    bytes += '\n';
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(outFd, data, std::size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}

QWidget* widgetNamed(const QString& name)
{
    // The main window first: the About box has an Edit1 of its own, and the order of the
    // top-level windows is not fixed.
    QList<QWidget*> tops = QApplication::topLevelWidgets();
    std::stable_partition(tops.begin(), tops.end(), [](QWidget* top) { return top->objectName() == "Form1"; });
    for (QWidget* top : tops) {
        if (top->objectName() == name)
            return top;
        if (auto* found = top->findChild<QWidget*>(name))
            return found;
    }
    return nullptr;
}

QString describe(QWidget* window)
{
    if (auto* box = qobject_cast<QMessageBox*>(window))
        return box->text();
    return {};
}

class Driver : public QObject {
public:
    explicit Driver(QObject* parent) : QObject(parent)
    {
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, &Driver::watchWindows);
        poll->start(10);
        if (inFd >= 0) {
            auto* notifier = new QSocketNotifier(inFd, QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, &Driver::readCommands);
        }
    }

private:
    void watchWindows()
    {
        std::map<QWidget*, QString> visible;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->isVisible() && !top->objectName().isEmpty())
                visible.emplace(top, top->objectName());
        }
        for (const auto& [window, name] : visible) {
            if (!shown_.contains(window))
                report("shown " + name.toUtf8() + '\t' + window->windowTitle().toUtf8() + '\t'
                       + describe(window).toUtf8());
        }
        for (const auto& [window, name] : shown_) {
            if (!visible.contains(window))
                report("hidden " + name.toUtf8());
        }
        shown_ = std::move(visible);
    }

    void readCommands()
    {
        char chunk[4096];
        const ssize_t count = ::read(inFd, chunk, sizeof chunk);
        if (count > 0)
            pending_.append(chunk, count);
        // A command may open a modal box whose own loop reads the next commands; each line is
        // taken off the queue before it runs.
        for (qsizetype end; (end = pending_.indexOf('\n')) >= 0;) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 1);
            run(line);
        }
    }

    void run(const QByteArray& line)
    {
        watchWindows();  // a window that has just appeared is reported before any answer
        if (line.startsWith("click ")) {
            auto* button = qobject_cast<QAbstractButton*>(widgetNamed(QString::fromUtf8(line.mid(6))));
            report(button ? "clicked" : "no such button");
            if (button)
                button->click();
        } else if (line.startsWith("type ")) {
            const QByteArray rest = line.mid(5);
            const qsizetype space = rest.indexOf(' ');
            auto* edit = qobject_cast<QLineEdit*>(widgetNamed(QString::fromUtf8(rest.left(space))));
            report(edit ? "typed" : "no such field");
            if (edit)
                edit->setText(QString::fromUtf8(rest.mid(space + 1)));
        } else if (line.startsWith("paste ")) {
            const QByteArray rest = line.mid(6);
            const qsizetype space = rest.indexOf(' ');
            auto* edit = qobject_cast<QLineEdit*>(widgetNamed(QString::fromUtf8(rest.left(space))));
            if (!edit) {
                report("no such field");
                return;
            }
            QGuiApplication::clipboard()->setText(QString::fromUtf8(QByteArray::fromPercentEncoding(rest.mid(space + 1))));
            QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
            QApplication::sendEvent(edit, &press);
            report("pasted " + edit->text().toUtf8().toPercentEncoding());
        } else if (line == "ok") {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            report(box ? "answered" : "no box");
            if (box)
                box->button(QMessageBox::Ok)->click();
        } else if (line == "close") {
            QPointer<QWidget> form = widgetNamed(QStringLiteral("Form1"));
            report(form ? "closing" : "no window");
            if (form)
                form->close();
        } else if (line == "state") {
            reportState();
        } else if (line == "ports") {
            auto* list = qobject_cast<QListView*>(widgetNamed(QStringLiteral("CheckListBox1")));
            report("ports " + QByteArray::number(list && list->model() ? list->model()->rowCount() : -1));
        } else if (line == "hang") {
            report("hanging");
            for (;;)
                pause();
        } else {
            report("unknown command");
        }
    }

    void reportState()
    {
        auto* panel = qobject_cast<QLabel*>(widgetNamed(QStringLiteral("StatusPanel1")));
        auto* button = widgetNamed(QStringLiteral("Button1"));
        auto* grid = qobject_cast<QTableView*>(widgetNamed(QStringLiteral("StringGrid1")));
        const QAbstractItemModel* model = grid ? grid->model() : nullptr;
        const int rows = model ? model->rowCount() : 0;
        QWidget* form = widgetNamed(QStringLiteral("Form1"));
        // The outer size, frame included: the size the settings file stores.
        const QSize size = form ? form->frameGeometry().size() : QSize();
        QByteArray controls;
        for (const char* name : {"RadioButton1", "RadioButton2", "CheckListBox1", "Edit1", "Button3", "Button4"}) {
            QWidget* control = widgetNamed(QString::fromLatin1(name));
            controls += control && control->isEnabled() ? '1' : '0';
        }
        report("state panel1=" + (panel ? panel->text().toUtf8() : QByteArray()) + " button1="
               + (button && button->isEnabled() ? "1" : "0") + " controls=" + controls
               + " rows=" + QByteArray::number(rows)
               + " size=" + QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height()));
        for (int row = 1; row < rows; ++row) {
            QByteArray text = "row";
            for (int column = 0; column < model->columnCount(); ++column)
                text += '\t' + model->index(row, column).data().toString().toUtf8();
            report(text);
        }
        report("end");
    }

    std::map<QWidget*, QString> shown_;
    QByteArray pending_;
};

void startDriver()
{
    // A QApplication, not a bare QCoreApplication, is the program's; a second one (after the
    // already-running box) gets a driver of its own.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    new Driver(QCoreApplication::instance());  // ends with the application object
    report("started");
    if (std::getenv("CORVATCH_DRIVER_HANG_AT_START")) {
        for (;;)
            pause();
    }
}

// Runs in every QCoreApplication constructor, once the library is loaded.
Q_COREAPP_STARTUP_FUNCTION(startDriver)

void denyNetlinkSockets()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("driver: seccomp");
        std::_Exit(99);
    }
}

__attribute__((constructor)) void setUpDriver()
{
    if (const char* fds = std::getenv("CORVATCH_DRIVER_FDS"))
        std::sscanf(fds, "%d,%d", &inFd, &outFd);
    if (std::getenv("CORVATCH_DRIVER_DENY_NETLINK"))
        denyNetlinkSockets();
}

std::atomic<int> renamesSeen{0};

// Stops the process just before the rename the test asked for, so the test can kill it there:
// the new content is written to its temporary file, and the target not yet replaced.
void maybeStopBefore(const char* from, const char* to)
{
    const char* stopAt = std::getenv("CORVATCH_DRIVER_STOP_AT_RENAME");
    const bool stop = stopAt && ++renamesSeen == std::atoi(stopAt);
    if (stop || std::getenv("CORVATCH_DRIVER_REPORT_RENAMES"))
        report(QByteArray("renaming ") + from + '\t' + to);
    if (stop)
        ::raise(SIGSTOP);
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to)
{
    maybeStopBefore(from, to);
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    maybeStopBefore(from, to);
    using Renameat = int (*)(int, const char*, int, const char*);
    static const auto real = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    maybeStopBefore(from, to);
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
    static const auto real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
    return real(fromDir, from, toDir, to, flags);
}

}  // extern "C"
