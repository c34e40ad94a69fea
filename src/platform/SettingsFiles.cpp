/*
 * Loads and saves the window settings and the watched-port list, turning each error into a
 * SettingsFailure with a kind, a path and a cause. Both paths are fixed at construction, and an
 * unset one makes reads give defaults or an empty list and saves fail. Loading the port list sets
 * a flag when the file is there but unreadable, and the next save of the list uses it to move that
 * file aside first. So loadPortList() has to run before save() on the same object.
 */
#include "platform/SettingsFiles.h"

#include "logic/IniValues.h"
#include "logic/PortListFile.h"
#include "logic/ProfileText.h"
#include "platform/ExecutablePath.h"
#include "platform/FileAccess.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace platform {

namespace {

constexpr std::string_view kSection = "Form";
constexpr char kPortListName[] = "portlist.txt";

std::error_code folderUnknown()
{
    return std::make_error_code(std::errc::no_such_file_or_directory);
}

std::error_code tooLarge()
{
    return std::make_error_code(std::errc::file_too_large);
}

}  // namespace

SettingsFiles::SettingsFiles()
{
    if (const auto executable = executablePath()) {
        settingsPath_ = withIniExtension(*executable);
        // Keeps the path up to and including its last slash: for "/opt/app/tool" that slash is at
        // index 8, so the first 9 characters, "/opt/app/", go before the list's name.
        portListPath_ = executable->first(executable->lastIndexOf('/') + 1) + kPortListName;
    }
}

SettingsFiles::SettingsFiles(std::optional<QByteArray> settingsPath, std::optional<QByteArray> portListPath)
    : settingsPath_(std::move(settingsPath)), portListPath_(std::move(portListPath))
{
}

QByteArray SettingsFiles::settingsPath() const
{
    // The bare name is for display only: the code that reads or writes tests settingsPath_ itself,
    // so this fallback never turns into a file in the current directory.
    return settingsPath_.value_or(withIniExtension(program_invocation_short_name));
}

QByteArray SettingsFiles::portListPath() const
{
    return portListPath_.value_or(kPortListName);
}

WindowSettings SettingsFiles::readWindowSettings(QSize available) const
{
    // An unreadable settings file reads as an empty one; save() then refuses to write it.
    const std::string file = settingsPath_ ? readRegularFile(*settingsPath_, kLargestFile).bytes : std::string();
    const auto value = [&file](std::string_view key) { return readProfileString(file, kSection, key).value_or(""); };
    const QSize stored(parseIniInt(value("Width"), kDefaultWidth), parseIniInt(value("Height"), kDefaultHeight));
    // Each dimension is capped on its own: a stored 745x315 with 640x480 available gives 640x315.
    return {stored.boundedTo(available), parseIniFlag(value("CBX1"), false)};
}

std::optional<SettingsFailure> SettingsFiles::loadPortList(std::vector<WatchedPort>& list)
{
    // Cleared before anything can fail, so the early returns below leave an empty list and not the
    // caller's old entries.
    list.clear();
    if (!portListPath_)
        return SettingsFailure{SettingsFailure::PortListUnreadable, portListPath(), folderUnknown()};
    const FileContent content = readRegularFile(*portListPath_, kLargestFile);
    // No file yet is a normal first start: no failure is reported and the flag stays as it was.
    if (content.missing)
        return std::nullopt;
    if (content.error) {
        portListUnreadable_ = true;
        return SettingsFailure{SettingsFailure::PortListUnreadable, *portListPath_, content.error};
    }
    list = parsePortList(content.bytes);
    return std::nullopt;
}

std::optional<SettingsFailure> SettingsFiles::save(const WindowSettings& settings, const std::vector<WatchedPort>& list)
{
    // The settings go first, and the kind of their failure decides whether the port list is still
    // tried.
    const std::optional<SettingsFailure> settingsFailure = saveSettings(settings);
    // A settings file left as it is for what it holds leaves nothing in the port list at fault.
    if (settingsFailure && settingsFailure->kind == SettingsFailure::SettingsUnwritable)
        return settingsFailure;
    const std::optional<SettingsFailure> listFailure = savePortList(list);
    // When both files fail, the caller hears of the settings failure only.
    return settingsFailure ? settingsFailure : listFailure;
}

std::optional<SettingsFailure> SettingsFiles::saveSettings(const WindowSettings& settings) const
{
    if (!settingsPath_)
        return SettingsFailure{SettingsFailure::SettingsUnwritable, settingsPath(), folderUnknown()};
    const auto failure = [this](std::error_code cause, SettingsFailure::Kind kind = SettingsFailure::SettingsUnwritable) {
        return SettingsFailure{kind, *settingsPath_, cause};
    };
    // Read again rather than kept from the start: what others wrote in the meantime stays too.
    const FileContent ini = readRegularFile(*settingsPath_, kLargestFile);
    // Told apart from other read errors because save() goes on to the port list for this kind, but
    // stops for SettingsUnwritable.
    if (ini.error == std::errc::file_too_large)
        return failure(ini.error, SettingsFailure::SettingsTooLarge);
    if (ini.error)
        return failure(ini.error);
    std::optional<std::string> text = ini.bytes;
    const std::pair<std::string_view, std::string> entries[] = {
        {"Width", std::to_string(settings.size.width())},
        {"Height", std::to_string(settings.size.height())},
        {"CBX1", settings.allPorts ? "1" : "0"},
    };
    // Each pass edits the text the last one returned, so the file is not touched until the three
    // entries are in; an empty result ends the save before any write.
    for (const auto& [key, value] : entries) {
        if (!(text = writeProfileString(*text, kSection, key, value)))
            return failure(std::make_error_code(std::errc::illegal_byte_sequence), SettingsFailure::SettingsEncodingUnknown);
    }
    // Written only as large as a start reads: the entries may take a file just within the bound
    // past it, and the file then stays as it is.
    if (text->size() > kLargestFile)
        return failure(tooLarge(), SettingsFailure::SettingsTooLarge);
    if (const std::error_code error = replaceOrOverwrite(*settingsPath_, *text))
        return failure(error);
    return std::nullopt;
}

std::optional<SettingsFailure> SettingsFiles::savePortList(const std::vector<WatchedPort>& list)
{
    if (!portListPath_)
        return SettingsFailure{SettingsFailure::PortListUncreatable, portListPath(), folderUnknown()};
    const auto failure = [this](std::error_code cause) {
        return SettingsFailure{SettingsFailure::PortListUncreatable, *portListPath_, cause};
    };
    // Formatted and measured before the old file is moved, so a list that is too large leaves the
    // folder as it was.
    const std::string text = formatPortList(list);
    if (text.size() > kLargestFile)
        return failure(tooLarge());
    if (portListUnreadable_) {
        struct stat status {};
        // lstat looks at the name itself and not at a link's target, so a dangling link is moved
        // aside too.
        if (::lstat(portListPath_->constData(), &status) == 0) {
            if (const std::error_code error = moveAside(*portListPath_))
                return failure(error);
        }
        // Reached only once the old file is moved or gone; a failed move keeps the flag for the
        // next save. Clearing it before the write means a later save won't move aside a list
        // written here.
        portListUnreadable_ = false;
    }
    if (const std::error_code error = replaceOrOverwrite(*portListPath_, text))
        return failure(error);
    return std::nullopt;
}

}  // namespace platform
