// The phone's storage cards as the application sees them: the default download folder goes to
// the card with the most free space.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes "\<card>\" for the storage card with the most bytes available (strictly more: on a tie
// the first card found stays), or "\My Documents\" for a card without a name, into buffer (GBK,
// terminated) and its length into *length; leaves both untouched when there is no card, or when
// the folder does not fit *length bytes with its terminator. *length: the buffer's size on entry.
void app_best_storage_folder(char* buffer, size_t* length);
// The default download folder: the best storage folder followed by "KXDownload", into buffer
// (size bytes with the terminator). 0, or APP_PATH_TOO_LONG when it does not fit (buffer emptied).
[[nodiscard]] int32_t app_default_download_folder(char* buffer, size_t size);
