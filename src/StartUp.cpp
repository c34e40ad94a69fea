#include "StartUp.h"

#include "platform/ProgramFolder.h"

#include <QByteArray>
#include <QList>

#include <csignal>
#include <cstdio>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <vector>

namespace {

// The entries of the program's own library search path (DT_RPATH or DT_RUNPATH) that the loader
// takes relative to the program's folder, with "$ORIGIN" taken off: "lib" for "$ORIGIN/lib", ""
// for "$ORIGIN" itself.
QList<QByteArray> originSearchFolders()
{
    QList<QByteArray> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* found) {
            // The program is the first object listed.
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                if (object->dlpi_phdr[i].p_type != PT_DYNAMIC)
                    continue;
                const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object->dlpi_addr + object->dlpi_phdr[i].p_vaddr);
                ElfW(Addr) strings = 0;
                QList<ElfW(Xword)> offsets;
                for (; entry->d_tag != DT_NULL; ++entry) {
                    if (entry->d_tag == DT_STRTAB)
                        strings = entry->d_un.d_ptr;
                    else if (entry->d_tag == DT_RPATH || entry->d_tag == DT_RUNPATH)
                        offsets.append(entry->d_un.d_val);
                }
                // The loader has already moved the table's address by the load address; a table
                // left as written is still relative to it.
                if (strings && strings < object->dlpi_addr)
                    strings += object->dlpi_addr;
                for (const ElfW(Xword) offset : offsets)
                    static_cast<QList<QByteArray>*>(found)->append(reinterpret_cast<const char*>(strings + offset));
            }
            return 1;
        },
        &paths);

    QList<QByteArray> relative;
    for (const QByteArray& path : paths) {
        for (const QByteArray& entry : path.split(':')) {
            for (const char* origin : {"$ORIGIN", "${ORIGIN}"}) {
                if (entry == origin)
                    relative.append(QByteArray());
                else if (entry.startsWith(QByteArray(origin) + '/'))
                    relative.append(entry.mid(qsizetype(qstrlen(origin)) + 1));
            }
        }
    }
    return relative;
}

bool writableByOthers(const QByteArray& folder)
{
    struct stat status {};
    return ::stat(folder.constData(), &status) != 0 || (status.st_mode & (S_IWGRP | S_IWOTH));
}

volatile sig_atomic_t ending = 0;
volatile sig_atomic_t startUpLimited = 0;

void onDeadline(int)
{
    static const char unanswered[] = "corvatch: ended: the termination signal found the program unable to answer\n";
    static const char stuck[] =
        "corvatch: ended: the window could not be built in time (is a process, thread or memory limit too low?)\n";
    if (ending)
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, unanswered, sizeof unanswered - 1);
    else
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, stuck, sizeof stuck - 1);
    // The kernel gives up the one-instance marker with the process.
    ::_exit(0);
}

void catchDeadline()
{
    struct sigaction action {};
    action.sa_handler = onDeadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &action, nullptr);
}

}  // namespace

bool loaderFoldersAreOwn()
{
    const std::optional<QByteArray> folder = platform::programFolder();
    if (!folder)
        return true;
    for (const QByteArray& relative : originSearchFolders()) {
        const QByteArray path = relative.isEmpty() ? *folder : *folder + '/' + relative;
        bool own = !writableByOthers(*folder);
        if (!relative.isEmpty()) {
            // Missing, from a folder nobody else can add it to: the loader found nothing there,
            // and nothing can appear there later.
            const std::error_code failure = platform::checkOwnPath(*folder, relative);
            own = !failure || (failure == std::errc::no_such_file_or_directory && own);
        }
        if (own)
            continue;
        std::fprintf(stderr,
                     "corvatch: not started: the program loads libraries from %s, and others could put their own "
                     "there. Keep the program and its lib folder in a folder others cannot write to, with lib "
                     "belonging to you (or root), not a link, and writable by nobody else.\n",
                     path.constData());
        return false;
    }
    return true;
}

bool roomToStart(int threads, std::size_t bytes)
{
    // Each thread waits until the pipe's write end is closed, so all of them exist at once, and
    // the memory is had while they do.
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0)
        return false;
    std::vector<pthread_t> made;
    for (int i = 0; i < threads; ++i) {
        pthread_t thread;
        const auto wait = [](void* fd) -> void* {
            char byte;
            while (::read(*static_cast<int*>(fd), &byte, 1) < 0) {
            }
            return nullptr;
        };
        if (::pthread_create(&thread, nullptr, wait, &hold[0]) != 0)
            break;
        made.push_back(thread);
    }
    // Counted against both the address-space and the data limit, as the heap is; never touched.
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    const bool enough = int(made.size()) == threads && memory != MAP_FAILED;
    if (memory != MAP_FAILED)
        ::munmap(memory, bytes);
    ::close(hold[1]);
    for (const pthread_t thread : made)
        ::pthread_join(thread, nullptr);
    ::close(hold[0]);
    if (!enough)
        std::fprintf(stderr,
                     "corvatch: not started: the system refused the threads or the memory the window needs (a "
                     "process, thread or memory limit is too low)\n");
    return enough;
}

void endOnTermination()
{
    struct sigaction action {};
    action.sa_handler = [](int) { ::_exit(0); };
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

void limitStartUp(int seconds)
{
    catchDeadline();
    startUpLimited = 1;
    ::alarm(unsigned(seconds));
}

void startUpReached()
{
    if (startUpLimited && !ending)
        ::alarm(0);
    startUpLimited = 0;
}

void endWithin(unsigned seconds)
{
    if (ending)
        return;
    ending = 1;
    catchDeadline();
    ::alarm(seconds);
}
