#pragma once

#include <optional>
#include <string>
#include <string_view>

// A Windows-style profile (INI) file, read and edited line by line on its raw bytes.
//
// Lines end at CR LF, a lone CR or a lone LF. A line whose first non-blank character is "["
// opens a section; its name runs to the last "]" on the line (or to the line's end) without the
// blanks around it. Any other line holding "=" is an entry; its key is the text before the first
// "=" and its value the text after it, both without the blanks around them, and a value wrapped
// in one pair of matching quotes loses them. Everything else (comments, lines without "=", empty
// names) belongs to nobody: it is never read and never changed. Names match without regard to
// ASCII case, and the first matching section, then the first matching key in it, wins.
//
// A file is read and edited in its own encoding, and what is added to it is written in that
// encoding too: a file never comes out with two. See profileEncoding().

enum class ProfileEncoding {
    Bytes,              // ASCII and whatever else in single bytes (a UTF-8 signature is not text)
    Utf16LittleEndian,  // with the signature FF FE, or without one
    Utf16BigEndian,     // with the signature FE FF, or without one
    Unknown,            // could be UTF-16 in either order: read as bytes, never written
};

// The file's encoding: UTF-16 by its signature; else bytes when no byte is zero; else UTF-16
// when its first two bytes are a character with a zero high byte (little endian: non-zero, then
// zero; big endian: zero, then non-zero); else bytes when it holds the bytes CR LF side by side
// (no UTF-16 profile does) or when its only zeros are a run of two or more that ends it; else
// unknown. Zeros that end a file of single bytes are not part of its text: they are read as
// nothing, and stay at the end when it is written.
ProfileEncoding profileEncoding(std::string_view file);

// The value of `key` in `section`, or nothing when the section or key is missing. In a UTF-16
// file, characters outside ASCII read as "?".
std::optional<std::string> readProfileString(std::string_view file, std::string_view section,
                                             std::string_view key);

// `file` with `key` in `section` set to `value` (ASCII, no line break), changing nothing else:
// an existing entry gets its value replaced (the key and the blanks around "=" stay as they
// were), a missing key is added after the last non-blank line of its section, and a missing
// section is added at the end. What is added ends with CR LF, and one CR LF goes before it when
// the line it follows has no line break; in a file of single bytes that ends in zeros, it goes
// before them, so they stay at the end. Nothing when the file's encoding is Unknown: it cannot
// be written without mixing two.
std::optional<std::string> writeProfileString(std::string_view file, std::string_view section, std::string_view key,
                                              std::string_view value);
