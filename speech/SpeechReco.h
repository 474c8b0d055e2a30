// The recognisers: CSpeechReco over a SAPI 5 recogniser listening on the call's wave/in device (native
// audio mode), with a dictation grammar and a command grammar (the list of phrases in the rule "DynRule",
// and the rules of a grammar file). CSpeechReco4 is the SAPI 4 recogniser; the platform offers no SAPI 4
// recognition mode, so its Init fails ("Failed in initialize the SR engine.").
//
// Events run on the thread that ran Init, inside its message pumps.
#pragma once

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

    // The phrases a command list text gives ("|" or carriage return separate; a line feed after a
    // carriage return is skipped; an empty piece between two separators counts, a trailing one not).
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

class CSpeechReco4 : public CBaseReco {
public:
    CSpeechReco4();
    ~CSpeechReco4() override = default;

    HRESULT StopAll() override;
    HRESULT VoiceCmdLoadFile(const char16_t* path) override;
    HRESULT SetVoiceCmdList(const char16_t* text) override;
    HRESULT VoiceCmd(bool start, DWORD source) override;
    HRESULT Dictation(bool start) override;
    HRESULT Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format, SpeechRecoCallback callback,
                 void* user, IMyIUnknown* object) override;
    HRESULT DisplayUI(HWND owner, const char16_t* title, const char16_t* dialog) override;
    HRESULT IsUISupported(const char16_t* dialog, BOOL* supported) override;
    // The SAPI 4 grammar text of a command list ("[Grammar]\ntype=cfg\n[(Commands)]\n1=...\n").
    static std::u16string BuildGrammarText(const char16_t* text);

private:
    bool m_ready = false;
    std::u16string m_listGrammar;
};
