// Sample-rate conversion for speech, and the recogniser's front end.
//
// - Resampler: band-limited (a Kaiser-windowed sinc, one polyphase branch per output phase of the rational
//   ratio, about 80 dB of stop band). Going down, what lies above the new Nyquist frequency is filtered
//   out instead of folding back into the band as noise (a voice's "s" at 22,050 Hz onto 8 kHz telephone
//   audio); going up, the band is not imaged above the old one. Its state carries over between blocks.
// - RecoFrontEnd: the audio the recogniser hears (PCM at the source's rate) as the decoder's input, the
//   model's 16 kHz in frames of 10 ms:
//   - rate: the resampler above;
//   - noise floor: the model was trained on recordings, never on digital silence; an empty band (a
//     telephone call has nothing above 4 kHz) or an exact zero gives its filter bank energies far below
//     anything it has seen, and its voice activity detector a noise estimate of nothing. A steady noise
//     about 50 dB below full scale (deterministic, so that one recording always decodes the same) is
//     added to every sample;
//   - high band (8 kHz input, the telephone band): the model tells "s" from silence or a vowel by what
//     lies above 4 kHz, which the call does not carry ("seven" is heard as "one", "six" as "eight").
//     Each 10 ms frame's levels in three bands of the call's band (L 0.2-1 kHz, M 1-2.5 kHz, H 2.5-3.7
//     kHz, in dB) give a sibilant score (H - M) + (H - L): a hiss rises towards the band's top, a vowel
//     falls. Noise in 4.5-6.5 kHz is added with a gate that opens with the score:
//       vowel, nasal, voiced stop   score -30..-15 dB   gate 0 (nothing added)
//       "h" (breath shaped by the   score  -6..0 dB     gate 0 (else "help" is heard as "sales")
//       vowel after it)
//       "s", "sh", "x" of "six"     score   0..+20 dB   gate 0..1 (fully open from 4 dB)
//     at 6 dB above the frame's H level when fully open (a hiss is stronger above 4 kHz than below);
//     the gate moves smoothly over each frame, so that no step is added;
//   - frames: whatever the sizes the source delivers, the output is cut into whole 10 ms frames, so that
//     the decoder sees the same frames, and ends an utterance at the same frame, wherever the source's
//     blocks fall. The recogniser itself (sapi_sr.cpp) shapes each utterance from its own first frame
//     (FrameShaper, restarted), where SpeechSegmenter below places it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sapi {

class Resampler {
public:
    // Rates in samples per second, 1,000 to 192,000.
    Resampler(int fromRate, int toRate);

    // Takes the next input samples and appends the output samples they complete.
    void Push(const int16_t* samples, size_t count, std::vector<float>* out);

    int FromRate() const { return m_from; }
    int ToRate() const { return m_to; }

private:
    int m_from, m_to;
    bool m_passThrough = false;
    // Output sample k lies at input time k * m_down / m_up.
    int m_up = 1, m_down = 1;
    int m_halfTaps = 0;            // taps each side of the output time
    int m_phases = 1;              // rows of m_kernel (m_up, or fewer for a ratio of large terms)
    std::vector<float> m_kernel;   // m_phases rows of 2 * m_halfTaps taps
    std::vector<float> m_history;  // input still needed, m_base the index of its first sample
    long long m_base = 0;
    long long m_center = 0;        // the input sample at or before the next output's time
    long long m_phase = 0;         // the next output's time past m_center, in 1/m_up of a sample
};

// The shaping of the model-rate samples, frame by frame (the noise floor, and the high band for telephone
// audio, see above). Restart gives the state of a new one, so that an utterance shaped from its first
// frame comes out the same wherever it fell in the stream.
class FrameShaper {
public:
    static constexpr size_t kFrameSamples = 160;  // 10 ms at 16 kHz
    // extend: add the high band (8 kHz input); noise: add the noise floor.
    FrameShaper(bool extend, bool noise = true);
    void Restart();
    // One whole frame of model-rate samples in, the decoder's samples out (kFrameSamples each).
    void Frame(float* frame, int16_t* out);

    // A second-order filter section (a band pass, constant 0 dB peak gain).
    struct BandPass {
        BandPass(double centreHz, double q, double rate);
        float Run(float x) {
            const float y = b0 * (x - x2) - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
        void Clear() { x1 = x2 = y1 = y2 = 0; }
        float b0, a1, a2;
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

private:
    int16_t Noisy(float sample);
    void ExtendFrame(float* frame);

    bool m_extend, m_noise;
    uint32_t m_noiseState = 0;
    BandPass m_low, m_mid, m_high, m_hiss;
    float m_hissScale = 1;  // makes the filtered noise of unit power
    float m_gain = 0;       // the high band's amplitude at the end of the last frame
    uint32_t m_hissNoise = 0;
};

class RecoFrontEnd {
public:
    static constexpr int kModelRate = 16000;
    static constexpr size_t kFrameSamples = FrameShaper::kFrameSamples;

    // inputRate: the source's samples per second (4,000 to 96,000).
    explicit RecoFrontEnd(int inputRate);

    // Takes the next input samples; appends every frame they complete to *frames (kFrameSamples each).
    void Push(const int16_t* samples, size_t count, std::vector<int16_t>* frames);

    using BandPass = FrameShaper::BandPass;

private:
    Resampler m_resampler;
    std::vector<float> m_resampled;
    std::vector<float> m_frame;  // model-rate samples of a frame not yet complete
    FrameShaper m_shaper;
};

// How tonal a sound is, from the model-rate samples before they are shaped (what the call carries): a
// tone, a pair of key tones, a chord or a tune sits still in a few narrow spectral lines, where a voice
// spreads over many harmonics under its formants and moves them from frame to frame. Each 10 ms frame
// is looked at through the last 64 ms (a Hann window of 1,024 samples, 15.6 Hz a bin). A line is a
// local maximum of the power spectrum with the two bins either side (the window's main lobe); a share
// is the part of the window's energy in the strongest lines. A frame is tonal when
//   - its 4 strongest lines hold kFewLinesShare of its energy (a tone, a pair, a note and its overtones), or
//   - its 8 strongest hold kManyLinesShare and its amplitude spectrum is the one of 30 ms before to
//     kStillness (cosine similarity): a chord, and a note whose overtones are many, held still. A voice's
//     harmonics, however few carry its energy, drift with its pitch and formants.
// The sound is tonal when at least kTonalPart of its loud frames (within kLoudBelowPeakDb of its loudest)
// are. Of the bench's spoken words (eight voices, three rates, 8 and 16 kHz) no more than 0.41 of the
// loud frames are tonal (99 in 100 under 0.2); of its cadenced tones, key tones and tunes 0.68 or more,
// of its chords 0.9 for half of them.
class TonalMeter {
public:
    static constexpr size_t kFrameSamples = FrameShaper::kFrameSamples;
    static constexpr size_t kWindow = 1024;
    static constexpr size_t kStillLag = 3;  // frames
    static constexpr double kFewLinesShare = 0.95;
    static constexpr double kManyLinesShare = 0.9;
    static constexpr double kStillness = 0.98;
    static constexpr double kLoudBelowPeakDb = 20;
    static constexpr double kTonalPart = 0.6;

    TonalMeter();
    // A new sound.
    void Restart();
    // The sound's next frame (kFrameSamples).
    void Frame(const float* frame);
    // The part of the sound's loud frames that are tonal (0 when there is none).
    double TonalPart() const;
    bool Tonal() const { return TonalPart() >= kTonalPart; }

private:
    void Spectrum();
    // The part of the energy in the count strongest lines of the last spectrum.
    double Share(int count);

    std::vector<float> m_samples;  // the last kWindow samples, oldest first
    std::vector<double> m_window;  // Hann
    std::vector<double> m_re, m_im, m_power;
    std::vector<std::pair<double, size_t>> m_peaks;
    std::vector<char> m_taken;
    std::vector<std::vector<double>> m_amplitudes;  // the last kStillLag + 1 amplitude spectra, a ring
    size_t m_spectra = 0;                           // spectra taken since the sound began
    struct Look {
        double db;
        bool tonal;
    };
    std::vector<Look> m_looks;
};

// Where utterances begin and end, and what is wrong with the signal, from the model-rate samples before
// they are shaped (what the call carries). Levels are of 10 ms frames, in dB of full scale (RMS).
//
// - The floor: the lowest frame level of the last 1.5 s (a pause between words, the line's own noise).
// - Sound starts when three frames in a row reach the start level, the higher of -42 dBFS and 12 dB over
//   the floor. The utterance is then placed on the sample: it begins 250 ms before the first sample of
//   the first 10 ms window (looked for from 200 ms before the first loud frame, never before the last
//   utterance's end) whose RMS reaches 6 dB under the start level. A window, not a sample: a line's
//   noise has peaks well over its RMS, and a word must not be placed on the noise that came before it.
//   So a word after any silence, or after any length of the same noise, is the same utterance, on the
//   same frames; its frames run on from there.
//     frames  ..--^^^  start (the third loud frame); the utterance from 250 ms before the first sample
//     frames  ^^^-----...(50 quiet frames)  end: 500 ms below the end level (3 dB under the start level;
//             once the sound has gone on for 1.5 s, also at least 9 dB over its own quietest frame: a
//             steady noise ends then; the sound's own frames, so that what came before it does not
//             move its end)
//     a sound of more than 10 s is cut there, and a new one may start at once.
// - Interference, each told once until its cause has gone:
//     no signal   1 s of frames below -70 dBFS outside an utterance (digital silence, a dead line)
//     noise       the floor at -45 dBFS or higher (told again once it has fallen below -50 dBFS)
//     too loud    16 samples or more of an utterance at the clipping level (32,000 of 32,767)
//     too quiet   an utterance whose loudest frame stays below -30 dBFS, or 100 ms of a sound 12 dB or
//                 more over the floor that never reaches the start level
class SpeechSegmenter {
public:
    static constexpr size_t kFrameSamples = FrameShaper::kFrameSamples;
    static constexpr int kPrerollFrames = 25;  // the frames of an utterance before its first sample
    enum Interference { kNoInterference = 0, kNoise = 1, kNoSignal = 2, kTooLoud = 3, kTooQuiet = 4 };
    struct Segment {
        enum Kind { kStart, kFrame, kEnd, kInterference } kind;
        Interference interference = kNoInterference;  // kInterference
        size_t frame = 0;                              // kFrame: the index of its samples in Frames()
        int loudFrames = 0;                            // kEnd: frames of the utterance at the start level
        int quietFrames = 0;                           // kEnd: the quiet frames that ended it
    };

    SpeechSegmenter();
    // Takes the next model-rate samples; appends what they complete to *out. A kFrame segment's samples
    // stay in Frames() until the next Push.
    void Push(const float* samples, size_t count, std::vector<Segment>* out);
    // Ends the utterance under way (listening stops).
    void Finish(std::vector<Segment>* out);
    bool InUtterance() const { return m_inUtterance; }
    const float* FrameAt(size_t index) const { return &m_frames[index * kFrameSamples]; }
    double FloorDb() const { return m_floorDb; }

private:
    float& At(long long index) { return m_history[static_cast<size_t>(index % kHistory)]; }
    static double LevelDb(const float* frame);
    void GridFrame(const float* frame, std::vector<Segment>* out);
    void Level(double db, std::vector<Segment>* out);
    void Begin(std::vector<Segment>* out);
    void UtteranceFrame(std::vector<Segment>* out);
    void End(std::vector<Segment>* out);
    void Tell(Interference what, std::vector<Segment>* out);

    static constexpr long long kHistory = 16000;  // 1 s of samples
    std::vector<float> m_history;
    long long m_pos = 0;  // samples taken so far
    // The stream's own 10 ms grid (outside utterances).
    long long m_gridAt = 0;
    std::vector<double> m_levels;  // the last 150 frame levels, for the floor
    size_t m_levelAt = 0;
    double m_floorDb = -120;
    int m_loudRun = 0;
    long long m_firstLoud = 0;
    long long m_lastEnd = 0;
    int m_silentRun = 0;
    int m_faintRun = 0, m_sinceFaint = 0;
    bool m_toldQuiet = false;
    // The utterance under way, on its own grid from m_uttAt.
    bool m_inUtterance = false;
    long long m_uttAt = 0;
    double m_endDb = 0;
    int m_quietRun = 0, m_uttFrames = 0, m_loudFrames = 0, m_clipped = 0;
    double m_peakDb = -120;
    long long m_onset = 0;      // the utterance's first sample
    double m_uttFloorDb = 0;    // the quietest of its frames from there
    int m_soundFrames = 0;      // ... and how many there have been
    bool m_toldNoSignal = false, m_toldNoise = false, m_toldLoud = false;
    std::vector<float> m_frames;  // the kFrame segments' samples of the last Push
};

}  // namespace sapi
