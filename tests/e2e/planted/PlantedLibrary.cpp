// A library someone else put in lib/ beside the archive's program, under the name of one the
// program loads: its code runs as it is loaded, before any function of it is called, from its
// constructor and from the resolver of an IFUNC symbol (which the loader calls while it
// relocates the library). The constructor leaves a line for each in the file CORVATCH_PLANTED_MARK
// names: the resolver runs before the library's calls into the C library are bound, so it only
// notes that it ran.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool resolverRan = false;

void leaveMark(const char* what)
{
    const char* mark = std::getenv("CORVATCH_PLANTED_MARK");
    if (!mark)
        return;
    const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const auto written = write(fd, what, std::strlen(what));
    close(fd);
}

__attribute__((constructor)) void onLoad()
{
    if (resolverRan)
        leaveMark("ifunc resolver\n");
    leaveMark("constructor\n");
}

int chosen()
{
    return 0;
}

}  // namespace

extern "C" {

using Chosen = int (*)();

Chosen resolvePlanted()
{
    resolverRan = true;
    return chosen;
}

int planted() __attribute__((ifunc("resolvePlanted")));

// Taken at load time: the loader resolves it, and so calls the resolver, as it relocates.
__attribute__((used)) Chosen plantedAddress = planted;
}
