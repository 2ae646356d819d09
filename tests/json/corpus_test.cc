// Replays the fuzz targets' kept corpora with the same checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/json_checks.h"
#include "json/json_path_driver.h"

namespace {

// Corpora are looked up at TIDE_TEST_DATA/../fuzz/corpus/<target>. Without the variable, or with
// an unreadable directory, the list is empty and the ASSERT_FALSE in each test fails.
std::vector<std::filesystem::path> Corpus(const char *target) {
    const char *data = std::getenv("TIDE_TEST_DATA");
    std::vector<std::filesystem::path> files;
    if (!data) return files;
    std::filesystem::path dir = std::filesystem::path(data) / ".." / "fuzz" / "corpus" / target;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

// Reads the whole file in binary mode, so NUL bytes and CR LF pairs reach the checks unchanged.
// The parse test, through c_str, sees only the text before the first NUL.
std::string Read(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonCorpus, ParseCorpusRoundTrips) {
    auto files = Corpus("fuzz_json_parse");
    ASSERT_FALSE(files.empty());
    for (const auto &file : files)
        EXPECT_TRUE(json_checks::RoundTripHolds(Read(file).c_str())) << file;
}

TEST(JsonCorpus, PathCorpusKeepsTheDocumentSound) {
    auto files = Corpus("fuzz_json_path");
    ASSERT_FALSE(files.empty());
    for (const auto &file : files) {
        std::string bytes = Read(file);
        // Unlike the parse test, the path driver gets the raw bytes with their full length.
        EXPECT_TRUE(
            json_checks::DrivePaths(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()))
            << file;
    }
}

}  // namespace
