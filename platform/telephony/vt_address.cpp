// The address side of the virtual lines: call counts and their state messages, and call forwarding (which
// destination a call goes on to, loops, forwarding on no answer).
//
// Forwarding as the exchange applies it, for a call that reaches a line:
//   unconditional entry           -> on at once, reason LINECALLREASON_FWDUNCOND
//   busy or busy/no-answer entry  -> on at once while the line is busy, LINECALLREASON_FWDBUSY
//   no-answer or busy/no-answer   -> on once the offered call has rung the line's number of rings,
//                                    LINECALLREASON_FWDNOANSWER (calls from other lines of the service)
// The ...SPECIFIC modes do the same for calls from the entry's caller address alone (its dialable digits
// against the calling party's number). The entries for the caller are looked at first; only when none
// of them applies now do the entries for every caller count:
//   caller 1001, entries UNCONDSPECIFIC 1001 -> 1003, UNCOND -> 1004   : at 1003
//   caller 1002, same entries                                           : at 1004
//   caller 1001, entries NOANSWSPECIFIC 1001 -> 1003, BUSY -> 1004, busy: at 1004 (no answer comes later)
// The call that goes on carries the forwarding line as its redirecting party; the caller's call gets
// the line it rings at as its redirection party.
#include <algorithm>
#include <set>

#include "platform/telephony/vt_service.h"

namespace vt {

CallCounts CountLineCalls(const LineDev& line) {
    CallCounts counts;
    for (DWORD id : line.calls) {
        const Call* c = FindCall(id);
        if (!c) continue;
        switch (c->state) {
        case 0:
        case LINECALLSTATE_IDLE:
            break;
        case LINECALLSTATE_ONHOLD:
            ++counts.onHold;
            break;
        case LINECALLSTATE_ONHOLDPENDCONF:
        case LINECALLSTATE_ONHOLDPENDTRANSFER:
            ++counts.onHoldPending;
            break;
        default:
            ++counts.active;
            break;
        }
    }
    return counts;
}

void NoteAddressCalls(LineDev& line) {
    const DWORD total = CountLineCalls(line).Total();
    const bool inUse = total > 0;
    DWORD states = 0;
    if (total != line.reportedCalls) states |= LINEADDRESSSTATE_NUMCALLS;
    if (inUse != line.reportedInUse) states |= inUse ? LINEADDRESSSTATE_INUSEONE : LINEADDRESSSTATE_INUSEZERO;
    line.reportedCalls = total;
    line.reportedInUse = inUse;
    if (states) AddressState(line, states);
}

namespace {

// The mode of an entry for every caller that a ...SPECIFIC mode stands for (0 for none).
DWORD GeneralMode(DWORD mode) {
    switch (mode) {
    case LINEFORWARDMODE_UNCONDSPECIFIC: return LINEFORWARDMODE_UNCOND;
    case LINEFORWARDMODE_BUSYSPECIFIC: return LINEFORWARDMODE_BUSY;
    case LINEFORWARDMODE_NOANSWSPECIFIC: return LINEFORWARDMODE_NOANSW;
    case LINEFORWARDMODE_BUSYNASPECIFIC: return LINEFORWARDMODE_BUSYNA;
    default: return 0;
    }
}

// Of the entries that `take` admits: unconditional first, else busy or no answer as they apply now.
template <class Take>
const ForwardEntry* Choose(const LineDev& line, bool busy, bool noAnswer, DWORD* why, Take take) {
    const ForwardEntry* chosen = nullptr;
    for (const ForwardEntry& f : line.forwards) {
        DWORD mode = 0;
        if (!take(f, &mode)) continue;
        if (mode == LINEFORWARDMODE_UNCOND) {
            *why = LINECALLREASON_FWDUNCOND;
            return &f;  // unconditional forwarding wins over every other entry
        }
        if (chosen) continue;
        if (busy && (mode == LINEFORWARDMODE_BUSY || mode == LINEFORWARDMODE_BUSYNA)) {
            chosen = &f;
            *why = LINECALLREASON_FWDBUSY;
        } else if (noAnswer && (mode == LINEFORWARDMODE_NOANSW || mode == LINEFORWARDMODE_BUSYNA)) {
            chosen = &f;
            *why = LINECALLREASON_FWDNOANSWER;
        }
    }
    return chosen;
}

}  // namespace

std::string ForwardedDigits(const LineDev& line, const std::string& caller, bool busy, bool noAnswer, DWORD* reason) {
    const std::string from = DialableDigits(caller);
    DWORD why = 0;
    const ForwardEntry* chosen = nullptr;
    if (!from.empty())
        chosen = Choose(line, busy, noAnswer, &why, [&](const ForwardEntry& f, DWORD* mode) {
            *mode = GeneralMode(f.mode);
            return *mode != 0 && DialableDigits(f.caller) == from;
        });
    if (!chosen)
        chosen = Choose(line, busy, noAnswer, &why, [](const ForwardEntry& f, DWORD* mode) {
            *mode = f.mode;
            return GeneralMode(f.mode) == 0;
        });
    if (!chosen) return std::string();
    if (reason) *reason = why;
    return DialableDigits(chosen->dest);
}

ForwardingReach FollowForwarding(LineDev& line, const std::string& caller, const LineDev* callerLine) {
    ForwardingReach reach;
    reach.line = &line;
    for (int hop = 0; hop < kMaxForwardHops; ++hop) {
        LineDev& at = *reach.line;
        const bool busy = &at == callerLine || LineIsBusy(at);
        DWORD why = 0;
        std::string digits = ForwardedDigits(at, caller, busy, false, &why);
        if (digits.empty()) break;
        LineDev* next = LineOfNumber(digits);
        if (next == &at) break;  // forwarded to its own number: it rings here
        if (!next) {
            reach.outside = std::move(digits);
            break;
        }
        reach.forwarded = true;
        reach.reason = why;
        reach.redirecting = {at.number, at.name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
        reach.line = next;
    }
    return reach;
}

bool ForwardingLoops(const LineDev& line, const std::vector<ForwardEntry>& entries) {
    const std::string start = DialableDigits(line.number);
    std::vector<std::string> pending;
    for (const ForwardEntry& e : entries) pending.push_back(DialableDigits(e.dest));
    std::set<std::string> seen;
    while (!pending.empty()) {
        std::string digits = pending.back();
        pending.pop_back();
        if (digits == start) return true;
        if (!seen.insert(digits).second) continue;
        for (DWORD key : S().lineOrder) {
            const LineDev& other = S().lines[key];
            if (DialableDigits(other.number) != digits) continue;
            for (const ForwardEntry& f : other.forwards) pending.push_back(DialableDigits(f.dest));
        }
    }
    return false;
}

bool RingForwarding(Call& callee) {
    auto it = S().lines.find(callee.lineKey);
    if (it == S().lines.end() || callee.state != LINECALLSTATE_OFFERING) return false;
    LineDev& line = it->second;
    if (line.forwards.empty() || callee.ringCount < std::max<DWORD>(line.numRingsNoAnswer, 1)) return false;
    DWORD reason = 0;
    std::string digits = ForwardedDigits(line, callee.caller.number, false, true, &reason);
    Call* caller = FindCall(callee.peer);
    if (digits.empty() || !caller || caller->state != LINECALLSTATE_RINGBACK) return false;
    // This end is left: it goes idle (and away once nobody holds it), the caller rings on.
    caller->peer = 0;
    callee.peer = 0;
    CancelTimer(callee.ringTimer);
    CancelTimer(callee.progressTimer);
    CancelTimer(callee.noAnswerTimer);
    const DWORD calleeId = callee.id;
    SetCallState(callee, LINECALLSTATE_IDLE, 0);
    if (callee.views.empty()) MaybeFreeCall(calleeId);
    Party redirecting{line.number, line.name, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME};
    RouteTo(*caller, digits, reason, redirecting);
    return true;
}

}  // namespace vt
