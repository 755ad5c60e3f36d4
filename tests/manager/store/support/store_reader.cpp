/*
 * Builds a python3 command line for a reader script, runs it through the shell and collects what
 * it prints; if the pipe cannot be opened the result is empty.
 */
#include "tests/manager/store/support/store_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

std::string run_store_reader(const char* script, const std::string& file)
{
    // Without KV_SOURCE_DIR the script is looked up from the current folder.
    const char* src = std::getenv("KV_SOURCE_DIR");
    std::string command = std::string("python3 ") + (src ? src : ".") +
                          "/tests/manager/store/support/" + script + " '" + file + "'";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}
