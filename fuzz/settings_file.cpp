// The settings file as the program reads and edits it: any bytes are read, the window's three
// values are taken from them as the program takes them, and each is written back. A write changes
// only the bytes of the entry it writes: what it takes away lies within one line, what it adds is
// at most one section line and one entry, every other entry reads as before, the written entry
// reads back as written, writing it again changes nothing, and the file keeps its one encoding (a
// file whose encoding cannot be told is never written).

#include "logic/IniValues.h"
#include "logic/ProfileText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSection = "Form";
constexpr std::string_view kKeys[] = {"Width", "Height", "CBX1"};
// Entries the program never writes, read before and after each write.
constexpr std::pair<std::string_view, std::string_view> kOthers[] = {{"Form", "Note"}, {"Other", "Width"}, {"", ""}};

void fail(const char* what, std::string_view before, std::string_view after)
{
    std::fprintf(stderr, "%s\nbefore (%zu bytes) / after (%zu bytes)\n", what, before.size(), after.size());
    std::abort();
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

// True when the bytes [from, to) of `file` hold no line break of the file's own encoding.
bool withinOneLine(std::string_view file, std::size_t from, std::size_t to)
{
    if (from >= to)
        return true;
    const ProfileEncoding encoding = profileEncoding(file);
    if (encoding == ProfileEncoding::Bytes)
        return file.substr(from, to - from).find_first_of("\r\n") == std::string_view::npos;
    // UTF-16: look at every code unit that overlaps the range.
    const std::size_t start = file.starts_with("\xFF\xFE") || file.starts_with("\xFE\xFF") ? 2 : 0;
    const std::size_t low = encoding == ProfileEncoding::Utf16LittleEndian ? 0 : 1;
    for (std::size_t unit = start + (from < start ? 0 : (from - start) / 2 * 2); unit + 1 < file.size() && unit < to; unit += 2) {
        if (file[unit + 1 - low] == 0 && (file[unit + low] == '\r' || file[unit + low] == '\n'))
            return false;
    }
    return true;
}

// Writes `value` as the program would, checks the write and gives the file written; nothing when
// the file's encoding cannot be told, which is then never written.
std::optional<std::string> checkWrite(const std::string& before, std::string_view key, const std::string& value)
{
    const std::optional<std::string> written = writeProfileString(before, kSection, key, value);
    if (!written) {
        if (profileEncoding(before) != ProfileEncoding::Unknown)
            fail("a file of a known encoding was not written", before, before);
        return std::nullopt;
    }
    const std::string& after = *written;
    if (profileEncoding(after) != profileEncoding(before))
        fail("a write changed the file's encoding", before, after);

    // What the write changed, in whole code units: in UTF-16 a unit taken away just before a
    // line break would otherwise seem to take the break's first byte with it. A last odd byte
    // stands outside the units.
    const std::size_t unit = profileEncoding(before) == ProfileEncoding::Bytes ? 1 : 2;
    const auto sameUnits = [&](std::size_t inBefore, std::size_t inAfter) {
        return before.compare(inBefore, unit, after, inAfter, unit) == 0;
    };
    std::size_t prefix = 0;
    while (prefix + unit <= before.size() && prefix + unit <= after.size() && sameUnits(prefix, prefix))
        prefix += unit;
    const std::size_t tail = unit == 2 ? before.size() % 2 : 0;
    std::size_t suffix = 0;
    if (tail == 0 || (after.size() % 2 == 1 && before.back() == after.back())) {
        suffix = tail;
        while (suffix + unit <= before.size() - prefix && suffix + unit <= after.size() - prefix
               && sameUnits(before.size() - suffix - unit, after.size() - suffix - unit))
            suffix += unit;
    }
    if (!withinOneLine(before, prefix, before.size() - suffix))
        fail("a write took away more than part of one line", before, after);
    // At most "\r\n[Form]\r\n" + key + "=" + value + "\r\n", twice as long in UTF-16.
    const std::size_t largestAddition = (2 + kSection.size() + 4 + key.size() + 1 + value.size() + 2) * 2;
    if (after.size() - prefix - suffix > largestAddition)
        fail("a write added more than one entry and its section", before, after);

    if (readProfileString(after, kSection, key) != value)
        fail("the written entry does not read back", before, after);
    for (const std::string_view other : kKeys) {
        if (other != key && readProfileString(after, kSection, other) != readProfileString(before, kSection, other))
            fail("another entry changed", before, after);
    }
    for (const auto& [section, name] : kOthers) {
        if (readProfileString(after, section, name) != readProfileString(before, section, name))
            fail("an entry of nobody's changed", before, after);
    }
    if (writeProfileString(after, kSection, key, value) != after)
        fail("writing the same value again changed the file", before, after);
    return after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string file(reinterpret_cast<const char*>(data), size);
    const std::int32_t defaults[] = {745, 315, 0};
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        const std::string stored = readProfileString(file, kSection, kKeys[i]).value_or("");
        checkIntegerForms(stored);
        // The value the program would write: the stored one as it reads it, or a changed one.
        const std::int32_t number = parseIniInt(stored, defaults[i]);
        const std::string value = std::to_string(size % 2 ? number : number / 2 + 1);
        const std::optional<std::string> written = checkWrite(file, kKeys[i], value);
        if (!written)
            break;
        file = *written;
    }
    return 0;
}
