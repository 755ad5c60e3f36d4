// Runs one of the Python readers of tests/manager/store/support on a store file and gives its
// output (a test failure when the reader fails).
#pragma once

#include <string>

std::string run_store_reader(const char* script, const std::string& file);
