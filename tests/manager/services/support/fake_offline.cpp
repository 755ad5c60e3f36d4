/*
 * Runs the offline script and reads its log back as requests, and separately checks XML texts by
 * writing them to files for xmllint.
 */
#include "tests/manager/services/support/fake_offline.h"

#include "tests/engine/net/support/servers.h"

std::string xmllint_complaint(const std::vector<std::string>& texts)
{
    TempDir dir;
    std::vector<std::string> argv{"xmllint", "--noout"};
    for (size_t i = 0; i < texts.size(); ++i) {
        argv.push_back(dir.file("doc" + std::to_string(i) + ".xml"));
        if (!write_file(argv.back(), texts[i]))
            return "document not written";
    }
    // Without a file argument xmllint would have no document to check, so an empty list counts as
    // well-formed.
    if (texts.empty())
        return "";
    std::string output;
    if (run_program(argv, &output))
        return "";
    // A failure without output still needs some text, because "" means well-formed.
    return output.empty() ? "xmllint failed" : output;
}

bool FakeOffline::start()
{
    std::string line;
    if (!fake_.start("tests/manager/services/support/fake_offline.py", "PORTS offline=", &line)) {
        error_ = fake_.error();
        return false;
    }
    // Takes the digits after '=', so "PORTS offline=4001" gives 4001.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(line.find('=') + 1)));
    return true;
}

bool FakeOffline::command(const std::string& json)
{
    return fake_.command(json);
}

std::vector<FakeOffline::Request> FakeOffline::requests()
{
    std::vector<Request> out;
    for (const ScriptProcess::Record& r : fake_.log())
        out.push_back({record_text(r, "command"), record_text(r, "body")});
    return out;
}

std::vector<FakeOffline::Request> FakeOffline::requests(const std::string& command)
{
    // Filters the full log on each call, so arrival order is kept and earlier requests appear
    // again.
    std::vector<Request> out;
    for (const Request& r : requests())
        if (r.command == command)
            out.push_back(r);
    return out;
}
