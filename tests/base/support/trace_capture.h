// Collects the development trace of some modules (base/trace/trace.h) while it lives, so that a
// test can check why something was refused.
#pragma once

#include <string>

class TraceCapture {
public:
    // Switches exactly these modules on ("image") with their lines going to a temporary file.
    explicit TraceCapture(const char* modules);
    // Tracing off, lines back to stderr, the file removed.
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Everything traced since the start or the last clear().
    std::string text() const;
    void clear();

private:
    std::string path_;
};
