// The record-format page: the ACM's mono formats at 8, 11.025 and 22.05 kHz, grouped by format tag.
//
// The tag combo (201) holds one entry per format tag, its item data the tag's chain of formats; the
// format combo (202) lists the selected tag's chain, without the 11,025 Hz and 22,050 Hz formats unless
// the device is said to support them (213, 214). Showing or hiding those rates changes no setting, so
// the page stays clean; choosing a tag or a format, or "Realtime Convert", makes it dirty.
#include <cstdio>
#include <cstring>
#include <vector>

#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "media/WaveFormat.h"
#include "platform/audio/msacm.h"

namespace {

constexpr DWORD kRates[] = {8000, 11025, 22050};  // Hz, enumerated in this order
constexpr WORD kTag66 = 66;
constexpr WORD kTag66ExtraSize = 10;
// What the tag 66 codec wants in its 10 extra bytes, whatever the enumeration returned: a version word
// of 1, the 8 kHz frame's 160 samples per block and zeros.
constexpr BYTE kTag66Extra[kTag66ExtraSize] = {0x01, 0x00, 0xA0, 0x00, 0, 0, 0, 0, 0, 0};

BOOL CALLBACK FormatEnumCallback(HACMDRIVERID, LPACMFORMATDETAILSA details, DWORD_PTR instance, DWORD) {
    reinterpret_cast<CIRecordFormatDlg*>(instance)->OnFormatEnum(details->pwfx, details->szFormat);
    return TRUE;
}

}  // namespace

BOOL CIRecordFormatDlg::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM, LRESULT& result, DWORD) {
    switch (message) {
    case WM_INITDIALOG:
        if (!m_owner) {
            result = -1;
            return TRUE;
        }
        OnInitDialog();
        return TRUE;
    case WM_COMMAND: {
        const WORD id = LOWORD(wParam);
        const WORD code = HIWORD(wParam);
        if (id == IDC_FORMAT_TAG && code == CBN_SELCHANGE) {
            SetDirty(TRUE);
            ListFormats(nullptr);
        } else if (id == IDC_FORMAT && code == CBN_SELCHANGE) {
            SetDirty(TRUE);
        } else if (id == IDC_REALTIME_CONVERT && code == BN_CLICKED) {
            SetDirty(TRUE);
        } else if ((id == IDC_SUPPORTS_11KHZ || id == IDC_SUPPORTS_22KHZ) && code == BN_CLICKED) {
            const bool on = IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED;
            (id == IDC_SUPPORTS_11KHZ ? m_11kHz : m_22kHz) = on;
            // The selected format stays selected when it is still listed.
            std::string keep;
            LRESULT index = SendItem(IDC_FORMAT, CB_GETCURSEL);
            if (index != CB_ERR) keep = reinterpret_cast<FormatEntry*>(SendItem(IDC_FORMAT, CB_GETITEMDATA, index))->formatId;
            ListFormats(keep.empty() ? nullptr : keep.c_str());
        } else {
            return FALSE;
        }
        return TRUE;
    }
    case WM_DESTROY:
        FreeEntries();
        return TRUE;
    }
    return FALSE;
}

void CIRecordFormatDlg::OnInitDialog() {
    VARIANT_BOOL_T convert = 0;
    m_owner->get_RTWaveConvert(&convert);
    if (convert) CheckDlgButton(m_hWnd, IDC_REALTIME_CONVERT, BST_CHECKED);
    m_owner->get_RecordFormatID(m_ownerFormatId);

    DWORD largest = 0;
    if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &largest) != MMSYSERR_NOERROR || largest < sizeof(WAVEFORMATEX))
        largest = sizeof(WAVEFORMATEX);
    std::vector<BYTE> buffer(largest);
    for (DWORD rate : kRates) {
        std::memset(buffer.data(), 0, buffer.size());
        auto* format = reinterpret_cast<WAVEFORMATEX*>(buffer.data());
        format->wFormatTag = WAVE_FORMAT_PCM;
        format->nChannels = 1;
        format->nSamplesPerSec = rate;
        ACMFORMATDETAILSA details{};
        details.cbStruct = sizeof(details);
        details.dwFormatTag = WAVE_FORMAT_UNKNOWN;
        details.pwfx = format;
        details.cbwfx = largest;
        acmFormatEnumA(nullptr, &details, FormatEnumCallback, reinterpret_cast<DWORD_PTR>(this),
                       ACM_FORMATENUMF_NCHANNELS | ACM_FORMATENUMF_NSAMPLESPERSEC);
    }

    if (m_currentTag >= 0) {
        SendItem(IDC_FORMAT_TAG, CB_SETCURSEL, static_cast<WPARAM>(m_currentTag));
        ListFormats(m_ownerFormatId.c_str());
    } else {
        SendItem(IDC_FORMAT_TAG, CB_SETCURSEL, 0);
    }
    CheckDlgButton(m_hWnd, IDC_SUPPORTS_22KHZ, m_22kHz ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hWnd, IDC_SUPPORTS_11KHZ, m_11kHz ? BST_CHECKED : BST_UNCHECKED);
}

void CIRecordFormatDlg::OnFormatEnum(const WAVEFORMATEX* enumerated, const char* description) {
    if (!enumerated) return;
    // A private copy: PCM records lose their extra size, tag 66 gets the bytes its codec requires.
    const size_t size = sizeof(WAVEFORMATEX) + (enumerated->wFormatTag == WAVE_FORMAT_PCM ? 0 : enumerated->cbSize);
    std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(enumerated), reinterpret_cast<const BYTE*>(enumerated) + size);
    auto* format = reinterpret_cast<WAVEFORMATEX*>(bytes.data());
    if (format->wFormatTag == WAVE_FORMAT_PCM) {
        format->cbSize = 0;
        if (format->wBitsPerSample != 8 && format->wBitsPerSample != 16) return;
    }
    if (format->wFormatTag == kTag66 && format->cbSize == kTag66ExtraSize)
        std::memcpy(bytes.data() + sizeof(WAVEFORMATEX), kTag66Extra, kTag66ExtraSize);

    // The tag's chain, or a new tag entry named by the ACM.
    Chain* chain = nullptr;
    int tagIndex = CB_ERR;
    const int tags = static_cast<int>(SendItem(IDC_FORMAT_TAG, CB_GETCOUNT));
    for (int i = 0; i < tags && !chain; ++i) {
        auto* c = reinterpret_cast<Chain*>(SendItem(IDC_FORMAT_TAG, CB_GETITEMDATA, static_cast<WPARAM>(i)));
        if (c && !c->empty() && c->front()->tag == format->wFormatTag) {
            chain = c;
            tagIndex = i;
        }
    }
    if (chain && format->wFormatTag == WAVE_FORMAT_PCM) {
        // A repeat: an earlier entry than the newest has the same rate.
        for (size_t i = 0; i + 1 < chain->size(); ++i)
            if ((*chain)[i]->rate == format->nSamplesPerSec) return;
    }
    if (!chain) {
        ACMFORMATTAGDETAILSA tagDetails{};
        tagDetails.cbStruct = sizeof(tagDetails);
        tagDetails.dwFormatTag = format->wFormatTag;
        if (acmFormatTagDetailsA(nullptr, &tagDetails, ACM_FORMATTAGDETAILSF_FORMATTAG) != MMSYSERR_NOERROR ||
            tagDetails.szFormatTag[0] == '\0')
            return;
        tagIndex = static_cast<int>(SendItem(IDC_FORMAT_TAG, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(tagDetails.szFormatTag)));
        m_chains.push_back(std::make_unique<Chain>());
        chain = m_chains.back().get();
        SendItem(IDC_FORMAT_TAG, CB_SETITEMDATA, static_cast<WPARAM>(tagIndex), reinterpret_cast<LPARAM>(chain));
    }

    auto entry = std::make_unique<FormatEntry>();
    char text[ACMFORMATDETAILS_FORMAT_CHARS + 32];
    std::snprintf(text, sizeof(text), "%s  (Tag:%d)", description ? description : "", format->wFormatTag);
    entry->tag = format->wFormatTag;
    entry->text = text;
    entry->formatId = FormatToHexText(format, bytes.size());
    entry->rate = format->nSamplesPerSec;
    if (entry->formatId == m_ownerFormatId) {
        m_currentTag = tagIndex;
        if (entry->rate == 22050) m_22kHz = true;
        if (entry->rate == 11025) m_11kHz = true;
    }
    chain->push_back(std::move(entry));
}

void CIRecordFormatDlg::ListFormats(const char* formatIdToSelect) {
    SendItem(IDC_FORMAT, CB_RESETCONTENT);
    LRESULT tag = SendItem(IDC_FORMAT_TAG, CB_GETCURSEL);
    if (tag == CB_ERR) return;
    auto* chain = reinterpret_cast<Chain*>(SendItem(IDC_FORMAT_TAG, CB_GETITEMDATA, static_cast<WPARAM>(tag)));
    if (!chain) return;
    int select = 0;
    for (const auto& entry : *chain) {
        if (entry->rate == 11025 && !m_11kHz) continue;
        if (entry->rate == 22050 && !m_22kHz) continue;
        LRESULT index = SendItem(IDC_FORMAT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry->text.c_str()));
        SendItem(IDC_FORMAT, CB_SETITEMDATA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(entry.get()));
        if (formatIdToSelect && entry->formatId == formatIdToSelect) select = static_cast<int>(index);
    }
    SendItem(IDC_FORMAT, CB_SETCURSEL, static_cast<WPARAM>(select));
}

void CIRecordFormatDlg::Apply() {
    LRESULT index = SendItem(IDC_FORMAT, CB_GETCURSEL);
    if (index != CB_ERR && m_owner) {
        auto* entry = reinterpret_cast<FormatEntry*>(SendItem(IDC_FORMAT, CB_GETITEMDATA, static_cast<WPARAM>(index)));
        m_owner->set_RecordFormatID(entry->formatId.c_str());
        m_owner->set_RTWaveConvert(IsDlgButtonChecked(m_hWnd, IDC_REALTIME_CONVERT) == BST_CHECKED ? 1 : 0);
        m_owner->SetRecordFormatDescription(GetDlgItemText(IDC_FORMAT_TAG) + " " + entry->text);
    }
    SetDirty(FALSE);
}

void CIRecordFormatDlg::FreeEntries() {
    SendItem(IDC_FORMAT, CB_RESETCONTENT);
    SendItem(IDC_FORMAT_TAG, CB_RESETCONTENT);
    m_chains.clear();
}
