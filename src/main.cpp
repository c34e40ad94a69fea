/*
 * Passes the command line to corvatchMain and returns its result as the exit status.
 */
#include "ProgramMain.h"

int main(int argc, char** argv)
{
    return corvatchMain(argc, argv);
}
