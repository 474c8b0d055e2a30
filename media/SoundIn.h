// The wave-device recorder as the wave thread drives it: its device handle, the buffers queued at its
// device, its record time limit and the operations the wave thread runs on it (Stop for message 1034
// and the time limit, OnBlockDone for every recorded buffer). The device work itself (Start, Stop,
// OnBlockDone) belongs to the recorder proper, which derives from this declaration.
#pragma once

#include <atomic>
#include <mutex>

#include "media/Pipe.h"
#include "media/SoundFile.h"
#include "platform/audio/wave.h"

class CSoundIn : public CSoundFile {
public:
    static constexpr int kBufferCount = 16;

    // The CPipe becomes the notifier and its thread the callback target of the device.
    CSoundIn(IMyIUnknown* owner, UINT deviceId, CPipe* pipe, WAVEFORMATEX* format)
        : CSoundFile(owner), m_threadId(pipe ? pipe->GetThreadId() : 0), m_deviceId(deviceId) {
        SetNotifier(pipe);
        SetWaveFormat(format);
    }
    // Leaves the pipe's input list (a recorder is deleted through CPipe::DestroyInput).
    ~CSoundIn() override {
        if (CPipe* pipe = GetNotifier()) pipe->RemoveInput(this);
    }

    // True when recording runs; false when already started or on any failure.
    virtual BOOL Start() = 0;
    // Stops the device, closes the stream's file and posts MM_WIM_CLOSE to the wave thread.
    virtual void Stop() = 0;
    // One recorded buffer, after the wave thread's time-limit test.
    virtual void OnBlockDone(WAVEHDR* header) = 0;

    // True when header is one of the buffers queued at this recorder's device.
    bool OwnsHeader(const WAVEHDR* header) {
        std::lock_guard<std::mutex> guard(m_headerLock);
        for (WAVEHDR* own : m_headers)
            if (own && own == header) return true;
        return false;
    }

    HWAVEIN GetDeviceHandle() const { return m_device.load(); }
    UINT GetDeviceId() const { return m_deviceId; }
    DWORD GetThreadId() const { return m_threadId; }
    // GetTickCount of the first recorded block; 0 = none yet.
    DWORD GetStartTick() const { return m_startTick; }
    void SetStartTick(DWORD tick) { m_startTick = tick; }
    // Seconds; 0 = no limit.
    DWORD GetTimeLimit() const { return m_timeLimit; }
    void SetTimeLimit(DWORD seconds) { m_timeLimit = seconds; }
    bool IsStarted() const { return m_started != 0; }
    void* GetCallbackUser() const { return m_callbackUser; }

protected:
    std::atomic<BYTE> m_started{0};
    std::atomic<DWORD> m_startTick{0};
    DWORD m_timeLimit = 0;
    DWORD m_queued = 0;  // buffers queued at the device
    std::atomic<HWAVEIN> m_device{nullptr};
    DWORD m_threadId = 0;
    UINT m_deviceId = WAVE_MAPPER;
    std::mutex m_headerLock;  // guards m_headers; held only while the array is read or changed
    WAVEHDR* m_headers[kBufferCount] = {};
};
