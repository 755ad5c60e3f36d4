// The qvm_ calls of the settings: qvm.cfg's keys read and written on the manager thread, and the
// stored values handed on to what uses them.

#include "base/file/file.h"
#include "base/settings/settings.h"
#include "manager/manager_status.h"
#include "manager/mgr_call.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "manager/qvm_cfg.h"
#include "manager/qvm_keys.h"
#include "manager/qvm_post.h"

#include <cstring>

namespace {

// The keys these calls use.
constexpr const char* kPromptToneMode = "system.prompt_tone_mode";

// Defaults, and the values a getter answers when it cannot read.
constexpr int32_t kDefaultPieceSize = 300;
constexpr int32_t kDefaultPromptTone = 1;
constexpr int32_t kMaxRunningLimit = 15;
constexpr int32_t kPieceSizeMin = 100;
constexpr int32_t kPieceSizeMax = 1000;

// Holds the answer of qvm_get_download_path, which hands out a pointer into this array and not a
// copy. The next call clears and refills it, so a caller that needs the path for longer must copy
// it.
char g_download_path[QVM_PATH_RESULT_SIZE];

// Reads an integer key on the manager thread; a stored 0 reads as the default when zero_is_default.
// fallback when the call fails.
int32_t read_int(const char* key, int32_t default_value, bool zero_is_default, int32_t fallback)
{
    int32_t value = default_value;
    // The lambda writes into this function's local, which is read as soon as qvm_post returns, so
    // the read must have finished by then.
    if (qvm_post(true, [&] { return cfg_get_int(key, &value); }) != 0)
        return fallback;
    // With zero_is_default a stored piece size of 0 comes back as 300; the prompt tone passes
    // false, so its stored 0 stays 0.
    return zero_is_default && value == 0 ? default_value : value;
}

// Stores an integer key, then hands the stored value on; the first error.
template <typename Apply>
int32_t store_int(bool arguments_ok, const char* key, int32_t value, Apply&& apply)
{
    // Store and apply run inside one posted call, and apply is reached only after the store
    // succeeded. When apply fails its error is returned, but the key keeps the new value.
    return qvm_post(arguments_ok, [&] {
        int32_t rc = cfg_set_int(key, value);
        return rc != 0 ? rc : apply();
    });
}

int32_t nothing_more()
{
    return 0;
}

}  // namespace

int32_t qvm_get_damaged_settings(uint32_t* lines)
{
    return qvm_post(
        lines != nullptr, [&] { *lines = 0; },
        [&] {
            *lines = cfg_damaged_lines();
            return 0;
        });
}

int32_t qvm_get_iap_id(int32_t* iap_id)
{
    return qvm_post(iap_id != nullptr, [&] {
        int32_t value = QVM_DEFAULT_IAP_ID;
        int32_t rc = cfg_get_int(QVM_KEY_UI_IAP_ID, &value);
        // The caller's variable is written only on success; after an error it still holds what it
        // held before.
        if (rc == 0)
            *iap_id = value == 0 ? QVM_DEFAULT_IAP_ID : value;
        return rc;
    });
}

int32_t qvm_set_encoding_mode(int32_t mode)
{
    return store_int(true, QVM_KEY_ENCODING_MODE, mode, [&] {
        // The seed reader takes the mode whatever the engine answers.
        int32_t rc = mgr_control()->apply_setting(MGR_SETTING_ENCODING_MODE, mode);
        int32_t seed_rc = mgr_seed()->set_default_mode(mode);
        // The engine's error takes precedence. The seed reader's own slot answers 0 even for a
        // mode it refuses, such as -1.
        return rc != 0 ? rc : seed_rc;
    });
}

int32_t qvm_set_download_path(const char* folder, uint32_t length)
{
    // The guard comes first because the folder check below runs before anything is posted; only
    // the store goes through qvm_post.
    if (int32_t rc = mgr_guard(); rc != 0)
        return rc;
    // The settings file keeps 63 bytes: a longer folder would be stored as another one.
    char text[SETTINGS_TEXT_SIZE] = {};
    bool ok = folder != nullptr && length != 0 && length < SETTINGS_TEXT_SIZE;
    // The copy stops at a zero byte or at length, so folder need not be terminated; text was
    // cleared and length is below its size, which leaves a terminator in place.
    if (ok)
        std::memcpy(text, folder, strnlen(folder, length));
    // Catches a folder whose first byte is zero although length is not.
    if (!ok || text[0] == '\0')
        return INVALID_ARGUMENT;
    if (vz_check_file_exist(text) == 0)
        return INVALID_FILE_PATH;
    return qvm_post(true, [&] { return cfg_set_str(QVM_KEY_DOWNLOAD_PATH, text); });
}

const char* qvm_get_download_path()
{
    std::memset(g_download_path, 0, sizeof g_download_path);
    int32_t rc = qvm_post(true, [] { return cfg_get_str(QVM_KEY_DOWNLOAD_PATH, g_download_path); });
    return rc == 0 ? g_download_path : nullptr;
}

int32_t qvm_set_max_running_tasks(int32_t count)
{
    // Accepts 1 to 15. The task side takes the count before the engine does, and if it refuses,
    // the engine is not told.
    return store_int(count >= 1 && count <= kMaxRunningLimit, QVM_KEY_MAX_RUNNING_TASKS, count, [&] {
        int32_t rc = mgr_tasks()->set_max_running(count);
        return rc != 0 ? rc : mgr_control()->apply_setting(MGR_SETTING_MAX_RUNNING_TASKS, count);
    });
}

int32_t qvm_get_max_running_tasks()
{
    // A failed read answers 0, which lies outside the range the setter accepts.
    return read_int(QVM_KEY_MAX_RUNNING_TASKS, QVM_DEFAULT_MAX_RUNNING, true, 0);
}

int32_t qvm_set_download_limit_speed(int32_t kb_per_s)
{
    // 0 is refused because the getter would read it back as QVM_DEFAULT_LIMIT; negative values
    // pass this check.
    return store_int(kb_per_s != 0, QVM_KEY_DOWNLOAD_LIMIT, kb_per_s,
                     [&] { return mgr_control()->apply_setting(MGR_SETTING_DOWNLOAD_LIMIT, kb_per_s); });
}

int32_t qvm_get_download_limit_speed()
{
    return read_int(QVM_KEY_DOWNLOAD_LIMIT, QVM_DEFAULT_LIMIT, true, 0);
}

int32_t qvm_set_task_auto_start(int32_t flag)
{
    return qvm_post(true, [&] { return cfg_set_bool(QVM_KEY_TASK_AUTO_START, flag); });
}

int32_t qvm_get_task_auto_start()
{
    int32_t flag = 0;
    int32_t rc = qvm_post(true, [&] {
        // Presets the flag before the read gets its address, on the same thread as the read.
        flag = mgr_auto_start_flag();
        return cfg_get_bool(QVM_KEY_TASK_AUTO_START, &flag);
    });
    return rc == 0 ? flag : 0;
}

int32_t qvm_set_download_piece_size(int32_t kb)
{
    return store_int(kb >= kPieceSizeMin && kb <= kPieceSizeMax, QVM_KEY_PIECE_SIZE, kb,
                     [&] { return mgr_control()->apply_setting(MGR_SETTING_PIECE_SIZE, kb); });
}

int32_t qvm_get_download_piece_size()
{
    // A failed read also answers 300, so callers get a usable size but cannot tell that the read
    // failed.
    return read_int(QVM_KEY_PIECE_SIZE, kDefaultPieceSize, true, kDefaultPieceSize);
}

int32_t qvm_set_prompt_tone_mode(int32_t mode)
{
    return store_int(true, kPromptToneMode, mode, nothing_more);
}

int32_t qvm_get_prompt_tone_mode()
{
    return read_int(kPromptToneMode, kDefaultPromptTone, false, 0);
}

int32_t qvm_set_config_str(const char* key, const char* value)
{
    return qvm_post(key != nullptr && value != nullptr, [&] { return cfg_set_str(key, value); });
}

int32_t qvm_get_config_str(const char* key, char* buffer)
{
    // No size is passed along, so buffer must have room for the longest text cfg_get_str can
    // write.
    return qvm_post(key != nullptr && buffer != nullptr, [&] { return cfg_get_str(key, buffer); });
}

int32_t qvm_set_config_int(const char* key, int32_t value)
{
    // Only stores: writing QVM_KEY_PIECE_SIZE through here skips both the 100 to 1000 check and
    // the apply_setting call of qvm_set_download_piece_size.
    return store_int(key != nullptr, key, value, nothing_more);
}

int32_t qvm_get_config_int(const char* key, int32_t* value)
{
    return qvm_post(key != nullptr && value != nullptr, [&] { return cfg_get_int(key, value); });
}

int32_t qvm_set_config_bool(const char* key, int32_t value)
{
    return qvm_post(key != nullptr, [&] { return cfg_set_bool(key, value); });
}

int32_t qvm_get_config_bool(const char* key, int32_t* value)
{
    return qvm_post(key != nullptr && value != nullptr, [&] { return cfg_get_bool(key, value); });
}
