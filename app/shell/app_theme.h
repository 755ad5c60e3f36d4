// The application's looks, loaded per screen class: the skin pictures of the class's image
// folder, named by the part of the interface they draw (which file each comes from is said only
// by the slot table, app/window/skin_files.cpp), the member pictures, the fonts and text styles
// and the tab strip's slides. Filled by app/window/skin.cpp (pictures) and the main window's
// build (fonts, styles, slides); every slot is null until loaded. UI thread.
#pragma once

#include "toolkit/anim/animation.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/image/image.h"
#include "toolkit/text/font.h"

struct AppTheme {
    Image* page_background;  // the portal page's background, one for each orientation

    // ---- Skin pictures (the 95 slots of app/window/skin_files.cpp) ----
    // The soft keys: the menu and back keys, up and pressed, and the line between them.
    Image* soft_key_menu;
    Image* soft_key_menu_down;
    Image* soft_key_back;
    Image* soft_key_back_down;
    // The tab buttons, plain and selected, and the strip's two arrows.
    Image* tab_icon_portal;
    Image* tab_icon_downloading;
    Image* tab_icon_completed;
    Image* tab_icon_portal_selected;
    Image* tab_icon_downloading_selected;
    Image* tab_icon_completed_selected;
    Image* tab_icon_player;
    Image* tab_icon_player_selected;
    Image* tab_icon_offline;
    Image* tab_icon_offline_selected;
    Image* tab_arrow_left_icon;
    Image* tab_arrow_left_icon_selected;
    Image* tab_arrow_right_icon;
    Image* tab_arrow_right_icon_selected;
    Image* soft_key_separator;
    // The choice dialog's marks.
    Image* choice_mark_off;
    Image* choice_mark_on;
    // A value button of the settings: its left cap, tiled middle and right cap.
    Image* button_left;
    Image* button_middle;
    Image* button_right;
    // The offline space bar: its track, the part a task needs, a need beyond the free space.
    Image* space_track_left;
    Image* space_track_middle;
    Image* space_track_right;
    Image* space_needed_left;
    Image* space_needed_middle;
    Image* space_needed_right;
    Image* space_short_left;
    Image* space_short_middle;
    Image* space_short_right;
    // The completed tree: a selected group or item and a group's mark, closed and open.
    Image* tree_group_selected;
    Image* tree_item_selected;
    Image* tree_mark_closed;
    Image* tree_mark_open;
    // The dialogs' confirm and cancel buttons.
    Image* dialog_ok;
    Image* dialog_cancel;
    // A task row: the selected row, the list's title bar, the progress bar's fills and track.
    Image* task_row_selected;
    Image* list_title_left;
    Image* list_title_middle;
    Image* list_title_right;
    Image* progress_running_left;
    Image* progress_running_middle;
    Image* progress_running_right;
    Image* progress_failed_left;
    Image* progress_failed_middle;
    Image* progress_failed_right;
    Image* progress_done_left;
    Image* progress_done_middle;
    Image* progress_done_right;
    Image* progress_track_left;
    Image* progress_track_middle;
    Image* progress_track_right;
    // The portal: its logo, the search button, bar and field (plain and focused).
    Image* portal_logo;
    Image* search_button;
    Image* search_bar_left;
    Image* search_bar_middle;
    Image* search_bar_right;
    Image* search_field_left;
    Image* search_field_middle;
    Image* search_field_right;
    Image* search_field_left_focused;
    Image* search_field_middle_focused;
    Image* search_field_right_focused;
    // The mark of the file that plays.
    Image* playing_mark;
    // The floating window with no task running and while tasks run.
    Image* floating_idle;
    Image* floating_running;
    // The member screens: login and logout buttons, the login fields, the login dialog's button.
    Image* login_button;
    Image* login_button_selected;
    Image* logout_button;
    Image* logout_button_selected;
    Image* login_field_left;
    Image* login_field_middle;
    Image* login_field_right;
    Image* login_field_left_focused;
    Image* login_field_middle_focused;
    Image* login_field_right_focused;
    Image* login_submit;
    Image* login_submit_selected;
    // The icons of the file kinds a task row tells apart.
    Image* file_kind_software;
    Image* file_kind_music;
    Image* file_kind_video;
    Image* file_kind_other;
    Image* file_kind_picture;
    Image* file_kind_document;
    Image* file_kind_archive;
    Image* file_kind_torrent;
    Image* file_kind_ed2k;
    // The page view's check box, checked and not.
    Image* page_check_on;
    Image* page_check_off;
    // The selected entry of a list: left cap, middle, right cap.
    Image* item_selected_left;
    Image* item_selected_middle;
    Image* item_selected_right;
    // The page view's check-box pictures as raw surfaces (the same files as page_check_*).
    Surface* page_check_on_surface;
    Surface* page_check_off_surface;

    // ---- Member pictures (the "images\" folder) ----
    Image* member_vip_photo;      // the photo of a VIP member without one of their own
    Image* member_photo;          // the photo of any other member
    Image* member_photo_frame;    // the frame around it
    Image* member_not_vip_badge;  // the badge of a member who is no VIP
    Image* member_vip_badge;      // the badge of the member's VIP level

    // ---- Fonts and text styles of the class ----
    FontDesc* font_title_desc;
    FontHandle* font_title;
    TextStyle* style_title;
    FontDesc* font_normal_desc;
    FontDesc* font_small_desc;
    FontDesc* font_tiny_desc;
    FontDesc* font_medium_desc;
    FontHandle* font_normal;
    FontHandle* font_small;
    FontHandle* font_tiny;
    FontHandle* font_medium;
    TextStyle* style_normal_black;
    TextStyle* style_normal_grey;
    TextStyle* style_normal_blue;
    TextStyle* style_normal_white;
    TextStyle* style_normal_green;
    TextStyle* style_normal_red;
    TextStyle* style_small_black;
    TextStyle* style_small_grey;
    TextStyle* style_tiny_blue;
    TextStyle* style_tiny_red;
    TextStyle* style_tiny_green;
    TextStyle* style_medium_grey;
    TextStyle* style_medium_green;
    TextStyle* style_medium_red;

    // ---- Slides of the tab strip between its three resting places (portrait only) ----
    Animation* anim_slide_3_to_4;
    Animation* anim_slide_2_to_3;
    Animation* anim_slide_2_to_1;
    Animation* anim_slide_1_to_0;
};

// The one theme of the running program.
AppTheme* app_theme();
