/*
 * Runs the JSON library over files stored on disk in two folders. LoadCorpus reads them into
 * memory, and both tests work on those raw bytes. One test pushes each file through Exercise under
 * a time bound. The other takes the files whose names start with y_ and checks that a written
 * tree, parsed and written again, gives the same text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "json_exercise.h"
#include "json_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace json_test;

struct CorpusFile {
    std::string name;
    std::string bytes;
};

std::vector<CorpusFile> LoadCorpus() {
    std::vector<CorpusFile> files;
    const fs::path root = fs::path(QOR_JSON_TEST_DATA) / "jsontestsuite";
    for (const char* folder : {"test_parsing", "test_transform"}) {
        for (const auto& entry : fs::directory_iterator(root / folder)) {
            // Binary mode hands over line endings and control bytes just as they are stored.
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files.push_back({entry.path().filename().string(), bytes.str()});
        }
    }
    return files;
}

// Valid JSON holds only structural characters, literals and white space outside its strings,
// so every valid array or object document parses.
bool HasArrayOrObjectRoot(const std::string& bytes) {
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (bytes[first] == '[' || bytes[first] == '{');
}

TEST(JsonCorpusTest, EveryFileGoesThroughEveryOperationWithoutHarm) {
    const std::vector<CorpusFile> files = LoadCorpus();
    // Without this bound, an empty or half-filled folder would let the loop below pass with
    // nothing exercised.
    ASSERT_GT(files.size(), 300u);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const auto start = std::chrono::steady_clock::now();
        json_exercise::Exercise(reinterpret_cast<const std::uint8_t*>(file.bytes.data()),
                                file.bytes.size());
        // A generous bound that only a hang or a blow-up would cross.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

TEST(JsonCorpusTest, ValidDocumentsParseAndWriteToAFixedPoint) {
    int checked = 0;
    for (const CorpusFile& file : LoadCorpus()) {
        if (file.name.rfind("y_", 0) != 0 || !HasArrayOrObjectRoot(file.bytes)) continue;
        // The parser stops at the first NUL, so only the front of such a file would be read.
        if (file.bytes.find('\0') != std::string::npos) continue;
        SCOPED_TRACE(file.name);
        ++checked;
        NodePtr root = Parse(file.bytes);
        ASSERT_NE(root, nullptr);
        // The layout may differ from the file's, so this text is compared only with that of the
        // second round.
        const std::string first = Write(root.get());
        NodePtr again = Parse(first);
        ASSERT_NE(again, nullptr) << first;
        EXPECT_EQ(Write(again.get()), first);
    }
    // Guards against the filters above skipping nearly everything.
    EXPECT_GT(checked, 80);
}

}  // namespace
