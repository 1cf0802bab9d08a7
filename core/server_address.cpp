/*
 * Turns server settings into base addresses and request URLs, and tells whether a URL goes to one
 * of the installation's own servers. ServerUrl goes through ServerBaseAddress, which reads the
 * setting and hands its text to ServerBaseAddressFromValue for the checks; a refusal travels back
 * up as the empty text. IsInstallationServerUrl builds the same base addresses and compares their
 * origins with that of the URL. Nothing is kept between calls here.
 */
#include "core/server_address.h"

#include "core/settings_key.h"

namespace {

// Only text is lowered, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool HasBlankOrControl(std::string_view text) {
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and count
    // as control bytes.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return true;
    }
    return false;
}

// host[:port] with nothing that would change what the address means.
bool IsHostAndPort(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') return false;
    }
    return text.front() != ':';
}

}  // namespace

std::string ServerBaseAddressFromValue(std::string_view value, ServerScheme scheme) {
    if (value.empty() || HasBlankOrControl(value)) return {};
    std::size_t scheme_length = StartsWithNoCase(value, "http://")    ? 7
                                : StartsWithNoCase(value, "https://") ? 8
                                                                      : 0;
    if (scheme_length == 0) {
        if (!IsHostAndPort(value)) return {};
        return (scheme == ServerScheme::kHttps ? "https://" : "http://") + std::string(value);
    }
    // Given with its scheme: used as it is, a path included, but without trailing '/'
    // so that base + "/path" has exactly one.
    std::string_view rest = value.substr(scheme_length);
    if (rest.find_first_of("?#") != std::string_view::npos) return {};
    if (!IsHostAndPort(rest.substr(0, rest.find('/')))) return {};
    while (value.back() == '/') value.remove_suffix(1);
    return std::string(value);
}

std::string ServerBaseAddress(std::string_view setting_name, ServerScheme scheme) {
    return ServerBaseAddressFromValue(GetSettingValue(setting_name), scheme);
}

std::string ServerUrl(std::string_view setting_name, ServerScheme scheme, std::string_view path) {
    std::string base = ServerBaseAddress(setting_name, scheme);
    if (base.empty()) return {};
    return base + std::string(path);
}

namespace {

// "scheme://authority" of an address, lower case; empty when it has none.
std::string Origin(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    const std::size_t end = url.find_first_of("/?#", colon + 3);
    std::string origin(url.substr(0, end));
    for (char& c : origin)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return origin.size() > colon + 3 ? origin : std::string();
}

}  // namespace

bool IsInstallationServerUrl(std::string_view url) {
    const std::string origin = Origin(url);
    if (origin.empty() || origin.find('@') != std::string::npos) return false;
    for (const char* name : {"passport_server", "api_server", "store_server", "download_server",
                             "user_web_host", "main_web_host", "passport_web_host"}) {
        // A setting without a scheme does not say which one its server speaks, so both are tried.
        for (ServerScheme scheme : {ServerScheme::kHttp, ServerScheme::kHttps}) {
            const std::string base = ServerBaseAddress(name, scheme);
            if (!base.empty() && Origin(base) == origin) return true;
        }
    }
    return false;
}
