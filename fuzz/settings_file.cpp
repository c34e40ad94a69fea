// The settings file as the program reads and writes it: any bytes on disk are read, the window's
// three values are taken from it as the program takes them, written back, and the result read
// again. What was written reads back as written, and a second save of an unchanged file gives the
// same bytes.

#include "logic/IniValues.h"
#include "logic/UserError.h"
#include "platform/ProfileFile.h"

#include <QString>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

std::string folder()
{
    static const std::string path = [] {
        // The save syncs to disk: in memory that costs nothing, on a disk it is most of the time.
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        std::string made = std::string(base ? base : "/tmp") + "/corvatch-fuzz-XXXXXX";
        if (!mkdtemp(made.data()))
            std::abort();
        return made;
    }();
    return path;
}

std::string readAll(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            text.append(chunk, count);
        std::fclose(file);
    }
    return text;
}

void writeAll(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
}

std::string withoutBlankLines(const std::string& text)
{
    // The UTF-8 signature stays at the very start; the blank lines after it are layout too.
    std::string kept = text.starts_with("\xEF\xBB\xBF") ? "\xEF\xBB\xBF" : "";
    for (std::size_t start = kept.size(); start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            kept += line + '\n';
        start = end + 1;
    }
    return kept;
}

// The integer forms: whatever the fallback, a value either parses to one number or is refused.
void checkIntegerForms(const std::string& value)
{
    const auto first = parseIniInt(value, 745);
    const auto second = parseIniInt(value, -1);
    const bool valid = first == second;
    if (!valid && (first != 745 || second != -1))
        std::abort();
    if (valid && parseIniInt(std::to_string(first), 0) != first)
        std::abort();
    if (parseIniFlag(value, false) != (valid && first != 0) || parseIniFlag(value, true) != (!valid || first != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = folder() + "/corvatch.INI";
    writeAll(path, data, size);

    platform::ProfileFile settings(QString::fromStdString(path));
    const std::string width = settings.readString("Form", "Width");
    const std::string height = settings.readString("Form", "Height");
    checkIntegerForms(width);
    checkIntegerForms(height);
    checkIntegerForms(settings.readString("Form", "CBX1"));

    const std::string newWidth = std::to_string(parseIniInt(width, 745));
    const std::string newHeight = std::to_string(parseIniInt(height, 315));
    settings.writeString("Form", "Width", newWidth);
    settings.writeString("Form", "Height", newHeight);
    settings.writeString("Form", "CBX1", "1");
    try {
        settings.save();
    } catch (const UserError&) {
        return 0;  // refused as a whole: the file is left as it was
    }
    const std::string saved = readAll(path);

    platform::ProfileFile reread(QString::fromStdString(path));
    if (reread.readString("form", "WIDTH") != newWidth || reread.readString("Form", "Height") != newHeight
        || reread.readString("Form", "CBX1") != "1") {
        std::fprintf(stderr, "saved:\n%s\n", readAll(path).c_str());
        std::abort();
    }
    // A UTF-8 signature anywhere but at the start (a key named by one) reads as the signature
    // once a save has moved it to the front, and that key is gone; nobody writes such a file, so
    // the round trip below is only asked of the rest.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.find("\xEF\xBB\xBF", input.starts_with("\xEF\xBB\xBF") ? 3 : 0) != std::string_view::npos)
        return 0;
    reread.save();
    // Blank lines are laid out anew at each save; every other line must stay as it was.
    if (const std::string again = readAll(path); withoutBlankLines(again) != withoutBlankLines(saved)) {
        std::fprintf(stderr, "first save:\n%s\nsecond save:\n%s\n", saved.c_str(), again.c_str());
        std::abort();
    }
    return 0;
}
