/*
 * Sends the trace to a temporary file named after the process id while the object lives, and reads
 * that file back on request.
 */
#include "tests/base/support/trace_capture.h"

#include "base/trace/trace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

TraceCapture::TraceCapture(const char* modules)
    : path_(::testing::TempDir() + "trace_capture_" + std::to_string(getpid()) + ".log")
{
    // Lines are appended, so a file left under the same name would show up in text().
    unlink(path_.c_str());
    EXPECT_EQ(trace_set_output(path_.c_str()), 0);
    EXPECT_EQ(trace_configure(modules), 0);
}

TraceCapture::~TraceCapture()
{
    (void)trace_configure(nullptr);
    (void)trace_set_output(nullptr);
    unlink(path_.c_str());
}

std::string TraceCapture::text() const
{
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void TraceCapture::clear()
{
    // Lines are appended with O_APPEND, so truncating in place is safe.
    (void)truncate(path_.c_str(), 0);
}
