// A scripted fake server of the tests: a Python program (Debian's python3) started as a child
// process, told what to do with one JSON command per line on its stdin, answering on its stdout.
//
// Conventions every such fake follows: its first line announces what it serves (for example
// "PORTS shub=P ..."); each command is answered with "OK" or, for {"cmd": "log"}, with one line
// per record, "<tag> key=value ..." (values percent-encoded), then "END"; {"cmd": "quit"} ends it.
#pragma once

#include <map>
#include <string>
#include <vector>

// How long a fake's reply may take. The bound only ends a hang: a sanitizer build (or the fake's
// interpreter) on a busy machine can take seconds to answer.
inline constexpr int SCRIPT_REPLY_MS = 30000;

class ScriptProcess {
public:
    using Record = std::map<std::string, std::string>;

    ScriptProcess() = default;
    ~ScriptProcess();
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;

    // Starts the script (a path below the source tree) and reads its first line, which must
    // begin with prefix; false (with error()) otherwise.
    bool start(const std::string& script, const std::string& prefix, std::string* first_line);
    // The same for a program (argv[0] its path) that follows the conventions above.
    bool start_program(const std::vector<std::string>& argv, const std::string& prefix, std::string* first_line);
    void stop();
    const std::string& error() const { return error_; }
    // The process id (-1 when it does not run).
    int pid() const { return pid_; }

    // Sends one command and waits for its "OK".
    bool command(const std::string& json);
    // Every record of the log (the tag under the key "").
    std::vector<Record> log();

    bool send(const std::string& line);
    bool read_line(std::string* line, int timeout_ms);

private:
    int pid_ = -1;
    int to_fake_ = -1;
    int from_fake_ = -1;
    std::string pending_;
    std::string error_;
};

// A record's field as text ("" when absent) and as a number (0 when absent).
std::string record_text(const ScriptProcess::Record& r, const std::string& key);
unsigned long long record_number(const ScriptProcess::Record& r, const std::string& key);
