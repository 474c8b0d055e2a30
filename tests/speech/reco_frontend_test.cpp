// The recogniser's front end: the band-limited resampler, frames that do not depend on how the source
// cuts its blocks, and recognition that does not depend on where the speech falls in them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/speech/sapi.h"
#include "platform/speech/sapi_frontend.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_thread.h"
#include "speech/CaptureStream.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> Tone(double hz, int rate, double seconds, double amplitude = 16000.0) {
    std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(amplitude * std::sin(2 * kPi * hz * i / rate));
    return out;
}

// The level (dB of the amplitude 16000) of one frequency in the samples (a single-bin DFT over the middle).
double LevelAt(const std::vector<float>& x, double hz, int rate) {
    const size_t from = x.size() / 4, to = 3 * x.size() / 4;
    double re = 0, im = 0;
    for (size_t i = from; i < to; ++i) {
        double w = 0.5 - 0.5 * std::cos(2 * kPi * (i - from) / (to - from));  // Hann
        re += w * x[i] * std::cos(2 * kPi * hz * i / rate);
        im += w * x[i] * std::sin(2 * kPi * hz * i / rate);
    }
    const double amplitude = 4.0 * std::sqrt(re * re + im * im) / (to - from);  // Hann's gain is 1/2
    return 20.0 * std::log10(std::max(amplitude, 1e-9) / 16000.0);
}

std::vector<float> Resample(const std::vector<int16_t>& in, int from, int to) {
    sapi::Resampler r(from, to);
    std::vector<float> out;
    r.Push(in.data(), in.size(), &out);
    return out;
}

// The band passes at its level; what lies beyond the lower Nyquist frequency neither folds back when
// going down nor is imaged when going up.
TEST(RecoFrontEnd, ResamplerIsBandLimited) {
    struct Row {
        int from, to;
        double hz;        // the input tone
        double passAt;    // where it must arrive at its level (0: nowhere)
        double quietAt;   // where nothing of it may arrive
    } rows[] = {
        {8000, 16000, 1000, 1000, 7000},    // the image of 1 kHz about 4 kHz
        {8000, 16000, 3000, 3000, 5000},
        {22050, 8000, 1000, 1000, 0},
        {22050, 8000, 6000, 0, 2000},       // 6 kHz would fold onto 2 kHz
        {22050, 16000, 10000, 0, 6000},     // 10 kHz would fold onto 6 kHz
        {11025, 16000, 2500, 2500, 8525},
    };
    for (const auto& row : rows) {
        std::vector<float> out = Resample(Tone(row.hz, row.from, 1.0), row.from, row.to);
        ASSERT_NEAR(static_cast<double>(out.size()), row.to * 1.0, row.to * 0.01) << row.from << " " << row.hz;
        if (row.passAt > 0) {
            EXPECT_NEAR(LevelAt(out, row.passAt, row.to), 0.0, 0.5) << row.from << " " << row.hz;
        }
        if (row.quietAt > 0) {
            EXPECT_LT(LevelAt(out, row.quietAt, row.to), -60.0) << row.from << " " << row.hz;
        }
    }
}

// The same input gives the same frames however it is cut into blocks.
TEST(RecoFrontEnd, FramesDoNotDependOnBlocks) {
    std::vector<int16_t> in = Tone(440, 8000, 0.5);
    auto run = [&](size_t block) {
        sapi::RecoFrontEnd front(8000);
        std::vector<int16_t> frames;
        for (size_t at = 0; at < in.size(); at += block) front.Push(in.data() + at, std::min(block, in.size() - at), &frames);
        return frames;
    };
    const std::vector<int16_t> whole = run(in.size());
    EXPECT_EQ(whole.size() % sapi::RecoFrontEnd::kFrameSamples, 0u);
    EXPECT_GE(whole.size(), 7800u);
    for (size_t block : {1, 7, 80, 160, 800, 1601}) EXPECT_EQ(run(block), whole) << block;
    // Digital silence reaches the decoder as a low noise floor, never as exact zeros.
    sapi::RecoFrontEnd front(8000);
    std::vector<int16_t> silence(8000, 0), frames;
    front.Push(silence.data(), silence.size(), &frames);
    double power = 0;
    for (int16_t s : frames) power += static_cast<double>(s) * s;
    const double rms = std::sqrt(power / frames.size());
    EXPECT_GT(rms, 30.0);
    EXPECT_LT(rms, 300.0);
}

// Telephone audio gets a high band (above 4 kHz) only where a frame sounds like a hiss: a band of noise
// at the top of the call's band ("s") gains one well above the noise floor, a voiced sound (harmonics
// falling with frequency) and silence gain nothing, and audio at the model's own rate is left as it is.
// What the front end adds is its output less the resampled input: the noise floor, and the high band.
TEST(RecoFrontEnd, HighBandOnlyForAHissOnTelephoneAudio) {
    // The power the front end adds, over the noise floor's alone, in dB (after the first 100 ms).
    auto added = [](const std::vector<int16_t>& in, int rate) {
        sapi::RecoFrontEnd front(rate);
        std::vector<int16_t> frames;
        front.Push(in.data(), in.size(), &frames);
        const std::vector<float> plain = Resample(in, rate, sapi::RecoFrontEnd::kModelRate);
        double power = 0;
        size_t n = 0;
        for (size_t i = 1600; i < std::min(frames.size(), plain.size()); ++i, ++n)
            power += (frames[i] - plain[i]) * (frames[i] - plain[i]);
        return 10 * std::log10(power / std::max<size_t>(n, 1) / (100.0 * 100.0));  // the floor: RMS 100
    };
    auto hiss = [](int rate) {
        sapi::RecoFrontEnd::BandPass band(3100, 1.5, rate);
        uint32_t state = 12345;
        std::vector<int16_t> out(static_cast<size_t>(rate));
        for (auto& s : out) {
            state = state * 1664525u + 1013904223u;
            s = static_cast<int16_t>(band.Run(static_cast<float>(static_cast<int32_t>(state) / 65536.0 / 4)));
        }
        return out;
    };
    std::vector<int16_t> voiced(8000);
    for (size_t i = 0; i < voiced.size(); ++i) {
        double v = 0;
        for (int k = 1; k * 150 < 3400; ++k) v += 6000.0 / k * std::sin(2 * kPi * 150 * k * i / 8000);
        voiced[i] = static_cast<int16_t>(std::clamp(v, -32000.0, 32000.0));
    }
    struct Row {
        const char* name;
        std::vector<int16_t> input;
        int rate;
        double least, most;  // dB over the noise floor
    } rows[] = {
        {"silence on a call", std::vector<int16_t>(8000, 0), 8000, -1, 1},
        {"a hiss on a call", hiss(8000), 8000, 20, 60},
        {"a voiced sound on a call", voiced, 8000, -1, 1},
        {"a hiss at the model's rate", hiss(16000), 16000, -1, 1},
    };
    for (const auto& row : rows) {
        const double db = added(row.input, row.rate);
        EXPECT_GE(db, row.least) << row.name;
        EXPECT_LE(db, row.most) << row.name;
    }
}

// A voice's output at 8 kHz, as a call carries it.
std::vector<int16_t> Spoken(const char16_t* text) {
    speechcapture::CaptureStream out(8000);
    ISpVoice* voice = nullptr;
    EXPECT_EQ(SpCreateVoice(&voice), S_OK);
    if (!voice) return {};
    voice->SetOutput(&out, FALSE);
    const uint64_t mask = SPFEI(SPEI_END_INPUT_STREAM);
    voice->SetInterest(mask, mask);
    voice->SetNotifyWin32Event();
    EXPECT_EQ(voice->Speak(text, SPF_ASYNC, nullptr), S_OK);
    bool done = false;
    while (!done) {
        // Synthesis runs as fast as it can; the wait only guards against a voice that never ends.
        if (WaitForSingleObject(voice->GetNotifyEventHandle(), 30000) != WAIT_OBJECT_0) break;
        SPEVENT e;
        ULONG got = 0;
        while (voice->GetEvents(1, &e, &got) == S_OK && got == 1) {
            done = done || e.eEventId == SPEI_END_INPUT_STREAM;
            SpClearEvent(&e);
        }
    }
    voice->Release();
    EXPECT_TRUE(done);
    return out.Samples();
}

// One recording replayed after lead-ins of silence from 0 to 95 ms (every phase of the decoder's frames
// and of the source's blocks) is heard the same each time, and as what was said.
TEST(RecoFrontEnd, RecognitionDoesNotDependOnWhereSpeechFalls) {
    const std::vector<std::string> phrases = {"yes", "no", "operator"};
    for (const char16_t* word : {u"operator", u"yes", u"no"}) {
        std::vector<int16_t> speech = Spoken(word);
        ASSERT_GT(speech.size(), 2000u);
        for (int leadMs : {0, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95}) {
            std::vector<int16_t> recording(static_cast<size_t>(8 * leadMs), 0);
            recording.insert(recording.end(), speech.begin(), speech.end());
            recording.resize(recording.size() + 8000, 0);
            std::vector<std::string> results;
            ASSERT_TRUE(sapi::RecogniseRecording(recording, 8000, phrases, &results));
            ASSERT_EQ(results.size(), 1u) << leadMs;
            std::u16string w(word);
            EXPECT_EQ(results[0], std::string(w.begin(), w.end())) << "after " << leadMs << " ms";
        }
    }
}

}  // namespace
