// The watched-port list file: any bytes read, written back and read again give the same list,
// and writing that list again gives the same bytes.

#include "logic/PortListFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto list = parsePortList(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string written = formatPortList(list);
    const auto reread = parsePortList(written);
    if (reread != list)
        std::abort();
    if (formatPortList(reread) != written)
        std::abort();
    return 0;
}
