// The engine stopped while its pipes are in the middle of an answer: a download's pipes each hold
// part of a data buffer (and, over HTTP, a one-shot request waits for its body) when the stop
// comes. Closing such a pipe ends only once its sockets' operations have ended, so the stop must
// let those closes finish: when it returns, no pipe of any kind is left and nothing they held is
// lost (the sanitizer build's leak check sees every buffer).
#include "engine/engine_api.h"
#include "engine/net/ftp/ftp_pipe.h"
#include "engine/net/http/http_pipe.h"
#include "engine/net/peer/p2p_pipe.h"
#include "tests/engine/net/support/ftp_bench.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

constexpr size_t kFileSize = 1000000;
// Bytes of each HTTP answer's body before the server goes silent: two units and part of a third,
// so that the pipe has delivered some and holds the rest in its buffer.
constexpr size_t kSentOfEachBody = 40000;
// Bytes of each FTP data connection before the server goes silent: one whole data buffer of the
// FTP pipe (16 units) and part of the next.
constexpr size_t kSentOfEachTransfer = 300000;
constexpr int kRounds = 4;

int32_t ignore_event(uint32_t, int32_t, const void*, int32_t)
{
    return 0;
}

// Rounds of: an engine, a download of the url (and whatever more `also` starts on it), a wait
// until whole units have arrived, and the stop at once, which must leave no pipe behind.
void stop_while_answers_are_held(const std::string& url, const std::function<void()>& also)
{
    const uint32_t folder_length = static_cast<uint32_t>(std::strlen(ENGINE_ENV_FOLDER));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EngineEnv env;
        ASSERT_EQ(env.start(), 0);
        uint32_t id = 0;
        ASSERT_EQ(qv_create_url_task(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0,
                                     ENGINE_ENV_FOLDER, folder_length, "held.bin", 8, &id),
                  0);
        ASSERT_EQ(qv_start_task(id), 0);
        also();
        // Some whole units have arrived: the pipe that sent them holds the rest of its answer.
        EngineTaskInfo info{};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until &&
               (qv_get_task_info(id, &info) != 0 || info.received_bytes == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(info.received_bytes, 0u);
        // No waiting for the closes: the stop deletes the task (and cancels any request) itself.
        EXPECT_EQ(env.stop(), 0);
        EXPECT_EQ(http_pipe_live_count(), 0u);
        EXPECT_EQ(ftp_pipe_live_count(), 0u);
        EXPECT_EQ(p2p_pipe_live_count(), 0u);
    }
}

TEST(EngineStop, HttpPipesInTheMiddleOfAnAnswerAreFreedByTheStop)
{
    std::string content = pattern_bytes(kFileSize, 7);
    ScriptedServer server;
    ASSERT_TRUE(server.start(
        [&](int fd) {
            std::string head;
            if (!ScriptedServer::read_until(fd, "\r\n\r\n", &head, 10000))
                return;
            uint64_t first = 0;
            uint64_t end = 0;
            std::string answer = http_request_range(head, content.size(), &first, &end)
                                     ? http_partial_head(first, end, content.size()) + content.substr(first, end - first)
                                     : http_whole_answer(content);
            size_t head_size = answer.find("\r\n\r\n") + 4;
            if (ScriptedServer::write_all(fd, answer.substr(0, head_size + kSentOfEachBody)))
                server.hold_open(fd);
        },
        true));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/held.bin";
    stop_while_answers_are_held(url, [&] {
        EngineHttpRequest request{};
        request.url = url.c_str();
        request.url_length = static_cast<uint32_t>(url.size());
        request.callback = ignore_event;
        uint32_t request_id = 0;
        ASSERT_EQ(qv_http_get(&request, &request_id), 0);
    });
    server.stop();
}

TEST(EngineStop, FtpPipesInTheMiddleOfATransferAreFreedByTheStop)
{
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("held.bin"), pattern_bytes(kFileSize, 8)));
    ScriptedFtp server;
    ASSERT_TRUE(server.start_fake()) << server.error();
    ASSERT_TRUE(server.serve("\"file\": \"" + dir.file("held.bin") +
                             "\", \"hold_after\": " + std::to_string(kSentOfEachTransfer)));
    stop_while_answers_are_held("ftp://127.0.0.1:" + std::to_string(server.port()) + "/held.bin", [] {});
}

}  // namespace
