// The voice modem's player and recorder: a call's audio through the modem itself (a line in AT-command
// mode) instead of a wave device. Both convert with the modem's codec and are the modem engine's wave
// sink: it reports the start, the data (recorded bytes, or the completion of a write while playing)
// and the end. Their work runs on the modem's worker thread; Start and Stop come from the host's thread.
// They are not registered with the CPipe thread, which they use only to notify the control.
//
// The player's place, where the far end is in what it gave the modem: the modem plays what reached it at
// the format's rate, from its CONNECT on, and an empty buffer plays nothing:
//   arrived = bytes given to the codec - what still waits in the port (its queue, the platform's, the
//             device's output), counted in the stream's bytes by the ratio of the two so far
//   heard   = min(arrived, heard at the last look + rate x the time since)
// The player answers it as a wave/out player answers its device's position (GetPosition, in bytes of its
// fills). Playing an open-ended stream (a spoken text's), it keeps what is ahead of the far end within
// kLeadMs, given to the codec in parts of at least a quarter of that (a block read waits in the work block
// meanwhile): no more than a modem's own buffer takes, so that what a cut drops (DLE CAN) is all that was
// not heard, and nothing waits unseen before the modem (a pseudo-terminal's buffer tells nothing of
// itself and cannot be purged from the port's side).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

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
    // The far end's place in the player's fills (TIME_BYTES); an error before Start.
    MMRESULT GetPosition(MMTIME* position) override;

    // Audio of an open-ended stream fed ahead of the far end before the player waits for it (ms).
    static constexpr DWORD kLeadMs = 160;

    void OnClosed() override;
    void OnStarted(LONG result) override;
    void OnWaveData(const BYTE* data, DWORD bytes) override;
    LONG OnConverted(const BYTE* data, DWORD bytes, DWORD producedSoFar) override;

private:
    // abort: the modem's buffer is dropped; otherwise (the end of the data) the modem plays it out.
    void StopPlaying(bool abort);
    // kLeadMs in the stream's bytes (whole blocks of its format).
    DWORD LeadBytes();
    // Gives the codec what of the work block it has not had, as far as the lead lets (see above).
    void FeedWork();
    // Modem bytes the codec's output gave the port so far.
    uint64_t WireBytes();
    // Stream bytes given to the codec, after the place has moved on to now.
    void Fed(DWORD bytes);
    // The far end's place now (stream bytes), and the bytes given to the codec.
    uint64_t Heard(uint64_t* fed = nullptr);
    // m_placeLock held: the place moves on to now; backlog: what waits in the port (modem bytes).
    void AdvanceLocked(DWORD now, DWORD backlog);

    CVoiceModemEx* m_modem;
    std::unique_ptr<CBuffer> m_work;
    std::unique_ptr<CAudioCodec> m_codec;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_closed{false};
    DWORD m_workAt = 0;  // the work block's bytes given to the codec (the modem's thread only)
    std::atomic<bool> m_endSignalled{false};  // the stream's data callback had its end (a null block)
    std::mutex m_placeLock;  // the place: any thread asks it, the modem's thread feeds
    bool m_placeKnown = false;   // Start has begun: the place is 0 until the modem plays
    bool m_clockRunning = false;  // the modem plays (its CONNECT came)
    DWORD m_placeTick = 0;
    uint64_t m_fed = 0;
    uint64_t m_wire = 0;           // modem bytes the codec's output gave the port (its DLEs doubled)
    uint64_t m_heard = 0;
    uint64_t m_carry = 0;          // the part of a byte the last advance left (in 1/1000 bytes)
    DWORD m_rate = 0;              // stream bytes a second
    DWORD m_align = 1;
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
