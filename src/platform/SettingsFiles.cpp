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
        portListPath_ = executable->first(executable->lastIndexOf('/') + 1) + kPortListName;
    }
}

SettingsFiles::SettingsFiles(std::optional<QByteArray> settingsPath, std::optional<QByteArray> portListPath)
    : settingsPath_(std::move(settingsPath)), portListPath_(std::move(portListPath))
{
}

QByteArray SettingsFiles::settingsPath() const
{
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
    return {stored.boundedTo(available), parseIniFlag(value("CBX1"), false)};
}

std::optional<SettingsFailure> SettingsFiles::loadPortList(std::vector<WatchedPort>& list)
{
    list.clear();
    if (!portListPath_)
        return SettingsFailure{SettingsFailure::PortListUnreadable, portListPath(), folderUnknown()};
    const FileContent content = readRegularFile(*portListPath_, kLargestFile);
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
    if (!settingsPath_)
        return SettingsFailure{SettingsFailure::SettingsUnwritable, settingsPath(), folderUnknown()};
    // Read again rather than kept from the start: what others wrote in the meantime stays too.
    FileContent ini = readRegularFile(*settingsPath_, kLargestFile);
    if (ini.error)
        return SettingsFailure{SettingsFailure::SettingsUnwritable, *settingsPath_, ini.error};
    std::optional<std::string> text = ini.bytes;
    for (const auto& [key, value] : {std::pair<std::string_view, std::string>{"Width", std::to_string(settings.size.width())},
                                     {"Height", std::to_string(settings.size.height())},
                                     {"CBX1", settings.allPorts ? "1" : "0"}}) {
        if (!(text = writeProfileString(*text, kSection, key, value)))
            return SettingsFailure{SettingsFailure::SettingsUnwritable, *settingsPath_,
                                   std::make_error_code(std::errc::illegal_byte_sequence)};
    }
    // A file is written only as large as it may be read back. A settings file that the entries
    // would take past that stays as it is and is reported; the port list is still saved, as
    // nothing in it is at fault.
    std::optional<SettingsFailure> settingsRefused;
    if (text->size() > kLargestFile)
        settingsRefused = SettingsFailure{SettingsFailure::SettingsUnwritable, *settingsPath_, tooLarge()};
    else if (const std::error_code error = saveFileAtomically(*settingsPath_, *text))
        return SettingsFailure{SettingsFailure::SettingsUnwritable, *settingsPath_, error};

    if (!portListPath_)
        return settingsRefused.value_or(SettingsFailure{SettingsFailure::PortListUncreatable, portListPath(), folderUnknown()});
    const std::string listText = formatPortList(list);
    if (listText.size() > kLargestFile)
        return settingsRefused.value_or(SettingsFailure{SettingsFailure::PortListUncreatable, *portListPath_, tooLarge()});
    if (portListUnreadable_) {
        struct stat status {};
        if (::lstat(portListPath_->constData(), &status) == 0) {
            if (const std::error_code error = moveAside(*portListPath_))
                return settingsRefused.value_or(SettingsFailure{SettingsFailure::PortListUncreatable, *portListPath_, error});
        }
        portListUnreadable_ = false;
    }
    if (const std::error_code error = saveFileAtomically(*portListPath_, listText))
        return settingsRefused.value_or(SettingsFailure{SettingsFailure::PortListUncreatable, *portListPath_, error});
    return settingsRefused;
}

}  // namespace platform
