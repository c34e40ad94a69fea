#pragma once

// What a plugin someone else put beside the program would do: run its own code as it is loaded,
// as whoever loads it. This one leaves "planted-plugin-ran" in the folder above its plugin-type
// folder (".../platformthemes/libx.so" marks "..."), naming itself there.

#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

__attribute__((constructor)) static void leavePlantedMark()
{
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&leavePlantedMark), &self) || !self.dli_fname)
        return;
    std::string mark = self.dli_fname;
    mark.erase(mark.rfind('/'));
    mark.erase(mark.rfind('/') + 1);
    mark += "planted-plugin-ran";
    const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string line = std::string(self.dli_fname) + "\n";
    [[maybe_unused]] const auto written = write(fd, line.data(), line.size());
    close(fd);
}
