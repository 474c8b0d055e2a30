// The members of the line, call, address and phone wrappers that reach the AT-command mode, passthrough
// data, speech, device-specific data, the views and the less common call control: each pins its native
// object, forwards, and raises or stays silent as its comment in the public header says.
#include <string>

#include "managed/Binding.h"
#include "managed/Forwarding.h"
#include "managed/Views.h"
#include "media/WaveFormat.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "objects/TAPIPhone.h"
#include "tapi/Dialing.h"

namespace Vesmor {
using detail::As;
using detail::Binding;
using detail::Bool;
using detail::Bools;
using detail::Check;
using detail::Flag;
using detail::Number;
using detail::Pin;
using detail::Set;
using detail::SetInRange;
using detail::Silent;
using detail::Text;
using detail::Views;

namespace {

// The registered wrapper of a call handed out with one reference, which goes back here.
std::shared_ptr<TAPICall> Registered(CCall* call) {
    if (!call) return nullptr;
    // The lookup reads the wrapper handle out of the native call, so it has to come before the
    // reference is given back. It makes no wrapper: a call that was found but has none registered
    // comes back as null, just like no call at all.
    std::shared_ptr<TAPICall> wrapper = Binding::GetCall(call);
    CLine::ReleaseCall(call);
    return wrapper;
}

// Bytes into native code as a VT_UI1 array (an empty array stays an empty array).
class ByteVariant : public CSafeArrayVariant {
public:
    // Callers keep this object in a local variable, so the array outlives the native call that is
    // given its address.
    explicit ByteVariant(const std::vector<uint8_t>& bytes)
        : CSafeArrayVariant(bytes.data(), static_cast<ULONG>(bytes.size())) {}
};


}  // namespace

// ---- TAPICall
bool TAPICall::PrepareAddToConference(std::shared_ptr<TAPICall>& ConsultCall) {
    // Dispose moves m_engine out under the same lock, so a copy is taken first; it keeps the
    // engine alive for NewCall even when another thread disposes this wrapper meanwhile. If the
    // wrapper was disposed already, the copy is null, but the pin below throws before it is used.
    std::shared_ptr<detail::Engine> engine;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        engine = m_engine;
    }
    Pin pin(*this);
    CCall* consultation = nullptr;
    VARIANT_BOOL_T done = 0;
    As<CCall>(pin)->PrepareAddToConference(&consultation, &done);
    // The returned call alone decides the outcome; the result code and the flag are not looked at.
    // On false, ConsultCall keeps what the caller had in it.
    if (!consultation) return false;
    // The one lookup that makes a wrapper: the consultation call gets a new one, registered.
    ConsultCall = Binding::NewCall(consultation, engine);
    CLine::ReleaseCall(consultation);  // the wrapper holds its own reference
    return true;
}
bool TAPICall::CompleteCall(LINECALLCOMPLMODE CompletionMode, int32_t MessageID, int32_t& CompletionID) {
    return Bools<CCall>(*this, [&](CCall* c, VARIANT_BOOL_T* r) {
        LONG id = 0;
        const HRESULT hr = c->CompleteCall(static_cast<LONG>(CompletionMode), MessageID, &id, r);
        // Written whatever the result, so after a refusal the caller's variable holds 0 or
        // whatever the native call stored, not its earlier value.
        CompletionID = id;
        return hr;
    });
}
bool TAPICall::MonitorTones_Add(int32_t AppSpecific, int32_t Duration, int32_t Frequency1, int32_t Frequency2,
                                int32_t Frequency3) {
    // Silent appends the address of the result flag as the last argument, so only the arguments
    // before it are listed here.
    return Silent<CCall>(*this, &CCall::MonitorTones_Add, static_cast<LONG>(AppSpecific), static_cast<LONG>(Duration),
                         static_cast<LONG>(Frequency1), static_cast<LONG>(Frequency2), static_cast<LONG>(Frequency3));
}
void TAPICall::MonitorTonesEx_Add(int32_t AppSpecific, int32_t MinPeriodOn, int32_t MinPeriodOff, int32_t Frequency1,
                                  int32_t Frequency2, int32_t Frequency3, int32_t Frequency4, float MinAmpdB,
                                  float MaxAmpdB) {
    Pin pin(*this);
    // The result is dropped, so a refused tone goes unreported; only a disposed wrapper throws,
    // from the pin.
    As<CCall>(pin)->MonitorTonesEx_Add(AppSpecific, MinPeriodOn, MinPeriodOff, Frequency1, Frequency2, Frequency3,
                                       Frequency4, MinAmpdB, MaxAmpdB);
}
std::optional<std::vector<uint8_t>> TAPICall::CallInfoBuffer(CALLINFO_BUFFER CallInfoBuffer) {
    Pin pin(*this);
    CSafeArrayVariant buffer;
    // Any result other than 0 counts as no buffer, positive ones included. A buffer without
    // elements also ends as null, through BytesOf.
    if (As<CCall>(pin)->CallInfoBuffer(static_cast<LONG>(CallInfoBuffer), &buffer) != 0) return std::nullopt;
    return detail::BytesOf(buffer);
}
bool TAPICall::DevSpecific(const std::vector<uint8_t>& params) {
    ByteVariant data(params);
    // The lambda lets the compiler pick among native overloads by argument types, which a bare
    // member pointer passed to a template could not do. Bools ignores the result code and returns
    // the flag.
    return Bools<CCall>(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->DevSpecific(&data, r); });
}
bool TAPICall::PassthroughMode() const { return Flag<CCall>(*this, &CCall::get_PassthroughMode); }
// Bool passes 1 for true, and Flag reads any non-zero value back as true, so the two agree without
// relying on one particular value of true.
void TAPICall::PassthroughMode(bool value) { Set<CCall>(*this, &CCall::set_PassthroughMode, Bool(value)); }
bool TAPICall::Passthrough_Write(const std::vector<uint8_t>& param) {
    return Bools<CCall>(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->Passthrough_Write(param, r); });
}
bool TAPICall::Passthrough_Write(const std::string& param) {
    // The characters go over as they are, embedded zeros included and without a terminator: "AT"
    // becomes two bytes.
    return Passthrough_Write(std::vector<uint8_t>(param.begin(), param.end()));
}
std::optional<std::vector<uint8_t>> TAPICall::Passthrough_Read() {
    Pin pin(*this);
    std::vector<uint8_t> bytes;
    As<CCall>(pin)->Passthrough_Read(bytes);
    // A failed read and a read that found nothing look the same here: both leave the vector empty
    // and give null.
    if (bytes.empty()) return std::nullopt;
    return bytes;
}
std::string TAPICall::Passthrough_ReadString() { return detail::SilentText<CCall>(*this, &CCall::Passthrough_ReadString); }
int32_t TAPICall::CommHandle() const {
    Pin pin(*this);
    // The native getter fills an unsigned DWORD, so Number, which passes a LONG, does not fit. The
    // bits are kept in the cast: a handle of 0xFFFFFFFF comes out as -1.
    DWORD handle = 0;
    Check(As<CCall>(pin)->get_CommHandle(&handle), pin.Get());
    return static_cast<int32_t>(handle);
}
std::string TAPICall::CommDevice() const { return Text<CCall>(*this, &CCall::get_CommDevice); }
std::string TAPICall::DigitsReceived() const { return Text<CCall>(*this, &CCall::get_DigitsReceived); }
// The false makes the getter silent: when the native read fails, the caller gets the initial 0 or
// what was stored, whereas the text getters above throw.
int32_t TAPICall::DTMF_Duration() const { return Number<CCall>(*this, &CCall::get_DTMF_Duration, false); }
void TAPICall::DTMF_Duration(int32_t value) {
    // The range is checked before the wrapper is pinned, so -5 throws an ArgumentException reading
    // "DTMF_Duration must be 0 or more, not -5." even on a disposed wrapper. INT32_MAX stands for
    // no upper limit and selects the "or more" wording.
    SetInRange<CCall>(*this, &CCall::set_DTMF_Duration, value, "DTMF_Duration", 0, INT32_MAX);  // milliseconds
}
int32_t TAPICall::DTMF_TimeOut() const { return Number<CCall>(*this, &CCall::get_DTMF_TimeOut, false); }
// No range is tested on this side; the native setter judges the value, and its refusal throws with
// the object's error text.
void TAPICall::DTMF_TimeOut(int32_t value) { Set<CCall>(*this, &CCall::set_DTMF_TimeOut, value); }
int32_t TAPICall::FirstDigitTimeout() const { return Number<CCall>(*this, &CCall::get_FirstDigitTimeout, false); }
void TAPICall::FirstDigitTimeout(int32_t value) {
    SetInRange<CCall>(*this, &CCall::set_FirstDigitTimeout, value, "FirstDigitTimeout", 0, INT32_MAX);  // milliseconds
}
int32_t TAPICall::InterDigitTimeout() const { return Number<CCall>(*this, &CCall::get_InterDigitTimeout, false); }
void TAPICall::InterDigitTimeout(int32_t value) {
    SetInRange<CCall>(*this, &CCall::set_InterDigitTimeout, value, "InterDigitTimeout", 0, INT32_MAX);  // milliseconds
}
TAPI_DIGITMODE TAPICall::MonitorDigitsMode() const {
    // The number is cast without a check, so the result can be a value that matches no named
    // enumerator.
    return static_cast<TAPI_DIGITMODE>(Number<CCall>(*this, &CCall::get_MonitorDigitsMode, false));
}
void TAPICall::MonitorDigitsMode(TAPI_DIGITMODE value) {
    Set<CCall>(*this, &CCall::set_MonitorDigitsMode, static_cast<LONG>(value));
}
std::shared_ptr<Enumeration<TAPICall>> TAPICall::ConfRelatedCalls() const {
    Pin pin(*this);
    CConfRelatedCalls* view = nullptr;
    As<CCall>(pin)->get_ConfRelatedCalls(&view);
    if (!view) return nullptr;
    // The new collection takes its own reference on the native list, so the one received from the
    // getter is given back afterwards, once the collection exists.
    std::shared_ptr<TAPICalls> calls = Binding::NewRelatedCalls(view, Binding::EngineOf(*this));
    Views::Release(view);
    return calls;
}
std::shared_ptr<CWaveAnalysis> TAPICall::WaveAnalysis() const {
    Pin pin(*this);  // a disposed wrapper throws here, not at the view's first member
    // The view is handed a shared pointer to this wrapper, so the wrapper must already be owned by
    // a shared_ptr, as those made by Binding are.
    return Views::Over<CWaveAnalysis>(shared_from_this());
}
std::shared_ptr<CSpeak> TAPICall::Speak() {
    {
        Pin pin(*this);
        const LONG r = As<CCall>(pin)->InitTTS();
        // Negative codes other than -1 keep their value, so E_OUTOFMEMORY throws
        // OutOfMemoryException. -1 and positive results are no usable HRESULT failures and become
        // E_FAIL, a VesmorException with the text "Error HRESULT 0x80004005".
        if (r != 0) detail::Throw(r < 0 && r != -1 ? r : E_FAIL, "");  // without the object's text
    }
    return Views::Over<CSpeak>(shared_from_this());
}
std::shared_ptr<CListen> TAPICall::Listen() {
    {
        // The pin's block ends before the view is made, so the native reference is held only while
        // recognition is set up. Results are mapped as in Speak.
        Pin pin(*this);
        const LONG r = As<CCall>(pin)->InitSR();
        if (r != 0) detail::Throw(r < 0 && r != -1 ? r : E_FAIL, "");
    }
    return Views::Over<CListen>(shared_from_this());
}
void* TAPICall::Call() const {
    std::lock_guard<std::mutex> guard(m_lock);
    // m_native was stored as an IMyIUnknown pointer, so it must be cast back to that type before
    // CCall; going straight from void* could give a wrong address if the base lies at an offset.
    // No reference is added: the pointer is good only while something else keeps the call alive. A
    // disposed wrapper gives null instead of throwing.
    return m_native ? static_cast<CCall*>(static_cast<IMyIUnknown*>(m_native)) : nullptr;
}

// ---- TAPIAddress
std::shared_ptr<AddressState> TAPIAddress::State() const {
    // The pin is not used further; it is there to throw at once when the wrapper is disposed.
    Pin pin(*this);
    return Views::Over<AddressState>(shared_from_this());
}
std::shared_ptr<CForwardList> TAPIAddress::ForwardList() const {
    Pin pin(*this);
    return Views::Over<CForwardList>(shared_from_this());
}
bool TAPIAddress::DevSpecific(const std::vector<uint8_t>& params) {
    ByteVariant data(params);
    return Bools<CTAPIAddress>(*this, [&](CTAPIAddress* a, VARIANT_BOOL_T* r) { return a->DevSpecific(&data, r); });
}
std::shared_ptr<TAPICall> TAPIAddress::Pickup(const std::string& sDestAddr, const std::string& sGroupID) {
    Pin pin(*this);
    CCall* call = nullptr;
    As<CTAPIAddress>(pin)->Pickup(sDestAddr.c_str(), sGroupID.c_str(), &call);
    // A failure is seen only through the pointer: call starts as null, and Registered turns null
    // into null.
    return Registered(call);
}
std::shared_ptr<TAPICall> TAPIAddress::Unpark(const std::string& sDestAddr) {
    Pin pin(*this);
    CCall* call = nullptr;
    As<CTAPIAddress>(pin)->Unpark(sDestAddr.c_str(), &call);
    return Registered(call);
}
void* TAPIAddress::Address() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_native ? static_cast<CTAPIAddress*>(static_cast<IMyIUnknown*>(m_native)) : nullptr;
}

// ---- TAPILine
void TAPILine::ATCommandMode(bool value) { Set<CLine>(*this, &CLine::set_ATCommandMode, Bool(value)); }
bool TAPILine::ATCMDMode_Write(const std::string& data) {
    Pin pin(*this);
    std::vector<uint8_t> block(data.begin(), data.end());  // the native side copies what it keeps
    // An empty block is passed as a null pointer with length 0, because data() of an empty vector
    // has no dependable value. Only a result of 0 counts as success.
    return As<CLine>(pin)->ATCMDMode_Write2(block.empty() ? nullptr : block.data(), static_cast<LONG>(block.size())) == 0;
}
bool TAPILine::ATCMDMode_Write(const std::vector<uint8_t>& data) {
    Pin pin(*this);
    std::vector<uint8_t> block(data);
    return As<CLine>(pin)->ATCMDMode_Write2(block.empty() ? nullptr : block.data(), static_cast<LONG>(block.size())) == 0;
}
std::string TAPILine::ATCMDMode_ReadString() { return detail::SilentText<CLine>(*this, &CLine::ATCMDMode_ReadString); }
bool TAPILine::MakeCallEx(const std::string& PhoneNumber) {
    return Silent<CLine>(*this, &CLine::MakeCallEx, PhoneNumber.c_str());
}
std::shared_ptr<TAPICall> TAPILine::FindCall(TAPI_CALLSTATE State) {
    Pin pin(*this);
    CCall* call = nullptr;
    // The two overloads reach different native operations: this one searches by state alone, the
    // next also passes a state mode, so no mode has to be invented here.
    As<CLine>(pin)->FindCallOfState(static_cast<LONG>(State), &call);
    return Registered(call);
}
std::shared_ptr<TAPICall> TAPILine::FindCall(TAPI_CALLSTATE State, int32_t StateMode) {
    Pin pin(*this);
    CCall* call = nullptr;
    As<CLine>(pin)->FindCall(static_cast<LONG>(State), static_cast<LONG>(StateMode), &call);
    return Registered(call);
}
std::shared_ptr<TAPICall> TAPILine::GetCallFromHandle(int32_t Handle) {
    Pin pin(*this);
    CCall* call = nullptr;
    As<CLine>(pin)->GetCallFromHandle(static_cast<LONG>(Handle), &call);
    return Registered(call);
}
bool TAPILine::DevSpecific(const std::vector<uint8_t>& params, int32_t AddressID) {
    ByteVariant data(params);
    return Bools<CLine>(*this, [&](CLine* l, VARIANT_BOOL_T* r) { return l->DevSpecific(&data, static_cast<LONG>(AddressID), r); });
}
bool TAPILine::DevSpecificFeature(int32_t Feature, const std::vector<uint8_t>& Params) {
    ByteVariant data(Params);
    return Bools<CLine>(*this, [&](CLine* l, VARIANT_BOOL_T* r) { return l->DevSpecificFeature(static_cast<LONG>(Feature), &data, r); });
}
bool TAPILine::SetDeviceStatus(LINEDEVSTATUSFLAGS StatusToChange, bool newStatus) {
    return Silent<CLine>(*this, &CLine::SetDeviceStatus, static_cast<LONG>(StatusToChange), Bool(newStatus));
}
bool TAPILine::SwapHold(const std::shared_ptr<TAPICall>& ActiveCall, const std::shared_ptr<TAPICall>& HeldCall) {
    // The pins are declared before the native call so that both calls stay alive until it returns.
    // A missing argument is passed on as null, while a disposed one throws before this line is
    // touched.
    std::optional<Pin> active, held;
    if (ActiveCall) active.emplace(*ActiveCall);
    if (HeldCall) held.emplace(*HeldCall);
    CCall* a = active ? As<CCall>(*active) : nullptr;
    CCall* h = held ? As<CCall>(*held) : nullptr;
    return Bools<CLine>(*this, [&](CLine* l, VARIANT_BOOL_T* r) { return l->SwapHold(a, h, r); });
}
bool TAPILine::SCbus_Listen(const std::shared_ptr<TAPILine>& LineSrc) {
    // The source line is pinned as well, so disposing it on another thread cannot free it during
    // the native call.
    std::optional<Pin> source;
    if (LineSrc) source.emplace(*LineSrc);
    CLine* s = source ? As<CLine>(*source) : nullptr;
    return Bools<CLine>(*this, [&](CLine* l, VARIANT_BOOL_T* r) { return l->SCbus_Listen(s, r); });
}
std::shared_ptr<AddressTranslationInfo> TAPILine::TranslateAddress(const std::string& AddressToTranslate,
                                                                   int32_t PermanentCardID,
                                                                   LINETRANSLATEOPTION TranslateOptions) {
    Pin pin(*this);
    CAddressTranslationInfo* info = nullptr;
    const HRESULT hr = As<CLine>(pin)->TranslateAddress(AddressToTranslate.c_str(), PermanentCardID,
                                                        static_cast<LONG>(TranslateOptions), &info);
    // Any result other than 0 is a failure, and the object that may have come with it is released
    // here. On success it goes to NewTranslation and is not released by this member.
    if (hr != 0) {
        Views::Release(info);
        return nullptr;
    }
    return Views::NewTranslation(info);
}
bool TAPILine::TranslateDialog(int32_t hwndOwner, const std::string& AddressIn) {
    return Bools<CLine>(*this, [&](CLine* l, VARIANT_BOOL_T* r) {
        return l->TranslateDialog(static_cast<LONG>(hwndOwner), AddressIn.c_str(), r);
    });
}
bool TAPILine::ConfigDlg(int32_t hwndOwner, const std::optional<std::string>& DeviceClass) {
    // An absent class arrives as a null pointer and an empty string as a pointer to "", so the
    // native side can tell the two apart.
    return Silent<CLine>(*this, &CLine::ConfigDlg, static_cast<LONG>(hwndOwner),
                         DeviceClass ? DeviceClass->c_str() : static_cast<const char*>(nullptr));
}
bool TAPILine::UncompleteCall(int32_t CompletionID) {
    // CompletionID is the number that TAPICall::CompleteCall stored for the request.
    return Bools<CLine>(*this, [&](CLine* l, VARIANT_BOOL_T* r) { return l->UncompleteCall(static_cast<LONG>(CompletionID), r); });
}
std::shared_ptr<TAPICall> TAPILine::ConfCall() const {
    Pin pin(*this);
    CCall* call = nullptr;
    As<CLine>(pin)->get_ConfCall(&call);
    // Null when the line has no such call, or when that call has no registered wrapper.
    return Registered(call);
}
std::shared_ptr<TAPICall> TAPILine::ConsultCall() const {
    Pin pin(*this);
    CCall* call = nullptr;
    As<CLine>(pin)->get_ConsultCall(&call);
    return Registered(call);
}
std::shared_ptr<WaveFormat> TAPILine::PlaybackFormat() const {
    Pin pin(*this);
    CWaveFormat* format = nullptr;
    // The result is not checked; format stays null if the getter stores nothing, and is handed on
    // as it is.
    As<CLine>(pin)->get_PlaybackFormat(&format);
    return Views::NewWaveFormat(format);
}
std::shared_ptr<WaveFormat> TAPILine::RecordFormat() const {
    Pin pin(*this);
    CWaveFormat* format = nullptr;
    As<CLine>(pin)->get_RecordFormat(&format);
    return Views::NewWaveFormat(format);
}
std::shared_ptr<LineCaps> TAPILine::Caps() const {
    Pin pin(*this);
    return Views::Over<LineCaps>(shared_from_this());
}
std::shared_ptr<CDevStatus> TAPILine::DevStatus() const {
    Pin pin(*this);
    return Views::Over<CDevStatus>(shared_from_this());
}
std::shared_ptr<Enumeration<TAPICall>> TAPILine::Calls() const {
    Pin pin(*this);
    CTAPICalls* view = nullptr;
    As<CLine>(pin)->get_Calls(&view);
    // Unlike the FindCall members, which only look wrappers up, NewCalls also makes one for a call
    // that has none, and so needs the engine.
    std::shared_ptr<TAPICalls> calls = Binding::NewCalls(view, Binding::EngineOf(*this));
    Views::Release(view);
    return calls;
}
void* TAPILine::Line() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_native ? static_cast<CLine*>(static_cast<IMyIUnknown*>(m_native)) : nullptr;
}

// ---- TAPIPhone
int32_t TAPIPhone::ExtensionLowVersion() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_ExtensionLowVersion); }
void TAPIPhone::ExtensionLowVersion(int32_t value) { Set<CTAPIPhone>(*this, &CTAPIPhone::set_ExtensionLowVersion, value); }
int32_t TAPIPhone::ExtensionHighVersion() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_ExtensionHighVersion); }
void TAPIPhone::ExtensionHighVersion(int32_t value) { Set<CTAPIPhone>(*this, &CTAPIPhone::set_ExtensionHighVersion, value); }
// Name is pasted into the native getter's name, so HandSetCaps calls get_HandSetCaps and the two
// names must match. The false makes these getters silent: a failed read gives 0, or whatever was
// stored, cast to the enum.
#define VESMOR_PHONE_SILENT(Type, Name) \
    Type TAPIPhone::Name() const { return static_cast<Type>(Number<CTAPIPhone>(*this, &CTAPIPhone::get_##Name, false)); }
VESMOR_PHONE_SILENT(PHONEDEVICECAPS, HandSetCaps)
VESMOR_PHONE_SILENT(PHONEDEVICECAPS, HeadSetCaps)
VESMOR_PHONE_SILENT(PHONEDEVICECAPS, SpeakerCaps)
VESMOR_PHONE_SILENT(PHONEDEVICEMODE, HandSetModeCaps)
VESMOR_PHONE_SILENT(PHONEDEVICEMODE, HeadSetModeCaps)
VESMOR_PHONE_SILENT(PHONEDEVICEMODE, SpeakerModeCaps)
VESMOR_PHONE_SILENT(PHONEPRIVILEGE, OpenPrivilege)
VESMOR_PHONE_SILENT(PHONEDEVICES, PhoneDevices)
#undef VESMOR_PHONE_SILENT
bool TAPIPhone::DevSpecific(const std::vector<uint8_t>& Params) {
    ByteVariant data(Params);
    return Bools<CTAPIPhone>(*this, [&](CTAPIPhone* p, VARIANT_BOOL_T* r) { return p->DevSpecific(&data, r); });
}
PHONELAMP_MODE TAPIPhone::GetButtonLampMode(int32_t ButtonLampID) {
    Pin pin(*this);
    // The initial 0 is what the caller gets when the native call stores nothing, since its result
    // is not looked at.
    LONG mode = 0;
    As<CTAPIPhone>(pin)->GetButtonLampMode(static_cast<LONG>(ButtonLampID), &mode);
    return static_cast<PHONELAMP_MODE>(mode);
}

}  // namespace Vesmor
