// The simulated exchange: call states, offering and ringing, routing of dialed numbers to lines and outside
// parties, connecting and ending calls, digits between connected calls, and closing line opens.
#include <algorithm>

#include "platform/audio/wave.h"
#include "platform/telephony/vt_service.h"
#include "platform/win32/win32_thread.h"

namespace vt {

namespace {

void QueueView(const View& view, Msg msg) {
    const LineOpen* open = FindOpen(view.open);
    if (!open) return;
    msg.instance = open->instance;
    QueueTo(open->app, msg);
}

bool Active(DWORD state) { return state != 0 && state != LINECALLSTATE_IDLE; }

LineDev* LineOf(const Call& call) {
    auto it = S().lines.find(call.lineKey);
    return it == S().lines.end() ? nullptr : &it->second;
}

// Tells the wave devices whom the line hears now: the line of the far end when the line's current call
// (its connected call, else its newest) and that far end are both connected; nobody otherwise (on hold,
// ringing, ended, or talking to an outside party). Decided here, applied in order once the lock is gone.
void UpdateWaveRoute(DWORD lineKey) {
    // A line in a conference hears the bridge: the conference's line and the far ends of its parties.
    std::vector<DWORD> bridge = ConferenceLines(lineKey);
    if (bridge.size() >= 2) {
        const vwave::RouteTicket ticket = vwave::TakeRouteTicket();
        After([bridge, ticket] { vwave::BridgeLines(bridge, ticket); });
        return;
    }
    DWORD partner = 0;
    if (auto it = S().lines.find(lineKey); it != S().lines.end()) {
        const Call* current = nullptr;
        for (DWORD id : it->second.calls) {
            const Call* c = FindCall(id);
            if (!c || !Active(c->state)) continue;
            current = c;
            if (c->state == LINECALLSTATE_CONNECTED) break;
        }
        if (current && current->state == LINECALLSTATE_CONNECTED)
            if (const Call* peer = FindCall(current->peer); peer && peer->state == LINECALLSTATE_CONNECTED)
                partner = peer->lineKey;
    }
    const vwave::RouteTicket ticket = vwave::TakeRouteTicket();
    After([lineKey, partner, ticket] {
        if (partner)
            vwave::ConnectLines(lineKey, partner, ticket);
        else
            vwave::IsolateLine(lineKey, ticket);
    });
}

HCALL NewView(Call& call, LineOpen& open, DWORD privilege, bool announce) {
    View view;
    view.handle = NewHandle();
    view.call = call.id;
    view.open = open.handle;
    view.privilege = privilege;
    view.privilegePending = announce;
    S().views[view.handle] = view;
    call.views.push_back(view.handle);
    open.views.push_back(view.handle);
    if (announce && open.apiVersion >= 0x00020000u) {
        Msg msg;
        msg.hDevice = open.handle;
        msg.message = LINE_APPNEWCALL;
        msg.instance = open.instance;
        msg.p1 = 0;  // address id
        msg.p2 = view.handle;
        msg.p3 = privilege;
        QueueTo(open.app, msg);
    }
    return view.handle;
}

void StopTimers(Call& call) {
    CancelTimer(call.ringTimer);
    CancelTimer(call.progressTimer);
    CancelTimer(call.noAnswerTimer);
}

void EndGathers(Call& call) {
    for (HCALL h : call.views)
        if (View* v = FindView(h); v && v->gather.active) EndGather(*v, LINEGATHERTERM_CANCEL);
}

void Ring(DWORD callId) {
    Call* call = FindCall(callId);
    if (!call || (call->state != LINECALLSTATE_OFFERING && call->state != LINECALLSTATE_ACCEPTED)) return;
    LineDev* line = LineOf(*call);
    if (!line) return;
    ++call->ringCount;
    LineDevState(*line, LINEDEVSTATE_RINGING, 0, call->ringCount);
    if (RingForwarding(*call)) return;  // the call went on to the line's no-answer destination
    if (call->pendingCallerId) {
        call->pendingCallerId = false;
        call->caller = call->pendingCaller;
        SendCallInfo(*call, LINECALLINFOSTATE_CALLERID);
    }
    if (S().timing.ringIntervalMs == 0) return;  // one ring only
    call->ringTimer = AddTimer(S().timing.ringIntervalMs, [callId] {
        if (Call* c = FindCall(callId)) {
            c->ringTimer = 0;
            Ring(callId);
        }
    });
}

// Offers a new call on its line: owner view for the oldest open that owns calls of its media mode,
// monitor views for the other opens that monitor or own calls.
void Offer(Call& call) {
    LineDev* line = LineOf(call);
    if (!line) return;
    bool ownerGiven = false;
    for (HLINE h : line->opens) {
        LineOpen* open = FindOpen(h);
        if (!open) continue;
        if (!ownerGiven && (open->privileges & LINECALLPRIVILEGE_OWNER) && (open->mediaModes & call.media)) {
            NewView(call, *open, LINECALLPRIVILEGE_OWNER, true);
            ownerGiven = true;
        } else if (open->privileges & (LINECALLPRIVILEGE_MONITOR | LINECALLPRIVILEGE_OWNER)) {
            NewView(call, *open, LINECALLPRIVILEGE_MONITOR, true);
        }
    }
    SetCallState(call, LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE);
    Ring(call.id);
}


bool LineBusy(const LineDev& line) {
    for (DWORD id : line.calls)
        if (const Call* c = FindCall(id); c && Active(c->state)) return true;
    return false;
}

void ConnectRemote(DWORD remoteId);

// The dialed call has reached the exchange: find the far end.
void Route(DWORD callId) {
    Call* call = FindCall(callId);
    if (!call || call->state != LINECALLSTATE_PROCEEDING) return;
    call->progressTimer = 0;
    std::string digits = DialableDigits(call->called.number);
    if (digits.empty() || !LineOf(*call)) {
        SetCallState(*call, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BADADDRESS);
        return;
    }
    RouteTo(*call, digits, LINECALLREASON_DIRECT, Party{});
}

}  // namespace

void StartNoAnswerTimer(Call& caller) {
    DWORD ms = S().timing.noAnswerMs;
    if (ms == 0) return;
    DWORD id = caller.id;
    caller.noAnswerTimer = AddTimer(ms, [id] {
        Call* c = FindCall(id);
        if (!c || c->state != LINECALLSTATE_RINGBACK) return;
        c->noAnswerTimer = 0;
        if (Call* peer = FindCall(c->peer)) {
            peer->peer = 0;
            FarEndGone(*peer, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
        }
        c->peer = 0;
        if (auto r = S().remotes.find(c->remote); r != S().remotes.end()) {
            r->second.state = vtapi::RemoteState::Disconnected;
            r->second.call = 0;
            CancelTimer(r->second.timer);
        }
        c->remote = 0;
        SetCallState(*c, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NOANSWER);
    });
}

void RouteTo(Call& callRef, std::string digits, DWORD reason, Party redirecting) {
    Service& s = S();
    Call* call = &callRef;
    LineDev* caller = LineOf(*call);
    if (!caller) return;
    LineDev* target = LineOfNumber(digits);
    if (target) {
        // The forwarding of the lines on the way that applies now.
        ForwardingReach reach = FollowForwarding(*target, caller->number, caller);
        if (reach.forwarded || !reach.outside.empty()) call->redirection = {};
        if (reach.forwarded) {
            reason = reach.reason;
            redirecting = reach.redirecting;
        }
        target = reach.line;
        if (!reach.outside.empty()) {
            target = nullptr;
            digits = std::move(reach.outside);
        }
    }
    if (target) {
        const bool busy = target->key == call->lineKey || LineBusy(*target);
        if (busy) {
            SetCallState(*call, LINECALLSTATE_BUSY, LINEBUSYMODE_STATION);
            return;
        }
        DWORD key = target->key;
        Call callee;
        callee.id = s.nextCall++;
        callee.lineKey = key;
        callee.origin = LINECALLORIGIN_INTERNAL;
        callee.reason = reason;
        callee.caller = {caller->number, caller->name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
        callee.called = {target->number, target->name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
        callee.connected = {};
        if (reason != LINECALLREASON_DIRECT) {
            callee.redirecting = redirecting;
            call->redirection = callee.called;
        }
        callee.media = call->media;
        callee.bearer = call->bearer;
        callee.peer = call->id;
        callee.calledParty = call->calledParty;
        callee.comment = call->comment;
        DWORD calleeId = callee.id;
        s.calls[calleeId] = std::move(callee);
        target->calls.push_back(calleeId);
        call->peer = calleeId;
        call->called.name = target->name;
        call->called.flags = LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME;
        if (reason != LINECALLREASON_DIRECT) SendCallInfo(*call, LINECALLINFOSTATE_REDIRECTIONID);
        if (call->state != LINECALLSTATE_RINGBACK) SetCallState(*call, LINECALLSTATE_RINGBACK, 0);
        CancelTimer(call->noAnswerTimer);
        StartNoAnswerTimer(*call);
        Offer(s.calls[calleeId]);
        return;
    }
    if (const vtapi::ExternalNumber* outside = ExternalOfDigits(digits)) {
        const vtapi::ExternalNumber& ext = *outside;
        Remote r;
        r.id = s.nextRemote++;
        r.number = ext.number;
        r.name = ext.name;
        r.call = call->id;
        r.behaviour = ext.behaviour;
        call->remote = r.id;
        call->called.name = ext.name;
        call->called.flags = LINECALLPARTYID_ADDRESS | (ext.name.empty() ? 0 : LINECALLPARTYID_NAME);
        DWORD rid = r.id;
        if (ext.behaviour == vtapi::ExternalNumber::Behaviour::Busy) {
            r.state = vtapi::RemoteState::Busy;
            r.call = 0;
            call->remote = 0;
            s.remotes[rid] = r;
            SetCallState(*call, LINECALLSTATE_BUSY, LINEBUSYMODE_STATION);
            return;
        }
        r.state = vtapi::RemoteState::Ringing;
        if (ext.behaviour == vtapi::ExternalNumber::Behaviour::Answers)
            r.timer = AddTimer(ext.answerAfterMs, [rid] {
                auto it = S().remotes.find(rid);
                if (it == S().remotes.end()) return;
                it->second.timer = 0;
                ConnectRemote(rid);
            });
        s.remotes[rid] = r;
        if (call->state != LINECALLSTATE_RINGBACK) SetCallState(*call, LINECALLSTATE_RINGBACK, 0);
        CancelTimer(call->noAnswerTimer);
        StartNoAnswerTimer(*call);
        return;
    }
    SetCallState(*call, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BADADDRESS);
}

namespace {

// An outside party that this service's call rang answers.
void ConnectRemote(DWORD remoteId) {
    auto it = S().remotes.find(remoteId);
    if (it == S().remotes.end() || it->second.state != vtapi::RemoteState::Ringing) return;
    Call* call = FindCall(it->second.call);
    if (!call || call->state != LINECALLSTATE_RINGBACK) return;
    it->second.state = vtapi::RemoteState::Connected;
    StopTimers(*call);
    call->connected = {it->second.number, it->second.name,
                       LINECALLPARTYID_ADDRESS | (it->second.name.empty() ? 0 : LINECALLPARTYID_NAME)};
    SetCallState(*call, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
}

void GenerateStep(DWORD callId);

}  // namespace

// ---- Shared call operations ---------------------------------------------------------------------------------

void RouteLine(DWORD lineKey) { UpdateWaveRoute(lineKey); }

DWORD OfferAt(LineDev& target, Call& caller, DWORD reason, const Party& redirecting) {
    Service& s = S();
    LineDev* callerLine = LineOf(caller);
    Call callee;
    callee.id = s.nextCall++;
    callee.lineKey = target.key;
    callee.origin = caller.remote ? LINECALLORIGIN_EXTERNAL : LINECALLORIGIN_INTERNAL;
    callee.reason = reason;
    if (auto r = s.remotes.find(caller.remote); r != s.remotes.end())
        callee.caller = {r->second.number, r->second.name,
                         LINECALLPARTYID_ADDRESS | (r->second.name.empty() ? 0 : LINECALLPARTYID_NAME)};
    else if (callerLine)
        callee.caller = {callerLine->number, callerLine->name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
    callee.called = {target.number, target.name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
    callee.connected = {};
    if (reason != LINECALLREASON_DIRECT) {
        callee.redirecting = redirecting;
        caller.redirection = callee.called;
    }
    callee.media = caller.media;
    callee.bearer = caller.bearer;
    callee.calledParty = caller.calledParty;
    callee.comment = caller.comment;
    DWORD calleeId = callee.id;
    if (caller.remote) {
        callee.remote = caller.remote;
        s.remotes[caller.remote].call = calleeId;
        caller.remote = 0;
    } else {
        callee.peer = caller.id;
        caller.peer = calleeId;
    }
    s.calls[calleeId] = std::move(callee);
    target.calls.push_back(calleeId);
    Offer(s.calls[calleeId]);
    return calleeId;
}

void SetCallState(Call& call, DWORD state, DWORD mode) {
    call.state = state;
    call.mode = mode;
    GetLocalTime(&call.stateTime);
    for (HCALL h : call.views) {
        View* view = FindView(h);
        if (!view) continue;
        Msg msg;
        msg.hDevice = h;
        msg.message = LINE_CALLSTATE;
        msg.p1 = state;
        msg.p2 = mode;
        msg.p3 = view->privilegePending ? view->privilege : 0;
        view->privilegePending = false;
        QueueView(*view, msg);
    }
    if (LineDev* line = LineOf(call)) NoteAddressCalls(*line);
    NoteCompletions(call);
    RouteChanged();
    UpdateWaveRoute(call.lineKey);
    if (const Call* peer = FindCall(call.peer)) UpdateWaveRoute(peer->lineKey);
}

void SendCallInfo(Call& call, DWORD infoStates) {
    for (HCALL h : call.views) {
        View* view = FindView(h);
        if (!view) continue;
        Msg msg;
        msg.hDevice = h;
        msg.message = LINE_CALLINFO;
        msg.p1 = infoStates;
        QueueView(*view, msg);
    }
}

void AddressState(LineDev& line, DWORD state) {
    for (HLINE h : line.opens) {
        LineOpen* open = FindOpen(h);
        if (!open || !(open->addressStates & state)) continue;
        Msg msg;
        msg.hDevice = h;
        msg.message = LINE_ADDRESSSTATE;
        msg.instance = open->instance;
        msg.p1 = 0;  // address id
        msg.p2 = state;
        QueueTo(open->app, msg);
    }
}

void LineDevState(LineDev& line, DWORD state, DWORD_PTR p2, DWORD_PTR p3) {
    for (HLINE h : line.opens) {
        LineOpen* open = FindOpen(h);
        if (!open || !(open->lineStates & state)) continue;
        Msg msg;
        msg.hDevice = h;
        msg.message = LINE_LINEDEVSTATE;
        msg.instance = open->instance;
        msg.p1 = state;
        msg.p2 = p2;
        msg.p3 = p3;
        QueueTo(open->app, msg);
    }
}

void FarEndGone(Call& call, DWORD state, DWORD mode) {
    StopTimers(call);
    CancelGeneration(call, true);
    call.peer = 0;
    call.remote = 0;
    if (call.state == LINECALLSTATE_IDLE || call.state == LINECALLSTATE_DISCONNECTED ||
        call.state == LINECALLSTATE_BUSY) {
        RouteChanged();
        UpdateWaveRoute(call.lineKey);
        return;
    }
    SetCallState(call, state, mode);
    if (call.views.empty()) {  // nobody can hang this end up: it goes idle and away
        SetCallState(call, LINECALLSTATE_IDLE, 0);
        MaybeFreeCall(call.id);
    }
}

void DropCall(Call& call) {
    if (call.state == LINECALLSTATE_IDLE) return;
    LeaveConference(call);
    bool rejecting = call.state == LINECALLSTATE_OFFERING || call.state == LINECALLSTATE_ACCEPTED;
    StopTimers(call);
    CancelGeneration(call, true);
    EndGathers(call);
    if (Call* peer = FindCall(call.peer)) {
        peer->peer = 0;
        FarEndGone(*peer, LINECALLSTATE_DISCONNECTED,
                   rejecting ? LINEDISCONNECTMODE_REJECT : LINEDISCONNECTMODE_NORMAL);
    }
    call.peer = 0;
    if (auto r = S().remotes.find(call.remote); r != S().remotes.end()) {
        r->second.state = vtapi::RemoteState::Disconnected;
        r->second.call = 0;
        CancelTimer(r->second.timer);
    }
    call.remote = 0;
    // A talking call that hangs up is first reported disconnected, as the far end is, then idle.
    if (call.state == LINECALLSTATE_CONNECTED || call.state == LINECALLSTATE_ONHOLD ||
        call.state == LINECALLSTATE_CONFERENCED || call.state == LINECALLSTATE_ONHOLDPENDTRANSFER ||
        call.state == LINECALLSTATE_ONHOLDPENDCONF)
        SetCallState(call, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
    SetCallState(call, LINECALLSTATE_IDLE, 0);
}

void MaybeFreeCall(DWORD callId) {
    Call* call = FindCall(callId);
    if (!call || !call->views.empty() || call->state != LINECALLSTATE_IDLE) return;
    StopTimers(*call);
    CancelGeneration(*call, false);
    if (LineDev* line = LineOf(*call)) line->calls.erase(std::remove(line->calls.begin(), line->calls.end(), callId), line->calls.end());
    const DWORD lineKey = call->lineKey;
    S().calls.erase(callId);
    RouteChanged();
    UpdateWaveRoute(lineKey);
}

void DeallocateView(HCALL h) {
    View* view = FindView(h);
    if (!view) return;
    DWORD callId = view->call;
    if (LineOpen* open = FindOpen(view->open))
        open->views.erase(std::remove(open->views.begin(), open->views.end(), h), open->views.end());
    if (view->gather.active) {
        view->gather.active = false;  // the buffer is not written any more
        CancelTimer(view->gather.timer);
    }
    S().views.erase(h);
    Call* call = FindCall(callId);
    if (!call) return;
    call->views.erase(std::remove(call->views.begin(), call->views.end(), h), call->views.end());
    if (call->generation.active && call->generation.view == h) CancelGeneration(*call, false);
    bool owner = false;
    for (HCALL other : call->views)
        if (View* v = FindView(other); v && v->privilege == LINECALLPRIVILEGE_OWNER) owner = true;
    if (!owner && call->state != LINECALLSTATE_IDLE) DropCall(*call);
    MaybeFreeCall(callId);
}

void CloseOpen(HLINE h, bool sendClose) {
    LineOpen* open = FindOpen(h);
    if (!open) return;
    if (sendClose) {
        Msg msg;
        msg.hDevice = h;
        msg.message = LINE_CLOSE;
        msg.instance = open->instance;
        QueueTo(open->app, msg);
    }
    std::vector<HCALL> views = open->views;
    for (HCALL v : views) DeallocateView(v);
    open = FindOpen(h);
    if (!open) return;
    auto line = S().lines.find(open->lineKey);
    if (line != S().lines.end())
        line->second.opens.erase(std::remove(line->second.opens.begin(), line->second.opens.end(), h),
                                 line->second.opens.end());
    S().lineOpens.erase(h);
    RouteChanged();
}

void StartOutgoing(Call& call, const std::string& dest) {
    call.called.number = dest;
    call.called.flags = LINECALLPARTYID_ADDRESS;
    SetCallState(call, LINECALLSTATE_DIALING, 0);
    DWORD id = call.id;
    call.progressTimer = AddTimer(S().timing.dialingMs, [id] {
        Call* c = FindCall(id);
        if (!c || c->state != LINECALLSTATE_DIALING) return;
        c->progressTimer = 0;
        SetCallState(*c, LINECALLSTATE_PROCEEDING, 0);
        c->progressTimer = AddTimer(S().timing.proceedingMs, [id] { Route(id); });
    });
}

// The called side answers: both ends connect.
void Connect(Call& callee) {
    StopTimers(callee);
    if (Call* caller = FindCall(callee.peer)) {
        StopTimers(*caller);
        LineDev* calleeLine = LineOf(callee);
        callee.connected = callee.caller;
        if (calleeLine) caller->connected = {calleeLine->number, calleeLine->name,
                                             LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
        SetCallState(callee, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
        // A caller that already talks (a transferred party) learns whom it is connected to now.
        if (caller->state == LINECALLSTATE_CONNECTED)
            SendCallInfo(*caller, LINECALLINFOSTATE_CONNECTEDID);
        else
            SetCallState(*caller, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
        return;
    }
    if (auto r = S().remotes.find(callee.remote); r != S().remotes.end()) {
        r->second.state = vtapi::RemoteState::Connected;
        callee.connected = callee.caller;
    }
    SetCallState(callee, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
}

// ---- Digits ---------------------------------------------------------------------------------------------

void EndGather(View& view, DWORD termination) {
    Gather& g = view.gather;
    if (!g.active) return;
    g.active = false;
    CancelTimer(g.timer);
    if (g.buffer) {
        size_t n = std::min<size_t>(g.digits.size(), g.numDigits);
        std::memcpy(g.buffer, g.digits.data(), n);
        if (n < g.numDigits) g.buffer[n] = 0;
    }
    g.buffer = nullptr;
    Msg msg;
    msg.hDevice = view.handle;
    msg.message = LINE_GATHERDIGITS;
    msg.p1 = termination;
    msg.p3 = GetTickCount();
    QueueView(view, msg);
}

void StartGatherTimer(View& view, DWORD ms, DWORD termination) {
    CancelTimer(view.gather.timer);
    if (ms == 0) return;
    HCALL h = view.handle;
    view.gather.timer = AddTimer(ms, [h, termination] {
        View* v = FindView(h);
        if (!v || !v->gather.active) return;
        v->gather.timer = 0;
        EndGather(*v, termination);
    });
}

void DeliverDigit(Call& call, char digit, DWORD mode, bool down) {
    std::vector<HCALL> views = call.views;
    for (HCALL h : views) {
        View* view = FindView(h);
        if (!view) continue;
        DWORD reported = 0;
        if (down && (view->monitorDigitModes & mode)) reported = mode;
        if (!down && mode == LINEDIGITMODE_DTMF && (view->monitorDigitModes & LINEDIGITMODE_DTMFEND))
            reported = LINEDIGITMODE_DTMFEND;
        if (reported) {
            Msg msg;
            msg.hDevice = h;
            msg.message = LINE_MONITORDIGITS;
            msg.p1 = (BYTE)digit;
            msg.p2 = reported;
            msg.p3 = GetTickCount();
            QueueView(*view, msg);
        }
        Gather& g = view->gather;
        if (down && g.active && (g.modes & mode)) {
            g.digits += digit;
            if (g.termDigits.find(digit) != std::string::npos)
                EndGather(*view, LINEGATHERTERM_TERMDIGIT);
            else if (g.digits.size() >= g.numDigits)
                EndGather(*view, LINEGATHERTERM_BUFFERFULL);
            else
                StartGatherTimer(*view, g.interTimeout, LINEGATHERTERM_INTERTIMEOUT);
        }
    }
}

void CancelGeneration(Call& call, bool notify) {
    Generation& gen = call.generation;
    if (!gen.active) return;
    gen.active = false;
    CancelTimer(gen.timer);
    if (notify) {
        if (View* view = FindView(gen.view)) {
            Msg msg;
            msg.hDevice = gen.view;
            msg.message = LINE_GENERATE;
            msg.p1 = LINEGENERATETERM_CANCEL;
            msg.p3 = GetTickCount();
            QueueView(*view, msg);
        }
    }
}

namespace {

void GenerationDone(Call& call) {
    Generation& gen = call.generation;
    gen.active = false;
    gen.timer = 0;
    if (View* view = FindView(gen.view)) {
        Msg msg;
        msg.hDevice = gen.view;
        msg.message = LINE_GENERATE;
        msg.p1 = LINEGENERATETERM_DONE;
        msg.p3 = GetTickCount();
        QueueView(*view, msg);
    }
}

// The far-end call of a connected call, when both ends are connected.
Call* ConnectedPeer(Call& call) {
    if (call.state != LINECALLSTATE_CONNECTED) return nullptr;
    Call* peer = FindCall(call.peer);
    return peer && peer->state == LINECALLSTATE_CONNECTED ? peer : nullptr;
}

void GenerateStep(DWORD callId) {
    Call* call = FindCall(callId);
    if (!call || !call->generation.active) return;
    Generation& gen = call->generation;
    gen.timer = 0;
    if (gen.index >= gen.digits.size()) {
        GenerationDone(*call);
        return;
    }
    char d = gen.digits[gen.index];
    DWORD wait = gen.duration;
    if (d == ',') {
        ++gen.index;
        wait = 2 * gen.duration;
    } else if (!gen.down) {
        if (Call* peer = ConnectedPeer(*call)) DeliverDigit(*peer, d, gen.mode, true);
        gen.down = true;
    } else {
        if (Call* peer = ConnectedPeer(*call)) DeliverDigit(*peer, d, gen.mode, false);
        gen.down = false;
        ++gen.index;
    }
    gen.timer = AddTimer(wait, [callId] { GenerateStep(callId); });
}

}  // namespace

void StartDigitGeneration(Call& call, HCALL view, DWORD mode, const std::string& digits, DWORD duration) {
    CancelGeneration(call, true);
    Generation& gen = call.generation;
    gen.active = true;
    gen.view = view;
    gen.digits = digits;
    gen.index = 0;
    gen.down = false;
    gen.mode = mode;
    gen.duration = duration;
    DWORD id = call.id;
    gen.timer = AddTimer(0, [id] { GenerateStep(id); });
}

void StartToneGeneration(Call& call, HCALL view, DWORD duration) {
    CancelGeneration(call, true);
    Generation& gen = call.generation;
    gen.active = true;
    gen.view = view;
    gen.digits.clear();
    gen.index = 0;
    if (duration == 0) return;  // until cancelled
    DWORD id = call.id;
    gen.timer = AddTimer(duration, [id] {
        if (Call* c = FindCall(id); c && c->generation.active) GenerationDone(*c);
    });
}

// ---- Operations used by the API files ------------------------------------------------------------------------

HCALL CreateOutgoingCall(LineOpen& open, LineDev& line, const App& app, DWORD bearer, DWORD media,
                         const std::string& calledParty, const std::string& comment, DWORD* callId) {
    Service& s = S();
    Call call;
    call.id = s.nextCall++;
    call.lineKey = line.key;
    call.origin = LINECALLORIGIN_OUTBOUND;
    call.caller = {line.number, line.name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
    call.called = {};
    call.connected = {};
    call.bearer = bearer;
    call.media = media;
    call.appName = app.name;
    call.calledParty = calledParty;
    call.comment = comment;
    DWORD id = call.id;
    s.calls[id] = std::move(call);
    line.calls.push_back(id);
    Call& c = s.calls[id];
    HCALL h = NewView(c, open, LINECALLPRIVILEGE_OWNER, false);
    for (HLINE other : line.opens) {
        if (other == open.handle) continue;
        LineOpen* o = FindOpen(other);
        if (o && (o->privileges & (LINECALLPRIVILEGE_MONITOR | LINECALLPRIVILEGE_OWNER)))
            NewView(c, *o, LINECALLPRIVILEGE_MONITOR, true);
    }
    *callId = id;
    return h;
}

bool LineHasActiveCall(const LineDev& line) {
    for (DWORD id : line.calls) {
        const Call* c = FindCall(id);
        if (!c) continue;
        switch (c->state) {
        case 0:
        case LINECALLSTATE_IDLE:
        case LINECALLSTATE_ONHOLD:
        case LINECALLSTATE_ONHOLDPENDCONF:
        case LINECALLSTATE_ONHOLDPENDTRANSFER:
        case LINECALLSTATE_DISCONNECTED:
        case LINECALLSTATE_BUSY:
        case LINECALLSTATE_SPECIALINFO:
            break;
        default:
            return true;
        }
    }
    return false;
}

void ConnectCall(Call& callee) { Connect(callee); }

HCALL NewCallView(Call& call, LineOpen& open, DWORD privilege, bool announce) {
    return NewView(call, open, privilege, announce);
}

void StopCallTimers(Call& call) { StopTimers(call); }

DWORD NewIncomingCall(LineDev& line, const vtapi::IncomingCall& in, DWORD remoteId) {
    Service& s = S();
    Call call;
    call.id = s.nextCall++;
    call.lineKey = line.key;
    call.origin = LINECALLORIGIN_EXTERNAL;
    Party caller{in.callerNumber, in.callerName, in.callerIdFlags};
    if (caller.flags == 0) {
        if (!caller.number.empty()) caller.flags |= LINECALLPARTYID_ADDRESS;
        if (!caller.name.empty()) caller.flags |= LINECALLPARTYID_NAME;
        if (caller.flags == 0) caller.flags = LINECALLPARTYID_UNKNOWN;
    }
    if (in.callerIdAfterFirstRing) {
        call.pendingCallerId = true;
        call.pendingCaller = caller;
        call.caller = Party{};
    } else {
        call.caller = caller;
    }
    call.called = {line.number, line.name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
    call.media = in.mediaMode ? in.mediaMode : LINEMEDIAMODE_INTERACTIVEVOICE;
    call.remote = remoteId;
    DWORD id = call.id;
    s.calls[id] = std::move(call);
    line.calls.push_back(id);
    Offer(s.calls[id]);
    return id;
}

bool LineIsBusy(const LineDev& line) { return LineBusy(line); }

void RemoteAnswered(DWORD remoteId) { ConnectRemote(remoteId); }

}  // namespace vt
