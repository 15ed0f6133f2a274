// cmake/embed_files.cmake: every file of a folder compiled in byte for byte,
// with its content type, and only those.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "monitor/status_page/http/status_assets.h"

namespace monitor {
namespace {

// Looks up files of a sample folder through find_asset and compares each with the same file read
// from disk in binary mode, so that no byte is translated on the way; names that must not be found
// have to give a null pointer.
std::string file_bytes(const std::string& path) {
    std::ifstream in(std::string(EMBED_SAMPLE) + "/" + path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StatusPageEmbed, EveryFileByteForByteWithItsType) {
    const std::pair<const char*, const char*> cases[] = {
        {"bytes.bin", "application/octet-stream"},
        {"empty.txt", "text/plain; charset=utf-8"},
        {"line.css", "text/css; charset=utf-8"},
        {"sub/page.HTML", "text/html; charset=utf-8"},
    };
    for (const auto& [path, type] : cases) {
        const Asset* asset = find_asset(path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(asset->path, path);
        EXPECT_EQ(asset->content_type, type) << path;
        EXPECT_EQ(asset->bytes, file_bytes(path)) << path;
    }
    // A length taken at the first NUL would come out shorter than 300.
    EXPECT_EQ(find_asset("bytes.bin")->bytes.size(), 300U) << "NUL bytes are kept";
}

TEST(StatusPageEmbed, LeavesOutNotesHiddenFilesAndWhatIsNotThere) {
    // The page is listed above as sub/page.HTML, so a bare file name, a folder name or a leading
    // slash must not match.
    for (const char* path : {"README.md", ".hidden", "page.HTML", "sub", "", "/line.css"})
        EXPECT_EQ(find_asset(path), nullptr) << path;
}

}  // namespace
}  // namespace monitor
