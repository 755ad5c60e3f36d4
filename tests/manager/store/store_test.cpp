// The store scheme over a small test format: appends, in-place rewrites, the walk and its
// checks, the journal, opening, the periodic work and whole-file replacements, with failing
// writes injected at every step.
#include "manager/store/store.h"

#include "base/file/platform_hooks.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/store/support/file_faults.h"
#include "tests/manager/store/support/note_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

uint32_t u32_le(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The bytes with the head's end word (bytes 4-7) set to end: what the scheme writes there after
// an append, a cut or a whole-file build.
std::string with_end(std::string bytes, size_t end)
{
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<char>(end >> (8 * i));
    return bytes;
}

const char* const kPath = "notes.dat";

class StoreScheme : public PoolsTest {
protected:
    DeviceTree tree;
    Store s{};
    std::string file = tree.program + "/notes.dat";

    void SetUp() override
    {
        PoolsTest::SetUp();
        sim_clock_set_manual(1000);
        ASSERT_EQ(store_init(&s, &kNoteFormat, kPath), 0);
    }
    void TearDown() override
    {
        file_faults_remove();
        store_uninit(&s);
        sim_clock_reset();
        PoolsTest::TearDown();
    }

    uint64_t append(uint32_t id, const std::string& payload, Store* in = nullptr)
    {
        std::vector<uint8_t> image = note_image(id, payload);
        uint64_t offset = 0;
        EXPECT_EQ(store_append(in ? in : &s, image.data(), image.size(), &offset), 0) << id;
        return offset;
    }
    std::string bytes() { return read_linux_file(file); }
    std::string companion(const char* suffix) { return read_linux_file(file + suffix); }
    bool has(const char* suffix) { return linux_exists(file + suffix); }
    std::string loaded() { return notes_text(load_notes(kPath)); }
    // Overwrites bytes of the store file behind the scheme's back.
    void poke(uint64_t at, const std::string& what)
    {
        std::string b = bytes();
        b.replace(static_cast<size_t>(at), what.size(), what);
        ASSERT_TRUE(write_linux_file(file, b));
    }
    void scan_all()
    {
        ASSERT_EQ(store_scan_begin(&s), 0);
        StoreRecord rec{};
        int32_t rc = 0;
        while ((rc = store_scan_next(&s, &rec)) == 1) {
        }
        ASSERT_EQ(rc, 0);
    }
};

TEST_F(StoreScheme, FreshStoreAndAppendsThatSurviveReopening)
{
    ASSERT_EQ(store_open(&s), 0);
    std::string fresh = bytes();
    ASSERT_EQ(fresh.size(), kNoteHeader + 1u);
    EXPECT_EQ(fresh, with_end(std::string("\0\0\1\0", 4) + std::string(kNoteHeader - 3, '\0'), kNoteHeader + 1));
    EXPECT_EQ(append(1, "one"), kNoteHeader);
    EXPECT_EQ(bytes().size(), kNoteHeader + kNoteFixed + 3u);  // the filler byte is overwritten
    uint64_t second = append(2, "two");
    // Closed when idle and opened again on demand: the next record still goes after the last.
    ASSERT_EQ(store_close(&s, true), 0);
    EXPECT_FALSE(store_is_open(&s));
    EXPECT_EQ(append(3, "three"), second + kNoteFixed + 3);
    EXPECT_EQ(loaded(), "1:one 2:two 3:three");

    // A restart: a new instance learns the end by its scan, or by a walk when it appends first.
    Store other;
    ASSERT_EQ(store_init(&other, &kNoteFormat, kPath), 0);
    uint64_t end = bytes().size();
    EXPECT_EQ(append(4, "four", &other), end);
    store_uninit(&other);
    EXPECT_EQ(loaded(), "1:one 2:two 3:three 4:four");
    EXPECT_EQ(read_linux_file(file).compare(0, 4, std::string("\0\0\1\0", 4)), 0);
}

TEST_F(StoreScheme, AnAppendIsTwoPhaseAndAFailedOneLeavesNothing)
{
    append(1, "one");
    std::string before = bytes();
    // The record first goes out with live word 0, then the live word is set, then the head's end
    // word.
    FileFaults probe;
    {
        ScopedFileFaults on(&probe);
        append(2, "two");
    }
    EXPECT_EQ(probe.log, "ppp");
    EXPECT_EQ(loaded(), "1:one 2:two");
    ASSERT_TRUE(write_linux_file(file, before));
    ASSERT_EQ(store_close(&s, true), 0);
    s.append_pos = 0;

    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE(step);
        FileFaults f;
        f.fail_at = step;
        f.torn_bytes = 9;
        std::vector<uint8_t> image = note_image(2, "two");
        uint64_t offset = 0;
        {
            ScopedFileFaults on(&f);
            EXPECT_NE(store_append(&s, image.data(), image.size(), &offset), 0);
        }
        EXPECT_EQ(bytes(), before) << "cut back to where the record began";
        EXPECT_EQ(append(3, "three"), before.size());
        EXPECT_EQ(loaded(), "1:one 3:three");
        ASSERT_TRUE(write_linux_file(file, before));
        ASSERT_EQ(store_close(&s, true), 0);
        s.append_pos = 0;
    }

    // When the cut fails too, no append goes anywhere until the tail is cut.
    FileFaults stuck;
    stuck.fail_at = 2;
    stuck.fail_after = true;
    std::vector<uint8_t> image = note_image(2, "two");
    uint64_t offset = 0;
    {
        ScopedFileFaults on(&stuck);
        EXPECT_NE(store_append(&s, image.data(), image.size(), &offset), 0);
        EXPECT_TRUE(s.tail_dirty);
        EXPECT_NE(store_append(&s, image.data(), image.size(), &offset), 0);
    }
    EXPECT_EQ(append(3, "three"), before.size());
    EXPECT_EQ(loaded(), "1:one 3:three");
}

TEST_F(StoreScheme, RewritesRecomputeTheCrcAndRefuseRecordsNotThere)
{
    uint64_t a = append(1, "alpha");
    uint64_t b = append(2, "bravo");
    const char patch[] = "ALP";
    StorePatch p{kNoteFixed, patch, 3};
    ASSERT_EQ(store_rewrite(&s, a, 1, &p, 1), 0);
    EXPECT_EQ(loaded(), "1:ALPha 2:bravo");  // the CRC holds: the record is loaded
    // A rewrite that changes nothing writes nothing.
    FileFaults probe;
    {
        ScopedFileFaults on(&probe);
        ASSERT_EQ(store_rewrite(&s, a, 1, &p, 1), 0);
    }
    EXPECT_EQ(probe.log, "");

    ASSERT_EQ(store_mark_deleted(&s, b, 2), 0);
    std::string before = bytes();
    struct Case {
        const char* what;
        uint64_t offset;
        uint32_t id;
        int32_t code;
    } cases[] = {
        {"deleted record", b, 2, kNoteMismatch},
        {"another id", a, 7, kNoteMismatch},
        {"inside the header", 4, 1, kNoteMismatch},
        {"past the end", before.size() + 100, 1, kNoteShortRead},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store_rewrite(&s, c.offset, c.id, &p, 1), c.code) << c.what;
        EXPECT_EQ(store_mark_deleted(&s, c.offset, c.id), c.code) << c.what;
    }
    // Patches may not touch the head nor change the record's size.
    StorePatch head{4, "\x09\0\0\0", 4};
    EXPECT_NE(store_rewrite(&s, a, 1, &head, 1), 0);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(loaded(), "1:ALPha");
}

TEST_F(StoreScheme, ARewriteOverSectorsIsCompletedFromTheJournal)
{
    append(1, "first");
    std::string payload(1500, 'a');
    uint64_t at = append(2, payload);
    std::string before = bytes();
    StorePatch p{kNoteFixed + 1400, "ZZZ", 3};

    // The write in place is cut short by a crash: the next open completes it from the journal.
    FileFaults torn;
    torn.fail_at = 2;
    torn.torn_bytes = 600;
    {
        ScopedFileFaults on(&torn);
        EXPECT_NE(store_rewrite(&s, at, 2, &p, 1), 0);
    }
    EXPECT_EQ(torn.log, "pp");  // journal, then the record
    ASSERT_TRUE(has(".jnl"));
    store_uninit(&s);  // the crash: nothing is cleaned up
    ASSERT_EQ(store_init(&s, &kNoteFormat, kPath), 0);
    StoreReport report{};
    std::vector<Note> notes = load_notes(kPath, &report);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].payload, payload.substr(0, 1400) + "ZZZ" + payload.substr(1403));
    EXPECT_EQ(report.journal_replays, 1u);
    EXPECT_FALSE(has(".jnl"));

    // A journal that is itself cut short is dropped: the record keeps its old bytes.
    ASSERT_TRUE(write_linux_file(file, before));
    FileFaults torn_journal;
    torn_journal.fail_at = 1;
    torn_journal.torn_bytes = 700;
    {
        ScopedFileFaults on(&torn_journal);
        EXPECT_NE(store_rewrite(&s, at, 2, &p, 1), 0);
    }
    store_uninit(&s);
    ASSERT_EQ(store_init(&s, &kNoteFormat, kPath), 0);
    notes = load_notes(kPath, &report);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].payload, payload);
    EXPECT_EQ(report.journal_replays, 0u);
    EXPECT_EQ(bytes(), before);

    // A later plain write over the journal's span is never undone by the journal.
    ASSERT_EQ(store_rewrite(&s, at, 2, &p, 1), 0);
    ASSERT_TRUE(has(".jnl"));
    StorePatch small{kNoteFixed + 1401, "y", 1};
    ASSERT_EQ(store_rewrite(&s, at, 2, &small, 1), 0);
    store_uninit(&s);
    ASSERT_EQ(store_init(&s, &kNoteFormat, kPath), 0);
    notes = load_notes(kPath);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].payload.substr(1400, 3), "ZyZ");
}

// A batch: in-place writes to several records go to the journal first, then to the store;
// reads inside the batch see what it holds; a failure after the journal closes the store, and
// the next operation of the same instance completes the batch.
TEST_F(StoreScheme, ABatchGoesThroughTheJournalAndCompletesAfterAFailure)
{
    uint64_t a = append(1, "alpha");
    uint64_t b = append(2, "bravo");
    uint64_t c = append(3, "charlie");
    ASSERT_EQ(store_close(&s, true), 0);
    const std::string original = bytes();
    StorePatch upper{kNoteFixed, "A", 1};
    StorePatch again{kNoteFixed + 1, "L", 1};
    StorePatch bravo{kNoteFixed + 4, "O", 1};
    auto collect = [&] {
        store_batch_begin(&s);
        EXPECT_EQ(store_rewrite(&s, a, 1, &upper, 1), 0);
        EXPECT_EQ(store_rewrite(&s, a, 1, &again, 1), 0) << "the record's CRC is checked over the batch's bytes";
        EXPECT_EQ(store_rewrite(&s, b, 2, &bravo, 1), 0);
        EXPECT_EQ(store_mark_deleted(&s, c, 3), 0);
        EXPECT_EQ(store_mark_deleted(&s, c, 3), kNoteMismatch) << "deleted inside the batch";
    };
    collect();
    EXPECT_EQ(loaded(), "1:alpha 2:bravo 3:charlie") << "nothing written before the commit";
    FileFaults probe;
    {
        ScopedFileFaults on(&probe);
        ASSERT_EQ(store_batch_commit(&s), 0);
    }
    EXPECT_EQ(probe.log, "ppppp");  // the journal, then four spans
    EXPECT_EQ(loaded(), "1:ALpha 2:bravO");

    // One span alone is a plain write.
    store_batch_begin(&s);
    StorePatch one{kNoteFixed, "a", 1};
    ASSERT_EQ(store_rewrite(&s, a, 1, &one, 1), 0);
    FileFaults single;
    {
        ScopedFileFaults on(&single);
        ASSERT_EQ(store_batch_commit(&s), 0);
    }
    EXPECT_EQ(single.log, "p");
    EXPECT_EQ(loaded(), "1:aLpha 2:bravO");

    // The third span fails: the store is closed with the journal kept, and the next operation
    // reopens it, completing the batch before it goes on.
    ASSERT_EQ(store_close(&s, true), 0);
    ASSERT_TRUE(write_linux_file(file, original));
    collect();
    FileFaults f;
    f.fail_at = 4;
    {
        ScopedFileFaults on(&f);
        EXPECT_NE(store_batch_commit(&s), 0);
    }
    EXPECT_FALSE(store_is_open(&s));
    StorePatch next{kNoteFixed + 2, "P", 1};
    ASSERT_EQ(store_rewrite(&s, a, 1, &next, 1), 0);
    EXPECT_EQ(s.report.journal_replays, 1u);
    EXPECT_EQ(loaded(), "1:ALPha 2:bravO");
}

TEST_F(StoreScheme, TheScanSkipsBadCrcsCutsInterruptedAppendsAndCountsDeletedRecords)
{
    append(1, "one");
    uint64_t b = append(2, "two");
    append(3, "three");
    poke(b + kNoteFixed, "T");  // a byte of record 2 changed behind the CRC's back
    StoreReport report{};
    EXPECT_EQ(notes_text(load_notes(kPath, &report)), "1:one 3:three");
    EXPECT_EQ(report.skipped, 1u);
    EXPECT_EQ(bytes().size(), b + 2 * kNoteFixed + 8) << "a skipped record is kept";

    // An append that a crash cut off: the head and part of the payload, live word 0.
    std::vector<uint8_t> image = note_image(4, "four four");
    std::string end = bytes();
    ASSERT_TRUE(write_linux_file(file, end + std::string(image.begin(), image.begin() + 20)));
    EXPECT_EQ(notes_text(load_notes(kPath, &report)), "1:one 3:three");
    EXPECT_EQ(report.torn_tails, 1u);
    EXPECT_EQ(bytes(), end);
    // Even a head alone.
    ASSERT_TRUE(write_linux_file(file, end + std::string(5, '\0')));
    EXPECT_EQ(notes_text(load_notes(kPath, &report)), "1:one 3:three");
    EXPECT_EQ(bytes(), end);

    // 49 deleted records ask for no compaction, 50 do.
    for (uint32_t deleted : {49u, 50u}) {
        SCOPED_TRACE(deleted);
        Store fresh;
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(store_init(&fresh, &kNoteFormat, kPath), 0);
        for (uint32_t i = 0; i < deleted; ++i) {
            uint64_t at = append(100 + i, "x", &fresh);
            ASSERT_EQ(store_mark_deleted(&fresh, at, 100 + i), 0);
        }
        append(1, "kept", &fresh);
        ASSERT_EQ(store_close(&fresh, true), 0);
        ASSERT_EQ(store_scan_begin(&fresh), 0);
        StoreRecord rec{};
        ASSERT_EQ(store_scan_next(&fresh, &rec), 1);
        EXPECT_FALSE(fresh.compaction_asked) << "only a complete scan decides";
        ASSERT_EQ(store_scan_next(&fresh, &rec), 0);
        EXPECT_EQ(fresh.compaction_asked, deleted >= 50);
        store_uninit(&fresh);
    }
}

TEST_F(StoreScheme, DamageStopsTheCompactionAndTheLoadCutsItOutKeepingTheWholeFileAsOld)
{
    append(1, "one");
    uint64_t b = append(2, "two");
    append(3, "three");
    poke(b + 4, std::string("\x30\0\0\0", 4));  // length word disagrees with its copy
    std::string damaged = bytes();
    ASSERT_EQ(store_close(&s, true), 0);

    // The compaction cannot walk past it and leaves the store as it is.
    sim_clock_advance(STORE_COMPACT_IDLE_MS + 1);
    s.compaction_asked = true;
    ASSERT_TRUE(store_needs_compaction(&s));
    EXPECT_EQ(store_compact(&s), kNoteMismatch);
    EXPECT_EQ(bytes(), damaged);
    EXPECT_FALSE(has(".tmp"));

    // The load cuts the damaged record out, keeps the records around it and the whole file as
    // ".old".
    StoreReport report{};
    EXPECT_EQ(notes_text(load_notes(kPath, &report)), "1:one 3:three");
    EXPECT_EQ(report.damaged, 1u);
    EXPECT_EQ(report.cut_out, 1u);
    EXPECT_EQ(report.damage_at, b);
    EXPECT_EQ(companion(".old"), damaged);
    std::string salvaged = damaged.substr(0, b) + damaged.substr(b + kNoteFixed + 3);
    EXPECT_EQ(bytes(), with_end(salvaged, salvaged.size()));
    // Appends after it are loaded again.
    s.append_pos = 0;
    append(4, "four");
    EXPECT_EQ(loaded(), "1:one 3:three 4:four");
}

// Damage of every kind loses the records it hits and no other; the file as it was stays as
// ".old", also when the load meets damage twice.
TEST_F(StoreScheme, TheLoadWalksOnToTheNextWholeRecordAfterDamage)
{
    struct Case {
        const char* what;
        std::function<void(const std::vector<uint64_t>&, std::string*)> spoil;
        const char* loads;
        uint32_t cut_out;
    };
    auto put = [](std::string* b, uint64_t at, const std::string& what) { b->replace(at, what.size(), what); };
    const Case cases[] = {
        {"eight bytes of 0xFF over the head of the second record",
         [&](const std::vector<uint64_t>& at, std::string* b) { put(b, at[1], std::string(8, '\xFF')); },
         "1:one 3:three 4:four 5:five", 1},
        {"a length word far beyond the file",
         [&](const std::vector<uint64_t>& at, std::string* b) { put(b, at[0] + 4, std::string("\xFF\xFF\0\0", 4)); },
         "2:two 3:three 4:four 5:five", 1},
        {"the second and the fourth record spoilt",
         [&](const std::vector<uint64_t>& at, std::string* b) {
             put(b, at[1] + 12, std::string("\x09\0\0\0", 4));
             put(b, at[3], std::string(6, '\x07'));
         },
         "1:one 3:three 5:five", 2},
        {"a run of garbage between two records",
         [&](const std::vector<uint64_t>& at, std::string* b) { b->insert(at[2], std::string(300, '\x01')); },
         "1:one 2:two 3:three 4:four 5:five", 1},
        {"the file cut short inside the third record",
         [&](const std::vector<uint64_t>& at, std::string* b) { b->resize(at[2] + 20); },
         "1:one 2:two", 1},
        {"the file cut short inside the first record",
         [&](const std::vector<uint64_t>& at, std::string* b) { b->resize(at[0] + 10); },
         "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_uninit(&s);
        (void)unlink(file.c_str());
        (void)unlink((file + ".old").c_str());
        ASSERT_EQ(store_init(&s, &kNoteFormat, kPath), 0);
        std::vector<uint64_t> at;
        for (const char* word : {"one", "two", "three", "four", "five"})
            at.push_back(append(static_cast<uint32_t>(at.size() + 1), word));
        ASSERT_EQ(store_close(&s, true), 0);
        std::string spoilt = bytes();
        c.spoil(at, &spoilt);
        ASSERT_TRUE(write_linux_file(file, spoilt));
        StoreReport report{};
        EXPECT_EQ(notes_text(load_notes(kPath, &report)), c.loads);
        EXPECT_EQ(report.cut_out, c.cut_out);
        EXPECT_EQ(companion(".old"), spoilt);
        // What is left walks whole: a second load meets no damage and finds the same.
        EXPECT_EQ(notes_text(load_notes(kPath, &report)), c.loads);
        EXPECT_EQ(report.damaged, 0u);
        EXPECT_EQ(companion(".old"), spoilt);
    }
}

// A file with damage every other record (a card that lost many sectors) is cut in a few rewrites
// (the ".old" copy, then one per batch of spans), not one per damaged span: the load stays linear
// in the file however much damage it holds. The records between the damage all load, the count
// of spans cut is exact.
TEST_F(StoreScheme, ManyDamagedSpansAreCutOutInAFewRewrites)
{
    std::vector<uint64_t> at;
    std::string expected;
    for (uint32_t id = 1; id <= 200; ++id) {
        at.push_back(append(id, "note" + std::to_string(id)));
        if (id % 2 == 1)
            expected += (expected.empty() ? "" : " ") + std::to_string(id) + ":note" + std::to_string(id);
    }
    ASSERT_EQ(store_close(&s, true), 0);
    std::string spoilt = bytes();
    for (size_t i = 1; i < at.size(); i += 2)
        spoilt.replace(at[i], 6, std::string(6, '\x07'));
    ASSERT_TRUE(write_linux_file(file, spoilt));

    FileFaults probe;
    StoreReport report{};
    {
        ScopedFileFaults on(&probe);
        EXPECT_EQ(notes_text(load_notes(kPath, &report)), expected);
    }
    EXPECT_EQ(report.cut_out, 100u);
    EXPECT_EQ(report.damaged, 100u);
    EXPECT_LT(std::count(probe.log.begin(), probe.log.end(), 'r'), 5) << probe.log;
    EXPECT_EQ(companion(".old"), spoilt);
    EXPECT_EQ(notes_text(load_notes(kPath, &report)), expected);
    EXPECT_EQ(report.damaged, 0u);
}

// Damage followed by a plausible record head every 16 bytes, each claiming 32 KB with a wrong CRC
// (a crafted file): the search for the next whole record checks a bounded number of bytes, not
// every candidate's whole record (64 MB here), and gives up: the rest of the file is cut out and
// kept in ".old". The record before the damage loads, and the next load finds nothing to repair.
TEST_F(StoreScheme, TheSearchAfterDamageIsBoundedOnACraftedFile)
{
    append(1, "one");
    ASSERT_EQ(store_close(&s, true), 0);
    std::string spoilt = bytes() + std::string(16, '\x07');
    std::vector<uint8_t> block = note_image(7, "");
    block[2] = block[3] = 0xff;  // the CRC never holds
    block[4] = block[12] = 0x00;
    block[5] = block[13] = 0x80;  // L = 32768, twice
    for (int i = 0; i < 4096; ++i)
        spoilt.append(block.begin(), block.end());
    ASSERT_TRUE(write_linux_file(file, spoilt));

    g_note_crc_bytes = 0;
    StoreReport report{};
    EXPECT_EQ(notes_text(load_notes(kPath, &report)), "1:one");
    EXPECT_LT(g_note_crc_bytes, 2 * 1048576 + 8 * spoilt.size());
    EXPECT_EQ(report.cut_out, 1u);
    EXPECT_EQ(companion(".old"), spoilt);
    EXPECT_EQ(notes_text(load_notes(kPath, &report)), "1:one");
    EXPECT_EQ(report.damaged, 0u);
}

TEST_F(StoreScheme, OpeningSetsABadFileAsideAndRestoresTheBackup)
{
    append(1, "one");
    ASSERT_EQ(store_close(&s, true), 0);
    std::string good = bytes();
    std::string bad_version = good;
    bad_version[2] = 2;
    struct Case {
        const char* what;
        bool store;          // a store file is there
        std::string content; // its bytes
        bool backup;         // a ".bak" with the good bytes is there
        std::string loads;   // what the store loads afterwards
        bool aside;          // the store's bytes went to ".old"
    } cases[] = {
        {"version 2, with a backup", true, bad_version, true, "1:one", true},
        {"version 2, no backup", true, bad_version, false, "1:one", true},
        {"cut inside the header", true, good.substr(0, 10), true, "1:one", true},
        {"missing, with a backup", false, "", true, "1:one", false},
        {"missing, backup with a bad head", false, "", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((file + ".old").c_str());
        unlink((file + ".bak").c_str());
        unlink(file.c_str());
        if (c.store) {
            ASSERT_TRUE(write_linux_file(file, c.content));
        }
        if (c.backup) {
            ASSERT_TRUE(write_linux_file(file + ".bak", good));
        } else if (!c.store) {
            ASSERT_TRUE(write_linux_file(file + ".bak", bad_version));
        }
        Store o;
        ASSERT_EQ(store_init(&o, &kNoteFormat, kPath), 0);
        ASSERT_EQ(store_open(&o), 0);
        store_uninit(&o);
        EXPECT_EQ(loaded(), c.loads);
        EXPECT_EQ(has(".old"), c.aside);
        if (c.aside) {
            EXPECT_EQ(companion(".old"), c.content);
        }
        if (c.backup) {
            EXPECT_EQ(companion(".bak"), good) << "the backup is copied, not used up";
        }
        EXPECT_FALSE(has(".tmp"));
        if (c.loads.empty()) {
            EXPECT_EQ(bytes().size(), kNoteHeader + 1u);
        }
    }
}

// What a fresh instance over the store finds: its notes, the records its scan counts as lost,
// its report.
struct Opened {
    std::string notes;
    uint32_t lost;
    StoreReport report;
};

Opened open_and_scan()
{
    Store o;
    Opened out{"", 0, {}};
    EXPECT_EQ(store_init(&o, &kNoteFormat, kPath), 0);
    EXPECT_EQ(store_open(&o), 0);
    std::vector<Note> notes;
    EXPECT_EQ(store_scan_begin(&o), 0);
    StoreRecord rec{};
    int32_t rc = 0;
    while ((rc = store_scan_next(&o, &rec)) == 1)
        notes.push_back(Note{u32_le(rec.image + STORE_ID_AT),
                             std::string(reinterpret_cast<const char*>(rec.image) + kNoteFixed, rec.size - kNoteFixed),
                             rec.offset});
    EXPECT_EQ(rc, 0);
    out.notes = notes_text(notes);
    out.lost = store_scan_lost(&o);
    out.report = o.report;
    store_uninit(&o);
    return out;
}

TEST_F(StoreScheme, ABadHeadKeepsEveryWholeRecordUnderANewHead)
{
    append(7, "seven");
    uint64_t dead = append(9, "nine");
    ASSERT_EQ(store_mark_deleted(&s, dead, 9), 0);
    append(8, "eight");
    ASSERT_EQ(store_close(&s, true), 0);
    std::string good = bytes();
    // A header field the load keeps when the records are where they belong.
    good.replace(12, 4, std::string("\x2a\0\0\0", 4));
    std::vector<std::pair<std::string, std::string>> cases;  // what, the file's bytes
    for (size_t at : {2u, 3u}) {
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
        cases.emplace_back("version byte " + std::to_string(at) + " flipped", flipped);
    }
    // Bytes cut out of the head from every offset on, the records moved up behind what is left.
    for (size_t from = 0; from < kNoteHeader; ++from)
        cases.emplace_back("head cut from " + std::to_string(from), good.substr(0, from) + good.substr(kNoteHeader));
    for (const auto& [what, content] : cases) {
        SCOPED_TRACE(what);
        unlink((file + ".old").c_str());
        ASSERT_TRUE(write_linux_file(file, content));
        Opened o = open_and_scan();
        EXPECT_EQ(o.notes, "7:seven 8:eight");
        EXPECT_EQ(o.lost, 1u) << "the head counts as one record lost";
        EXPECT_EQ(o.report.bad_heads, 1u);
        EXPECT_EQ(o.report.heads_rebuilt, 1u);
        EXPECT_EQ(companion(".old"), content);
        std::string now = bytes();
        ASSERT_GE(now.size(), size_t{kNoteHeader});
        EXPECT_EQ(now.substr(0, 8), with_end(std::string("\0\0\1\0\0\0\0\0", 8), now.size()));
        // The id counter passes every id a record holds, the deleted one's too.
        EXPECT_EQ(u32_le(reinterpret_cast<const uint8_t*>(now.data()) + 8), 9u);
        EXPECT_EQ(now.substr(12, 4), what.rfind("version", 0) == 0 ? std::string("\x2a\0\0\0", 4)
                                                                     : std::string(4, '\0'));
        // The rebuilt file is a store like any other: a second start finds nothing wrong.
        Opened again = open_and_scan();
        EXPECT_EQ(again.notes, "7:seven 8:eight");
        EXPECT_EQ(again.lost, 0u);
        EXPECT_EQ(again.report.bad_heads, 0u);
    }
}

TEST_F(StoreScheme, AStoreCutToItsHeaderIsSetAsideAndCounted)
{
    append(1, "one");
    ASSERT_EQ(store_close(&s, true), 0);
    std::string good = bytes();
    for (bool backup : {false, true}) {
        SCOPED_TRACE(backup);
        unlink((file + ".bak").c_str());
        if (backup) {
            ASSERT_TRUE(write_linux_file(file + ".bak", good));
        }
        ASSERT_TRUE(write_linux_file(file, good.substr(0, kNoteHeader)));
        Opened o = open_and_scan();
        EXPECT_EQ(o.notes, backup ? "1:one" : "");
        EXPECT_EQ(o.lost, 1u);
        EXPECT_EQ(companion(".old"), good.substr(0, kNoteHeader));
    }
}

TEST_F(StoreScheme, ADamagedDeletedRecordLosesNoLiveRecord)
{
    append(1, "one");
    uint64_t dead = append(2, "two");
    ASSERT_EQ(store_mark_deleted(&s, dead, 2), 0);
    append(3, "three");
    append(4, "four");
    ASSERT_EQ(store_close(&s, true), 0);
    std::string good = bytes();
    struct Case {
        const char* what;
        uint32_t length;  // the deleted record's length word and its copy; 0: unchanged
        bool payload;     // a byte of its payload changed
    } cases[] = {
        {"lengths one longer: the walk would step into record 3", 4, false},
        {"lengths past the end of the file: the rest would be cut off as an interrupted append", 65536, false},
        {"lengths shorter", 1, false},
        {"payload", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = good;
        if (c.length != 0) {
            std::string word(reinterpret_cast<const char*>(&c.length), 4);
            damaged.replace(static_cast<size_t>(dead + 4), 4, word);
            damaged.replace(static_cast<size_t>(dead + 12), 4, word);
        }
        if (c.payload)
            damaged[static_cast<size_t>(dead + kNoteFixed)] = 'T';
        ASSERT_TRUE(write_linux_file(file, damaged));
        Opened o = open_and_scan();
        EXPECT_EQ(o.notes, "1:one 3:three 4:four");
        EXPECT_LE(o.lost, 1u);
    }
}

TEST_F(StoreScheme, AStoreLargerThanAnyTheManagerWritesIsRefusedUnread)
{
    append(1, "one");
    ASSERT_EQ(store_close(&s, true), 0);
    std::string good = bytes();
    ASSERT_EQ(truncate(file.c_str(), 4ll << 30), 0);  // sparse: zeros after the record
    g_note_crc_bytes = 0;
    Opened o = open_and_scan();
    EXPECT_EQ(o.notes, "");
    EXPECT_EQ(o.report.refused, 1u);
    EXPECT_EQ(o.lost, 1u);
    EXPECT_EQ(g_note_crc_bytes, 0u) << "nothing of it was read";
    struct stat st {};
    ASSERT_EQ(stat((file + ".old").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4ll << 30) << "moved aside, not copied";
    unlink((file + ".old").c_str());

    // Zeros below the limit (a hole of a sparse file) are passed over without a record check at
    // each offset.
    ASSERT_TRUE(write_linux_file(file, good));
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(good.size()) + (256 << 20)), 0);
    g_note_crc_bytes = 0;
    o = open_and_scan();
    EXPECT_EQ(o.notes, "1:one");
    EXPECT_EQ(o.lost, 1u);
    EXPECT_LT(g_note_crc_bytes, 1u << 20);
    unlink((file + ".old").c_str());

    // An append that would pass the limit is refused.
    Store big;
    ASSERT_TRUE(write_linux_file(file, good));
    ASSERT_EQ(store_init(&big, &kNoteFormat, kPath), 0);
    ASSERT_EQ(store_open(&big), 0);
    big.append_pos = STORE_SIZE_MAX - kNoteFixed - 2;
    std::vector<uint8_t> image = note_image(5, "five");
    uint64_t at = 0;
    EXPECT_EQ(store_append(&big, image.data(), image.size(), &at), kNoteShortWrite);
    store_uninit(&big);
}

// A check that knows every id at any offset and counts its calls.
int32_t count_check(void* context, uint32_t, uint64_t, const uint8_t*, size_t)
{
    ++*static_cast<int*>(context);
    return 0;
}

TEST_F(StoreScheme, VerifyAndBackupWorkOnEvery14thAnd16thCall)
{
    append(1, "one");
    uint64_t b = append(2, "two");
    int checked = 0;
    for (uint32_t call = 1; call <= 28; ++call) {
        ASSERT_EQ(store_verify(&s, count_check, &checked, 2), 0);
        EXPECT_EQ(checked, static_cast<int>(call / 14 * 2)) << call;
    }
    ASSERT_EQ(store_mark_deleted(&s, b, 2), 0);
    for (uint32_t call = 29; call < 42; ++call)
        ASSERT_EQ(store_verify(&s, count_check, &checked, 2), 0);
    EXPECT_EQ(store_verify(&s, count_check, &checked, 2), kNoteMismatch) << "42nd call: one record is live";

    for (uint32_t call = 1; call <= 32; ++call) {
        ASSERT_EQ(store_backup(&s), 0);
        EXPECT_EQ(has(".bak"), call >= 16) << call;
        if (call == 16 || call == 32) {
            EXPECT_EQ(companion(".bak"), bytes());
        }
        if (call == 16)
            append(3, "three");
    }
    EXPECT_FALSE(has(".tmp"));
    // Nothing while a restore, backup or compaction is busy.
    s.busy.store(true);
    for (uint32_t call = 0; call < 16; ++call)
        ASSERT_EQ(store_backup(&s), 0);
    EXPECT_EQ(s.backup_calls, 32u);
}

TEST_F(StoreScheme, CompactionWaitsForIdlenessAndKeepsOnlyLiveRecords)
{
    std::vector<uint64_t> at;
    for (uint32_t i = 1; i <= 60; ++i)
        at.push_back(append(i, "n" + std::to_string(i)));
    for (uint32_t i = 1; i <= 60; ++i)
        if (i % 10 != 0) {
            ASSERT_EQ(store_mark_deleted(&s, at[i - 1], i), 0);
        }
    scan_all();
    ASSERT_TRUE(s.compaction_asked);
    EXPECT_FALSE(store_needs_compaction(&s)) << "open";
    ASSERT_EQ(store_close(&s, true), 0);
    sim_clock_advance(STORE_COMPACT_IDLE_MS);
    EXPECT_FALSE(store_needs_compaction(&s)) << "idle exactly 300000 ms";
    sim_clock_advance(1);
    ASSERT_TRUE(store_needs_compaction(&s));
    std::string before = bytes();
    ASSERT_EQ(store_compact(&s), 0);
    EXPECT_FALSE(s.compaction_asked);
    std::vector<Note> notes = load_notes(kPath);
    EXPECT_EQ(notes_text(notes), "10:n10 20:n20 30:n30 40:n40 50:n50 60:n60");
    // Records keep their bytes; only their offsets change.
    std::string after = bytes();
    EXPECT_EQ(after.substr(0, kNoteHeader), with_end(before.substr(0, kNoteHeader), after.size()));
    EXPECT_EQ(after.substr(notes[0].offset, kNoteFixed + 3), before.substr(at[9], kNoteFixed + 3));
    EXPECT_EQ(notes[0].offset, kNoteHeader);
    EXPECT_EQ(append(70, "n70"), after.size());
    EXPECT_FALSE(has(".tmp"));

    // Nothing live at all: the header and its filler byte.
    for (const Note& n : load_notes(kPath))
        ASSERT_EQ(store_mark_deleted(&s, n.offset, n.id), 0);
    ASSERT_EQ(store_close(&s, true), 0);
    ASSERT_EQ(store_compact(&s), 0);
    EXPECT_EQ(bytes(), with_end(before.substr(0, kNoteHeader), kNoteHeader + 1) + std::string(1, '\0'));
    EXPECT_EQ(append(80, "n80"), kNoteHeader);
}

TEST_F(StoreScheme, ACompactionDuringWhichAnotherOperationRunsGivesUp)
{
    append(1, std::string(40000, '1'));
    append(2, std::string(40000, '2'));
    ASSERT_EQ(store_close(&s, true), 0);
    std::string before = bytes();
    // Another store operation runs while the compaction copies (here: from inside its first
    // write to ".tmp"); its yield clears the busy flag.
    static Store* target = nullptr;
    target = &s;
    PlatformHooks h{};
    h.write = [](VzFile f, const void* data, size_t n, size_t* count) -> int32_t {
        platform_hooks_set(nullptr);
        int32_t rc = store_write_header(target, 8, "\x05\0\0\0", 4);
        int32_t w = vz_write_file(f, data, n, count);
        return rc != 0 ? rc : w;
    };
    platform_hooks_set(&h);
    EXPECT_EQ(store_compact(&s), STORE_GAVE_UP);
    platform_hooks_set(nullptr);
    EXPECT_FALSE(s.busy.load());
    EXPECT_EQ(bytes().substr(kNoteHeader), before.substr(kNoteHeader)) << "records untouched";
    EXPECT_EQ(bytes().substr(8, 4), std::string("\x05\0\0\0", 4)) << "the other operation's write stays";
    EXPECT_FALSE(has(".tmp"));
}

// Record i of a rebuild: the notes given, the second one left out.
struct Rebuild {
    std::vector<std::vector<uint8_t>> images;
};

int32_t rebuild_record(void* context, uint32_t i, uint8_t** image, size_t* size)
{
    auto* r = static_cast<Rebuild*>(context);
    if (i == 1)
        return 0;
    *image = r->images[i].data();
    *size = r->images[i].size();
    return 1;
}

TEST_F(StoreScheme, ARebuildFromMemoryKeepsTheOldFile)
{
    append(1, "one");
    append(2, "two");
    ASSERT_EQ(store_write_header(&s, 8, "\x07\0\0\0", 4), 0);
    std::string before = bytes();
    Rebuild r{{note_image(5, "five"), note_image(6, "six"), note_image(1, "one")}};
    StoreSource source{3, rebuild_record, &r};
    uint64_t offsets[3] = {};
    ASSERT_EQ(store_rebuild(&s, &source, offsets), 0);
    EXPECT_EQ(companion(".old"), before);
    std::vector<Note> notes = load_notes(kPath);
    EXPECT_EQ(notes_text(notes), "5:five 1:one");
    EXPECT_EQ(offsets[0], kNoteHeader);
    EXPECT_EQ(offsets[1], 0u);
    EXPECT_EQ(offsets[2], notes[1].offset);
    EXPECT_EQ(bytes().substr(0, kNoteHeader), with_end(before.substr(0, kNoteHeader), bytes().size()))
        << "the header is kept, its end word the new file's length";
    EXPECT_EQ(append(9, "nine"), bytes().size());
}

// Every operation with a write failing at each of its steps in turn: afterwards a fresh load
// finds the store either as before the operation or as after it, and nothing else.
TEST_F(StoreScheme, AFailingWriteAtAnyStepLeavesTheStoreWhole)
{
    struct Op {
        const char* what;
        std::string after;  // what loads once the operation succeeded
        std::function<int32_t(Store*)> run;
    };
    std::string big(2000, 'b');
    const std::vector<Op> ops = {
        {"append", "1:one 2:" + big + " 3:three", [](Store* st) {
             std::vector<uint8_t> im = note_image(3, "three");
             uint64_t o = 0;
             return store_append(st, im.data(), im.size(), &o);
         }},
        {"rewrite in one sector", "1:One 2:" + big, [](Store* st) {
             StorePatch p{kNoteFixed, "O", 1};
             return store_rewrite(st, kNoteHeader, 1, &p, 1);
         }},
        {"rewrite through the journal", "1:one 2:" + big.substr(0, 1990) + "X" + big.substr(1991),
         [](Store* st) {
             StorePatch p{kNoteFixed + 1990, "X", 1};
             return store_rewrite(st, kNoteHeader + kNoteFixed + 3, 2, &p, 1);
         }},
        {"mark deleted", "2:" + big, [](Store* st) { return store_mark_deleted(st, kNoteHeader, 1); }},
        {"batch", "1:OnE 2:" + big.substr(0, 1990) + "X" + big.substr(1991), [](Store* st) {
             StorePatch o{kNoteFixed, "O", 1};
             StorePatch e{kNoteFixed + 2, "E", 1};
             StorePatch x{kNoteFixed + 1990, "X", 1};
             store_batch_begin(st);
             int32_t rc = store_rewrite(st, kNoteHeader, 1, &o, 1);
             if (rc == 0)
                 rc = store_rewrite(st, kNoteHeader + kNoteFixed + 3, 2, &x, 1);
             if (rc == 0)
                 rc = store_rewrite(st, kNoteHeader, 1, &e, 1);
             if (rc != 0) {
                 store_batch_abandon(st);
                 return rc;
             }
             return store_batch_commit(st);
         }},
        {"batch with a deletion", "2:" + big.substr(0, 1990) + "X" + big.substr(1991), [](Store* st) {
             StorePatch x{kNoteFixed + 1990, "X", 1};
             store_batch_begin(st);
             int32_t rc = store_rewrite(st, kNoteHeader + kNoteFixed + 3, 2, &x, 1);
             if (rc == 0)
                 rc = store_mark_deleted(st, kNoteHeader, 1);
             if (rc != 0) {
                 store_batch_abandon(st);
                 return rc;
             }
             return store_batch_commit(st);
         }},
        {"backup", "1:one 2:" + big, [](Store* st) {
             st->backup_calls = STORE_BACKUP_EVERY - 1;
             return store_backup(st);
         }},
        {"compaction", "2:" + big, [](Store* st) {
             int32_t rc = store_mark_deleted(st, kNoteHeader, 1);
             if (rc == 0)
                 rc = store_close(st, true);
             return rc != 0 ? rc : store_compact(st);
         }},
        {"rebuild", "7:seven", [](Store* st) {
             static Rebuild r{{note_image(7, "seven")}};
             StoreSource src{1, [](void* c, uint32_t i, uint8_t** im, size_t* n) -> int32_t {
                                 auto* rb = static_cast<Rebuild*>(c);
                                 *im = rb->images[i].data();
                                 *n = rb->images[i].size();
                                 return 1;
                             },
                             &r};
             uint64_t offs[1];
             return store_rebuild(st, &src, offs);
         }},
    };
    append(1, "one");
    append(2, big);
    ASSERT_EQ(store_close(&s, true), 0);
    const std::string start = bytes();
    const std::string before = "1:one 2:" + big;
    for (const Op& op : ops) {
        for (int step = 1;; ++step) {
            SCOPED_TRACE(std::string(op.what) + ", step " + std::to_string(step));
            ASSERT_TRUE(write_linux_file(file, start));
            for (const char* c : {".bak", ".old", ".tmp", ".jnl"})
                unlink((file + c).c_str());
            if (std::string(op.what) == "backup") {
                ASSERT_TRUE(write_linux_file(file + ".bak", "an older copy"));
            }
            Store st;
            ASSERT_EQ(store_init(&st, &kNoteFormat, kPath), 0);
            st.append_pos = start.size();
            FileFaults f;
            f.fail_at = step;
            f.torn_bytes = 600;
            int32_t rc = 0;
            {
                ScopedFileFaults on(&f);
                rc = op.run(&st);
            }
            store_uninit(&st);  // as a crash would leave it
            std::string now = loaded();
            if (!f.failed) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(now, op.after);
                break;
            }
            EXPECT_TRUE(now == before || now == op.after) << now.substr(0, 40);
            if (std::string(op.what) == "backup") {
                std::string bak = companion(".bak");
                EXPECT_TRUE(bak == "an older copy" || bak == start) << "a backup is whole or not there";
            }
            ASSERT_LT(step, 40);
        }
    }
}

}  // namespace
