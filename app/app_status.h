// Status codes of the application: the one list for every app module. Append only; numbers
// never change.
//
// Besides these, app calls pass on the codes of what they call (the manager's, the toolkit's and
// the platform base's); each call's header says which results it gives.
#pragma once

#include "base/status.h"

#include <cstdint>

enum : int32_t {
    APP_INSTANCE_RUNNING = 120001,   // another instance of the program runs for this user
    APP_NO_RUNTIME_FOLDER = 120002,  // no private folder for the instance socket can be had
    APP_PEER_REFUSED = 120003,       // a connection from another user, or one that broke the frame rules
    APP_FRAME_INVALID = 120004,      // a hand-over frame of an unknown kind, too long, or cut short
    APP_TEXT_INVALID = 120005,       // a hand-over text of odd byte length or not UTF-16
    APP_PATH_TOO_LONG = 120006,      // a folder and a name that do not fit their buffer together
    APP_NO_UI = 120007,              // the user interface (host window or toolkit context) cannot be had
    APP_PATH_UNSAFE = 120008,        // a name or sub-folder from outside (a torrent) that would leave its folder
    APP_HANDLER_NOT_REGISTERED =
        120009,  // a message handler the registry did not take (a dead control)
    APP_DIALOG_OPEN = 120010,  // the dialog is open already (one at a time)
    APP_DATE_UNSHOWN = 120011,  // a time the calendar cannot show as a date
    APP_NOTHING_SELECTED = 120012,  // the action needs a selected task or row, and none is
    APP_LINK_UNKNOWN = 120013,      // a link of no task kind (no URL, ed2k link or content id)
    APP_ADDRESS_UNFIT = 120014,     // an address that cannot be made within its limits (a search's)
    APP_NOT_OPEN = 120015,          // the window or popup the call acts on is not open
    APP_NO_SOUND = 120016,          // no sound device or sound library: nothing can be played
    APP_MEDIA_UNPLAYABLE = 120017,  // a media file of a format the player cannot read
    APP_NOT_PLAYING = 120018,       // the player is not playing (a pause while paused or stopped)
    APP_PLAY_LIST_EMPTY = 120019,   // the play list holds no track to play
    APP_NOTHING_PLAYABLE = 120020,  // no track of the play list played: each one tried was missing or undecodable
    APP_TRACK_UNKNOWN = 120021,     // a path that is not in the play list
    APP_SEED_UNREADABLE = 120022,   // a BT task names no torrent, or its torrent gives no file list
    APP_MEDIA_DAMAGED = 120023,     // a media file of a format the player reads that does not decode (damaged, cut short)
    APP_NO_OPENER = 120024,         // no program opens the file: no opener on the system, or it found none
    APP_OPEN_FAILED = 120025,       // the opener failed to open the file (its own failure, traced)
    APP_FOLDER_IN_USE = 120026,     // another program runs on the program folder and takes no hand-over
};
