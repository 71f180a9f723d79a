// Reads a fuzzer's input as a sequence of single bytes and chunks. A chunk
// is a prefix byte b and then b + 1 bytes (b below 0x80) or (b - 0x7F) * 8
// bytes (8 to 1024), cut short at the end of the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool empty() const { return pos >= size; }

    // The next byte, or 0 past the end.
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }

    // The next chunk in a heap block of its exact size, so that a read past
    // its end is caught; false when the input is used up.
    bool chunk(std::vector<std::uint8_t>& out) {
        if (empty()) {
            return false;
        }
        const std::uint8_t prefix = byte();
        const std::size_t wanted = prefix < 0x80 ? prefix + 1u : (prefix - 0x7Fu) * 8u;
        const std::size_t taken = std::min(wanted, size - pos);
        if (taken == 0) {
            return false;
        }
        out = std::vector<std::uint8_t>(data + pos, data + pos + taken);
        pos += taken;
        return true;
    }

    // What is left, in a heap block of its exact size.
    std::vector<std::uint8_t> rest() {
        std::vector<std::uint8_t> out(data + pos, data + size);
        pos = size;
        return out;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

// Stops the run with a message when an expectation fails.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
