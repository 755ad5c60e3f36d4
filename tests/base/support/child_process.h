// Test support: child processes without a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts argv[0] (looked up in PATH when it has no slash) with this process's environment plus
// the NAME=value entries of extra_env (which replace this process's entries of those names), its standard output going to the Linux file stdout_path
// (created or truncated). The child's pid, or -1 when it could not be started.
pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                    const std::string& stdout_path = "/dev/null");
// This test program again, running only the tests of gtest_filter, with the extra environment.
pid_t spawn_test_child(const std::string& gtest_filter, const std::vector<std::string>& extra_env);
// Runs a program to its end with its standard output going to stdout_path; true when it exited
// with 0.
bool run_to_file(const std::vector<std::string>& argv, const std::string& stdout_path);
