// The voice modem's player and recorder: a call's audio through the modem itself (a line in AT-command
// mode) instead of a wave device. Both convert with the modem's codec and are the modem engine's wave
// sink: it reports the start, the data (recorded bytes, or the completion of a write while playing)
// and the end. Their work runs on the modem's worker thread; Start and Stop come from the host's thread.
// They are not registered with the CPipe thread, which they use only to notify the control.
#pragma once

#include <atomic>
#include <memory>

#include "media/AudioCodec.h"
#include "media/SoundIn.h"
#include "media/SoundOut.h"
#include "modem/VoiceModemEx.h"

class CSoundOutModem : public CWaveEvents, public CSoundOut, public CWaveConvertEvents {
public:
    CSoundOutModem(IMyIUnknown* owner, CVoiceModemEx* modem, CPipe* pipe, WAVEFORMATEX* format);
    ~CSoundOutModem() override;

    // The first block is read now and sent when the modem has started; TRUE when the modem accepted.
    BOOL Start() override;
    // A stop asked for (the host's, a spoken text's): the modem drops what it still holds.
    void Stop() override;
    LONG Pause(bool pause) override;

    void OnClosed() override;
    void OnStarted(LONG result) override;
    void OnWaveData(const BYTE* data, DWORD bytes) override;
    LONG OnConverted(const BYTE* data, DWORD bytes, DWORD producedSoFar) override;

private:
    // abort: the modem's buffer is dropped; otherwise (the end of the data) the modem plays it out.
    void StopPlaying(bool abort);
    // True until the modem would have played all the audio given to it.
    bool StillPlaying() const;

    CVoiceModemEx* m_modem;
    std::unique_ptr<CBuffer> m_work;
    std::unique_ptr<CAudioCodec> m_codec;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_closed{false};
    DWORD m_startTick = 0;  // these two on the modem's thread only
    DWORD m_fedBytes = 0;
};

class CSoundInModem : public CWaveEvents, public CSoundIn, public CWaveConvertEvents {
public:
    CSoundInModem(IMyIUnknown* owner, CVoiceModemEx* modem, CPipe* pipe, WAVEFORMATEX* format);
    ~CSoundInModem() override;

    BOOL Start() override;
    void Stop() override;
    // The recorder's data slot: as OnWaveData.
    void OnData(BYTE* data, DWORD bytes) override { OnWaveData(data, bytes); }
    void OnBlockDone(WAVEHDR*) override {}

    void OnClosed() override;
    void OnStarted(LONG result) override;
    void OnWaveData(const BYTE* data, DWORD bytes) override;
    LONG OnConverted(const BYTE* data, DWORD bytes, DWORD producedSoFar) override;

private:
    CVoiceModemEx* m_modem;
    std::unique_ptr<CAudioCodec> m_codec;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_writeFailed{false};  // the file refused a write: nothing more goes to it
};
