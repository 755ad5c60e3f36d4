// The manager's settings file qvm.cfg: every persistent setting of the system, the manager's own
// and the user interface's, as key=value lines in the system folder given to qvm_init.
//
// The file is read once when the manager starts (cfg_load), kept in memory as a list of items in
// file order (new keys appended), and written out whole after every set and once more when the
// manager stops (cfg_close). A read of a missing key inserts the key with the reader's default;
// that reaches the disk with the next write.
//
// File format, byte for byte: one line per item, "key=value\n" ("%s=%s\n"), no header, no
// comments, no escaping, local code page; keys and values at most 63 bytes. Reading: the key is
// the text before a line's first '=' and the value the text after it, each cut to its first 63
// bytes and then stripped of blanks, tabs, CR and LF at both ends; a line without '=' is skipped;
// a last line without its line feed is not read. A line of any length is read this way: only the
// bytes that can reach an item are kept, so an over-long hand-edited line costs no more memory
// than a short one.
//
// Writing is crash-safe: the whole content goes to a temporary file beside qvm.cfg, which is
// flushed and renamed over it, and the folder is flushed; a crash or a failed write leaves the
// old file whole. The file is readable by the user only (it holds the member password digest).
//
// Damage. Each write is followed by the last written copy, qvm.cfg.bak (private too): an 8-byte
// head {u16 version 1, u16 CRC-16/X.25 of the text, u32 length of the text}, little-endian, then
// the text of qvm.cfg; the file itself keeps its format. The load trusts a line the copy holds
// (same key and value); any other line must read as a person could have typed it: bytes that are
// no control byte but tab and CR, no DEL, and above 0x7F only as GBK pairs or UTF-8 characters; a
// '=' unless the line is blank; for a key of a number or a flag, a decimal 32-bit integer or 0 and
// 1. Such a line is a hand edit, taken as it is (the file invites them); one that fails is damage
// and left out. A last line without its line feed is a cut; so is a file that is the copy's first
// lines with the others missing (a cut at a line's end; an empty or deleted file too, when a
// copy is there), and a key one byte away from a key of the copy that the
// file lost is a garbled key (other settings missing are lines deleted by hand). On damage every
// setting of the copy the file lost comes back from the copy, the file as it was is kept as
// qvm.cfg.old (an older one replaced), the file is rewritten at once and cfg_damaged_lines counts
// it. A file without a copy (written before the copy existed, or by hand) is checked by its rules
// alone. A copy whose head or CRC does not hold is no copy. What cannot be told apart: a damaged
// byte that leaves a line as a person could have typed it (a letter of a value into another
// letter) is taken as a hand edit; a hand edit that deletes the last lines and nothing else is
// taken as a cut.
//
// Manager thread only. Every call returns 0 or an error code; getters and setters give
// SETTINGS_NULL_KEY for a null key and SETTINGS_NULL_VALUE for a null value,
// buffer or cell.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* CFG_FILE_NAME = "qvm.cfg";

// Reads qvm.cfg of the folder (a phone path, copied) into a fresh list and allows writing. A
// missing file is created empty. SETTINGS_NO_FILE_PATH when the file's path is empty or
// does not fit 255 bytes; a read error frees what was read and is returned (the list is then
// empty and nothing is written).
[[nodiscard]] int32_t cfg_load(const char* system_folder);
// buffer: at least 64 bytes, holding the default; receives the value (terminated). A missing key
// is added with the default (cut to 63 bytes and stripped) and the buffer keeps the default.
[[nodiscard]] int32_t cfg_get_str(const char* key, char* buffer);
// For settings of this platform beyond the system's own, which stay out of the file until a user
// sets them: true with the value (terminated, 64 bytes) when the key is there; a missing key is
// not added and leaves the buffer as it is.
bool cfg_find_str(const char* key, char* buffer);
// The cell holds the default and receives the value read as a decimal integer (atoi's rules,
// saturating at the 32-bit limits).
[[nodiscard]] int32_t cfg_get_int(const char* key, int32_t* value);
// The key's integer (cfg_get_int: a missing key is added with the fallback), or the fallback
// when it cannot be read; with zero_is_default a stored 0 reads as the fallback too (a limit of
// 0 is none).
int32_t cfg_int_or(const char* key, int32_t fallback, bool zero_is_default = false);
// As cfg_get_int with the default and the result as 0 or 1.
[[nodiscard]] int32_t cfg_get_bool(const char* key, int32_t* flag);
// The key's first item gets the value cut to 63 bytes (not stripped); a new key is appended
// stripped. Then the file is written: its result is the set's result. A set whose write fails
// is taken back (the key keeps its value, a new key goes again): a setting is in force only once
// it is in the file.
[[nodiscard]] int32_t cfg_set_str(const char* key, const char* value);
[[nodiscard]] int32_t cfg_set_int(const char* key, int32_t value);
[[nodiscard]] int32_t cfg_set_bool(const char* key, int32_t flag);
// Lines the last load found damaged (left out, or cut off), and values callers reported as
// damage since (cfg_report_damage); 0 for a whole file.
uint32_t cfg_damaged_lines();
// The key's value in the last written copy as the load found it (terminated, 64 bytes): true
// when the copy was whole and holds the key. What a damaged or garbled value was before.
bool cfg_last_written_str(const char* key, char* buffer);
// A value that a caller found to be damage (a store path that names nothing where a store was):
// counted with the damaged lines, and the file as it was loaded kept as qvm.cfg.old unless the
// load did so already. The caller sets the right value itself.
void cfg_report_damage(const char* key);
// Writes the list to the file, then the copy (a copy not written is traced: the file stands).
// 0 without writing while loading has not succeeded; SETTINGS_EMPTY for an empty list; the file
// layer's error.
[[nodiscard]] int32_t cfg_save();
// Writes the file a last time, then frees every item; writing stops until the next cfg_load.
// The save's result.
[[nodiscard]] int32_t cfg_close();
