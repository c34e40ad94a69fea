// Bytes from outside as the window shows them: any bytes give valid UTF-8, and the bytes can be
// had back from what is shown (each 【U+XXXX】 and 【0xNN】 read back, everything else as it
// stands), so two names never show alike.

#include "logic/ShownText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kOpen = "\xE3\x80\x90";   // 【
constexpr std::string_view kClose = "\xE3\x80\x91";  // 】

void appendUtf8(std::string& out, unsigned long c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool validUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                 : lead >= 0xF0 && lead < 0xF5                  ? 4
                                                                                : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

// The bytes a shown text stands for; aborts on an escape that is not one.
std::string readBack(std::string_view shown)
{
    std::string bytes;
    while (!shown.empty()) {
        if (!shown.starts_with(kOpen)) {
            bytes += shown.front();
            shown.remove_prefix(1);
            continue;
        }
        shown.remove_prefix(kOpen.size());
        const std::size_t close = shown.find(kClose);
        if (close == std::string_view::npos)
            std::abort();
        const std::string inside(shown.substr(0, close));
        shown.remove_prefix(close + kClose.size());
        char* end = nullptr;
        if (inside.starts_with("U+")) {
            appendUtf8(bytes, std::strtoul(inside.c_str() + 2, &end, 16));
        } else if (inside.starts_with("0x")) {
            bytes += char(std::strtoul(inside.c_str() + 2, &end, 16));
        } else {
            std::abort();
        }
        if (end == nullptr || *end != '\0')
            std::abort();
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string shown = shownText(name);
    if (!validUtf8(shown) || readBack(shown) != name)
        std::abort();
    return 0;
}
