// The line object: life, open and close, outgoing calls, collections and properties. The handling of the
// line's TAPI messages is in LineEvents.cpp.
#include "objects/Line.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "control/EngineSeams.h"
#include "control/ErrorText.h"
#include "control/NameTables.h"
#include "control/VersionInfo.h"
#include "media/Pipe.h"
#include "media/WaveFormat.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/TAPIAddress.h"
#include "objects/TAPIPhone.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_text.h"
#include "tapi/TapiAddress.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiConnection.h"
#include "speech/SpeechEngine.h"

namespace {

// An entry of the component's message table, filled with the arguments, with name as line name.
template <class... A>
void Entry(const EngineSeams* seams, log_level_t level, LONG code, const char* name, A... args) {
    // A line without a host gets null from GetSeams(), so its entries are dropped here and callers
    // need no check of their own.
    if (seams) seams->log->WriteLog(level, code, name, nullptr, args...);
}

// Release() only counts down; whoever sees it reach 0 has to call Destroy(), and this helper does
// both. It takes null, but it cannot clear the caller's pointer, which is why Teardown nulls each
// field after it.
void ReleaseUnknown(IMyIUnknown* unknown) {
    if (unknown && unknown->Release() == 0) unknown->Destroy();
}

// TAPI answers with a request id or 0 on success and a negative code on error, all carried in a
// DWORD. 0x80000001 turns negative as a LONG and counts as a failure; 0 and a request id such as 5
// do not.
bool IsTapiFailure(DWORD result) { return static_cast<LONG>(result) < 0; }

// The modem driver's device-specific layout: at least this many bytes, starting with two DWORDs.
constexpr DWORD kModemDevSpecificMin = 91;

}  // namespace

CLine::CLine() = default;

CLine::~CLine() {
    // First of all: no message may reach the line from now on.
    DropCallbackInstance();
    Teardown();
}

const char* CLine::GetLogName() { return m_name.empty() ? nullptr : m_name.c_str(); }

void CLine::Teardown() {
    // The modem is closed before the window it reports to goes.
    if (IsOpen() || m_atCall) {
        // Close() insists on an out pointer, but its answer is ignored: the teardown goes on even
        // if the line would not close.
        VARIANT_BOOL_T closed = 0;
        Close(&closed);
    }
    m_atWindow.Destroy();
    // Setting null deletes the engine the line owns, and "?" is the key the fields have before an
    // engine is cached.
    SetCachedTTS(nullptr, "?");
    SetCachedReco(nullptr, "?");
    ReleaseUnknown(m_recordFormat);
    m_recordFormat = nullptr;
    ReleaseUnknown(m_playbackFormat);
    m_playbackFormat = nullptr;
    // This gives back the line's own reference; a caller who was handed the collection has one of
    // its own.
    ReleaseUnknown(m_addressCollection);
    m_addressCollection = nullptr;
    ReleaseUnknown(m_callCollection);
    m_callCollection = nullptr;
}

void CLine::Log(const char* format, ...) {
    // The log pointer is used only once a host is known, so a line that was never given its seams
    // stays silent instead of using an unset pointer.
    if (!GetSeams()) return;
    va_list args;
    va_start(args, format);
    m_seams.log->WriteLogV(LOG_DEBUG, 0, m_name.c_str(), format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------------------------------
// Life

void CLine::Init(const EngineSeams& seams, CTapiConnection* connection, DWORD deviceId) {
    // The base gets its connection and device first, because the name, addresses and capabilities
    // read below are those of that device.
    CTapiLine::Init(connection, deviceId);
    m_ttsEngineText = "?";
    m_srEngineText = "?";
    m_name = GetLineName();
    // This has to come before GatherAddressInformation(), whose message about a missing address 0
    // goes through Log() and would be dropped without the seams.
    m_seams = seams;
    m_callCollection = nullptr;
    CreateAddresses();
    // Without a connection of its own the line logs through the shared one.
    CTapiConnection& c = connection ? *connection : CTapiConnection::TapiConn;
    c.Log(LOG_TRACE, nullptr, "GatherAddressInformation");
    GatherAddressInformation();
    c.Log(LOG_TRACE, nullptr, "LineGetCaps");

    // The record format follows the control's RecordFormatID (as set when the line is made).
    m_recordFormat = new (std::nothrow) CWaveFormat();
    // Running out of memory here ends Init early, so the playback format stays null as well; the
    // two getters then hand out null with S_OK.
    if (!m_recordFormat) return;
    // This is the line's own reference, given back in Teardown.
    m_recordFormat->AddRef();
    m_recordFormat->SetOwnerWindow(nullptr);
    const std::string recordFormatId = m_seams.settings ? m_seams.settings->GetRecordFormatID() : std::string();
    if (!recordFormatId.empty()) {
        const std::u16string wide = Utf8ToUtf16(recordFormatId);
        VARIANT text;
        VariantInit(&text);
        text.vt = VT_BSTR;
        // The variant owns this string, and VariantClear() frees it once the format has taken the
        // id.
        text.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        m_recordFormat->set_FormatID(text);
        VariantClear(&text);
    } else {
        m_recordFormat->ResetDefault();
    }

    m_playbackFormat = new (std::nothrow) CWaveFormat();
    if (!m_playbackFormat) return;
    m_playbackFormat->AddRef();
    // Unlike the record format, the playback format follows no control setting and starts from the
    // default.
    m_playbackFormat->ResetDefault();
    m_playbackFormat->SetOwnerWindow(nullptr);
}

void CLine::CreateAddresses() {
    // Address ids run from 0 to dwNumAddresses - 1. Without capabilities no address is made, and
    // GetAddressAt(0) then finds nothing.
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    if (!caps) return;
    for (DWORD id = 0; id < caps->dwNumAddresses; ++id) {
        CTAPIAddress* address = new (std::nothrow) CTAPIAddress();
        if (!address) continue;
        address->AddRef();
        address->Init(this, id);
        m_addresses.Append(address);
    }
}

std::shared_ptr<LINEADDRESSCAPS> CLine::GetAddress0Caps() {
    CTapiAddress* address = GetAddressAt(0);
    if (!address) return nullptr;
    std::shared_ptr<LINEADDRESSCAPS> addressCaps = address->GetAddressCaps();
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    // With only the address block at hand it is returned as it is; if the address block is the
    // missing one, this returns null.
    if (!addressCaps || !caps) return addressCaps;
    // The line's capabilities are translated into call feature bits: digit generation modes plus a
    // non-zero dwMonitorToneMaxNumFreq, for example, give GENERATEDIGITS and MONITORTONES. Either
    // of the two tone limits is enough. Bits are only ever added, so repeating this on the same
    // block changes nothing.
    DWORD features = 0;
    if (caps->dwGenerateDigitModes) features |= LINECALLFEATURE_GENERATEDIGITS;
    if (caps->dwGenerateToneModes) features |= LINECALLFEATURE_GENERATETONE;
    if (caps->dwMonitorDigitModes) features |= LINECALLFEATURE_MONITORDIGITS;
    if (caps->dwMonitorToneMaxNumEntries || caps->dwMonitorToneMaxNumFreq) features |= LINECALLFEATURE_MONITORTONES;
    // The cached block itself carries the bits, so that every reader of the address sees them; other
    // threads may be reading it.
    if (features) std::atomic_ref<DWORD>(addressCaps->dwCallFeatures).fetch_or(features);
    return addressCaps;
}

void CLine::GatherAddressInformation() {
    if (!GetAddressAt(0)) {
        Log("Default address object is not available.");
        return;
    }
    // Called for its side effect: the block of address 0 is fetched and given the extra feature
    // bits, and the returned pointer is not needed.
    GetAddress0Caps();
}

// ---------------------------------------------------------------------------------------------------
// Open and close

HRESULT CLine::Open(VARIANT_BOOL_T* opened) {
    if (!opened) return E_INVALIDARG;
    *opened = 0;
    // A line that already has its AT-command call skips this branch and is reported as open by the
    // next check.
    if (m_atCommandMode && !m_atCall) return OpenATCommandMode(opened);
    // Opening an open line counts as success, so *opened becomes true and the device is not opened
    // twice.
    if (m_atCall || GetHandle() != 0) {
        Log("Already in Opened state.");
        *opened = -1;
        return S_OK;
    }

    std::string previousInit;
    const bool swapInit = !m_initString.empty();
    if (swapInit && SetModemUserInit(m_initString, &previousInit) != 0 && GetSeams())
        m_seams.log->WriteLog(LOG_ERROR, 0, m_name.c_str(), "Unable to set the initialize string.");

    LONG r = OpenDevice(m_privilege, m_mediaModes);
    *opened = r == 0 ? -1 : 0;
    // Only a refused media mode is worth a second try, and only if data mode was not part of the
    // first request. With the default interactive voice refused, the retry asks for data mode
    // alone. m_mediaModes keeps its value, so the next Open() starts with the caller's modes
    // again.
    if (r == LINEERR_INVALMEDIAMODE && !(m_mediaModes & LINEMEDIAMODE_DATAMODEM)) {
        Log("Try to open in Data Mode.(In Data mode, it can only dial or drop the call and it will have no voice "
            "capability such as play or rec .wav).");
        r = OpenDevice(m_privilege, LINEMEDIAMODE_DATAMODEM);
        *opened = r == 0 ? -1 : 0;
    }

    if (swapInit) SetModemUserInit(previousInit, nullptr);
    return S_OK;
}

LONG CLine::OpenDevice(DWORD privileges, DWORD mediaModes) {
    const std::string modes = FlagNamesText(mediaModes, kMediaModeNames);
    LONG r = CTapiLine::Open(this, privileges, mediaModes, nullptr);
    if (r != 0) {
        if (GetSeams()) {
            char error[64];
            // LineErrorText also keeps the TAPI result as the control's error code; the entry is written
            // without changing it again (code 157 is a message number, not a result).
            m_seams.log->LineErrorText(r, error, sizeof(error));
            m_seams.log->WriteLog(LOG_ERROR, 157, m_name.c_str(), nullptr, modes.c_str(), error);
            // The text is not used again; the call is repeated so that the TAPI result r, and not
            // message number 157, is what stays behind as the control's error code.
            m_seams.log->LineErrorText(r, error, sizeof(error));
        }
    } else {
        Log("Opened in %s mode.", modes.c_str());
    }
    // The lookup runs after a failed open too, since it depends on the device class query and not
    // on the result r.
    FindLinePhone();
    return r;
}

// Asks the device for the id of its phone class and looks that id up among the connection's phones
// for this control's client. When a step fails, m_phone keeps what an earlier lookup found;
// nothing here resets it.
void CLine::FindLinePhone() {
    DWORD id = 0;
    if (GetIDForClass("tapi/phone", &id) != 0 || !GetSeams()) return;
    CTapiConnection& c = GetConnection() ? *GetConnection() : CTapiConnection::TapiConn;
    CTapiPhone* phone = c.FindPhoneByDeviceId(id, m_seams.host->GetClient());
    if (phone) m_phone = static_cast<CTAPIPhone*>(phone);
}

HRESULT CLine::Close(VARIANT_BOOL_T* closed) {
    if (!closed) return E_INVALIDARG;
    *closed = 0;
    // The AT-command call decides which way to close, not the m_atCommandMode setting, because
    // that setting can be changed while the line is open.
    LONG r = m_atCall ? CloseATCommandMode() : CTapiLine::Close();
    // There are three outcomes, all answered with S_OK: 0 sets *closed, kNotOpen leaves it false
    // without an entry, and any other result is logged as an error.
    if (r == 0) {
        Entry(GetSeams(), LOG_DEBUG, 189, m_name.c_str());
        *closed = -1;
    } else if (static_cast<DWORD>(r) != kNotOpen && GetSeams()) {
        char error[64];
        m_seams.log->LineErrorText(r, error, sizeof(error));
        m_seams.log->WriteLog(LOG_ERROR, 169, m_name.c_str(), nullptr, error);
    }
    return S_OK;
}

LONG CLine::SetModemUserInit(const std::string& text, std::string* previous) {
    (void)text;
    (void)previous;
    std::string key;
    if (!GetModemRegistryKey(key)) return 1;
    // The platform keeps no registry store of modems yet, so the modem's key cannot be opened.
    return 1;
}

// Besides finding the key, this is the test for a modem that set_ATCommandMode relies on. The key
// is cleared first, so it is empty whenever the answer is false.
bool CLine::GetModemRegistryKey(std::string& key) {
    key.clear();
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps(0, 0, true);
    if (!caps) return false;
    const DWORD size = caps->dwDevSpecificSize;
    const DWORD offset = caps->dwDevSpecificOffset;
    if (size < kModemDevSpecificMin || offset == 0) return false;
    const BYTE* part = TapiBlockBytes(caps.get(), size, offset);
    if (!part) return false;
    // The two words are copied out, because the device-specific part is plain bytes that need not
    // be aligned for a DWORD.
    DWORD words[2];
    std::memcpy(words, part, sizeof(words));
    // words[1] is the offset of the key text within the part. It must be below size, or the
    // subtraction in the next step would wrap around. With size 120, offset 400 and words[1] 8,
    // the text is read at 408 with at most 112 bytes.
    if (words[0] == 0 || words[1] >= size) return false;
    key = TapiBlockText(caps.get(), size - words[1], offset + words[1]);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Outgoing calls

HRESULT CLine::MakeCall(const char* number, CCall** call) {
    // Cleared at once, so that each path that makes no call leaves the caller with null.
    if (call) *call = nullptr;
    const std::string destination = number ? number : "";

    // In AT-command mode the modem dials.
    if (m_atCall) return MakeATCall(destination, call);

    // Declared outside the block because params points into it until the request has been made.
    // The uint64_t elements give the structure its alignment: 432 bytes are 54 elements, zeroed so
    // that fields not set below read as 0. If no call parameter was set, or the allocation fails,
    // params stays null and the call is requested without them.
    std::unique_ptr<uint64_t[]> storage;
    LINECALLPARAMS* params = nullptr;
    if (m_useCallParams) {
        storage.reset(new (std::nothrow) uint64_t[kCallParamsSize / sizeof(uint64_t)]());
        if (storage) {
            params = reinterpret_cast<LINECALLPARAMS*>(storage.get());
            params->dwTotalSize = kCallParamsSize;
            params->dwBearerMode = m_bearerMode;
            params->dwMediaMode = m_mediaModes;
            params->dwCallParamFlags = m_callParamFlags;
            // This mode tells TAPI to pick the originating address by dwAddressID; without it the
            // id set below would not be used.
            params->dwAddressMode = LINEADDRESSMODE_ADDRESSID;
            params->dwAddressID = m_addressId;
        }
    }

    DWORD r;
    CCall* made = nullptr;
    if (call) {
        // The reply's call comes held: another thread ending it meanwhile cannot free it under us.
        CHeldCall found;
        r = CTapiLine::MakeCall(&found, destination.c_str(), 0, params);
        // Release() moves the reference from the holder to made. From here on each path must
        // either hand it to the caller or give it back with ReleaseCall().
        made = static_cast<CCall*>(found.Release());
    } else {
        r = CTapiLine::MakeCall(nullptr, destination.c_str(), 0, params);
    }
    // Stored before the result is judged, so LastRequestID shows the error code after a failed
    // request and the request id after one that was only issued.
    m_lastRequest = r;

    if (IsTapiFailure(r)) {
        if (made) ReleaseCall(made);
        if (GetSeams()) {
            char error[64];
            m_seams.log->LineErrorText(static_cast<LONG>(r), error, sizeof(error));
            m_seams.log->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, "MakeCall()", error);
        }
        return S_OK;
    }
    // With call given, 0 means that the reply has come and was good. If there is still no call
    // object, *call stays null and nothing is logged.
    if (r == 0 && call && made) {
        *call = made;  // the caller's reference
        Entry(GetSeams(), LOG_DEBUG, 184, m_name.c_str(), destination.c_str());
        // A call placed in passthrough bearer mode reads its data port from the start.
        if (m_bearerMode == LINEBEARERMODE_PASSTHROUGH) made->StartPassthroughIO(LINEBEARERMODE_PASSTHROUGH);
    } else if (made) {
        // The call is not handed out, so the reference taken for it has to go back or the object
        // would never be freed.
        ReleaseCall(made);
    }
    return S_OK;
}

// Create is true here, so asking for a handle the line does not know yet makes a call object and
// announces it through OnNewCall, rather than giving an empty holder.
CHeldCall CLine::GetCall(DWORD callHandle) {
    // The reference AcquireCall took is the holder's, given back as the hold ends.
    return CHeldCall(AcquireCall(callHandle, true));
}

// ---------------------------------------------------------------------------------------------------
// Collections

HRESULT CLine::get_Calls(CTAPICalls** calls) {
    if (!calls) return E_INVALIDARG;
    *calls = nullptr;
    // The view is made on the first request and then kept, so all callers share one object. It
    // looks straight at m_calls and shows the calls of the moment, not a snapshot.
    if (!m_callCollection) {
        CTAPICalls* view = new (std::nothrow) CTAPICalls();
        if (!view) {
            MessageBoxA(nullptr, "Unable to create the instance of ITAPICalls!", GetModuleDescription(), MB_ICONERROR);
            return E_POINTER;
        }
        view->Attach(&m_calls, COLLECTION_CALLS);
        // This reference is the line's own; the one added further down belongs to the caller, who
        // must release it.
        view->AddRef();
        m_callCollection = view;
    }
    m_callCollection->AddRef();
    *calls = m_callCollection;
    return S_OK;
}

HRESULT CLine::get_Addresses(CEnumTAPIAddress** addresses) {
    if (!addresses) return E_INVALIDARG;
    *addresses = nullptr;
    if (!m_addressCollection) {
        CEnumTAPIAddress* view = new (std::nothrow) CEnumTAPIAddress();
        if (!view) {
            MessageBoxA(nullptr, "Unable to create the instance of IEnumTAPIAddress !", GetModuleDescription(),
                        MB_ICONERROR);
            return E_INVALIDARG;
        }
        // As with the calls, this is a live view over the line's own array, kept for later
        // requests.
        view->Attach(&m_addresses, COLLECTION_ADDRESSES);
        view->AddRef();
        m_addressCollection = view;
    }
    m_addressCollection->AddRef();
    *addresses = m_addressCollection;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Properties

HRESULT CLine::get_DeviceName(std::string& name) {
    name = m_name;
    return S_OK;
}

HRESULT CLine::get_Name(std::string& name) { return get_DeviceName(name); }

HRESULT CLine::get_DeviceID(LONG* id) {
    if (!id) return E_INVALIDARG;
    *id = static_cast<LONG>(GetDeviceID());
    return S_OK;
}

HRESULT CLine::get_Handle(LONG* handle) {
    if (!handle) return E_INVALIDARG;
    *handle = static_cast<LONG>(GetHandle());
    return S_OK;
}

// True is -1 and not 1, because COM's VARIANT_TRUE has all bits set.
HRESULT CLine::get_Opened(VARIANT_BOOL_T* opened) {
    if (!opened) return E_INVALIDARG;
    *opened = GetHandle() != 0 ? -1 : 0;
    return S_OK;
}

// Acts only on a change: asking for the state the line is already in returns S_OK at once. The
// outcome in result is dropped, so S_OK does not prove that the line opened; get_Opened tells.
HRESULT CLine::set_Opened(VARIANT_BOOL_T opened) {
    VARIANT_BOOL_T result = 0;
    if (opened && GetHandle() == 0) return Open(&result);
    if (!opened && GetHandle() != 0) return Close(&result);
    return S_OK;
}

HRESULT CLine::get_IsAvailable(VARIANT_BOOL_T* available) {
    if (!available) return E_INVALIDARG;
    *available = IsAvailable() ? -1 : 0;
    return S_OK;
}

HRESULT CLine::get_LastRequestID(LONG* request) {
    if (!request) return E_INVALIDARG;
    *request = static_cast<LONG>(m_lastRequest);
    return S_OK;
}

// The caller gets a reference of its own to the line's format object, so changes made through it
// apply to the line itself.
HRESULT CLine::get_PlaybackFormat(CWaveFormat** format) {
    if (!format) return E_INVALIDARG;
    *format = m_playbackFormat;
    if (m_playbackFormat) m_playbackFormat->AddRef();
    return S_OK;
}

HRESULT CLine::get_RecordFormat(CWaveFormat** format) {
    if (!format) return E_INVALIDARG;
    *format = m_recordFormat;
    if (m_recordFormat) m_recordFormat->AddRef();
    return S_OK;
}

// Each setter also sets m_useCallParams, even when the value does not change, and from then on
// MakeCall passes a parameter block built from all four fields. Reading a property has no such
// effect.
#define VESMOR_LINE_CALL_PARAM(Name, field)       \
    HRESULT CLine::get_##Name(LONG* value) {      \
        if (!value) return E_INVALIDARG;          \
        *value = static_cast<LONG>(field);        \
        return S_OK;                              \
    }                                             \
    HRESULT CLine::set_##Name(LONG value) {       \
        field = static_cast<DWORD>(value);        \
        m_useCallParams = true;                   \
        return S_OK;                              \
    }
// The media modes serve twice: Open() opens the device with them, and MakeCall puts them into the
// call parameters.
VESMOR_LINE_CALL_PARAM(MediaModes, m_mediaModes)
VESMOR_LINE_CALL_PARAM(BearerMode, m_bearerMode)
VESMOR_LINE_CALL_PARAM(CallParamFlags, m_callParamFlags)
VESMOR_LINE_CALL_PARAM(AddressID, m_addressId)
#undef VESMOR_LINE_CALL_PARAM

HRESULT CLine::get_Privilege(LONG* privilege) {
    if (!privilege) return E_INVALIDARG;
    *privilege = static_cast<LONG>(m_privilege);
    return S_OK;
}

// Open() hands this to TAPI, so a new value does not alter a line that is already open. It is not
// a call parameter and leaves m_useCallParams alone.
HRESULT CLine::set_Privilege(LONG privilege) {
    m_privilege = static_cast<DWORD>(privilege);
    return S_OK;
}

HRESULT CLine::get_InitString(std::string& text) {
    text = m_initString;
    return S_OK;
}

// Null is stored as an empty text, and with an empty text Open() does not touch the modem's own
// initialisation string.
HRESULT CLine::set_InitString(const char* text) {
    m_initString = text ? text : "";
    return S_OK;
}

HRESULT CLine::get_ATCommandMode(VARIANT_BOOL_T* mode) {
    if (!mode) return E_INVALIDARG;
    *mode = m_atCommandMode;
    return S_OK;
}

// Switching the mode on needs a modem, shown by its registry key, whose text is then discarded;
// switching it off is not refused. Only the setting changes here, and Open() acts on it later.
HRESULT CLine::set_ATCommandMode(VARIANT_BOOL_T mode) {
    std::string key;
    if (mode && !GetModemRegistryKey(key))
        return SetErrMsg(E_INVALIDARG, "Can't enable the AT Command Mode (for modem device only).");
    m_atCommandMode = mode;
    return S_OK;
}

// The expression is evaluated at each read, so nothing is cached here. Values from 0x80000000 up
// appear as negative LONGs.
#define VESMOR_LINE_GETTER(Name, expression)  \
    HRESULT CLine::get_##Name(LONG* value) {  \
        if (!value) return E_INVALIDARG;      \
        *value = static_cast<LONG>(expression); \
        return S_OK;                          \
    }
VESMOR_LINE_GETTER(ExtensionID0, GetExtensionID().dwExtensionID0)
VESMOR_LINE_GETTER(ExtensionID1, GetExtensionID().dwExtensionID1)
VESMOR_LINE_GETTER(ExtensionID2, GetExtensionID().dwExtensionID2)
VESMOR_LINE_GETTER(ExtensionID3, GetExtensionID().dwExtensionID3)
VESMOR_LINE_GETTER(ExtensionVersion, GetExtVersion())
VESMOR_LINE_GETTER(ExtensionLowVersion, GetExtLowVersion())
VESMOR_LINE_GETTER(ExtensionHighVersion, GetExtHighVersion())
#undef VESMOR_LINE_GETTER

HRESULT CLine::set_ExtensionLowVersion(LONG value) {
    // Keeps the low version at or below the high one, compared unsigned, so -1 counts as
    // 0xFFFFFFFF. To move a range up from 1-2 to 5-6, set the high version first: a low of 5 is
    // refused while the high is still 2.
    if (static_cast<DWORD>(value) > GetExtHighVersion()) {
        char text[96];
        std::snprintf(text, sizeof text, "ExtensionLowVersion must not be above ExtensionHighVersion (0x%08X).",
                      static_cast<unsigned>(GetExtHighVersion()));
        return SetErrMsg(E_INVALIDARG, text);
    }
    SetExtLowVersion(static_cast<DWORD>(value));
    return S_OK;
}

HRESULT CLine::set_ExtensionHighVersion(LONG value) {
    // The mirror of the rule for the low version: to move a range down from 5-6 to 1-2, set the
    // low version first, since a high of 2 is refused while the low is 5.
    if (static_cast<DWORD>(value) < GetExtLowVersion()) {
        char text[96];
        std::snprintf(text, sizeof text, "ExtensionHighVersion must not be below ExtensionLowVersion (0x%08X).",
                      static_cast<unsigned>(GetExtLowVersion()));
        return SetErrMsg(E_INVALIDARG, text);
    }
    SetExtHighVersion(static_cast<DWORD>(value));
    return S_OK;
}

HRESULT CLine::get_PhoneID(LONG* id) {
    if (!id) return E_INVALIDARG;
    // The device is asked at each read, whereas get_Phone returns what FindLinePhone last found. A
    // failed query gives -1, because 0 is a valid device id.
    DWORD value = 0;
    *id = GetIDForClass("tapi/phone", &value) == 0 ? static_cast<LONG>(value) : -1;
    return S_OK;
}

HRESULT CLine::get_Phone(CTAPIPhone** phone) {
    if (!phone) return E_INVALIDARG;
    *phone = m_phone;
    // The line does not own its phone, so the reference added here is solely the caller's. Before
    // a lookup has succeeded the caller gets null with S_OK.
    if (m_phone) m_phone->AddRef();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// AT-command window

LRESULT CLine::OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return OnATWindowMessage(hwnd, message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------------
// The engine cache

void CLine::SetCachedTTS(CBaseTTS* engine, const std::string& text) {
    // The field is switched before the old engine is deleted, so the line never points at a freed
    // engine. Passing the engine already cached only renews its key. The delete is immediate, so
    // no call may still be using the old engine.
    CBaseTTS* old = m_tts;
    m_tts = engine;
    m_ttsEngineText = text;
    if (old && old != engine) delete old;
}

void CLine::SetCachedReco(CBaseReco* engine, const std::string& text) {
    // Same order and same rules as for the text-to-speech engine: replace first, then delete, and
    // keep an engine that is set again.
    CBaseReco* old = m_reco;
    m_reco = engine;
    m_srEngineText = text;
    if (old && old != engine) delete old;
}
