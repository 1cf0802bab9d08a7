// Base addresses of the installation's servers. A server setting holds a host with an
// optional port ("127.0.0.1:8081"); the caller fixes the scheme that server speaks. A
// value that already starts with "http://" or "https://" is the base address itself.
// No address is built into a program: a missing or unusable setting gives the empty
// text, and every request built on it fails cleanly.
#pragma once

#include <string>
#include <string_view>

enum class ServerScheme { kHttp, kHttps };

// The base address for a setting's value, without a trailing '/', or empty when the value
// is empty or cannot be a base address (blanks, control bytes, a path, a query, user
// information, or another scheme).
std::string ServerBaseAddressFromValue(std::string_view value, ServerScheme scheme);

// ServerBaseAddressFromValue over the setting `setting_name` of the settings key
// (passport_server, api_server, store_server, download_server, user_web_host, ...).
std::string ServerBaseAddress(std::string_view setting_name, ServerScheme scheme);

// The base address followed by path (which starts with '/'), or empty when there is no
// base address, so that a request never goes to an address made of the path alone.
std::string ServerUrl(std::string_view setting_name, ServerScheme scheme, std::string_view path);

// Whether url (http or https) goes to one of the installation's own servers: the scheme,
// host and port of a server setting (passport_server, api_server, store_server,
// download_server, user_web_host, main_web_host, passport_web_host), compared without
// regard to case. Only these get the session id.
bool IsInstallationServerUrl(std::string_view url);
