// Recognition on a call with the real pocketsphinx model, from speech that the other side of the call
// synthesises with espeak-ng: a command list recognised phrase by phrase, dictation, the command list's
// parsing, and a recogniser that loads without stalling other calls' events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/LineFixture.h"
#include "speech/ConnectedCall.h"
#include "objects/Call.h"
#include "platform/speech/sapi.h"
#include "speech/SpeechReco.h"

namespace {

class CallRecoTest : public speechtest::ConnectedCallTest {
protected:
    std::vector<std::string> Recognitions() {
        std::vector<std::string> out;
        for (const auto& e : Events().Of(EVT_OnSpeechRecognition, incoming)) {
            if (static_cast<LONG>(e.a) != 38) continue;
            out.push_back(e.text);
        }
        return out;
    }
    size_t SpeakStates() { return Events().Of(EVT_OnSpeakState, outgoing).size(); }
    // Speaks the text on the outgoing call and waits for the incoming call's next recognition (or its
    // false recognition); the recognised text, or "" for none.
    std::string SayAndHear(const char16_t* text) {
        size_t before = Events().Of(EVT_OnSpeechRecognition, incoming).size();
        size_t results = Recognitions().size();
        LONG result = 0;
        EXPECT_EQ(outgoing->Speak(text, &result), S_OK);
        bool heard = PumpUntil(
            [&] {
                auto events = Events().Of(EVT_OnSpeechRecognition, incoming);
                for (size_t i = before; i < events.size(); ++i)
                    if (events[i].a == 38 || events[i].a == 43) return true;
                return false;
            },
            10000);
        // Let the speaker finish before the next text.
        PumpUntil([&] { return !outgoing->IsSpeakingNow(); }, 5000);
        auto r = Recognitions();
        return heard && r.size() > results ? r.back() : "";
    }
    void Listen() {
        ASSERT_EQ(incoming->InitSR(), 0);
        ASSERT_EQ(incoming->set_VoiceCmdList(u"yes|no|operator"), S_OK);
        VARIANT_BOOL_T done = 0;
        ASSERT_EQ(incoming->VoiceCmdStart(3, &done), S_OK);
        ASSERT_NE(done, 0);
        ASSERT_TRUE(PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000));
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnSpeechRecognition, incoming).empty(); }, 5000));  // 48
    }

};

TEST(CommandList, Phrases) {
    struct Row {
        const char16_t* text;
        std::vector<std::u16string> phrases;
    } rows[] = {
        {u"yes|no|operator", {u"yes", u"no", u"operator"}},
        {u"call home\r\nhang up", {u"call home", u"hang up"}},
        {u"a||b", {u"a", u"", u"b"}},
        {u"a|b|", {u"a", u"b"}},
        {u"", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(CSpeechReco::SplitCommandList(row.text), row.phrases);
    EXPECT_EQ(CSpeechReco4::BuildGrammarText(u"yes\r\nno|operator"),
              u"[Grammar]\ntype=cfg\n[(Commands)]\n1=yes\n2=no\n3=operator\n");
}

TEST_F(CallRecoTest, CommandsRecognisedFromSynthesizedSpeech) {
    Connect();
    Listen();
    struct Row {
        const char16_t* spoken;
        const char* expected;
    } rows[] = {{u"yes", "yes"}, {u"no", "no"}, {u"operator", "operator"}};
    constexpr int kTries = 10;
    for (const auto& row : rows) {
        int hits = 0;
        for (int i = 0; i < kTries; ++i) hits += SayAndHear(row.spoken) == row.expected;
        std::printf("recognised '%s' %d of %d\n", row.expected, hits, kTries);
        EXPECT_GE(hits, 9) << row.expected;
    }
    EXPECT_TRUE(LogHas("Speech Recognition, result='operator'"));
    VARIANT_BOOL_T done = 0;
    EXPECT_EQ(incoming->ListenStop(&done), S_OK);
    EXPECT_NE(done, 0);
}

TEST_F(CallRecoTest, DictationReturnsText) {
    Connect();
    ASSERT_EQ(incoming->InitSR(), 0);
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(incoming->DictationStart(&done), S_OK);
    ASSERT_NE(done, 0);
    ASSERT_TRUE(PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000));
    linetest::PumpFor(300);
    std::string heard = SayAndHear(u"Hello world.");
    std::printf("dictation heard '%s'\n", heard.c_str());
    EXPECT_FALSE(heard.empty());
}

TEST_F(CallRecoTest, NoRecogniserOperationsAndDialogs) {
    Connect();
    VARIANT_BOOL_T done = 1;
    EXPECT_EQ(incoming->DictationStart(&done), S_OK);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(incoming->set_VoiceCmdList(u"yes"), S_FALSE);
    EXPECT_EQ(incoming->DisplayUI(nullptr, u"t", 0, &done), S_FALSE);
    ASSERT_EQ(incoming->InitSR(), 0);
    EXPECT_EQ(incoming->DisplayUI(nullptr, u"t", 7, &done), S_FALSE);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(incoming->IsUISupported(4, &done), S_OK);
    EXPECT_NE(done, 0);
    EXPECT_EQ(incoming->DisplayUI(nullptr, u"Audio", 4, &done), S_OK);
    EXPECT_NE(done, 0);
    // The cached recogniser is lent again to the same call.
    EXPECT_EQ(incoming->InitSR(), 0);
}

}  // namespace

namespace {

// Loading the recogniser's decoder takes a second or more; it happens on the recogniser's own thread,
// so the control's thread goes on handling the other call's events meanwhile.
TEST_F(CallRecoTest, LoadingDoesNotStallTheControl) {
    Connect();
    const DWORD start = GetTickCount();
    ASSERT_EQ(incoming->InitSR(), 0);
    ASSERT_EQ(incoming->set_VoiceCmdList(u"yes|no"), S_OK);
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(incoming->VoiceCmdStart(3, &done), S_OK);
    const DWORD setup = GetTickCount() - start;
    LONG result = 0;
    ASSERT_EQ(outgoing->Speak(u"Hello there.", &result), S_OK);
    DWORD last = GetTickCount(), maxGap = 0;
    bool listening = PumpUntil(
        [&] {
            DWORD now = GetTickCount();
            maxGap = std::max(maxGap, now - last);
            last = now;
            return !Events().Of(EVT_OnSpeechRecognition, incoming).empty();  // 48: the decoder is listening
        },
        20000);
    ASSERT_TRUE(listening);
    std::printf("recogniser set up in %u ms, listening after %u ms, longest pump gap %u ms\n", setup,
                GetTickCount() - start, maxGap);
    EXPECT_LT(setup, 300u);
    EXPECT_LT(maxGap, 150u);
    EXPECT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnSpeakState, outgoing).size() >= 2; }, 10000));
}

}  // namespace
