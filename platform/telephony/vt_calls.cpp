// Calls of the virtual telephony service: placing, answering, dropping, holding, information and status,
// digits, tones and media monitoring. Transfers, conferences, parking and the other call control live in
// vt_callcontrol.cpp.
#include <algorithm>

#include "platform/telephony/vt_service.h"

using namespace vt;

namespace {

// Carries out the TAPI line functions that act on a single simulated call. Each function opens a
// Txn, lets TakeForce replace the outcome, then turns the app's handle into shared state: a view
// (one handle's privilege and monitoring), the call behind it, the open and the line. Requests
// that TAPI defines as asynchronous queue a reply and return its id. The others act at once and
// return 0 or an error. In the asynchronous ones the checks come first, the reply is queued next
// and the call changes last, so a refused request queues nothing and the reply precedes whatever
// the change queues.
constexpr DWORD kMonitorFeatures =
    LINECALLFEATURE_MONITORDIGITS | LINECALLFEATURE_MONITORMEDIA | LINECALLFEATURE_MONITORTONES;

LONG Resolve(HCALL h, CallRef* ref) { return ResolveCall(h, ref); }
LONG NewReply(const CallRef& ref, LONG result = 0) { return ReplyOnCall(ref, result); }

// Derives the feature bits lineGetCallStatus reports from the call's state and the asking handle's
// privilege. The functions below test states themselves and never consult this table, so a change
// to which states allow an operation has to be made in both places.
DWORD CallFeatures(const Call& call, DWORD privilege) {
    if (call.state == LINECALLSTATE_IDLE || call.state == 0) return 0;
    // A monitoring handle gets the same three bits in each live state, because the rest of the
    // table covers operations on the call itself.
    if (privilege != LINECALLPRIVILEGE_OWNER) return kMonitorFeatures;
    DWORD f = kMonitorFeatures | LINECALLFEATURE_DROP | LINECALLFEATURE_SETCALLDATA;
    switch (call.state) {
    case LINECALLSTATE_OFFERING:
        f |= LINECALLFEATURE_ACCEPT | LINECALLFEATURE_ANSWER | LINECALLFEATURE_REDIRECT;
        break;
    case LINECALLSTATE_ACCEPTED:
        f |= LINECALLFEATURE_ANSWER;
        break;
    case LINECALLSTATE_DIALTONE:
        f |= LINECALLFEATURE_DIAL;
        break;
    case LINECALLSTATE_CONNECTED:
        f |= LINECALLFEATURE_HOLD | LINECALLFEATURE_GENERATEDIGITS | LINECALLFEATURE_GENERATETONE |
             LINECALLFEATURE_GATHERDIGITS | LINECALLFEATURE_SETCALLPARAMS | LINECALLFEATURE_SECURECALL;
        // A conference is offered another party, while a plain call can be transferred, parked or
        // used to set up a conference.
        if (call.isConference)
            f |= LINECALLFEATURE_PREPAREADDCONF;
        else
            f |= LINECALLFEATURE_BLINDTRANSFER | LINECALLFEATURE_SETUPTRANSFER | LINECALLFEATURE_SETUPCONF |
                 LINECALLFEATURE_PARK;
        // With consultOf set, the call is one half of a pending operation and can finish it. A
        // connected consultation can complete a transfer or join a conference; one still at
        // ringback is offered only the transfer.
        if (call.consultOf) f |= LINECALLFEATURE_COMPLETETRANSF | LINECALLFEATURE_ADDTOCONF;
        break;
    case LINECALLSTATE_RINGBACK:
        f |= LINECALLFEATURE_COMPLETECALL;
        if (call.consultOf) f |= LINECALLFEATURE_COMPLETETRANSF;
        break;
    case LINECALLSTATE_BUSY:
        f |= LINECALLFEATURE_COMPLETECALL;
        break;
    case LINECALLSTATE_ONHOLD:
        f |= LINECALLFEATURE_UNHOLD | LINECALLFEATURE_SWAPHOLD | LINECALLFEATURE_PARK;
        break;
    case LINECALLSTATE_ONHOLDPENDTRANSFER:
        f |= LINECALLFEATURE_COMPLETETRANSF | LINECALLFEATURE_SWAPHOLD;
        break;
    case LINECALLSTATE_ONHOLDPENDCONF:
        f |= LINECALLFEATURE_ADDTOCONF | LINECALLFEATURE_SWAPHOLD;
        break;
    case LINECALLSTATE_CONFERENCED:
        f |= LINECALLFEATURE_REMOVEFROMCONF;
        break;
    default:
        break;
    }
    return f;
}

// Checks a digit string against the mode that will send it. A comma passes in both modes, letters
// A to D, star and hash only in DTMF: "12,5#" is valid for DTMF but fails at the hash for pulse.
// An empty string passes.
bool ValidDigits(const char* digits, DWORD mode) {
    for (const char* p = digits; *p; ++p) {
        char c = *p;
        if (c == ',') continue;
        if (c >= '0' && c <= '9') continue;
        if (mode == LINEDIGITMODE_DTMF &&
            (c == '*' || c == '#' || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd')))
            continue;
        return false;
    }
    return true;
}

// Reads a text part of the caller's LINECALLPARAMS, bounded by its dwTotalSize.
std::string ParamText(const LINECALLPARAMS* p, DWORD size, DWORD offset) {
    // The size is compared with what remains after the offset, not added to it, so huge values
    // cannot wrap around. With a total of 200 and an offset of 180, a size of 30 exceeds the
    // remaining 20 and yields an empty string. An offset below 4 would point into dwTotalSize
    // itself.
    if (size == 0 || offset < sizeof(DWORD) || offset > p->dwTotalSize || size > p->dwTotalSize - offset)
        return {};
    const char* s = reinterpret_cast<const char*>(p) + offset;
    // Stops at the first zero byte or at size, whichever comes first, so the text may come with or
    // without a terminator.
    return std::string(s, strnlen(s, size));
}

}  // namespace

namespace vt {

// Follows the links from handle to view, from view to call and open, and from call to line. On an
// error some members of ref may already be set, so use it only after a return of 0. The line
// pointer leads straight into the shared map and must not be kept beyond the life of its entry.
LONG ResolveCall(HCALL h, CallRef* ref) {
    ref->view = FindView(h);
    if (!ref->view) return LINEERR_INVALCALLHANDLE;
    ref->call = FindCall(ref->view->call);
    ref->open = FindOpen(ref->view->open);
    if (!ref->call || !ref->open) return LINEERR_INVALCALLHANDLE;
    // Uses find() because indexing the map would create an empty line for an unknown key.
    auto it = S().lines.find(ref->call->lineKey);
    if (it == S().lines.end()) return LINEERR_INVALCALLHANDLE;
    ref->line = &it->second;
    return 0;
}

// Queues the outcome for the app and instance that opened the line, under a fresh id that is also
// the return value, so the app can match the two. A nonzero result makes a request that was
// accepted now fail later, in its reply.
LONG ReplyOnCall(const CallRef& ref, LONG result) {
    DWORD id = NewRequestId();
    QueueReply(ref.open->app, false, ref.open->instance, id, result);
    return (LONG)id;
}

// Shared start of the asynchronous owner-only requests. Returns 1 when the request is already
// settled and the caller must return *out, or 0 when ref is filled in and the work can go on.
LONG BeginOwnerRequest(const char* function, HCALL h, CallRef* ref, LONG* out) {
    auto force = TakeForce(function);
    // A forced direct result wins before the handle is even looked up, so it also applies to an
    // invalid handle.
    if (force && force->type == Force::Type::Result) return *out = force->result, 1;
    if (LONG e = ResolveCall(h, ref)) return *out = e, 1;
    if (ref->view->privilege != LINECALLPRIVILEGE_OWNER) return *out = LINEERR_NOTOWNER, 1;
    // The other kind of force arrives through the reply, so it needs a valid, owned call to
    // address. The caller then returns without its own state checks and without touching the call.
    if (force) return *out = ReplyOnCall(*ref, force->result), 1;
    return 0;
}

}  // namespace vt

// ---- Placing and answering ---------------------------------------------------------------------------------

LONG lineMakeCallA(HLINE hLine, LPHCALL lphCall, LPCSTR lpszDestAddress, DWORD, const LINECALLPARAMS* lpCallParams) {
    // There is no call handle yet, so BeginOwnerRequest cannot serve here and both kinds of force
    // are handled by hand against the line handle.
    Txn t;
    auto force = TakeForce("lineMakeCallA");
    if (force && force->type == Force::Type::Result) return force->result;
    LineOpen* open = FindOpen(hLine);
    if (!open) return LINEERR_INVALLINEHANDLE;
    if (!lphCall) return LINEERR_INVALPOINTER;
    auto app = FindApp(open->app, Kind::Line);
    LineDev& line = t.s.lines[open->lineKey];
    // A forced reply ends the request before the parameters are read. No call is created and
    // *lphCall is not written.
    if (force) {
        DWORD id = NewRequestId();
        QueueReply(open->app, false, open->instance, id, force->result);
        return (LONG)id;
    }
    DWORD bearer = LINEBEARERMODE_VOICE, media = LINEMEDIAMODE_INTERACTIVEVOICE;
    std::string calledParty, comment;
    if (lpCallParams) {
        const LINECALLPARAMS* p = lpCallParams;
        // The minimum size stops just before dwPredictiveAutoTransferStates, so the shorter
        // structure of older TAPI clients is accepted. The fields read below all lie in front of
        // that point.
        if (p->dwTotalSize < offsetof(LINECALLPARAMS, dwPredictiveAutoTransferStates))
            return LINEERR_STRUCTURETOOSMALL;
        // Zero means the app has no preference and keeps the voice defaults set above.
        if (p->dwBearerMode) bearer = p->dwBearerMode;
        if (p->dwMediaMode) media = p->dwMediaMode;
        // Clearing the lowest set bit must leave nothing, which proves a single mode: 4 & 3 is 0
        // and passes, 6 & 5 is 4 and is refused. That one bit must also be among those configured
        // for the line.
        if ((bearer & (bearer - 1)) || !(bearer & line.config.bearerModes)) return LINEERR_INVALBEARERMODE;
        if ((media & (media - 1)) || !(media & line.config.mediaModes)) return LINEERR_INVALMEDIAMODE;
        // Address 0 is the only one a caller may name, and lineGetCallInfoA reports the same
        // number.
        if (p->dwAddressMode == LINEADDRESSMODE_ADDRESSID && p->dwAddressID != 0) return LINEERR_INVALADDRESSID;
        calledParty = ParamText(p, p->dwCalledPartySize, p->dwCalledPartyOffset);
        comment = ParamText(p, p->dwCommentSize, p->dwCommentOffset);
    }
    // Comes after the parameter checks, so a malformed request gets its specific error even while
    // the line is busy.
    if (LineHasActiveCall(line)) return LINEERR_CALLUNAVAIL;
    DWORD callId = 0;
    HCALL h = CreateOutgoingCall(*open, line, *app, bearer, media, calledParty, comment, &callId);
    *lphCall = h;  // before the reply can be delivered
    DWORD id = NewRequestId();
    QueueReply(open->app, false, open->instance, id, 0);
    // The handle given to the app names a view, so the call itself is fetched by the id that
    // CreateOutgoingCall returned.
    Call& call = t.s.calls[callId];
    std::string dest = Str(lpszDestAddress);
    // Without a destination the call waits at dial tone, the one state from which lineDialA can
    // carry on.
    if (dest.empty())
        SetCallState(call, LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_NORMAL);
    else
        StartOutgoing(call, dest);
    return (LONG)id;
}

// Supplies the number for a call that lineMakeCallA left at dial tone.
LONG lineDialA(HCALL hCall, LPCSTR lpszDestAddress, DWORD) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineDialA", hCall, &ref, &r)) return r;
    if (!lpszDestAddress) return LINEERR_INVALPOINTER;
    if (ref.call->state != LINECALLSTATE_DIALTONE) return LINEERR_INVALCALLSTATE;
    // Only tests that something dialable remains. StartOutgoing receives the address as the app
    // wrote it, not the reduced digits.
    if (DialableDigits(lpszDestAddress).empty()) return LINEERR_INVALADDRESS;
    LONG id = NewReply(ref);
    StartOutgoing(*ref.call, lpszDestAddress);
    return id;
}

// Takes a call straight from offering or after lineAccept, so accepting first is optional.
LONG lineAnswer(HCALL hCall, LPCSTR, DWORD) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineAnswer", hCall, &ref, &r)) return r;
    if (ref.call->state != LINECALLSTATE_OFFERING && ref.call->state != LINECALLSTATE_ACCEPTED)
        return LINEERR_INVALCALLSTATE;
    LONG id = NewReply(ref);
    // AnswerCallback gets the first chance at the call, and the ordinary connection happens only
    // if it returns false.
    if (!AnswerCallback(*ref.call)) ConnectCall(*ref.call);
    return id;
}

// Works only while the call is offering, so a second accept fails with LINEERR_INVALCALLSTATE.
LONG lineAccept(HCALL hCall, LPCSTR, DWORD) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineAccept", hCall, &ref, &r)) return r;
    if (ref.call->state != LINECALLSTATE_OFFERING) return LINEERR_INVALCALLSTATE;
    LONG id = NewReply(ref);
    SetCallState(*ref.call, LINECALLSTATE_ACCEPTED, 0);
    return id;
}

// Ends the call from any state except idle. Giving up the handle is a separate step,
// lineDeallocateCall.
LONG lineDrop(HCALL hCall, LPCSTR, DWORD) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineDrop", hCall, &ref, &r)) return r;
    if (ref.call->state == LINECALLSTATE_IDLE) return LINEERR_INVALCALLSTATE;
    LONG id = NewReply(ref);
    DropCall(*ref.call);
    return id;
}

// Checks only the view, so a handle can still be released when its call or line no longer
// resolves. Owners and monitors may both do this.
LONG lineDeallocateCall(HCALL hCall) {
    Txn t;
    // A synchronous function has no reply to carry a forced result, so either kind of force
    // becomes the return value. The other synchronous setters do the same.
    if (auto force = TakeForce("lineDeallocateCall")) return force->result;
    if (!FindView(hCall)) return LINEERR_INVALCALLHANDLE;
    DeallocateView(hCall);
    return 0;
}

LONG lineHold(HCALL hCall) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineHold", hCall, &ref, &r)) return r;
    if (ref.call->state != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
    LONG id = NewReply(ref);
    // Digits and tones start only on a connected call, so generation is cancelled before the call
    // leaves that state.
    CancelGeneration(*ref.call, true);
    SetCallState(*ref.call, LINECALLSTATE_ONHOLD, 0);
    return id;
}

// Accepts only a plain hold. Calls held for a pending transfer or conference have states of their
// own and are refused here.
LONG lineUnhold(HCALL hCall) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineUnhold", hCall, &ref, &r)) return r;
    if (ref.call->state != LINECALLSTATE_ONHOLD) return LINEERR_INVALCALLSTATE;
    LONG id = NewReply(ref);
    SetCallState(*ref.call, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
    return id;
}

// Only the active call goes through BeginOwnerRequest. A forced reply is therefore queued before
// the held handle is examined, and a bad held handle gets the consultation-call error.
LONG lineSwapHold(HCALL hActiveCall, HCALL hHeldCall) {
    Txn t;
    CallRef active, held;
    LONG r;
    if (BeginOwnerRequest("lineSwapHold", hActiveCall, &active, &r)) return r;
    if (Resolve(hHeldCall, &held)) return LINEERR_INVALCONSULTCALLHANDLE;
    if (held.view->privilege != LINECALLPRIVILEGE_OWNER) return LINEERR_NOTOWNER;
    // Compares the calls and not the handles, since two handles can be views of the same call.
    if (held.line != active.line || active.call == held.call) return LINEERR_INVALCONSULTCALLHANDLE;
    if (active.call->state != LINECALLSTATE_CONNECTED || held.call->state != LINECALLSTATE_ONHOLD)
        return LINEERR_INVALCALLSTATE;
    LONG id = NewReply(active);
    CancelGeneration(*active.call, true);
    // The active call is held before the other is connected, so the two are never connected at the
    // same moment.
    SetCallState(*active.call, LINECALLSTATE_ONHOLD, 0);
    SetCallState(*held.call, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE);
    return id;
}

LONG lineSecureCall(HCALL hCall) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineSecureCall", hCall, &ref, &r)) return r;
    if (ref.call->state == LINECALLSTATE_IDLE) return LINEERR_INVALCALLSTATE;
    LONG id = NewReply(ref);
    // The flag stays on the call, where lineGetCallInfoA reports it in dwCallParamFlags. Securing
    // a call twice changes nothing further.
    ref.call->callParamFlags |= LINECALLPARAMFLAGS_SECURE;
    return id;
}

// Requires no ownership, because a monitoring handle must be able to become an owner. The
// privilege belongs to this view, so other handles of the same call keep theirs.
LONG lineSetCallPrivilege(HCALL hCall, DWORD dwCallPrivilege) {
    Txn t;
    if (auto force = TakeForce("lineSetCallPrivilege")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    if (dwCallPrivilege != LINECALLPRIVILEGE_OWNER && dwCallPrivilege != LINECALLPRIVILEGE_MONITOR)
        return LINEERR_INVALCALLPRIVILEGE;
    // Asking for the privilege already held succeeds silently; otherwise the app would be told of
    // a change in owners that did not happen.
    if (ref.view->privilege == dwCallPrivilege) return 0;
    ref.view->privilege = dwCallPrivilege;
    SendCallInfo(*ref.call, dwCallPrivilege == LINECALLPRIVILEGE_OWNER ? LINECALLINFOSTATE_NUMOWNERINCR
                                                                       : LINECALLINFOSTATE_NUMOWNERDECR);
    return 0;
}

// Applies only the bearer mode; the rates and dial parameters are accepted but ignored. Zero is an
// error here, whereas lineMakeCallA reads it as the default.
LONG lineSetCallParams(HCALL hCall, DWORD dwBearerMode, DWORD, DWORD, const LINEDIALPARAMS*) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineSetCallParams", hCall, &ref, &r)) return r;
    if (ref.call->state == LINECALLSTATE_IDLE) return LINEERR_INVALCALLSTATE;
    if (dwBearerMode == 0 || (dwBearerMode & (dwBearerMode - 1)) || !(dwBearerMode & ref.line->config.bearerModes))
        return LINEERR_INVALBEARERMODE;
    LONG id = NewReply(ref);
    // Setting the current mode again still gets a reply, but no information message.
    if (ref.call->bearer != dwBearerMode) {
        ref.call->bearer = dwBearerMode;
        SendCallInfo(*ref.call, LINECALLINFOSTATE_BEARERMODE);
    }
    return id;
}

LONG lineSetCallData(HCALL hCall, LPVOID lpCallData, DWORD dwSize) {
    Txn t;
    CallRef ref;
    LONG r;
    if (BeginOwnerRequest("lineSetCallData", hCall, &ref, &r)) return r;
    if (dwSize > 4096) return LINEERR_INVALPARAM;
    if (dwSize && !lpCallData) return LINEERR_INVALPOINTER;
    LONG id = NewReply(ref);
    // Copies the bytes, so the app may free its buffer on return. A size of 0 empties the stored
    // data, which is why a null pointer is allowed in that case. The data belongs to the call and
    // is visible through its other handles too.
    ref.call->callData.assign((const BYTE*)lpCallData, (const BYTE*)lpCallData + dwSize);
    SendCallInfo(*ref.call, LINECALLINFOSTATE_CALLDATA);
    return id;
}

LONG lineSetMediaMode(HCALL hCall, DWORD dwMediaModes) {
    Txn t;
    if (auto force = TakeForce("lineSetMediaMode")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    // Several media bits may be set together, unlike in lineMakeCallA, as long as the line is
    // configured for each of them.
    if (dwMediaModes == 0 || (dwMediaModes & ~ref.line->config.mediaModes)) return LINEERR_INVALMEDIAMODE;
    if (ref.call->media != dwMediaModes) {
        ref.call->media = dwMediaModes;
        SendCallInfo(*ref.call, LINECALLINFOSTATE_MEDIAMODE);
    }
    return 0;
}

LONG lineSetAppSpecific(HCALL hCall, DWORD dwAppSpecific) {
    Txn t;
    if (auto force = TakeForce("lineSetAppSpecific")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    ref.call->appSpecific = dwAppSpecific;
    // Sent even when the value is unchanged, in contrast to lineSetMediaMode.
    SendCallInfo(*ref.call, LINECALLINFOSTATE_APPSPECIFIC);
    return 0;
}

// ---- Information and status --------------------------------------------------------------------------------

LONG lineGetCallInfoA(HCALL hCall, LPLINECALLINFO lpCallInfo) {
    Txn t;
    auto force = TakeForce("lineGetCallInfoA", true);
    // A forced LINEERR_STRUCTURETOOSMALL is not returned here. It travels on to Emit, so the block
    // is still built and the handle and pointer are still checked.
    if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    if (!lpCallInfo) return LINEERR_INVALPOINTER;
    const Call& c = *ref.call;
    LINECALLINFO info{};
    info.hLine = ref.open->handle;
    // Device ids are looked up per app, so the id is derived from the line key for the app behind
    // this handle.
    if (auto app = FindApp(ref.open->app, Kind::Line)) info.dwLineDeviceID = AppDeviceIdOf(*app, c.lineKey);
    info.dwAddressID = 0;
    info.dwBearerMode = c.bearer;
    info.dwRate = c.rate;
    info.dwMediaMode = c.media;
    info.dwAppSpecific = c.appSpecific;
    info.dwCallID = c.id;
    info.dwRelatedCallID = c.relatedCallId;
    info.dwCallParamFlags = c.callParamFlags;
    info.dwCallStates = LINECALLSTATE_IDLE | LINECALLSTATE_OFFERING | LINECALLSTATE_ACCEPTED |
                        LINECALLSTATE_DIALTONE | LINECALLSTATE_DIALING | LINECALLSTATE_RINGBACK |
                        LINECALLSTATE_BUSY | LINECALLSTATE_CONNECTED | LINECALLSTATE_PROCEEDING |
                        LINECALLSTATE_ONHOLD | LINECALLSTATE_DISCONNECTED;
    info.dwMonitorDigitModes = ref.view->monitorDigitModes;
    info.dwMonitorMediaModes = ref.view->monitorMediaModes;
    // These are the same for each call, since lineSetCallParams ignores the dial parameters it is
    // given.
    info.DialParams = {2000, 95, 80, 5000};
    info.dwOrigin = c.origin;
    info.dwReason = c.reason;
    info.dwCompletionID = c.completionId;
    // Owners and monitors are counted afresh from the call's views, including the asking handle.
    // Two owner handles and one monitor give 2 and 1. Handles that no longer resolve are skipped.
    for (HCALL v : c.views)
        if (View* other = FindView(v))
            (other->privilege == LINECALLPRIVILEGE_OWNER ? info.dwNumOwners : info.dwNumMonitors)++;
    info.dwTrunk = 0xFFFFFFFFu;
    info.dwCallerIDFlags = c.caller.flags;
    info.dwCalledIDFlags = c.called.flags;
    info.dwConnectedIDFlags = c.connected.flags;
    info.dwRedirectionIDFlags = c.redirection.flags;
    info.dwRedirectingIDFlags = c.redirecting.flags;
    // The size of the fixed part depends on the API version of the open, so apps using different
    // versions can get different layouts. The variable parts are added through the block below.
    Block b(&info, sizeof info, FixedCallInfo(ref.open->apiVersion));
    // The party's flags decide what is written: with only LINECALLPARTYID_ADDRESS set, the number
    // is added and the name is left out.
    auto party = [&](const Party& p, size_t numSize, size_t numOffset, size_t nameSize, size_t nameOffset) {
        if (p.flags & LINECALLPARTYID_ADDRESS) b.Text(numSize, numOffset, p.number);
        if (p.flags & LINECALLPARTYID_NAME) b.Text(nameSize, nameOffset, p.name);
    };
    party(c.caller, offsetof(LINECALLINFO, dwCallerIDSize), offsetof(LINECALLINFO, dwCallerIDOffset),
          offsetof(LINECALLINFO, dwCallerIDNameSize), offsetof(LINECALLINFO, dwCallerIDNameOffset));
    party(c.called, offsetof(LINECALLINFO, dwCalledIDSize), offsetof(LINECALLINFO, dwCalledIDOffset),
          offsetof(LINECALLINFO, dwCalledIDNameSize), offsetof(LINECALLINFO, dwCalledIDNameOffset));
    party(c.connected, offsetof(LINECALLINFO, dwConnectedIDSize), offsetof(LINECALLINFO, dwConnectedIDOffset),
          offsetof(LINECALLINFO, dwConnectedIDNameSize), offsetof(LINECALLINFO, dwConnectedIDNameOffset));
    party(c.redirection, offsetof(LINECALLINFO, dwRedirectionIDSize), offsetof(LINECALLINFO, dwRedirectionIDOffset),
          offsetof(LINECALLINFO, dwRedirectionIDNameSize), offsetof(LINECALLINFO, dwRedirectionIDNameOffset));
    party(c.redirecting, offsetof(LINECALLINFO, dwRedirectingIDSize), offsetof(LINECALLINFO, dwRedirectingIDOffset),
          offsetof(LINECALLINFO, dwRedirectingIDNameSize), offsetof(LINECALLINFO, dwRedirectingIDNameOffset));
    b.Text(offsetof(LINECALLINFO, dwAppNameSize), offsetof(LINECALLINFO, dwAppNameOffset), c.appName);
    b.Text(offsetof(LINECALLINFO, dwCalledPartySize), offsetof(LINECALLINFO, dwCalledPartyOffset), c.calledParty);
    b.Text(offsetof(LINECALLINFO, dwCommentSize), offsetof(LINECALLINFO, dwCommentOffset), c.comment);
    // Call data is arbitrary binary and may contain zero bytes, so it is added with an explicit
    // length instead of as text.
    b.Bytes(offsetof(LINECALLINFO, dwCallDataSize), offsetof(LINECALLINFO, dwCallDataOffset), c.callData.data(),
            c.callData.size());
    return b.Emit(lpCallInfo, LINEERR_STRUCTURETOOSMALL, force);
}

// Combines the call's shared state with this view's privilege, so two handles of one call can
// report different features.
LONG lineGetCallStatus(HCALL hCall, LPLINECALLSTATUS lpCallStatus) {
    Txn t;
    auto force = TakeForce("lineGetCallStatus", true);
    if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    if (!lpCallStatus) return LINEERR_INVALPOINTER;
    LINECALLSTATUS st{};
    st.dwCallState = ref.call->state;
    st.dwCallStateMode = ref.call->mode;
    st.dwCallPrivilege = ref.view->privilege;
    st.dwCallFeatures = CallFeatures(*ref.call, ref.view->privilege);
    st.tStateEntryTime = ref.call->stateTime;
    Block b(&st, sizeof st, FixedCallStatus(ref.open->apiVersion));
    return b.Emit(lpCallStatus, LINEERR_STRUCTURETOOSMALL, force);
}

// ---- Digits, tones, media ------------------------------------------------------------------------------------

LONG lineGenerateDigitsA(HCALL hCall, DWORD dwDigitMode, LPCSTR lpszDigits, DWORD dwDuration) {
    Txn t;
    if (auto force = TakeForce("lineGenerateDigitsA")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    if (ref.view->privilege != LINECALLPRIVILEGE_OWNER) return LINEERR_NOTOWNER;
    if (dwDigitMode != LINEDIGITMODE_PULSE && dwDigitMode != LINEDIGITMODE_DTMF) return LINEERR_INVALDIGITMODE;
    // A null string cancels the generation in progress. This comes before the state check, so it
    // works in whatever state the call is, though the digit mode must still be valid.
    if (!lpszDigits) {
        CancelGeneration(*ref.call, true);
        return 0;
    }
    if (!ValidDigits(lpszDigits, dwDigitMode)) return LINEERR_INVALDIGITS;
    if (ref.call->state != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
    // A duration of 0 selects 80, the same digit duration that lineGetCallInfoA reports.
    StartDigitGeneration(*ref.call, hCall, dwDigitMode, lpszDigits, dwDuration ? dwDuration : 80);
    return 0;
}

LONG lineGenerateTone(HCALL hCall, DWORD dwToneMode, DWORD dwDuration, DWORD dwNumTones,
                      const LINEGENERATETONE* lpTones) {
    Txn t;
    if (auto force = TakeForce("lineGenerateTone")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    if (ref.view->privilege != LINECALLPRIVILEGE_OWNER) return LINEERR_NOTOWNER;
    // Mode 0 cancels the generation in progress, whatever the call's state, and the remaining
    // arguments are ignored.
    if (dwToneMode == 0) {
        CancelGeneration(*ref.call, true);
        return 0;
    }
    const DWORD modes =
        LINETONEMODE_CUSTOM | LINETONEMODE_RINGBACK | LINETONEMODE_BUSY | LINETONEMODE_BEEP | LINETONEMODE_BILLING;
    if ((dwToneMode & (dwToneMode - 1)) || !(dwToneMode & modes)) return LINEERR_INVALTONEMODE;
    // A custom tone is described by 1 to 3 entries. The predefined modes need no list, so lpTones
    // may be null for them.
    if (dwToneMode == LINETONEMODE_CUSTOM && (!lpTones || dwNumTones == 0 || dwNumTones > 3))
        return LINEERR_INVALTONE;
    if (ref.call->state != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
    StartToneGeneration(*ref.call, hCall, dwDuration);
    // Only a custom tone comes with a description that can be handed to the peer; the other modes
    // just run for their duration.
    if (dwToneMode == LINETONEMODE_CUSTOM) ToneReachesPeer(*ref.call, lpTones, dwNumTones, dwDuration);
    return 0;
}

// The new modes replace the old ones: asking for DTMF and then for pulse leaves only pulse, and 0
// stops monitoring. The setting belongs to the view, so a monitor may use it without affecting
// other handles.
LONG lineMonitorDigits(HCALL hCall, DWORD dwDigitModes) {
    Txn t;
    if (auto force = TakeForce("lineMonitorDigits")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    if (dwDigitModes & ~(LINEDIGITMODE_PULSE | LINEDIGITMODE_DTMF | LINEDIGITMODE_DTMFEND))
        return LINEERR_INVALDIGITMODE;
    if (ref.call->state == LINECALLSTATE_IDLE) return LINEERR_INVALCALLSTATE;
    ref.view->monitorDigitModes = dwDigitModes;
    return 0;
}

LONG lineMonitorMedia(HCALL hCall, DWORD dwMediaModes) {
    Txn t;
    if (auto force = TakeForce("lineMonitorMedia")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    // The mask covers each bit from 2 up to the last media mode and leaves out bit 1. If the last
    // mode were 8, it would be 8 * 2 - 2 = 14, which allows 2, 4 and 8. The line's configured
    // modes are not considered.
    if (dwMediaModes & ~(LAST_LINEMEDIAMODE * 2 - 2)) return LINEERR_INVALMEDIAMODE;
    if (ref.call->state == LINECALLSTATE_IDLE) return LINEERR_INVALCALLSTATE;
    ref.view->monitorMediaModes = dwMediaModes;
    return 0;
}

LONG lineMonitorTones(HCALL hCall, const LINEMONITORTONE* lpToneList, DWORD dwNumEntries) {
    Txn t;
    if (auto force = TakeForce("lineMonitorTones")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    if (ref.call->state == LINECALLSTATE_IDLE) return LINEERR_INVALCALLSTATE;
    // The number also moves on when the list is merely cleared, so a watch started for the earlier
    // list can be told from a current one.
    ++ref.view->toneListGeneration;
    if (!lpToneList || dwNumEntries == 0) {
        ref.view->tones.clear();
        return 0;
    }
    if (dwNumEntries > 32) return LINEERR_INVALTONELIST;
    // The entries are copied and replace the previous list. The watches start afterwards because
    // they are given the view and need the new list in place.
    ref.view->tones.assign(lpToneList, lpToneList + dwNumEntries);
    WatchSilence(*ref.view);
    WatchToneAudio(*ref.view);
    return 0;
}

LONG lineGatherDigitsA(HCALL hCall, DWORD dwDigitModes, LPSTR lpsDigits, DWORD dwNumDigits,
                       LPCSTR lpszTerminationDigits, DWORD dwFirstDigitTimeout, DWORD dwInterDigitTimeout) {
    Txn t;
    if (auto force = TakeForce("lineGatherDigitsA")) return force->result;
    CallRef ref;
    if (LONG e = Resolve(hCall, &ref)) return e;
    if (!lpsDigits) {  // cancels a gathering in progress
        // Cancelling needs no valid digit mode and no particular call state, so it comes ahead of
        // those checks.
        EndGather(*ref.view, LINEGATHERTERM_CANCEL);
        return 0;
    }
    // LINEDIGITMODE_DTMFEND is refused here, although lineMonitorDigits accepts it.
    if (dwDigitModes == 0 || (dwDigitModes & ~(LINEDIGITMODE_PULSE | LINEDIGITMODE_DTMF)))
        return LINEERR_INVALDIGITMODE;
    if (dwNumDigits == 0) return LINEERR_INVALPARAM;
    if (ref.call->state == LINECALLSTATE_IDLE) return LINEERR_INVALCALLSTATE;
    // A gathering already running on this handle is ended before its buffer and digits are
    // overwritten. This follows the checks, so an invalid request leaves the running one alone.
    EndGather(*ref.view, LINEGATHERTERM_CANCEL);
    Gather& g = ref.view->gather;
    g.active = true;
    g.modes = dwDigitModes;
    // Keeps the app's pointer, not a copy, so the buffer must stay valid and hold numDigits
    // characters until the gathering ends.
    g.buffer = lpsDigits;
    g.numDigits = dwNumDigits;
    g.termDigits = Str(lpszTerminationDigits);
    g.firstTimeout = dwFirstDigitTimeout;
    g.interTimeout = dwInterDigitTimeout;
    g.digits.clear();
    // Only the wait for the first digit begins here, once the fields are complete; the inter-digit
    // timeout is merely stored for later.
    StartGatherTimer(*ref.view, dwFirstDigitTimeout, LINEGATHERTERM_FIRSTTIMEOUT);
    return 0;
}

