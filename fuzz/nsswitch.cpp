// nsswitch.conf's hosts line: any bytes give a line or an unusable file, never a source with a
// space in its name, and a walk along it with any statuses ends within the line.

#include "logic/NsSwitch.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HostSourceLine line = parseHostSources(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!line.usable && !line.sources.empty())
        std::abort();
    for (const NssSource& source : line.sources) {
        if (source.name.empty() || source.name.find_first_of(" \t\n\v\f\r[") != std::string::npos)
            std::abort();
    }
    const HostSourceWalk walk(line);
    std::size_t step = 0;
    const auto loadable = [&](const NssSource& source) { return (source.name.size() + step) % 3 != 0; };
    for (auto at = walk.first(loadable); at; ++step) {
        if (*at >= line.sources.size() || step > line.sources.size())
            std::abort();
        const auto status = NssStatus(size ? data[step % size] % 4 : 0);
        const auto next = walk.next(*at, status, loadable);
        if (next && *next <= *at)
            std::abort();
        at = next;
    }
    return 0;
}
