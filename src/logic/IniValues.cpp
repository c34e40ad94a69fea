#include "logic/IniValues.h"

#include <optional>

namespace {

std::optional<unsigned> hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

// The 32-bit pattern of 1 to 8 hexadecimal digits filling all of `digits`.
std::optional<std::uint32_t> hexPattern(std::string_view digits)
{
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    std::uint32_t pattern = 0;
    for (char c : digits) {
        const auto digit = hexDigitValue(c);
        if (!digit)
            return std::nullopt;
        pattern = pattern << 4 | *digit;
    }
    return pattern;
}

// The magnitude of a decimal filling all of `digits`, or nothing once it passes 2^31 (the
// largest magnitude any sign allows), however many leading zeros come first.
std::optional<std::int64_t> decimalMagnitude(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::int64_t magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > std::int64_t{1} << 31)
            return std::nullopt;
    }
    return magnitude;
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
        const auto pattern = hexPattern(value.substr(hexPrefixLength));
        if (!pattern)
            return std::nullopt;
        // Unsigned negation wraps like the two's complement the pattern stands for.
        return static_cast<std::int32_t>(negative ? 0u - *pattern : *pattern);
    }

    const auto magnitude = decimalMagnitude(value);
    if (!magnitude)
        return std::nullopt;
    const std::int64_t signedValue = negative ? -*magnitude : *magnitude;
    if (signedValue > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(signedValue);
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
