// Speech synthesis of the platform layer: the SAPI 5 voice surface the speech engines call, over
// espeak-ng.
//
// - Voices: every espeak-ng voice installed on the machine is one object token of the category
//   "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Speech\Voices". Its identifier is that category's
//   "\Tokens\eSpeak-<voice file>" (stable across runs); its default value and its value "409" hold the
//   display name "eSpeak <name>"; its attributes are Name, Gender ("Male" / "Female"), Age ("Adult"),
//   Language (hexadecimal language identifier, e.g. "409") and Vendor ("eSpeak NG"), kept in the registry
//   store (below). espeak-ng's voice list is read once per process.
// - Speak: espeak-ng is not reentrant, so one owner thread synthesises every voice's texts in the order
//   they were spoken (espeak-ng's synchronous mode). Its audio (22,050 Hz, 16 bits, mono) is converted to
//   the output's format and written to the output: an audio object on a wave/out device (SpMMAudioOut,
//   paced by the device), or a caller's stream (Write and Seek, moves of 0 from the current position at
//   the start and end of each text).
// - Events, as queued for GetEvents: one start (1) and one end (2) of input stream per text (the end once
//   the audio object has played the text; a text without audio still gets both), a word boundary (5) per
//   word, a bookmark (4, lParam the mark text) per bookmark of an XML text. A word boundary's audio stream
//   offset is the bytes written to the output, since it became the voice's output, before the word's
//   first byte (so a stream that counts what it is given finds the word in what it holds). Pause holds the voice at the
//   next word's start as the listener hears it: the audio before that word plays out, then its word
//   boundary is reported (the one the listener is held at) and nothing more is written until Resume; a
//   text whose last word is under way plays out to its end.
//   Purging (SPF_PURGEBEFORESPEAK) drops the texts not yet begun and ends the current one at once (its
//   end event still comes).
// - SAPI XML (SPF_IS_XML) is parsed strictly: elements and attributes only (no DTD, no entities but the
//   five predefined and character references, at most 32 levels); <bookmark mark=""/>, <silence msec=""/>,
//   <rate absspeed=""/> / <rate speed=""/>, <volume level=""/> and <emph> act; any other element is
//   skipped with its text spoken. Malformed XML is spoken as plain text with its markup removed.
// - Rate -10..10 maps to espeak-ng's words per minute as 175 × 3^(rate/10), within 80..450; volume 0..100
//   maps to espeak-ng's volume 0..100.
// - Notifications: SetNotifyCallbackFunction calls its function on the thread that registered it, through
//   a hidden window of that thread (so inside any pump of its messages). SetNotifyWin32Event signals an
//   event instead.
//
// Threads: a voice is used by its owner's threads; the owner thread and the device's pacing thread work
// underneath. Releasing the last reference waits until the owner thread has let go of the voice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/mmsystem.h"
#include "platform/win32/win32_types.h"

// Speak flags.
#define SPF_DEFAULT 0
#define SPF_ASYNC 1
#define SPF_PURGEBEFORESPEAK 2
#define SPF_IS_FILENAME 4
#define SPF_IS_XML 8
#define SPF_IS_NOT_XML 16

// Event identifiers (text-to-speech 1..5, recognition 34..49).
enum SPEVENTENUM : WORD {
    SPEI_UNDEFINED = 0,
    SPEI_START_INPUT_STREAM = 1,
    SPEI_END_INPUT_STREAM = 2,
    SPEI_VOICE_CHANGE = 3,
    SPEI_TTS_BOOKMARK = 4,
    SPEI_WORD_BOUNDARY = 5,
    SPEI_END_SR_STREAM = 34,
    SPEI_SOUND_START = 35,
    SPEI_SOUND_END = 36,
    SPEI_PHRASE_START = 37,
    SPEI_RECOGNITION = 38,
    SPEI_HYPOTHESIS = 39,
    SPEI_FALSE_RECOGNITION = 43,
    SPEI_INTERFERENCE = 44,
    SPEI_REQUEST_UI = 45,
    SPEI_RECO_STATE_CHANGE = 46,
    SPEI_START_SR_STREAM = 48,
    SPEI_RECO_OTHER_CONTEXT = 49,
};
// The interest mask bit of an event, with the two bits every mask carries.
#define SPFEI_FLAGCHECK ((1ULL << 30) | (1ULL << 33))
#define SPFEI(e) ((1ULL << (e)) | SPFEI_FLAGCHECK)

enum SPEVENTLPARAMTYPE : WORD {
    SPET_LPARAM_IS_UNDEFINED = 0,
    SPET_LPARAM_IS_TOKEN = 1,
    SPET_LPARAM_IS_OBJECT = 2,
    SPET_LPARAM_IS_POINTER = 3,
    SPET_LPARAM_IS_STRING = 4,
};

struct SPEVENT {
    WORD eEventId;
    WORD elParamType;
    ULONG ulStreamNum;
    uint64_t ullAudioStreamOffset;
    WPARAM wParam;
    LPARAM lParam;  // a string event: a CoTaskMemAlloc'd wide text the taker frees
};

enum SPAUDIOSTATE { SPAS_CLOSED = 0, SPAS_STOP = 1, SPAS_PAUSE = 2, SPAS_RUN = 3 };

// Seek origins.
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2

#define SPERR_NOT_FOUND ((HRESULT)0x8004503A)
#define SPERR_UNINITIALIZED ((HRESULT)0x80045001)
#define SPERR_UNSUPPORTED_FORMAT ((HRESULT)0x80045002)
#define SPERR_DEVICE_BUSY ((HRESULT)0x80045006)
#define SPERR_AUDIO_STOPPED ((HRESULT)0x80045010)
#ifndef STG_E_INVALIDFUNCTION
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030005)
#endif

// The format identifier of a WAVEFORMATEX format.
extern const GUID SPDFID_WaveFormatEx;

typedef void (*SPNOTIFYCALLBACK)(WPARAM wParam, LPARAM lParam);

// One voice (or recogniser) token. Counted; a new token holds one reference for its taker.
class ISpObjectToken {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // The identifier as a CoTaskMemAlloc'd wide text.
    virtual HRESULT GetId(char16_t** id) = 0;
    // A string value of the token's key (empty name: the default value); SPERR_NOT_FOUND when absent.
    // The text is CoTaskMemAlloc'd.
    virtual HRESULT GetStringValue(const char16_t* valueName, char16_t** value) = 0;
    // A value of the token's "Attributes" key; SPERR_NOT_FOUND when absent.
    virtual HRESULT GetAttribute(const char* name, std::string* value) = 0;

protected:
    virtual ~ISpObjectToken() = default;
};

// Every token of a category, each with one reference for the caller, in a stable order. An unknown
// category gives SPERR_NOT_FOUND.
HRESULT SpEnumTokens(const char16_t* categoryId, std::vector<ISpObjectToken*>* tokens);
// The identifiers of the categories.
#define SPCAT_VOICES u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices"
#define SPCAT_RECOGNIZERS u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Recognizers"

namespace sapi {
// The registry store's side of the tokens. A token is the key "<category>\Tokens\<name>" under
// HKEY_LOCAL_MACHINE: its default value and its value "409" the description, "CLSID" its engine's class,
// its subkey "Attributes" the attributes (Name, Gender, Age, Language, Vendor). Each enumeration
// registers the installed voices and the recogniser there, each one whose key the store does not hold
// yet (a key the store's file gives is kept as it is, values and all); enumeration then reads the store
// (a key whose name no installed engine has is not listed, and a token reads its values from its key).
struct TokenValues {
    std::string description;
    std::string clsid;
    std::vector<std::pair<std::string, std::string>> attributes;
};
void RegisterToken(const std::u16string& tokenId, const TokenValues& values);
// A value of the token's key (empty name: the default value), CoTaskMemAlloc'd; SPERR_NOT_FOUND when absent.
HRESULT TokenStringValue(const std::u16string& tokenId, const char16_t* valueName, char16_t** value);
// An attribute of the token ("CLSID": the key's value of that name); SPERR_NOT_FOUND when absent.
HRESULT TokenAttribute(const std::u16string& tokenId, const char* name, std::string* value);
// The identifiers of the category's tokens in the store, in the store's order.
std::vector<std::u16string> CategoryTokenIds(const char16_t* category);
}  // namespace sapi

// An audio sink a voice writes to (the interface a caller's stream implements).
class ISpStreamFormat {
public:
    virtual ~ISpStreamFormat() = default;
    virtual HRESULT Write(const void* data, ULONG bytes, ULONG* written) = 0;
    virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t* position) = 0;
    // The format as a CoTaskMemAlloc'd WAVEFORMATEX (18 bytes plus its extra bytes).
    virtual HRESULT GetFormat(GUID* formatId, WAVEFORMATEX** format) = 0;
};

// The wave/out audio object (SpMMAudioOut). Counted; created with one reference.
class ISpMMSysAudio : public ISpStreamFormat {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT SetFormat(const GUID& formatId, const WAVEFORMATEX* format) = 0;
    virtual HRESULT SetDeviceId(UINT deviceId) = 0;
    // SPAS_CLOSED closes the device (after the audio written so far has played when drain is set).
    virtual HRESULT SetState(SPAUDIOSTATE state, uint64_t reserved) = 0;
};
HRESULT SpCreateMMAudioOut(ISpMMSysAudio** audio);

class ISpVoice {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // A stream output (not owned; it must outlive the voice's use of it) or an audio object (counted).
    virtual HRESULT SetOutput(ISpStreamFormat* stream, BOOL allowFormatChanges) = 0;
    virtual HRESULT SetOutputAudio(ISpMMSysAudio* audio, BOOL allowFormatChanges) = 0;
    virtual HRESULT SetInterest(uint64_t eventInterest, uint64_t queuedInterest) = 0;
    virtual HRESULT SetNotifyCallbackFunction(SPNOTIFYCALLBACK callback, WPARAM wParam, LPARAM lParam) = 0;
    virtual HRESULT SetNotifyWin32Event() = 0;
    virtual HANDLE GetNotifyEventHandle() = 0;
    // S_OK when count events were given, S_FALSE when fewer.
    virtual HRESULT GetEvents(ULONG count, SPEVENT* events, ULONG* fetched) = 0;
    virtual HRESULT Speak(const char16_t* text, DWORD flags, ULONG* streamNumber) = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Resume() = 0;
    virtual HRESULT GetVoice(ISpObjectToken** token) = 0;
    virtual HRESULT SetVoice(ISpObjectToken* token) = 0;
    virtual HRESULT GetVolume(USHORT* volume) = 0;
    virtual HRESULT SetVolume(USHORT volume) = 0;
    virtual HRESULT GetRate(LONG* rate) = 0;
    virtual HRESULT SetRate(LONG rate) = 0;

protected:
    virtual ~ISpVoice() = default;
};
// A voice on the first installed voice; E_FAIL when espeak-ng cannot start.
HRESULT SpCreateVoice(ISpVoice** voice);

// Frees an event's parameter as its type says.
void SpClearEvent(SPEVENT* event);

namespace sapi {
// Espeak-ng's words per minute for a rate -10..10.
int RateToWordsPerMinute(LONG rate);
// A bookmark of a markup text: the place espeak-ng gives it (in characters from 1, where the text after
// its tag begins), its name as espeak-ng reports it (as it stands in the markup) and as the host wrote it.
struct SynthMark {
    long position;
    std::string markupName;
    std::string name;
};
// A SAPI XML text turned into espeak-ng's markup (marks for bookmarks, prosody for rate and volume);
// false when the XML is malformed (then *out holds the text without its markup). *marks (when given)
// gets the text's bookmarks in order.
bool XmlToSynthMarkup(const std::string& xml, std::string* out, std::vector<SynthMark>* marks = nullptr);
// Plain text escaped for espeak-ng's markup mode.
std::string EscapeForMarkup(const std::string& text);
class Resampler;
// Converts 16-bit mono samples at fromRate to the format (PCM 8 or 16 bits, 1 or 2 channels), through a
// band-limited resampler whose state carries over between calls in *resampler (made when it is null or
// converts between other rates).
void ConvertSamples(const int16_t* samples, size_t count, int fromRate, const WAVEFORMATEX& format,
                    std::unique_ptr<Resampler>* resampler, std::vector<BYTE>* out);
}  // namespace sapi

// ---- Recognition: pocketsphinx with its US English model as the one recogniser
//
// - One token in "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Speech\Recognizers" ("\Tokens\PocketSphinx-en-US",
//   name "PocketSphinx US English"), present when the model is installed.
// - The recogniser listens to a wave/in device (SetInputDevice: the audio object SpMMAudioIn) at the
//   device's format, or to a caller's audio source (SetInput: an ISpAudio, below) at the format the
//   source gives (PCM, 8 or 16 bits, mono), resampled to the model's 16 kHz. Listening runs while the
//   recogniser is active (SPRST_ACTIVE) and a grammar rule or dictation is active; a source is set to
//   SPAS_RUN while listening runs and to SPAS_STOP (SPAS_CLOSED when the recogniser goes) after it.
// - Command grammars: the rules' phrases (AddWordTransition) and the rules of a SAPI XML grammar file
//   (LoadCmdFromFile, read strictly: see sapi_grammar.h) become one JSGF grammar of the decoder, every
//   active top-level rule of every grammar of the context one alternative; dictation uses the model's
//   language model. Commands win when both are active.
// - Decoders (about a second to load, tens of megabytes) are loaded lazily, on the recogniser's own
//   thread at its first activation; callers never wait for one. A released recogniser's decoder is kept
//   for the next recogniser of the process.
// - Events: sound start (35) and sound end (36) around each utterance, then recognition (38, lParam a
//   result object) or false recognition (43); start (48) and end (34) of stream when listening starts
//   and stops. Notifications run on the registering thread, as for voices.
enum SPRECOSTATE { SPRST_INACTIVE = 0, SPRST_ACTIVE = 1, SPRST_ACTIVE_ALWAYS = 2, SPRST_INACTIVE_WITH_PURGE = 3 };
enum SPRULESTATE { SPRS_INACTIVE = 0, SPRS_ACTIVE = 1 };
enum SPGRAMMARSTATE { SPGS_DISABLED = 0, SPGS_ENABLED = 1, SPGS_EXCLUSIVE = 3 };
#define SPRAF_TopLevel 0x1
#define SPRAF_Dynamic 0x20
#define SPLO_STATIC 0
#define SPLO_DYNAMIC 1
#define SPWT_LEXICAL 1
#define SPAO_RETAIN_AUDIO 1
typedef struct SPSTATEHANDLE__* SPSTATEHANDLE;

// An audio source a recogniser reads (the interface a caller's recognition stream implements). Read
// returns with data, or once the source has left SPAS_RUN (then also with nothing); SetState(SPAS_STOP)
// from another thread ends a Read that waits. GetFormat gives the source's format.
class ISpAudio : public ISpStreamFormat {
public:
    virtual HRESULT Read(void* data, ULONG bytes, ULONG* read) = 0;
    virtual HRESULT SetState(SPAUDIOSTATE state, uint64_t reserved) = 0;
    // Signalled when data was queued or listening stopped.
    virtual HANDLE EventHandle() = 0;
};

class ISpRecoResult {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // The whole phrase as a CoTaskMemAlloc'd wide text.
    virtual HRESULT GetText(ULONG firstElement, ULONG countOfElements, BOOL useTextReplacements, char16_t** text,
                            BYTE* displayAttributes) = 0;
    // The identifier of the grammar (CreateGrammar) whose rule or dictation gave the result.
    virtual HRESULT GetGrammarId(uint64_t* id) = 0;

protected:
    virtual ~ISpRecoResult() = default;
};

class ISpRecoGrammar {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT LoadDictation(const char16_t* topic, DWORD options) = 0;
    virtual HRESULT SetDictationState(SPRULESTATE state) = 0;
    virtual HRESULT GetRule(const char16_t* name, DWORD ruleId, DWORD attributes, BOOL create, SPSTATEHANDLE* state) = 0;
    virtual HRESULT ClearRule(SPSTATEHANDLE state) = 0;
    // to null: the end of the rule. Only the words of the phrase count (separated by blanks). A phrase of
    // more than 1024 bytes (UTF-8) gives E_INVALIDARG.
    virtual HRESULT AddWordTransition(SPSTATEHANDLE from, SPSTATEHANDLE to, const char16_t* phrase,
                                      const char16_t* separators, DWORD type, float weight, const void* property) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    // name null: every top-level rule (the grammar file's and the dynamic ones).
    virtual HRESULT SetRuleState(const char16_t* name, void* reserved, SPRULESTATE state) = 0;
    // A SAPI XML grammar file; its rules are loaded inactive. A file the reader refuses gives
    // SPERR_UNSUPPORTED_FORMAT and leaves the grammar as it was.
    virtual HRESULT LoadCmdFromFile(const char16_t* path, DWORD options) = 0;
    // The same from a text: a SAPI XML grammar, or with sapi4 a SAPI 4 grammar text.
    virtual HRESULT LoadCmdFromText(const std::string& text, bool sapi4) = 0;
    virtual HRESULT GetGrammarState(SPGRAMMARSTATE* state) = 0;

protected:
    virtual ~ISpRecoGrammar() = default;
};

class ISpRecoContext {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT SetNotifyCallbackFunction(SPNOTIFYCALLBACK callback, WPARAM wParam, LPARAM lParam) = 0;
    virtual HRESULT SetInterest(uint64_t eventInterest, uint64_t queuedInterest) = 0;
    virtual HRESULT SetAudioOptions(DWORD options, const GUID* formatId, const WAVEFORMATEX* format) = 0;
    virtual HRESULT SetMaxAlternates(ULONG count) = 0;
    virtual HRESULT CreateGrammar(uint64_t grammarId, ISpRecoGrammar** grammar) = 0;
    virtual HRESULT GetEvents(ULONG count, SPEVENT* events, ULONG* fetched) = 0;

protected:
    virtual ~ISpRecoContext() = default;
};

class ISpRecognizer {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT SetRecognizer(ISpObjectToken* token) = 0;
    // Listens to a wave/in device at the format.
    virtual HRESULT SetInputDevice(UINT deviceId, const WAVEFORMATEX* format) = 0;
    // Listens to the source instead (not owned; it must outlive the recogniser). A source whose format
    // the recogniser cannot take gives SPERR_UNSUPPORTED_FORMAT.
    virtual HRESULT SetInput(ISpAudio* input, BOOL allowFormatChanges) = 0;
    virtual HRESULT CreateRecoContext(ISpRecoContext** context) = 0;
    virtual HRESULT SetRecoState(SPRECOSTATE state) = 0;
    virtual HRESULT GetRecoState(SPRECOSTATE* state) = 0;
    // Headless: S_OK for the dialogs the recogniser has, which have nothing to change.
    virtual HRESULT DisplayUI(HWND parent, const char16_t* title, const char16_t* typeOfUI, void* extra, ULONG extraSize) = 0;
    virtual HRESULT IsUISupported(const char16_t* typeOfUI, void* extra, ULONG extraSize, BOOL* supported) = 0;

protected:
    virtual ~ISpRecognizer() = default;
};
HRESULT SpCreateInprocRecognizer(ISpRecognizer** recognizer);

namespace sapi {
// True once a decoder has loaded (for tests and the demo's wait).
bool RecognizerLoaded();
// Frees the decoders no recogniser uses, so that the next recogniser loads its own (for tests).
void DropIdleDecoders();
// Recognises a recording (16-bit mono PCM at rate) as a recogniser listening for the phrases hears it:
// the same front end, end-pointing and grammar. *results: the text of each utterance, "" for one the
// decoder gave nothing for. False when no decoder could listen for the phrases. frontEnd false: a 16 kHz
// recording goes to the decoder with the noise floor alone (the decoder's own figure). For tests and the
// bench.
bool RecogniseRecording(const std::vector<int16_t>& samples, int rate, const std::vector<std::string>& phrases,
                        std::vector<std::string>* results, bool frontEnd = true);
// What a recogniser tells of a recording, in order: sound start and end, hypotheses and results (text),
// false recognitions, interference (value: the SPINTERFERENCE number).
struct RecoEvent {
    SPEVENTENUM id;
    std::string text;
    int value = 0;
};
// As RecogniseRecording, with every event. freshDecoder: a decoder loaded for this recording alone
// (and freed after it) instead of one from the pool.
bool RecogniseRecordingEvents(const std::vector<int16_t>& samples, int rate, const std::vector<std::string>& phrases,
                              std::vector<RecoEvent>* events, bool freshDecoder = false);
}  // namespace sapi
