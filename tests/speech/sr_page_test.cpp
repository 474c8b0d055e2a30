// The speech-recognition page over the installed recogniser, played through the dialog driver.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "engine/TestFiles.h"
#include "speech/SpeechEngine.h"

namespace {

// Opens the control's property page with a scripted user. A test passes Show a callback, which is
// kept in this global; the dialog driver calls PlaySrUser, which hands the callback the dialog's
// window so it can read controls and click buttons. Each callback here finishes with OK or Cancel.
// The tests then compare the page's result and the control's settings with what was pressed.
std::function<void(HWND)> g_srUser;
void PlaySrUser(HWND dialog, int, void*) {
    if (g_srUser) g_srUser(dialog);
}

class SRPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        control = new CVesmor();
        control->set_LogFile(dir.File("sr-page.log").c_str());
        ASSERT_EQ(GetSAPI5Recognizers(), 0);
        recognizers = SAPI5RecognizerList();
        ASSERT_FALSE(recognizers.empty());
    }
    // The driver is removed before the callback is cleared; the callback may refer to locals of a
    // test body that has already returned.
    void TearDown() override {
        SetDialogDriver(nullptr, nullptr);
        g_srUser = nullptr;
        control->Uninitialize();
        control->Destroy();
    }
    LONG Show(std::function<void(HWND)> user) {
        g_srUser = std::move(user);
        SetDialogDriver(PlaySrUser, nullptr);
        // No test expects -5, so a call that leaves the result unset fails the caller's
        // comparison.
        LONG result = -5;
        EXPECT_EQ(control->ShowPropertyPage(2, &result), S_OK);
        return result;
    }
    std::string Engine() {
        std::string value;
        control->get_SR_Engine(value);
        return value;
    }
    bool UseSapi5() {
        VARIANT_BOOL_T value = 0;
        control->get_SR_UseSAPI5(&value);
        return value != 0;
    }

    ScratchDir dir;
    CVesmor* control = nullptr;
    std::vector<SpeechEngineEntry> recognizers;
};

// Listing is a recogniser change: the engine dialogs appear and the page is dirty from the start.
TEST_F(SRPageTest, ListsTheRecogniser) {
    std::vector<std::string> listed, dialogs;
    std::string status;
    bool apply = false;
    // 9 is none of the button states (0, 1 or 2), so the check below fails if the callback never
    // stored one.
    UINT sapi5 = 9;
    EXPECT_EQ(Show([&](HWND d) {
        listed = DialogComboItems(d, IDC_SR_ENGINE);
        dialogs = DialogComboItems(d, IDC_SR_DIALOG);
        apply = IsWindowEnabled(GetDlgItem(d, IDC_PAGE_APPLY));
        sapi5 = IsDlgButtonChecked(d, IDC_SAPI5);
        EXPECT_TRUE(DriveClick(d, IDC_SR_POPUP));
        status = DialogItemText(d, IDC_SR_STATUS);
        DriveClick(d, IDC_PAGE_CANCEL);
    }), 0);
    ASSERT_EQ(listed.size(), recognizers.size());
    EXPECT_EQ(listed[0], recognizers[0].Name);
    EXPECT_FALSE(dialogs.empty());
    EXPECT_TRUE(apply);
    EXPECT_EQ(sapi5, static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(status, "");
    EXPECT_EQ(Engine(), "");  // Cancel wrote nothing
}

// What each session writes: OK applies the dirty start; the SAPI 4 radio switches the kind.
TEST_F(SRPageTest, ResultsAndWrites) {
    using Step = std::function<BOOL(HWND)>;
    auto press = [](int id) { return [id](HWND d) { return DriveClick(d, id); }; };
    // Apply makes the result 2 even when Cancel follows, and what it wrote stays: the last row
    // ends with SAPI 5 off.
    struct {
        const char* name;
        std::vector<Step> steps;
        LONG result;
        bool written;
        bool sapi5;
    } cases[] = {
        {"OK", {press(IDC_PAGE_OK)}, 1, true, true},
        {"Apply, OK", {press(IDC_PAGE_APPLY), press(IDC_PAGE_OK)}, 2, true, true},
        {"Cancel", {press(IDC_PAGE_CANCEL)}, 0, false, true},
        {"SAPI 4, Apply, Cancel", {press(IDC_SAPI4), press(IDC_PAGE_APPLY), press(IDC_PAGE_CANCEL)}, 2, false, false},
    };
    for (auto& c : cases) {
        // The rows share one control, so the token OK writes in the first row would otherwise
        // still be there for Cancel in the third.
        control->set_SR_Engine("");
        control->set_SR_UseSAPI5(1);
        EXPECT_EQ(Show([&](HWND d) {
            for (auto& step : c.steps) EXPECT_TRUE(step(d)) << c.name;
        }), c.result) << c.name;
        // False means only that the engine is not this token, not that it is empty.
        EXPECT_EQ(Engine() == recognizers[0].TokenId, c.written) << c.name;
        EXPECT_EQ(UseSapi5(), c.sapi5) << c.name;
    }
}

}  // namespace
