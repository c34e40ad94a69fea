#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Replaces the file at `path` with `content` through a temporary file in the same folder and a
// rename, so a crash or a full disk leaves either the old file or the new one, whole.
// Returns false (the old file untouched) when it cannot.
bool saveFileAtomically(const QString& path, const QByteArray& content);

}  // namespace platform
