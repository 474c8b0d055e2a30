#include "media/SoundModem.h"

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
    m_startTick = GetTickCount();
    if (m_work) m_fedBytes = m_work->length;
    if (m_work && m_codec) m_codec->Process(m_work->data, m_work->length);
    // Later blocks are smaller than the first.
    if (m_work && m_work->capacity >= 4) m_work->capacity /= 4;
}

// A stream's owner marks its player's data as open-ended (a spoken text's stream): an empty refill then
// means "nothing yet" while the modem still plays what it was given, as the buffers still queued at a
// wave device would; the refill is tried again at the modem's next tick. Only once the modem would have
// played everything does an empty refill end the play.
void CSoundOutModem::OnWaveData(const BYTE*, DWORD) {
    if (m_stopping || !m_work || !m_codec) return;
    const bool openEnded = IsEndOfData();
    FillBuffer(m_work.get());
    if (m_work->length > 0) {
        m_fedBytes += m_work->length;
        m_codec->Process(m_work->data, m_work->length);
        return;
    }
    if (openEnded && StillPlaying()) {
        m_modem->RequestRefill(this);
        return;
    }
    // The end of the data: what the codec still holds (a codec block not yet whole, the resampler's
    // tail, an ADPCM sample waiting for its pair) goes out before the end of the stream.
    m_codec->Flush();
    if (DataCallback callback = GetDataCallback()) callback(this, m_callbackUser, nullptr);
    Sleep(kEndWaitMs);
    // The end of the data: the modem plays out what it holds.
    StopPlaying(false);
}

bool CSoundOutModem::StillPlaying() const {
    const WAVEFORMATEX* format = GetWaveFormat();
    if (!format || format->nAvgBytesPerSec == 0) return false;
    const uint64_t heardMs = static_cast<uint64_t>(m_fedBytes) * 1000 / format->nAvgBytesPerSec;
    return GetTickCount() - m_startTick < heardMs;
}

// Written only while this play's voice stream is open: once its end has gone out, nothing follows it.
LONG CSoundOutModem::OnConverted(const BYTE* data, DWORD bytes, DWORD) {
    if (m_modem) m_modem->WriteAudio(data, bytes);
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

void CSoundOutModem::OnClosed() {
    if (m_closed.load()) return;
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
