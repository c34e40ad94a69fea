// resolv.conf's options and nameservers: any bytes give values within the C library's bounds and
// nameservers without spaces.

#include "logic/ResolvConf.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first line stands for RES_OPTIONS as well.
    const std::string variable(bytes.substr(0, std::min(bytes.find('\n'), bytes.size())).substr(0, bytes.find('\0')));
    const ResolvConfSettings settings = parseResolvConf(bytes, variable.c_str());
    if (settings.timeoutSeconds < 1 || settings.timeoutSeconds > 30 || settings.attempts < 1 || settings.attempts > 5)
        std::abort();
    for (const std::string& server : settings.nameservers) {
        if (server.empty() || server.find_first_of(" \t\n\v\f\r") != std::string::npos)
            std::abort();
    }
    return 0;
}
