// The small forms every member of a wrapper or view is written in: pin the native object, call the
// native operation, then raise with the object's error text (raising forms) or return the out value as
// it stands (silent forms). Byte arrays cross as VT_UI1 arrays; an empty or missing array comes back
// as null.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "managed/Binding.h"
#include "objects/Line.h"
#include "tapi/Conversion.h"

namespace Vesmor::detail {

template <class N, class F>
std::string Text(const TAPIObject& w, F get) {
    Pin pin(w);
    std::string value;
    Check((As<N>(pin)->*get)(value), pin.Get());
    return value;
}
template <class N, class F>
std::string SilentText(const TAPIObject& w, F get) {
    Pin pin(w);
    std::string value;
    (As<N>(pin)->*get)(value);
    return value;
}
template <class N, class F>
int32_t Number(const TAPIObject& w, F get, bool raising = true) {
    Pin pin(w);
    LONG value = 0;
    HRESULT hr = (As<N>(pin)->*get)(&value);
    if (raising) Check(hr, pin.Get());
    return value;
}
template <class N, class F>
bool Flag(const TAPIObject& w, F get) {
    Pin pin(w);
    VARIANT_BOOL_T value = 0;
    Check((As<N>(pin)->*get)(&value), pin.Get());
    return value != 0;
}
template <class N, class F, class V>
void Set(const TAPIObject& w, F set, V value) {
    Pin pin(w);
    Check((As<N>(pin)->*set)(value), pin.Get());
}
// The range a refused value is told against: "between 0 and 65535" or, with no top, "0 or more".
inline std::string RangeText(int32_t low, int32_t high) {
    if (high == INT32_MAX) return std::to_string(low) + " or more";
    return "between " + std::to_string(low) + " and " + std::to_string(high);
}
// A raising setter of a number with a range: a value outside it is refused here with a text that names
// the property, the range and the value; a refusal of the engine or the telephony service keeps its
// own text (the telephony error) and adds the range.
template <class N, class F>
void SetInRange(const TAPIObject& w, F set, int32_t value, const char* name, int32_t low, int32_t high) {
    if (value < low || value > high)
        Throw(E_INVALIDARG, std::string(name) + " must be " + RangeText(low, high) + ", not " + std::to_string(value) + ".");
    Pin pin(w);
    const HRESULT hr = (As<N>(pin)->*set)(value);
    if (hr < 0) Throw(hr, std::string(pin.Get()->GetErrMsg()) + " (" + name + " takes " + RangeText(low, high) + ".)");
}
// A raising setter of a level in dB: NaN is no level and is refused here.
template <class N, class F>
void SetLevel(const TAPIObject& w, F set, float value, const char* name) {
    if (std::isnan(value)) Throw(E_INVALIDARG, std::string(name) + " must be a level in dB, not NaN.");
    Set<N>(w, set, value);
}
// Silent boolean methods.
template <class N, class F, class... A>
bool Silent(const TAPIObject& w, F method, A... args) {
    Pin pin(w);
    VARIANT_BOOL_T value = 0;
    (As<N>(pin)->*method)(args..., &value);
    return value != 0;
}
inline VARIANT_BOOL_T Bool(bool value) { return value ? 1 : 0; }
// Silent boolean methods of natives with overloads.
template <class N, class F>
bool Bools(const TAPIObject& w, F method) {
    Pin pin(w);
    VARIANT_BOOL_T value = 0;
    method(As<N>(pin), &value);
    return value != 0;
}

// The bytes of a VT_UI1 array held by the variant; null for anything else or no elements.
inline std::optional<std::vector<uint8_t>> BytesOf(const VARIANT& variant) {
    if ((variant.vt & VT_ARRAY) == 0 || (variant.vt & VT_BYREF) != 0 || !variant.parray) return std::nullopt;
    SAFEARRAY* array = variant.parray;
    LONG low = 0, high = -1;
    if (SafeArrayGetLBound(array, 1, &low) != S_OK || SafeArrayGetUBound(array, 1, &high) != S_OK) return std::nullopt;
    if (high < low || SafeArrayGetElemsize(array) != 1) return std::nullopt;
    void* data = nullptr;
    if (SafeArrayAccessData(array, &data) != S_OK) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data),
                               static_cast<const uint8_t*>(data) + (static_cast<int64_t>(high) - low + 1));
    SafeArrayUnaccessData(array);
    return bytes;
}

// A silent getter of a byte array.
template <class N, class F>
std::optional<std::vector<uint8_t>> SilentBytes(const TAPIObject& w, F get) {
    Pin pin(w);
    CSafeArrayVariant variant;
    (As<N>(pin)->*get)(&variant);
    return BytesOf(variant);
}

}  // namespace Vesmor::detail
