#include "logic/ProfileText.h"

// A general INI library parses the whole document into sections and keys and serialises it
// again, which lays out every line anew and drops what it does not understand. The profile
// functions of the platform these files come from edit one line and keep every other byte,
// and users rely on that (their comments, their odd lines, their encoding), so the file is
// edited here in place instead: find the line, change the value, touch nothing else.

namespace {

template <typename Char>
using Text = std::basic_string_view<Char>;

template <typename Char>
bool isBlank(Char c)
{
    return c == Char(' ') || c == Char('\t');
}

template <typename Char>
bool isLineBreak(Char c)
{
    return c == Char('\r') || c == Char('\n');
}

template <typename Char>
Text<Char> trimmed(Text<Char> text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

template <typename Char>
bool sameName(Text<Char> name, std::string_view wanted)
{
    if (name.size() != wanted.size())
        return false;
    const auto lower = [](auto c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(static_cast<unsigned>(name[i])) != lower(static_cast<unsigned>(static_cast<unsigned char>(wanted[i]))))
            return false;
    }
    return true;
}

// One line: its text is [begin, end), its line break [end, next).
struct Line {
    std::size_t begin;
    std::size_t end;
    std::size_t next;
};

template <typename Char>
Line lineAt(Text<Char> text, std::size_t begin)
{
    std::size_t end = begin;
    while (end < text.size() && !isLineBreak(text[end]))
        ++end;
    std::size_t next = end;
    if (next < text.size())
        next += text[next] == Char('\r') && next + 1 < text.size() && text[next + 1] == Char('\n') ? 2 : 1;
    return {begin, end, next};
}

// Where an entry is, or where it would go.
struct Place {
    bool sectionFound = false;
    bool keyFound = false;
    // keyFound: the value's text runs from valueBegin (past the blanks after "=") to valueEnd.
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
    // !keyFound: a new line goes here; breakFirst when the line before it has no line break.
    std::size_t insertAt = 0;
    bool breakFirst = false;
};

template <typename Char>
std::size_t textStart(Text<Char> text)
{
    if constexpr (sizeof(Char) == 1) {
        if (text.starts_with(Text<Char>("\xEF\xBB\xBF")))
            return 3;
    }
    return 0;
}

template <typename Char>
Place locate(Text<Char> text, std::string_view section, std::string_view key)
{
    Place place;
    bool inSection = false;
    for (std::size_t position = textStart(text); position < text.size();) {
        const Line line = lineAt(text, position);
        position = line.next;
        const Text<Char> content = text.substr(line.begin, line.end - line.begin);
        std::size_t first = 0;
        while (first < content.size() && isBlank(content[first]))
            ++first;
        if (first == content.size())
            continue;
        const bool nonBlankEndsFile = line.next == line.end;
        if (content[first] == Char('[')) {
            if (inSection)
                break;
            Text<Char> name = content.substr(first + 1);
            if (const std::size_t close = name.rfind(Char(']')); close != Text<Char>::npos)
                name = name.substr(0, close);
            if (sameName(trimmed(name), section)) {
                inSection = place.sectionFound = true;
                place.insertAt = line.next;
                place.breakFirst = nonBlankEndsFile;
            }
            continue;
        }
        if (!inSection)
            continue;
        place.insertAt = line.next;
        place.breakFirst = nonBlankEndsFile;
        const std::size_t equals = content.find(Char('='));
        if (equals != Text<Char>::npos && sameName(trimmed(content.substr(0, equals)), key)) {
            place.keyFound = true;
            place.valueBegin = line.begin + equals + 1;
            while (place.valueBegin < line.end && isBlank(text[place.valueBegin]))
                ++place.valueBegin;
            place.valueEnd = line.end;
            return place;
        }
    }
    if (!place.sectionFound) {
        place.insertAt = text.size();
        place.breakFirst = text.size() > textStart(text) && !isLineBreak(text.back());
    }
    return place;
}

template <typename Char>
std::optional<std::string> read(Text<Char> text, std::string_view section, std::string_view key)
{
    const Place place = locate(text, section, key);
    if (!place.keyFound)
        return std::nullopt;
    Text<Char> value = trimmed(text.substr(place.valueBegin, place.valueEnd - place.valueBegin));
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == Char('"') || value.front() == Char('\'')))
        value = value.substr(1, value.size() - 2);
    std::string narrow;
    narrow.reserve(value.size());
    for (const Char c : value)
        narrow += static_cast<unsigned>(c) < 0x80 || sizeof(Char) == 1 ? static_cast<char>(c) : '?';
    return narrow;
}

template <typename Char>
std::basic_string<Char> write(Text<Char> text, std::string_view section, std::string_view key,
                              std::string_view value)
{
    const Place place = locate(text, section, key);
    std::string added;
    std::size_t from = place.insertAt;
    std::size_t to = place.insertAt;
    if (place.keyFound) {
        added = value;
        from = place.valueBegin;
        to = place.valueEnd;
    } else {
        if (place.breakFirst)
            added += "\r\n";
        if (!place.sectionFound)
            added.append("[").append(section).append("]\r\n");
        added.append(key).append("=").append(value).append("\r\n");
    }
    std::basic_string<Char> result;
    result.reserve(text.size() + added.size());
    result.append(text.substr(0, from));
    for (const char c : added)
        result += static_cast<Char>(static_cast<unsigned char>(c));
    result.append(text.substr(to));
    return result;
}

constexpr std::string_view kLittleEndianSignature = "\xFF\xFE";
constexpr std::string_view kBigEndianSignature = "\xFE\xFF";

// A file of single bytes without the zeros that end it: beyond its text, and kept there.
std::string_view withoutEndingZeros(std::string_view file)
{
    while (!file.empty() && file.back() == '\0')
        file.remove_suffix(1);
    return file;
}

bool isUtf16(ProfileEncoding encoding)
{
    return encoding == ProfileEncoding::Utf16LittleEndian || encoding == ProfileEncoding::Utf16BigEndian;
}

// Where the text of a UTF-16 file starts: past its signature, when it has one.
std::size_t utf16Start(std::string_view file)
{
    return file.starts_with(kLittleEndianSignature) || file.starts_with(kBigEndianSignature) ? 2 : 0;
}

// The code units of a UTF-16 file after its signature; an odd last byte is left out (and kept
// by the caller).
std::u16string utf16Units(std::string_view file, ProfileEncoding encoding)
{
    const int low = encoding == ProfileEncoding::Utf16LittleEndian ? 0 : 1;
    std::u16string units;
    units.reserve(file.size() / 2);
    for (std::size_t i = utf16Start(file); i + 1 < file.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(file[i + low])
                                       | static_cast<unsigned char>(file[i + 1 - low]) << 8);
    }
    return units;
}

}  // namespace

ProfileEncoding profileEncoding(std::string_view file)
{
    if (file.starts_with(kLittleEndianSignature))
        return ProfileEncoding::Utf16LittleEndian;
    if (file.starts_with(kBigEndianSignature))
        return ProfileEncoding::Utf16BigEndian;
    if (file.find('\0') == std::string_view::npos)
        return ProfileEncoding::Bytes;
    // Without a signature, UTF-16 shows in its first character when that is ASCII (as "[" or ";"
    // is): a zero in its high byte and none in its low one. A write never changes the first
    // character, so a file keeps the encoding it is read in.
    if (file.size() >= 2 && file[0] != 0 && file[1] == 0)
        return ProfileEncoding::Utf16LittleEndian;
    if (file.size() >= 2 && file[0] == 0 && file[1] != 0)
        return ProfileEncoding::Utf16BigEndian;
    // Neither can tell the order, yet the file may be single bytes after all: its lines end in
    // the bytes CR LF, which UTF-16 text of a profile never holds side by side (only characters
    // of Malayalam or Gurmukhi would make them), or its only zeros are a run of them at its end,
    // as an earlier version's save cut short after taking its space left them. (One zero at the
    // end is how UTF-16 text in little-endian order ends.) Both stay true whatever a write does
    // to the file, so it keeps this encoding.
    if (file.find("\r\n") != std::string_view::npos)
        return ProfileEncoding::Bytes;
    const std::string_view text = withoutEndingZeros(file);
    if (file.size() - text.size() >= 2 && text.find('\0') == std::string_view::npos)
        return ProfileEncoding::Bytes;
    return ProfileEncoding::Unknown;
}

std::optional<std::string> readProfileString(std::string_view file, std::string_view section, std::string_view key)
{
    if (const ProfileEncoding encoding = profileEncoding(file); isUtf16(encoding))
        return read<char16_t>(utf16Units(file, encoding), section, key);
    return read<char>(withoutEndingZeros(file), section, key);
}

std::optional<std::string> writeProfileString(std::string_view file, std::string_view section, std::string_view key,
                                              std::string_view value)
{
    const ProfileEncoding encoding = profileEncoding(file);
    if (encoding == ProfileEncoding::Bytes) {
        const std::string_view text = withoutEndingZeros(file);
        return write<char>(text, section, key, value).append(file.substr(text.size()));
    }
    if (encoding == ProfileEncoding::Unknown)
        return std::nullopt;

    const std::u16string units = write<char16_t>(utf16Units(file, encoding), section, key, value);
    const std::size_t start = utf16Start(file);
    std::string bytes(file.substr(0, start));
    bytes.reserve(start + units.size() * 2 + 1);
    for (const char16_t unit : units) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        bytes += encoding == ProfileEncoding::Utf16LittleEndian ? low : high;
        bytes += encoding == ProfileEncoding::Utf16LittleEndian ? high : low;
    }
    if ((file.size() - start) % 2 != 0)
        bytes += file.back();
    return bytes;
}
