// The speech stream adapters (see SpeechStream.h).
#include "speech/SpeechStream.h"

#include <algorithm>
#include <cstring>

#include "control/MyIUnknown.h"
#include "media/Pipe.h"
#include "media/SoundFile.h"
#include "media/SoundIn.h"
#include "media/SoundModem.h"
#include "media/SoundOut.h"
#include "media/WaveFormat.h"
#include "platform/audio/wave.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_thread.h"

namespace {

void AddRefCall(IMyIUnknown* call) {
    if (call) call->AddRef();
}

void ReleaseCall(IMyIUnknown* call) {
    if (call && call->Release() == 0) call->Destroy();
}

// A copy of a format in a buffer every engine format fits (the player may rewrite its format).
std::vector<BYTE> CopyFormat(const WAVEFORMATEX* format) {
    std::vector<BYTE> bytes;
    if (!format) return bytes;
    const size_t size = sizeof(WAVEFORMATEX) + format->cbSize;
    bytes.assign(std::max<size_t>(size, AcmMaxFormatSize()), 0);
    std::memcpy(bytes.data(), format, size);
    return bytes;
}

HRESULT FormatCopyOut(const std::vector<BYTE>& format, GUID* formatId, WAVEFORMATEX** out) {
    if (formatId) *formatId = SPDFID_WaveFormatEx;
    if (!out) return S_OK;
    *out = nullptr;
    if (format.size() < sizeof(WAVEFORMATEX)) return E_FAIL;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(format.data());
    const size_t size = sizeof(WAVEFORMATEX) + wfx->cbSize;
    *out = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(size));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, wfx, size);
    return S_OK;
}

// Copies from the oldest blocks into out (at most want bytes); the bytes copied. Whole blocks read
// leave the queue. end (when given and something was copied): the offset where the copy ended.
DWORD TakeFromQueue(std::deque<SpeechStreamBlock>& queue, BYTE* out, DWORD want, uint64_t* end = nullptr) {
    DWORD copied = 0;
    while (copied < want && !queue.empty()) {
        SpeechStreamBlock& oldest = queue.front();
        const DWORD n = std::min(want - copied, oldest.Remaining());
        std::memcpy(out + copied, oldest.data.get() + oldest.read, n);
        oldest.read += n;
        copied += n;
        if (end) *end = oldest.start + oldest.read;
        if (oldest.Remaining() == 0) queue.pop_front();
    }
    return copied;
}

bool PushBlock(std::deque<SpeechStreamBlock>& queue, const void* data, DWORD bytes, uint64_t start = 0) {
    SpeechStreamBlock block;
    block.start = start;
    block.data.reset(new (std::nothrow) BYTE[bytes]);
    if (!block.data) return false;
    std::memcpy(block.data.get(), data, bytes);
    block.size = bytes;
    queue.push_back(std::move(block));
    return true;
}

// What a held player reads instead of the voice: short, so that the resume is heard soon after it.
constexpr DWORD kHeldSilenceMs = 40;

DWORD FillSilence(const std::vector<BYTE>& format, CBuffer* block) {
    if (format.size() < sizeof(WAVEFORMATEX) || !block->data || block->capacity == 0) return 0;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(format.data());
    const DWORD align = std::max<DWORD>(wfx->nBlockAlign, 1);
    DWORD bytes = wfx->nAvgBytesPerSec * kHeldSilenceMs / 1000;
    bytes = std::min(std::max(bytes - bytes % align, align), block->capacity);
    // The voice writes PCM: 8-bit samples are offset by 128.
    std::memset(block->data, wfx->wBitsPerSample == 8 ? 0x80 : 0, bytes);
    return bytes;
}

// How much of what a player gave its device has played: bytes of the device's format (inMs false), or
// milliseconds when the player converts. False while the player tells no position (no device open, a
// modem that has not started).
bool DevicePlayed(CSoundOut* player, bool* inMs, uint64_t* played) {
    if (!player) return false;
    MMTIME position{};
    position.wType = player->IsConverting() ? TIME_MS : TIME_BYTES;
    if (player->GetPosition(&position) != MMSYSERR_NOERROR) return false;
    *inMs = position.wType == TIME_MS;
    *played = *inMs ? position.u.ms : position.u.cb;
    return true;
}

// The bytes of the stream's format that a position stands for.
uint64_t PlayedBytes(const std::vector<BYTE>& format, bool inMs, uint64_t played) {
    if (!inMs || format.size() < sizeof(WAVEFORMATEX)) return played;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(format.data());
    const uint64_t bytes = played * wfx->nAvgBytesPerSec / 1000;
    const DWORD align = std::max<DWORD>(wfx->nBlockAlign, 1);
    return bytes - bytes % align;
}

constexpr size_t kMostFills = 256;  // fills kept at most (the device holds four buffers of them)

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The output stream

CTTSStream::CTTSStream() { m_writerEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }

CTTSStream::~CTTSStream() {
    std::vector<Player> players;
    CPipe* pipe;
    IMyIUnknown* call;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closing = true;  // from now on the players' callbacks find nothing to do
        players.swap(m_retired);
        if (m_current.player) players.push_back(std::move(m_current));
        m_current = Player{};
        pipe = m_pipe;
        call = m_call;
        m_call = nullptr;
        DropQueueLocked();
    }
    Destroy(pipe, players);
    ReleaseCall(call);
    if (m_writerEvent) CloseHandle(m_writerEvent);
}

void CTTSStream::Destroy(CPipe* pipe, std::vector<Player>& players) {
    for (Player& p : players) {
        if (pipe) pipe->DestroyOutput(p.player);
        else delete p.player;
        p.player = nullptr;
    }
    players.clear();
}

void CTTSStream::Init(IMyIUnknown* call, HWND, LONG threshold, LONG deviceId, const WAVEFORMATEX* format, CPipe* pipe,
                      CVoiceModemEx* modem) {
    AddRefCall(call);
    IMyIUnknown* old;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        old = m_call;
        m_call = call;
        m_deviceId = deviceId;
        m_format = CopyFormat(format);
        m_pipe = pipe;
        m_modem = modem;
        m_threshold = threshold >= 1 ? threshold : kDefaultThreshold;
        // What an earlier call left unplayed is not this call's: the queue goes with its count.
        DropQueueLocked();
    }
    ReleaseCall(old);
}

void CTTSStream::DropQueueLocked() {
    m_queue.clear();
    m_queued = 0;
    m_boundaries.clear();
    // Nothing the voice wrote so far is heard beyond the last read: neither are its bookmarks.
    m_bookmarks.clear();
    m_unheardBelow = m_written;
}

uint64_t CTTSStream::ReadOffsetLocked() const {
    if (m_queue.empty()) return m_written;
    return m_queue.front().start + m_queue.front().read;
}

HRESULT CTTSStream::Write(const void* data, ULONG bytes, ULONG* written) {
    bool start = false;
    bool wait = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Every byte the voice gives counts, heard or not: its word boundaries' offsets count them too.
        const uint64_t offset = m_written;
        m_written += bytes;
        if (m_state == STATE_STOPPED || m_cut) return S_OK;
        if (bytes > 0) {
            if (!data) return E_POINTER;
            if (!PushBlock(m_queue, data, bytes, offset)) return E_OUTOFMEMORY;
            m_queued += bytes;
        }
        if (written) *written = bytes;
        if (m_state == STATE_BEGUN) m_state = STATE_AUDIO;
        const DWORD threshold = static_cast<DWORD>(m_threshold);
        if (!m_current.player) {
            start = m_queued >= kPrefillThresholds * threshold;
        } else if (m_queued >= threshold && m_paused == 0) {
            // Reset with the test, so that a read that drains the queue meanwhile is never missed.
            ResetEvent(m_writerEvent);
            wait = true;
        }
    }
    if (start && StartPlayer() != 0) return E_INVALIDARG;
    if (wait) WaitForSingleObject(m_writerEvent, kWriterWaitMs);
    return S_OK;
}

HRESULT CTTSStream::Seek(int64_t move, DWORD origin, uint64_t* position) {
    if (move != 0 || origin != STREAM_SEEK_CUR) return E_INVALIDARG;
    bool start = false;
    IMyIUnknown* silent = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (position) *position = 0;
        // The end of a text that was stopped while the voice wrote it: nothing more of it is heard.
        const bool cutEnds = m_cut;
        m_cut = false;
        if (cutEnds) m_unheardBelow = m_written;  // the rest of the stopped text was not queued
        if ((m_state == STATE_AUDIO || m_state == STATE_BEGUN) && m_stopAtWord && m_stopEnd == kNoOffset)
            m_stopEnd = m_written;  // the stopped speech ends with this text
        switch (m_state) {
        case STATE_IDLE:
            if (cutEnds) break;  // its player has closed already
            m_state = STATE_BEGUN;
            m_reported = false;
            break;
        case STATE_AUDIO:
            m_state = STATE_IDLE;
            // A text whose player closed early and that has nothing left to play needs no new player.
            start = !cutEnds && !m_current.player && (m_queued > 0 || !m_reported);
            break;
        case STATE_BEGUN:
            if (m_current.player || m_starting || cutEnds) {
                // Nothing of this text came while a player plays (or it was stopped and its player has
                // closed): the player goes on with what it has.
                m_state = STATE_IDLE;
                break;
            }
            [[fallthrough]];
        case STATE_STOPPED:
            // A text that ends with nothing to play (no audio came, or it was stopped before its player
            // started) completes all the same.
            if (!m_current.player && !m_starting) {
                m_state = STATE_IDLE;
                DropQueueLocked();
                if (!m_reported) {
                    silent = m_call;
                    AddRefCall(silent);
                }
                m_reported = false;
            }
            break;
        default:
            break;
        }
    }
    if (start) StartPlayer();
    if (silent) {
        Post(silent, 1);
        Post(silent, 2);
        ReleaseCall(silent);
    }
    return S_OK;
}

HRESULT CTTSStream::GetFormat(GUID* formatId, WAVEFORMATEX** format) {
    std::lock_guard<std::mutex> guard(m_lock);
    return FormatCopyOut(m_format, formatId, format);
}

HRESULT CTTSStream::Read(void*, ULONG, ULONG*) { return STG_E_INVALIDFUNCTION; }
HRESULT CTTSStream::SetSize(uint64_t) { return STG_E_INVALIDFUNCTION; }

LONG CTTSStream::StartPlayer(bool announce) {
    IMyIUnknown* call;
    CPipe* pipe;
    CVoiceModemEx* modem;
    LONG device;
    LONG threshold;
    Player fresh;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A replacement has reserved the start (m_starting) before it calls this; nobody else starts then.
        if (m_current.player || (announce && m_starting) || m_closing) {
            if (!announce) m_starting = false;
            return 0;
        }
        if (!m_call || !m_pipe || m_format.size() < sizeof(WAVEFORMATEX)) {
            m_starting = false;
            return 1;
        }
        m_starting = true;
        call = m_call;
        AddRefCall(call);
        pipe = m_pipe;
        modem = m_modem;
        device = m_deviceId;
        threshold = m_threshold;
        // The player reads its own copy of the format for its whole life (Init may change the stream's).
        fresh.format.reset(new BYTE[m_format.size()]);
        std::memcpy(fresh.format.get(), m_format.data(), m_format.size());
    }
    WAVEFORMATEX* wfx = reinterpret_cast<WAVEFORMATEX*>(fresh.format.get());
    CSoundOut* player = modem ? new CSoundOutModem(call, modem, pipe, wfx)
                              : new CSoundOut(call, static_cast<UINT>(device), pipe, wfx);
    fresh.player = player;
    if (!modem) player->SetBufferCount(kPlayerBuffers);
    player->SetDataCallback(&CTTSStream::DataCallback, this);
    player->SetBufferSize(threshold);
    player->SetEndOfData(true);  // an empty refill neither asks for more data nor ends playback by itself
    bool opened = player->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER") == 0;
    if (opened) {
        // The stream's player before it starts: its first reads and even its close may come at once.
        std::lock_guard<std::mutex> guard(m_lock);
        m_current = std::move(fresh);
        m_started = false;
        m_closedEarly = false;
        m_fills.clear();
        m_deviceBytes = 0;
    }
    const bool started = opened && player->Start();
    std::vector<Player> retired;
    IMyIUnknown* closed = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_starting = false;
        if (!started) {
            if (m_current.player == player) fresh = std::move(m_current);
            m_current = Player{};
            // The rest of this text is not heard; its host hears of its end all the same.
            DropQueueLocked();
            if (m_state == STATE_AUDIO || m_state == STATE_BEGUN) {
                m_state = STATE_STOPPED;
                m_cut = true;
                m_reported = true;  // its end is posted now, not again at the end of synthesis
            } else {
                m_state = STATE_IDLE;
            }
        } else {
            m_started = true;
            if (m_stopping == 0) retired.swap(m_retired);
            if (m_closedEarly) closed = ClosePlayerLocked();
        }
    }
    // Players that closed before this one started are named by no message still to come.
    Destroy(pipe, retired);
    if (announce) Post(call, 1);
    if (!started) {
        std::vector<Player> failed;
        failed.push_back(std::move(fresh));
        Destroy(pipe, failed);
        Post(call, 2);
    }
    if (closed) {
        SetEvent(m_writerEvent);
        Post(closed, 2);
        ReleaseCall(closed);
    }
    ReleaseCall(call);
    return started ? 0 : 1;
}

void CTTSStream::Post(IMyIUnknown* call, LONG code) {
    CPipe* pipe;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pipe = m_pipe;
    }
    if (pipe && call)
        pipe->Notify(WM_VESMOR_TTS_STATE, reinterpret_cast<WPARAM>(call), code, FALSE);
}

void CTTSStream::StopPlayer() {
    CSoundOut* player = nullptr;
    CPipe* pipe = nullptr;
    bool modem = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopAtWord = false;  // a stop at the next word happens now
        const bool writing = m_state == STATE_AUDIO || m_state == STATE_BEGUN;
        if (!m_current.player) {
            // Nothing is heard yet: the pre-fill goes, and so does what the text still writes.
            DropQueueLocked();
            if (writing) {
                m_state = STATE_STOPPED;
                m_cut = true;
            }
            return;
        }
        // Also while the next text begins and the player still plays the last one out.
        if (m_state == STATE_STOPPED) return;
        m_state = STATE_STOPPED;
        // The player may close before the voice ends the text: its end then finds the stream idle.
        m_cut = writing;
        player = m_current.player;
        pipe = m_pipe;
        modem = m_modem != nullptr || !pipe;
        ++m_stopping;  // the player is not deleted while this stop uses it
    }
    SetEvent(m_writerEvent);
    // A wave/out player is stopped on its wave thread, which holds it until it has closed; the modem's
    // player stops itself, from any thread.
    if (modem) player->Stop();
    else pipe->StopOutput(player);
    std::lock_guard<std::mutex> guard(m_lock);
    --m_stopping;
}

void CTTSStream::StopAtNextWord() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopAtWord || m_cut || m_state == STATE_STOPPED) return;  // stopping already
        const bool writing = m_state == STATE_AUDIO || m_state == STATE_BEGUN;
        if (!writing && m_queue.empty() && !m_current.player && !m_starting) return;  // nothing is heard
        m_stopAtWord = true;
        // The text the voice writes now is the last of the stopped speech; with none, what it wrote is.
        m_stopEnd = writing ? kNoOffset : m_written;
    }
    CutBackToTheListener();
}

void CTTSStream::CancelStopAtNextWord() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopAtWord = false;
}

bool CTTSStream::IsStoppingAtNextWord() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stopAtWord;
}

void CTTSStream::PausePlayer(bool pause) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (pause)
            first = ++m_paused == 1;
        else if (m_paused > 0 && --m_paused == 0)
            m_held = false;  // the player's next read goes on from where it was held
    }
    // A writer waiting for the player to drain the queue waits no more.
    SetEvent(m_writerEvent);
    if (first) CutBackToTheListener();
}

void CTTSStream::CutBackToTheListener() {
    CSoundOut* player;
    CPipe* pipe;
    bool modem;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_replacing || m_closing || !m_current.player || !m_started || !m_pipe) return;
        if (m_state == STATE_STOPPED || m_cut) return;
        player = m_current.player;
        pipe = m_pipe;
        modem = m_modem != nullptr;
        ++m_stopping;  // the player is not deleted while this uses it
    }
    // The device stops where its listener is, so that its place holds still while it is looked at. The
    // modem cannot be held: its place is taken as it plays on, and the cut follows at once.
    const bool paused = !modem && player->IsDeviceOpen() && player->Pause(true) == MMSYSERR_NOERROR;
    bool inMs = false;
    uint64_t played = 0;
    const bool known = (paused || modem) && DevicePlayed(player, &inMs, &played);
    bool replace = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (known && m_current.player == player && !m_replacing && !m_closing && m_state != STATE_STOPPED &&
            !m_cut && (m_paused > 0 || m_stopAtWord)) {
            const uint64_t deviceBytes = PlayedBytes(m_format, inMs, played);
            const uint64_t heard = HeardAtLocked(deviceBytes);
            // The next boundary after what was heard: among those read past, else the next one ahead.
            uint64_t next = kNoOffset;
            for (uint64_t b : m_pastBoundaries)
                if (b >= heard) {
                    next = b;
                    break;
                }
            if (next == kNoOffset && !m_boundaries.empty()) next = m_boundaries.front();
            if (m_stopAtWord) next = std::min(next, m_stopEnd);
            if (next != kNoOffset && next >= heard && next < ReadOffsetLocked()) {
                RewindLocked(deviceBytes);
                m_replacing = true;
                replace = true;
            }
        }
        if (!replace) --m_stopping;
    }
    if (!replace) {
        // The boundary is not at the device yet: the player reads up to it and holds there.
        if (paused) player->Pause(false);
        return;
    }
    // The paused device gives back what it holds and closes (the modem drops its buffer and ends the play);
    // its close starts the player that replaces it.
    if (modem) player->Stop();
    else pipe->StopOutput(player);
    std::lock_guard<std::mutex> guard(m_lock);
    --m_stopping;
}

uint64_t CTTSStream::HeardAtLocked(uint64_t deviceBytes) const {
    uint64_t heard = m_heard;
    for (const Fill& f : m_fills) {
        if (deviceBytes < f.device + f.length) {
            if (f.voice != kNoOffset && deviceBytes > f.device) heard = f.voice + (deviceBytes - f.device);
            else if (f.voice != kNoOffset) heard = f.voice;
            return heard;
        }
        if (f.voice != kNoOffset) heard = f.voice + f.length;
    }
    return heard;
}

void CTTSStream::RewindLocked(uint64_t deviceBytes) {
    const uint64_t heard = HeardAtLocked(deviceBytes);
    std::deque<SpeechStreamBlock> back;
    for (const Fill& f : m_fills) {
        if (f.voice == kNoOffset || f.device + f.length <= deviceBytes) continue;
        const DWORD skip = deviceBytes > f.device ? static_cast<DWORD>(deviceBytes - f.device) : 0;
        if (!PushBlock(back, f.data.data() + skip, f.length - skip, f.voice + skip)) break;
    }
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
        m_queued += it->size;
        m_queue.push_front(std::move(*it));
    }
    // The boundaries the device held come back ahead of those not read yet.
    for (auto it = m_pastBoundaries.rbegin(); it != m_pastBoundaries.rend(); ++it)
        if (*it >= heard && (m_boundaries.empty() || *it < m_boundaries.front())) m_boundaries.push_front(*it);
    m_pastBoundaries.clear();
    m_fills.clear();
    m_heard = std::max(m_heard, heard);
    m_lastRead = heard;
    m_held = false;
}

void CTTSStream::KeepFillLocked(const BYTE* data, DWORD length, uint64_t voice) {
    if (length == 0) return;
    Fill fill;
    fill.device = m_deviceBytes;
    fill.voice = voice;
    fill.length = length;
    if (voice != kNoOffset && data) fill.data.assign(data, data + length);
    m_deviceBytes += length;
    m_fills.push_back(std::move(fill));
    if (m_fills.size() > kMostFills) m_fills.pop_front();
}

uint64_t CTTSStream::GetHeardOffset() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heard;
}

bool CTTSStream::IsCuttingBack() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_replacing;
}

bool CTTSStream::IsPaused() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_paused > 0;
}

bool CTTSStream::IsHeld() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

void CTTSStream::OnWordBoundary(uint64_t offset) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_cut || m_state == STATE_STOPPED) return;  // a word of a stopped text
    if (offset < ReadOffsetLocked()) {
        // Read already, but maybe not heard yet: the device may hold it.
        if (offset >= m_heard && (m_pastBoundaries.empty() || offset > m_pastBoundaries.back()))
            m_pastBoundaries.push_back(offset);
        return;
    }
    if (!m_boundaries.empty() && offset <= m_boundaries.back()) return;
    m_boundaries.push_back(offset);
}

void CTTSStream::OnBookmark(uint64_t offset) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (offset > m_heard) {
            // Audio not heard yet: it waits for the listener, unless it is never heard. The voice's events
            // come later than its writes, so that what a stop left out is known by then.
            if (offset < m_unheardBelow || m_cut || m_state == STATE_STOPPED) return;
            if (!m_bookmarks.empty() && offset < m_bookmarks.back()) return;
            m_bookmarks.push_back(offset);
            return;
        }
    }
    PostBookmarks(1);
}

int CTTSStream::DueBookmarksLocked() {
    int due = 0;
    while (!m_bookmarks.empty() && m_bookmarks.front() <= m_heard) {
        m_bookmarks.pop_front();
        ++due;
    }
    return due;
}

void CTTSStream::PostBookmarks(int count) {
    if (count <= 0) return;
    IMyIUnknown* call;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        call = m_call;
        AddRefCall(call);
    }
    for (int i = 0; i < count; ++i) Post(call, 4);
    ReleaseCall(call);
}

uint64_t CTTSStream::GetWrittenOffset() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_written;
}

uint64_t CTTSStream::GetReadOffset() {
    std::lock_guard<std::mutex> guard(m_lock);
    return ReadOffsetLocked();
}

uint64_t CTTSStream::GetLastReadOffset() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastRead;
}

DWORD CTTSStream::TakeLocked(BYTE* out, DWORD want) {
    DWORD copied = 0;
    while (copied < want && !m_queue.empty()) {
        SpeechStreamBlock& oldest = m_queue.front();
        const DWORD n = std::min(want - copied, oldest.Remaining());
        std::memcpy(out + copied, oldest.data.get() + oldest.read, n);
        if (m_keeping) KeepFillLocked(out + copied, n, oldest.start + oldest.read);
        oldest.read += n;
        copied += n;
        m_lastRead = oldest.start + oldest.read;
        if (oldest.Remaining() == 0) m_queue.pop_front();
    }
    m_queued -= std::min(m_queued, copied);
    return copied;
}

void CTTSStream::DropBoundariesLocked(uint64_t offset) {
    while (!m_boundaries.empty() && m_boundaries.front() < offset) {
        // Read past: kept while the device may still hold it unheard.
        if (m_keeping && (m_pastBoundaries.empty() || m_boundaries.front() > m_pastBoundaries.back()))
            m_pastBoundaries.push_back(m_boundaries.front());
        m_boundaries.pop_front();
    }
}

void CTTSStream::StopIfAtWordLocked() {
    const uint64_t at = ReadOffsetLocked();
    DropBoundariesLocked(at);
    const uint64_t next = m_boundaries.empty() ? m_stopEnd : std::min(m_boundaries.front(), m_stopEnd);
    if (m_held || next <= at) CutLocked();
}

void CTTSStream::CutLocked() {
    m_stopAtWord = false;
    m_held = false;
    if (m_stopEnd == kNoOffset) {
        // The voice still writes the stopped text: the rest of it is not queued.
        DropQueueLocked();
        m_cut = true;
        return;
    }
    // What is queued beyond the stopped speech is a text begun after the stop.
    m_unheardBelow = std::max(m_unheardBelow, m_stopEnd);
    while (!m_bookmarks.empty() && m_bookmarks.front() < m_stopEnd) m_bookmarks.pop_front();
    while (!m_queue.empty()) {
        SpeechStreamBlock& oldest = m_queue.front();
        const uint64_t at = oldest.start + oldest.read;
        if (at >= m_stopEnd) break;
        const DWORD n = static_cast<DWORD>(std::min<uint64_t>(oldest.Remaining(), m_stopEnd - at));
        oldest.read += n;
        m_queued -= std::min(m_queued, n);
        if (oldest.Remaining() == 0) m_queue.pop_front();
    }
    DropBoundariesLocked(ReadOffsetLocked());
}

DWORD CTTSStream::FillToWordLocked(CBuffer* block) {
    const uint64_t at = ReadOffsetLocked();
    DropBoundariesLocked(at);
    uint64_t next = m_boundaries.empty() ? kNoOffset : m_boundaries.front();
    if (m_stopAtWord) next = std::min(next, m_stopEnd);
    DWORD want = block->capacity;
    if (!m_held && next != kNoOffset) {
        if (next == at) {
            // Only a pause gets here: a stop has taken effect at its boundary before.
            m_held = true;
            m_boundaries.pop_front();
        } else {
            want = static_cast<DWORD>(std::min<uint64_t>(want, next - at));
        }
    }
    const DWORD taken = m_held ? 0 : TakeLocked(block->data, want);
    block->length = taken;
    // Held, or the voice has not written the rest of its word yet: silence keeps the player going. A
    // text whose synthesis ended (or that was stopped) plays out what is left and ends.
    if (taken == 0 && (m_held || (!m_cut && (m_state == STATE_AUDIO || m_state == STATE_BEGUN)))) {
        block->length = FillSilence(m_format, block);
        if (m_keeping) KeepFillLocked(nullptr, block->length, kNoOffset);
    }
    return taken;
}

void CTTSStream::DataCallback(CSoundFile* stream, void* user, CBuffer* block) {
    static_cast<CTTSStream*>(user)->OnPlayerBuffer(stream, block);
}

IMyIUnknown* CTTSStream::ClosePlayerLocked() {
    IMyIUnknown* call = m_call;
    AddRefCall(call);
    // Deleted once a newer player started (or with the stream): the close message names it.
    m_retired.push_back(std::move(m_current));
    m_current = Player{};
    // A stop at the next word that the player did not reach ends where it stopped playing.
    if (m_stopAtWord) CutLocked();
    m_held = false;  // a pause still under way holds the next text where it reaches a word
    if (m_state == STATE_AUDIO || m_state == STATE_BEGUN) {
        // A text still under way (synthesis fell behind playback, or the text began while the player
        // played out a stopped one) keeps what it has: a new player plays the rest. Its start and end
        // have been posted.
        m_reported = true;
        return call;
    }
    DropQueueLocked();
    m_state = STATE_IDLE;
    return call;
}

void CTTSStream::OnPlayerBuffer(CSoundFile* from, CBuffer* block) {
    if (!block) {
        IMyIUnknown* call = nullptr;
        bool replace = false;
        int bookmarks = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Only the current player's close counts; a player whose start failed is not heard of.
            if (m_closing || !m_current.player || from != static_cast<CSoundFile*>(m_current.player)) return;
            if (!m_started) {
                m_closedEarly = true;
                return;
            }
            if (m_replacing && m_state != STATE_STOPPED) {
                // Replaced at the listener's place: the text goes on with a new player, unannounced. This
                // one is deleted later (its close is still under way on this thread).
                m_retired.push_back(std::move(m_current));
                m_current = Player{};
                m_replacing = false;
                m_starting = true;  // the replacement's start: no writer or text end starts one meanwhile
                ++m_stopping;
                replace = true;
            } else {
                m_replacing = false;
                // Everything it read has been heard.
                m_heard = std::max(m_heard, m_lastRead);
                bookmarks = DueBookmarksLocked();
                call = ClosePlayerLocked();
            }
        }
        if (replace) {
            StartPlayer(false);
            std::lock_guard<std::mutex> guard(m_lock);
            --m_stopping;
            return;
        }
        SetEvent(m_writerEvent);
        PostBookmarks(bookmarks);
        Post(call, 2);
        ReleaseCall(call);
        return;
    }
    // Where the device's listener is (the player's own, before the lock).
    bool inMs = false;
    uint64_t played = 0;
    auto* player = dynamic_cast<CSoundOut*>(from);
    const bool known = player && DevicePlayed(player, &inMs, &played);
    bool wake = false;
    int bookmarks = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        block->length = 0;
        if (m_closing || m_state == STATE_STOPPED || !block->data) return;
        const bool current = player && player == m_current.player;
        if (current && m_replacing) {
            // Being replaced: its device gives back what it holds; nothing more of the text goes to it.
            block->length = FillSilence(m_format, block);
            return;
        }
        m_keeping = current && known;
        if (m_keeping) {
            const uint64_t deviceBytes = PlayedBytes(m_format, inMs, played);
            m_heard = std::max(m_heard, HeardAtLocked(deviceBytes));
            while (!m_fills.empty() && m_fills.front().device + m_fills.front().length <= deviceBytes)
                m_fills.pop_front();
        }
        if (m_stopAtWord) StopIfAtWordLocked();
        if (m_paused > 0 || m_stopAtWord) {
            FillToWordLocked(block);
        } else {
            block->length = TakeLocked(block->data, block->capacity);
        }
        DropBoundariesLocked(ReadOffsetLocked());
        m_keeping = false;
        // A player that tells no position: heard once read.
        if (!(current && known)) m_heard = std::max(m_heard, m_lastRead);
        while (!m_pastBoundaries.empty() && m_pastBoundaries.front() < m_heard) m_pastBoundaries.pop_front();
        bookmarks = DueBookmarksLocked();
        wake = m_queued < static_cast<DWORD>(m_threshold);
    }
    if (wake) SetEvent(m_writerEvent);
    PostBookmarks(bookmarks);
}

DWORD CTTSStream::GetState() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

DWORD CTTSStream::GetQueuedBytes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queued;
}

LONG CTTSStream::GetThreshold() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threshold;
}

bool CTTSStream::HasPlayer() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_current.player != nullptr;
}

CSoundOut* CTTSStream::GetPlayer() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_current.player;
}

// ---------------------------------------------------------------------------------------------------
// The input stream

CSRStream::CSRStream() { m_dataEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }

CSRStream::~CSRStream() {
    std::vector<Recorder> recorders;
    CPipe* pipe;
    IMyIUnknown* call;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closing = true;
        m_state = STATE_CLOSED;
        recorders.swap(m_retired);
        if (m_current.recorder) recorders.push_back(std::move(m_current));
        m_current = Recorder{};
        pipe = m_pipe;
        call = m_call;
        m_call = nullptr;
        DropQueueLocked();
    }
    Destroy(pipe, recorders);
    ReleaseCall(call);
    if (m_dataEvent) CloseHandle(m_dataEvent);
}

void CSRStream::Destroy(CPipe* pipe, std::vector<Recorder>& recorders) {
    for (Recorder& r : recorders) {
        if (pipe) pipe->DestroyInput(r.recorder);
        else delete r.recorder;
        r.recorder = nullptr;
    }
    recorders.clear();
}

void CSRStream::Init(IMyIUnknown* call, HWND, LONG bufferSize, LONG deviceId, const WAVEFORMATEX* format, CPipe* pipe,
                     CVoiceModemEx* modem) {
    AddRefCall(call);
    IMyIUnknown* old;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        old = m_call;
        m_call = call;
        m_bufferSize = bufferSize;
        m_deviceId = deviceId;
        m_format = CopyFormat(format);
        m_pipe = pipe;
        m_modem = modem;
    }
    ReleaseCall(old);
}

void CSRStream::DropQueueLocked() {
    m_queue.clear();
    m_queued = 0;
}

HRESULT CSRStream::Read(void* data, ULONG bytes, ULONG* read) {
    if (bytes > 0 && !data) return E_POINTER;
    DWORD copied = 0;
    BYTE* out = static_cast<BYTE*>(data);
    while (copied < bytes) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_state != STATE_RUN) break;
            if (!m_queue.empty()) {
                const DWORD n = TakeFromQueue(m_queue, out + copied, bytes - copied);
                copied += n;
                m_queued -= std::min(m_queued, n);
                m_readTotal += n;
                // A reader that has something goes back with it rather than wait for more.
                if (copied > 0) break;
                continue;
            }
            ResetEvent(m_dataEvent);  // with the test, so that a block queued meanwhile is never missed
        }
        // Nothing queued while listening: wait (again and again) until a block comes or listening stops.
        WaitForSingleObject(m_dataEvent, kReaderWaitMs);
    }
    if (read) *read = copied;
    return S_OK;
}

HRESULT CSRStream::Write(const void*, ULONG, ULONG*) { return STG_E_INVALIDFUNCTION; }

HRESULT CSRStream::Seek(int64_t move, DWORD origin, uint64_t* position) {
    if (move != 0 || origin != STREAM_SEEK_CUR) return E_INVALIDARG;
    if (position) *position = 0;
    return S_OK;
}

HRESULT CSRStream::GetFormat(GUID* formatId, WAVEFORMATEX** format) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!format || m_format.size() < sizeof(WAVEFORMATEX)) return E_NOTIMPL;
    return FormatCopyOut(m_format, formatId, format);
}

HRESULT CSRStream::SetState(DWORD state, uint64_t) {
    switch (state) {
    case SPAS_CLOSED: {
        std::lock_guard<std::mutex> guard(m_lock);
        DropQueueLocked();
    }
        [[fallthrough]];
    case SPAS_STOP:
    case SPAS_PAUSE: {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_state = STATE_CLOSED;
        }
        StopRecorder();
        break;
    }
    case SPAS_RUN: {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_state = STATE_RUN;
        }
        StartRecorder();
        break;
    }
    default:
        break;
    }
    return S_OK;
}

HRESULT CSRStream::GetStatus(Status* status) {
    if (!status) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    *status = Status{};
    status->freeBufferSpace = kFreeSpace;
    status->nonBlockingIO = m_queued;
    status->state = m_state;
    status->currentSeekPosition = m_readTotal;
    return S_OK;
}

void CSRStream::StartRecorder() {
    IMyIUnknown* call;
    CPipe* pipe;
    CVoiceModemEx* modem;
    LONG device;
    LONG bufferSize;
    std::unique_ptr<BYTE[]> format;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_current.recorder || m_closing) return;
        DropQueueLocked();
        if (!m_call || !m_pipe || m_format.size() < sizeof(WAVEFORMATEX)) return;
        call = m_call;
        AddRefCall(call);
        pipe = m_pipe;
        modem = m_modem;
        device = m_deviceId;
        bufferSize = m_bufferSize;
        format.reset(new BYTE[m_format.size()]);
        std::memcpy(format.get(), m_format.data(), m_format.size());
    }
    WAVEFORMATEX* wfx = reinterpret_cast<WAVEFORMATEX*>(format.get());
    CSoundIn* recorder = modem ? new CSoundInModem(call, modem, pipe, wfx)
                               : new CSoundIn(call, static_cast<UINT>(device), pipe, wfx);
    recorder->SetDataCallback(&CSRStream::DataCallback, this);
    if (bufferSize >= 1) recorder->SetBufferSize(bufferSize);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_current.recorder = recorder;
        m_current.format = std::move(format);
    }
    const bool started = recorder->Open(SOUND_MODE_WAVEIN_BUFFER, "ACCESS:WAVEINBUFFER") == 0 && recorder->Start();
    if (started && !modem) pipe->AddInput(recorder);
    std::vector<Recorder> retired;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!started) {
            if (m_current.recorder == recorder) retired.push_back(std::move(m_current));
            m_current = Recorder{};
        } else if (m_stopping == 0) {
            // Recorders stopped earlier are named by no message still to come.
            retired.swap(m_retired);
        }
    }
    Destroy(pipe, retired);
    ReleaseCall(call);
}

void CSRStream::StopRecorder() {
    CSoundIn* recorder;
    CPipe* pipe;
    bool modem;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        recorder = m_current.recorder;
        if (!recorder) return;
        // Deleted once a newer recorder started (or with the stream): its close message names it.
        m_retired.push_back(std::move(m_current));
        m_current = Recorder{};
        pipe = m_pipe;
        modem = m_modem != nullptr || !pipe;
        ++m_stopping;
    }
    if (modem) recorder->Stop();
    else pipe->StopInput(recorder);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_stopping;
    }
    SetEvent(m_dataEvent);  // a waiting Read wakes up
}

void CSRStream::DataCallback(CSoundFile* stream, void* user, CBuffer* block) {
    static_cast<CSRStream*>(user)->OnRecorderBuffer(stream, block);
}

LONG CSRStream::OnRecorderBuffer(CSoundFile* from, CBuffer* block) {
    if (!block) {
        IMyIUnknown* call;
        CPipe* pipe;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_closing) return 0;
            (void)from;
            call = m_call;
            AddRefCall(call);
            pipe = m_pipe;
        }
        SetEvent(m_dataEvent);
        if (pipe && call)
            pipe->Notify(WM_VESMOR_SR_STREAM_END, reinterpret_cast<WPARAM>(call), 0, FALSE);
        ReleaseCall(call);
        return 0;
    }
    const DWORD length = std::min(block->length, block->capacity);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closing || m_state != STATE_RUN || m_queued > kBacklogBytes || !block->data || length == 0) return 1;
        if (!PushBlock(m_queue, block->data, length)) return 1;
        m_queued += length;
    }
    SetEvent(m_dataEvent);
    return 0;
}

DWORD CSRStream::GetState() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

DWORD CSRStream::GetQueuedBytes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queued;
}

bool CSRStream::HasRecorder() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_current.recorder != nullptr;
}
