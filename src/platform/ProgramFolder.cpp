/*
 * Hands paths from Qt byte arrays to the Qt-free functions in namespace plain, and itself adds
 * only the step-by-step walk down a relative path, which calls checkOwnEntry at each level.
 */
#include "platform/ProgramFolder.h"

#include "platform/ExecutablePath.h"
#include "platform/OwnEntry.h"

#include <QList>

namespace platform {

std::optional<QByteArray> programFolder()
{
    const std::optional<QByteArray> path = executablePath();
    if (!path || !path->contains('/'))
        return std::nullopt;
    return QByteArray::fromStdString(plain::folderOf(path->toStdString()));
}

std::error_code checkOwnEntry(const QByteArray& path)
{
    return plain::checkOwnEntry(path.constData());
}

std::error_code checkOwnPath(const QByteArray& folder, const QByteArray& relative)
{
    const QList<QByteArray> steps = relative.split('/');
    // Steps are compared whole, so "a/../b" is refused before any entry is judged, while "a..b"
    // passes as a name.
    if (relative.isEmpty() || relative.startsWith('/') || steps.contains(".."))
        return std::make_error_code(std::errc::invalid_argument);
    QByteArray path = folder;
    for (const QByteArray& step : steps) {
        if (step.isEmpty() || step == ".")
            continue;
        // For "lib//plugins" below "/opt/x" this judges "/opt/x/lib", then "/opt/x/lib/plugins";
        // the first failure ends the walk, so nothing deeper is looked at.
        path += '/' + step;
        if (const std::error_code failure = checkOwnEntry(path))
            return failure;
    }
    return {};
}

std::error_code checkOwnTree(const QByteArray& path)
{
    return plain::checkOwnTree(path.constData());
}

}  // namespace platform
