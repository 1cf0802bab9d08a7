// Stands in for the client program: writes its arguments and its session id, one per line,
// to the file named by QOR_FAKE_CLIENT_RECORD (written aside, then renamed into place).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
    const char* record = std::getenv("QOR_FAKE_CLIENT_RECORD");
    if (record == nullptr) return 2;
    std::string partial = std::string(record) + ".part";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) return 3;
    const char* sid = std::getenv("QOR_SESSION_ID");
    std::fprintf(out, "env:%s\n", sid != nullptr ? sid : "<unset>");
    for (int i = 0; i < argc; ++i) std::fprintf(out, "arg:%s\n", argv[i]);
    std::fclose(out);
    return std::rename(partial.c_str(), record) == 0 ? 0 : 4;
}
