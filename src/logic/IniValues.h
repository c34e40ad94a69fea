#pragma once

#include <cstdint>
#include <string_view>

// Value forms of the settings file.
//
// An integer is a 32-bit signed decimal, or hexadecimal behind "0x", "0X" or "$" taken as the
// 32-bit pattern ("$FFFFFFFF" is -1): at least one digit, and at most 8 after any zeros in front
// ("0x000000320" is 800). Either form may carry one sign ("+" or
// "-"); a "-" before hexadecimal negates the pattern ("-$1F" is -31). Blanks (spaces, tabs)
// before the sign or number are skipped. Anything else gives the fallback: an empty value,
// letters, any character after the number (trailing blanks included), a decimal outside
// -2147483648..2147483647, more than 8 hexadecimal digits after the zeros in front.
std::int32_t parseIniInt(std::string_view value, std::int32_t fallback);

// A flag is any integer in the form above: non-zero is true, zero is false. A value that is not
// such an integer gives the fallback.
bool parseIniFlag(std::string_view value, bool fallback);
