/*
 * Drives qor::getopt over small command lines and compares every call's result, argument text and
 * final index with a table. RunParser builds an argv, resets the parser and collects answers until
 * -1, and the parameterized test checks them call by call. The parser keeps its position in
 * globals between calls, so each run begins by setting qor::optind to 0. A separate test covers
 * that reset and the C library's own optind.
 */
#include "core/options.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// One call's answer: the letter (or -1) and the option argument ("" for none).
struct Step {
    int result;
    const char* arg;
};

struct OptionCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    std::vector<Step> steps;
    // An index into argv with the program name at 0, so "-sG" "42" ends at 3, one past the last
    // argument.
    int final_index;
    friend std::ostream& operator<<(std::ostream& out, const OptionCase& c) {
        return out << c.name;
    }
};

// Runs the parser over args with the service's option text; each step's optarg is
// captured right after its call, as a caller would read it.
std::vector<Step> RunParser(const std::vector<std::string>& args, std::vector<std::string>* texts) {
    // The storage is filled completely before any pointer is taken, because growing the vector
    // would move the strings and leave argv dangling.
    std::vector<std::string> storage = {"qor"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    qor::optind = 0;
    std::vector<Step> steps;
    texts->clear();
    // Bounds a parser that never returns -1; the 20 steps then differ in number from the table and
    // the case fails.
    for (int guard = 0; guard < 20; ++guard) {
        int result = qor::getopt(argc, argv.data(), "Usg:t:G:");
        texts->push_back(qor::optarg ? qor::optarg : "");
        // The argument goes into texts as a copy, so arg stays null here and only the table's
        // steps use it.
        steps.push_back({result, nullptr});
        if (result == -1) break;
    }
    return steps;
}

class OptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, ParsesAsTheServiceReadsIt) {
    const OptionCase& c = GetParam();
    std::vector<std::string> texts;
    std::vector<Step> steps = RunParser(c.args, &texts);
    // Stops the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(steps.size(), c.steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].result, c.steps[i].result) << "call " << i;
        EXPECT_EQ(texts[i], c.steps[i].arg) << "call " << i;
    }
    EXPECT_EQ(qor::optind, c.final_index);
}

const int kEnd = -1;

// On -1 the argument text is the first operand left over, if there is one: "-s -- -G 1" ends with
// "-G" at index 3. A colon is never an option letter, so "-s:" gives 's' and then '?'.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(
        OptionCase{"GroupThenArgument", {"-sG", "42"}, {{'s', ""}, {'G', "42"}, {kEnd, ""}}, 3},
        OptionCase{"ArgumentInTheGroup", {"-G42"}, {{'G', "42"}, {kEnd, ""}}, 2},
        OptionCase{"ArgumentEndsTheGroup", {"-Gs"}, {{'G', "s"}, {kEnd, ""}}, 2},
        OptionCase{"MissingArgument", {"-G"}, {{'?', ""}, {kEnd, ""}}, 2},
        OptionCase{"MissingArgumentAfterGroup", {"-sg"}, {{'s', ""}, {'?', ""}, {kEnd, ""}}, 2},
        OptionCase{"AllOptions",
                   {"-U", "-g", "hello world", "-t", "Title", "-s"},
                   {{'U', ""}, {'g', "hello world"}, {'t', "Title"}, {'s', ""}, {kEnd, ""}},
                   7},
        OptionCase{"ArgumentThatLooksLikeAnOption", {"-g", "-s"}, {{'g', "-s"}, {kEnd, ""}}, 3},
        OptionCase{"DoubleDashEnds", {"-s", "--", "-G", "1"}, {{'s', ""}, {kEnd, "-G"}}, 3},
        OptionCase{"DoubleDashLast", {"--"}, {{kEnd, ""}}, 2},
        OptionCase{
            "UnknownLetters", {"-x", "-s:"}, {{'?', ""}, {'s', ""}, {'?', ""}, {kEnd, ""}}, 3},
        OptionCase{"NonOptionEnds", {"-s", "file", "-U"}, {{'s', ""}, {kEnd, "file"}}, 2},
        OptionCase{"LoneDashEnds", {"-", "-s"}, {{kEnd, "-"}}, 1},
        OptionCase{"NoArguments", {}, {{kEnd, ""}}, 1}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(OptionsStateTest, ZeroIndexStartsOverAndLibcStateIsUntouched) {
    std::string a0 = "qor", a1 = "-sU", b1 = "-G7";
    char* first[] = {a0.data(), a1.data(), nullptr};
    char* second[] = {a0.data(), b1.data(), nullptr};
    int libc_index = ::optind;

    qor::optind = 0;
    EXPECT_EQ(qor::getopt(2, first, "Usg:t:G:"), 's');  // stops inside the group
    // The 'U' of "-sU" is still unread here. Without a full reset the next call could carry on
    // inside the old group instead of reading "-G7".
    qor::optind = 0;
    EXPECT_EQ(qor::getopt(2, second, "Usg:t:G:"), 'G');
    EXPECT_STREQ(qor::optarg, "7");
    EXPECT_EQ(qor::getopt(2, second, "Usg:t:G:"), -1);
    EXPECT_EQ(::optind, libc_index);
}

}  // namespace
