// The SAPI 5 and SAPI 4 text-to-speech engines.
#include "speech/SpeechTTS.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"
#include "speech/SpeechStream.h"

const WAVEFORMATEX CSpeechTTS::kDefaultFormat = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

void CBaseTTS::SetStream(CTTSStream* stream) {
    if (stream == m_stream) return;
    delete m_stream;
    m_stream = stream;
}

// ---------------------------------------------------------------------------------------------------
// CSpeechTTS

CSpeechTTS::CSpeechTTS() {
    m_sapi5 = true;
    Close();
}

CSpeechTTS::~CSpeechTTS() { Close(); }

LONG CSpeechTTS::GetVolume() {
    USHORT volume = 0;
    if (!m_voice || FAILED(m_voice->GetVolume(&volume))) return -1;
    return volume;
}

HRESULT CSpeechTTS::SetVolume(LONG volume) { return m_voice ? m_voice->SetVolume(static_cast<USHORT>(volume)) : -1; }

LONG CSpeechTTS::GetRate() {
    LONG rate = 0;
    if (!m_voice || FAILED(m_voice->GetRate(&rate))) return -1;
    return rate;
}

HRESULT CSpeechTTS::SetRate(LONG rate) { return m_voice ? m_voice->SetRate(rate) : -1; }

HRESULT CSpeechTTS::Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format,
                         SpeechTTSCallback callback, void* user, IMyIUnknown* object) {
    m_callback = callback;
    m_user = user;
    SetCallbackObject(object);
    m_deviceId = deviceId;
    m_format = format ? format : &kDefaultFormat;
    HRESULT hr = SpCreateVoice(&m_voice);
    if (FAILED(hr)) return ReportError("Could not create a TTS voice on the local machine", hr);
    hr = SetOutput();
    if (FAILED(hr)) return hr;
    const uint64_t mask = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_TTS_BOOKMARK) |
                          SPFEI(SPEI_WORD_BOUNDARY);
    hr = m_voice->SetInterest(mask, mask);
    if (FAILED(hr)) return ReportError("Could not SetInterest()", hr);
    // No engine record asks for an event thread of its own: events come through the Init thread.
    hr = m_voice->SetNotifyCallbackFunction(&CSpeechTTS::NotifyCallback, 0, reinterpret_cast<LPARAM>(this));
    if (FAILED(hr)) return ReportError("Could not SetNotifyCallbackFunction", hr);
    ISpObjectToken* token = nullptr;
    std::u16string id = Utf8ToUtf16(entry.TokenId);
    if (FAILED(FindSAPI5Token(SPCAT_VOICES, id.c_str(), &token))) return E_INVALIDARG;
    ISpObjectToken* current = nullptr;
    hr = m_voice->GetVoice(&current);
    if (SUCCEEDED(hr)) {
        if (current != token) {
            hr = m_voice->Speak(nullptr, SPF_PURGEBEFORESPEAK, nullptr);
            if (SUCCEEDED(hr)) hr = m_voice->SetVoice(token);
        }
        current->Release();
    }
    token->Release();
    return hr;
}

HRESULT CSpeechTTS::SetOutput() {
    HRESULT hr;
    if (m_stream) {
        hr = m_voice->SetOutput(m_stream, FALSE);
        if (FAILED(hr)) return ReportError("failed in SetOutput()", hr);
        return hr;
    }
    hr = SpCreateMMAudioOut(&m_audio);
    if (FAILED(hr)) return ReportError("Unable to create the reference of SpMMAudioOut", hr);
    hr = m_audio->SetFormat(SPDFID_WaveFormatEx, m_format);
    if (FAILED(hr)) {
        char text[121];
        std::snprintf(text, sizeof(text),
                      "Unable to set the wave/out format. (format: Tag=%d, %dHz, %dbits, %d Channels).",
                      m_format->wFormatTag, static_cast<int>(m_format->nSamplesPerSec), m_format->wBitsPerSample,
                      m_format->nChannels);
        return ReportError(text, hr);
    }
    hr = m_audio->SetDeviceId(static_cast<UINT>(m_deviceId));
    if (FAILED(hr)) return ReportError("Unable to set the Device ID", hr);
    hr = m_voice->SetOutputAudio(m_audio, FALSE);
    if (FAILED(hr)) return ReportError("failed in SetOutput()", hr);
    return hr;
}

HRESULT CSpeechTTS::Speak(const char16_t* text, DWORD flags) {
    if (!m_voice) return ReportError("ISpeak.Speak() failed.", E_FAIL);
    HRESULT hr = m_voice->Speak(text, flags, nullptr);
    if (FAILED(hr)) return ReportError("ISpeak.Speak() failed.", hr);
    ++m_pending;
    m_speaking = true;
    if (m_stopPending) {
        hr = m_voice->Resume();
        m_stopPending = 0;
        // The stop is taken back: the stream's player plays on too, unless it has stopped already.
        if (m_stream) m_stream->CancelStopAtNextWord();
    }
    return hr;
}

HRESULT CSpeechTTS::PurgeVoice() { return m_voice ? m_voice->Speak(nullptr, SPF_PURGEBEFORESPEAK, nullptr) : -1; }

HRESULT CSpeechTTS::Purge() {
    HRESULT hr = PurgeVoice();
    // A stream output stops its player as well: what it still holds is not heard.
    if (m_stream) m_stream->StopPlayer();
    return hr;
}

HRESULT CSpeechTTS::StopSpeak(LONG flag) {
    if (m_pending > 1) m_pending = 1;
    if (flag == 0) return Purge();
    if (m_stopPending) return E_FAIL;
    if (!m_voice) return -1;
    HRESULT hr = m_voice->Pause();
    m_stopPending = hr == S_OK;
    if (FAILED(hr)) return ReportError("StopSpeak() failed", hr);
    // Through a stream the listener is behind the voice by what the stream holds: the voice stops at the
    // next word it synthesises, the stream's player at the next word boundary the listener reaches.
    if (m_stopPending && m_stream) m_stream->StopAtNextWord();
    return hr;
}

// Through a stream the listener is behind the voice by what the stream holds: the voice holds at the next
// word it synthesises, and the stream's player at the next word boundary the listener reaches (it knows
// them from the word boundaries' offsets), so that the pause neither cuts a word nor lets the player run
// dry and end the text early.
HRESULT CSpeechTTS::Pause() {
    if (!m_voice) return -1;
    HRESULT hr = m_voice->Pause();
    if (hr == S_OK && m_stream) m_stream->PausePlayer(true);
    return hr;
}
HRESULT CSpeechTTS::Resume() {
    if (!m_voice) return -1;
    if (m_stream) m_stream->PausePlayer(false);
    return m_voice->Resume();
}

void CSpeechTTS::NotifyCallback(WPARAM, LPARAM lParam) { reinterpret_cast<CSpeechTTS*>(lParam)->ProcessEvents(); }

void CSpeechTTS::ProcessEvents() {
    if (!m_voice) return;
    SPEVENT e{};
    ULONG got = 0;
    for (;;) {
        SpClearEvent(&e);
        if (m_voice->GetEvents(1, &e, &got) != S_OK || got != 1) break;
        const bool native = m_audio != nullptr;
        switch (e.eEventId) {
        case SPEI_START_INPUT_STREAM:
            if (native) Fire(1);
            OnSpeakStart();
            break;
        case SPEI_END_INPUT_STREAM:
            m_speaking = false;
            if (--m_pending < 1) {
                if (native) m_audio->SetState(SPAS_CLOSED, 0);
                m_pending = 0;
            }
            if (native) Fire(2);
            OnSpeakEnd();
            break;
        case SPEI_TTS_BOOKMARK:
            // Heard when the audio before it has played: the voice's own device reports it then; through a
            // stream, the stream's player once it has read up to it.
            if (m_stream) m_stream->OnBookmark(e.ullAudioStreamOffset);
            else Fire(4);
            break;
        case SPEI_WORD_BOUNDARY:
            if (m_stream) m_stream->OnWordBoundary(e.ullAudioStreamOffset);
            if (m_stopPending) {
                if (m_voice->Resume() == S_OK) m_stopPending = 0;
                Sleep(5);
                // A stream's player ends by itself, at the boundary the listener reaches.
                PurgeVoice();
            }
            break;
        default:
            break;
        }
        if (!m_voice) break;  // the callback closed the engine
    }
    SpClearEvent(&e);
}

HRESULT CSpeechTTS::Close() {
    m_deviceId = -2;
    m_format = nullptr;
    if (m_voice) {
        ISpVoice* voice = m_voice;
        m_voice = nullptr;
        voice->Release();
    }
    if (m_audio) {
        m_audio->Release();
        m_audio = nullptr;
    }
    // The voice that wrote into the stream is gone; so is its player.
    delete m_stream;
    m_stream = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// CSpeechTTS4 and its sinks

class CMyTxtNotify : public ITTSNotifySinkW {
public:
    explicit CMyTxtNotify(CSpeechTTS4* owner) : m_owner(owner) {}
    HRESULT AudioStart(uint64_t) override {
        m_owner->OnAudioStart();
        return 0;
    }
    HRESULT AudioStop(uint64_t) override {
        m_owner->OnAudioStop();
        return 0;
    }

private:
    CSpeechTTS4* m_owner;
};

class CMyTTSBufNotify : public ITTSBufNotifySink {
public:
    explicit CMyTTSBufNotify(CSpeechTTS4* owner) : m_owner(owner) {}
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    // The time stamp is the word's position in the output.
    HRESULT WordPosition(uint64_t timeStamp, DWORD) override {
        m_owner->OnWordBoundary(timeStamp);
        if (m_stop) m_owner->OnWordPosition(this);
        return 0;
    }
    void SetStop() { m_stop = true; }

private:
    ~CMyTTSBufNotify() override = default;
    std::atomic<ULONG> m_refs{0};
    CSpeechTTS4* m_owner;
    std::atomic<bool> m_stop{false};
};

CSpeechTTS4::CSpeechTTS4() { m_sapi5 = false; }

CSpeechTTS4::~CSpeechTTS4() {
    Close();
    ReleaseCurrentSink();
    delete m_stream;
}

LONG CSpeechTTS4::VolumeFromSapi4(DWORD level) {
    DWORD left = level & 0xFFFF, right = level >> 16;
    return static_cast<LONG>((left + right) / 2 * 100 / 65535);
}

DWORD CSpeechTTS4::VolumeToSapi4(LONG volume) {
    if (volume > 100) volume = 100;
    if (volume < 0) volume = 0;
    DWORD level = static_cast<DWORD>(volume / 100.0 * 65535.0);
    return level | (level << 16);
}

LONG CSpeechTTS4::RateFromSapi4(DWORD speed) { return static_cast<LONG>(speed) / 20 - 10; }

DWORD CSpeechTTS4::RateToSapi4(LONG rate) { return static_cast<DWORD>((rate * 5 + 50) * 4); }

LONG CSpeechTTS4::GetVolume() {
    DWORD level = 0;
    if (!m_central || FAILED(m_central->VolumeGet(&level))) return 0;
    return VolumeFromSapi4(level);
}

HRESULT CSpeechTTS4::SetVolume(LONG volume) {
    return m_central ? m_central->VolumeSet(VolumeToSapi4(volume)) : E_NOINTERFACE;
}

LONG CSpeechTTS4::GetRate() {
    DWORD speed = 0;
    if (!m_central || FAILED(m_central->SpeedGet(&speed))) return -10;
    return RateFromSapi4(speed);
}

HRESULT CSpeechTTS4::SetRate(LONG rate) { return m_central ? m_central->SpeedSet(RateToSapi4(rate)) : E_NOINTERFACE; }

HRESULT CSpeechTTS4::Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX*,
                          SpeechTTSCallback callback, void* user, IMyIUnknown* object) {
    m_callback = callback;
    m_user = user;
    SetCallbackObject(object);
    HRESULT hr = m_stream ? Sapi4CreateTTSCentralOnStream(entry.ModeId, m_stream, &m_central)
                          : Sapi4CreateTTSCentral(entry.ModeId, static_cast<UINT>(deviceId), &m_central);
    if (FAILED(hr)) return ReportError("Failed in initialize the TTS engine.", hr);
    m_notify = new CMyTxtNotify(this);
    hr = m_central->Register(m_notify, &m_key);
    if (FAILED(hr)) return ReportError("Unable to register the event interface.", hr);
    return 0;
}

HRESULT CSpeechTTS4::Speak(const char16_t* text, DWORD) {
    if (!m_central) return E_NOINTERFACE;
    std::string ansi = Utf16ToUtf8(text ? text : u"");
    auto* sink = new CMyTTSBufNotify(this);
    sink->AddRef();
    ReleaseCurrentSink();
    m_bufSink = sink;
    HRESULT hr = m_central->TextData(CHARSET_TEXT, TTSDATAFLAG_TAGGED, ansi.c_str(), static_cast<DWORD>(ansi.size() + 1),
                                     sink);
    if (SUCCEEDED(hr)) m_speaking = true;
    return hr;
}

HRESULT CSpeechTTS4::StopSpeak(LONG flag) {
    if (flag == 0) {
        HRESULT hr = m_central ? m_central->AudioReset() : E_NOINTERFACE;
        if (m_stream) m_stream->StopPlayer();
        return hr;
    }
    // Through a stream the player ends at the next word boundary the listener reaches, also once the
    // mode has written all its texts.
    if (m_stream) m_stream->StopAtNextWord();
    if (m_bufSink) {
        m_bufSink->SetStop();
        ReleaseCurrentSink();
    }
    return 0;
}

// Through a stream (an AT-command line) the stream's player holds at the next word boundary the listener
// reaches, as for a SAPI 5 voice.
HRESULT CSpeechTTS4::Pause() {
    if (!m_central) return E_NOINTERFACE;
    HRESULT hr = m_central->AudioPause();
    if (hr == S_OK && m_stream) m_stream->PausePlayer(true);
    return hr;
}
HRESULT CSpeechTTS4::Resume() {
    if (!m_central) return E_NOINTERFACE;
    if (m_stream) m_stream->PausePlayer(false);
    return m_central->AudioResume();
}

void CSpeechTTS4::OnWordBoundary(uint64_t offset) {
    if (m_stream) m_stream->OnWordBoundary(offset);
}

HRESULT CSpeechTTS4::Close() {
    if (m_notify) {
        if (m_central) m_central->UnRegister(m_key);
        delete m_notify;
        m_notify = nullptr;
    }
    if (m_central) {
        m_central->Release();
        m_central = nullptr;
    }
    return 0;
}

// With a stream the audio starts and stops with the stream's player, which reports both itself.
void CSpeechTTS4::OnAudioStart() {
    if (!m_stream) Fire(1);
}

void CSpeechTTS4::OnAudioStop() {
    ReleaseCurrentSink();
    m_speaking = false;
    if (!m_stream) Fire(2);
}

// A stream's player goes on to the word boundary the listener reaches, and ends there by itself.
void CSpeechTTS4::OnWordPosition(CMyTTSBufNotify*) {
    if (m_central) m_central->AudioReset();
}

void CSpeechTTS4::ReleaseCurrentSink() {
    CMyTTSBufNotify* sink = m_bufSink;
    m_bufSink = nullptr;
    if (sink) sink->Release();
}
