#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Where a user's marker may live; both are derived from the user id alone, never from the
// environment, so every process of one user finds the same marker.
struct MarkerPlaces {
    QByteArray runtimeFolder;  // the user's runtime folder, "/run/user/<uid>"
    QByteArray homeFolder;     // the user's home folder from the user database

    static MarkerPlaces ofCurrentUser();
};

// A per-user marker that at most one process holds at a time: an exclusive flock on a file named
// `name` in the user's runtime folder, when that is a real folder owned by the user that nobody
// else may write to; otherwise in the folder ".corvatch" (made with mode 0700, and used only
// while it is a real folder of the user's that nobody else may enter) in the user's home, which
// must pass the same checks. No other user can create, remove or hold anything in either place,
// so nobody else can take the marker or switch it off. The kernel releases it when the process
// ends, however it ends.
class InstanceLock {
public:
    explicit InstanceLock(const QString& name, MarkerPlaces places = MarkerPlaces::ofCurrentUser());
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the marker; false when another process holds it. When neither place is usable (the
    // user's own folders are broken) the marker counts as free (true), so the user is never
    // locked out. True at once when this object already holds it.
    bool tryAcquire();
    // Gives the marker up; harmless when it is not held. The file itself stays, so a waiting
    // process never races a removal.
    void release();

private:
    QString name_;
    MarkerPlaces places_;
    int fd_ = -1;
};

}  // namespace platform
