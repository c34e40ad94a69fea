#pragma once

#include <net/if.h>

#include <cstring>

// True when this process's network namespace has the loopback interface alone, as tests/in-netns
// makes it: then the kernel's TCP table holds only the test's own sockets, and no lookup can
// reach a real nameserver. Tests that need either skip themselves when run any other way.
inline bool inIsolatedNetwork()
{
    struct if_nameindex* interfaces = if_nameindex();
    if (!interfaces)
        return false;
    bool loopbackAlone = true;
    for (auto* entry = interfaces; entry->if_index != 0; ++entry) {
        if (std::strcmp(entry->if_name, "lo") != 0)
            loopbackAlone = false;
    }
    if_freenameindex(interfaces);
    return loopbackAlone;
}
