// The SAPI 4 recogniser on the installed recognition mode, without audio: its grammars, its sinks'
// events and its dialogs. (Recognition from speech is in call_reco_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/TestFiles.h"
#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "platform/win32/win32_text.h"
#include "speech/SpeechReco.h"

namespace {

// The tests drive a CSpeechReco4 and its notify sinks by direct calls and compare what reaches the
// event callback. The callback appends to one global list, which the fixture empties before each
// test and SinkEvents empties again between steps, so an event counted there belongs to the latest
// call. Phrase records are built by hand in the layout the grammar sink walks. The fixture looks
// up the installed mode first, because Init needs its identifier in entry, and setting a command
// list or showing a dialog before Init is expected to fail.
struct Heard {
    LONG event;
    std::string text;
};
std::vector<Heard> g_heard;
void OnEvent(CBaseReco*, void*, IMyIUnknown*, LONG event, const char16_t* text) {
    // A null text is stored as an empty string, so an expected "" matches either.
    g_heard.push_back({event, Utf16ToUtf8(text ? text : u"")});
}

// A phrase record of the words, as the mode hands one to PhraseFinish.
std::vector<BYTE> Phrase(const std::vector<std::u16string>& words) {
    // The first four bytes are kept for the total size, written last; with no words the record is
    // this header alone, holding 4.
    std::vector<BYTE> out(4);
    DWORD n = 0;
    for (const auto& w : words) {
        // An entry is two DWORDs (its size and a word number from 1) and the terminated UTF-16
        // text, rounded up to a multiple of 4: "call" gives (8 + 10 + 3) & ~3 = 20.
        DWORD size = static_cast<DWORD>((8 + 2 * (w.size() + 1) + 3) & ~3u);
        size_t at = out.size();
        // The zero fill supplies the terminator and the padding, since only the characters are
        // copied below.
        out.resize(at + size, 0);
        ++n;
        std::memcpy(&out[at], &size, 4);
        std::memcpy(&out[at + 4], &n, 4);
        std::memcpy(&out[at + 8], w.data(), 2 * w.size());
    }
    // The total counts its own four bytes: "call" and "home" give 4 + 20 + 20 = 44.
    DWORD total = static_cast<DWORD>(out.size());
    std::memcpy(out.data(), &total, 4);
    return out;
}

class Reco4Test : public ::testing::Test {
protected:
    void SetUp() override {
        g_heard.clear();
        std::vector<SRMODEINFOW> modes;
        ASSERT_EQ(Sapi4EnumSRModes(&modes), S_OK);
        // modes[0] is read next, so a wrong count must stop here; a fatal failure in SetUp also
        // keeps the test body from running.
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(Utf16ToUtf8(modes[0].szModeName), "PocketSphinx US English");
        EXPECT_EQ(modes[0].language.LanguageID, 0x0409);
        entry.ModeId = modes[0].gModeID;
    }
    SpeechEngineEntry entry;
    ScratchDir dir;
};

TEST_F(Reco4Test, InitOnTheModeAndAnUnknownOne) {
    CSpeechReco4 reco;
    EXPECT_FALSE(reco.IsSAPI5());
    ASSERT_EQ(reco.Init(entry, -1, nullptr, &OnEvent, nullptr, nullptr), 0);
    EXPECT_TRUE(g_heard.empty());

    SpeechEngineEntry unknown;
    unknown.ModeId.Data1 = 0x1234;
    auto* other = new CSpeechReco4();
    EXPECT_EQ(other->Init(unknown, -1, nullptr, &OnEvent, nullptr, nullptr), E_INVALIDARG);
    EXPECT_STREQ(other->GetErrorText(), "Error, Failed in initialize the SR engine.(0x80070057)");
    // The successful Init above left the list empty, so this one entry comes from the failed Init.
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].event, 0);
    delete other;  // a failed engine is deleted whole (the sanitizer build checks for leaks)
}

TEST_F(Reco4Test, GrammarsLoadAndSwitch) {
    CSpeechReco4 reco;
    EXPECT_EQ(reco.SetVoiceCmdList(u"yes"), E_FAIL);  // no mode yet
    ASSERT_EQ(reco.Init(entry, -1, nullptr, &OnEvent, nullptr, nullptr), 0);
    // An empty list is refused even with a mode selected.
    EXPECT_EQ(reco.SetVoiceCmdList(u""), E_FAIL);
    EXPECT_EQ(reco.SetVoiceCmdList(u"yes|no|operator"), 0);
    EXPECT_EQ(reco.SetVoiceCmdList(u"call home\r\nhang up"), 0);  // replaces the list
    EXPECT_EQ(reco.SetVoiceCmdList(u"yes|no\n["), 0);  // a line feed separates: "[" is a phrase, no section
    EXPECT_EQ(reco.VoiceCmdLoadFile(Utf8ToUtf16(dir.File("missing.txt")).c_str()), E_FAIL);
    const std::string file = dir.File("commands.txt");
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before it is loaded.
    std::ofstream(file) << "[Grammar]\ntype=cfg\n[<Start>]\n1=call the office\n";
    const std::u16string path = Utf8ToUtf16(file);
    EXPECT_EQ(reco.VoiceCmdLoadFile(path.c_str()), 0);
    EXPECT_EQ(reco.VoiceCmd(true, 3), 0);
    EXPECT_EQ(reco.VoiceCmd(false, 3), 0);
    EXPECT_EQ(reco.Dictation(false), 0);  // no dictation grammar yet: nothing to stop
    EXPECT_EQ(reco.Dictation(true), 0);
    EXPECT_EQ(reco.StopAll(), 0);
    std::ofstream(file) << "[Grammar]\ntype=dictation\n";
    EXPECT_EQ(reco.VoiceCmdLoadFile(path.c_str()), E_FAIL);
    EXPECT_EQ(reco.VoiceCmd(true, 2), 0);  // no file grammar left: nothing switched
    // Unlike a failed Init, the failed loads above report only through their return values.
    EXPECT_TRUE(g_heard.empty());
}

TEST_F(Reco4Test, SinkEvents) {
    // The engine is on the heap because it is deleted midway, while the test still holds both
    // sinks.
    auto* reco = new CSpeechReco4();
    ASSERT_EQ(reco->Init(entry, -1, nullptr, &OnEvent, nullptr, nullptr), 0);
    auto* notify = new CSRNotify(reco);
    auto* gram = new CGramNotify(reco);
    // Each sink gets this reference and one more from a successful QueryInterface, matched by its
    // two Release calls below.
    notify->AddRef();
    gram->AddRef();
    struct Row {
        DWORD type;
        LONG event;  // -1: nothing
        const char* text;
    } rows[] = {{1, 44, "Interference - Noise"},   {2, 44, "Interference - No signal"},
                {3, 44, "Interference - Too loud"}, {4, 44, "Interference - Too quiet"},
                {5, 36, ""},                        {6, 35, ""},
                {7, 48, ""},                        {8, 34, ""},
                {9, -1, ""},                        {0, -1, ""}};
    for (const auto& row : rows) {
        g_heard.clear();
        notify->Interference(0, 0, row.type);
        if (row.event < 0) {
            EXPECT_TRUE(g_heard.empty()) << row.type;
            continue;
        }
        ASSERT_EQ(g_heard.size(), 1u) << row.type;
        EXPECT_EQ(g_heard[0].event, row.event) << row.type;
        EXPECT_EQ(g_heard[0].text, row.text) << row.type;
    }
    // Each word is followed by a space in the text. Of two 300-character words only the first
    // arrives, 301 characters in all, and a record without words gives event 43.
    struct PhraseRow {
        std::vector<std::u16string> words;
        LONG event;
        std::string text;
    } phrases[] = {
        {{u"call", u"home"}, 38, "call home "},
        {{}, 43, ""},
        {{std::u16string(300, u'a'), std::u16string(300, u'b')}, 38, std::string(300, 'a') + " "},
    };
    for (const auto& row : phrases) {
        g_heard.clear();
        auto record = Phrase(row.words);
        gram->PhraseFinish(0, 0, 0, reinterpret_cast<const SRPHRASEW*>(record.data()), nullptr);
        ASSERT_EQ(g_heard.size(), 1u);
        EXPECT_EQ(g_heard[0].event, row.event);
        EXPECT_EQ(g_heard[0].text, row.text);
    }
    g_heard.clear();
    // A null phrase ends like a record without words.
    gram->PhraseFinish(0, 0, 0, nullptr, nullptr);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].event, 43);
    // A record whose word claims more than the phrase holds ends the walk.
    auto bad = Phrase({u"yes"});
    // Offset 4 is the size field of the first entry; the whole record is only 4 + 16 = 20 bytes.
    DWORD huge = 4096;
    std::memcpy(&bad[4], &huge, 4);
    g_heard.clear();
    gram->PhraseFinish(0, 0, 0, reinterpret_cast<const SRPHRASEW*>(bad.data()), nullptr);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].event, 43);

    // Sinks that outlive their engine tell no one.
    void* unknown = nullptr;
    EXPECT_EQ(gram->QueryInterface(IID_ISRGramNotifySinkW, &unknown), S_OK);
    EXPECT_EQ(gram->QueryInterface(IID_ISRNotifySinkW, &unknown), E_NOINTERFACE);
    gram->Release();
    delete reco;
    notify->Detach();
    g_heard.clear();
    // Type 6 raised event 35 while the sink was attached, so an empty list shows that the detached
    // sink drops it.
    notify->Interference(0, 0, 6);
    EXPECT_TRUE(g_heard.empty());
    EXPECT_EQ(notify->QueryInterface(IID_ISRNotifySink2W, &unknown), S_OK);
    notify->Release();
    notify->Release();
    gram->Release();
}

TEST_F(Reco4Test, Dialogs) {
    CSpeechReco4 reco;
    // Starting from TRUE shows that the failing call itself writes FALSE.
    BOOL supported = TRUE;
    EXPECT_EQ(reco.IsUISupported(u"MicTraining", &supported), E_FAIL);  // no mode
    EXPECT_EQ(supported, FALSE);
    EXPECT_EQ(reco.DisplayUI(nullptr, u"t", u"MicTraining"), E_FAIL);
    ASSERT_EQ(reco.Init(entry, -1, nullptr, &OnEvent, nullptr, nullptr), 0);
    // The last row differs from the first only in case, so names must match exactly.
    const std::pair<const char16_t*, HRESULT> rows[] = {{u"MicTraining", S_OK},       {u"EngineProperties", S_OK},
                                                        {u"AddRemoveWord", S_OK},     {u"UserTraining", S_OK},
                                                        {u"RecoProfileProperties", E_FAIL}, {u"mictraining", E_FAIL}};
    for (const auto& [name, expected] : rows) {
        // 7 is neither TRUE nor FALSE, so the check below passes only if the call wrote its
        // result.
        supported = 7;
        EXPECT_EQ(reco.IsUISupported(name, &supported), expected) << Utf16ToUtf8(name);
        EXPECT_EQ(supported, expected == S_OK ? TRUE : FALSE) << Utf16ToUtf8(name);
        EXPECT_EQ(reco.DisplayUI(nullptr, u"t", name), expected) << Utf16ToUtf8(name);
    }
}

}  // namespace
