/*
 * Drives a child process over two pipes, one to its stdin and one from its stdout, with text lines
 * in both directions. Starting spawns the program and waits for its first line; after that a
 * command is one line written and one or more lines read back. Bytes that arrive beyond the
 * current line stay in pending_ for the next read, so replies must be read in the order of the
 * commands. Stopping asks the child to quit, closes its input, reaps it and only then closes its
 * output.
 */
#include "tests/engine/net/support/script_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// Debian's own interpreter: the packages the fakes need are installed for it.
constexpr char kPython[] = "/usr/bin/python3";

std::string source_path(const std::string& relative)
{
    // Without the variable, scripts are looked up below the current directory.
    const char* dir = std::getenv("KV_SOURCE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

std::string pct_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the percent sign: "a%20b" gives "a b", while a "%2" at the
        // end of the text is kept as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::string record_text(const ScriptProcess::Record& r, const std::string& key)
{
    auto it = r.find(key);
    return it != r.end() ? it->second : std::string();
}

unsigned long long record_number(const ScriptProcess::Record& r, const std::string& key)
{
    std::string v = record_text(r, key);
    // An absent field must not reach stoull, which throws on empty text.
    return v.empty() ? 0 : std::stoull(v);
}

ScriptProcess::~ScriptProcess()
{
    stop();
}

bool ScriptProcess::start(const std::string& script, const std::string& prefix, std::string* first_line)
{
    return start_program({kPython, source_path(script)}, prefix, first_line);
}

bool ScriptProcess::start_program(const std::vector<std::string>& args, const std::string& prefix,
                                  std::string* first_line)
{
    // A fake that died must fail the test's checks, not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    // Close-on-exec keeps these four descriptors out of the child; the dup2 copies on 0 and 1 do
    // not carry the flag and survive. The child therefore holds no write end of its own stdin, and
    // closing to_fake_ gives it end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string& path = args[0];
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, reading from_fake_ reports end of file once the child is
    // gone instead of waiting for the time-out.
    close(in[0]);
    close(out[1]);
    to_fake_ = in[1];
    from_fake_ = out[0];
    // pid_ is still -1 here, so stop() only closes the pipes.
    if (rc != 0) {
        error_ = "cannot start " + path;
        stop();
        return false;
    }
    pid_ = pid;
    std::string line;
    // rfind with position 0 matches only at the start of the line, so this tests for the prefix.
    if (!read_line(&line, SCRIPT_REPLY_MS) || line.rfind(prefix, 0) != 0) {
        error_ = "no announcement from " + args.back() + ": " + line;
        stop();
        return false;
    }
    if (first_line != nullptr)
        *first_line = line;
    return true;
}

void ScriptProcess::stop()
{
    if (to_fake_ >= 0) {
        if (pid_ > 0)
            send(R"({"cmd": "quit"})");
        close(to_fake_);
        to_fake_ = -1;
    }
    if (pid_ > 0) {
        // The fake ends at the quit (or the closed pipe); a stuck one is ended after 5 s.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // SIGKILL cannot be ignored, so the wait without WNOHANG ends and leaves no zombie.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    if (from_fake_ >= 0) {
        close(from_fake_);
        from_fake_ = -1;
    }
}

bool ScriptProcess::command(const std::string& json)
{
    std::string ok;
    return send(json) && read_line(&ok, SCRIPT_REPLY_MS) && ok == "OK";
}

std::vector<ScriptProcess::Record> ScriptProcess::log()
{
    std::vector<Record> out;
    if (!send(R"({"cmd": "log"})"))
        return out;
    std::string line;
    // A time-out or a closed pipe ends the list as well, with the records read so far.
    while (read_line(&line, SCRIPT_REPLY_MS) && line != "END") {
        std::istringstream words(line);
        std::string word;
        Record r;
        words >> r[""];
        while (words >> word) {
            // "size=12" is stored as "12" under "size". A word without an equals sign is stored
            // under itself with itself as the value, since npos + 1 is 0.
            size_t eq = word.find('=');
            r[word.substr(0, eq)] = pct_decode(word.substr(eq + 1));
        }
        out.push_back(r);
    }
    return out;
}

bool ScriptProcess::send(const std::string& line)
{
    // One command per line: line breaks inside the JSON text become spaces.
    std::string text = line;
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    text += "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may accept only a part of the text, so the rest is offered again.
        ssize_t n = write(to_fake_, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ScriptProcess::read_line(std::string* line, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Looks in pending_ before reading: after "a\nb\n" arrived in one read, the first call returns
    // "a" and the next returns "b" without touching the pipe.
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        // Measured against one deadline, so output that trickles in without a line break cannot
        // extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{from_fake_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = read(from_fake_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}
