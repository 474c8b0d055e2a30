// The sample pump of a recording stream: every software detector works on blocks of floats, never on
// the recorded bytes. A stream owns one CSample, hands it each recorded PCM buffer, and the pump
// converts the bytes to floats, measures each block (mean absolute first difference = "activity",
// mean square = "energy"), removes a slowly tracked DC offset and gives every full block to each
// registered listener. Listeners ask the pump for the rate, the silence level and the running sample
// position, so that all detectors of one stream share one clock and one notion of silence.
//
// Conversion: 8-bit unsigned (b - 127) / 128; 16-bit signed v / 32767; 32-bit IEEE float as it is. Each
// run of samples up to the block's end is converted, measured and DC-corrected in one pass of a loop
// that goes eight samples a turn (a multiplication, never a division, per sample; the sums in partial
// sums); the values are those of the sample-by-sample definition to within rounding.
// DC tracking: at the end of a quiet block (activity below the silence amplitude and energy below
// 0.5) the estimate moves two thirds of the way toward the block's mean of the raw samples.
//
// Threads: Init and AddListener run on the thread that opens the stream, before the device starts;
// Process, and with it every listener, on the thread that delivers recorded buffers. No locks. No
// allocation per buffer or block: the block buffer is allocated by Init and reused.
#pragma once

#include <memory>
#include <vector>

#include "platform/win32/win32_types.h"

namespace Vesmor {
namespace Orvanel {

class CSample;

// A listener of the pump.
class CSampleEvent {
public:
    virtual ~CSampleEvent() = default;
    virtual void SetSample(CSample* sample) { m_sample = sample; }
    // One block of count DC-corrected samples; activity and energy are means over the raw samples.
    // The pointer is valid only during the call.
    virtual void OnSamples(const FLOAT* block, INT count, double activity, double energy) = 0;

    // Accessors of the attached pump (which must be set).
    INT GetSampleRate() const;
    FLOAT GetSilenceLevel() const;  // linear amplitude
    // During OnSamples: the index (since Init) of the block's first sample.
    INT GetSamplePosition() const;
    CSample* GetSample() const { return m_sample; }

protected:
    CSample* m_sample = nullptr;
};

class CSample {
public:
    CSample() = default;
    CSample(const CSample&) = delete;
    CSample& operator=(const CSample&) = delete;
    ~CSample() = default;

    // Rate, width, silence level (dB) and block length; position 0. Keeps the pending block, the sums,
    // the previous sample and the DC estimate. Returns 0.
    INT Init(INT bitsPerSample, INT sampleRate, FLOAT silenceDb, INT blockLength);
    // Each listener at most once. Returns 0.
    INT AddListener(CSampleEvent* listener);
    // 0, or -1 when the width is not 1, 2 or 4 bytes (nothing is processed). flush dispatches a
    // pending partial block at once.
    INT Process(const BYTE* data, INT length, INT flush);

    INT GetSampleRate() const { return m_sampleRate; }
    FLOAT GetSilenceAmplitude() const { return m_silenceAmplitude; }
    FLOAT GetSilenceLevelDb() const { return m_silenceDb; }
    INT GetPosition() const { return m_position; }
    INT GetBlockLength() const { return m_blockLength; }
    FLOAT GetDCEstimate() const { return m_dc; }
    size_t GetListenerCount() const { return m_listeners.size(); }

private:
    template <class Width>
    void PutSamples(const BYTE* data, INT samples);
    void CloseBlock(bool trackDC);
    void DispatchBlock();

    FLOAT m_silenceAmplitude = 0.0f;
    FLOAT m_silenceDb = 0.0f;
    FLOAT m_dc = 0.0f;
    std::unique_ptr<FLOAT[]> m_block;
    INT m_capacity = 0;  // floats in m_block
    FLOAT m_previous = 0.0f;
    double m_activitySum = 0.0;
    double m_energySum = 0.0;
    double m_sum = 0.0;  // of the raw samples of the block
    INT m_fill = 0;
    // Ascending pointer order, each at most once; not owned. A sorted array: the dispatch of every block
    // walks it.
    std::vector<CSampleEvent*> m_listeners;
    INT m_blockLength = 0;
    INT m_bytesPerSample = 0;
    INT m_sampleRate = 0;
    INT m_position = 0;
};

inline INT CSampleEvent::GetSampleRate() const { return m_sample->GetSampleRate(); }
inline FLOAT CSampleEvent::GetSilenceLevel() const { return m_sample->GetSilenceAmplitude(); }
inline INT CSampleEvent::GetSamplePosition() const { return m_sample->GetPosition(); }

}  // namespace Orvanel
}  // namespace Vesmor
