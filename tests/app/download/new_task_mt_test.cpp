// The new-task dialogs on a null host with the manager: the torrent's file selection (small
// files start cleared, a file over 2 GB is refused, both limits to the byte), a content id typed
// as the link, and the batch row "其他任务使用相同的设置" checked, cleared and stopped by a
// refused request.
#include "app/tasks/new_task.h"

#include "app/window/dialog_form.h"
#include "app/download/downloading_page.h"
#include "app/shell/request.h"
#include "app/tasks/task_row.h"
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/manager/support/manager_env.h"
#include "tests/manager/support/manager_settle.h"
#include "tests/toolkit/support/gbk.h"

#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/host/null_host.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/window.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A torrent of files (name, length) in one folder "pack", its pieces 16 MiB with zero hashes.
std::string torrent_of(const std::vector<std::pair<std::string, uint64_t>>& files)
{
    auto text = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
    uint64_t piece = 16777216, total = 0;
    std::string list = "l";
    for (const auto& [name, length] : files) {
        list += "d6:lengthi" + std::to_string(length) + "e4:pathl" + text(name) + "ee";
        total += length;
    }
    list += "e";
    uint64_t pieces = (total + piece - 1) / piece;
    return "d8:announce" + text("http://127.0.0.1:9/announce") + "4:infod5:files" + list + "4:name" + text("pack") +
           "12:piece lengthi" + std::to_string(piece) + "e6:pieces" + text(std::string(pieces * 20, '\0')) + "ee";
}

class NewTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
        ASSERT_TRUE(write_linux_file(tree_.program + "/qvm.cfg", simulated_connection()));
        host_ = app_start_on_null_host(240, 320);
        ASSERT_NE(host_, nullptr);
        main_ = app_shell()->main_window;
        ASSERT_TRUE(manager_settle());
    }
    void TearDown() override
    {
        app_stop_on_null_host(host_);
        sim_conn_reset();
        sim_clock_reset();
        app_platform_stop();
    }
    DialogForm* top_form()
    {
        (void)null_host_pump(host_);
        Window* window = ui_window_top_modal(main_);
        return window && window != main_ && window->widget.id == APP_DIALOG_WINDOW_ID ? dialog_form_of(&window->widget)
                                                                                      : nullptr;
    }
    // The text of the top window when it is a message box (its record starts with the text).
    std::string top_text()
    {
        Window* box = ui_window_top_modal(main_);
        void* data = box && box != main_ && box->widget.id == 0 ? ui_widget_get_user_data(&box->widget) : nullptr;
        return data ? *static_cast<const char* const*>(data) : "";
    }
    void send(Widget* target, int32_t id)
    {
        ASSERT_EQ(ui_send_msg(ui_msg_create(target, id, 0, nullptr)), 0);
        (void)null_host_pump(host_);
    }
    void ok(DialogForm* form) { send(&form->window->widget, APP_MSG_SOFT_KEY_LEFT); }
    // Enter, as a user answers the box on top; the box is gone after it.
    void answer_box()
    {
        Window* box = ui_window_top_modal(main_);
        ASSERT_TRUE(box && box != main_ && box->widget.id == 0);
        uint32_t serial = box->widget.serial;
        ASSERT_EQ(null_host_key(host_, nullptr, UI_MSG_HOST_KEY_DOWN, TK_KEY_ENTER, 0), 0);
        (void)null_host_pump(host_);
        EXPECT_FALSE(ui_serial_is_live(serial));
    }
    // Every task of the manager, in creation order (ids grow). The ids are read state by state
    // while tasks to a closed port move between states (one read twice, or missed, when it moves
    // between two reads): the reads are repeated until two in a row agree.
    std::vector<QvmTaskInfo> tasks()
    {
        (void)manager_settle();
        auto ids_now = [] {
            std::set<uint32_t> all;
            for (uint32_t state = QVM_TASK_WAITING; state <= QVM_TASK_FAILED; ++state) {
                uint32_t ids[32] = {};
                uint32_t count = 32;
                if (qvm_get_task_ids(state, ids, &count) == 0)
                    all.insert(ids, ids + count);
            }
            return all;
        };
        std::set<uint32_t> ids = ids_now();
        for (int tries = 0; tries < 100; ++tries) {
            std::set<uint32_t> again = ids_now();
            if (again == ids)
                break;
            ids = again;
        }
        std::vector<QvmTaskInfo> all;
        for (uint32_t id : ids) {
            QvmTaskInfo info{};
            if (qvm_get_task_info(id, &info) == 0)
                all.push_back(info);
        }
        return all;
    }
    // A batch of requests (url, file name or null) on the page view, as the portal leaves one.
    void push_batch(const std::vector<std::pair<const char*, const char*>>& links)
    {
        Widget* view = app_shell()->page_view;
        ASSERT_NE(view, nullptr);
        auto* batch = tk_pool_new<RequestBatch>();
        ASSERT_NE(batch, nullptr);
        DownloadRequest** tail = &batch->first;
        for (const auto& [url, name] : links) {
            auto* request = tk_pool_new<DownloadRequest>();
            ASSERT_NE(request, nullptr);
            ASSERT_EQ(app_request_set_text(&request->url, url), 0);
            if (name) {
                ASSERT_EQ(app_request_set_text(&request->file_name, name), 0);
            }
            *tail = request;
            tail = &request->next;
        }
        batch->previous = static_cast<RequestBatch*>(ui_widget_get_user_data(view));
        (void)ui_widget_set_user_data(view, batch);
    }

    // The file-selection step of a torrent of these files, written to the storage card.
    DialogForm* open_file_selection(const std::vector<std::pair<std::string, uint64_t>>& files)
    {
        EXPECT_TRUE(write_linux_file(tree_.card + "/pack.torrent", torrent_of(files)));
        const char path[] = "\\Storage Card\\pack.torrent";
        TorrentSeedInfo* info = nullptr;
        EXPECT_EQ(qvm_get_torrent_info(path, 2, &info), 0);
        if (!info)
            return nullptr;
        const char* folder = qvm_get_download_path();
        EXPECT_EQ(app_open_bt_file_dialog(path, sizeof path - 1, folder, std::strlen(folder), info), 0);
        DialogForm* form = top_form();
        EXPECT_NE(form, nullptr);
        EXPECT_EQ(form ? ui_list_item_count(form->list) : 0, int32_t(files.size()));
        return form;
    }
    // The check box of the file selection's row.
    static Widget* file_box(DialogForm* form, int32_t row)
    {
        return static_cast<Widget*>(ui_widget_get_user_data(ui_list_row_at(form->list, row)));
    }

    DeviceTree tree_;
    NullHost* host_ = nullptr;
    Window* main_ = nullptr;
};

}  // namespace

// Files of 100 bytes, 3 MB and 3 GB: only the 3 MB file starts checked; checking the 3 GB file is
// refused with the 2 GB message and leaves it cleared; the 100-byte file can be checked; the task
// takes the two checked files.
TEST_F(NewTask, TheFileSelectionStartsWithTheMiddleFileAndRefusesOver2G)
{
    DialogForm* form = open_file_selection({{"a.bin", 100}, {"b.bin", 3000000}, {"c.bin", 3000000000ull}});
    ASSERT_NE(form, nullptr);
    auto box = [form](int32_t i) { return file_box(form, i); };
    EXPECT_FALSE(ui_checkbox_is_checked(box(0)));
    EXPECT_TRUE(ui_checkbox_is_checked(box(1)));
    EXPECT_FALSE(ui_checkbox_is_checked(box(2)));
    send(box(2), UI_MSG_LEFT_CLICK);
    EXPECT_FALSE(ui_checkbox_is_checked(box(2)));
    EXPECT_EQ(top_text(), gbk("系统不支持大于2G的文件!"));
    // The refusal stays until it is answered.
    (void)null_host_advance(host_, 2 * APP_MESSAGE_BOX_MS);
    EXPECT_EQ(top_text(), gbk("系统不支持大于2G的文件!"));
    answer_box();
    EXPECT_EQ(top_form(), form);
    send(box(0), UI_MSG_LEFT_CLICK);
    EXPECT_TRUE(ui_checkbox_is_checked(box(0)));
    ok(form);
    std::vector<QvmTaskInfo> made = tasks();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].kind, QVM_KIND_BT);
    EXPECT_EQ(made[0].sub_file_count, 3u);
}

// The limits themselves: a file of 5120 bytes starts cleared, one of 5121 checked; a file of
// exactly 2 GB starts checked and can be checked again once cleared, one byte more is refused.
TEST_F(NewTask, TheFileSelectionsLimitsHoldTheirOwnSizes)
{
    DialogForm* form = open_file_selection(
        {{"small.bin", 5120}, {"more.bin", 5121}, {"two.bin", 2147483648ull}, {"over.bin", 2147483649ull}});
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(ui_checkbox_is_checked(file_box(form, 0)));
    EXPECT_TRUE(ui_checkbox_is_checked(file_box(form, 1)));
    EXPECT_TRUE(ui_checkbox_is_checked(file_box(form, 2)));
    EXPECT_FALSE(ui_checkbox_is_checked(file_box(form, 3)));
    send(file_box(form, 2), UI_MSG_LEFT_CLICK);
    send(file_box(form, 2), UI_MSG_LEFT_CLICK);
    EXPECT_TRUE(ui_checkbox_is_checked(file_box(form, 2)));
    EXPECT_EQ(top_form(), form) << "checking a file of 2 GB was refused";
    send(file_box(form, 3), UI_MSG_LEFT_CLICK);
    EXPECT_FALSE(ui_checkbox_is_checked(file_box(form, 3)));
    EXPECT_EQ(top_text(), gbk("系统不支持大于2G的文件!"));
    answer_box();
}

// Forty hexadecimal digits typed as the link make a content-id task named as typed, of that id,
// which keeps the link as its user data (the details and a re-download read it there).
TEST_F(NewTask, AContentIdLinkMakesAContentIdTask)
{
    const char cid[] = "00112233445566778899AABBCCDDEEFF01234567";
    ASSERT_EQ(app_open_url_dialog(cid, "x.bin", false), 0);
    DialogForm* form = top_form();
    ASSERT_NE(form, nullptr);
    ok(form);
    std::vector<QvmTaskInfo> made = tasks();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].kind, QVM_KIND_CID);
    EXPECT_STREQ(made[0].file_name, "x.bin");
    const char* kept = qvm_get_task_cid(made[0].task_id);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(strcasecmp(kept, cid) == 0) << kept;
    char user_data[64] = {};
    uint32_t length = sizeof user_data;
    ASSERT_EQ(qvm_get_task_user_data(made[0].task_id, user_data, &length), 0);
    EXPECT_STREQ(user_data, cid);
}

// Three waiting requests: with "其他任务使用相同的设置" checked one "确定" makes the three tasks
// with their own names; cleared, each request gets its own dialog in turn.
TEST_F(NewTask, TheBatchRowMakesTheWholeBatchOrOneDialogEach)
{
    // Names the manager keeps only when they differ from the ones the links suggest.
    push_batch({{"http://127.0.0.1:9/one.bin", "first.bin"}, {"http://127.0.0.1:9/two.bin", "second.bin"},
                {"http://127.0.0.1:9/three.bin", nullptr}});
    ASSERT_EQ(app_on_download_request(nullptr, 0, 0, nullptr), 0);
    DialogForm* form = top_form();
    ASSERT_NE(form, nullptr);
    Widget* same = dialog_form_control(form, APP_ROW_BATCH);
    ASSERT_NE(same, nullptr);
    EXPECT_TRUE(ui_checkbox_is_checked(same));
    ok(form);
    EXPECT_EQ(top_form(), nullptr);
    std::vector<QvmTaskInfo> made = tasks();
    ASSERT_EQ(made.size(), 3u);
    std::vector<std::string> names;
    for (const QvmTaskInfo& task : made)
        names.push_back(task.file_name);
    EXPECT_EQ(names, (std::vector<std::string>{"first.bin", "second.bin", ""}));

    push_batch({{"http://127.0.0.1:9/four.bin", nullptr}, {"http://127.0.0.1:9/five.bin", nullptr},
                {"http://127.0.0.1:9/six.bin", nullptr}});
    ASSERT_EQ(app_on_download_request(nullptr, 0, 0, nullptr), 0);
    for (int32_t shown = 0; shown < 3; ++shown) {
        form = top_form();
        ASSERT_NE(form, nullptr) << shown;
        Widget* box = dialog_form_control(form, APP_ROW_BATCH);
        if (shown < 2) {
            ASSERT_NE(box, nullptr) << shown;
            (void)ui_checkbox_set_checked(box, 0);
        } else {
            EXPECT_EQ(box, nullptr);  // the last request: nothing more waits
        }
        ok(form);
        EXPECT_EQ(tasks().size(), size_t(4 + shown)) << shown;
    }
    EXPECT_EQ(top_form(), nullptr);
}

// A request of a checked batch that the manager refuses (its link has a task already) stops the
// batch there: the task before it is made, a box says why, and once it is answered the dialog is
// on top with the refused request's link and name; the request after it is not made.
TEST_F(NewTask, ABatchStopsAtARefusedRequestWithItsLinkInTheDialog)
{
    uint32_t existing = 0;
    ASSERT_EQ(create_url_task("http://127.0.0.1:9/two.bin", qvm_get_download_path(), &existing, 1), 0);
    push_batch({{"http://127.0.0.1:9/one.bin", nullptr},
                {"http://127.0.0.1:9/two.bin", "second.bin"},
                {"http://127.0.0.1:9/three.bin", nullptr}});
    ASSERT_EQ(app_on_download_request(nullptr, 0, 0, nullptr), 0);
    DialogForm* form = top_form();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(ui_checkbox_is_checked(dialog_form_control(form, APP_ROW_BATCH)));
    ok(form);
    EXPECT_NE(top_text(), "");
    answer_box();
    ASSERT_EQ(top_form(), form);
    char link[64] = {};
    char name[64] = {};
    EXPECT_GE(ui_edit_get_text(dialog_form_control(form, APP_ROW_LINK), link, sizeof link - 1), 0);
    EXPECT_GE(ui_edit_get_text(dialog_form_control(form, APP_ROW_NAME), name, sizeof name - 1), 0);
    EXPECT_STREQ(link, "http://127.0.0.1:9/two.bin");
    EXPECT_STREQ(name, "second.bin");
    EXPECT_EQ(tasks().size(), 2u);
    (void)app_close_window(&form->window->widget, 0, 0, nullptr);
}

// "任务排序": the rows of the downloading list take the tasks running first, then the waiting,
// paused and failed ones; the selection goes with its task.
TEST_F(NewTask, SortGivesTheRowsTheTasksByStateAndTheSelectionFollows)
{
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        ASSERT_EQ(app_open_url_dialog(("http://127.0.0.1:9/" + std::string(name)).c_str(), name, false), 0);
        DialogForm* form = top_form();
        ASSERT_NE(form, nullptr);
        ok(form);
        (void)null_host_advance(host_, APP_MESSAGE_BOX_MS);
    }
    ListWidget* list = ui_list_of(app_downloading_widgets()->list);
    ASSERT_EQ(ui_list_item_count(list), 3);
    auto rows = [list] {
        std::vector<uint32_t> ids;
        for (int32_t i = 0; i < ui_list_item_count(list); ++i)
            ids.push_back(uint32_t(reinterpret_cast<uintptr_t>(ui_widget_get_user_data(app_item_bar_of_row(ui_list_row_at(list, i))))));
        return ids;
    };
    std::vector<uint32_t> before = rows();
    ASSERT_EQ(ui_list_select_index(list, 0), 0);
    ASSERT_EQ(qvm_pause_task(before[0]), 0);
    (void)manager_settle();
    app_sort_downloads();
    (void)null_host_pump(host_);
    EXPECT_EQ(rows(), (std::vector<uint32_t>{before[1], before[2], before[0]}));
    EXPECT_EQ(ui_list_selected_index(list), 2);
    EXPECT_EQ(app_selected_download_id(), before[0]);
}

// "确定" with an empty folder row, or a folder that cannot be made (a file in its place), says
// why and keeps the dialog with what was typed; nothing is created.
TEST_F(NewTask, AFolderThatCannotBeHadIsSaidAndTheDialogStays)
{
    ASSERT_TRUE(write_linux_file(tree_.card + "/taken", "x"));
    struct Case {
        const char* folder;
        const char* words;  // UTF-8
    } const cases[] = {
        {"", "请选择保存路径!"},
        {"\\Storage Card\\taken", "无法创建保存路径:已存在同名文件(80)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(app_open_url_dialog("http://127.0.0.1:9/kept.bin", "kept.bin", false), 0);
        DialogForm* form = top_form();
        ASSERT_NE(form, nullptr);
        ASSERT_EQ(ui_button_set_text(dialog_form_control(form, APP_ROW_FOLDER), c.folder), 0);
        ok(form);
        EXPECT_EQ(top_text(), gbk(c.words)) << c.folder;
        (void)null_host_advance(host_, 2 * APP_MESSAGE_BOX_MS);
        EXPECT_EQ(top_text(), gbk(c.words)) << c.folder;  // it stays until answered
        answer_box();
        EXPECT_EQ(top_form(), form) << c.folder;
        char kept[256] = {};
        ASSERT_EQ(ui_button_get_text(dialog_form_control(form, APP_ROW_FOLDER), kept), 0);
        EXPECT_STREQ(kept, c.folder);
        EXPECT_TRUE(tasks().empty()) << c.folder;
        (void)app_close_window(&form->window->widget, 0, 0, nullptr);
    }
}
