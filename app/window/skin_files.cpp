#include "app/window/skin_files.h"

#include "app/shell/app_path.h"
#include "app/window/screen_class.h"

#include <cstring>
#include <iterator>

namespace {

constexpr uint8_t class_bit(int32_t screen_class)
{
    return uint8_t(1u << (screen_class - 1));
}

// Which classes insert their size: most slots in classes 2 and 6; six tab-bar slots in 2, 3, 5
// and 6; a few in only one of them; the separator, the space bars and the search-table pieces in
// none.
constexpr uint8_t kSuffixNone = 0;
constexpr uint8_t kSuffix2 = class_bit(2);
constexpr uint8_t kSuffix6 = class_bit(6);
constexpr uint8_t kSuffix2And6 = class_bit(2) | class_bit(6);
constexpr uint8_t kSuffixAll = class_bit(2) | class_bit(3) | class_bit(5) | class_bit(6);

const SkinSlot kSlots[] = {
    {"menu_btn", &WidgetTable::bmp_menu_btn, kSuffix2And6, SKIN_IMAGE},
    {"menu_btn_down", &WidgetTable::bmp_menu_btn_down, kSuffix2And6, SKIN_IMAGE},
    {"return_btn", &WidgetTable::bmp_return_btn, kSuffix2And6, SKIN_IMAGE},
    {"return_btn_down", &WidgetTable::bmp_return_btn_down, kSuffix2And6, SKIN_IMAGE},
    {"pelbim_btn", &WidgetTable::bmp_pelbim_btn, kSuffix2And6, SKIN_IMAGE},
    {"download_btn", &WidgetTable::bmp_download_btn, kSuffix2And6, SKIN_IMAGE},
    {"done_btn", &WidgetTable::bmp_done_btn, kSuffix2And6, SKIN_IMAGE},
    {"pelbim_btn_select", &WidgetTable::bmp_pelbim_btn_select, kSuffix2And6, SKIN_IMAGE},
    {"download_btn_select", &WidgetTable::bmp_download_btn_select, kSuffix2And6, SKIN_IMAGE},
    {"done_btn_select", &WidgetTable::bmp_done_btn_select, kSuffix2And6, SKIN_IMAGE},
    {"player_btn", &WidgetTable::bmp_player_btn, kSuffix2And6, SKIN_IMAGE},
    {"player_btn_select", &WidgetTable::bmp_player_btn_select, kSuffix2And6, SKIN_IMAGE},
    {"offline_btn", &WidgetTable::bmp_offline_btn, kSuffixAll, SKIN_IMAGE},
    {"offline_btn_select", &WidgetTable::bmp_offline_btn_select, kSuffixAll, SKIN_IMAGE},
    {"left_btn", &WidgetTable::bmp_left_btn, kSuffixAll, SKIN_IMAGE},
    {"left_btn_select", &WidgetTable::bmp_left_btn_select, kSuffixAll, SKIN_IMAGE},
    {"right_btn", &WidgetTable::bmp_right_btn, kSuffixAll, SKIN_IMAGE},
    {"right_btn_select", &WidgetTable::bmp_right_btn_select, kSuffixAll, SKIN_IMAGE},
    {"navigator_seacant", &WidgetTable::bmp_navigator_seacant, kSuffixNone, SKIN_IMAGE},
    {"select_no", &WidgetTable::bmp_select_no, kSuffix6, SKIN_IMAGE},
    {"select_yes", &WidgetTable::bmp_select_yes, kSuffix6, SKIN_IMAGE},
    {"_btn_background_head", &WidgetTable::bmp_btn_background_head, kSuffix6, SKIN_IMAGE},
    {"_btn_background_body", &WidgetTable::bmp_btn_background_body, kSuffix6, SKIN_STRIP},
    {"_btn_background_tail", &WidgetTable::bmp_btn_background_tail, kSuffix6, SKIN_IMAGE},
    {"space_white_left", &WidgetTable::bmp_space_white_left, kSuffixNone, SKIN_IMAGE},
    {"space_white_middle", &WidgetTable::bmp_space_white_middle, kSuffixNone, SKIN_STRIP},
    {"space_white_right", &WidgetTable::bmp_space_white_right, kSuffixNone, SKIN_IMAGE},
    {"space_green_left", &WidgetTable::bmp_space_green_left, kSuffixNone, SKIN_IMAGE},
    {"space_green_middle", &WidgetTable::bmp_space_green_middle, kSuffixNone, SKIN_STRIP},
    {"space_green_right", &WidgetTable::bmp_space_green_right, kSuffixNone, SKIN_IMAGE},
    {"space_red_left", &WidgetTable::bmp_space_red_left, kSuffixNone, SKIN_IMAGE},
    {"space_red_middle", &WidgetTable::bmp_space_red_middle, kSuffixNone, SKIN_STRIP},
    {"space_red_right", &WidgetTable::bmp_space_red_right, kSuffixNone, SKIN_IMAGE},
    {"tree_class_select", &WidgetTable::bmp_tree_class_select, kSuffix2And6, SKIN_STRIP},
    {"tree_node_select", &WidgetTable::bmp_tree_node_select, kSuffix2And6, SKIN_STRIP},
    {"tree_class_point", &WidgetTable::bmp_tree_class_point, kSuffix2And6, SKIN_IMAGE},
    {"tree_class_point_select", &WidgetTable::bmp_tree_class_point_select, kSuffix2And6, SKIN_IMAGE},
    {"ok_btn", &WidgetTable::bmp_ok_btn, kSuffix2And6, SKIN_IMAGE},
    {"cancel_btn", &WidgetTable::bmp_cancel_btn, kSuffix2And6, SKIN_IMAGE},
    {"download_task_select", &WidgetTable::bmp_download_task_select, kSuffix2And6, SKIN_STRIP},
    {"download_title_bg_left", &WidgetTable::bmp_download_title_bg_left, kSuffix2And6, SKIN_IMAGE},
    {"download_title_bg_middle", &WidgetTable::bmp_download_title_bg_middle, kSuffix2And6, SKIN_STRIP},
    {"download_title_bg_right", &WidgetTable::bmp_download_title_bg_right, kSuffix2And6, SKIN_IMAGE},
    {"blue_progressbar_left", &WidgetTable::bmp_blue_progressbar_left, kSuffix2And6, SKIN_IMAGE},
    {"blue_progressbar_middle", &WidgetTable::bmp_blue_progressbar_middle, kSuffix2And6, SKIN_STRIP},
    {"blue_progressbar_right", &WidgetTable::bmp_blue_progressbar_right, kSuffix2And6, SKIN_IMAGE},
    {"red_progressbar_left", &WidgetTable::bmp_red_progressbar_left, kSuffix2And6, SKIN_IMAGE},
    {"red_progressbar_middle", &WidgetTable::bmp_red_progressbar_middle, kSuffix2And6, SKIN_STRIP},
    {"red_progressbar_right", &WidgetTable::bmp_red_progressbar_right, kSuffix2And6, SKIN_IMAGE},
    {"green_progressbar_left", &WidgetTable::bmp_green_progressbar_left, kSuffix2And6, SKIN_IMAGE},
    {"green_progressbar_middle", &WidgetTable::bmp_green_progressbar_middle, kSuffix2And6, SKIN_STRIP},
    {"green_progressbar_right", &WidgetTable::bmp_green_progressbar_right, kSuffix2And6, SKIN_IMAGE},
    {"progressbar_left", &WidgetTable::bmp_progressbar_left, kSuffix2And6, SKIN_IMAGE},
    {"progressbar_middle", &WidgetTable::bmp_progressbar_middle, kSuffix2And6, SKIN_STRIP},
    {"progressbar_right", &WidgetTable::bmp_progressbar_right, kSuffix2And6, SKIN_IMAGE},
    {"pelbim_logo", &WidgetTable::bmp_pelbim_logo, kSuffix2And6, SKIN_IMAGE},
    {"search_btn", &WidgetTable::bmp_search_btn, kSuffix2And6, SKIN_IMAGE},
    {"search_table_background_left", &WidgetTable::bmp_search_table_background_left, kSuffixNone, SKIN_IMAGE},
    {"search_table_background_middle", &WidgetTable::bmp_search_table_background_middle, kSuffixNone, SKIN_STRIP},
    {"search_table_background_right", &WidgetTable::bmp_search_table_background_right, kSuffixNone, SKIN_IMAGE},
    {"search_edit_left", &WidgetTable::bmp_search_edit_left, kSuffix2And6, SKIN_IMAGE},
    {"search_edit_middle", &WidgetTable::bmp_search_edit_middle, kSuffix2And6, SKIN_STRIP},
    {"search_edit_right", &WidgetTable::bmp_search_edit_right, kSuffix2And6, SKIN_IMAGE},
    {"search_edit_left_select", &WidgetTable::bmp_search_edit_left_select, kSuffix2And6, SKIN_IMAGE},
    {"search_edit_middle_select", &WidgetTable::bmp_search_edit_middle_select, kSuffix2And6, SKIN_STRIP},
    {"search_edit_right_select", &WidgetTable::bmp_search_edit_right_select, kSuffix2And6, SKIN_IMAGE},
    {"notice_play", &WidgetTable::bmp_notice_play, kSuffix2And6, SKIN_IMAGE},
    {"floating_window", &WidgetTable::bmp_floating_window, kSuffix2And6, SKIN_IMAGE},
    {"floating_window_bg", &WidgetTable::bmp_floating_window_bg, kSuffix2And6, SKIN_IMAGE},
    {"login_button", &WidgetTable::bmp_login_button, kSuffix2And6, SKIN_IMAGE},
    {"login_button_select", &WidgetTable::bmp_login_button_select, kSuffix2And6, SKIN_IMAGE},
    {"logout", &WidgetTable::bmp_logout, kSuffix2And6, SKIN_IMAGE},
    {"logout_select", &WidgetTable::bmp_logout_select, kSuffix2And6, SKIN_IMAGE},
    {"login_rect_left", &WidgetTable::bmp_login_rect_left, kSuffix2And6, SKIN_IMAGE},
    {"login_rect_middle", &WidgetTable::bmp_login_rect_middle, kSuffix2And6, SKIN_STRIP},
    {"login_rect_right", &WidgetTable::bmp_login_rect_right, kSuffix2And6, SKIN_IMAGE},
    {"login_rect_select_left", &WidgetTable::bmp_login_rect_select_left, kSuffix2And6, SKIN_IMAGE},
    {"login_rect_select_middle", &WidgetTable::bmp_login_rect_select_middle, kSuffix2And6, SKIN_STRIP},
    {"login_rect_select_right", &WidgetTable::bmp_login_rect_select_right, kSuffix2And6, SKIN_IMAGE},
    {"login_enter_btn", &WidgetTable::bmp_login_enter_btn, kSuffix2And6, SKIN_IMAGE},
    {"login_enter_btn_select", &WidgetTable::bmp_login_enter_btn_select, kSuffix2And6, SKIN_IMAGE},
    {"task_type_software", &WidgetTable::bmp_task_type_software, kSuffix2And6, SKIN_IMAGE},
    {"task_type_music", &WidgetTable::bmp_task_type_music, kSuffix2And6, SKIN_IMAGE},
    {"task_type_video", &WidgetTable::bmp_task_type_video, kSuffix2And6, SKIN_IMAGE},
    {"task_type_other", &WidgetTable::bmp_task_type_other, kSuffix2And6, SKIN_IMAGE},
    {"task_type_picture", &WidgetTable::bmp_task_type_picture, kSuffix2And6, SKIN_IMAGE},
    {"task_type_document", &WidgetTable::bmp_task_type_document, kSuffix2And6, SKIN_IMAGE},
    {"task_type_archive", &WidgetTable::bmp_task_type_archive, kSuffix2And6, SKIN_IMAGE},
    {"task_type_torrent", &WidgetTable::bmp_task_type_torrent, kSuffix2And6, SKIN_IMAGE},
    {"task_type_ed2k", &WidgetTable::bmp_task_type_ed2k, kSuffix2And6, SKIN_IMAGE},
    {"minibrowser_check", &WidgetTable::bmp_minibrowser_check, kSuffix2And6, SKIN_IMAGE},
    {"minibrowser_uncheck", &WidgetTable::bmp_minibrowser_uncheck, kSuffix2And6, SKIN_IMAGE},
    {"select_background_left", &WidgetTable::bmp_select_background_left, kSuffix2, SKIN_IMAGE},
    {"select_background_middle", &WidgetTable::bmp_select_background_middle, kSuffix2, SKIN_IMAGE},
    {"select_background_right", &WidgetTable::bmp_select_background_right, kSuffix2, SKIN_IMAGE},
};
// The 90 of the designed skins and the five icons of the file kinds the rows tell apart beyond
// them (pictures, documents, archives, torrents and ed2k links).
static_assert(std::size(kSlots) == 95, "95 bitmap slots");

}  // namespace

const SkinSlot* skin_slots(size_t* count)
{
    *count = std::size(kSlots);
    return kSlots;
}

const SkinSlot* skin_slot_named(const char* stem)
{
    for (const SkinSlot& slot : kSlots)
        if (stem && std::strcmp(slot.stem, stem) == 0)
            return &slot;
    return nullptr;
}

int32_t skin_file_name(const SkinSlot* slot, int32_t screen_class, char* out, size_t out_len)
{
    const ScreenClassSizes* sizes = app_screen_class_sizes(screen_class);
    bool suffixed = sizes && (slot->suffix_classes & class_bit(screen_class)) != 0;
    return app_path_join3(out, out_len, slot->stem, suffixed ? sizes->suffix : "", ".bmp");
}
