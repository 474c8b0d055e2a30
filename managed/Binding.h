// How the public classes reach the engine: the engine holder, the registry of wrappers, the pins that
// keep a native object alive for the length of one member, and the result checks.
//
// A wrapper registers under a handle (never reused) that the native object keeps. The registry owns
// the newest wrapper of a native object while that object takes part in the engine, so that every
// event finds the same wrapper: a call until it has left its line (idle, deallocated, its line closed),
// a line or phone until it is removed (Uninitialize, or the device went away). From then on, and for
// a wrapper that a newer one replaced, the registry only finds the wrapper while someone else holds
// it (the host, a collection, a call's line owner), so what an ended call or an ended start-up built
// goes with its last holder. An address wrapper is owned by the line wrappers that list it. Disposing
// an older wrapper leaves a newer one registered. A member pins the native object (one reference for
// the member's length), so a Dispose on another thread never frees it under the member.
#pragma once

#include <memory>
#include <string>

#include "Vesmor/Vesmor.h"
#include "control/MyIUnknown.h"
#include "control/Vesmor.h"
#include "tapi/TapiObject.h"

class CTAPILines;
class CTAPIPhones;
class CEnumTAPIAddress;
class CTAPICalls;
class CConfRelatedCalls;

namespace Vesmor::detail {

// Owns the native control; the last holder (the control class or a wrapper) destroys it.
class Engine {
public:
    Engine(CVesmor* native, int slot) : m_native(native), m_slot(slot) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();
    CVesmor* Native() const { return m_native; }

private:
    CVesmor* m_native;
    int m_slot;
};

// Throws the exception of a negative result with that text (the default text when it is empty).
[[noreturn]] void Throw(HRESULT result, const std::string& text);
// Raising form: a negative result throws with the object's last error text.
inline void Check(HRESULT result, IMyIUnknown* object) {
    if (result < 0) Throw(result, object ? object->GetErrMsg() : "");
}

// One reference on a wrapper's native object while a member runs; throws when the wrapper is disposed.
class Pin {
public:
    explicit Pin(const TAPIObject& wrapper);
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin();
    IMyIUnknown* Get() const { return m_object; }

private:
    IMyIUnknown* m_object = nullptr;
    bool m_releases = true;
};

// What a registration wraps: it says when the native object's part in the engine is over.
enum class WrapperKind { Line, Call, Phone, Address };

struct Binding {
    // Makes and registers a wrapper: one reference added, the handle stored in the native object.
    static std::shared_ptr<TAPILine> NewLine(CLine* line, const std::shared_ptr<Engine>& engine);
    static std::shared_ptr<TAPICall> NewCall(CCall* call, const std::shared_ptr<Engine>& engine);
    static std::shared_ptr<TAPIPhone> NewPhone(CTAPIPhone* phone, const std::shared_ptr<Engine>& engine);
    static std::shared_ptr<TAPIAddress> NewAddress(CTAPIAddress* address, const std::shared_ptr<Engine>& engine);
    // The registered wrapper of a native object, or null (null object, no wrapper).
    static std::shared_ptr<TAPILine> GetLine(CLine* line);
    static std::shared_ptr<TAPICall> GetCall(CCall* call);
    static std::shared_ptr<TAPIPhone> GetPhone(CTAPIPhone* phone);
    static std::shared_ptr<TAPIAddress> GetAddress(CTAPIAddress* address);
    static void Register(const std::shared_ptr<TAPIObject>& wrapper, IMyIUnknown* object, CTapiObject* tapi,
                         const std::shared_ptr<Engine>& engine, bool releases, WrapperKind kind);
    static std::shared_ptr<TAPIObject> Lookup(CTapiObject* tapi);
    static std::shared_ptr<TAPIObject> LookupHandle(uint32_t handle);
    // The engine a wrapper points into (null once it is disposed).
    static std::shared_ptr<Engine> EngineOf(const TAPIObject& wrapper);
    // A live collection over a native list: one reference on the list, and a wrapper for each element
    // present (lines and phones always a new one; addresses and calls keep the wrapper they have).
    static std::shared_ptr<EnumTAPILine> NewLines(CTAPILines* lines, const std::shared_ptr<Engine>& engine);
    static std::shared_ptr<EnumTAPIPhone> NewPhones(CTAPIPhones* phones, const std::shared_ptr<Engine>& engine);
    static std::shared_ptr<EnumTAPIAddress> NewAddresses(CEnumTAPIAddress* addresses,
                                                         const std::shared_ptr<Engine>& engine);
    static std::shared_ptr<TAPICalls> NewCalls(CTAPICalls* calls, const std::shared_ptr<Engine>& engine);
    static std::shared_ptr<TAPICalls> NewRelatedCalls(CConfRelatedCalls* calls, const std::shared_ptr<Engine>& engine);
    template <class Coll, class Elem, class Native, class Make>
    static std::shared_ptr<Coll> BuildList(Native* native, int kind, const std::shared_ptr<Engine>& engine, Make make);
    // The control of that engine is disposed: its wrappers now live as long as the host holds them.
    static void ReleaseRegistrations(const Engine* engine);
    // The registry lets go of the wrappers of that engine whose native object's part is over (a call
    // off its line, a removed line or phone, an address without line) or that a newer wrapper replaced;
    // with callsOnly, of calls alone. Each goes when its last other holder lets go. Runs outside every
    // lock; the wrappers that go are destroyed after the registry's lock is given back.
    static void ReleaseEnded(const Engine* engine, bool callsOnly);
    // The number of registrations the registry owns (all engines): a test's view of what it keeps.
    static size_t OwnedCount();
    static void Dispose(TAPIObject& wrapper);
    static bool IsDisposed(const TAPIObject& wrapper);
    static IMyIUnknown* Acquire(const TAPIObject& wrapper, bool* releases);
    static CVesmor* Control(const VesmorCtl& control);
};

// The native object of a pinned wrapper, as its class.
template <class T>
T* As(const Pin& pin) {
    return static_cast<T*>(pin.Get());
}

}  // namespace Vesmor::detail
