/*
 * Supplies a small record format to the store code and helpers to build and load its records. The
 * store calls note_size and note_crc through kNoteFormat; note_image lays out the same fields that
 * these two and load_notes read back, so their offsets must change together. load_notes runs a
 * whole scan on a store instance of its own and reports errors as test failures.
 */
#include "tests/manager/store/support/note_store.h"

#include "base/hash/crc16.h"

#include <gtest/gtest.h>

namespace {

uint32_t u32_at(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool note_size(const uint8_t* fixed, uint64_t* size)
{
    uint32_t n = u32_at(fixed + 4);
    // A size is given only when both lengths agree and stay within 65536; a length of 5 gives 16 +
    // 5 = 21 bytes.
    if (n != u32_at(fixed + 12) || n > 65536)
        return false;
    *size = kNoteFixed + uint64_t{n};
    return true;
}

uint16_t note_crc(const uint8_t* record, size_t size)
{
    // The CRC skips the first 8 bytes: the live word, the CRC itself and the first length, which
    // note_size ties to the covered copy at 12. The counter adds the whole record size.
    g_note_crc_bytes += size;
    return crc16_final(crc16_update(CRC16_INITIAL, record + 8, size - 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    // Lowest byte first, as u32_at reads it: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

uint64_t g_note_crc_bytes = 0;

const StoreFormat kNoteFormat = {
    "note store",     // name
    kNoteHeader,      // header_size
    kNoteFixed,       // fixed_size
    kNoteShortRead,   // short_read
    kNoteShortWrite,  // short_write
    kNoteMismatch,    // mismatch
    note_size,        // record_size
    note_crc,         // record_crc
    8,                // counter_at: the header's second word
};

std::vector<uint8_t> note_image(uint32_t id, const std::string& payload)
{
    // Four zero bytes hold the place of the live word and the CRC.
    std::vector<uint8_t> v(4, 0);
    put32(v, static_cast<uint32_t>(payload.size()));
    put32(v, id);
    put32(v, static_cast<uint32_t>(payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

std::vector<Note> load_notes(const char* path, StoreReport* report)
{
    std::vector<Note> notes;
    Store s;
    EXPECT_EQ(store_init(&s, &kNoteFormat, path), 0);
    EXPECT_EQ(store_scan_begin(&s), 0);
    StoreRecord rec{};
    int32_t rc = 0;
    // The scan answers 1 for each record and 0 at the end; any other value is an error. Id and
    // payload are copied out of the image, so the notes outlive the store.
    while ((rc = store_scan_next(&s, &rec)) == 1)
        notes.push_back(Note{u32_at(rec.image + 8), std::string(reinterpret_cast<const char*>(rec.image) + kNoteFixed,
                                                                   rec.size - kNoteFixed),
                             rec.offset});
    EXPECT_EQ(rc, 0) << "scan ended with an error";
    if (report)
        *report = s.report;
    EXPECT_EQ(store_close(&s, true), 0);
    store_uninit(&s);
    return notes;
}

std::string notes_text(const std::vector<Note>& notes)
{
    std::string t;
    for (const Note& n : notes)
        t += (t.empty() ? "" : " ") + std::to_string(n.id) + ":" + n.payload;
    return t;
}
