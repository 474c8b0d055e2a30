// The control's property pages, played through the dialog driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "media/WaveFormat.h"

namespace {

// The user of the pages of a test: what it does once a page is up.
std::function<void(HWND)> g_user;
void PlayUser(HWND dialog, int, void*) {
    if (g_user) g_user(dialog);
}

constexpr const char* kDefaultFormatID = "01000100401F0000803E0000020010000000";

std::string FormatIdOf(WORD tag, DWORD rate, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = 1;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return FormatToHexText(&f);
}

bool Contains(const std::vector<std::string>& items, const std::string& part) {
    return std::any_of(items.begin(), items.end(), [&](const std::string& i) { return i.find(part) != std::string::npos; });
}

class PropertyPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        control = new CVesmor();
        control->set_LogFile(dir.File("pages.log").c_str());
    }
    void TearDown() override {
        SetDialogDriver(nullptr, nullptr);
        g_user = nullptr;
        control->Uninitialize();
        control->Destroy();
    }
    // Shows the page with user as its user (none: nobody answers); returns the page's result.
    LONG Show(LONG page, std::function<void(HWND)> user) {
        g_user = std::move(user);
        SetDialogDriver(g_user ? PlayUser : nullptr, nullptr);
        LONG result = -5;
        EXPECT_EQ(control->ShowPropertyPage(page, &result), S_OK);
        return result;
    }
    std::string Text(HRESULT (CVesmor::*getter)(std::string&)) {
        std::string value;
        (control->*getter)(value);
        return value;
    }
    bool Convert() {
        VARIANT_BOOL_T value = 0;
        control->get_RTWaveConvert(&value);
        return value != 0;
    }

    ScratchDir dir;
    CVesmor* control = nullptr;
};

// What the page shows when it opens on the default format, and the rate boxes that show and hide
// entries without making the page dirty.
TEST_F(PropertyPagesTest, RecordFormatListsAndRateBoxes) {
    std::vector<std::string> tags, formats, with22, without22;
    std::string tag, format;
    bool applyAfterBoxes = true;
    UINT box22 = 9, box11 = 9;
    EXPECT_EQ(Show(0, [&](HWND d) {
        tags = DialogComboItems(d, IDC_FORMAT_TAG);
        formats = DialogComboItems(d, IDC_FORMAT);
        tag = DialogItemText(d, IDC_FORMAT_TAG);
        format = DialogItemText(d, IDC_FORMAT);
        box22 = IsDlgButtonChecked(d, IDC_SUPPORTS_22KHZ);
        box11 = IsDlgButtonChecked(d, IDC_SUPPORTS_11KHZ);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDC_PAGE_APPLY)));
        EXPECT_TRUE(DriveClick(d, IDC_SUPPORTS_22KHZ));
        with22 = DialogComboItems(d, IDC_FORMAT);
        EXPECT_TRUE(DriveClick(d, IDC_SUPPORTS_22KHZ));
        without22 = DialogComboItems(d, IDC_FORMAT);
        EXPECT_EQ(DialogItemText(d, IDC_FORMAT), format);  // the selection survives
        applyAfterBoxes = IsWindowEnabled(GetDlgItem(d, IDC_PAGE_APPLY));
        DriveClick(d, IDC_PAGE_OK);
    }), 0);
    EXPECT_EQ(tag, "PCM");
    EXPECT_TRUE(Contains(tags, "GSM 6.10"));
    EXPECT_EQ(format, "8.000 kHz, 16 Bit, Mono  (Tag:1)");
    EXPECT_EQ(box22, static_cast<UINT>(BST_UNCHECKED));
    EXPECT_EQ(box11, static_cast<UINT>(BST_UNCHECKED));
    EXPECT_EQ(formats, (std::vector<std::string>{"8.000 kHz, 8 Bit, Mono  (Tag:1)", "8.000 kHz, 16 Bit, Mono  (Tag:1)"}));
    EXPECT_TRUE(Contains(with22, "22.050 kHz, 16 Bit"));
    EXPECT_FALSE(Contains(with22, "11.025 kHz"));
    EXPECT_EQ(without22, formats);
    EXPECT_FALSE(applyAfterBoxes);
    EXPECT_EQ(Text(&CVesmor::get_RecordFormatID), kDefaultFormatID);
}

// A session of a user: the result and whether the owner's format became GSM 6.10.
TEST_F(PropertyPagesTest, RecordFormatResults) {
    auto gsm = [](HWND d) { return DriveSelectText(d, IDC_FORMAT_TAG, "GSM 6.10"); };
    auto press = [](int id) { return [id](HWND d) { return DriveClick(d, id); }; };
    using Step = std::function<BOOL(HWND)>;
    struct {
        const char* name;
        std::vector<Step> steps;
        LONG result;
        bool written;
        bool convert;
    } cases[] = {
        {"OK without changes", {press(IDC_PAGE_OK)}, 0, false, false},
        {"Cancel after a change", {gsm, press(IDC_PAGE_CANCEL)}, 0, false, false},
        {"change, OK", {gsm, press(IDC_PAGE_OK)}, 1, true, false},
        {"change, Apply, OK", {gsm, press(IDC_PAGE_APPLY), press(IDC_PAGE_OK)}, 2, true, false},
        {"change, Apply, Cancel", {gsm, press(IDC_PAGE_APPLY), press(IDC_PAGE_CANCEL)}, 2, true, false},
        {"Apply, change again, OK", {press(IDC_REALTIME_CONVERT), press(IDC_PAGE_APPLY), gsm, press(IDC_PAGE_OK)}, 1, true, true},
        {"Realtime Convert, OK", {press(IDC_REALTIME_CONVERT), press(IDC_PAGE_OK)}, 1, false, true},
    };
    for (auto& c : cases) {
        control->set_RecordFormatID(kDefaultFormatID);
        control->set_RTWaveConvert(0);
        LONG result = Show(0, [&](HWND d) {
            for (auto& step : c.steps) EXPECT_TRUE(step(d)) << c.name;
        });
        EXPECT_EQ(result, c.result) << c.name;
        const std::string id = Text(&CVesmor::get_RecordFormatID);
        EXPECT_EQ(id != kDefaultFormatID, c.written) << c.name;
        if (c.written) {
            EXPECT_EQ(id.substr(0, 4), "3100") << c.name;  // tag 49, GSM 6.10
            EXPECT_EQ(Text(&CVesmor::get_RecordFormat), "GSM 6.10 8.000 kHz, Mono  (Tag:49)") << c.name;
        }
        EXPECT_EQ(Convert(), c.convert) << c.name;
    }
}

// An owner format at 22,050 Hz opens with its tag, its entry and the 22 kHz box chosen.
TEST_F(PropertyPagesTest, RecordFormatOpensOnOwnersFormat) {
    struct {
        DWORD rate;
        UINT box11, box22;
    } cases[] = {{22050, BST_UNCHECKED, BST_CHECKED}, {11025, BST_CHECKED, BST_UNCHECKED}};
    for (auto& c : cases) {
        const std::string id = FormatIdOf(WAVE_FORMAT_PCM, c.rate, 8);
        control->set_RecordFormatID(id.c_str());
        std::string format;
        UINT box11 = 9, box22 = 9;
        EXPECT_EQ(Show(0, [&](HWND d) {
            format = DialogItemText(d, IDC_FORMAT);
            box11 = IsDlgButtonChecked(d, IDC_SUPPORTS_11KHZ);
            box22 = IsDlgButtonChecked(d, IDC_SUPPORTS_22KHZ);
            DriveClick(d, IDC_PAGE_OK);
        }), 0);
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%s kHz, 8 Bit, Mono  (Tag:1)", c.rate == 22050 ? "22.050" : "11.025");
        EXPECT_EQ(format, expected);
        EXPECT_EQ(box11, c.box11);
        EXPECT_EQ(box22, c.box22);
        EXPECT_EQ(Text(&CVesmor::get_RecordFormatID), id);
    }
}

// Nobody to answer: every page ends at once as cancelled, writes nothing, and the log says so.
TEST_F(PropertyPagesTest, WithoutUserEndsCancelled) {
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(control->Initialize(&started), S_OK);
    for (LONG page : {0, 3}) {
        EXPECT_EQ(Show(page, nullptr), 0) << page;
        EXPECT_EQ(Text(&CVesmor::get_RecordFormatID), kDefaultFormatID);
    }
    control->CloseLogFile();
    std::vector<std::string> lines = LogLines(dir.File("pages.log"));
    control->OpenLogFile();
    for (const char* text : {"Property page 0: no user to answer it, closed as cancelled.",
                             "Property page 3: no user to answer it, closed as cancelled."})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }))
            << text;
}

TEST_F(PropertyPagesTest, AboutShowsTheVersion) {
    std::string version;
    bool applyEnabled = true;
    EXPECT_EQ(Show(3, [&](HWND d) {
        version = DialogItemText(d, IDC_ABOUT_VERSION);
        applyEnabled = IsWindowEnabled(GetDlgItem(d, IDC_PAGE_APPLY));
        DriveClick(d, IDC_PAGE_OK);
    }), 0);
    EXPECT_EQ(version, std::string(GetModuleDescription()) + ", version " + GetModuleVersion());
    EXPECT_FALSE(applyEnabled);
}

// A page without an owner answers WM_INITDIALOG with -1 and lists nothing.
TEST_F(PropertyPagesTest, PageWithoutOwnerFillsNothing) {
    int tags = -1;
    g_user = [&](HWND d) {
        tags = static_cast<int>(SendDlgItemMessageA(d, IDC_FORMAT_TAG, CB_GETCOUNT, 0, 0));
        DriveClick(d, IDC_PAGE_OK);
    };
    SetDialogDriver(PlayUser, nullptr);
    CIRecordFormatDlg page(nullptr);
    EXPECT_EQ(page.DoModal(nullptr), 0);
    EXPECT_EQ(tags, 0);
}

}  // namespace
