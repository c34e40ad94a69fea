#pragma once

#include <QByteArray>

#include <optional>

namespace platform {

// The running executable's full path as the kernel names it (/proc/self/exe): the bytes of the
// folder and file names, whatever their encoding. Nothing when the kernel cannot tell.
std::optional<QByteArray> executablePath();

// `path` with the extension of its last component replaced by ".INI", or ".INI" appended when
// that component has none ("corvatch" -> "corvatch.INI", "crvh.exe" -> "crvh.INI"). A dot in a
// folder name or at the very start of the file name is not an extension.
QByteArray withIniExtension(const QByteArray& path);

}  // namespace platform
