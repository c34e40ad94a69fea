#include "platform/InstanceLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// A folder only this user can change: a real folder (not a link), owned by the user, that
// neither the group nor others may write to.
bool isPrivateFolder(const QByteArray& path, mode_t forbidden = S_IWGRP | S_IWOTH)
{
    struct stat status {};
    return !path.isEmpty() && lstat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == geteuid() && (status.st_mode & forbidden) == 0;
}

std::optional<QByteArray> markerFolder(const MarkerPlaces& places)
{
    if (isPrivateFolder(places.runtimeFolder))
        return places.runtimeFolder;
    if (!isPrivateFolder(places.homeFolder))
        return std::nullopt;
    const QByteArray folder = places.homeFolder + "/.corvatch";
    if (mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!isPrivateFolder(folder, S_IRWXG | S_IRWXO))
        return std::nullopt;
    return folder;
}

}  // namespace

MarkerPlaces MarkerPlaces::ofCurrentUser()
{
    const uid_t uid = geteuid();
    MarkerPlaces places{"/run/user/" + QByteArray::number(uid), {}};
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        places.homeFolder = found->pw_dir;
    return places;
}

InstanceLock::InstanceLock(const QString& name, MarkerPlaces places) : name_(name), places_(std::move(places)) {}

InstanceLock::~InstanceLock()
{
    release();
}

bool InstanceLock::tryAcquire()
{
    if (fd_ >= 0)
        return true;

    const std::optional<QByteArray> folder = markerFolder(places_);
    if (!folder)
        return true;

    const QByteArray lockPath = *folder + '/' + QFile::encodeName(name_);
    const int fd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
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
