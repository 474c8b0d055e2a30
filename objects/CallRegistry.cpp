#include "objects/CallRegistry.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "objects/Call.h"

namespace {

// The registry is split into shards by address, each with its own small lock: every message about a
// call looks its call up here, from the window's thread, the media worker and the lanes at once, and
// with thousands of calls they would otherwise queue on one lock. Nothing but a shard's set, the mark
// and the count is touched under a shard's lock, and no code holds two shards' locks at once.
struct Shard {
    std::mutex lock;
    std::unordered_set<const void*> calls;
    std::unordered_map<const CTapiCall*, CCall*> parts;  // the TAPI part of each call, to its call
};

constexpr size_t kShards = 32;

struct Registry {
    Shard shards[kShards];
};

Registry& TheRegistry() {
    // Never destroyed: calls may still leave while the process ends.
    static Registry* registry = new Registry();
    return *registry;
}

Shard& ShardOf(const void* pointer) {
    // Objects are at least 16-byte aligned; the multiplication spreads the rest over the shards.
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer) >> 4) * 0x9E3779B97F4A7C15ull;
    return TheRegistry().shards[key >> 59];
}

}  // namespace

// A call is in its own shard's set and its part in the part's shard; each is entered and left under
// that shard's lock alone, one after the other. The destructor leaves both before the memory goes, so
// a look-up that holds either lock and finds the call may still read its mark and count.
void RegisterCallObject(CCall* call) {
    if (!call) return;
    const void* self = static_cast<const void*>(call);
    const CTapiCall* part = static_cast<const CTapiCall*>(call);
    {
        Shard& shard = ShardOf(self);
        std::lock_guard<std::mutex> guard(shard.lock);
        shard.calls.insert(self);
    }
    Shard& shard = ShardOf(part);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.parts[part] = call;
}

void UnregisterCallObject(CCall* call) {
    if (!call) return;
    const void* self = static_cast<const void*>(call);
    const CTapiCall* part = static_cast<const CTapiCall*>(call);
    {
        Shard& shard = ShardOf(self);
        std::lock_guard<std::mutex> guard(shard.lock);
        shard.calls.erase(self);
    }
    Shard& shard = ShardOf(part);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.parts.erase(part);
}

bool IsValidCallObject(const void* pointer) {
    if (!pointer) return false;
    Shard& shard = ShardOf(pointer);
    std::lock_guard<std::mutex> guard(shard.lock);
    if (shard.calls.count(pointer) == 0) return false;
    // Registered: the object exists at least until the lock is released (its destructor leaves the set
    // under this lock first).
    return static_cast<const CCall*>(pointer)->HasValidTag();
}

namespace {

// A registered call with one reference more; the lock of the shard it was found in held.
CCall* AcquireLocked(CCall* call) {
    if (!call->HasValidTag()) return nullptr;
    // A count that was 0 belongs to a call whose last holder is destroying it (or to one not handed out
    // yet): take nothing. Its destructor waits for this lock before the memory goes.
    return call->AddRefIfAlive() ? call : nullptr;
}

}  // namespace

CCall* AcquireCallObject(const void* pointer) {
    if (!pointer) return nullptr;
    Shard& shard = ShardOf(pointer);
    std::lock_guard<std::mutex> guard(shard.lock);
    if (shard.calls.count(pointer) == 0) return nullptr;
    return AcquireLocked(static_cast<CCall*>(const_cast<void*>(pointer)));
}

CCall* AcquireCallOfPart(const CTapiCall* part) {
    if (!part) return nullptr;
    Shard& shard = ShardOf(part);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto it = shard.parts.find(part);
    return it == shard.parts.end() ? nullptr : AcquireLocked(it->second);
}

void CCallHold::Reset() {
    CCall* call = m_call;
    m_call = nullptr;
    if (call && call->Release() == 0) call->Destroy();
}
