#include "platform/ExecutablePath.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::optional<QByteArray> executablePath()
{
    QByteArray path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), std::size_t(path.size()));
        if (length <= 0)
            return std::nullopt;
        if (length < path.size()) {
            path.truncate(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // A program replaced on disk while it runs is named "<path> (deleted)"; its folder is still
    // where the settings are, under the name it had.
    static constexpr char deleted[] = " (deleted)";
    struct stat status {};
    if (path.endsWith(deleted) && ::lstat(path.constData(), &status) != 0)
        path.chop(qsizetype(sizeof deleted) - 1);
    return path;
}

QByteArray withIniExtension(const QByteArray& path)
{
    const qsizetype nameStart = path.lastIndexOf('/') + 1;
    const qsizetype dot = path.lastIndexOf('.');
    const qsizetype stemEnd = dot > nameStart ? dot : path.size();
    return path.first(stemEnd) + ".INI";
}

}  // namespace platform
