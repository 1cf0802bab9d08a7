/*
 * Decides whether an address or a requesting document belongs to the installation. Host settings
 * are parsed into entries of scheme, host and port, an address is parsed into an origin, and the
 * two are compared part by part after lower-casing; the local page is compared as a normalised
 * file URL instead. Both the host list and the local page sit in one state object under one mutex.
 * The host list fills itself from the settings on first use unless the program has set it before.
 */
#include "browser/trusted_pages.h"

#include <mutex>
#include <optional>

#include "core/settings_key.h"

namespace {

struct HostEntry {
    std::string scheme;  // empty: http or https
    std::string host;
    int port = 0;  // 0: the scheme's default
};

struct TrustState {
    std::mutex mutex;
    bool hosts_set = false;  // by the program, or from the installation on first use
    std::vector<HostEntry> hosts;
    std::string local_page;
};

TrustState& State() {
    static TrustState* state = new TrustState();  // lives until the process ends
    return *state;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

int DefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// "host", "host:port", "[v6]:port"; no port gives 0.
std::optional<std::pair<std::string, int>> SplitHostPort(const std::string& authority) {
    std::string host = authority;
    std::string port;
    // A bracketed IPv6 address has colons of its own, so its port is looked for after the bracket:
    // "[::1]:8080" gives host "[::1]" and port 8080.
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return std::nullopt;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return std::nullopt;
            port = host.substr(close + 2);
        }
        host = host.substr(0, close + 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    int number = 0;
    if (!port.empty()) {
        // Five digits give 99999 at most, so the sum below cannot overflow before the range check.
        if (port.size() > 5) return std::nullopt;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
        if (number == 0 || number > 65535) return std::nullopt;
    }
    return std::make_pair(Lower(host), number);
}

struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
};

// Scheme, host and port of "scheme://host[:port][/...]"; no user info allowed.
std::optional<Origin> ParseOrigin(const std::string& url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    Origin origin;
    origin.scheme = Lower(url.substr(0, sep));
    const std::size_t start = sep + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(start, end - start);
    if (authority.find('@') != std::string::npos) return std::nullopt;
    const auto host_port = SplitHostPort(authority);
    if (!host_port) return std::nullopt;
    origin.host = host_port->first;
    origin.port = host_port->second;
    return origin;
}

std::optional<HostEntry> ParseHostEntry(const std::string& value) {
    if (value.empty()) return std::nullopt;
    HostEntry entry;
    std::string rest = value;
    const std::string lower = Lower(value);
    // An entry with a scheme holds for that scheme alone; one without keeps the scheme empty and
    // matches both http and https.
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
        const auto origin = ParseOrigin(value);
        if (!origin) return std::nullopt;
        entry.scheme = origin->scheme;
        entry.host = origin->host;
        entry.port = origin->port;
        return entry;
    }
    const std::size_t end = rest.find('/');
    if (end != std::string::npos) rest = rest.substr(0, end);
    const auto host_port = SplitHostPort(rest);
    if (!host_port) return std::nullopt;
    entry.host = host_port->first;
    entry.port = host_port->second;
    return entry;
}

bool Matches(const HostEntry& entry, const Origin& origin) {
    if (origin.scheme != "http" && origin.scheme != "https") return false;
    if (!entry.scheme.empty() && entry.scheme != origin.scheme) return false;
    if (entry.host != origin.host) return false;
    const int origin_port = origin.port ? origin.port : DefaultPort(origin.scheme);
    const int entry_port = entry.port ? entry.port : DefaultPort(origin.scheme);
    return origin_port == entry_port;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A file URL without query and fragment, percent-escapes decoded and runs of
// slashes in the path made one, so that two spellings of one file compare equal.
std::string NormalFileUrl(const std::string& url) {
    std::string text = url.substr(0, url.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    const std::string prefix = "file://";
    // Any other scheme gives an empty string, which IsLocalPage takes as no match.
    if (Lower(decoded.substr(0, prefix.size())) != prefix) return {};
    std::string path;
    for (char c : decoded.substr(prefix.size())) {
        if (c == '/' && !path.empty() && path.back() == '/') continue;
        path.push_back(c);
    }
    return prefix + path;
}

std::vector<HostEntry> ParseHostEntries(const std::vector<std::string>& hosts) {
    std::vector<HostEntry> entries;
    for (const std::string& value : hosts) {
        // An entry that cannot be parsed is left out and the rest still count.
        if (auto entry = ParseHostEntry(value)) entries.push_back(*entry);
    }
    return entries;
}

// The hosts in force; the installation's own when the program set none.
const std::vector<HostEntry>& Hosts(TrustState& state) {
    // The caller must hold state.mutex. The settings are read while it is held, so GetSettingValue
    // must not come back into the functions here that lock it.
    if (!state.hosts_set) {
        state.hosts = ParseHostEntries(InstallationWebHosts());
        state.hosts_set = true;
    }
    return state.hosts;
}

}  // namespace

std::vector<std::string> InstallationWebHosts() {
    std::vector<std::string> hosts;
    for (const char* name :
         {"store_server", "api_server", "user_web_host", "main_web_host", "passport_web_host"}) {
        std::string value = GetSettingValue(name);
        if (!value.empty()) hosts.push_back(std::move(value));
    }
    return hosts;
}

void SetTrustedWebHosts(const std::vector<std::string>& hosts) {
    // Parsed before the lock is taken, which keeps the locked part to two assignments.
    std::vector<HostEntry> entries = ParseHostEntries(hosts);
    TrustState& state = State();
    std::lock_guard lock(state.mutex);
    state.hosts = std::move(entries);
    // Set for an empty list too: then no web host is trusted, and the installation's settings are
    // not read in its place.
    state.hosts_set = true;
}

void SetTrustedLocalPage(const std::string& file_url) {
    const std::string normal = file_url.empty() ? std::string() : NormalFileUrl(file_url);
    TrustState& state = State();
    std::lock_guard lock(state.mutex);
    state.local_page = normal;
}

bool IsTrustedWebOrigin(const std::string& origin_or_url) {
    const auto origin = ParseOrigin(origin_or_url);
    if (!origin) return false;
    TrustState& state = State();
    std::lock_guard lock(state.mutex);
    for (const HostEntry& entry : Hosts(state)) {
        if (Matches(entry, *origin)) return true;
    }
    return false;
}

bool IsLocalPage(const std::string& url) {
    const std::string page = NormalFileUrl(url);
    TrustState& state = State();
    std::lock_guard lock(state.mutex);
    // The test for empty matters when no local page is set: without it an address that is no file
    // URL would equal the empty local_page.
    return !page.empty() && page == state.local_page;
}

bool IsInstallationPage(const std::string& url) {
    return IsTrustedWebOrigin(url) || IsLocalPage(url);
}

bool IsTrustedPage(const std::string& initiator, const std::string& first_party_url) {
    if (Lower(initiator) == "file://") return IsLocalPage(first_party_url);
    return IsTrustedWebOrigin(initiator) && IsInstallationPage(first_party_url);
}

bool IsOwnPageOrigin(const std::string& origin_or_url) {
    if (IsInstallationPage(origin_or_url)) return true;
    // The local page's documents are of the file origin.
    if (Lower(origin_or_url) != "file://") return false;
    TrustState& state = State();
    std::lock_guard lock(state.mutex);
    return !state.local_page.empty();
}

std::vector<std::string> OwnPageOrigins() {
    TrustState& state = State();
    std::lock_guard lock(state.mutex);
    std::vector<std::string> origins;
    for (const HostEntry& entry : Hosts(state)) {
        for (const char* scheme : {"http", "https"}) {
            if (!entry.scheme.empty() && entry.scheme != scheme) continue;
            const int port = entry.port ? entry.port : DefaultPort(scheme);
            origins.push_back(std::string(scheme) + "://" + entry.host + ":" +
                              std::to_string(port));
        }
    }
    if (!state.local_page.empty()) origins.push_back("file://");
    return origins;
}
