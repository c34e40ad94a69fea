#pragma once

// The real corvatch binary, copied into a folder of the test's own and run there on the offscreen
// platform with ProgramDriver loaded into it: the test reads what its windows show and acts on
// them through the driver's command pipe.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "support/TestFiles.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>


// Copies the program into `folder` as "corvatch"; its settings files then live beside it there.
inline QString installProgram(const QString& folder)
{
    const QString copy = folder + QStringLiteral("/corvatch");
    std::filesystem::copy_file(CORVATCH_BINARY, copy.toStdString());
    std::filesystem::permissions(copy.toStdString(), std::filesystem::perms::owner_all);
    return copy;
}

// The driver as a copy every user can read, in a folder of this test's own. The program may run as
// another user (nobody), who could not open the build's copy when the build lies in a private
// home (/root is 0700): the loader would start the program without it. The loader also splits
// LD_PRELOAD at spaces, which a build folder's path may hold.
inline const std::string& readableDriver()
{
    static const std::string path = [] {
        static QTemporaryDir folder(QStringLiteral("/tmp/corvatch-driver-XXXXXX"));
        const QString copy = folder.path() + u'/' + QFileInfo(QStringLiteral(CORVATCH_DRIVER)).fileName();
        if (!folder.isValid() || !QFile::copy(QStringLiteral(CORVATCH_DRIVER), copy)
            || !QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                         | QFile::ReadGroup | QFile::ExeGroup
                                                         | QFile::ReadOther | QFile::ExeOther)
            || !QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                | QFile::ReadOther))
            qFatal("cannot copy the driver to %s", qPrintable(copy));
        return copy.toStdString();
    }();
    return path;
}

struct ProgramOptions {
    QStringList environment;  // extra NAME=value entries
    QStringList wrapper;      // a command that ends by exec'ing its last argument, the program
    int startBarrier = -1;    // when set, the child reads one byte from this pipe before exec
    QString errorLog = {};    // when set, the program's standard error goes to this file
};

class RunningProgram {
public:
    RunningProgram(const QString& executable, const ProgramOptions& options = {})
    {
        // A program that has died fails the test through its reports; a command sent to it
        // must not end the test with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        int commands[2];
        int reports[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0)
            qFatal("pipe: %s", strerror(errno));

        std::vector<std::string> arguments;
        for (const QString& word : options.wrapper)
            arguments.push_back(word.toStdString());
        arguments.push_back(executable.toStdString());
        std::map<std::string, std::string> variables = baseEnvironment();
        for (const QString& entry : options.environment)
            variables[entry.section(u'=', 0, 0).toStdString()] = entry.section(u'=', 1).toStdString();
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables)
            environment.push_back(name + '=' + value);

        const std::string errorLog = options.errorLog.toStdString();
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            qFatal("fork: %s", strerror(errno));
        if (pid_ == 0) {
            // A test that dies must not leave its program behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(commands[0], 3);
            dup2(reports[1], 4);
            if (!errorLog.empty()) {
                const int log = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (log >= 0)
                    dup2(log, 2);
            }
            if (options.startBarrier >= 0) {
                char byte;
                while (read(options.startBarrier, &byte, 1) < 0 && errno == EINTR) {
                }
            }
            std::vector<char*> argv;
            for (auto& word : arguments)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& entry : environment)
                envp.push_back(entry.data());
            envp.push_back(nullptr);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(commands[0]);
        close(reports[1]);
        commandFd_ = commands[1];
        reportFd_ = reports[0];
    }

    ~RunningProgram()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(commandFd_);
        close(reportFd_);
    }

    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }

    void send(const QByteArray& command)
    {
        const QByteArray line = command + '\n';
        if (write(commandFd_, line.constData(), std::size_t(line.size())) != line.size())
            qWarning("command not sent: %s", command.constData());
    }

    // The next report line, or nothing when none came in time (or the program has gone).
    std::optional<QByteArray> nextReport(int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            if (const qsizetype end = buffer_.indexOf('\n'); end >= 0) {
                QByteArray line = buffer_.left(end);
                buffer_.remove(0, end + 1);
                seen_.append(line);
                return line;
            }
            pollfd wanted{reportFd_, POLLIN, 0};
            const int ready = poll(&wanted, 1, int(deadline.remainingTime()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;
            char chunk[65536];
            const ssize_t count = read(reportFd_, chunk, sizeof chunk);
            if (count <= 0)
                return std::nullopt;
            buffer_.append(chunk, count);
        }
    }

    // Reads reports until one starts with `prefix`; nothing when none came in time.
    std::optional<QByteArray> awaitReport(const QByteArray& prefix, int timeoutMs = 20000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (auto line = nextReport(int(deadline.remainingTime()))) {
            if (line->startsWith(prefix))
                return line;
        }
        return std::nullopt;
    }

    // The program's answer to "state": the status line and the grid's connection rows.
    struct State {
        QByteArray status;
        QList<QByteArray> rows;
    };
    std::optional<State> state()
    {
        send("state");
        auto line = awaitReport("state ");
        if (!line)
            return std::nullopt;
        State state{*line, {}};
        while (auto row = nextReport(20000)) {
            if (*row == "end")
                return state;
            state.rows.append(*row);
        }
        return std::nullopt;
    }

    // Presses Survey and waits until the survey has finished (Survey enabled again).
    std::optional<State> survey(int timeoutMs = 30000)
    {
        send("click Button1");
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            auto current = state();
            if (!current)
                return std::nullopt;
            if (current->status.contains(" button1=1 "))
                return current;
            QTest::qSleep(20);
        }
        return std::nullopt;
    }

    // The exit status (as waitpid gives it) once the process has ended within the time.
    std::optional<int> waitForExit(int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!status_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                status_ = status;
            else if (deadline.hasExpired())
                return std::nullopt;
            else
                QTest::qSleep(5);
        }
        return status_;
    }

    // True once the process has stopped itself (SIGSTOP).
    bool waitForStop(int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_) {
                if (WIFSTOPPED(status))
                    return true;
                status_ = status;
                return false;
            }
            QTest::qSleep(5);
        }
        return false;
    }

    void killNow()
    {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
    }

    // Everything reported so far, for failure messages.
    QByteArray transcript() const { return seen_.join('\n'); }

private:
    static std::map<std::string, std::string> baseEnvironment()
    {
        std::map<std::string, std::string> environment;
        for (const char* name : {"PATH", "HOME", "XDG_RUNTIME_DIR", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                 "TSAN_OPTIONS"}) {
            if (const char* value = getenv(name))
                environment[name] = value;
        }
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment["LANG"] = "C.UTF-8";
        environment["LD_PRELOAD"] = readableDriver();
        environment["CORVATCH_DRIVER_FDS"] = "3,4";
        // The driver is not built with the sanitizer the program may carry, so it loads first.
        std::string asan = "verify_asan_link_order=0";
        if (const char* value = getenv("ASAN_OPTIONS"))
            asan += std::string(":") + value;
        environment["ASAN_OPTIONS"] = asan;
        return environment;
    }

    pid_t pid_ = -1;
    int commandFd_ = -1;
    int reportFd_ = -1;
    QByteArray buffer_;
    QList<QByteArray> seen_;
    std::optional<int> status_;
};

inline bool exitedCleanly(std::optional<int> status)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}
