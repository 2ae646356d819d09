// Replays the fuzz targets' kept corpora with the same checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http/http_checks.h"
#include "http/signature_checks.h"

namespace {

// Reads every regular file in the target's corpus directory whole and in binary, one string per
// file, so embedded zero bytes stay intact.
std::vector<std::string> Corpus(const char *target) {
    std::vector<std::string> inputs;
    const char *data = std::getenv("TIDE_TEST_DATA");
    // Without TIDE_TEST_DATA no inputs are returned, and each test's ASSERT_FALSE turns that into
    // a failure instead of a silent pass.
    if (!data) return inputs;
    // The corpora are looked up beside the test data directory, as <data>/../fuzz/corpus/<target>.
    std::filesystem::path dir = std::filesystem::path(data) / ".." / "fuzz" / "corpus" / target;
    std::error_code error;
    // The error-code overload makes a missing directory yield no entries instead of throwing.
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

// Gives the checks the uint8_t pointer that the fuzz targets take; callers pass the string's size
// with it.
const uint8_t *Bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

TEST(HttpCorpus, SplitParsingMatchesWholeParsing) {
    auto inputs = Corpus("fuzz_http_parse");
    ASSERT_FALSE(inputs.empty());
    for (const std::string &input : inputs)
        EXPECT_TRUE(http_checks::SplitMatchesWhole(Bytes(input), input.size())) << input;
}

TEST(HttpCorpus, EnvelopesRoundTrip) {
    auto inputs = Corpus("fuzz_http_envelope");
    ASSERT_FALSE(inputs.empty());
    for (const std::string &input : inputs)
        EXPECT_TRUE(http_checks::EnvelopeRoundTrips(Bytes(input), input.size())) << input;
}

TEST(HttpCorpus, SignatureFieldsHold) {
    auto inputs = Corpus("fuzz_http_signature");
    ASSERT_FALSE(inputs.empty());
    for (const std::string &input : inputs)
        EXPECT_TRUE(signature_checks::FieldsHold(Bytes(input), input.size())) << input;
}

}  // namespace
