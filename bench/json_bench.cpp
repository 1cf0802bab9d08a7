// Parses realistic portal and store replies and reads the members the programs read, with our
// JSON library, with nlohmann/json and with RapidJSON doing the same work, and prints the
// throughput of each, then the heap each holds per node of a parsed 1,000-game reply.
//
//   json_bench [seconds per reply kind, default 1]

#include <malloc.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

// Deterministic choices, so that every run parses the same texts.
class Random {
public:
    // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus. The shift by 33
    // keeps the top 31 bits, because the low bits of such a generator repeat after short periods;
    // results are therefore below 2^31.
    std::uint32_t Next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // Gives 0 to n - 1, so n must not be 0. For example, 10000 + Below(90000) lies between 10000
    // and 99999.
    std::uint32_t Below(std::uint32_t n) { return Next() % n; }
    // N is deduced from the array, so a table can grow without a change here. The reference points
    // into the table.
    template <class T, std::size_t N>
    const T& Pick(const T (&items)[N]) {
        return items[Below(N)];
    }

private:
    // Each draw advances this state, so adding, removing or moving a draw changes the texts built
    // after it, and with them the byte counts and sums.
    std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

const char* const kWords[] = {"龙",   "剑",   "传奇", "三国", "幻想", "江湖", "英雄", "战记",
                              "仙侠", "风云", "天下", "无双", "赛车", "足球", "星际", "帝国"};
const char* const kSentences[] = {
    "一款以东方神话为背景的动作角色扮演游戏，玩家将踏上拯救世界的旅程。",
    "支持多人联机对战，画面精美，操作流畅。", "全新版本上线，新增地图与角色，欢迎体验！",
    "限时折扣进行中，活动期间购买可获得专属礼包。",
    "系统将于今晚进行维护，请提前下线以免造成损失。"};
const char* const kTags[] = {"动作", "冒险", "角色扮演", "策略", "射击", "休闲", "体育", "模拟"};

// Adds the quotes but escapes nothing: the text must already be valid inside a JSON string.
// Callers therefore write backslashes in their escaped form.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// The value goes in as raw JSON. Texts have to pass through Quote first, while numbers, true,
// false, arrays and objects are given as they are.
std::string Member(const char* name, const std::string& value) { return Quote(name) + ":" + value; }

std::string Hex(Random& random, int digits) {
    std::string out;
    for (int i = 0; i < digits; ++i) out.push_back("0123456789abcdef"[random.Below(16)]);
    return out;
}

std::string GameName(Random& random) {
    return std::string(random.Pick(kWords)) + random.Pick(kWords) + " " +
           std::to_string(1 + random.Below(5));
}

std::string Sentences(Random& random, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += random.Pick(kSentences);
    return out;
}

// Takes finished "name":value pieces from Member. The comma goes before each piece but the first,
// so there is no trailing comma and an empty list gives {}.
std::string JoinObject(const std::vector<std::string>& members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ",";
        out += members[i];
    }
    return out + "}";
}

std::string JoinArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ",";
        out += items[i];
    }
    return out + "]";
}

// Wraps raw JSON in the envelope that the three readers expect. The code of 200 also enters each
// sum, so a reply that was parsed and read cannot sum to 0, the value the work functions return
// for a failed parse.
std::string Reply(const std::string& data) {
    return JoinObject({Member("code", "200"), Member("info", Quote("成功")), Member("data", data)});
}

// The store's game detail: the members the service and the client read, among others.
std::string GameDetailReply(Random& random) {
    const std::string id = std::to_string(10000 + random.Below(90000));
    std::vector<std::string> shots;
    for (int i = 0; i < 6; ++i) {
        // The C++ literal \\/ puts \/ into the reply, an escape that the parsers have to turn into
        // a plain slash. That exercises their slower path for strings with escapes.
        shots.push_back(Quote("http:\\/\\/img.store.example\\/shot\\/" + id + "_" +
                              std::to_string(i) + ".jpg"));
    }
    return Reply(JoinObject({
        Member("uuid", Quote(Hex(random, 32))),
        Member("name_cn", Quote(GameName(random))),
        Member("name_en", Quote("Legend of the Sword " + id)),
        Member("exe_logo", Quote("\\/fileaction\\/200\\/200\\/" + id + ".png")),
        Member("install_name", Quote("Setup_" + id + ".exe")),
        Member("zip_name", Quote("game_" + id + ".7z")),
        Member("reg_key", Quote("InstallPath")),
        Member("reg_path", Quote("SOFTWARE\\\\Brightvale\\\\Game" + id)),
        Member("exe_name", Quote("game.exe")),
        Member("pc_tj_cpu", Quote("Intel Core i5-4590 3.3GHz")),
        Member("pc_tj_gc", Quote("NVIDIA GeForce GTX 970")),
        Member("pc_tj_mem", Quote("8")),
        Member("pc_tj_directx", Quote("DirectX 11")),
        Member("pc_tj_os", Quote("Windows 10 64位")),
        Member("pc_tj_hd", Quote("30")),
        Member("pc_bz_cpu", Quote("Intel Core i3-2100 3.1GHz")),
        Member("pc_bz_gc", Quote("NVIDIA GeForce GTX 650")),
        Member("pc_bz_mem", Quote("4")),
        Member("pc_bz_directx", Quote("DirectX 9.0c")),
        Member("pc_bz_os", Quote("Windows 7 64位")),
        Member("pc_bz_hd", Quote("25.5")),
        Member("price", Quote("58.00")),
        Member("score", "8.7"),
        Member("size", "12884901888"),
        Member("tags", JoinArray({Quote(random.Pick(kTags)), Quote(random.Pick(kTags))})),
        Member("screenshots", JoinArray(shots)),
        Member("description", Quote(Sentences(random, 12))),
    }));
}

// Names listed here must belong to string members, because the nlohmann reader throws on another
// type. The numbers "score" and "size" are parsed with the rest but not read, and "size" would not
// fit the 32-bit integers the readers use.
const char* const kDetailTexts[] = {"uuid",     "name_cn",  "exe_logo",  "install_name",
                                    "zip_name", "reg_key",  "reg_path",  "exe_name",
                                    "pc_tj_os", "pc_bz_os", "pc_tj_mem", "pc_bz_hd"};

// A store list page of 1,000 games.
std::string GameListReply(Random& random) {
    std::vector<std::string> games;
    for (int i = 0; i < 1000; ++i) {
        // Ids run from 10000 to 10999 without a random draw, so they are unique within the page.
        const std::string id = std::to_string(10000 + i);
        games.push_back(JoinObject({
            Member("id", id),
            Member("uuid", Quote(Hex(random, 32))),
            Member("name", Quote(GameName(random))),
            Member("name_en", Quote("Game " + id)),
            Member("type", std::to_string(1 + random.Below(3))),
            Member("price", Quote(std::to_string(10 + random.Below(90)) + ".00")),
            Member("discount", "0.8"),
            Member("cover", Quote("http://img.store.example/cover/" + id + ".jpg")),
            Member("tags", JoinArray({Quote(random.Pick(kTags)), Quote(random.Pick(kTags))})),
            Member("online", random.Below(2) != 0 ? "true" : "false"),
            Member("release", Quote("2019-05-" + std::to_string(10 + random.Below(18)))),
            Member("summary", Quote(random.Pick(kSentences))),
        }));
    }
    return Reply(JoinArray(games));
}

// These members are written without quotes and fit in 32 bits, as the integer readers need.
// "price" looks like a number but is quoted, so it is read as text: "57.00" adds 5 to the sum.
const char* const kGameInts[] = {"id", "type"};
const char* const kGameTexts[] = {"name", "price"};

// A batch of messages for the message centre.
std::string MessagesReply(Random& random) {
    std::vector<std::string> messages;
    for (int i = 0; i < 200; ++i) {
        messages.push_back(JoinObject({
            Member("id", std::to_string(500000 + i)),
            Member("kind", std::to_string(random.Below(4))),
            Member("from", Quote("系统管理员")),
            Member("title",
                   Quote(std::string("【") + random.Pick(kWords) + "】" + random.Pick(kSentences))),
            Member("content", Quote(Sentences(random, 2 + random.Below(3)))),
            Member("link_flag", std::to_string(random.Below(2))),
            Member("link",
                   Quote("http:\\/\\/www.portal.example\\/news\\/" + std::to_string(i) + ".html")),
            Member("time", Quote("2024-03-05 12:" + std::to_string(10 + random.Below(50)) + ":00")),
        }));
    }
    return Reply(JoinArray(messages));
}

const char* const kMessageInts[] = {"kind", "link_flag"};
const char* const kMessageTexts[] = {"title", "content", "link"};

// The store's version reply: small, read on every start.
std::string VersionReply() {
    return Reply(JoinObject({Member("version", Quote("0.4.3.205")),
                             Member("url", Quote("http:\\/\\/dl.store.example\\/setup.exe"))}));
}

const char* const kVersionTexts[] = {"version"};

// What one reply kind reads: "code", then in "data" (an object, or each element of an array)
// some members as integers and some as texts. Each run sums what it read, which keeps the work
// from being optimised away and lets the two libraries be checked against each other.
struct Reads {
    // Both lists hold borrowed pointers to string literals. A name that an item lacks is skipped
    // and adds nothing to the sum.
    std::vector<const char*> ints;
    std::vector<const char*> texts;
};

// Turns the iterator result into a pointer, null when the name is absent, so that callers can test
// and use it in one condition.
JsonNode* Find(JsonNode* object, const char* name) {
    JsonIterator it = JsonFind(object, name);
    return it == JsonEnd(object) ? nullptr : *it;
}

// Integers are added as unsigned 32-bit values, as in the other two readers, so a negative one
// changes each sum alike: -1 adds 4294967295.
void OursReadItem(JsonNode* item, const Reads& reads, std::uint64_t& sum) {
    for (const char* name : reads.ints) {
        if (JsonNode* member = Find(item, name))
            sum += static_cast<std::uint32_t>(JsonAsInt(member));
    }
    for (const char* name : reads.texts) {
        if (JsonNode* member = Find(item, name)) {
            // The caller has to release this text with JsonFree, so allocation and release are
            // part of the timed work. strlen counts UTF-8 bytes, not characters, which matches the
            // sizes the other libraries report; a Chinese character here adds 3.
            char* text = JsonAsString(member);
            sum += std::strlen(text);
            JsonFree(text);
        }
    }
}

std::uint64_t OursWork(const std::string& reply, const Reads& reads) {
    std::uint64_t sum = 0;
    JsonNode* root = JsonParse(reply.c_str());
    if (root == nullptr) return 0;
    if (JsonNode* code = Find(root, "code")) sum += static_cast<std::uint32_t>(JsonAsInt(code));
    if (JsonNode* data = Find(root, "data")) {
        // An array is read element by element; anything else is read as one object, as the detail
        // and version replies need.
        if (JsonNodeType(data) == kJsonArray) {
            for (JsonIterator it = JsonBegin(data), end = JsonEnd(data); it != end; ++it) {
                OursReadItem(*it, reads, sum);
            }
        } else {
            OursReadItem(data, reads, sum);
        }
    }
    // Must follow the last read, since the nodes found above belong to this tree. Being inside the
    // run, the cost of freeing is timed too, as the destructors are for the other libraries.
    JsonDelete(root);
    return sum;
}

// find() on a value that is not an object returns end(), so such items add nothing. get() throws
// when a member has the wrong type, so the name lists must match the replies. Taking a std::string
// copies the text.
void NlohmannReadItem(const nlohmann::json& item, const Reads& reads, std::uint64_t& sum) {
    for (const char* name : reads.ints) {
        auto member = item.find(name);
        if (member != item.end()) sum += static_cast<std::uint32_t>(member->get<std::int32_t>());
    }
    for (const char* name : reads.texts) {
        auto member = item.find(name);
        if (member != item.end()) sum += member->get<std::string>().size();
    }
}

std::uint64_t NlohmannWork(const std::string& reply, const Reads& reads) {
    std::uint64_t sum = 0;
    // The false turns exceptions off: bad input yields a discarded value, which the next line
    // turns into the sum 0.
    const nlohmann::json root = nlohmann::json::parse(reply, nullptr, false);
    if (root.is_discarded()) return 0;
    auto code = root.find("code");
    if (code != root.end()) sum += static_cast<std::uint32_t>(code->get<std::int32_t>());
    auto data = root.find("data");
    if (data != root.end()) {
        if (data->is_array()) {
            for (const auto& item : *data) NlohmannReadItem(item, reads, sum);
        } else {
            NlohmannReadItem(*data, reads, sum);
        }
    }
    return sum;
}

// RapidJSON's getters require the matching type, hence the checks first. A number that is not a
// 32-bit integer goes through double and loses its fraction, so 8.7 gives 8; other types give 0.
std::uint32_t RapidInt(const rapidjson::Value& value) {
    if (value.IsInt()) return static_cast<std::uint32_t>(value.GetInt());
    if (value.IsNumber())
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(value.GetDouble()));
    return 0;
}

void RapidReadItem(const rapidjson::Value& item, const Reads& reads, std::uint64_t& sum) {
    // FindMember may only be called on an object, unlike nlohmann's find(), so other items have to
    // be turned away here.
    if (!item.IsObject()) return;
    for (const char* name : reads.ints) {
        auto member = item.FindMember(name);
        if (member != item.MemberEnd()) sum += RapidInt(member->value);
    }
    for (const char* name : reads.texts) {
        auto member = item.FindMember(name);
        if (member != item.MemberEnd() && member->value.IsString()) {
            // The length is stored with the value, so it is read without copying or scanning the
            // text.
            sum += member->value.GetStringLength();
        }
    }
}

// The root must be an object, which RapidWork checks beforehand. MeasureMemory calls this as well,
// with a document it keeps alive while it reads the heap figure.
void RapidRead(const rapidjson::Document& root, const Reads& reads, std::uint64_t& sum) {
    auto code = root.FindMember("code");
    if (code != root.MemberEnd()) sum += RapidInt(code->value);
    auto data = root.FindMember("data");
    if (data != root.MemberEnd()) {
        if (data->value.IsArray()) {
            for (const auto& item : data->value.GetArray()) RapidReadItem(item, reads, sum);
        } else {
            RapidReadItem(data->value, reads, sum);
        }
    }
}

std::uint64_t RapidWork(const std::string& reply, const Reads& reads) {
    std::uint64_t sum = 0;
    rapidjson::Document root;
    // This form of Parse leaves the source text untouched, so the same reply can be parsed again
    // in the next run.
    root.Parse(reply.c_str(), reply.size());
    if (root.HasParseError() || !root.IsObject()) return 0;
    RapidRead(root, reads, sum);
    return sum;
}

// Heap bytes in use, new and malloc alike.
std::size_t HeapInUse() { return mallinfo2().uordblks; }

// Counts the value itself and everything below it, but not member names: {"a":[1,2]} gives 4. In
// the list reply each game makes 15 nodes (the object, 12 members and 2 tags), so 1,000 games and
// the 4 nodes around them give 15,004.
std::size_t CountNodes(const nlohmann::json& value) {
    std::size_t n = 1;
    if (value.is_structured()) {
        for (const auto& child : value) n += CountNodes(child);
    }
    return n;
}

// Heap held by each library for a parsed reply once the programs' reads are done (our library
// parses containers when they are first read).
struct Memory {
    std::size_t ours, nlohmann, rapid;
};

// The reply must be valid and its "data" an array, since the elements are walked without a type
// check. Each library gets its own block, so its tree is gone before the next starting figure is
// taken.
Memory MeasureMemory(const std::string& reply, const Reads& reads) {
    Memory m{};
    std::uint64_t sum = 0;
    {
        const std::size_t before = HeapInUse();
        JsonNode* root = JsonParse(reply.c_str());
        if (JsonNode* data = Find(root, "data")) {
            for (JsonIterator it = JsonBegin(data), end = JsonEnd(data); it != end; ++it) {
                OursReadItem(*it, reads, sum);
            }
        }
        // Has to be taken while the tree still exists; after JsonDelete the difference would no
        // longer show what the tree holds.
        m.ours = HeapInUse() - before;
        JsonDelete(root);
    }
    {
        const std::size_t before = HeapInUse();
        const nlohmann::json root = nlohmann::json::parse(reply, nullptr, false);
        auto data = root.find("data");
        if (data != root.end()) {
            for (const auto& item : *data) NlohmannReadItem(item, reads, sum);
        }
        m.nlohmann = HeapInUse() - before;
    }
    {
        const std::size_t before = HeapInUse();
        // The document takes memory from its pool in chunks, so the figure includes chunk space
        // that no node uses yet.
        rapidjson::Document root;
        root.Parse(reply.c_str(), reply.size());
        RapidRead(root, reads, sum);
        m.rapid = HeapInUse() - before;
    }
    // Makes the output depend on the sum, so the compiler cannot drop the reads. With the list
    // reply the ids alone add over 10 million per library, so nothing is printed.
    if (sum == 42) std::printf("\n");
    return m;
}

using Clock = std::chrono::steady_clock;

// Seconds taken by n runs of work.
double TimeRuns(const std::function<std::uint64_t()>& work, long n, std::uint64_t& sink) {
    // Returns the time of the whole batch; callers divide by n when they want one run. Adding each
    // result to sink keeps the calls from being dropped.
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) sink += work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs needed for a batch of at least 20 ms.
long BatchSize(const std::function<std::uint64_t()>& work, std::uint64_t& sink) {
    // Doubles the count until a batch is long enough for the clock. If a run takes 3 ms, batches
    // of 1, 2 and 4 take up to 12 ms and 8 takes 24 ms, so 8 is returned. These trial runs also
    // warm up caches and heap before measuring. The cap ends the search for work too short to
    // time.
    long n = 1;
    while (TimeRuns(work, n, sink) < 0.02 && n < (1L << 30)) n *= 2;
    return n;
}

struct Result {
    double oursSeconds;  // best time of one run
    double nlohmannSeconds;
    double rapidSeconds;
};

// Batches of the three libraries take turns, so that all see the same machine; the best batch
// of each counts.
Result Measure(const std::function<std::uint64_t()>& ours,
               const std::function<std::uint64_t()>& nlohmann,
               const std::function<std::uint64_t()>& rapid, double budget, std::uint64_t& sink) {
    const long oursBatch = BatchSize(ours, sink);
    const long nlohmannBatch = BatchSize(nlohmann, sink);
    const long rapidBatch = BatchSize(rapid, sink);
    // Larger than any real time, so the first batch of each library replaces it.
    Result best{1e30, 1e30, 1e30};
    const auto start = Clock::now();
    // The budget is checked only after a full round, so each library is timed at least once, even
    // with a budget of 0, and the last round may run past it.
    do {
        // The minimum is kept because interruptions by the rest of the machine only ever make a
        // batch slower.
        best.oursSeconds = std::min(best.oursSeconds, TimeRuns(ours, oursBatch, sink) / oursBatch);
        best.nlohmannSeconds =
            std::min(best.nlohmannSeconds, TimeRuns(nlohmann, nlohmannBatch, sink) / nlohmannBatch);
        best.rapidSeconds =
            std::min(best.rapidSeconds, TimeRuns(rapid, rapidBatch, sink) / rapidBatch);
    } while (std::chrono::duration<double>(Clock::now() - start).count() < budget);
    return best;
}

// Copies the pointers, not the texts, which is enough because the name tables last for the whole
// program.
template <std::size_t N>
std::vector<const char*> Names(const char* const (&names)[N]) {
    return std::vector<const char*>(names, names + N);
}

}  // namespace

int main(int argc, char** argv) {
    // atof gives 0 for an argument that is not a number, which leaves one round of batches for
    // each reply kind.
    const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
    Random random;
    struct Kind {
        const char* name;
        std::string reply;
        Reads reads;
    };
    // The braces evaluate the entries in order and they share one generator, so a new kind that
    // draws from it belongs at the end if the other replies are to stay the same. The list page
    // must stay at index 1, where the memory part below looks for it.
    const std::vector<Kind> kinds = {
        {"game detail", GameDetailReply(random), {{}, Names(kDetailTexts)}},
        {"1,000 games", GameListReply(random), {Names(kGameInts), Names(kGameTexts)}},
        {"200 messages", MessagesReply(random), {Names(kMessageInts), Names(kMessageTexts)}},
        {"version", VersionReply(), {{}, Names(kVersionTexts)}},
    };

    std::printf("%-14s %10s %10s %14s %14s %14s %12s\n", "reply", "bytes", "ours MB/s",
                "nlohmann MB/s", "RapidJSON MB/s", "ours/nlohmann", "ours/Rapid");
    std::uint64_t sink = 0;
    int status = 0;
    for (const Kind& kind : kinds) {
        auto ours = [&] { return OursWork(kind.reply, kind.reads); };
        auto nlohmann = [&] { return NlohmannWork(kind.reply, kind.reads); };
        auto rapid = [&] { return RapidWork(kind.reply, kind.reads); };
        // One untimed run of each library comes first, so that speeds are compared only when all
        // three read the same values.
        const std::uint64_t oursSum = ours();
        const std::uint64_t nlohmannSum = nlohmann();
        const std::uint64_t rapidSum = rapid();
        // Equal sums are not enough: if all three failed to parse, each would return 0 and they
        // would agree.
        if (oursSum == 0 || oursSum != nlohmannSum || oursSum != rapidSum) {
            std::fprintf(stderr, "%s: the libraries read different values (%llu, %llu, %llu)\n",
                         kind.name, static_cast<unsigned long long>(oursSum),
                         static_cast<unsigned long long>(nlohmannSum),
                         static_cast<unsigned long long>(rapidSum));
            // The other kinds are still measured, and the failure shows in the exit code.
            status = 1;
            continue;
        }
        const Result result = Measure(ours, nlohmann, rapid, budget, sink);
        // Megabytes of 10^6 bytes. A 500,000-byte reply read in 1 ms makes 0.5 / 0.001 = 500 MB/s.
        const double megabytes = static_cast<double>(kind.reply.size()) / 1e6;
        const double oursRate = megabytes / result.oursSeconds;
        const double nlohmannRate = megabytes / result.nlohmannSeconds;
        const double rapidRate = megabytes / result.rapidSeconds;
        // The last two columns divide our rate by the other library's, so a value above 1 means
        // ours was faster.
        std::printf("%-14s %10zu %10.1f %14.1f %14.1f %14.2f %12.2f\n", kind.name,
                    kind.reply.size(), oursRate, nlohmannRate, rapidRate, oursRate / nlohmannRate,
                    oursRate / rapidRate);
    }

    const Kind& list = kinds[1];
    // The tree parsed for counting is a temporary, freed at the end of this statement, so it is
    // not held during the measurement that follows.
    const std::size_t nodes = CountNodes(nlohmann::json::parse(list.reply));
    const Memory memory = MeasureMemory(list.reply, list.reads);
    std::printf("\nheap held for the %s reply (%zu bytes, %zu nodes) after the reads:\n", list.name,
                list.reply.size(), nodes);
    const struct {
        const char* name;
        std::size_t bytes;
    } rows[] = {{"ours", memory.ours}, {"nlohmann", memory.nlohmann}, {"RapidJSON", memory.rapid}};
    for (const auto& row : rows) {
        // All rows are divided by the same node count, so bytes per node compare directly even
        // though the libraries lay out their trees differently.
        std::printf("  %-10s %10zu bytes %8.1f bytes/node\n", row.name, row.bytes,
                    static_cast<double>(row.bytes) / static_cast<double>(nodes));
    }
    // Keeps the results of the timed runs alive.
    if (sink == 42) std::printf("\n");
    return status;
}
