#include "media/SoundOut.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "control/StringTable.h"
#include "media/Pipe.h"
#include "media/WaveFormat.h"
#include "platform/audio/msacm.h"
#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_thread.h"

namespace {

constexpr UINT kTextFormatNotSupported = 165;
constexpr UINT kTextWaveOutError = 159;
constexpr UINT kDeviceErrorTextChars = 200;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The abstract player.

CBaseSoundOut::CBaseSoundOut(IMyIUnknown* owner, CPipe* pipe, WAVEFORMATEX* format) : CSoundFile(owner) {
    SetNotifier(pipe);
    SetWaveFormat(format);
}

LONG CBaseSoundOut::FillBuffer(CBuffer* block) {
    if (!block) return 0;
    block->length = 0;
    if (m_acm) {
        ReadConverted(block);
    } else {
        Read(block);
    }
    if (m_playState == PLAYER_STATE_PLAYING && !m_endOfData && block->length == 0) {
        NotifyOwner(WM_VESMOR_PLAY_EXHAUSTED, 0, TRUE);
        if (GetPosition() == 0) {
            // A new source was opened on this player, or the source never advances a position.
            block->length = 0;
            if (m_acm)
                ReadConverted(block);
            else
                Read(block);
        } else {
            m_endOfData = true;
            // The conversion ends with the source: what it still holds (the last partial block, the
            // resampler's tail) is the end of the playback.
            if (m_acm && block->data) {
                m_acm->Flush();
                block->length = TakeConverted(block, 0);
            }
        }
    }
    return static_cast<LONG>(block->length);
}

void CBaseSoundOut::ReportWaveOutError(MMRESULT code, const char* operation) {
    if (code == MMSYSERR_NOERROR) {
        ReportError(operation, 0);
        return;
    }
    char deviceText[kDeviceErrorTextChars + 1] = {};
    waveOutGetErrorTextA(code, deviceText, sizeof(deviceText));
    char message[512];
    std::snprintf(message, sizeof(message), MessageText(kTextWaveOutError), operation ? operation : "",
                  static_cast<int>(code), deviceText);
    ReportError(message, 0);
}

namespace {

// Device closes, for the waits that end with one: each wait registers an event of its own, which every
// close sets.
struct CloseSignal {
    std::mutex mutex;
    std::vector<HANDLE> waiters;
};

CloseSignal& Closes() {
    static CloseSignal* signal = new CloseSignal();  // never destroyed: players close during exit
    return *signal;
}

void SignalClose() {
    CloseSignal& c = Closes();
    std::vector<HANDLE> waiters;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        waiters = c.waiters;
    }
    for (HANDLE event : waiters) SetEvent(event);  // a wait that ended meanwhile closed its handle: no harm
}

}  // namespace

DWORD CBaseSoundOut::TakeConverted(CBuffer* block, DWORD filled) {
    BYTE* out = nullptr;
    DWORD bytes = 0;
    while (filled < block->capacity && m_acm->GetOutput(&out, &bytes, block->capacity - filled) == 0 && bytes > 0) {
        std::memcpy(block->data + filled, out, bytes);
        filled += bytes;
    }
    return filled;
}

void CBaseSoundOut::ReadConverted(CBuffer* block) {
    // The source bytes of one block, converted into the block (a block the conversion yields nothing
    // for stays empty: unconverted bytes would only be noise on the device). Output that did not fit
    // the last block comes first.
    if (!block->data) return;
    DWORD filled = TakeConverted(block, 0);
    if (filled < block->capacity) {
        CBuffer source(m_acmReadSize, true);
        if (source.data) {
            source.length = 0;
            Read(&source, m_acmReadSize);
            if (source.length > 0 && m_acm->Convert(source.data, source.length) == MMSYSERR_NOERROR)
                filled = TakeConverted(block, filled);
        }
    }
    block->length = filled;
}

bool CBaseSoundOut::OpenConversion(const WAVEFORMATEX* streamFormat, const WAVEFORMATEX* deviceFormat) {
    m_acm.reset(new (std::nothrow) CACMBuffer());
    if (!m_acm) return false;
    m_acm->SetSource(streamFormat);
    const DWORD size = static_cast<DWORD>(std::max<LONG>(GetBufferSize(), 1));
    const LONG read = m_acm->Open(deviceFormat) == MMSYSERR_NOERROR ? m_acm->Prepare(0, size) : -1;
    if (read <= 0) {
        m_acm.reset();
        return false;
    }
    m_acmReadSize = static_cast<DWORD>(read);
    if (read > GetBufferSize()) SetBufferSize(read);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Construction.

CSoundOut::CSoundOut(IMyIUnknown* owner, UINT deviceId, CPipe* pipe, WAVEFORMATEX* format)
    : CBaseSoundOut(owner, pipe, format), m_threadId(pipe ? pipe->GetThreadId() : 0), m_deviceId(deviceId) {}

CSoundOut::~CSoundOut() {
    // Off the list first: messages still queued for this device find no player.
    if (CPipe* pipe = GetNotifier()) pipe->RemoveOutput(this);
    if (m_playState != PLAYER_STATE_IDLE) Stop();
    if (m_open) {
        // Every buffer comes back before the reset returns; then none is at the device any more.
        HWAVEOUT device = m_device.load();
        if (waveOutReset(device) == MMSYSERR_NOERROR) FreeAllBuffers();
        if (waveOutClose(device) == MMSYSERR_NOERROR) {
            m_open = false;
            SignalClose();
        }
    } else {
        FreeAllBuffers();
    }
    if (!m_buffers.empty()) {
        // Buffers the device did not give back stay allocated, the store's with them.
        (void)m_storeHeaders.release();
        (void)m_storeData.release();
    }
}

// ---------------------------------------------------------------------------------------------
// Buffers.

bool CSoundOut::OwnsHeader(const WAVEHDR* header) {
    std::lock_guard<std::mutex> guard(m_bufferLock);
    for (const OutBuffer& b : m_buffers)
        if (b.header == header) return true;
    return false;
}

bool CSoundOut::UntrackHeader(WAVEHDR* header, DWORD* capacity) {
    std::lock_guard<std::mutex> guard(m_bufferLock);
    for (auto it = m_buffers.begin(); it != m_buffers.end(); ++it) {
        if (it->header != header) continue;
        if (capacity) *capacity = it->capacity;
        m_buffers.erase(it);
        return true;
    }
    return false;
}

void CSoundOut::FreeAllBuffers() {
    OutBuffers buffers;
    {
        std::lock_guard<std::mutex> guard(m_bufferLock);
        buffers.swap(m_buffers);
    }
    HWAVEOUT device = m_device.load();
    for (OutBuffer& b : buffers) {
        if (m_open) waveOutUnprepareHeader(device, b.header, sizeof(WAVEHDR));
        ReleaseBlock(reinterpret_cast<BYTE*>(b.header->lpData), b.header);
    }
    m_outstanding = 0;
}

BYTE* CSoundOut::TakeBlockStore(DWORD count, DWORD bytes) {
    {
        std::lock_guard<std::mutex> guard(m_bufferLock);
        if (!m_buffers.empty()) return nullptr;
    }
    const size_t total = static_cast<size_t>(count) * bytes;
    if (count == 0 || bytes == 0) return nullptr;
    if (count > m_storeCount) {
        m_storeHeaders.reset(new (std::nothrow) WAVEHDR[count]());
        m_storeCount = m_storeHeaders ? count : 0;
    }
    if (total > m_storeBytes) {
        m_storeData.reset(new (std::nothrow) BYTE[total]);
        m_storeBytes = m_storeData ? total : 0;
    }
    return m_storeHeaders && m_storeData ? m_storeData.get() : nullptr;
}

void CSoundOut::ReleaseBlock(BYTE* data, WAVEHDR* header) {
    auto within = [](const void* p, const void* first, size_t bytes) {
        const auto at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(first);
        return first && at >= begin && at < begin + bytes;
    };
    if (!within(data, m_storeData.get(), m_storeBytes)) delete[] data;
    if (!within(header, m_storeHeaders.get(), m_storeCount * sizeof(WAVEHDR))) delete header;
}

BOOL CSoundOut::WriteBlock(CBuffer* block) {
    if (!block || !block->data || !block->owns) return FALSE;
    BYTE* data = block->data;
    const DWORD capacity = block->capacity;
    const DWORD length = std::min(block->length, block->capacity);
    block->data = nullptr;
    block->length = 0;
    block->capacity = 0;
    block->owns = false;
    return WriteData(data, length, capacity);
}

BOOL CSoundOut::WriteData(BYTE* data, DWORD length, DWORD capacity, WAVEHDR* header) {
    if (header) {
        *header = WAVEHDR{};
    } else {
        header = new (std::nothrow) WAVEHDR();
    }
    if (!header) {
        ReleaseBlock(data, nullptr);
        return FALSE;
    }
    header->lpData = reinterpret_cast<LPSTR>(data);
    header->dwBufferLength = length;
    header->dwUser = reinterpret_cast<DWORD_PTR>(this);
    header->dwFlags = 0;
    HWAVEOUT device = m_device.load();
    MMRESULT r = waveOutPrepareHeader(device, header, sizeof(WAVEHDR));
    if (r != MMSYSERR_NOERROR) {
        ReleaseBlock(data, header);
        ReportWaveOutError(r, "waveOutPrepareHeader() No.1");
        return FALSE;
    }
    {
        // Listed before the write: the device may hand it back at once.
        std::lock_guard<std::mutex> guard(m_bufferLock);
        m_buffers.push_back(OutBuffer{header, capacity});
    }
    ++m_outstanding;
    r = waveOutWrite(device, header, sizeof(WAVEHDR));
    if (r != MMSYSERR_NOERROR) {
        UntrackHeader(header, nullptr);
        --m_outstanding;
        waveOutUnprepareHeader(device, header, sizeof(WAVEHDR));
        ReleaseBlock(data, header);
        ReportWaveOutError(r, "waveOutWrite()");
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The device.

DWORD CSoundOut::OpenFlags(const WAVEFORMATEX* format) const {
    DWORD flags = CALLBACK_THREAD;
    if (format->wFormatTag != WAVE_FORMAT_PCM && m_deviceId != WAVE_MAPPER) flags |= WAVE_MAPPED;
    return flags;
}

MMRESULT CSoundOut::OpenDevice(const WAVEFORMATEX* format, DWORD flags) {
    HWAVEOUT device = nullptr;
    MMRESULT r = waveOutOpen(&device, m_deviceId, format, m_threadId, 0, flags);
    if (r == MMSYSERR_NOERROR) {
        m_device = device;
        m_open = true;
    }
    return r;
}

bool CSoundOut::WaitForClose(const std::function<bool()>& closed, DWORD ms) {
    if (closed()) return true;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event) return closed();
    CloseSignal& c = Closes();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.waiters.push_back(event);
    }
    // Sent messages are handled while waiting (the player's thread may be sending to this one).
    const ULONGLONG deadline = GetTickCount64() + ms;
    bool done = closed();
    while (!done) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        MsgWaitForMultipleObjects(1, &event, FALSE, static_cast<DWORD>(deadline - now), 0);
        done = closed();
    }
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.waiters.erase(std::remove(c.waiters.begin(), c.waiters.end(), event), c.waiters.end());
    }
    CloseHandle(event);
    return done;
}

bool CSoundOut::CloseDevice(const char* failureText) {
    if (!m_open) return true;
    // Once the device is closed its close notification may delete this player on the CPipe thread:
    // nothing of the player is touched after a successful close.
    HWAVEOUT device = m_device.load();
    m_open = false;
    MMRESULT r = waveOutClose(device);
    if (r == MMSYSERR_NOERROR) {
        SignalClose();
        return true;
    }
    m_open = true;
    if (failureText) ReportWaveOutError(r, failureText);
    return false;
}

bool CSoundOut::FindDeviceFormat(const WAVEFORMATEX* format, DWORD flags, std::vector<BYTE>* deviceFormat) {
    if (format->wFormatTag == WAVE_FORMAT_PCM) {
        const WAVEFORMAT_PREFERENCE* row = nullptr;
        if (QueryWaveOutFormat(m_deviceId, format, &row) <= 0 || !row) return false;
        const WAVEFORMATEX* record = GetStandardFormat(row->index);
        if (!record) return false;
        const BYTE* bytes = reinterpret_cast<const BYTE*>(record);
        deviceFormat->assign(bytes, bytes + sizeof(WAVEFORMATEX) + record->cbSize);
        return true;
    }
    std::vector<BYTE> suggestion(kSuggestionBytes, 0);
    WAVEFORMATEX* suggested = reinterpret_cast<WAVEFORMATEX*>(suggestion.data());
    if (acmFormatSuggest(nullptr, const_cast<WAVEFORMATEX*>(format), suggested, kSuggestionBytes, 0) !=
        MMSYSERR_NOERROR)
        return false;
    if (waveOutOpen(nullptr, m_deviceId, suggested, m_threadId, 0, flags | WAVE_FORMAT_QUERY) != MMSYSERR_NOERROR)
        return false;
    const size_t size = std::min<size_t>(kSuggestionBytes, sizeof(WAVEFORMATEX) + suggested->cbSize);
    deviceFormat->assign(suggestion.begin(), suggestion.begin() + size);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Start, stop, pause.

// A file is read ahead by a window of kReadAheadMs of its audio (at least kMinReadAhead buffers), not
// by every buffer: each buffer that comes back is refilled, so the window moves along the file and the
// player's memory does not grow with the file's length. Other sources prime every buffer.
DWORD CSoundOut::PrimedBufferCount(DWORD bufferBytes) const {
    if (GetMode() != SOUND_MODE_FILE || GetDataCallback() || bufferBytes == 0) return m_bufferCount;
    const WAVEFORMATEX* format = GetWaveFormat();
    const ULONGLONG rate = format && format->nAvgBytesPerSec ? format->nAvgBytesPerSec : 0;
    if (rate == 0) return m_bufferCount;
    const ULONGLONG window = (rate * kReadAheadMs / 1000 + bufferBytes - 1) / bufferBytes;
    return static_cast<DWORD>(std::clamp<ULONGLONG>(window, std::min<DWORD>(kMinReadAhead, m_bufferCount), m_bufferCount));
}

BOOL CSoundOut::Start() {
    if (m_playState != PLAYER_STATE_IDLE || m_open) return FALSE;
    WAVEFORMATEX* format = GetWaveFormat();
    if (!format) return FALSE;
    // Registered before the device can report anything.
    if (CPipe* pipe = GetNotifier()) pipe->AddOutput(this);

    const DWORD flags = OpenFlags(format);
    MMRESULT r = OpenDevice(format, flags);
    if (r == WAVERR_BADFORMAT) {
        char text[256];
        std::snprintf(text, sizeof(text), MessageText(kTextFormatNotSupported), static_cast<int>(format->wFormatTag),
                      static_cast<int>(format->nSamplesPerSec), static_cast<int>(format->wBitsPerSample),
                      static_cast<int>(format->nChannels));
        ReportError(text, 0);
        ReportError("Will use the ACM to do the realtime conversion.", 0);
        std::vector<BYTE> deviceFormat;
        if (!FindDeviceFormat(format, flags, &deviceFormat)) {
            ReportError("Unable to convert the wave format.", 0);
            return FALSE;
        }
        const WAVEFORMATEX* device = reinterpret_cast<const WAVEFORMATEX*>(deviceFormat.data());
        if (!OpenConversion(format, device)) {
            ReportError("Unable to establish the ACM conversion.", 0);
            return FALSE;
        }
        r = OpenDevice(device, flags);
    }
    if (r != MMSYSERR_NOERROR) {
        ReportWaveOutError(r, "waveOutOpen()");
        CloseDevice(nullptr);
        return FALSE;
    }
    if (!m_autoRefill) return TRUE;  // a redirect player: the recorder writes the blocks

    HWAVEOUT device = m_device.load();
    if (m_deviceId != WAVE_MAPPER) waveOutSetVolume(device, kFullVolume);
    // Nothing plays (and nothing comes back to the CPipe thread) until every buffer is primed.
    const bool held = waveOutPause(device) == MMSYSERR_NOERROR;
    const DWORD size = static_cast<DWORD>(std::max<LONG>(GetBufferSize(), 1));
    const DWORD primed = PrimedBufferCount(size);
    BYTE* store = TakeBlockStore(primed, size);
    bool written = true;
    for (DWORD i = 0; i < primed && written; ++i) {
        if (store) {
            // The store's i-th buffer (refilled in place as it comes back).
            CBuffer block(store + static_cast<size_t>(i) * size, size);
            FillBuffer(&block);
            if (block.length == 0) continue;
            written = WriteData(block.data, std::min(block.length, size), size, &m_storeHeaders[i]) != FALSE;
            continue;
        }
        CBuffer block(size, true);
        if (!block.data) continue;
        FillBuffer(&block);
        if (block.length == 0) continue;  // freed with the block
        written = WriteBlock(&block) != FALSE;
    }
    if (!written) {
        // A device that took no buffer closes now; with buffers out, whoever destroys the player stops it.
        if (m_outstanding == 0) {
            m_playState = PLAYER_STATE_STOPPING;
            CloseDevice(nullptr);
        }
        return FALSE;
    }
    if (m_outstanding == 0) {
        // Nothing to play: the device closes at once and the close is reported as for any end.
        m_playState = PLAYER_STATE_STOPPING;
        CloseDevice("waveOutClose() #2");
        return TRUE;
    }
    m_playState = PLAYER_STATE_STARTED;
    if (held) waveOutRestart(device);
    return TRUE;
}

void CSoundOut::Stop() {
    OutputDebugStringA("\nCSoundOut Stop()");
    if (!m_open) return;
    if (m_playState == PLAYER_STATE_IDLE && m_autoRefill) return;
    m_playState = PLAYER_STATE_STOPPING;
    HWAVEOUT device = m_device.load();
    MMRESULT r = waveOutReset(device);
    if (r != MMSYSERR_NOERROR) {
        ReportWaveOutError(r, "waveOutReset()");
        CloseDevice(nullptr);
        return;
    }
    if (!m_autoRefill) {
        // Every buffer is back: they are freed here, and the queued returns find nothing of this player.
        FreeAllBuffers();
        CloseDevice("waveOutClose() #2");
    }
}

MMRESULT CSoundOut::GetPosition(MMTIME* position) {
    HWAVEOUT device = m_device.load();
    if (!position || !device || !m_open) return MMSYSERR_INVALHANDLE;
    return waveOutGetPosition(device, position, sizeof(*position));
}

LONG CSoundOut::Pause(bool pause) {
    if (!m_open) return -1;
    HWAVEOUT device = m_device.load();
    if (m_paused) {
        if (pause) return 0;
        MMRESULT r = waveOutRestart(device);
        if (r == MMSYSERR_NOERROR) m_paused = 0;
        return static_cast<LONG>(r);
    }
    if (!pause) return 0;
    MMRESULT r = waveOutPause(device);
    if (r == MMSYSERR_NOERROR) m_paused = 1;
    return static_cast<LONG>(r);
}

// ---------------------------------------------------------------------------------------------
// The CPipe thread.

void CSoundOut::OnBlockDone(WAVEHDR* header) {
    HWAVEOUT device = m_device.load();
    MMRESULT r = waveOutUnprepareHeader(device, header, sizeof(WAVEHDR));
    if (r != MMSYSERR_NOERROR) {
        ReportWaveOutError(r, "waveOutUnprepareHeader()");
        return;
    }
    DWORD capacity = 0;
    if (!UntrackHeader(header, &capacity)) return;
    --m_outstanding;
    BYTE* data = reinterpret_cast<BYTE*>(header->lpData);
    if (m_autoRefill) {
        if (m_playState == PLAYER_STATE_PLAYING && data && capacity > 0) {
            CBuffer block(data, capacity);
            FillBuffer(&block);
            if (block.length > 0) {
                // The header that came back carries the refill (it is no longer at the device).
                if (WriteData(data, std::min(block.length, capacity), capacity, header)) return;
                if (m_outstanding == 0) {
                    Stop();
                    CloseDevice(nullptr);
                }
                return;
            }
        }
        ReleaseBlock(data, header);
        if (m_outstanding == 0) {
            Stop();
            CloseDevice("waveOutClose() #2");
        }
        return;
    }
    ReleaseBlock(data, header);
}

void CSoundOut::OnClosed() {
    m_playState = PLAYER_STATE_IDLE;
    if (m_dataCallback) m_dataCallback(this, m_callbackUser, nullptr);
}
