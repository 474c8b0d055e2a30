// The SAPI 4 surface of the platform layer's speech: text-to-speech modes over espeak-ng voices.
//
// - Modes: one per espeak-ng voice (the SAPI 5 voices, in the same order); a mode's GUID is derived from
//   the voice's file name (FNV-1a), so it is the same in every run. Engine GUID: one for all modes.
// - A TTS central plays a mode through a wave/out device (the multimedia audio destination). Its text is
//   tagged text: \Pau=n\ pauses n ms, \Spd=n\ and \Vol=n\ set speed and volume, \Mrk=n\ marks, any other
//   \tag\ is skipped. Speed is in words per minute (0..400); volume is 32 bits, the low word the left and
//   the high word the right channel (0..65535 each; the voice plays their mean).
// - Notifications: AudioStart and AudioStop once per stretch of audio (each text), WordPosition per word
//   to the text's buffer sink; they run on the thread that made the central, inside its message pumps.
#pragma once

#include <cstdint>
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
HRESULT Sapi4CreateTTSCentralOnStream(const GUID& modeId, ISpStreamFormat* stream, ITTSCentralW** central);
