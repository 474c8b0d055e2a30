// The control's dispatcher: turns the private messages of the worker threads into call operations and
// host events. It runs on the thread of the hidden window, or on the worker's own thread in cross-thread
// mode; it keeps no state of its own.
#include <algorithm>
#include <memory>
#include <vector>

#include "control/Vesmor.h"
#include "media/Pipe.h"
#include "modem/IOPipe.h"
#include "media/SoundFile.h"
#include "media/SoundIn.h"
#include "media/SoundOut.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Line.h"
#include "tapi/TapiConnection.h"

HRESULT CVesmor::ValidateCall(const void* address, CCall** call) {
    if (call) *call = nullptr;
    if (!address || !IsValidCallObject(address)) return E_FAIL;
    if (call) *call = static_cast<CCall*>(const_cast<void*>(address));
    return S_OK;
}

HRESULT CVesmor::FindCallByTimer(DWORD timerId, CCall** call) {
    if (call) *call = nullptr;
    if (!m_client || timerId == 0) return E_FAIL;
    for (CTapiLine* tapiLine : m_client->lines.Items()) {
        CLine* line = static_cast<CLine*>(tapiLine);
        if (CCall* found = line->AcquireCall(timerId, false)) {
            if (call)
                *call = found;
            else
                CLine::ReleaseCall(found);
            return S_OK;
        }
    }
    return E_FAIL;
}

void CVesmor::HoldForEndCall(CLine* line) {
    if (!line) return;
    line->AddRef();
    std::lock_guard<std::mutex> guard(m_endCallLock);
    m_endCallHolds.push_back(line);
}

bool CVesmor::TakeEndCallHold(CLine* line) {
    std::lock_guard<std::mutex> guard(m_endCallLock);
    auto it = std::find(m_endCallHolds.begin(), m_endCallHolds.end(), line);
    if (it == m_endCallHolds.end()) return false;
    m_endCallHolds.erase(it);
    return true;
}

void CVesmor::ReleaseEndCallHolds() {
    std::vector<CLine*> held;
    {
        std::lock_guard<std::mutex> guard(m_endCallLock);
        held.swap(m_endCallHolds);
    }
    for (CLine* line : held)
        if (line->Release() == 0) line->Destroy();
}

LONG_PTR CVesmor::HandleWorkerMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    const void* target = reinterpret_cast<const void*>(wParam);
    switch (message) {
    case WM_VESMOR_PLAYBACK_CLOSED: {
        LogTrace(0, "", "End of wave/out.");
        CCallHold call(target);
        if (!call) return 0;
        // Only the player the message names ends; a close of a player the call no longer holds is
        // not this call's playback any more.
        CSoundOut* named = reinterpret_cast<CSoundOut*>(lParam);
        if (!call->IsClosedPlayer(named)) return 0;
        // The end of the playback is handled while the player is still the call's (a playback the host
        // asks for meanwhile waits in the queue); then that player goes.
        const LONG r = call->OnPlaybackDone(message);
        const bool closing = call->IsClosing();
        CSoundOut* player = call->TakeClosedPlayer(named);
        if (player && m_pipe) m_pipe->DestroyOutput(player);
        if (player && r == 0 && !closing) call->StartNextJob(JOB_KIND_PLAYFILE, false);
        return r;
    }
    case WM_VESMOR_PLAY_EXHAUSTED: {
        LogTrace(0, "", "End of wave/out.");
        CCallHold call(target);
        if (!call) return 0;
        return call->OnPlaybackDone(message);
    }
    case WM_VESMOR_RECORD_CLOSED: {
        CCallHold call(target);
        if (!call) return 0;
        // A recorder the call does not hold (a speech recogniser's stream records through its own) does
        // not end the call's recording.
        CSoundIn* named = reinterpret_cast<CSoundIn*>(lParam);
        if (named && named != call->GetRecorder()) return 0;
        LogDebug(0, call->GetName(), "Recording completed");
        Fire_OnRecordComplete(call.Get());
        // The recorder did everything it does at its close before the message was sent.
        CSoundIn* recorder = call->TakeRecorder();
        if (recorder && m_pipe) m_pipe->DestroyInput(recorder);
        if (!call->IsClosing()) call->OnRecordDone();
        return 0;
    }
    case WM_VESMOR_RECORD_TIMEOUT: {
        CCallHold call(target);
        if (!call) return 0;
        Fire_OnRecordTimeOut(call.Get());
        call->Log("Recording timeout reached.");
        return 0;
    }
    case WM_PASSTHROUGH_DATA: {
        auto* block = reinterpret_cast<PassthroughBlock*>(lParam);
        CCallHold call(target);
        if (!call || !block) {
            FreePassthroughBlock(block);  // a call that is gone takes nothing
            return 1;
        }
        const LONG count = block->count;
        call->OnPassthroughData(block);
        Fire_OnDataPassThrough(call.Get(), count);
        return 1;
    }
    case WM_VESMOR_PLAYBACK_STARTED: {
        CCallHold call(target);
        if (call) call->SetPlaying();
        return 0;
    }
    case WM_VESMOR_RECORD_BLOCK:
    case WM_VESMOR_RECORD_DATA: {
        CCallHold call(target);
        const CBuffer* block = reinterpret_cast<const CBuffer*>(lParam);
        if (call && block) call->OnWaveInBuffer(block->data, static_cast<LONG>(block->length));
        return 0;
    }
    case WM_VESMOR_PLAY_CONSUMED: {
        CCallHold call(target);
        if (call) Fire_OnWaveOutBuffer(call.Get(), static_cast<LONG>(lParam));
        return 0;
    }
    case WM_VESMOR_TTY_CHAR: {
        CCallHold call(target);
        if (!call) return 0;
        LONG character = static_cast<LONG>(lParam & 0xFF);
        LONG raw = static_cast<LONG>(static_cast<DWORD_PTR>(lParam) >> 16);
        call->Log("TTY code detected, Receive char:'%c'[%d, r: %d]", static_cast<char>(character),
                  static_cast<int>(character), static_cast<int>(raw));
        Fire_OnTTYDetection(call.Get(), character, raw);
        return 0;
    }
    case WM_VESMOR_TONE_REPORT: {
        // The record belongs to the dispatcher from here on, whatever becomes of the message.
        std::unique_ptr<ToneReport> report(reinterpret_cast<ToneReport*>(lParam));
        CCallHold call(target);
        if (!call || !report) return 0;
        LONG time = static_cast<LONG>(report->time);
        LONG duration = static_cast<LONG>(report->duration);
        switch (report->kind) {
        case TONE_REPORT_SILENCE_START:
            call->Log(" Start of silence detected, starttime=%d(ms)", static_cast<int>(time));
            Fire_OnSilenceStart(call.Get(), time);
            break;
        case TONE_REPORT_SILENCE_END:
            call->Log("End of silence detected, endtime=%d(ms),  duration=%d(ms)", static_cast<int>(time),
                      static_cast<int>(duration));
            Fire_OnSilenceEnd(call.Get(), time, duration);
            break;
        case TONE_REPORT_FREQUENCY:
            if (report->secondFrequency == -1.0)
                call->Log("Frequency detected, %fHz, start time=%d(ms), duration=%d(ms)", report->frequency,
                          static_cast<int>(time), static_cast<int>(duration));
            else
                call->Log("Multi-Frequency detected, %fHz, second frequency=%fHz, start time=%d(ms), duration=%d(ms)",
                          report->frequency, report->secondFrequency, static_cast<int>(time),
                          static_cast<int>(duration));
            Fire_OnFrequencyDetected(call.Get(), report->frequency, report->secondFrequency, time, duration);
            break;
        default:
            break;
        }
        return 0;
    }
    case WM_VESMOR_FREQUENCY_DATA: {
        CCallHold call(target);
        if (call) Fire_OnFrequencyData(call.Get());
        return 0;
    }
    case WM_VESMOR_TTS_STATE: {
        // A speech stream's player started (1) or closed (2).
        CCallHold call(target);
        if (call) call->OnTTSEvent(static_cast<LONG>(lParam));
        return 0;
    }
    case WM_VESMOR_SR_STREAM_END: {
        CCallHold call(target);
        if (!call) return 0;
        call->Log("End of speech recognition stream.");
        Fire_OnSpeechRecognition(call.Get(), 34, u"");
        return 0;
    }
    case WM_VESMOR_TONE_MONITOR: {
        CCallHold call(target);
        if (!call) return 0;
        call->Log("Tone detected [software], AppSpecific=%d", static_cast<int>(lParam));
        Fire_OnToneDetected(call.Get(), static_cast<LONG>(lParam));
        return 0;
    }
    case WM_VESMOR_SOFT_DTMF:
    case WM_VESMOR_SOFT_MF: {
        CCallHold call(target);
        if (!call) return 0;
        char digit = static_cast<char>(lParam);
        bool mf = message == WM_VESMOR_SOFT_MF;
        if (mf)
            call->Log("MF detected [software], key='%c'", digit);
        else
            call->Log("DTMF detected [software], key='%c'", digit);
        LONG since = static_cast<LONG>(GetTickCount() - call->GetStartTick());
        call->OnDigit(digit);
        Fire_OnDTMF(call.Get(), static_cast<LONG>(static_cast<unsigned char>(digit)), mf ? 5 : 0, since);
        return 0;
    }
    case WM_VESMOR_END_CALL: {
        // The message's reference on the line is given back here, also when the host's handler throws;
        // a message whose reference the control already gave back names a line that may be gone.
        CLine* line = reinterpret_cast<CLine*>(wParam);
        if (!line || !TakeEndCallHold(line)) return 0;
        struct Release {
            CLine* line;
            ~Release() {
                if (line->Release() == 0) line->Destroy();
            }
        } release{line};
        line->Log("OnEndCall");
        Fire_OnEndCall(line);
        return 0;
    }
    case WM_TIMER: {
        DWORD id = static_cast<DWORD>(wParam);
        if (id == 0) return 0;
        CCall* call = nullptr;
        if (SUCCEEDED(FindCallByTimer(id, &call)) && call) {
            call->OnDTMFTimer();
            CLine::ReleaseCall(call);
        } else if (m_pipe) {
            m_pipe->KillTimer(static_cast<LONG>(id));
        }
        return 0;
    }
    default:
        return 0;
    }
}
