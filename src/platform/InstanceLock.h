#pragma once

#include <QString>

namespace platform {

// A per-user marker that at most one process holds at a time: an exclusive flock on a file named
// `name` in the user's runtime directory ($XDG_RUNTIME_DIR, when it is a directory the user
// owns), or else in a private folder "corvatch-<uid>" in the temporary folder, which must be a
// real directory (not a symbolic link) owned by the user with mode 0700.
// The kernel releases it when the process ends, however it ends.
class InstanceLock {
public:
    explicit InstanceLock(const QString& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the marker; false when another process holds it. A marker that cannot be made at all
    // counts as free (true), so a broken runtime folder never locks the user out. True at once
    // when this object already holds it.
    bool tryAcquire();
    // Gives the marker up; harmless when it is not held. The file itself stays, so a waiting
    // process never races a removal.
    void release();

private:
    QString name_;
    int fd_ = -1;
};

}  // namespace platform
