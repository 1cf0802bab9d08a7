/*
 * Goes through the RTF once, with a stack of group states, and appends UTF-8 to m_out. Bytes of
 * \'hh escapes gather in m_bytes first, because one character may take several escapes, and
 * FlushBytes decodes them by the current code page once something else arrives. Anything written
 * to m_out therefore needs a flush before it, or the text comes out in the wrong order. The font
 * table has to precede the text that uses it, since \f looks up only what has been read so far.
 */
#include "platform/duilib/rtf_reader.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace DuiLib {
namespace {

// Windows charset numbers of \fcharsetN and the code pages they imply.
const char* CodePageOfCharset(int charset) {
    switch (charset) {
        case 0:
            return "CP1252";
        case 128:
            return "CP932";
        case 129:
            return "CP949";
        case 134:
            return "CP936";
        case 136:
            return "CP950";
        case 161:
            return "CP1253";
        case 162:
            return "CP1254";
        case 177:
            return "CP1255";
        case 178:
            return "CP1256";
        case 186:
            return "CP1257";
        case 204:
            return "CP1251";
        case 222:
            return "CP874";
        case 238:
            return "CP1250";
        // The font then gets no page from its charset, and text in it falls back to the document's
        // code page.
        default:
            return nullptr;
    }
}

void AppendUtf8(std::string& out, unsigned cp) {
    // Beyond Unicode or a lone surrogate: the replacement character, so the
    // text stays valid UTF-8.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+4E2D becomes E4 B8 AD.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Converts bytes of a code page to UTF-8; undecodable bytes become U+FFFD.
std::string Decode(const std::string& bytes, const std::string& codePage) {
    if (bytes.empty()) return std::string();
    iconv_t cd = iconv_open("UTF-8", codePage.c_str());
    // The name may come from a number in the document, so iconv may not know it. Western text is
    // the fallback, and nothing is returned if that fails too.
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "CP1252");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    std::string out;
    // iconv takes a pointer to non-const input, hence the copy.
    std::vector<char> in(bytes.begin(), bytes.end());
    char* inp = in.data();
    size_t inLeft = in.size();
    char buf[1024];
    while (inLeft > 0) {
        char* outp = buf;
        size_t outLeft = sizeof(buf);
        size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        // Appended before the result is examined, because iconv may have converted a good part of
        // the input before it stopped.
        out.append(buf, static_cast<size_t>(outp - buf));
        if (r == static_cast<size_t>(-1)) {
            // The output buffer is full, not the input bad: iconv has already moved inp and
            // inLeft, so the next round goes on from there.
            if (errno == E2BIG) continue;
            // Skip one bad byte (or a cut-off lead byte at the end).
            AppendUtf8(out, 0xFFFD);
            ++inp;
            --inLeft;
            // Returns the converter to its initial state, so the bad byte does not affect what
            // follows. In CP936, D6 D0 FF gives U+4E2D and then U+FFFD.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// Destinations whose content is not document text.
bool IsSkippedDestination(const std::string& word) {
    static const char* const kSkip[] = {"fonttbl",
                                        "colortbl",
                                        "stylesheet",
                                        "info",
                                        "pict",
                                        "object",
                                        "header",
                                        "footer",
                                        "headerl",
                                        "headerr",
                                        "headerf",
                                        "footerl",
                                        "footerr",
                                        "footerf",
                                        "filetbl",
                                        "listtable",
                                        "listoverridetable",
                                        "revtbl",
                                        "rsidtbl",
                                        "generator",
                                        "xmlnstbl",
                                        "themedata",
                                        "colorschememapping",
                                        "latentstyles",
                                        "datastore",
                                        "fldinst",
                                        "bkmkstart",
                                        "bkmkend",
                                        "field_inst",
                                        "pntext",
                                        "pntxta",
                                        "pntxtb",
                                        "author",
                                        "operator",
                                        "title",
                                        "subject",
                                        "keywords",
                                        "comment",
                                        "doccomm",
                                        "template",
                                        "mmathPr",
                                        "userprops",
                                        "listtext",
                                        "datafield",
                                        "falt"};
    // The comparison is exact and case-sensitive, as RTF control words are.
    for (const char* s : kSkip) {
        if (word == s) return true;
    }
    return false;
}

// The settings that end with their group: '{' pushes a copy and '}' brings it back, so a font or
// skip set inside does not reach the text after it.
struct GroupState {
    bool skip = false;
    int uc = 1;
    std::string codePage;
    bool inFontTable = false;
};

class Reader {
public:
    Reader(const std::string& rtf, const char* defaultCodePage) : m_in(rtf) {
        m_docCodePage = defaultCodePage ? defaultCodePage : "CP1252";
    }

    void Run() {
        GroupState state;
        state.codePage = m_docCodePage;
        std::vector<GroupState> stack;
        size_t i = 0;
        int skipFallback = 0;  // bytes still to skip after a \uN
        while (i < m_in.size()) {
            const char c = m_in[i];
            if (c == '{') {
                // Pending bytes belong to the outer group's font and must be decoded before the
                // new group can choose another.
                FlushBytes(state);
                stack.push_back(state);
                ++i;
                continue;
            }
            if (c == '}') {
                FlushBytes(state);
                // A font entry is complete at its closing brace. {\f1\fcharset134 SimSun;} stores
                // CP936 for font 1.
                if (state.inFontTable && m_fontNumber >= 0 && !m_fontCodePage.empty()) {
                    m_fontPages[m_fontNumber] = m_fontCodePage;
                }
                // RtfToText takes off the document's first brace, so its last one finds the stack
                // empty. Whatever follows is ignored.
                if (stack.empty()) break;  // end of the document
                const bool leftFontTable = state.inFontTable && !stack.back().inFontTable;
                state = stack.back();
                stack.pop_back();
                if (leftFontTable) m_fontNumber = -1;
                // Fallback characters cannot reach beyond their group, so a count not yet used up
                // is dropped here.
                skipFallback = 0;
                ++i;
                continue;
            }
            // Raw line breaks only wrap the RTF source. They are no text and do not count as
            // fallback characters; real breaks come from words such as \par.
            if (c == '\r' || c == '\n') {
                ++i;
                continue;
            }
            if (c != '\\') {
                if (skipFallback > 0) {
                    --skipFallback;
                } else if (!state.skip) {
                    FlushBytes(state);
                    m_out += c;
                }
                ++i;
                continue;
            }
            // A control word or symbol.
            ++i;
            if (i >= m_in.size()) break;
            const char n = m_in[i];
            if (n == '\'') {
                unsigned value = 0;
                if (i + 2 < m_in.size() && std::isxdigit(static_cast<unsigned char>(m_in[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(m_in[i + 2]))) {
                    value = static_cast<unsigned>(
                        std::strtoul(m_in.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 3;
                } else {
                    // Without two hex digits only the backslash and quote are dropped; the
                    // characters after them are read as usual.
                    ++i;
                    continue;
                }
                if (skipFallback > 0) {
                    --skipFallback;
                } else if (!state.skip) {
                    // Not decoded yet: \'d6 alone is half a character, and only with \'d0 does it
                    // make U+4E2D in CP936.
                    m_bytes += static_cast<char>(value);
                }
                continue;
            }
            if (!std::isalpha(static_cast<unsigned char>(n))) {
                // Control symbols.
                ++i;
                if (skipFallback > 0) {
                    --skipFallback;
                    continue;
                }
                // \* marks a destination that readers may ignore if they don't know it. The rest
                // of the group is skipped, whatever word follows.
                if (n == '*') {
                    state.skip = true;
                } else if (!state.skip) {
                    if (n == '\\' || n == '{' || n == '}') {
                        FlushBytes(state);
                        m_out += n;
                    } else if (n == '~') {
                        FlushBytes(state);
                        AppendUtf8(m_out, 0xA0);
                    } else if (n == '_') {
                        FlushBytes(state);
                        // U+2011 is the non-breaking hyphen, as 0xA0 above is the no-break space.
                        // Symbols not listed here, such as the optional hyphen \-, add nothing.
                        AppendUtf8(m_out, 0x2011);
                    } else if (n == '\n' || n == '\r') {
                        FlushBytes(state);
                        m_out += '\n';
                    }
                }
                continue;
            }
            size_t start = i;
            while (i < m_in.size() && std::isalpha(static_cast<unsigned char>(m_in[i]))) ++i;
            const std::string word = m_in.substr(start, i - start);
            bool hasParam = false;
            long param = 0;
            size_t pstart = i;
            if (i < m_in.size() &&
                (m_in[i] == '-' || std::isdigit(static_cast<unsigned char>(m_in[i])))) {
                ++i;
                while (i < m_in.size() && std::isdigit(static_cast<unsigned char>(m_in[i]))) ++i;
                param = std::strtol(m_in.substr(pstart, i - pstart).c_str(), nullptr, 10);
                hasParam = true;
            }
            // One space ends the word and belongs to it; a second space is text.
            if (i < m_in.size() && m_in[i] == ' ') ++i;  // the delimiting space
            // A whole control word, with its number, also counts as one fallback character and has
            // no effect.
            if (skipFallback > 0) {
                --skipFallback;
                continue;
            }
            Word(word, hasParam, param, state, skipFallback);
        }
        FlushBytes(state);
    }

    const std::string& Text() const { return m_out; }

private:
    // Takes the state by argument because it must be the one the bytes were read under: call it
    // before the state is replaced or its font changes.
    void FlushBytes(const GroupState& state) {
        if (m_bytes.empty()) return;
        m_out += Decode(m_bytes, state.codePage);
        m_bytes.clear();
    }

    void Emit(const GroupState& state, const char* text) {
        if (state.skip) return;
        FlushBytes(state);
        m_out += text;
    }

    void Word(const std::string& word, bool hasParam, long param, GroupState& state,
              int& skipFallback) {
        // Tested before anything else, so the word's group is skipped from here to its closing
        // brace. Groups nested in it inherit the skip.
        if (IsSkippedDestination(word)) {
            FlushBytes(state);
            if (word == "fonttbl") {
                // Read font charsets but keep their names out of the text.
                state.inFontTable = true;
            }
            state.skip = true;
            return;
        }
        // In the font table \f names the font being described, while in the text it selects one.
        // Other words have no effect here.
        if (state.inFontTable) {
            if (word == "f" && hasParam) {
                m_fontNumber = static_cast<int>(param);
                // Cleared so that a font without a charset does not take over the page of the one
                // before.
                m_fontCodePage.clear();
            } else if (word == "fcharset" && hasParam) {
                const char* cp = CodePageOfCharset(static_cast<int>(param));
                if (cp) m_fontCodePage = cp;
            } else if (word == "cpg" && hasParam) {
                // Sets the page directly; if both \fcharset and \cpg give one, the later word
                // wins.
                m_fontCodePage = "CP" + std::to_string(param);
            }
            return;
        }
        if (word == "ansicpg" && hasParam) {
            // Kept outside the group state too, as the page for fonts the table gives none for.
            m_docCodePage = "CP" + std::to_string(param);
            state.codePage = m_docCodePage;
        } else if (word == "f" && hasParam) {
            // The bytes so far were written in the previous font, so they are decoded before the
            // page changes.
            FlushBytes(state);
            auto it = m_fontPages.find(static_cast<int>(param));
            state.codePage = it != m_fontPages.end() ? it->second : m_docCodePage;
        } else if (word == "uc" && hasParam) {
            // The clamp keeps a wild or negative number from swallowing a long stretch of text or
            // making the count negative.
            state.uc = static_cast<int>(std::clamp(param, 0L, 255L));
        } else if (word == "u" && hasParam) {
            if (!state.skip) {
                FlushBytes(state);
                long v = param < 0 ? param + 65536 : param;
                if (v >= 0xD800 && v <= 0xDBFF) {
                    m_highSurrogate = static_cast<unsigned>(v);
                } else if (v >= 0xDC00 && v <= 0xDFFF && m_highSurrogate) {
                    // 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    AppendUtf8(m_out, 0x10000 + ((m_highSurrogate - 0xD800) << 10) +
                                          (static_cast<unsigned>(v) - 0xDC00));
                    m_highSurrogate = 0;
                } else {
                    AppendUtf8(m_out, v < 0 || v > 0x10FFFF ? 0xFFFDu : static_cast<unsigned>(v));
                }
            }
            // Also set in skipped groups, so that the fallback is counted the same way there.
            skipFallback = state.uc;
        } else if (word == "par" || word == "line" || word == "sect" || word == "row") {
            // \row ends a line and \cell gives a tab, so a table becomes tab-separated lines.
            Emit(state, "\n");
        } else if (word == "tab" || word == "cell") {
            Emit(state, "\t");
        } else if (word == "emdash") {
            // Written as ready UTF-8 bytes, so these characters do not pass through the code page.
            Emit(state, "\xE2\x80\x94");
        } else if (word == "endash") {
            Emit(state, "\xE2\x80\x93");
        } else if (word == "bullet") {
            Emit(state, "\xE2\x80\xA2");
        } else if (word == "lquote") {
            Emit(state, "\xE2\x80\x98");
        } else if (word == "rquote") {
            Emit(state, "\xE2\x80\x99");
        } else if (word == "ldblquote") {
            Emit(state, "\xE2\x80\x9C");
        } else if (word == "rdblquote") {
            Emit(state, "\xE2\x80\x9D");
        }
    }

    const std::string m_in;
    std::string m_out;
    std::string m_bytes;
    std::string m_docCodePage;
    // Filled from the font table and kept for the whole document, unlike the group state, which is
    // restored at each closing brace.
    std::map<int, std::string> m_fontPages;
    int m_fontNumber = -1;
    std::string m_fontCodePage;
    // The first half of a surrogate pair still waiting for its second; 0 when there is none.
    unsigned m_highSurrogate = 0;
};

}  // namespace

bool RtfToText(const std::string& rtf, std::string& text, const char* defaultCodePage) {
    size_t start = 0;
    while (start < rtf.size() && std::isspace(static_cast<unsigned char>(rtf[start]))) ++start;
    // Comparing past the end is harmless: a shorter remainder is simply unequal, so empty input
    // counts as not RTF.
    const bool isRtf = rtf.compare(start, 5, "{\\rtf") == 0;
    // Only the opening brace is removed, which leaves the document's closing brace to end the run.
    // Input without the RTF mark goes through the same reader, so `text` is set either way and the
    // result tells the two apart.
    Reader reader(isRtf ? rtf.substr(start + 1) : rtf, defaultCodePage);
    reader.Run();
    text = reader.Text();
    return isRtf;
}

}  // namespace DuiLib
