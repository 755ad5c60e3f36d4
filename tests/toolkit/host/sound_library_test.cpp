// The sound library loaded at its first use: a file that is not there and a library without the
// mixer's calls (zlib) leave no library and say why; the real one loads with every call bound,
// and once loaded it stays.
#include "toolkit/host/sound_library.h"

#include <gtest/gtest.h>

#include <string>

TEST(SoundLibrary, MissingOrWrongLibraryIsRefusedWithItsCauseThenTheRealOneLoads)
{
    struct Case {
        const char* file;
        const char* cause;  // a part of host_sound_failure's words
    } const cases[] = {
        {"libkorvane-no-such-mixer.so.0", "libkorvane-no-such-mixer.so.0"},
        {"libz.so.1", "it has no Mix_OpenAudio"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host_sound_use_file(c.file)) << "the library was loaded before the test";
        EXPECT_STREQ(host_sound_failure(), "") << c.file;
        EXPECT_EQ(host_sound_library(), nullptr) << c.file;
        EXPECT_NE(std::string(host_sound_failure()).find(c.cause), std::string::npos)
            << c.file << ": " << host_sound_failure();
        // Tried once: asked again, the same answer without a second try.
        EXPECT_EQ(host_sound_library(), nullptr) << c.file;
    }

    ASSERT_TRUE(host_sound_use_file(nullptr));
    const SoundLibrary* mix = host_sound_library();
    ASSERT_NE(mix, nullptr) << host_sound_failure();
    EXPECT_STREQ(host_sound_failure(), "");
    // Every slot is bound: the table is a run of function pointers.
    static_assert(sizeof(SoundLibrary) % sizeof(void*) == 0);
    const auto* slots = reinterpret_cast<void* const*>(mix);
    for (size_t i = 0; i < sizeof(SoundLibrary) / sizeof(void*); ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    // Without a device the mixer answers through the bound calls.
    EXPECT_EQ(mix->playing(-1), 0);
    // Loaded, it stays: another file is not taken.
    EXPECT_FALSE(host_sound_use_file("libkorvane-no-such-mixer.so.0"));
    EXPECT_EQ(host_sound_library(), mix);
}
