#include "logic/ShownText.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

// ICU answers the questions of character properties for the Unicode version it was built with;
// its property data is part of the library itself, not of its data package.

namespace {

constexpr UChar32 kOpen = 0x3010;   // 【
constexpr UChar32 kClose = 0x3011;  // 】

const UNormalizer2* composition()
{
    UErrorCode status = U_ZERO_ERROR;
    static const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    return U_SUCCESS(status) ? nfc : nullptr;
}

// Whether `c`, following `previous` (U_SENTINEL at the start), must be written out.
bool writtenOut(UChar32 c, UChar32 previous)
{
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
        return true;
    default:
        break;
    }
    if (c == kOpen || c == kClose || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return true;
    switch (u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK)) {
    case UNORM_NO:
        return true;
    case UNORM_MAYBE: {
        const UNormalizer2* nfc = composition();
        return previous != U_SENTINEL && nfc && unorm2_composePair(nfc, previous, c) >= 0;
    }
    default:
        return false;
    }
}

void appendWrittenOut(std::string& shown, const char* format, unsigned value)
{
    char text[16];
    const int length = std::snprintf(text, sizeof text, format, value);
    shown += "\xE3\x80\x90";  // 【
    shown.append(text, std::size_t(length));
    shown += "\xE3\x80\x91";  // 】
}

}  // namespace

std::string shownText(std::string_view bytes)
{
    // Letters, digits, "-" and "." (and the rest of printable ASCII but the space) need nothing.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c > ' ' && c < '\x7F'; }))
        return std::string(bytes);
    std::string shown;
    shown.reserve(bytes.size() * 2);
    const auto* text = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = std::int32_t(std::min<std::size_t>(bytes.size(), INT32_MAX));
    UChar32 previous = U_SENTINEL;
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(text, at, length, c);
        if (c < 0) {
            // The longest start of a sequence that went wrong, a byte at a time.
            for (std::int32_t i = start; i < at; ++i)
                appendWrittenOut(shown, "0x%02X", text[i]);
        } else if (writtenOut(c, previous)) {
            appendWrittenOut(shown, "U+%04X", unsigned(c));
        } else {
            shown.append(bytes.substr(std::size_t(start), std::size_t(at - start)));
        }
        previous = c;
    }
    return shown;
}
