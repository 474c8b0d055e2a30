// The members of the line, call, phone and address wrappers: each pins its native object, forwards,
// and raises (with the object's error text) or stays silent as its comment in the public header says.
#include <string>

#include "managed/Binding.h"
#include "managed/Forwarding.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "objects/TAPIPhone.h"

namespace Vesmor {
using detail::As;
using detail::Bool;
using detail::Check;
using detail::Flag;
using detail::Number;
using detail::Pin;
using detail::Set;
using detail::SetInRange;
using detail::Silent;
using detail::Text;

namespace {

// Fixes the native type to CCall, so the lambdas below need no template argument. A lambda gets
// the native call and a slot for its yes-or-no result, and returns an HRESULT; both reach
// detail::Bools, which makes the bool the caller sees.
template <class F>
bool Bools(const TAPIObject& w, F method) {
    return detail::Bools<CCall>(w, method);
}

// A number or digit text with a NUL in it would reach the engine cut short at the NUL: it is refused
// (false, with the object's error text) before anything is dialled.
constexpr const char* kNotDialable = "The dial string holds a character that is not dialable.";
// A std::string knows its length, but a reader of c_str() stops at the first NUL. The five
// characters '1', '2', NUL, '3', '4' would be read as "12"; here find gives index 2, so the answer
// is true. An empty text holds no NUL, gives false and goes on to the native object.
bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

// ---- TAPICall
bool TAPICall::Answer() { return Silent<CCall>(*this, &CCall::Answer); }
// The native result is dropped here, so a caller cannot tell from this method whether the drop was
// accepted. The pin is a named local so that it lasts until the native call has returned; the
// pointer from As must not be used beyond it.
void TAPICall::Drop() {
    Pin pin(*this);
    As<CCall>(pin)->Drop();
}
bool TAPICall::Deallocate() { return Silent<CCall>(*this, &CCall::Deallocate); }
// The native side gets a bare character pointer that belongs to FileName. It is good for the
// length of the call only if the caller's string stays unchanged meanwhile.
bool TAPICall::PlaybackFile(const std::string& FileName) {
    return Silent<CCall>(*this, &CCall::PlaybackFile, FileName.c_str());
}
// An empty text goes down as a null pointer and not as a pointer to "", so the native call sees no
// text at all. Any other text goes down as it is. The other text arguments of this class do not
// make this change.
bool TAPICall::Accept(const std::string& UserUserInfo) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->Accept(UserUserInfo.empty() ? nullptr : UserUserInfo.c_str(), r); });
}
// The NUL test sits inside the lambda because SetErrMsg needs the native call object, which is at
// hand only there. Its HRESULT takes the place of Dial's, so a refusal leaves by the same path as
// a native failure, with the result slot left untouched.
bool TAPICall::Dial(const std::string& DestAddr) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) {
        return HoldsNul(DestAddr) ? c->SetErrMsg(E_INVALIDARG, kNotDialable) : c->Dial(DestAddr.c_str(), r);
    });
}
bool TAPICall::Hold() { return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->Hold(r); }); }
bool TAPICall::UnHold() { return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->UnHold(r); }); }
bool TAPICall::BlindTransfer(const std::string& DestAddr) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->BlindTransfer(DestAddr.c_str(), r); });
}
bool TAPICall::Redirect(const std::string& DialableAddr) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->Redirect(DialableAddr.c_str(), r); });
}
bool TAPICall::SetupTransfer() { return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->SetupTransfer(r); }); }
// The lambda is called on the spot and its value returned. The HRESULT is not looked at: id starts
// at 0, so 0 is what the caller gets when the native call writes no id.
int32_t TAPICall::SetupTransferEx() { return [&] {
    Pin pin(*this);
    LONG id = 0;
    As<CCall>(pin)->SetupTransferEx(&id);
    return id;
}(); }
bool TAPICall::CompleteTransfer(TRANSFERMODE TransferMode) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->CompleteTransfer(static_cast<LONG>(TransferMode), r); });
}
bool TAPICall::SetupConference(int32_t NumParties) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->SetupConference(static_cast<LONG>(NumParties), r); });
}
// A null consult call is not refused here: it is passed on as a null CCall, and the native method
// decides the outcome. The test has to come first, since the pin below dereferences the pointer.
bool TAPICall::AddToConference(const std::shared_ptr<TAPICall>& ConsultCall) {
    if (!ConsultCall) return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->AddToConference(static_cast<CCall*>(nullptr), r); });
    // The consult call gets a pin of its own, outside the lambda, so both native calls are held
    // until AddToConference has returned. Without it only this call would be held while the other
    // one is in use.
    Pin other(*ConsultCall);
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->AddToConference(As<CCall>(other), r); });
}
bool TAPICall::RemoveFromConference() { return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->RemoveFromConference(r); }); }
bool TAPICall::ParkDirect(const std::string& ParkAddress) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->ParkDirect(ParkAddress.c_str(), r); });
}
// The parked flag alone decides the result; the HRESULT is not read. With the flag at 0 the caller
// gets nullopt, even if some text was written. With the flag set the text is returned as it
// stands, so an empty string means parked without an address and differs from nullopt.
std::optional<std::string> TAPICall::ParkIndirect() {
    Pin pin(*this);
    std::string address;
    VARIANT_BOOL_T parked = 0;
    As<CCall>(pin)->ParkIndirect(address, &parked);
    if (!parked) return std::nullopt;
    return address;
}
bool TAPICall::SecureCall() { return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->SecureCall(r); }); }
bool TAPICall::SetCallPrivilege(LINECALLPRIVILEGE newCallPrivilege) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->SetCallPrivilege(static_cast<LONG>(newCallPrivilege), r); });
}
bool TAPICall::MonitorMedia(LINEMEDIAMODE MediaType) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->MonitorMedia(static_cast<LONG>(MediaType), r); });
}
// Empty TerminationDigits reach the native side as a pointer to an empty text, not as null, unlike
// the text in Accept.
bool TAPICall::GatherDigits(int32_t NumDigits, const std::string& TerminationDigits, TAPI_DIGITMODE DigitMode) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->GatherDigits(static_cast<LONG>(NumDigits), TerminationDigits.c_str(),
                         static_cast<LONG>(DigitMode), r); });
}
bool TAPICall::GatherDigitsEx(int32_t NumDigits, const std::string& TerminationDigits) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->GatherDigitsEx(static_cast<LONG>(NumDigits), TerminationDigits.c_str(), r); });
}
void TAPICall::CancelGatherDigits() {
    Pin pin(*this);
    As<CCall>(pin)->CancelGatherDigits();
}
// Keys are guarded like the number in Dial: "1", NUL, "2" is refused as a whole and does not send
// the lone "1". The mode is passed on only when the keys pass the test.
bool TAPICall::GenerateDTMF(const std::string& Keys, TAPI_DIGITMODE DigitMode) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) {
        return HoldsNul(Keys) ? c->SetErrMsg(E_INVALIDARG, kNotDialable)
                              : c->GenerateDTMF(Keys.c_str(), static_cast<LONG>(DigitMode), r);
    });
}
bool TAPICall::CancelGenerateDTMF() { return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->CancelGenerateDTMF(r); }); }
bool TAPICall::GenerateTone(TAPI_TONEMODE ToneMode, int32_t Duration) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->GenerateTone(static_cast<LONG>(ToneMode), static_cast<LONG>(Duration), r); });
}
bool TAPICall::MonitorSilence(int32_t Duration) {
    return Bools(*this, [&](CCall* c, VARIANT_BOOL_T* r) { return c->MonitorSilence(static_cast<LONG>(Duration), r); });
}
void TAPICall::MonitorTones_Clear() {
    Pin pin(*this);
    As<CCall>(pin)->MonitorTones_Clear();
}
void TAPICall::StopPlayBack() {
    Pin pin(*this);
    As<CCall>(pin)->StopPlayBack();
}
bool TAPICall::Record(const std::string& Target) { return Silent<CCall>(*this, &CCall::Record, Target.c_str()); }
void TAPICall::StopRecord() {
    Pin pin(*this);
    As<CCall>(pin)->StopRecord();
}
// The range is checked before the native object is touched. The signs must be tested first: cast
// to 64 bits unsigned, a count of -1 plus an offset of 1 would wrap to 0 and pass. The sum is
// taken in 64 bits because two large int32 values would overflow 32. With 320 bytes of data,
// offset 160 and count 160 give 320 and pass; count 161 gives 321 and throws.
int32_t TAPICall::WaveOutFillBuffer(const std::vector<uint8_t>& data, int32_t bytesCount, int32_t offset) {
    if (bytesCount < 0 || offset < 0 ||
        static_cast<uint64_t>(bytesCount) + static_cast<uint64_t>(offset) > data.size())
        throw ArgumentException("The count and offset do not fit the array", E_INVALIDARG);
    Pin pin(*this);
    LONG queued = 0;
    // The whole array is copied, not just the wanted part, because offset is passed on as well and
    // counts from the start of the block.
    std::vector<uint8_t> copy(data);  // a block of its own: the native side copies what it keeps
    // An empty array passes the range check only with count 0 and offset 0. It goes down as an
    // explicit null, since data() of an empty vector may or may not be null.
    const HRESULT hr = As<CCall>(pin)->WaveOutFillBuffer(copy.empty() ? nullptr : copy.data(), bytesCount, offset, &queued);
    if (hr < 0) detail::Throw(hr, "");  // without the object's text
    // Negative codes have thrown by now, so hr is 0 or a positive success code. A positive code is
    // returned in place of the amount: hr 0 with 640 queued gives 640, while hr 1 with 640 queued
    // gives 1.
    return hr != 0 ? hr : queued;
}
int32_t TAPICall::Handle() const { return Number<CCall>(*this, &CCall::get_Handle); }
// The cast does not check the number against the enum, so a value with no enumerator passes
// through unchanged. The same holds for the other enum properties in these wrappers.
TAPI_CALLSTATE TAPICall::CallState() const {
    return static_cast<TAPI_CALLSTATE>(Number<CCall>(*this, &CCall::get_CallState, false));
}
std::string TAPICall::CallStateString() const { return Text<CCall>(*this, &CCall::get_CallStateString); }
std::string TAPICall::CallerIDName() const { return Text<CCall>(*this, &CCall::get_CallerIDName); }
std::string TAPICall::CallerIDNumber() const { return Text<CCall>(*this, &CCall::get_CallerIDNumber); }
std::string TAPICall::CalledIDName() const { return Text<CCall>(*this, &CCall::get_CalledIDName); }
std::string TAPICall::CalledIDNumber() const { return Text<CCall>(*this, &CCall::get_CalledIDNumber); }
std::string TAPICall::ActivePlayBackFile() const { return Text<CCall>(*this, &CCall::get_ActivePlayBackFile); }
bool TAPICall::PlayPaused() const { return Flag<CCall>(*this, &CCall::get_PlayPaused); }
// Reader and writer of a property share one name: the const form without an argument reads, the
// form with an argument writes. Bool turns the C++ bool into the native boolean before it is
// passed on.
void TAPICall::PlayPaused(bool value) { Set<CCall>(*this, &CCall::set_PlayPaused, Bool(value)); }
TTY_MODE TAPICall::TTYMode() const { return static_cast<TTY_MODE>(Number<CCall>(*this, &CCall::get_TTYMode)); }
void TAPICall::TTYMode(TTY_MODE value) { Set<CCall>(*this, &CCall::set_TTYMode, static_cast<LONG>(value)); }
int32_t TAPICall::WaveInDeviceID() const { return Number<CCall>(*this, &CCall::get_WaveInDeviceID); }
void TAPICall::WaveInDeviceID(int32_t value) { Set<CCall>(*this, &CCall::set_WaveInDeviceID, value); }
int32_t TAPICall::WaveOutDeviceID() const { return Number<CCall>(*this, &CCall::get_WaveOutDeviceID); }
void TAPICall::WaveOutDeviceID(int32_t value) { Set<CCall>(*this, &CCall::set_WaveOutDeviceID, value); }

std::string TAPICall::ConnectedIDName() const { return Text<CCall>(*this, &CCall::get_ConnectedIDName); }
std::string TAPICall::ConnectedIDNumber() const { return Text<CCall>(*this, &CCall::get_ConnectedIDNumber); }
// Redirecting and redirection are two different parties in TAPI: the first diverted the call, the
// second is where it was diverted to. The names differ by a few letters only, so check the getter
// when changing either pair.
std::string TAPICall::RedirectingIDName() const { return Text<CCall>(*this, &CCall::get_RedirectingIDName); }
std::string TAPICall::RedirectingIDNumber() const { return Text<CCall>(*this, &CCall::get_RedirectingIDNumber); }
std::string TAPICall::RedirectionIDName() const { return Text<CCall>(*this, &CCall::get_RedirectionIDName); }
std::string TAPICall::RedirectionIDNumber() const { return Text<CCall>(*this, &CCall::get_RedirectionIDNumber); }
int32_t TAPICall::StateMode() const { return Number<CCall>(*this, &CCall::get_StateMode); }
int32_t TAPICall::LastRequestID() const { return Number<CCall>(*this, &CCall::get_LastRequestID); }
int32_t TAPICall::RelatedCallID() const { return Number<CCall>(*this, &CCall::get_RelatedCallID); }
int32_t TAPICall::TrunkNo() const { return Number<CCall>(*this, &CCall::get_TrunkNo); }
LINEBEARERMODE TAPICall::BearerMode() const { return static_cast<LINEBEARERMODE>(Number<CCall>(*this, &CCall::get_BearerMode, false)); }
LINECALLORIGIN TAPICall::CallOrigin() const { return static_cast<LINECALLORIGIN>(Number<CCall>(*this, &CCall::get_CallOrigin, false)); }
LINECALLREASON TAPICall::CallReason() const { return static_cast<LINECALLREASON>(Number<CCall>(*this, &CCall::get_CallReason, false)); }
// TAPI features are bit flags, so the value can be several of them joined and equal no single
// enumerator. Test it with a bitwise and, not with ==.
LINECALLFEATURE TAPICall::Features() const { return static_cast<LINECALLFEATURE>(Number<CCall>(*this, &CCall::get_Features, false)); }
LINECALLPRIVILEGE TAPICall::Privilege() const { return static_cast<LINECALLPRIVILEGE>(Number<CCall>(*this, &CCall::get_Privilege, false)); }
LINEMEDIAMODE TAPICall::MediaMode() const { return static_cast<LINEMEDIAMODE>(Number<CCall>(*this, &CCall::get_MediaMode, false)); }
int32_t TAPICall::CallID() const { return Number<CCall>(*this, &CCall::get_CallID, false); }
// The party ID flags are bits too. They tell which parts of the party's ID are there, such as a
// name, a number or both, or why it is missing.
LINECALLPARTYID TAPICall::CallerIDFlags() const { return static_cast<LINECALLPARTYID>(Number<CCall>(*this, &CCall::get_CallerIDFlags, false)); }
LINECALLPARTYID TAPICall::CalledIDFlags() const { return static_cast<LINECALLPARTYID>(Number<CCall>(*this, &CCall::get_CalledIDFlags, false)); }
LINECALLPARTYID TAPICall::ConnectedIDFlags() const { return static_cast<LINECALLPARTYID>(Number<CCall>(*this, &CCall::get_ConnectedIDFlags, false)); }
LINECALLPARTYID TAPICall::RedirectingIDFlags() const { return static_cast<LINECALLPARTYID>(Number<CCall>(*this, &CCall::get_RedirectingIDFlags, false)); }
LINECALLPARTYID TAPICall::RedirectionIDFlags() const { return static_cast<LINECALLPARTYID>(Number<CCall>(*this, &CCall::get_RedirectionIDFlags, false)); }

// ---- TAPIAddress
std::string TAPIAddress::DialableAddress() const { return Text<CTAPIAddress>(*this, &CTAPIAddress::get_DialableAddress); }
int32_t TAPIAddress::AddressID() const { return Number<CTAPIAddress>(*this, &CTAPIAddress::get_AddressID); }
std::string TAPIAddress::DeviceName() const { return Text<CTAPIAddress>(*this, &CTAPIAddress::get_DeviceName); }
int32_t TAPIAddress::NumInUse() const { return Number<CTAPIAddress>(*this, &CTAPIAddress::get_NumInUse); }
int32_t TAPIAddress::NumActiveCalls() const { return Number<CTAPIAddress>(*this, &CTAPIAddress::get_NumActiveCalls); }

int32_t TAPIAddress::LastRequestID() const { return Number<CTAPIAddress>(*this, &CTAPIAddress::get_LastRequestID); }
bool TAPIAddress::SupportsAgents() const { return Flag<CTAPIAddress>(*this, &CTAPIAddress::get_SupportsAgents); }
// The native getter hands out a call with a reference that this method must give back. The wrapper
// is fetched before ReleaseCall, so the native call cannot go away during the lookup. The pointer,
// not the HRESULT, decides: with no consult call the result is null and there is nothing to
// release.
std::shared_ptr<TAPICall> TAPIAddress::ConsultCall() const {
    Pin pin(*this);
    CCall* call = nullptr;
    As<CTAPIAddress>(pin)->get_ConsultCall(&call);
    if (!call) return nullptr;
    std::shared_ptr<TAPICall> wrapper = detail::Binding::GetCall(call);
    CLine::ReleaseCall(call);
    return wrapper;
}
bool TAPIAddress::Forward(bool AllAddresses, int32_t NumRingsNoAnswer) {
    return Silent<CTAPIAddress>(*this, &CTAPIAddress::Forward, Bool(AllAddresses), static_cast<LONG>(NumRingsNoAnswer));
}

// ---- TAPILine
bool TAPILine::Open() { return Silent<CLine>(*this, &CLine::Open); }
// The line is closed first and its result kept, because the clean-up that follows must see the
// calls this close has let go. It runs whether the close succeeded or not. What EngineOf returns
// lives to the end of its statement, so the raw pointer taken from it holds for the whole call.
bool TAPILine::Close() {
    const bool closed = Silent<CLine>(*this, &CLine::Close);
    // The calls the line let go go with their last holder from now on.
    detail::Binding::ReleaseEnded(detail::Binding::EngineOf(*this).get(), true);
    return closed;
}
std::shared_ptr<TAPICall> TAPILine::MakeCall(const std::string& DestAddress) {
    // Held only for its lifetime: this copy keeps the engine from being destroyed while the native
    // call waits for its reply. It is declared before the pin, so it is released after it.
    std::shared_ptr<detail::Engine> engine;
    {
        // The lock covers just the copy of the pointer. It is let go before the native call, so
        // that a wait for the reply does not block other users of m_lock.
        std::lock_guard<std::mutex> guard(m_lock);
        engine = m_engine;
    }
    Pin pin(*this);
    CCall* call = nullptr;
    // The refusal is made by hand, since this method returns a pointer and not a bool. The error
    // text is set on the line, because no call object exists yet.
    if (HoldsNul(DestAddress)) {
        As<CLine>(pin)->SetErrMsg(E_INVALIDARG, kNotDialable);
        return nullptr;
    }
    // The HRESULT is not read: a call left at null is the sign of failure and gives a null result.
    As<CLine>(pin)->MakeCall(DestAddress.c_str(), &call);
    if (!call) return nullptr;
    // OnNewCall wrapped it while the reply was awaited; a call without a wrapper gives null.
    std::shared_ptr<TAPICall> wrapper = detail::Binding::GetCall(call);
    CLine::ReleaseCall(call);  // the wrapper holds its own reference
    return wrapper;
}
// The shared pointer is copied before the guard lets go of m_lock, so a change made under that
// lock cannot cut into the copy. The caller's copy then keeps the collection alive, even if the
// line later swaps or drops its own.
std::shared_ptr<EnumTAPIAddress> TAPILine::Address() const {
    Pin pin(*this);
    std::lock_guard<std::mutex> guard(m_lock);
    return m_addresses;
}
// Goes through DeviceName, so it returns the same text and behaves the same way when the read
// fails.
std::string TAPILine::ToString() const { return DeviceName(); }
std::string TAPILine::DeviceName() const { return Text<CLine>(*this, &CLine::get_DeviceName); }
std::string TAPILine::Name() const { return Text<CLine>(*this, &CLine::get_Name); }
int32_t TAPILine::DeviceID() const { return Number<CLine>(*this, &CLine::get_DeviceID); }
int32_t TAPILine::Handle() const { return Number<CLine>(*this, &CLine::get_Handle); }
bool TAPILine::Opened() const { return Flag<CLine>(*this, &CLine::get_Opened); }
void TAPILine::Opened(bool value) { Set<CLine>(*this, &CLine::set_Opened, Bool(value)); }
bool TAPILine::IsAvailable() const { return Flag<CLine>(*this, &CLine::get_IsAvailable); }
int32_t TAPILine::LastRequestID() const { return Number<CLine>(*this, &CLine::get_LastRequestID); }
LINEMEDIAMODE TAPILine::MediaModes() const {
    return static_cast<LINEMEDIAMODE>(Number<CLine>(*this, &CLine::get_MediaModes, false));
}
// Media modes are bit flags in TAPI and may be joined: 4 and 8 together travel as 12. The cast to
// LONG keeps the bits as they are.
void TAPILine::MediaModes(LINEMEDIAMODE value) { Set<CLine>(*this, &CLine::set_MediaModes, static_cast<LONG>(value)); }
LINEBEARERMODE TAPILine::BearerMode() const {
    return static_cast<LINEBEARERMODE>(Number<CLine>(*this, &CLine::get_BearerMode, false));
}
void TAPILine::BearerMode(LINEBEARERMODE value) { Set<CLine>(*this, &CLine::set_BearerMode, static_cast<LONG>(value)); }
int32_t TAPILine::AddressID() const { return Number<CLine>(*this, &CLine::get_AddressID); }
void TAPILine::AddressID(int32_t value) { Set<CLine>(*this, &CLine::set_AddressID, value); }
LINECALLPRIVILEGE TAPILine::Privilege() const {
    return static_cast<LINECALLPRIVILEGE>(Number<CLine>(*this, &CLine::get_Privilege, false));
}
void TAPILine::Privilege(LINECALLPRIVILEGE value) { Set<CLine>(*this, &CLine::set_Privilege, static_cast<LONG>(value)); }

// This getter fills a std::string by reference, so it is called directly instead of through Text.
// Check gets the HRESULT and the native object while the pin still holds it, and before the text
// is returned.
std::string TAPILine::CommDevice() const {
    Pin pin(*this);
    std::string port;
    Check(As<CLine>(pin)->get_CommDevice(port), pin.Get());
    return port;
}
std::string TAPILine::InitString() const { return Text<CLine>(*this, &CLine::get_InitString); }
void TAPILine::InitString(const std::string& value) { Set<CLine>(*this, &CLine::set_InitString, value.c_str()); }
int32_t TAPILine::PhoneID() const { return Number<CLine>(*this, &CLine::get_PhoneID); }
// Works like TAPIAddress::ConsultCall, but with a phone the last reference must be handled here.
std::shared_ptr<TAPIPhone> TAPILine::Phone() const {
    Pin pin(*this);
    CTAPIPhone* phone = nullptr;
    As<CLine>(pin)->get_Phone(&phone);
    if (!phone) return nullptr;
    std::shared_ptr<TAPIPhone> wrapper = detail::Binding::GetPhone(phone);
    // Release returns the count that is left, and whoever brings it to 0 must call Destroy. If the
    // reference from get_Phone was the only one, the count goes from 1 to 0 and the phone is
    // destroyed; if another holder remains, it goes from 2 to 1 and the phone stays. Doing this
    // before GetPhone could leave the lookup with a dead object.
    if (phone->Release() == 0) phone->Destroy();
    return wrapper;
}
LINECALLPARAMFLAGS TAPILine::CallParamFlags() const {
    return static_cast<LINECALLPARAMFLAGS>(Number<CLine>(*this, &CLine::get_CallParamFlags, false));
}
void TAPILine::CallParamFlags(LINECALLPARAMFLAGS value) {
    Set<CLine>(*this, &CLine::set_CallParamFlags, static_cast<LONG>(value));
}
int32_t TAPILine::ExtensionVersion() const { return Number<CLine>(*this, &CLine::get_ExtensionVersion); }
int32_t TAPILine::ExtensionLowVersion() const { return Number<CLine>(*this, &CLine::get_ExtensionLowVersion); }
void TAPILine::ExtensionLowVersion(int32_t value) { Set<CLine>(*this, &CLine::set_ExtensionLowVersion, value); }
int32_t TAPILine::ExtensionHighVersion() const { return Number<CLine>(*this, &CLine::get_ExtensionHighVersion); }
void TAPILine::ExtensionHighVersion(int32_t value) { Set<CLine>(*this, &CLine::set_ExtensionHighVersion, value); }
// A TAPI extension ID is four 32-bit parts, one for each of these properties, and it identifies an
// extension only when all four match. The parts are unsigned in TAPI but int32_t here, so one with
// its top bit set reads as negative: 0xFFFFFFFF gives -1.
int32_t TAPILine::ExtensionID0() const { return Number<CLine>(*this, &CLine::get_ExtensionID0); }
int32_t TAPILine::ExtensionID1() const { return Number<CLine>(*this, &CLine::get_ExtensionID1); }
int32_t TAPILine::ExtensionID2() const { return Number<CLine>(*this, &CLine::get_ExtensionID2); }
int32_t TAPILine::ExtensionID3() const { return Number<CLine>(*this, &CLine::get_ExtensionID3); }

// ---- TAPIPhone
namespace {

// A phone's volumes and gains run from 0 (off) to 65535 (full).
constexpr int32_t kPhoneLevelTop = 0xFFFF;

// A hook switch mode is one of the four a hook switch has; any other value is refused here, and a mode
// the device refuses keeps the telephony error and adds the modes there are.
template <class F>
void SetMode(const TAPIPhone& phone, F set, PHONEDEVICEMODE value, const char* name) {
    // One text serves both messages below, so the list of modes stays the same in each. It must be
    // kept in step with the test of mode.
    static const char* const kModes =
        "PHONEDEVMODE_ONHOOK (1), PHONEDEVMODE_MIC (2), PHONEDEVMODE_SPEAKER (4) or PHONEDEVMODE_MICSPEAKER (8)";
    const int32_t mode = static_cast<int32_t>(value);
    // The value must equal one of the four; they are not flags to be joined. Microphone and
    // speaker together is 8, so 2 | 4 = 6 is refused, and so is 0. The test comes before the pin,
    // so a bad value never reaches the device.
    if (mode != 1 && mode != 2 && mode != 4 && mode != 8)
        detail::Throw(E_INVALIDARG, std::string(name) + " must be " + kModes + ", not " + std::to_string(mode) + ".");
    Pin pin(phone);
    // The brackets round the ->* expression are needed, because a call binds tighter than ->*.
    const HRESULT hr = (As<CTAPIPhone>(pin)->*set)(static_cast<LONG>(mode));
    // The error text is read while the pin still holds the phone and before another call on it
    // here could replace the text. It is copied into a std::string, so it outlives the pin when
    // the throw unwinds. Codes of 0 and above count as success.
    if (hr < 0) detail::Throw(hr, std::string(pin.Get()->GetErrMsg()) + " (" + name + " takes " + kModes + ".)");
}

}  // namespace

bool TAPIPhone::Open() { return Silent<CTAPIPhone>(*this, &CTAPIPhone::Open); }
// Unlike Open, this gives no result: the native return value is dropped.
void TAPIPhone::Close() {
    Pin pin(*this);
    As<CTAPIPhone>(pin)->Close();
}
bool TAPIPhone::IsOpen() const { return Flag<CTAPIPhone>(*this, &CTAPIPhone::get_IsOpen); }
int32_t TAPIPhone::DeviceID() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_DeviceID); }
std::string TAPIPhone::DeviceName() const { return Text<CTAPIPhone>(*this, &CTAPIPhone::get_DeviceName); }
std::string TAPIPhone::Display() const { return Text<CTAPIPhone>(*this, &CTAPIPhone::get_Display); }
void TAPIPhone::Display(const std::string& value) { Set<CTAPIPhone>(*this, &CTAPIPhone::set_Display, value.c_str()); }
// A read is not held to the four modes that SetMode takes, so a value read here may be refused
// when written back.
PHONEDEVICEMODE TAPIPhone::HandSetMode() const {
    return static_cast<PHONEDEVICEMODE>(Number<CTAPIPhone>(*this, &CTAPIPhone::get_HandSetMode, false));
}
// The literal is what the error messages call the property, so it must match the public name.
void TAPIPhone::HandSetMode(PHONEDEVICEMODE value) { SetMode(*this, &CTAPIPhone::set_HandSetMode, value, "HandSetMode"); }
int32_t TAPIPhone::HandSetVolume() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_HandSetVolume); }
// The bounds given are 0 and 65535, so -1 and 65536 lie outside them. The argument is an int32_t
// because the top value does not fit a signed 16-bit number.
void TAPIPhone::HandSetVolume(int32_t value) {
    SetInRange<CTAPIPhone>(*this, &CTAPIPhone::set_HandSetVolume, value, "HandSetVolume", 0, kPhoneLevelTop);
}

std::string TAPIPhone::ProviderInfo() const { return Text<CTAPIPhone>(*this, &CTAPIPhone::get_ProviderInfo); }
int32_t TAPIPhone::NumButtonLamps() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_NumButtonLamps); }
int32_t TAPIPhone::NumRingModes() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_NumRingModes); }
int32_t TAPIPhone::ExtensionID0() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_ExtensionID0); }
int32_t TAPIPhone::ExtensionID1() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_ExtensionID1); }
int32_t TAPIPhone::ExtensionID2() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_ExtensionID2); }
int32_t TAPIPhone::ExtensionID3() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_ExtensionID3); }
bool TAPIPhone::IsValid() const { return Flag<CTAPIPhone>(*this, &CTAPIPhone::get_IsValid); }
int32_t TAPIPhone::Handle() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_Handle); }
PHONEDEVICEMODE TAPIPhone::HeadSetMode() const { return static_cast<PHONEDEVICEMODE>(Number<CTAPIPhone>(*this, &CTAPIPhone::get_HeadSetMode, false)); }
// In TAPI handset, headset and speaker are separate hook switch devices, each with its own mode,
// volume and gain. Setting one goes through its own native setter, and the checks are shared.
void TAPIPhone::HeadSetMode(PHONEDEVICEMODE value) { SetMode(*this, &CTAPIPhone::set_HeadSetMode, value, "HeadSetMode"); }
int32_t TAPIPhone::HeadSetVolume() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_HeadSetVolume); }
void TAPIPhone::HeadSetVolume(int32_t value) {
    SetInRange<CTAPIPhone>(*this, &CTAPIPhone::set_HeadSetVolume, value, "HeadSetVolume", 0, kPhoneLevelTop);
}
PHONEDEVICEMODE TAPIPhone::SpeakerMode() const { return static_cast<PHONEDEVICEMODE>(Number<CTAPIPhone>(*this, &CTAPIPhone::get_SpeakerMode, false)); }
void TAPIPhone::SpeakerMode(PHONEDEVICEMODE value) { SetMode(*this, &CTAPIPhone::set_SpeakerMode, value, "SpeakerMode"); }
int32_t TAPIPhone::SpeakerVolume() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_SpeakerVolume); }
void TAPIPhone::SpeakerVolume(int32_t value) {
    SetInRange<CTAPIPhone>(*this, &CTAPIPhone::set_SpeakerVolume, value, "SpeakerVolume", 0, kPhoneLevelTop);
}
int32_t TAPIPhone::HandSetGain() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_HandSetGain); }
// A gain is for the microphone and a volume for the speaker of the same device; both use the one
// scale, so they share kPhoneLevelTop.
void TAPIPhone::HandSetGain(int32_t value) {
    SetInRange<CTAPIPhone>(*this, &CTAPIPhone::set_HandSetGain, value, "HandSetGain", 0, kPhoneLevelTop);
}
int32_t TAPIPhone::HeadSetGain() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_HeadSetGain); }
void TAPIPhone::HeadSetGain(int32_t value) {
    SetInRange<CTAPIPhone>(*this, &CTAPIPhone::set_HeadSetGain, value, "HeadSetGain", 0, kPhoneLevelTop);
}
int32_t TAPIPhone::SpeakerGain() const { return Number<CTAPIPhone>(*this, &CTAPIPhone::get_SpeakerGain); }
void TAPIPhone::SpeakerGain(int32_t value) {
    SetInRange<CTAPIPhone>(*this, &CTAPIPhone::set_SpeakerGain, value, "SpeakerGain", 0, kPhoneLevelTop);
}

}  // namespace Vesmor
