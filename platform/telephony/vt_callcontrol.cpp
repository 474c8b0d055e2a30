// Call control of the virtual telephony service: transfers, redirection, conferences, parking, pickup and
// call completion. The exchange behaves as a small PBX; where the telephony API leaves the provider a
// choice, this is what it does:
// - lineSetupTransfer: the call goes ONHOLDPENDTRANSFER and a consultation call on the same line gets
//   DIALTONE (one pending transfer or conference per line). lineCompleteTransfer in transfer mode joins the
//   two far ends (the consultation may still be ringing: the far end is then offered with
//   LINECALLREASON_TRANSFER) and both of this line's calls go IDLE; in conference mode the two calls become
//   CONFERENCED parties of a new CONNECTED conference call. Two outside parties are never joined to each
//   other (LINEERR_OPERATIONUNAVAIL).
// - lineBlindTransfer and lineRedirect reach the extensions of this service only; an unknown, own or busy
//   extension is refused at once (LINEERR_INVALADDRESS, LINEERR_CALLUNAVAIL). The transferring or
//   redirecting call goes IDLE; the far end keeps its state and learns its new party as LINE_CALLINFO.
// - Conferences bridge up to kMaxConferenceParties calls of one line. A party that leaves or is removed
//   goes DISCONNECTED and IDLE with its far end disconnected; when one party is left the conference ends
//   (IDLE) and that party is CONNECTED again.
// - Parking keeps the far end in an orbit: the parking call goes IDLE, the parked party stays connected
//   and hears nothing. Non-directed parking hands out "7" followed by a two-digit orbit number. Any line
//   unparks with the orbit number; a party that hung up meanwhile leaves LINEERR_INVALADDRESS.
// - Pickup takes an alerting call of the extension named, or without one (a group id or nothing at all) the
//   oldest alerting call of any other line (all lines form one pickup group). The alerting call goes IDLE.
// - lineCompleteCall takes camp-on or call-back on a BUSY or RINGBACK call to another line of this
//   service or to an outside number; the LINE_REPLY comes at once, the completion follows when the party
//   is free (an outside number: once the control API makes it free, SetExternalNumberBehaviour).
//   lineUncompleteCall cancels a pending request. A request ends when it is carried out, or with the call
//   it camps on. Intrude and message mode are carried out at once and leave no pending request.
//   Camp-on on a BUSY call: the call waits; once every call of the busy line has gone IDLE, the party is
//   offered the call (LINECALLREASON_CALLCOMPLETION) and the waiting call goes RINGBACK, then CONNECTED
//   when answered. Camp-on on a RINGBACK call: the call rings on without the no-answer time-out until it
//   is answered or dropped (cancelling brings the time-out back).
//   Call-back: the application may drop its call. Once the party is free (busy: its calls have gone
//   IDLE; no answer: it has used its line and is free again) and the requesting line is free too, the
//   requesting line is offered a call from the party (LINECALLREASON_CALLCOMPLETION, dwCompletionID of
//   the request); answering it rings the party (the call goes RINGBACK, then CONNECTED when answered).
//   Intrude on a BUSY call to a line that talks on a connected call: the requesting call barges in. The
//   party's line gets a conference (a CONNECTED conference call, announced to the owner of the party's
//   call), of which its call and a new call with LINECALLREASON_INTRUDE are the CONFERENCED parties; the
//   requesting call, the new party's far end, goes CONNECTED and all three ends hear each other. A call
//   to an outside party cannot be joined (LINEERR_OPERATIONUNAVAIL).
//   Message on a BUSY or RINGBACK call: the message dwMessageID of the address's completion messages
//   (kCompletionMessages) is left for the party; a line of this service shows it as message waiting
//   (LINEDEVSTATUSFLAGS_MSGWAIT and LINEDEVSTATE_MSGWAITON), which lineSetLineDevStatus clears.
// Every request is checked at once (handle, privilege, call state); what it does follows in the same
// step, before its LINE_REPLY is delivered.
#include <algorithm>
#include <cstdio>

#include "platform/telephony/vt_service.h"
#include "platform/win32/win32_thread.h"

using namespace vt;

namespace vt {

HCALL NewLineCall(LineOpen& open, LineDev& line, DWORD origin, DWORD reason, DWORD* callId) {
    auto app = FindApp(open.app, Kind::Line);
    if (!app) return 0;
    HCALL h = CreateOutgoingCall(open, line, *app, LINEBEARERMODE_VOICE, LINEMEDIAMODE_INTERACTIVEVOICE, {}, {},
                                 callId);
    Call& c = S().calls[*callId];
    c.origin = origin;
    c.reason = reason;
    return h;
}

HCALL ViewOfOpen(const Call& call, HLINE open) {
    for (HCALL h : call.views)
        if (const View* v = FindView(h); v && v->open == open) return h;
    return 0;
}

std::vector<DWORD> ConferenceLines(DWORD lineKey) {
    auto it = S().lines.find(lineKey);
    if (it == S().lines.end()) return {};
    const Call* conf = nullptr;
    for (DWORD id : it->second.calls) {
        const Call* c = FindCall(id);
        if (!c) continue;
        if (c->isConference) {
            conf = c;
            break;
        }
        // A far end of a party: its call talks to a conferenced call.
        if (c->state == LINECALLSTATE_CONNECTED)
            if (const Call* party = FindCall(c->peer); party && party->conference) {
                conf = FindCall(party->conference);
                break;
            }
    }
    if (!conf || !conf->isConference || conf->state != LINECALLSTATE_CONNECTED) return {};
    std::vector<DWORD> lines{conf->lineKey};
    for (DWORD id : conf->parties) {
        const Call* party = FindCall(id);
        if (!party || party->state != LINECALLSTATE_CONFERENCED) continue;
        if (const Call* far = FindCall(party->peer); far && far->state == LINECALLSTATE_CONNECTED &&
                                                     std::find(lines.begin(), lines.end(), far->lineKey) == lines.end())
            lines.push_back(far->lineKey);
    }
    return lines;
}

void LeaveConference(Call& call) {
    if (call.isConference) {  // the conference call ends: every party goes with it
        call.isConference = false;
        std::vector<DWORD> parties;
        parties.swap(call.parties);
        for (DWORD id : parties)
            if (Call* party = FindCall(id)) {
                party->conference = 0;
                DropCall(*party);
            }
        return;
    }
    Call* conf = FindCall(call.conference);
    call.conference = 0;
    if (!conf) return;
    conf->parties.erase(std::remove(conf->parties.begin(), conf->parties.end(), call.id), conf->parties.end());
    if (conf->parties.size() > 1 || !conf->isConference) return;
    // One party left: the conference ends and that party talks on as an ordinary call.
    conf->isConference = false;
    if (!conf->parties.empty()) {
        if (Call* last = FindCall(conf->parties.front())) {
            last->conference = 0;
            if (last->state == LINECALLSTATE_CONFERENCED)
                SetCallState(*last, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
        }
        conf->parties.clear();
    }
    if (conf->state != LINECALLSTATE_IDLE) SetCallState(*conf, LINECALLSTATE_IDLE, 0);
}

namespace {

void SendMonitorTone(DWORD callId, HCALL h, uint64_t generation, DWORD appSpecific, bool silence) {
    View* view = FindView(h);
    Call* call = FindCall(callId);
    if (!view || !call || view->toneListGeneration != generation || call->state != LINECALLSTATE_CONNECTED) return;
    if (silence) {
        const Call* peer = FindCall(call->peer);
        if (peer && peer->generation.active) return;  // the far end is sending
    }
    const LineOpen* open = FindOpen(view->open);
    if (!open) return;
    Msg msg;
    msg.hDevice = h;
    msg.message = LINE_MONITORTONE;
    msg.instance = open->instance;
    msg.p1 = appSpecific;
    msg.p3 = GetTickCount();
    QueueTo(open->app, msg);
}

// A silence entry's time is up: reported when nothing loud was heard for its duration, else looked at
// again when that much time has passed since the last loud sound.
void CheckSilence(DWORD callId, HCALL h, uint64_t generation, DWORD appSpecific, DWORD duration) {
    const View* view = FindView(h);
    if (!view || view->toneListGeneration != generation) return;
    const ULONGLONG now = GetTickCount64(), last = view->toneWatch.lastLoud;
    if (last && now - last < duration) {
        AddTimer(static_cast<DWORD>(duration - (now - last)),
                 [=] { CheckSilence(callId, h, generation, appSpecific, duration); });
        return;
    }
    SendMonitorTone(callId, h, generation, appSpecific, true);
}

std::vector<DWORD> FrequencySet(std::vector<DWORD> frequencies) {
    frequencies.erase(std::remove(frequencies.begin(), frequencies.end(), 0u), frequencies.end());
    std::sort(frequencies.begin(), frequencies.end());
    return frequencies;
}

}  // namespace

void WatchSilence(View& view) {
    const HCALL h = view.handle;
    const DWORD callId = view.call;
    const uint64_t generation = view.toneListGeneration;
    for (const LINEMONITORTONE& entry : view.tones) {
        if (entry.dwFrequency1 || entry.dwFrequency2 || entry.dwFrequency3 || entry.dwDuration == 0) continue;
        const DWORD app = entry.dwAppSpecific;
        const DWORD duration = entry.dwDuration;
        AddTimer(duration, [=] { CheckSilence(callId, h, generation, app, duration); });
    }
}

void ToneReachesPeer(Call& call, const LINEGENERATETONE* tones, DWORD numTones, DWORD duration) {
    if (call.state != LINECALLSTATE_CONNECTED || !tones) return;
    Call* peer = FindCall(call.peer);
    if (!peer || peer->state != LINECALLSTATE_CONNECTED) return;
    // The custom tone's components together make the tone the far end hears.
    std::vector<DWORD> sent;
    for (DWORD i = 0; i < numTones; ++i) sent.push_back(tones[i].dwFrequency);
    sent = FrequencySet(sent);
    if (sent.empty()) return;
    for (HCALL h : peer->views) {
        View* view = FindView(h);
        if (!view) continue;
        for (const LINEMONITORTONE& entry : view->tones) {
            if (FrequencySet({entry.dwFrequency1, entry.dwFrequency2, entry.dwFrequency3}) != sent) continue;
            if (duration != 0 && entry.dwDuration > duration) continue;
            const DWORD app = entry.dwAppSpecific, peerId = peer->id;
            const uint64_t generation = view->toneListGeneration;
            AddTimer(entry.dwDuration, [=] { SendMonitorTone(peerId, h, generation, app, false); });
        }
    }
}

}  // namespace vt

namespace {

Party PartyOfLine(const LineDev& line) {
    return {line.number, line.name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
}

Party PartyOfRemote(DWORD remoteId) {
    auto r = S().remotes.find(remoteId);
    if (r == S().remotes.end()) return {};
    return {r->second.number, r->second.name,
            LINECALLPARTYID_ADDRESS | (r->second.name.empty() ? 0u : LINECALLPARTYID_NAME)};
}

// The party at the far end of a call, as the other side's connected id.
Party FarParty(const Call& call) {
    if (const Call* peer = FindCall(call.peer)) {
        auto it = S().lines.find(peer->lineKey);
        if (it != S().lines.end()) return PartyOfLine(it->second);
    }
    return PartyOfRemote(call.remote);
}

LineDev* LineByAddress(const std::string& address) {
    std::string digits = DialableDigits(address);
    if (digits.empty()) return nullptr;
    for (DWORD key : S().lineOrder)
        if (S().lines[key].number == digits) return &S().lines[key];
    return nullptr;
}

// This line's call leaves the exchange: digits and gatherings stop, it goes IDLE. Its far end must have
// been taken from it first.
void Vacate(Call& call) {
    CancelGeneration(call, true);
    for (HCALL h : call.views)
        if (View* v = FindView(h); v && v->gather.active) EndGather(*v, LINEGATHERTERM_CANCEL);
    call.consultOf = 0;
    SetCallState(call, LINECALLSTATE_IDLE, 0);
}

// The far end of a call is connected to another call of this service now (or to the outside party).
void Join(Call& a, DWORD peerCall, DWORD remote) {
    a.peer = peerCall;
    a.remote = remote;
    if (Call* p = FindCall(peerCall)) p->peer = a.id;
    if (auto r = S().remotes.find(remote); r != S().remotes.end()) {
        r->second.call = a.id;
        r->second.state = vtapi::RemoteState::Connected;
        CancelTimer(r->second.timer);
    }
}

bool HasFarEnd(const Call& call) { return FindCall(call.peer) || S().remotes.count(call.remote); }

// A line may hold one pending transfer or conference.
bool HasPendingCall(const LineDev& line) {
    for (DWORD id : line.calls)
        if (const Call* c = FindCall(id);
            c && (c->state == LINECALLSTATE_ONHOLDPENDTRANSFER || c->state == LINECALLSTATE_ONHOLDPENDCONF))
            return true;
    return false;
}

// A consultation call on the line of ref, in DIALTONE, set up for the call `of`.
HCALL NewConsultation(CallRef& ref, DWORD of, DWORD* consultId) {
    HCALL h = NewLineCall(*ref.open, *ref.line, LINECALLORIGIN_OUTBOUND, LINECALLREASON_DIRECT, consultId);
    if (Call* c = FindCall(*consultId)) c->consultOf = of;
    return h;
}

LONG LineReply(const LineOpen& open, LONG result = 0) {
    DWORD id = NewRequestId();
    QueueReply(open.app, false, open.instance, id, result);
    return (LONG)id;
}

}  // namespace

// ---- Transfer and redirection --------------------------------------------------------------------------------

LONG lineBlindTransferA(HCALL hCall, LPCSTR lpszDestAddress, DWORD) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineBlindTransferA", hCall, &ref, &r)) return r;
    if (!lpszDestAddress) return LINEERR_INVALPOINTER;
    Call& me = *ref.call;
    if (me.state != LINECALLSTATE_CONNECTED || me.isConference || !HasFarEnd(me)) return LINEERR_INVALCALLSTATE;
    LineDev* target = LineByAddress(lpszDestAddress);
    if (!target || target->key == ref.line->key) return LINEERR_INVALADDRESS;
    if (LineIsBusy(*target)) return LINEERR_CALLUNAVAIL;
    LONG id = ReplyOnCall(ref);
    const Party transferring = PartyOfLine(*ref.line);
    if (Call* far = FindCall(me.peer)) {
        far->peer = 0;
        me.peer = 0;
        OfferAt(*target, *far, LINECALLREASON_TRANSFER, transferring);
        SendCallInfo(*far, LINECALLINFOSTATE_REDIRECTIONID);
    } else {
        OfferAt(*target, me, LINECALLREASON_TRANSFER, transferring);  // hands the outside party on
    }
    Vacate(me);
    return id;
}

LONG lineRedirectA(HCALL hCall, LPCSTR lpszDestAddress, DWORD) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineRedirectA", hCall, &ref, &r)) return r;
    if (!lpszDestAddress) return LINEERR_INVALPOINTER;
    Call& me = *ref.call;
    if ((me.state != LINECALLSTATE_OFFERING && me.state != LINECALLSTATE_ACCEPTED) || !HasFarEnd(me))
        return LINEERR_INVALCALLSTATE;
    LineDev* target = LineByAddress(lpszDestAddress);
    if (!target || target->key == ref.line->key) return LINEERR_INVALADDRESS;
    if (LineIsBusy(*target)) return LINEERR_CALLUNAVAIL;
    LONG id = ReplyOnCall(ref);
    CancelTimer(me.ringTimer);
    const Party redirecting = PartyOfLine(*ref.line);
    if (Call* caller = FindCall(me.peer)) {
        caller->peer = 0;
        me.peer = 0;
        OfferAt(*target, *caller, LINECALLREASON_REDIRECT, redirecting);
        SendCallInfo(*caller, LINECALLINFOSTATE_REDIRECTIONID);
    } else {
        OfferAt(*target, me, LINECALLREASON_REDIRECT, redirecting);
    }
    Vacate(me);
    return id;
}

LONG lineSetupTransferA(HCALL hCall, LPHCALL lphConsultCall, const LINECALLPARAMS*) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineSetupTransferA", hCall, &ref, &r)) return r;
    if (!lphConsultCall) return LINEERR_INVALPOINTER;
    Call& me = *ref.call;
    if (me.state != LINECALLSTATE_CONNECTED || me.isConference) return LINEERR_INVALCALLSTATE;
    if (HasPendingCall(*ref.line)) return LINEERR_CALLUNAVAIL;
    DWORD meId = me.id, consultId = 0;
    HCALL h = NewConsultation(ref, meId, &consultId);
    if (!h) return LINEERR_OPERATIONFAILED;
    *lphConsultCall = h;  // before the reply can be delivered
    LONG id = ReplyOnCall(ref);
    Call& held = t.s.calls[meId];
    CancelGeneration(held, true);
    SetCallState(held, LINECALLSTATE_ONHOLDPENDTRANSFER, 0);
    SetCallState(t.s.calls[consultId], LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL);
    return id;
}

LONG lineCompleteTransfer(HCALL hCall, HCALL hConsultCall, LPHCALL lphConfCall, DWORD dwTransferMode) {
    Txn t;
    CallRef ref, consult;
    LONG r;
    if (BeginOwnerRequest("lineCompleteTransfer", hCall, &ref, &r)) return r;
    if (ResolveCall(hConsultCall, &consult) || consult.line != ref.line || consult.call == ref.call)
        return LINEERR_INVALCONSULTCALLHANDLE;
    if (consult.view->privilege != LINECALLPRIVILEGE_OWNER) return LINEERR_NOTOWNER;
    if (dwTransferMode != LINETRANSFERMODE_TRANSFER && dwTransferMode != LINETRANSFERMODE_CONFERENCE)
        return LINEERR_INVALTRANSFERMODE;
    if (dwTransferMode == LINETRANSFERMODE_CONFERENCE && !lphConfCall) return LINEERR_INVALPOINTER;
    Call& me = *ref.call;
    Call& other = *consult.call;
    if (me.state != LINECALLSTATE_ONHOLDPENDTRANSFER && me.state != LINECALLSTATE_ONHOLD)
        return LINEERR_INVALCALLSTATE;
    const bool ringing = other.state == LINECALLSTATE_RINGBACK;
    if (other.state != LINECALLSTATE_CONNECTED && !(ringing && dwTransferMode == LINETRANSFERMODE_TRANSFER))
        return LINEERR_INVALCALLSTATE;
    if (!HasFarEnd(me) || !HasFarEnd(other)) return LINEERR_INVALCALLSTATE;

    if (dwTransferMode == LINETRANSFERMODE_CONFERENCE) {
        DWORD confId = 0;
        HCALL h = NewLineCall(*ref.open, *ref.line, LINECALLORIGIN_OUTBOUND, LINECALLREASON_DIRECT, &confId);
        if (!h) return LINEERR_OPERATIONFAILED;
        *lphConfCall = h;
        LONG id = ReplyOnCall(ref);
        Call& conf = t.s.calls[confId];
        conf.isConference = true;
        conf.maxParties = kMaxConferenceParties;
        for (DWORD partyId : {ref.view->call, consult.view->call}) {
            Call& party = t.s.calls[partyId];
            party.conference = confId;
            party.consultOf = 0;
            conf.parties.push_back(partyId);
        }
        SetCallState(conf, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
        for (DWORD partyId : conf.parties) SetCallState(t.s.calls[partyId], LINECALLSTATE_CONFERENCED, 0);
        RouteLine(conf.lineKey);
        return id;
    }

    Call* farA = FindCall(me.peer);      // the held party
    Call* farB = FindCall(other.peer);   // the consulted party
    if (!farA && !farB) return LINEERR_OPERATIONUNAVAIL;  // two outside parties are not joined
    LONG id = ReplyOnCall(ref);
    const Party transferring = PartyOfLine(*ref.line);
    const DWORD remoteA = me.remote, remoteB = other.remote;
    me.peer = me.remote = other.peer = other.remote = 0;
    if (farA) {
        farA->peer = 0;
        if (farB) farB->peer = 0;
        Join(*farA, farB ? farB->id : 0, farB ? 0 : remoteB);
        farA->connected = FarParty(*farA);
        SendCallInfo(*farA, LINECALLINFOSTATE_CONNECTEDID);
    } else {
        farB->peer = 0;
        Join(*farB, 0, remoteA);
    }
    if (farB) {
        Party held = FarParty(*farB);
        if (farB->state == LINECALLSTATE_OFFERING || farB->state == LINECALLSTATE_ACCEPTED) {
            // A transfer while the consulted extension still rings: it is offered the held party now.
            farB->caller = held;
            farB->redirecting = transferring;
            farB->reason = LINECALLREASON_TRANSFER;
            SendCallInfo(*farB, LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_REDIRECTINGID |
                                    LINECALLINFOSTATE_REASON);
        } else {
            farB->connected = held;
            SendCallInfo(*farB, LINECALLINFOSTATE_CONNECTEDID);
        }
    }
    // The joined far ends hear each other now.
    if (farA) RouteLine(farA->lineKey);
    if (farB) RouteLine(farB->lineKey);
    Vacate(t.s.calls[ref.view->call]);
    Vacate(t.s.calls[consult.view->call]);
    return id;
}

// ---- Conferences ---------------------------------------------------------------------------------------------

LONG lineSetupConferenceA(HCALL hCall, HLINE hLine, LPHCALL lphConfCall, LPHCALL lphConsultCall,
                          DWORD dwNumParties, const LINECALLPARAMS*) {
    Txn t;
    CallRef ref;
    LONG r;
    if (hCall) {
        if (BeginOwnerRequest("lineSetupConferenceA", hCall, &ref, &r)) return r;
    } else {
        auto force = TakeForce("lineSetupConferenceA");
        if (force && force->type == Force::Type::Result) return force->result;
        ref.open = FindOpen(hLine);
        if (!ref.open) return LINEERR_INVALLINEHANDLE;
        ref.line = &t.s.lines[ref.open->lineKey];
        if (force) return LineReply(*ref.open, force->result);
    }
    if (!lphConfCall || !lphConsultCall) return LINEERR_INVALPOINTER;
    if (dwNumParties < 2) return LINEERR_INVALPARAM;
    if (dwNumParties > kMaxConferenceParties) return LINEERR_CONFERENCEFULL;
    if (ref.call && (ref.call->state != LINECALLSTATE_CONNECTED || ref.call->isConference || ref.call->conference))
        return LINEERR_INVALCALLSTATE;
    if (HasPendingCall(*ref.line)) return LINEERR_CALLUNAVAIL;
    const DWORD firstParty = ref.call ? ref.call->id : 0;
    DWORD confId = 0, consultId = 0;
    HCALL conf = NewLineCall(*ref.open, *ref.line, LINECALLORIGIN_OUTBOUND, LINECALLREASON_DIRECT, &confId);
    HCALL consultation = conf ? NewConsultation(ref, confId, &consultId) : 0;
    if (!consultation) return LINEERR_OPERATIONFAILED;
    *lphConfCall = conf;
    *lphConsultCall = consultation;
    LONG id = LineReply(*ref.open);
    Call& k = t.s.calls[confId];
    k.isConference = true;
    k.maxParties = dwNumParties;
    if (firstParty) {
        Call& party = t.s.calls[firstParty];
        CancelGeneration(party, true);
        party.conference = confId;
        k.parties.push_back(firstParty);
        SetCallState(party, LINECALLSTATE_CONFERENCED, 0);
    }
    SetCallState(k, LINECALLSTATE_ONHOLDPENDCONF, 0);
    SetCallState(t.s.calls[consultId], LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL);
    return id;
}

LONG linePrepareAddToConferenceA(HCALL hConfCall, LPHCALL lphConsultCall, const LINECALLPARAMS*) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("linePrepareAddToConferenceA", hConfCall, &ref, &r)) return r;
    if (!lphConsultCall) return LINEERR_INVALPOINTER;
    if (!ref.call->isConference) return LINEERR_INVALCONFCALLHANDLE;
    if (ref.call->state != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
    if (ref.call->parties.size() >= ref.call->maxParties) return LINEERR_CONFERENCEFULL;
    if (HasPendingCall(*ref.line)) return LINEERR_CALLUNAVAIL;
    DWORD confId = ref.call->id, consultId = 0;
    HCALL h = NewConsultation(ref, confId, &consultId);
    if (!h) return LINEERR_OPERATIONFAILED;
    *lphConsultCall = h;
    LONG id = ReplyOnCall(ref);
    SetCallState(t.s.calls[confId], LINECALLSTATE_ONHOLDPENDCONF, 0);
    SetCallState(t.s.calls[consultId], LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL);
    return id;
}

LONG lineAddToConference(HCALL hConfCall, HCALL hConsultCall) {
    Txn t;
    CallRef ref, consult;
    LONG r;
    if (BeginOwnerRequest("lineAddToConference", hConfCall, &ref, &r)) return r;
    if (!ref.call->isConference) return LINEERR_INVALCONFCALLHANDLE;
    if (ResolveCall(hConsultCall, &consult) || consult.line != ref.line || consult.call == ref.call ||
        consult.call->isConference || consult.call->conference)
        return LINEERR_INVALCONSULTCALLHANDLE;
    if (consult.view->privilege != LINECALLPRIVILEGE_OWNER) return LINEERR_NOTOWNER;
    Call& k = *ref.call;
    if (k.state != LINECALLSTATE_ONHOLDPENDCONF && k.state != LINECALLSTATE_ONHOLD) return LINEERR_INVALCALLSTATE;
    if (consult.call->state != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
    if (k.parties.size() >= k.maxParties) return LINEERR_CONFERENCEFULL;
    LONG id = ReplyOnCall(ref);
    Call& party = *consult.call;
    CancelGeneration(party, true);
    party.consultOf = 0;
    party.conference = k.id;
    k.parties.push_back(party.id);
    SetCallState(party, LINECALLSTATE_CONFERENCED, 0);
    SetCallState(k, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
    RouteLine(k.lineKey);
    return id;
}

LONG lineRemoveFromConference(HCALL hCall) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineRemoveFromConference", hCall, &ref, &r)) return r;
    if (ref.call->state != LINECALLSTATE_CONFERENCED || !ref.call->conference) return LINEERR_INVALCALLSTATE;
    LONG id = ReplyOnCall(ref);
    DropCall(*ref.call);
    return id;
}

LONG lineGetConfRelatedCalls(HCALL hCall, LPLINECALLLIST lpCallList) {
    Txn t;
    auto force = TakeForce("lineGetConfRelatedCalls", true);
    if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    CallRef ref;
    if (LONG e = ResolveCall(hCall, &ref)) return e;
    if (!lpCallList) return LINEERR_INVALPOINTER;
    const Call* conf = ref.call->isConference ? ref.call : FindCall(ref.call->conference);
    if (!conf || !conf->isConference) return LINEERR_NOCONFERENCE;
    // The conference call first, then its parties in joining order, as this application's handles.
    std::vector<HCALL> handles;
    if (HCALL h = ViewOfOpen(*conf, ref.open->handle)) handles.push_back(h);
    for (DWORD id : conf->parties)
        if (const Call* party = FindCall(id))
            if (HCALL h = ViewOfOpen(*party, ref.open->handle)) handles.push_back(h);
    LINECALLLIST list{};
    list.dwCallsNumEntries = static_cast<DWORD>(handles.size());
    Block b(&list, sizeof list, sizeof(LINECALLLIST));
    b.Bytes(offsetof(LINECALLLIST, dwCallsSize), offsetof(LINECALLLIST, dwCallsOffset), handles.data(),
            handles.size() * sizeof(HCALL));
    return b.Emit(lpCallList, LINEERR_STRUCTURETOOSMALL, force);
}

// ---- Park and unpark ------------------------------------------------------------------------------------------

LONG lineParkA(HCALL hCall, DWORD dwParkMode, LPCSTR lpszDirAddress, LPVARSTRING lpNonDirAddress) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineParkA", hCall, &ref, &r)) return r;
    std::string orbit;
    if (dwParkMode == LINEPARKMODE_DIRECTED) {
        if (!lpszDirAddress) return LINEERR_INVALPOINTER;
        orbit = DialableDigits(lpszDirAddress);
        if (orbit.empty() || t.s.parked.count(orbit) || LineByAddress(orbit)) return LINEERR_INVALADDRESS;
    } else if (dwParkMode == LINEPARKMODE_NONDIRECTED) {
        if (!lpNonDirAddress) return LINEERR_INVALPOINTER;
        if (lpNonDirAddress->dwTotalSize < sizeof(VARSTRING)) return LINEERR_STRUCTURETOOSMALL;
    } else {
        return LINEERR_INVALPARKMODE;
    }
    Call& me = *ref.call;
    if ((me.state != LINECALLSTATE_CONNECTED && me.state != LINECALLSTATE_ONHOLD) || me.isConference ||
        !HasFarEnd(me))
        return LINEERR_INVALCALLSTATE;
    if (dwParkMode == LINEPARKMODE_NONDIRECTED) {
        for (DWORD slot = 1; slot < 100 && orbit.empty(); ++slot) {
            char text[8];
            std::snprintf(text, sizeof text, "7%02u", static_cast<unsigned>(slot));
            if (!t.s.parked.count(text) && !LineByAddress(text)) orbit = text;
        }
        if (orbit.empty()) return LINEERR_RESOURCEUNAVAIL;
        VARSTRING* v = lpNonDirAddress;
        const DWORD needed = static_cast<DWORD>(sizeof(VARSTRING) + orbit.size() + 1);
        v->dwNeededSize = needed;
        if (v->dwTotalSize < needed) {
            v->dwUsedSize = sizeof(VARSTRING);
            return LINEERR_STRUCTURETOOSMALL;
        }
        v->dwStringFormat = STRINGFORMAT_ASCII;
        v->dwStringSize = static_cast<DWORD>(orbit.size() + 1);
        v->dwStringOffset = sizeof(VARSTRING);
        std::memcpy(reinterpret_cast<BYTE*>(v) + sizeof(VARSTRING), orbit.c_str(), orbit.size() + 1);
        v->dwUsedSize = needed;
    }
    LONG id = ReplyOnCall(ref);
    ParkedCall parked;
    parked.media = me.media;
    parked.bearer = me.bearer;
    if (Call* far = FindCall(me.peer)) {
        far->peer = 0;
        RouteLine(far->lineKey);  // the parked party hears nobody
        parked.call = far->id;
        if (auto it = t.s.lines.find(far->lineKey); it != t.s.lines.end()) parked.party = PartyOfLine(it->second);
    } else {
        parked.remote = me.remote;
        parked.party = PartyOfRemote(me.remote);
        t.s.remotes[me.remote].call = 0;
    }
    me.peer = me.remote = 0;
    t.s.parked[orbit] = parked;
    Vacate(me);
    return id;
}

LONG lineUnparkA(HLINE hLine, DWORD dwAddressID, LPHCALL lphCall, LPCSTR lpszDestAddress) {
    Txn t;
    auto force = TakeForce("lineUnparkA");
    if (force && force->type == Force::Type::Result) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (dwAddressID != 0) return LINEERR_INVALADDRESSID;
    if (!lphCall || !lpszDestAddress) return LINEERR_INVALPOINTER;
    if (force) return LineReply(*open, force->result);
    LineDev& line = t.s.lines[open->lineKey];
    if (LineHasActiveCall(line)) return LINEERR_CALLUNAVAIL;
    auto it = t.s.parked.find(DialableDigits(lpszDestAddress));
    if (it == t.s.parked.end()) return LINEERR_INVALADDRESS;
    const ParkedCall parked = it->second;
    Call* far = FindCall(parked.call);
    auto remote = t.s.remotes.find(parked.remote);
    const bool waiting = parked.call ? (far && far->state == LINECALLSTATE_CONNECTED && far->peer == 0)
                                     : (remote != t.s.remotes.end() && remote->second.call == 0 &&
                                        remote->second.state == vtapi::RemoteState::Connected);
    t.s.parked.erase(it);
    if (!waiting) return LINEERR_INVALADDRESS;  // the parked party hung up meanwhile
    DWORD callId = 0;
    HCALL h = NewLineCall(*open, line, parked.remote ? LINECALLORIGIN_EXTERNAL : LINECALLORIGIN_INTERNAL,
                          LINECALLREASON_UNPARK, &callId);
    if (!h) return LINEERR_OPERATIONFAILED;
    *lphCall = h;
    LONG id = LineReply(*open);
    Call& c = t.s.calls[callId];
    c.media = parked.media;
    c.bearer = parked.bearer;
    c.caller = parked.party;
    c.called = PartyOfLine(line);
    c.connected = parked.party;
    Join(c, parked.call, parked.remote);
    if (far) {
        far->connected = PartyOfLine(line);
        SendCallInfo(*far, LINECALLINFOSTATE_CONNECTEDID);
    }
    SetCallState(c, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
    return id;
}

// ---- Pickup ----------------------------------------------------------------------------------------------------

LONG linePickupA(HLINE hLine, DWORD dwAddressID, LPHCALL lphCall, LPCSTR lpszDestAddress, LPCSTR lpszGroupID) {
    Txn t;
    auto force = TakeForce("linePickupA");
    if (force && force->type == Force::Type::Result) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (dwAddressID != 0) return LINEERR_INVALADDRESSID;
    if (!lphCall) return LINEERR_INVALPOINTER;
    const std::string dest = Str(lpszDestAddress), group = Str(lpszGroupID);
    if (force) return LineReply(*open, force->result);
    LineDev& line = t.s.lines[open->lineKey];
    if (LineHasActiveCall(line)) return LINEERR_CALLUNAVAIL;
    LineDev* from = nullptr;
    if (!dest.empty()) {
        from = LineByAddress(dest);
        if (!from || from->key == line.key) return LINEERR_INVALADDRESS;
    }
    // The alerting call: of the extension named, or the oldest of any other line.
    Call* alerting = nullptr;
    for (auto& [id, c] : t.s.calls) {
        if (c.lineKey == line.key || (from && c.lineKey != from->key)) continue;
        if (c.state != LINECALLSTATE_OFFERING && c.state != LINECALLSTATE_ACCEPTED) continue;
        if (!HasFarEnd(c)) continue;
        alerting = &c;
        break;
    }
    if (!alerting) return LINEERR_INVALADDRESS;
    const DWORD alertingId = alerting->id;
    DWORD callId = 0;
    HCALL h = NewLineCall(*open, line, alerting->origin, LINECALLREASON_PICKUP, &callId);
    if (!h) return LINEERR_OPERATIONFAILED;
    *lphCall = h;
    LONG id = LineReply(*open);
    Call& ringing = t.s.calls[alertingId];
    Call& c = t.s.calls[callId];
    c.media = ringing.media;
    c.bearer = ringing.bearer;
    c.caller = ringing.caller;
    c.called = ringing.called;
    c.connected = ringing.caller;
    c.redirecting = ringing.called;
    Call* caller = FindCall(ringing.peer);
    const DWORD remote = ringing.remote;
    ringing.peer = ringing.remote = 0;
    CancelTimer(ringing.ringTimer);
    Join(c, caller ? caller->id : 0, caller ? 0 : remote);
    Vacate(ringing);
    SetCallState(c, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
    if (caller) {
        caller->connected = PartyOfLine(line);
        CancelTimer(caller->noAnswerTimer);
        if (caller->state == LINECALLSTATE_CONNECTED)
            SendCallInfo(*caller, LINECALLINFOSTATE_CONNECTEDID);
        else
            SetCallState(*caller, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
    }
    return id;
}

// ---- Call completion ---------------------------------------------------------------------------------------------

namespace {

// Looks at the pending completions soon (on the worker, after the current step).
void ScheduleCompletionCheck();

// Message mode: the message is left for the party; a line of this service shows that a message waits.
void LeaveMessage(const std::string& to, const LineDev& from, DWORD messageId) {
    S().messages.push_back({to, from.number, messageId, kCompletionMessages[messageId]});
    if (LineDev* party = LineOfNumber(to); party && !(party->devStatusFlags & LINEDEVSTATUSFLAGS_MSGWAIT)) {
        party->devStatusFlags |= LINEDEVSTATUSFLAGS_MSGWAIT;
        LineDevState(*party, LINEDEVSTATE_MSGWAITON, 0, 0);
    }
}

// The call a busy line talks on now, which an intruder may join: connected, with a far end, in no
// conference, and owned by an application of the line. Null for none.
Call* IntrudableCall(const LineDev& line, LineOpen** owner) {
    for (DWORD id : line.calls) {
        Call* c = FindCall(id);
        if (!c || c->state != LINECALLSTATE_CONNECTED || c->isConference || c->conference || !HasFarEnd(*c)) continue;
        for (HCALL h : c->views)
            if (const View* v = FindView(h); v && v->privilege == LINECALLPRIVILEGE_OWNER)
                if (LineOpen* open = FindOpen(v->open)) {
                    *owner = open;
                    return c;
                }
    }
    return nullptr;
}

// A call of the party's line that its applications learn of as a new call (owner: the given open;
// monitors: the other opens that monitor or own calls).
Call& AnnouncedCall(LineDev& line, LineOpen& owner, DWORD reason) {
    Service& s = S();
    Call call;
    call.id = s.nextCall++;
    call.lineKey = line.key;
    call.origin = LINECALLORIGIN_INTERNAL;
    call.reason = reason;
    const DWORD id = call.id;
    s.calls[id] = std::move(call);
    line.calls.push_back(id);
    Call& c = s.calls[id];
    NewCallView(c, owner, LINECALLPRIVILEGE_OWNER, true);
    for (HLINE h : line.opens)
        if (LineOpen* o = FindOpen(h); o && o != &owner && (o->privileges & (LINECALLPRIVILEGE_MONITOR | LINECALLPRIVILEGE_OWNER)))
            NewCallView(c, *o, LINECALLPRIVILEGE_MONITOR, true);
    return c;
}

// Intrude: the requesting call joins the party's call, which becomes a conference of the party's line.
void Intrude(Call& requesting, LineDev& from, LineDev& partyLine, Call& active, LineOpen& owner) {
    const DWORD activeId = active.id, requestingId = requesting.id;
    Call& conf = AnnouncedCall(partyLine, owner, LINECALLREASON_DIRECT);
    const DWORD confId = conf.id;
    conf.isConference = true;
    conf.maxParties = kMaxConferenceParties;
    conf.caller = conf.called = PartyOfLine(partyLine);
    Call& join = AnnouncedCall(partyLine, owner, LINECALLREASON_INTRUDE);
    const DWORD joinId = join.id;
    join.caller = join.connected = PartyOfLine(from);
    join.called = PartyOfLine(partyLine);
    Service& s = S();
    for (DWORD partyId : {activeId, joinId}) {
        s.calls[partyId].conference = confId;
        s.calls[confId].parties.push_back(partyId);
    }
    Join(s.calls[joinId], requestingId, 0);
    Call& caller = s.calls[requestingId];
    caller.connected = PartyOfLine(partyLine);
    StopCallTimers(caller);
    SetCallState(s.calls[confId], LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
    SetCallState(s.calls[activeId], LINECALLSTATE_CONFERENCED, 0);
    SetCallState(s.calls[joinId], LINECALLSTATE_CONFERENCED, 0);
    SendCallInfo(caller, LINECALLINFOSTATE_CONNECTEDID);
    SetCallState(caller, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
    RouteLine(partyLine.key);
}

// An owner of the line's calls that takes voice calls: someone to offer a call-back to.
bool HasVoiceOwner(const LineDev& line) {
    for (HLINE h : line.opens)
        if (const LineOpen* open = FindOpen(h);
            open && (open->privileges & LINECALLPRIVILEGE_OWNER) && (open->mediaModes & LINEMEDIAMODE_INTERACTIVEVOICE))
            return true;
    return false;
}

// The party a completion reaches is offered the call as a completed one.
void MarkCompletedAtParty(const Call& call) {
    if (Call* callee = FindCall(call.peer); callee && callee->state == LINECALLSTATE_OFFERING)
        callee->reason = LINECALLREASON_CALLCOMPLETION;
}

// One look at the pending completions (on the worker, under the mutex).
void CheckCompletions() {
    Service& s = S();
    s.completionCheckPending = false;
    std::vector<DWORD> ids;
    for (const auto& [id, c] : s.completions) ids.push_back(id);
    for (DWORD id : ids) {
        auto it = s.completions.find(id);
        if (it == s.completions.end()) continue;
        Completion& c = it->second;
        auto origin = s.lines.find(c.lineKey);
        if (origin == s.lines.end()) {
            s.completions.erase(it);
            continue;
        }
        LineDev* party = LineOfNumber(c.number);
        const vtapi::ExternalNumber* outside = party ? nullptr : ExternalOfDigits(c.number);
        const bool free = party ? !LineIsBusy(*party)
                                : outside && outside->behaviour == vtapi::ExternalNumber::Behaviour::Answers;
        if (c.mode == LINECALLCOMPLMODE_CAMPON) {
            Call* call = FindCall(c.call);
            // Carried out (answered) or given up (dropped): the request ends with the call's waiting.
            if (!call || (call->state != LINECALLSTATE_BUSY && call->state != LINECALLSTATE_RINGBACK)) {
                s.completions.erase(it);
                continue;
            }
            if (call->state != LINECALLSTATE_BUSY || !free) continue;
            const std::string digits = c.number;
            s.completions.erase(it);
            RouteTo(*call, digits, LINECALLREASON_DIRECT, Party{});
            MarkCompletedAtParty(*call);
            continue;
        }
        if (!free) continue;
        if (!c.busy && !c.partyActive) continue;  // the party has not been back at its line yet
        LineDev& line = origin->second;
        if (LineIsBusy(line) || !HasVoiceOwner(line)) continue;
        vtapi::IncomingCall in;
        in.callerNumber = party ? party->number : outside->number;
        in.callerName = party ? party->name : outside->name;
        in.mediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
        const std::string digits = c.number;
        s.completions.erase(it);
        // The call's details are in place before its messages can be delivered (after the mutex).
        const DWORD callId = NewIncomingCall(line, in, 0);
        if (Call* callback = FindCall(callId)) {
            callback->origin = LINECALLORIGIN_INTERNAL;
            callback->reason = LINECALLREASON_CALLCOMPLETION;
            callback->completionId = id;
            callback->callbackDigits = digits;
        }
    }
}

void ScheduleCompletionCheck() {
    Service& s = S();
    if (s.completions.empty() || s.completionCheckPending) return;
    s.completionCheckPending = true;
    AddTimer(0, [] { CheckCompletions(); });
}

}  // namespace

const char* const vt::kCompletionMessages[vt::kNumCompletionMessages] = {
    "Please call back.", "Urgent: please call back at once.", "I will call again later."};

void vt::NoteExternalNumber(const std::string& digits, vtapi::ExternalNumber::Behaviour behaviour) {
    // A busy outside party has been in use: a call-back after no answer may follow once it is free.
    if (behaviour == vtapi::ExternalNumber::Behaviour::Busy)
        for (auto& [id, c] : S().completions)
            if (c.mode == LINECALLCOMPLMODE_CALLBACK && !c.busy && c.number == digits) c.partyActive = true;
    ScheduleCompletionCheck();
}

void vt::NoteCompletions(const Call& call) {
    Service& s = S();
    if (s.completions.empty()) return;
    // A use of a party's line is noted at once (the look below may come only after a short call ended).
    if (call.state != 0 && call.state != LINECALLSTATE_IDLE)
        for (auto& [id, c] : s.completions)
            if (c.mode == LINECALLCOMPLMODE_CALLBACK && !c.busy && !c.partyActive && call.id != c.unanswered)
                if (const LineDev* party = LineOfNumber(c.number); party && party->key == call.lineKey)
                    c.partyActive = true;
    ScheduleCompletionCheck();
}

bool vt::AnswerCallback(Call& call) {
    if (call.callbackDigits.empty()) return false;
    const std::string digits = std::move(call.callbackDigits);
    call.callbackDigits.clear();
    CancelTimer(call.ringTimer);
    call.called = {digits, {}, LINECALLPARTYID_ADDRESS};
    RouteTo(call, digits, LINECALLREASON_DIRECT, Party{});
    MarkCompletedAtParty(call);
    return true;
}

LONG lineCompleteCall(HCALL hCall, LPDWORD lpdwCompletionID, DWORD dwCompletionMode, DWORD dwMessageID) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineCompleteCall", hCall, &ref, &r)) return r;
    if (!lpdwCompletionID) return LINEERR_INVALPOINTER;
    if (dwCompletionMode != LINECALLCOMPLMODE_CAMPON && dwCompletionMode != LINECALLCOMPLMODE_CALLBACK &&
        dwCompletionMode != LINECALLCOMPLMODE_INTRUDE && dwCompletionMode != LINECALLCOMPLMODE_MESSAGE)
        return LINEERR_INVALCALLCOMPLMODE;
    Call& call = *ref.call;
    if (call.state != LINECALLSTATE_BUSY && call.state != LINECALLSTATE_RINGBACK) return LINEERR_INVALCALLSTATE;
    const std::string digits = DialableDigits(call.called.number);
    if (dwCompletionMode == LINECALLCOMPLMODE_MESSAGE) {
        if (dwMessageID >= kNumCompletionMessages) return LINEERR_INVALMESSAGEID;
        *lpdwCompletionID = t.s.nextCompletion++;
        const LONG id = ReplyOnCall(ref);
        LeaveMessage(digits, *ref.line, dwMessageID);
        return id;
    }
    if (dwCompletionMode == LINECALLCOMPLMODE_INTRUDE) {
        LineDev* party = LineOfNumber(digits);
        if (!party) return LINEERR_OPERATIONUNAVAIL;  // an outside party's call is not joined
        if (call.state != LINECALLSTATE_BUSY) return LINEERR_INVALCALLSTATE;
        LineOpen* owner = nullptr;
        Call* active = IntrudableCall(*party, &owner);
        if (!active) return LINEERR_OPERATIONUNAVAIL;
        *lpdwCompletionID = t.s.nextCompletion++;
        const LONG id = ReplyOnCall(ref);
        Intrude(call, *ref.line, *party, *active, *owner);
        return id;
    }
    Completion c;
    c.lineKey = ref.line->key;
    c.mode = dwCompletionMode;
    c.number = digits;
    c.call = call.id;
    c.busy = call.state == LINECALLSTATE_BUSY;
    if (!c.busy) c.unanswered = call.peer;
    const DWORD completion = t.s.nextCompletion++;
    t.s.completions[completion] = c;
    *lpdwCompletionID = completion;
    const LONG id = ReplyOnCall(ref);
    if (dwCompletionMode == LINECALLCOMPLMODE_CAMPON && !c.busy) CancelTimer(call.noAnswerTimer);
    NoteCompletions(call);  // the party may be free already
    return id;
}

LONG lineUncompleteCall(HLINE hLine, DWORD dwCompletionID) {
    Txn t;
    auto force = TakeForce("lineUncompleteCall");
    if (force && force->type == Force::Type::Result) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (force) return LineReply(*open, force->result);
    auto it = t.s.completions.find(dwCompletionID);
    if (it == t.s.completions.end() || it->second.lineKey != open->lineKey) return LINEERR_INVALCOMPLETIONID;
    const Completion c = it->second;
    t.s.completions.erase(it);
    const LONG id = LineReply(*open);
    // A call camped on a ringing party gets its no-answer time-out back.
    if (c.mode == LINECALLCOMPLMODE_CAMPON)
        if (Call* call = FindCall(c.call); call && call->state == LINECALLSTATE_RINGBACK && !call->noAnswerTimer)
            StartNoAnswerTimer(*call);
    return id;
}

size_t vtapi::MonitoredToneCount(HCALL hCall) {
    Txn t;
    const View* view = FindView(hCall);
    return view ? view->tones.size() : 0;
}
