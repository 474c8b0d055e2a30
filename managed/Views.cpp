// The views of lines, calls and addresses and the value objects the wrappers hand out: each member
// pins the wrapper's native object (or holds its value object's reference) and forwards.
#include "managed/Views.h"

#include <string>

#include "managed/Binding.h"
#include "managed/Forwarding.h"
#include "media/WaveFormat.h"
#include "objects/Call.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "platform/win32/win32_text.h"
#include "tapi/Dialing.h"

namespace Vesmor {
using detail::As;
using detail::Bool;
using detail::Check;
using detail::Flag;
using detail::Number;
using detail::Pin;
using detail::Set;
using detail::Silent;
using detail::SilentBytes;
using detail::SilentText;

namespace detail {
namespace {

// A shared holder of one native reference.
std::shared_ptr<void> Hold(IMyIUnknown* object) {
    // Takes over one reference without adding any. The deleter casts back to the same IMyIUnknown
    // type that went in, so it works without knowing the concrete class. It also runs if the
    // shared_ptr cannot allocate its control block, so the reference is given back then too.
    return std::shared_ptr<void>(object, [](void* p) { Views::Release(static_cast<IMyIUnknown*>(p)); });
}
// T must be the class that was put into the holder, as nothing checks it at run time.
template <class T>
T* Of(const std::shared_ptr<void>& native) {
    // The detour through IMyIUnknown is required. The stored address is that of the base part, and
    // a direct cast from void to T would skip the pointer adjustment if that base does not lie at
    // the start of T.
    return static_cast<T*>(static_cast<IMyIUnknown*>(native.get()));
}

// Takes ownership of the string and frees it after converting. A null BSTR gives an empty string,
// and SysFreeString accepts null as well.
std::string FromBstr(BSTR text) {
    std::string value;
    // The length comes from the BSTR's own prefix, not from a search for the terminator, so text
    // with embedded zero characters is kept whole.
    if (text) value = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
    SysFreeString(text);
    return value;
}

// A BSTR for the length of one call.
class Bstr {
public:
    explicit Bstr(const std::string& text) {
        const std::u16string wide = Utf8ToUtf16(text);
        // Copies by length, so the BSTR does not depend on wide after the constructor ends. The
        // pointer is null if the allocation fails.
        m_text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()), static_cast<UINT>(wide.size()));
    }
    // A copy would hold the same pointer, and the two destructors would free one string twice.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(m_text); }
    // The pointer is lent. It is valid while this object lives, and the receiver must not free it.
    BSTR Get() const { return m_text; }

private:
    BSTR m_text;
};

}  // namespace

// Dropping a reference does not delete the object by itself: whoever sees the count reach zero
// must call Destroy. Null is accepted, which lets callers pass a pointer that a failed native call
// never filled in.
void Views::Release(IMyIUnknown* object) {
    if (object && object->Release() == 0) object->Destroy(1);
}
// Adopts the caller's reference, so the caller must not release it afterwards. Someone who has
// just a borrowed pointer must call AddRef first, as CForwardList::Item does. Null in gives null
// out. The two functions below follow the same rule.
std::shared_ptr<WaveFormat> Views::NewWaveFormat(CWaveFormat* adopted) {
    if (!adopted) return nullptr;
    return std::shared_ptr<WaveFormat>(new WaveFormat(Hold(adopted)));
}
std::shared_ptr<AddressTranslationInfo> Views::NewTranslation(CAddressTranslationInfo* adopted) {
    if (!adopted) return nullptr;
    return std::shared_ptr<AddressTranslationInfo>(new AddressTranslationInfo(Hold(adopted)));
}
std::shared_ptr<ForwardEntry> Views::NewForwardEntry(CForwardInfo* adopted) {
    if (!adopted) return nullptr;
    return std::shared_ptr<ForwardEntry>(new ForwardEntry(Hold(adopted)));
}
// Lends the native pointer without adding a reference, so it is good while the entry lives.
CForwardInfo* Views::Native(const ForwardEntry& entry) { return Of<CForwardInfo>(entry.m_native); }

}  // namespace detail

using detail::Bstr;
using detail::FromBstr;
using detail::Of;

// ---- ForwardEntry
ForwardEntry::ForwardEntry() {
    CForwardInfo* info = new (std::nothrow) CForwardInfo();
    if (!info) throw OutOfMemoryException("Unable to create CForwardEntry.", E_OUTOFMEMORY);
    // Takes the reference that the holder gives back. Without it, the holder's Release would have
    // no matching AddRef.
    info->AddRef();
    m_native = detail::Hold(info);
}
// The getters of this class ignore the result code and return an empty string or zero when nothing
// was written. The setters check it, so a refused value is reported when it is set, not when it is
// read.
std::string ForwardEntry::DestAddress() const {
    std::string text;
    Of<CForwardInfo>(m_native)->get_DestAddress(text);
    return text;
}
void ForwardEntry::DestAddress(const std::string& value) {
    CForwardInfo* info = Of<CForwardInfo>(m_native);
    // The object is passed along with the code so that the error can carry the object's own text.
    Check(info->set_DestAddress(value.c_str()), info);
}
std::string ForwardEntry::CallerAddress() const {
    std::string text;
    Of<CForwardInfo>(m_native)->get_CallerAddress(text);
    return text;
}
void ForwardEntry::CallerAddress(const std::string& value) {
    CForwardInfo* info = Of<CForwardInfo>(m_native);
    Check(info->set_CallerAddress(value.c_str()), info);
}
int32_t ForwardEntry::DestCountryCode() const {
    LONG code = 0;
    Of<CForwardInfo>(m_native)->get_DestCountryCode(&code);
    return code;
}
void ForwardEntry::DestCountryCode(int32_t value) {
    CForwardInfo* info = Of<CForwardInfo>(m_native);
    Check(info->set_DestCountryCode(value), info);
}
LINEFORWARDMODE ForwardEntry::Mode() const {
    LONG mode = 0;
    Of<CForwardInfo>(m_native)->get_Mode(&mode);
    return static_cast<LINEFORWARDMODE>(mode);
}
void ForwardEntry::Mode(LINEFORWARDMODE value) {
    CForwardInfo* info = Of<CForwardInfo>(m_native);
    Check(info->set_Mode(static_cast<LONG>(value)), info);
}

// ---- AddressTranslationInfo
std::string AddressTranslationInfo::DialableString() const {
    auto* info = Of<CAddressTranslationInfo>(m_native);
    BSTR text = nullptr;
    const HRESULT hr = info->get_DialableString(&text);
    // Converted and freed before the check, because Check leaves by an exception on failure and a
    // string returned along with an error would then leak. DisplayableString and FormatText keep
    // the same order.
    std::string value = FromBstr(text);
    Check(hr, info);
    return value;
}
std::string AddressTranslationInfo::DisplayableString() const {
    auto* info = Of<CAddressTranslationInfo>(m_native);
    BSTR text = nullptr;
    const HRESULT hr = info->get_DisplayableString(&text);
    std::string value = FromBstr(text);
    Check(hr, info);
    return value;
}
// Unlike the two strings above, the numeric members do not raise. A failed read that writes
// nothing returns 0.
int32_t AddressTranslationInfo::CurrentCountryCode() const {
    LONG value = 0;
    Of<CAddressTranslationInfo>(m_native)->get_CurrentCountryCode(&value);
    return value;
}
int32_t AddressTranslationInfo::DestinationCountryCode() const {
    LONG value = 0;
    Of<CAddressTranslationInfo>(m_native)->get_DestinationCountryCode(&value);
    return value;
}
int32_t AddressTranslationInfo::TranslationResults() const {
    LONG value = 0;
    Of<CAddressTranslationInfo>(m_native)->get_TranslationResults(&value);
    return value;
}

// ---- WaveFormat
namespace {
// Shared by the numeric getters of WaveFormat. The result code is dropped, so a 0 may be the real
// value or a read that failed.
template <class F>
int32_t FormatNumber(const std::shared_ptr<void>& native, F get) {
    LONG value = 0;
    (Of<CWaveFormat>(native)->*get)(&value);
    return value;
}
// Setters report a refusal. Each field is passed on separately, and nothing here recalculates
// related fields: setting Channels, for instance, sends no new BlockAlign or AvgBytesPerSec from
// this side.
template <class F>
void FormatSet(const std::shared_ptr<void>& native, F set, LONG value) {
    CWaveFormat* format = Of<CWaveFormat>(native);
    Check((format->*set)(value), format);
}
// The text counterpart of FormatNumber, but a failed read raises here instead of returning an
// empty string.
template <class F>
std::string FormatText(const std::shared_ptr<void>& native, F get) {
    CWaveFormat* format = Of<CWaveFormat>(native);
    BSTR text = nullptr;
    const HRESULT hr = (format->*get)(&text);
    std::string value = FromBstr(text);
    Check(hr, format);
    return value;
}
}  // namespace

int32_t WaveFormat::FormatTag() const { return FormatNumber(m_native, &CWaveFormat::get_FormatTag); }
void WaveFormat::FormatTag(int32_t value) { FormatSet(m_native, &CWaveFormat::set_FormatTag, value); }
int32_t WaveFormat::Channels() const { return FormatNumber(m_native, &CWaveFormat::get_Channels); }
void WaveFormat::Channels(int32_t value) { FormatSet(m_native, &CWaveFormat::set_Channels, value); }
int32_t WaveFormat::SamplesPerSec() const { return FormatNumber(m_native, &CWaveFormat::get_SamplesPerSec); }
void WaveFormat::SamplesPerSec(int32_t value) { FormatSet(m_native, &CWaveFormat::set_SamplesPerSec, value); }
int32_t WaveFormat::AvgBytesPerSec() const { return FormatNumber(m_native, &CWaveFormat::get_AvgBytesPerSec); }
void WaveFormat::AvgBytesPerSec(int32_t value) { FormatSet(m_native, &CWaveFormat::set_AvgBytesPerSec, value); }
int32_t WaveFormat::BlockAlign() const { return FormatNumber(m_native, &CWaveFormat::get_BlockAlign); }
void WaveFormat::BlockAlign(int32_t value) { FormatSet(m_native, &CWaveFormat::set_BlockAlign, value); }
int32_t WaveFormat::BitsPerSample() const { return FormatNumber(m_native, &CWaveFormat::get_BitsPerSample); }
void WaveFormat::BitsPerSample(int32_t value) { FormatSet(m_native, &CWaveFormat::set_BitsPerSample, value); }
std::string WaveFormat::CodeName() const { return FormatText(m_native, &CWaveFormat::get_CodeName); }
std::string WaveFormat::FormatDetail() const { return FormatText(m_native, &CWaveFormat::get_FormatDetail); }
bool WaveFormat::IsVaild() const {
    CWaveFormat* format = Of<CWaveFormat>(m_native);
    LONG valid = 0;
    // Checked, unlike the other numeric reads, so that a failed query is not mistaken for the
    // answer that the format is not valid.
    Check(format->get_IsVaild(&valid), format);
    return valid != 0;
}
void WaveFormat::FormatIndex(WAVEFORMAT_INDEX value) {
    FormatSet(m_native, &CWaveFormat::set_FormatIndex, static_cast<LONG>(value));
}
std::string WaveFormat::FormatID() const { return Of<CWaveFormat>(m_native)->GetFormatID(); }
void WaveFormat::FormatID(const std::string& value) {
    // Must stay in scope until set_FormatID returns, as the variant below merely borrows its
    // string.
    Bstr text(value);
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_BSTR;
    variant.bstrVal = text.Get();
    // VariantClear must not be called on this variant. It would free the string, and the
    // destructor of text would then free it a second time. The result code is not looked at, so a
    // refused value raises nothing here.
    Of<CWaveFormat>(m_native)->set_FormatID(variant);  // the text stays ours
}
void WaveFormat::ResetDefault() { Of<CWaveFormat>(m_native)->ResetDefault(); }
int32_t WaveFormat::ShowSelectionDialog(const std::string& Caption) {
    Bstr title(Caption);
    LONG result = 0;
    // The result code is dropped, and result stays 0 if the native side does not write it.
    Of<CWaveFormat>(m_native)->ShowSelectionDialog(title.Get(), &result);
    return result;
}

// ---- LineCaps
namespace {
// Reads one number from the line and casts it to the enumeration or integer the view promises. The
// parameter spells out the getter's signature, so a getter with another output type fails to
// compile instead of being called wrongly.
template <class E>
E LineNumber(const TAPIObject& line, HRESULT (CLine::*get)(LONG*)) {
    return static_cast<E>(Number<CLine>(line, get, false));
}
}  // namespace

// Name is used twice, for the view's method and for the native getter, so the two must be spelled
// alike. With LineCaps, int32_t and Max_Data_Rate it defines LineCaps::Max_Data_Rate, which reads
// CLine::get_Max_Data_Rate.
#define VESMOR_CAPS_NUMBER(View, Type, Name) \
    Type View::Name() const { return LineNumber<Type>(*m_line, &CLine::get_##Name); }
// The same scheme for strings. The native spelling has to be followed exactly, including its case,
// which is why Bearer_Modes_str ends differently from its neighbours.
#define VESMOR_CAPS_TEXT(View, Name) \
    std::string View::Name() const { return SilentText<CLine>(*m_line, &CLine::get_##Name); }

// The views keep no values of their own. Each call reads the line again, so two members read one
// after the other may reflect different moments. CDevStatus below reads from the same CLine class
// with the same macro.
VESMOR_CAPS_NUMBER(LineCaps, LINEADDRCAPFLAGS, Address_Capability_Flag)
VESMOR_CAPS_NUMBER(LineCaps, LINEADDRFEATURE, Address_Features)
VESMOR_CAPS_NUMBER(LineCaps, LINEADDRESSSHARING, Address_Type)
VESMOR_CAPS_NUMBER(LineCaps, LINEBEARERMODE, Bearer_Modes)
VESMOR_CAPS_NUMBER(LineCaps, LINECALLFEATURE, Call_Features)
VESMOR_CAPS_NUMBER(LineCaps, TAPI_CALLSTATE, CallStates)
VESMOR_CAPS_NUMBER(LineCaps, LINEFEATURE, Line_Features)
VESMOR_CAPS_NUMBER(LineCaps, LINEMEDIAMODE, Media_Modes)
VESMOR_CAPS_NUMBER(LineCaps, LINECALLPARTYID, CallerIDFlags)
VESMOR_CAPS_NUMBER(LineCaps, TAPI_DIGITMODE, GenerateDigitModes)
VESMOR_CAPS_NUMBER(LineCaps, TAPI_DIGITMODE, MonitorDigitModes)
VESMOR_CAPS_NUMBER(LineCaps, TAPI_TONEMODE, GenerateToneModes)
VESMOR_CAPS_NUMBER(LineCaps, int32_t, Max_active_calls)
VESMOR_CAPS_NUMBER(LineCaps, int32_t, Max_conferenced_calls)
VESMOR_CAPS_NUMBER(LineCaps, int32_t, max_held_calls)
VESMOR_CAPS_NUMBER(LineCaps, int32_t, Max_Data_Rate)
VESMOR_CAPS_NUMBER(LineCaps, int32_t, PermanentLineID)
VESMOR_CAPS_TEXT(LineCaps, Address_Capability_Flag_Str)
VESMOR_CAPS_TEXT(LineCaps, Address_Features_Str)
VESMOR_CAPS_TEXT(LineCaps, Address_Type_Str)
VESMOR_CAPS_TEXT(LineCaps, Bearer_Modes_str)
VESMOR_CAPS_TEXT(LineCaps, Call_Features_Str)
VESMOR_CAPS_TEXT(LineCaps, CallStates_Str)
VESMOR_CAPS_TEXT(LineCaps, Line_Features_Str)
VESMOR_CAPS_TEXT(LineCaps, Media_Modes_Str)
VESMOR_CAPS_TEXT(LineCaps, Negotiated_Version)
VESMOR_CAPS_TEXT(LineCaps, Provider_Info)
VESMOR_CAPS_TEXT(LineCaps, Supports)
VESMOR_CAPS_TEXT(LineCaps, Switch_Info)
std::optional<std::vector<uint8_t>> LineCaps::DevSpecificData() const {
    return SilentBytes<CLine>(*m_line, &CLine::get_DevSpecificData);
}

// ---- CDevStatus
VESMOR_CAPS_NUMBER(CDevStatus, LINEMEDIAMODE, AvailableMediaModes)
VESMOR_CAPS_NUMBER(CDevStatus, LINEMEDIAMODE, OpenMediaModes)
VESMOR_CAPS_NUMBER(CDevStatus, LINEFEATURE, LineFeatures)
VESMOR_CAPS_NUMBER(CDevStatus, LINEDEVSTATUSFLAGS, DevStatusFlags)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, BatteryLevel)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, NumActiveCalls)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, NumCallCompletions)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, NumOnHoldCalls)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, NumOnHoldPendCalls)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, NumOpens)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, RingMode)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, RoamMode)
VESMOR_CAPS_NUMBER(CDevStatus, int32_t, SignalLevel)
std::optional<std::vector<uint8_t>> CDevStatus::AppInfo() const { return SilentBytes<CLine>(*m_line, &CLine::get_AppInfo); }
// Reads get_DevSpecific, which is a different native getter from the get_DevSpecificData behind
// LineCaps::DevSpecificData, so the two must not be interchanged.
std::optional<std::vector<uint8_t>> CDevStatus::DevSpecific() const {
    return SilentBytes<CLine>(*m_line, &CLine::get_DevSpecific);
}
std::optional<std::vector<uint8_t>> CDevStatus::TerminalModes() const {
    return SilentBytes<CLine>(*m_line, &CLine::get_TerminalModes);
}
#undef VESMOR_CAPS_NUMBER
#undef VESMOR_CAPS_TEXT

// ---- AddressState
#define VESMOR_STATE_NUMBER(Type, Name)                                                          \
    Type AddressState::Name() const {                                                            \
        return static_cast<Type>(Number<CTAPIAddress>(*m_address, &CTAPIAddress::get_##Name, false)); \
    }
// Some names, such as NumActiveCalls, also occur in CDevStatus. Here they are read from the
// address object, there from the line, so the two can differ.
VESMOR_STATE_NUMBER(LINEADDRFEATURE, AddressFeatures)
VESMOR_STATE_NUMBER(int32_t, ForwardNumEntries)
VESMOR_STATE_NUMBER(int32_t, NumActiveCalls)
VESMOR_STATE_NUMBER(int32_t, NumInUse)
VESMOR_STATE_NUMBER(int32_t, NumOnHoldCalls)
VESMOR_STATE_NUMBER(int32_t, NumOnHoldPendCalls)
VESMOR_STATE_NUMBER(int32_t, NumRingsNoAnswer)
#undef VESMOR_STATE_NUMBER
std::optional<std::vector<uint8_t>> AddressState::DevSpecific() const {
    return SilentBytes<CTAPIAddress>(*m_address, &CTAPIAddress::get_DevSpecific);
}
std::optional<std::vector<uint8_t>> AddressState::TerminalModes() const {
    return SilentBytes<CTAPIAddress>(*m_address, &CTAPIAddress::get_TerminalModes);
}
// Asks the native address for an entry and returns it with the reference that came with it. The
// pin lasts for the whole method and keeps the address usable during the call.
std::shared_ptr<ForwardEntry> AddressState::ForwardGetEntry(int32_t index) const {
    Pin pin(*m_address);
    CForwardInfo* entry = nullptr;
    const HRESULT hr = As<CTAPIAddress>(pin)->ForwardGetEntry(index, &entry);
    // Success without an entry is treated as an error too and raised as E_FAIL, so the caller
    // never receives null from this method.
    if (hr < 0 || !entry) {
        // An entry handed out together with a failing code would leak if it were not released
        // before the throw. When there is none, Release accepts the null.
        detail::Views::Release(entry);
        detail::Throw(hr < 0 ? hr : E_FAIL, "");  // without the object's text
    }
    return detail::Views::NewForwardEntry(entry);
}

// ---- CForwardList
int32_t CForwardList::Count() const {
    Pin pin(*m_address);
    // Narrows the native size_t to the signed type that Item takes as its index.
    return static_cast<int32_t>(As<CTAPIAddress>(pin)->GetCount());
}
// Valid indexes run from 0 to Count() - 1: with three entries, 0 to 2 work, while 3 and -1 throw.
// An empty list refuses any index. An entry that is itself null gives a null result, not an
// exception.
std::shared_ptr<ForwardEntry> CForwardList::Item(int32_t index) const {
    Pin pin(*m_address);
    CTAPIAddress* address = As<CTAPIAddress>(pin);
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // number.
    if (index < 0 || static_cast<size_t>(index) >= address->GetCount())
        throw ArgumentException("The index is outside the forwarding list", E_INVALIDARG);
    // GetAt lends its pointer, whereas ForwardGetEntry above gives a reference away. That is why
    // this method adds one of its own before the view adopts it.
    CForwardInfo* entry = address->GetAt(static_cast<size_t>(index));
    if (!entry) return nullptr;
    entry->AddRef();  // the view's own: the entry stays while the host keeps the view
    return detail::Views::NewForwardEntry(entry);
}
void CForwardList::AddEntry(const ForwardEntry& entry) {
    Pin pin(*m_address);
    // The error is taken from the address, which is the object that accepts or refuses the entry,
    // and not from the entry itself.
    Check(As<CTAPIAddress>(pin)->ForwardList_AddEntry(detail::Views::Native(entry)), pin.Get());
}
void CForwardList::Clear() {
    Pin pin(*m_address);
    As<CTAPIAddress>(pin)->ForwardList_Clear();
}

// ---- CWaveAnalysis
float CWaveAnalysis::AmplitudeThreshold() const {
    Pin pin(*m_call);
    float value = 0;
    // This read raises on failure, while minSilenceDuration, FFT_Window and GetfrequencyDB below
    // return 0 if nothing was written.
    Check(As<CCall>(pin)->get_AmplitudeThreshold(&value), pin.Get());
    return value;
}
void CWaveAnalysis::AmplitudeThreshold(float value) {
    detail::SetLevel<CCall>(*m_call, &CCall::set_AmplitudeThreshold, value, "AmplitudeThreshold");
}
void CWaveAnalysis::SilenceThreshold(float value) {
    detail::SetLevel<CCall>(*m_call, &CCall::set_SilenceThreshold, value, "SilenceThreshold");
}
bool CWaveAnalysis::ReportFrequencyData() const { return Flag<CCall>(*m_call, &CCall::get_ReportFrequencyData); }
int32_t CWaveAnalysis::minSilenceDuration() const {
    Pin pin(*m_call);
    DWORD ms = 0;
    As<CCall>(pin)->get_minSilenceDuration(&ms);
    // The native value is unsigned, so anything above 2147483647 would come out negative here.
    return static_cast<int32_t>(ms);
}
FFT_WINDOW_TYPE CWaveAnalysis::FFT_Window() const {
    Pin pin(*m_call);
    DWORD window = 0;
    As<CCall>(pin)->get_FFT_Window(&window);
    return static_cast<FFT_WINDOW_TYPE>(window);
}
double CWaveAnalysis::GetfrequencyDB(double Frequency) const {
    Pin pin(*m_call);
    double level = 0;
    // The frequency is narrowed to float for the native call, so it is looked up at single
    // precision. The result code is dropped, and a returned 0 may be a real level or a failed
    // query.
    As<CCall>(pin)->GetfrequencyDB(static_cast<float>(Frequency), &level);
    return level;
}

// ---- CListen
bool CListen::DictationStart() { return Silent<CCall>(*m_call, &CCall::DictationStart); }
bool CListen::DictationStop() { return Silent<CCall>(*m_call, &CCall::DictationStop); }
bool CListen::ListenStop() { return Silent<CCall>(*m_call, &CCall::ListenStop); }
bool CListen::VoiceCmdStart(VOICECMD_SOURCE VoiceCmdSource) {
    // The enumeration is cast to LONG before it is forwarded, because the native method takes a
    // plain number. The other methods of this view that take an enumeration do likewise.
    return Silent<CCall>(*m_call, &CCall::VoiceCmdStart, static_cast<LONG>(VoiceCmdSource));
}
bool CListen::VoiceCmdStop(VOICECMD_SOURCE VoiceCmdSource) {
    return Silent<CCall>(*m_call, &CCall::VoiceCmdStop, static_cast<LONG>(VoiceCmdSource));
}
bool CListen::IsUISupported(SR_UI_DIALOG TypeOfDlg) {
    return Silent<CCall>(*m_call, &CCall::IsUISupported, static_cast<LONG>(TypeOfDlg));
}
// The window handle comes in as an integer, which keeps Windows types out of the signature, and is
// turned back into an HWND for the native call.
bool CListen::DisplayUI(intptr_t OwnerWindow, const std::string& Title, SR_UI_DIALOG TypeOfDlg) {
    // Held in a local because c_str() points into it, and that pointer has to stay valid until the
    // native call returns. The two setters below do the same.
    const std::u16string title = Utf8ToUtf16(Title);
    return Silent<CCall>(*m_call, &CCall::DisplayUI, reinterpret_cast<HWND>(OwnerWindow), title.c_str(),
                         static_cast<LONG>(TypeOfDlg));
}
void CListen::VoiceCmdFile(const std::string& value) {
    const std::u16string path = Utf8ToUtf16(value);
    Set<CCall>(*m_call, &CCall::set_VoiceCmdFile, path.c_str());
}
void CListen::VoiceCmdList(const std::string& value) {
    const std::u16string list = Utf8ToUtf16(value);
    Set<CCall>(*m_call, &CCall::set_VoiceCmdList, list.c_str());
}

// ---- CSpeak
bool CSpeak::Speak(const std::string& Text) {
    const std::u16string text = Utf8ToUtf16(Text);
    Pin pin(*m_call);
    // Starts at 0, so a call that fails without writing a result returns false. The result code
    // itself is not examined and nothing is raised for it.
    LONG result = 0;
    As<CCall>(pin)->Speak(text.c_str(), &result);
    return result != 0;  // spoken now (-1) or queued (1)
}
bool CSpeak::SpeakPause() { return Silent<CCall>(*m_call, &CCall::SpeakPause); }
bool CSpeak::SpeakResume() { return Silent<CCall>(*m_call, &CCall::SpeakResume); }
bool CSpeak::SpeakStop(bool Gracefully) {
    // The flag is sent as a LONG of 1 or 0, the native parameter being a number and not a bool.
    return Silent<CCall>(*m_call, &CCall::SpeakStop, static_cast<LONG>(Gracefully ? 1 : 0));
}
bool CSpeak::TextIsXML() const { return Flag<CCall>(*m_call, &CCall::get_TextIsXML); }
void CSpeak::TextIsXML(bool value) { Set<CCall>(*m_call, &CCall::set_TextIsXML, Bool(value)); }

}  // namespace Vesmor
