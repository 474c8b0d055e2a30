// The voice modem's codec: the modem's wave transform chosen by its transform id (between PCM 8 kHz
// 16-bit mono and the modem's sample format), an ACM stream between the call's format and that PCM
// when they differ, and the DLE escaping of the bytes sent to the modem.
//
//   play:   call format -> [ACM] -> PCM 8k16 -> play transform -> DLE escaping -> OnConverted
//   record: modem bytes -> record transform -> PCM 8k16 -> [ACM] -> call format -> OnConverted
//
// Both stages may keep part of what they were given for the next block: the ACM the bytes of a codec
// block not yet whole and the resampler's last samples, the transform an ADPCM sample waiting for its
// pair. Flush, at the end of the data (a play's source exhausted, a recording stopped), sends what
// they hold on, so that the play and the recording end with their last sample.
//
// Used on one thread at a time: the modem's worker (and the host's thread before the modem starts).
#pragma once

#include <vector>

#include "media/ACMBuffer.h"
#include "platform/audio/mmsystem.h"
#include "platform/audio/msacm.h"
#include "platform/audio/umdmxfrm.h"
#include "platform/win32/win32_types.h"

enum : int { CODEC_PLAY = 0, CODEC_RECORD = 1 };

class CAudioCodec {
public:
    explicit CAudioCodec(DWORD transformId);
    CAudioCodec(const CAudioCodec&) = delete;
    CAudioCodec& operator=(const CAudioCodec&) = delete;
    ~CAudioCodec();

    // 0 when the transforms of the id were found.
    LONG GetXformResult() const { return m_xformResult; }
    // 0, or the ACM's result when the call format cannot be converted to or from PCM 8 kHz 16-bit.
    LONG SetFormat(int direction, const WAVEFORMATEX* callFormat);
    bool IsPassThrough() const { return m_passThrough; }
    // The audio in the codec's direction; E_FAIL when the transform fails.
    HRESULT Process(const BYTE* data, DWORD bytes);
    // The end of the data: what the stages still hold is converted and handed on. E_FAIL when a stage
    // fails.
    HRESULT Flush();
    // The transform's work-buffer size for that many input bytes.
    DWORD GetSizes(int direction, DWORD bytes, DWORD* first);
    void SetSink(CWaveConvertEvents* sink) { m_sink = sink; }

    // Every DLE (0x10) doubled; the output is sized for the worst case, so nothing is dropped.
    static void EscapeDLE(const BYTE* data, DWORD bytes, std::vector<BYTE>& out);

private:
    HRESULT Output(const BYTE* data, DWORD bytes);
    // extra: 0, or kXformEnd at the end of the data.
    HRESULT Transform(int direction, const BYTE* data, DWORD bytes, std::vector<BYTE>& out, DWORD extra = 0);
    // The ACM stage: out gets what it gives for the bytes (what it does not use yet stays with it).
    HRESULT Acm(const BYTE* data, DWORD bytes, std::vector<BYTE>& out);
    // Ends the ACM stage: what it still holds (a partial block, the resampler's tail).
    HRESULT AcmEnd(std::vector<BYTE>& out);
    void TakeAcmOutput(std::vector<BYTE>& out);
    // Play direction: PCM 8 kHz 16-bit through the play transform and the DLE escaping to the sink.
    HRESULT Play(const BYTE* pcm, DWORD bytes, DWORD extra);

    XFORM_INFO m_record{};
    XFORM_INFO m_play{};
    std::vector<BYTE> m_recordState;
    std::vector<BYTE> m_playState;
    LONG m_xformResult = -1;
    bool m_passThrough = false;
    int m_direction = CODEC_PLAY;
    // The formats of the ACM stage, which reads them for its life: declared first, so that they outlive it.
    std::vector<BYTE> m_acmSource;
    std::vector<BYTE> m_acmDestination;
    CACMBuffer m_acm;
    CWaveConvertEvents* m_sink = nullptr;
    DWORD m_produced = 0;
};
