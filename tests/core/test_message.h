// Self-checking test messages and catalogue payloads shared by the queue
// tests and their child program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/command_catalogue.h"

namespace test_message {

struct Head {
    uint32_t tag;
    uint32_t seq;
    uint32_t size;
    uint32_t sum;
};

inline uint8_t PatternByte(uint32_t tag, uint32_t seq, uint32_t i) {
    return static_cast<uint8_t>((i * 131u) ^ (seq * 7u) ^ (tag * 61u));
}

// A message that names its writer and number and whose bytes can be checked.
inline void Fill(std::vector<char>* out, uint32_t tag, uint32_t seq, uint32_t size) {
    out->assign(size, 0);
    uint32_t sum = 0;
    for (uint32_t i = sizeof(Head); i < size; ++i) {
        uint8_t b = PatternByte(tag, seq, i);
        (*out)[i] = static_cast<char>(b);
        sum += b;
    }
    Head h{tag, seq, size, sum};
    std::memcpy(out->data(), &h, sizeof(h) < size ? sizeof(h) : size);
}

// True when the message is whole and unmixed; fills the head.
inline bool Check(const char* data, uint32_t size, Head* head) {
    if (size < sizeof(Head)) return false;
    std::memcpy(head, data, sizeof(Head));
    if (head->size != size) return false;
    uint32_t sum = 0;
    for (uint32_t i = sizeof(Head); i < size; ++i) {
        uint8_t b = static_cast<uint8_t>(data[i]);
        if (b != PatternByte(head->tag, head->seq, i)) return false;
        sum += b;
    }
    return sum == head->sum;
}

// The payload a test sends for a catalogue entry: its fixed word, or a record
// of the right size, or a text naming the code.
inline std::vector<char> PayloadFor(const CommandInfo& info) {
    std::string text = "code " + std::to_string(info.code);
    std::vector<char> payload;
    switch (info.payload) {
        case PayloadKind::kWord:
            payload.assign(info.word, info.word + info.length);
            break;
        case PayloadKind::kRecord:
        case PayloadKind::kRecordList:
            payload.assign(info.recordSize * (info.payload == PayloadKind::kRecordList ? 2 : 1), 0);
            // After the leading number fields; cut to what the record holds.
            std::memcpy(payload.data() + 8, text.c_str(),
                        std::min<std::size_t>(text.size(), info.recordSize - 9));
            break;
        default:
            payload.assign(text.begin(), text.end());
            payload.push_back('\0');
            break;
    }
    return payload;
}

inline uint64_t Hash(const char* data, uint32_t length) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < length; ++i) {
        h ^= static_cast<uint8_t>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace test_message
