// Digits and tones of the call object: gathering, monitoring and generating through TAPI, the software
// gathering and the DTMF time-out on the call's soft timer, and the TAPI and software tone lists.
//
// Every received digit, from any source, passes through OnDigit:
//   gathering runs, digit fills the buffer   -> BUFFERFULL, the timer stops
//   gathering runs, the last digits equal the termination text (any case) -> TERMDIGIT, the timer stops
//   gathering runs, otherwise                -> the timer restarts with the inter-digit time-out
//   no gathering, DTMF time-out running      -> the timer restarts with the DTMF time-out
// The timer's expiry (OnDTMFTimer) ends a gathering with INTERTIMEOUT (a digit came) or FIRSTTIMEOUT
// (none came), or without a gathering fires OnDTMFTimeOut and keeps its period, so that the event repeats.
// A first-digit or inter-digit time-out below 500 ms (the timer's tick) means no time-out. The timer marker
// is cleared whenever the timer is killed.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "control/EngineSeams.h"
#include "objects/Call.h"
#include "objects/Line.h"
#include "objects/MonitorToneEntry.h"
#include "tapi/Conversion.h"
#include "tapi/TapiLine.h"

namespace {

constexpr VARIANT_BOOL_T kTrue = -1;
constexpr VARIANT_BOOL_T kFalse = 0;
constexpr LONG kMaxGatherDigits = 49;     // the buffer holds 50 characters with its terminator
constexpr DWORD kMinTimeoutMs = 500;      // shorter digit time-outs mean none
// This tag travels as dwAppSpecific and comes back in TAPI's tone message. The duplicate check in
// MonitorTones_Add does not know it, so a caller's own tone should use a number other than 100.
constexpr DWORD kSilenceAppSpecific = 100;
constexpr size_t kFirstToneRoom = 16;

// The names of the set bits, lowest first, each with one blank before and after.
std::string BitNames(DWORD bits, const char* const* names, size_t count) {
    std::string text;
    // Bits at or above count are ignored, and no set bit gives an empty string. Since each name
    // brings its own two blanks, neighbours are two blanks apart: 5 gives " GATHERTERM_BUFFERFULL
    // GATHERTERM_FIRSTTIMEOUT ".
    for (size_t i = 0; i < count; ++i)
        if (bits & (1u << i)) {
            text += ' ';
            text += names[i];
            text += ' ';
        }
    return text;
}

std::string GatherTermNames(DWORD bits) {
    // The position in the table is the bit number, so the order must follow TAPI's LINEGATHERTERM
    // values: 16 is bit 4 and names CANCEL. A new name also needs a higher count in the call
    // below.
    static const char* const kNames[] = {"GATHERTERM_BUFFERFULL", "GATHERTERM_TERMDIGIT", "GATHERTERM_FIRSTTIMEOUT",
                                         "GATHERTERM_INTERTIMEOUT", "GATHERTERM_CANCEL"};
    return BitNames(bits, kNames, 5);
}

std::string DigitModeNames(DWORD bits) {
    // Same rule for the digit modes: pulse is 1, DTMF 2 and DTMF end 4, so mode 6 names the last
    // two.
    static const char* const kNames[] = {"DIGITMODE_PULSE", "DIGITMODE_DTMF", "DIGITMODE_DTMFEND"};
    return BitNames(bits, kNames, 3);
}

bool EndsWithIgnoringCase(const char* digits, size_t count, const std::string& suffix) {
    // An empty termination text must not match, or the first digit would end each gathering. The
    // length test keeps tail from pointing before the buffer.
    if (suffix.empty() || count < suffix.size()) return false;
    const char* tail = digits + count - suffix.size();
    // Compares position by position: digits "12a#" with suffix "A#" start at offset 2 and match.
    // The casts to unsigned char are needed because toupper is undefined for negative char values.
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(tail[i])) != std::toupper(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TAPI digits

HRESULT CCall::GatherDigits(LONG numDigits, const char* terminationDigits, LONG digitMode, VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    *started = kFalse;
    if (CLine* line = GetLine()) {
        std::shared_ptr<LINEADDRESSCAPS> caps = line->GetAddress0Caps();
        if (caps && !(caps->dwCallFeatures & LINECALLFEATURE_GATHERDIGITS))
            line->Log("Warning: method '%s()' is not supported in the device.", "GatherDigits");
    }
    LONG r;
    // One method starts and cancels: a count of 1 or more starts a gathering, while zero or a
    // negative count cancels the running one.
    if (numDigits >= 1) {
        {
            std::lock_guard<std::mutex> guard(m_digitLock);
            // The software gathering uses the same buffer, so a start of either kind erases the
            // digits of the last one.
            std::memset(m_gatherBuffer, 0, sizeof(m_gatherBuffer));
        }
        // Caps the request to what the buffer can take: 60 becomes 49, 4 stays 4. The 50th byte
        // remains zero and ends the text.
        const DWORD count = static_cast<DWORD>(std::min(numDigits, kMaxGatherDigits));
        // TAPI fills m_gatherBuffer while the gathering runs, after this call has returned, so the
        // buffer must be a member and not a local. Both time-outs are passed unfiltered; the 500
        // ms minimum applies to the software gathering only.
        r = static_cast<LONG>(CTapiCall::GatherDigits(static_cast<DWORD>(digitMode), m_gatherBuffer, count,
                                                      terminationDigits ? terminationDigits : "",
                                                      m_firstDigitTimeout, m_interDigitTimeout));
    } else {
        // A null buffer is TAPI's way to cancel a gathering in progress; the remaining arguments
        // then carry no information.
        r = static_cast<LONG>(
            CTapiCall::GatherDigits(static_cast<DWORD>(digitMode), nullptr, 0, nullptr, 0, 0));
    }
    m_lastResult.store(r);
    *started = r >= 0 ? kTrue : kFalse;
    if (r >= 0)
        Log(numDigits >= 1 ? "Start gathering digits." : "Cancel gathering digits.");
    else
        LogTapiFailure("GatherDigits()", r);
    return S_OK;
}

HRESULT CCall::CancelGatherDigits() {
    // Cancels like GatherDigits with count 0, but takes the digit mode from the monitoring setting
    // because the caller passes none. The outcome is kept only in m_lastResult.
    const LONG r = static_cast<LONG>(CTapiCall::GatherDigits(m_monitorDigitMode.load(), nullptr, 0, nullptr, 0, 0));
    m_lastResult.store(r);
    Log("Cancel gathering digits");
    return S_OK;
}

HRESULT CCall::get_MonitorDigitsMode(LONG* mode) {
    if (!mode) return E_INVALIDARG;
    *mode = static_cast<LONG>(m_monitorDigitMode.load());
    return S_OK;
}

HRESULT CCall::set_MonitorDigitsMode(LONG mode) {
    // Stored before TAPI answers and not taken back on refusal, so the getter reports the mode
    // last asked for, and CancelGatherDigits uses that same value.
    m_monitorDigitMode.store(static_cast<DWORD>(mode));
    const LONG r = static_cast<LONG>(CTapiCall::MonitorDigits(static_cast<DWORD>(mode)));
    m_lastResult.store(r);
    // Built once for both branches. Mode 0 has no names, so the log then reads "Monitoring digits
    // in () mode."
    const std::string names = DigitModeNames(static_cast<DWORD>(mode));
    if (r >= 0) {
        Log("Monitoring digits in (%s) mode.", names.c_str());
    } else {
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_DEBUG, 181, m_name.c_str(), nullptr, names.c_str());
        LogTapiFailure("MonitorDigitsMode()", r);
    }
    return S_OK;
}

HRESULT CCall::GenerateDTMF(const char* keys, LONG digitMode, VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    *started = kFalse;
    CLine* line = GetLine();
    if (line) {
        std::shared_ptr<LINEADDRESSCAPS> caps = line->GetAddress0Caps();
        if (caps && !(caps->dwCallFeatures & LINECALLFEATURE_GENERATEDIGITS))
            line->Log("Warning: method '%s()' is not supported in the device.", "GenerateDTMF");
    }
    // There are two levels of checking: a missing call feature above only warns, while the
    // device's digit modes decide. Without a line or its capabilities the request is refused.
    std::shared_ptr<LINEDEVCAPS> devCaps = line ? line->GetDevCaps() : nullptr;
    // One common bit is enough: device modes 3 and digitMode 2 share bit 2 and pass, while device
    // modes 1 and digitMode 2 share none and give message 123. On refusal m_lastResult stays
    // unchanged.
    if (!devCaps || !(devCaps->dwGenerateDigitModes & static_cast<DWORD>(digitMode))) {
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_ERROR, 123, m_name.c_str(), nullptr);
        return S_OK;
    }
    const LONG r = static_cast<LONG>(
        CTapiCall::GenerateDigits(static_cast<DWORD>(digitMode), keys ? keys : "", m_dtmfDuration));
    m_lastResult.store(r);
    *started = r >= 0 ? kTrue : kFalse;
    if (r >= 0) {
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_DEBUG, 186, m_name.c_str(), nullptr, keys ? keys : "");
    } else {
        LogTapiFailure("GenerateDTMF()", r);
    }
    return S_OK;
}

HRESULT CCall::CancelGenerateDTMF(VARIANT_BOOL_T* cancelled) {
    if (!cancelled) return E_INVALIDARG;
    const LONG r = static_cast<LONG>(CTapiCall::CancelGenerateDigits());
    m_lastResult.store(r);
    *cancelled = r >= 0 ? kTrue : kFalse;
    if (r >= 0)
        Log("Cancel GenerateDTMF");
    else
        LogTapiFailure("CancelGenerateDTMF()", r);
    return S_OK;
}

HRESULT CCall::GenerateTone(LONG toneMode, LONG duration, VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    *started = kFalse;
    if (CLine* line = GetLine()) {
        std::shared_ptr<LINEADDRESSCAPS> caps = line->GetAddress0Caps();
        if (caps && !(caps->dwCallFeatures & LINECALLFEATURE_GENERATETONE))
            line->Log("Warning: method '%s()' is not supported in the device.", "GenerateTone");
    }
    // The last two arguments are the number of custom tones and their table. Both are empty, so
    // only TAPI's predefined tone modes can be described through this method.
    const LONG r = static_cast<LONG>(
        CTapiCall::GenerateTone(static_cast<DWORD>(toneMode), static_cast<DWORD>(duration), 0, nullptr));
    m_lastResult.store(r);
    *started = r == 0 ? kTrue : kFalse;
    if (r == 0)
        Log("Generate Tone successfully.");
    else
        LogTapiFailure("GenerateTone()", r);
    return S_OK;
}

HRESULT CCall::get_DTMF_Duration(LONG* ms) {
    if (!ms) return E_INVALIDARG;
    *ms = static_cast<LONG>(m_dtmfDuration);
    return S_OK;
}

HRESULT CCall::set_DTMF_Duration(LONG ms) {
    // Only stored here; the next GenerateDTMF passes it to TAPI. Digits already being generated
    // are not affected.
    m_dtmfDuration = static_cast<DWORD>(ms);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// TAPI tones

HRESULT CCall::MonitorTones_Add(LONG appSpecific, LONG duration, LONG frequency1, LONG frequency2, LONG frequency3,
                                VARIANT_BOOL_T* added) {
    if (!added) return E_INVALIDARG;
    *added = kFalse;
    if (CLine* line = GetLine()) {
        std::shared_ptr<LINEADDRESSCAPS> caps = line->GetAddress0Caps();
        if (caps && !(caps->dwCallFeatures & LINECALLFEATURE_MONITORTONES))
            line->Log("Warning: method '%s()' is not supported in the device.", "MonitorTones");
    }
    // The tag is the only thing that tells entries apart when a tone is reported, so a second
    // entry with the same tag is refused. The list and m_lastResult then stay as they were.
    for (const LINEMONITORTONE& tone : m_tapiTones)
        if (tone.dwAppSpecific == static_cast<DWORD>(appSpecific)) {
            if (const EngineSeams* seams = GetSeams())
                seams->log->WriteLog(LOG_ERROR, 0, m_name.c_str(), "AppSpecific can not be duplicate.");
            return S_OK;
        }
    // Room for 16 entries first; from the 17th on the list grows by exactly one entry.
    if (m_tapiTones.capacity() == 0) m_tapiTones.reserve(kFirstToneRoom);
    // Without this step push_back would grow the storage by a factor of its own choosing;
    // reserving size + 1 first asks for 17 after 16, then 18.
    if (m_tapiTones.size() == m_tapiTones.capacity()) m_tapiTones.reserve(m_tapiTones.size() + 1);
    m_tapiTones.push_back(LINEMONITORTONE{static_cast<DWORD>(appSpecific), static_cast<DWORD>(duration),
                                          static_cast<DWORD>(frequency1), static_cast<DWORD>(frequency2),
                                          static_cast<DWORD>(frequency3)});
    // TAPI replaces its whole tone list on each call, so all entries are sent again and not just
    // the new one.
    const LONG r = static_cast<LONG>(
        CTapiCall::MonitorTones(m_tapiTones.data(), static_cast<DWORD>(m_tapiTones.size())));
    m_lastResult.store(r);
    if (r >= 0) {
        *added = kTrue;
        Log("Tone entry added. (Total toties=%d)", static_cast<int>(m_tapiTones.size()));
    } else {
        // The provider monitors the list as it was; the refused entry goes again.
        m_tapiTones.pop_back();
        LogTapiFailure("MonitorTones()", r);
    }
    return S_OK;
}

HRESULT CCall::MonitorSilence(LONG duration, VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    *started = kFalse;
    if (CLine* line = GetLine()) {
        std::shared_ptr<LINEADDRESSCAPS> caps = line->GetAddress0Caps();
        if (caps && !(caps->dwCallFeatures & LINECALLFEATURE_MONITORTONES))
            line->Log("Warning: method '%s()' is not supported in the device.", "MonitorSilence");
    }
    // TAPI understands an entry whose three frequencies are all 0 as silence, and duration says
    // how long it must last.
    const LINEMONITORTONE silence{kSilenceAppSpecific, static_cast<DWORD>(duration), 0, 0, 0};
    // This one-entry list takes the place of the tones set by MonitorTones_Add, while m_tapiTones
    // is left alone. The next MonitorTones_Add sends the stored list again, which in turn replaces
    // the silence entry.
    const LONG r = static_cast<LONG>(CTapiCall::MonitorTones(&silence, 1));
    m_lastResult.store(r);
    *started = r >= 0 ? kTrue : kFalse;
    if (r >= 0)
        Log("Start MonitorSilence, Duration=%d", static_cast<int>(duration));
    else
        LogTapiFailure("MonitorSilence()", r);
    return S_OK;
}

HRESULT CCall::MonitorTones_Clear() {
    ClearToneEntries();
    return S_OK;
}

void CCall::ClearToneEntries() {
    // Capacity, not size, is tested: after the very first entry was refused the list is empty but
    // its storage remains, and this branch still runs and frees it.
    if (m_tapiTones.capacity() != 0) {
        // A null list with count 0 ends tone monitoring at TAPI. The result is dropped, so
        // m_lastResult keeps the value of the operation before.
        CTapiCall::MonitorTones(nullptr, 0);
        Log("Clear all the tone entries.");
        // Swapping with an empty temporary really frees the storage. clear() would keep the
        // capacity, and both the test above and the first reservation of 16 entries rely on a
        // capacity of 0.
        std::vector<LINEMONITORTONE>().swap(m_tapiTones);
    }
    if (m_toneList) {
        Log("Clear all the tone entries.");
        while (MonitorToneEntry* entry = m_toneList) {
            // The head moves on before the delete, because entry->next can no longer be read
            // afterwards.
            m_toneList = entry->next;
            delete entry;
        }
    }
}

HRESULT CCall::MonitorTonesEx_Add(LONG appSpecific, LONG minPeriodOn, LONG minPeriodOff, LONG frequency1,
                                  LONG frequency2, LONG frequency3, LONG frequency4, float minAmpdB, float maxAmpdB) {
    // tail points at the link to be filled, not at an entry. One walk finds a duplicate or ends at
    // the null link, which is m_toneList itself for an empty list, so the first entry needs no
    // special case.
    MonitorToneEntry** tail = &m_toneList;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->AppSpecific == static_cast<uint32_t>(appSpecific))
            return SetErrMsg(E_INVALIDARG, "AppSpecific can't be duplicate");
    // A new entry must start with a null next, since the walk above and ClearToneEntries both stop
    // on it.
    MonitorToneEntry* entry = new (std::nothrow) MonitorToneEntry();
    if (!entry) return E_OUTOFMEMORY;
    entry->AppSpecific = static_cast<uint32_t>(appSpecific);
    entry->MinPeriodOn = static_cast<uint32_t>(minPeriodOn);
    entry->MinPeriodOff = static_cast<uint32_t>(minPeriodOff);
    entry->MaxAmpdB = maxAmpdB;
    entry->MinAmpdB = minAmpdB;
    entry->Frequency1 = frequency1;
    entry->Frequency2 = frequency2;
    entry->Frequency3 = frequency3;
    entry->Frequency4 = frequency4;
    *tail = entry;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Software gathering and the DTMF time-out

HRESULT CCall::GatherDigitsEx(LONG numDigits, const char* terminationDigits, VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    *started = kTrue;
    if (numDigits > 0) {
        {
            // Buffer, length, count and termination text change in one locked step. Otherwise a
            // digit arriving in OnDigit could be counted against the old length or compared with
            // the old text.
            std::lock_guard<std::mutex> guard(m_digitLock);
            std::memset(m_gatherBuffer, 0, sizeof(m_gatherBuffer));
            // A length above 0 is also the mark that a software gathering is running; OnDigit and
            // OnDTMFTimer test nothing else.
            m_gatherLength = std::min(numDigits, kMaxGatherDigits);
            m_gatherCount = 0;
            m_terminationDigits = terminationDigits ? terminationDigits : "";
        }
        // 500 starts the timer, 499 stops it. Stopping matters because the call has a single soft
        // timer, and a DTMF time-out still running on it would otherwise end the gathering with
        // FIRSTTIMEOUT.
        if (m_firstDigitTimeout >= kMinTimeoutMs)
            SetCallTimer(m_firstDigitTimeout);
        else
            KillCallTimer();  // no first-digit time-out
        Log("Start gathering Digits.");
        return S_OK;
    }
    if (numDigits == 0) {
        bool running;
        {
            // Reading and clearing the length under one lock lets only one party end the
            // gathering. If a digit or the timer came first, running is false and no second event
            // is fired.
            std::lock_guard<std::mutex> guard(m_digitLock);
            running = m_gatherLength > 0;
            m_gatherLength = 0;
        }
        if (running) {
            KillCallTimer();
            Log("Cancel gathering Digits.");
            // Called after the lock is released, because EndGather takes the same mutex and
            // std::mutex must not be locked twice by one thread.
            EndGather(LINEGATHERTERM_CANCEL);
        }
    }
    return S_OK;
}

void CCall::OnDigit(char digit) {
    DWORD reason = 0;
    DWORD nextPeriod = 0;
    bool touchTimer = false;
    {
        // The decision is made under the lock and only noted in reason, nextPeriod and touchTimer.
        // Timer calls and the event follow once the lock is free.
        std::lock_guard<std::mutex> guard(m_digitLock);
        if (m_gatherLength > 0) {
            touchTimer = true;
            if (m_gatherCount < kMaxGatherDigits) m_gatherBuffer[m_gatherCount++] = digit;
            // The full buffer is tested before the termination text: with a length of 4 and the
            // text "#", the digits "123#" end with BUFFERFULL, while "12#" ends with TERMDIGIT.
            // The termination digit stays in the buffer.
            if (m_gatherCount >= m_gatherLength) {
                reason = LINEGATHERTERM_BUFFERFULL;
            } else if (EndsWithIgnoringCase(m_gatherBuffer, static_cast<size_t>(m_gatherCount), m_terminationDigits)) {
                reason = LINEGATHERTERM_TERMDIGIT;
            } else {
                // Zero means stop the timer: an inter-digit time-out of 300 gives 0 and the
                // gathering waits without limit, while 3000 is used as it is.
                nextPeriod = m_interDigitTimeout >= kMinTimeoutMs ? m_interDigitTimeout : 0;
            }
            // Clearing the length inside the lock ends the gathering at once, so a digit or timer
            // tick right behind this one cannot end it again.
            if (reason) m_gatherLength = 0;
        } else if (m_timerRunning.load() && m_dtmfTimeout > 0) {
            touchTimer = true;
            // The DTMF time-out is kept in seconds and the timer takes milliseconds: 5 becomes
            // 5000.
            nextPeriod = static_cast<DWORD>(m_dtmfTimeout) * 1000u;
        }
        // Each digit is recorded here, whether or not a gathering runs, and starting a gathering
        // does not erase this text.
        m_digitsReceived += digit;
    }
    // touchTimer separates "leave the timer alone" from "stop it"; nextPeriod is 0 in both cases.
    // When no timer is running to be reset, for instance because there was no first-digit
    // time-out, a new one is set.
    if (touchTimer) {
        if (nextPeriod == 0)
            KillCallTimer();
        else if (!ResetCallTimer(nextPeriod))
            SetCallTimer(nextPeriod);
    }
    if (reason) EndGather(reason);
}

void CCall::OnDTMFTimer() {
    DWORD reason = 0;
    {
        std::lock_guard<std::mutex> guard(m_digitLock);
        if (m_gatherLength > 0) {
            // The count tells which wait ran out: with 2 digits in the buffer it was the one
            // between digits, with none it was the one for the first digit.
            reason = m_gatherCount > 0 ? LINEGATHERTERM_INTERTIMEOUT : LINEGATHERTERM_FIRSTTIMEOUT;
            m_gatherLength = 0;
        }
    }
    if (reason) {
        // The timer is killed before the event. A handler may start the next gathering right away,
        // and killing afterwards would stop the timer of that new gathering.
        KillCallTimer();
        EndGather(reason);
        return;
    }
    if (const EngineSeams* seams = GetSeams()) seams->events->Fire_OnDTMFTimeOut(this);
    Log("DTMF TimeOut.");
}

void CCall::EndGather(DWORD termination) {
    std::string digits;
    {
        // The digits are copied under the lock and the event is fired without it, so a handler can
        // call back into get_DigitsReceived or GatherDigitsEx without a deadlock.
        std::lock_guard<std::mutex> guard(m_digitLock);
        digits.assign(m_gatherBuffer, strnlen(m_gatherBuffer, sizeof(m_gatherBuffer)));
    }
    const std::string names = GatherTermNames(termination);
    Log("Gather Digits terminated, digits='%s' reason=%s", digits.c_str(), names.c_str());
    if (const EngineSeams* seams = GetSeams())
        seams->events->Fire_OnGatherDigitsTerminated(this, AnsiToWide(digits.c_str()), static_cast<LONG>(termination));
}

HRESULT CCall::get_FirstDigitTimeout(LONG* ms) {
    if (!ms) return E_INVALIDARG;
    *ms = static_cast<LONG>(m_firstDigitTimeout);
    return S_OK;
}

HRESULT CCall::set_FirstDigitTimeout(LONG ms) {
    // Read when a gathering starts; a timer already running keeps its period.
    m_firstDigitTimeout = static_cast<DWORD>(ms);
    return S_OK;
}

HRESULT CCall::get_InterDigitTimeout(LONG* ms) {
    if (!ms) return E_INVALIDARG;
    *ms = static_cast<LONG>(m_interDigitTimeout);
    return S_OK;
}

HRESULT CCall::set_InterDigitTimeout(LONG ms) {
    // The software gathering reads this at each digit, so a change takes effect from the next
    // digit on. A TAPI gathering received its value at the start and keeps it.
    m_interDigitTimeout = static_cast<DWORD>(ms);
    return S_OK;
}

HRESULT CCall::get_DTMF_TimeOut(LONG* seconds) {
    if (!seconds) return E_INVALIDARG;
    *seconds = m_dtmfTimeout;
    return S_OK;
}

HRESULT CCall::set_DTMF_TimeOut(LONG seconds) {
    // Rejected before anything is stored, so the old time-out and the timer both stay as they are.
    if (seconds < 0) return SetErrMsg(E_INVALIDARG, "DTMF_TimeOut must be 0 (none) or more seconds.");
    m_dtmfTimeout = seconds;
    // The period starts now, not with the next digit: with 5 the first time-out event can come
    // 5000 ms after this call even if no digit arrives. The software gathering uses the same
    // timer, so its current wait is replaced.
    if (seconds >= 1)
        SetCallTimer(static_cast<DWORD>(seconds) * 1000u);
    else
        KillCallTimer();
    return S_OK;
}

HRESULT CCall::get_DigitsReceived(std::string& digits) {
    // OnDigit appends to this string under the same lock, so an unlocked copy could read it while
    // its storage moves. Reading does not empty it; the next call returns the same digits plus new
    // ones.
    std::lock_guard<std::mutex> guard(m_digitLock);
    digits = m_digitsReceived;
    return S_OK;
}
