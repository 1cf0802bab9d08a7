// The updater's question to the store: is there a version other than ours?
#pragma once

#include <string>

// The version this build of the system carries; the service compares with the same text.
inline constexpr char kBuiltInVersion[] = "0.4.3.204";

// The store's "/api/version" reply converted to the ANSI code page, or empty when there
// was no reply or its ANSI form does not fit the 4096-byte reply buffer.
std::string FetchLatestVersion();

// True when the store answers code 200 with a data.version that differs from ours in any
// byte (a lower version counts too: the store's version is the one to have).
bool IsUpdateAvailable();

// The same decision for a reply text already fetched.
bool IsUpdateAvailableIn(const std::string& reply);
