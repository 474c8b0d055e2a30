// The SAPI 5 voice surface against the real espeak-ng: audio at the asked format, the events each text
// gives, rate and volume, purge, and the XML reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/wave.h"
#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "speech/CaptureStream.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"

namespace {

using speechcapture::CaptureStream;

struct Spoken {
    std::vector<WORD> events;  // start, end and bookmark ids in order
    std::vector<std::string> marks;
    int words = 0;
};

// Speaks the texts on a fresh voice into a stream and collects the events until `ends` end events.
Spoken SpeakAll(ISpStreamFormat* out, const std::vector<std::u16string>& texts, DWORD flags, LONG rate = 0,
                USHORT volume = 100) {
    Spoken result;
    ISpVoice* voice = nullptr;
    EXPECT_EQ(SpCreateVoice(&voice), S_OK);
    if (!voice) return result;
    voice->SetOutput(out, FALSE);
    uint64_t mask = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_TTS_BOOKMARK) |
                    SPFEI(SPEI_WORD_BOUNDARY);
    voice->SetInterest(mask, mask);
    voice->SetNotifyWin32Event();
    voice->SetRate(rate);
    voice->SetVolume(volume);
    for (const auto& t : texts) EXPECT_EQ(voice->Speak(t.c_str(), flags, nullptr), S_OK);
    size_t ends = 0;
    DWORD deadline = GetTickCount() + 20000;
    while (ends < texts.size() && GetTickCount() < deadline) {
        WaitForSingleObject(voice->GetNotifyEventHandle(), 500);
        SPEVENT e;
        ULONG got = 0;
        while (voice->GetEvents(1, &e, &got) == S_OK && got == 1) {
            if (e.eEventId == SPEI_WORD_BOUNDARY) ++result.words;
            else result.events.push_back(e.eEventId);
            if (e.eEventId == SPEI_END_INPUT_STREAM) ++ends;
            if (e.eEventId == SPEI_TTS_BOOKMARK)
                result.marks.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(e.lParam)));
            SpClearEvent(&e);
        }
    }
    voice->Release();
    return result;
}

const char16_t* kSentence = u"The quick brown fox jumps over the lazy dog near the river bank today.";  // 14 words

TEST(SapiVoice, VoicesAreTokensWithAmericanEnglishFirst) {
    std::vector<ISpObjectToken*> tokens;
    ASSERT_EQ(SpEnumTokens(SPCAT_VOICES, &tokens), S_OK);
    ASSERT_GT(tokens.size(), 3u);
    char16_t* id = nullptr;
    ASSERT_EQ(tokens[0]->GetId(&id), S_OK);
    std::string first = Utf16ToUtf8(id);
    CoTaskMemFree(id);
    EXPECT_EQ(first.rfind("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-", 0), 0u) << first;
    std::string language, gender, vendor;
    EXPECT_EQ(tokens[0]->GetAttribute("Language", &language), S_OK);
    EXPECT_EQ(language, "409");
    EXPECT_EQ(tokens[0]->GetAttribute("Gender", &gender), S_OK);
    EXPECT_TRUE(gender == "Male" || gender == "Female");
    EXPECT_EQ(tokens[0]->GetAttribute("Vendor", &vendor), S_OK);
    char16_t* name = nullptr;
    EXPECT_EQ(tokens[0]->GetStringValue(u"409", &name), S_OK);
    CoTaskMemFree(name);
    EXPECT_EQ(tokens[0]->GetStringValue(u"407", &name), SPERR_NOT_FOUND);
    for (auto* t : tokens) t->Release();
}

TEST(SapiVoice, SentenceAudioHasTheDurationOfItsWordsAtEveryRate) {
    // Words per minute by rate: 14 words take 14 × 60 / wpm seconds; espeak-ng's pauses are within 20 %.
    struct Row {
        LONG rate;
        DWORD sampleRate;
    } rows[] = {{0, 8000}, {5, 8000}, {-5, 16000}};
    for (const auto& row : rows) {
        CaptureStream out(row.sampleRate);
        Spoken s = SpeakAll(&out, {kSentence}, SPF_ASYNC, row.rate);
        double expected = 14 * 60.0 / sapi::RateToWordsPerMinute(row.rate);
        EXPECT_NEAR(out.Seconds(), expected, expected * 0.2) << "rate " << row.rate;
        EXPECT_NEAR(s.words, 14, 1) << "rate " << row.rate;  // espeak-ng may count the final stop as a word
        EXPECT_EQ(out.Seeks(), 2);
    }
}

TEST(SapiVoice, TwoTextsGiveStartEndStartEnd) {
    CaptureStream out;
    Spoken s = SpeakAll(&out, {u"Hello.", u"Goodbye."}, SPF_ASYNC);
    EXPECT_EQ(s.events, (std::vector<WORD>{1, 2, 1, 2}));
}

TEST(SapiVoice, TextWithoutAudioStillStartsAndEnds) {
    CaptureStream out;
    Spoken s = SpeakAll(&out, {u"<silence msec=\"0\"/>"}, SPF_ASYNC | SPF_IS_XML);
    EXPECT_EQ(s.events, (std::vector<WORD>{1, 2}));
}

TEST(SapiVoice, BookmarkOfAnXmlText) {
    CaptureStream out;
    Spoken s = SpeakAll(&out, {u"Before <bookmark mark=\"here\"/> after."}, SPF_ASYNC | SPF_IS_XML);
    EXPECT_EQ(s.events, (std::vector<WORD>{1, 4, 2}));
    EXPECT_EQ(s.marks, (std::vector<std::string>{"here"}));
}

// Every bookmark of a text is reported once, in its place among the words and with the name the host gave
// it, wherever it stands: after a full stop (which espeak-ng lets go by), after an abbreviation's stop, with
// no blank around it, with no name, with a name that markup escapes, two in a row. Each row lists the words
// and bookmarks in the order reported ("*" a word).
TEST(SapiVoice, EveryBookmarkIsReportedInItsPlace) {
    struct Row {
        const char16_t* xml;
        std::vector<std::string> order;
    } rows[] = {
        {u"Hello there today. <bookmark mark=\"x\"/> And then.", {"*", "*", "*", "x", "*", "*"}},
        {u"Dr. <bookmark mark=\"x\"/> Smith is here.", {"*", "x", "*", "*", "*"}},
        {u"The end.<bookmark mark=\"x\"/>Then more.", {"*", "*", "x", "*", "*"}},
        {u"The <emph>end.</emph> <bookmark mark=\"x\"/> Then more.", {"*", "*", "x", "*", "*"}},
        {u"The end. <bookmark mark=\"x\"/><bookmark mark=\"y\"/> Then more.", {"*", "*", "x", "y", "*", "*"}},
        {u"Wait <bookmark mark=\"\"/> here.", {"*", "", "*"}},
        {u"Names <bookmark mark=\"a&amp;b &lt;c&gt; &quot;q&quot;\"/> as written.", {"*", "a&b <c> \"q\"", "*", "*"}},
        {u"Said so. <bookmark mark=\"end\"/><bookmark mark=\"\"/>", {"*", "*", "end", ""}},
    };
    for (const Row& row : rows) {
        CaptureStream out;
        ISpVoice* voice = nullptr;
        ASSERT_EQ(SpCreateVoice(&voice), S_OK);
        voice->SetOutput(&out, FALSE);
        const uint64_t mask = SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_TTS_BOOKMARK) | SPFEI(SPEI_WORD_BOUNDARY);
        voice->SetInterest(mask, mask);
        std::vector<std::string> order;
        uint64_t last = 0;
        bool inOrder = true;
        const bool done = speechcapture::SpeakToTheEnd(voice, row.xml, SPF_ASYNC | SPF_IS_XML, [&](const SPEVENT& e) {
            if (e.eEventId == SPEI_END_INPUT_STREAM) return;
            inOrder = inOrder && e.ullAudioStreamOffset >= last;
            last = e.ullAudioStreamOffset;
            if (e.eEventId == SPEI_WORD_BOUNDARY) order.push_back("*");
            else order.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(e.lParam)));
        });
        voice->Release();
        ASSERT_TRUE(done) << Utf16ToUtf8(row.xml);
        EXPECT_EQ(order, row.order) << Utf16ToUtf8(row.xml);
        EXPECT_TRUE(inOrder) << Utf16ToUtf8(row.xml);  // the offsets grow with the audio
    }
}

// On a wave/out device a bookmark is reported as a word is, once the listener has heard what the voice
// wrote before it, not as it is synthesised (a quarter second ahead): what the device had played when each
// event was taken is at least the event's offset, the bookmark's offset is its place in the audio, and the
// bookmark keeps its place among the words.
TEST(SapiVoice, ABookmarkOnAWaveOutDeviceIsReportedOnceTheAudioBeforeItHasPlayed) {
    ISpMMSysAudio* audio = nullptr;
    ASSERT_EQ(SpCreateMMAudioOut(&audio), S_OK);
    const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    ASSERT_EQ(audio->SetFormat(SPDFID_WaveFormatEx, &format), S_OK);
    ASSERT_EQ(audio->SetDeviceId(WAVE_MAPPER), S_OK);
    ISpVoice* voice = nullptr;
    ASSERT_EQ(SpCreateVoice(&voice), S_OK);
    ASSERT_EQ(voice->SetOutputAudio(audio, FALSE), S_OK);
    const uint64_t mask = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_TTS_BOOKMARK) |
                          SPFEI(SPEI_WORD_BOUNDARY);
    voice->SetInterest(mask, mask);
    voice->SetRate(0);
    struct Seen {
        WORD id;
        uint64_t offset;
        ULONGLONG played;  // bytes the device had played when the event was taken
        std::string mark;
    };
    std::vector<Seen> seen;
    const char16_t* text = u"The quick brown fox jumps over the lazy dog near the river bank today, <bookmark "
                           u"mark=\"after\"/> and then. <bookmark mark=\"late\"/> Some more.";
    const ULONGLONG before = vwave::GetCounters(WAVE_MAPPER, false).bytes;
    ASSERT_TRUE(speechcapture::SpeakToTheEnd(voice, text, SPF_ASYNC | SPF_IS_XML, [&](const SPEVENT& e) {
        const ULONGLONG played = vwave::GetCounters(WAVE_MAPPER, false).bytes - before;
        std::string mark;
        if (e.eEventId == SPEI_TTS_BOOKMARK) mark = Utf16ToUtf8(reinterpret_cast<const char16_t*>(e.lParam));
        seen.push_back({e.eEventId, e.ullAudioStreamOffset, played, mark});
    }));
    voice->Release();
    audio->Release();
    // start, the sentence's 14 words, "after", "and then", "late", "some more", end.
    std::vector<WORD> ids;
    for (const Seen& e : seen) ids.push_back(e.id);
    std::vector<WORD> expected{SPEI_START_INPUT_STREAM};
    expected.insert(expected.end(), 14, SPEI_WORD_BOUNDARY);
    for (WORD id : {SPEI_TTS_BOOKMARK, SPEI_WORD_BOUNDARY, SPEI_WORD_BOUNDARY, SPEI_TTS_BOOKMARK, SPEI_WORD_BOUNDARY,
                    SPEI_WORD_BOUNDARY, SPEI_END_INPUT_STREAM})
        expected.push_back(id);
    ASSERT_EQ(ids, expected);
    uint64_t lastWord = 0;
    std::vector<std::string> marks;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& e = seen[i];
        if (e.id == SPEI_WORD_BOUNDARY) lastWord = e.offset;
        if (e.id != SPEI_TTS_BOOKMARK) continue;
        marks.push_back(e.mark);
        // Its place: after the word before it has begun, no later than the next word's start.
        EXPECT_GT(e.offset, lastWord) << e.mark;
        EXPECT_LE(e.offset, seen[i + 1].offset) << e.mark;
        // Heard: everything before it has played.
        EXPECT_GE(e.played, e.offset) << e.mark;
    }
    EXPECT_EQ(marks, (std::vector<std::string>{"after", "late"}));
    EXPECT_GT(seen[15].offset, 32000u);  // over two seconds of the sentence come before "after"
}

TEST(SapiVoice, VolumeScalesTheLevel) {
    CaptureStream loud, quiet;
    SpeakAll(&loud, {u"Testing the level."}, SPF_ASYNC, 0, 100);
    SpeakAll(&quiet, {u"Testing the level."}, SPF_ASYNC, 0, 25);
    ASSERT_GT(loud.PeakLevel(), 1000);
    EXPECT_LT(quiet.PeakLevel(), loud.PeakLevel() * 0.5);
}

TEST(SapiVoice, PurgeEndsTheCurrentTextAndDropsTheQueued) {
    CaptureStream out;
    ISpVoice* voice = nullptr;
    ASSERT_EQ(SpCreateVoice(&voice), S_OK);
    voice->SetOutput(&out, FALSE);
    uint64_t mask = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM);
    voice->SetInterest(mask, mask);
    voice->SetNotifyWin32Event();
    voice->Pause();  // holds the first text at its first audio
    for (int i = 0; i < 3; ++i) voice->Speak(kSentence, SPF_ASYNC, nullptr);
    WaitForSingleObject(voice->GetNotifyEventHandle(), 5000);  // the start of the first
    EXPECT_EQ(voice->Speak(nullptr, SPF_PURGEBEFORESPEAK, nullptr), S_OK);
    voice->Resume();
    std::vector<WORD> events;
    DWORD deadline = GetTickCount() + 5000;
    while (GetTickCount() < deadline && (events.empty() || events.back() != SPEI_END_INPUT_STREAM)) {
        WaitForSingleObject(voice->GetNotifyEventHandle(), 200);
        SPEVENT e;
        ULONG got = 0;
        while (voice->GetEvents(1, &e, &got) == S_OK && got == 1) events.push_back(e.eEventId);
    }
    EXPECT_EQ(events, (std::vector<WORD>{1, 2}));
    EXPECT_LT(out.Seconds(), 1.0);
    voice->Release();
}

// A stream whose writer can be held: while the gate is shut a Write waits until it opens.
class GatedStream : public ISpStreamFormat {
public:
    HRESULT Write(const void*, ULONG bytes, ULONG* written) override {
        std::unique_lock<std::mutex> guard(m_lock);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return m_open; });
        --m_waiting;
        m_bytes += bytes;
        if (written) *written = bytes;
        return S_OK;
    }
    HRESULT Seek(int64_t, DWORD, uint64_t* position) override {
        if (position) *position = 0;
        return S_OK;
    }
    HRESULT GetFormat(GUID* id, WAVEFORMATEX** format) override {
        if (id) *id = SPDFID_WaveFormatEx;
        *format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
        **format = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
        return S_OK;
    }
    void SetOpen(bool open) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = open;
        m_changed.notify_all();
    }
    bool WaitForWriter() {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_waiting > 0; });
    }
    size_t Bytes() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bytes;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_waiting = 0;
    size_t m_bytes = 0;
};

// Pause holds the voice at the start of the next word as it is heard: the word under way is written to
// its end, then that next word's boundary is reported and nothing more is written until Resume.
TEST(SapiVoice, PauseHoldsAtTheNextWordsStart) {
    GatedStream out;
    ISpVoice* voice = nullptr;
    ASSERT_EQ(SpCreateVoice(&voice), S_OK);
    voice->SetOutput(&out, FALSE);
    const uint64_t mask = SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_WORD_BOUNDARY);
    voice->SetInterest(mask, mask);
    voice->SetNotifyWin32Event();
    std::vector<LPARAM> boundaries;
    bool ended = false;
    // Takes the events that come within the wait; true when there was one. The event may still be set
    // for events an earlier take already got: such a wake-up with nothing to take waits on.
    auto take = [&](DWORD ms) {
        const DWORD deadline = GetTickCount() + ms;
        for (;;) {
            const DWORD now = GetTickCount();
            if (static_cast<LONG>(deadline - now) <= 0) return false;
            if (WaitForSingleObject(voice->GetNotifyEventHandle(), deadline - now) != WAIT_OBJECT_0) return false;
            SPEVENT e;
            ULONG got = 0;
            bool any = false;
            while (voice->GetEvents(1, &e, &got) == S_OK && got == 1) {
                any = true;
                if (e.eEventId == SPEI_WORD_BOUNDARY) boundaries.push_back(e.lParam);
                if (e.eEventId == SPEI_END_INPUT_STREAM) ended = true;
                SpClearEvent(&e);
            }
            if (any) return true;
        }
    };
    auto waitBoundaries = [&](size_t n) {
        while (boundaries.size() < n && !ended)
            if (!take(10000)) return false;
        return boundaries.size() >= n;
    };
    voice->Pause();  // held at the first word
    ASSERT_EQ(voice->Speak(kSentence, SPF_ASYNC, nullptr), S_OK);
    ASSERT_TRUE(waitBoundaries(1));
    // The writer goes on into the first word and is held in its audio; paused there, it finishes the word.
    out.SetOpen(false);
    voice->Resume();
    ASSERT_TRUE(out.WaitForWriter());
    voice->Pause();
    out.SetOpen(true);
    ASSERT_TRUE(waitBoundaries(2));
    EXPECT_EQ(boundaries[1] - boundaries[0], 4);  // "quick", four characters after "The"
    const size_t held = out.Bytes();
    EXPECT_GT(held, 0u);
    EXPECT_FALSE(take(300));  // nothing more while held
    EXPECT_EQ(out.Bytes(), held);
    voice->Resume();
    while (!ended && take(10000)) {
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(boundaries.size(), 14u) << ::testing::PrintToString(boundaries);  // every word's boundary once
    EXPECT_GT(out.Bytes(), held);
    voice->Release();
}

TEST(SapiVoice, XmlReader) {
    struct Row {
        const char* xml;
        bool ok;
        const char* markup;
    } rows[] = {
        {"a <bookmark mark=\"m1\"/> b", true, "a <mark name=\"m1\"/> b"},
        {"<silence msec=\"250\"/>x", true, "<break time=\"250ms\"/>x"},
        {"<volume level=\"50\">x</volume>", true, "<prosody volume=\"50%\">x</prosody>"},
        {"<rate absspeed=\"0\">x</rate>", true, "<prosody rate=\"100%\">x</prosody>"},
        {"<unknown a='1'>text</unknown>", true, "text"},
        {"fish &amp; chips &#65;", true, "fish &amp; chips A"},
        {"<!DOCTYPE x [<!ENTITY e \"boom\">]>&e;", false, nullptr},
        {"&e;", false, "&amp;e;"},
        {"<a>unclosed", false, "unclosed"},
        {"<a></b>", false, ""},
        // A '<' that opens no tag, and a '>' outside one, are text: nothing after them is lost.
        {"1 < 2", true, "1 &lt; 2"},
        {"less than < one hundred dollars", true, "less than &lt; one hundred dollars"},
        {"a<3 <b", true, "a&lt;3 &lt;b"},
        {"x <emph>y</emph> 3 > 2", true, "x <emphasis>y</emphasis> 3 &gt; 2"},
        {"no <bookmark mark='m' end", true, "no &lt;bookmark mark='m' end"},
        // Numbers out of range are clamped, never wrapped.
        {"<rate speed=\"2147483647\"><rate speed=\"2147483647\">x</rate></rate>", true,
         "<prosody rate=\"300%\"><prosody rate=\"300%\">x</prosody></prosody>"},
        {"<rate absspeed=\"-99999999999999999999\">x</rate>", true, "<prosody rate=\"33%\">x</prosody>"},
        {"<silence msec=\"99999999999\"/>", true, "<break time=\"60000ms\"/>"},
        {"<silence msec=\"-5\"/>", true, "<break time=\"0ms\"/>"},
        {"<volume level=\"99999999999\">x</volume>", true, "<prosody volume=\"100%\">x</prosody>"},
        // A self-closing rate, volume or emphasis holds to the end of its enclosing element.
        {"a <volume level=\"50\"/>b", true, "a <prosody volume=\"50%\">b</prosody>"},
        {"<emph/>a", true, "<emphasis>a</emphasis>"},
        {"<rate absspeed=\"10\"/>a", true, "<prosody rate=\"300%\">a</prosody>"},
        {"<volume level=\"80\">a <emph/>b <rate speed=\"-10\"/>c</volume> d", true,
         "<prosody volume=\"80%\">a <emphasis>b <prosody rate=\"33%\">c</prosody></emphasis></prosody> d"},
        // ... and its rate is the one a relative rate after it builds on, inside that element only.
        {"<rate absspeed=\"5\"/><unknown><rate speed=\"5\"/>a</unknown><rate speed=\"0\">b</rate>", true,
         "<prosody rate=\"173%\"><prosody rate=\"300%\">a</prosody><prosody rate=\"173%\">b</prosody></prosody>"},
    };
    for (const auto& row : rows) {
        std::string out;
        EXPECT_EQ(sapi::XmlToSynthMarkup(row.xml, &out), row.ok) << row.xml;
        if (row.markup) {
            EXPECT_EQ(out, row.markup) << row.xml;
        }
    }
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "<emph>";
    std::string out;
    EXPECT_FALSE(sapi::XmlToSynthMarkup(deep, &out));
}

TEST(SapiVoice, TaggedTextOfTheOlderInterface) {
    struct Row {
        const char* tagged;
        const char* xml;
        DWORD speed, volume;  // after the text (from 200 and 0xFFFFFFFF)
    } rows[] = {
        {"a \\Pau=250\\ b \\Mrk=7\\ c", "a <silence msec=\"250\"/> b <bookmark mark=\"7\"/> c", 200, 0xFFFFFFFF},
        {"\\Spd=300\\\\vol=32767\\x", "x", 300, 0x7FFF7FFF},
        {"\\Pau=99999999999\\\\Spd=-99999999999\\\\Vol=99999999999\\", "<silence msec=\"60000\"/>", 0, 0xFFFFFFFF},
        {"\\Pau=-4\\\\Spd=x\\", "<silence msec=\"0\"/>", 0, 0xFFFFFFFF},
        {"1 < 2 & \\unknown\\3 > 2", "1 &lt; 2 &amp; 3 &gt; 2", 200, 0xFFFFFFFF},
        {"C:\\ is a drive", "C:\\ is a drive", 200, 0xFFFFFFFF},
        {"a lone \\ backslash < b", "a lone \\ backslash &lt; b", 200, 0xFFFFFFFF},
    };
    for (const auto& row : rows) {
        DWORD speed = 200, volume = 0xFFFFFFFF;
        std::string xml = Sapi4TaggedToXml(row.tagged, &speed, &volume);
        EXPECT_EQ(xml, row.xml) << row.tagged;
        EXPECT_EQ(speed, row.speed) << row.tagged;
        EXPECT_EQ(volume, row.volume) << row.tagged;
        std::string markup;
        EXPECT_TRUE(sapi::XmlToSynthMarkup(xml, &markup)) << xml;
    }
}

}  // namespace
