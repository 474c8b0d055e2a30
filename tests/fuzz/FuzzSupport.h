// What the fuzz targets share: a reader that takes little-endian fields from the front of the input
// (zero once the input is used up), so that the seed program can lay inputs out field by field, and
// an owner for streams that has nobody to report to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "control/MyIUnknown.h"

class FuzzReader {
public:
    FuzzReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    // A value in [0, bound] (bound 0: always 0).
    uint32_t Upto(uint32_t bound) { return bound == 0 ? 0 : U32() % (bound + 1); }
    bool Bit() { return (U8() & 1) != 0; }

    // Up to n bytes (fewer when the input ends).
    std::vector<uint8_t> Bytes(size_t n) {
        n = n < Left() ? n : Left();
        std::vector<uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }
    size_t Left() const { return m_size - m_pos; }

private:
    uint64_t Take(size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes && m_pos < m_size; ++i) value |= static_cast<uint64_t>(m_data[m_pos++]) << (8 * i);
        return value;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A stream owner that swallows every report (the base keeps the text as its last error).
class FuzzOwner : public IMyIUnknown {
public:
    ~FuzzOwner() override = default;
};
