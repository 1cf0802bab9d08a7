// Reads desktop entries back the way a desktop-entry reader does, for the tests of the
// entries we write (autostart, desktop shortcuts).
#pragma once

#include <string>
#include <vector>

namespace desktop_entry_test {

// Reads an Exec value back the way a desktop-entry reader does: string escapes first,
// then the quoting rules, then the "%%" field code.
inline std::vector<std::string> ParseExec(const std::string& value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            unescaped += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false, in_arg = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < unescaped.size()) {
                arg += unescaped[++i];
            } else {
                arg += c;
            }
        } else if (c == ' ') {
            if (in_arg) args.push_back(arg);
            arg.clear();
            in_arg = false;
        } else {
            in_arg = true;
            if (c == '"') {
                quoted = true;
            } else {
                arg += c;
            }
        }
    }
    if (in_arg) args.push_back(arg);
    for (std::string& a : args) {
        std::string out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            out += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
        }
        a = out;
    }
    return args;
}

inline std::string ExecLine(const std::string& entry) {
    std::size_t start = entry.find("\nExec=");
    if (start == std::string::npos) return {};
    start += 6;
    return entry.substr(start, entry.find('\n', start) - start);
}

// The value of key in an entry's text ("" when missing), string escapes undone.
inline std::string EntryValue(const std::string& entry, const std::string& key) {
    std::size_t start = entry.find("\n" + key + "=");
    if (start == std::string::npos) return {};
    start += key.size() + 2;
    std::string raw = entry.substr(start, entry.find('\n', start) - start);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            char c = raw[++i];
            value += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            value += raw[i];
        }
    }
    return value;
}

}  // namespace desktop_entry_test
