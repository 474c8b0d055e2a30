// The control class: the native control, its event callback and the per-event argument building.
//
// The native callback is a plain function without a context, so each control takes one of a fixed set
// of trampolines. A trampoline's slot stays taken while its engine lives (wrappers may keep the engine
// after the control's Dispose), so an old engine's events never reach a newer control.
#include <array>
#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include "managed/Binding.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "objects/TAPIPhone.h"
#include "platform/win32/win32_text.h"

namespace Vesmor {
namespace detail {
namespace {

// Both the size of the slot table and the number of trampolines instantiated below, so the two
// cannot drift apart. A slot stays taken until its engine is destroyed, so a disposed control
// whose wrappers are still held counts towards the 64, and the constructor throws when none is
// free.
constexpr int kSlots = 64;

// The two fields together give the slot's state. Free is null and false, in use is a control and
// true, and null with true means the control is disposed while its engine still lives. Events
// arriving in that last state are dropped, yet the slot cannot be handed out again.
struct Slot {
    std::atomic<VesmorCtl*> control{nullptr};
    std::atomic<bool> taken{false};
};
// The table is allocated once and never deleted, so an engine or callback that outlives ordinary
// static destruction at process exit still finds its slot.
std::array<Slot, kSlots>& Slots() {
    static std::array<Slot, kSlots>* slots = new std::array<Slot, kSlots>();
    return *slots;
}

// One function is stamped out per slot number, and N stands in for the context pointer the
// callback lacks. The control pointer is loaded once into a local, so the pointer tested for null
// is the same one that is called.
template <int N>
void Trampoline(int32_t eventNumber, void* object, uint64_t a, int64_t b) {
    if (VesmorCtl* control = Slots()[N].control.load()) control->InternalMessage(eventNumber, object, a, b);
}

// Expands the sequence 0 to 63 into the addresses of Trampoline<0> to Trampoline<63>. Position and
// template argument therefore agree: entry 5 of the result reads slot 5, which the constructor
// relies on when it indexes by m_slot.
template <int... N>
constexpr std::array<VesmorEventCallback, sizeof...(N)> MakeTrampolines(std::integer_sequence<int, N...>) {
    return {&Trampoline<N>...};
}
constexpr auto kTrampolines = MakeTrampolines(std::make_integer_sequence<int, kSlots>());

// Claims the lowest free slot and returns its index, or -1 if the whole table is taken. The caller
// owns the slot from then on, and it comes back through the destructor of the Engine that is given
// the index.
int TakeSlot(VesmorCtl* control) {
    for (int i = 0; i < kSlots; ++i) {
        // Must be reset on each pass, because a failed compare_exchange_strong writes the value it
        // found, true, into expected. Left that way, the next exchange would succeed on a taken
        // slot and give it to two controls.
        bool expected = false;
        if (Slots()[i].taken.compare_exchange_strong(expected, true)) {
            Slots()[i].control.store(control);
            return i;
        }
    }
    return -1;
}

// Makes an owned UTF-8 copy, so event arguments do not depend on the engine's buffer after the
// callback returns. Null becomes an empty string. Other input must end in a zero character, since
// the view finds its length by searching for one.
std::string Utf8(const WCHAR* text) {
    if (!text) return std::string();
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

// Several events pack more values than two parameters can carry, and pass the address of an
// int32_t array instead. The caller must know how many elements its event supplies, as no length
// comes with the pointer.
const int32_t* Ints(uint64_t value) { return reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(value)); }

}  // namespace

// Runs when the last shared holder lets go, which may be a wrapper long after the control's
// Dispose. The native control is torn down first, while the slot is still reserved, so anything it
// calls back during teardown cannot reach a control that has just taken the same slot.
Engine::~Engine() {
    if (m_native) {
        m_native->Release();
        m_native->Destroy(1);
    }
    if (m_slot >= 0) {
        // The pointer is cleared before the slot is marked free. In the opposite order another
        // thread could claim the slot and store its control in between, and this store would then
        // wipe that pointer and silence the new control.
        Slots()[m_slot].control.store(nullptr);
        Slots()[m_slot].taken.store(false);
    }
}

// The common entry to the native control for the methods below. After Dispose the engine pointer
// is null and this throws ObjectDisposedException. The lock covers just the lookup, so it is not
// held while the native call itself runs.
CVesmor* Binding::Control(const VesmorCtl& control) {
    std::lock_guard<std::mutex> guard(control.m_lock);
    if (!control.m_engine) throw ObjectDisposedException("The control is disposed", E_FAIL);
    return control.m_engine->Native();
}

}  // namespace detail

using detail::Binding;
using detail::Check;

// Builds in a fixed order: slot, native control, engine, then callback. Running out of slots and
// running out of memory are reported as different exceptions, and neither leaves a callback
// installed.
VesmorCtl::VesmorCtl() {
    m_slot = detail::TakeSlot(this);
    if (m_slot < 0) throw VesmorException("Too many controls in this process", E_OUTOFMEMORY);
    CVesmor* native = new (std::nothrow) CVesmor();
    // The engine is made before native is tested for null. If the test below throws, ~VesmorCtl
    // does not run, but the m_engine member is still destroyed, and its Engine destructor gives
    // the slot back and skips the null native pointer.
    m_engine = std::make_shared<detail::Engine>(native, m_slot);
    if (!native) throw OutOfMemoryException("The control cannot be made", E_OUTOFMEMORY);
    // This reference is the one that ~Engine gives back with Release before it calls Destroy.
    native->AddRef();
    // Installed last, when the slot already points to this control and m_engine is set, so the
    // first event can find both. The index must be m_slot, since that trampoline reads that very
    // slot.
    native->SetCallBack(detail::kTrampolines[static_cast<size_t>(m_slot)]);
}

VesmorCtl::~VesmorCtl() { Dispose(); }

// Moves the shared state out under the lock and lets go of it afterwards, so destructors of
// wrappers and of the engine do not run while m_lock is held. The lock is not recursive, and a
// destructor that led back into this control would otherwise block.
void VesmorCtl::Dispose() {
    // Declared first and therefore destroyed last. The enumerations and arrays below are gone
    // before this share of the engine is dropped, so their clean-up still has a living native
    // control.
    std::shared_ptr<detail::Engine> engine;
    std::shared_ptr<EnumTAPILine> lines;
    std::shared_ptr<EnumTAPIPhone> phones;
    std::shared_ptr<EnumLocationInfo> locations;
    ViewArray<CallingCard> cards;
    ViewArray<TTSEngineModeInfo> modes;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Moving from a shared_ptr leaves it null, and that null is what IsDisposed and
        // Binding::Control test for.
        engine = std::move(m_engine);
        lines = std::move(m_lines);
        phones = std::move(m_phones);
        locations = std::move(m_locations);
        cards = std::move(m_callingCards);
        modes = std::move(m_engineModes);
    }
    // A second Dispose, including the one from the destructor after an explicit call, finds no
    // engine and stops here.
    if (!engine) return;
    // Stops events to this control at once, but leaves taken set. ~Engine clears that flag, so the
    // slot cannot be reused while the old native control may still call through it.
    if (m_slot >= 0) detail::Slots()[static_cast<size_t>(m_slot)].control.store(nullptr);
    // Wrappers the host no longer holds go now; the engine goes with its last holder: this one, or
    // the last wrapper the host still holds.
    lines.reset();
    // Both enumerations go before the registrations, because the shares they hold would make
    // wrappers look as if the host still kept them.
    phones.reset();
    Binding::ReleaseRegistrations(engine.get());
}

bool VesmorCtl::IsDisposed() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_engine;
}

// Starts the native control and builds new line and phone enumerations, which replace those of an
// earlier start. The result is the started flag, so a call can succeed and still return false,
// with the enumerations replaced all the same.
bool VesmorCtl::Initialize() {
    CVesmor* native = Binding::Control(*this);
    std::shared_ptr<detail::Engine> engine;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The enumerations get their own share of the engine, which is how a wrapper the host
        // keeps can hold the native control past Dispose.
        engine = m_engine;
    }
    VARIANT_BOOL_T started = 0;
    // A failing result is raised before anything is replaced, so the enumerations of the previous
    // start remain in place.
    Check(native->Initialize(&started), native);
    std::shared_ptr<EnumTAPILine> lines;
    std::shared_ptr<EnumTAPIPhone> phones;
    CTAPILines* lineCollection = nullptr;
    // The result is not examined. A pointer left null is taken to mean that there is no
    // collection, and Lines() then returns null.
    native->get_Lines(&lineCollection);
    if (lineCollection) {
        lines = Binding::NewLines(lineCollection, engine);
        // Gives back the reference that came with the getter, once the enumeration has been made
        // from the collection.
        lineCollection->Release();
    }
    CTAPIPhones* phoneCollection = nullptr;
    native->get_Phones(&phoneCollection);
    if (phoneCollection) {
        phones = Binding::NewPhones(phoneCollection, engine);
        phoneCollection->Release();
    }
    {
        // The enumerations they replace go after the lock (with the wrappers nothing else holds).
        std::lock_guard<std::mutex> guard(m_lock);
        // After the swap the locals hold the previous enumerations, or null on a first start.
        std::swap(m_lines, lines);
        std::swap(m_phones, phones);
    }
    // Dropped before ReleaseEnded, so that the old enumerations no longer count as holders when
    // the registry looks for wrappers to let go.
    lines.reset();
    phones.reset();
    // The wrappers of an earlier start-up (replaced, or of devices removed since) and of ended calls.
    Binding::ReleaseEnded(engine.get(), false);
    return started != 0;
}

// The native call runs without m_lock. An event delivered on this thread during shutdown goes
// through Raise, which may take that lock for itself.
void VesmorCtl::Uninitialize() {
    CVesmor* native = Binding::Control(*this);
    native->Uninitialize();
    std::shared_ptr<detail::Engine> engine;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        engine = m_engine;
    }
    // The enumerations stay, with their wrappers; the registry lets go of what ended with the start-up.
    Binding::ReleaseEnded(engine.get(), false);
}

// Returns a share of the current enumeration, so the caller's copy stays valid when a later
// Initialize replaces it. It is null after Dispose, and when the last start gave no line
// collection.
std::shared_ptr<EnumTAPILine> VesmorCtl::Lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

std::shared_ptr<EnumTAPIPhone> VesmorCtl::Phones() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_phones;
}

// Searches the current enumeration from the front and returns the first line with this device ID.
// Null means either no match or no enumeration.
std::shared_ptr<TAPILine> VesmorCtl::GetLineFromDeviceID(int32_t DeviceID) {
    // Called for its exception alone: a disposed control throws here instead of answering null, as
    // it would from the missing enumeration.
    Binding::Control(*this);
    std::shared_ptr<EnumTAPILine> lines = Lines();
    if (!lines) return nullptr;
    for (int32_t i = 0, n = lines->Length(); i < n; ++i) {
        std::shared_ptr<TAPILine> line = lines->Item(i);
        if (!line) continue;
        // A line can be disposed by the host while it is still listed. Asking it for its ID
        // throws, and the search passes over it to the next one.
        try {
            if (line->DeviceID() == DeviceID) return line;
        } catch (const ObjectDisposedException&) {
        }
    }
    return nullptr;
}

void VesmorCtl::AboutBox() { Binding::Control(*this)->AboutBox(); }
void VesmorCtl::DoEvents(bool wait) { Binding::Control(*this)->DoEvents(wait ? 1 : 0); }
void VesmorCtl::CloseAll() { Binding::Control(*this)->CloseAll(); }

// The native result code is dropped. A call that fails without writing changed leaves it 0 and so
// returns false.
bool VesmorCtl::RegReqMakeCallRecipient(bool Enable) {
    VARIANT_BOOL_T changed = 0;
    Binding::Control(*this)->RegReqMakeCallRecipient(Enable ? 1 : 0, &changed);
    return changed != 0;
}

int32_t VesmorCtl::WaitForReply(int32_t RequestID, int32_t TimeOut) {
    LONG result = 0;
    Binding::Control(*this)->WaitForReply(RequestID, TimeOut, &result);
    return result;
}

// A negative result code becomes -1, otherwise the value written by the native call is returned.
// The comparison is complete before result is read, so the value seen is the one after the call.
int32_t VesmorCtl::ShowPropertyPage(int32_t flag) {
    LONG result = 0;
    return Binding::Control(*this)->ShowPropertyPage(flag, &result) < 0 ? -1 : result;
}

// ---- properties
namespace {

// Reads a string property through a pointer to the native getter. The result code is checked
// before the text is returned, so a failed read raises instead of passing for an empty string.
template <class F>
std::string Text(const VesmorCtl& c, F get) {
    CVesmor* native = Binding::Control(c);
    std::string value;
    Check((native->*get)(value), native);
    return value;
}
// T is named by the caller and must match the type the native getter writes through its pointer,
// for example LONG. With raising false a failed read is not reported, and the caller gets the zero
// that value started with if the getter wrote nothing.
template <class T, class F>
T Value(const VesmorCtl& c, F get, bool raising = true) {
    CVesmor* native = Binding::Control(c);
    T value{};
    HRESULT hr = (native->*get)(&value);
    if (raising) Check(hr, native);
    return value;
}
// A refusal carries the text of this refusal: the text of an earlier one is cleared first, so that it
// can never be taken for this one.
template <class F, class V>
void Put(const VesmorCtl& c, F set, V value) {
    CVesmor* native = Binding::Control(c);
    native->SetErrMsg(S_OK, "");
    // V is deduced from the argument, so callers convert to the native type first, as with Bool or
    // the LONG casts. For strings it is a bare pointer into the caller's std::string, which
    // outlives this call.
    Check((native->*set)(value), native);
}
// True is sent as 1, not as the -1 that COM uses for VARIANT_TRUE. The getters compare with zero
// rather than with a fixed value, so either form reads back as true.
VARIANT_BOOL_T Bool(bool value) { return value ? 1 : 0; }

}  // namespace

std::string VesmorCtl::LogFile() const { return Text(*this, &CVesmor::get_LogFile); }
void VesmorCtl::LogFile(const std::string& value) { Put(*this, &CVesmor::set_LogFile, value.c_str()); }
int32_t VesmorCtl::LogFileMaxSize() const { return Value<LONG>(*this, &CVesmor::get_LogFileMaxSize); }
void VesmorCtl::LogFileMaxSize(int32_t value) { Put(*this, &CVesmor::set_LogFileMaxSize, value); }
// Two enumerations share this name, one in Vesmor and one in the global namespace, and the casts
// carry the number between them. The read does not raise on failure, while the setter below does.
log_level_t VesmorCtl::DebugLevel() const {
    return static_cast<log_level_t>(Value<::log_level_t>(*this, &CVesmor::get_DebugLevel, false));
}
void VesmorCtl::DebugLevel(log_level_t value) {
    Put(*this, &CVesmor::set_DebugLevel, static_cast<::log_level_t>(value));
}
int32_t VesmorCtl::ErrCode() const { return Value<LONG>(*this, &CVesmor::get_ErrCode); }
std::string VesmorCtl::ErrString() const { return Text(*this, &CVesmor::get_ErrString); }
std::string VesmorCtl::AboutVersion() const { return Text(*this, &CVesmor::get_AboutVersion); }
bool VesmorCtl::CrossThreadEvents() const { return Value<VARIANT_BOOL_T>(*this, &CVesmor::get_CrossThreadEvents) != 0; }
void VesmorCtl::CrossThreadEvents(bool value) { Put(*this, &CVesmor::set_CrossThreadEvents, Bool(value)); }
bool VesmorCtl::FullDuplexVoice() const { return Value<VARIANT_BOOL_T>(*this, &CVesmor::get_FullDuplexVoice) != 0; }
void VesmorCtl::FullDuplexVoice(bool value) { Put(*this, &CVesmor::set_FullDuplexVoice, Bool(value)); }
bool VesmorCtl::AutoDropOnDisconnect() const {
    return Value<VARIANT_BOOL_T>(*this, &CVesmor::get_AutoDropOnDisconnect) != 0;
}
void VesmorCtl::AutoDropOnDisconnect(bool value) { Put(*this, &CVesmor::set_AutoDropOnDisconnect, Bool(value)); }
// Read without raising, so a failure that writes nothing shows up as the enumeration value 0.
BAUDOT_RATE VesmorCtl::BaudotRate() const {
    return static_cast<BAUDOT_RATE>(Value<LONG>(*this, &CVesmor::get_BaudotRate, false));
}
void VesmorCtl::BaudotRate(BAUDOT_RATE value) { Put(*this, &CVesmor::set_BaudotRate, static_cast<LONG>(value)); }
double VesmorCtl::GenerateAmplitude() const { return Value<double>(*this, &CVesmor::get_GenerateAmplitude); }
void VesmorCtl::GenerateAmplitude(double value) {
    // Rounds to single precision before widening again. A value such as 0.1 reaches the engine as
    // about 0.1000000015, so an exact comparison with the original number can fail.
    Put(*this, &CVesmor::set_GenerateAmplitude, static_cast<double>(static_cast<float>(value)));
}
int32_t VesmorCtl::RecordTimeOut() const { return Value<LONG>(*this, &CVesmor::get_RecordTimeOut); }
void VesmorCtl::RecordTimeOut(int32_t value) { Put(*this, &CVesmor::set_RecordTimeOut, value); }
int32_t VesmorCtl::PlayBufferLength() const { return Value<LONG>(*this, &CVesmor::get_PlayBufferLength); }
void VesmorCtl::PlayBufferLength(int32_t value) { Put(*this, &CVesmor::set_PlayBufferLength, value); }
int32_t VesmorCtl::RecordBufferLength() const { return Value<LONG>(*this, &CVesmor::get_RecordBufferLength); }
void VesmorCtl::RecordBufferLength(int32_t value) { Put(*this, &CVesmor::set_RecordBufferLength, value); }
std::string VesmorCtl::RecordFormatID() const { return Text(*this, &CVesmor::get_RecordFormatID); }
void VesmorCtl::RecordFormatID(const std::string& value) { Put(*this, &CVesmor::set_RecordFormatID, value.c_str()); }
std::string VesmorCtl::RecordFormat() const { return Text(*this, &CVesmor::get_RecordFormat); }
void VesmorCtl::RecordFormat(const std::string& value) { Put(*this, &CVesmor::set_RecordFormat, value.c_str()); }
bool VesmorCtl::RecordRemoveDTMFs() const { return Value<VARIANT_BOOL_T>(*this, &CVesmor::get_RecordRemoveDTMFs) != 0; }
void VesmorCtl::RecordRemoveDTMFs(bool value) { Put(*this, &CVesmor::set_RecordRemoveDTMFs, Bool(value)); }
bool VesmorCtl::RTWaveConvert() const { return Value<VARIANT_BOOL_T>(*this, &CVesmor::get_RTWaveConvert) != 0; }
void VesmorCtl::RTWaveConvert(bool value) { Put(*this, &CVesmor::set_RTWaveConvert, Bool(value)); }
std::string VesmorCtl::WavePlayDeviceClass() const { return Text(*this, &CVesmor::get_WavePlayDeviceClass); }
void VesmorCtl::WavePlayDeviceClass(const std::string& value) {
    Put(*this, &CVesmor::set_WavePlayDeviceClass, value.c_str());
}
std::string VesmorCtl::WaveRecordDeviceClass() const { return Text(*this, &CVesmor::get_WaveRecordDeviceClass); }
void VesmorCtl::WaveRecordDeviceClass(const std::string& value) {
    Put(*this, &CVesmor::set_WaveRecordDeviceClass, value.c_str());
}
bool VesmorCtl::SAPI_UseNativeAudioObj() const {
    return Value<VARIANT_BOOL_T>(*this, &CVesmor::get_SAPI_UseNativeAudioObj) != 0;
}
void VesmorCtl::SAPI_UseNativeAudioObj(bool value) { Put(*this, &CVesmor::set_SAPI_UseNativeAudioObj, Bool(value)); }
bool VesmorCtl::SR_UseSAPI5() const { return Value<VARIANT_BOOL_T>(*this, &CVesmor::get_SR_UseSAPI5) != 0; }
void VesmorCtl::SR_UseSAPI5(bool value) { Put(*this, &CVesmor::set_SR_UseSAPI5, Bool(value)); }
bool VesmorCtl::TTS_UseSAPI5() const { return Value<VARIANT_BOOL_T>(*this, &CVesmor::get_TTS_UseSAPI5) != 0; }
void VesmorCtl::TTS_UseSAPI5(bool value) { Put(*this, &CVesmor::set_TTS_UseSAPI5, Bool(value)); }
std::string VesmorCtl::SR_Engine() const { return Text(*this, &CVesmor::get_SR_Engine); }
void VesmorCtl::SR_Engine(const std::string& value) { Put(*this, &CVesmor::set_SR_Engine, value.c_str()); }
std::string VesmorCtl::TTS_Engine() const { return Text(*this, &CVesmor::get_TTS_Engine); }
void VesmorCtl::TTS_Engine(const std::string& value) { Put(*this, &CVesmor::set_TTS_Engine, value.c_str()); }
int32_t VesmorCtl::TTS_Speed() const { return Value<LONG>(*this, &CVesmor::get_TTS_Speed); }
void VesmorCtl::TTS_Speed(int32_t value) { Put(*this, &CVesmor::set_TTS_Speed, value); }
int32_t VesmorCtl::TTS_Volume() const { return Value<LONG>(*this, &CVesmor::get_TTS_Volume); }
void VesmorCtl::TTS_Volume(int32_t value) { Put(*this, &CVesmor::set_TTS_Volume, value); }
int32_t VesmorCtl::CurrentLocationID() const { return Value<LONG>(*this, &CVesmor::get_CurrentLocationID, false); }
void VesmorCtl::CurrentLocationID(int32_t value) { Put(*this, &CVesmor::set_CurrentLocationID, value); }

// ---- events
void VesmorCtl::InternalMessage(int32_t uMsg, void* pObj, uint64_t wparam, int64_t lparam) {
    if (uMsg < 0 || uMsg >= EVT_Count) return;
    try {
        Raise(uMsg, pObj, wparam, lparam);
    } catch (const std::exception& e) {
        // A handler's exception never unwinds into the engine.
        std::shared_ptr<detail::Engine> engine;
        {
            // The lock is held just long enough to copy the share. That copy keeps the native
            // control alive during logging, even if the handler that threw has disposed this
            // control. If it was already disposed, engine is null and nothing is logged.
            std::lock_guard<std::mutex> guard(m_lock);
            engine = m_engine;
        }
        if (engine && engine->Native())
            engine->Native()->LogError(0, nullptr, "The handler of event %d threw: %s", uMsg, e.what());
    } catch (...) {
        // The same path for thrown objects that do not derive from std::exception and so have no
        // text to log.
        std::shared_ptr<detail::Engine> engine;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            engine = m_engine;
        }
        if (engine && engine->Native())
            engine->Native()->LogError(0, nullptr, "The handler of event %d threw", uMsg);
    }
}

// Turns the untyped parameters into the argument object of one event and raises it. What pObj, a
// and b hold depends on the event number, so each case must match what the engine packs for it.
// Handlers run without m_lock and may call back into the control, even to dispose it.
void VesmorCtl::Raise(int32_t uMsg, void* pObj, uint64_t a, int64_t b) {
    using detail::Ints;
    using detail::Utf8;
    // These are lambdas so that the cast happens inside the chosen case. pObj is a call for one
    // event and a line, phone or address for another, and a lookup under the wrong type would be
    // invalid.
    auto call = [&] { return Binding::GetCall(static_cast<CCall*>(pObj)); };
    auto line = [&] { return Binding::GetLine(static_cast<CLine*>(pObj)); };
    auto phone = [&] { return Binding::GetPhone(static_cast<CTAPIPhone*>(pObj)); };
    auto engine = [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_engine;
    };
    // Keeps the low 32 bits as a signed number: an a of 0xFFFFFFFF gives -1. For events that pass
    // a pointer in a, this value is meaningless and is left unused, as text is for events that
    // pass a number.
    const int32_t ia = static_cast<int32_t>(static_cast<int64_t>(a));
    const int32_t ib = static_cast<int32_t>(b);
    const auto* text = reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(a));
    const auto* textB = reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(b));
    switch (uMsg) {
    case EVT_OnRing: OnRing.Raise(*this, OnRingArgs(call(), ia)); break;
    case EVT_OnDTMF: {
        // Three values arrive behind a: v[0] as a plain number, v[1] as the digit mode and v[2] as
        // a plain number.
        const int32_t* v = Ints(a);
        OnDTMF.Raise(*this, OnDTMFArgs(call(), v[0], static_cast<TAPI_DIGITMODE>(v[1]), v[2]));
        break;
    }
    case EVT_OnDTMFTimeOut: OnDTMFTimeOut.Raise(*this, OnReferCallArgs(call())); break;
    case EVT_OnConnected: OnConnected.Raise(*this, OnConnectedArgs(call(), static_cast<LINECONNECTEDMODE>(ia))); break;
    case EVT_OnIdle: OnIdle.Raise(*this, OnReferCallArgs(call())); break;
    case EVT_OnDebug: OnDebug.Raise(*this, OnDebugArgs(Utf8(text))); break;
    // The number travels in a and the text in b, so textB is used here, unlike OnDebug, whose text
    // is in a.
    case EVT_OnError: OnError.Raise(*this, OnErrorArgs(ia, Utf8(textB))); break;
    case EVT_OnDisConnected:
        OnDisConnected.Raise(*this, OnDisConnectedArgs(call(), static_cast<LINEDISCONNECTMODE>(ia)));
        break;
    case EVT_OnCallStateChange:
        OnCallStateChange.Raise(*this, OnCallStateChangeArgs(call(), static_cast<TAPI_CALLSTATE>(ia)));
        break;
    case EVT_OnCallerID: OnCallerID.Raise(*this, OnCallerIDArgs(call(), Utf8(text), Utf8(textB))); break;
    case EVT_OnHold: OnHold.Raise(*this, OnReferCallArgs(call())); break;
    case EVT_OnInfo: OnInfo.Raise(*this, OnInfoArgs(ia, Utf8(textB))); break;
    case EVT_OnGenerateComplete: OnGenerateComplete.Raise(*this, OnGenerateCompleteArgs(call(), ia != 0)); break;
    case EVT_OnMonitorMedia:
        OnMonitorMedia.Raise(*this, OnMonitorMediaArgs(call(), static_cast<LINEMEDIAMODE>(ia)));
        break;
    case EVT_OnPlayBackComplete: OnPlayBackComplete.Raise(*this, OnReferCallArgs(call())); break;
    case EVT_OnNewCall: {
        std::shared_ptr<TAPICall> wrapper;
        // Uses NewCall, where the other call events look up an existing wrapper with GetCall.
        // Without an engine or a native call the event is still raised, with a null wrapper.
        if (auto e = engine(); e && pObj) wrapper = Binding::NewCall(static_cast<CCall*>(pObj), e);
        OnNewCall.Raise(*this, OnReferCallArgs(wrapper));
        break;
    }
    case EVT_OnRecordComplete: OnRecordComplete.Raise(*this, OnReferCallArgs(call())); break;
    case EVT_OnBusy: OnBusy.Raise(*this, OnBusyArgs(call(), static_cast<LINEBUSYMODE>(ia))); break;
    case EVT_OnDialTone: OnDialTone.Raise(*this, OnDialToneArgs(call(), static_cast<LINEDIALTONEMODE>(ia))); break;
    case EVT_OnOffering: OnOffering.Raise(*this, OnOfferingArgs(call(), static_cast<LINEOFFERINGMODE>(ia))); break;
    case EVT_OnRecordTimeOut: OnRecordTimeOut.Raise(*this, OnReferCallArgs(call())); break;
    case EVT_OnSpeakState: OnSpeakState.Raise(*this, OnSpeakStateArgs(call(), static_cast<TTS_SPEAK_STATE>(ia))); break;
    case EVT_OnSpeechRecognition:
        OnSpeechRecognition.Raise(*this,
                                  OnSpeechRecognitionArgs(call(), static_cast<SR_EVENT_TYPE>(ia), Utf8(textB)));
        break;
    case EVT_OnCallInfoChanged:
        OnCallInfoChanged.Raise(*this, OnCallInfoChangedArgs(call(), static_cast<LINECALLINFOSTATE>(ia)));
        break;
    case EVT_OnSetupTransferExComplete:
        OnSetupTransferExComplete.Raise(*this, OnSetupTransferExCompleteArgs(line(), ia, ib));
        break;
    case EVT_OnGatherDigitsTerminated:
        OnGatherDigitsTerminated.Raise(
            *this, OnGatherDigitsTerminatedArgs(call(), Utf8(text), static_cast<LINEGATHERTERM>(ib)));
        break;
    case EVT_OnSilence: OnSilence.Raise(*this, OnReferCallArgs(call())); break;
    case EVT_OnWaveInBuffer: {
        std::optional<std::vector<uint8_t>> bytes;
        const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(a));
        // Copies the buffer, so a handler may keep the bytes after the callback. With an ib of 160
        // it takes data[0] to data[159]. A null pointer or a length of zero or less leaves the
        // optional empty, and the event is raised all the same.
        if (ib > 0 && data) bytes.emplace(data, data + ib);
        OnWaveInBuffer.Raise(*this, OnWaveInBufferArgs(call(), std::move(bytes)));
        break;
    }
    case EVT_OnWaveOutBuffer: OnWaveOutBuffer.Raise(*this, OnWaveOutBufferArgs(call(), ia)); break;
    case EVT_OnPhoneDevSpecific: {
        const int32_t* v = Ints(a);
        OnPhoneDevSpecific.Raise(*this, OnPhoneDevSpecificArgs(phone(), v[0], v[1], v[2]));
        break;
    }
    case EVT_OnDevSpecific: {
        // This event has both a call and a line: pObj is the call, a holds the line pointer, and
        // the three numbers therefore sit behind b instead of a.
        const int32_t* v = Ints(static_cast<uint64_t>(b));
        auto owner = Binding::GetLine(reinterpret_cast<CLine*>(static_cast<uintptr_t>(a)));
        OnDevSpecific.Raise(*this, OnDevSpecificArgs(call(), owner, v[0], v[1], v[2]));
        break;
    }
    case EVT_OnDevSpecificFeature: {
        const int32_t* v = Ints(a);
        OnDevSpecificFeature.Raise(*this, OnDevSpecificFeatureArgs(line(), v[0], v[1], v[2]));
        break;
    }
    case EVT_OnRequestMakeCall: {
        // Here a points to an array of four string pointers. A null entry becomes an empty string.
        const auto* t = reinterpret_cast<const WCHAR* const*>(static_cast<uintptr_t>(a));
        OnRequestMakeCall.Raise(*this, OnRequestMakeCallArgs(Utf8(t[0]), Utf8(t[1]), Utf8(t[2]), Utf8(t[3])));
        break;
    }
    case EVT_OnDataPassThrough: OnDataPassThrough.Raise(*this, OnDataPassThroughArgs(call(), ia)); break;
    case EVT_OnDeviceStateChanged:
        OnDeviceStateChanged.Raise(*this, OnDeviceStateChangedArgs(line(), static_cast<LINEDEVSTATE>(ia)));
        break;
    case EVT_OnSilenceStart: OnSilenceStart.Raise(*this, OnSilenceStartArgs(call(), ia)); break;
    case EVT_OnSilenceEnd: OnSilenceEnd.Raise(*this, OnSilenceEndArgs(call(), ia, ib)); break;
    case EVT_OnFrequencyDetected: {
        // Two doubles come behind a and two integers behind b, so both parameters are addresses in
        // this case.
        const auto* f = reinterpret_cast<const double*>(static_cast<uintptr_t>(a));
        const int32_t* v = Ints(static_cast<uint64_t>(b));
        OnFrequencyDetected.Raise(*this, OnFrequencyDetectedArgs(call(), f[0], f[1], v[0], v[1]));
        break;
    }
    case EVT_OnFrequencyData: OnFrequencyData.Raise(*this, OnReferCallArgs(call())); break;
    case EVT_OnPhoneStateChanged:
        OnPhoneStateChanged.Raise(*this, OnPhoneStateChangedArgs(phone(), static_cast<PHONESTATE>(ia), ib));
        break;
    case EVT_OnTTYDetection: OnTTYDetection.Raise(*this, OnTTYDetectionArgs(call(), ia, ib)); break;
    case EVT_OnLineReply: OnLineReply.Raise(*this, OnLineReplyArgs(ia, ib)); break;
    case EVT_OnToneDetected: OnToneDetected.Raise(*this, OnToneDetectedArgs(call(), ia)); break;
    case EVT_OnEndCall:
        // pObj is the line, not the call that ended. The handlers run before the clean-up below,
        // so what it lets go of is still registered while they work.
        OnEndCall.Raise(*this, OnReferLineArgs(line()));
        // The calls that left their lines go with their last holder from now on.
        if (auto e = engine()) Binding::ReleaseEnded(e.get(), true);
        break;
    case EVT_OnSpecialInfo: OnSpecialInfo.Raise(*this, OnSpecialInfoArgs(call(), static_cast<LINESPECIALINFO>(ia))); break;
    case EVT_OnPhoneButton: {
        const int32_t* v = Ints(a);
        OnPhoneButton.Raise(*this, OnPhoneButtonArgs(phone(), v[0], static_cast<PHONEBUTTONMODE>(v[1]),
                                                     static_cast<PHONEBUTTONSTATE>(v[2])));
        break;
    }
    case EVT_OnLineDynamicCreate: {
        std::shared_ptr<TAPILine> wrapper;
        // A line that appears while running gets its wrapper here, in the same way as a new call
        // above.
        if (auto e = engine(); e && pObj) wrapper = Binding::NewLine(static_cast<CLine*>(pObj), e);
        OnLineDynamicCreate.Raise(*this, OnReferLineArgs(wrapper));
        break;
    }
    case EVT_OnLineDynamicRemove:
        // The handlers see the wrapper of the removed line first, and the registry lets go of
        // ended wrappers afterwards. Reversing the two could leave the handlers without the
        // wrapper. Phone removal keeps the same order.
        OnLineDynamicRemove.Raise(*this, OnReferLineArgs(line()));
        if (auto e = engine()) Binding::ReleaseEnded(e.get(), false);
        break;
    case EVT_OnPhoneDynamicCreate: {
        std::shared_ptr<TAPIPhone> wrapper;
        if (auto e = engine(); e && pObj) wrapper = Binding::NewPhone(static_cast<CTAPIPhone*>(pObj), e);
        OnPhoneDynamicCreate.Raise(*this, OnPhoneDynamicCreateArgs(wrapper));
        break;
    }
    case EVT_OnPhoneDynamicRemove:
        OnPhoneDynamicRemove.Raise(*this, OnPhoneDynamicRemoveArgs(phone()));
        if (auto e = engine()) Binding::ReleaseEnded(e.get(), false);
        break;
    case EVT_OnAddressStateChange:
        OnAddressStateChange.Raise(*this, OnAddressStateChangeArgs(Binding::GetAddress(static_cast<CTAPIAddress*>(pObj)),
                                                                   static_cast<LINEADDRESSSTATE>(ia)));
        break;
    case EVT_OnDataATCMDMode: OnDataATCMDMode.Raise(*this, OnDataATCMDModeArgs(line(), ia)); break;
    default: break;
    }
}

}  // namespace Vesmor
