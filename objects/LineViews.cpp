// The getters behind the line's capability and status views: the line's LINEDEVCAPS, the capabilities of
// its first address, and a LINEDEVSTATUS fetched afresh at every read. Each reads one field of its block;
// variable parts are read only within what the provider filled.
#include <cstdio>

#include "control/ErrorText.h"
#include "control/NameTables.h"
#include "objects/Line.h"
#include "objects/LineViews.h"
#include "tapi/Conversion.h"

// Position gives meaning in this and the following tables: entry n names bit n of the TAPI field,
// and nullptr marks the end. A dwBearerModes of 0x9 has bits 0 and 3 set and so stands for Voice
// and Data. Inserting or removing an entry in the middle would shift every later name to the wrong
// bit.
const char* const kBearerModeNames[] = {"Voice",       "Speech",      "MultiUse",        "Data",
                                        "AltSpeechData", "NonCallSignaling", "Passthrough", "Restricted Data",
                                        nullptr};
const char* const kAddressSharingNames[] = {"Private", "Bridged-Exclusive", "Bridged-New", "Bridged-Shared",
                                            "Monitored", nullptr};
// Fourteen names cover bits 0 to 13 of dwAddressFeatures. Unpark, for example, is entry 7 and
// belongs to 0x80.
const char* const kAddressFeatureNames[] = {"Forward",      "MakeCall",    "Pickup",       "SetMediaControl",
                                            "SetTerminal",  "SetupConf",   "UncompleteCall", "Unpark",
                                            "PickupHelp",   "PickupGroup", "PickupDirect", "PickupWaiting",
                                            "ForwardFWD",   "ForwardDND",  nullptr};
// The 32 names fill the whole DWORD, from Accept at 0x1 to SetCallData at 0x80000000. The closing
// nullptr is thus entry 32, one past the highest bit, and no further name can be added.
const char* const kCallFeatureNames[] = {
    "Accept",          "AddToConference", "Answer",        "BlindTransfer",        "CompleteCall",
    "CompleteTransfer", "Dial",           "Drop",          "GatherDigits",         "GenerateDigits",
    "GenerateTone",    "Hold",            "MonitorDigits", "MonitorMedia",         "MonitorTones",
    "Park",            "PrepareAddToConference", "Redirect", "RemoveFromConference", "SecureCall",
    "SendUserUserInfo", "SetCallParams",  "SetMediaControl", "SetTerminal",         "SetupConference",
    "SetupTransfer",   "SwapHold",        "UnHold",        "ReleaseUserUserInfo",  "SetCallTreatment",
    "SetQOS",          "SetCallData",     nullptr};
// The line's feature bits differ from the address's, so the two tables cannot stand in for each
// other: MakeCall is bit 3 here and bit 1 in kAddressFeatureNames.
const char* const kLineFeatureNames[] = {"DeviceSpecific", "DeviceSpecificFeature", "Forward",
                                         "MakeCall",       "SetMediaControl",       "SetTerminal",
                                         "SetDeviceStatus", "ForwardFWD",           "ForwardDND",
                                         nullptr};
// One name for each of bits 0 to 15 of dwCallStates. A value of 0x102 stands for Offering and
// Connected.
const char* const kCallStateNames[] = {"Idle",      "Offering",    "Accepted",       "Dialtone",
                                       "Dialing",   "Ringback",    "Busy",           "Specialinfo",
                                       "Connected", "Proceeding",  "Onhold",         "Conferenced",
                                       "OnHoldPendConf", "OnHoldPendtransfer", "Disconnected", "Unknow",
                                       nullptr};
// These are full sentences in bit order, each with its own line end, so a value of 0x3 selects the
// first two lines. A sentence added without the closing \r\n would run into the next one.
const char* const kAddressCapFlagSentences[] = {
    "Number of rings for \"No Answer\" may be specified on when forwarding calls.\r\n",
    "A group ID is required for call pickup.\r\n",
    "Calls on this address may be made secure at setup time.\r\n",
    "Caller ID information is blocked when placing calls.\r\n",
    "Caller ID block may be overriden.\r\n",
    "Destination addresses may be dialed on this address.\r\n",
    "The originating party's phone can automatically be taken off-hook when placing calls.\r\n",
    "The called party's phone can be forced offhook when making calls.\r\n",
    "Call forwarding requires a consultantation call.\r\n",
    "Conferences start with no initial call.\r\n",
    "Dropping a consultation call reconnects to the original party.\r\n",
    "The CompletionID information is unique.\r\n",
    "OnHold calls may be transferred.\r\n",
    "New calls may be transferred.\r\n",
    "OnHold calls may be conferenced.\r\n",
    "New calls may be conferenced into an existing conference.\r\n",
    "Partial Dialing is supported.\r\n",
    "Forwarding status is valid.\r\n",
    "Internal and external calls may be forwarded to different destinations.\r\n",
    "Busy and no-answer calls may be forwarded to different destinations.\r\n",
    "Offering calls must be accepted before station alert is active.\r\n",
    "Dropping a conference disconnects all parties involved.\r\n",
    "Calls detected through call-waiting may be picked up.\r\n",
    "Supports Predictive Dialer Capabilities.\r\n",
    "This is an ACD Queue.\r\n",
    "This is a Route Point.\r\n",
    "Placing a call onHold creates a new call.\r\n",
    "Internal calls are not supported.\r\n",
    "External calls are not supported.\r\n",
    "Calling Party can be set by application.\r\n",
    nullptr};

namespace {

// Reads the DWORD that the member pointer selects, or 0 without a block. The pointer is taken with
// get() because shared_ptr has no ->* operator. The cast keeps the bits, so a field with bit 31
// set reaches the host as a negative number.
template <class Block>
LONG Field(const std::shared_ptr<Block>& block, DWORD Block::*field) {
    return block ? static_cast<LONG>(block.get()->*field) : 0;
}

// A missing block is no error here: the host gets 0 with S_OK and cannot tell it from a real 0.
// The block passed in as a temporary lives until the whole call expression ends, so it outlasts
// the read.
template <class Block>
HRESULT Number(LONG* out, const std::shared_ptr<Block>& block, DWORD Block::*field) {
    if (!out) return E_POINTER;
    *out = Field(block, field);
    return S_OK;
}

// Replaces the caller's text in both cases, with the names of the set bits or, without a block,
// with nothing. The compiler cannot check that the table belongs to the field, since the tables
// share one type, so each caller must pair them correctly.
template <class Block>
HRESULT Names(std::string& text, const std::shared_ptr<Block>& block, DWORD Block::*field, const char* const* names) {
    text = block ? FlagNamesText(block.get()->*field, names) : std::string();
    return S_OK;
}

// The variable part as a byte array; the VARIANT is cleared first and stays empty for an empty part.
void PartToVariant(VARIANT* data, const void* block, DWORD size, DWORD offset) {
    VariantClear(data);
    // Size and offset come from the provider's block. A null answer means there is nothing to
    // read, and the VARIANT stays empty as cleared above.
    const BYTE* bytes = TapiBlockBytes(block, size, offset);
    if (!bytes) return;
    // VariantCopy duplicates the array, so the caller's VARIANT owns its bytes and depends neither
    // on this local nor on the TAPI block.
    CSafeArrayVariant part(bytes, size);
    VariantCopy(data, &part);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Line capabilities

HRESULT CLine::get_Caps(CLine** caps) {
    // The capability view is the line itself under another property, not a separate object. The
    // added reference belongs to the caller, who must release it.
    if (!caps) return E_POINTER;
    AddRef();
    *caps = this;
    return S_OK;
}

HRESULT CLine::get_Negotiated_Version(std::string& version) {
    // The version packs the major number in the high word and the minor in the low word:
    // 0x00020002 gives "2.2" and 0x00010004 gives "1.4". Both halves print in hex, so a minor of
    // 0x10 shows as 10.
    const DWORD v = GetAPIVersion();
    char text[32];
    std::snprintf(text, sizeof(text), "%x.%x", static_cast<unsigned>(v >> 16), static_cast<unsigned>(v & 0xFFFFu));
    m_versionText = text;
    version = m_versionText;
    return S_OK;
}

HRESULT CLine::get_Provider_Info(std::string& info) {
    info = GetProviderInfo();
    return S_OK;
}

HRESULT CLine::get_Switch_Info(std::string& info) {
    info = GetSwitchInfo();
    return S_OK;
}

HRESULT CLine::get_Bearer_Modes(LONG* modes) { return Number(modes, GetDevCaps(), &LINEDEVCAPS::dwBearerModes); }
HRESULT CLine::get_Bearer_Modes_str(std::string& text) {
    return Names(text, GetDevCaps(), &LINEDEVCAPS::dwBearerModes, kBearerModeNames);
}
HRESULT CLine::get_Max_Data_Rate(LONG* rate) { return Number(rate, GetDevCaps(), &LINEDEVCAPS::dwMaxRate); }
HRESULT CLine::get_Media_Modes(LONG* modes) { return Number(modes, GetDevCaps(), &LINEDEVCAPS::dwMediaModes); }
HRESULT CLine::get_Media_Modes_Str(std::string& text) {
    return Names(text, GetDevCaps(), &LINEDEVCAPS::dwMediaModes, kMediaModeNames);
}
HRESULT CLine::get_Max_active_calls(LONG* count) {
    return Number(count, GetDevCaps(), &LINEDEVCAPS::dwMaxNumActiveCalls);
}
HRESULT CLine::get_Line_Features(LONG* features) {
    return Number(features, GetDevCaps(), &LINEDEVCAPS::dwLineFeatures);
}
HRESULT CLine::get_Line_Features_Str(std::string& text) {
    return Names(text, GetDevCaps(), &LINEDEVCAPS::dwLineFeatures, kLineFeatureNames);
}
HRESULT CLine::get_GenerateToneModes(LONG* modes) {
    return Number(modes, GetDevCaps(), &LINEDEVCAPS::dwGenerateToneModes);
}
HRESULT CLine::get_GenerateDigitModes(LONG* modes) {
    return Number(modes, GetDevCaps(), &LINEDEVCAPS::dwGenerateDigitModes);
}
HRESULT CLine::get_MonitorDigitModes(LONG* modes) {
    return Number(modes, GetDevCaps(), &LINEDEVCAPS::dwMonitorDigitModes);
}
HRESULT CLine::get_PermanentLineID(LONG* id) { return Number(id, GetDevCaps(), &LINEDEVCAPS::dwPermanentLineID); }

HRESULT CLine::get_DevSpecificData(VARIANT* data) {
    if (!data) return E_POINTER;
    // The local pointer keeps the block alive while PartToVariant works on its raw address.
    // Without capabilities the VARIANT is emptied and the call still succeeds.
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    if (!caps) {
        VariantClear(data);
        return S_OK;
    }
    PartToVariant(data, caps.get(), caps->dwDevSpecificSize, caps->dwDevSpecificOffset);
    return S_OK;
}

HRESULT CLine::get_Supports(std::string& classes) {
    // The capabilities serve only as a gate: without them the text is empty and the device classes
    // are not asked for.
    classes = GetDevCaps() ? GetDeviceClasses() : std::string();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Address-0 capabilities

HRESULT CLine::get_Address_Type(LONG* sharing) {
    return Number(sharing, GetAddress0Caps(), &LINEADDRESSCAPS::dwAddressSharing);
}
HRESULT CLine::get_Address_Type_Str(std::string& text) {
    return Names(text, GetAddress0Caps(), &LINEADDRESSCAPS::dwAddressSharing, kAddressSharingNames);
}
HRESULT CLine::get_max_held_calls(LONG* count) {
    if (!count) return E_POINTER;
    std::shared_ptr<LINEADDRESSCAPS> caps = GetAddress0Caps();
    *count = caps ? static_cast<LONG>(caps->dwMaxNumOnHoldCalls + caps->dwMaxNumOnHoldPendingCalls) : 0;
    return S_OK;
}
HRESULT CLine::get_Max_conferenced_calls(LONG* count) {
    return Number(count, GetAddress0Caps(), &LINEADDRESSCAPS::dwMaxNumConference);
}
HRESULT CLine::get_Address_Features(LONG* features) {
    return Number(features, GetAddress0Caps(), &LINEADDRESSCAPS::dwAddressFeatures);
}
HRESULT CLine::get_Address_Features_Str(std::string& text) {
    return Names(text, GetAddress0Caps(), &LINEADDRESSCAPS::dwAddressFeatures, kAddressFeatureNames);
}
HRESULT CLine::get_Call_Features(LONG* features) {
    // SetCallData is bit 31, so an address that offers it gives a negative number. Hosts should
    // test bits and not compare sizes.
    return Number(features, GetAddress0Caps(), &LINEADDRESSCAPS::dwCallFeatures);
}
HRESULT CLine::get_Call_Features_Str(std::string& text) {
    return Names(text, GetAddress0Caps(), &LINEADDRESSCAPS::dwCallFeatures, kCallFeatureNames);
}
HRESULT CLine::get_Address_Capability_Flag(LONG* flags) {
    return Number(flags, GetAddress0Caps(), &LINEADDRESSCAPS::dwAddrCapFlags);
}
HRESULT CLine::get_Address_Capability_Flag_Str(std::string& text) {
    std::shared_ptr<LINEADDRESSCAPS> caps = GetAddress0Caps();
    // Without capabilities the text stays as the caller passed it, whereas the getters built on
    // Names empty it.
    if (caps) text = FlagNamesText(caps->dwAddrCapFlags, kAddressCapFlagSentences);
    return S_OK;
}
HRESULT CLine::get_CallStates(LONG* states) {
    return Number(states, GetAddress0Caps(), &LINEADDRESSCAPS::dwCallStates);
}
HRESULT CLine::get_CallStates_Str(std::string& text) {
    return Names(text, GetAddress0Caps(), &LINEADDRESSCAPS::dwCallStates, kCallStateNames);
}
HRESULT CLine::get_CallerIDFlags(LONG* flags) {
    return Number(flags, GetAddress0Caps(), &LINEADDRESSCAPS::dwCallerIDFlags);
}

// ---------------------------------------------------------------------------------------------------
// Device status

HRESULT CLine::get_DevStatus(CLine** status) {
    if (!status) return E_POINTER;
    // The status view needs an open line, so a zero handle fails with an error text and leaves
    // *status unwritten. get_Caps makes no such test.
    if (GetHandle() == 0) return SetErrMsg(E_FAIL, "Not in opened status.");
    AddRef();
    *status = this;
    return S_OK;
}

// Each call fetches its own status block, so two values read in a row can come from different
// moments. A call put on hold between get_NumActiveCalls and get_NumOnHoldCalls may be counted in
// both. Unlike Number, a missing block is E_FAIL here, and *value is left unwritten.
HRESULT CLine::DevStatusField(LONG* value, DWORD LINEDEVSTATUS::*field) {
    if (!value) return E_POINTER;
    std::shared_ptr<LINEDEVSTATUS> status = GetLineDevStatus();
    if (!status) return E_FAIL;
    *value = static_cast<LONG>(status.get()->*field);
    return S_OK;
}

// The two member pointers must name the size and offset of the same part, which the compiler
// cannot check. The local block stays alive during the copy. If the fetch fails, the VARIANT is
// not touched.
HRESULT CLine::DevStatusPart(VARIANT* data, DWORD LINEDEVSTATUS::*size, DWORD LINEDEVSTATUS::*offset) {
    if (!data) return E_POINTER;
    std::shared_ptr<LINEDEVSTATUS> status = GetLineDevStatus();
    if (!status) return E_FAIL;
    PartToVariant(data, status.get(), status.get()->*size, status.get()->*offset);
    return S_OK;
}

HRESULT CLine::get_NumOpens(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwNumOpens); }
HRESULT CLine::get_OpenMediaModes(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwOpenMediaModes); }
HRESULT CLine::get_NumActiveCalls(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwNumActiveCalls); }
HRESULT CLine::get_NumOnHoldCalls(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwNumOnHoldCalls); }
HRESULT CLine::get_NumOnHoldPendCalls(LONG* value) {
    return DevStatusField(value, &LINEDEVSTATUS::dwNumOnHoldPendCalls);
}
// Differs from get_Line_Features by more than the underscore: this one reads the features
// available at the moment, the other those in the line's fixed capabilities.
HRESULT CLine::get_LineFeatures(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwLineFeatures); }
HRESULT CLine::get_NumCallCompletions(LONG* value) {
    return DevStatusField(value, &LINEDEVSTATUS::dwNumCallCompletions);
}
HRESULT CLine::get_SignalLevel(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwSignalLevel); }
HRESULT CLine::get_BatteryLevel(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwBatteryLevel); }
HRESULT CLine::get_RoamMode(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwRoamMode); }
HRESULT CLine::get_DevStatusFlags(LONG* value) { return DevStatusField(value, &LINEDEVSTATUS::dwDevStatusFlags); }
HRESULT CLine::get_AvailableMediaModes(LONG* value) {
    return DevStatusField(value, &LINEDEVSTATUS::dwAvailableMediaModes);
}
// TAPI keeps the terminal modes as an array of DWORDs, but the host gets plain bytes, four to an
// entry: 8 bytes hold two terminals.
HRESULT CLine::get_TerminalModes(VARIANT* data) {
    return DevStatusPart(data, &LINEDEVSTATUS::dwTerminalModesSize, &LINEDEVSTATUS::dwTerminalModesOffset);
}
HRESULT CLine::get_AppInfo(VARIANT* data) {
    return DevStatusPart(data, &LINEDEVSTATUS::dwAppInfoSize, &LINEDEVSTATUS::dwAppInfoOffset);
}
// These are the provider's bytes in the current status. Those in the capabilities come from
// get_DevSpecificData, which returns an empty VARIANT where this one returns E_FAIL.
HRESULT CLine::get_DevSpecific(VARIANT* data) {
    return DevStatusPart(data, &LINEDEVSTATUS::dwDevSpecificSize, &LINEDEVSTATUS::dwDevSpecificOffset);
}

// Reads the capabilities and not the status, so it needs no status block and gives 0 with S_OK
// when there are no capabilities.
HRESULT CLine::get_RingMode(LONG* modes) { return Number(modes, GetDevCaps(), &LINEDEVCAPS::dwRingModes); }
