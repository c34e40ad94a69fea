#include "logic/IniValues.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace {

// The unsigned number that `digits` spells in `base`, filling all of it; no sign, no blanks.
std::optional<std::uint32_t> unsignedNumber(std::string_view digits, int base)
{
    std::uint32_t number = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, number, base);
    if (digits.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return number;
}

std::optional<std::int32_t> tryParseIniInt(std::string_view value)
{
    const std::size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    value.remove_prefix(start);

    bool negative = false;
    if (value.front() == '+' || value.front() == '-') {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }

    const std::size_t hexPrefixLength =
        value.starts_with("0x") || value.starts_with("0X") ? 2 : value.starts_with('$') ? 1 : 0;
    if (hexPrefixLength > 0) {
        const std::string_view digits = value.substr(hexPrefixLength);
        // Zeros in front carry no value: only the digits after them must fit in 32 bits.
        const std::size_t significant = std::min(digits.find_first_not_of('0'), digits.size());
        const auto pattern = digits.size() - significant <= 8 ? unsignedNumber(digits, 16) : std::nullopt;
        if (!pattern)
            return std::nullopt;
        // Unsigned negation wraps like the two's complement the pattern stands for.
        return static_cast<std::int32_t>(negative ? 0u - *pattern : *pattern);
    }

    // Leading zeros are fine, however many; a second sign is not (from_chars takes none).
    const auto magnitude = unsignedNumber(value, 10);
    const std::uint32_t largest = negative ? 0x80000000u : 0x7FFFFFFFu;
    if (!magnitude || *magnitude > largest)
        return std::nullopt;
    return static_cast<std::int32_t>(negative ? 0u - *magnitude : *magnitude);
}

}  // namespace

std::int32_t parseIniInt(std::string_view value, std::int32_t fallback)
{
    return tryParseIniInt(value).value_or(fallback);
}

bool parseIniFlag(std::string_view value, bool fallback)
{
    const auto number = tryParseIniInt(value);
    return number ? *number != 0 : fallback;
}
