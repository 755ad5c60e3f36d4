// The play list page (tab 3) and the player window. The play list is a list widget on the main
// window with one row per entry of the music player's play list, in the same order: a row's index
// is the player's play-list index, and every add and remove goes through both. Activating a row
// plays its entry in the music player, which lives in the player window, a full dialog window
// opened over the main window (hidden otherwise). UI thread.
#pragma once

#include "app/player/music_player.h"

#include "toolkit/menu/menu.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstdint>

// The page's widgets and menus, and the player window's, null until its record's build step made
// them: the play list and its notice on the main window (forgotten with it), the player window
// with the music player in it (forgotten when it goes), and the menus with the entries their
// preparation shows and hides (destroyed when the interface stops). The build step also fills
// the play-list slots of the task peers (add, remove, play a file, renamed) that are still
// empty, and adds the phone paths listed in $KORVANE_TEST_PLAY_LIST.
struct PlayListWidgets {
    Widget* list;              // the play list: a row per entry of the music player's list
    Widget* notice;            // the notice behind it (the empty list's texts)
    Menu* menu;                // the page's menu
    Menu* item_play_current;   // "播放当前曲目", shown while the list has entries
    Window* player_window;     // the player window
    Widget* music_player;      // the music player widget in it
    Widget* menu_key;          // its menu key (repainted as its menu opens and closes)
    Menu* player_menu;         // its menu
    Menu* item_play;           // "播放", shown while no track plays
    Menu* item_pause;          // "暂停", shown while one plays
};
PlayListWidgets* app_play_list_widgets();

// The music categories' extensions (the completed page's category 2).
bool app_is_music_file(const char* name);
// '/' -> '\' with doubled separators made single, in place.
void app_play_list_normalise(char* path);

// A finished download (phone path, GBK): a music file is appended to the player's list and gets
// a row; anything else is ignored.
void app_play_list_add(const char* path);
// Adds the phone paths of a Linux file, one a line. The page's construction runs it on
// $KORVANE_TEST_PLAY_LIST: the program's tests fill the play list with it.
void app_play_list_add_listed(const char* linux_file);
// Removes the first row whose track's path is exactly path (after the same normalisation). The
// entry playing is stopped and the next one started.
void app_play_list_remove(const char* path);
// Opens the player window over the main window (bitmaps loaded, the music player focused).
void app_show_player();
// Hides the player window and frees the player's bitmaps; the play list shows again.
void app_hide_player();
void app_release_player_bitmaps();
// The music player of the page (null before it is built).
MusicPlayer* app_music_player();
// Activates the play list's selected row (plays it unless it plays already; shows the player).
int32_t app_play_selected(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
