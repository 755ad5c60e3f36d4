// What the music player's files share (music_player.cpp, the core; music_widget.cpp, the widget);
// not for other modules. UI thread.
#pragma once

#include "app/player/music_player.h"

namespace music_detail {

// Repaints the player (nothing for a record without widget).
void repaint_all(MusicPlayer* player);
// The media player the widget holds (its handle).
void* media(const MusicPlayer* player);

}  // namespace music_detail
