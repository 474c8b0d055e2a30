// The recognisers: CSpeechReco over a SAPI 5 recogniser listening on the call's wave/in device (native
// audio mode) or to the call's recognition stream (stream mode: the stream records through the call's
// recorder, the voice modem's on an AT-command line), with a dictation grammar and a command grammar (the list of phrases in the rule "DynRule",
// and the rules of a grammar file). CSpeechReco4 over a SAPI 4 recognition mode, with its three grammars
// and its two notification sinks.
//
// Events run on the thread that ran Init, inside its message pumps.
#pragma once

#include <atomic>

#include "platform/speech/sapi4.h"
#include "speech/SpeechEngine.h"

class ISpRecognizer;
class ISpRecoContext;
class ISpRecoGrammar;
typedef struct SPSTATEHANDLE__* SPSTATEHANDLE;

class CSpeechReco : public CBaseReco {
public:
    CSpeechReco();
    ~CSpeechReco() override;

    HRESULT StopAll() override;
    HRESULT VoiceCmdLoadFile(const char16_t* path) override;
    HRESULT SetVoiceCmdList(const char16_t* text) override;
    HRESULT VoiceCmd(bool start, DWORD source) override;
    HRESULT Dictation(bool start) override;
    HRESULT Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format, SpeechRecoCallback callback,
                 void* user, IMyIUnknown* object) override;
    HRESULT DisplayUI(HWND owner, const char16_t* title, const char16_t* dialog) override;
    HRESULT IsUISupported(const char16_t* dialog, BOOL* supported) override;
    virtual void ProcessEvents();

    // The phrases a command list text gives ("|", a carriage return, a line feed or a carriage return
    // with its line feed separate; an empty piece between two separators counts, a trailing one not).
    static std::vector<std::u16string> SplitCommandList(const char16_t* text);
    bool IsRecognizerActive();
    bool IsListActive() const { return m_listActive; }

private:
    static void NotifyCallback(WPARAM wParam, LPARAM lParam);
    void DeactivateIfIdle();

    ISpRecoGrammar* m_dictation = nullptr;
    ISpRecoContext* m_context = nullptr;
    ISpRecognizer* m_recognizer = nullptr;
    ISpRecoGrammar* m_commands = nullptr;
    SPSTATEHANDLE m_dynRule = nullptr;
    bool m_dictationActive = false;
    bool m_listActive = false;
    bool m_fileActive = false;
};

class CSRMode;
class CSRGram;
class ISRGramCommonW;
class CSpeechReco4;

// The SAPI 4 engine's notification sinks; each holds its engine until the engine lets go of it.
class CSRNotify : public CSRNotifySink {
public:
    explicit CSRNotify(CSpeechReco4* owner) : m_owner(owner) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;
    HRESULT Interference(uint64_t begin, uint64_t end, DWORD type) override;
    void Detach() { m_owner = nullptr; }

private:
    ~CSRNotify() override = default;
    std::atomic<ULONG> m_refs{0};
    CSpeechReco4* m_owner;
};

class CGramNotify : public CSRGramNotifySink {
public:
    explicit CGramNotify(CSpeechReco4* owner) : m_owner(owner) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;
    HRESULT PhraseFinish(DWORD flags, uint64_t begin, uint64_t end, const SRPHRASEW* phrase, IUnknown* results) override;
    // A phrase still being spoken: its words so far fire a hypothesis (39), as the SAPI 5 engine's do.
    HRESULT PhraseHypothesis(DWORD flags, uint64_t begin, uint64_t end, const SRPHRASEW* phrase, IUnknown* results) override;
    void Detach() { m_owner = nullptr; }
    // The text of a phrase record: each word followed by one blank, at most 511 characters.
    static std::u16string PhraseText(const SRPHRASEW* phrase);

private:
    ~CGramNotify() override = default;
    std::atomic<ULONG> m_refs{0};
    CSpeechReco4* m_owner;
};

// The SAPI 4 recogniser: a command list, a command grammar file and dictation, each its own grammar of
// one recognition mode listening on the call's wave/in device.
class CSpeechReco4 : public CBaseReco {
public:
    CSpeechReco4();
    ~CSpeechReco4() override;

    HRESULT StopAll() override;
    HRESULT VoiceCmdLoadFile(const char16_t* path) override;
    HRESULT SetVoiceCmdList(const char16_t* text) override;
    HRESULT VoiceCmd(bool start, DWORD source) override;
    HRESULT Dictation(bool start) override;
    HRESULT Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format, SpeechRecoCallback callback,
                 void* user, IMyIUnknown* object) override;
    HRESULT DisplayUI(HWND owner, const char16_t* title, const char16_t* dialog) override;
    HRESULT IsUISupported(const char16_t* dialog, BOOL* supported) override;
    virtual void FireEvent(LONG event, const char16_t* text) { CBaseReco::FireEvent(event, text); }
    // The SAPI 4 grammar text of a command list ("[Grammar]\ntype=cfg\n[(Commands)]\n1=...\n").
    static std::u16string BuildGrammarText(const char16_t* text);

private:
    CSRGram* m_listGrammar = nullptr;
    CSRGram* m_fileGrammar = nullptr;
    ISRGramCommonW* m_dictation = nullptr;
    CGramNotify* m_gramNotify = nullptr;
    CSRNotify* m_notify = nullptr;
    CSRMode* m_mode = nullptr;
    DWORD m_notifyKey = 0;
};
