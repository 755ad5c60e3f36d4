/*
 * Runs a command through popen's shell and gathers its output until end of file, dropping the exit
 * status.
 */
#include "tests/base/support/run_command.h"

#include <cstdio>

std::string run_command(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}
