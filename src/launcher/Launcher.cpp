// The portable archive's `corvatch`: judges the lib/ folder beside itself, then loads the program
// from there (lib/libcorvatch.so.<version>, CORVATCH_PROGRAM_LIBRARY) and runs it. The launcher
// itself asks the loader for nothing but the C and C++ runtimes and has no search path of its own:
// a lib/ that another user put beside the archive is judged before anything in it is mapped, so
// none of its code (constructors, IFUNC resolvers) ever runs. The program's folder is still this
// file's, so the settings, qt.conf and fonts/ beside it are where they always were.
#include "platform/OwnEntry.h"

#include <cstdio>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <system_error>

namespace {

// Every refusal ends with code 0, as the program's own do: nothing has been shown.
int notStarted(const std::string& lib, const char* why)
{
    std::fprintf(stderr,
                 "corvatch: not started: the program loads its libraries from %s, and %s. Keep the program and "
                 "its lib folder in a folder others cannot write to (or one that is sticky, as /tmp is), with lib "
                 "and everything in it belonging to you, root or the program's owner, no links, and writable by "
                 "nobody else.\n",
                 lib.c_str(), why);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<std::string> self = platform::plain::executablePath();
    if (!self || self->find('/') == std::string::npos) {
        std::fprintf(stderr, "corvatch: not started: the program cannot tell where it is (is /proc mounted?)\n");
        return 0;
    }
    const std::string lib = platform::plain::folderOf(*self) + "/lib";
    if (const std::error_code failure = platform::plain::checkOwnTree(lib.c_str())) {
        if (failure == std::errc::no_such_file_or_directory)
            return notStarted(lib, "it is missing: unpack the whole archive");
        if (failure == std::errc::permission_denied)
            return notStarted(lib, "it, something in it or the folder holding it is not the program's own");
        const std::string reason = "it cannot be judged (" + failure.message() + ")";
        return notStarted(lib, reason.c_str());
    }
    // Global, as an executable's own libraries are: what the program loads later (Qt's plugins)
    // sees them all.
    const std::string program = lib + "/" CORVATCH_PROGRAM_LIBRARY;
    void* loaded = ::dlopen(program.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!loaded) {
        std::fprintf(stderr, "corvatch: not started: %s\n", ::dlerror());
        return 1;
    }
    const auto run = reinterpret_cast<int (*)(int, char**)>(::dlsym(loaded, "corvatchMain"));
    if (!run) {
        std::fprintf(stderr, "corvatch: not started: %s holds no program: %s\n", program.c_str(), ::dlerror());
        return 1;
    }
    return run(argc, argv);
}
