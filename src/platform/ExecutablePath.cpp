/*
 * Converts the executable's path to a QByteArray and derives an .INI path from the positions of
 * the last slash and dot.
 */
#include "platform/ExecutablePath.h"

#include "platform/OwnEntry.h"

namespace platform {

std::optional<QByteArray> executablePath()
{
    const std::optional<std::string> path = plain::executablePath();
    if (!path)
        return std::nullopt;
    return QByteArray::fromStdString(*path);
}

QByteArray withIniExtension(const QByteArray& path)
{
    const qsizetype nameStart = path.lastIndexOf('/') + 1;
    const qsizetype dot = path.lastIndexOf('.');
    // Strictly greater: in "/a/.conf" both are 3, so the result is "/a/.conf.INI".
    const qsizetype stemEnd = dot > nameStart ? dot : path.size();
    return path.first(stemEnd) + ".INI";
}

}  // namespace platform
