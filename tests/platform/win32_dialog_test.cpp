// Dialogs: templates, control messages, the modal loop and the driver.
#include "platform/win32/win32_dialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/win32/win32_version.h"

namespace {

enum : WORD { kTestDialog = 700, kOk = 10, kCancel = 11, kAuto = 12, kPlain = 13, kCombo = 14, kSlider = 15, kEdit = 16, kTab = 17 };

VESMOR_DIALOG_RESOURCE(g_testDialog, kTestDialog, "Test dialog", kCancel,
                       {{WC_BUTTONA, "OK", kOk, BS_DEFPUSHBUTTON},
                        {WC_BUTTONA, "Cancel", kCancel, BS_PUSHBUTTON},
                        {WC_BUTTONA, "Auto", kAuto, BS_AUTOCHECKBOX},
                        {WC_BUTTONA, "Plain", kPlain, BS_RADIOBUTTON},
                        {WC_COMBOBOXA, "", kCombo, CBS_DROPDOWNLIST},
                        {TRACKBAR_CLASSA, "", kSlider, TBS_HORZ},
                        {WC_EDITA, "start", kEdit, 0},
                        {WC_TABCONTROLA, "", kTab, 0}});

HINSTANCE Self() { return reinterpret_cast<HINSTANCE>(GetCurrentModuleHandle(&g_testDialog)); }

// What the dialog procedure saw, as "message id code" texts; OK ends with 1, Cancel with 7.
struct Seen {
    std::vector<std::string> events;
    bool destroyed = false;
    bool endOnCancel = true;
};

INT_PTR CALLBACK TestDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        for (const char* entry : {"alpha", "beta", "Gamma"}) SendDlgItemMessageA(dialog, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
        SendDlgItemMessageA(dialog, kSlider, TBM_SETRANGE, TRUE, MAKELPARAM(-10, 10));
        return TRUE;
    }
    auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtrA(dialog, DWLP_USER));
    if (!seen) return FALSE;
    switch (message) {
    case WM_COMMAND:
        seen->events.push_back("command " + std::to_string(LOWORD(wParam)) + " " + std::to_string(HIWORD(wParam)));
        if (LOWORD(wParam) == kOk) EndDialog(dialog, 1);
        if (LOWORD(wParam) == kCancel && seen->endOnCancel) EndDialog(dialog, 7);
        return TRUE;
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<NMHDR*>(lParam);
        seen->events.push_back("notify " + std::to_string(hdr->idFrom) + " " + std::to_string(static_cast<int>(hdr->code)));
        return TRUE;
    }
    case WM_DESTROY:
        seen->destroyed = true;
        return TRUE;
    }
    return FALSE;
}

// The driver of a test: a function run inside the modal loop.
std::function<void(HWND)> g_play;
void PlayDriver(HWND dialog, int, void*) {
    if (g_play) g_play(dialog);
}

std::vector<std::string> g_debug;
void DebugSink(const char* text) { g_debug.push_back(text); }

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { SetDebugOutputSink(DebugSink); g_debug.clear(); }
    void TearDown() override {
        SetDialogDriver(nullptr, nullptr);
        g_play = nullptr;
        SetDebugOutputSink(nullptr);
    }
    INT_PTR Show(Seen& seen) { return DialogBoxParamA(Self(), MAKEINTRESOURCEA(kTestDialog), nullptr, TestDialogProc, reinterpret_cast<LPARAM>(&seen)); }
    void Drive(std::function<void(HWND)> play) {
        g_play = std::move(play);
        SetDialogDriver(PlayDriver, nullptr);
    }
};

TEST_F(DialogTest, UnknownTemplateFails) {
    Seen seen;
    EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCEA(701), nullptr, TestDialogProc, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kTestDialog), nullptr, TestDialogProc, 0), -1);
}

// Nobody drives: the close command reaches the procedure at once and the debug channel says so; a
// procedure that ignores it still ends, with IDCANCEL.
TEST_F(DialogTest, WithoutDriverEndsAsCancelled) {
    struct {
        bool endOnCancel;
        INT_PTR result;
    } cases[] = {{true, 7}, {false, IDCANCEL}};
    for (auto& c : cases) {
        g_debug.clear();
        Seen seen;
        seen.endOnCancel = c.endOnCancel;
        EXPECT_EQ(Show(seen), c.result);
        EXPECT_EQ(seen.events, std::vector<std::string>{"command 11 0"});
        EXPECT_TRUE(seen.destroyed);
        ASSERT_EQ(g_debug.size(), 1u);
        EXPECT_NE(g_debug[0].find("'Test dialog' (700)"), std::string::npos) << g_debug[0];
    }
}

// Each action of the driver: what the procedure hears and what the control then shows.
TEST_F(DialogTest, DriverActions) {
    Seen seen;
    std::vector<std::string> after;
    Drive([&](HWND d) {
        EXPECT_TRUE(DriveClick(d, kAuto));
        after.push_back("auto " + std::to_string(IsDlgButtonChecked(d, kAuto)));
        EXPECT_TRUE(DriveClick(d, kPlain));
        after.push_back("plain " + std::to_string(IsDlgButtonChecked(d, kPlain)));
        EXPECT_TRUE(DriveSelectText(d, kCombo, "gam"));
        after.push_back("combo " + std::to_string(SendDlgItemMessageA(d, kCombo, CB_GETCURSEL, 0, 0)));
        EXPECT_TRUE(DriveSlider(d, kSlider, 25));
        after.push_back("slider " + std::to_string(SendDlgItemMessageA(d, kSlider, TBM_GETPOS, 0, 0)));
        EXPECT_TRUE(DriveType(d, kEdit, "typed"));
        after.push_back("edit " + DialogItemText(d, kEdit));
        EXPECT_FALSE(DriveSelect(d, kCombo, 3));
        EXPECT_FALSE(DriveSelectText(d, kCombo, "delta"));
        EXPECT_FALSE(DriveClick(d, kCombo));  // not a button
        EXPECT_FALSE(DriveClick(d, 99));      // no such control
        EnableWindow(GetDlgItem(d, kAuto), FALSE);
        EXPECT_FALSE(DriveClick(d, kAuto));  // disabled
        EXPECT_TRUE(DriveClick(d, kOk));
    });
    EXPECT_EQ(Show(seen), 1);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"command 12 0", "command 13 0", "command 14 1", "notify 15 -16",
                                                     "command 16 768", "command 10 0"}));
    EXPECT_EQ(after, (std::vector<std::string>{"auto 1", "plain 0", "combo 2", "slider 10", "edit typed"}));
    EXPECT_TRUE(g_debug.empty());
}

// Combo box, tab and text messages as a page uses them.
TEST_F(DialogTest, ControlMessages) {
    Seen seen;
    Drive([&](HWND d) {
        auto combo = [d](UINT m, WPARAM w, LPARAM l = 0) { return SendDlgItemMessageA(d, kCombo, m, w, l); };
        struct {
            const char* step;
            LRESULT got;
            LRESULT expected;
        } rows[] = {
            {"count", combo(CB_GETCOUNT, 0), 3},
            {"no selection", combo(CB_GETCURSEL, 0), CB_ERR},
            {"set data", combo(CB_SETITEMDATA, 1, 42), 0},
            {"get data", combo(CB_GETITEMDATA, 1), 42},
            {"select", combo(CB_SETCURSEL, 1), 1},
            {"insert before", combo(CB_INSERTSTRING, 0, reinterpret_cast<LPARAM>("zero")), 0},
            {"selection moves", combo(CB_GETCURSEL, 0), 2},
            {"delete selected", combo(CB_DELETESTRING, 2), 3},
            {"selection gone", combo(CB_GETCURSEL, 0), CB_ERR},
            {"out of range", combo(CB_SETCURSEL, 9), CB_ERR},
            {"text length", combo(CB_GETLBTEXTLEN, 0), 4},
            {"reset", combo(CB_RESETCONTENT, 0), 0},
            {"empty", combo(CB_GETCOUNT, 0), 0},
            {"slider min", SendDlgItemMessageA(d, kSlider, TBM_GETRANGEMIN, 0, 0), -10},
            {"slider low", (SendDlgItemMessageA(d, kSlider, TBM_SETPOS, TRUE, -30), SendDlgItemMessageA(d, kSlider, TBM_GETPOS, 0, 0)), -10},
        };
        for (auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.step;
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<LPSTR>("Page");
        EXPECT_EQ(SendDlgItemMessageA(d, kTab, TCM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)), 0);
        EXPECT_EQ(SendDlgItemMessageA(d, kTab, TCM_GETITEMCOUNT, 0, 0), 1);
        EXPECT_TRUE(SetDlgItemTextA(d, kEdit, "new"));
        char text[3];
        EXPECT_EQ(GetDlgItemTextA(d, kEdit, text, sizeof(text)), 2u);
        EXPECT_STREQ(text, "ne");
        EXPECT_EQ(DialogItemText(d, 0), "");
        EXPECT_EQ(GetDlgCtrlID(GetDlgItem(d, kSlider)), kSlider);
        EXPECT_TRUE(CheckDlgButton(d, kPlain, BST_CHECKED));
        EXPECT_EQ(IsDlgButtonChecked(d, kPlain), static_cast<UINT>(BST_CHECKED));
        PostMessageA(d, WM_CLOSE, 0, 0);  // the close box, handled by the loop
    });
    EXPECT_EQ(Show(seen), 7);
    EXPECT_EQ(seen.events, std::vector<std::string>{"command 11 0"});
    EXPECT_TRUE(g_debug.empty());
}

}  // namespace
