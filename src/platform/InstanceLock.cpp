#include "platform/InstanceLock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::optional<QByteArray> runtimeDirectory()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (runtime.isEmpty() || stat(runtime.constData(), &status) != 0)
        return std::nullopt;
    if (!S_ISDIR(status.st_mode) || status.st_uid != getuid())
        return std::nullopt;
    return runtime;
}

// Anyone can create names in the temporary folder, so a folder found there is only trusted when
// it is exactly what this user would have made: otherwise another user could plant a symbolic
// link or a readable folder and have the lock file made, or watched, where they choose.
std::optional<QByteArray> privateTemporaryDirectory()
{
    const uid_t uid = getuid();
    const QByteArray folder =
        QFile::encodeName(QDir::tempPath()) + "/corvatch-" + QByteArray::number(uid);
    if (mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat status {};
    if (lstat(folder.constData(), &status) != 0)
        return std::nullopt;
    if (!S_ISDIR(status.st_mode) || status.st_uid != uid || (status.st_mode & 07777) != 0700)
        return std::nullopt;
    return folder;
}

}  // namespace

InstanceLock::InstanceLock(const QString& name) : name_(name) {}

InstanceLock::~InstanceLock()
{
    release();
}

bool InstanceLock::tryAcquire()
{
    if (fd_ >= 0)
        return true;

    std::optional<QByteArray> folder = runtimeDirectory();
    if (!folder)
        folder = privateTemporaryDirectory();
    if (!folder)
        return true;

    const QByteArray lockPath = *folder + '/' + QFile::encodeName(name_);
    const int fd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool heldElsewhere = errno == EWOULDBLOCK;
        close(fd);
        return !heldElsewhere;
    }
    fd_ = fd;
    return true;
}

void InstanceLock::release()
{
    if (fd_ < 0)
        return;
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
}

}  // namespace platform
