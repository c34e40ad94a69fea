#pragma once

#include <QString>

namespace platform {

// A per-user marker that at most one process holds at a time: an exclusive flock on a file named
// `name` in the user's runtime directory (or a private per-user folder in the temporary folder).
// The kernel releases it when the process ends, however it ends.
class InstanceLock {
public:
    explicit InstanceLock(const QString& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the marker; false when another process holds it. A marker that cannot be made at all
    // counts as free (true), so a broken runtime folder never locks the user out.
    bool tryAcquire();
    void release();

private:
    QString name_;
    int fd_ = -1;
};

}  // namespace platform
