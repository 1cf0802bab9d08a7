// Which pages may drive the program: those of the installation's own web
// hosts, and its local "coming soon" page, shown as the top-level page or in
// a frame of such a page. Page commands (client://) from any other page run
// nothing, and only the own hosts get geolocation.
//
// A host entry is a host name with an optional port ("store.example:8080"),
// which stands for http and https on that port (80 and 443 without one), or a
// base address ("https://store.example") that fixes the scheme too.
#pragma once

#include <string>
#include <vector>

// Until the program sets its hosts, those of the installation are trusted
// (InstallationWebHosts, read on first use).
void SetTrustedWebHosts(const std::vector<std::string>& hosts);
// The settings store_server, api_server, user_web_host, main_web_host and
// passport_web_host, those that are set.
std::vector<std::string> InstallationWebHosts();
// The local page's file URL ("file:///.../comingsoon.htm"); empty: none.
void SetTrustedLocalPage(const std::string& file_url);

// An origin ("scheme://host[:port]", as the engine gives a requester) or a URL
// whose scheme, host and port belong to one of the own web hosts.
bool IsTrustedWebOrigin(const std::string& origin_or_url);
// An address of one of the own web hosts, or the local page.
bool IsInstallationPage(const std::string& url);
// Whether a request made by a document of the initiator origin, inside the
// top-level page first_party_url, comes from a trusted page: the document is
// one of the installation's, and so is the top-level page (the local page's
// documents count only inside it).
bool IsTrustedPage(const std::string& initiator, const std::string& first_party_url);
// The installation's own pages by origin: an own web host's origin or URL, the local page's
// URL, or the file origin ("file://") while a local page is set.
bool IsOwnPageOrigin(const std::string& origin_or_url);
// The own pages' origins as "scheme://host:port" (the port always written), and "file://"
// while a local page is set.
std::vector<std::string> OwnPageOrigins();
