/*
 * Gives each test its own pools and parser and takes seeds through the title pass and the full
 * pass. Both loaders hand run_passes two lambdas that differ in where the bytes come from, so the
 * order of calls and the error returns are kept in one place. The fixture owns the torrent, which
 * is destroyed before the next load and in TearDown.
 */
#include "tests/engine/bt/support/parser_fixture.h"

#include "tests/engine/bt/support/seed_build.h"

void ParserTest::SetUp()
{
    PoolsTest::SetUp();
    ASSERT_EQ(torrent_module_init(&parser, &TORRENT_PARSER_ENGINE), 0);
}

void ParserTest::TearDown()
{
    // The torrent has to go before the slabs are counted, or its own objects would be missing from
    // them.
    torrent_destroy(torrent);
    torrent = nullptr;
    EXPECT_EQ(test_slab_free_count(parser.torrent_slab), 2u);
    EXPECT_EQ(test_slab_free_count(parser.file_slab), 1u);
    for (Slab* slab : parser.node_slabs)
        EXPECT_EQ(test_slab_free_count(slab), 50u);
    torrent_module_uninit(&parser);
    PoolsTest::TearDown();
}

int32_t ParserTest::run_passes(uint32_t mode, Set* selected, const TitlePass& title_pass, const FullPass& full_pass)
{
    torrent_destroy(torrent);
    // Cleared at once, so a title pass that fails leaves null here and not a destroyed torrent.
    torrent = nullptr;
    length_keys = 0;
    uint32_t encoding = 0;
    char title[TORRENT_TITLE_SIZE] = {};
    uint32_t title_length = sizeof title;
    int32_t rc = title_pass(&encoding, title, &title_length);
    if (rc != 0)
        return rc;
    rc = torrent_create(&parser, &torrent, mode, selected);
    if (rc != 0)
        return rc;
    torrent_set_title(torrent, title, title_length);
    torrent_set_text_encoding(torrent, encoding);
    return full_pass(torrent);
}

int32_t ParserTest::load(const std::string& seed, uint32_t mode, Torrent** out, Set* selected)
{
    int32_t rc = run_passes(
        mode, selected,
        [&](uint32_t* encoding, char* title, uint32_t* title_length) {
            return torrent_read_title_memory(&parser, seed_bytes(seed), seed.size(), mode, encoding, &length_keys,
                                             title, title_length);
        },
        [&](Torrent* t) { return torrent_load_seed_memory(t, seed_bytes(seed), seed.size()); });
    // Set on errors too; after a failed title pass it is null.
    if (out != nullptr)
        *out = torrent;
    return rc;
}

int32_t ParserTest::load_path(const std::string& phone_path, uint32_t mode)
{
    return run_passes(
        mode, nullptr,
        [&](uint32_t* encoding, char* title, uint32_t* title_length) {
            return torrent_read_title(&parser, phone_path.c_str(), mode, encoding, &length_keys, title, title_length);
        },
        [&](Torrent* t) { return torrent_load_seed(t, phone_path.c_str()); });
}
