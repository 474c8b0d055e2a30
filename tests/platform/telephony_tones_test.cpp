// Tone monitoring of the virtual telephony service by listening: line 1 plays tones into its wave/out
// device; the connected call on line 2 reports LINE_MONITORTONE for the entries whose frequencies sound
// for their duration, and for no other entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "EventLineApp.h"
#include "platform/audio/wave.h"
#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_thread.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr DWORD kRate = 8000;

struct Played {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    static void CALLBACK Proc(HDRVR, UINT message, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        if (message != WOM_DONE) return;
        auto* p = reinterpret_cast<Played*>(user);
        std::lock_guard<std::mutex> lock(p->mutex);
        ++p->count;
        p->cv.notify_all();
    }
    bool WaitFor(int n, DWORD ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count >= n; });
    }
};

class ToneListeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        vwave::Reset();
    }
    void TearDown() override {
        vwave::Reset();
        EXPECT_TRUE(vtapi::Reset());
    }
};

TEST_F(ToneListeningTest, TonesOfTheFarEndsAudioAreReportedByTheirEntries) {
    EventLineApp a("tones a"), b("tones b");
    HLINE lineA = a.OpenLine(0, 1);
    b.OpenLine(1, 2);
    auto [caller, callee] = ConnectLines(a, lineA, b);
    ASSERT_NE(callee, 0u);
    const LINEMONITORTONE entries[] = {
        {42, 200, 697, 1209, 0},  // a key tone
        {43, 200, 1000, 0, 0},
        {44, 100, 697, 0, 0},     // one frequency of the key tone
    };
    ASSERT_EQ(0, lineMonitorTones(callee, entries, 3));
    const ULONGLONG deadline = GetTickCount64() + 2000;
    while (GetTickCount64() < deadline && vwave::LineHears(2) != std::vector<DWORD>{1}) std::this_thread::yield();
    ASSERT_EQ(vwave::LineHears(2), std::vector<DWORD>{1});

    DWORD waveIn = 0, waveOut = 0;
    ASSERT_TRUE(vtapi::WaveDevicesOfLine(1, &waveIn, &waveOut));
    const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, kRate, kRate * 2, 2, 16, 0};
    Played played;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR,
              waveOutOpen(&out, waveOut, &format, DWORD_PTR(&Played::Proc), DWORD_PTR(&played), CALLBACK_FUNCTION));

    struct Row {
        std::vector<double> hz;
        DWORD ms;
        std::set<DWORD> reported;
    } rows[] = {
        {{697, 1209}, 400, {42}},
        {{1000}, 400, {43}},
        {{1000}, 100, {}},      // shorter than the entry's duration
        {{697}, 300, {44}},
        {{1100}, 400, {}},      // no entry's frequency
    };
    int blocks = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hz[0]);
        // The tone between two silences, so that each row's tone is a run of its own.
        std::vector<int16_t> samples((row.ms + 200) * kRate / 1000, 0);
        const size_t start = 100 * kRate / 1000, length = row.ms * kRate / 1000;
        for (size_t n = 0; n < length; ++n) {
            double v = 0.0;
            for (double hz : row.hz) v += 0.25 * std::sin(2 * kPi * hz * n / kRate);
            samples[start + n] = static_cast<int16_t>(std::lrint(v * 32767));
        }
        WAVEHDR h{};
        h.lpData = reinterpret_cast<LPSTR>(samples.data());
        h.dwBufferLength = static_cast<DWORD>(samples.size() * 2);
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(out, &h, sizeof h));
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(out, &h, sizeof h));
        ASSERT_TRUE(played.WaitFor(++blocks, 5000));
        std::set<DWORD> reported;
        while (auto m = b.WaitMessage(LINE_MONITORTONE, 150)) {
            EXPECT_EQ(m->hDevice, callee);
            reported.insert(static_cast<DWORD>(m->dwParam1));
        }
        EXPECT_EQ(reported, row.reported);
        waveOutUnprepareHeader(out, &h, sizeof h);
    }
    // A silence entry waits for a silence of its duration: the far end's 600 ms tone comes first.
    const LINEMONITORTONE silence{100, 300, 0, 0, 0};
    std::vector<int16_t> tone(600 * kRate / 1000);
    for (size_t n = 0; n < tone.size(); ++n) tone[n] = static_cast<int16_t>(std::lrint(0.25 * 32767 * std::sin(2 * kPi * 1000 * n / kRate)));
    WAVEHDR h{};
    h.lpData = reinterpret_cast<LPSTR>(tone.data());
    h.dwBufferLength = static_cast<DWORD>(tone.size() * 2);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(out, &h, sizeof h));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(out, &h, sizeof h));
    const ULONGLONG start = GetTickCount64();
    ASSERT_EQ(0, lineMonitorTones(callee, &silence, 1));
    auto quiet = b.WaitMessage(LINE_MONITORTONE, 3000);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->dwParam1, 100u);
    EXPECT_GE(GetTickCount64() - start, 800u);  // the tone's end, then 300 ms of silence
    ASSERT_TRUE(played.WaitFor(++blocks, 5000));
    waveOutUnprepareHeader(out, &h, sizeof h);
    // An empty list stops the listening.
    ASSERT_EQ(0, lineMonitorTones(callee, nullptr, 0));
    waveOutReset(out);
    waveOutClose(out);
    (void)caller;
}

}  // namespace
