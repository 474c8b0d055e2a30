// The text-to-speech page over the installed voices, played through the dialog driver.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/TestFiles.h"
#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "speech/SpeechEngine.h"

namespace {

// Opens the control's speech property page with a scripted user and checks what the page shows,
// the result it returns and the settings it leaves behind. Show keeps the script in g_ttsUser,
// installs PlayTtsUser as dialog driver and opens the page; the driver then runs the script on the
// dialog. The scripts copy what they see into locals of the test, which are mostly checked once
// Show has returned. Each script ends by pressing OK or Cancel.
std::function<void(HWND)> g_ttsUser;
void PlayTtsUser(HWND dialog, int, void*) {
    if (g_ttsUser) g_ttsUser(dialog);
}

// The window slot holds an untyped CMyDialogImp pointer, so the cast back must name that very
// base; dynamic_cast then gives null if the dialog is not the speech page.
CISAPIPropage* PageOf(HWND dialog) {
    return dynamic_cast<CISAPIPropage*>(reinterpret_cast<MyCtrlimp::CMyDialogImp*>(GetWindowLongPtrA(dialog, DWLP_USER)));
}

class TTSPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        control = new CVesmor();
        control->set_LogFile(dir.File("tts-page.log").c_str());
        ASSERT_EQ(GetSAPI5Voices(), 0);
        voices = SAPI5VoiceList();
        // The tests use voices[1] as a choice that differs from the first entry. If this fails,
        // the test body is skipped but TearDown still runs, so the control is created before the
        // checks.
        ASSERT_GE(voices.size(), 2u);
    }
    void TearDown() override {
        // The script holds references to locals of the finished test, so driver and script are
        // dropped before the control goes.
        SetDialogDriver(nullptr, nullptr);
        g_ttsUser = nullptr;
        control->Uninitialize();
        control->Destroy();
    }
    LONG Show(std::function<void(HWND)> user) {
        g_ttsUser = std::move(user);
        SetDialogDriver(PlayTtsUser, nullptr);
        // No test expects -5, so a call that leaves the result unwritten is noticed.
        LONG result = -5;
        EXPECT_EQ(control->ShowPropertyPage(1, &result), S_OK);
        return result;
    }
    std::string Engine() {
        std::string value;
        control->get_TTS_Engine(value);
        return value;
    }
    LONG Speed() {
        LONG value = 0;
        control->get_TTS_Speed(&value);
        return value;
    }

    ScratchDir dir;
    CVesmor* control = nullptr;
    std::vector<SpeechEngineEntry> voices;
};

// The opening selection: the owner's voice, clean; no such voice: the first one, dirty from the start.
TEST_F(TTSPageTest, OpeningSelection) {
    struct {
        std::string engine;
        size_t selected;
        bool dirty;
        LONG okResult;
    } cases[] = {{voices[1].TokenId, 1, false, 0}, {"", 0, true, 1}, {"no such voice", 0, true, 1}};
    for (auto& c : cases) {
        control->set_TTS_Engine(c.engine.c_str());
        std::string shown;
        bool apply = false;
        // Differs from BST_CHECKED, so the check below fails if the script never ran.
        UINT sapi5 = 9;
        EXPECT_EQ(Show([&](HWND d) {
            shown = DialogItemText(d, IDC_TTS_ENGINE);
            apply = IsWindowEnabled(GetDlgItem(d, IDC_PAGE_APPLY));
            sapi5 = IsDlgButtonChecked(d, IDC_SAPI5);
            EXPECT_EQ(DialogItemText(d, IDC_SAMPLE_TEXT), "Please  type the sample text here");
            DriveClick(d, IDC_PAGE_OK);
        }), c.okResult) << c.engine;
        EXPECT_EQ(shown, voices[c.selected].Name) << c.engine;
        EXPECT_EQ(apply, c.dirty) << c.engine;
        EXPECT_EQ(sapi5, static_cast<UINT>(BST_CHECKED));
        // OK on a page that opened dirty stores the first voice though the user chose nothing: "no
        // such voice" becomes voices[0].TokenId.
        EXPECT_EQ(Engine(), c.okResult ? voices[0].TokenId : c.engine) << c.engine;
    }
}

// Sliders and the engine choice make the page dirty; Cancel writes nothing, Apply then OK gives 2.
TEST_F(TTSPageTest, ResultsAndWrites) {
    using Step = std::function<BOOL(HWND)>;
    // The id is captured by value because the step runs after press has returned.
    auto press = [](int id) { return [id](HWND d) { return DriveClick(d, id); }; };
    auto speed = [](LONG pos) { return [pos](HWND d) { return DriveSlider(d, IDC_TTS_SPEED, pos); }; };
    auto first = [](HWND d) { return DriveSelect(d, IDC_TTS_ENGINE, 0); };
    struct {
        const char* name;
        std::vector<Step> steps;
        // 0 when nothing was written, 1 when OK wrote, 2 once Apply has written, even if Cancel
        // follows.
        LONG result;
        // -1 is the value set before each row; slider position 40 is stored as 10.
        LONG speed;
        size_t voice;  // the voice TTS_Engine names afterwards
    } cases[] = {
        {"OK unchanged", {press(IDC_PAGE_OK)}, 0, -1, 1},
        {"speed, Cancel", {speed(5), press(IDC_PAGE_CANCEL)}, 0, -1, 1},
        {"speed, OK", {speed(5), press(IDC_PAGE_OK)}, 1, 5, 1},
        {"speed, Apply, OK", {speed(7), press(IDC_PAGE_APPLY), press(IDC_PAGE_OK)}, 2, 7, 1},
        {"voice, Apply, Cancel", {first, press(IDC_PAGE_APPLY), press(IDC_PAGE_CANCEL)}, 2, -1, 0},
        {"beyond the range", {speed(40), press(IDC_PAGE_OK)}, 1, 10, 1},
    };
    for (auto& c : cases) {
        control->set_TTS_Engine(voices[1].TokenId.c_str());  // not the first entry: the page opens clean
        // All rows share one control, so without this the 7 stored by one row would reach the
        // next, which expects -1.
        control->set_TTS_Speed(-1);
        EXPECT_EQ(Show([&](HWND d) {
            for (auto& step : c.steps) EXPECT_TRUE(step(d)) << c.name;
        }), c.result) << c.name;
        EXPECT_EQ(Speed(), c.speed) << c.name;
        EXPECT_EQ(Engine(), voices[c.voice].TokenId) << c.name;
    }
}

// "Say it" keeps its test engine while the choice stays, makes a new one for another voice, and does
// nothing without a sample text.
TEST_F(TTSPageTest, SayItReusesTheTestEngine) {
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(control->Initialize(&started), S_OK);
    control->set_TTS_Engine(voices[0].TokenId.c_str());
    CBaseTTS* first = nullptr;
    CBaseTTS* again = nullptr;
    CBaseTTS* other = nullptr;
    // Starts non-null so that the final null check proves the script ran; it is only compared,
    // never dereferenced.
    CBaseTTS* empty = reinterpret_cast<CBaseTTS*>(1);
    std::string status;
    EXPECT_EQ(Show([&](HWND d) {
        CISAPIPropage* page = PageOf(d);
        // A fatal assertion leaves only the lambda, which must therefore return void; the engine
        // pointers then stay null and the checks after Show fail.
        ASSERT_NE(page, nullptr);
        DriveType(d, IDC_SAMPLE_TEXT, "one");
        DriveClick(d, IDC_SAY_IT);
        first = page->m_testEngine;
        DriveClick(d, IDC_SAY_IT);
        again = page->m_testEngine;
        DriveSelect(d, IDC_TTS_ENGINE, 1);
        DriveClick(d, IDC_SAY_IT);
        other = page->m_testEngine;
        status = DialogItemText(d, IDC_TTS_STATUS);
        // The new voice was used for speaking but not applied, so Cancel still gives 0.
        DriveClick(d, IDC_PAGE_CANCEL);
    }), 0);
    EXPECT_NE(first, nullptr) << status;
    EXPECT_EQ(again, first);
    EXPECT_NE(other, nullptr);

    EXPECT_EQ(Show([&](HWND d) {
        DriveType(d, IDC_SAMPLE_TEXT, "");
        DriveClick(d, IDC_SAY_IT);
        empty = PageOf(d)->m_testEngine;
        DriveClick(d, IDC_PAGE_CANCEL);
    }), 0);
    EXPECT_EQ(empty, nullptr);
}

}  // namespace
