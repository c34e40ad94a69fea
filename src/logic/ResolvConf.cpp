/*
 * Reads resolver settings out of resolv.conf text, then lets an options string override them.
 * parseResolvConf cuts the text into lines and passes the words of each options line to
 * applyOptions, which also takes resOptions at the end, so the last value given wins. Settings
 * that no word names keep the struct's defaults.
 */
#include "logic/ResolvConf.h"

#include <algorithm>
#include <charconv>
#include <climits>

namespace {

bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi() of the digits after a prefix: an optional sign and digits, anything else ends it.
int leadingNumber(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && space(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    long value = 0;
    // Stops once the value passes INT_MAX, so a long run of digits can't grow it further; the next
    // line then caps it.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value <= INT_MAX)
        value = value * 10 + (text[at++] - '0');
    value = std::min<long>(value, INT_MAX);
    return int(negative ? -value : value);
}

// A line that starts with `keyword` followed by a space or a tab, as the C library matches them.
bool startsWith(std::string_view line, std::string_view keyword)
{
    return line.size() > keyword.size() && line.substr(0, keyword.size()) == keyword
        && (line[keyword.size()] == ' ' || line[keyword.size()] == '\t');
}

}  // namespace

void ResolvConfSettings::applyOptions(std::string_view words)
{
    std::size_t at = 0;
    while (at < words.size()) {
        while (at < words.size() && space(words[at]))
            ++at;
        const std::size_t start = at;
        while (at < words.size() && !space(words[at]))
            ++at;
        const std::string_view word = words.substr(start, at - start);
        // A value without digits reads as 0 and is raised to 1, not left at the default:
        // "timeout:x" gives 1, "timeout:99" gives 30.
        if (word.starts_with("timeout:"))
            timeoutSeconds = std::clamp(leadingNumber(word.substr(8)), 1, 30);
        else if (word.starts_with("attempts:"))
            attempts = std::clamp(leadingNumber(word.substr(9)), 1, 5);
    }
}

bool ResolvConfSettings::onlyResolvedStub() const
{
    // all_of is true for an empty list, hence the separate check.
    return !nameservers.empty()
        && std::all_of(nameservers.begin(), nameservers.end(), [](const std::string& server) { return server == "127.0.0.53"; });
}

ResolvConfSettings parseResolvConf(std::optional<std::string_view> resolvConf, const char* resOptions)
{
    ResolvConfSettings settings;
    std::string_view rest = resolvConf.value_or(std::string_view());
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        // The last line may lack a line feed, so the step past it is capped at what remains.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        line = line.substr(0, line.find('\0'));
        if (startsWith(line, "options")) {
            settings.applyOptions(line.substr(8));
        } else if (startsWith(line, "nameserver")) {
            // Skips the ten letters of the keyword and the blank that startsWith has checked.
            std::size_t at = 11;
            while (at < line.size() && space(line[at]))
                ++at;
            std::size_t stop = at;
            while (stop < line.size() && !space(line[stop]))
                ++stop;
            // Only the first word counts, and a line with nothing but blanks after the keyword
            // adds no entry.
            if (stop > at)
                settings.nameservers.emplace_back(line.substr(at, stop - at));
        }
    }
    if (resOptions)
        settings.applyOptions(resOptions);
    return settings;
}
