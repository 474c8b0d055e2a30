// Recognition on a call with the real pocketsphinx model, from speech that the other side of the call
// synthesises with espeak-ng: a command list recognised phrase by phrase, dictation, the command list's
// parsing, and a recogniser that loads without stalling other calls' events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

#include "engine/LineFixture.h"
#include "engine/TestFiles.h"
#include "platform/win32/win32_text.h"
#include "speech/ConnectedCall.h"
#include "speech/RatesJudged.h"
#include "objects/Call.h"
#include "platform/speech/sapi.h"
#include "platform/speech/sapi_grammar.h"
#include "speech/SpeechReco.h"
#include "speech/SpeechStream.h"
#include "modem/AtCmdCall.h"
#include "platform/telephony/vtapi.h"

namespace {

using speechtest::kRatesJudged;

constexpr const char* kAmerican = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en-US";
constexpr const char* kBritish = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en";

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
        // A bare line feed separates as a carriage return does.
        {u"call home\nhang up", {u"call home", u"hang up"}},
        {u"yes|no\n[", {u"yes", u"no", u"["}},
        {u"a\n\nb\r\n", {u"a", u"", u"b"}},
        {u"a\n\r\nb", {u"a", u"", u"b"}},
    };
    for (const auto& row : rows) EXPECT_EQ(CSpeechReco::SplitCommandList(row.text), row.phrases);
    EXPECT_EQ(CSpeechReco4::BuildGrammarText(u"yes\r\nno|operator"),
              u"[Grammar]\ntype=cfg\n[(Commands)]\n1=yes\n2=no\n3=operator\n");
    // No phrase begins a line of its own in the SAPI 4 grammar text: every line after the header is one
    // numbered phrase, whatever the phrases hold.
    EXPECT_EQ(CSpeechReco4::BuildGrammarText(u"yes\nno\n[Other]\n1=maybe\r[Grammar]"),
              u"[Grammar]\ntype=cfg\n[(Commands)]\n1=yes\n2=no\n3=[Other]\n4=1=maybe\n5=[Grammar]\n");
    sapi::CommandGrammar grammar;
    ASSERT_TRUE(sapi::ParseSapi4Grammar(Utf16ToUtf8(CSpeechReco4::BuildGrammarText(u"yes\n[Other]\n1=stop")), &grammar));
    ASSERT_EQ(grammar.rules.size(), 1u);  // no rule "Other"
    EXPECT_EQ(grammar.rules[0].name, "(Commands)");
}

TEST_F(CallRecoTest, CommandsRecognisedFromSynthesizedSpeech) {
    Connect();
    Listen();
    struct Row {
        const char* voice;  // the speaker's voice token
        const char16_t* spoken;
        const char* expected;
        bool barred;  // held to 9 in 10: a word the US English model hears on telephone audio
    } rows[] = {
        {kAmerican, u"yes", "yes", true}, {kAmerican, u"no", "no", true}, {kAmerican, u"operator", "operator", true},
        {kBritish, u"yes", "yes", true},  {kBritish, u"no", "no", true},
        // The British "operator" is outside what the model was trained on: printed, not held to the bar.
        {kBritish, u"operator", "operator", false},
    };
    constexpr int kTries = 10;
    for (const auto& row : rows) {
        control->set_TTS_Engine(row.voice);
        int hits = 0;
        std::string misheard;
        for (int i = 0; i < kTries; ++i) {
            std::string heard = SayAndHear(row.spoken);
            if (heard == row.expected) ++hits;
            else misheard += " '" + heard + "'";
        }
        std::printf("recognised '%s' in %s %d of %d;%s\n", row.expected, row.voice, hits, kTries, misheard.c_str());
        if (kRatesJudged && row.barred) {
            EXPECT_GE(hits, 9) << row.expected << " " << row.voice;
        }
    }
    if (kRatesJudged) {
        EXPECT_TRUE(LogHas("Speech Recognition, result='operator'"));
    }
    VARIANT_BOOL_T done = 0;
    EXPECT_EQ(incoming->ListenStop(&done), S_OK);
    EXPECT_NE(done, 0);
}

// Stream mode (the native audio object off): the recogniser hears the call through the call's
// recognition stream and its recorder; stopping ends the stream once, as the stream's own end (34).
TEST_F(CallRecoTest, CommandsRecognisedThroughTheStream) {
    control->set_SAPI_UseNativeAudioObj(0);
    Connect();
    Listen();
    auto* reco = dynamic_cast<CSpeechReco*>(incoming->GetRecoEngine());
    ASSERT_NE(reco, nullptr);
    CSRStream* stream = reco->GetStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetState(), CSRStream::STATE_RUN);
    EXPECT_TRUE(stream->HasRecorder());
    const std::pair<const char16_t*, const char*> rows[] = {{u"yes", "yes"}, {u"no", "no"}, {u"operator", "operator"}};
    constexpr int kTries = 5;
    for (const auto& [spoken, expected] : rows) {
        int hits = 0;
        std::string misheard;
        for (int i = 0; i < kTries; ++i) {
            std::string heard = SayAndHear(spoken);
            if (heard == expected) ++hits;
            else misheard += " '" + heard + "'";
        }
        std::printf("recognised '%s' through the stream %d of %d;%s\n", expected, hits, kTries, misheard.c_str());
        if (kRatesJudged) {
            EXPECT_GE(hits, kTries - 1) << expected;
        }
    }
    CSRStream::Status status;
    ASSERT_EQ(stream->GetStatus(&status), S_OK);
    EXPECT_GT(status.currentSeekPosition, 0u);  // the recogniser read the call's audio
    auto streamEnds = [&] {
        size_t n = 0;
        for (const auto& e : Events().Of(EVT_OnSpeechRecognition, incoming)) n += e.a == 34;
        return n;
    };
    EXPECT_EQ(streamEnds(), 0u);
    VARIANT_BOOL_T done = 0;
    EXPECT_EQ(incoming->ListenStop(&done), S_OK);
    EXPECT_NE(done, 0);
    ASSERT_TRUE(PumpUntil([&] { return streamEnds() >= 1; }, 3000));
    EXPECT_TRUE(PumpUntil([&] { return !stream->HasRecorder() && stream->GetState() == CSRStream::STATE_CLOSED; }, 3000));
    linetest::PumpFor(200);
    EXPECT_EQ(streamEnds(), 1u);
    EXPECT_TRUE(LogHas("End of speech recognition stream."));
    // Stopped and started again at once, listening goes on through a new recording.
    ASSERT_EQ(incoming->VoiceCmdStart(3, &done), S_OK);
    EXPECT_EQ(incoming->ListenStop(&done), S_OK);
    ASSERT_EQ(incoming->VoiceCmdStart(3, &done), S_OK);
    std::string heard;
    for (int i = 0; i < 3 && heard != "operator"; ++i) heard = SayAndHear(u"operator");
    if (kRatesJudged) {
        EXPECT_EQ(heard, "operator");
    }
    EXPECT_TRUE(stream->HasRecorder());
}

// On an AT-command line (the simulated voice modem's line of the service) the recogniser always hears
// the call through the stream, recorded by the voice modem.
TEST_F(CallRecoTest, CommandsRecognisedOnTheModemLine) {
    CLine* at = nullptr;
    for (CLine* l : Lines())
        if (l->GetName().find("Simulated Voice Modem") != std::string::npos) at = l;
    ASSERT_NE(at, nullptr);
    DWORD modemLineId = 0;
    ASSERT_TRUE(vtapi::LineIdAt(4, &modemLineId));  // the service's fifth line
    const std::string number = vtapi::LineNumber(modemLineId);
    ASSERT_FALSE(number.empty());
    ASSERT_EQ(at->set_ATCommandMode(-1), S_OK);
    VARIANT_BOOL_T opened = 0;
    ASSERT_EQ(at->Open(&opened), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return at->GetATCall() && at->GetATCall()->GetState() == MODEM_STATE_IDLE; }, 5000));
    CAtCmdCall* modemCall = at->GetATCall();
    CLine* caller = LineOfNumber("1001");
    ASSERT_NE(caller, nullptr);
    ASSERT_EQ(caller->Open(&opened), S_OK);
    ASSERT_EQ(caller->MakeCall(number.c_str(), &outgoing), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnRing, modemCall).empty(); }, 5000));
    VARIANT_BOOL_T answered = 0;
    ASSERT_EQ(modemCall->Answer(&answered), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, modemCall).empty(); }, 5000));
    // The modem line's call belongs to its line, not to this test.
    incoming = modemCall;
    struct Forget {
        CCall*& call;
        ~Forget() { call = nullptr; }
    } forget{incoming};
    Listen();
    auto* reco = dynamic_cast<CSpeechReco*>(incoming->GetRecoEngine());
    ASSERT_NE(reco, nullptr);
    ASSERT_NE(reco->GetStream(), nullptr);
    EXPECT_TRUE(reco->GetStream()->HasRecorder());
    const std::pair<const char16_t*, const char*> rows[] = {{u"yes", "yes"}, {u"operator", "operator"}};
    for (const auto& [spoken, expected] : rows) {
        int hits = 0;
        for (int i = 0; i < 3; ++i) hits += SayAndHear(spoken) == expected;
        std::printf("recognised '%s' on the modem line %d of 3\n", expected, hits);
        if (kRatesJudged) {
            EXPECT_GE(hits, 2) << expected;
        }
    }
    CSRStream::Status status;
    ASSERT_EQ(reco->GetStream()->GetStatus(&status), S_OK);
    EXPECT_GT(status.currentSeekPosition, 0u);
    VARIANT_BOOL_T done = 0;
    EXPECT_EQ(incoming->ListenStop(&done), S_OK);
    EXPECT_TRUE(PumpUntil([&] { return !reco->GetStream()->HasRecorder(); }, 3000));
}

// A grammar file and a command list listened for at once: a phrase of either is heard.
TEST_F(CallRecoTest, GrammarFileAndCommandListTogether) {
    Connect();
    ScratchDir dir;
    const std::string file = dir.File("menu.xml");
    std::ofstream(file) << "<GRAMMAR LANGID=\"409\"><RULE NAME=\"menu\" TOPLEVEL=\"ACTIVE\">"
                           "<P>call</P><L><P>home</P><P>the office</P></L></RULE></GRAMMAR>";
    ASSERT_EQ(incoming->InitSR(), 0);
    // A file that cannot be loaded leaves the recogniser's reason as the call's last error text (the text
    // a raising member gives the host).
    EXPECT_LT(incoming->set_VoiceCmdFile(Utf8ToUtf16(dir.File("missing.xml")).c_str()), 0);
    EXPECT_EQ(std::string(incoming->GetErrMsg()).rfind("Error, VoiceCmdLoadFile failed.(0x", 0), 0u) << incoming->GetErrMsg();
    const std::string bad = dir.File("bad.xml");
    std::ofstream(bad) << "<!DOCTYPE GRAMMAR [<!ENTITY x \"yes\">]><GRAMMAR><RULE NAME=\"r\" TOPLEVEL=\"ACTIVE\">&x;</RULE></GRAMMAR>";
    EXPECT_EQ(incoming->set_VoiceCmdFile(Utf8ToUtf16(bad).c_str()), SPERR_UNSUPPORTED_FORMAT);
    EXPECT_STREQ(incoming->GetErrMsg(), "Error, VoiceCmdLoadFile failed.(0x80045002)");
    ASSERT_EQ(incoming->set_VoiceCmdFile(Utf8ToUtf16(file).c_str()), S_OK);
    // A phrase too long to add ends the list there, which is still set; OnError tells of it.
    const std::u16string tooLong = u"yes|" + std::u16string(2000, u'a') + u"|no";
    ASSERT_EQ(incoming->set_VoiceCmdList(tooLong.c_str()), S_OK);
    bool reported = false;
    for (const auto& e : Events().Of(EVT_OnError, nullptr))
        reported = reported || e.text.find("AddWordTransition failed") != std::string::npos;
    EXPECT_TRUE(reported);
    ASSERT_EQ(incoming->set_VoiceCmdList(u"yes|no"), S_OK);
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(incoming->VoiceCmdStart(3, &done), S_OK);
    ASSERT_TRUE(PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnSpeechRecognition, incoming).empty(); }, 5000));  // 48
    const std::pair<const char16_t*, const char*> rows[] = {{u"call home", "call home"}, {u"yes", "yes"}, {u"call the office", "call the office"}};
    for (const auto& [spoken, expected] : rows) {
        std::string heard;
        for (int i = 0; i < 3 && heard != expected; ++i) heard = SayAndHear(spoken);
        if (kRatesJudged) {
            EXPECT_EQ(heard, expected);
        }
    }
}

// The constructs of grammar files that hosts write, heard across the call: a repeated list, a wildcard
// before a command (shown as "..."), dictation inside a rule (the language model's words over its span),
// and in a SAPI 4 grammar text a rule reference.
TEST_F(CallRecoTest, GrammarFileConstructsAreHeard) {
    Connect();
    ScratchDir dir;
    const std::string xml = dir.File("constructs.xml");
    std::ofstream(xml) << "<GRAMMAR LANGID=\"409\">"
                          "<RULE NAME=\"dial\" TOPLEVEL=\"ACTIVE\"><P>dial</P><L MIN=\"2\" MAX=\"3\"><P>one</P>"
                          "<P>two</P><P>nine</P></L></RULE>"
                          "<RULE NAME=\"agent\" TOPLEVEL=\"ACTIVE\"><WILDCARD/><P>operator</P></RULE>"
                          "<RULE NAME=\"name\" TOPLEVEL=\"ACTIVE\"><P>my name is</P><DICTATION MAX=\"2\"/></RULE>"
                          "</GRAMMAR>";
    ASSERT_EQ(incoming->InitSR(), 0);
    ASSERT_EQ(incoming->set_VoiceCmdFile(Utf8ToUtf16(xml).c_str()), S_OK);
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(incoming->VoiceCmdStart(2, &done), S_OK);
    ASSERT_NE(done, 0);
    ASSERT_TRUE(PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnSpeechRecognition, incoming).empty(); }, 5000));  // 48
    struct Row {
        const char16_t* spoken;
        const char* prefix;      // what the recognised text begins with
        size_t least, most;      // and how many words it has ("..." counted as one)
    } rows[] = {
        {u"dial one two nine", "dial one two nine", 4, 4},
        {u"dial nine one", "dial nine one", 3, 3},
        {u"Please give me the operator.", "... operator", 2, 2},
        // The span hears the language model's most frequent words: their number is judged, not which.
        {u"My name is John.", "my name is ", 4, 5},
    };
    for (const auto& row : rows) {
        std::string heard;
        bool right = false;
        for (int i = 0; i < 3 && !right; ++i) {
            heard = SayAndHear(row.spoken);
            const size_t words = sapi::PhraseWords(heard).size() + (heard.rfind("...", 0) == 0);
            right = heard.rfind(row.prefix, 0) == 0 && words >= row.least && words <= row.most;
        }
        std::printf("[ heard    ] '%s'\n", heard.c_str());
        if (kRatesJudged) {
            EXPECT_TRUE(right) << "heard '" << heard << "' for " << row.prefix;
        }
    }
    ASSERT_EQ(incoming->VoiceCmdStop(3, &done), S_OK);
}

// Voice commands, a grammar file with them (a rule reference in it) and dictation through a SAPI 4
// recogniser on the call.
TEST_F(CallRecoTest, SapiFourCommandsFileAndDictation) {
    Connect();
    control->set_SR_UseSAPI5(0);
    ASSERT_EQ(incoming->InitSR(), 0);
    EXPECT_TRUE(LogHas("Select the default SAPI 4.0 SR engine(PocketSphinx US English)."));
    ScratchDir dir;
    const std::string file = dir.File("menu.txt");
    std::ofstream(file) << "[Grammar]\ntype=cfg\n[<Start>]\n1=call <Place>\n[<Place>]\n1=home\n2=the office\n";
    ASSERT_EQ(incoming->set_VoiceCmdFile(Utf8ToUtf16(file).c_str()), S_OK);
    ASSERT_EQ(incoming->set_VoiceCmdList(u"yes|no|operator"), S_OK);
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(incoming->VoiceCmdStart(3, &done), S_OK);
    ASSERT_NE(done, 0);
    ASSERT_TRUE(PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnSpeechRecognition, incoming).empty(); }, 5000));  // 48
    // The SAPI 4 sink gives each word followed by a blank.
    const std::pair<const char16_t*, const char*> rows[] = {
        {u"yes", "yes "}, {u"no", "no "}, {u"operator", "operator "}, {u"call home", "call home "},
        {u"call the office", "call the office "}};
    for (const auto& [spoken, expected] : rows) {
        int hits = 0;
        for (int i = 0; i < 3; ++i) hits += SayAndHear(spoken) == expected;
        if (kRatesJudged) {
            EXPECT_GE(hits, 2) << expected;
        }
    }
    if (kRatesJudged) {
        EXPECT_TRUE(LogHas("Speech Recognition, result='operator '"));
    }
    ASSERT_EQ(incoming->VoiceCmdStop(3, &done), S_OK);
    ASSERT_EQ(incoming->DictationStart(&done), S_OK);
    ASSERT_NE(done, 0);
    std::string heard;
    for (int i = 0; i < 3 && heard.empty(); ++i) heard = SayAndHear(u"Hello world.");
    std::printf("SAPI 4 dictation heard '%s'\n", heard.c_str());
    if (kRatesJudged) {
        EXPECT_FALSE(heard.empty());
    }
    EXPECT_EQ(incoming->ListenStop(&done), S_OK);
    EXPECT_NE(done, 0);
}

// Hypotheses (39) and interference (44) reach the host from both generations of recogniser: a line that
// carries nothing is told as no signal, a phrase spoken gives its partial text before its recognition.
TEST_F(CallRecoTest, HypothesesAndInterferenceReachTheHost) {
    Connect();
    struct Row {
        VARIANT_BOOL_T sapi5;
        const char* operatorText;  // the recognition as the engine gives it
    } rows[] = {{-1, "operator"}, {0, "operator "}};
    for (const auto& row : rows) {
        control->set_SR_UseSAPI5(row.sapi5);
        const size_t from = Events().Of(EVT_OnSpeechRecognition, incoming).size();
        ASSERT_EQ(incoming->InitSR(), 0);
        ASSERT_EQ(incoming->set_VoiceCmdList(u"yes|no|operator"), S_OK);
        VARIANT_BOOL_T done = 0;
        ASSERT_EQ(incoming->VoiceCmdStart(3, &done), S_OK);
        ASSERT_TRUE(PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000));
        auto since = [&] {
            auto all = Events().Of(EVT_OnSpeechRecognition, incoming);
            return decltype(all)(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
        };
        // Nothing is played: after a second of digital silence the recogniser tells of no signal.
        ASSERT_TRUE(PumpUntil([&] {
            for (const auto& e : since())
                if (e.a == 44) return true;
            return false;
        }, 5000)) << row.sapi5;
        for (const auto& e : since()) {
            if (e.a == 44) {
                EXPECT_EQ(e.text, "Interference - No signal");
            }
            EXPECT_NE(e.a, 35u) << "sound start with nothing played";
        }
        EXPECT_TRUE(LogHas("Speech Recognition, Interference - No signal"));
        std::string heard;
        for (int i = 0; i < 3 && heard != row.operatorText; ++i) heard = SayAndHear(u"operator");
        if (kRatesJudged) {
            EXPECT_EQ(heard, row.operatorText);
        }
        size_t hypotheses = 0;
        for (const auto& e : since()) {
            if (e.a != 39) continue;
            ++hypotheses;
            EXPECT_FALSE(e.text.empty());
        }
        EXPECT_GE(hypotheses, 1u) << row.sapi5;
        ASSERT_EQ(incoming->ListenStop(&done), S_OK);
    }
}

// A phrase that cannot be added ends the list there: the phrases before it stay, the list is set
// (S_OK), and the recogniser reports the step that failed.
TEST(CommandList, FailingPhraseIsReported) {
    ASSERT_EQ(GetSAPI5Recognizers(), 0);
    auto list = SAPI5RecognizerList();
    ASSERT_FALSE(list.empty());
    CSpeechReco reco;
    EXPECT_EQ(reco.SetVoiceCmdList(u"yes"), E_FAIL);  // no command grammar before Init
    ASSERT_EQ(reco.Init(list[0], -1, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(reco.SetVoiceCmdList(u"yes|no"), S_OK);
    std::u16string text = u"yes|" + std::u16string(2000, u'a') + u"|no";
    EXPECT_EQ(reco.SetVoiceCmdList(text.c_str()), S_OK);
    EXPECT_EQ(reco.GetLastResult(), E_INVALIDARG);
    EXPECT_STREQ(reco.GetErrorText(),
                 "Error, AddWordTransition failed, the phrases from this one on are left out(0x80070057)");
    EXPECT_EQ(reco.SetVoiceCmdList(u""), S_OK);
}

// The line's recogniser is lent again while nothing that shaped it changed; the API generation and the
// engine setting each make a new one. A recogniser whose Init failed stays the call's alone and goes
// with it (the sanitizer build checks that nothing leaks).
TEST_F(CallRecoTest, EngineCacheKeyAndFailedInit) {
    Connect();
    CLine* line = incoming->GetLine();
    ASSERT_EQ(incoming->InitSR(), 0);
    CBaseReco* first = line->GetCachedReco();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsSAPI5());
    ASSERT_EQ(incoming->InitSR(), 0);
    EXPECT_EQ(line->GetCachedReco(), first);
    EXPECT_EQ(incoming->GetRecoEngine(), first);
    EXPECT_EQ(LogCount("Select the default v5.1 SR engine(PocketSphinx US English)."), 1u);
    struct Row {
        VARIANT_BOOL_T sapi5;
        const char* engine;
        LONG result;
        bool cached;  // the line holds a recogniser of that generation afterwards
    } rows[] = {
        {0, "", 0, true},
        {1, "", 0, true},
        {1, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Recognizers\\Tokens\\PocketSphinx-en-US", 0, true},
        {0, "{0B0B0B0B-0000-4000-8000-000000000001}", E_INVALIDARG, false},
        {0, "", 0, true},
    };
    for (const auto& row : rows) {
        control->set_SR_UseSAPI5(row.sapi5);
        control->set_SR_Engine(row.engine);
        EXPECT_EQ(incoming->InitSR(), row.result) << row.engine;
        CBaseReco* cached = line->GetCachedReco();
        ASSERT_EQ(cached != nullptr, row.cached) << row.engine;
        if (cached) {
            EXPECT_EQ(cached->IsSAPI5(), row.sapi5 != 0) << row.engine;
        }
        if (!row.cached) {
            EXPECT_TRUE(LogHas("Failed in initialize the Speech Recognition."));
            ASSERT_NE(incoming->GetRecoEngine(), nullptr);  // the failed one stays the call's
            EXPECT_EQ(incoming->GetRecoEngine()->GetCallbackObject(), nullptr);
        }
    }
    EXPECT_EQ(LogCount("Select the default v5.1 SR engine(PocketSphinx US English)."), 2u);
    EXPECT_EQ(LogCount("Select the default SAPI 4.0 SR engine(PocketSphinx US English)."), 2u);
}

TEST_F(CallRecoTest, DictationReturnsText) {
    Connect();
    ASSERT_EQ(incoming->InitSR(), 0);
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(incoming->DictationStart(&done), S_OK);
    ASSERT_NE(done, 0);
    ASSERT_TRUE(PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000));
    linetest::PumpFor(300);
    std::string heard;
    for (int i = 0; i < 3 && heard.empty(); ++i) heard = SayAndHear(u"Hello world.");
    std::printf("dictation heard '%s'\n", heard.c_str());
    if (kRatesJudged) {
        EXPECT_FALSE(heard.empty());
    }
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
    sapi::DropIdleDecoders();  // this recogniser loads its own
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
    EXPECT_TRUE(sapi::RecognizerLoaded());
    std::printf("recogniser set up in %u ms, listening after %u ms, longest pump gap %u ms\n", setup,
                GetTickCount() - start, maxGap);
    EXPECT_LT(setup, 300u);
    EXPECT_LT(maxGap, 150u);
    EXPECT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnSpeakState, outgoing).size() >= 2; }, 10000));
}

}  // namespace
