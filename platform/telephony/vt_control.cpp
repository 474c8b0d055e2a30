// The control API of the virtual telephony service (vtapi.h).
#include <algorithm>

#include "platform/telephony/vt_service.h"

using namespace vt;

namespace vtapi {

bool Reset() {
    Txn t;
    if (!t.s.apps.empty()) return false;
    LoadDefaults(t.s);
    return true;
}

size_t ApplicationCount() {
    Txn t;
    return t.s.apps.size();
}

void SetTiming(const Timing& timing) {
    Txn t;
    t.s.timing = timing;
}

Timing GetTiming() {
    Txn t;
    return t.s.timing;
}

// ---- Devices -------------------------------------------------------------------------------------------

DWORD AddLine(const LineConfig& config) {
    Txn t;
    DWORD key = CreateLine(t.s, config);
    for (auto& [h, app] : t.s.apps) {
        if (app->kind != Kind::Line || !app->alive) continue;
        Msg msg;
        msg.message = LINE_CREATE;
        msg.p1 = AppendAppDevice(*app, key);
        Queue(*app, msg);
    }
    RouteChanged();
    return key;
}

DWORD AddPhone(const PhoneConfig& config) {
    Txn t;
    DWORD key = CreatePhone(t.s, config);
    for (auto& [h, app] : t.s.apps) {
        if (app->kind != Kind::Phone || !app->alive) continue;
        Msg msg;
        msg.message = PHONE_CREATE;
        msg.p1 = AppendAppDevice(*app, key);
        Queue(*app, msg);
    }
    return key;
}

bool RemoveLine(DWORD lineId) {
    Txn t;
    auto it = t.s.lines.find(lineId);
    if (it == t.s.lines.end()) return false;
    LineDevState(it->second, LINEDEVSTATE_REMOVED, 0, 0);
    std::vector<HLINE> opens = it->second.opens;
    for (HLINE h : opens) CloseOpen(h, true);
    std::vector<DWORD> calls = t.s.lines[lineId].calls;
    for (DWORD id : calls) {
        if (Call* c = FindCall(id)) {
            DropCall(*c);
            t.s.calls.erase(id);
        }
    }
    if (auto phone = t.s.phones.find(t.s.lines[lineId].config.pairedPhoneId); phone != t.s.phones.end())
        phone->second.config.pairedLineId = 0;
    EraseLine(t.s, lineId);
    for (auto& [h, app] : t.s.apps) {
        if (app->kind != Kind::Line || !app->alive) continue;
        DWORD id = AppDeviceIdOf(*app, lineId);
        if (id == 0xFFFFFFFFu) continue;
        RemoveAppDevice(*app, id);
        Msg msg;
        msg.message = LINE_REMOVE;
        msg.p1 = id;
        Queue(*app, msg);
    }
    RouteChanged();
    return true;
}

bool RemovePhone(DWORD phoneId) {
    Txn t;
    auto it = t.s.phones.find(phoneId);
    if (it == t.s.phones.end()) return false;
    PhoneState(it->second, PHONESTATE_REMOVED, 0);
    std::vector<HPHONE> opens = it->second.opens;
    for (HPHONE h : opens) ClosePhoneOpen(h, true);
    if (auto line = t.s.lines.find(t.s.phones[phoneId].config.pairedLineId); line != t.s.lines.end())
        line->second.config.pairedPhoneId = 0;
    t.s.phones.erase(phoneId);
    t.s.phoneOrder.erase(std::remove(t.s.phoneOrder.begin(), t.s.phoneOrder.end(), phoneId), t.s.phoneOrder.end());
    for (auto& [h, app] : t.s.apps) {
        if (app->kind != Kind::Phone || !app->alive) continue;
        DWORD id = AppDeviceIdOf(*app, phoneId);
        if (id == 0xFFFFFFFFu) continue;
        RemoveAppDevice(*app, id);
        Msg msg;
        msg.message = PHONE_REMOVE;
        msg.p1 = id;
        Queue(*app, msg);
    }
    return true;
}

bool CloseLineHandle(HLINE hLine) {
    Txn t;
    if (!FindOpen(hLine)) return false;
    CloseOpen(hLine, true);
    return true;
}

bool ClosePhoneHandle(HPHONE hPhone) {
    Txn t;
    if (!FindPhoneOpen(hPhone)) return false;
    ClosePhoneOpen(hPhone, true);
    return true;
}

std::vector<DWORD> LineIds() {
    Txn t;
    return t.s.lineOrder;
}

size_t LineCount() {
    Txn t;
    return t.s.lineOrder.size();
}

bool LineIdAt(size_t index, DWORD* lineId) {
    Txn t;
    if (index >= t.s.lineOrder.size()) return false;
    if (lineId) *lineId = t.s.lineOrder[index];
    return true;
}

std::vector<DWORD> PhoneIds() {
    Txn t;
    return t.s.phoneOrder;
}

DWORD LineIdOfNumber(std::string_view number) {
    Txn t;
    auto it = t.s.linesByNumber.find(std::string(number));
    return it == t.s.linesByNumber.end() || it->second.empty() ? 0 : it->second.front();
}

std::string LineNumber(DWORD lineId) {
    Txn t;
    auto it = t.s.lines.find(lineId);
    return it == t.s.lines.end() ? std::string() : it->second.number;
}

void SetCommHandleProvider(std::function<HANDLE(DWORD lineId)> provider) {
    Txn t;
    t.s.commProvider = std::move(provider);
}

// ---- Outside parties ---------------------------------------------------------------------------------------

DWORD InjectIncomingCall(DWORD lineId, const IncomingCall& call) {
    Txn t;
    auto it = t.s.lines.find(lineId);
    if (it == t.s.lines.end()) return 0;
    // The called line's unconditional and busy forwarding to other lines of the service (an outside
    // caller is not sent on to another outside number: the call rings at the line forwarding there).
    const ForwardingReach reach = FollowForwarding(it->second, call.callerNumber, nullptr);
    LineDev* target = reach.line;
    const DWORD reason = reach.forwarded ? reach.reason : LINECALLREASON_DIRECT;
    const Party& redirecting = reach.redirecting;
    Remote r;
    r.id = t.s.nextRemote++;
    r.number = call.callerNumber;
    r.name = call.callerName;
    if (LineIsBusy(*target)) {
        r.state = RemoteState::Busy;
        t.s.remotes[r.id] = r;
        return r.id;
    }
    r.state = RemoteState::Ringing;
    DWORD rid = r.id;
    t.s.remotes[rid] = r;
    DWORD callId = NewIncomingCall(*target, call, rid);
    t.s.remotes[rid].call = callId;
    if (Call* offered = FindCall(callId); offered && reason != LINECALLREASON_DIRECT) {
        offered->reason = reason;
        offered->redirecting = redirecting;
    }
    return rid;
}

void AddExternalNumber(const ExternalNumber& number) {
    Txn t;
    t.s.externals.push_back(number);
}

bool SetExternalNumberBehaviour(std::string_view number, ExternalNumber::Behaviour behaviour) {
    Txn t;
    const std::string digits = DialableDigits(std::string(number));
    ExternalNumber* outside = ExternalOfDigits(digits);
    if (!outside) return false;
    outside->behaviour = behaviour;
    NoteExternalNumber(digits, behaviour);
    return true;
}

std::vector<CompletionMessage> CompletionMessages(std::string_view number) {
    Txn t;
    const std::string digits = DialableDigits(std::string(number));
    std::vector<CompletionMessage> out;
    for (const CompletionMessage& m : t.s.messages)
        if (m.to == digits) out.push_back(m);
    return out;
}

RemoteState GetRemoteState(DWORD remoteId) {
    Txn t;
    auto it = t.s.remotes.find(remoteId);
    return it == t.s.remotes.end() ? RemoteState::None : it->second.state;
}

DWORD RemoteOfCall(HCALL hCall) {
    Txn t;
    View* view = FindView(hCall);
    Call* call = view ? FindCall(view->call) : nullptr;
    return call ? call->remote : 0;
}

bool RemoteAnswer(DWORD remoteId) {
    Txn t;
    auto it = t.s.remotes.find(remoteId);
    if (it == t.s.remotes.end() || it->second.state != RemoteState::Ringing) return false;
    Call* call = FindCall(it->second.call);
    if (!call || call->state != LINECALLSTATE_RINGBACK) return false;  // only a call this service placed
    CancelTimer(it->second.timer);
    RemoteAnswered(remoteId);
    return true;
}

bool RemoteHangUp(DWORD remoteId) {
    Txn t;
    auto it = t.s.remotes.find(remoteId);
    if (it == t.s.remotes.end()) return false;
    Remote& r = it->second;
    if (r.state != RemoteState::Ringing && r.state != RemoteState::Connected) return false;
    r.state = RemoteState::Disconnected;
    CancelTimer(r.timer);
    if (Call* call = FindCall(r.call)) FarEndGone(*call, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
    r.call = 0;
    return true;
}

namespace {

void SendRemoteDigit(DWORD remoteId, std::string digits, size_t index, bool down, DWORD duration) {
    auto it = S().remotes.find(remoteId);
    if (it == S().remotes.end() || it->second.state != RemoteState::Connected || index >= digits.size()) return;
    Call* call = FindCall(it->second.call);
    if (!call || call->state != LINECALLSTATE_CONNECTED) return;
    DeliverDigit(*call, digits[index], LINEDIGITMODE_DTMF, down);
    size_t next = down ? index : index + 1;
    if (next >= digits.size()) return;
    AddTimer(duration, [=] { SendRemoteDigit(remoteId, digits, next, !down, duration); });
}

}  // namespace

bool RemoteSendDigits(DWORD remoteId, std::string_view digits, DWORD durationMs) {
    Txn t;
    auto it = t.s.remotes.find(remoteId);
    if (it == t.s.remotes.end() || it->second.state != RemoteState::Connected || digits.empty()) return false;
    Call* call = FindCall(it->second.call);
    if (!call || call->state != LINECALLSTATE_CONNECTED) return false;
    // Each digit goes down at once and up after the duration; the next follows one duration later.
    SendRemoteDigit(remoteId, std::string(digits), 0, true, durationMs ? durationMs : 80);
    return true;
}

// ---- Messages ------------------------------------------------------------------------------------------

namespace {

Msg FromLine(const LINEMESSAGE& m) {
    Msg msg;
    msg.hDevice = m.hDevice;
    msg.message = m.dwMessageID;
    msg.instance = m.dwCallbackInstance;
    msg.p1 = m.dwParam1;
    msg.p2 = m.dwParam2;
    msg.p3 = m.dwParam3;
    return msg;
}

bool InjectRaw(Kind kind, DWORD appHandle, const Msg& msg) {
    bool any = false;
    for (auto& [h, app] : S().apps) {
        if (app->kind != kind || !app->alive || (appHandle && h != appHandle)) continue;
        Queue(*app, msg);
        any = true;
    }
    return any;
}

}  // namespace

bool InjectLineMessage(HLINEAPP hLineApp, const LINEMESSAGE& message) {
    Txn t;
    return InjectRaw(Kind::Line, hLineApp, FromLine(message));
}

bool InjectPhoneMessage(HPHONEAPP hPhoneApp, const PHONEMESSAGE& message) {
    Txn t;
    LINEMESSAGE m{message.hDevice, message.dwMessageID, message.dwCallbackInstance,
                  message.dwParam1, message.dwParam2, message.dwParam3};
    return InjectRaw(Kind::Phone, hPhoneApp, FromLine(m));
}

bool InjectLineDeviceMessage(HLINE hLine, DWORD message, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
    Txn t;
    LineOpen* open = FindOpen(hLine);
    if (!open) return false;
    QueueTo(open->app, Msg{hLine, message, open->instance, p1, p2, p3});
    return true;
}

bool InjectCallMessage(HCALL hCall, DWORD message, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
    Txn t;
    View* view = FindView(hCall);
    LineOpen* open = view ? FindOpen(view->open) : nullptr;
    if (!open) return false;
    QueueTo(open->app, Msg{hCall, message, open->instance, p1, p2, p3});
    return true;
}

bool InjectPhoneDeviceMessage(HPHONE hPhone, DWORD message, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
    Txn t;
    PhoneOpen* open = FindPhoneOpen(hPhone);
    if (!open) return false;
    QueueTo(open->app, Msg{hPhone, message, open->instance, p1, p2, p3});
    return true;
}

// ---- Forced results ------------------------------------------------------------------------------------

namespace {
void AddForce(std::string_view function, Force::Type type, LONG result, int times) {
    if (times == 0) return;
    Txn t;
    t.s.forces[NormalName(function)].push_back(Force{type, result, times});
}
}  // namespace

void ForceResult(std::string_view function, LONG result, int times) {
    AddForce(function, Force::Type::Result, result, times);
}

void ForceReplyResult(std::string_view function, LONG result, int times) {
    AddForce(function, Force::Type::Reply, result, times);
}

void ForceGrowingNeededSize(std::string_view function, int times) {
    AddForce(function, Force::Type::Growing, 0, times);
}

bool SetForwardConsultation(DWORD lineId, bool on) {
    Txn t;
    auto it = t.s.lines.find(lineId);
    if (it == t.s.lines.end()) return false;
    it->second.forwardConsultation = on;
    return true;
}

void RefuseMediaModes(DWORD mediaModes, DWORD lineId) {
    Txn t;
    if (lineId == 0) {
        t.s.refusedMediaModes = mediaModes;
        return;
    }
    auto it = t.s.lines.find(lineId);
    if (it != t.s.lines.end()) it->second.refusedMediaModes = mediaModes;
}

void ClearForcedResults() {
    Txn t;
    t.s.forces.clear();
    t.s.refusedMediaModes = 0;
    for (auto& [key, line] : t.s.lines) line.refusedMediaModes = 0;
}

// ---- Replies ---------------------------------------------------------------------------------------------

void HoldReplies(bool hold) {
    Txn t;
    t.s.holdReplies = hold;
}

std::vector<DWORD> HeldReplies() {
    Txn t;
    std::vector<DWORD> ids;
    for (const auto& [app, msg] : t.s.heldReplies) ids.push_back((DWORD)msg.p1);
    return ids;
}

bool ReleaseReply(DWORD requestId) {
    Txn t;
    auto& held = t.s.heldReplies;
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->second.p1 != requestId) continue;
        auto [app, msg] = *it;
        held.erase(it);
        QueueTo(app, msg);
        return true;
    }
    return false;
}

size_t ReleaseReplies() {
    Txn t;
    auto held = std::move(t.s.heldReplies);
    t.s.heldReplies.clear();
    for (const auto& [app, msg] : held) QueueTo(app, msg);
    return held.size();
}

// ---- Requests ------------------------------------------------------------------------------------------

LONG PostMakeCallRequest(std::string_view destAddress, std::string_view appName, std::string_view calledParty,
                         std::string_view comment) {
    Txn t;
    return PostRequest({std::string(destAddress), std::string(appName), std::string(calledParty),
                        std::string(comment)});
}

// ---- Phones ------------------------------------------------------------------------------------------------

bool SetPhoneHookSwitch(DWORD phoneId, DWORD hookSwitchDevs, DWORD hookSwitchMode) {
    Txn t;
    auto it = t.s.phones.find(phoneId);
    if (it == t.s.phones.end() || hookSwitchDevs == 0 || (hookSwitchDevs & ~it->second.config.hookSwitchDevs))
        return false;
    UserHookSwitch(it->second, hookSwitchDevs, hookSwitchMode);
    return true;
}

bool PressPhoneButton(DWORD phoneId, DWORD buttonLampId, DWORD buttonState) {
    Txn t;
    auto it = t.s.phones.find(phoneId);
    if (it == t.s.phones.end() || buttonLampId >= it->second.lampModes.size()) return false;
    PressButton(it->second, buttonLampId, buttonState);
    return true;
}

// ---- Wave devices ------------------------------------------------------------------------------------------

std::vector<WaveDevice> WaveDevices() {
    Txn t;
    if (!t.s.waveDeviceListValid) {
        std::vector<WaveDevice>& list = t.s.waveDeviceList;
        list.clear();
        list.reserve(2 * t.s.lineOrder.size());
        for (DWORD key : t.s.lineOrder) {
            const LineDev& line = t.s.lines[key];
            std::string base = "Vesmor Virtual Line #" + std::to_string(key) + " Wave ";
            list.push_back({line.waveIn, true, key, base + "In"});
            list.push_back({line.waveOut, false, key, base + "Out"});
        }
        std::sort(list.begin(), list.end(), [](const WaveDevice& a, const WaveDevice& b) {
            return a.input != b.input ? a.input : a.id < b.id;
        });
        t.s.waveDeviceListValid = true;
    }
    return t.s.waveDeviceList;
}

bool FindWaveDevice(DWORD id, bool input, WaveDevice* device) {
    Txn t;
    const auto& index = input ? t.s.waveInLines : t.s.waveOutLines;
    auto it = index.find(id);
    if (it == index.end()) return false;
    if (device)
        *device = {id, input, it->second,
                   "Vesmor Virtual Line #" + std::to_string(it->second) + (input ? " Wave In" : " Wave Out")};
    return true;
}

bool FindWaveDeviceByName(const std::string& name, bool input, WaveDevice* device) {
    static const std::string prefix = "Vesmor Virtual Line #";
    const std::string suffix = input ? " Wave In" : " Wave Out";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits[0] == '0')
        return false;
    DWORD key = 0;  // at most nine digits: no overflow, and no exception out of a name the host gave
    for (char c : digits) key = key * 10 + DWORD(c - '0');
    Txn t;
    auto it = t.s.lines.find(key);
    if (it == t.s.lines.end()) return false;
    if (device) *device = {input ? it->second.waveIn : it->second.waveOut, input, key, name};
    return true;
}

UINT WaveDeviceCount(bool input) {
    Txn t;
    return (input ? t.s.waveInNumbers : t.s.waveOutNumbers).next;
}

bool WaveDevicesOfLine(DWORD lineId, DWORD* waveIn, DWORD* waveOut) {
    Txn t;
    auto it = t.s.lines.find(lineId);
    if (it == t.s.lines.end()) return false;
    if (waveIn) *waveIn = it->second.waveIn;
    if (waveOut) *waveOut = it->second.waveOut;
    return true;
}

bool WaveDevicesOfCall(HCALL hCall, DWORD* waveIn, DWORD* waveOut) {
    Txn t;
    View* view = FindView(hCall);
    Call* call = view ? FindCall(view->call) : nullptr;
    auto it = call ? t.s.lines.find(call->lineKey) : t.s.lines.end();
    if (it == t.s.lines.end()) return false;
    if (waveIn) *waveIn = it->second.waveIn;
    if (waveOut) *waveOut = it->second.waveOut;
    return true;
}

bool GetWaveRoute(DWORD waveDeviceId, bool input, WaveRoute* route) {
    Txn t;
    if (!route) return false;
    for (DWORD key : t.s.lineOrder) {
        LineDev& line = t.s.lines[key];
        if ((input ? line.waveIn : line.waveOut) != waveDeviceId) continue;
        *route = WaveRoute{};
        route->lineId = key;
        Call* current = nullptr;
        for (DWORD id : line.calls) {
            Call* c = FindCall(id);
            if (!c || c->state == LINECALLSTATE_IDLE || c->state == 0) continue;
            if (c->state == LINECALLSTATE_CONNECTED) {
                current = c;
                break;
            }
            current = c;  // the newest call in any other state
        }
        if (!current) return true;
        route->callState = current->state;
        if (current->state != LINECALLSTATE_CONNECTED) return true;
        if (Call* peer = FindCall(current->peer)) {
            route->peerLineId = peer->lineKey;
            if (auto pl = t.s.lines.find(peer->lineKey); pl != t.s.lines.end()) {
                route->peerWaveIn = pl->second.waveIn;
                route->peerWaveOut = pl->second.waveOut;
            }
            route->connected = peer->state == LINECALLSTATE_CONNECTED;
        } else if (auto r = t.s.remotes.find(current->remote); r != t.s.remotes.end()) {
            route->remoteId = r->first;
            route->connected = r->second.state == RemoteState::Connected;
        }
        return true;
    }
    return false;
}

DWORD RouteGeneration() {
    Txn t;
    return t.s.routeGeneration;
}

// ---- Dialing information ---------------------------------------------------------------------------------

void SetLocations(const std::vector<Location>& locations, DWORD currentLocationId) {
    Txn t;
    t.s.locations = locations;
    t.s.currentLocation = currentLocationId;
}

void SetCallingCards(const std::vector<CallingCard>& cards, DWORD preferredCardId) {
    Txn t;
    t.s.cards = cards;
    t.s.preferredCard = preferredCardId;
}

}  // namespace vtapi
