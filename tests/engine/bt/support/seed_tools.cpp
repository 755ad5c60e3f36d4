/*
 * Makes test files and seeds, the seeds through shell commands, and reads transmission-show's
 * report as text. Shown keeps sizes as printed, so disk_size and memory_size bring numbers into
 * the same form for comparing. Paths stand between single quotes in the commands and must not
 * contain one.
 */
#include "tests/engine/bt/support/seed_tools.h"

#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/run_command.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

namespace {

// The largest unit the value reaches (at least the first), two decimals below 100 of it, one
// above.
std::string format_size(uint64_t bytes, double base, const char* const units[4])
{
    int unit = 0;
    double scale = base;
    // For 1234567 and base 1000 the scale grows once to 1000000, giving "1.23 MB". Values below
    // the base stay in the first unit, so 6 bytes give "0.01 kB", and the fourth unit takes
    // everything larger.
    while (unit < 3 && static_cast<double>(bytes) >= scale * base) {
        scale *= base;
        ++unit;
    }
    double value = static_cast<double>(bytes) / scale;
    char text[64];
    snprintf(text, sizeof text, "%.*f %s", value < 100 ? 2 : 1, value, units[unit]);
    return text;
}

}  // namespace

Shown show(const std::string& seed_file)
{
    Shown shown;
    std::string text = run_command("transmission-show -u '" + seed_file + "' 2>/dev/null");
    size_t pos = 0;
    bool in_files = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Matches a label behind exactly two spaces and gives the rest of the line, or null. The
        // text lives in one static string that the next match overwrites, so it is copied out at
        // once.
        auto value = [&](const char* label) -> std::string* {
            std::string prefix = std::string("  ") + label + ": ";
            if (line.rfind(prefix, 0) != 0)
                return nullptr;
            static std::string v;
            v = line.substr(prefix.size());
            return &v;
        };
        // From here to the end each line is taken as a file, so a path that looks like a label
        // cannot change the fields above.
        if (line == "FILES") {
            in_files = true;
        } else if (in_files) {
            // Drops blank lines and cuts the two-space indent.
            if (line.size() > 2)
                shown.files.push_back(line.substr(2));
        } else if (std::string* v = value("Name")) {
            shown.name = *v;
        } else if (std::string* v = value("Hash")) {
            shown.hash = *v;
        } else if (std::string* v = value("Piece Count")) {
            shown.piece_count = *v;
        } else if (std::string* v = value("Piece Size")) {
            shown.piece_size = *v;
        } else if (std::string* v = value("Total Size")) {
            shown.total_size = *v;
        }
    }
    return shown;
}

std::string disk_size(uint64_t bytes)
{
    static const char* const units[] = {"kB", "MB", "GB", "TB"};
    return format_size(bytes, 1000.0, units);
}

std::string memory_size(uint64_t bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    return format_size(bytes, 1024.0, units);
}

std::string filler(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
        // steps.
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

bool put_file(const std::string& root, const std::string& relative, size_t size, uint32_t seed)
{
    std::string path = root + "/" + relative;
    // The search starts behind root, so root itself must exist. For "pack/sub/a" this makes
    // root/pack, then root/pack/sub; a folder that is already there makes mkdir fail, which does
    // no harm.
    for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    return write_linux_file(path, filler(size, seed));
}

int make_seed(const std::string& tool, const std::string& data, const std::string& seed_file,
              const std::string& source)
{
    // The cd comes first, so a relative seed_file would land below data. The result is 0 only when
    // both the cd and the tool succeed.
    return std::system(
        ("cd '" + data + "' && " + tool + " -o '" + seed_file + "' '" + source + "' >/dev/null 2>&1").c_str());
}
