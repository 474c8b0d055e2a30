/*
 * Checks the wave format object CWaveFormat together with the table of standard formats, the hex
 * text used as a format's ID, and the helpers that look for a format a wave device accepts. The ID
 * is the record's bytes in hex, so most tests change a format by index, field or text and compare
 * the resulting string. The standard table and the wave policies are shared between tests, so the
 * fixture restores the table before and after each test and resets the policies afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/WaveFormat.h"
#include "platform/audio/wave.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"

namespace {

// The 18 bytes of a WAVEFORMATEX in little-endian hex: tag 1, 1 channel, 401F0000 = 8000 samples,
// 803E0000 = 16000 bytes per second, block align 2, 16 bits, cbSize 0.
const char* kDefaultFormatID = "01000100401F0000803E0000020010000000";

// Objects of the engine are made with no reference and destroyed by whoever sees the count reach 0.
struct FormatHolder {
    FormatHolder() : format(new CWaveFormat()) { format->AddRef(); }
    ~FormatHolder() {
        if (format->Release() == 0) format->Destroy();
    }
    CWaveFormat* operator->() const { return format; }
    CWaveFormat* format;
};

// Takes over the BSTR and frees it, so the caller must not use it again.
std::string Text(BSTR text) {
    std::string out = Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
    SysFreeString(text);
    return out;
}

// The returned variant owns a newly allocated string; the caller has to release it with
// VariantClear.
VARIANT TextVariant(const std::string& text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    std::u16string wide = Utf8ToUtf16(text);
    v.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return v;
}

std::string FormatIDVariant(CWaveFormat* format) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(format->get_FormatID(&v), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    // The text is copied out first, because VariantClear frees the string it is read from.
    std::string out = Utf16ToUtf8(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)));
    VariantClear(&v);
    return out;
}

class MediaFormat : public ::testing::Test {
protected:
    void SetUp() override { InitStandardFormats(); }
    void TearDown() override {
        // One test empties the built slots of the shared table, so they are filled again here even
        // if that test stopped halfway.
        InitStandardFormats();
        vwave::Reset();
    }
};

TEST_F(MediaFormat, DefaultFormatIDText) {
    FormatHolder f;
    // A new object holds 18 zero bytes, not the default format; ResetDefault has to be called for
    // that.
    EXPECT_EQ(f->GetFormatID(), std::string(36, '0'));
    f->ResetDefault();
    EXPECT_EQ(f->GetFormatID(), kDefaultFormatID);
    EXPECT_EQ(FormatIDVariant(f.format), kDefaultFormatID);
    EXPECT_EQ(f->GetCodeNameText(), "PCM");
    EXPECT_EQ(f->GetFormatDetailText(), "8.000 kHz, 16 Bit, Mono");
    LONG valid = 0;
    EXPECT_EQ(f->get_IsVaild(&valid), S_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(f->get_IsVaild(nullptr), E_INVALIDARG);

    BSTR name = nullptr;
    ASSERT_EQ(f->get_CodeName(&name), S_OK);
    EXPECT_EQ(Text(name), "PCM");
}

TEST_F(MediaFormat, StandardTableRecords) {
    struct Row {
        int index;
        WORD tag, channels;
        DWORD rate, avg;
        WORD align, bits, cbSize;
    };
    // Where no blocks are involved, the average is rate * align, or half the rate for the 4-bit
    // format. For the block formats it follows from the samples in a block: slot 14 gives 8000 *
    // 256 / 500 = 4096, and slot 15 gives 5644.8, cut to 5644.
    const Row rows[] = {
        {0, 1, 1, 8000, 8000, 1, 8, 0},        {1, 1, 1, 11025, 11025, 1, 8, 0},
        {2, 1, 1, 22050, 22050, 1, 8, 0},      {3, 1, 1, 8000, 16000, 2, 16, 0},
        {4, 1, 1, 11025, 22050, 2, 16, 0},     {5, 1, 1, 22050, 44100, 2, 16, 0},
        {6, 0x17, 1, 6000, 3000, 1, 4, 0},     {7, 0x17, 1, 8000, 4000, 1, 4, 0},
        {8, 7, 1, 6000, 6000, 1, 8, 0},        {9, 7, 1, 8000, 8000, 1, 8, 0},
        {10, 7, 1, 11025, 11025, 1, 8, 0},     {11, 6, 1, 6000, 6000, 1, 8, 0},
        {12, 6, 1, 8000, 8000, 1, 8, 0},       {13, 6, 1, 11025, 11025, 1, 8, 0},
        {14, 2, 1, 8000, 4096, 256, 4, 32},    {15, 2, 1, 11025, 5644, 256, 4, 32},
        {16, 0x22, 1, 8000, 1067, 32, 1, 32},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        const WAVEFORMATEX* f = GetStandardFormat(r.index);
        ASSERT_NE(f, nullptr);
        // The unary plus passes a promoted copy of the field, so the macro does not bind a
        // reference to the record's member.
        EXPECT_EQ(+f->wFormatTag, r.tag);
        EXPECT_EQ(+f->nChannels, r.channels);
        EXPECT_EQ(+f->nSamplesPerSec, r.rate);
        EXPECT_EQ(+f->nAvgBytesPerSec, r.avg);
        EXPECT_EQ(+f->nBlockAlign, r.align);
        EXPECT_EQ(+f->wBitsPerSample, r.bits);
        EXPECT_EQ(+f->cbSize, r.cbSize);
    }
    // The valid slots are 0 to 16; an index just past either end gives null instead of a record.
    EXPECT_EQ(GetStandardFormat(17), nullptr);
    EXPECT_EQ(GetStandardFormat(-1), nullptr);
}

TEST_F(MediaFormat, FormatIDTextsOfTheTable) {
    // The header ends with cbSize 2000, which is 32 little-endian, and 32 bytes follow it: 0100,
    // F000 and 28 zero bytes. That makes 18 + 32 = 50 bytes, or the 100 characters checked at the
    // end.
    const std::string trueSpeech = "2200" "0100" "401F0000" "2B040000" "2000" "0100" "2000" "0100" "F000" +
                                   std::string(56, '0');
    struct Row {
        int index;
        std::string text;
    };
    const Row rows[] = {
        {12, "06000100401F0000401F0000010008000000"},
        {3, kDefaultFormatID},
        {14, "0200" "0100" "401F0000" "00100000" "0001" "0400" "2000" "F401" "0700"
             "00010000" "000200FF" "00000000" "C0004000" "F0000000" "CC0130FF" "880118FF"},
        {16, trueSpeech},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        FormatHolder f;
        f->set_FormatIndex(r.index);
        EXPECT_EQ(f->GetFormatID(), r.text);
        // The same bytes are turned into text straight from the table, so copying the record into
        // the object must not lose its extra bytes.
        EXPECT_EQ(FormatToHexText(GetStandardFormat(r.index)), r.text);
    }
    EXPECT_EQ(trueSpeech.size(), 100u);
}

TEST_F(MediaFormat, FormatIndexOutsideTheTableChangesNothing) {
    FormatHolder f;
    f->set_FormatIndex(12);
    const std::string before = f->GetFormatID();
    for (LONG index : {17, -1}) {
        f->set_FormatIndex(index);
        EXPECT_EQ(f->GetFormatID(), before);
    }
    // The texts were marked dirty: a change of the bytes in place shows at the next read.
    f->GetFormat()->nChannels = 2;
    f->set_FormatIndex(17);
    EXPECT_EQ(f->GetFormatID().substr(4, 4), "0200");
}

TEST_F(MediaFormat, FieldSettersChangeTheNextText) {
    FormatHolder f;
    f->ResetDefault();
    // Reading the text before the setters run makes sure a cached one exists that they have to
    // invalidate.
    EXPECT_EQ(f->GetFormatID(), kDefaultFormatID);
    f->set_Channels(2);
    EXPECT_EQ(f->GetFormatID().substr(4, 2), "02");
    // The numbers appear with the low byte first: 11025 is 0x2B11 and reads 112B0000, 22050 is
    // 0x5622 and reads 22560000.
    f->set_SamplesPerSec(11025);
    f->set_AvgBytesPerSec(22050);
    f->set_BlockAlign(0x10002);  // a 16-bit field takes the low 16 bits
    f->set_BitsPerSample(8);
    f->set_FormatTag(7);
    EXPECT_EQ(f->GetFormatID(), "0700" "0200" "112B0000" "22560000" "0200" "0800" "0000");
    LONG value = 0;
    f->get_BlockAlign(&value);
    EXPECT_EQ(value, 2);
    f->get_SamplesPerSec(&value);
    EXPECT_EQ(value, 11025);
    f->get_FormatTag(&value);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(f->GetCodeNameText(), "CCITT u-Law");
}

TEST_F(MediaFormat, FormatIDTextIsParsedOnlyWhenWhole) {
    FormatHolder f;
    f->ResetDefault();
    struct Row {
        std::string text;
        std::string expected;
    };
    const std::string aLaw = "06000100401F0000401F0000010008000000";
    // The rows run in order on one object, so a row that is ignored expects the result of the row
    // before it. The last text is one byte longer than the largest format and leaves the third
    // row's bytes in place.
    const Row rows[] = {
        {aLaw.substr(0, 35), kDefaultFormatID},  // odd length: ignored
        {aLaw, aLaw},
        {"0G0001" + aLaw.substr(6), "000001" + aLaw.substr(6)},  // "0G" reads as 0
        {std::string(2 * AcmMaxFormatSize() + 2, '1'), "000001" + aLaw.substr(6)},  // longer than the buffer
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        VARIANT v = TextVariant(r.text);
        // The setter returns S_OK for ignored texts too, so only the ID read afterwards shows
        // whether one was taken. The variant stays with the caller, who clears it.
        EXPECT_EQ(f->set_FormatID(v), S_OK);
        VariantClear(&v);
        EXPECT_EQ(f->GetFormatID(), r.expected);
    }
    // An integer selects a table slot.
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = 3;
    f->set_FormatID(index);
    EXPECT_EQ(f->GetFormatID(), kDefaultFormatID);
    // Integer variants of other widths select a slot as well; here only the byte member is set.
    index.vt = VT_UI1;
    index.bVal = 12;
    f->set_FormatID(index);
    EXPECT_EQ(f->GetFormatID(), aLaw);
}

TEST_F(MediaFormat, HexHelpers) {
    BYTE bytes[4] = {9, 9, 9, 9};
    // Seven digits make three pairs: A1, ff and 0G, which counts as 0. The single 7 at the end is
    // dropped, so the fourth byte keeps its 9.
    EXPECT_EQ(HexToBytes("A1ff0G7", bytes, sizeof(bytes)), 3u);
    EXPECT_EQ(bytes[0], 0xA1);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 9);
    // The size of the output is the limit: of five pairs only two are stored, and the third byte
    // keeps the 0 from the call before.
    EXPECT_EQ(HexToBytes("0102030405", bytes, 2), 2u);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 0x00);

    // The text never runs past the buffer that holds the record, whatever its cbSize says.
    WAVEFORMATEX record = {1, 1, 8000, 16000, 2, 16, 500};
    EXPECT_EQ(FormatToHexText(&record, sizeof(record)).size(), 36u);
}

TEST_F(MediaFormat, PreferenceListOrder) {
    // The order matters, because the query helpers below try the rows from the top and report the
    // position of the one that fits. The two 22 kHz PCM slots, 2 and 5, are not in the list and so
    // are never offered as a replacement.
    const int slots[] = {3, 0, 4, 1, 9, 8, 10, 12, 11, 13, 7, 6, 14, 15, 16};
    const char* names[] = {"PCM_8KHz_16BITS_MONO", "PCM_8KHz_8BITS_MONO", "PCM_11KHz_16BITS_MONO",
                           "PCM_11KHz_8BITS_MONO", "MULAW_8KHz_8BITS_MONO", "MULAW_6KHz_8BITS_MONO",
                           "MULAW_11KHz_8BITS_MONO", "ALAW_8KHz_8BITS_MONO", "ALAW_6KHz_8BITS_MONO",
                           "ALAW_11KHz_8BITS_MONO", "DIALOGIC_OKI_ADPCM_8KHz_4BITS_MONO",
                           "DIALOGIC_OKI_ADPCM_6KHz_4BITS_MONO", "ADPCM_8KHZ_MONO", "ADPCM_11KHZ_MONO",
                           "TRUESPEECH_8KHZ1BITMONO"};
    for (int i = 0; i < FORMAT_PREFERENCE_COUNT; ++i) {
        EXPECT_EQ(FormatPreferenceList[i].index, slots[i]);
        EXPECT_STREQ(FormatPreferenceList[i].name, names[i]);
    }
}

TEST_F(MediaFormat, BuiltSlotsComeAndGo) {
    const WAVEFORMATEX* before = GetStandardFormat(ADPCM_8KHZ_MONO);
    ASSERT_NE(before, nullptr);
    // Empties only the slots that are built at run time, 14 to 16; the fixed ones before them
    // stay.
    FreeStandardFormats();
    for (int index : {14, 15, 16}) EXPECT_EQ(GetStandardFormat(index), nullptr);
    EXPECT_NE(GetStandardFormat(13), nullptr);
    // A pointer read before the slot was emptied still holds the record.
    EXPECT_EQ(+before->nAvgBytesPerSec, 4096u);

    FormatHolder f;
    f->ResetDefault();
    f->set_FormatIndex(14);  // empty slot: the bytes stay
    EXPECT_EQ(f->GetFormatID(), kDefaultFormatID);

    // Filling the table again makes the slots usable as before.
    InitStandardFormats();
    f->set_FormatIndex(15);
    EXPECT_EQ(+f->GetFormat()->wFormatTag, WAVE_FORMAT_ADPCM);
    EXPECT_EQ(+f->GetFormat()->nSamplesPerSec, 11025u);
    EXPECT_NE(GetStandardFormat(16), nullptr);
}

TEST_F(MediaFormat, MsAdpcmRecordsByIndex) {
    struct Row {
        int index;
        WORD channels;
        DWORD rate, avg;
        WORD align, samplesPerBlock;
    };
    // The samples per block follow from the align: for stereo (512 - 14) + 2 = 500, for mono (512
    // - 7) * 2 + 2 = 1012. The average is rate * align / samples, cut to a whole number: 22050 *
    // 512 / 1012 gives 11155.
    const Row rows[] = {{1, 2, 8000, 8192, 512, 500},
                        {4, 1, 22050, 11155, 512, 1012},
                        {7, 2, 44100, 44359, 2048, 2036}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        ADPCMWAVEFORMAT f;
        ASSERT_TRUE(MakeMsAdpcmFormat(r.index, &f));
        EXPECT_EQ(+f.wfx.nChannels, r.channels);
        EXPECT_EQ(+f.wfx.nSamplesPerSec, r.rate);
        EXPECT_EQ(+f.wfx.nAvgBytesPerSec, r.avg);
        EXPECT_EQ(+f.wfx.nBlockAlign, r.align);
        EXPECT_EQ(+f.wSamplesPerBlock, r.samplesPerBlock);
        EXPECT_EQ(+f.wNumCoef, 7);
        EXPECT_EQ(+f.aCoef[6].iCoef2, -232);
    }
    ADPCMWAVEFORMAT f;
    // Indexes end at 7; beyond that the function reports false.
    EXPECT_FALSE(MakeMsAdpcmFormat(8, &f));
}

TEST_F(MediaFormat, AcmTextsAndTheSelectionDialog) {
    FormatHolder f;
    f->set_FormatIndex(DIALOGIC_OKI_ADPCM_8KHz_4BITS_MONO);  // unknown to the ACM
    LONG valid = 1;
    f->get_IsVaild(&valid);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(f->GetCodeNameText(), "");
    EXPECT_EQ(GetAcmFormatDetail(GetStandardFormat(ADPCM_8KHZ_MONO)).empty(), false);
    EXPECT_EQ(GetAcmFormatTagName(GetStandardFormat(ALAW_8KHz_8BITS_MONO)), "CCITT A-Law");

    LONG result = 5;
    // The result pointer is required and is checked even when no dialog could be shown.
    EXPECT_EQ(f->ShowSelectionDialog(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(f->ShowSelectionDialog(nullptr, &result), S_OK);  // no window: nothing is shown
    EXPECT_EQ(result, 0);

    // The handle is not a real window; it only has to be non-null for the dialog to be attempted.
    f->SetOwnerWindow(reinterpret_cast<HWND>(1));
    EXPECT_EQ(f->ShowSelectionDialog(nullptr, &result), S_OK);  // nothing to confirm: cancelled
    EXPECT_EQ(result, -1);
    // A cancelled dialog leaves the format as it was.
    EXPECT_EQ(+f->GetFormat()->wFormatTag, WAVE_FORMAT_DIALOGIC_OKI_ADPCM);

    f->set_FormatIndex(MULAW_8KHz_8BITS_MONO);
    EXPECT_EQ(f->ShowSelectionDialog(nullptr, &result), S_OK);  // the shown format is confirmed
    EXPECT_EQ(result, 0);
    EXPECT_EQ(f->GetCodeNameText(), "CCITT u-Law");
}

TEST_F(MediaFormat, EnumeratesMonoPcmFormatsOfARate) {
    DWORD size = 0;
    // A call without buffer and callback only asks for the size a buffer must have for the largest
    // format.
    EXPECT_EQ(EnumPcmFormats(nullptr, &size, nullptr, 0, 8000), MMSYSERR_NOERROR);
    EXPECT_EQ(size, AcmMaxFormatSize());
    EXPECT_GE(size, 50u + 18u);

    std::vector<BYTE> buffer(size);
    struct Seen {
        int count = 0;
        bool allMatch = true;
    } seen;
    // The lambda captures nothing, so it can be passed as a plain callback; the counters reach it
    // through the instance value. It returns TRUE to keep the enumeration going, and a mismatch is
    // only noted, so all formats are still visited.
    auto callback = [](HACMDRIVERID, LPACMFORMATDETAILSA details, DWORD_PTR instance, DWORD) -> BOOL {
        Seen* s = reinterpret_cast<Seen*>(instance);
        ++s->count;
        const WAVEFORMATEX* f = details->pwfx;
        if (f->wFormatTag != WAVE_FORMAT_PCM || f->nChannels != 1 || f->nSamplesPerSec != 11025) s->allMatch = false;
        return TRUE;
    };
    EXPECT_EQ(EnumPcmFormats(buffer.data(), &size, callback, reinterpret_cast<DWORD_PTR>(&seen), 11025),
              MMSYSERR_NOERROR);
    EXPECT_GE(seen.count, 2);
    EXPECT_TRUE(seen.allMatch);
}

TEST_F(MediaFormat, QueryHelpersFallBackThroughThePreferenceList) {
    const WAVEFORMATEX* pcm8k16 = GetStandardFormat(PCM_8KHz_16BITS_MONO);
    const WAVEFORMATEX* muLaw = GetStandardFormat(MULAW_8KHz_8BITS_MONO);
    const WAVEFORMATEX* pcm22k = GetStandardFormat(PCM_22KHz_8BITS_MONO);
    struct Row {
        vwave::FormatPolicy policy;
        const WAVEFORMATEX* format;
        int expected;
        const char* row;
    };
    // The result is 0 when the device takes the format as given, the 1-based position of the first
    // preference row it takes otherwise, and -1 when none fits. At 6000 Hz rows 1 to 5 are all 8
    // or 11 kHz, so the sixth is the first match.
    const Row rows[] = {
        {vwave::FormatPolicy::Default(), pcm8k16, 0, nullptr},
        {vwave::FormatPolicy::Default(), muLaw, 0, nullptr},
        {vwave::FormatPolicy::PcmOnly(), muLaw, 1, "PCM_8KHz_16BITS_MONO"},
        {vwave::FormatPolicy::OneRate(11025), pcm8k16, 3, "PCM_11KHz_16BITS_MONO"},
        {vwave::FormatPolicy::OneRate(6000), pcm22k, 6, "MULAW_6KHz_8BITS_MONO"},
        {vwave::FormatPolicy::RefuseAll(), pcm8k16, -1, nullptr},
    };
    for (const Row& r : rows) {
        for (bool input : {false, true}) {
            SCOPED_TRACE(std::string(r.row ? r.row : "-") + (input ? " in" : " out"));
            // The policy is set only for the direction being queried, so a helper that asked the
            // wrong direction would give a different result in the restricted rows.
            vwave::SetFormatPolicy(r.policy, input ? vwave::Direction::Input : vwave::Direction::Output, WAVE_MAPPER);
            // The row pointer is filled only when a replacement was found; it stays null both for
            // an accepted format and for a complete refusal.
            const WAVEFORMAT_PREFERENCE* row = nullptr;
            const int result = input ? QueryWaveInFormat(WAVE_MAPPER, r.format, &row)
                                     : QueryWaveOutFormat(WAVE_MAPPER, r.format, &row);
            EXPECT_EQ(result, r.expected);
            if (r.row) {
                ASSERT_NE(row, nullptr);
                EXPECT_STREQ(row->name, r.row);
            } else {
                EXPECT_EQ(row, nullptr);
            }
            // Removes the policy before the next direction or row, which would otherwise start
            // with it still in force.
            vwave::Reset();
        }
    }
}

}  // namespace
