// Reading files that another process appends to while we read them.
#pragma once

#include <string>
#include <vector>

namespace test_lines {

// The lines of `text` that end in a newline. A writer's line reaches the file in more than one
// piece (a stdio buffer's worth at a time, a page of the page cache at a time), so a reader may
// meet the start of a line whose end is still on its way: that line is not yet there.
inline std::vector<std::string> CompleteLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

}  // namespace test_lines
