#include "platform/FileAccess.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, reporting what close() reports (a deferred write error on some file systems).
    std::error_code close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code() : lastError();
    }

private:
    int fd_;
};

QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return ".";
    return slash == 0 ? QByteArray("/") : path.first(slash);
}

QByteArray nameOf(const QByteArray& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// The kernel's guard for shared folders (fs.protected_symlinks, fs.protected_regular): in a
// folder that is sticky and open to all, as /tmp is, an entry that is neither ours nor the
// folder owner's was put there by someone else and is not to be taken as ours.
bool plantedInSharedFolder(const struct stat& entry, const struct stat& folder)
{
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return shared && entry.st_uid != ::geteuid() && entry.st_uid != folder.st_uid;
}

// The same for the entry at `path`, whose status is `entry`.
std::error_code refusePlanted(const QByteArray& path, const struct stat& entry)
{
    struct stat folder {};
    if (::stat(folderOf(path).constData(), &folder) != 0)
        return lastError();
    return plantedInSharedFolder(entry, folder) ? std::make_error_code(std::errc::permission_denied) : std::error_code();
}

// What a file of unknown size is first read in; it grows by doubling from there.
constexpr std::size_t kFirstReadSize = 64 * 1024;

constexpr std::size_t kSuffixLength = 6;
constexpr std::string_view kSuffixLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

QByteArray temporaryPrefix(std::string_view fileName)
{
    return "." + QByteArray(fileName.data(), qsizetype(fileName.size())) + ".save-";
}

QByteArray randomSuffix()
{
    unsigned char random[kSuffixLength] = {};
    if (getrandom(random, sizeof random, 0) != qsizetype(sizeof random)) {
        // No entropy to be had: the O_EXCL retry below still keeps names apart.
        for (std::size_t i = 0; i < kSuffixLength; ++i)
            random[i] = static_cast<unsigned char>(getpid() >> (i * 5));
    }
    QByteArray suffix;
    for (const unsigned char byte : random)
        suffix += kSuffixLetters[byte % kSuffixLetters.size()];
    return suffix;
}

// A kill between writing the temporary and renaming it leaves the temporary behind; only one
// instance per user runs, so any such file of ours is stale by the time we save again.
void removeStaleTemporaries(int folder, std::string_view fileName)
{
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (!isSaveTemporaryName(entry->d_name, fileName))
            continue;
        struct stat status {};
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)
            && status.st_uid == ::geteuid())
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(entries);
}

std::error_code writeAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? lastError() : std::make_error_code(std::errc::io_error);
        content.remove_prefix(std::size_t(written));
    }
    return {};
}

// Gives the new file the owner and mode it replaces, or, when there was none, the folder's owner.
// Only root may give a file away; for anyone else the owner stays ours, which is what they can
// replace anyway. A group we cannot keep (one we are not in) takes no rights with it: the
// group the file gets instead is not the one those bits were meant for.
void takeOverOwnership(int fd, const struct stat* replaced, const struct stat& folder)
{
    const uid_t owner = replaced ? replaced->st_uid : folder.st_uid;
    const gid_t group = replaced ? replaced->st_gid : folder.st_gid;
    bool groupKept = ::fchown(fd, owner, group) == 0;
    if (!groupKept && replaced)
        groupKept = ::fchown(fd, uid_t(-1), group) == 0;  // not root: at least the group, when it is one of ours
    // After the owner: a change of owner clears the set-id bits, and the mode is set in full here.
    if (replaced)
        ::fchmod(fd, replaced->st_mode & (groupKept ? 0777 : 0707));
}

// A write that would take a file past the process's file size limit fails part-way, and the
// kernel sends SIGXFSZ, which ends the process unless it is ignored: so a file that could not
// be written whole is not begun.
std::error_code refuseBeyondSizeLimit(std::size_t size)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return std::make_error_code(std::errc::file_too_large);
    return {};
}

// Whether a save goes over the file itself: the folder refused us the temporary (`refusal`, the
// error of creating it) for want of permission, while the file is there and ours to write.
bool savesInPlace(int refusal, bool fileExists)
{
    return fileExists && (refusal == EACCES || refusal == EPERM);
}

}  // namespace

bool isSaveTemporaryName(std::string_view entry, std::string_view fileName)
{
    const QByteArray prefix = temporaryPrefix(fileName);
    if (entry.size() != std::size_t(prefix.size()) + kSuffixLength || !entry.starts_with(prefix.constData()))
        return false;
    return entry.substr(std::size_t(prefix.size())).find_first_not_of(kSuffixLetters) == std::string_view::npos;
}

std::error_code followPermittedLinks(QByteArray& path)
{
    // The kernel gives up on a chain of 40 links; so do we.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link {};
        if (::lstat(path.constData(), &link) != 0)
            return errno == ENOENT ? std::error_code() : lastError();
        if (!S_ISLNK(link.st_mode))
            return {};
        if (const std::error_code refused = refusePlanted(path, link))
            return refused;
        const QByteArray folder = folderOf(path);

        QByteArray target(qsizetype(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(path.constData(), target.data(), std::size_t(target.size()));
        if (length < 0)
            return lastError();
        if (length >= target.size())
            return std::make_error_code(std::errc::filename_too_long);  // changed while we looked
        target.truncate(length);
        path = target.startsWith('/') ? target : folder + '/' + target;
    }
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

FileContent readRegularFile(QByteArray path, std::size_t limit)
{
    FileContent content;
    if ((content.error = followPermittedLinks(path)))
        return content;
    // Without O_NONBLOCK a FIFO would hold the open until a writer comes.
    const Descriptor fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        content.missing = errno == ENOENT;
        if (!content.missing)
            content.error = lastError();
        return content;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        content.error = lastError();
        return content;
    }
    if (!S_ISREG(status.st_mode)) {
        content.error = std::make_error_code(std::errc::invalid_argument);
        return content;
    }
    if ((content.error = refusePlanted(path, status)))
        return content;
    if (std::size_t(status.st_size) > limit) {
        content.error = std::make_error_code(std::errc::file_too_large);
        return content;
    }
    // Read to the end rather than to st_size: the file may still grow, and must stay in bounds,
    // and the kernel's own files under /proc report a size of 0 whatever they hold. One byte past
    // the limit tells a file that is too large from one that just fits.
    const std::size_t bound = limit + 1;
    content.bytes.resize(std::min(bound, std::max(std::size_t(status.st_size) + 1, kFirstReadSize)));
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.bytes.size()) {
            if (filled > limit) {
                content.error = std::make_error_code(std::errc::file_too_large);
                content.bytes.clear();
                return content;
            }
            content.bytes.resize(filled > bound / 2 ? bound : filled * 2);
        }
        const ssize_t count = ::read(fd.get(), content.bytes.data() + filled, content.bytes.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            content.error = lastError();
            content.bytes.clear();
            return content;
        }
        if (count == 0)
            break;
        filled += std::size_t(count);
    }
    content.bytes.resize(filled);
    return content;
}

std::error_code overwriteInPlace(int folder, const QByteArray& name, std::string_view content, FileIdentity expected)
{
    Descriptor file(::openat(folder, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0)
        return lastError();
    if (!S_ISREG(opened.st_mode) || opened.st_dev != expected.device || opened.st_ino != expected.inode)
        return std::make_error_code(std::errc::invalid_argument);  // swapped since we looked
    // The space is taken beyond the file's end without moving the end: a save cut short here
    // leaves the file as it was, not with zeros after it. Space taken so is not held to the
    // file size limit (which holds for every byte written past it, even inside the file), so
    // that is looked at first.
    if (const std::error_code tooLarge = refuseBeyondSizeLimit(content.size()))
        return tooLarge;
    if (!content.empty() && ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(content.size())) != 0
        && errno != EOPNOTSUPP)
        return lastError();
    std::error_code failure = writeAll(file.get(), content);
    if (!failure && ::ftruncate(file.get(), off_t(content.size())) != 0)
        failure = lastError();
    if (!failure && ::fsync(file.get()) != 0)
        failure = lastError();
    if (const std::error_code closing = file.close(); !failure)
        failure = closing;
    return failure;
}

std::error_code replaceOrOverwrite(QByteArray path, std::string_view content)
{
    if (const std::error_code refused = followPermittedLinks(path))
        return refused;
    const QByteArray name = nameOf(path);
    const Descriptor folder(::open(folderOf(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStatus {};
    if (!folder.valid() || ::fstat(folder.get(), &folderStatus) != 0)
        return lastError();
    removeStaleTemporaries(folder.get(), name.toStdString());

    struct stat replaced {};
    const bool exists = ::fstatat(folder.get(), name.constData(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return lastError();
    if (exists && !S_ISREG(replaced.st_mode))
        return std::make_error_code(S_ISDIR(replaced.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    if (exists && plantedInSharedFolder(replaced, folderStatus))
        return std::make_error_code(std::errc::permission_denied);
    // A file made read-only stays as it is, as an in-place write would have to.
    if (exists && ::faccessat(folder.get(), name.constData(), W_OK, AT_EACCESS) != 0)
        return lastError();

    QByteArray temporary;
    int created = -1;
    for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
        temporary = temporaryPrefix(name.toStdString()) + randomSuffix();
        created = ::openat(folder.get(), temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (created < 0 && savesInPlace(errno, exists))
            return overwriteInPlace(folder.get(), name, content, {replaced.st_dev, replaced.st_ino});
        if (created < 0 && errno != EEXIST)
            return lastError();
    }
    if (created < 0)
        return std::make_error_code(std::errc::file_exists);
    Descriptor file(created);

    std::error_code failure = refuseBeyondSizeLimit(content.size());
    if (!failure)
        failure = writeAll(file.get(), content);
    if (!failure) {
        takeOverOwnership(file.get(), exists ? &replaced : nullptr, folderStatus);
        if (::fsync(file.get()) != 0)
            failure = lastError();
    }
    if (const std::error_code closing = file.close(); !failure)
        failure = closing;
    if (!failure && ::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0)
        failure = lastError();
    if (failure) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return failure;
    }
    // The rename itself reaches the disk only with the folder.
    ::fsync(folder.get());
    return {};
}

std::error_code moveAside(const QByteArray& path)
{
    struct stat entry {};
    if (::lstat(path.constData(), &entry) != 0)
        return lastError();
    if (const std::error_code refused = refusePlanted(path, entry))
        return refused;
    for (int number = 1; number < 100; ++number) {
        const QByteArray aside = path + ".bak" + (number > 1 ? QByteArray::number(number) : QByteArray());
        if (::renameat2(AT_FDCWD, path.constData(), AT_FDCWD, aside.constData(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL)
            return lastError();
        // A file system without RENAME_NOREPLACE: look first, then rename.
        struct stat status {};
        if (::lstat(aside.constData(), &status) == 0)
            continue;
        return ::rename(path.constData(), aside.constData()) == 0 ? std::error_code() : lastError();
    }
    return std::make_error_code(std::errc::file_exists);
}

}  // namespace platform
