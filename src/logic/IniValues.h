#pragma once

#include <cstdint>
#include <string_view>

// Value forms of the settings file.
//
// An integer is a 32-bit signed decimal with an optional sign, or hexadecimal behind "0x", "0X"
// or "$"; blanks before it are skipped. Anything else (letters, characters after the number, a
// number out of range, an empty value) gives the fallback.
std::int32_t parseIniInt(std::string_view value, std::int32_t fallback);

// A flag is any integer: non-zero is true. Anything that is not an integer is false... unless
// the fallback says otherwise.
bool parseIniFlag(std::string_view value, bool fallback);
