// Byte arrays across the class library's boundary: what goes in as a variant keeps its length (an empty
// array stays an empty array), and what comes back with no elements becomes null.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "managed/Forwarding.h"
#include "tapi/Conversion.h"

namespace {

TEST(ByteArrays, AnEmptyArrayGoesInEmptyAndComesBackNull) {
    const struct {
        const char* what;
        std::vector<uint8_t> in;
        std::optional<std::vector<uint8_t>> back;
    } rows[] = {
        {"three bytes", {1, 2, 3}, std::vector<uint8_t>{1, 2, 3}},
        {"one zero byte", {0}, std::vector<uint8_t>{0}},
        {"no bytes", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CSafeArrayVariant variant(row.in.empty() ? nullptr : row.in.data(), static_cast<ULONG>(row.in.size()));
        // Native code sees an array of bytes of the same length, never a missing one.
        ASSERT_EQ(variant.vt, VT_ARRAY | VT_UI1);
        ASSERT_NE(variant.parray, nullptr);
        LONG low = 0, high = 0;
        ASSERT_EQ(SafeArrayGetLBound(variant.parray, 1, &low), S_OK);
        ASSERT_EQ(SafeArrayGetUBound(variant.parray, 1, &high), S_OK);
        EXPECT_EQ(high - low + 1, static_cast<LONG>(row.in.size()));
        EXPECT_EQ(Vesmor::detail::BytesOf(variant), row.back);
    }
    CSafeArrayVariant nothing;
    EXPECT_EQ(Vesmor::detail::BytesOf(nothing), std::nullopt);
}

}  // namespace
