#pragma once

// Where a test runs: tests that mount over files check that they are in a sandbox of their own
// (tests/faults/in-sandbox) first.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// True inside a user namespace other than the machine's own, which maps every id to itself.
inline bool inUserNamespace()
{
    std::ifstream map("/proc/self/uid_map");
    std::string first;
    std::string second;
    std::string count;
    return map >> first >> second >> count && !(first == "0" && second == "0" && count == "4294967295");
}

// in-sandbox execs the test in place of itself, so its parent is whoever started the sandbox.
// An ordinary user's sandbox lies in a user namespace of its own, where the parent's namespaces
// cannot be read; there root may mount only in a mount namespace that namespace owns.
inline bool inPrivateMountNamespace()
{
    std::error_code error;
    const auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", error);
    if (error)
        return false;
    const auto parent = std::filesystem::read_symlink("/proc/" + std::to_string(getppid()) + "/ns/mnt", error);
    return error ? inUserNamespace() : own != parent;
}
