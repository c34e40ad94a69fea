#pragma once

#include <QString>

namespace platform {

// The running executable's full path, whatever the current directory is: the application
// object's idea of it when one exists, otherwise the kernel's (/proc/self/exe).
QString executablePath();

// A file beside the executable: its folder, "/", then `fileName`.
QString besideExecutable(const QString& fileName);

// The executable's path with its extension (if any) replaced by ".INI".
QString settingsFilePath();

// `path` with the extension of its last component replaced by ".INI", or ".INI" appended when
// that component has none ("corvatch" -> "corvatch.INI", "crvh.exe" -> "crvh.INI"). A dot in a
// folder name or at the very start of the file name is not an extension.
QString withIniExtension(const QString& path);

}  // namespace platform
