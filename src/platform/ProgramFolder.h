#pragma once

#include <QByteArray>

#include <optional>
#include <system_error>

// What the program loads from beside itself: libraries, Qt's plugins, qt.conf, fonts. The folder
// may be one others can write to (a shared tools folder, /tmp), so nothing there is taken on the
// strength of its name alone. An entry is the program's own when
// - it is no symbolic link,
// - its owner is the user running the program, root, or the owner of the program file (who can
//   change the program itself, so trusting their files beside it adds nothing), and
// - neither its group nor others may write to it,
// and the folder holding it lets nobody else swap it: a folder writable by group or others must
// be sticky, as /tmp is. Within a folder that passes, every folder below is judged the same way.
// Failures are errno-style codes: permission_denied for an entry the rule refuses. The rule itself
// is in platform/OwnEntry.h, without Qt, for the archive's launcher as well.
namespace platform {

// The folder of the running executable (from executablePath()), without the trailing slash.
std::optional<QByteArray> programFolder();

// Judges the entry at `path` (file or folder) and the folder holding it by the rule above.
// A missing entry gives no_such_file_or_directory.
std::error_code checkOwnEntry(const QByteArray& path);

// Judges the entry `relative` (e.g. "lib/plugins") below `folder` and every folder on the way
// from `folder` to it. `relative` must not climb out of `folder` ("..") or be absolute.
std::error_code checkOwnPath(const QByteArray& folder, const QByteArray& relative);

// Judges the folder at `path` and everything within it, to a bounded depth and count: for a
// folder whose contents are loaded as code (a plugin folder).
std::error_code checkOwnTree(const QByteArray& path);

}  // namespace platform
