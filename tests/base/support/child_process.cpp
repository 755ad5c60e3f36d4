/*
 * Starts programs through posix_spawnp and hands back their pid without waiting. The other two
 * functions build on spawn_program: one reruns the test binary with a filter, the other waits for
 * its program and reduces the outcome to a bool. Only run_to_file reaps its child, so a pid from
 * the other two is left for the caller to wait on.
 */
#include "tests/base/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

extern char** environ;

pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    const std::string& stdout_path)
{
    if (argv.empty())
        return -1;
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn.
    for (std::string& a : args)
        arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    // An extra entry replaces this process's entry of the same name (a child reads the first).
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                    [&](const std::string& x) { return name_of(x) == name_of(entry); });
        if (!replaced)
            env_text.push_back(entry);
    }
    // With A=1 inherited and A=2 in extra_env, the child gets A=2 alone.
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env_ptrs;
    for (std::string& s : env_text)
        env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t spawn_test_child(const std::string& gtest_filter, const std::vector<std::string>& extra_env)
{
    // The link is resolved in the child before it execs, while it still names this test program.
    return spawn_program({"/proc/self/exe", "--gtest_filter=" + gtest_filter}, extra_env);
}

bool run_to_file(const std::vector<std::string>& argv, const std::string& stdout_path)
{
    pid_t pid = spawn_program(argv, {}, stdout_path);
    if (pid < 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    // A child ended by a signal fails WIFEXITED and gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
