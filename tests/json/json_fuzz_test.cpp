// Random and mutated inputs through parse, every accessor, write and parse again. Seeded, so a
// failure repeats; bounded in count and in time so that slow sanitizer builds stay quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json_exercise.h"

namespace {

namespace fs = std::filesystem;

// The loop ends at whichever comes first, the count or the time.
constexpr int kCases = 30000;
constexpr auto kTimeBudget = std::chrono::seconds(20);

const char* const kTokens[] = {
    "[",      "]",    "{",     "}",    ",",     ":",        "\"",      "\\",   "\\\"", "/*", "*/",
    "//",     "#",    "\n",    "\\u",  "\\x",   "\\0",      "\\u00e9", "0x",   "1e",   "-",  ".",
    "+",      "true", "false", "null", "\x01",  "\xC3\xA9", "\t",      "\r\n", "0",    "9",  "e",
    "\"a\":", "[]",   "{}",    "\"\"", "1e999", "-0",       "017",     "08",   "TRUE", " ",  "\\/",
};

// The raw strings pass their backslashes on to the parser as written. The third text is an
// ordinary literal, so its \n is a real line break, which ends the leading line comment.
const char* const kSeeds[] = {
    R"({"code":200,"msg":"ok","data":{"id":7,"name":"Game \"7\"","tags":["a","b"],"price":9.9}})",
    R"([1, -2.5e3, 0x1F, 017, .5, true, false, null, "s\u00e9\t", {"a": [ {}, [] ]}])",
    "// lead\n{ /* c */ \"k\" : [ 1 , , 2 ], \"n\" : { \"x\" : \"\\\\\" } }",
    R"({"a\"b":{"c":{"d":{"e":{"f":[[[[["deep"]]]]]}}}}})",
};

// Makes the inputs from one random sequence. Each draw moves that sequence on, so an added token,
// seed or call to Below changes the inputs that follow.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    // Gives a value from 0 to n - 1, so Below(3) is 0, 1 or 2. Zero is answered directly, since n
    // - 1 would wrap round to the largest size.
    std::size_t Below(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    std::string Token() { return kTokens[Below(std::size(kTokens))]; }

    // The drawn length, 0 to 119, is a lower bound: the last token may run a few bytes past it.
    // About a third of the steps add a byte of any value, NUL included.
    std::string RandomText() {
        std::string text;
        const std::size_t length = Below(120);
        while (text.size() < length) {
            if (Below(3) == 0) {
                text.push_back(static_cast<char>(Below(256)));
            } else {
                text += Token();
            }
        }
        return text;
    }

    // Well-formed-looking nesting, sometimes deeper than the library follows.
    std::string NestedText() {
        std::string text;
        // One text in four is 200 to 399 levels deep, the others 0 to 19.
        const std::size_t depth = Below(4) == 0 ? 200 + Below(200) : Below(20);
        std::string closers;
        for (std::size_t i = 0; i < depth; ++i) {
            if (Below(2) == 0) {
                text += "{\"k" + std::to_string(i) + "\":";
                closers += '}';
            } else {
                text += "[" + Token() + ",";
                closers += ']';
            }
        }
        text += Token();
        // Closers were collected in opening order and are appended backwards: after { and then [
        // they read }] and go in as ]}.
        text.append(closers.rbegin(), closers.rend());
        return text;
    }

    // Edits mostly inside the outer brackets, so that most results are still documents.
    std::string Mutate(std::string text) {
        const std::size_t edits = 1 + Below(4);
        for (std::size_t e = 0; e < edits; ++e) {
            const bool inside = text.size() >= 2 && Below(8) != 0;
            // With the five bytes [1,2] an inside position is 1 to 4, so an insertion lands
            // between the brackets. The other choice, 0 to 5, also reaches the front and the very
            // end.
            const std::size_t at = inside ? 1 + Below(text.size() - 1) : Below(text.size() + 1);
            // For an inside position this stops short of the last byte, so erasing or copying a
            // stretch leaves the closing bracket alone.
            const std::size_t room = inside ? text.size() - 1 - at : text.size() - at;
            switch (Below(6)) {
                case 0:
                    // A position outside may equal the size, where there is no byte to replace.
                    // Three replacements in four are printable, 0x20 to 0x7E.
                    if (at < text.size()) {
                        text[at] = Below(4) == 0 ? static_cast<char>(Below(256))
                                                 : static_cast<char>(0x20 + Below(0x5F));
                    }
                    break;
                case 1:
                    text.insert(at, Token());
                    break;
                case 2:
                    text.erase(at, std::min(room, Below(8)));
                    break;
                case 3: {
                    // Doubles a stretch of up to 31 bytes in place, which can yield repeated
                    // members, commas or brackets.
                    const std::string part = text.substr(at, std::min(room, Below(32)));
                    text.insert(at, part);
                    break;
                }
                case 4:
                    // Cutting at an inside position would drop the closing bracket, so there this
                    // edit leaves the text unchanged.
                    if (!inside) text.resize(at);
                    break;
                default:
                    // Inserts one to four copies of a single character: an opening bracket, an
                    // opening brace, a quote or a backslash.
                    text.insert(at, std::string(1 + Below(4), "[{\"\\"[Below(4)]));
                    break;
            }
        }
        return text;
    }

private:
    std::mt19937 random_;
};

std::vector<std::string> SeedTexts() {
    std::vector<std::string> seeds(std::begin(kSeeds), std::end(kSeeds));
    const fs::path folder = fs::path(QOR_JSON_TEST_DATA) / "jsontestsuite" / "test_parsing";
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Keeps inputs small: four edits add at most 31 bytes each, so a mutated seed stays within
        // 4096 + 124 bytes.
        if (fs::file_size(entry.path()) > 4096) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        seeds.push_back(bytes.str());
    }
    return seeds;
}

TEST(JsonFuzzTest, RandomAndMutatedInputsCauseNoHarm) {
    const std::vector<std::string> seeds = SeedTexts();
    Generator generate(20240611);
    const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
    int done = 0;
    int parsed = 0;
    for (; done < kCases && std::chrono::steady_clock::now() < deadline; ++done) {
        std::string input;
        // A quarter of the inputs are random text and a quarter mutated nesting. Draws 2 and 3
        // share the default, so half are mutated seeds.
        switch (generate.Below(4)) {
            case 0:
                input = generate.RandomText();
                break;
            case 1:
                input = generate.Mutate(generate.NestedText());
                break;
            default:
                input = generate.Mutate(seeds[generate.Below(seeds.size())]);
                break;
        }
        if (json_exercise::Exercise(reinterpret_cast<const std::uint8_t*>(input.data()),
                                    input.size())) {
            ++parsed;
        }
    }
    // Even a slow sanitizer build gets through a meaningful number of inputs.
    EXPECT_GT(done, 1000);
    // Enough of them are documents for the tree operations to be reached.
    EXPECT_GT(parsed, done / 5);
    // A run cut short by the time budget can still pass, so the counts are recorded to show how
    // much it covered.
    RecordProperty("inputs", done);
    RecordProperty("parsed", parsed);
    std::printf("%d inputs, %d parsed\n", done, parsed);
}

}  // namespace
