// The local portal that the programs' tests run against: its settings, one request of each
// kind through the programs' HTTP helpers (HTTPS through the CA it names), its log, scripted
// replies and fault modes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/md5.h"
#include "core/settings_key.h"
#include "foundation_env.h"
#include "json/json.h"
#include "tests/peers/portal_peer.h"

namespace {

namespace fs = std::filesystem;
using portal_peer::JsonDoc;

struct Fetched {
    bool ok = false;  // a transfer took place
    std::string body;
};

// Tells a failed transfer from an empty reply by pointing reply at a local marker first. If the
// pointer is unchanged, no transfer took place; if it is null or a buffer, one did, and the body
// may be empty. Only a pointer that is not the marker goes to free.
Fetched Get(const std::string& url) {
    char marker = 0;
    char* reply = &marker;
    uint32_t length = CurlGet(url.c_str(), &reply);
    Fetched out;
    out.ok = reply != &marker;
    if (out.ok && reply != nullptr) out.body.assign(reply, length);
    if (reply != &marker) std::free(reply);
    return out;
}

// Returns an empty string both for a failed post and for an empty reply, so a caller that must
// know the request arrived has to check something else, such as the portal's log.
std::string Post(const std::string& url, const std::string& body) {
    char* reply = nullptr;
    uint32_t length = CurlPost(url.c_str(), body.c_str(), &reply);
    std::string text;
    if (length != kCurlPostFailed && reply != nullptr) text.assign(reply, length);
    std::free(reply);
    return text;
}

// "json=" and the formatted envelope, as the programs build it.
std::string PushBody(const char* cmd, std::vector<std::pair<const char*, std::string>> data) {
    JsonNode* root = JsonNew(kJsonObject);
    JsonPushBack(root, JsonNewString("cmd", cmd));
    JsonNode* members = JsonNew(kJsonObject);
    JsonSetName(members, "data");
    for (const auto& [name, value] : data)
        JsonPushBack(members, JsonNewString(name, value.c_str()));
    // From here root owns the data object and its members, so the one JsonDelete below releases
    // the whole tree. The text is a separate buffer with its own JsonFree, and is copied into body
    // first.
    JsonPushBack(root, members);
    char* text = JsonWriteFormatted(root);
    std::string body = std::string("json=") + text;
    JsonFree(text);
    JsonDelete(root);
    return body;
}

// One request without a body over a plain socket, so that a test chooses the request's
// headers; the whole answer (status line, headers, body) as it arrived until the server closed.
std::string RawGet(const std::string& address, const std::string& path, const std::string& headers,
                   const std::string& method = "GET") {
    const std::size_t colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string answer;
    if (fd < 0) return answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // Each line in headers must bring its own "\r\n", because the one added at the end is the
        // blank line that closes the header section. "Connection: close" asks the server to close
        // after its answer, which is what ends the read loop.
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + address +
                                    "\r\nConnection: close\r\n" + headers + "\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the test program.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                // Waiting in slices of 100 ms lets the loop look at its ten-second deadline again
                // even when the server sends nothing.
                if (poll(&p, 1, 100) <= 0) continue;
                char chunk[4096];
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                answer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return answer;
}

// Skips the four bytes of the blank line that ends the headers. An answer without one, such as the
// empty string of a failed connection, has an empty body.
std::string BodyOf(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

bool RunProgram(std::vector<std::string> args) {
    foundation_test::Child child(args);
    return child.Wait() == 0;
}

// The settings whose value must be a loopback host and port; the other values the portal writes
// are checked separately.
const char* const kServerSettings[] = {"passport_server",  "api_server",    "store_server",
                                       "download_server",  "user_web_host", "main_web_host",
                                       "passport_web_host"};

// Gives each test its own scratch registry and its own portal process, started in SetUp. The
// helpers below only forward to that portal, so a test that replaces portal_ goes on using them
// with the new one.
class PortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            // libcurl takes proxies from these variables, and a proxy set on the developer's
            // machine could catch the requests meant for the loopback portal.
            env_.Set(name, std::nullopt);
        }
        // A value the installation had before: the portal's settings join it.
        ASSERT_TRUE(SetSettingValue("install_dir", "/opt/qor/"));
        portal_peer::Options options;
        // The portal writes its settings into the same registry that GetSettingValue reads, which
        // is how the programs' code learns its addresses.
        options.registry = env_.registry().string();
        options.state_dir = (env_.root() / "portal").string();
        portal_ = std::make_unique<portal_peer::Portal>(options);
        ASSERT_TRUE(portal_->ready()) << "portal did not start: " << portal_->ready_line();
        // With no override the HTTP helpers use the CA that the ca_file setting names, and that
        // setting exists only once the portal is ready.
        SetCurlCaFile(std::nullopt);
    }
    // The override outlives a test, so it is cleared here too, in case a failed assertion left a
    // test before it could restore it.
    void TearDown() override { SetCurlCaFile(std::nullopt); }

    std::string Url(const char* server, const std::string& path) const {
        return portal_->Url(server, path);
    }
    std::string Control(const std::string& op) const { return portal_->Control(op); }
    // Opens a session directly through the control channel, without the passport login. The user
    // name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    std::string NewSession(const char* user) const {
        JsonDoc reply(Control(std::string(R"({"op":"session","user":")") + user + "\"}"));
        return reply.Text({"sid"});
    }

    // Declared before portal_ so that it is destroyed after it: the portal ends while its registry
    // and state folders still exist.
    test_world::Scratch env_;
    std::unique_ptr<portal_peer::Portal> portal_;
};

TEST_F(PortalTest, SettingsNameEveryServerAndKeepTheValuesBefore) {
    for (const char* name : kServerSettings) {
        SCOPED_TRACE(name);
        const std::string value = GetSettingValue(name);
        // rfind with position 0 looks only at the start, so this is a prefix test.
        EXPECT_EQ(value.rfind("127.0.0.1:", 0), 0u) << value;
        EXPECT_EQ(value, portal_->Address(name));
    }
    for (const char* name : {"ca_file", "setup_signer", "mail_domain", "support_email"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(GetSettingValue(name).empty());
        EXPECT_EQ(GetSettingValue(name), portal_->Address(name));
    }
    EXPECT_TRUE(fs::is_regular_file(GetSettingValue("ca_file")));
    EXPECT_EQ(GetSettingValue("install_dir"), "/opt/qor/");
    // The portal does not write this one by default, and a missing setting reads as an empty
    // string. The second registry below asks for it explicitly.
    EXPECT_EQ(GetSettingValue("im_server"), "");

    // On request, for another registry folder, with further values.
    const fs::path other = env_.root() / "other-registry";
    JsonDoc written(Control(R"({"op":"settings","registry":")" + other.string() +
                            R"(","extra":{"im_server":"127.0.0.1:5222","odd":"a=b\\c \u00e4"}})"));
    EXPECT_EQ(written.Text({"ok"}), "true");
    // Switches the setting functions to the other folder, so the reads that follow cannot be
    // answered from the first registry.
    env_.Set("QOR_REGISTRY_DIR", other.string());
    EXPECT_EQ(GetSettingValue("im_server"), "127.0.0.1:5222");
    EXPECT_EQ(GetSettingValue("odd"), "a=b\\c \xC3\xA4");  // escaped in the file, not here
    EXPECT_EQ(GetSettingValue("store_server"), portal_->Address("store_server"));
}

TEST_F(PortalTest, LoginDeviceAndPullsRoundTripAndAreLogged) {
    const std::string mail = portal_->Address("mail_domain");
    const std::string token_url =
        portal_->Url("passport_server", "/sso/gettoken?username=alice@", "https") + mail +
        "&password=";

    // The passport's certificate verifies only through the CA that ca_file names.
    SetCurlCaFile(std::string());
    // An empty CA path trusts no issuer, so the TLS handshake fails before any request is sent.
    // That is why the log checked at the end holds two gettoken entries and not three.
    EXPECT_FALSE(Get(token_url + Md5Digest("alice-pass1").HexDigest()).ok);
    SetCurlCaFile(std::nullopt);

    // The password travels as the hex MD5 of its text. A wrong one is still a completed transfer,
    // with the refusal in status and msg.
    JsonDoc wrong(Get(token_url + Md5Digest("not-it").HexDigest()).body);
    EXPECT_EQ(wrong.Text({"status"}), "7");
    EXPECT_NE(JsonDoc::Find(wrong.root(), {"msg"}), nullptr);

    JsonDoc token(Get(token_url + Md5Digest("alice-pass1").HexDigest()).body);
    ASSERT_EQ(token.Text({"status"}), "1");
    const char* const kValues[] = {"ppinfOrvek", "pprdigOrvek", "ppmdigOrvek"};
    std::vector<std::pair<const char*, std::string>> login;
    // These three values from the token reply are passed on unchanged as members of the login
    // push, which trades them for a session id.
    for (const char* name : kValues) {
        login.emplace_back(name, token.Text({"data", name}));
        EXPECT_FALSE(login.back().second.empty()) << name;
    }
    login.emplace_back("key", "oem-test");
    const std::string push = Url("api_server", "/api/push.do");
    JsonDoc session(Post(push, PushBody("login", login)));
    ASSERT_EQ(session.Text({"code"}), "200");
    const std::string sid = session.Text({"data", "sid"});
    ASSERT_FALSE(sid.empty());

    const std::string serial = "\xE7\xA3\x81\xE7\x9B\x98 SN-1";  // UTF-8 text, escaped per byte
    // Three steps bind a device: a serial alone is answered with need_key, the same serial with a
    // public key gets a uuid, and the serial alone then returns that uuid with no need_key.
    JsonDoc first(Post(push, PushBody("check_device", {{"sid", sid}, {"sn", serial}})));
    EXPECT_EQ(first.Text({"code"}), "200");
    EXPECT_NE(JsonDoc::Find(first.root(), {"data", "need_key"}), nullptr);
    JsonDoc keyed(Post(
        push, PushBody("check_device", {{"sid", sid}, {"sn", serial}, {"public_key", "PEM"}})));
    const std::string uuid = keyed.Text({"data", "uuid"});
    EXPECT_FALSE(uuid.empty());
    JsonDoc again(Post(push, PushBody("check_device", {{"sid", sid}, {"sn", serial}})));
    EXPECT_EQ(again.Text({"data", "uuid"}), uuid);
    EXPECT_EQ(JsonDoc::Find(again.root(), {"data", "need_key"}), nullptr);
    for (const char* cmd : {"platform_log", "device_info"}) {
        JsonDoc reply(Post(push, PushBody(cmd, {{"sid", sid}, {"name", "client_log"}})));
        EXPECT_EQ(reply.Text({"code"}), "200") << cmd;
    }

    const std::string pull = Url("api_server", "/api/pull.do?cmd=");
    struct PullCase {
        std::string query;
        // The path to the checked member, outermost name first. Paths differ in length from case
        // to case, so the loop below walks them one name at a time and stays at null once a name
        // is missing.
        std::vector<const char*> member;
        const char* expected;
    } pulls[] = {
        {"ping&sid=" + sid, {"data", "honor", "level"}, "3"},
        {"get_game_detail&uuid=g1001&sid=" + sid, {"data", "install_name"}, "setup.sh"},
        {"downloaded&sid=" + sid + "&uuid=g1001", {"code"}, "200"},
        {"get_my_info&sid=" + sid, {"data", "user_nick"}, "\xE7\x88\xB1\xE4\xB8\xBD\xE4\xB8\x9D"},
        {"ping&sid=unknown", {"info"}, "not_login"},
    };
    for (const PullCase& c : pulls) {
        SCOPED_TRACE(c.query);
        JsonDoc reply(Get(pull + c.query).body);
        JsonNode* node = reply.root();
        for (const char* name : c.member) node = node ? JsonDoc::Find(node, {name}) : nullptr;
        EXPECT_EQ(JsonDoc::Text(node), c.expected);
    }
    // This query is bare values joined by '&', with no names. The wait at the end of the test
    // finds it in the log by the same text.
    EXPECT_EQ(Get(Url("api_server", "/?g1001&42&1700000000")).body, "ok");

    // Every request in order, push bodies raw and decoded.
    JsonDoc log(Control(R"({"op":"log"})"));
    std::vector<std::string> endpoints;
    for (JsonNode* entry : log.Items({"entries"})) {
        // The log also holds entries of other kinds, such as page calls, and only requests belong
        // in the ordered list.
        if (JsonDoc::Text(JsonDoc::Find(entry, {"kind"})) != "request") continue;
        endpoints.push_back(JsonDoc::Text(JsonDoc::Find(entry, {"endpoint"})));
        if (endpoints.back() != "check_device") continue;
        const std::string body = JsonDoc::Text(JsonDoc::Find(entry, {"body"}));
        EXPECT_EQ(body.rfind("json=", 0), 0u);
        // The formatted writer escapes each byte by itself, so E7 A3 81 becomes three escapes and
        // not the one character it encodes. The portal turns them back into bytes, which is why
        // the decoded sn equals the serial that was sent.
        EXPECT_NE(body.find("\\u00E7\\u00A3\\u0081"), std::string::npos) << body;
        EXPECT_EQ(JsonDoc::Text(JsonDoc::Find(entry, {"push", "data", "sn"})), serial);
        // The push carries only the session id, so the portal has to find the user through its
        // sessions.
        EXPECT_EQ(JsonDoc::Text(JsonDoc::Find(entry, {"user"})), "alice");
    }
    // Pushes and pulls are logged under their cmd and other requests under their path. The ping
    // with an unknown session is listed too, as refused requests are logged as well.
    const std::vector<std::string> expected = {"/sso/gettoken", "/sso/gettoken",
                                               "login",         "check_device",
                                               "check_device",  "check_device",
                                               "platform_log",  "device_info",
                                               "ping",          "get_game_detail",
                                               "downloaded",    "get_my_info",
                                               "ping",          "/"};
    EXPECT_EQ(endpoints, expected);
    JsonDoc stat(Control(
        R"({"op":"wait","match":{"server":"api","path":"/","query":"g1001&42&1700000000"}})"));
    EXPECT_EQ(stat.Text({"ok"}), "true");
}

TEST_F(PortalTest, StoreDownloadAndPagesServeWhatTheProgramsRead) {
    JsonDoc version(Get(Url("store_server", "/api/version")).body);
    EXPECT_EQ(version.Text({"code"}), "200");
    EXPECT_EQ(version.Text({"data", "version"}), "0.4.3.204");
    // Changes the running portal, so the next request already sees the new version without a
    // restart.
    Control(R"({"op":"set","version":"0.4.3.205"})");
    EXPECT_EQ(JsonDoc(Get(Url("store_server", "/api/version")).body).Text({"data", "version"}),
              "0.4.3.205");

    JsonDoc detail(Get(Url("store_server", "/api/gameDetail/id/g1001")).body);
    EXPECT_EQ(detail.Text({"flag"}), "0");
    EXPECT_EQ(detail.Text({"data", "pc_bz_mem"}), "2");
    // An unknown id gets an ordinary JSON reply with flag 1, where a known game has flag 0.
    EXPECT_EQ(JsonDoc(Get(Url("store_server", "/api/gameDetail/id/none")).body).Text({"flag"}),
              "1");
    JsonDoc config(Get(Url("store_server", "/api/pcconfig")).body);
    EXPECT_EQ(JsonNodeType(JsonDoc::Find(config.root(), {"data", "cpu"})), kJsonObject);
    EXPECT_EQ(JsonDoc(Get(Url("store_server", "/api/category")).body).Items({"data"}).size(), 3u);

    const std::string jpeg = Get(Url("store_server", "/fileaction/200/200/g1001.jpg")).body;
    // A JPEG starts with the bytes FF D8 and ends with FF D9, so both ends together show that the
    // image arrived whole.
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    EXPECT_EQ(Get(Url("store_server", "/fileaction/64/64/a.png")).body.substr(0, 4), "\x89PNG");

    struct PageCase {
        const char* server;
        const char* path;
        const char* holds;
    } pages[] = {
        {"store_server", "/game/show/id/g1001", "client://download-game/g1001@http://"},
        {"user_web_host", "/download/list.do", "client://download-ready/"},
        {"user_web_host", "/user/order/coupon.do", "class=\"activate\""},
        {"api_server", "/user/register.do", "client://register-success/"},
    };
    for (const PageCase& c : pages) {
        SCOPED_TRACE(c.path);
        const std::string page = Get(Url(c.server, c.path)).body;
        EXPECT_NE(page.find(c.holds), std::string::npos);
        // Each page must contain all of these names, whichever server it comes from: functions
        // that are called in the page, and the two paths by which it fetches actions and reports
        // calls.
        for (const char* fn : {"setSource", "ButtonSwitch", "SetGameInfo", "AddMessage",
                               "SwitchGameStatus", "Attend", "/__next", "/__call"}) {
            EXPECT_NE(page.find(fn), std::string::npos) << fn;
        }
    }

    // The setup: payload, detached CMS signature, its length, magic; it verifies with the CA.
    const std::string setup = Get(Url("download_server", "/client/qor_main_setup.exe")).body;
    // The trailer takes 12 bytes, 4 for the signature length and 8 for the magic. This must hold
    // before the subtractions below, which are unsigned and would wrap around.
    ASSERT_GT(setup.size(), 12u);
    EXPECT_EQ(setup.substr(setup.size() - 8), "QORSIGN1");
    uint32_t der_length = 0;
    // The length is little-endian, so the loop starts at its last byte: 10 02 00 00 gives 0, 0, 2
    // and then 0x210, which is 528.
    for (int i = 3; i >= 0; --i) {
        der_length = der_length << 8 | static_cast<unsigned char>(setup[setup.size() - 12 + i]);
    }
    ASSERT_LT(der_length, setup.size() - 12);
    // The layout is payload, signature, length, magic. Dropping the 12 trailer bytes and the
    // signature leaves the payload, and the signature starts at payload.size().
    const std::string payload = setup.substr(0, setup.size() - 12 - der_length);
    EXPECT_EQ(payload.rfind("#!/bin/sh\n", 0), 0u);
    const fs::path dir = env_.root();
    foundation_test::WriteFile(dir / "payload", payload);
    foundation_test::WriteFile(dir / "sig.der", setup.substr(payload.size(), der_length));
    // The signature is detached, so the payload is passed as separate content. "-binary" keeps
    // openssl from converting line endings, which would change the signed bytes.
    EXPECT_TRUE(
        RunProgram({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    (dir / "sig.der").string(), "-content", (dir / "payload").string(), "-CAfile",
                    GetSettingValue("ca_file"), "-out", "/dev/null"}));
    // The payload is a shell script that takes a file path as its argument and writes its first
    // line there, so the marker proves that it ran.
    EXPECT_TRUE(RunProgram({"/bin/sh", (dir / "payload").string(), (dir / "marker").string()}));
    EXPECT_EQ(foundation_test::ReadFile(dir / "marker").rfind("setup ran\n", 0), 0u);

    // A game's torrent, fetched the way the service keys it, and its web seed.
    JsonDoc torrent(Control(R"({"op":"torrent","path":"/games/g1001.torrent","name":"g1001.zip",)"
                            R"("body":"archive bytes"})"));
    // The info hash is a 20-byte SHA-1 written as 40 hex digits.
    EXPECT_EQ(torrent.Text({"info_hash"}).size(), 40u);
    const std::string seed = torrent.Text({"web_seed"});
    EXPECT_EQ(Get(seed).body, "archive bytes");
    const std::string metainfo =
        Get(Url("download_server", "/games/g1001.torrent?uuid=g1001&sid=sid-x")).body;
    EXPECT_EQ(metainfo.rfind("d10:created by", 0), 0u) << metainfo;
    // Bencoded strings carry their length in front, so the expected text is built from the length
    // of the seed's address, which depends on the portal's port.
    EXPECT_NE(metainfo.find("8:url-list" + std::to_string(seed.size()) + ":" + seed),
              std::string::npos);
    // "archive bytes" has 13 bytes and "g1001.zip" has 9. Bencoded dictionary keys are sorted,
    // which fixes the order of length, name and piece length.
    EXPECT_NE(metainfo.find("6:lengthi13e4:name9:g1001.zip12:piece lengthi16384e"),
              std::string::npos);

    JsonDoc manifest(Get(Url("download_server", "/client/version.json")).body);
    // The size counts the whole file with its signature and trailer, not the payload alone.
    EXPECT_EQ(manifest.Text({"size"}), std::to_string(setup.size()));
    EXPECT_EQ(manifest.Text({"signer"}), GetSettingValue("setup_signer"));
}

// A page takes its game from the portal's own list, never the text of its address; no value in
// a page's data brings a '<' to the HTML parser (a game named "<!--<script>" would stop the
// page's scripts); and pages may be framed only by the portal's own pages.
TEST_F(PortalTest, PagesTakeTheirGameFromTheListAndOnlyThePortalFramesThem) {
    // Adds a game whose name would upset an HTML parser if it were written into a script as it is.
    // Both pages in the loop below must carry it in their data.
    Control(R"({"op":"game","game":{"uuid":"g9","name_cn":"<!--<script></script>"}})");
    const std::string store = portal_->Address("store_server");
    const std::string user_web = portal_->Address("user_web_host");

    // A link whose id carries its own torrent address shows no game.
    const std::string forged =
        RawGet(store, "/game/show/id/g1001@http://evil.test/evil.torrent", "");
    // RawGet sends the path exactly as written and keeps the status line and headers, which Get
    // does not return.
    EXPECT_EQ(forged.rfind("HTTP/1.1 404", 0), 0u) << forged.substr(0, 200);
    EXPECT_EQ(forged.find("evil.test"), std::string::npos);
    const std::string chosen =
        BodyOf(RawGet(user_web, "/user/game/active.do?game_id=%3C!--%3Cscript%3E", ""));
    // The query decodes to "<!--<script>". It names no listed game, so it must not show up in the
    // page, either as a show-game link or as markup.
    EXPECT_EQ(chosen.find("client://show-game/<"), std::string::npos);
    EXPECT_EQ(chosen.find("<!--<script>"), std::string::npos);

    for (const std::string& path : {std::string("/game/show/id/g9"), std::string("/")}) {
        SCOPED_TRACE(path);
        const std::string answer = RawGet(store, path, "");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
        const std::string body = BodyOf(answer);
        const std::size_t data = body.find("window.PORTAL = ");
        ASSERT_NE(data, std::string::npos);
        // Takes the script text from the assignment up to the next closing tag. The search starts
        // at data, so the ends of earlier scripts on the page do not count.
        const std::string literal = body.substr(data, body.find("</script>", data) - data);
        EXPECT_NE(literal.find("\\u003c!--\\u003cscript>"), std::string::npos) << literal;
        EXPECT_EQ(literal.find('<'), std::string::npos) << literal;

        // Framed by the portal's own servers only.
        const std::size_t policy = answer.find("Content-Security-Policy: frame-ancestors 'self'");
        ASSERT_NE(policy, std::string::npos) << answer.substr(0, 400);
        // Cut at the end of the header line, so that addresses elsewhere in the answer cannot
        // satisfy the checks below.
        const std::string rule = answer.substr(policy, answer.find("\r\n", policy) - policy);
        for (const char* server : {"store_server", "user_web_host", "main_web_host"}) {
            EXPECT_NE(rule.find(" http://" + portal_->Address(server)), std::string::npos) << rule;
        }
        // The passport's pages are served over TLS, so its entry needs the https scheme.
        EXPECT_NE(rule.find(" https://" + portal_->Address("passport_web_host")), std::string::npos)
            << rule;
    }
}

TEST_F(PortalTest, ScriptedRepliesGoFirstPerUserThenForEveryoneThenDefault) {
    const std::string alice = NewSession("alice");
    const std::string bob = NewSession("bob");
    // Two replies for alice alone, each used once. The next script has no user and answers anyone,
    // twice.
    Control(R"({"op":"script","server":"api","endpoint":"ping","user":"alice","replies":[)"
            R"({"json":{"code":401,"info":"login_repeat"}},{"status":500,"body":"boom"}]})");
    Control(R"({"op":"script","server":"api","endpoint":"ping","replies":[)"
            R"({"body":"everyone","times":2}]})");
    const std::string ping = Url("api_server", "/api/pull.do?cmd=ping&sid=");
    // Bob takes the first shared reply. Alice then uses up her own two before she gets the second
    // shared one, and after that both see the default ping with its honor member. The order of the
    // rows matters, since each request consumes a reply.
    struct Step {
        const std::string& sid;
        const char* holds;
    } steps[] = {
        {bob, "everyone"},   {alice, "login_repeat"}, {alice, "boom"},
        {alice, "everyone"}, {alice, "\"honor\""},    {bob, "\"honor\""},
    };
    for (const Step& step : steps) {
        const std::string reply = Get(ping + step.sid).body;
        EXPECT_NE(reply.find(step.holds), std::string::npos) << step.holds << " in " << reply;
    }
}

TEST_F(PortalTest, FaultModesFailTransfersAsAsked) {
    const std::string setup_url = Url("download_server", "/client/qor_main_setup.exe");
    const std::string setup = Get(setup_url).body;
    ASSERT_FALSE(setup.empty());
    // A reply cut after 100 bytes, or one that announces more than it sends, counts as no
    // transfer, and the partial body is dropped. A missing length is fine, because the close of
    // the connection marks the end. An HTTP error status is still a transfer, so its body comes
    // back.
    struct Fault {
        const char* reply;
        bool ok;
        std::string body;
    } faults[] = {
        {R"({"drop_after":100})", false, ""},
        {R"({"length":100000})", false, ""},
        {R"({"action":"close"})", false, ""},
        {R"({"no_length":true})", true, setup},
        {R"({"status":404,"body":"gone"})", true, "gone"},
        {R"({"status":416})", true, setup},  // a status alone keeps the file
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.reply);
        // Queues one reply for this path. The Get right after it uses it up, so no fault carries
        // over into the next case.
        Control(R"({"op":"script","server":"download","endpoint":"/client/qor_main_setup.exe",)"
                R"("replies":[)" +
                std::string(fault.reply) + "]}");
        Fetched got = Get(setup_url);
        EXPECT_EQ(got.ok, fault.ok);
        EXPECT_EQ(got.body, fault.body);
    }
    EXPECT_EQ(Get(setup_url).body, setup);  // the queue is used up

    // Ranges, and a server that ignores them.
    const std::string download = portal_->Address("download_server");
    const std::string path = "/client/qor_main_setup.exe";
    const std::string size = std::to_string(setup.size());
    // Range ends are inclusive: "bytes=10-19" is ten bytes, substr(10, 10), and an open range ends
    // at size - 1. A start past the end gets 416 with "*" in place of the range.
    struct RangeCase {
        const char* range;
        bool ignored;
        std::string status_line;
        std::string header;
        std::string body;
    } ranges[] = {
        {"bytes=10-19", false, "HTTP/1.1 206", "Content-Range: bytes 10-19/" + size,
         setup.substr(10, 10)},
        {"bytes=100-", false, "HTTP/1.1 206",
         "Content-Range: bytes 100-" + std::to_string(setup.size() - 1) + "/" + size,
         setup.substr(100)},
        {"bytes=100000-", false, "HTTP/1.1 416", "Content-Range: bytes */" + size,
         "requested range not satisfiable"},
        {"bytes=10-19", true, "HTTP/1.1 200", "Content-Length: " + size, setup},
    };
    for (const RangeCase& c : ranges) {
        SCOPED_TRACE(c.range);
        if (c.ignored) {
            // Queued only for the last case, so that the same range that gave 206 before now gets
            // the whole file with 200.
            Control(R"({"op":"script","server":"download","endpoint":")" + path +
                    R"(","replies":[{"ignore_range":true}]})");
        }
        const std::string answer =
            RawGet(download, path, std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
        // Adding the line end makes the match cover the whole value, so a size with further digits
        // behind it would not pass.
        EXPECT_NE(answer.find(c.header + "\r\n"), std::string::npos);
        EXPECT_EQ(BodyOf(answer), c.body);
    }

    const std::string version = Url("store_server", "/api/version");
    Control(R"({"op":"mode","server":"store","mode":"down"})");
    EXPECT_FALSE(Get(version).ok);
    Control(R"({"op":"mode","server":"store","mode":"up"})");
    EXPECT_TRUE(Get(version).ok);

    // A held request ends, unanswered, when the test releases it.
    Control(R"({"op":"mode","server":"store","mode":"stall"})");
    // Taken before the thread starts, so its full 300 ms sleep lies inside the measured time. The
    // check below asks for 250 ms, which leaves some slack.
    const auto start = std::chrono::steady_clock::now();
    // The release has to come from another thread, because this one is blocked in Get until the
    // held request ends.
    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Control(R"({"op":"release"})");
    });
    EXPECT_FALSE(Get(version).ok);
    releaser.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // Releasing ends the requests that are held, and the server is then put back to normal before
    // the last check.
    Control(R"({"op":"mode","server":"store","mode":"normal"})");
    EXPECT_TRUE(Get(version).ok);
}

TEST_F(PortalTest, PageCallsAreLoggedAndNextActionsReachTheirPage) {
    // Post also returns an empty string on failure, so the wait on the log below is what shows
    // that the call arrived.
    EXPECT_EQ(Post(Url("store_server", "/__call"),
                   R"({"page":"game","fn":"ButtonSwitch","args":["init"],"n":1})"),
              "");
    JsonDoc call(Control(R"({"op":"wait","match":{"kind":"call","fn":"ButtonSwitch"}})"));
    ASSERT_EQ(call.Text({"ok"}), "true");
    std::vector<JsonNode*> found = call.Items({"entries"});
    // Stops the test unless exactly one call was logged, as the lines below read found[0].
    ASSERT_EQ(found.size(), 1u);
    JsonNode* args = JsonDoc::Find(found[0], {"args"});
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(JsonDoc::Text(*JsonBegin(args)), "init");
    EXPECT_EQ(JsonDoc::Text(JsonDoc::Find(found[0], {"server"})), "store");

    Control(R"({"op":"next","page":"game","action":{"click":"cmd-download-game"}})");
    const std::string next = Url("store_server", "/__next?page=");
    // An action waits for the page it names: asking as "library" returns null and leaves the
    // action queued for "game". The temporary JsonDoc lives until the end of the full expression,
    // so the node is still valid when its type is read.
    EXPECT_EQ(JsonNodeType(JsonDoc::Find(JsonDoc(Get(next + "library").body).root(), {"action"})),
              kJsonNull);
    JsonDoc action(Get(next + "game").body);
    EXPECT_EQ(action.Text({"action", "click"}), "cmd-download-game");
    // Handing the action out removes it, so the same page gets null the second time.
    EXPECT_EQ(JsonNodeType(JsonDoc::Find(JsonDoc(Get(next + "game").body).root(), {"action"})),
              kJsonNull);
}

// The check-in adds its experience once a day; the ping, which feeds the level bar, tells it.
// The client's 签到 runs it in whatever portal page it shows: each web server answers it.
TEST_F(PortalTest, CheckInAddsExperienceOnceADayAndThePingTellsIt) {
    const std::string sid = NewSession("alice");
    ASSERT_FALSE(sid.empty());
    // Posts a check-in to one server. The cookie argument is either empty or a complete header
    // line with its own line end, and the explicit zero length tells the server that no body
    // follows.
    auto attend = [&](const char* server, const std::string& cookie) {
        return JsonDoc(BodyOf(RawGet(portal_->Address(server), "/user/attend",
                                     "Content-Length: 0\r\n" + cookie, "POST")));
    };
    // Reads the level bar's two numbers from a fresh ping as one text, "50/200" at the start, so
    // that one comparison covers both.
    auto experience = [&] {
        JsonDoc ping(Get(Url("api_server", "/api/pull.do?cmd=ping&sid=") + sid).body);
        return ping.Text({"data", "honor", "experience"}) + "/" +
               ping.Text({"data", "honor", "next_level_experience"});
    };
    EXPECT_EQ(experience(), "50/200");
    const char* const servers[] = {"user_web_host", "store_server", "main_web_host"};
    // Without a session cookie each server refuses, and the refused calls must add nothing: the
    // total after the first real check-in is 55, not more.
    for (const char* server : servers) {
        EXPECT_EQ(attend(server, "").Text({"code"}), "401") << server;
    }
    JsonDoc first = attend(servers[0], "Cookie: sid=" + sid + "\r\n");
    EXPECT_EQ(first.Text({"code"}), "200");
    EXPECT_EQ(first.Text({"data", "added"}), "5");
    EXPECT_EQ(experience(), "55/200");
    // The loop includes the server that took the first check-in. All three answer 200 with 0
    // added, so the day's check-in belongs to the user and is not counted per server.
    for (const char* server : servers) {
        JsonDoc again = attend(server, "Cookie: sid=" + sid + "\r\n");
        EXPECT_EQ(again.Text({"code"}), "200") << server;
        EXPECT_EQ(again.Text({"data", "added"}), "0") << server;
    }
    EXPECT_EQ(experience(), "55/200");
}

// A restart in the same state folder finds the devices the portal bound and its users' level,
// experience and check-in of the day: the service's device is not asked for a new key.
TEST_F(PortalTest, ARestartKeepsTheDevicesAndTheUsersHonour) {
    const std::string push = Url("api_server", "/api/push.do");
    std::string sid = NewSession("alice");
    // Sending the public key at once binds the device in a single request and returns its uuid,
    // which must survive the restart.
    JsonDoc keyed(Post(push, PushBody("check_device",
                                      {{"sid", sid}, {"sn", "disk_id:7"}, {"public_key", "PEM"}})));
    const std::string uuid = keyed.Text({"data", "uuid"});
    ASSERT_FALSE(uuid.empty());
    const std::string store = portal_->Address("store_server");
    JsonDoc attended(BodyOf(
        RawGet(store, "/user/attend", "Content-Length: 0\r\nCookie: sid=" + sid + "\r\n", "POST")));
    ASSERT_EQ(attended.Text({"data", "added"}), "5");

    // The old portal must be gone before the new one opens the same state folder. Assigning the
    // new pointer directly would start the second portal while the first was still running.
    portal_.reset();
    portal_peer::Options options;
    // The state folder is the same as in SetUp, and it is the only thing handed from the old
    // portal to the new one.
    options.state_dir = (env_.root() / "portal").string();
    portal_ = std::make_unique<portal_peer::Portal>(options);
    ASSERT_TRUE(portal_->ready()) << portal_->ready_line();
    sid = NewSession("alice");
    // The address is asked for again instead of using push from above, because a new portal need
    // not listen on the old one's port.
    JsonDoc known(Post(Url("api_server", "/api/push.do"),
                       PushBody("check_device", {{"sid", sid}, {"sn", "disk_id:7"}})));
    EXPECT_EQ(known.Text({"data", "uuid"}), uuid);
    EXPECT_EQ(JsonDoc::Find(known.root(), {"data", "need_key"}), nullptr);
    // A serial the portal has not seen still needs a key, which shows that the uuid above came
    // from the stored device and not from a rule that accepts any serial.
    JsonDoc other(Post(Url("api_server", "/api/push.do"),
                       PushBody("check_device", {{"sid", sid}, {"sn", "disk_id:8"}})));
    EXPECT_NE(JsonDoc::Find(other.root(), {"data", "need_key"}), nullptr);
    JsonDoc ping(Get(Url("api_server", "/api/pull.do?cmd=ping&sid=") + sid).body);
    // The 50 that alice starts with plus the 5 from the check-in before the restart.
    EXPECT_EQ(ping.Text({"data", "honor", "experience"}), "55");
    JsonDoc again(BodyOf(RawGet(portal_->Address("store_server"), "/user/attend",
                                "Content-Length: 0\r\nCookie: sid=" + sid + "\r\n", "POST")));
    // The check-in of the day was stored as well, so a restart does not let the user collect it
    // twice.
    EXPECT_EQ(again.Text({"data", "added"}), "0");
}

TEST_F(PortalTest, EndsWhenItsInputCloses) {
    const std::string version = Url("store_server", "/api/version");
    EXPECT_TRUE(Get(version).ok);
    // The portal process ends when its input closes, so it does not outlive a test program that
    // goes away.
    portal_->CloseInput();
    // Waits for the exit first, because a portal still shutting down might answer the request
    // below.
    EXPECT_TRUE(portal_->WaitExit(std::chrono::seconds(5)));
    EXPECT_FALSE(Get(version).ok);
}

}  // namespace
