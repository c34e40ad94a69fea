#include "logic/PortListFile.h"

namespace {

// The length of the mark at the start of a non-empty line. A line that starts with a multi-byte
// character (someone typed "✓80") loses that whole character rather than half of it, so the
// text that is left is not a broken sequence. Anything short of a well-formed lead and
// continuation bytes is taken one byte at a time, which keeps every input readable.
std::size_t markLength(std::string_view line)
{
    const auto lead = static_cast<unsigned char>(line.front());
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (length > line.size())
        return 1;
    for (std::size_t i = 1; i < length; ++i) {
        const auto continuation = static_cast<unsigned char>(line[i]);
        if (continuation < 0x80 || continuation > 0xBF)
            return 1;
    }
    return length;
}

WatchedPort itemFromLine(std::string_view line)
{
    if (line.empty())
        return {};
    return {std::string(line.substr(markLength(line))), line.front() == '1'};
}

}  // namespace

std::vector<WatchedPort> parsePortList(std::string_view bytes)
{
    bytes = bytes.substr(0, bytes.find('\0'));

    std::vector<WatchedPort> list;
    std::size_t lineStart = 0;
    while (lineStart < bytes.size()) {
        const std::size_t lineEnd = bytes.find_first_of("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) {
            list.push_back(itemFromLine(bytes.substr(lineStart)));
            break;
        }
        list.push_back(itemFromLine(bytes.substr(lineStart, lineEnd - lineStart)));
        const bool crLf = bytes[lineEnd] == '\r' && lineEnd + 1 < bytes.size() && bytes[lineEnd + 1] == '\n';
        lineStart = lineEnd + (crLf ? 2 : 1);
    }
    return list;
}

std::string formatPortList(const std::vector<WatchedPort>& list)
{
    std::string bytes;
    for (const WatchedPort& item : list) {
        bytes += item.checked ? '1' : '0';
        bytes += item.text;
        bytes += "\r\n";
    }
    return bytes;
}
