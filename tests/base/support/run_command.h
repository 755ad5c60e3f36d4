// Test support: what a shell command prints on its standard output (oracles run as programs).
#pragma once

#include <string>

// The command's whole standard output; empty when it cannot be started.
std::string run_command(const std::string& command);
