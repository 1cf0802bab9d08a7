/*
 * Sorts a command line into a program name, switches and plain arguments. A string is first cut
 * into words, an argv array already holds them, and both then take the same sorting step. Each
 * such call replaces the earlier result, which the lookups read.
 */
#include "platform/cef/cef_command_line.h"

#include "platform/cef/cef_app.h"

// Null on a revision mismatch, so check the result before use.
CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() {
    if (cef_build_revision() != kCefBuildRevision) return nullptr;
    return new CefCommandLine();
}

void CefCommandLine::InitFromString(const CefString& command_line) {
    const std::string text = command_line.ToString();
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (char c : text) {
        // Quotes are dropped and only turn splitting at blanks off or on: --a="b c"d gives --a=b
        // cd, and "" an empty word.
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    InitFromWords(words);
}

void CefCommandLine::InitFromArgv(int argc, const char* const* argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
    InitFromWords(words);
}

void CefCommandLine::InitFromWords(const std::vector<std::string>& words) {
    program_.clear();
    switches_.clear();
    arguments_.clear();
    if (words.empty()) return;
    program_ = words[0];
    bool switches_done = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (switches_done) {
            arguments_.push_back(word);
            continue;
        }
        if (word == "--") {
            switches_done = true;
            continue;
        }
        std::size_t prefix = 0;
        // Tested before the single dash, or --a would be named -a. A lone - stays an argument.
        if (word.rfind("--", 0) == 0) {
            prefix = 2;
        } else if (word.size() > 1 && word[0] == '-') {
            prefix = 1;
        }
        if (prefix == 0) {
            arguments_.push_back(word);
            continue;
        }
        // The first equals sign splits: --a=b=c stores b=c under a, and a repeated switch keeps
        // its last value.
        const std::size_t equals = word.find('=', prefix);
        if (equals == std::string::npos) {
            switches_[word.substr(prefix)] = "";
        } else {
            switches_[word.substr(prefix, equals - prefix)] = word.substr(equals + 1);
        }
    }
}

CefString CefCommandLine::GetProgram() const { return program_; }

bool CefCommandLine::HasSwitch(const CefString& name) const {
    return switches_.count(name.ToString()) != 0;
}

CefString CefCommandLine::GetSwitchValue(const CefString& name) const {
    const auto found = switches_.find(name.ToString());
    // Empty for an absent switch and for one without a value; HasSwitch tells them apart.
    return found == switches_.end() ? CefString() : CefString(found->second);
}

std::vector<CefString> CefCommandLine::GetArguments() const {
    return {arguments_.begin(), arguments_.end()};
}
