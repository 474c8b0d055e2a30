#include "objects/CallRegistry.h"

#include <mutex>
#include <unordered_set>

#include "objects/Call.h"

namespace {

// One small lock guards the set; nothing but the set, the mark and the count is touched under it.
struct Registry {
    std::mutex lock;
    std::unordered_set<const void*> calls;
};

Registry& TheRegistry() {
    // Never destroyed: calls may still leave while the process ends.
    static Registry* registry = new Registry();
    return *registry;
}

}  // namespace

void RegisterCallObject(CCall* call) {
    if (!call) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.insert(static_cast<const void*>(call));
}

void UnregisterCallObject(CCall* call) {
    if (!call) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.erase(static_cast<const void*>(call));
}

bool IsValidCallObject(const void* pointer) {
    if (!pointer) return false;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.calls.count(pointer) == 0) return false;
    // Registered: the object exists at least until the lock is released (its destructor leaves the set
    // under this lock first).
    return static_cast<const CCall*>(pointer)->HasValidTag();
}

CCall* AcquireCallObject(const void* pointer) {
    if (!pointer) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.calls.count(pointer) == 0) return nullptr;
    CCall* call = static_cast<CCall*>(const_cast<void*>(pointer));
    if (!call->HasValidTag()) return nullptr;
    // A count that was 0 belongs to a call whose last holder is destroying it (or to one not handed out
    // yet): take nothing. Its destructor waits for this lock before the memory goes.
    if (call->AddRef() == 1) {
        call->Release();
        return nullptr;
    }
    return call;
}

void CCallHold::Reset() {
    CCall* call = m_call;
    m_call = nullptr;
    if (call && call->Release() == 0) call->Destroy();
}
