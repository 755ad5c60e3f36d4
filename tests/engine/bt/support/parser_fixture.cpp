#include "tests/engine/bt/support/parser_fixture.h"

#include "tests/engine/bt/support/seed_build.h"

void ParserTest::SetUp()
{
    PoolsTest::SetUp();
    ASSERT_EQ(torrent_module_init(&parser, &TORRENT_PARSER_ENGINE), 0);
}

void ParserTest::TearDown()
{
    torrent_destroy(torrent);
    torrent = nullptr;
    EXPECT_EQ(test_slab_free_count(parser.torrent_slab), 2u);
    EXPECT_EQ(test_slab_free_count(parser.file_slab), 1u);
    for (Slab* slab : parser.node_slabs)
        EXPECT_EQ(test_slab_free_count(slab), 50u);
    torrent_module_uninit(&parser);
    PoolsTest::TearDown();
}

int32_t ParserTest::load(const std::string& seed, uint32_t mode, Torrent** out, Set* selected)
{
    torrent_destroy(torrent);
    torrent = nullptr;
    if (out != nullptr)
        *out = nullptr;
    uint32_t encoding = 0;
    uint32_t lengths = 0;
    char title[TORRENT_TITLE_SIZE] = {};
    uint32_t title_length = sizeof title;
    int32_t rc = torrent_read_title_memory(&parser, seed_bytes(seed), seed.size(), mode, &encoding, &lengths, title,
                                           &title_length);
    if (rc != 0)
        return rc;
    rc = torrent_create(&parser, &torrent, mode, selected);
    if (rc != 0)
        return rc;
    torrent_set_title(torrent, title, title_length);
    torrent_set_text_encoding(torrent, encoding);
    rc = torrent_load_seed_memory(torrent, seed_bytes(seed), seed.size());
    if (out != nullptr)
        *out = torrent;
    return rc;
}
