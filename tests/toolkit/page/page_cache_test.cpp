// The page cache: names against md5sum, picture extensions, paths that never leave the cache
// folders, and freshness at the edge of a day on the steered wall clock.
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/toolkit/support/programs.h"

#include "toolkit/page/page_cache.h"

#include "platform/sim_device.h"

#include "base/device/date_time.h"
#include "base/file/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

class PageCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((tree.program + "/resource").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tree.program + "/cache").c_str(), 0700), 0);
        ASSERT_EQ(vz_init_app_dirs(), 0);
    }
    void TearDown() override
    {
        vz_uninit_app_dirs();
        sim_clock_reset();
    }
    std::string linux_cache() const { return tree.program + "/cache/"; }

    DeviceTree tree;
};

std::string md5sum_upper(const std::string& file)
{
    std::string out;
    EXPECT_TRUE(run_program({"md5sum", file}, &out));
    std::string hex = out.substr(0, 32);
    for (char& c : hex)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

TEST_F(PageCache, NamesAreTheUpperCaseMd5OfTheAddress)
{
    const std::string urls[] = {
        "http://127.0.0.1/wap_index?sr=240x320&x=1",
        "http://portal.example/a/b/../c.xml",
        "",
        std::string(511, 'u'),
        "http://h/\xe4\xb8\xad\xe6\x96\x87?q=%20",
    };
    for (const std::string& url : urls) {
        ASSERT_TRUE(write_linux_file(tree.top + "/url", url));
        char hash[PAGE_CACHE_HASH_CHARS + 1];
        page_cache_hash(url.data(), url.size(), hash);
        EXPECT_EQ(hash, md5sum_upper(tree.top + "/url")) << url;
        // The same address always gives the same name.
        char again[PAGE_CACHE_HASH_CHARS + 1];
        page_cache_hash(url.data(), url.size(), again);
        EXPECT_STREQ(hash, again);
    }
}

TEST(PageCacheNames, PictureExtensionsComeFromAFixedListFoundAnywhereIgnoringCase)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/pic.PNG?size=2", ".png"},
        {"http://h/a.jpg?also=b.png", ".png"},  // the list's order decides, not the position
        {"http://h/a.JpG", ".jpg"},
        {"http://h/a.bmp", ".bmp"},
        {"http://h/a.gif.jpeg", ".gif"},  // ".jpeg" is not ".jpg"
        {"http://h/a.Gif", ".gif"},
        {"http://h/a.xxx", ".XXX"},
        {"http://h.png.example/img", ".png"},
        {"http://h/picture", ""},
        {"http://h/a.pn", ""},
    };
    for (auto [url, extension] : cases)
        EXPECT_STREQ(page_image_extension(url, std::strlen(url)), extension) << url;
}

TEST_F(PageCache, PathsLieInTheCacheFoldersWhateverTheAddress)
{
    const char* url = "http://h/../../etc/passwd\\x.png";
    char path[VZ_PATH_SIZE];
    char name[PAGE_CACHE_NAME];
    char hash[PAGE_CACHE_HASH_CHARS + 1];
    page_cache_hash(url, std::strlen(url), hash);
    ASSERT_TRUE(page_cached_image_path(url, std::strlen(url), path, name));
    EXPECT_EQ(std::string(path), "\\Program Files\\korvane\\cache\\page\\image\\" + std::string(hash) + ".png");
    EXPECT_EQ(std::string(name), std::string(hash) + ".png");
    ASSERT_TRUE(page_cached_page_path(url, std::strlen(url), path, name));
    EXPECT_EQ(std::string(path), "\\Program Files\\korvane\\cache\\page\\" + std::string(hash) + ".xml");
    ASSERT_TRUE(page_cache_folder(path));
    EXPECT_STREQ(path, "\\Program Files\\korvane\\cache\\page\\");
    ASSERT_TRUE(page_image_folder(path));
    EXPECT_STREQ(path, "\\Program Files\\korvane\\cache\\page\\image\\");
    // Without the program's folders there is no cache.
    vz_uninit_app_dirs();
    EXPECT_FALSE(page_cached_page_path(url, std::strlen(url), path, nullptr));
    EXPECT_FALSE(page_cache_folder(path));
}

// Sets the file's last-write time to `seconds` since 1970.
void set_mtime(const std::string& path, int64_t seconds)
{
    timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What check answers while the steered wall clock reads `second` (seconds since 1970): the clock is
// set to the middle of that second and the answer taken only when the clock read the same second
// before and after it.
bool at_second(int64_t second, const std::function<bool()>& check)
{
    for (;;) {
        sim_clock_set_wall_offset(0);
        sim_clock_set_wall_offset(second * 1000 + 500 - sim_clock_wall_ms());
        uint32_t before = 0;
        uint32_t after = 0;
        EXPECT_EQ(vz_get_time(&before), 0);
        bool answer = check();
        EXPECT_EQ(vz_get_time(&after), 0);
        if (before == uint32_t(second) && after == uint32_t(second))
            return answer;
    }
}

// An installed program's resources are not the user's to write: with the cache folder mounted
// apart (as the program mounts the user's cache folder), the cache goes there and the resource
// folder, read only, stays as it was.
TEST_F(PageCache, TheCacheLiesInTheCacheFolderNeverInTheResources)
{
    const std::string resources = tree.top + "/installed-resources";
    const std::string cache = tree.top + "/user-cache";
    ASSERT_EQ(mkdir(resources.c_str(), 0555), 0);
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    sim_resource_folder_set(resources.c_str());
    sim_cache_folder_set(cache.c_str());
    const char* url = "http://127.0.0.1/page.xml";
    char path[VZ_PATH_SIZE];
    char name[PAGE_CACHE_NAME];
    ASSERT_TRUE(page_image_folder(path));
    EXPECT_TRUE(page_cache_ensure(path));
    ASSERT_TRUE(page_cached_page_path(url, std::strlen(url), path, name));
    ASSERT_EQ(vz_replace_file(path, "<minihtml/>", 11), 0);
    EXPECT_TRUE(linux_exists(cache + "/page/" + name));
    EXPECT_TRUE(linux_exists(cache + "/page/image"));
    std::string listed = "?";
    EXPECT_TRUE(run_program({"ls", "-A", resources}, &listed));
    EXPECT_EQ(listed, "");
    sim_resource_folder_set(nullptr);
    sim_cache_folder_set(nullptr);
}

TEST_F(PageCache, AFileIsFreshForADayOnTheSteeredClock)
{
    const char* url = "http://127.0.0.1/page.xml";
    char path[VZ_PATH_SIZE];
    char name[PAGE_CACHE_NAME];
    ASSERT_TRUE(page_cache_folder(path));
    ASSERT_TRUE(page_cache_ensure(path));
    ASSERT_TRUE(page_cached_page_path(url, std::strlen(url), path, name));
    std::string linux_path = linux_cache() + "page/" + name;
    ASSERT_TRUE(write_linux_file(linux_path, "<minihtml/>"));
    int64_t written = sim_clock_wall_ms() / 1000 - 10;
    set_mtime(linux_path, written);
    struct Age {
        int64_t seconds;
        bool fresh;
    };
    for (Age age : {Age{0, true}, Age{86399, true}, Age{86400, false}, Age{90000, false}, Age{-5, false}}) {
        SCOPED_TRACE(age.seconds);
        EXPECT_EQ(at_second(written + age.seconds, [&] { return page_cache_is_fresh(path); }), age.fresh);
    }
    sim_clock_set_wall_offset(0);
    // A stale file is deleted when it is taken; a fresh one is kept.
    EXPECT_TRUE(page_cache_take_fresh(path));
    EXPECT_TRUE(linux_exists(linux_path));
    sim_clock_set_wall_offset(int64_t(86400 + 20) * 1000);
    EXPECT_FALSE(page_cache_take_fresh(path));
    EXPECT_FALSE(linux_exists(linux_path));
    EXPECT_FALSE(page_cache_take_fresh(path));
}

// The cache stays within its total: pages and pictures together, oldest written first out,
// never the file just stored (even when it is the oldest), nor a download's part file.
TEST_F(PageCache, TrimmingDeletesTheOldestFilesUntilTheTotalFits)
{
    char folder[VZ_PATH_SIZE];
    ASSERT_TRUE(page_image_folder(folder));
    ASSERT_TRUE(page_cache_ensure(folder));
    const std::string top = linux_cache() + "page/";
    struct File {
        const char* name;
        size_t size;
        time_t written;
        bool stays;
    } const files[] = {
        {"kept.xml", 300, 100, true},  // the oldest, but just stored
        {"old.xml", 300, 200, false},
        {"image/old.png", 300, 300, false},
        {"new.xml", 300, 500, true},
        {"image/new.png", 300, 400, true},
        {"new.xml.7.part", 5000, 50, true},
    };
    for (const File& f : files) {
        std::string path = top + f.name;
        ASSERT_TRUE(write_linux_file(path, std::string(f.size, 'x')));
        timespec times[2] = {{f.written, 0}, {f.written, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    std::string keep = std::string(vz_get_cache_dir()) + "page\\kept.xml";
    page_cache_trim(900, keep.c_str());
    for (const File& f : files)
        EXPECT_EQ(linux_exists(top + f.name), f.stays) << f.name;
    // Within the total: nothing goes.
    page_cache_trim(900, nullptr);
    for (const File& f : files)
        EXPECT_EQ(linux_exists(top + f.name), f.stays) << f.name;
}

TEST_F(PageCache, ClearingDeletesTheWholeCacheFolder)
{
    EXPECT_EQ(page_cache_clear(), 0);  // nothing to delete
    char folder[VZ_PATH_SIZE];
    ASSERT_TRUE(page_image_folder(folder));
    ASSERT_TRUE(page_cache_ensure(folder));
    ASSERT_TRUE(write_linux_file(linux_cache() + "page/image/a.png", "x"));
    ASSERT_TRUE(write_linux_file(linux_cache() + "page/b.xml", "y"));
    ASSERT_TRUE(write_linux_file(linux_cache() + "keep.xml", "z"));
    EXPECT_EQ(page_cache_clear(), 0);
    EXPECT_FALSE(linux_exists(linux_cache() + "page"));
    EXPECT_TRUE(linux_exists(linux_cache() + "keep.xml"));
}

}  // namespace
