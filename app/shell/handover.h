// Links handed over by other programs. The single-instance layer (app/shell/instance.h) delivers, on
// the UI thread, the copy-data record a second start of the program (or a desktop's link
// handler) sent; the text waits here until the portal page view exists, then its requests are
// pushed onto the page view as a batch and message APP_MSG_BATCH_WAITING is posted to it.
//
// The text format (the contract with the programs that hand links over), UTF-16LE: a sequence
// of records, each closed by three TAB characters "\t\t\t". A record is one line with the URL,
// ended by "\r\n", followed by optional header lines, each ended by "\r\n": a line beginning with
// "Referer: " gives the referer, one beginning with "Cookie: " gives the cookie; other lines are
// ignored. Header lines belong to their own record only. Text after the last "\t\t\t" is ignored.
// The requests of one text come out in reverse order of their records (the last record first).
//
// The record's size counts bytes: a text of odd length is refused, and nothing is read past the
// delivered length. UI thread only.
#pragma once

#include "app/app_common.h"
#include "app/shell/request.h"

#include <cstddef>
#include <cstdint>

// The most the texts waiting for the interface may hold together (UTF-8 bytes).
inline constexpr size_t APP_PENDING_TEXT_MAX = 1024 * 1024;

// What arrives with a hand-over: a word the sender chose (not used), the size of the data in
// bytes and the data.
struct AppCopyData {
    uintptr_t data_word;
    uint32_t size;
    const void* data;
};

// Stores the record's text and hands its requests over (app_forward_pending_requests). 0; the
// text is dropped when the record is null, its size odd or its text not UTF-16 (traced).
int32_t app_on_copy_data(const AppCopyData* record);
// The same, telling what became of the text: 0 stored (and handed on when the page view
// exists); APP_TEXT_INVALID for a null or empty record, an odd size or a text that is not UTF-16;
// the pool's code when memory is short.
[[nodiscard]] int32_t app_take_copy_data(const AppCopyData* record);
// Adds the UTF-8 form of count UTF-16 values to the pending text (a text that waits for the
// interface is kept: each hand-over's links are shown, none replaces another's). 0;
// APP_TEXT_INVALID (the pending text unchanged) when they are not UTF-16 the converter takes or
// the pending text would pass APP_PENDING_TEXT_MAX bytes; the pool's code when memory is short.
[[nodiscard]] int32_t app_store_forwarded_text(const uint16_t* text, size_t count);
// Parses and frees the pending text: the first request of a chain (the last record first), or
// null when nothing is pending, no record is closed, a closed record has no "\r\n" before its
// close, or memory runs out (then every request of the text is dropped).
DownloadRequest* app_take_forwarded_requests();
// Before the page view exists: 0, and the text keeps waiting. Otherwise takes the requests and,
// when there are any, pushes a batch {them, the page view's previous batch, forwarded} onto the
// page view and posts APP_MSG_BATCH_WAITING to it. 0; 1 when memory runs out (the requests are
// dropped).
int32_t app_forward_pending_requests();
// Whether a text waits.
bool app_forwarded_text_pending();
// Drops the pending text (shut-down).
void app_drop_forwarded_text();
