#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The rule of platform/ProgramFolder.h in a form that needs no Qt, for the archive's launcher,
// which judges lib/ before any library from there (Qt's among them) is loaded. The program takes
// it through ProgramFolder.h.
namespace platform::plain {

// The running executable's full path as the kernel names it (/proc/self/exe): the bytes of the
// folder and file names, whatever their encoding. Nothing when the kernel cannot tell.
std::optional<std::string> executablePath();

// The folder holding `path`: "." when it names no folder, "/" for an entry at the root.
std::string folderOf(std::string_view path);

// Judges the entry at `path` (file or folder) and the folder holding it. A missing entry gives
// no_such_file_or_directory.
std::error_code checkOwnEntry(const char* path);

// Judges the folder at `path` and everything within it, to a bounded depth and count.
std::error_code checkOwnTree(const char* path);

}  // namespace platform::plain
