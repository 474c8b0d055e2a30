// The recogniser's front end: the band-limited resampler, frames that do not depend on how the source
// cuts its blocks, recognition that does not depend on where the speech falls in them nor on what the
// decoder heard before, silence and non-speech left unrecognised, hypotheses and interference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/HeapTrend.h"
#include "platform/speech/sapi.h"
#include "platform/speech/sapi_frontend.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"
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

constexpr const char16_t* kVoices[] = {
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en-US",
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en",
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en-GB-x-rp",
};
const std::vector<std::string> kDigits = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
const std::vector<std::string> kMenu = {"yes", "no", "operator", "sales", "support", "billing", "repeat", "cancel", "help", "main menu"};

// A voice's output at 8 kHz, as a call carries it (voice: a token identifier, or null for the default).
std::vector<int16_t> Spoken(const char16_t* text, const char16_t* voiceId = nullptr) {
    speechcapture::CaptureStream out(8000);
    ISpVoice* voice = nullptr;
    EXPECT_EQ(SpCreateVoice(&voice), S_OK);
    if (!voice) return {};
    if (voiceId) {
        std::vector<ISpObjectToken*> tokens;
        EXPECT_EQ(SpEnumTokens(SPCAT_VOICES, &tokens), S_OK);
        bool found = false;
        for (ISpObjectToken* t : tokens) {
            char16_t* id = nullptr;
            if (t->GetId(&id) == S_OK && id && std::u16string(id) == voiceId) {
                voice->SetVoice(t);
                found = true;
            }
            CoTaskMemFree(id);
            t->Release();
        }
        EXPECT_TRUE(found);
    }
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

std::vector<int16_t> AfterLeadIn(const std::vector<int16_t>& speech, int leadMs, int afterMs = 1000) {
    std::vector<int16_t> recording(static_cast<size_t>(8 * leadMs), 0);
    recording.insert(recording.end(), speech.begin(), speech.end());
    recording.resize(recording.size() + static_cast<size_t>(8 * afterMs), 0);
    return recording;
}

std::vector<sapi::RecoEvent> Heard(const std::vector<int16_t>& recording, const std::vector<std::string>& phrases,
                                   bool fresh = false) {
    std::vector<sapi::RecoEvent> events;
    EXPECT_TRUE(sapi::RecogniseRecordingEvents(recording, 8000, phrases, &events, fresh));
    return events;
}

// The first recognition's text, "" for none.
std::string FirstText(const std::vector<sapi::RecoEvent>& events) {
    for (const auto& e : events)
        if (e.id == SPEI_RECOGNITION) return e.text;
    return "";
}

size_t Count(const std::vector<sapi::RecoEvent>& events, SPEVENTENUM id, int value = -1) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const sapi::RecoEvent& e) {
        return e.id == id && (value < 0 || e.value == value);
    }));
}

// Every digit of several voices, after lead-ins of digital silence from nothing to 100 ms (other phases of
// the decoder's frames and of the source's blocks), is heard the same each time. Most are heard right.
TEST(RecoFrontEnd, RecognitionDoesNotDependOnWhereSpeechFalls) {
    int right = 0, total = 0;
    for (const char16_t* voice : kVoices) {
        for (const std::string& digit : kDigits) {
            const std::vector<int16_t> speech = Spoken(Utf8ToUtf16(digit).c_str(), voice);
            ASSERT_GT(speech.size(), 2000u);
            std::string first;
            for (int leadMs : {0, 45, 100}) {
                const std::string heard = FirstText(Heard(AfterLeadIn(speech, leadMs), kDigits));
                if (leadMs == 0) first = heard;
                EXPECT_EQ(heard, first) << digit << " after " << leadMs << " ms";
            }
            right += first == digit;
            ++total;
        }
    }
    std::printf("digits heard right %d of %d\n", right, total);
    EXPECT_GE(right * 10, total * 7);
}

// A line's noise (about -50 dBFS) under and after the word, the same each time, and listening that
// starts 15 to 100 ms of that noise before the word: the answer is the same whatever the lead-in.
// (The noise's peaks reach the level at which a sound starts; where the sound is placed must not follow
// them. And what lies before the sound, the noise or the silence before a stream's first sample, must
// not weigh in the word's cepstral mean.)
TEST(RecoFrontEnd, RecognitionOverANoiseFloorDoesNotDependOnTheLeadIn) {
    constexpr int kLongestLeadMs = 100;
    auto overNoise = [](std::vector<int16_t> out) {
        uint32_t state = 7;
        auto uniform = [&state] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state / 4294967296.0;
        };
        for (auto& s : out) s = static_cast<int16_t>(s + std::lround((uniform() + uniform() - 1.0) * 254.0));
        return out;
    };
    std::vector<const char16_t*> voices(std::begin(kVoices), std::end(kVoices));
    voices.push_back(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en-029");
    for (const std::vector<std::string>* words : {&kDigits, &kMenu}) {
        for (const char16_t* voice : voices) {
            for (const std::string& word : *words) {
                const std::vector<int16_t> line =
                    overNoise(AfterLeadIn(Spoken(Utf8ToUtf16(word).c_str(), voice), kLongestLeadMs));
                std::string first;
                for (int leadMs : {kLongestLeadMs, 40, 15}) {
                    const std::vector<int16_t> recording(line.begin() + 8 * (kLongestLeadMs - leadMs), line.end());
                    const std::string heard = FirstText(Heard(recording, *words));
                    if (leadMs == kLongestLeadMs) first = heard;
                    EXPECT_EQ(heard, first) << word << " after " << leadMs << " ms of noise";
                }
            }
        }
    }
}

// A decoder's answer depends on the recording alone: a decoder that has just heard other words (as a
// pooled decoder has heard another call) gives what a newly loaded one gives.
TEST(RecoFrontEnd, WhatADecoderHeardBeforeChangesNothing) {
    const std::vector<std::string> phrases = {"yes", "no", "operator", "six", "seven"};
    const std::vector<int16_t> before = AfterLeadIn(Spoken(u"the one before, and another one", kVoices[1]), 300);
    for (const char* word : {"six", "seven", "operator"}) {
        const std::vector<int16_t> recording = AfterLeadIn(Spoken(Utf8ToUtf16(word).c_str(), kVoices[0]), 300);
        const std::string fresh = FirstText(Heard(recording, phrases, true));
        Heard(before, phrases);  // the pool's decoder hears something else first
        EXPECT_EQ(FirstText(Heard(recording, phrases)), fresh) << word;
        EXPECT_EQ(fresh, word);
    }
}

// Recognisers that load their decoders at the same time (calls that start listening together) each get
// one that works; loading shares the library's log file, and two loads at once used to close it under each
// other and hang.
TEST(RecoFrontEnd, DecodersLoadedAtOnce) {
    const std::vector<std::string> phrases = {"yes", "no", "operator"};
    const std::vector<int16_t> recording = AfterLeadIn(Spoken(u"operator"), 300);
    std::vector<std::string> heard(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < heard.size(); ++i)
        threads.emplace_back([&, i] {
            std::vector<sapi::RecoEvent> events;
            if (sapi::RecogniseRecordingEvents(recording, 8000, phrases, &events, true)) heard[i] = FirstText(events);
        });
    for (auto& t : threads) t.join();
    for (const std::string& h : heard) EXPECT_EQ(h, "operator");
}

// A recogniser is given its lists anew at every call: what a grammar took goes back when the next one
// replaces it, so the heap stays flat however many calls have listened (it grew by some 9 KB a list).
TEST(RecoFrontEnd, AListGivenAgainAndAgainKeepsNoMemory) {
    const std::vector<int16_t> quiet(800, 0);  // 100 ms: the list is set, nothing is heard
    std::vector<sapi::RecoEvent> events;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(sapi::RecogniseRecordingEvents(quiet, 8000, kMenu, &events));
    testheap::HeapTrend trend;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(sapi::RecogniseRecordingEvents(quiet, 8000, i % 2 ? kMenu : kDigits, &events));
        trend.Sample();
    }
    EXPECT_LT(trend.PerStep(), 500.0) << trend.Text();
}

// Sound that is no phrase is no recognition: digital silence gives nothing at all but the no-signal
// interference; tones, key tones and noise give false recognitions at most.
TEST(RecoFrontEnd, SilenceAndNonSpeechAreNotPhrases) {
    const std::vector<std::string> phrases = {"yes", "no", "operator", "sales", "support", "billing", "repeat",
                                              "cancel", "help", "main menu"};
    const std::vector<sapi::RecoEvent> silence = Heard(std::vector<int16_t>(3 * 8000, 0), phrases);
    ASSERT_EQ(silence.size(), 1u);
    EXPECT_EQ(silence[0].id, SPEI_INTERFERENCE);
    EXPECT_EQ(silence[0].value, 2);
    auto tones = [](std::vector<double> hz, double onSeconds, double offSeconds, int count) {
        std::vector<int16_t> out;
        for (int k = 0; k < count; ++k) {
            for (size_t i = 0; i < static_cast<size_t>(onSeconds * 8000); ++i) {
                double v = 0;
                for (double f : hz) v += std::sin(2 * kPi * f * i / 8000) * 6000.0;
                out.push_back(static_cast<int16_t>(v));
            }
            out.resize(out.size() + static_cast<size_t>(offSeconds * 8000), 0);
        }
        return out;
    };
    std::vector<int16_t> bursts;
    uint32_t state = 99;
    for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < 2400; ++i) {
            state = state * 1664525u + 1013904223u;
            bursts.push_back(static_cast<int16_t>(static_cast<int32_t>(state) >> 19));
        }
        bursts.resize(bursts.size() + 4000, 0);
    }
    struct Row {
        const char* name;
        std::vector<int16_t> signal;
    } rows[] = {
        {"a cadenced tone", tones({480, 620}, 0.5, 0.5, 4)},
        {"key tones", tones({770, 1336}, 0.1, 0.1, 12)},
        {"a melody note", tones({330, 660, 990}, 0.4, 0.2, 6)},
        {"noise bursts", bursts},
    };
    for (const auto& row : rows) {
        const std::vector<sapi::RecoEvent> events = Heard(row.signal, phrases);
        EXPECT_EQ(Count(events, SPEI_RECOGNITION), 0u) << row.name << ": " << FirstText(events);
        EXPECT_EQ(Count(events, SPEI_SOUND_START), Count(events, SPEI_SOUND_END)) << row.name;
    }
}

// Tonal sound is no phrase: key tones, chords of pure or of harmonic notes, a tune (a keypad, music on
// hold) sit in a few still spectral lines, and are heard as false recognitions even where a phrase fits
// them well enough to pass as one (each of these did: "no", "billing", "main menu").
TEST(RecoFrontEnd, TonalSoundIsAFalseRecognition) {
    const std::vector<std::string> phrases = {"yes", "no", "operator", "sales", "support", "billing", "repeat",
                                              "cancel", "help", "main menu"};
    struct Note {
        std::vector<double> hz;  // sounding together
        double seconds, db;      // level of the note, dB of full scale (peak of its sum)
        double gapSeconds;       // silence after it
    };
    // Half a second of silence, the notes (each of its harmonics at 1/h, 10 ms ramps), a second of silence.
    auto play = [](const std::vector<Note>& notes, int harmonics) {
        std::vector<int16_t> out(4000, 0);
        for (const Note& note : notes) {
            const size_t n = static_cast<size_t>(note.seconds * 8000), ramp = 80;
            const double amplitude = 32768.0 * std::pow(10.0, note.db / 20.0) / static_cast<double>(note.hz.size() * harmonics);
            for (size_t i = 0; i < n; ++i) {
                double v = 0;
                for (double f : note.hz)
                    for (int h = 1; h <= harmonics; ++h)
                        if (f * h < 3800) v += std::sin(2 * kPi * f * h * static_cast<double>(i) / 8000.0) / h;
                const double edge = std::min({1.0, static_cast<double>(i) / ramp, static_cast<double>(n - i) / ramp});
                out.push_back(static_cast<int16_t>(std::lround(v * amplitude * edge)));
            }
            out.resize(out.size() + static_cast<size_t>(note.gapSeconds * 8000), 0);
        }
        out.resize(out.size() + 8000, 0);
        return out;
    };
    struct Row {
        const char* name;
        std::vector<int16_t> signal;
    } rows[] = {
        {"a tone pair", play({{{770, 1336}, 0.12, -14.7, 0}}, 1)},
        {"key tones", play({{{941, 1209}, 0.126, -16.8, 0.029}, {{852, 1477}, 0.099, -17.4, 0}}, 1)},
        {"a pure chord", play({{{146.832, 554.365, 369.994}, 0.366, -14.7, 0}}, 1)},
        {"a harmonic chord", play({{{246.942, 369.994, 554.365}, 0.546, -12.8, 0}}, 2)},
        {"a short melody", play({{{220}, 0.437, -21.4, 0}, {{293.665}, 0.294, -20.0, 0}, {{415.305}, 0.342, -20.9, 0}}, 3)},
    };
    for (const auto& row : rows) {
        const std::vector<sapi::RecoEvent> events = Heard(row.signal, phrases);
        EXPECT_EQ(Count(events, SPEI_RECOGNITION), 0u) << row.name << ": " << FirstText(events);
        EXPECT_GE(Count(events, SPEI_FALSE_RECOGNITION), 1u) << row.name;
        EXPECT_EQ(Count(events, SPEI_SOUND_START), Count(events, SPEI_SOUND_END)) << row.name;
    }
}

// While a phrase is spoken its partial text comes as hypotheses, each different from the one before,
// between sound start and sound end; the recognition follows.
TEST(RecoFrontEnd, HypothesesWhileThePhraseIsSpoken) {
    const std::vector<std::string> phrases = {"main menu", "operator", "billing"};
    const std::vector<sapi::RecoEvent> events = Heard(AfterLeadIn(Spoken(u"main menu"), 300), phrases);
    ASSERT_GE(Count(events, SPEI_HYPOTHESIS), 1u);
    std::vector<SPEVENTENUM> order;
    std::string last;
    for (const auto& e : events) {
        if (e.id == SPEI_HYPOTHESIS) {
            EXPECT_FALSE(e.text.empty());
            EXPECT_NE(e.text, last);
            last = e.text;
        }
        if (order.empty() || order.back() != e.id) order.push_back(e.id);
    }
    const std::vector<SPEVENTENUM> expected = {SPEI_SOUND_START, SPEI_HYPOTHESIS, SPEI_SOUND_END, SPEI_RECOGNITION};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(FirstText(events), "main menu");
}

// Interference from the audio the recogniser gets: speech clipped, speech far too quiet, a dead line, a
// loud noise floor; speech at its level gives none.
TEST(RecoFrontEnd, InterferenceFromTheSignal) {
    const std::vector<std::string> phrases = {"yes", "no", "operator"};
    const std::vector<int16_t> speech = AfterLeadIn(Spoken(u"operator"), 300, 600);
    auto scaled = [&](double gain) {
        std::vector<int16_t> out(speech.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(speech[i] * gain, -32768.0, 32767.0));
        return out;
    };
    std::vector<int16_t> noisy = AfterLeadIn(Spoken(u"operator"), 300, 2500);
    uint32_t state = 5;
    for (auto& s : noisy) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<int16_t>(std::clamp(s + (static_cast<int32_t>(state) >> 22), -32768, 32767));  // about -36 dBFS
    }
    struct Row {
        const char* name;
        std::vector<int16_t> signal;
        int interference;  // the one told, 0 for none
    } rows[] = {
        {"speech at its level", speech, 0},
        {"speech clipped", scaled(20), 3},
        {"speech 40 dB down", scaled(0.01), 4},
        {"a dead line", std::vector<int16_t>(16000, 0), 2},
        {"speech over loud noise", noisy, 1},
    };
    for (const auto& row : rows) {
        const std::vector<sapi::RecoEvent> events = Heard(row.signal, phrases);
        if (row.interference == 0) {
            EXPECT_EQ(Count(events, SPEI_INTERFERENCE), 0u) << row.name;
        } else {
            EXPECT_EQ(Count(events, SPEI_INTERFERENCE, row.interference), 1u) << row.name;
        }
    }
}

}  // namespace
