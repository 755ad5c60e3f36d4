// The tree store's layout: byte-exact records decoded by an independent Python reader, the
// worked sizes, what a flush writes in place and what it appends, and a bad head set aside.
#include "manager/store/tree_store.h"

#include "manager/manager_status.h"
#include "manager/tree/task_tree.h"
#include "manager/tree/tree_handlers.h"
#include "tests/manager/store/support/file_faults.h"
#include "tests/manager/store/support/store_reader.h"
#include "tests/manager/tree/support/tree_fixture.h"
#include "tests/manager/tree/support/tree_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <unistd.h>

namespace {

const char* const kPath = kTreeTestPath;

class TreeStoreFile : public TreeTest {
protected:
    std::string reader()
    {
        return run_store_reader("tree_store_reader.py", file);
    }
};

TEST_F(TreeStoreFile, AFreshStoreIs13BytesAndTheRootRecord44)
{
    ASSERT_EQ(tree_store_init(kPath), 0);
    ASSERT_EQ(tree_store_open(), 0);
    EXPECT_EQ(bytes(), std::string("\0\0\1\0\x0D\0\0\0\0\0\0\0\0", 13)) << "its end word 13";
    uint32_t counter = 99;
    ASSERT_EQ(tree_store_read_next_id(&counter), 0);
    EXPECT_EQ(counter, 0u);
    tree_store_uninit();

    // The tree's load gives the root its record, the first one, at 12: 44 bytes, 16 covered.
    start();
    EXPECT_EQ(task_tree_counter(), 1u) << "a counter of 0 is read as 1";
    std::string b = bytes();
    ASSERT_EQ(b.size(), 56u);
    EXPECT_EQ(b.substr(12, 12),
              std::string("\1\0", 2) + b.substr(14, 2) + std::string("\x10\0\0\0\1\0\0\0", 8));

    // A child with 4 bytes of data: 48 bytes, 24 covered; the root's links follow at the flush.
    EXPECT_EQ(tree_create(1, std::string("\x0a\x0b\x0c\x0d", 4)), 2u);
    EXPECT_EQ(bytes().size(), 104u);
    ASSERT_EQ(task_tree_flush(), 0);
    EXPECT_EQ(
        reader(),
        "header head=0 end=104 size=104 version=1 counter=2\n"
        "record at=12 live=1 crc=ok covered=24/24 size=44 id=1 parent=0 prev=0 next=0 first=2 "
        "last=2 count=1 data= name=\n"
        "record at=56 live=1 crc=ok covered=24/24 size=48 id=2 parent=1 prev=0 next=0 first=0 "
        "last=0 count=0 data=0a0b0c0d name=\n");
}

// A store written here, decoded field by field in Python: links of every kind, data, names,
// in-place rewrites (their CRC and covered count kept true), a node moved to a new record by a
// longer name, and a deleted node.
TEST_F(TreeStoreFile, AStoreWrittenHereDecodesFieldByFieldInPython)
{
    start();
    uint32_t music = tree_create(1, std::string("\x01\0\0\0", 4), "Music");  // 2
    uint32_t video = tree_create(1, "", "Video");                            // 3
    uint32_t song = tree_create(music, std::string("\x11\x22", 2));          // 4
    uint32_t other = tree_create(music, std::string("\x33\x44", 2));         // 5
    uint32_t gone = tree_create(video);                                      // 6
    ASSERT_EQ(task_tree_flush(), 0);
    ASSERT_EQ(tree_handle_move_node(other, 1), 0);
    ASSERT_EQ(tree_handle_set_node_data(song, "\x55\x66", 2), 0);
    ASSERT_EQ(tree_handle_set_node_name(video, "Videos", 6), 0);
    ASSERT_EQ(tree_handle_delete_node(gone), 0);
    ASSERT_EQ(task_tree_flush(), 0);
    EXPECT_EQ(tree_text(), "1(2:Music=01000000(5=3344 4=5566) 3:Videos)");
    EXPECT_EQ(reader(), "header head=0 end=436 size=436 version=1 counter=6\n"
                        "record at=12 live=1 crc=ok covered=24/24 size=44 id=1 parent=0 prev=0 "
                        "next=0 first=2 last=3 count=2 "
                        "data= name=\n"
                        "record at=56 live=0 crc=ok covered=24/24 size=48 id=2 parent=1 prev=0 "
                        "next=0 first=0 last=0 count=0 "
                        "data=01000000 name=\n"
                        "record at=104 live=0 crc=ok covered=24/24 size=44 id=3 parent=1 prev=2 "
                        "next=0 first=0 last=0 count=0 "
                        "data= name=\n"
                        "record at=148 live=1 crc=ok covered=26/26 size=46 id=4 parent=2 prev=5 "
                        "next=0 first=0 last=0 count=0 "
                        "data=5566 name=\n"
                        "record at=194 live=1 crc=ok covered=26/26 size=46 id=5 parent=2 prev=0 "
                        "next=4 first=0 last=0 count=0 "
                        "data=3344 name=\n"
                        "record at=240 live=0 crc=ok covered=20/20 size=44 id=6 parent=3 prev=0 "
                        "next=0 first=0 last=0 count=0 "
                        "data= name=\n"
                        "record at=284 live=1 crc=ok covered=41/41 size=53 id=2 parent=1 prev=0 "
                        "next=3 first=5 last=4 count=2 "
                        "data=01000000 name=Music\n"
                        "record at=337 live=0 crc=ok covered=37/37 size=49 id=3 parent=1 prev=2 "
                        "next=0 first=6 last=6 count=1 "
                        "data= name=Video\n"
                        "record at=386 live=1 crc=ok covered=30/30 size=50 id=3 parent=1 prev=2 "
                        "next=0 first=0 last=0 count=0 "
                        "data= name=Videos\n");
}

// Data and names of the same length are rewritten in place at the flush (one write, the CRC and
// the bytes); another length gives a new record at the end and marks the old one deleted.
TEST_F(TreeStoreFile, SameLengthRewritesInPlaceAnotherLengthAppends)
{
    struct Case {
        const char* what;
        bool name;
        std::string value;
        bool appends;
    } cases[] = {
        {"name of the same length", true, "Audio", false},
        {"longer name", true, "Podcasts", true},
        {"data of the same length", false, std::string("\x09\x08\x07\x06", 4), false},
        {"shorter data", false, "\x09", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        task_tree_uninit();
        unlink(file.c_str());
        start();
        uint32_t id = tree_create(1, std::string("\x01\x02\x03\x04", 4), "Music");
        tree_create(1, "", "Video");
        ASSERT_EQ(task_tree_flush(), 0);
        uint32_t at = task_tree_find(id)->record_offset;
        const std::string before = bytes();
        int32_t rc = c.name ? tree_handle_set_node_name(id, c.value.data(),
                                                        static_cast<uint32_t>(c.value.size()))
                            : tree_handle_set_node_data(id, c.value.data(),
                                                        static_cast<uint32_t>(c.value.size()));
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(bytes(), before) << "nothing is written before the flush";
        FileFaults probe;
        {
            ScopedFileFaults on(&probe);
            ASSERT_EQ(task_tree_flush(), 0);
        }
        std::string after = bytes();
        // The bytes that changed in the old part of the file, past the head's end word.
        std::string changed;
        for (size_t i = 8; i < before.size(); ++i)
            if (before[i] != after[i])
                changed += std::to_string(i - at) + ",";
        if (c.appends) {
            size_t size = 44 + (c.name ? 4 + c.value.size() : c.value.size() + 5);
            EXPECT_EQ(after.size(), before.size() + size);
            EXPECT_EQ(changed, "0,") << "the old record's live word";
            EXPECT_EQ(task_tree_find(id)->record_offset, before.size());
            EXPECT_EQ(probe.log, "pppp") << "two-phase append, the end word, then the mark";
            EXPECT_EQ(after.substr(4, 4), std::string({static_cast<char>(after.size()), static_cast<char>(after.size() >> 8), 0, 0}));
        } else {
            size_t first = c.name ? 48 : 44;
            EXPECT_EQ(after.size(), before.size());
            EXPECT_EQ(probe.log, "p");
            EXPECT_EQ(after.substr(at + first, c.value.size()), c.value);
            for (size_t i = 0; i < before.size(); ++i)
                if (before[i] != after[i]) {
                    EXPECT_TRUE(i == at + 2 || i == at + 3 ||
                                (i >= at + first && i < at + first + c.value.size()))
                        << "byte " << i - at << " of the record";
                }
        }
        task_tree_uninit();
        start();
        EXPECT_EQ(tree_text(),
                  c.name ? "1(2:" + c.value + "=01020304 3:Video)"
                         : "1(2:Music=" + std::string(c.value.size() == 4 ? "09080706" : "09") +
                               " 3:Video)");
    }
}

// A store whose version word is 0, with no ".bak" beside it, is set aside as ".old" and a fresh
// 13-byte store takes its place.
TEST_F(TreeStoreFile, ABadVersionWordIsSetAsideAsOld)
{
    const std::string bad("\0\0\0\0\0\0\0\0\x07\0\0\0\0", 13);
    ASSERT_TRUE(write_linux_file(file, bad));
    start();
    EXPECT_EQ(read_linux_file(file + ".old"), bad);
    EXPECT_EQ(bytes().substr(0, 13), std::string("\0\0\1\0\x38\0\0\0\0\0\0\0\1", 13))
        << "fresh, then the root's record (the end word 56: the head and the root's 44 bytes)";
    EXPECT_EQ(task_tree_counter(), 1u);
    EXPECT_EQ(tree_text(), "1");
}

}  // namespace
