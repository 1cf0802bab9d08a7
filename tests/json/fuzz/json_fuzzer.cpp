// libFuzzer entry for the JSON library: every input goes through parse, every accessor, write
// and parse again (see json_exercise.h).
#include <cstddef>
#include <cstdint>

#include "json_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json_exercise::Exercise(data, size);
    return 0;
}
