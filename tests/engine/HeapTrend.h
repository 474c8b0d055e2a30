// The heap in use and its trend over a run of steps, for the tests of what a long-lived host keeps.
//
// HeapInUse reads the C library's heap (mallinfo2, the bytes in use, pooled chunks included); under
// AddressSanitizer and ThreadSanitizer, whose allocator serves every block (the C library's figures do
// not move there), the sanitizer's own count of the bytes it has handed out and not had back.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESMOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESMOR_TEST_SANITIZED 1
#endif
#endif

#ifdef VESMOR_TEST_SANITIZED
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testheap {

constexpr bool kSanitized =
#ifdef VESMOR_TEST_SANITIZED
    true;
#else
    false;
#endif

inline size_t HeapInUse() {
#ifdef VESMOR_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The slope of the line that fits the samples best (least squares). The heap in use also moves with
// what the threads keep aside for a while (each thread's cache of freed blocks, a pass's buffers), by
// tens of kilobytes up and down; over hundreds of samples that noise leaves the slope within a few
// bytes, while anything a step keeps adds to it in full.
class HeapTrend {
public:
    void Sample() { m_samples.push_back(HeapInUse()); }
    double PerStep() const {
        const double n = static_cast<double>(m_samples.size());
        if (n < 2) return 0;
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (size_t i = 0; i < m_samples.size(); ++i) {
            const double x = static_cast<double>(i), y = static_cast<double>(m_samples[i]);
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        return (n * sxy - sx * sy) / (n * sxx - sx * sx);
    }
    std::string Text() const {
        if (m_samples.empty()) return std::string();
        return std::to_string(m_samples.front()) + " -> " + std::to_string(m_samples.back()) + " bytes in use over " +
               std::to_string(m_samples.size()) + " steps, " + std::to_string(PerStep()) + " a step";
    }

private:
    std::vector<size_t> m_samples;
};

}  // namespace testheap
