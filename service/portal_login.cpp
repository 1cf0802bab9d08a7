/*
 * Signs an account in over HTTP and binds this machine to it. Sign-in takes two round trips: the
 * passport answers with three credential strings, and the portal's "login" command turns these
 * into a session id. LoginWithDevice puts that id and the user name into the shared ServiceContext
 * before it asks about the device, because the key registration reads both from there. A device
 * the portal knows gets its stored settings loaded; a demand for a key, or a row that cannot be
 * loaded, ends in RegisterDeviceKey.
 */
#include "service/portal_login.h"

#include <cstring>

#include "core/folders.h"
#include "core/md5.h"
#include "core/rsa.h"
#include "core/server_address.h"
#include "core/settings_key.h"
#include "service/db/secrets.h"
#include "service/db/user_data.h"
#include "service/json_reply.h"
#include "service/portal_api.h"
#include "service/service_context.h"
#include "service/torrent_service.h"

namespace {

// A text field of a travelling record, up to its NUL or its end.
std::string RecordText(const char* field, std::size_t size) {
    // A field filled to its last byte has no NUL, so the search for one must stop at the field's
    // size.
    return std::string(field, strnlen(field, size));
}

bool Code200(const JsonReply& reply) {
    std::optional<int> code = reply.Int({"code"});
    return code && *code == 200;
}

}  // namespace

std::string PassportErrorText(int status) {
    switch (status) {
        case -2:
            return "参数错误";
        case 2:
            return "用户被禁止登录";
        case 3:
            return "通行证格式不正确";
        case 4:
            return "暂时不能登录，请稍后重试";
        case 5:
            return "尝试次数太多，请30分钟后再试";
        case 6:
            return "用户不存在";
        case 7:
            return "用户名或密码错误";
        case 8:
            return "通行证还未激活";
        default:
            return kLoginErrorText;
    }
}

// Compares the message texts themselves, so it depends on PassportErrorText's wording. A status
// without its own case, say 99, yields kLoginErrorText and counts as passing; status 7 does not.
bool LoginFailureMayPass(const std::string& text) {
    return text == kNetworkErrorText || text == kLoginErrorText || text == PassportErrorText(4);
}

bool PassportLogin(const std::string& account, const std::string& password, std::string& text,
                   bool& activated) {
    std::string base = ServerUrl("passport_server", ServerScheme::kHttps, "/sso/gettoken");
    std::string url;
    // Only the two parts around the "@" are encoded, not the "@" itself. Without a server address
    // url stays empty, no request goes out and an empty text is parsed instead.
    if (!base.empty()) {
        // The digest of the password travels in the URL: that is the passport's protocol.
        // The URL is therefore never traced.
        url = base + "?username=" + EncodeQueryValue(account) + "@" +
              EncodeQueryValue(GetSettingValue("mail_domain")) +
              "&password=" + Md5Digest(password).HexDigest();
    }
    JsonReply passport(url.empty() ? std::string() : HttpGet(url));
    WipeOnExit wipe{url};
    std::optional<int> status = passport.Int({"status"});
    if (!passport.valid() || !status) {
        text = kNetworkErrorText;
        return false;
    }
    // Status 8 goes on like 1: such an account still gets a session, and only the flag below tells
    // the caller. A refusal without "msg" is reported as a network error, whatever its status.
    if (*status != 1 && *status != 8) {
        text = passport.Has({"msg"}) ? PassportErrorText(*status) : kNetworkErrorText;
        return false;
    }
    std::optional<std::string> info = passport.Text({"data", "ppinfOrvek"});
    std::optional<std::string> rdig = passport.Text({"data", "pprdigOrvek"});
    std::optional<std::string> mdig = passport.Text({"data", "ppmdigOrvek"});
    if (!info || !rdig || !mdig) {
        text = kNetworkErrorText;
        return false;
    }

    ServiceContext& context = ServiceContext::Instance();
    JsonReply login(PushCommand("login", {{"ppinfOrvek", *info},
                                          {"pprdigOrvek", *rdig},
                                          {"ppmdigOrvek", *mdig},
                                          {"key", context.install_source()}}));
    if (!login.valid() || !login.Has({"code"})) {
        text = kNetworkErrorText;
        return false;
    }
    // A reply without "code" has already counted as a network error; any code but 200 is the
    // portal's own error. LoginFailureMayPass accepts both texts.
    if (!Code200(login)) {
        text = kLoginErrorText;
        return false;
    }
    if (!login.Has({"data"})) {
        text = kNetworkErrorText;
        return false;
    }
    std::optional<std::string> sid = login.Text({"data", "sid"});
    if (!sid) {
        text = kLoginErrorText;
        return false;
    }
    // From here text holds the session id instead of a message. activated is only ever cleared, so
    // the caller must set it to true beforehand. The id is not put into the context here.
    text = *sid;
    if (*status == 8) activated = false;
    context.set_user_name(account);
    return true;
}

std::string CheckDevice(const std::string& sid, const std::string& serial) {
    JsonReply reply(PushCommand("check_device", {{"sid", sid}, {"sn", serial}}));
    // The presence of "need_key" decides, whatever its value, and it wins over a uuid. Data with
    // neither gives an empty result, the same as a failed request.
    if (!reply.valid() || !Code200(reply) || !reply.Has({"data"})) return {};
    if (reply.Has({"data", "need_key"})) return "need_key";
    return reply.Text({"data", "uuid"}).value_or("");
}

std::string CheckDeviceWithKey(const std::string& sid, const std::string& serial,
                               const std::string& public_key) {
    JsonReply reply(
        PushCommand("check_device", {{"sid", sid}, {"sn", serial}, {"public_key", public_key}}));
    // "need_key" is not looked at here: a reply that asks for a key again and holds no uuid comes
    // back empty.
    if (!reply.valid() || !Code200(reply) || !reply.Has({"data"})) return {};
    return reply.Text({"data", "uuid"}).value_or("");
}

std::string SendDevicePublicKey(const std::string& public_key) {
    ServiceContext& context = ServiceContext::Instance();
    return CheckDeviceWithKey(context.sid(), context.disk_id_text(), public_key);
}

int LoadSessionUserSettings() {
    ServiceContext& context = ServiceContext::Instance();
    ServiceSettings settings = context.settings();
    // Runs before the row is read, so it reports the version the context held until now.
    ReportStoredVersion(settings.version_info);
    int result = LoadUserSettings(context.user_name(), settings);
    // Without a row nothing was read; with a row whose key cannot be read the other
    // fields were, and they are kept as the row says.
    context.UpdateSettings([&](ServiceSettings& current) {
        // The uuid is taken from the live settings, not from the copy: LoginWithDevice has just
        // stored the portal's answer there, and the whole assignment below would replace it.
        std::string uuid = current.device_uuid;
        current = settings;
        current.device_uuid = uuid;
    });
    WipeOnExit wipe{settings.device_private_key};
    return result;
}

int RegisterDeviceKey() {
    ServiceContext& context = ServiceContext::Instance();
    RsaKeyPairText pair;
    WipeOnExit wipe_pair{pair.privatePem};
    if (!RsaGenerateKeyPair(pair)) return kLoginNoUuid;

    std::string uuid = SendDevicePublicKey(pair.publicPem);
    // An empty uuid is stored too, so a failed registration leaves no earlier uuid in the context.
    context.UpdateSettings([&](ServiceSettings& settings) { settings.device_uuid = uuid; });
    if (uuid.empty()) return kLoginNoUuid;

    // A new key keeps what the person chose in the account's row, also when its old key
    // cannot be read back: the download folder and the start with the system. Without a
    // row or a folder: the file cache (with its separator, as every download path is kept),
    // no start.
    ServiceSettings stored;
    WipeOnExit wipe_stored{stored.device_private_key};
    LoadUserSettings(context.user_name(), stored);
    if (stored.download_path.empty()) {
        const std::string file_cache = GetFileCacheDir();
        stored.download_path = file_cache.empty() ? std::string() : file_cache + "/";
    }
    // Field by field, so that everything not named here, the new uuid included, stays as it is.
    context.UpdateSettings([&](ServiceSettings& settings) {
        settings.version_info = kDefaultVersionInfo;
        settings.api_version = kDefaultApiVersion;
        settings.device_private_key = pair.privatePem;
        settings.device_public_key = pair.publicPem;
        settings.auto_login = 1;
        settings.auto_run = stored.auto_run;
        settings.download_path = stored.download_path;
    });
    // Copied after the update, so the saved row holds the new keys together with the uuid stored
    // above.
    ServiceSettings settings = context.settings();
    WipeOnExit wipe_copy{settings.device_private_key};
    return SaveServiceVersion(context.user_name(), settings);
}

int LoginWithDevice(const LoginRecord& record) {
    ServiceContext& context = ServiceContext::Instance();
    std::string sid = RecordText(record.sid, sizeof record.sid);
    std::string user = RecordText(record.user_name, sizeof record.user_name);
    // Must come before the device check: RegisterDeviceKey finds the session id and the user name
    // only in the context.
    context.set_sid(sid);
    context.set_user_name(user);
    if (!user.empty()) GetTorrentHooks().ReAddUserDownloads(user);

    std::string answer = CheckDevice(sid, context.disk_id_text());
    if (answer.empty()) return kLoginNoDeviceAnswer;
    if (answer == "need_key") return RegisterDeviceKey();
    context.UpdateSettings([&](ServiceSettings& settings) { settings.device_uuid = answer; });
    // Being known to the portal is not enough: without a row that loads fully, the device gets a
    // new key pair and a new registration.
    if (LoadSessionUserSettings() == kDbOk) return kLoginBound;
    return RegisterDeviceKey();
}
