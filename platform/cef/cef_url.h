// URL texts as the engine understands them.
#pragma once

#include "platform/cef/cef_string.h"

// The URL in the engine's normal form: scheme and host in lower case, the
// scheme's default port left out, an empty path written "/", percent-escapes
// of unreserved characters decoded and the others in upper case. Text that is
// no URL comes back as it was.
CefString CefNormalizeURL(const CefString& url);
