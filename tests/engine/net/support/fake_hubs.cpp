#include "tests/engine/net/support/fake_hubs.h"

#include "base/settings/settings.h"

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

// Debian's own interpreter: python3-cryptography is installed for it.
constexpr char kPython[] = "/usr/bin/python3";

std::string script_path()
{
    const char* dir = std::getenv("KV_SOURCE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tests/engine/net/support/fake_hubs.py";
}

std::string pct_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The settings of each hub kind.
const struct {
    const char* hub;
    const char* key;
} kHubKeys[] = {
    {"shub", "shub"},       {"phub", "phub"},       {"partner", "partner_cdn"}, {"tracker", "tracker"},
    {"bthub", "bt_hub"},    {"emule", "emule_hub"}, {"cdn", "cdn_manager"},
};

}  // namespace

std::string FakeHubs::Query::get(const std::string& key) const
{
    auto it = fields.find(key);
    return it != fields.end() ? it->second : std::string();
}

uint64_t FakeHubs::Query::number(const std::string& key) const
{
    std::string v = get(key);
    return v.empty() ? 0 : std::stoull(v);
}

FakeHubs::~FakeHubs()
{
    stop();
}

bool FakeHubs::start()
{
    // A fake that died must fail the test's checks, not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = script_path();
    char* argv[] = {const_cast<char*>(kPython), const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_fake_ = in[1];
    from_fake_ = out[0];
    if (rc != 0) {
        error_ = "cannot start " + std::string(kPython);
        stop();
        return false;
    }
    pid_ = pid;
    std::string line;
    if (!read_line(&line, 10000) || line.rfind("PORTS ", 0) != 0) {
        error_ = "no ports from " + script + ": " + line;
        stop();
        return false;
    }
    std::istringstream words(line.substr(6));
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        ports_[word.substr(0, eq)] = static_cast<uint16_t>(std::stoi(word.substr(eq + 1)));
    }
    return true;
}

void FakeHubs::stop()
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

uint16_t FakeHubs::port(const std::string& hub) const
{
    auto it = ports_.find(hub);
    return it != ports_.end() ? it->second : 0;
}

void FakeHubs::preset_settings() const
{
    for (const auto& k : kHubKeys) {
        std::string base = std::string("res_query_setting.") + k.key;
        settings_preset_string((base + "_addr").c_str(), "127.0.0.1");
        settings_preset_int((base + "_port").c_str(), port(k.hub));
    }
}

bool FakeHubs::send(const std::string& line)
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
        ssize_t n = write(to_fake_, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FakeHubs::read_line(std::string* line, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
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

bool FakeHubs::script(const std::string& hub, const std::string& replies_json)
{
    std::string ok;
    return send(R"({"cmd": "script", "hub": ")" + hub + R"(", "replies": )" + replies_json + "}") &&
           read_line(&ok, 5000) && ok == "OK";
}

bool FakeHubs::set_default(const std::string& hub, const std::string& reply_json)
{
    std::string ok;
    return send(R"({"cmd": "default", "hub": ")" + hub + R"(", "reply": )" + reply_json + "}") &&
           read_line(&ok, 5000) && ok == "OK";
}

bool FakeHubs::release(const std::string& hub)
{
    std::string ok;
    return send(R"({"cmd": "release", "hub": ")" + hub + R"("})") && read_line(&ok, 5000) && ok == "OK";
}

std::vector<FakeHubs::Query> FakeHubs::log()
{
    std::vector<Query> out;
    if (!send(R"({"cmd": "log"})"))
        return out;
    std::string line;
    while (read_line(&line, 5000) && line != "END") {
        std::istringstream words(line);
        std::string word;
        Query q;
        words >> word;  // "Q"
        while (words >> word) {
            size_t eq = word.find('=');
            std::string key = word.substr(0, eq);
            std::string value = pct_decode(word.substr(eq + 1));
            if (key == "hub")
                q.hub = value;
            else if (key == "seq")
                q.sequence = static_cast<uint32_t>(std::stoul(value));
            else if (key == "command")
                q.command = static_cast<uint32_t>(std::stoul(value));
            else
                q.fields[key] = value;
        }
        out.push_back(q);
    }
    return out;
}

std::vector<FakeHubs::Query> FakeHubs::queries(const std::string& hub, uint32_t command)
{
    std::vector<Query> out;
    for (Query& q : log()) {
        if (q.hub == hub && (command == 0 || q.command == command))
            out.push_back(q);
    }
    return out;
}

size_t FakeHubs::wait_queries(const std::string& hub, uint32_t command, size_t n, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t count = 0;
    while ((count = queries(hub, command).size()) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return count;
}
