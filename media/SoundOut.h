// Players: a stream (CSoundFile) played into a wave output device.
//
// CBaseSoundOut is the abstract player (the playing state, the pause flag, the end-of-data logic);
// CSoundOut is the wave-device player. It opens its device with the CPipe thread as callback target,
// keeps up to 16 buffers at the device (a file: those that hold about a second of its audio, so that
// only a window of the file is in memory however long it is), refills each buffer as the device
// returns it and closes the device when the data runs out or when it is stopped.
//
// Threads: Start runs on the caller's thread; everything after it (refills, the end of data, Stop from
// message 1035, the close) runs on the CPipe thread. Start registers the player with its CPipe before
// the device opens, and primes the buffers with the device paused, so that nothing comes back before
// the player is fully started. A player is deleted through CPipe::DestroyOutput.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/ACMBuffer.h"
#include "media/SoundFile.h"
#include "platform/audio/wave.h"
#include "platform/win32/win32_pool.h"

class CPipe;

// The player state.
enum : DWORD {
    PLAYER_STATE_IDLE = 0,      // constructed, or the device closed
    PLAYER_STATE_STARTED = 1,   // Start primed the buffers
    PLAYER_STATE_PLAYING = 2,   // the first buffer came back (1039)
    PLAYER_STATE_STOPPING = 3,  // Stop
};

class CBaseSoundOut : public CSoundFile {
public:
    // The CPipe becomes the stream's notifier; the format buffer belongs to the caller.
    CBaseSoundOut(IMyIUnknown* owner, CPipe* pipe, WAVEFORMATEX* format);
    ~CBaseSoundOut() override = default;

    virtual void Stop() = 0;
    // TRUE when the device is open.
    virtual BOOL Start() = 0;
    virtual void SetState(DWORD state) { m_playState = state; }
    // -1 without an open device, else the device's result (0 when there is nothing to do).
    virtual LONG Pause(bool pause) = 0;
    // Fills one block from the stream; sends 1055 when the source runs dry while playing.
    virtual LONG FillBuffer(CBuffer* block);

    DWORD GetPlayState() const { return m_playState.load(); }
    bool IsPaused() const { return m_paused.load() != 0; }
    bool IsEndOfData() const { return m_endOfData; }
    // Set before Start, an empty refill neither asks the owner for more data nor ends the playback by
    // itself (a source that produces its data as it goes).
    void SetEndOfData(bool on) { m_endOfData = on; }
    DWORD GetAcmReadSize() const { return m_acmReadSize; }
    bool IsConverting() const { return m_acm != nullptr; }

    // Code 0: the text itself; otherwise "wave/out error in %s, errorcode=%d ('%s')" with the
    // device's text for the code. Reported with code 0 through the stream.
    void ReportWaveOutError(MMRESULT code, const char* operation);

protected:
    // The real-time conversion from the stream's format to a format the device takes, prepared for
    // blocks of the buffer size (raised to the source bytes read per block when that is larger).
    bool OpenConversion(const WAVEFORMATEX* streamFormat, const WAVEFORMATEX* deviceFormat);
    // Fills the block with the conversion of at most the ACM read size of the stream's bytes.
    void ReadConverted(CBuffer* block);
    // Appends the conversion's output to the block's first `filled` bytes, up to its capacity; what
    // does not fit stays with the conversion. The bytes now in the block.
    DWORD TakeConverted(CBuffer* block, DWORD filled);

    bool m_endOfData = false;  // the source is exhausted
    std::atomic<DWORD> m_playState{PLAYER_STATE_IDLE};
    std::atomic<BYTE> m_paused{0};
    DWORD m_acmReadSize = 0;  // source bytes read per buffer when converting
    std::unique_ptr<CACMBuffer> m_acm;
};

class CSoundOut : public CBaseSoundOut {
public:
    static constexpr DWORD kBufferCount = 16;
    // A file's audio at the device at once: about this much, in whole buffers, and at least two.
    static constexpr ULONGLONG kReadAheadMs = 1000;
    static constexpr DWORD kMinReadAhead = 2;
    static constexpr DWORD kSuggestionBytes = 50;
    static constexpr DWORD kFullVolume = 0x0000FFFF;  // left (or mono) channel at full, right 0

    // deviceId: a wave/out device number or WAVE_MAPPER. The CPipe's thread id is copied now.
    CSoundOut(IMyIUnknown* owner, UINT deviceId, CPipe* pipe, WAVEFORMATEX* format);
    // Leaves the CPipe's list; a player still playing is stopped and its device closed.
    ~CSoundOut() override;

    BOOL Start() override;
    void Stop() override;
    LONG Pause(bool pause) override;
    void SetState(DWORD state) override { CBaseSoundOut::SetState(state); }

    // On for every play mode but 32 (the recorder writes the blocks of a redirect player).
    void SetAutoRefill(bool on) { m_autoRefill = on ? 1 : 0; }
    bool GetAutoRefill() const { return m_autoRefill != 0; }

    // Prepares and writes one buffer. Takes the data of an owning block (allocating form): the player
    // frees it once played; the block is left empty. FALSE for a block that owns nothing, or after
    // reporting a device error.
    BOOL WriteBlock(CBuffer* block);
    // The CPipe thread's handling of MM_WOM_DONE for one of this player's headers.
    void OnBlockDone(WAVEHDR* header);
    // The device closed: state 0 and the data callback, if set, with a null block.
    void OnClosed();
    // True when header is one of the buffers this player has at its device.
    bool OwnsHeader(const WAVEHDR* header);

    HWAVEOUT GetDeviceHandle() const { return m_device.load(); }
    bool IsDeviceOpen() const { return m_open.load(); }
    // How much of what the player gave its device the listener has heard, as waveOutGetPosition tells it
    // (the type asked for: bytes, or milliseconds while converting); an error while no device is open.
    virtual MMRESULT GetPosition(MMTIME* position);
    // Waits at most ms for `closed` to hold; it is looked at again whenever any player's device closes.
    // True when it held. `closed` must not block.
    static bool WaitForClose(const std::function<bool()>& closed, DWORD ms);
    UINT GetDeviceId() const { return m_deviceId; }
    DWORD GetThreadId() const { return m_threadId; }
    DWORD GetOutstanding() const { return m_outstanding.load(); }
    DWORD GetBufferCount() const { return m_bufferCount; }
    // Buffers kept at the device (at most kBufferCount); before Start.
    void SetBufferCount(DWORD count) { m_bufferCount = count >= 1 && count <= kBufferCount ? count : kBufferCount; }
    // The buffers Start primes for buffers of that many bytes: a file's read-ahead window, else every one.
    DWORD PrimedBufferCount(DWORD bufferBytes) const;

private:
    struct OutBuffer {
        WAVEHDR* header;
        DWORD capacity;  // bytes of the data block
    };

    DWORD OpenFlags(const WAVEFORMATEX* format) const;
    MMRESULT OpenDevice(const WAVEFORMATEX* format, DWORD flags);
    // A format the device takes for a stream format it refuses; false when there is none.
    bool FindDeviceFormat(const WAVEFORMATEX* format, DWORD flags, std::vector<BYTE>* deviceFormat);
    // header: a header of this player that came back, written again (null: a new one).
    BOOL WriteData(BYTE* data, DWORD length, DWORD capacity, WAVEHDR* header = nullptr);
    // Closes the device; a failure is reported with failureText when one is given.
    bool CloseDevice(const char* failureText);
    // Takes the header off the list of buffers at the device; false when it is not there.
    bool UntrackHeader(WAVEHDR* header, DWORD* capacity);
    // Frees every buffer still listed (only once the device holds none of them).
    void FreeAllBuffers();
    // The primed buffers of a run, headers and data, as two pieces of the player's (null when the
    // last run's buffers are not all back): count buffers of bytes each.
    BYTE* TakeBlockStore(DWORD count, DWORD bytes);
    // Frees a buffer's data and header, unless they are the block store's.
    void ReleaseBlock(BYTE* data, WAVEHDR* header);

    std::atomic<DWORD> m_outstanding{0};  // buffers at the device
    DWORD m_threadId = 0;                 // the callback target
    std::atomic<HWAVEOUT> m_device{nullptr};
    std::atomic<bool> m_open{false};
    UINT m_deviceId = WAVE_MAPPER;
    BYTE m_autoRefill = 1;
    DWORD m_bufferCount = kBufferCount;
    std::mutex m_bufferLock;  // guards m_buffers; held only while the list is read or changed
    using OutBuffers = std::vector<OutBuffer, vmem::PoolAllocator<OutBuffer>>;
    OutBuffers m_buffers;
    // The block store: kept from a run's Start until the player is deleted, so that the end of a play
    // frees nothing block by block (at thousands of calls ending together, the frees and the heap's
    // consolidations they set off held the CPipe thread up).
    std::unique_ptr<WAVEHDR[]> m_storeHeaders;
    std::unique_ptr<BYTE[]> m_storeData;
    size_t m_storeBytes = 0;  // of m_storeData
    DWORD m_storeCount = 0;   // of m_storeHeaders
};
