/*
 * Starts a child program without a shell, collects its standard output through a pipe, and turns a
 * PAM picture from such output into colours. For a picture, the program is chosen first, its whole
 * output is then captured, and only a clean exit lets the bytes reach the decoder. The child
 * inherits this process's environment, which is how the thread limit set while choosing the
 * program reaches it.
 */
#include "tests/toolkit/support/programs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace {

// Starts argv[0] from PATH with standard input from /dev/null and standard output on out_fd;
// close_fd is closed in the child. 0 or the spawn error; *pid the child.
int spawn(const std::vector<std::string>& argv, int out_fd, int close_fd, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the child in this order: out_fd must be copied to 1 before it is closed,
    // or there would be nothing left to copy.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addclose(&actions, out_fd);
    posix_spawn_file_actions_addclose(&actions, close_fd);
    // These pointers lead into argv's own strings, and the list must end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

bool exited_well(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool run_program(const std::vector<std::string>& argv, std::string* out)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return false;
    pid_t pid = 0;
    int rc = spawn(argv, pipe_fds[1], pipe_fds[0], &pid);
    // The parent's write end has to go before the reading starts: while it is open, read() would
    // never report the end of the output.
    close(pipe_fds[1]);
    std::string captured;
    char buffer[65536];
    ssize_t n = 0;
    // Reading comes before waiting, since a child that fills the pipe blocks until someone empties
    // it.
    while (rc == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        captured.append(buffer, size_t(n));
    close(pipe_fds[0]);
    // After a failed spawn there is no child to wait for, so rc is tested first. *out stays
    // untouched on either failure.
    if (rc != 0 || !exited_well(pid))
        return false;
    if (out)
        *out = std::move(captured);
    return true;
}

std::string magick_convert()
{
    // Our pictures are tiny: ImageMagick's worker threads would only crowd a shared machine.
    setenv("MAGICK_THREAD_LIMIT", "1", 0);
    // A stand-in named "convert" may come first on PATH; Debian's own binary name is exact.
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
        std::string candidate = std::string(dir) + "convert-im6.q16";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "convert";
}

bool read_pam(const std::string& bytes, int32_t* width, int32_t* height,
              std::vector<uint32_t>* colours)
{
    size_t end = bytes.find("ENDHDR\n");
    if (bytes.compare(0, 3, "P7\n") != 0 || end == std::string::npos)
        return false;
    int depth = 0;
    int maxval = 0;
    std::istringstream header(bytes.substr(3, end - 3));
    std::string key;
    while (header >> key) {
        if (key == "WIDTH")
            header >> *width;
        else if (key == "HEIGHT")
            header >> *height;
        else if (key == "DEPTH")
            header >> depth;
        else if (key == "MAXVAL")
            header >> maxval;
        else
            header >> key;  // TUPLTYPE's value
    }
    // 7 is the length of "ENDHDR\n". The pixel bytes must fill the rest exactly: 2 x 3 pixels of
    // depth 4 need 24 bytes, no more and no fewer.
    size_t at = end + 7;
    size_t count = size_t(*width) * size_t(*height);
    if (maxval != 255 || depth < 1 || depth > 4 || bytes.size() - at != count * size_t(depth))
        return false;
    colours->clear();
    for (size_t i = 0; i < count; ++i) {
        auto b = [&](int k) {
            return uint32_t(uint8_t(bytes[at + i * size_t(depth) + size_t(k)]));
        };
        uint32_t r = b(0);  // grey tuples give one value for all three
        uint32_t g = depth >= 3 ? b(1) : b(0);
        uint32_t bl = depth >= 3 ? b(2) : b(0);
        // Alpha is the last sample of depth 4 or 2, otherwise opaque: the grey pair 80 FF (hex)
        // becomes 0xFF808080.
        uint32_t a = depth == 4 ? b(3) : depth == 2 ? b(1) : 255;
        colours->push_back(a << 24 | r << 16 | g << 8 | bl);
    }
    return true;
}

bool magick_pixels(const std::string& path, int32_t* width, int32_t* height,
                   std::vector<uint32_t>* colours)
{
    std::string pam;
    return run_program({magick_convert(), path, "-depth", "8", "pam:-"}, &pam) &&
           read_pam(pam, width, height, colours);
}
