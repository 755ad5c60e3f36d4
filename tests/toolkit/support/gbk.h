// Test support: GBK byte strings from the UTF-8 literals tests are written in.
#pragma once

#include <string>

// The GBK form of a UTF-8 text (a failed conversion fails the running test).
std::string gbk(const std::string& utf8);
