/*
 * Ties each bitmap slot of the theme to the file that fills it and builds that file's name for a
 * screen class. One constant table carries all of it: a row pairs a file stem with a pointer to an
 * AppTheme member, a mask of the classes that put their size into the name, and the form in which
 * the picture is kept. Callers walk the table or find one row by its stem, then hand the row and a
 * class number back to get the name. Nothing here opens a file or changes shared state, so the one
 * order to keep is to have a row before asking for its name.
 */
#include "app/window/skin_files.h"

#include "app/shell/app_path.h"
#include "app/window/screen_class.h"

#include <cstring>
#include <iterator>

namespace {

// Class numbers begin at 1 and bits at 0, hence the minus one: class 2 gives 0x02 and class 6
// gives 0x20. The argument must lie in 1 to 8. For 0 the shift count would be negative, which is
// undefined, and for 9 the cast to eight bits leaves 0.
constexpr uint8_t class_bit(int32_t screen_class)
{
    return uint8_t(1u << (screen_class - 1));
}

// Which classes insert their size: most slots in classes 2 and 6; six tab-bar slots in 2, 3, 5
// and 6; a few in only one of them; the separator, the space bars and the search-table pieces in
// none.
constexpr uint8_t kSuffixNone = 0;
constexpr uint8_t kSuffix2 = class_bit(2);
// 0x20. Class 2 tests this mask with 0x02 and gets 0, so a row such as "select_no" keeps its plain
// name there.
constexpr uint8_t kSuffix6 = class_bit(6);
// 0x02 | 0x20 = 0x22. Class 3 tests it with 0x04 and gets 0, so "menu_btn" stays plain in that
// class although class 3 inserts its size for the tab-bar rows.
constexpr uint8_t kSuffix2And6 = class_bit(2) | class_bit(6);
// 0x02 | 0x04 | 0x10 | 0x20 = 0x36. Classes 1 and 4 are in none of these masks, so their file
// names are plain for the whole table.
constexpr uint8_t kSuffixAll = class_bit(2) | class_bit(3) | class_bit(5) | class_bit(6);

// The second field is a pointer to member, not an address: it names a place inside whichever
// AppTheme it is applied to, so the table can be constant and needs no theme to exist yet. Stems
// have to stay unique, because the lookup by name stops at the first match and a second row with
// the same stem could not be found. A row added or removed also has to change the number in the
// assertion below the table, or the build stops.
const SkinSlot kSlots[] = {
    {"menu_btn", &AppTheme::soft_key_menu, kSuffix2And6, SKIN_IMAGE},
    {"menu_btn_down", &AppTheme::soft_key_menu_down, kSuffix2And6, SKIN_IMAGE},
    {"return_btn", &AppTheme::soft_key_back, kSuffix2And6, SKIN_IMAGE},
    {"return_btn_down", &AppTheme::soft_key_back_down, kSuffix2And6, SKIN_IMAGE},
    {"pelbim_btn", &AppTheme::tab_icon_portal, kSuffix2And6, SKIN_IMAGE},
    {"download_btn", &AppTheme::tab_icon_downloading, kSuffix2And6, SKIN_IMAGE},
    {"done_btn", &AppTheme::tab_icon_completed, kSuffix2And6, SKIN_IMAGE},
    {"pelbim_btn_select", &AppTheme::tab_icon_portal_selected, kSuffix2And6, SKIN_IMAGE},
    {"download_btn_select", &AppTheme::tab_icon_downloading_selected, kSuffix2And6, SKIN_IMAGE},
    {"done_btn_select", &AppTheme::tab_icon_completed_selected, kSuffix2And6, SKIN_IMAGE},
    {"player_btn", &AppTheme::tab_icon_player, kSuffix2And6, SKIN_IMAGE},
    {"player_btn_select", &AppTheme::tab_icon_player_selected, kSuffix2And6, SKIN_IMAGE},
    {"offline_btn", &AppTheme::tab_icon_offline, kSuffixAll, SKIN_IMAGE},
    {"offline_btn_select", &AppTheme::tab_icon_offline_selected, kSuffixAll, SKIN_IMAGE},
    {"left_btn", &AppTheme::tab_arrow_left_icon, kSuffixAll, SKIN_IMAGE},
    {"left_btn_select", &AppTheme::tab_arrow_left_icon_selected, kSuffixAll, SKIN_IMAGE},
    {"right_btn", &AppTheme::tab_arrow_right_icon, kSuffixAll, SKIN_IMAGE},
    {"right_btn_select", &AppTheme::tab_arrow_right_icon_selected, kSuffixAll, SKIN_IMAGE},
    {"navigator_seacant", &AppTheme::soft_key_separator, kSuffixNone, SKIN_IMAGE},
    {"select_no", &AppTheme::choice_mark_off, kSuffix6, SKIN_IMAGE},
    {"select_yes", &AppTheme::choice_mark_on, kSuffix6, SKIN_IMAGE},
    {"_btn_background_head", &AppTheme::button_left, kSuffix6, SKIN_IMAGE},
    {"_btn_background_body", &AppTheme::button_middle, kSuffix6, SKIN_STRIP},
    {"_btn_background_tail", &AppTheme::button_right, kSuffix6, SKIN_IMAGE},
    {"space_white_left", &AppTheme::space_track_left, kSuffixNone, SKIN_IMAGE},
    {"space_white_middle", &AppTheme::space_track_middle, kSuffixNone, SKIN_STRIP},
    {"space_white_right", &AppTheme::space_track_right, kSuffixNone, SKIN_IMAGE},
    {"space_green_left", &AppTheme::space_needed_left, kSuffixNone, SKIN_IMAGE},
    {"space_green_middle", &AppTheme::space_needed_middle, kSuffixNone, SKIN_STRIP},
    {"space_green_right", &AppTheme::space_needed_right, kSuffixNone, SKIN_IMAGE},
    {"space_red_left", &AppTheme::space_short_left, kSuffixNone, SKIN_IMAGE},
    {"space_red_middle", &AppTheme::space_short_middle, kSuffixNone, SKIN_STRIP},
    {"space_red_right", &AppTheme::space_short_right, kSuffixNone, SKIN_IMAGE},
    {"tree_class_select", &AppTheme::tree_group_selected, kSuffix2And6, SKIN_STRIP},
    {"tree_node_select", &AppTheme::tree_item_selected, kSuffix2And6, SKIN_STRIP},
    {"tree_class_point", &AppTheme::tree_mark_closed, kSuffix2And6, SKIN_IMAGE},
    {"tree_class_point_select", &AppTheme::tree_mark_open, kSuffix2And6, SKIN_IMAGE},
    {"ok_btn", &AppTheme::dialog_ok, kSuffix2And6, SKIN_IMAGE},
    {"cancel_btn", &AppTheme::dialog_cancel, kSuffix2And6, SKIN_IMAGE},
    {"download_task_select", &AppTheme::task_row_selected, kSuffix2And6, SKIN_STRIP},
    {"download_title_bg_left", &AppTheme::list_title_left, kSuffix2And6, SKIN_IMAGE},
    {"download_title_bg_middle", &AppTheme::list_title_middle, kSuffix2And6, SKIN_STRIP},
    {"download_title_bg_right", &AppTheme::list_title_right, kSuffix2And6, SKIN_IMAGE},
    {"blue_progressbar_left", &AppTheme::progress_running_left, kSuffix2And6, SKIN_IMAGE},
    {"blue_progressbar_middle", &AppTheme::progress_running_middle, kSuffix2And6, SKIN_STRIP},
    {"blue_progressbar_right", &AppTheme::progress_running_right, kSuffix2And6, SKIN_IMAGE},
    {"red_progressbar_left", &AppTheme::progress_failed_left, kSuffix2And6, SKIN_IMAGE},
    {"red_progressbar_middle", &AppTheme::progress_failed_middle, kSuffix2And6, SKIN_STRIP},
    {"red_progressbar_right", &AppTheme::progress_failed_right, kSuffix2And6, SKIN_IMAGE},
    {"green_progressbar_left", &AppTheme::progress_done_left, kSuffix2And6, SKIN_IMAGE},
    {"green_progressbar_middle", &AppTheme::progress_done_middle, kSuffix2And6, SKIN_STRIP},
    {"green_progressbar_right", &AppTheme::progress_done_right, kSuffix2And6, SKIN_IMAGE},
    {"progressbar_left", &AppTheme::progress_track_left, kSuffix2And6, SKIN_IMAGE},
    {"progressbar_middle", &AppTheme::progress_track_middle, kSuffix2And6, SKIN_STRIP},
    {"progressbar_right", &AppTheme::progress_track_right, kSuffix2And6, SKIN_IMAGE},
    {"pelbim_logo", &AppTheme::portal_logo, kSuffix2And6, SKIN_IMAGE},
    {"search_btn", &AppTheme::search_button, kSuffix2And6, SKIN_IMAGE},
    {"search_table_background_left", &AppTheme::search_bar_left, kSuffixNone, SKIN_IMAGE},
    {"search_table_background_middle", &AppTheme::search_bar_middle, kSuffixNone, SKIN_STRIP},
    {"search_table_background_right", &AppTheme::search_bar_right, kSuffixNone, SKIN_IMAGE},
    {"search_edit_left", &AppTheme::search_field_left, kSuffix2And6, SKIN_IMAGE},
    {"search_edit_middle", &AppTheme::search_field_middle, kSuffix2And6, SKIN_STRIP},
    {"search_edit_right", &AppTheme::search_field_right, kSuffix2And6, SKIN_IMAGE},
    {"search_edit_left_select", &AppTheme::search_field_left_focused, kSuffix2And6, SKIN_IMAGE},
    {"search_edit_middle_select", &AppTheme::search_field_middle_focused, kSuffix2And6, SKIN_STRIP},
    {"search_edit_right_select", &AppTheme::search_field_right_focused, kSuffix2And6, SKIN_IMAGE},
    {"notice_play", &AppTheme::playing_mark, kSuffix2And6, SKIN_IMAGE},
    {"floating_window", &AppTheme::floating_idle, kSuffix2And6, SKIN_IMAGE},
    {"floating_window_bg", &AppTheme::floating_running, kSuffix2And6, SKIN_IMAGE},
    {"login_button", &AppTheme::login_button, kSuffix2And6, SKIN_IMAGE},
    {"login_button_select", &AppTheme::login_button_selected, kSuffix2And6, SKIN_IMAGE},
    {"logout", &AppTheme::logout_button, kSuffix2And6, SKIN_IMAGE},
    {"logout_select", &AppTheme::logout_button_selected, kSuffix2And6, SKIN_IMAGE},
    {"login_rect_left", &AppTheme::login_field_left, kSuffix2And6, SKIN_IMAGE},
    {"login_rect_middle", &AppTheme::login_field_middle, kSuffix2And6, SKIN_STRIP},
    {"login_rect_right", &AppTheme::login_field_right, kSuffix2And6, SKIN_IMAGE},
    {"login_rect_select_left", &AppTheme::login_field_left_focused, kSuffix2And6, SKIN_IMAGE},
    {"login_rect_select_middle", &AppTheme::login_field_middle_focused, kSuffix2And6, SKIN_STRIP},
    {"login_rect_select_right", &AppTheme::login_field_right_focused, kSuffix2And6, SKIN_IMAGE},
    {"login_enter_btn", &AppTheme::login_submit, kSuffix2And6, SKIN_IMAGE},
    {"login_enter_btn_select", &AppTheme::login_submit_selected, kSuffix2And6, SKIN_IMAGE},
    {"task_type_software", &AppTheme::file_kind_software, kSuffix2And6, SKIN_IMAGE},
    {"task_type_music", &AppTheme::file_kind_music, kSuffix2And6, SKIN_IMAGE},
    {"task_type_video", &AppTheme::file_kind_video, kSuffix2And6, SKIN_IMAGE},
    {"task_type_other", &AppTheme::file_kind_other, kSuffix2And6, SKIN_IMAGE},
    {"task_type_picture", &AppTheme::file_kind_picture, kSuffix2And6, SKIN_IMAGE},
    {"task_type_document", &AppTheme::file_kind_document, kSuffix2And6, SKIN_IMAGE},
    {"task_type_archive", &AppTheme::file_kind_archive, kSuffix2And6, SKIN_IMAGE},
    {"task_type_torrent", &AppTheme::file_kind_torrent, kSuffix2And6, SKIN_IMAGE},
    {"task_type_ed2k", &AppTheme::file_kind_ed2k, kSuffix2And6, SKIN_IMAGE},
    {"minibrowser_check", &AppTheme::page_check_on, kSuffix2And6, SKIN_IMAGE},
    {"minibrowser_uncheck", &AppTheme::page_check_off, kSuffix2And6, SKIN_IMAGE},
    {"select_background_left", &AppTheme::item_selected_left, kSuffix2, SKIN_IMAGE},
    {"select_background_middle", &AppTheme::item_selected_middle, kSuffix2, SKIN_IMAGE},
    {"select_background_right", &AppTheme::item_selected_right, kSuffix2, SKIN_IMAGE},
};
// The 90 of the designed skins and the five icons of the file kinds the rows tell apart beyond
// them (pictures, documents, archives, torrents and ed2k links).
static_assert(std::size(kSlots) == 95, "95 bitmap slots");

}  // namespace

// The count is written without a test, so the pointer must not be null. The returned array has
// static storage: callers may keep pointers to its rows for the whole run and must not free them.
const SkinSlot* skin_slots(size_t* count)
{
    *count = std::size(kSlots);
    return kSlots;
}

// The comparison is exact, with case and without the extension: "menu_btn" finds its row, while
// "menu_btn.bmp" and "Menu_btn" find none. A leading underscore, as in "_btn_background_head", is
// part of the stem.
const SkinSlot* skin_slot_named(const char* stem)
{
    // The scan goes in table order. A null stem fails the test at every row before strcmp could
    // read it, so it ends in the null result like an unknown name.
    for (const SkinSlot& slot : kSlots)
        if (stem && std::strcmp(slot.stem, stem) == 0)
            return &slot;
    // Callers have to test for this before they go on to skin_file_name, which reads the row
    // without a check.
    return nullptr;
}

int32_t skin_file_name(const SkinSlot* slot, int32_t screen_class, char* out, size_t out_len)
{
    // The size text comes from the class's own record, so the table needs to say only whether a
    // class inserts it, not what it is.
    const ScreenClassSizes* sizes = app_screen_class_sizes(screen_class);
    // The order of the two tests matters: class_bit runs only once a record was found, so a class
    // without one takes the plain name and its number never reaches the shift.
    bool suffixed = sizes && (slot->suffix_classes & class_bit(screen_class)) != 0;
    // The middle part is either the class's size text or empty. "offline_btn" in class 3 gives
    // 0x36 & 0x04 = 0x04, so the size goes between stem and ".bmp"; "navigator_seacant" has mask 0
    // and becomes "navigator_seacant.bmp" in every class. The join's status is passed on
    // unchanged, so a caller must check it before using the buffer.
    return app_path_join3(out, out_len, slot->stem, suffixed ? sizes->suffix : "", ".bmp");
}
