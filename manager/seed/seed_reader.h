// The seed reader: what a torrent holds before a BT task is made of it (qvm_get_torrent_info),
// and what an ed2k link names (qvm_parse_ed2k_link).
//
// A summary is read in two passes of the manager's own instance of the engine's torrent parser
// (engine/bt/torrent.h, TORRENT_PARSER_MANAGER): the title pass gives the title, the seed's text
// encoding and the number of "length" keys, which sizes the file array; the full pass hands
// every entry of the "files" list over as it is read, and each is copied into the next
// TorrentSeedFileInfo. A single-file seed has one entry: the title as its name, no folder,
// offset 0. Names come in the encoding mode asked for (0 as in the seed, 1 GBK, 2 UTF-8, 3 Big5,
// 4 only the seed's UTF-8 fields, 5 the reader's default mode; see torrent.h), and every title,
// name and folder element is one the file-name check accepts: the parser refuses "." and "..",
// separators and drive colons, and turns the other refused characters into '_'.
//
// Life cycle: a start step of the manager (seed_reader_start, after qvm.cfg) creates the parser
// instance with the default mode 1 and plugs the seed service's call table in; its close
// unplugs the table and destroys the instance. Everything runs on the manager thread.
//
// A summary is the caller's from qvm_get_torrent_info until qvm_free_torrent_info; the manager
// keeps no reference to it. Its memory is the user-interface side's pool.
//
// ed2k links (qvm_parse_ed2k_link) are read by the engine's link parser (qv_parse_ed2k_link,
// which needs no running engine) into its Ed2kLinkInfo (engine/engine_api.h): name (GBK, a plain
// file name), size, ed2k hash, AICH hash, web source.
#pragma once

#include "engine/bt/torrent.h"
#include "manager/mgr_services.h"

#include <cstddef>
#include <cstdint>

// One file of a torrent.
struct TorrentSeedFileInfo {
    uint32_t file_index;     // position in the seed's file list, from 0
    char* name;              // last element of the file's path, terminated
    uint32_t name_length;    // bytes
    char* folder;            // below the download folder: the title, '/', and each path element
                             // but the last followed by '/'; "" for a single-file seed
    uint32_t folder_length;  // bytes
    uint32_t spare;          // 0
    uint64_t offset;         // of the file's first byte in the torrent's data
    uint64_t size;           // bytes
};

// A torrent as the new-task dialog shows it.
struct TorrentSeedInfo {
    char title[TORRENT_TITLE_SIZE];      // the torrent's name, terminated
    uint32_t title_length;               // bytes
    uint64_t total_size;                 // the files' sizes added up
    uint32_t file_count;                 // entries of files
    uint32_t text_encoding;              // the seed's own: TORRENT_TEXT_GBK, _UTF8 or _BIG5
    uint8_t info_hash[TORRENT_HASH_SIZE];  // SHA-1 of the seed's info dictionary
    TorrentSeedFileInfo* files;          // in the seed's order; null when there are none
};

// ---- Start step ----------------------------------------------------------------------------
// The parser instance (on failure nothing is left), then the seed service's table plugged in.
[[nodiscard]] int32_t seed_reader_start();
// The table unplugged, the instance destroyed.
void seed_reader_stop();

// ---- Calls -----------------------------------------------------------------------------------
// Creates the parser instance: read window 1024 bytes, default mode 1.
[[nodiscard]] int32_t seed_reader_init();
// Destroys it; nothing when it does not exist.
void seed_reader_close();
// The default mode (what mode 5 means): BT_ERR_INVALID_ENCODING_MODE above 5 or below 0.
[[nodiscard]] int32_t seed_reader_set_default_mode(int32_t mode);
// Summarises the seed file at path (a phone path) in the given mode into a new record. On
// failure *out is null and the error is returned: the parser's (BT_ERR_INVALID_SEED for a seed
// that is not a bencoded dictionary or whose file list or names are unusable, BT_ERR_NO_UTF8_NAME
// in mode 4 without UTF-8 fields, BT_ERR_INVALID_ENCODING_MODE, the conversions' codes),
// BUFFER_OVERFLOW for a title that does not fit the title pass, the file layer's, the pools',
// QVM_NOT_STARTED before seed_reader_init.
[[nodiscard]] int32_t seed_reader_parse_file(const char* path, int32_t mode, TorrentSeedInfo** out);
// Frees a record and everything in it; null is harmless. 0.
int32_t seed_reader_free_info(TorrentSeedInfo* info);
