// The SAPI 4 surface of the platform layer's speech: text-to-speech modes over espeak-ng voices, and
// one recognition mode over pocketsphinx (below).
//
// - Modes: one per espeak-ng voice (the SAPI 5 voices, in the same order); a mode's GUID is derived from
//   the voice's file name (FNV-1a), so it is the same in every run. Engine GUID: one for all modes.
// - A TTS central plays a mode through a wave/out device (the multimedia audio destination). Its text is
//   tagged text: \Pau=n\ pauses n ms, \Spd=n\ and \Vol=n\ set speed and volume, \Mrk=n\ marks, any other
//   \tag\ is skipped. Speed is in words per minute (0..400); volume is 32 bits, the low word the left and
//   the high word the right channel (0..65535 each; the voice plays their mean).
// - Notifications: AudioStart and AudioStop once per stretch of audio (each text), WordPosition per word
//   to the text's buffer sink (its time stamp: the word's position in the output, in bytes written to it
//   before the word); they run on the thread that made the central, inside its message pumps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

struct LANGUAGEW {
    WORD LanguageID;
    char16_t szDialect[64];
};

struct TTSMODEINFOW {
    GUID gEngineID;
    char16_t szMfgName[262];
    char16_t szProductName[262];
    GUID gModeID;
    char16_t szModeName[262];
    LANGUAGEW language;
    char16_t szSpeaker[262];
    char16_t szStyle[262];
    WORD wGender;  // GENDER_*
    WORD wAge;
    DWORD dwFeatures;
    DWORD dwInterfaces;
    DWORD dwEngineFeatures;
};
// Recognition modes share the head of the record.
typedef TTSMODEINFOW SRMODEINFOW;

#define GENDER_NEUTRAL 0
#define GENDER_FEMALE 1
#define GENDER_MALE 2
#define TTSATTR_MINSPEED 0
#define TTSATTR_MAXSPEED 400
#define CHARSET_TEXT 0
#define TTSDATAFLAG_TAGGED 1

HRESULT Sapi4EnumTTSModes(std::vector<TTSMODEINFOW>* modes);
// Tagged text as the SAPI XML the voice speaks: pauses and marks become elements, speed and volume
// tags set *speed and *volume (clamped to their ranges), the text's own '<', '>' and '&' are escaped.
std::string Sapi4TaggedToXml(const std::string& text, DWORD* speed, DWORD* volume);
HRESULT Sapi4EnumSRModes(std::vector<SRMODEINFOW>* modes);

class ITTSNotifySinkW {
public:
    virtual ~ITTSNotifySinkW() = default;
    virtual HRESULT AudioStart(uint64_t timeStamp) = 0;
    virtual HRESULT AudioStop(uint64_t timeStamp) = 0;
};

class ITTSBufNotifySink {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT WordPosition(uint64_t timeStamp, DWORD byteOffset) = 0;

protected:
    virtual ~ITTSBufNotifySink() = default;
};

// The TTS central with its attributes (one object). Made with one reference.
class ITTSCentralW {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT Register(ITTSNotifySinkW* sink, DWORD* key) = 0;
    virtual HRESULT UnRegister(DWORD key) = 0;
    // The central holds a reference to the buffer sink until the text is done.
    virtual HRESULT TextData(DWORD charset, DWORD flags, const void* data, DWORD size, ITTSBufNotifySink* sink) = 0;
    virtual HRESULT AudioPause() = 0;
    virtual HRESULT AudioResume() = 0;
    virtual HRESULT AudioReset() = 0;
    virtual HRESULT VolumeGet(DWORD* volume) = 0;
    virtual HRESULT VolumeSet(DWORD volume) = 0;
    virtual HRESULT SpeedGet(DWORD* speed) = 0;
    virtual HRESULT SpeedSet(DWORD speed) = 0;

protected:
    virtual ~ITTSCentralW() = default;
};

// The mode with that GUID on a wave/out device; E_INVALIDARG for a mode not installed.
HRESULT Sapi4CreateTTSCentral(const GUID& modeId, UINT waveOutDevice, ITTSCentralW** central);
// The same mode writing into a caller's stream (which must outlive the central), at the stream's
// format; AudioStop then comes at the end of synthesis.
class ISpStreamFormat;
class ISpAudio;
HRESULT Sapi4CreateTTSCentralOnStream(const GUID& modeId, ISpStreamFormat* stream, ITTSCentralW** central);

// ---- Recognition: pocketsphinx as one SAPI 4 recognition mode
//
// - Modes: one, present when the model is installed ("PocketSphinx US English", language 0x409, a fixed
//   mode GUID). It runs over the platform's SAPI 5 recogniser (see sapi.h).
// - The SR central listens through a multimedia audio source on a wave/in device (8 kHz, 16 bits, mono).
// - Grammars: GrammarLoad with SRGRMFMT_CFG takes a SAPI 4 grammar text (wide characters; "[Grammar]",
//   "type=cfg", rule sections of "key=phrase" lines), with SRGRMFMT_DICTATION a header {SRHDRTYPE_DICTATION,
//   flags} for the model's language model. A grammar is loaded inactive; Activate and Deactivate switch
//   it, and the central listens while any of its grammars is active.
// - Notifications, on the thread that made the central, inside its message pumps: the registered
//   notify sinks' Interference (SRMSGINT_AUDIODATA_STARTED / _STOPPED around each utterance,
//   SRMSGINT_IAUDIO_STARTED / _STOPPED when listening starts and stops, SRMSGINT_NOISE, _NOSIGNAL,
//   _TOOLOUD and _TOOQUIET from the signal); the grammar sink's PhraseHypothesis with the words so far
//   while an utterance is spoken, and PhraseFinish with the phrase (word records) for a recognised
//   utterance, without one for an utterance that matched nothing (given to the sink of the first active
//   grammar).
// - The SDK kit's wrappers CSRMode and CSRGram hold the interfaces and give the common operations.

extern const GUID IID_IUnknown;
extern const GUID IID_ISRNotifySinkW;
extern const GUID IID_ISRNotifySink2W;
extern const GUID IID_ISRGramNotifySinkW;
extern const GUID IID_ISRGramCommonW;

class IUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

#define SRGRMFMT_CFG 0x0000
#define SRGRMFMT_LIMITEDDOMAIN 0x0001
#define SRGRMFMT_DICTATION 0x0002
#define SRHDRTYPE_CFG 0
#define SRHDRTYPE_LIMITEDDOMAIN 1
#define SRHDRTYPE_DICTATION 2
#define SRHDRFLAG_UNICODE 1

struct SRHEADER {
    DWORD dwType;
    DWORD dwFlags;
};

// Interference types.
#define SRMSGINT_NOISE 1
#define SRMSGINT_NOSIGNAL 2
#define SRMSGINT_TOOLOUD 3
#define SRMSGINT_TOOQUIET 4
#define SRMSGINT_AUDIODATA_STOPPED 5
#define SRMSGINT_AUDIODATA_STARTED 6
#define SRMSGINT_IAUDIO_STARTED 7
#define SRMSGINT_IAUDIO_STOPPED 8

// A recognised phrase: dwSize bytes in all, then one word record after another. A word record is
// dwSize bytes (a multiple of 4) holding its number and its zero-terminated wide text.
struct SRWORDW {
    DWORD dwSize;
    DWORD dwWordNum;
    char16_t szWord[1];
};
struct SRPHRASEW {
    DWORD dwSize;
    BYTE abWords[1];
};

class ISRNotifySinkW : public IUnknown {
public:
    virtual HRESULT AttribChanged(DWORD attribute) = 0;
    virtual HRESULT Interference(uint64_t begin, uint64_t end, DWORD type) = 0;
    virtual HRESULT Sound(uint64_t begin, uint64_t end) = 0;
    virtual HRESULT UtteranceBegin(uint64_t time) = 0;
    virtual HRESULT UtteranceEnd(uint64_t begin, uint64_t end) = 0;
    virtual HRESULT VUMeter(uint64_t time, WORD level) = 0;
};

class ISRGramNotifySinkW : public IUnknown {
public:
    virtual HRESULT BookMark(DWORD mark) = 0;
    virtual HRESULT Paused() = 0;
    virtual HRESULT PhraseFinish(DWORD flags, uint64_t begin, uint64_t end, const SRPHRASEW* phrase, IUnknown* results) = 0;
    virtual HRESULT PhraseHypothesis(DWORD flags, uint64_t begin, uint64_t end, const SRPHRASEW* phrase,
                                     IUnknown* results) = 0;
    virtual HRESULT PhraseStart(uint64_t time) = 0;
    virtual HRESULT ReEvaluate(IUnknown* results) = 0;
    virtual HRESULT Training(DWORD train) = 0;
    virtual HRESULT UnArchive(IUnknown* results) = 0;
};

class ISRGramCommonW : public IUnknown {
public:
    virtual HRESULT Activate(HWND window, BOOL autoPause, const char16_t* info) = 0;
    virtual HRESULT Deactivate(const char16_t* rule) = 0;
};

// The engine's dialogs; headless, each returns S_OK having nothing to change.
class ISRDialogsW : public IUnknown {
public:
    virtual HRESULT AboutDlg(HWND window, const char16_t* title) = 0;
    virtual HRESULT GeneralDlg(HWND window, const char16_t* title) = 0;
    virtual HRESULT LexiconDlg(HWND window, const char16_t* title) = 0;
    virtual HRESULT TrainGeneralDlg(HWND window, const char16_t* title) = 0;
    virtual HRESULT TrainMicDlg(HWND window, const char16_t* title) = 0;
};

// The multimedia audio source (MMAudioSource).
class IAudioMultiMediaDevice : public IUnknown {
public:
    virtual HRESULT DeviceNumSet(DWORD device) = 0;
    virtual HRESULT DeviceNumGet(DWORD* device) = 0;
};
HRESULT Sapi4CreateMMAudioSource(IAudioMultiMediaDevice** source);

// The central answers IUnknown, ISRCentralW and ISRDialogsW.
class ISRCentralW : public IUnknown {
public:
    // The central holds a reference to the sink until UnRegister.
    virtual HRESULT Register(ISRNotifySinkW* sink, DWORD* key) = 0;
    virtual HRESULT UnRegister(DWORD key) = 0;
    // A new grammar (answering ISRGramCommonW) holding a reference to the sink.
    virtual HRESULT GrammarLoad(DWORD format, const void* data, DWORD size, ISRGramNotifySinkW* sink, IUnknown** grammar) = 0;
};
// The mode with that GUID listening to the source; E_INVALIDARG for a mode not installed.
HRESULT Sapi4CreateSRCentral(const GUID& modeId, IAudioMultiMediaDevice* source, ISRCentralW** central);

// ---- The SDK kit's recognition wrappers

class CSRGram {
public:
    explicit CSRGram(ISRGramCommonW* common) : m_pISRGramCommon(common) {}
    ~CSRGram();
    CSRGram(const CSRGram&) = delete;
    CSRGram& operator=(const CSRGram&) = delete;
    HRESULT Activate(HWND window = nullptr, BOOL autoPause = FALSE, const char16_t* info = nullptr);
    HRESULT Deactivate(const char16_t* rule = nullptr);

    ISRGramCommonW* m_pISRGramCommon;
};

class CSRMode {
public:
    CSRMode() = default;
    ~CSRMode();
    CSRMode(const CSRMode&) = delete;
    CSRMode& operator=(const CSRMode&) = delete;
    // The multimedia audio source on a wave/in device.
    HRESULT InitAudioSourceMM(DWORD waveInDevice);
    // An audio source of the caller's: the recogniser listens to the stream (which outlives the mode).
    HRESULT InitAudioSourceStream(ISpAudio* stream);
    // Selects the mode with that GUID, listening to the audio source.
    HRESULT Init(const GUID& modeId);
    HRESULT Register(ISRNotifySinkW* sink, DWORD* key);
    HRESULT UnRegister(DWORD key);
    HRESULT GrammarLoad(DWORD format, const void* data, DWORD size, ISRGramNotifySinkW* sink, IUnknown** grammar);
    // A SAPI 4 grammar text (wide characters, size in bytes); null when none loads.
    CSRGram* GrammarFromMemory(ISRGramNotifySinkW* sink, const void* data, DWORD size);
    // A SAPI 4 grammar text file (UTF-8, or UTF-16 with its byte order mark); null when none loads.
    CSRGram* GrammarFromFile(ISRGramNotifySinkW* sink, const char16_t* path);

    IAudioMultiMediaDevice* m_pAudio = nullptr;
    ISRCentralW* m_pISRCentral = nullptr;
    ISRDialogsW* m_pISRDialogs = nullptr;
};

// The kit's sink base classes: every notification does nothing; a sink overrides what it wants.
class CSRNotifySink : public ISRNotifySinkW {
public:
    HRESULT AttribChanged(DWORD) override { return S_OK; }
    HRESULT Interference(uint64_t, uint64_t, DWORD) override { return S_OK; }
    HRESULT Sound(uint64_t, uint64_t) override { return S_OK; }
    HRESULT UtteranceBegin(uint64_t) override { return S_OK; }
    HRESULT UtteranceEnd(uint64_t, uint64_t) override { return S_OK; }
    HRESULT VUMeter(uint64_t, WORD) override { return S_OK; }
};

class CSRGramNotifySink : public ISRGramNotifySinkW {
public:
    HRESULT BookMark(DWORD) override { return S_OK; }
    HRESULT Paused() override { return S_OK; }
    HRESULT PhraseFinish(DWORD, uint64_t, uint64_t, const SRPHRASEW*, IUnknown*) override { return S_OK; }
    HRESULT PhraseHypothesis(DWORD, uint64_t, uint64_t, const SRPHRASEW*, IUnknown*) override { return S_OK; }
    HRESULT PhraseStart(uint64_t) override { return S_OK; }
    HRESULT ReEvaluate(IUnknown*) override { return S_OK; }
    HRESULT Training(DWORD) override { return S_OK; }
    HRESULT UnArchive(IUnknown*) override { return S_OK; }
};
