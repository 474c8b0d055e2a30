// The registry of wrappers, the pins and the result checks.
#include "managed/Binding.h"

#include <cstdio>
#include <unordered_map>

#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "objects/TAPIPhone.h"

namespace Vesmor::detail {
namespace {

// A registration owns its wrapper (strong) while the native object takes part in the engine and the
// wrapper is its newest; from then on it only finds the wrapper while someone else still holds it.
struct Entry {
    std::shared_ptr<TAPIObject> strong;
    std::weak_ptr<TAPIObject> weak;
    const Engine* engine = nullptr;
    WrapperKind kind = WrapperKind::Line;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<uint32_t, Entry> wrappers;
    uint32_t next = 0;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();  // outlives every static wrapper holder
    return *registry;
}

}  // namespace

[[noreturn]] void Throw(HRESULT result, const std::string& given) {
    std::string text = given;
    if (text.empty()) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "Error HRESULT 0x%08X", static_cast<unsigned>(result));
        text = buffer;
    }
    switch (result) {
    case E_INVALIDARG:
    case E_POINTER: throw ArgumentException(text, result);
    case E_OUTOFMEMORY: throw OutOfMemoryException(text, result);
    case E_NOTIMPL: throw NotImplementedException(text, result);
    default: throw VesmorException(text, result);
    }
}

Pin::Pin(const TAPIObject& wrapper) { m_object = Binding::Acquire(wrapper, &m_releases); }

Pin::~Pin() {
    if (m_object->Release() == 0 && m_releases) m_object->Destroy(1);
}

IMyIUnknown* Binding::Acquire(const TAPIObject& wrapper, bool* releases) {
    std::lock_guard<std::mutex> guard(wrapper.m_lock);
    if (!wrapper.m_native) throw ObjectDisposedException("The object is disposed", E_FAIL);
    auto* object = static_cast<IMyIUnknown*>(wrapper.m_native);
    object->AddRef();
    *releases = wrapper.m_releases;
    return object;
}

void Binding::Register(const std::shared_ptr<TAPIObject>& wrapper, IMyIUnknown* object, CTapiObject* tapi,
                       const std::shared_ptr<Engine>& engine, bool releases, WrapperKind kind) {
    Registry& registry = TheRegistry();
    uint32_t handle;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        handle = ++registry.next;
    }
    object->AddRef();
    {
        std::lock_guard<std::mutex> guard(wrapper->m_lock);
        wrapper->m_native = object;
        wrapper->m_tapi = tapi;
        wrapper->m_handle = handle;
        wrapper->m_releases = releases;
        wrapper->m_engine = engine;
    }
    // Found from here on, complete. The line wrappers that list an address own it; the registry only
    // finds it.
    std::shared_ptr<TAPIObject> owned = kind == WrapperKind::Address ? nullptr : wrapper;
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.wrappers[handle] = Entry{std::move(owned), wrapper, engine.get(), kind};
    // The object's handle changes under the registry's lock only, so that a look at the registry never
    // finds a registration whose object does not name it yet.
    tapi->SetWrapperHandle(handle);
}

std::shared_ptr<TAPIObject> Binding::Lookup(CTapiObject* tapi) {
    if (!tapi) return nullptr;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const uint32_t handle = tapi->GetWrapperHandle();
    if (handle == 0) return nullptr;
    auto it = registry.wrappers.find(handle);
    return it == registry.wrappers.end() ? nullptr : it->second.weak.lock();
}

std::shared_ptr<TAPIObject> Binding::LookupHandle(uint32_t handle) {
    if (handle == 0) return nullptr;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.wrappers.find(handle);
    return it == registry.wrappers.end() ? nullptr : it->second.weak.lock();
}

void Binding::ReleaseRegistrations(const Engine* engine) {
    std::vector<std::shared_ptr<TAPIObject>> owned;  // they may go with these: after the lock
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (auto& [handle, entry] : registry.wrappers)
        if (entry.engine == engine && entry.strong) owned.push_back(std::move(entry.strong));
}

namespace {

// Whether the registration's native object has ended its part in the engine, or a newer wrapper
// replaced this one. The wrapper's reference keeps the object while it is looked at.
template <class Take>
bool Ended(TAPIObject& wrapper, uint32_t handle, WrapperKind kind, Take take) {
    CTapiObject* tapi = nullptr;
    bool releases = true;
    IMyIUnknown* object = take(wrapper, &tapi, &releases);
    if (!object) return false;  // disposed: its registration goes with it
    bool ended;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        ended = tapi->GetWrapperHandle() != handle;
    }
    if (!ended) {
        switch (kind) {
        case WrapperKind::Call: ended = static_cast<CCall*>(tapi)->GetLineOwner() == nullptr; break;
        case WrapperKind::Line: ended = static_cast<CLine*>(tapi)->IsRemoved(); break;
        case WrapperKind::Phone: ended = static_cast<CTAPIPhone*>(tapi)->IsRemoved(); break;
        case WrapperKind::Address: ended = static_cast<CTAPIAddress*>(tapi)->GetLineOwner() == nullptr; break;
        }
    }
    if (object->Release() == 0 && releases) object->Destroy(1);
    return ended;
}

}  // namespace

void Binding::ReleaseEnded(const Engine* engine, bool callsOnly) {
    if (!engine) return;
    Registry& registry = TheRegistry();
    struct Held {
        uint32_t handle;
        WrapperKind kind;
        std::shared_ptr<TAPIObject> wrapper;
    };
    std::vector<Held> held;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        for (const auto& [handle, entry] : registry.wrappers)
            if (entry.engine == engine && entry.strong && (!callsOnly || entry.kind == WrapperKind::Call))
                held.push_back({handle, entry.kind, entry.strong});
    }
    if (held.empty()) return;
    auto take = [](TAPIObject& wrapper, CTapiObject** tapi, bool* releases) -> IMyIUnknown* {
        std::lock_guard<std::mutex> guard(wrapper.m_lock);
        if (!wrapper.m_native) return nullptr;
        auto* object = static_cast<IMyIUnknown*>(wrapper.m_native);
        object->AddRef();
        *tapi = static_cast<CTapiObject*>(wrapper.m_tapi);
        *releases = wrapper.m_releases;
        return object;
    };
    std::vector<uint32_t> ended;
    for (const Held& h : held)
        if (Ended(*h.wrapper, h.handle, h.kind, take)) ended.push_back(h.handle);
    if (ended.empty()) return;
    std::vector<std::shared_ptr<TAPIObject>> gone;  // they may go with these: after the lock
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        for (uint32_t handle : ended) {
            auto it = registry.wrappers.find(handle);
            if (it != registry.wrappers.end() && it->second.strong) gone.push_back(std::move(it->second.strong));
        }
    }
    gone.clear();
    held.clear();
}

size_t Binding::OwnedCount() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    size_t count = 0;
    for (const auto& [handle, entry] : registry.wrappers) count += entry.strong ? 1 : 0;
    return count;
}

void Binding::Dispose(TAPIObject& wrapper) {
    IMyIUnknown* object;
    CTapiObject* tapi;
    uint32_t handle;
    bool releases;
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard<std::mutex> guard(wrapper.m_lock);
        if (!wrapper.m_native) return;
        object = static_cast<IMyIUnknown*>(wrapper.m_native);
        tapi = static_cast<CTapiObject*>(wrapper.m_tapi);
        handle = wrapper.m_handle;
        releases = wrapper.m_releases;
        engine = std::move(wrapper.m_engine);
        wrapper.m_native = nullptr;
        wrapper.m_tapi = nullptr;
    }
    std::shared_ptr<TAPIObject> registered;  // may be the last owner: it goes after every lock
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        // A newer wrapper's registration stays.
        if (tapi->GetWrapperHandle() == handle) tapi->SetWrapperHandle(0);
        auto it = registry.wrappers.find(handle);
        if (it != registry.wrappers.end()) {
            registered = std::move(it->second.strong);
            registry.wrappers.erase(it);
        }
    }
    if (releases && object->Release() == 0) object->Destroy(1);
}

std::shared_ptr<Engine> Binding::EngineOf(const TAPIObject& wrapper) {
    std::lock_guard<std::mutex> guard(wrapper.m_lock);
    return wrapper.m_engine;
}

bool Binding::IsDisposed(const TAPIObject& wrapper) {
    std::lock_guard<std::mutex> guard(wrapper.m_lock);
    return wrapper.m_native == nullptr;
}

std::shared_ptr<TAPILine> Binding::NewLine(CLine* line, const std::shared_ptr<Engine>& engine) {
    std::shared_ptr<TAPILine> wrapper(new TAPILine());
    Register(wrapper, line, line, engine, true, WrapperKind::Line);
    // The addresses present now, each wrapped (an address already wrapped keeps its wrapper).
    std::shared_ptr<EnumTAPIAddress> addresses;
    CEnumTAPIAddress* list = nullptr;
    if (SUCCEEDED(line->get_Addresses(&list)) && list) {
        addresses = NewAddresses(list, engine);
        list->Release();
    }
    if (!addresses) addresses = std::make_shared<EnumTAPIAddress>();
    // An address wrapped before (for a line wrapper this one replaces) is owned by this one from now on.
    for (const std::shared_ptr<TAPIObject>& made : addresses->m_made)
        if (auto address = std::dynamic_pointer_cast<TAPIAddress>(made)) {
            std::lock_guard<std::mutex> guard(address->m_lock);
            address->m_line = wrapper;
        }
    // The calls present now get a wrapper each when they have none.
    CTAPICalls* calls = nullptr;
    if (SUCCEEDED(line->get_Calls(&calls)) && calls) {
        for (ULONG i = 0; i < calls->GetCount(); ++i) {
            CCall* element = nullptr;
            if (FAILED(calls->get_Item(i, &element)) || !element) continue;
            CCall* call = AcquireCallObject(element);  // skipped when it went meanwhile
            if (!call) continue;
            if (!GetCall(call)) NewCall(call, engine);
            CLine::ReleaseCall(call);
        }
        if (calls->Release() == 0) calls->Destroy(1);
    }
    std::lock_guard<std::mutex> guard(wrapper->m_lock);
    wrapper->m_addresses = std::move(addresses);
    return wrapper;
}

std::shared_ptr<TAPICall> Binding::NewCall(CCall* call, const std::shared_ptr<Engine>& engine) {
    std::shared_ptr<TAPICall> wrapper(new TAPICall());
    wrapper->m_line = GetLine(call->GetLine());
    Register(wrapper, call, call, engine, true, WrapperKind::Call);
    return wrapper;
}

std::shared_ptr<TAPIPhone> Binding::NewPhone(CTAPIPhone* phone, const std::shared_ptr<Engine>& engine) {
    std::shared_ptr<TAPIPhone> wrapper(new TAPIPhone());
    Register(wrapper, phone, phone, engine, true, WrapperKind::Phone);
    return wrapper;
}

std::shared_ptr<TAPIAddress> Binding::NewAddress(CTAPIAddress* address, const std::shared_ptr<Engine>& engine) {
    std::shared_ptr<TAPIAddress> wrapper(new TAPIAddress());
    CLine* line = nullptr;
    if (SUCCEEDED(address->get_Line(&line)) && line) {
        std::shared_ptr<TAPILine> owner = GetLine(line);
        line->Release();
        std::lock_guard<std::mutex> guard(wrapper->m_lock);
        wrapper->m_line = owner;
    }
    // The line holds its addresses by count like any holder, so the wrapper gives its reference back too
    // (keeping it would keep the address alive for ever).
    Register(wrapper, address, address, engine, true, WrapperKind::Address);
    return wrapper;
}

std::shared_ptr<TAPILine> Binding::GetLine(CLine* line) {
    return std::dynamic_pointer_cast<TAPILine>(Lookup(line));
}
std::shared_ptr<TAPICall> Binding::GetCall(CCall* call) {
    return std::dynamic_pointer_cast<TAPICall>(Lookup(call));
}
std::shared_ptr<TAPIPhone> Binding::GetPhone(CTAPIPhone* phone) {
    return std::dynamic_pointer_cast<TAPIPhone>(Lookup(phone));
}
std::shared_ptr<TAPIAddress> Binding::GetAddress(CTAPIAddress* address) {
    return std::dynamic_pointer_cast<TAPIAddress>(Lookup(address));
}

}  // namespace Vesmor::detail

namespace Vesmor {

TAPIObject::~TAPIObject() { detail::Binding::Dispose(*this); }

std::shared_ptr<TAPILine> TAPIAddress::LineOwner() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_line.lock();
}
void TAPIObject::Dispose() { detail::Binding::Dispose(*this); }
bool TAPIObject::IsDisposed() const { return detail::Binding::IsDisposed(*this); }

}  // namespace Vesmor
