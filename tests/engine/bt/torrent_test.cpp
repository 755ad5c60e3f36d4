// The torrent parser's interpretation of a seed: encodings and names by mode, trackers, the
// single- and multi-file layouts, selection, queries, the info hash, the manager's summary, and
// a table of broken and unsafe seeds.
#include "engine/bt/torrent.h"
#include "tests/engine/bt/support/parser_fixture.h"
#include "tests/engine/bt/support/seed_build.h"

#include "base/settings/settings.h"
#include "base/text/string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The same two characters in three encodings: six bytes in UTF-8, four in GBK and four in Big5.
// Tests feed one form in and compare the result byte for byte with another, so the three must keep
// spelling the same text.
const std::string kZhUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
const std::string kZhGbk = "\xD6\xD0\xCE\xC4";
const std::string kZhBig5 = "\xA4\xA4\xA4\xE5";

// A seed whose info dictionary holds the given pairs (kept in key order by hand).
std::string seed_with_info(const Pairs& info, const Pairs& top = {})
{
    return with_info(bd(info), top);
}

// The pieces string is derived from the size because the parser refuses a seed whose hash count
// does not fit it: 5 bytes need one 20-byte hash, 16385 would need two. The pairs stand in key
// order; "piece length" comes before "pieces" because a space sorts before 's'.
Pairs single_info(const std::string& name, uint64_t size = 5)
{
    // The cast to a signed number limits this helper to sizes below 2^63. Larger lengths in
    // BrokenSeeds are therefore spelled out as raw bencode text.
    return {{"length", bi(static_cast<int64_t>(size))},
            {"name", bs(name)},
            {"piece length", bi(16384)},
            {"pieces", bs(piece_hashes_for(size, 16384))}};
}

// Copies the tracker strings in list order, duplicates and empty ones included, so an expected
// vector can check the order and number of trackers as well as their text.
std::vector<std::string> trackers_of(Torrent* t)
{
    List* list = nullptr;
    torrent_get_trackers(t, &list);
    std::vector<std::string> out;
    // The end of the list is marked by list_end(), not by a null pointer, so the loop has to
    // compare against it.
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        out.emplace_back(static_cast<const char*>(n->data));
    return out;
}

// One sub-file as the tests compare it. The defaulted equality lets a whole file list be checked
// in a single EXPECT_EQ; the file index is left out because files_of() checks it against the
// position.
struct FileRow {
    std::string path;
    std::string name;
    uint64_t offset;
    uint64_t size;
    bool operator==(const FileRow&) const = default;
};

// GoogleTest finds this operator through the namespace of FileRow and uses it to print rows when a
// comparison fails. Moved to another namespace it would no longer be picked up.
std::ostream& operator<<(std::ostream& os, const FileRow& r)
{
    return os << "{" << r.path << ", " << r.name << ", " << r.offset << ", " << r.size << "}";
}

// Reads the files by index through the public getters, so it covers the count, the index stored in
// each entry and the entry data in one go.
std::vector<FileRow> files_of(Torrent* t)
{
    std::vector<FileRow> out;
    for (uint32_t i = 0; i < torrent_get_file_count(t); ++i) {
        TorrentFileInfo* f = nullptr;
        int32_t rc = torrent_get_file_info(t, i, &f);
        // An unselected sub-file answers with the incomplete code but still hands out its entry
        // with offset and size, so both results are accepted here and f is read in either case.
        EXPECT_TRUE(rc == 0 || rc == BT_ERR_FILE_INFO_INCOMPLETE);
        EXPECT_EQ(f->index, i);
        out.push_back({f->path ? f->path : "<none>", f->name ? f->name : "<none>", f->offset, f->size});
    }
    return out;
}

class TorrentTest : public ParserTest {
protected:
    // The title pass alone: its status, encoding and title.
    int32_t title_of(const std::string& seed, uint32_t mode, uint32_t* encoding, std::string* title)
    {
        // The count of "length" keys is a required output of the call. It is dropped here;
        // TitleBufferMustHoldTheTerminator and the manager's test look at it.
        uint32_t lengths = 0;
        char buffer[TORRENT_TITLE_SIZE] = {};
        // Goes in as the capacity of the buffer, terminator included, and comes back as the length
        // of the title without it.
        uint32_t length = sizeof buffer;
        int32_t rc = torrent_read_title_memory(&parser, seed_bytes(seed), seed.size(), mode, encoding, &lengths,
                                               buffer, &length);
        // On failure the caller's title keeps its old value, so a test must check the status
        // before it looks at the title.
        if (rc == 0)
            title->assign(buffer, length);
        return rc;
    }
};

TEST_F(TorrentTest, TextEncodingOfTheSeed)
{
    // With neither key the answer is GBK. The spelling of "encoding" matters: "Big5" is known,
    // "BIG5" is not and leaves GBK in place. When both keys are present "encoding" wins, so
    // codepage 950 together with UTF-8 gives UTF-8.
    struct Case {
        Pairs top;
        uint32_t encoding;
    } cases[] = {
        {{}, TORRENT_TEXT_GBK},
        {{{"encoding", bs("GBK")}}, TORRENT_TEXT_GBK},
        {{{"encoding", bs("UTF-8")}}, TORRENT_TEXT_UTF8},
        {{{"encoding", bs("UTF8")}}, TORRENT_TEXT_UTF8},
        {{{"encoding", bs("utf-8")}}, TORRENT_TEXT_UTF8},
        {{{"encoding", bs("utf8")}}, TORRENT_TEXT_UTF8},
        {{{"encoding", bs("Big5")}}, TORRENT_TEXT_BIG5},
        {{{"encoding", bs("BIG5")}}, TORRENT_TEXT_GBK},  // unknown text: left as it was
        {{{"codepage", bi(950)}}, TORRENT_TEXT_BIG5},
        {{{"codepage", bi(936)}}, TORRENT_TEXT_GBK},
        {{{"codepage", bi(950)}, {"encoding", bs("UTF-8")}}, TORRENT_TEXT_UTF8},
    };
    for (const Case& c : cases) {
        // Starts at a filler value, so a pass that returned 0 without writing the encoding would
        // show up as a mismatch.
        uint32_t encoding = 99;
        std::string title;
        ASSERT_EQ(title_of(seed_with_info(single_info("a"), c.top), 0, &encoding, &title), 0);
        // The message is the number of top-level pairs in the failing case, 0, 1 or 2.
        EXPECT_EQ(encoding, c.encoding) << c.top.size();
    }
}

TEST_F(TorrentTest, TitleByMode)
{
    const std::string big5_xu = "\xB3\x5C";  // 許: a Big5 character whose second byte is '\'
    // Conversion failures end in three ways. In mode 1 an emoji in name.utf-8 has no GBK form, so
    // the plain name is used instead. With the emoji in the plain name of a UTF-8 seed there is
    // nothing to fall back on and the conversion error is returned. With name.utf-8 alone and not
    // convertible the seed counts as having no name and is invalid. The byte B6 before ".bin" is
    // neither UTF-8 nor the start of a GBK pair, because '.' (0x2E) lies below the lowest trail
    // byte, 0x40.
    struct Case {
        Pairs top;
        Pairs name;  // name and name.utf-8 pairs, in key order
        uint32_t mode;
        int32_t rc;
        std::string title;
    } cases[] = {
        // mode 0: the plain name in the seed's encoding, bytes unchanged
        {{}, {{"name", bs("\xFF\xFE")}, {"name.utf-8", bs("x")}}, 0, 0, "\xFF\xFE"},
        {{{"encoding", bs("Big5")}}, {{"name", bs(big5_xu)}}, 0, 0, big5_xu},
        // mode 1: GBK, from name.utf-8 when it converts
        {{}, {{"name", bs("plain")}, {"name.utf-8", bs(kZhUtf8)}}, 1, 0, kZhGbk},
        {{}, {{"name", bs(kZhGbk)}}, 1, 0, kZhGbk},
        {{{"encoding", bs("UTF-8")}}, {{"name", bs(kZhUtf8)}}, 1, 0, kZhGbk},
        {{}, {{"name", bs("plain")}, {"name.utf-8", bs("\xF0\x9F\x98\x80")}}, 1, 0, "plain"},
        {{{"encoding", bs("UTF-8")}}, {{"name", bs("\xF0\x9F\x98\x80")}}, 1, BT_ERR_UTF8_TO_GBK_FAILED, ""},
        {{}, {{"name.utf-8", bs(kZhUtf8)}}, 1, 0, kZhGbk},
        {{}, {{"name.utf-8", bs("\xF0\x9F\x98\x80")}}, 1, BT_ERR_INVALID_SEED, ""},
        // mode 2: UTF-8
        {{}, {{"name", bs(kZhGbk)}}, 2, 0, kZhUtf8},
        {{{"encoding", bs("Big5")}}, {{"name", bs(big5_xu)}}, 2, 0, "\xE8\xA8\xB1"},
        {{{"encoding", bs("Big5")}}, {{"name", bs("\xA4\xA4")}}, 2, 0, "\xE4\xB8\xAD"},
        // mode 3: Big5; GBK text cannot become Big5
        {{}, {{"name", bs("plain")}, {"name.utf-8", bs(kZhUtf8)}}, 3, 0, kZhBig5},
        {{}, {{"name", bs(kZhGbk)}}, 3, BT_ERR_GBK_TO_BIG5_UNSUPPORTED, ""},
        {{{"encoding", bs("Big5")}}, {{"name", bs(kZhBig5)}}, 3, 0, kZhBig5},
        {{{"encoding", bs("Big5")}}, {{"name", bs(kZhBig5)}}, 1, BT_ERR_BIG5_TO_GBK_UNSUPPORTED, ""},
        // mode 4: name.utf-8 only, unchanged
        {{}, {{"name", bs("plain")}}, 4, BT_ERR_NO_UTF8_NAME, ""},
        {{}, {{"name", bs("plain")}, {"name.utf-8", bs(kZhUtf8)}}, 4, 0, kZhUtf8},
        // a seed that names no encoding (as mktorrent writes them): a name that reads as UTF-8
        // is UTF-8, one that reads as GBK is GBK, one that is neither does not convert
        {{}, {{"name", bs(kZhUtf8)}}, 0, 0, kZhUtf8},
        {{}, {{"name", bs(kZhUtf8)}}, 1, 0, kZhGbk},
        {{}, {{"name", bs(kZhUtf8)}}, 2, 0, kZhUtf8},
        {{}, {{"name", bs("\xE5\xAD\x90.bin")}}, 1, 0, "\xD7\xD3.bin"},  // 子.bin: no GBK pairs to be had
        {{}, {{"name", bs("\xE5\xAD\x90.bin")}}, 2, 0, "\xE5\xAD\x90.bin"},
        {{}, {{"name", bs("\xB6.bin")}}, 2, BT_ERR_GBK_TO_UTF8_FAILED, ""},
        // an unsafe UTF-8 name refuses the seed instead of falling back
        {{}, {{"name", bs("plain")}, {"name.utf-8", bs("..")}}, 1, BT_ERR_INVALID_SEED, ""},
        {{}, {{"name", bs("plain")}}, 6, BT_ERR_INVALID_ENCODING_MODE, ""},
    };
    for (const Case& c : cases) {
        // The name pairs go between "length" and "piece length", which keeps the dictionary in key
        // order whether a case has one name or two.
        Pairs info = {{"length", bi(5)}};
        info.insert(info.end(), c.name.begin(), c.name.end());
        info.emplace_back("piece length", bi(16384));
        info.emplace_back("pieces", bs(piece_hashes_for(5, 16384)));
        std::string seed = seed_with_info(info, c.top);
        uint32_t encoding = 0;
        std::string title;
        // The status is compared for failing cases too, so a wrong error code is caught as well as
        // a wrong title.
        EXPECT_EQ(title_of(seed, c.mode, &encoding, &title), c.rc) << "mode " << c.mode << " title " << c.title;
        if (c.rc == 0) {
            EXPECT_EQ(title, c.title) << "mode " << c.mode;
        }
        // The full pass gives the same answer and the single file carries the title.
        Torrent* t = nullptr;
        // Runs the complete load on the same seed. The title pass and the load must agree on the
        // status, because a caller may run the first and rely on its answer for the second.
        EXPECT_EQ(load(seed, c.mode, &t), c.rc) << "mode " << c.mode;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(torrent_get_title(t)), c.title);
            // A single-file seed has one row: no folder, the title as file name, offset 0 and the
            // 5 bytes of "length".
            EXPECT_EQ(files_of(t), (std::vector<FileRow>{{"", c.title, 0, 5}}));
        }
    }
}

TEST_F(TorrentTest, ModeFiveTakesTheInstanceMode)
{
    // The plain name and name.utf-8 differ, so the resulting title shows both which name was taken
    // and which encoding it was converted to.
    std::string seed = seed_with_info({{"length", bi(5)},
                                       {"name", bs("plain")},
                                       {"name.utf-8", bs(kZhUtf8)},
                                       {"piece length", bi(16384)},
                                       {"pieces", bs(std::string(20, 'h'))}});
    // A refused mode comes first and an accepted one after it; the rest of the test runs with the
    // instance at mode 3.
    EXPECT_EQ(torrent_set_encoding_mode(&parser, 6), BT_ERR_INVALID_ENCODING_MODE);
    ASSERT_EQ(torrent_set_encoding_mode(&parser, 3), 0);
    Torrent* t = nullptr;
    ASSERT_EQ(torrent_create(&parser, &t, 5, nullptr), 0);
    // Mode 5 is resolved when the torrent is created: the torrent stores 3, the instance's mode at
    // that moment, and not 5.
    EXPECT_EQ(t->mode, 3u);
    torrent_destroy(t);
    EXPECT_EQ(torrent_create(&parser, &t, 6, nullptr), BT_ERR_INVALID_ENCODING_MODE);
    ASSERT_EQ(load(seed, 5, &t), 0);
    // Mode 3 took name.utf-8 and turned its six UTF-8 bytes into the four Big5 bytes; the plain
    // name would have given "plain".
    EXPECT_EQ(std::string(torrent_get_title(t)), kZhBig5);
    // A stored mode of 5 or more acts as mode 1.
    Torrent* odd = nullptr;
    ASSERT_EQ(torrent_create(&parser, &odd, 0, nullptr), 0);
    // The field is written directly because torrent_create() refuses 6 and replaces 5 by the
    // instance's mode, so such a value cannot get in that way.
    odd->mode = 9;
    EXPECT_EQ(torrent_load_seed_memory(odd, seed_bytes(seed), seed.size()), 0);
    // The GBK title shows that mode 1 was used, although the instance itself still stands at mode
    // 3, which would have given Big5.
    EXPECT_EQ(std::string(torrent_get_title(odd)), kZhGbk);
    // This torrent came straight from torrent_create() and not from the fixture's load(), so the
    // test destroys it itself.
    torrent_destroy(odd);
}

TEST_F(TorrentTest, LongTitlesAreCutAtACharacter)
{
    // 100 characters of three bytes each make a title well past the 247-byte limit, with 247
    // falling inside a character: 82 * 3 = 246 and 83 * 3 = 249.
    std::string zh;
    for (int i = 0; i < 100; ++i)
        zh += "\xE4\xB8\xAD";  // 300 bytes of UTF-8
    std::string seed = seed_with_info(single_info(zh), {{"encoding", bs("UTF-8")}});
    uint32_t encoding = 0;
    std::string title;
    ASSERT_EQ(title_of(seed, 2, &encoding, &title), 0);
    EXPECT_EQ(title.size(), 246u);  // 82 whole characters; 247 would split one
    EXPECT_EQ(title, zh.substr(0, 246));

    // The same limit with two-byte characters: "ab" and 150 pairs are 302 bytes. A cut at 247
    // would keep the lead byte of the 123rd pair without its trail byte, so the title ends at 2 +
    // 122 * 2 = 246.
    std::string gbk;
    for (int i = 0; i < 150; ++i)
        gbk += kZhGbk.substr(0, 2);
    ASSERT_EQ(title_of(seed_with_info(single_info("ab" + gbk)), 0, &encoding, &title), 0);
    EXPECT_EQ(title.size(), 246u);  // "ab" and 122 whole characters
}

TEST_F(TorrentTest, TitleBufferMustHoldTheTerminator)
{
    std::string seed = seed_with_info(single_info("title"));
    uint32_t encoding = 0;
    uint32_t lengths = 0;
    char buffer[8] = {};
    // "title" is 5 bytes and needs 6 with its terminator, so a capacity of 5 is one too small
    // although the text alone would fit.
    uint32_t length = 5;
    EXPECT_EQ(torrent_read_title_memory(&parser, seed_bytes(seed), seed.size(), 0, &encoding, &lengths, buffer,
                                        &length),
              BUFFER_OVERFLOW);
    length = 6;
    ASSERT_EQ(torrent_read_title_memory(&parser, seed_bytes(seed), seed.size(), 0, &encoding, &lengths, buffer,
                                        &length),
              0);
    // On success the variable no longer holds the capacity but the title length without the
    // terminator. It has to be set again before the next call.
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(buffer, "title");
    EXPECT_EQ(lengths, 1u);

    // Without "info" only the count of "length" keys is written.
    std::string no_info = bd({{"x", bd({{"length", bi(1)}})}, {"y", bl({bd({{"length", bi(2)}})})}});
    // Filler values: the checks below expect 77 and 6 to come back unchanged, which proves that
    // the encoding, and the length that goes with the title, are not written when there is no
    // title to report.
    encoding = 77;
    length = 6;
    ASSERT_EQ(torrent_read_title_memory(&parser, seed_bytes(no_info), no_info.size(), 0, &encoding, &lengths,
                                        buffer, &length),
              0);
    // One key sits in a dictionary and one in a dictionary inside a list, neither of them under
    // "info". The count therefore covers "length" keys at different depths and places and is not a
    // count of sub-files.
    EXPECT_EQ(lengths, 2u);
    EXPECT_EQ(encoding, 77u);
    EXPECT_EQ(length, 6u);

    // One below the smallest window that works; SmallWindowGivesTheSameTorrent starts at 16. The
    // value is looked at during the call, so changing it on an initialised parser takes effect at
    // once.
    parser.window_size = 15;
    EXPECT_EQ(torrent_read_title_memory(&parser, seed_bytes(seed), seed.size(), 0, &encoding, &lengths, buffer,
                                        &length),
              BT_ERR_READ_WINDOW_TOO_SMALL);
}

TEST_F(TorrentTest, Trackers)
{
    // "announce" is split at ';' and splitting stops at an empty piece: "a;;b" gives just "a",
    // while a leading ';' stays part of the text. From "announce-list" the "x" equal to the
    // announce is dropped, but "y", repeated within the list itself, is kept twice. The integer 3
    // and the bare string "z", which stands outside an inner list, are passed over.
    struct Case {
        Pairs top;
        std::vector<std::string> trackers;
    } cases[] = {
        {{{"announce", bs("a;b")}}, {"a", "b"}},
        {{{"announce", bs("a;b;")}}, {"a", "b"}},
        {{{"announce", bs("a;;b")}}, {"a"}},
        {{{"announce", bs(";a")}}, {";a"}},
        {{{"announce", bs("")}}, {""}},
        {{{"announce", bs("http://t/x")}}, {"http://t/x"}},
        {{{"announce", bs("x")}, {"announce-list", bl({bl({bs("x"), bs("y")}), bl({bs("y"), bi(3)}), bs("z")})}},
         {"x", "y", "y"}},
        {{{"announce-list", bl({bl({bs("p")}), bl({bs("q")})})}}, {"p", "q"}},
        {{{"announce", bi(5)}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Torrent* t = nullptr;
        // The load has to succeed in these cases: an "announce" of the wrong type yields an empty
        // tracker list, not a refused seed.
        ASSERT_EQ(load(seed_with_info(single_info("a"), c.top), 0, &t), 0);
        EXPECT_EQ(trackers_of(t), c.trackers);
    }
}

TEST_F(TorrentTest, SingleFileSeed)
{
    // 100000 bytes in pieces of 16384 fill six pieces (98304 bytes) and leave 1696 for a seventh,
    // so the seed carries 7 * 20 = 140 bytes of hashes.
    std::string seed = seed_with_info(single_info("movie.avi", 100000));
    Torrent* t = nullptr;
    ASSERT_EQ(load(seed, 0, &t), 0);
    EXPECT_FALSE(torrent_is_multi_file(t));
    EXPECT_EQ(torrent_get_file_count(t), 1u);
    EXPECT_EQ(torrent_get_total_size(t), 100000u);
    EXPECT_EQ(torrent_get_piece_length(t), 16384u);
    EXPECT_EQ(torrent_get_piece_count(t), 7u);
    EXPECT_EQ(files_of(t), (std::vector<FileRow>{{"", "movie.avi", 0, 100000}}));
    const uint8_t* hashes = nullptr;
    uint32_t length = 0;
    torrent_get_piece_hashes(t, &hashes, &length);
    // The string is built from pointer and length because hashes are raw bytes and may contain
    // zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hashes), length), piece_hashes_for(100000, 16384));
}

TEST_F(TorrentTest, MultiFileOffsetsAndSelection)
{
    // Offsets add up the sizes in list order: 0, then 10, then 10 again, because the empty file in
    // the middle takes up no space. Two sub-files can therefore share an offset, and an offset
    // alone does not identify a file.
    std::string seed = multi_file_seed(
        "T", {file_entry(10, {"a", "b", "c.txt"}), file_entry(0, {"empty"}), file_entry(5, {"d", "e"})}, 15);
    Torrent* t = nullptr;
    ASSERT_EQ(load(seed, 0, &t), 0);
    EXPECT_TRUE(torrent_is_multi_file(t));
    EXPECT_EQ(torrent_get_total_size(t), 15u);
    EXPECT_EQ(files_of(t), (std::vector<FileRow>{{"T/a/b/", "c.txt", 0, 10}, {"T/", "empty", 10, 0},
                                                 {"T/d/", "e", 10, 5}}));
    char full[16];
    uint32_t length = 12;  // "T/a/b/c.txt" is 11 bytes
    uint64_t size = 0;
    ASSERT_EQ(torrent_get_file_full_path(t, 0, full, &length, &size), 0);
    EXPECT_STREQ(full, "T/a/b/c.txt");
    // As with the title, the length goes in as capacity with the terminator and comes back without
    // it: 12 in, 11 out.
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(size, 10u);
    length = 11;
    EXPECT_EQ(torrent_get_file_full_path(t, 0, full, &length, &size), BUFFER_OVERFLOW);

    // The folder part "T/a/b/" needs 7 bytes with its terminator and the name "c.txt" needs 6. The
    // first call gives enough room for the path and one byte too few for the name.
    char path[8];
    char name[8];
    uint32_t path_length = 7;
    uint32_t name_length = 5;  // "c.txt" needs 6
    EXPECT_EQ(torrent_get_file_path_and_name(t, 0, path, &path_length, name, &name_length), BUFFER_OVERFLOW);
    // After an overflow both lengths hold the space needed, terminator included, even for the part
    // that would have fitted. That is why the same two variables can go straight into the second
    // call.
    EXPECT_EQ(path_length, 7u);
    EXPECT_EQ(name_length, 6u);
    ASSERT_EQ(torrent_get_file_path_and_name(t, 0, path, &path_length, name, &name_length), 0);
    EXPECT_STREQ(path, "T/a/b/");
    EXPECT_STREQ(name, "c.txt");
    name_length = 6;
    ASSERT_EQ(torrent_get_file_name(t, 2, name, &name_length), 0);
    EXPECT_STREQ(name, "e");

    TorrentFileInfo* f = nullptr;
    // The seed has three sub-files, so 3 is the first index out of range.
    EXPECT_EQ(torrent_get_file_info(t, 3, &f), BT_ERR_INVALID_FILE_INDEX);
    EXPECT_EQ(torrent_get_file_size(t, 3, &size), BT_ERR_INVALID_FILE_INDEX);
    ASSERT_EQ(torrent_get_file_size(t, 2, &size), 0);
    EXPECT_EQ(size, 5u);

    // Only sub-file 2 selected: the others keep offset and size, without name and path.
    Set selected;
    set_init(&selected, set_compare_pointers);
    // The index itself is stored as the pointer value; there is no object behind it. The set is
    // therefore given a comparison of the pointers and not of what they point to.
    ASSERT_EQ(set_insert(&selected, reinterpret_cast<void*>(uintptr_t{2})), 0);
    ASSERT_EQ(load(seed, 0, &t, &selected), 0);
    // Unselected entries still count towards the offsets. If they were skipped, sub-file 2 would
    // land at 0 instead of 10.
    EXPECT_EQ(files_of(t), (std::vector<FileRow>{{"<none>", "<none>", 0, 10}, {"<none>", "<none>", 10, 0},
                                                 {"T/d/", "e", 10, 5}}));
    EXPECT_EQ(torrent_get_file_info(t, 0, &f), BT_ERR_FILE_INFO_INCOMPLETE);
    // The error code does not mean an empty result: f points at the entry, and its size can be
    // used.
    EXPECT_EQ(f->size, 10u);
    length = sizeof full;
    // A full path cannot be put together without folder and name, so this getter fails where
    // torrent_get_file_info() still gives partial data.
    EXPECT_EQ(torrent_get_file_full_path(t, 0, full, &length, &size), BT_ERR_FILE_INFO_INCOMPLETE);
    set_clear(&selected);
}

TEST_F(TorrentTest, PathsByMode)
{
    // The two paths differ in folder and file name, so the result shows which list was read. The
    // title is "T" in both forms and stays the same in every mode.
    Pairs info = {{"files", bl({bd({{"length", bi(3)},
                                    {"path", bl({bs("plain"), bs("p.txt")})},
                                    {"path.utf-8", bl({bs(kZhUtf8), bs("u.txt")})}})})},
                  {"name", bs("T")},
                  {"name.utf-8", bs("T")},
                  {"piece length", bi(16384)},
                  {"pieces", bs(std::string(20, 'h'))}};
    // Mode 0 keeps the plain path. Modes 1 to 3 take path.utf-8 and convert it, so the folder
    // bytes change while the ASCII "u.txt" does not. Mode 4 takes path.utf-8 as it stands and here
    // gives the same as mode 2.
    struct Case {
        uint32_t mode;
        std::string path;
        std::string name;
    } cases[] = {
        {0, "T/plain/", "p.txt"},
        {1, "T/" + kZhGbk + "/", "u.txt"},
        {2, "T/" + kZhUtf8 + "/", "u.txt"},
        {3, "T/" + kZhBig5 + "/", "u.txt"},
        {4, "T/" + kZhUtf8 + "/", "u.txt"},
    };
    for (const Case& c : cases) {
        Torrent* t = nullptr;
        ASSERT_EQ(load(seed_with_info(info, {{"encoding", bs("UTF-8")}}), c.mode, &t), 0) << c.mode;
        EXPECT_EQ(files_of(t), (std::vector<FileRow>{{c.path, c.name, 0, 3}})) << c.mode;
    }
    // A seed that names no encoding: each path element is read as UTF-8 when it reads as such.
    std::string undeclared = multi_file_seed("T", {file_entry(3, {"\xE5\xAD\x90", kZhGbk, "c.bin"})}, 3);
    Torrent* t = nullptr;
    // The decision is made per element, not per path. E5 AD 90 is valid UTF-8 and becomes D7 D3,
    // while D6 D0 CE C4 is not, so it is taken as GBK and stays as it is.
    ASSERT_EQ(load(undeclared, 1, &t), 0);
    EXPECT_EQ(files_of(t), (std::vector<FileRow>{{"T/\xD7\xD3/" + kZhGbk + "/", "c.bin", 0, 3}}));
    // The other way round in mode 2: the first folder is already UTF-8 and stays, the second is
    // converted from GBK.
    ASSERT_EQ(load(undeclared, 2, &t), 0);
    EXPECT_EQ(files_of(t), (std::vector<FileRow>{{"T/\xE5\xAD\x90/" + kZhUtf8 + "/", "c.bin", 0, 3}}));
    // Mode 4 needs path.utf-8 in every entry.
    std::string plain_only = multi_file_seed("T", {file_entry(3, {"x"})}, 3);
    // This seed has name.utf-8 but no path.utf-8, so its title passes mode 4 and the file entry is
    // what fails. The seed above has neither key.
    std::string title_utf8 = bd({{"info", bd({{"files", bl({file_entry(3, {"x"})})},
                                              {"name", bs("T")},
                                              {"name.utf-8", bs("T")},
                                              {"piece length", bi(16384)},
                                              {"pieces", bs(std::string(20, 'h'))}})}});
    EXPECT_EQ(load(plain_only, 4), BT_ERR_NO_UTF8_NAME);
    EXPECT_EQ(load(title_utf8, 4), BT_ERR_NO_UTF8_NAME);
}

TEST_F(TorrentTest, InfoHashIsOverTheRawInfoBytes)
{
    // Unsorted keys and a leading zero: the hash is over the bytes as they stand.
    std::string info = "d6:lengthi05e4:name1:a12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') +
                       "5:extra3:xyze";
    // A key follows the info dictionary, so a hash that ran on past the closing 'e' of info would
    // differ. The leading zero does the same for a hash over re-encoded values: "i05e" would be
    // written back as "i5e".
    std::string seed = "d8:announce3:abc4:info" + info + "3:zzzi1ee";
    Torrent* t = nullptr;
    ASSERT_EQ(load(seed, 0, &t), 0);
    const uint8_t* hash = nullptr;
    torrent_get_info_hash(t, &hash);
    EXPECT_EQ(hex20(hash), sha1_hex(info));

    // The same when the piece hashes are read past (the manager's pass).
    Torrent* lean = nullptr;
    ASSERT_EQ(torrent_create(&parser, &lean, 0, nullptr), 0);
    // Set before the load, since it decides whether the hashes are stored while the seed is being
    // read.
    lean->keep_piece_hashes = 0;
    torrent_set_title(lean, "a", 1);
    ASSERT_EQ(torrent_load_seed_memory(lean, seed_bytes(seed), seed.size()), 0);
    // The piece hashes are part of the info bytes, so they have to go through the SHA-1 even when
    // they are not stored.
    EXPECT_EQ(hex20(lean->info_hash), sha1_hex(info));
    EXPECT_EQ(lean->piece_hashes, nullptr);
    torrent_destroy(lean);

    // "inf" is not "info".
    std::string not_info = "d3:inf" + info + "e";
    EXPECT_EQ(load(not_info, 0), BT_ERR_INVALID_SEED);
}

TEST_F(TorrentTest, SmallWindowGivesTheSameTorrent)
{
    std::vector<std::string> entries;
    uint64_t total = 0;
    // The 40 files have sizes 7, 1007, 2007 and so on, together 780280 bytes. At 32768 bytes a
    // piece that makes 24 pieces and 480 bytes of hashes, which like the 3000-byte comment is far
    // longer than the small windows tried below.
    for (int i = 0; i < 40; ++i) {
        entries.push_back(file_entry(i * 1000 + 7, {"dir" + std::to_string(i % 3), "file" + std::to_string(i)}));
        total += i * 1000 + 7;
    }
    std::string seed = multi_file_seed("many", entries, total, 32768,
                                       {{"announce", bs("http://a/1;http://b/2")}, {"comment", bs(std::string(3000, 'c'))}});
    // Flattens what the load produced into one string: info hash, total size, title, files,
    // trackers and piece hashes. A difference in one of them makes the strings unequal. The window
    // is set on the shared parser and stays set until the next call.
    auto snapshot = [&](uint32_t window) {
        parser.window_size = window;
        Torrent* t = nullptr;
        EXPECT_EQ(load(seed, 0, &t), 0);
        std::string out = hex20(t->info_hash) + std::to_string(t->total_size) + t->title;
        for (const FileRow& r : files_of(t))
            out += "|" + r.path + r.name + ":" + std::to_string(r.offset) + "+" + std::to_string(r.size);
        for (const std::string& tr : trackers_of(t))
            out += "|" + tr;
        out += std::string(reinterpret_cast<const char*>(t->piece_hashes), t->piece_hashes_length);
        return out;
    };
    std::string reference = snapshot(TORRENT_DEFAULT_WINDOW);
    // 16 is the smallest window accepted. Going up one byte at a time moves the window borders
    // across the seed, so that keys, numbers and strings get split at different places.
    for (uint32_t window = 16; window <= 40; ++window)
        EXPECT_EQ(snapshot(window), reference) << window;
}

// The manager's summary: its own instance, no piece hashes kept, file entries copied by its own
// callback into an array sized by the title pass's count of "length" keys.
struct Summary {
    // Three arrays with the sub-file index in common. Names and paths have strings of their own,
    // so the test can still read them after the callback has cleared the entry they came from.
    std::vector<TorrentFileInfo> files;
    std::vector<std::string> names;
    std::vector<std::string> paths;
};

// Called for an entry of the files list. It lets the library parse the entry into a local
// structure, checks the index and copies the result out; an error goes back to the parser as the
// return value.
int32_t summary_entry(Torrent* torrent, void* argument, BencodeNode* entry, uint32_t)
{
    Summary* summary = static_cast<Summary*>(argument);
    TorrentFileInfo scratch{};
    int32_t rc = torrent_parse_file_entry(torrent, entry, &scratch);
    if (rc != 0)
        return rc;
    // The arrays were sized from the title pass before this pass began. The index comes from the
    // entry being parsed, so it is checked before anything is written, and an entry beyond the
    // count makes the seed invalid instead of running past the arrays.
    if (scratch.index >= summary->files.size()) {
        torrent_file_info_clear(&scratch);
        return BT_ERR_INVALID_SEED;
    }
    summary->files[scratch.index] = scratch;
    // Copied as strings before scratch is cleared two lines further down; the order must stay this
    // way.
    summary->names[scratch.index] = scratch.name;
    summary->paths[scratch.index] = scratch.path;
    torrent_file_info_clear(&scratch);
    return 0;
}

TEST_F(TorrentTest, ManagerSummaryWithItsOwnInstance)
{
    TorrentParser manager{};
    ASSERT_EQ(torrent_module_init(&manager, &TORRENT_PARSER_MANAGER), 0);
    // Mode 2 is set on this instance alone. Both calls below pass mode 5, so they take it from
    // here.
    ASSERT_EQ(torrent_set_encoding_mode(&manager, 2), 0);
    EXPECT_EQ(parser.mode, 1u);  // the engine's instance is untouched

    std::string seed = multi_file_seed("T", {file_entry(10, {"a", "b", "c.txt"}), file_entry(5, {"d"})}, 15, 16384,
                                       {{"encoding", bs("UTF-8")}});
    uint32_t encoding = 0;
    uint32_t lengths = 0;
    char title[256];
    uint32_t title_length = sizeof title;
    // This pass has to come first: it yields the title, the text encoding and the count that the
    // second pass needs.
    ASSERT_EQ(torrent_read_title_memory(&manager, seed_bytes(seed), seed.size(), 5, &encoding, &lengths, title,
                                        &title_length),
              0);
    // Two entries, two "length" keys. "piece length" is a different key and is not counted.
    EXPECT_EQ(lengths, 2u);
    Summary summary;
    summary.files.resize(lengths);
    summary.names.resize(lengths);
    summary.paths.resize(lengths);
    Torrent* t = nullptr;
    // The torrent is given its settings, title and encoding between creation and parsing, so the
    // second pass starts from what the first one found.
    ASSERT_EQ(torrent_create(&manager, &t, 5, nullptr), 0);
    t->keep_piece_hashes = 0;
    torrent_set_title(t, title, title_length);
    torrent_set_text_encoding(t, encoding);
    ASSERT_EQ(torrent_parse_seed_memory(t, seed_bytes(seed), seed.size(), summary_entry, &summary), 0);
    // The count and total size are kept even though the entries went to the callback, so they do
    // not depend on the torrent's own file map.
    EXPECT_EQ(torrent_get_file_count(t), 2u);
    EXPECT_EQ(torrent_get_total_size(t), 15u);
    EXPECT_EQ(t->text_encoding, TORRENT_TEXT_UTF8);
    EXPECT_EQ(set_size(&t->files), 0u);  // kept by the manager, not in the map
    EXPECT_EQ(summary.paths, (std::vector<std::string>{"T/a/b/", "T/"}));
    EXPECT_EQ(summary.names, (std::vector<std::string>{"c.txt", "d"}));
    // The second file begins where the 10 bytes of the first one end, so offsets are also worked
    // out for entries that go to a callback.
    EXPECT_EQ(summary.files[1].offset, 10u);
    EXPECT_EQ(summary.files[1].size, 5u);

    // The engine's instance gives the same info hash.
    Torrent* engine = nullptr;
    ASSERT_EQ(load(seed, 2, &engine), 0);
    // The hash covers the raw info bytes, so it does not depend on who keeps the file entries or
    // on whether the piece hashes are stored.
    EXPECT_EQ(hex20(engine->info_hash), hex20(t->info_hash));
    // Destroyed before the slabs are counted: the blocks it used have to be back for the free
    // counts below to match. The module is shut down after that, because the counts read its
    // slabs.
    torrent_destroy(t);
    EXPECT_EQ(test_slab_free_count(manager.torrent_slab), 2u);
    for (Slab* slab : manager.node_slabs)
        EXPECT_EQ(test_slab_free_count(slab), 50u);
    torrent_module_uninit(&manager);
}

// Broken and unsafe seeds: each fails with its error and leaves nothing behind (the fixture
// checks the slabs; the sanitizer build checks the rest).
TEST_F(TorrentTest, BrokenSeeds)
{
    // One 20-byte hash, enough for the small files used here, so a case that does not touch
    // "pieces" or the size fails for its own reason.
    const std::string h20(20, 'h');
    // Builds a seed from a good info dictionary with some values replaced, some keys dropped and
    // unknown keys added. With both arguments empty the seed would be valid, so a case differs
    // from a good seed just in what it names.
    auto info_with = [&](Pairs replace, std::vector<std::string> drop = {}) {
        Pairs base = {{"length", bi(5)}, {"name", bs("ok")}, {"piece length", bi(16384)}, {"pieces", bs(h20)}};
        Pairs out;
        for (auto& [k, v] : base) {
            bool dropped = false;
            for (auto& d : drop)
                dropped = dropped || d == k;
            // Replacing works on the value in base, so the key keeps its place in the dictionary
            // and the order does not change.
            for (auto& [rk, rv] : replace)
                if (rk == k) {
                    v = rv;
                }
            if (!dropped)
                out.emplace_back(k, v);
        }
        // Keys that base does not have are added at the end, so "files" lands after "pieces", out
        // of key order. That is not what gets such a seed refused: InfoHashIsOverTheRawInfoBytes
        // loads one with unsorted keys.
        for (auto& [rk, rv] : replace) {
            bool present = false;
            for (auto& [k, v] : base)
                present = present || k == rk;
            if (!present)
                out.emplace_back(rk, rv);
        }
        return bd({{"info", bd(out)}});
    };
    // The default total of 3 matches the 3-byte entry most cases use, so the number of hashes is
    // right and the entry itself is what is being tested.
    auto multi = [&](std::vector<std::string> entries, uint64_t total = 3) {
        return multi_file_seed("T", entries, total);
    };
    auto path_seed = [&](std::vector<std::string> path) { return multi({file_entry(3, path)}); };
    // A good seed apart from an unused key holding 70 nested lists. The lists are properly closed,
    // so the depth is the one thing left to refuse, even in a value the parser has no use for.
    std::string deep = "d4:infod5:extra" + std::string(70, 'l') + std::string(70, 'e') +
                       "6:lengthi5e4:name2:ok12:piece lengthi16384e6:pieces20:" + h20 + "ee";
    // One such folder under "T/" gives 203 bytes and would fit; two give 2 + 201 + 201 = 404,
    // beyond the 255 allowed.
    std::string long_folder(200, 'f');

    // Some numbers at the limits: 2^32 is one more than a 32-bit piece length can hold. A length
    // of 16385 needs two hashes and has one. 36893488147419103232 is 2^65 and does not fit 64
    // bits, while 2^64-1 fits but does not match a single hash. Two files of 2^64-1 and 1 bytes
    // would wrap the total to 0. The NUL case gives its length of 4 explicitly, because a plain
    // literal would end at the zero byte and test ".." instead.
    struct Case {
        const char* what;
        std::string seed;
        // Most cases report an invalid seed. A negative length, an overlong folder path and a
        // repeated key come back with other codes, so a caller cannot test for one value alone.
        int32_t rc;
        // Mode 0 reads the plain path and ignores path.utf-8, so the case with ".." in path.utf-8
        // asks for mode 1.
        uint32_t mode = 0;
    } cases[] = {
        {"top level not a dictionary", bl({bs("x")}), BT_ERR_INVALID_SEED},
        {"not bencode", "hello world", BT_ERR_INVALID_SEED},
        {"no info", bd({{"announce", bs("x")}}), BT_ERR_INVALID_SEED},
        {"info not a dictionary", bd({{"info", bl({})}}), BT_ERR_INVALID_SEED},
        {"no name", info_with({}, {"name"}), BT_ERR_INVALID_SEED},
        {"name an integer", info_with({{"name", bi(5)}}), BT_ERR_INVALID_SEED},
        {"no piece length", info_with({}, {"piece length"}), BT_ERR_INVALID_SEED},
        {"piece length a string", info_with({{"piece length", bs("16384")}}), BT_ERR_INVALID_SEED},
        {"piece length 0", info_with({{"piece length", bi(0)}}), BT_ERR_INVALID_SEED},
        {"piece length 2^32", info_with({{"piece length", bi(4294967296)}}), BT_ERR_INVALID_SEED},
        {"no pieces", info_with({}, {"pieces"}), BT_ERR_INVALID_SEED},
        {"pieces an integer", info_with({{"pieces", bi(1)}}), BT_ERR_INVALID_SEED},
        {"pieces one byte short", info_with({{"pieces", bs(std::string(19, 'h'))}}), BT_ERR_INVALID_SEED},
        {"pieces one hash too many", info_with({{"pieces", bs(std::string(40, 'h'))}}), BT_ERR_INVALID_SEED},
        {"pieces short for the size", info_with({{"length", bi(16385)}}), BT_ERR_INVALID_SEED},
        {"length a string", info_with({{"length", bs("5")}}), BT_ERR_INVALID_SEED},
        {"negative length", info_with({{"length", bi(-5)}}), INVALID_ARGUMENT},
        {"length beyond 64 bits", info_with({{"length", "i36893488147419103232e"}}), BT_ERR_INVALID_SEED},
        {"length 2^64-1", info_with({{"length", "i18446744073709551615e"}}), BT_ERR_INVALID_SEED},
        {"neither length nor files", info_with({}, {"length"}), BT_ERR_INVALID_SEED},
        {"both length and files", info_with({{"files", bl({file_entry(5, {"x"})})}}), BT_ERR_INVALID_SEED},
        {"files a dictionary", info_with({{"files", bd({})}}, {"length"}), BT_ERR_INVALID_SEED},
        {"entry not a dictionary", multi({bs("x")}), BT_ERR_INVALID_SEED},
        {"entry without length", multi({bd({{"path", bl({bs("x")})}})}), BT_ERR_INVALID_SEED},
        {"entry without path", multi({bd({{"length", bi(3)}})}), BT_ERR_INVALID_SEED},
        {"entry length a string", multi({bd({{"length", bs("3")}, {"path", bl({bs("x")})}})}), BT_ERR_INVALID_SEED},
        {"entry negative length", multi({file_entry(-3, {"x"})}), INVALID_ARGUMENT},
        {"sizes overflowing 64 bits",
         multi({bd({{"length", "i18446744073709551615e"}, {"path", bl({bs("x")})}}), file_entry(1, {"y"})}),
         BT_ERR_INVALID_SEED},
        {"path a string", multi({bd({{"length", bi(3)}, {"path", bs("x")}})}), BT_ERR_INVALID_SEED},
        {"path empty", multi({bd({{"length", bi(3)}, {"path", bl({})}})}), BT_ERR_INVALID_SEED},
        {"path element an integer", multi({bd({{"length", bi(3)}, {"path", bl({bi(1)})}})}), BT_ERR_INVALID_SEED},
        {"path ..", path_seed({"..", "x"}), BT_ERR_INVALID_SEED},
        {"path ending in ..", path_seed({"a", ".."}), BT_ERR_INVALID_SEED},
        {"path .", path_seed({".", "x"}), BT_ERR_INVALID_SEED},
        {"path element empty", path_seed({"a", "", "x"}), BT_ERR_INVALID_SEED},
        {"absolute path element", path_seed({"/etc", "passwd"}), BT_ERR_INVALID_SEED},
        {"slash inside an element", path_seed({"a/../../x"}), BT_ERR_INVALID_SEED},
        {"backslash path", path_seed({"..\\..\\x"}), BT_ERR_INVALID_SEED},
        {"backslash inside an element", path_seed({"a\\b"}), BT_ERR_INVALID_SEED},
        {"drive letter", path_seed({"C:", "x"}), BT_ERR_INVALID_SEED},
        {"drive path", path_seed({"C:\\Windows\\x"}), BT_ERR_INVALID_SEED},
        {"NUL inside an element", path_seed({std::string("..\0x", 4)}), BT_ERR_INVALID_SEED},
        {"path.utf-8 with ..",
         bd({{"info", bd({{"files", bl({bd({{"length", bi(3)},
                                            {"path", bl({bs("x")})},
                                            {"path.utf-8", bl({bs(".."), bs("x")})}})})},
                          {"name", bs("T")},
                          {"piece length", bi(16384)},
                          {"pieces", bs(h20)}})}}),
         BT_ERR_INVALID_SEED, 1},
        {"title ..", info_with({{"name", bs("..")}}), BT_ERR_INVALID_SEED},
        {"title .", info_with({{"name", bs(".")}}), BT_ERR_INVALID_SEED},
        {"title empty", info_with({{"name", bs("")}}), BT_ERR_INVALID_SEED},
        {"title absolute", info_with({{"name", bs("/tmp")}}), BT_ERR_INVALID_SEED},
        {"title with a backslash", info_with({{"name", bs("..\\x")}}), BT_ERR_INVALID_SEED},
        {"title a drive", info_with({{"name", bs("D:")}}), BT_ERR_INVALID_SEED},
        {"folders longer than 255 bytes", path_seed({long_folder, long_folder, "x"}), BUFFER_OVERFLOW},
        {"repeated key", "d4:infod6:lengthi5e6:lengthi5e4:name2:ok12:piece lengthi16384e6:pieces20:" + h20 + "ee",
         MAP_DUPLICATE_KEY},
        {"deep nesting inside info", deep, BT_ERR_INVALID_SEED},
        {"deep nesting in files", multi({std::string(100000, 'l')}), BT_ERR_INVALID_SEED},
        {"string longer than the seed", "d4:infod4:name99999:oke", BT_ERR_INVALID_SEED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(load(c.seed, c.mode), c.rc) << c.what;

    // Every truncation of a good seed fails cleanly.
    std::string good = multi({file_entry(1, {"a", "b"}), file_entry(2, {"c"})});
    // The whole seed has to load first; otherwise the truncated ones could fail for a reason that
    // has nothing to do with the cut.
    ASSERT_EQ(load(good, 0), 0);
    // Runs from a single byte up to a seed that lacks nothing but its final 'e', so the data ends
    // inside keys, numbers, strings and between values.
    for (size_t cut = 1; cut < good.size(); ++cut)
        EXPECT_EQ(load(good.substr(0, cut), 0), BT_ERR_INVALID_SEED) << cut;
}

TEST_F(TorrentTest, NamesSafeInTheirEncoding)
{
    // The same bytes can be safe or not depending on the encoding, because in GBK and Big5 a lead
    // byte takes the next byte with it if that is a possible trail byte. 0x5C is one, so it
    // belongs to the character; '/' (0x2F) and ':' (0x3A) lie below 0x40 and stand for themselves.
    // A lone lead byte at the end is accepted, and so is "...", since just "." and ".." are
    // special.
    struct Case {
        std::string text;
        uint32_t encoding;
        bool safe;
    } cases[] = {
        {"a.txt", TORRENT_TEXT_UTF8, true},
        {"...", TORRENT_TEXT_UTF8, true},
        {"..", TORRENT_TEXT_GBK, false},
        {"\xB3\x5C", TORRENT_TEXT_BIG5, true},   // a Big5 character ending in 0x5C
        {"\x81\x5C", TORRENT_TEXT_GBK, true},    // a GBK one
        {"\xB3\x5C", TORRENT_TEXT_UTF8, false},   // in UTF-8 the 0x5C is a backslash
        {"\xB3/", TORRENT_TEXT_GBK, false},       // '/' never hides in a character
        {"\xB3:", TORRENT_TEXT_BIG5, false},
        {"a\\", TORRENT_TEXT_GBK, false},
        {"\xB3", TORRENT_TEXT_GBK, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(torrent_name_is_safe(c.text.data(), c.text.size(), c.encoding), c.safe) << c.text;
}

TEST_F(TorrentTest, CharactersTheFileNameCheckRefusesBecomeUnderscores)
{
    // In the title and in every path element; a GBK or Big5 character whose trail byte is '|'
    // or '\' stays whole, and in UTF-8 the same bytes are characters of their own.
    const std::string gbk_bar = "\x81\x7C";
    // These characters are replaced, not refused as '/' or '\' would be. Each offending byte
    // becomes one underscore, so lengths stay the same: the quotes and the bar in the second
    // element give "_q__", and the tab, 0x1B and 0x7F in the other file give "tab_here__".
    std::string seed = multi_file_seed("What?<now>", {file_entry(3, {"a*b", "\"q\"|" + gbk_bar + ".txt"}),
                                                      file_entry(2, {"tab\there\x1B\x7F"})},
                                       5, 16384, {{"encoding", bs("GBK")}});
    Torrent* t = nullptr;
    ASSERT_EQ(load(seed, 0, &t), 0);
    EXPECT_STREQ(torrent_get_title(t), "What__now_");
    EXPECT_EQ(files_of(t), (std::vector<FileRow>{{"What__now_/a_b/", "_q__" + gbk_bar + ".txt", 0, 3},
                                                 {"What__now_/", "tab_here__", 3, 2}}));
    // In GBK these two bytes would be one character. In UTF-8 0x7C is not a continuation byte, so
    // it is a '|' of its own and is replaced, while C3 is left alone.
    std::string utf8 = "\xC3\x7C";
    torrent_name_sanitize(utf8.data(), utf8.size(), TORRENT_TEXT_UTF8);
    EXPECT_EQ(utf8, "\xC3_");
}

TEST_F(TorrentTest, FileEntriesOutsideTheFilesListAreNotSubFiles)
{
    // A dictionary with "length" elsewhere (here in the top level) is an ordinary value.
    std::string seed = multi_file_seed("T", {file_entry(3, {"x"})}, 3, 16384,
                                       {{"extra", bl({bd({{"length", bi(9)}, {"path", bl({bs("y")})}})})}});
    Torrent* t = nullptr;
    ASSERT_EQ(load(seed, 0, &t), 0);
    // Had the entry under "extra" been taken as a sub-file, there would be a second row "y" of 9
    // bytes. The title pass does count its "length" key, so that count can be higher than the
    // number of sub-files.
    EXPECT_EQ(files_of(t), (std::vector<FileRow>{{"T/", "x", 0, 3}}));
}

}  // namespace

// The engine's instance takes its mode and window from the engine settings and writes a new
// mode back; the manager's instance ignores them.
TEST_F(PoolsTest, EngineInstanceReadsAndWritesItsSettings)
{
    // The presets are put in before settings_init(), and the parser is set up after it, so that
    // the engine instance finds 3 and 64 when it reads its settings.
    EXPECT_EQ(settings_preset_int("bt.encoding_switch_mode", 3), 0);
    EXPECT_EQ(settings_preset_int("bt.seed_read_max_len", 64), 0);
    ASSERT_EQ(settings_init(), 0);

    TorrentParser engine{};
    ASSERT_EQ(torrent_module_init(&engine, &TORRENT_PARSER_ENGINE), 0);
    EXPECT_EQ(engine.mode, 3u);
    EXPECT_EQ(engine.window_size, 64u);
    ASSERT_EQ(torrent_set_encoding_mode(&engine, 2), 0);
    // Starts at -1, a value this test never stores, so a read that left the variable alone would
    // be noticed.
    int32_t stored = -1;
    ASSERT_EQ(settings_get_int("bt.encoding_switch_mode", &stored), 0);
    EXPECT_EQ(stored, 2);

    TorrentParser manager{};
    ASSERT_EQ(torrent_module_init(&manager, &TORRENT_PARSER_MANAGER), 0);
    // By now the settings hold mode 2 and window 64, so the default values show that this instance
    // did not read them.
    EXPECT_EQ(manager.mode, TORRENT_DEFAULT_MODE);
    EXPECT_EQ(manager.window_size, TORRENT_DEFAULT_WINDOW);

    // Torn down in reverse order: the parsers go before the settings that the engine instance
    // works with. The presets are cleared last so they do not carry over into another test.
    torrent_module_uninit(&manager);
    torrent_module_uninit(&engine);
    settings_uninit();
    settings_preset_clear();
}
