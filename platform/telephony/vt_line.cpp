// Line devices of the virtual telephony service: versions, capabilities, status, open and close, status
// messages, device identifiers and the line-level requests.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <tuple>

#include "platform/telephony/vt_datacall.h"
#include "platform/telephony/vt_service.h"

using namespace vt;

namespace {

// Answers an application's line-level telephony requests from the state of a virtual service. A
// request runs inside a Txn, through which the service's state is reached, and a result forced for
// that function comes ahead of the normal checks. Queries fill a zeroed local structure, wrap it
// in a Block for the variable parts and let Emit write it to the application's buffer. Requests
// that finish with a reply return a request id and queue a reply carrying that id. A line must be
// opened before its handle works: lineOpenA records the open in both the service's map and the
// line's own list, and the handle-based functions start from that record.
constexpr char kProviderInfo[] = "Vesmor Virtual Telephony Service";
constexpr char kSwitchInfo[] = "Vesmor Virtual Exchange";

// These states are what the capabilities advertise. They do not limit what an application may
// subscribe to, which lineSetStatusMessages checks against the wider kAllLineStates.
constexpr DWORD kLineStates = LINEDEVSTATE_OTHER | LINEDEVSTATE_RINGING | LINEDEVSTATE_CONNECTED |
                              LINEDEVSTATE_DISCONNECTED | LINEDEVSTATE_MSGWAITON | LINEDEVSTATE_MSGWAITOFF |
                              LINEDEVSTATE_INSERVICE | LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_LOCK |
                              LINEDEVSTATE_REINIT | LINEDEVSTATE_CAPSCHANGE | LINEDEVSTATE_REMOVED;
// The low 25 bits. lineSetStatusMessages refuses a mask with a bit above them, but accepts states
// missing from kLineStates.
constexpr DWORD kAllLineStates = 0x01FFFFFFu;
constexpr DWORD kAllAddressStates = 0x000001FFu;
// Both advertised in the capabilities and enforced by lineSetLineDevStatus. A flag added here also
// needs a row in that function's table, or requests to change it would succeed and do nothing.
constexpr DWORD kSettableDevStatus = LINEDEVSTATUSFLAGS_CONNECTED | LINEDEVSTATUSFLAGS_MSGWAIT |
                                     LINEDEVSTATUSFLAGS_INSERVICE | LINEDEVSTATUSFLAGS_LOCKED;
constexpr DWORD kLineFeatures = LINEFEATURE_DEVSPECIFIC | LINEFEATURE_DEVSPECIFICFEAT | LINEFEATURE_FORWARD |
                                LINEFEATURE_MAKECALL | LINEFEATURE_SETDEVSTATUS;
// The modes that apply to one caller only. lineForwardA demands a caller address for them and
// counts them against kMaxSpecificEntries.
constexpr DWORD kForwardSpecificModes = LINEFORWARDMODE_UNCONDSPECIFIC | LINEFORWARDMODE_BUSYSPECIFIC |
                                        LINEFORWARDMODE_NOANSWSPECIFIC | LINEFORWARDMODE_BUSYNASPECIFIC;
constexpr DWORD kForwardModes = LINEFORWARDMODE_UNCOND | LINEFORWARDMODE_BUSY | LINEFORWARDMODE_NOANSW |
                                LINEFORWARDMODE_BUSYNA | kForwardSpecificModes;
// The four forwarding limits are reported by lineGetAddressCapsA and applied by lineForwardA, so
// both change together. The entry limits cause a refusal, while the ring limits only clamp the
// value given.
constexpr DWORD kMaxForwardEntries = 8;
constexpr DWORD kMaxSpecificEntries = 4;
constexpr DWORD kMinFwdNumRings = 1;
constexpr DWORD kMaxFwdNumRings = 10;
constexpr DWORD kCallFeatures =
    LINECALLFEATURE_ACCEPT | LINECALLFEATURE_ANSWER | LINECALLFEATURE_DIAL | LINECALLFEATURE_DROP |
    LINECALLFEATURE_GATHERDIGITS | LINECALLFEATURE_GENERATEDIGITS | LINECALLFEATURE_GENERATETONE |
    LINECALLFEATURE_HOLD | LINECALLFEATURE_MONITORDIGITS | LINECALLFEATURE_MONITORMEDIA |
    LINECALLFEATURE_MONITORTONES | LINECALLFEATURE_SECURECALL | LINECALLFEATURE_SETCALLPARAMS |
    LINECALLFEATURE_SWAPHOLD | LINECALLFEATURE_UNHOLD | LINECALLFEATURE_SETCALLDATA |
    LINECALLFEATURE_BLINDTRANSFER | LINECALLFEATURE_REDIRECT | LINECALLFEATURE_SETUPTRANSFER |
    LINECALLFEATURE_COMPLETETRANSF | LINECALLFEATURE_SETUPCONF | LINECALLFEATURE_PREPAREADDCONF |
    LINECALLFEATURE_ADDTOCONF | LINECALLFEATURE_REMOVEFROMCONF | LINECALLFEATURE_PARK |
    LINECALLFEATURE_COMPLETECALL;
constexpr DWORD kCallStates = LINECALLSTATE_IDLE | LINECALLSTATE_OFFERING | LINECALLSTATE_ACCEPTED |
                              LINECALLSTATE_DIALTONE | LINECALLSTATE_DIALING | LINECALLSTATE_RINGBACK |
                              LINECALLSTATE_BUSY | LINECALLSTATE_CONNECTED | LINECALLSTATE_PROCEEDING |
                              LINECALLSTATE_ONHOLD | LINECALLSTATE_DISCONNECTED | LINECALLSTATE_UNKNOWN |
                              LINECALLSTATE_CONFERENCED | LINECALLSTATE_ONHOLDPENDCONF |
                              LINECALLSTATE_ONHOLDPENDTRANSFER;
constexpr DWORD kCallInfoStates =
    LINECALLINFOSTATE_OTHER | LINECALLINFOSTATE_BEARERMODE | LINECALLINFOSTATE_MEDIAMODE |
    LINECALLINFOSTATE_APPSPECIFIC | LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_CALLDATA;

// Builds the list as NUL-terminated names closed by one more NUL, so the string has NULs inside it
// and must be passed on with its size(), not as a C string. The names are the classes lineGetIDA
// answers for, and lineConfigDialogA searches the same list, so a new class belongs here and in
// lineGetIDA.
std::string DeviceClasses(const LineDev& line) {
    std::string list;
    auto add = [&](const char* name) {
        list += name;
        list += '\0';
    };
    add("tapi/line");
    add("wave/in");
    add("wave/out");
    // An id of zero means no paired phone. The lookup also drops the class when the configured
    // phone is not among the service's phones, the same test lineGetIDA makes before it answers.
    if (line.config.pairedPhoneId && S().phones.count(line.config.pairedPhoneId)) add("tapi/phone");
    add("comm");
    add("comm/datamodem");
    add("comm/datamodem/portname");
    // This empty name ends the list. The loop in lineConfigDialogA stops at it.
    list += '\0';
    return list;
}

// Zero asks for no extension and is accepted on any line. Other versions need a line with
// extensions (a nonzero high version) and must fall within its range: with a range of 2 to 5, the
// values 0, 2 and 5 pass while 1 and 6 fail.
bool ExtOk(const LineDev& line, DWORD ext) {
    return ext == 0 || (line.config.extHighVersion != 0 && ext >= line.config.extLowVersion &&
                        ext <= line.config.extHighVersion);
}

GUID LineGuid(DWORD key) {
    // Only the last two bytes vary, holding the low 16 bits of the key with the high byte first:
    // key 0x1234 ends in 0x12, 0x34. The rest is fixed, so a line keeps its GUID as long as it
    // keeps its key.
    return GUID{0x5C1E0A77, 0x3B9D, 0x4E0F, {0x8A, 0x41, 0x6D, 0x0E, 0x00, 0x00, (BYTE)(key >> 8), (BYTE)key}};
}

// Shared body for requests the service does not offer. The handle is still checked, so an
// application with a stale handle learns that rather than being told the operation is unavailable.
LONG UnavailableOnLine(const char* function, HLINE hLine) {
    Txn t;
    if (auto force = TakeForce(function)) return force->result;
    return FindOpen(hLine) ? LINEERR_OPERATIONUNAVAIL : LINEERR_INVALLINEHANDLE;
}

// Compares without regard to case. The casts matter because tolower is undefined for negative char
// values.
bool SameText(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
    // The loop ends when either text runs out, and the two match only if both did. "comm" against
    // "comm/datamodem" leaves a NUL facing '/', so it is no match.
    return *a == *b;
}

// A request that succeeds at once: its reply (or a forced one) follows.
LONG Reply(DWORD app, DWORD_PTR instance, LONG result = 0) {
    // The same id goes into the queued reply and back to the application, which is how it pairs
    // the two.
    DWORD id = NewRequestId();
    QueueReply(app, false, instance, id, result);
    return (LONG)id;
}

}  // namespace

// ---- Versions ----------------------------------------------------------------------------------------------

LONG lineNegotiateAPIVersion(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAPILowVersion, DWORD dwAPIHighVersion,
                             LPDWORD lpdwAPIVersion, LPLINEEXTENSIONID lpExtensionID) {
    Txn t;
    if (auto force = TakeForce("lineNegotiateAPIVersion")) return force->result;
    LONG err;
    LineDev* line = LineOfApp(hLineApp, dwDeviceID, &err);
    if (!line) return err;
    if (!lpdwAPIVersion || !lpExtensionID) return LINEERR_INVALPOINTER;
    // The asked range must be in order and overlap the service's range. Past this test the lower
    // of the two upper ends is a version both sides know, and it becomes the answer.
    if (dwAPILowVersion > dwAPIHighVersion || dwAPIHighVersion < kLowestApi || dwAPILowVersion > kHighestApi)
        return LINEERR_INCOMPATIBLEAPIVERSION;
    *lpdwAPIVersion = std::min(dwAPIHighVersion, kHighestApi);
    *lpExtensionID = line->config.extensionId;
    return 0;
}

// Picks the highest extension version common to the application and the line. Nothing is recorded
// on the line; later calls pass the version again and ExtOk checks it there.
LONG lineNegotiateExtVersion(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAPIVersion, DWORD dwExtLowVersion,
                             DWORD dwExtHighVersion, LPDWORD lpdwExtVersion) {
    Txn t;
    if (auto force = TakeForce("lineNegotiateExtVersion")) return force->result;
    LONG err;
    LineDev* line = LineOfApp(hLineApp, dwDeviceID, &err);
    if (!line) return err;
    if (!lpdwExtVersion) return LINEERR_INVALPOINTER;
    if (!KnownApi(dwAPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
    const auto& c = line->config;
    // A high version of zero marks a line without extensions, which fails whatever is asked.
    // Otherwise the ranges must overlap: for a line with 2 to 5, asking for 4 to 9 yields 5, while
    // 6 to 9 is incompatible.
    if (c.extHighVersion == 0 || dwExtLowVersion > dwExtHighVersion || dwExtHighVersion < c.extLowVersion ||
        dwExtLowVersion > c.extHighVersion)
        return LINEERR_INCOMPATIBLEEXTVERSION;
    *lpdwExtVersion = std::min(dwExtHighVersion, c.extHighVersion);
    return 0;
}

// ---- Capabilities and status -----------------------------------------------------------------------------

LONG lineGetDevCapsA(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAPIVersion, DWORD dwExtVersion,
                     LPLINEDEVCAPS lpLineDevCaps) {
    Txn t;
    // A plain forced result ends the call at once, with one exception: a forced
    // LINEERR_STRUCTURETOOSMALL is kept, as are the other types of force, and handed to Emit at
    // the end with the filled structure. The arguments are therefore still checked in those cases.
    auto force = TakeForce("lineGetDevCapsA", true);
    if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    LONG err;
    LineDev* line = LineOfApp(hLineApp, dwDeviceID, &err);
    if (!line) return err;
    if (!lpLineDevCaps) return LINEERR_INVALPOINTER;
    if (!KnownApi(dwAPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
    if (!ExtOk(*line, dwExtVersion)) return LINEERR_INCOMPATIBLEEXTVERSION;

    // Zeroed first, so a capability without an assignment below reads as zero, meaning not
    // supported.
    LINEDEVCAPS c{};
    // The line's own key, not dwDeviceID, which is looked up through the application's handle.
    c.dwPermanentLineID = line->key;
    c.dwStringFormat = STRINGFORMAT_ASCII;
    c.dwAddressModes = LINEADDRESSMODE_ADDRESSID;
    c.dwNumAddresses = 1;
    c.dwBearerModes = line->config.bearerModes;
    c.dwMaxRate = 64000;
    c.dwMediaModes = line->config.mediaModes;
    c.dwGenerateToneModes =
        LINETONEMODE_CUSTOM | LINETONEMODE_RINGBACK | LINETONEMODE_BUSY | LINETONEMODE_BEEP | LINETONEMODE_BILLING;
    c.dwGenerateToneMaxNumFreq = 3;
    c.dwGenerateDigitModes = LINEDIGITMODE_PULSE | LINEDIGITMODE_DTMF;
    c.dwMonitorToneMaxNumFreq = 3;
    c.dwMonitorToneMaxNumEntries = 32;
    c.dwMonitorDigitModes = LINEDIGITMODE_PULSE | LINEDIGITMODE_DTMF | LINEDIGITMODE_DTMFEND;
    c.dwGatherDigitsMinTimeout = 100;
    c.dwGatherDigitsMaxTimeout = 120000;
    c.dwDevCapFlags = LINEDEVCAPFLAGS_CLOSEDROP;
    // One active call is the rule for the whole line: the status functions withdraw the make-call
    // feature while LineHasActiveCall is true.
    c.dwMaxNumActiveCalls = 1;
    c.dwAnswerMode = LINEANSWERMODE_HOLD;
    c.dwRingModes = 1;
    c.dwLineStates = kLineStates;
    // In order: dial pause, gap between digits, digit duration and wait for dial tone, in
    // milliseconds. Each default has to lie between its minimum and maximum, as 95 lies between 50
    // and 250.
    c.MinDialParams = {0, 50, 50, 0};
    c.MaxDialParams = {5000, 250, 250, 60000};
    c.DefaultDialParams = {2000, 95, 80, 5000};
    c.dwLineFeatures = kLineFeatures;
    c.dwSettableDevStatus = kSettableDevStatus;
    c.PermanentLineGuid = LineGuid(line->key);
    // The fixed part's length follows the API version asked for, because the structure grew over
    // the versions and an application built for an older one expects the shorter layout.
    Block b(&c, sizeof c, FixedDevCaps(dwAPIVersion));
    // A variable part is named by the positions of its size and offset fields, which the Block
    // fills in. The offsets thus depend on the parts added, and should not be set by hand in c.
    b.Text(offsetof(LINEDEVCAPS, dwProviderInfoSize), offsetof(LINEDEVCAPS, dwProviderInfoOffset), kProviderInfo);
    b.Text(offsetof(LINEDEVCAPS, dwSwitchInfoSize), offsetof(LINEDEVCAPS, dwSwitchInfoOffset), kSwitchInfo);
    b.Text(offsetof(LINEDEVCAPS, dwLineNameSize), offsetof(LINEDEVCAPS, dwLineNameOffset), line->name);
    b.Bytes(offsetof(LINEDEVCAPS, dwDevSpecificSize), offsetof(LINEDEVCAPS, dwDevSpecificOffset),
            line->config.devSpecific.data(), line->config.devSpecific.size());
    std::string classes = DeviceClasses(*line);
    // Passed by length because the list holds NULs between its names.
    b.Bytes(offsetof(LINEDEVCAPS, dwDeviceClassesSize), offsetof(LINEDEVCAPS, dwDeviceClassesOffset),
            classes.data(), classes.size());
    return b.Emit(lpLineDevCaps, LINEERR_STRUCTURETOOSMALL, force);
}

LONG lineGetAddressCapsA(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAddressID, DWORD dwAPIVersion,
                         DWORD dwExtVersion, LPLINEADDRESSCAPS lpAddressCaps) {
    Txn t;
    // Forced results are treated as in lineGetDevCapsA: a plain one returns here, a forced
    // LINEERR_STRUCTURETOOSMALL waits for Emit.
    auto force = TakeForce("lineGetAddressCapsA", true);
    if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    LONG err;
    LineDev* line = LineOfApp(hLineApp, dwDeviceID, &err);
    if (!line) return err;
    // A line has exactly one address, with id 0, so this is the only id accepted.
    if (dwAddressID != 0) return LINEERR_INVALADDRESSID;
    if (!lpAddressCaps) return LINEERR_INVALPOINTER;
    if (!KnownApi(dwAPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
    if (!ExtOk(*line, dwExtVersion)) return LINEERR_INCOMPATIBLEEXTVERSION;

    LINEADDRESSCAPS c{};
    c.dwLineDeviceID = dwDeviceID;
    c.dwAddressSharing = LINEADDRESSSHARING_PRIVATE;
    c.dwAddressStates = LINEADDRESSSTATE_OTHER | LINEADDRESSSTATE_INUSEZERO | LINEADDRESSSTATE_INUSEONE |
                        LINEADDRESSSTATE_NUMCALLS | LINEADDRESSSTATE_FORWARD | LINEADDRESSSTATE_CAPSCHANGE;
    c.dwCallInfoStates = kCallInfoStates;
    c.dwCallerIDFlags = LINECALLPARTYID_BLOCKED | LINECALLPARTYID_OUTOFAREA | LINECALLPARTYID_NAME |
                        LINECALLPARTYID_ADDRESS | LINECALLPARTYID_UNKNOWN | LINECALLPARTYID_UNAVAIL;
    c.dwCalledIDFlags = LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS | LINECALLPARTYID_UNKNOWN;
    c.dwConnectedIDFlags = LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS | LINECALLPARTYID_UNKNOWN;
    c.dwRedirectionIDFlags = LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS | LINECALLPARTYID_UNKNOWN;
    c.dwRedirectingIDFlags = LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS | LINECALLPARTYID_UNKNOWN;
    c.dwCallStates = kCallStates;
    c.dwDialToneModes = LINEDIALTONEMODE_NORMAL;
    c.dwBusyModes = LINEBUSYMODE_STATION;
    c.dwSpecialInfo = LINESPECIALINFO_UNAVAIL;
    c.dwDisconnectModes = LINEDISCONNECTMODE_NORMAL | LINEDISCONNECTMODE_REJECT | LINEDISCONNECTMODE_NOANSWER |
                          LINEDISCONNECTMODE_BADADDRESS | LINEDISCONNECTMODE_UNKNOWN;
    // One active call, one on hold and one held pending a transfer or conference are the limits
    // given for the address.
    c.dwMaxNumActiveCalls = 1;
    c.dwMaxNumOnHoldCalls = 1;
    c.dwAddrCapFlags = LINEADDRCAPFLAGS_DIALED | LINEADDRCAPFLAGS_PARTIALDIAL | LINEADDRCAPFLAGS_FWDNUMRINGS |
                       LINEADDRCAPFLAGS_FWDSTATUSVALID;
    c.dwCallFeatures = kCallFeatures;
    // Any party may be taken out of a conference, and the state given next is the one a removed
    // party's call ends up in: idle.
    c.dwRemoveFromConfCaps = LINEREMOVEFROMCONF_ANY;
    c.dwRemoveFromConfState = LINECALLSTATE_IDLE;
    c.dwTransferModes = LINETRANSFERMODE_TRANSFER | LINETRANSFERMODE_CONFERENCE;
    c.dwParkModes = LINEPARKMODE_DIRECTED | LINEPARKMODE_NONDIRECTED;
    c.dwMaxNumConference = kMaxConferenceParties;
    c.dwMaxNumTransConf = kMaxConferenceParties;
    c.dwMaxNumOnHoldPendingCalls = 1;
    c.dwCallCompletionModes =
        LINECALLCOMPLMODE_CAMPON | LINECALLCOMPLMODE_CALLBACK | LINECALLCOMPLMODE_INTRUDE | LINECALLCOMPLMODE_MESSAGE;
    // The count and entry size describe the table built below. An application finds message i at i
    // times the entry size, so all three must agree.
    c.dwNumCompletionMessages = kNumCompletionMessages;
    c.dwCompletionMsgTextEntrySize = kCompletionMessageEntrySize;
    // The same masks and limits that lineForwardA checks a forwarding list against.
    c.dwForwardModes = kForwardModes;
    c.dwMaxForwardEntries = kMaxForwardEntries;
    c.dwMaxSpecificEntries = kMaxSpecificEntries;
    c.dwMinFwdNumRings = kMinFwdNumRings;
    c.dwMaxFwdNumRings = kMaxFwdNumRings;
    c.dwAddressFeatures = LINEADDRFEATURE_MAKECALL | LINEADDRFEATURE_FORWARD | LINEADDRFEATURE_PICKUP |
                          LINEADDRFEATURE_UNPARK | LINEADDRFEATURE_SETUPCONF;
    c.dwConnectedModes = LINECONNECTEDMODE_ACTIVE;
    c.dwOfferingModes = LINEOFFERINGMODE_ACTIVE;
    c.dwAvailableMediaModes = line->config.mediaModes;
    c.dwMaxCallDataSize = 4096;
    Block b(&c, sizeof c, FixedAddressCaps(dwAPIVersion));
    b.Text(offsetof(LINEADDRESSCAPS, dwAddressSize), offsetof(LINEADDRESSCAPS, dwAddressOffset), line->number);
    std::string classes = DeviceClasses(*line);
    b.Bytes(offsetof(LINEADDRESSCAPS, dwDeviceClassesSize), offsetof(LINEADDRESSCAPS, dwDeviceClassesOffset),
            classes.data(), classes.size());
    // The completion messages, each in an entry of its own fixed size, NUL-padded.
    std::string messages(kNumCompletionMessages * kCompletionMessageEntrySize, '\0');
    // The replaced range is as long as the text written over it, so the buffer keeps its size and
    // later entries do not shift. With 16-byte entries, message 2 starts at byte 32. A text has to
    // be shorter than an entry, or its closing NUL is lost to the next one.
    for (DWORD i = 0; i < kNumCompletionMessages; ++i)
        messages.replace(i * kCompletionMessageEntrySize, std::strlen(kCompletionMessages[i]), kCompletionMessages[i]);
    b.Bytes(offsetof(LINEADDRESSCAPS, dwCompletionMsgTextSize), offsetof(LINEADDRESSCAPS, dwCompletionMsgTextOffset),
            messages.data(), messages.size());
    return b.Emit(lpAddressCaps, LINEERR_STRUCTURETOOSMALL, force);
}

// Reports on the whole line, not just on the handle used: opens, calls and pending completions of
// other applications count too.
LONG lineGetLineDevStatusA(HLINE hLine, LPLINEDEVSTATUS lpLineDevStatus) {
    Txn t;
    auto force = TakeForce("lineGetLineDevStatusA", true);
    if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (!lpLineDevStatus) return LINEERR_INVALPOINTER;
    // Indexing the map would create an empty line for an unknown key, so this relies on an open
    // record naming a line that exists.
    LineDev& line = t.s.lines[open->lineKey];
    LINEDEVSTATUS st{};
    st.dwNumOpens = (DWORD)line.opens.size();
    // The union of the media modes of owner opens. An open that only monitors adds nothing, though
    // it does count in dwNumOpens.
    for (HLINE h : line.opens)
        if (LineOpen* o = FindOpen(h); o && (o->privileges & LINECALLPRIVILEGE_OWNER)) st.dwOpenMediaModes |= o->mediaModes;
    const CallCounts counts = CountLineCalls(line);
    st.dwNumActiveCalls = counts.active;
    st.dwNumOnHoldCalls = counts.onHold;
    st.dwNumOnHoldPendCalls = counts.onHoldPending;
    // One active call at a time: while there is one, no other call can be made.
    st.dwLineFeatures = LineHasActiveCall(line) ? (kLineFeatures & ~LINEFEATURE_MAKECALL) : kLineFeatures;
    st.dwRingMode = 1;
    st.dwSignalLevel = 0xFFFF;
    st.dwBatteryLevel = 0xFFFF;
    st.dwRoamMode = LINEROAMMODE_UNAVAIL;
    st.dwDevStatusFlags = line.devStatusFlags;
    // Completion requests are kept in one map for the service, so those of this line are picked
    // out by its key.
    st.dwNumCallCompletions = static_cast<DWORD>(std::count_if(
        t.s.completions.begin(), t.s.completions.end(), [&](const auto& c) { return c.second.lineKey == line.key; }));
    st.dwAvailableMediaModes = line.config.mediaModes;
    // The call has no version argument, so the layout follows the version given when the line was
    // opened.
    Block b(&st, sizeof st, FixedDevStatus(open->apiVersion));
    return b.Emit(lpLineDevStatus, LINEERR_STRUCTURETOOSMALL, force);
}

LONG lineGetAddressStatusA(HLINE hLine, DWORD dwAddressID, LPLINEADDRESSSTATUS lpAddressStatus) {
    Txn t;
    auto force = TakeForce("lineGetAddressStatusA", true);
    if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (dwAddressID != 0) return LINEERR_INVALADDRESSID;
    if (!lpAddressStatus) return LINEERR_INVALPOINTER;
    LineDev& line = t.s.lines[open->lineKey];
    LINEADDRESSSTATUS st{};
    const CallCounts counts = CountLineCalls(line);
    st.dwNumActiveCalls = counts.active;
    st.dwNumOnHoldCalls = counts.onHold;
    st.dwNumOnHoldPendCalls = counts.onHoldPending;
    // A flag in effect: 1 while the line has a call in any counted state, however many there are,
    // and 0 otherwise.
    st.dwNumInUse = counts.Total() ? 1 : 0;
    st.dwAddressFeatures = LINEADDRFEATURE_FORWARD | (LineHasActiveCall(line) ? 0 : LINEADDRFEATURE_MAKECALL);
    st.dwNumRingsNoAnswer = line.numRingsNoAnswer;
    st.dwForwardNumEntries = (DWORD)line.forwards.size();
    // The forwarding list: the LINEFORWARD entries, then their texts; offsets count from the block's
    // start, and the list is the block's only variable part, placed right after the fixed part.
    std::vector<BYTE> list(line.forwards.size() * sizeof(LINEFORWARD));
    std::vector<BYTE> texts;
    // The offsets below are worked out before the Block places anything, on the assumption that
    // the list begins exactly at the end of the fixed structure.
    const size_t start = sizeof st;
    // Appends one text and records where it will lie. An empty text leaves size and offset zero,
    // and the size includes the NUL. list already has its full length for the entries, so the
    // texts land after them: with two entries of 24 bytes, a first text "1002" gets offset start +
    // 48 and size 5, and the next one starts at start + 53.
    auto place = [&](const std::string& text, DWORD* size, DWORD* offset) {
        if (text.empty()) return;
        *size = (DWORD)text.size() + 1;
        *offset = (DWORD)(start + list.size() + texts.size());
        texts.insert(texts.end(), text.begin(), text.end());
        texts.push_back(0);
    };
    for (size_t i = 0; i < line.forwards.size(); ++i) {
        const ForwardEntry& e = line.forwards[i];
        LINEFORWARD f{};
        f.dwForwardMode = e.mode;
        f.dwDestCountryCode = e.destCountry;
        place(e.caller, &f.dwCallerAddressSize, &f.dwCallerAddressOffset);
        place(e.dest, &f.dwDestAddressSize, &f.dwDestAddressOffset);
        // Copied in only after both place calls, since they fill the size and offset fields of f.
        std::memcpy(list.data() + i * sizeof f, &f, sizeof f);
    }
    // This has to wait until the loop is done, because place takes list.size() as the length of
    // the entries alone.
    list.insert(list.end(), texts.begin(), texts.end());
    // Both sizes are the full structure; this layout does not vary with the API version.
    Block b(&st, sizeof st, sizeof st);
    // The forwarding list must be the first part added. Anything placed before it would move it
    // away from the offsets already written into its entries.
    b.Bytes(offsetof(LINEADDRESSSTATUS, dwForwardSize), offsetof(LINEADDRESSSTATUS, dwForwardOffset), list.data(),
            list.size());
    const std::vector<BYTE>& terminal = line.config.addressTerminalModes;
    const std::vector<BYTE>& specific = line.config.addressDevSpecific;
    // The configured extras go in after the forwarding list, where they cannot shift it. When one
    // is empty, its size and offset stay zero.
    if (!terminal.empty())
        b.Bytes(offsetof(LINEADDRESSSTATUS, dwTerminalModesSize), offsetof(LINEADDRESSSTATUS, dwTerminalModesOffset),
                terminal.data(), terminal.size());
    if (!specific.empty())
        b.Bytes(offsetof(LINEADDRESSSTATUS, dwDevSpecificSize), offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset),
                specific.data(), specific.size());
    return b.Emit(lpAddressStatus, LINEERR_STRUCTURETOOSMALL, force);
}

// Translates a dialable address into an address id. With one address per line, it either matches
// the line's number and gives 0 or is refused.
LONG lineGetAddressIDA(HLINE hLine, LPDWORD lpdwAddressID, DWORD dwAddressMode, LPCSTR lpsAddress, DWORD dwSize) {
    Txn t;
    if (auto force = TakeForce("lineGetAddressIDA")) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (!lpdwAddressID || !lpsAddress) return LINEERR_INVALPOINTER;
    if (dwAddressMode != LINEADDRESSMODE_DIALABLEADDR) return LINEERR_INVALADDRESSMODE;
    // strnlen stops at a NUL or at dwSize, whichever comes first, so the text need not be
    // terminated.
    std::string address(lpsAddress, strnlen(lpsAddress, dwSize));
    // Only the given address is reduced to its dialable digits, so the stored number has to be in
    // that form already.
    if (DialableDigits(address) != t.s.lines[open->lineKey].number) return LINEERR_INVALADDRESS;
    *lpdwAddressID = 0;
    return 0;
}

// ---- Device identifiers ------------------------------------------------------------------------------------

namespace {
// The line at the other end of a call's data path: the far end's line, or, while a call placed to another
// line of this service is still on its way, the line it will ring at (its number's line, or where the
// forwarding that applies now sends it; a modem's port is there from the start of the call). 0 for none
// (an outside party, also one that a forwarding sends the call on to; a call that has ended).
DWORD DataPeerOf(const Call& call) {
    // A known peer call settles the question before state or origin is looked at. The rest is for
    // a call that has no peer yet.
    if (const Call* peer = FindCall(call.peer)) return peer->lineKey;
    if (call.remote || call.state == LINECALLSTATE_IDLE || call.state == LINECALLSTATE_DISCONNECTED) return 0;
    // Only a call placed from here has a dialled number to predict from; an incoming call without
    // a peer has no other end.
    if (call.origin != LINECALLORIGIN_OUTBOUND) return 0;
    LineDev* dialled = LineOfNumber(DialableDigits(call.called.number));
    if (!dialled) return 0;
    // Searched with find, not by index, so that a missing line is not created. Without it, the
    // caller's number kept in the call is used instead.
    auto own = S().lines.find(call.lineKey);
    const LineDev* callerLine = own == S().lines.end() ? nullptr : &own->second;
    // The caller's number is passed because forwarding can depend on who calls, as the
    // caller-specific modes do.
    const ForwardingReach reach =
        FollowForwarding(*dialled, callerLine ? callerLine->number : call.caller.number, callerLine);
    if (!reach.outside.empty()) return 0;  // forwarded to an outside party
    // FollowForwarding has to name a line whenever it gives no outside party. Forwarding that ends
    // at the caller's own line counts as no other end, so a stream does not join a line to itself.
    return reach.line->key != call.lineKey ? reach.line->key : 0;
}

// The stream a call's "comm/datamodem" handle is on, as {the line whose end it takes, the line at the
// other end}; {0, 0} for none. The first handle fixes it: a call placed before it rang anywhere takes
// the stream to the line it was expected to ring at, and keeps it when it is answered elsewhere (no
// answer there, and on to a forwarding destination); the call that answers it takes the other end:
//   caller 1001 -> 1002 (no answer) -> 1003 answers:  caller {1001, 1002}, answering call {1002, 1001}
// Without a handle yet on either side, the stream is the one between the two calls' lines.
std::pair<DWORD, DWORD> DataPathOf(Call& call) {
    // A nonzero dataOther marks a path already fixed. It is returned as stored, even if forwarding
    // has changed since.
    if (call.dataOther) return {call.dataSide, call.dataOther};
    // The other call fixed the path first, so this one takes the mirror image: the two fields swap
    // places because each call names its own end first. Without the swap both handles would be on
    // the same end.
    if (const Call* peer = FindCall(call.peer); peer && peer->dataOther) {
        call.dataSide = peer->dataOther;
        call.dataOther = peer->dataSide;
        return {call.dataSide, call.dataOther};
    }
    const DWORD other = DataPeerOf(call);
    if (!other) return {0, 0};  // nothing at the other end yet: a later handle looks again
    // Storing the pair is what fixes it, which is why the call is taken by non-const reference and
    // why callers must hold the service's lock.
    call.dataSide = call.lineKey;
    call.dataOther = other;
    return {call.dataSide, call.dataOther};
}
}  // namespace

// Works in two steps: under the lock it resolves the handle and copies out whatever the answer
// needs, then after the lock is released it builds the VARSTRING. Data needed in the second step
// must be copied into the locals declared here, not referenced in the service's state.
LONG lineGetIDA(HLINE hLine, DWORD dwAddressID, HCALL hCall, DWORD dwSelect, LPVARSTRING lpDeviceID,
                LPCSTR lpszDeviceClass) {
    // Left unset on purpose: each class branch that does not return sets it, and a new branch has
    // to do so too.
    enum class Answer { Dword, Text, Handle } answer;
    DWORD value = 0;
    std::string text;
    DWORD lineKey = 0;
    DWORD sideKey = 0;  // comm/datamodem of a call: the line whose end of the data path it takes
    DWORD peerKey = 0;  // and the line at the path's other end
    std::optional<Force> force;
    std::function<HANDLE(DWORD)> provider;
    {
        Txn t;
        force = TakeForce("lineGetIDA", true);
        if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
            return force->result;
        LineOpen* open = nullptr;
        // dwSelect decides which handle counts. For a line or address hCall is ignored, and for a
        // call hLine is ignored and the line comes from the call handle's own open.
        if (dwSelect == LINECALLSELECT_LINE || dwSelect == LINECALLSELECT_ADDRESS) {
            open = FindOpen(hLine);
            if (!open) return LINEERR_INVALLINEHANDLE;
            if (dwSelect == LINECALLSELECT_ADDRESS && dwAddressID != 0) return LINEERR_INVALADDRESSID;
        } else if (dwSelect == LINECALLSELECT_CALL) {
            View* view = FindView(hCall);
            if (!view) return LINEERR_INVALCALLHANDLE;
            open = FindOpen(view->open);
            // A call handle whose line open no longer exists is reported as a bad call handle,
            // since that is the one the application passed.
            if (!open) return LINEERR_INVALCALLHANDLE;
        } else {
            return LINEERR_INVALCALLSELECT;
        }
        if (!lpDeviceID || !lpszDeviceClass) return LINEERR_INVALPOINTER;
        LineDev& line = t.s.lines[open->lineKey];
        lineKey = line.key;
        auto app = FindApp(open->app, Kind::Line);
        if (SameText(lpszDeviceClass, "tapi/line")) {
            answer = Answer::Dword;
            // Device ids belong to an application, so the line's key is turned into the id this
            // application knows. All bits set stands for no id when the application is not found.
            value = app ? AppDeviceIdOf(*app, line.key) : 0xFFFFFFFFu;
        } else if (SameText(lpszDeviceClass, "tapi/phone")) {
            // The same condition DeviceClasses uses, so the class is refused exactly when the
            // capabilities leave it out.
            if (!line.config.pairedPhoneId || !t.s.phones.count(line.config.pairedPhoneId))
                return LINEERR_INVALDEVICECLASS;
            answer = Answer::Dword;
            value = CrossDeviceId(Kind::Phone, line.config.pairedPhoneId);
        } else if (SameText(lpszDeviceClass, "wave/in")) {
            answer = Answer::Dword;
            value = line.waveIn;
        } else if (SameText(lpszDeviceClass, "wave/out")) {
            answer = Answer::Dword;
            value = line.waveOut;
        } else if (SameText(lpszDeviceClass, "comm")) {
            answer = Answer::Text;
            text = line.config.commName.empty() ? line.name : line.config.commName;
        } else if (SameText(lpszDeviceClass, "comm/datamodem/portname")) {
            answer = Answer::Text;
            text = line.config.portName.empty() ? "VCOM" + std::to_string(line.key) : line.config.portName;
        } else if (SameText(lpszDeviceClass, "comm/datamodem")) {
            answer = Answer::Handle;
            text = line.config.commName.empty() ? line.name : line.config.commName;
            // Copied while the lock is held, because it is called after the lock is gone.
            provider = t.s.commProvider;
            // Only a call has a data path. For a line or address both keys stay zero, and the
            // handle is then made for the line itself with no other end. DataPathOf may write to
            // the call, so it has to run inside the transaction.
            if (dwSelect == LINECALLSELECT_CALL)
                if (const View* view = FindView(hCall))
                    if (Call* call = FindCall(view->call)) std::tie(sideKey, peerKey) = DataPathOf(*call);
        } else {
            return LINEERR_INVALDEVICECLASS;
        }
    }
    VARSTRING v{};
    std::vector<BYTE> data;
    if (answer == Answer::Dword) {
        v.dwStringFormat = STRINGFORMAT_BINARY;
        data.resize(sizeof(DWORD));
        std::memcpy(data.data(), &value, sizeof value);
    } else if (answer == Answer::Text) {
        v.dwStringFormat = STRINGFORMAT_ASCII;
        data.assign(text.begin(), text.end());
        // The NUL is part of the data, so the reported size is one more than the text's length.
        data.push_back(0);
    } else {
        // The provider is called outside the service's lock; the caller owns the handle it hands out.
        HANDLE h = provider ? provider(lineKey) : vtdata::DataCallHandle(peerKey ? sideKey : lineKey, peerKey);
        v.dwStringFormat = STRINGFORMAT_BINARY;
        // The handle comes first, followed directly by the device name and its NUL. With 8-byte
        // handles and the name "L1", that makes 11 bytes.
        data.resize(sizeof(HANDLE));
        std::memcpy(data.data(), &h, sizeof h);
        data.insert(data.end(), text.begin(), text.end());
        data.push_back(0);
    }
    Block b(&v, sizeof v, sizeof v);
    b.Bytes(offsetof(VARSTRING, dwStringSize), offsetof(VARSTRING, dwStringOffset), data.data(), data.size());
    return b.Emit(lpDeviceID, LINEERR_STRUCTURETOOSMALL, force);
}

// Shows no dialog and only tells whether the line knows the device class.
LONG lineConfigDialogA(DWORD dwDeviceID, HWND, LPCSTR lpszDeviceClass) {
    Txn t;
    if (auto force = TakeForce("lineConfigDialogA")) return force->result;
    // There is no application handle here, so the id is an index into the service's own line
    // order, not into an application's device list.
    if (dwDeviceID >= t.s.lineOrder.size()) return LINEERR_BADDEVICEID;
    LineDev& line = t.s.lines[t.s.lineOrder[dwDeviceID]];
    // No class, or an empty one, asks for the device in general and succeeds.
    if (!lpszDeviceClass || !*lpszDeviceClass) return 0;
    std::string classes = DeviceClasses(line);
    // Walks the NUL-separated names until the empty one at the end. "tapi/line" has nine
    // characters, so the next name starts at position 10, just past its NUL.
    for (size_t pos = 0; pos < classes.size() && classes[pos];) {
        std::string name(classes.c_str() + pos);
        if (SameText(name.c_str(), lpszDeviceClass)) return 0;
        pos += name.size() + 1;
    }
    return LINEERR_INVALDEVICECLASS;
}

// ---- Open and close ----------------------------------------------------------------------------------------

LONG lineOpenA(HLINEAPP hLineApp, DWORD dwDeviceID, LPHLINE lphLine, DWORD dwAPIVersion, DWORD dwExtVersion,
               DWORD_PTR dwCallbackInstance, DWORD dwPrivileges, DWORD dwMediaModes,
               const LINECALLPARAMS* lpCallParams) {
    Txn t;
    if (auto force = TakeForce("lineOpenA")) return force->result;
    auto app = FindApp(hLineApp, Kind::Line);
    if (!app) return LINEERR_INVALAPPHANDLE;
    // The low three bits are the privileges none, monitor and owner. The higher bits are open
    // options, dealt with separately.
    DWORD privileges = dwPrivileges & 0x7u;
    if (dwPrivileges & LINEOPENOPTION_PROXY) return LINEERR_OPERATIONUNAVAIL;
    LineDev* line = nullptr;
    LONG err = LINEERR_BADDEVICEID;
    // LINEMAPPER is not an index and has to be handled before a lookup by id. The first of the
    // application's lines that supports all the requested media modes is taken; a line with voice
    // only is passed over when voice and data are both asked for. Asking for no modes takes the
    // first line available.
    if (dwDeviceID == LINEMAPPER) {
        for (size_t i = 0; i < app->devices.size() && !line; ++i) {
            LineDev* candidate = AppLine(*app, (DWORD)i, &err);
            if (candidate && (candidate->config.mediaModes & dwMediaModes) == dwMediaModes) line = candidate;
        }
        if (!line) return LINEERR_INVALMEDIAMODE;
    } else {
        line = AppLine(*app, dwDeviceID, &err);
        if (!line) return err;
    }
    if (!lphLine) return LINEERR_INVALPOINTER;
    if (!KnownApi(dwAPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
    if (!ExtOk(*line, dwExtVersion)) return LINEERR_INCOMPATIBLEEXTVERSION;
    // Monitor and owner may be combined, but none must stand alone: 6 is accepted, while 5 (none
    // with owner) and 0 are refused.
    if (privileges == 0 || ((privileges & LINECALLPRIVILEGE_NONE) && privileges != LINECALLPRIVILEGE_NONE))
        return LINEERR_INVALPRIVSELECT;
    // An owner must name at least one media mode, and all of them must be supported and not
    // currently refused by the line or the service. Other opens skip this check.
    if (privileges & LINECALLPRIVILEGE_OWNER) {
        if (dwMediaModes == 0 || (dwMediaModes & ~line->config.mediaModes) ||
            (dwMediaModes & (line->refusedMediaModes | t.s.refusedMediaModes)))
            return LINEERR_INVALMEDIAMODE;
    }
    (void)lpCallParams;  // the single-address option and its parameters need nothing here: one address
    // Built only after the last check, so a refused open leaves no handle or record behind.
    LineOpen open;
    open.handle = NewHandle();
    open.app = hLineApp;
    open.lineKey = line->key;
    open.instance = dwCallbackInstance;
    open.privileges = privileges;
    // Modes given without owner privilege are dropped, not refused.
    open.mediaModes = (privileges & LINECALLPRIVILEGE_OWNER) ? dwMediaModes : 0;
    open.apiVersion = dwAPIVersion;
    open.extVersion = dwExtVersion;
    // The open is held in two places: this map, which handles are looked up in, and the line's
    // list, which the device status walks and counts. Both entries have to be added and removed
    // together.
    t.s.lineOpens[open.handle] = open;
    line->opens.push_back(open.handle);
    *lphLine = open.handle;
    return 0;
}

// Completes at once and returns zero, not a request id, so no reply follows. CloseOpen does the
// work, and the record of this handle must not be used after it.
LONG lineClose(HLINE hLine) {
    Txn t;
    if (auto force = TakeForce("lineClose")) return force->result;
    if (!FindOpen(hLine)) return LINEERR_INVALLINEHANDLE;
    CloseOpen(hLine, false);
    return 0;
}

LONG lineSetStatusMessages(HLINE hLine, DWORD dwLineStates, DWORD dwAddressStates) {
    Txn t;
    if (auto force = TakeForce("lineSetStatusMessages")) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    // Both masks are checked before either is stored, so a bad address mask leaves the earlier
    // line mask in force too. The new masks replace the old ones; bits are not added up.
    if (dwLineStates & ~kAllLineStates) return LINEERR_INVALLINESTATE;
    if (dwAddressStates & ~kAllAddressStates) return LINEERR_INVALADDRESSSTATE;
    open->lineStates = dwLineStates;
    open->addressStates = dwAddressStates;
    return 0;
}

LONG lineGetStatusMessages(HLINE hLine, LPDWORD lpdwLineStates, LPDWORD lpdwAddressStates) {
    Txn t;
    if (auto force = TakeForce("lineGetStatusMessages")) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (!lpdwLineStates || !lpdwAddressStates) return LINEERR_INVALPOINTER;
    *lpdwLineStates = open->lineStates;
    *lpdwAddressStates = open->addressStates;
    return 0;
}

// Sets or clears status flags and announces the ones that really changed. fStatus applies to all
// the selected flags together, so setting one and clearing another takes two requests.
LONG lineSetLineDevStatus(HLINE hLine, DWORD dwStatusToChange, DWORD fStatus) {
    Txn t;
    auto force = TakeForce("lineSetLineDevStatus");
    // A forced result of this type is returned at once, even for a bad handle. The other kind
    // fails later, in the reply, so it waits until the handle has given an application to reply
    // to.
    if (force && force->type == Force::Type::Result) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    // The forced reply is sent before the flags are checked, and nothing on the line changes.
    if (force) return Reply(open->app, open->instance, force->result);
    if (dwStatusToChange == 0 || (dwStatusToChange & ~kSettableDevStatus)) return LINEERR_INVALPARAM;
    LineDev& line = t.s.lines[open->lineKey];
    // Queued before the loop, so the application sees the reply ahead of the status messages it
    // causes.
    LONG id = Reply(open->app, open->instance);
    // Ties a status flag to the line state announced when it turns on and when it turns off.
    // Locking has one state for both, so the application must read the flags to learn which it
    // was.
    struct Bit {
        DWORD flag, on, off;
    };
    const Bit bits[] = {
        {LINEDEVSTATUSFLAGS_CONNECTED, LINEDEVSTATE_CONNECTED, LINEDEVSTATE_DISCONNECTED},
        {LINEDEVSTATUSFLAGS_MSGWAIT, LINEDEVSTATE_MSGWAITON, LINEDEVSTATE_MSGWAITOFF},
        {LINEDEVSTATUSFLAGS_INSERVICE, LINEDEVSTATE_INSERVICE, LINEDEVSTATE_OUTOFSERVICE},
        {LINEDEVSTATUSFLAGS_LOCKED, LINEDEVSTATE_LOCK, LINEDEVSTATE_LOCK},
    };
    for (const Bit& bit : bits) {
        if (!(dwStatusToChange & bit.flag)) continue;
        bool on = fStatus != 0;
        bool was = (line.devStatusFlags & bit.flag) != 0;
        // A flag already as asked is skipped without a message. If connected is already set and
        // both connected and message-waiting are switched on, only LINEDEVSTATE_MSGWAITON is
        // announced.
        if (on == was) continue;
        // Updated before the announcement, so the status already holds the new value when
        // LineDevState runs.
        line.devStatusFlags = on ? (line.devStatusFlags | bit.flag) : (line.devStatusFlags & ~bit.flag);
        LineDevState(line, on ? bit.on : bit.off, 0, 0);
        // The messages that lit the message-waiting status have been taken.
        if (bit.flag == LINEDEVSTATUSFLAGS_MSGWAIT && !on)
            t.s.messages.erase(std::remove_if(t.s.messages.begin(), t.s.messages.end(),
                                              [&](const vtapi::CompletionMessage& m) { return m.to == line.number; }),
                               t.s.messages.end());
    }
    return id;
}

// The service echoes a device-specific request: the bytes stay as given, and the line (or the call) gets
// LINE_DEVSPECIFIC with the size in param1 and the first four bytes (zero-padded) in param2. A request
// without bytes is only answered.
LONG lineDevSpecific(HLINE hLine, DWORD dwAddressID, HCALL hCall, LPVOID lpParams, DWORD dwSize) {
    Txn t;
    auto force = TakeForce("lineDevSpecific");
    if (force && force->type == Force::Type::Result) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (dwAddressID != 0) return LINEERR_INVALADDRESSID;
    if (hCall) {
        View* view = FindView(hCall);
        // The call handle must have been obtained through this very line handle. One from another
        // open of the same line is refused.
        if (!view || view->open != hLine) return LINEERR_INVALCALLHANDLE;
    }
    if (dwSize && !lpParams) return LINEERR_INVALPOINTER;
    LONG id = Reply(open->app, open->instance, force ? force->result : 0);
    // A forced reply stands for a request that was not carried out, so no echo follows it.
    if (!force && dwSize) {
        DWORD head = 0;
        // At most four bytes are copied, and the rest of head stays zero. Two bytes 0x34 0x12
        // arrive as 0x1234 on a little-endian machine.
        std::memcpy(&head, lpParams, std::min<DWORD>(dwSize, sizeof head));
        Msg msg;
        msg.hDevice = hCall ? hCall : hLine;
        msg.message = LINE_DEVSPECIFIC;
        msg.instance = open->instance;
        msg.p1 = dwSize;
        msg.p2 = head;
        // Goes only to the requesting application, and after the reply queued above.
        QueueTo(open->app, msg);
    }
    return id;
}

// Checks the line handle and then reports success. The feature and its parameters are ignored.
LONG lineDevSpecificFeature(HLINE hLine, DWORD, LPVOID, DWORD) {
    Txn t;
    auto force = TakeForce("lineDevSpecificFeature");
    if (force && force->type == Force::Type::Result) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    return Reply(open->app, open->instance, force ? force->result : 0);
}

LONG lineGetAgentStatusA(HLINE hLine, DWORD, LPLINEAGENTSTATUS) {
    return UnavailableOnLine("lineGetAgentStatusA", hLine);
}

// Replaces the line's whole forwarding list. The list is read and checked completely into a local
// copy first, so a refused request leaves the old forwarding in place. A null list or one without
// entries cancels forwarding.
LONG lineForwardA(HLINE hLine, DWORD bAllAddresses, DWORD dwAddressID, const LINEFORWARDLIST* lpForwardList,
                  DWORD dwNumRingsNoAnswer, LPHCALL lphConsultCall, const LINECALLPARAMS*) {
    Txn t;
    auto force = TakeForce("lineForwardA");
    if (force && force->type == Force::Type::Result) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (!bAllAddresses && dwAddressID != 0) return LINEERR_INVALADDRESSID;
    if (force) return Reply(open->app, open->instance, force->result);
    std::vector<ForwardEntry> entries;
    if (lpForwardList) {
        const DWORD total = lpForwardList->dwTotalSize, n = lpForwardList->dwNumEntries;
        // The 8 bytes are the two leading DWORDs, total size and entry count; two entries of 24
        // bytes need 56. The count is checked against its limit before it is multiplied, which
        // keeps the product small.
        if (total < 8 || n > kMaxForwardEntries || total < 8 + n * sizeof(LINEFORWARD)) return LINEERR_INVALPARAM;
        const BYTE* base = reinterpret_cast<const BYTE*>(lpForwardList);
        // Reads one text out of the list. Size zero means absent and leaves the output empty.
        // Testing the offset first keeps total - offset from wrapping, and comparing the size with
        // that difference avoids a sum that could overflow: with total 100 and offset 90, size 20
        // fails because only 10 bytes remain.
        auto text = [&](DWORD size, DWORD offset, std::string* out) {
            if (size == 0) return true;
            if (offset > total || size > total - offset) return false;
            const char* p = reinterpret_cast<const char*>(base + offset);
            out->assign(p, strnlen(p, size));
            return true;
        };
        for (DWORD i = 0; i < n; ++i) {
            LINEFORWARD f;
            // Copied out because the caller's buffer need not be aligned for a LINEFORWARD.
            std::memcpy(&f, base + 8 + i * sizeof(LINEFORWARD), sizeof f);
            ForwardEntry e;
            e.mode = f.dwForwardMode;
            e.destCountry = f.dwDestCountryCode;
            // Exactly one known mode is allowed. The first test catches several bits, as 6 & 5
            // leaves 4. Zero gets past it and fails the second, as does a single bit outside
            // kForwardModes.
            if ((e.mode & (e.mode - 1)) || !(e.mode & kForwardModes)) return LINEERR_INVALPARAM;
            if (!text(f.dwCallerAddressSize, f.dwCallerAddressOffset, &e.caller) ||
                !text(f.dwDestAddressSize, f.dwDestAddressOffset, &e.dest))
                return LINEERR_INVALPARAM;
            // A destination without dialable digits gets its own error code. The text is kept as
            // given; the digits are only tested here.
            if (DialableDigits(e.dest).empty()) return LINEERR_INVALADDRESS;
            // A forwarding for one caller names the caller.
            if ((e.mode & kForwardSpecificModes) && DialableDigits(e.caller).empty()) return LINEERR_INVALPARAM;
            entries.push_back(std::move(e));
        }
        // Caller-specific entries have a lower limit within the overall one: five of them are
        // refused although eight entries are allowed in total.
        const auto specific = std::count_if(entries.begin(), entries.end(),
                                            [](const ForwardEntry& e) { return (e.mode & kForwardSpecificModes) != 0; });
        if (specific > static_cast<long>(kMaxSpecificEntries)) return LINEERR_INVALPARAM;
    }
    LineDev& line = t.s.lines[open->lineKey];
    // Forwarding that would bring a call back to this line (directly or through other lines' forwarding)
    // is refused.
    if (ForwardingLoops(line, entries)) return LINEERR_INVALPARAM;
    // Cleared first, so the application reads 0 when no consultation call is made.
    if (lphConsultCall) *lphConsultCall = 0;
    // A line that consults on forwarding places a call to the first entry's destination, which the
    // application owns and may talk on or drop; the forwarding holds at once. Its first state comes before
    // the reply, so the application knows the call when the reply hands it over. A line busy with a call,
    // or a forwarding that is cancelled, has no consultation call.
    if (line.forwardConsultation && lphConsultCall && !entries.empty() && !LineHasActiveCall(line))
        if (auto app = FindApp(open->app, Kind::Line)) {
            DWORD callId = 0;
            const HCALL h = CreateOutgoingCall(*open, line, *app, LINEBEARERMODE_VOICE,
                                               LINEMEDIAMODE_INTERACTIVEVOICE, {}, {}, &callId);
            // If the call cannot be created, the request still goes on: the forwarding takes
            // effect and the consultation handle stays 0.
            if (h) {
                *lphConsultCall = h;
                StartOutgoing(t.s.calls[callId], entries.front().dest);
            }
        }
    LONG id = Reply(open->app, open->instance);
    // Moved only now, because the consultation call above still reads the first entry. From here
    // on line.forwards is the list to look at; with an empty one the ring count is reset to 0,
    // otherwise 0 rings becomes 1 and 25 becomes 10.
    line.forwards = std::move(entries);
    // A number of rings outside the address's range is taken as the nearest one within it.
    line.numRingsNoAnswer =
        line.forwards.empty() ? 0 : std::clamp<DWORD>(dwNumRingsNoAnswer, kMinFwdNumRings, kMaxFwdNumRings);
    // Announced last, once the list and ring count are stored and the reply is queued, so a status
    // query made in response finds the new forwarding.
    AddressState(line, LINEADDRESSSTATE_FORWARD);
    return id;
}
