#pragma once

#include "logic/PortFilter.h"

#include <QByteArray>
#include <QSize>

#include <optional>
#include <system_error>
#include <vector>

namespace platform {

// What the main window keeps from one run to the next, apart from the watched-port list.
struct WindowSettings {
    QSize size;
    bool allPorts = false;
};

// A settings file that could not be read or written, for the window to tell the user about.
struct SettingsFailure {
    enum Kind {
        PortListUnreadable,       // the port list is there but is no regular file we can read
        SettingsUnwritable,       // the settings file cannot be written (or could not be read)
        SettingsEncodingUnknown,  // the settings file could be UTF-16 in either order: left as it is
        SettingsTooLarge,         // the settings file is, or would be, larger than a start reads: left as it is
        PortListUncreatable,      // the port list cannot be created, replaced or kept aside
    };
    Kind kind;
    QByteArray path;  // the file's full path as the kernel names it
    std::error_code cause;
};

// The two files beside the executable: the settings file (the executable's name with ".INI")
// with the window's size and the all-ports choice, and "portlist.txt" with the watched ports.
//
// Only regular files of bounded size are read, and links are followed only as the kernel would
// let them be followed in a shared folder; a file someone else put in a shared folder counts as
// unreadable and is never replaced. A port list that is there but cannot be read is kept aside
// under a free name at the next save rather than replaced by a list the user never saw. The
// settings file is edited entry by entry in its own encoding, so every other byte in it stays;
// one that cannot be read, or whose encoding cannot be told, is never written. When the
// executable's folder cannot be found, nothing is read and nothing is written anywhere else.
class SettingsFiles {
public:
    // The files beside the running executable.
    SettingsFiles();
    // The files at these paths; nothing for a file whose folder is unknown.
    SettingsFiles(std::optional<QByteArray> settingsPath, std::optional<QByteArray> portListPath);

    static constexpr int kDefaultWidth = 745;
    static constexpr int kDefaultHeight = 315;
    // Larger files are taken as unreadable: nobody's settings come near it, and a file that size
    // (or a device that never ends) must not hold up the start. The same bound holds for what
    // save() writes, so every file it writes is one the next start reads.
    static constexpr std::size_t kLargestFile = 16 * 1024 * 1024;

    // The stored size (defaults where missing or not a number), no larger than `available`, the
    // largest window the screen has room for; and the all-ports choice (default false).
    WindowSettings readWindowSettings(QSize available) const;

    // The watched ports stored; an empty list when there is no file.
    std::optional<SettingsFailure> loadPortList(std::vector<WatchedPort>& list);

    // Writes the settings file, then the port list; stops at the first failure, except that a
    // settings file left as it is for what it holds (too large for a start to read, or of an
    // encoding that cannot be told) leaves the port list to be saved all the same, and is
    // reported.
    std::optional<SettingsFailure> save(const WindowSettings& settings, const std::vector<WatchedPort>& list);

    // The two paths, or the bare file names when the folder is unknown (for messages).
    QByteArray settingsPath() const;
    QByteArray portListPath() const;

private:
    std::optional<SettingsFailure> saveSettings(const WindowSettings& settings) const;
    std::optional<SettingsFailure> savePortList(const std::vector<WatchedPort>& list);

    std::optional<QByteArray> settingsPath_;
    std::optional<QByteArray> portListPath_;
    // The port list was there at load but could not be read: keep it aside at save.
    bool portListUnreadable_ = false;
};

}  // namespace platform
