// The service's modem line attached to the tests' V.253 modem exactly as the README tells a user to
// attach a real one: the example registry file, with the device path of the modem's terminal, loaded
// before the telephony service starts; the line opened in AT-command mode.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "LineFixture.h"
#include "V253Modem.h"
#include "modem/AtCmdCall.h"
#include "platform/telephony/vt_modem.h"
#include "platform/win32/win32_registry.h"

namespace v253 {

// The example registry file, with the device of the modem and, appended, what a test adds to it.
inline std::string ExampleRegistry(const std::string& devicePath, const std::string& extra = {}) {
    std::ifstream in(std::string(VESMOR_SOURCE_DIR) + "/examples/data/vesmor_registry.example.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string placeholder = "/dev/ttyACM0";
    const size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), devicePath);
    return text + extra;
}

// The registry key of the modem line's profile, as the example file spells it.
inline std::string ProfileSection(const std::string& sub = {}) {
    return "[HKEY_LOCAL_MACHINE\\" + vtmodem::ModemProfileKey(vtmodem::kDefaultModemPort) + (sub.empty() ? "" : "\\" + sub) +
           "]\n";
}

// A PCM 8 kHz 16-bit mono wave file of the samples given.
inline void WritePcm8k(const std::string& path, const std::vector<int16_t>& pcm) {
    const uint32_t samples = static_cast<uint32_t>(pcm.size());
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + samples * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(samples * 2);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(samples * 2));
}

// A PCM 8 kHz 16-bit mono wave file of a tone.
inline void WriteTone(const std::string& path, unsigned ms, double frequency, double amplitude = 8000) {
    const uint32_t samples = ms * 8;
    std::vector<int16_t> pcm(samples);
    for (uint32_t i = 0; i < samples; ++i)
        pcm[i] = static_cast<int16_t>(amplitude * std::sin(2 * 3.14159265358979 * frequency * i / 8000.0));
    WritePcm8k(path, pcm);
}

// The 16-bit samples of a wave file's data chunk.
inline std::vector<int16_t> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        uint32_t size = 0;
        std::memcpy(&size, file.data() + at + 4, 4);
        if (file.compare(at, 4, "data") == 0) {
            const size_t n = std::min<size_t>(size, file.size() - at - 8) / 2;
            out.resize(n);
            std::memcpy(out.data(), file.data() + at + 8, n * 2);
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

class LineFixture : public ::testing::Test, public linetest::LineFixture {
protected:
    // extra: registry text appended to the example file (a test's own profile values); configure: what
    // the modem is told before the line opens.
    void StartWith(Timing timing, const std::string& extra = {}, std::function<void(Modem&)> configure = {}) {
        modem = std::make_unique<Modem>("COM7", timing);
        ASSERT_TRUE(modem->Running());
        if (configure) configure(*modem);
        ASSERT_EQ(0, vesmor_registry::LoadFromText(ExampleRegistry(modem->DevicePath(), extra)));
        ASSERT_TRUE(vtapi::Reset());
        sim = vtmodem::ModemOfLine(5);
        ASSERT_TRUE(sim);
        Events().Clear();
        control = new CVesmor();
        control->SetCallBack(&linetest::LineEventLog::Callback);
        logPath = dir.File("v253.log");
        control->set_LogFile(logPath.c_str());
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(S_OK, control->Initialize(&started));
        for (CLine* l : Lines())
            if (l->GetName().find("Simulated Voice Modem") != std::string::npos) line = l;
        ASSERT_TRUE(line);
        ASSERT_EQ(S_OK, line->set_ATCommandMode(-1));
        VARIANT_BOOL_T opened = 0;
        ASSERT_EQ(S_OK, line->Open(&opened));
        ASSERT_NE(0, opened);
        call = line->GetATCall();
        ASSERT_TRUE(call);
        ASSERT_TRUE(PumpUntil([&] { return call->GetState() == MODEM_STATE_IDLE && call->IsReady(); }, 5000))
            << ::testing::PrintToString(modem->Transcript());
    }
    void TearDown() override {
        CModemBase::SetResponseTimeoutMs(CModemBase::kResponseTimeoutMs);
        if (control) {
            linetest::PumpFor(20);
            control->Uninitialize();
            control->Destroy();
            control = nullptr;
        }
        // The real modem's line never switched the simulated modem on.
        if (sim) {
            EXPECT_FALSE(sim->IsRunning());
        }
        sim.reset();
        modem.reset();
        vesmor_registry::LoadFromText("");
        EXPECT_TRUE(vtapi::Reset());
    }
    // A call rings (with caller ID) and the line answers it.
    void AnswerACall(const std::string& number = "5551234") {
        modem->Ring(20, 300, {"DATE = 0704", "TIME = 1230", "NMBR = " + number});
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnRing, call).empty(); }, 5000));
        VARIANT_BOOL_T answered = 0;
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Answer(&answered));
        ASSERT_NE(0, answered);
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, call).empty(); }, 5000))
            << ::testing::PrintToString(modem->Transcript());
        ASSERT_TRUE(modem->OffHook());
    }
    bool Seen(int32_t event, uint64_t a) {
        for (const auto& e : Events().Of(event, call))
            if (e.a == a) return true;
        return false;
    }
    size_t CountOf(int32_t event) { return Events().Of(event, call).size(); }
    std::string Transcript() {
        std::string all;
        for (const std::string& line : modem->Transcript()) all += line + " | ";
        return all;
    }

    std::unique_ptr<Modem> modem;
    std::shared_ptr<vtmodem::SimulatedModem> sim;
    CLine* line = nullptr;
    CAtCmdCall* call = nullptr;
};

}  // namespace v253
