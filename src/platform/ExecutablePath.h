#pragma once

#include <QString>

namespace platform {

// The running executable's full path, whatever the current directory is.
QString executablePath();

// A file beside the executable: its folder followed by `fileName`.
QString besideExecutable(const QString& fileName);

// The executable's path with its extension (if any) replaced by ".INI".
QString settingsFilePath();

}  // namespace platform
