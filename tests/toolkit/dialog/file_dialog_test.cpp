// The modal file browser on the null host, over a real folder tree: what is listed and in which
// order, walking in and out of folders by keys and by pen, choosing and cancelling, the root it
// never leaves, a file that vanished before it was chosen, a path too long for the caller, the
// view following the selection, relayout after a rotation, and the refusals. Steps "inside" the
// browser run from a message posted before it opens, which its nested loop delivers; the scripted
// answer (the right soft key: cancel) only comes when the steps left it open.
#include "toolkit/dialog/file_dialog.h"

#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "base/text/codepage.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/window/window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr int32_t kScript = 0x6101;

std::function<void()> g_inside;

int32_t run_inside(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (g_inside)
        g_inside();
    return 0;
}

void write_file(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fputs("d8:announce0:e", f);
    std::fclose(f);
}

class FileDialog : public UiTest {
protected:
    FileDialog() { screen_size = Size{240, 320}; }
    void SetUp() override
    {
        UiTest::SetUp();
        g_inside = nullptr;
        Rect all{0, 0, screen_size.width, screen_size.height};
        owner = ui_window_create(1, &all, 1, 0);
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(ui_register_handler(&owner->widget, kScript, nullptr, run_inside, 0), TK_OK);
        char pattern[] = "/tmp/kv-file-dialog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // The tree every test browses.
        for (const char* dir : {"/b_folder", "/b_folder/deeper", "/A_folder", "/.hidden"})
            ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
        for (const char* file : {"/a.torrent", "/z.TORRENT", "/notes.txt", "/.hidden.torrent",
                                 "/b_folder/inner.torrent", "/种子.torrent",
                                 "/\xF0\x9F\x98\x80.torrent", "/bad\xFF.torrent"})
            write_file(root + file);
        ASSERT_EQ(symlink("b_folder", (root + "/link").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (root + "/broken.torrent").c_str()), 0);
        ASSERT_EQ(mkfifo((root + "/pipe.torrent").c_str(), 0644), 0);
    }
    void TearDown() override
    {
        g_inside = nullptr;
        if (owner && ui_serial_is_live(owner->widget.serial))
            (void)ui_window_destroy(owner);
        UiTest::TearDown();
        if (!root.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
        }
    }
    void inside(std::function<void()> steps)
    {
        g_inside = std::move(steps);
        UiMessage* msg = ui_msg_create(&owner->widget, kScript, 0, nullptr);
        ASSERT_NE(msg, nullptr);
        ASSERT_EQ(ui_post_msg(msg), TK_OK);
    }
    // Runs the browser; the scripted answer cancels unless the steps finished it.
    int32_t run(std::string* chosen, const char* start = nullptr, const char* ext = ".torrent",
                size_t room = 4096)
    {
        NullHostAnswer a{0, nullptr, 0};
        EXPECT_EQ(null_host_push_answer(host, &a), TK_OK);
        FileDialogRequest request{root.c_str(), start, ext};
        std::vector<char> buffer(room, 'x');
        buffer[room - 1] = '\0';
        int32_t answer = file_dialog_show(&request, buffer.data(), room);
        *chosen = buffer.data();
        return answer;
    }
    void key(int32_t code)
    {
        ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, code, 0), TK_OK);
    }
    void tap_at(int32_t x, int32_t y)
    {
        ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_DOWN, x, y, 0), TK_OK);
        ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_UP, x, y, 0), TK_OK);
    }
    Rect screen_rect(int32_t id)
    {
        Window* w = file_dialog_window();
        Widget* c = w ? ui_widget_find_child(&w->widget, id) : nullptr;
        Rect r{};
        EXPECT_NE(c, nullptr);
        if (c) {
            EXPECT_EQ(ui_widget_screen_rect(c, &r), TK_OK);
        }
        return r;
    }
    void tap(int32_t id)
    {
        Rect r = screen_rect(id);
        tap_at((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    // Taps the row n places below the first row in view.
    void tap_row(int32_t n)
    {
        Rect r = screen_rect(FILE_DIALOG_LIST_ID);
        int32_t row_height = (r.bottom - r.top - 2) / file_dialog_visible_rows();
        tap_at(r.left + 20, r.top + 1 + n * row_height + row_height / 2);
    }
    // The rows as "name" or "name/" for folders, joined with spaces; the selected one in [].
    static std::string rows()
    {
        std::string out;
        for (int32_t i = 0; i < file_dialog_row_count(); ++i) {
            char name[512];
            EXPECT_TRUE(file_dialog_row_name(i, name, sizeof name));
            std::string text = std::string(name) + (file_dialog_row_is_folder(i) ? "/" : "");
            if (i == file_dialog_selected_row())
                text = "[" + text + "]";
            out += (out.empty() ? "" : " ") + text;
        }
        return out;
    }
    std::string folder()
    {
        char out[4096];
        EXPECT_TRUE(file_dialog_folder(out, sizeof out));
        std::string f = out;
        return f.compare(0, root.size(), root) == 0 ? "~" + f.substr(root.size()) : f;
    }

    Window* owner = nullptr;
    std::string root;
};

// What the list holds: folders then files, by name with case ignored; no hidden entries, nothing
// but folders and regular files (links followed, a broken one and a pipe left out), no name GBK
// cannot show; ".." only below the root; every file without an extension.
TEST_F(FileDialog, ListingAndOrder)
{
    std::vector<std::string> seen;
    inside([&] {
        seen.push_back(folder() + ": " + rows());
        key(14);  // into A_folder (empty)
        seen.push_back(folder() + ": " + rows());
        key(8);
        key(40);
        key(14);  // into b_folder
        seen.push_back(folder() + ": " + rows());
    });
    std::string chosen;
    EXPECT_EQ(run(&chosen), FILE_DIALOG_CANCELLED);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "~: [A_folder/] b_folder/ link/ a.torrent z.TORRENT 种子.torrent",
                        "~/A_folder: [../]",
                        "~/b_folder: [../] deeper/ inner.torrent",
                    }));

    seen.clear();
    inside([&] { seen.push_back(rows()); });
    EXPECT_EQ(run(&chosen, nullptr, nullptr), FILE_DIALOG_CANCELLED);
    EXPECT_EQ(seen, (std::vector<std::string>{"[A_folder/] b_folder/ link/ a.torrent notes.txt "
                                              "z.TORRENT 种子.torrent"}));
}

// Walking and choosing by keys and by pen. Each case starts at the root with A_folder selected;
// the caller's buffer holds 'x's and is only written when a file is chosen.
TEST_F(FileDialog, KeysAndPen)
{
    enum Step { UP, DOWN, ENTER, SOFT_LEFT, SOFT_RIGHT, BACKSPACE, TAP_OK, TAP_CANCEL, TAP_ROW1,
                TAP_ROW0, NOTE };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int32_t answer;
        const char* chosen;  // below the root; "x..." when untouched
        const char* notes;   // folder and selection at each NOTE
    } const cases[] = {
        {"Enter chooses a file", {DOWN, DOWN, DOWN, ENTER}, FILE_DIALOG_OK, "/a.torrent", ""},
        {"up wraps to the last row", {UP, SOFT_LEFT}, FILE_DIALOG_OK, "/种子.torrent", ""},
        {"into a folder and a file there", {DOWN, ENTER, NOTE, DOWN, DOWN, ENTER}, FILE_DIALOG_OK,
         "/b_folder/inner.torrent", "~/b_folder 0"},
        {"through a link to a folder", {DOWN, DOWN, ENTER, DOWN, DOWN, SOFT_LEFT}, FILE_DIALOG_OK,
         "/link/inner.torrent", ""},
        {"Backspace goes up with the folder left selected",
         {DOWN, ENTER, DOWN, ENTER, NOTE, BACKSPACE, NOTE, BACKSPACE, NOTE, BACKSPACE, NOTE,
          SOFT_RIGHT},
         FILE_DIALOG_CANCELLED, nullptr, "~/b_folder/deeper 0 ~/b_folder 1 ~ 1 ~ 1"},
        {"'..' goes up", {DOWN, ENTER, ENTER, NOTE, TAP_CANCEL}, FILE_DIALOG_CANCELLED, nullptr,
         "~ 1"},
        {"the right soft key cancels", {DOWN, DOWN, DOWN, SOFT_RIGHT}, FILE_DIALOG_CANCELLED,
         nullptr, ""},
        {"OK opens the selected entry", {DOWN, TAP_OK, NOTE, DOWN, DOWN, TAP_OK}, FILE_DIALOG_OK,
         "/b_folder/inner.torrent", "~/b_folder 0"},
        {"a tap selects, a second tap opens", {TAP_ROW1, NOTE, TAP_ROW1, NOTE, TAP_ROW0, NOTE,
          TAP_ROW0, NOTE, SOFT_RIGHT},
         FILE_DIALOG_CANCELLED, nullptr, "~ 1 ~/b_folder 0 ~ 1 ~ 0"},
        {"keys work after a tap on OK entered a folder", {DOWN, TAP_OK, DOWN, DOWN, ENTER},
         FILE_DIALOG_OK, "/b_folder/inner.torrent", ""},
    };
    for (const Case& c : cases) {
        std::string notes;
        inside([&] {
            for (Step s : c.steps) {
                switch (s) {
                case UP: key(38); break;
                case DOWN: key(40); break;
                case ENTER: key(14); break;
                case SOFT_LEFT: key(13); break;
                case SOFT_RIGHT: key(3); break;
                case BACKSPACE: key(8); break;
                case TAP_OK: tap(FILE_DIALOG_OK_ID); break;
                case TAP_CANCEL: tap(FILE_DIALOG_CANCEL_ID); break;
                case TAP_ROW0: tap_row(0); break;
                case TAP_ROW1: tap_row(1); break;
                case NOTE:
                    notes += (notes.empty() ? "" : " ") + folder() + " " +
                             std::to_string(file_dialog_selected_row());
                    break;
                }
            }
        });
        std::string chosen;
        EXPECT_EQ(run(&chosen), c.answer) << c.what;
        std::string want = c.chosen ? root + c.chosen : std::string(4095, 'x');
        EXPECT_EQ(chosen, want) << c.what;
        EXPECT_EQ(notes, c.notes) << c.what;
        EXPECT_FALSE(file_dialog_running()) << c.what;
    }
}

// The browser never leaves its root; the start folder opens first when it lies inside.
TEST_F(FileDialog, RootAndStart)
{
    struct Case {
        const char* what;
        std::string start;
        const char* first;
    } const cases[] = {
        {"a folder inside", root + "/b_folder/", "~/b_folder: [../] deeper/ inner.torrent"},
        {"outside the root", "/tmp", "~: [A_folder/]"},
        {"climbing out with ..", root + "/b_folder/../..", "~: [A_folder/]"},
        {"a name that merely starts like the root", root + "x", "~: [A_folder/]"},
        {"a file, not a folder", root + "/a.torrent", "~: [A_folder/]"},
        {"relative", "b_folder", "~: [A_folder/]"},
    };
    for (const Case& c : cases) {
        std::string seen;
        inside([&] {
            seen = folder() + ": " + rows();
            for (int i = 0; i < 5; ++i)
                key(8);  // never above the root
            seen = seen.substr(0, std::string(c.first).size());
            seen += " | " + folder();
        });
        std::string chosen;
        EXPECT_EQ(run(&chosen, c.start.c_str()), FILE_DIALOG_CANCELLED) << c.what;
        EXPECT_EQ(seen, std::string(c.first) + " | ~") << c.what;
    }
}

// A typed path ('*' or a tap on the header opens the input dialog): a wanted file inside the root
// is chosen, absolute or below the folder shown; a folder is entered; anything else leaves the
// browser where it was with its header saying why, until the next step; a cancelled input changes
// nothing.
TEST_F(FileDialog, TypedPath)
{
    struct Case {
        const char* what;
        std::string typed;    // null-like "" with cancel: the input cancelled
        bool by_tap;          // a tap on the header instead of '*'
        int32_t answer;
        std::string chosen;   // below the root; "" when nothing is chosen
        const char* seen;     // the folder and the refusal (UTF-8) after the input
    } const cases[] = {
        {"an absolute file", root + "/b_folder/inner.torrent", false, FILE_DIALOG_OK, "/b_folder/inner.torrent", ""},
        {"a file below the folder shown", "种子.torrent", true, FILE_DIALOG_OK, "/种子.torrent", ""},
        {"a folder is entered", "b_folder/deeper/", false, FILE_DIALOG_CANCELLED, "", "~/b_folder/deeper"},
        {"a missing file", "gone.torrent", false, FILE_DIALOG_CANCELLED, "", "~ 不是文件:gone.torrent"},
        {"a pipe", "pipe.torrent", true, FILE_DIALOG_CANCELLED, "", "~ 不是文件:pipe.torrent"},
        {"another extension", "notes.txt", false, FILE_DIALOG_CANCELLED, "", "~ 不是可选的文件类型:notes.txt"},
        {"outside the root", "/etc/hostname", false, FILE_DIALOG_CANCELLED, "", "~ 不在可选的文件夹内:/etc/hostname"},
        {"climbing out", "../a.torrent", false, FILE_DIALOG_CANCELLED, "", "~ 不在可选的文件夹内:../a.torrent"},
        {"the input cancelled", "", false, FILE_DIALOG_CANCELLED, "", "~"},
    };
    for (const Case& c : cases) {
        std::string seen, after_move;
        inside([&] {
            NullHostAnswer typed{c.typed.empty() ? 0 : 1, c.typed.c_str(), 0};
            ASSERT_EQ(null_host_push_answer(host, &typed), TK_OK);
            if (c.by_tap) {
                Rect list = screen_rect(FILE_DIALOG_LIST_ID);
                tap_at(list.left + 10, list.top / 2);
            } else {
                key(42);
            }
            if (!file_dialog_running())
                return;
            seen = folder();
            char refusal[2048];
            if (file_dialog_refusal(refusal, sizeof refusal)) {
                char utf8[4096];
                size_t n = sizeof utf8 - 1;
                ASSERT_EQ(gbk_to_utf8(refusal, std::strlen(refusal), utf8, &n), 0);
                seen += " " + std::string(utf8, n);
                key(40);  // the next step shows the folder again
                after_move = file_dialog_refusal(refusal, sizeof refusal) ? "refusal stays" : "";
            }
        });
        std::string chosen;
        EXPECT_EQ(run(&chosen), c.answer) << c.what;
        if (c.answer == FILE_DIALOG_OK) {
            EXPECT_EQ(chosen, root + c.chosen) << c.what;
        }
        EXPECT_EQ(seen, c.seen) << c.what;
        EXPECT_EQ(after_move, "") << c.what;
        EXPECT_EQ(null_host_answers_left(host), 0) << c.what;
    }
}

// A file deleted while it is listed is not chosen: the folder is read again and the browser stays
// open. A path that does not fit the caller's buffer is not taken either.
TEST_F(FileDialog, VanishedFileAndShortBuffer)
{
    std::string before, after;
    inside([&] {
        key(40);
        key(40);
        key(40);  // a.torrent
        before = rows();
        ASSERT_EQ(unlink((root + "/a.torrent").c_str()), 0);
        key(14);
        after = rows();
    });
    std::string chosen;
    EXPECT_EQ(run(&chosen), FILE_DIALOG_CANCELLED);
    EXPECT_EQ(before, "A_folder/ b_folder/ link/ [a.torrent] z.TORRENT 种子.torrent");
    EXPECT_EQ(after, "[A_folder/] b_folder/ link/ z.TORRENT 种子.torrent");

    // "/z.TORRENT" needs the root's length + 11 bytes with the terminator.
    for (size_t room : {root.size() + 10, root.size() + 11}) {
        bool open_after = false;
        inside([&] {
            key(40);
            key(40);
            key(40);
            key(14);
            open_after = file_dialog_running();
            if (open_after)
                key(3);
        });
        EXPECT_EQ(run(&chosen, nullptr, ".torrent", room),
                  room > root.size() + 10 ? FILE_DIALOG_OK : FILE_DIALOG_CANCELLED);
        EXPECT_EQ(open_after, room == root.size() + 10);
        if (!open_after) {
            EXPECT_EQ(chosen, root + "/z.TORRENT");
        }
    }
}

// A long folder: the view follows the selection down, and up across the wrap to the end.
TEST_F(FileDialog, ViewFollowsSelection)
{
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/b_folder/deeper/f%02d.torrent", i);
        write_file(root + name);
    }
    std::vector<std::string> seen;
    int32_t shown = 0;
    inside([&] {
        key(40);
        key(14);
        key(40);
        key(14);  // deeper: "..", f00 .. f39
        shown = file_dialog_visible_rows();
        ASSERT_GT(shown, 3);
        ASSERT_LT(shown, 41);
        for (int32_t i = 0; i < shown; ++i)
            key(40);
        seen.push_back(std::to_string(file_dialog_selected_row()) + "@" +
                       std::to_string(file_dialog_first_visible() + shown - 1));
        for (int32_t i = 0; i < shown; ++i)
            key(38);
        seen.push_back(std::to_string(file_dialog_selected_row()) + "@" +
                       std::to_string(file_dialog_first_visible()));
        key(38);  // wraps to f39
        seen.push_back(std::to_string(file_dialog_selected_row()) + "@" +
                       std::to_string(file_dialog_first_visible() + shown - 1));
        tap_row(shown - 1);  // the last row in view is the selected one: it is chosen
    });
    std::string chosen;
    EXPECT_EQ(run(&chosen), FILE_DIALOG_OK);
    // Down past the view: the selection is its last row; back up: the first; across the wrap:
    // the last row of the list at the bottom of the view.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::to_string(shown) + "@" + std::to_string(shown));
    EXPECT_EQ(seen[1], "0@0");
    EXPECT_EQ(seen[2], "40@40");
    EXPECT_EQ(chosen, root + "/b_folder/deeper/f39.torrent");
}

// The browser covers the whole screen and is laid out again after a rotation.
TEST_F(FileDialog, Rotation)
{
    std::vector<std::string> seen;
    auto text = [](const Rect& r) {
        return std::to_string(r.left) + "," + std::to_string(r.top) + "," +
               std::to_string(r.right) + "," + std::to_string(r.bottom);
    };
    inside([&] {
        Rect w{};
        ASSERT_EQ(ui_widget_screen_rect(&file_dialog_window()->widget, &w), TK_OK);
        seen.push_back(text(w));
        Rect list = screen_rect(FILE_DIALOG_LIST_ID);
        Rect ok = screen_rect(FILE_DIALOG_OK_ID);
        seen.push_back(
            std::to_string(list.right <= 240 && ok.bottom <= 320 && list.bottom <= ok.top));
        ASSERT_EQ(null_host_rotate(host), TK_OK);
        ASSERT_EQ(ui_widget_screen_rect(&file_dialog_window()->widget, &w), TK_OK);
        seen.push_back(text(w));
        list = screen_rect(FILE_DIALOG_LIST_ID);
        ok = screen_rect(FILE_DIALOG_OK_ID);
        seen.push_back(
            std::to_string(list.right > 240 && ok.bottom <= 240 && list.bottom <= ok.top));
        key(40);
        key(40);
        key(40);
        tap(FILE_DIALOG_OK_ID);
    });
    std::string chosen;
    EXPECT_EQ(run(&chosen), FILE_DIALOG_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"0,0,240,320", "1", "0,0,320,240", "1"}));
    EXPECT_EQ(chosen, root + "/a.torrent");
}

// What the browser refuses to run with: the answer is cancel and the buffer untouched.
TEST_F(FileDialog, Refusals)
{
    char buffer[64] = "untouched";
    FileDialogRequest good{root.c_str(), nullptr, ".torrent"};
    std::string file = root + "/a.torrent";
    std::string missing = root + "/missing";
    FileDialogRequest cases[] = {
        {nullptr, nullptr, nullptr},
        {"relative/root", nullptr, nullptr},
        {file.c_str(), nullptr, nullptr},
        {missing.c_str(), nullptr, nullptr},
    };
    for (const FileDialogRequest& r : cases) {
        EXPECT_EQ(file_dialog_show(&r, buffer, sizeof buffer), FILE_DIALOG_CANCELLED);
        EXPECT_STREQ(buffer, "untouched");
    }
    EXPECT_EQ(file_dialog_show(nullptr, buffer, sizeof buffer), FILE_DIALOG_CANCELLED);
    EXPECT_EQ(file_dialog_show(&good, nullptr, 10), FILE_DIALOG_CANCELLED);
    EXPECT_EQ(file_dialog_show(&good, buffer, 0), FILE_DIALOG_CANCELLED);
    // A second browser while one is open; no scripted answer at all (the loop cannot run).
    int32_t second = -1;
    inside([&] { second = file_dialog_show(&good, buffer, sizeof buffer); });
    std::string chosen;
    EXPECT_EQ(run(&chosen), FILE_DIALOG_CANCELLED);
    EXPECT_EQ(second, FILE_DIALOG_CANCELLED);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(file_dialog_show(&good, buffer, sizeof buffer), FILE_DIALOG_CANCELLED);
    EXPECT_STREQ(buffer, "untouched");
}

}  // namespace
