// The two text-to-speech engines: CSpeechTTS over a SAPI 5 voice (native audio mode: the voice plays
// through its own wave/out audio object and reports start and end of speech itself), and CSpeechTTS4
// over a SAPI 4 mode (always its own audio destination; volume and rate converted to SAPI 4's units).
//
// Events of both run on the thread that ran Init, inside its message pumps.
#pragma once

#include <atomic>

#include "speech/SpeechEngine.h"

class ISpVoice;
class ISpMMSysAudio;
class ISpStreamFormat;
class ITTSCentralW;
class CTTSStream;
class CMyTxtNotify;
class CMyTTSBufNotify;

class CSpeechTTS : public CBaseTTS {
public:
    // The built-in format: PCM, mono, 8,000 samples/s, 16 bits.
    static const WAVEFORMATEX kDefaultFormat;

    CSpeechTTS();
    ~CSpeechTTS() override;

    LONG GetVolume() override;
    HRESULT SetVolume(LONG volume) override;
    LONG GetRate() override;
    HRESULT SetRate(LONG rate) override;
    HRESULT Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format, SpeechTTSCallback callback,
                 void* user, IMyIUnknown* object) override;
    HRESULT StopSpeak(LONG flag) override;
    HRESULT Speak(const char16_t* text, DWORD flags) override;
    HRESULT Pause() override;
    HRESULT Resume() override;
    HRESULT Close() override;
    virtual void OnSpeakEnd() {}
    virtual void OnSpeakStart() {}

    LONG GetPendingCount() const { return m_pending; }
    void ProcessEvents();

private:
    static void NotifyCallback(WPARAM wParam, LPARAM lParam);
    HRESULT SetOutput();
    // The voice drops its texts; Purge stops the stream's player at once too.
    HRESULT PurgeVoice();
    HRESULT Purge();

    std::atomic<LONG> m_pending{0};
    std::atomic<LONG> m_stopPending{0};
    ISpVoice* m_voice = nullptr;
    LONG m_deviceId = -2;
    const WAVEFORMATEX* m_format = nullptr;
    ISpMMSysAudio* m_audio = nullptr;
};

class CSpeechTTS4 : public CBaseTTS {
public:
    CSpeechTTS4();
    ~CSpeechTTS4() override;

    LONG GetVolume() override;
    HRESULT SetVolume(LONG volume) override;
    LONG GetRate() override;
    HRESULT SetRate(LONG rate) override;
    HRESULT Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format, SpeechTTSCallback callback,
                 void* user, IMyIUnknown* object) override;
    HRESULT StopSpeak(LONG flag) override;
    HRESULT Speak(const char16_t* text, DWORD flags) override;
    HRESULT Pause() override;
    HRESULT Resume() override;
    HRESULT Close() override;

    // SAPI 4's units: volume low word left, high word right (0..65535 each); speed 0..400 words/min.
    static LONG VolumeFromSapi4(DWORD level);
    static DWORD VolumeToSapi4(LONG volume);
    static LONG RateFromSapi4(DWORD speed);
    static DWORD RateToSapi4(LONG rate);

    // What the sinks call.
    void OnAudioStart();
    void OnAudioStop();
    void OnWordPosition(CMyTTSBufNotify* sink);
    // Every word's position in the output (the stream's word boundary).
    void OnWordBoundary(uint64_t offset);
    void ReleaseCurrentSink();

private:
    CMyTxtNotify* m_notify = nullptr;
    ITTSCentralW* m_central = nullptr;
    DWORD m_key = 0;
    CMyTTSBufNotify* m_bufSink = nullptr;
};
