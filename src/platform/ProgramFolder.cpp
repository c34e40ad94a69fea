#include "platform/ProgramFolder.h"

#include "platform/ExecutablePath.h"

#include <QList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

std::error_code refused()
{
    return std::make_error_code(std::errc::permission_denied);
}

bool ownerAllowed(uid_t owner)
{
    if (owner == ::geteuid() || owner == 0)
        return true;
    // The program file's owner: /proc/self/exe leads to the file itself, wherever it was run from.
    struct stat program {};
    return ::stat("/proc/self/exe", &program) == 0 && owner == program.st_uid;
}

// The entry alone: no link, an allowed owner, not writable by group or others.
std::error_code judge(const struct stat& entry)
{
    if (S_ISLNK(entry.st_mode) || !ownerAllowed(entry.st_uid) || (entry.st_mode & (S_IWGRP | S_IWOTH)))
        return refused();
    return {};
}

// A folder that others may write to lets them rename or remove what is in it, unless it is sticky.
std::error_code judgeHolder(const QByteArray& folder)
{
    struct stat status {};
    if (::stat(folder.constData(), &status) != 0)
        return lastError();
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) && !(status.st_mode & S_ISVTX))
        return refused();
    return {};
}

QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return ".";
    return slash == 0 ? QByteArray("/") : path.first(slash);
}

// Plugin folders hold a few dozen files two levels down; anything far larger is not one.
constexpr int kDeepest = 4;
constexpr int kMostEntries = 4096;

std::error_code judgeTree(int folder, int depth, int& seen)
{
    DIR* entries = ::fdopendir(folder);
    if (!entries) {
        ::close(folder);
        return lastError();
    }
    std::error_code failure;
    while (const dirent* entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (++seen > kMostEntries) {
            failure = std::make_error_code(std::errc::file_too_large);
            break;
        }
        struct stat status {};
        if (::fstatat(::dirfd(entries), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = lastError();
            break;
        }
        if ((failure = judge(status)))
            break;
        if (!S_ISDIR(status.st_mode))
            continue;
        if (depth >= kDeepest) {
            failure = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            break;
        }
        const int below = ::openat(::dirfd(entries), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0) {
            failure = lastError();
            break;
        }
        if ((failure = judgeTree(below, depth + 1, seen)))
            break;
    }
    ::closedir(entries);
    return failure;
}

}  // namespace

std::optional<QByteArray> programFolder()
{
    const std::optional<QByteArray> path = executablePath();
    if (!path || !path->contains('/'))
        return std::nullopt;
    return folderOf(*path);
}

std::error_code checkOwnEntry(const QByteArray& path)
{
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0)
        return lastError();
    if (const std::error_code failure = judge(status))
        return failure;
    return judgeHolder(folderOf(path));
}

std::error_code checkOwnPath(const QByteArray& folder, const QByteArray& relative)
{
    const QList<QByteArray> steps = relative.split('/');
    if (relative.isEmpty() || relative.startsWith('/') || steps.contains(".."))
        return std::make_error_code(std::errc::invalid_argument);
    QByteArray path = folder;
    for (const QByteArray& step : steps) {
        if (step.isEmpty() || step == ".")
            continue;
        path += '/' + step;
        if (const std::error_code failure = checkOwnEntry(path))
            return failure;
    }
    return {};
}

std::error_code checkOwnTree(const QByteArray& path)
{
    if (const std::error_code failure = checkOwnEntry(path))
        return failure;
    const int folder = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return lastError();
    int seen = 0;
    return judgeTree(folder, 1, seen);
}

}  // namespace platform
