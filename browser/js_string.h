// Outside text (keys, names, URLs, server data) goes into a page's JavaScript
// only as a string literal made here, never as bare code.
#pragma once

#include <string>
#include <string_view>

// A double-quoted JavaScript string literal holding the UTF-8 text: quote
// marks, backslashes, control characters, the two Unicode line separators
// and "</" are escaped, so the literal cannot end early or run as code.
std::string JsStringLiteral(std::string_view text);
