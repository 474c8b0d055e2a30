// How the views and value objects of the public class library are made: a view over a wrapper keeps
// the wrapper; a value object adopts one reference on its native object and gives it back when its last
// copy goes (destroying the object when that was the last reference).
#pragma once

#include <memory>

#include "Vesmor/Vesmor.h"

class CWaveFormat;
class CForwardInfo;
class CAddressTranslationInfo;
class IMyIUnknown;

namespace Vesmor::detail {

struct Views {
    // A new view of type V over a wrapper.
    template <class V, class W>
    static std::shared_ptr<V> Over(std::shared_ptr<W> wrapper) {
        return std::shared_ptr<V>(new V(std::move(wrapper)));
    }
    // Value objects over a native object that carries one reference for them (null gives null).
    static std::shared_ptr<WaveFormat> NewWaveFormat(CWaveFormat* adopted);
    static std::shared_ptr<AddressTranslationInfo> NewTranslation(CAddressTranslationInfo* adopted);
    static std::shared_ptr<ForwardEntry> NewForwardEntry(CForwardInfo* adopted);
    // The native entry of a ForwardEntry.
    static CForwardInfo* Native(const ForwardEntry& entry);
    // One reference given back; the object destroyed when it was the last.
    static void Release(IMyIUnknown* object);
};

}  // namespace Vesmor::detail
