// The refusals of the class library's setters: each refused value throws with a text of its own that
// names the property and what it takes (never the text of an earlier refusal, never the platform's
// default), and the value stays as it was.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Vesmor/Vesmor.h"
#include "engine/Pump.h"
#include "engine/TestFiles.h"
#include "managed/TwoLineCall.h"
#include "platform/telephony/vtapi.h"

namespace {

using namespace Vesmor;

struct Refusal {
    const char* what;
    std::function<void()> set;
    std::vector<std::string> texts;  // each must be in the message
};

// Runs each row after a refusal of another setter (BaudotRate), so that a stale text would show.
void ExpectRefusals(VesmorCtl& control, const std::vector<Refusal>& rows) {
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_THROW(control.BaudotRate(static_cast<BAUDOT_RATE>(6)), VesmorException);
        try {
            row.set();
            ADD_FAILURE() << "no exception";
        } catch (const VesmorException& e) {
            const std::string message = e.what();
            EXPECT_LT(e.Result(), 0);
            EXPECT_EQ(message.find("BaudotRate"), std::string::npos) << message;
            EXPECT_EQ(message.find("Error HRESULT"), std::string::npos) << message;
            for (const std::string& text : row.texts) EXPECT_NE(message.find(text), std::string::npos) << message;
        }
    }
}

class SettersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vtapi::Reset()); }
    void TearDown() override {
        for (auto* c : {fresh.get(), control.get()})
            if (c && !c->IsDisposed()) c->Uninitialize();
    }
    std::unique_ptr<VesmorCtl> New(const char* log) {
        auto c = std::make_unique<VesmorCtl>();
        c->LogFile(dir.File(log));
        return c;
    }
    ScratchDir dir;
    std::unique_ptr<VesmorCtl> control, fresh;
};

TEST_F(SettersTest, ControlRefusalsNameTheirPropertyAndRange) {
    control = New("control.log");
    ASSERT_TRUE(control->Initialize());  // the telephony service is running in the process
    fresh = New("fresh.log");            // a fresh control of the same process
    VesmorCtl& c = *fresh;
    ExpectRefusals(c, {
        {"CurrentLocationID 999", [&] { c.CurrentLocationID(999); }, {"CurrentLocationID", "1, 2", "999"}},
        {"GenerateAmplitude NaN", [&] { c.GenerateAmplitude(std::nan("")); }, {"GenerateAmplitude", "NaN"}},
        {"PlayBufferLength INT_MAX", [&] { c.PlayBufferLength(INT_MAX); }, {"PlayBufferLength", "65536"}},
        {"PlayBufferLength 65537", [&] { c.PlayBufferLength(65537); }, {"PlayBufferLength", "65536"}},
        {"LogFileMaxSize -1", [&] { c.LogFileMaxSize(-1); }, {"LogFileMaxSize"}},
    });
    EXPECT_EQ(c.GenerateAmplitude(), -6.0);
    EXPECT_EQ(c.PlayBufferLength(), 0);
    c.CurrentLocationID(2);  // a location there is
    c.PlayBufferLength(65536);
    EXPECT_EQ(c.PlayBufferLength(), 65536);
    c.PlayBufferLength(-1);  // 0 or less: the player's own size
    EXPECT_EQ(c.PlayBufferLength(), -1);
}

TEST_F(SettersTest, PhoneRefusalsNameTheirPropertyAndRange) {
    control = New("phone.log");
    ASSERT_TRUE(control->Initialize());
    auto phone = control->Phones()->Item(0);
    ASSERT_NE(phone, nullptr);
    TAPIPhone& p = *phone;
    // Not open yet: the telephony service refuses, and the text adds the range to its error.
    ExpectRefusals(*control, {{"HandSetVolume of a closed phone", [&] { p.HandSetVolume(100); },
                               {"HandSetVolume", "PHONEERR_", "between 0 and 65535"}}});
    ASSERT_TRUE(phone->Open());
    ASSERT_TRUE(PumpUntil([&] { return p.IsOpen(); }));
    p.HandSetVolume(1000);
    ASSERT_TRUE(PumpUntil([&] { return p.HandSetVolume() == 1000; }));
    ExpectRefusals(*control, {
        {"HandSetVolume -1", [&] { p.HandSetVolume(-1); }, {"HandSetVolume", "between 0 and 65535", "-1"}},
        {"HandSetVolume 65536", [&] { p.HandSetVolume(65536); }, {"HandSetVolume", "between 0 and 65535"}},
        {"HeadSetVolume -1", [&] { p.HeadSetVolume(-1); }, {"HeadSetVolume", "between 0 and 65535"}},
        {"SpeakerVolume -1", [&] { p.SpeakerVolume(-1); }, {"SpeakerVolume", "between 0 and 65535"}},
        {"HandSetGain -1", [&] { p.HandSetGain(-1); }, {"HandSetGain", "between 0 and 65535"}},
        {"HeadSetGain 70000", [&] { p.HeadSetGain(70000); }, {"HeadSetGain", "between 0 and 65535"}},
        {"SpeakerGain INT_MIN", [&] { p.SpeakerGain(INT_MIN); }, {"SpeakerGain", "between 0 and 65535"}},
        {"HandSetMode 16", [&] { p.HandSetMode(static_cast<PHONEDEVICEMODE>(16)); }, {"HandSetMode", "PHONEDEVMODE_MIC"}},
        {"HeadSetMode 3", [&] { p.HeadSetMode(static_cast<PHONEDEVICEMODE>(3)); }, {"HeadSetMode", "PHONEDEVMODE_ONHOOK"}},
        {"SpeakerMode 0", [&] { p.SpeakerMode(static_cast<PHONEDEVICEMODE>(0)); }, {"SpeakerMode", "PHONEDEVMODE_SPEAKER"}},
    });
    EXPECT_EQ(p.HandSetVolume(), 1000);  // -1 was not taken as 65535
    p.Close();
    phone->Dispose();
}

// A player's buffer is heard whole: at the largest size taken, a one-second play still completes; the
// call's own setters refuse a negative time and a level that is no number.
TEST_F(SettersTest, PlayBufferAtItsBoundAndTheCallsSetters) {
    control = New("play.log");
    control->PlayBufferLength(65536);
    {
        TwoLineCall call(*control);
        ASSERT_NO_FATAL_FAILURE(call.Connect());
        TAPICall& out = *call.outgoing;
        ASSERT_TRUE(out.PlaybackFile("DTMF:GENERATE?123456"));  // about a second of digits
        EXPECT_TRUE(PumpUntil([&] { return call.played.load() >= 1; }, 20000));
        ExpectRefusals(*control, {
            {"DTMF_Duration -1", [&] { out.DTMF_Duration(-1); }, {"DTMF_Duration", "0 or more"}},
            {"FirstDigitTimeout -1", [&] { out.FirstDigitTimeout(-1); }, {"FirstDigitTimeout", "0 or more"}},
            {"InterDigitTimeout INT_MIN", [&] { out.InterDigitTimeout(INT_MIN); }, {"InterDigitTimeout", "0 or more"}},
            {"AmplitudeThreshold NaN", [&] { out.WaveAnalysis()->AmplitudeThreshold(std::nanf("")); },
             {"AmplitudeThreshold", "NaN"}},
            {"SilenceThreshold NaN", [&] { out.WaveAnalysis()->SilenceThreshold(std::nanf("")); },
             {"SilenceThreshold", "NaN"}},
        });
        EXPECT_EQ(out.WaveAnalysis()->AmplitudeThreshold(), -25.0f);
        out.DTMF_Duration(0);
        EXPECT_EQ(out.DTMF_Duration(), 0);
        call.outgoing->Drop();
        call.offered->Drop();
        control->Uninitialize();
        call.outgoing->Dispose();
        call.offered->Dispose();
    }
}

}  // namespace
