#include "platform/OwnEntry.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::plain {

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
std::error_code judgeHolder(const std::string& folder)
{
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0)
        return lastError();
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) && !(status.st_mode & S_ISVTX))
        return refused();
    return {};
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
        const std::string_view name(entry->d_name);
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

std::optional<std::string> executablePath()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length <= 0)
            return std::nullopt;
        if (std::size_t(length) < path.size()) {
            path.resize(std::size_t(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    // A program replaced on disk while it runs is named "<path> (deleted)"; its folder is still
    // where the settings are, under the name it had.
    static constexpr std::string_view deleted = " (deleted)";
    struct stat status {};
    if (path.ends_with(deleted) && ::lstat(path.c_str(), &status) != 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string folderOf(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::error_code checkOwnEntry(const char* path)
{
    struct stat status {};
    if (::lstat(path, &status) != 0)
        return lastError();
    if (const std::error_code failure = judge(status))
        return failure;
    return judgeHolder(folderOf(path));
}

std::error_code checkOwnTree(const char* path)
{
    if (const std::error_code failure = checkOwnEntry(path))
        return failure;
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return lastError();
    int seen = 0;
    return judgeTree(folder, 1, seen);
}

}  // namespace platform::plain
