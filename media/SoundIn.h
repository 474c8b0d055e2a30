// Recorders: a wave input device recorded into a stream's sinks (the data callback, message 1045 to
// the host, the software detectors and the wave file).
//
// CSoundFileEx is the stream with spans to be overwritten with silence after they were written (the
// digits that "RecordRemoveDTMFs" cuts out of a PCM file recording: the DTMF decoder's span of each
// key, widened by one analysis block at each side). CBaseSoundIn is the abstract recorder (started
// flag, start tick, time limit, forced conversion, the conversion itself, the monitor output that also
// plays every recorded block). CSoundIn is the wave-device recorder: 16 buffers at its device, whose
// callbacks go to the CPipe thread.
//
// Start runs on the caller's thread and registers the recorder with its CPipe before its buffers go to
// the device. Everything after it (OnBlockDone for each buffer, Stop from message 1034, the time limit
// or a short file write) runs on the recorder's lane of the CPipe's work pool, one task at a time and
// in the order the CPipe thread handed them in (on the CPipe thread itself for a recorder with a data
// callback); a block for the monitor output is written on the CPipe thread. Stop keeps what the
// device had recorded into the buffer being filled (unless the time limit stops it), ends the
// conversion (its last partial block is recorded too), closes the file (its RIFF sizes written) and
// then posts MM_WIM_CLOSE, after which the CPipe thread notifies 1037; the recorder does nothing more
// until it is destroyed through CPipe::DestroyInput.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "media/ACMBuffer.h"
#include "media/Pipe.h"
#include "media/SoundFile.h"
#include "platform/audio/wave.h"

class CSoundOut;

class CSoundFileEx : public CSoundFile {
public:
    explicit CSoundFileEx(IMyIUnknown* owner) : CSoundFile(owner) {}

    // Gap mode is on for a PCM file recording (mode bit 64).
    LONG Open(LONG mode, const char* name) override;
    // After a complete write in gap mode, the queued gaps are silenced (newest first).
    LONG Write(const BYTE* data, DWORD length) override;
    // A span to silence: it ends endInBlock bytes after the start of the next block written (negative
    // when it ended before) and is length bytes long.
    virtual void AddSilenceGap(DWORD endInBlock, DWORD length);
    // True when the removal is on and gap mode is active.
    bool EnableDTMFRemoval(bool on) {
        m_removeDTMF = on ? 1 : 0;
        return on && m_gapMode;
    }
    // The decoder's key: queues its span as a gap when the removal is active, then reports it.
    void OnDTMFKey(char key, INT totalSamples) override;

    size_t GetGapCount() const { return m_gaps.size(); }
    ULONGLONG GetBytesWritten() const { return m_written; }
    // The file system's error (errno) of the last write that the file took short; 0 when it gave none.
    int GetWriteError() const { return m_writeError; }

protected:
    DWORD m_removeDTMF = 0;
    DWORD m_gapMode = 0;
    struct Gap {
        DWORD endInBlock;
        DWORD length;
    };
    std::vector<Gap> m_gaps;  // newest at the back
    ULONGLONG m_written = 0;  // bytes written to the file
    int m_writeError = 0;
};

class CBaseSoundIn : public CSoundFileEx {
public:
    CBaseSoundIn(IMyIUnknown* owner, CPipe* pipe, WAVEFORMATEX* format) : CSoundFileEx(owner) {
        SetNotifier(pipe);
        SetWaveFormat(format);
    }

    virtual BOOL Start() = 0;
    virtual void Stop() = 0;
    // One recorded block in the device's format.
    virtual void OnData(BYTE* data, DWORD bytes) = 0;

    // Code 0: the text itself; otherwise "wave/in error in %s, errorcode=%d ('%s')".
    void ReportWaveInError(MMRESULT code, const char* operation);
    // A file write taken short stops the recording: why, with the file system's error text.
    void ReportWriteFailure();

    // The record time limit, at each recorded block of `bytes` bytes (on the CPipe thread): true when
    // the block reaches the limit and is not part of the recording. The first block sets the start
    // tick and never reaches it; a later one reaches it when the audio the device recorded after the
    // first block, this one included, is longer than the limit. The device's audio is counted, not
    // the thread's clock, so that a wave thread that handles blocks late neither lengthens nor
    // shortens a recording; a format that gives no byte rate is timed by the clock.
    bool ReachesTimeLimit(DWORD bytes);
    // The stop at the time limit: what the device still holds (the block that reached the limit,
    // the buffer being filled) is not recorded.
    void StopAtTimeLimit() {
        m_keepPending = false;
        Stop();
    }
    // GetTickCount of the first recorded block; 0 = none yet.
    DWORD GetStartTick() const { return m_startTick; }
    void SetStartTick(DWORD tick) { m_startTick = tick; }
    // Seconds; 0 = no limit.
    DWORD GetTimeLimit() const { return m_timeLimit; }
    void SetTimeLimit(DWORD seconds) { m_timeLimit = seconds; }
    void SetForceACM(bool on) { m_forceACM = on ? 1 : 0; }
    bool IsStarted() const { return m_started != 0; }
    // Set by the CPipe thread when it hands the recorder's stop to its lane: blocks that come back
    // meanwhile are the stop's to take (as they would be, had the stop run at once). Start clears it.
    bool IsStopHandedOn() const { return m_stopHandedOn.load(); }
    void SetStopHandedOn() { m_stopHandedOn.store(true); }
    bool IsConverting() const { return m_acm != nullptr; }
    // The player that also receives every recorded block ("REDIRECT:FROMWAVEIN"); null to end it.
    void SetMonitorOutput(CSoundOut* player) { m_monitor.store(player); }
    CSoundOut* GetMonitorOutput() const { return m_monitor.load(); }
    // The lane its blocks' work runs on (null: the pipe's thread): the pipe's to set and read, under
    // the pipe's list lock, from its registration until it is deleted.
    std::shared_ptr<CWorkLanes::Lane>& PipeLane() { return m_pipeLane; }

protected:
    std::shared_ptr<CWorkLanes::Lane> m_pipeLane;
    std::atomic<BYTE> m_started{0};
    std::atomic<bool> m_stopHandedOn{false};
    std::atomic<DWORD> m_startTick{0};
    DWORD m_timeLimit = 0;
    ULONGLONG m_bytesSinceStart = 0;  // device bytes recorded after the first block
    bool m_keepPending = true;        // Stop records what the device still holds
    DWORD m_forceACM = 0;
    std::unique_ptr<CACMBuffer> m_acm;
    std::vector<BYTE> m_deviceFormat;  // the device's format while converting
    std::atomic<CSoundOut*> m_monitor{nullptr};
};

class CSoundIn : public CBaseSoundIn {
public:
    static constexpr int kBufferCount = 16;
    static constexpr DWORD kSuggestionBytes = 50;

    // deviceId: a wave/in device number or WAVE_MAPPER. The CPipe's thread id is copied now.
    CSoundIn(IMyIUnknown* owner, UINT deviceId, CPipe* pipe, WAVEFORMATEX* format)
        : CBaseSoundIn(owner, pipe, format), m_threadId(pipe ? pipe->GetThreadId() : 0), m_deviceId(deviceId) {}
    // Leaves the pipe's list; a started recorder is stopped; the buffers and the conversion are freed.
    ~CSoundIn() override;

    BOOL Start() override;
    void Stop() override;
    void OnData(BYTE* data, DWORD bytes) override;
    // One recorded buffer, after the wave thread's time-limit test.
    virtual void OnBlockDone(WAVEHDR* header);

    // True when header is one of the buffers queued at this recorder's device.
    bool OwnsHeader(const WAVEHDR* header) {
        std::lock_guard<std::mutex> guard(m_headerLock);
        for (WAVEHDR* own : m_headers)
            if (own && own == header) return true;
        return false;
    }

    // One of its headers, and still marked as the recorder's (Stop clears the mark).
    bool OwnsLiveHeader(const WAVEHDR* header) {
        std::lock_guard<std::mutex> guard(m_headerLock);
        for (WAVEHDR* own : m_headers)
            if (own && own == header) return header->dwUser == reinterpret_cast<DWORD_PTR>(this);
        return false;
    }
    HWAVEIN GetDeviceHandle() const { return m_device.load(); }
    UINT GetDeviceId() const { return m_deviceId; }
    DWORD GetThreadId() const { return m_threadId; }
    void* GetCallbackUser() const { return m_callbackUser; }
    DWORD GetQueuedCount() const { return m_queued; }

protected:
    DWORD m_queued = 0;  // buffers queued at the device
    std::atomic<HWAVEIN> m_device{nullptr};
    DWORD m_threadId = 0;
    UINT m_deviceId = WAVE_MAPPER;
    std::mutex m_headerLock;  // guards m_headers; held only while the array is read or changed
    WAVEHDR* m_headers[kBufferCount] = {};

private:
    // A format the device takes for the stream's format; false when there is none.
    bool FindDeviceFormat(DWORD flags);
    bool AddInputBuffer(int slot, DWORD bytes);
    // Closes the device after an error; the stream's file is closed too.
    void CloseAfterError();
    void FreeBuffers();
    // Hands recorded bytes to the sinks (through the conversion when there is one).
    void Deliver(BYTE* data, DWORD bytes);

    std::deque<WAVEHDR*> m_atDevice;  // in the order given to the device (CPipe thread after Start)
    bool m_deviceOpen = false;
    bool m_stopping = false;
    bool m_allocated[kBufferCount] = {};  // the headers (and data) this recorder made  // Stop runs: a short write inside it does not stop again
};
