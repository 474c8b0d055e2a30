#include <gtest/gtest.h>

#include <string>

#include "EventRecorder.h"
#include "TestFiles.h"
#include "control/Vesmor.h"
#include "media/WaveFormat.h"
#include "objects/Collections.h"
#include "objects/Line.h"

namespace {

constexpr const char* kDefaultFormatID = "01000100401F0000803E0000020010000000";
constexpr const char* kMulawFormatID = "07000100401F0000401F0000010008000000";  // mu-law 8 kHz mono

// Getters as plain functions of the control, for the tables.
#define GETTER(Name) [](CVesmor* c, auto value) { return c->get_##Name(value); }
#define TEXT_GETTER(Name) [](CVesmor* c, std::string& value) { return c->get_##Name(value); }

class PropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventRecorder::Instance().Clear();
        control = new CVesmor();
        control->SetCallBack(&EventRecorder::Callback);
        control->set_LogFile(dir.File("properties.log").c_str());
    }
    void TearDown() override {
        control->Uninitialize();
        control->Destroy();
    }
    std::string Text(HRESULT (*getter)(CVesmor*, std::string&)) {
        std::string value = "?";
        EXPECT_EQ(getter(control, value), S_OK);
        return value;
    }

    ScratchDir dir;
    CVesmor* control = nullptr;
};

TEST_F(PropertiesTest, Defaults) {
    struct {
        const char* name;
        HRESULT (*getter)(CVesmor*, VARIANT_BOOL_T*);
        VARIANT_BOOL_T value;
    } flags[] = {
        {"AutoDropOnDisconnect", GETTER(AutoDropOnDisconnect), 0},
        {"CrossThreadEvents", GETTER(CrossThreadEvents), 0},
        {"FullDuplexVoice", GETTER(FullDuplexVoice), 0},
        {"RecordRemoveDTMFs", GETTER(RecordRemoveDTMFs), 0},
        {"RTWaveConvert", GETTER(RTWaveConvert), 0},
        {"SAPI_UseNativeAudioObj", GETTER(SAPI_UseNativeAudioObj), 1},
        {"SR_UseSAPI5", GETTER(SR_UseSAPI5), 1},
        {"TTS_UseSAPI5", GETTER(TTS_UseSAPI5), 1},
    };
    for (auto& f : flags) {
        VARIANT_BOOL_T value = 7;
        EXPECT_EQ(f.getter(control, &value), S_OK) << f.name;
        EXPECT_EQ(value, f.value) << f.name;
        EXPECT_EQ(f.getter(control, nullptr), E_INVALIDARG) << f.name;
    }

    struct {
        const char* name;
        HRESULT (*getter)(CVesmor*, LONG*);
        LONG value;
    } numbers[] = {
        {"BaudotRate", GETTER(BaudotRate), 0},
        {"LogFileMaxSize", GETTER(LogFileMaxSize), 10485760},
        {"PlayBufferLength", GETTER(PlayBufferLength), 0},
        {"RecordBufferLength", GETTER(RecordBufferLength), 0},
        {"RecordTimeOut", GETTER(RecordTimeOut), 30},
        {"TTS_Speed", GETTER(TTS_Speed), -1},
        {"TTS_Volume", GETTER(TTS_Volume), 100},
        {"ErrCode", GETTER(ErrCode), 0},
    };
    for (auto& n : numbers) {
        LONG value = 12345;
        EXPECT_EQ(n.getter(control, &value), S_OK) << n.name;
        EXPECT_EQ(value, n.value) << n.name;
    }

    struct {
        const char* name;
        HRESULT (*getter)(CVesmor*, std::string&);
        const char* value;
    } texts[] = {
        {"RecordFormatID", TEXT_GETTER(RecordFormatID), kDefaultFormatID},
        {"RecordFormat", TEXT_GETTER(RecordFormat), "PCM 16-bits 8KHz Mono"},
        {"WavePlayDeviceClass", TEXT_GETTER(WavePlayDeviceClass), "wave/out"},
        {"WaveRecordDeviceClass", TEXT_GETTER(WaveRecordDeviceClass), "wave/in"},
        {"TTS_Engine", TEXT_GETTER(TTS_Engine), ""},
        {"SR_Engine", TEXT_GETTER(SR_Engine), ""},
        {"LogFile", TEXT_GETTER(LogFile), nullptr},  // set by the fixture
        {"ErrString", TEXT_GETTER(ErrString), ""},
    };
    for (auto& t : texts) {
        if (t.value) {
            EXPECT_EQ(Text(t.getter), t.value) << t.name;
        }
    }

    double amplitude = 0;
    EXPECT_EQ(control->get_GenerateAmplitude(&amplitude), S_OK);
    EXPECT_DOUBLE_EQ(amplitude, -6.0);
    std::string version;
    control->get_AboutVersion(version);
    EXPECT_EQ(version, GetModuleVersion());
    EXPECT_FALSE(version.empty());
    EXPECT_LE(version.size(), 23u);
}

TEST_F(PropertiesTest, RefusedValuesLeaveThePropertyAsItWas) {
    EXPECT_EQ(control->set_BaudotRate(3), S_OK);
    EXPECT_EQ(control->set_LogFileMaxSize(20000), S_OK);
    struct {
        const char* what;
        HRESULT result;
        HRESULT expected;
    } refusals[] = {
        {"BaudotRate 6", control->set_BaudotRate(6), E_INVALIDARG},
        {"BaudotRate -1", control->set_BaudotRate(-1), E_INVALIDARG},
        {"LogFileMaxSize -1", control->set_LogFileMaxSize(-1), E_INVALIDARG},
        {"LogFileMaxSize 5000", control->set_LogFileMaxSize(5000), S_OK},
    };
    for (auto& r : refusals) EXPECT_EQ(r.result, r.expected) << r.what;
    EXPECT_STRNE(control->GetErrMsg(), "");
    LONG value = 0;
    control->get_BaudotRate(&value);
    EXPECT_EQ(value, 3);
    control->get_LogFileMaxSize(&value);
    EXPECT_EQ(value, 20000);
}

TEST_F(PropertiesTest, RecordFormatFollowsRecordFormatID) {
    const std::string acmPcm = GetAcmFormatDetail(GetStandardFormat(PCM_8KHz_16BITS_MONO));
    ASSERT_FALSE(acmPcm.empty());
    const std::string acmMulaw = GetAcmFormatDetail(GetStandardFormat(MULAW_8KHz_8BITS_MONO));
    const std::string mulawTag = GetAcmFormatTagName(GetStandardFormat(MULAW_8KHz_8BITS_MONO));

    EXPECT_EQ(control->set_RecordFormat("anything"), S_OK);
    EXPECT_EQ(Text(TEXT_GETTER(RecordFormat)), "PCM 16-bits 8KHz Mono");

    struct {
        const char* id;
        std::string format;
    } cases[] = {
        {kDefaultFormatID, acmPcm + " PCM"},
        {kMulawFormatID, acmMulaw + " " + mulawTag},
        // cbSize 0x20 asks for 32 bytes beyond the 18 the text gives: no description.
        {"02000100401F0000803E0000020004002000", " " + GetAcmFormatTagName(GetStandardFormat(ADPCM_8KHZ_MONO))},
        {"", " "},
        {"zz", " "},
    };
    for (auto& c : cases) {
        EXPECT_EQ(control->set_RecordFormatID(c.id), S_OK) << c.id;
        EXPECT_EQ(Text(TEXT_GETTER(RecordFormatID)), c.id);
        EXPECT_EQ(Text(TEXT_GETTER(RecordFormat)), c.format) << c.id;
    }
    // A text far longer than any format decodes no further than the format buffer.
    std::string huge(2 * 70000, 'F');
    EXPECT_EQ(control->set_RecordFormatID(huge.c_str()), S_OK);
    EXPECT_EQ(Text(TEXT_GETTER(RecordFormatID)), huge);
}

TEST_F(PropertiesTest, SpeechAndMediaSettingsAreStoredAsGiven) {
    control->set_TTS_Engine("{engine-a}");
    control->set_TTS_Engine("{engine-a}");
    EXPECT_EQ(Text(TEXT_GETTER(TTS_Engine)), "{engine-a}");
    control->set_TTS_Engine(nullptr);
    EXPECT_EQ(Text(TEXT_GETTER(TTS_Engine)), "");
    control->set_SR_Engine("recogniser");
    EXPECT_EQ(Text(TEXT_GETTER(SR_Engine)), "recogniser");

    control->set_TTS_Volume(70000);  // used later as a 16-bit value, stored as given
    control->set_PlayBufferLength(-5);
    control->set_RTWaveConvert(-1);
    control->set_TTS_UseSAPI5(0);
    LONG value = 0;
    control->get_TTS_Volume(&value);
    EXPECT_EQ(value, 70000);
    control->get_PlayBufferLength(&value);
    EXPECT_EQ(value, -5);
    VARIANT_BOOL_T flag = 0;
    control->get_RTWaveConvert(&flag);
    EXPECT_EQ(flag, -1);
    control->get_TTS_UseSAPI5(&flag);
    EXPECT_EQ(flag, 0);
}

TEST_F(PropertiesTest, CrossThreadEventsRefusalAfterInitializeIsAnErrorEntryWithCodeZero) {
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(control->Initialize(&started), S_OK);
    control->set_BaudotRate(9);  // leaves a code of its own
    control->LineErrorText(static_cast<LONG>(0x80000002), nullptr, 0);
    EventRecorder::Instance().Clear();
    EXPECT_EQ(control->set_CrossThreadEvents(-1), S_OK);
    LONG code = -1;
    control->get_ErrCode(&code);
    EXPECT_EQ(code, 0);
    auto errors = EventRecorder::Instance().Of(EVT_OnError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "'CrossThreadEvents' property take effect only before the initialize() method.");
}

// The lines a control makes take their record format from its RecordFormatID.
TEST_F(PropertiesTest, LinesRecordInTheControlsRecordFormat) {
    struct {
        const char* id;
        const char* expected;
    } cases[] = {
        {kMulawFormatID, kMulawFormatID},
        {kDefaultFormatID, kDefaultFormatID},
    };
    for (auto& c : cases) {
        control->set_RecordFormatID(c.id);
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(control->Initialize(&started), S_OK);
        CTAPILines* lines = nullptr;
        ASSERT_EQ(control->get_Lines(&lines), S_OK);
        ASSERT_GT(lines->GetCount(), 0u);
        for (ULONG i = 0; i < lines->GetCount(); ++i) {
            CLine* line = nullptr;
            ASSERT_EQ(lines->get_Item(i, &line), S_OK);
            CWaveFormat* record = nullptr;
            ASSERT_EQ(line->get_RecordFormat(&record), S_OK);
            EXPECT_EQ(record->GetFormatID(), c.expected) << i;
            if (record->Release() == 0) record->Destroy();
            CWaveFormat* playback = nullptr;
            ASSERT_EQ(line->get_PlaybackFormat(&playback), S_OK);
            EXPECT_EQ(playback->GetFormatID(), kDefaultFormatID) << i;
            if (playback->Release() == 0) playback->Destroy();
        }
        if (lines->Release() == 0) lines->Destroy();
        control->Uninitialize();
    }
}

}  // namespace
