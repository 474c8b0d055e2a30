#include "media/SoundModem.h"

#include <algorithm>
#include <cstdio>

#include "control/StringTable.h"
#include "media/Pipe.h"
#include "platform/win32/win32_thread.h"

namespace {
constexpr LONG kTextFormatNotSupported = 165;
constexpr DWORD kEndWaitMs = 30;

bool ReportStartFailure(CSoundFile& stream, LONG xform, const WAVEFORMATEX* format, bool codecFailed) {
    char text[256];
    if (codecFailed) {
        std::snprintf(text, sizeof text, "Can not init audio convert module (xformID:%d)", static_cast<int>(xform));
    } else {
        std::snprintf(text, sizeof text, MessageText(kTextFormatNotSupported), format ? format->wFormatTag : 0,
                      format ? static_cast<int>(format->nSamplesPerSec) : 0, format ? format->wBitsPerSample : 0,
                      format ? format->nChannels : 0);
    }
    stream.ReportError(text, 0);
    return false;
}
}  // namespace

// ---- Player ----------------------------------------------------------------------------------------

CSoundOutModem::CSoundOutModem(IMyIUnknown* owner, CVoiceModemEx* modem, CPipe* pipe, WAVEFORMATEX* format)
    : CSoundOut(owner, WAVE_MAPPER, pipe, format), m_modem(modem) {
    // Not a wave-device player: the CPipe thread has nothing to do with it.
    if (pipe) pipe->RemoveOutput(this);
}

// A player whose close was reported is not called by the modem any more, and its OnClosed touches
// nothing after the notification: its deletion need not wait for the worker (which may itself be
// waiting for this deletion).
CSoundOutModem::~CSoundOutModem() {
    if (m_modem) m_modem->DetachWaveSink(this, !m_closed.load());
    SetState(PLAYER_STATE_IDLE);
}

BOOL CSoundOutModem::Start() {
    if (!m_modem) return FALSE;
    const DWORD xform = m_modem->GetTransformId();
    m_codec = std::make_unique<CAudioCodec>(xform);
    if (m_codec->GetXformResult() != 0) return ReportStartFailure(*this, static_cast<LONG>(xform), nullptr, true);
    if (m_codec->SetFormat(CODEC_PLAY, GetWaveFormat()) != 0)
        return ReportStartFailure(*this, static_cast<LONG>(xform), GetWaveFormat(), false);
    m_codec->SetSink(this);
    m_modem->SetWaveSink(this);
    {
        // From the first read on the player tells its place: nothing is heard until the modem plays.
        std::lock_guard<std::mutex> lock(m_placeLock);
        if (const WAVEFORMATEX* format = GetWaveFormat()) {
            m_rate = format->nAvgBytesPerSec;
            m_align = std::max<DWORD>(format->nBlockAlign, 1);
        }
        m_placeKnown = true;
    }
    if (!m_work) {
        DWORD capacity = static_cast<DWORD>(GetBufferSize());
        if (3 * m_codec->GetSizes(CODEC_PLAY, capacity, nullptr) < capacity) capacity *= 4;
        m_work = std::make_unique<CBuffer>(capacity, true);
    }
    FillBuffer(m_work.get());
    SetState(PLAYER_STATE_STARTED);
    return m_modem->StartPlay() ? TRUE : FALSE;
}

void CSoundOutModem::OnStarted(LONG result) {
    // A modem that refused to play, or did not answer at all, leaves nothing to play: the player closes,
    // so that the call's next job runs.
    if (result != 0) {
        OnClosed();
        return;
    }
    SetState(PLAYER_STATE_PLAYING);
    NotifyOwner(WM_VESMOR_PLAYBACK_STARTED, reinterpret_cast<LPARAM>(static_cast<CSoundOut*>(this)), FALSE);
    {
        // The modem plays from now on.
        std::lock_guard<std::mutex> lock(m_placeLock);
        m_clockRunning = true;
        m_placeTick = GetTickCount();
    }
    if (m_work && m_codec) {
        m_workAt = 0;
        FeedWork();
    }
    // Later blocks are smaller than the first.
    if (m_work && m_work->capacity >= 4) m_work->capacity /= 4;
}

// A stream's owner marks its player's data as open-ended (a spoken text's stream): an empty refill then
// means "nothing yet" while the modem still plays what it was given, as the buffers still queued at a
// wave device would; the refill is tried again at the modem's next tick. Only once the modem would have
// played everything does an empty refill end the play.
//
// A block read goes to the codec as FeedWork lets it: a file's or a clip's at once, an open-ended
// stream's in parts that keep at most kLeadMs ahead of the far end (the rest at the next ticks).
void CSoundOutModem::OnWaveData(const BYTE*, DWORD) {
    if (m_stopping || !m_work || !m_codec) return;
    if (m_workAt < m_work->length) {
        FeedWork();
        return;
    }
    const bool openEnded = IsEndOfData();
    FillBuffer(m_work.get());
    m_workAt = 0;
    if (m_work->length > 0) {
        FeedWork();
        return;
    }
    uint64_t fed = 0;
    if (openEnded && Heard(&fed) < fed) {
        m_modem->RequestRefill(this);
        return;
    }
    // The end of the data: what the codec still holds (a codec block not yet whole, the resampler's
    // tail, an ADPCM sample waiting for its pair) goes out before the end of the stream.
    m_codec->Flush();
    m_endSignalled = true;
    if (DataCallback callback = GetDataCallback()) callback(this, m_callbackUser, nullptr);
    Sleep(kEndWaitMs);
    // The end of the data: the modem plays out what it holds.
    StopPlaying(false);
}

void CSoundOutModem::FeedWork() {
    const DWORD left = m_work->length - std::min(m_workAt, m_work->length);
    if (left == 0) return;
    DWORD n = left;
    if (IsEndOfData()) {
        uint64_t fed = 0;
        const uint64_t heard = Heard(&fed);
        const uint64_t ahead = fed - std::min(fed, heard);
        const DWORD lead = LeadBytes();
        DWORD room = ahead >= lead ? 0 : static_cast<DWORD>(lead - ahead);
        room -= room % m_align;
        if (room < std::min(left, std::max(lead / 4, m_align))) {
            m_modem->RequestRefill(this);
            return;
        }
        n = std::min(left, room);
    }
    Fed(n);
    const uint64_t wired = WireBytes();
    m_codec->Process(m_work->data + m_workAt, n);
    m_workAt += n;
    // The rest goes once the far end has heard more (a write that completes calls again too). A part the
    // codec keeps whole (less than a byte of a 4-bit format, the start of a codec block) writes nothing,
    // so no write completes for it: the next tick calls again instead.
    if (m_workAt < m_work->length || WireBytes() == wired) m_modem->RequestRefill(this);
}

uint64_t CSoundOutModem::WireBytes() {
    std::lock_guard<std::mutex> lock(m_placeLock);
    return m_wire;
}

DWORD CSoundOutModem::LeadBytes() {
    std::lock_guard<std::mutex> lock(m_placeLock);
    const DWORD bytes = static_cast<DWORD>(static_cast<uint64_t>(m_rate) * kLeadMs / 1000);
    return std::max(bytes - bytes % m_align, m_align);
}

void CSoundOutModem::Fed(DWORD bytes) {
    const DWORD backlog = m_modem ? m_modem->OutputBacklog() : 0;
    std::lock_guard<std::mutex> lock(m_placeLock);
    // An empty buffer ends where these bytes come: the place moves on to now before they count.
    AdvanceLocked(GetTickCount(), backlog);
    m_fed += bytes;
}

uint64_t CSoundOutModem::Heard(uint64_t* fed) {
    const DWORD backlog = m_modem ? m_modem->OutputBacklog() : 0;
    std::lock_guard<std::mutex> lock(m_placeLock);
    AdvanceLocked(GetTickCount(), backlog);
    if (fed) *fed = m_fed;
    return m_heard;
}

void CSoundOutModem::AdvanceLocked(DWORD now, DWORD backlog) {
    if (!m_clockRunning) return;
    const DWORD elapsed = now - m_placeTick;
    m_placeTick = now;
    // What waits in the port, in the stream's bytes: the modem's bytes scaled as the stream's so far were.
    const uint64_t waiting = m_wire ? static_cast<uint64_t>(static_cast<double>(backlog) * static_cast<double>(m_fed) /
                                                            static_cast<double>(m_wire))
                                    : 0;
    const uint64_t arrived = m_fed - std::min(m_fed, waiting);
    m_carry += static_cast<uint64_t>(elapsed) * m_rate;
    const uint64_t played = m_heard + m_carry / 1000;
    m_carry %= 1000;
    if (played >= arrived) {
        // The modem has played all it has: it waits, silent, for more.
        m_heard = std::max(m_heard, arrived);
        m_carry = 0;
    } else {
        m_heard = played;
    }
}

MMRESULT CSoundOutModem::GetPosition(MMTIME* position) {
    if (!position) return MMSYSERR_INVALPARAM;
    {
        std::lock_guard<std::mutex> lock(m_placeLock);
        if (!m_placeKnown) return MMSYSERR_INVALHANDLE;
    }
    const uint64_t heard = Heard();
    position->wType = TIME_BYTES;
    position->u.cb = static_cast<DWORD>(heard - heard % m_align);
    return MMSYSERR_NOERROR;
}

// Written only while this play's voice stream is open: once its end has gone out, nothing follows it.
LONG CSoundOutModem::OnConverted(const BYTE* data, DWORD bytes, DWORD) {
    if (m_modem && m_modem->WriteAudio(data, bytes)) {
        std::lock_guard<std::mutex> lock(m_placeLock);
        m_wire += bytes;
    }
    return 0;
}

// A stop asked for by the host: the modem drops what it holds.
void CSoundOutModem::Stop() { StopPlaying(true); }

void CSoundOutModem::StopPlaying(bool abort) {
    if (m_stopping.exchange(true)) {
        // The end of the data is out and the modem plays out what it holds: a stop asked for now drops it.
        if (abort && m_modem) m_modem->StopPlay(this, true);
        return;
    }
    SetState(PLAYER_STATE_STOPPING);
    // A play that never started (or already ended) has nothing to stop: the player closes at once.
    if (m_modem && m_modem->StopPlay(this, abort)) return;
    // The engine lets go of it first, so that no call of it from the modem's thread runs meanwhile.
    if (m_modem) m_modem->DetachWaveSink(this);
    OnClosed();
}

LONG CSoundOutModem::Pause(bool) { return E_NOTIMPL; }

// A play cut short (a stop, or a cut at the listener's place) had no end of its data: its stream's data
// callback gets it now, as a wave/out player's does when its device closes.
void CSoundOutModem::OnClosed() {
    if (m_closed.load()) return;
    if (!m_endSignalled.exchange(true))
        if (DataCallback callback = GetDataCallback()) callback(this, m_callbackUser, nullptr);
    Close();
    SetState(PLAYER_STATE_IDLE);
    m_closed = true;
    NotifyOwner(WM_VESMOR_PLAYBACK_CLOSED, reinterpret_cast<LPARAM>(static_cast<CSoundOut*>(this)), FALSE);
}

// ---- Recorder --------------------------------------------------------------------------------------

CSoundInModem::CSoundInModem(IMyIUnknown* owner, CVoiceModemEx* modem, CPipe* pipe, WAVEFORMATEX* format)
    : CSoundIn(owner, WAVE_MAPPER, pipe, format), m_modem(modem) {}

CSoundInModem::~CSoundInModem() {
    if (m_modem) m_modem->DetachWaveSink(this, !m_closed.load());
    m_started = 0;  // nothing for the wave-device recorder's part to stop
}

BOOL CSoundInModem::Start() {
    if (!m_modem) return FALSE;
    const DWORD xform = m_modem->GetTransformId();
    m_codec = std::make_unique<CAudioCodec>(xform);
    if (m_codec->GetXformResult() != 0) return ReportStartFailure(*this, static_cast<LONG>(xform), nullptr, true);
    if (m_codec->SetFormat(CODEC_RECORD, GetWaveFormat()) != 0)
        return ReportStartFailure(*this, static_cast<LONG>(xform), GetWaveFormat(), false);
    m_codec->SetSink(this);
    m_modem->SetWaveSink(this);
    return m_modem->StartRecord() ? TRUE : FALSE;
}

void CSoundInModem::OnStarted(LONG result) {
    // Nothing to record from a modem that refused or did not answer: the recorder closes (its file stays
    // empty), so that the call's next job runs.
    if (result != 0) {
        OnClosed();
        return;
    }
    m_started = 1;
}

// The engine hands over only what the modem recorded for this recorder, up to its end.
void CSoundInModem::OnWaveData(const BYTE* data, DWORD bytes) {
    if (m_codec && data && !m_closed.load()) m_codec->Process(data, bytes);
}

LONG CSoundInModem::OnConverted(const BYTE* data, DWORD bytes, DWORD) {
    if (m_writeFailed) return E_FAIL;
    CBuffer block(const_cast<BYTE*>(data), bytes);
    if (!OnRecordedData(&block)) {
        m_writeFailed = true;
        ReportWriteFailure();
        Stop();
        return E_FAIL;
    }
    return S_OK;
}

void CSoundInModem::Stop() {
    m_started = 0;
    // A recording that never started (or already ended) closes at once.
    if (!m_modem || m_modem->StopRecord(this) || m_closed.load()) return;
    // The engine lets go of it first, so that no call of it from the modem's thread runs meanwhile.
    m_modem->DetachWaveSink(this);
    OnClosed();
}

void CSoundInModem::OnClosed() {
    if (m_closed.exchange(true)) return;
    // The recording ends with its last sample: what the codec still holds goes to the file first.
    if (m_codec && !m_writeFailed) m_codec->Flush();
    Close();  // the recorded file gets its sizes
    m_started = 0;
    m_codec.reset();
    // Last: the dispatcher may delete the recorder from here on.
    NotifyOwner(WM_VESMOR_RECORD_CLOSED, reinterpret_cast<LPARAM>(static_cast<CSoundIn*>(this)), FALSE);
}
