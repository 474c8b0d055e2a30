// The speech engines' common ground: the engine records of the installed voices and recognisers, the
// one callback through which an engine reports to its owner, and the two abstract engines.
//
// - SpeechEngineEntry: one installed engine (a SAPI 5 token identifier, or a SAPI 4 mode GUID).
// - The four process-wide engine lists are filled once, under a lock, at their first use; a list that
//   came out empty is enumerated again at its next use.
// - Text-to-speech callback codes: 0 error (the engine's last error text and result hold it), 1 speech
//   started, 2 speech complete, 4 bookmark. Recognition events: 0 error (text: the error text), else a
//   SAPI 5 event number (34 end of stream, 35 sound start, 36 sound end, 38 recognition, 39 hypothesis,
//   43 false recognition, 44 interference, 48 start of stream).
// - An engine's failure sets its error text "Error, %s(0x%x)" (step, HRESULT), its last result, and
//   calls the callback with code (or event) 0.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/mmsystem.h"
#include "platform/win32/win32_types.h"

class IMyIUnknown;
class CBaseTTS;
class CBaseReco;
class CSRStream;
class CTTSStream;

struct SpeechEngineEntry {
    std::string Name;
    GUID ModeId{};
    std::string TokenId;
    DWORD Flags = 0;  // bit 0: a SAPI 5 voice takes its events on a thread of its own
};

typedef void (*SpeechTTSCallback)(CBaseTTS* engine, void* user, IMyIUnknown* object, LONG code);
typedef void (*SpeechRecoCallback)(CBaseReco* engine, void* user, IMyIUnknown* object, LONG event,
                                   const char16_t* text);

// The engine lists. Each getter fills its list when it is empty and returns 0, or the failure of the
// first enumeration step.
HRESULT GetSAPI5Voices();
HRESULT GetSAPI5Recognizers();
HRESULT GetSAPI4TTSModes();
HRESULT GetSAPI4SRModes();
// Copies of the lists (the lists themselves never shrink).
std::vector<SpeechEngineEntry> SAPI5VoiceList();
std::vector<SpeechEngineEntry> SAPI5RecognizerList();
std::vector<SpeechEngineEntry> SAPI4TTSModeList();
std::vector<SpeechEngineEntry> SAPI4SRModeList();

// The string value of a SAPI 5 token's description for the language identifier's name ("409"), else
// its default value; false when neither exists.
class ISpObjectToken;
bool ReadTokenDescription(ISpObjectToken* token, std::string* name);
// S_OK with the token (one reference for the caller), or E_INVALIDARG when no token of the category has
// exactly that identifier.
HRESULT FindSAPI5Token(const char16_t* category, const char16_t* tokenId, ISpObjectToken** token);

class CBaseTTS {
public:
    CBaseTTS() = default;
    CBaseTTS(const CBaseTTS&) = delete;
    CBaseTTS& operator=(const CBaseTTS&) = delete;
    virtual ~CBaseTTS();

    virtual LONG GetVolume() = 0;
    virtual HRESULT SetVolume(LONG volume) = 0;
    virtual LONG GetRate() = 0;
    virtual HRESULT SetRate(LONG rate) = 0;
    virtual HRESULT Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format,
                         SpeechTTSCallback callback, void* user, IMyIUnknown* object) = 0;
    // flag 0 stops at once and discards the queued texts; any other value stops at the next word.
    virtual HRESULT StopSpeak(LONG flag) = 0;
    virtual HRESULT Speak(const char16_t* text, DWORD flags) = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Resume() = 0;
    virtual HRESULT Close() = 0;
    // Replaces the callback object (a counted reference).
    void SetCallbackObject(IMyIUnknown* object);

    bool IsSpeaking() const { return m_speaking; }
    bool IsSAPI5() const { return m_sapi5; }
    const char* GetErrorText() const { return m_errorText.c_str(); }
    HRESULT GetLastResult() const { return m_lastResult; }
    IMyIUnknown* GetCallbackObject() const { return m_object; }

    // Stream mode: the engine's audio goes into the stream, which plays through the call's media path
    // (the voice modem's on an AT-command line) and reports start and end of speech itself. The engine
    // owns the stream from now on (and deletes it once its writer is gone); before Init.
    void SetStream(CTTSStream* stream);
    CTTSStream* GetStream() const { return m_stream; }

protected:
    // The failure rule: error text, last result, callback code 0; returns the result.
    HRESULT ReportError(const char* step, HRESULT result);
    void Fire(LONG code);

    CTTSStream* m_stream = nullptr;

    std::atomic<bool> m_speaking{false};
    bool m_sapi5 = false;
    SpeechTTSCallback m_callback = nullptr;
    void* m_user = nullptr;
    IMyIUnknown* m_object = nullptr;
    std::string m_errorText;
    HRESULT m_lastResult = 0;
};

class CBaseReco {
public:
    CBaseReco() = default;
    CBaseReco(const CBaseReco&) = delete;
    CBaseReco& operator=(const CBaseReco&) = delete;
    virtual ~CBaseReco();

    virtual HRESULT StopAll() = 0;
    virtual HRESULT VoiceCmdLoadFile(const char16_t* path) = 0;
    virtual HRESULT SetVoiceCmdList(const char16_t* text) = 0;
    // source bits: 1 the list, 2 the grammar file.
    virtual HRESULT VoiceCmd(bool start, DWORD source) = 0;
    virtual HRESULT Dictation(bool start) = 0;
    virtual HRESULT Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format,
                         SpeechRecoCallback callback, void* user, IMyIUnknown* object) = 0;
    virtual HRESULT DisplayUI(HWND owner, const char16_t* title, const char16_t* dialog) = 0;
    virtual HRESULT IsUISupported(const char16_t* dialog, BOOL* supported) = 0;

    void SetCallbackObject(IMyIUnknown* object);
    HRESULT ReportError(const char* step, HRESULT result);
    // Stream mode: the recogniser listens to the call's recognition stream (recorded through the call's
    // recorder, the voice modem's on an AT-command line) instead of a wave/in device. Given before Init;
    // owned from then on, and deleted once the engine has let go of it.
    void SetStream(CSRStream* stream);
    CSRStream* GetStream() const { return m_stream; }
    bool IsSAPI5() const { return m_sapi5; }
    const char* GetErrorText() const { return m_errorText.c_str(); }
    HRESULT GetLastResult() const { return m_lastResult; }
    IMyIUnknown* GetCallbackObject() const { return m_object; }

protected:
    void FireEvent(LONG event, const char16_t* text);

    CSRStream* m_stream = nullptr;
    bool m_sapi5 = false;
    SpeechRecoCallback m_callback = nullptr;
    void* m_user = nullptr;
    IMyIUnknown* m_object = nullptr;
    HRESULT m_lastResult = 0;
    std::string m_errorText;
};
