// Phone devices of the virtual telephony service: versions, capabilities, status, open and close, hook
// switches, volumes, gains, display, lamps, ring and device identifiers.
#include <algorithm>
#include <cctype>

#include "platform/telephony/vt_service.h"

using namespace vt;

namespace {

constexpr char kProviderInfo[] = "Vesmor Virtual Telephony Service";
constexpr char kPhoneInfo[] = "Vesmor virtual telephone set";
constexpr DWORD kNumButtons = 15;  // 0-9, 10 '*', 11 '#', then the feature buttons Hold, Transfer, Drop
constexpr DWORD kAllPhoneStates = 0x00FFFFFFu;
constexpr DWORD kAllButtonModes = 0x3Fu;
constexpr DWORD kAllButtonStates = 0xFu;
constexpr DWORD kFeatureLampModes = PHONELAMPMODE_OFF | PHONELAMPMODE_STEADY | PHONELAMPMODE_WINK | PHONELAMPMODE_FLASH;

int DevIndex(DWORD dev) {
    switch (dev) {
    case PHONEHOOKSWITCHDEV_HANDSET:
        return 0;
    case PHONEHOOKSWITCHDEV_SPEAKER:
        return 1;
    case PHONEHOOKSWITCHDEV_HEADSET:
        return 2;
    default:
        return -1;
    }
}

DWORD HookModes(DWORD dev) {
    return dev == PHONEHOOKSWITCHDEV_SPEAKER
               ? PHONEHOOKSWITCHMODE_ONHOOK | PHONEHOOKSWITCHMODE_SPEAKER | PHONEHOOKSWITCHMODE_MICSPEAKER
               : PHONEHOOKSWITCHMODE_ONHOOK | PHONEHOOKSWITCHMODE_MICSPEAKER;
}

DWORD HookState(DWORD dev) {
    return dev == PHONEHOOKSWITCHDEV_HANDSET   ? PHONESTATE_HANDSETHOOKSWITCH
           : dev == PHONEHOOKSWITCHDEV_SPEAKER ? PHONESTATE_SPEAKERHOOKSWITCH
                                               : PHONESTATE_HEADSETHOOKSWITCH;
}
DWORD VolumeState(DWORD dev) {
    return dev == PHONEHOOKSWITCHDEV_HANDSET   ? PHONESTATE_HANDSETVOLUME
           : dev == PHONEHOOKSWITCHDEV_SPEAKER ? PHONESTATE_SPEAKERVOLUME
                                               : PHONESTATE_HEADSETVOLUME;
}
DWORD GainState(DWORD dev) {
    return dev == PHONEHOOKSWITCHDEV_HANDSET   ? PHONESTATE_HANDSETGAIN
           : dev == PHONEHOOKSWITCHDEV_SPEAKER ? PHONESTATE_SPEAKERGAIN
                                               : PHONESTATE_HEADSETGAIN;
}

DWORD ButtonMode(DWORD id) { return id < 12 ? PHONEBUTTONMODE_KEYPAD : PHONEBUTTONMODE_FEATURE; }
DWORD ButtonFunction(DWORD id) {
    static const DWORD features[] = {PHONEBUTTONFUNCTION_HOLD, PHONEBUTTONFUNCTION_TRANSFER, PHONEBUTTONFUNCTION_DROP};
    return id < 12 ? PHONEBUTTONFUNCTION_UNKNOWN : features[id - 12];
}
DWORD LampModes(DWORD id) { return id < 12 ? PHONELAMPMODE_DUMMY : kFeatureLampModes; }

DWORD PhoneStates(const PhoneDev& p) {
    DWORD states = PHONESTATE_OTHER | PHONESTATE_OWNER | PHONESTATE_MONITORS | PHONESTATE_DISPLAY |
                   PHONESTATE_LAMP | PHONESTATE_RINGMODE | PHONESTATE_RINGVOLUME | PHONESTATE_REINIT |
                   PHONESTATE_CAPSCHANGE | PHONESTATE_REMOVED;
    for (DWORD dev : {PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHDEV_SPEAKER, PHONEHOOKSWITCHDEV_HEADSET}) {
        if (p.config.hookSwitchDevs & dev) states |= HookState(dev);
        if (p.config.volumeFlags & dev) states |= VolumeState(dev);
        if (p.config.gainFlags & dev) states |= GainState(dev);
    }
    return states;
}

DWORD PhoneFeatures(const PhoneDev& p) {
    DWORD f = PHONEFEATURE_GETDISPLAY | PHONEFEATURE_SETDISPLAY | PHONEFEATURE_GETLAMP | PHONEFEATURE_SETLAMP |
              PHONEFEATURE_GETRING | PHONEFEATURE_SETRING;
    const DWORD devs = p.config.hookSwitchDevs;
    if (devs & PHONEHOOKSWITCHDEV_HANDSET) f |= PHONEFEATURE_GETHOOKSWITCHHANDSET | PHONEFEATURE_SETHOOKSWITCHHANDSET;
    if (devs & PHONEHOOKSWITCHDEV_SPEAKER) f |= PHONEFEATURE_GETHOOKSWITCHSPEAKER | PHONEFEATURE_SETHOOKSWITCHSPEAKER;
    if (devs & PHONEHOOKSWITCHDEV_HEADSET) f |= PHONEFEATURE_GETHOOKSWITCHHEADSET | PHONEFEATURE_SETHOOKSWITCHHEADSET;
    const DWORD vol = p.config.volumeFlags, gain = p.config.gainFlags;
    if (vol & PHONEHOOKSWITCHDEV_HANDSET) f |= PHONEFEATURE_GETVOLUMEHANDSET | PHONEFEATURE_SETVOLUMEHANDSET;
    if (vol & PHONEHOOKSWITCHDEV_SPEAKER) f |= PHONEFEATURE_GETVOLUMESPEAKER | PHONEFEATURE_SETVOLUMESPEAKER;
    if (vol & PHONEHOOKSWITCHDEV_HEADSET) f |= PHONEFEATURE_GETVOLUMEHEADSET | PHONEFEATURE_SETVOLUMEHEADSET;
    if (gain & PHONEHOOKSWITCHDEV_HANDSET) f |= PHONEFEATURE_GETGAINHANDSET | PHONEFEATURE_SETGAINHANDSET;
    if (gain & PHONEHOOKSWITCHDEV_SPEAKER) f |= PHONEFEATURE_GETGAINSPEAKER | PHONEFEATURE_SETGAINSPEAKER;
    if (gain & PHONEHOOKSWITCHDEV_HEADSET) f |= PHONEFEATURE_GETGAINHEADSET | PHONEFEATURE_SETGAINHEADSET;
    return f;
}

bool PhoneExtOk(const PhoneDev& phone, DWORD ext) {
    return ext == 0 || (phone.config.extHighVersion != 0 && ext >= phone.config.extLowVersion &&
                        ext <= phone.config.extHighVersion);
}

bool SameText(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
    return *a == *b;
}

struct PhoneRef {
    PhoneOpen* open = nullptr;
    PhoneDev* phone = nullptr;
};

LONG ResolvePhone(HPHONE h, PhoneRef* ref) {
    ref->open = FindPhoneOpen(h);
    if (!ref->open) return PHONEERR_INVALPHONEHANDLE;
    auto it = S().phones.find(ref->open->phoneKey);
    if (it == S().phones.end()) return PHONEERR_INVALPHONEHANDLE;
    ref->phone = &it->second;
    return 0;
}

LONG PhoneReply(const PhoneRef& ref, LONG result = 0) {
    DWORD id = NewRequestId();
    QueueReply(ref.open->app, true, ref.open->instance, id, result);
    return (LONG)id;
}

// Start of an asynchronous phone request that needs the owner privilege. Answers non-zero when *out holds
// the function's result already.
int BeginOwnerRequest(const char* function, HPHONE h, PhoneRef* ref, LONG* out) {
    auto force = TakeForce(function);
    if (force && force->type == Force::Type::Result) return *out = force->result, 1;
    if (LONG e = ResolvePhone(h, ref)) return *out = e, 1;
    if (ref->open->privilege != PHONEPRIVILEGE_OWNER) return *out = PHONEERR_NOTOWNER, 1;
    if (force) return *out = PhoneReply(*ref, force->result), 1;
    return 0;
}

void OwnersChanged(PhoneDev& phone, DWORD state) { PhoneState(phone, state, 0); }

bool AnyOffHook(const PhoneDev& phone) {
    for (DWORD m : phone.hookMode)
        if (m != PHONEHOOKSWITCHMODE_ONHOOK) return true;
    return false;
}

// A phone of the same device as a line works that line's calls: off hook answers, on hook hangs up.
void ApplyHookSwitch(PhoneDev& phone, DWORD devs, DWORD mode) {
    const bool wasOffHook = AnyOffHook(phone);
    const DWORD pairedLine = phone.config.pairedLineId;
    for (DWORD dev : {PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHDEV_SPEAKER, PHONEHOOKSWITCHDEV_HEADSET}) {
        if (!(devs & dev)) continue;
        int i = DevIndex(dev);
        if (i < 0 || phone.hookMode[i] == mode) continue;
        phone.hookMode[i] = mode;
        PhoneState(phone, HookState(dev), mode);
    }
    const bool offHook = AnyOffHook(phone);
    if (pairedLine && offHook != wasOffHook) {
        if (offHook)
            PairedPhoneOffHook(pairedLine);
        else
            PairedPhoneOnHook(pairedLine);
    }
}

}  // namespace

namespace vt {

void PhoneState(PhoneDev& phone, DWORD state, DWORD_PTR details) {
    for (HPHONE h : phone.opens) {
        PhoneOpen* open = FindPhoneOpen(h);
        if (!open || !(open->phoneStates & state)) continue;
        Msg msg;
        msg.hDevice = h;
        msg.message = PHONE_STATE;
        msg.instance = open->instance;
        msg.p1 = state;
        msg.p2 = details;
        QueueTo(open->app, msg);
    }
}

void ClosePhoneOpen(HPHONE h, bool sendClose) {
    PhoneOpen* open = FindPhoneOpen(h);
    if (!open) return;
    if (sendClose) {
        Msg msg;
        msg.hDevice = h;
        msg.message = PHONE_CLOSE;
        msg.instance = open->instance;
        QueueTo(open->app, msg);
    }
    DWORD privilege = open->privilege;
    auto phone = S().phones.find(open->phoneKey);
    S().phoneOpens.erase(h);
    if (phone != S().phones.end()) {
        auto& opens = phone->second.opens;
        opens.erase(std::remove(opens.begin(), opens.end(), h), opens.end());
        OwnersChanged(phone->second, privilege == PHONEPRIVILEGE_OWNER ? PHONESTATE_OWNER : PHONESTATE_MONITORS);
    }
}

void PressButton(PhoneDev& phone, DWORD id, DWORD state) {
    DWORD mode = ButtonMode(id);
    for (HPHONE h : phone.opens) {
        PhoneOpen* open = FindPhoneOpen(h);
        if (!open || !(open->buttonModes & mode) || !(open->buttonStates & state)) continue;
        Msg msg;
        msg.hDevice = h;
        msg.message = PHONE_BUTTON;
        msg.instance = open->instance;
        msg.p1 = id;
        msg.p2 = mode;
        msg.p3 = state;
        QueueTo(open->app, msg);
    }
}

void UserHookSwitch(PhoneDev& phone, DWORD devs, DWORD mode) { ApplyHookSwitch(phone, devs, mode); }

void PairedPhoneOffHook(DWORD lineKey) {
    auto line = S().lines.find(lineKey);
    if (line == S().lines.end()) return;
    for (DWORD id : line->second.calls) {
        Call* call = FindCall(id);
        if (call && (call->state == LINECALLSTATE_OFFERING || call->state == LINECALLSTATE_ACCEPTED)) {
            ConnectCall(*call);
            return;
        }
    }
}

void PairedPhoneOnHook(DWORD lineKey) {
    auto line = S().lines.find(lineKey);
    if (line == S().lines.end()) return;
    const std::vector<DWORD> calls = line->second.calls;  // dropping may free calls
    for (DWORD id : calls) {
        Call* call = FindCall(id);
        if (!call || call->state == 0 || call->state == LINECALLSTATE_IDLE || call->state == LINECALLSTATE_ONHOLD ||
            call->state == LINECALLSTATE_OFFERING || call->state == LINECALLSTATE_ACCEPTED)
            continue;
        DropCall(*call);
        if (Call* left = FindCall(id); left && left->views.empty()) MaybeFreeCall(id);
    }
}

}  // namespace vt

// ---- Versions, capabilities, status ------------------------------------------------------------------------

LONG phoneNegotiateAPIVersion(HPHONEAPP hPhoneApp, DWORD dwDeviceID, DWORD dwAPILowVersion,
                              DWORD dwAPIHighVersion, LPDWORD lpdwAPIVersion, LPPHONEEXTENSIONID lpExtensionID) {
    Txn t;
    if (auto force = TakeForce("phoneNegotiateAPIVersion")) return force->result;
    auto app = FindApp(hPhoneApp, Kind::Phone);
    if (!app) return PHONEERR_INVALAPPHANDLE;
    LONG err;
    PhoneDev* phone = AppPhone(*app, dwDeviceID, &err);
    if (!phone) return err;
    if (!lpdwAPIVersion || !lpExtensionID) return PHONEERR_INVALPOINTER;
    if (dwAPILowVersion > dwAPIHighVersion || dwAPIHighVersion < kLowestApi || dwAPILowVersion > kHighestApi)
        return PHONEERR_INCOMPATIBLEAPIVERSION;
    *lpdwAPIVersion = std::min(dwAPIHighVersion, kHighestApi);
    *lpExtensionID = phone->config.extensionId;
    return 0;
}

LONG phoneNegotiateExtVersion(HPHONEAPP hPhoneApp, DWORD dwDeviceID, DWORD dwAPIVersion, DWORD dwExtLowVersion,
                              DWORD dwExtHighVersion, LPDWORD lpdwExtVersion) {
    Txn t;
    if (auto force = TakeForce("phoneNegotiateExtVersion")) return force->result;
    auto app = FindApp(hPhoneApp, Kind::Phone);
    if (!app) return PHONEERR_INVALAPPHANDLE;
    LONG err;
    PhoneDev* phone = AppPhone(*app, dwDeviceID, &err);
    if (!phone) return err;
    if (!lpdwExtVersion) return PHONEERR_INVALPOINTER;
    if (!KnownApi(dwAPIVersion)) return PHONEERR_INCOMPATIBLEAPIVERSION;
    const auto& cfg = phone->config;
    // The highest version both ranges hold; a phone without an extension has none.
    const DWORD version = std::min(dwExtHighVersion, cfg.extHighVersion);
    if (cfg.extHighVersion == 0 || dwExtLowVersion > dwExtHighVersion || version < dwExtLowVersion ||
        version < cfg.extLowVersion)
        return PHONEERR_INCOMPATIBLEEXTVERSION;
    *lpdwExtVersion = version;
    return 0;
}

LONG phoneGetDevCapsA(HPHONEAPP hPhoneApp, DWORD dwDeviceID, DWORD dwAPIVersion, DWORD dwExtVersion,
                      LPPHONECAPS lpPhoneCaps) {
    Txn t;
    auto force = TakeForce("phoneGetDevCapsA", true);
    if (force && force->result != PHONEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    auto app = FindApp(hPhoneApp, Kind::Phone);
    if (!app) return PHONEERR_INVALAPPHANDLE;
    LONG err;
    PhoneDev* phone = AppPhone(*app, dwDeviceID, &err);
    if (!phone) return err;
    if (!lpPhoneCaps) return PHONEERR_INVALPOINTER;
    if (!KnownApi(dwAPIVersion)) return PHONEERR_INCOMPATIBLEAPIVERSION;
    if (!PhoneExtOk(*phone, dwExtVersion)) return PHONEERR_INCOMPATIBLEEXTVERSION;
    const auto& cfg = phone->config;
    PHONECAPS c{};
    c.dwPermanentPhoneID = phone->key;
    c.dwStringFormat = STRINGFORMAT_ASCII;
    c.dwPhoneStates = PhoneStates(*phone);
    c.dwHookSwitchDevs = cfg.hookSwitchDevs;
    if (cfg.hookSwitchDevs & PHONEHOOKSWITCHDEV_HANDSET) c.dwHandsetHookSwitchModes = HookModes(PHONEHOOKSWITCHDEV_HANDSET);
    if (cfg.hookSwitchDevs & PHONEHOOKSWITCHDEV_SPEAKER) c.dwSpeakerHookSwitchModes = HookModes(PHONEHOOKSWITCHDEV_SPEAKER);
    if (cfg.hookSwitchDevs & PHONEHOOKSWITCHDEV_HEADSET) c.dwHeadsetHookSwitchModes = HookModes(PHONEHOOKSWITCHDEV_HEADSET);
    c.dwVolumeFlags = cfg.volumeFlags & cfg.hookSwitchDevs;
    c.dwGainFlags = cfg.gainFlags & cfg.hookSwitchDevs;
    c.dwDisplayNumRows = cfg.displayRows;
    c.dwDisplayNumColumns = cfg.displayColumns;
    c.dwNumRingModes = cfg.numRingModes;
    c.dwNumButtonLamps = kNumButtons;
    c.dwPhoneFeatures = PhoneFeatures(*phone);
    c.dwSettableHandsetHookSwitchModes = c.dwHandsetHookSwitchModes;
    c.dwSettableSpeakerHookSwitchModes = c.dwSpeakerHookSwitchModes;
    c.dwSettableHeadsetHookSwitchModes = c.dwHeadsetHookSwitchModes;
    c.dwMonitoredHandsetHookSwitchModes = c.dwHandsetHookSwitchModes;
    c.dwMonitoredSpeakerHookSwitchModes = c.dwSpeakerHookSwitchModes;
    c.dwMonitoredHeadsetHookSwitchModes = c.dwHeadsetHookSwitchModes;
    c.PermanentPhoneGuid =
        GUID{0x5C1E0A78, 0x3B9D, 0x4E0F, {0x8A, 0x41, 0x6D, 0x0E, 0x00, 0x00, (BYTE)(phone->key >> 8), (BYTE)phone->key}};
    std::vector<DWORD> modes, functions, lamps;
    for (DWORD id = 0; id < kNumButtons; ++id) {
        modes.push_back(ButtonMode(id));
        functions.push_back(ButtonFunction(id));
        lamps.push_back(LampModes(id));
    }
    std::string classes = std::string("tapi/phone") + '\0';
    if (cfg.pairedLineId && t.s.lines.count(cfg.pairedLineId)) classes += std::string("tapi/line") + '\0';
    classes += '\0';
    Block b(&c, sizeof c, FixedPhoneCaps(dwAPIVersion));
    b.Text(offsetof(PHONECAPS, dwProviderInfoSize), offsetof(PHONECAPS, dwProviderInfoOffset), kProviderInfo);
    b.Text(offsetof(PHONECAPS, dwPhoneInfoSize), offsetof(PHONECAPS, dwPhoneInfoOffset), kPhoneInfo);
    b.Text(offsetof(PHONECAPS, dwPhoneNameSize), offsetof(PHONECAPS, dwPhoneNameOffset), phone->name);
    b.Bytes(offsetof(PHONECAPS, dwButtonModesSize), offsetof(PHONECAPS, dwButtonModesOffset), modes.data(),
            modes.size() * sizeof(DWORD));
    b.Bytes(offsetof(PHONECAPS, dwButtonFunctionsSize), offsetof(PHONECAPS, dwButtonFunctionsOffset),
            functions.data(), functions.size() * sizeof(DWORD));
    b.Bytes(offsetof(PHONECAPS, dwLampModesSize), offsetof(PHONECAPS, dwLampModesOffset), lamps.data(),
            lamps.size() * sizeof(DWORD));
    b.Bytes(offsetof(PHONECAPS, dwDeviceClassesSize), offsetof(PHONECAPS, dwDeviceClassesOffset), classes.data(),
            classes.size());
    return b.Emit(lpPhoneCaps, PHONEERR_STRUCTURETOOSMALL, force);
}

LONG phoneGetStatusA(HPHONE hPhone, LPPHONESTATUS lpPhoneStatus) {
    Txn t;
    auto force = TakeForce("phoneGetStatusA", true);
    if (force && force->result != PHONEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    if (!lpPhoneStatus) return PHONEERR_INVALPOINTER;
    const PhoneDev& p = *ref.phone;
    PHONESTATUS st{};
    st.dwStatusFlags = PHONESTATUSFLAGS_CONNECTED;
    std::string owner;
    for (HPHONE h : p.opens) {
        PhoneOpen* o = FindPhoneOpen(h);
        if (!o) continue;
        if (o->privilege == PHONEPRIVILEGE_OWNER) {
            ++st.dwNumOwners;
            if (auto app = FindApp(o->app, Kind::Phone)) owner = app->name;
        } else {
            ++st.dwNumMonitors;
        }
    }
    st.dwRingMode = p.ringMode;
    st.dwRingVolume = p.ringVolume;
    const DWORD devs = p.config.hookSwitchDevs;
    if (devs & PHONEHOOKSWITCHDEV_HANDSET) {
        st.dwHandsetHookSwitchMode = p.hookMode[0];
        st.dwHandsetVolume = p.volume[0];
        st.dwHandsetGain = p.gain[0];
    }
    if (devs & PHONEHOOKSWITCHDEV_SPEAKER) {
        st.dwSpeakerHookSwitchMode = p.hookMode[1];
        st.dwSpeakerVolume = p.volume[1];
        st.dwSpeakerGain = p.gain[1];
    }
    if (devs & PHONEHOOKSWITCHDEV_HEADSET) {
        st.dwHeadsetHookSwitchMode = p.hookMode[2];
        st.dwHeadsetVolume = p.volume[2];
        st.dwHeadsetGain = p.gain[2];
    }
    st.dwPhoneFeatures = PhoneFeatures(p);
    Block b(&st, sizeof st, FixedPhoneStatus(ref.open->apiVersion));
    b.Bytes(offsetof(PHONESTATUS, dwDisplaySize), offsetof(PHONESTATUS, dwDisplayOffset), p.display.data(),
            p.display.size());
    b.Bytes(offsetof(PHONESTATUS, dwLampModesSize), offsetof(PHONESTATUS, dwLampModesOffset), p.lampModes.data(),
            p.lampModes.size() * sizeof(DWORD));
    b.Text(offsetof(PHONESTATUS, dwOwnerNameSize), offsetof(PHONESTATUS, dwOwnerNameOffset), owner);
    return b.Emit(lpPhoneStatus, PHONEERR_STRUCTURETOOSMALL, force);
}

// ---- Open and close ----------------------------------------------------------------------------------------

LONG phoneOpen(HPHONEAPP hPhoneApp, DWORD dwDeviceID, LPHPHONE lphPhone, DWORD dwAPIVersion, DWORD dwExtVersion,
               DWORD_PTR dwCallbackInstance, DWORD dwPrivilege) {
    Txn t;
    if (auto force = TakeForce("phoneOpen")) return force->result;
    auto app = FindApp(hPhoneApp, Kind::Phone);
    if (!app) return PHONEERR_INVALAPPHANDLE;
    LONG err;
    PhoneDev* phone = AppPhone(*app, dwDeviceID, &err);
    if (!phone) return err;
    if (!lphPhone) return PHONEERR_INVALPOINTER;
    if (!KnownApi(dwAPIVersion)) return PHONEERR_INCOMPATIBLEAPIVERSION;
    if (!PhoneExtOk(*phone, dwExtVersion)) return PHONEERR_INCOMPATIBLEEXTVERSION;
    if (dwPrivilege != PHONEPRIVILEGE_OWNER && dwPrivilege != PHONEPRIVILEGE_MONITOR) return PHONEERR_INVALPRIVILEGE;
    if (dwPrivilege == PHONEPRIVILEGE_OWNER)
        for (HPHONE h : phone->opens)
            if (PhoneOpen* o = FindPhoneOpen(h); o && o->privilege == PHONEPRIVILEGE_OWNER) return PHONEERR_INUSE;
    PhoneOpen open;
    open.handle = NewHandle();
    open.app = hPhoneApp;
    open.phoneKey = phone->key;
    open.instance = dwCallbackInstance;
    open.privilege = dwPrivilege;
    open.apiVersion = dwAPIVersion;
    OwnersChanged(*phone, dwPrivilege == PHONEPRIVILEGE_OWNER ? PHONESTATE_OWNER : PHONESTATE_MONITORS);
    t.s.phoneOpens[open.handle] = open;
    phone->opens.push_back(open.handle);
    *lphPhone = open.handle;
    return 0;
}

LONG phoneClose(HPHONE hPhone) {
    Txn t;
    if (auto force = TakeForce("phoneClose")) return force->result;
    if (!FindPhoneOpen(hPhone)) return PHONEERR_INVALPHONEHANDLE;
    ClosePhoneOpen(hPhone, false);
    return 0;
}

LONG phoneSetStatusMessages(HPHONE hPhone, DWORD dwPhoneStates, DWORD dwButtonModes, DWORD dwButtonStates) {
    Txn t;
    if (auto force = TakeForce("phoneSetStatusMessages")) return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    if (dwPhoneStates & ~kAllPhoneStates) return PHONEERR_INVALPHONESTATE;
    if (dwButtonModes & ~kAllButtonModes) return PHONEERR_INVALBUTTONMODE;
    if (dwButtonStates & ~kAllButtonStates) return PHONEERR_INVALBUTTONSTATE;
    ref.open->phoneStates = dwPhoneStates;
    ref.open->buttonModes = dwButtonModes;
    ref.open->buttonStates = dwButtonModes && !dwButtonStates ? kAllButtonStates : dwButtonStates;
    return 0;
}

LONG phoneGetStatusMessages(HPHONE hPhone, LPDWORD lpdwPhoneStates, LPDWORD lpdwButtonModes,
                            LPDWORD lpdwButtonStates) {
    Txn t;
    if (auto force = TakeForce("phoneGetStatusMessages")) return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    if (!lpdwPhoneStates || !lpdwButtonModes || !lpdwButtonStates) return PHONEERR_INVALPOINTER;
    *lpdwPhoneStates = ref.open->phoneStates;
    *lpdwButtonModes = ref.open->buttonModes;
    *lpdwButtonStates = ref.open->buttonStates;
    return 0;
}

// ---- Hook switch, volume, gain -------------------------------------------------------------------------------

LONG phoneGetHookSwitch(HPHONE hPhone, LPDWORD lpdwHookSwitchDevs) {
    Txn t;
    if (auto force = TakeForce("phoneGetHookSwitch")) return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    if (!lpdwHookSwitchDevs) return PHONEERR_INVALPOINTER;
    DWORD offHook = 0;
    for (DWORD dev : {PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHDEV_SPEAKER, PHONEHOOKSWITCHDEV_HEADSET}) {
        int i = DevIndex(dev);
        if (i >= 0 && (ref.phone->config.hookSwitchDevs & dev) && ref.phone->hookMode[i] != PHONEHOOKSWITCHMODE_ONHOOK)
            offHook |= dev;
    }
    *lpdwHookSwitchDevs = offHook;
    return 0;
}

LONG phoneSetHookSwitch(HPHONE hPhone, DWORD dwHookSwitchDevs, DWORD dwHookSwitchMode) {
    Txn t;
    PhoneRef ref;
    LONG r;
    if (BeginOwnerRequest("phoneSetHookSwitch", hPhone, &ref, &r)) return r;
    if (dwHookSwitchDevs == 0 || (dwHookSwitchDevs & ~ref.phone->config.hookSwitchDevs))
        return PHONEERR_INVALHOOKSWITCHDEV;
    if (dwHookSwitchMode == 0 || (dwHookSwitchMode & (dwHookSwitchMode - 1))) return PHONEERR_INVALHOOKSWITCHMODE;
    for (DWORD dev : {PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHDEV_SPEAKER, PHONEHOOKSWITCHDEV_HEADSET})
        if ((dwHookSwitchDevs & dev) && !(HookModes(dev) & dwHookSwitchMode)) return PHONEERR_INVALHOOKSWITCHMODE;
    LONG id = PhoneReply(ref);
    ApplyHookSwitch(*ref.phone, dwHookSwitchDevs, dwHookSwitchMode);
    return id;
}

namespace {

LONG GetLevel(const char* function, HPHONE hPhone, DWORD dev, LPDWORD out, bool gain) {
    Txn t;
    if (auto force = TakeForce(function)) return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    DWORD flags = (gain ? ref.phone->config.gainFlags : ref.phone->config.volumeFlags) & ref.phone->config.hookSwitchDevs;
    int i = DevIndex(dev);
    if (i < 0 || !(flags & dev)) return PHONEERR_INVALHOOKSWITCHDEV;
    if (!out) return PHONEERR_INVALPOINTER;
    *out = gain ? ref.phone->gain[i] : ref.phone->volume[i];
    return 0;
}

LONG SetLevel(const char* function, HPHONE hPhone, DWORD dev, DWORD value, bool gain) {
    Txn t;
    PhoneRef ref;
    LONG r;
    if (BeginOwnerRequest(function, hPhone, &ref, &r)) return r;
    DWORD flags = (gain ? ref.phone->config.gainFlags : ref.phone->config.volumeFlags) & ref.phone->config.hookSwitchDevs;
    int i = DevIndex(dev);
    if (i < 0 || !(flags & dev)) return PHONEERR_INVALHOOKSWITCHDEV;
    value = std::min<DWORD>(value, 0xFFFF);
    LONG id = PhoneReply(ref);
    DWORD& level = gain ? ref.phone->gain[i] : ref.phone->volume[i];
    if (level != value) {
        level = value;
        PhoneState(*ref.phone, gain ? GainState(dev) : VolumeState(dev), 0);
    }
    return id;
}

}  // namespace

LONG phoneGetVolume(HPHONE hPhone, DWORD dwHookSwitchDev, LPDWORD lpdwVolume) {
    return GetLevel("phoneGetVolume", hPhone, dwHookSwitchDev, lpdwVolume, false);
}
LONG phoneSetVolume(HPHONE hPhone, DWORD dwHookSwitchDev, DWORD dwVolume) {
    return SetLevel("phoneSetVolume", hPhone, dwHookSwitchDev, dwVolume, false);
}
LONG phoneGetGain(HPHONE hPhone, DWORD dwHookSwitchDev, LPDWORD lpdwGain) {
    return GetLevel("phoneGetGain", hPhone, dwHookSwitchDev, lpdwGain, true);
}
LONG phoneSetGain(HPHONE hPhone, DWORD dwHookSwitchDev, DWORD dwGain) {
    return SetLevel("phoneSetGain", hPhone, dwHookSwitchDev, dwGain, true);
}

// ---- Display, lamps, ring ------------------------------------------------------------------------------------

LONG phoneGetDisplay(HPHONE hPhone, LPVARSTRING lpDisplay) {
    Txn t;
    auto force = TakeForce("phoneGetDisplay", true);
    if (force && force->result != PHONEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    if (!lpDisplay) return PHONEERR_INVALPOINTER;
    VARSTRING v{};
    v.dwStringFormat = STRINGFORMAT_ASCII;
    Block b(&v, sizeof v, sizeof v);
    b.Bytes(offsetof(VARSTRING, dwStringSize), offsetof(VARSTRING, dwStringOffset), ref.phone->display.data(),
            ref.phone->display.size());
    return b.Emit(lpDisplay, PHONEERR_STRUCTURETOOSMALL, force);
}

LONG phoneSetDisplay(HPHONE hPhone, DWORD dwRow, DWORD dwColumn, LPCSTR lpsDisplay, DWORD dwSize) {
    Txn t;
    PhoneRef ref;
    LONG r;
    if (BeginOwnerRequest("phoneSetDisplay", hPhone, &ref, &r)) return r;
    const auto& cfg = ref.phone->config;
    if (dwRow >= cfg.displayRows || dwColumn >= cfg.displayColumns) return PHONEERR_INVALPARAM;
    if (dwSize && !lpsDisplay) return PHONEERR_INVALPOINTER;
    LONG id = PhoneReply(ref);
    size_t cells = (size_t)cfg.displayRows * cfg.displayColumns;
    size_t pos = (size_t)dwRow * cfg.displayColumns + dwColumn;
    size_t n = std::min<size_t>(dwSize, cells - pos);
    std::string& display = ref.phone->display;
    if (display.size() < pos + n) display.resize(pos + n, ' ');
    if (n) display.replace(pos, n, lpsDisplay, n);
    PhoneState(*ref.phone, PHONESTATE_DISPLAY, 0);
    return id;
}

LONG phoneGetLamp(HPHONE hPhone, DWORD dwButtonLampID, LPDWORD lpdwLampMode) {
    Txn t;
    if (auto force = TakeForce("phoneGetLamp")) return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    if (dwButtonLampID >= ref.phone->lampModes.size()) return PHONEERR_INVALBUTTONLAMPID;
    if (!lpdwLampMode) return PHONEERR_INVALPOINTER;
    *lpdwLampMode = LampModes(dwButtonLampID) == PHONELAMPMODE_DUMMY ? PHONELAMPMODE_DUMMY
                                                                     : ref.phone->lampModes[dwButtonLampID];
    return 0;
}

LONG phoneSetLamp(HPHONE hPhone, DWORD dwButtonLampID, DWORD dwLampMode) {
    Txn t;
    PhoneRef ref;
    LONG r;
    if (BeginOwnerRequest("phoneSetLamp", hPhone, &ref, &r)) return r;
    if (dwButtonLampID >= ref.phone->lampModes.size()) return PHONEERR_INVALBUTTONLAMPID;
    if (dwLampMode == 0 || (dwLampMode & (dwLampMode - 1)) || !(dwLampMode & LampModes(dwButtonLampID)) ||
        dwLampMode == PHONELAMPMODE_DUMMY)
        return PHONEERR_INVALLAMPMODE;
    LONG id = PhoneReply(ref);
    if (ref.phone->lampModes[dwButtonLampID] != dwLampMode) {
        ref.phone->lampModes[dwButtonLampID] = dwLampMode;
        PhoneState(*ref.phone, PHONESTATE_LAMP, dwButtonLampID);
    }
    return id;
}

LONG phoneGetRing(HPHONE hPhone, LPDWORD lpdwRingMode, LPDWORD lpdwVolume) {
    Txn t;
    if (auto force = TakeForce("phoneGetRing")) return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    if (!lpdwRingMode || !lpdwVolume) return PHONEERR_INVALPOINTER;
    *lpdwRingMode = ref.phone->ringMode;
    *lpdwVolume = ref.phone->ringVolume;
    return 0;
}

LONG phoneSetRing(HPHONE hPhone, DWORD dwRingMode, DWORD dwVolume) {
    Txn t;
    PhoneRef ref;
    LONG r;
    if (BeginOwnerRequest("phoneSetRing", hPhone, &ref, &r)) return r;
    if (dwRingMode >= ref.phone->config.numRingModes) return PHONEERR_INVALRINGMODE;
    dwVolume = std::min<DWORD>(dwVolume, 0xFFFF);
    LONG id = PhoneReply(ref);
    if (ref.phone->ringMode != dwRingMode) {
        ref.phone->ringMode = dwRingMode;
        PhoneState(*ref.phone, PHONESTATE_RINGMODE, dwRingMode);
    }
    if (ref.phone->ringVolume != dwVolume) {
        ref.phone->ringVolume = dwVolume;
        PhoneState(*ref.phone, PHONESTATE_RINGVOLUME, 0);
    }
    return id;
}

// ---- Identifiers and the rest --------------------------------------------------------------------------------

LONG phoneGetIDA(HPHONE hPhone, LPVARSTRING lpDeviceID, LPCSTR lpszDeviceClass) {
    Txn t;
    auto force = TakeForce("phoneGetIDA", true);
    if (force && force->result != PHONEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    if (!lpDeviceID || !lpszDeviceClass) return PHONEERR_INVALPOINTER;
    DWORD value;
    if (SameText(lpszDeviceClass, "tapi/phone")) {
        auto app = FindApp(ref.open->app, Kind::Phone);
        value = app ? AppDeviceIdOf(*app, ref.phone->key) : 0xFFFFFFFFu;
    } else if (SameText(lpszDeviceClass, "tapi/line") && ref.phone->config.pairedLineId &&
               t.s.lines.count(ref.phone->config.pairedLineId)) {
        value = CrossDeviceId(Kind::Line, ref.phone->config.pairedLineId);
    } else {
        return PHONEERR_INVALDEVICECLASS;
    }
    VARSTRING v{};
    v.dwStringFormat = STRINGFORMAT_BINARY;
    Block b(&v, sizeof v, sizeof v);
    b.Bytes(offsetof(VARSTRING, dwStringSize), offsetof(VARSTRING, dwStringOffset), &value, sizeof value);
    return b.Emit(lpDeviceID, PHONEERR_STRUCTURETOOSMALL, force);
}

LONG phoneDevSpecific(HPHONE hPhone, LPVOID, DWORD) {
    Txn t;
    auto force = TakeForce("phoneDevSpecific");
    if (force && force->type == Force::Type::Result) return force->result;
    PhoneRef ref;
    if (LONG e = ResolvePhone(hPhone, &ref)) return e;
    return PhoneReply(ref, force ? force->result : 0);
}

LONG phoneConfigDialogA(DWORD dwDeviceID, HWND, LPCSTR lpszDeviceClass) {
    Txn t;
    if (auto force = TakeForce("phoneConfigDialogA")) return force->result;
    if (dwDeviceID >= t.s.phoneOrder.size()) return PHONEERR_BADDEVICEID;
    if (lpszDeviceClass && *lpszDeviceClass && !SameText(lpszDeviceClass, "tapi/phone"))
        return PHONEERR_INVALDEVICECLASS;
    return 0;
}
