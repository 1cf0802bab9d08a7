// A small reader that turns an RTF document into plain UTF-8 text: groups,
// paragraph and tab controls, \'hh bytes in the document's or the font's code
// page (CP936 for Chinese), \uN characters with their fallbacks skipped, and
// destinations that hold no text (font and colour tables, pictures, \*...)
// left out.
#pragma once

#include <string>

namespace DuiLib {

// defaultCodePage is used when the document names none (\ansicpgN).
// Returns false for a text that is not RTF ("{\rtf" missing); text then
// holds what could be read.
bool RtfToText(const std::string& rtf, std::string& text, const char* defaultCodePage = "CP1252");

}  // namespace DuiLib
