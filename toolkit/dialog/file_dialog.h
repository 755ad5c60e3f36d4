// The modal file browser: the toolkit draws it itself over the whole screen, like the input
// dialog, and the user picks one file with it. A header line shows the folder being browsed
// (relative to the browser's root, written "\folder\sub\", or below a named place of the request
// under the place's name, "\Storage Card\sub\"), below it a list of that folder's
// sub-folders (each shown with a trailing backslash) and of its files that end in the wanted
// extension, and at the bottom the buttons "确定" and "取消".
//
// The list: ".." first (not in the root), then the folders, then the files, each group in name
// order (ASCII case ignored). Hidden entries (a name beginning with '.'), entries that are
// neither a folder nor a regular file (symbolic links are followed) and names that cannot be
// shown in GBK are left out: such a file could not be handed back in GBK anyway.
//
// The browser never leaves its root: ".." is offered only below it, and a start folder outside
// the root opens the root. Opening an entry: ".." goes one folder up (the folder it came from
// selected), a folder is entered (a folder that cannot be read is not entered), a file is
// chosen when it still exists as a regular file (otherwise the folder is read again).
//
// A path can be typed instead: '*' (42) or a tap on the header line opens the input dialog with
// the folder shown. A typed path (absolute, or below the folder shown) that names a folder inside
// the root enters it, one that names a wanted file there chooses it; anything else leaves the
// browser where it was, its header saying why in place of the folder until the next step: "不是
// 文件:" (missing, or neither a folder nor a regular file), "不是可选的文件类型:" (another
// extension) or "不在可选的文件夹内:" (outside the root), each followed by the path typed.
//
// Keys (after the host's remapping): up (38) and down (40) move the selection (wrapping at both
// ends); Enter (14) and the left soft key (13) open the selected entry; Backspace (8) goes one
// folder up; '*' (42) types a path; the right soft key (3) cancels. The pen: a tap selects a
// row, a tap on the selected row opens it, a tap on the header types a path; "确定" opens the
// selected entry and "取消" cancels.
//
// While it is open a nested message loop on the UI thread keeps timers, posted messages and
// painting going (the host's run_modal). One browser at a time; UI thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct Window;

// What the browser answers.
inline constexpr int32_t FILE_DIALOG_CANCELLED = 0;  // cancelled, or it could not run
inline constexpr int32_t FILE_DIALOG_OK = 1;

// Ids of the browser's window and controls.
inline constexpr int32_t FILE_DIALOG_WINDOW_ID = 0x7D20;
inline constexpr int32_t FILE_DIALOG_LIST_ID = 1004;
inline constexpr int32_t FILE_DIALOG_OK_ID = 1;
inline constexpr int32_t FILE_DIALOG_CANCEL_ID = 2;

// A folder the header calls by a name of its own (a phone's storage card, "\Storage Card"): the
// folder and what lies below it are shown under that name instead of their path below the root.
struct FileDialogPlace {
    const char* folder;  // Linux path (UTF-8, absolute, no trailing slash)
    const char* name;    // GBK, without a trailing backslash
};

// What to browse. Folders are Linux paths (UTF-8, absolute, no trailing slash needed).
struct FileDialogRequest {
    const char* root;       // the folder the browser never leaves
    const char* start;      // the folder shown first; null or outside the root: the root
    const char* extension;  // the files listed end in it (".torrent", ASCII case ignored);
                            // null or empty: every file
    const FileDialogPlace* places;  // named folders (the longest that holds the folder shown
    int32_t place_count;            // names it); null or 0: none. Read while the browser runs.
};

// Runs the browser. FILE_DIALOG_OK when a file was chosen: path holds its Linux path (the root,
// the folders entered and the name joined by '/', NUL-terminated). FILE_DIALOG_CANCELLED after
// Cancel, and when the browser cannot run: a null argument, a root that is not a readable folder,
// no context, a browser already open, the window cannot be made, or the host's loop ended
// without an answer. A chosen path that does not fit path_len bytes is not taken (the browser
// stays open). path is untouched unless the answer is FILE_DIALOG_OK.
[[nodiscard]] int32_t file_dialog_show(const FileDialogRequest* request, char* path,
                                       size_t path_len);

// ---- For tests, while the browser runs ----------------------------------------------------------

bool file_dialog_running();
Window* file_dialog_window();
// The folder shown (Linux path, UTF-8); false when none runs or it does not fit.
bool file_dialog_folder(char* out, size_t out_len);
// The rows of the list and the selected one (0 and -1 when none runs).
[[nodiscard]] int32_t file_dialog_row_count();
[[nodiscard]] int32_t file_dialog_selected_row();
// The row's name as listed (UTF-8: "..", a folder's or a file's own name); false past the end.
bool file_dialog_row_name(int32_t row, char* out, size_t out_len);
// Whether the row is ".." or a folder (false for a file or past the end).
bool file_dialog_row_is_folder(int32_t row);
// Why the last typed path was not taken (GBK, as the header shows it); false when nothing was
// refused since the last step.
bool file_dialog_refusal(char* out, size_t out_len);
// The folder as the header names it (GBK, before it is cut to the header's width); false when
// none runs or it does not fit.
bool file_dialog_header_text(char* out, size_t out_len);
// The first row in view and how many rows the list shows at a time.
[[nodiscard]] int32_t file_dialog_first_visible();
[[nodiscard]] int32_t file_dialog_visible_rows();
