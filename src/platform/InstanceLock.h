#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace platform {

// Where a user's marker may live; both are derived from the user id alone, never from the
// environment, so every process of one user finds the same marker.
struct MarkerPlaces {
    QByteArray runtimeFolder;  // the user's runtime folder, "/run/user/<uid>"
    QByteArray homeFolder;     // the user's home folder from the user database

    static MarkerPlaces ofCurrentUser();
};

// A per-user marker that at most one process holds at a time, made of two parts that each
// instance takes:
// - an exclusive flock on a file named `name` in the user's runtime folder, when that is a real
//   folder owned by the user that nobody else may write to; otherwise in the folder ".corvatch"
//   in the user's home (which must pass the same checks), made with mode 0700 and used only
//   while it is a folder of the user's that nobody else may enter, reached directly or through
//   the user's own link. No other user can create, remove or hold anything there.
// - an abstract Unix socket bound to abstractMarkerPrefix(name, uid) followed by random letters,
//   which needs no folder at all: the one part there is for a user without a private folder
//   (no runtime folder, a home they may not write, or ~/.corvatch not a folder). Nobody can
//   guess the name to take it first, and anyone may bind other names under the prefix, so
//   another instance is told by the owner the kernel reports for each socket: a socket of this
//   user's under the prefix is one, anyone else's never. As each instance binds before it looks,
//   of two that start at once at least one sees the other (rarely both, and both then stand
//   down). Abstract names belong to one network namespace: two instances of a user without a
//   private folder, started in two of them (unshare -n), do not see each other.
// The kernel releases both when the process ends, however it ends.
class InstanceLock {
public:
    explicit InstanceLock(const QString& name, MarkerPlaces places = MarkerPlaces::ofCurrentUser());
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the marker; false when another process of this user holds it. A part that cannot be
    // had for reasons of the user's own folders or of the system (sockets or the kernel's socket
    // list refused) counts as free, so the user is never locked out. True at once when this
    // object already holds it.
    bool tryAcquire();
    // Gives the marker up; harmless when it is not held. The file itself stays, so a waiting
    // process never races a removal.
    void release();

private:
    bool claimAbstractName();

    QString name_;
    MarkerPlaces places_;
    int fd_ = -1;
    int socket_ = -1;
    bool held_ = false;
};

// What every abstract socket name (without its leading NUL) of the marker `name` of the user
// `uid` begins with.
QByteArray abstractMarkerPrefix(const QString& name, uid_t uid);

}  // namespace platform
