#pragma once

// The program, from its command line to its exit code. The development build's main() calls it;
// the portable archive builds it into lib/libcorvatch.so.<version>, which the archive's launcher
// loads once it has judged lib/ (launcher/Launcher.cpp), and this is all that library exports.
extern "C" __attribute__((visibility("default"))) int corvatchMain(int argc, char** argv);
