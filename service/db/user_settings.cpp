// The user's settings row, the device key it protects, and the cached credentials.
#include "core/folders.h"
#include "core/rsa.h"
#include "service/db/db_internal.h"
#include "service/db/secrets.h"
#include "service/db/user_data.h"

using db_internal::CellInt32;
using db_internal::CellText;
using db_internal::Flag;
using db_internal::Lease;
using db_internal::ResultOf;

namespace {

// SaveServiceVersion cuts both device key texts to this many bytes: a 2500-byte text is encrypted
// or stored as its first 1999.
constexpr std::size_t kMaxKeyText = 1999;

std::string Cut(const std::string& text, std::size_t limit) {
    return text.size() > limit ? text.substr(0, limit) : text;
}

}  // namespace

// The empty folder is turned away first because path.back() needs at least one character. The
// slash is added only when absent, so "/a/files" and "/a/files/" both open "/a/files/userdata".
int OpenUserDatabase(const std::string& userFilesDir) {
    if (userFilesDir.empty()) return kDbOpenFailed;
    std::string path = userFilesDir;
    if (path.back() != '/') path += '/';
    path += kUserDatabaseName;
    return OpenDatabase(path) == SQLITE_OK ? kDbOk : kDbOpenFailed;
}

// An empty folder from GetUserFilesDir gives the answer 4 through the overload above.
int OpenUserDatabase() { return OpenUserDatabase(GetUserFilesDir()); }

int CloseUserDatabase() {
    CloseDatabase();
    return kDbOk;
}

// The query's own result is not looked at: a closed database, a failed query and an empty table
// all show as zero rows and get the defaults.
int LoadServiceVersion(ServiceSettings& settings) {
    DbTable rows;
    {
        // The lease lasts only for this block; the code below works on the fetched table alone.
        Lease lease;
        if (lease) {
            db_internal::Query(lease.db(),
                               "SELECT version_info, api_version FROM service_version LIMIT 1", {},
                               rows);
        }
    }
    if (rows.rows == 0) {
        settings.version_info = kDefaultVersionInfo;
        settings.api_version = kDefaultApiVersion;
        return kDbFailed;
    }
    settings.version_info = CellText(rows.Cell(0, 0));
    settings.api_version = CellText(rows.Cell(0, 1));
    return kDbOk;
}

// Works in two stages: the plain columns go into settings first, then the device key is decrypted.
// A failure in the second stage therefore leaves the new column values beside the old
// device_private_key.
int LoadUserSettings(const std::string& user, ServiceSettings& settings) {
    Lease lease;
    if (!lease) return kDbFailed;
    DbTable rows;
    const DbParam params[] = {DbParam::Text(user)};
    int rc = db_internal::Query(lease.db(),
                                "SELECT version_info, api_version, spk, auto_run, auto_login, "
                                "download_path, pcconfig_upload, sk FROM service_version "
                                "WHERE user_name = ? LIMIT 1",
                                params, rows);
    // A failed query and an unknown account both leave here, before any field is touched.
    if (rc != SQLITE_OK || rows.rows == 0) return kDbFailed;

    // The cell numbers follow the column order of the SELECT above, so a column added in the
    // middle shifts every number after it.
    settings.version_info = CellText(rows.Cell(0, 0));
    settings.api_version = CellText(rows.Cell(0, 1));
    settings.device_public_key = CellText(rows.Cell(0, 2));
    settings.auto_run = static_cast<std::uint32_t>(CellInt32(rows.Cell(0, 3)));
    settings.auto_login = static_cast<std::uint32_t>(CellInt32(rows.Cell(0, 4)));
    // Only NULL takes the cache folder; an empty text stored in the column stays empty.
    if (rows.Cell(0, 5)) {
        settings.download_path = *rows.Cell(0, 5);
    } else {
        std::string cache = GetFileCacheDir();
        settings.download_path = cache.empty() ? std::string() : cache + "/";
    }
    settings.pcconfig_upload = static_cast<std::uint32_t>(CellInt32(rows.Cell(0, 6)));

    const auto& sk = rows.Cell(0, 7);
    if (!sk || sk->empty()) return kDbFailed;
    std::string publicPem;
    std::string privatePem;
    // Declared after privatePem, so it is destroyed first and clears the text while it still
    // exists, on every return below.
    WipeOnExit wipe{privatePem};
    // No new pair may be made here: sk was encrypted under the existing pair, and a fresh one
    // could not decrypt it.
    if (!LoadSkProtectingKeys(lease.folder(), false, publicPem, privatePem)) return kDbFailed;
    std::string key;
    // Decrypts into a local, so device_private_key changes only on success.
    if (!RsaPrivateDecrypt(reinterpret_cast<const std::uint8_t*>(sk->data()), sk->size(), key,
                           privatePem)) {
        return kDbFailed;
    }
    settings.device_private_key = std::move(key);
    return kDbOk;
}

// This is an UPDATE, so an account without a row gets none; SQLite still reports success and the
// answer is 1. The parameters stand in the order of the question marks, with the account last for
// the WHERE.
int SaveUserSettings(const std::string& user, const ServiceSettings& settings) {
    Lease lease;
    if (!lease) return kDbFailed;
    const DbParam params[] = {
        DbParam::Int(Flag(settings.auto_run)),
        DbParam::Int(Flag(settings.auto_login)),
        DbParam::Int(Flag(settings.pcconfig_upload)),
        DbParam::Text(settings.download_path),
        DbParam::Text(user),
    };
    return ResultOf(db_internal::Exec(lease.db(),
                                      "UPDATE service_version SET auto_run = ?, auto_login = ?, "
                                      "pcconfig_upload = ?, download_path = ? WHERE user_name = ?",
                                      params));
}

// The key is encrypted before any SQL runs, which is why the answer 8 leaves the old row as it
// was. Unlike loading, saving may create the protecting pair, since the new sk is encrypted under
// whichever pair is then in place.
int SaveServiceVersion(const std::string& user, const ServiceSettings& settings) {
    Lease lease;
    if (!lease) return kDbFailed;

    std::string publicPem;
    std::string privatePem;
    WipeOnExit wipe{privatePem};
    std::vector<std::uint8_t> sk;
    if (!LoadSkProtectingKeys(lease.folder(), true, publicPem, privatePem) ||
        !RsaPublicEncrypt(Cut(settings.device_private_key, kMaxKeyText), sk, publicPem)) {
        return kDbKeyNotProtected;
    }

    const DbParam where[] = {DbParam::Text(user)};
    // The first eight values are bound by position and must keep the order of the question marks
    // in the INSERT; the two key values are bound by the names :blob and :str.
    const DbParam row[] = {
        DbParam::Text(settings.version_info),
        DbParam::Text(settings.device_uuid),
        DbParam::Text(settings.api_version),
        DbParam::Text(user),
        DbParam::Int(Flag(settings.auto_run)),
        DbParam::Int(Flag(settings.auto_login)),
        DbParam::Text(settings.download_path),
        DbParam::Int(Flag(settings.pcconfig_upload)),
        DbParam::Blob(sk.data(), sk.size()).Named(":blob"),
        DbParam::Text(Cut(settings.device_public_key, kMaxKeyText)).Named(":str"),
    };
    return ResultOf(db_internal::Replace(
        lease.db(), "DELETE FROM service_version WHERE user_name = ?", where,
        "INSERT INTO service_version (version_info, version_uuid, api_version, user_name, "
        "auto_run, auto_login, download_path, pcconfig_upload, sk, spk) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, :blob, :str)",
        row));
}

// The DELETE has no WHERE, so saving one account drops the cached row of any other. The password
// is protected first; when that fails, the old row remains.
int SaveCredentials(const std::string& name, const std::string& password) {
    Lease lease;
    if (!lease) return kDbFailed;
    std::string stored;
    if (!ProtectPassword(lease.folder(), name, password, stored)) return kDbFailed;

    const DbParam row[] = {DbParam::Text(name), DbParam::Text(stored)};
    return ResultOf(db_internal::Replace(
        lease.db(), "DELETE FROM user_info_cache", {},
        "INSERT INTO user_info_cache (user_name, user_pwd) VALUES (?, ?)", row));
}

int LoadCachedCredentials(std::string& name, std::string& password) {
    Lease lease;
    if (!lease) return kDbFailed;
    DbTable rows;
    int rc = db_internal::Query(lease.db(), "SELECT user_name, user_pwd FROM user_info_cache", {},
                                rows, 1);
    if (rc != SQLITE_OK || rows.rows == 0) return kDbFailed;
    // The stored name is needed for unprotecting, because the password text is bound to it. Both
    // outputs are assigned only after that succeeds, so a failure leaves the caller's strings
    // alone.
    std::string storedName(CellText(rows.Cell(0, 0)));
    std::string plain;
    if (!UnprotectPassword(lease.folder(), storedName, CellText(rows.Cell(0, 1)), plain)) {
        return kDbFailed;
    }
    name = std::move(storedName);
    password = std::move(plain);
    return kDbOk;
}

// An already empty cache also answers 1, as deleting no rows is a success to SQLite.
int DeleteCachedCredentials() {
    Lease lease;
    if (!lease) return kDbFailed;
    return ResultOf(db_internal::Exec(lease.db(), "DELETE FROM user_info_cache", {}));
}
