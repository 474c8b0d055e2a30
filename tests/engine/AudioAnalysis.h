// Helpers for tests that look at generated or recorded PCM.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "media/GenBase.h"

// Everything a generator gives, in chunks of the given size.
inline std::vector<BYTE> GenerateAll(CGenBase& gen, INT chunk) {
    std::vector<BYTE> all;
    std::vector<BYTE> buffer(static_cast<size_t>(chunk));
    for (int guard = 0; guard < 1000000; ++guard) {
        const INT n = gen.Generate(buffer.data(), chunk);
        EXPECT_LE(n, chunk);
        if (n <= 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    }
    return all;
}

// Samples of a byte range as signed values: 16-bit as they are, 8-bit around 128.
inline std::vector<double> Samples(const std::vector<BYTE>& bytes, size_t from, size_t to, bool is16bit = true) {
    std::vector<double> out;
    if (is16bit) {
        for (size_t i = from; i + 2 <= to && i + 2 <= bytes.size(); i += 2)
            out.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
    } else {
        for (size_t i = from; i < to && i < bytes.size(); ++i) out.push_back(static_cast<double>(bytes[i]) - 128.0);
    }
    return out;
}

// Amplitude of one frequency: a Hann-windowed single-bin DFT, scaled so that a sinusoid of amplitude A
// reads about A.
inline double ToneAmplitude(const std::vector<double>& x, double freq, double rate) {
    const size_t n = x.size();
    double re = 0.0, im = 0.0, weights = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
        const double a = 2.0 * std::numbers::pi * freq * i / rate;
        re += w * x[i] * std::cos(a);
        im -= w * x[i] * std::sin(a);
        weights += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weights;
}
