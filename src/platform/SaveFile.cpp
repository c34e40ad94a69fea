#include "platform/SaveFile.h"

#include <QSaveFile>

namespace platform {

bool saveFileAtomically(const QString& path, const QByteArray& content)
{
    // QSaveFile writes a temporary file beside the target, gives it the old file's permission
    // bits and renames it over the target on commit. Its direct-write fallback stays off: a
    // folder that refuses new files must fail the save, not be written in place.
    QSaveFile file(path);
    // Unbuffered, because QSaveFile (Qt 6.4) only notices a write error made by its own write
    // call: one first met while flushing its buffer at commit (a full disk) was ignored, and the
    // truncated file replaced the old one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace platform
