// A small store format for the scheme's tests: a 16-byte header (the file head, a u32 counter,
// a u32 spare) and records of
//     u16 live | u16 CRC | u32 L | u32 id | u32 L again | L payload bytes
// whose CRC covers everything from the id on. The repeated length lets the record's size be
// checked against itself, as the real formats check theirs against their part lengths.
#pragma once

#include "manager/store/store.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr uint32_t kNoteHeader = 16;
constexpr uint32_t kNoteFixed = 16;
extern const StoreFormat kNoteFormat;
// Bytes the note format's CRC has covered so far (a measure of a load's work).
extern uint64_t g_note_crc_bytes;
// Codes the note format answers (stand-ins for a manager's own).
constexpr int32_t kNoteShortRead = 9001;
constexpr int32_t kNoteShortWrite = 9002;
constexpr int32_t kNoteMismatch = 9003;

// The image of a note record (live word and CRC left to the scheme).
std::vector<uint8_t> note_image(uint32_t id, const std::string& payload);

struct Note {
    uint32_t id;
    std::string payload;
    uint64_t offset;
    bool operator==(const Note& o) const { return id == o.id && payload == o.payload; }
};

// Every note a fresh store instance over path loads, in file order (the instance is closed
// again); the report of that scan when asked for.
std::vector<Note> load_notes(const char* path, StoreReport* report = nullptr);
// As text for failure messages: "1:abc 2:xyz".
std::string notes_text(const std::vector<Note>& notes);
