/*
 * Pins down the bytes and numbers that command frames carry between processes. A frame is a
 * 16-byte header followed by its payload; the tests pack and unpack good frames and feed
 * hand-built bad ones to UnpackCommandFrame. The catalogue tests then follow each code to its id
 * and on to the id table of its receiver, and back again, so the tables cannot drift apart. The
 * last tests fix payload sizes and the bounded reading of record texts. Expected values are mostly
 * written as literals, so a changed table or record layout fails here.
 */
#include "core/command_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/command_catalogue.h"

namespace {

// Builds a frame by hand instead of through PackCommandFrame, so the magic and the length field
// can contradict the body. The length field is stored as given, never derived from the body.
std::vector<char> Frame(uint16_t magic, uint32_t id, uint32_t lengthField,
                        const std::string& body) {
    // The body starts at offset 16, the size of the header copied in front of it.
    std::vector<char> f(16 + body.size(), 0);
    CommandFrame h{magic, 0, id, lengthField, kCommandFrameEndMark, 0};
    std::memcpy(f.data(), &h, sizeof(h));
    std::memcpy(f.data() + 16, body.data(), body.size());
    return f;
}

TEST(CommandFrame, PackWritesTheHeaderAndUnpackReturnsAPayloadWithATrailingNul) {
    const char payload[] = {'a', 'b', 'c'};  // no NUL of its own
    FrameBuffer frame;
    uint32_t size = 0;
    ASSERT_TRUE(PackCommandFrame(payload, 3, 59, &frame, &size));
    // 16 header bytes and 3 payload bytes; the added NUL is not part of the frame.
    ASSERT_EQ(size, 19u);
    // Little-endian fields in order: magic, a reserved word, the id 59, the length 3, the end mark
    // and a second reserved word.
    const unsigned char expected[16] = {0x0F, 0x0F, 0, 0, 59,   0,    0, 0,
                                        3,    0,    0, 0, 0xF0, 0xF0, 0, 0};
    EXPECT_EQ(std::memcmp(frame.get(), expected, 16), 0);
    EXPECT_EQ(std::memcmp(frame.get() + 16, "abc", 3), 0);

    CommandId id = 0;
    FrameBuffer out;
    uint32_t length = 0;
    ASSERT_TRUE(UnpackCommandFrame(frame.get(), size, &id, &out, &length));
    EXPECT_EQ(id, 59u);
    // The length leaves out the NUL that unpacking appends.
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(out.get()), "abc");  // reads as a text, bounded by the NUL we add
}

TEST(CommandFrame, UnpackDropsFramesThatDoNotAddUp) {
    // Each case breaks one thing. "game" makes a 20-byte frame, so only a length field of 4 fits.
    // The negative length keeps 4 in its low bits, so dropping the top bit would wrongly let it
    // pass. The empty payload does add up (16 + 0) and is still refused.
    struct Case {
        const char* what;
        std::vector<char> frame;
        uint32_t size;  // 0: the frame's own size
    } cases[] = {
        {"wrong magic", Frame(0x0F0E, 3, 4, "game"), 0},
        {"magic bytes swapped", Frame(0xF0F0, 3, 4, "game"), 0},
        {"empty payload", Frame(kCommandFrameMagic, 3, 0, ""), 0},
        {"length one short", Frame(kCommandFrameMagic, 3, 3, "game"), 0},
        {"length one long", Frame(kCommandFrameMagic, 3, 5, "game"), 0},
        {"negative length", Frame(kCommandFrameMagic, 3, 0x80000004u, "game"), 0},
        {"frame cut inside the header", Frame(kCommandFrameMagic, 3, 4, "game"), 15},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the last case gives a size: 15, one byte short of a header.
        uint32_t size = c.size ? c.size : static_cast<uint32_t>(c.frame.size());
        // An exact-size copy, so a read past the frame would be caught under ASan.
        std::unique_ptr<char[]> exact(new char[size]);
        std::memcpy(exact.get(), c.frame.data(), size);
        CommandId id = 77;
        FrameBuffer payload;
        uint32_t length = 0;
        EXPECT_FALSE(UnpackCommandFrame(exact.get(), size, &id, &payload, &length));
        // A refused frame must leave the caller's buffer empty.
        EXPECT_FALSE(payload);
    }
    // Only 0..15 bytes: the header is not read at all.
    std::unique_ptr<char[]> tiny(new char[1]{0x0F});
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    EXPECT_FALSE(UnpackCommandFrame(tiny.get(), 1, &id, &payload, &length));
    EXPECT_FALSE(UnpackCommandFrame(nullptr, 20, &id, &payload, &length));
    // The reserved words and the end mark are not checked.
    std::vector<char> odd = Frame(kCommandFrameMagic, 5, 1, "x");
    // Offsets 2 and 14 lie in the reserved words, 12 in the end mark.
    odd[2] = odd[12] = odd[14] = 0x55;
    EXPECT_TRUE(UnpackCommandFrame(odd.data(), 17, &id, &payload, &length));
}

TEST(CommandCatalogue, CodesMapToTheIdsThatTravel) {
    // Two codes share id 59, so an id does not always lead back to a single code.
    EXPECT_EQ(CommandIdForCode(16), 59u);
    EXPECT_EQ(CommandIdForCode(54), 59u);
    // Codes run from 1 to 54; either side of that range gives id 0.
    EXPECT_EQ(CommandIdForCode(0), 0u);
    EXPECT_EQ(CommandIdForCode(55), 0u);
    // Indexed by the code itself, so entry 0 is only a filler.
    const CommandId expected[55] = {0,  7,  3,  4,  5,  6,  9,  10, 11, 13, 14, 15, 16, 17,
                                    18, 19, 59, 28, 29, 30, 31, 32, 33, 21, 22, 23, 24, 25,
                                    26, 27, 36, 37, 38, 39, 40, 41, 35, 42, 43, 44, 45, 46,
                                    47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59};
    for (CommandCode code = 1; code <= 54; ++code) {
        EXPECT_EQ(CommandIdForCode(code), expected[code]) << "code " << code;
        // Rows stand in code order without gaps: row 0 holds code 1.
        EXPECT_EQ(CommandCodeTable[code - 1].code, code);
    }
    // Ids without a code.
    std::set<CommandId> coded;
    for (const CommandInfo& info : CommandCodeTable) coded.insert(info.id);
    // The 54 codes give 53 different ids, as 59 occurs twice: 3 to 59 without these four.
    for (CommandId id : {8u, 12u, 20u, 34u}) EXPECT_EQ(coded.count(id), 0u) << id;
}

TEST(CommandCatalogue, EveryCodeReachesARowOfItsReceiversTable) {
    // Sets make the lookups simple and collapse repeated ids, which the size checks below would
    // then notice.
    const std::set<CommandId> service(std::begin(kServiceCommandIds), std::end(kServiceCommandIds));
    const std::set<CommandId> client(std::begin(kClientCommandIds), std::end(kClientCommandIds));
    const std::set<CommandId> game(std::begin(kGameCommandIds), std::end(kGameCommandIds));
    EXPECT_EQ(service.size(), 34u);  // no id twice
    EXPECT_EQ(client.size(), 19u);

    // Collect the ids that codes really route to each side, for the reverse check after the loop.
    std::set<CommandId> toService, toClient;
    for (const CommandInfo& info : CommandCodeTable) {
        SCOPED_TRACE(info.name);
        CommandId id = CommandIdForCode(info.code);
        switch (info.receiver) {
            case CommandReceiver::kService:
                EXPECT_EQ(service.count(id), 1u) << "code " << info.code;
                toService.insert(id);
                break;
            case CommandReceiver::kClient:
                EXPECT_EQ(client.count(id), 1u) << "code " << info.code;
                toClient.insert(id);
                break;
            case CommandReceiver::kGame:
                EXPECT_EQ(game.count(id), 1u) << "code " << info.code;
                break;
            case CommandReceiver::kNone:
                // A code without a receiver must not have a row in either table.
                EXPECT_EQ(service.count(id) + client.count(id), 0u) << "code " << info.code;
                break;
        }
    }
    // No row waits for an id that no code routes to it, except the rows for
    // what a running game sends from outside: the service's "game ended"
    // (id 59) and the client's two running-game rows (ids 3 and 34).
    toService.insert(CmdShutdown);
    // Comparing whole sets finds both a row no code reaches and a routed id without a row.
    EXPECT_EQ(toService, service);
    std::set<CommandId> clientRows = toClient;
    clientRows.insert({CmdLaunchGame, kUncodedCommands[0].id});
    EXPECT_EQ(clientRows, client);
}

TEST(CommandCatalogue, PayloadsHaveTheirCatalogueSizes) {
    // Payloads that are fixed words; the byte counts are those that travel, which need not include
    // a NUL.
    struct Case {
        CommandCode code;
        uint32_t bytes;
    } words[] = {{CodeAvatarReady, 3},
                 {CodeBrowseGameList, 17},
                 {CodeBrowseDownloadList, 17},
                 {CodeDownloadStatus, 7},
                 {CodeGameShutdown, 14},
                 {CodeLogout, 7},
                 {CodeShowLogin, 11},
                 {CodeGetSettings, 9},
                 {CodeStartUpgrade, 8},
                 {CodeCheckVersion, 8},
                 {CodeQuit, 5},
                 {CodeGetMessages, 8},
                 {CodeGetLevel, 6}};
    for (const Case& c : words) {
        const CommandInfo* info = FindCommandByCode(c.code);
        // Stops the test here, as the next lines read through the pointer.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->payload, PayloadKind::kWord) << info->name;
        EXPECT_EQ(info->length, c.bytes) << info->name;
    }
    // "Browse download list" travels cut to 17 bytes, without its NUL.
    EXPECT_EQ(std::string(kWordBrowseDownloadList, kBrowseDownloadListLength), "Browse download l");
    // sizeof counts the whole array, with the closing NUL of a literal.
    EXPECT_EQ(sizeof(kWordServiceShutdown), 17u);
    EXPECT_EQ(sizeof(kWordNeedLogin), 11u);
    EXPECT_EQ(sizeof(kWordLibrary), 8u);
    EXPECT_EQ(sizeof(kWordOpen), 5u);

    // Payloads that are whole records. Several commands carry the same record, so one layout
    // change can fail several rows.
    struct Rec {
        CommandCode code;
        uint32_t size;
    } records[] = {{CodeSaveGame, 3312},      {CodeAddDownload, 3312},   {CodeLocateGame, 3312},
                   {CodeDeviceLogin, 200},    {CodeSession, 200},        {CodeSettings, 272},
                   {CodeUpdateSettings, 272}, {CodeForwardOptions, 300}, {CodeDeleteMessage, 3480},
                   {CodeLevel, 12},           {CodeGameList, 3312},      {CodeMessageList, 3480}};
    for (const Rec& r : records) {
        const CommandInfo* info = FindCommandByCode(r.code);
        EXPECT_EQ(info->recordSize, r.size) << info->name;
    }
}

TEST(Records, TextFieldsAreCutAndReadWithABound) {
    GameRecord game{};
    // 99 characters are the longest text that fits, as the last of the 100 bytes is kept for the
    // NUL.
    SetRecordText(game.gd_uuid, std::string(99, 'k'));
    EXPECT_EQ(game.gd_uuid[99], '\0');
    EXPECT_EQ(RecordText(game.gd_uuid), std::string(99, 'k'));
    // 150 characters are cut to 99 without an error.
    SetRecordText(game.gd_uuid, std::string(150, 'z'));
    EXPECT_EQ(RecordText(game.gd_uuid), std::string(99, 'z'));
    SetRecordText(game.gd_uuid, "short");
    // The shorter text must end at once, with no rest of the longer one showing.
    EXPECT_EQ(game.gd_uuid[5], '\0');
    EXPECT_EQ(game.gd_uuid[99], '\0');  // padded to the end
    // A field from another process may lack its NUL.
    std::memset(game.gd_name, 'n', sizeof(game.gd_name));
    // Without a NUL, reading stops at the end of the field, so all 100 bytes come back.
    EXPECT_EQ(RecordText(game.gd_name), std::string(100, 'n'));

    GameRecord other{};
    SetRecordText(other.gd_uuid, "short");
    // A differing progress does not make it another game; equality looks at the key.
    other.progress = 50;
    EXPECT_TRUE(game == other);  // same game: same key
    // The key is compared with regard to case.
    SetRecordText(other.gd_uuid, "Short");
    EXPECT_FALSE(game == other);

    // Payload helpers check sizes before looking.
    SettingsRecord settings{};
    // One byte short of the 272-byte record, so nothing may be copied from it.
    std::vector<char> small(271, 1);
    EXPECT_FALSE(PayloadRecord(small.data(), 271, &settings));
    std::vector<char> exact(272, 0);
    // The first byte is the low byte of auto_run, which therefore reads as 1.
    exact[0] = 1;
    EXPECT_TRUE(PayloadRecord(exact.data(), 272, &settings));
    EXPECT_EQ(settings.auto_run, 1u);
    // Text ends at the first NUL inside the payload, or at the given length when there is none, as
    // in the next line.
    EXPECT_EQ(PayloadText("abc\0def", 7), "abc");
    EXPECT_EQ(PayloadText("Browse download l", 17), "Browse download l");
    // The 5 bytes left over do not make a record: 48725 / 3480 gives 14.
    EXPECT_EQ(PayloadRecordCount<MessageRecord>(3480 * 14 + 5), 14u);
}

}  // namespace
