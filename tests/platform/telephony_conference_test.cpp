// Call control of the virtual telephony service at the TAPI surface: the refusals of every operation
// (a bad handle, a monitor's view, a wrong state), and a three-party conference with its routes and its
// audio (line 2 talks to line 1, sets up a conference, consults line 3 and adds it; then each line plays
// a tone of its own and each hears the other two tones and not its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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

struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    bool WaitFor(int n, DWORD ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count >= n; });
    }
    static void CALLBACK Proc(HDRVR, UINT message, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        if (message != WOM_DONE && message != WIM_DATA) return;
        auto* d = reinterpret_cast<Done*>(user);
        std::lock_guard<std::mutex> lock(d->mutex);
        ++d->count;
        d->cv.notify_all();
    }
};

struct Buffer {
    std::vector<int16_t> samples;
    WAVEHDR hdr{};
    explicit Buffer(std::vector<int16_t> s) : samples(std::move(s)) {
        hdr.lpData = reinterpret_cast<LPSTR>(samples.data());
        hdr.dwBufferLength = static_cast<DWORD>(samples.size() * 2);
    }
};

// The level of one frequency in a block of samples (Goertzel), relative to full scale.
double Level(const std::vector<int16_t>& s, double hz) {
    const double w = 2 * kPi * hz / kRate, coeff = 2 * std::cos(w);
    double q1 = 0, q2 = 0;
    for (int16_t v : s) {
        const double q0 = coeff * q1 - q2 + v / 32768.0;
        q2 = q1;
        q1 = q0;
    }
    const double power = q1 * q1 + q2 * q2 - coeff * q1 * q2;
    return std::sqrt(std::max(power, 0.0)) * 2 / std::max<size_t>(s.size(), 1);
}

class ConferenceTest : public ::testing::Test {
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

TEST_F(ConferenceTest, RefusalsForABadHandleAMonitorAndAWrongState) {
    EventLineApp a("refusals"), b("refusals");
    HLINE lineA = a.OpenLine(0, 1);
    b.OpenLine(1, 2);
    auto [caller, callee] = ConnectLines(a, lineA, b);
    ASSERT_NE(caller, 0u);
    HCALL out1 = 0, out2 = 0;
    DWORD completion = 0;
    constexpr HCALL kBad = 0xDEADu;
    struct Row {
        const char* name;
        std::function<LONG(HCALL)> op;
        LONG onConnected;  // the answer on a connected, owned call that is not what the operation needs
    } rows[] = {
        {"lineBlindTransfer", [](HCALL h) { return lineBlindTransferA(h, "9999", 0); }, LINEERR_INVALADDRESS},
        {"lineRedirect", [](HCALL h) { return lineRedirectA(h, "1003", 0); }, LINEERR_INVALCALLSTATE},
        {"lineCompleteTransfer", [&](HCALL h) { return lineCompleteTransfer(h, callee, &out1, 1); },
         LINEERR_INVALCONSULTCALLHANDLE},
        {"linePrepareAddToConference", [&](HCALL h) { return linePrepareAddToConferenceA(h, &out1, nullptr); },
         LINEERR_INVALCONFCALLHANDLE},
        {"lineAddToConference", [&](HCALL h) { return lineAddToConference(h, callee); }, LINEERR_INVALCONFCALLHANDLE},
        {"lineRemoveFromConference", [](HCALL h) { return lineRemoveFromConference(h); }, LINEERR_INVALCALLSTATE},
        {"lineParkA", [](HCALL h) { return lineParkA(h, 3, "801", nullptr); }, LINEERR_INVALPARKMODE},
        {"lineCompleteCall", [&](HCALL h) { return lineCompleteCall(h, &completion, LINECALLCOMPLMODE_CAMPON, 0); },
         LINEERR_INVALCALLSTATE},
        {"lineUnhold", [](HCALL h) { return lineUnhold(h); }, LINEERR_INVALCALLSTATE},
        {"lineSetupConference", [&](HCALL h) { return lineSetupConferenceA(h, 0, &out1, &out2, 9, nullptr); },
         LINEERR_CONFERENCEFULL},
    };
    for (const Row& row : rows) EXPECT_EQ(row.op(caller), row.onConnected) << row.name;
    for (const Row& row : rows) EXPECT_EQ(row.op(kBad), LINEERR_INVALCALLHANDLE) << row.name;
    // A monitor's view of the call may control nothing.
    ASSERT_EQ(0, lineSetCallPrivilege(caller, LINECALLPRIVILEGE_MONITOR));
    for (const Row& row : rows) EXPECT_EQ(row.op(caller), LINEERR_NOTOWNER) << row.name;
    EXPECT_EQ(lineSetupTransferA(caller, &out1, nullptr), LINEERR_NOTOWNER);
    // The owner of the other end: a transfer set-up puts the call on hold pending the transfer and gives
    // the consultation call a dial tone; a second set-up on that line is refused.
    ASSERT_GT(lineSetupTransferA(callee, &out1, nullptr), 0);
    EXPECT_TRUE(b.WaitState(callee, LINECALLSTATE_ONHOLDPENDTRANSFER));
    EXPECT_TRUE(b.WaitState(out1, LINECALLSTATE_DIALTONE));
    EXPECT_EQ(lineSetupTransferA(out1, &out2, nullptr), LINEERR_INVALCALLSTATE);
    EXPECT_EQ(lineSetupTransferA(callee, &out2, nullptr), LINEERR_INVALCALLSTATE);
}

TEST_F(ConferenceTest, EachPartyHearsTheOtherTwoAndNotItself) {
    std::vector<int16_t> heard[3];
    {
        EventLineApp app("conference");
        HLINE line[3];
        for (DWORD i = 0; i < 3; ++i) line[i] = app.OpenLine(i, 10 + i);

        // Line 1 calls line 2, which answers.
        HCALL one = 0;
        ASSERT_GT(lineMakeCallA(line[0], &one, "1002", 0, nullptr), 0);
        HCALL two = app.WaitNewCall();
        ASSERT_NE(two, 0u);
        ASSERT_TRUE(app.WaitState(two, LINECALLSTATE_OFFERING));
        ASSERT_GT(lineAnswer(two, nullptr, 0), 0);
        ASSERT_TRUE(app.WaitState(one, LINECALLSTATE_CONNECTED));

        // Line 2 sets up a conference and consults line 3, which answers; the consultation joins.
        HCALL conf = 0, consult = 0;
        ASSERT_GT(lineSetupConferenceA(two, 0, &conf, &consult, 3, nullptr), 0);
        ASSERT_TRUE(app.WaitState(two, LINECALLSTATE_CONFERENCED));
        ASSERT_TRUE(app.WaitState(consult, LINECALLSTATE_DIALTONE));
        ASSERT_GT(lineDialA(consult, "1003", 0), 0);
        HCALL three = app.WaitNewCall();
        ASSERT_NE(three, 0u);
        ASSERT_TRUE(app.WaitState(three, LINECALLSTATE_OFFERING));
        ASSERT_GT(lineAnswer(three, nullptr, 0), 0);
        ASSERT_TRUE(app.WaitState(consult, LINECALLSTATE_CONNECTED));
        ASSERT_GT(lineAddToConference(conf, consult), 0);
        ASSERT_TRUE(app.WaitState(conf, LINECALLSTATE_CONNECTED));

        // The related calls: the conference call and its two parties.
        std::vector<BYTE> block(sizeof(LINECALLLIST) + 16 * sizeof(HCALL));
        auto* list = reinterpret_cast<LINECALLLIST*>(block.data());
        list->dwTotalSize = static_cast<DWORD>(block.size());
        ASSERT_EQ(0, lineGetConfRelatedCalls(two, list));
        ASSERT_EQ(list->dwCallsNumEntries, 3u);
        HCALL related[3];
        std::memcpy(related, block.data() + list->dwCallsOffset, sizeof related);
        EXPECT_EQ(related[0], conf);
        EXPECT_EQ(related[1], two);
        EXPECT_EQ(related[2], consult);

        // The bridge: each line hears the two others (route changes decided on the exchange's timer
        // thread may still be on their way: they apply in order).
        const std::vector<DWORD> expected[3] = {{2, 3}, {1, 3}, {1, 2}};
        auto hears = [](DWORD l) {
            std::vector<DWORD> lines = vwave::LineHears(l);
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        const ULONGLONG deadline = GetTickCount64() + 2000;
        while (GetTickCount64() < deadline &&
               !(hears(1) == expected[0] && hears(2) == expected[1] && hears(3) == expected[2]))
            std::this_thread::yield();
        for (DWORD l = 1; l <= 3; ++l) EXPECT_EQ(hears(l), expected[l - 1]) << "line " << l;

        // Each line plays 400 ms of its own tone and records 600 ms.
        const double tones[3] = {500.0, 900.0, 1400.0};
        const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, kRate, kRate * 2, 2, 16, 0};
        HWAVEIN in[3] = {};
        HWAVEOUT out[3] = {};
        Done recorded[3], played[3];
        std::vector<std::unique_ptr<Buffer>> inBuffers[3];
        std::unique_ptr<Buffer> outBuffers[3];
        for (DWORD i = 0; i < 3; ++i) {
            DWORD waveIn = 0, waveOut = 0;
            ASSERT_TRUE(vtapi::WaveDevicesOfLine(i + 1, &waveIn, &waveOut));
            ASSERT_EQ(MMSYSERR_NOERROR, waveInOpen(&in[i], waveIn, &format, DWORD_PTR(&Done::Proc),
                                                   DWORD_PTR(&recorded[i]), CALLBACK_FUNCTION));
            for (int k = 0; k < 12; ++k) {
                inBuffers[i].push_back(std::make_unique<Buffer>(std::vector<int16_t>(400)));  // 50 ms
                WAVEHDR& h = inBuffers[i].back()->hdr;
                ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(in[i], &h, sizeof h));
                ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(in[i], &h, sizeof h));
            }
            ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&out[i], waveOut, &format, DWORD_PTR(&Done::Proc),
                                                    DWORD_PTR(&played[i]), CALLBACK_FUNCTION));
            std::vector<int16_t> tone(3200);
            for (size_t n = 0; n < tone.size(); ++n)
                tone[n] = static_cast<int16_t>(std::lrint(0.25 * 32767 * std::sin(2 * kPi * tones[i] * n / kRate)));
            outBuffers[i] = std::make_unique<Buffer>(std::move(tone));
        }
        for (DWORD i = 0; i < 3; ++i) ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(in[i]));
        for (DWORD i = 0; i < 3; ++i) {
            WAVEHDR& h = outBuffers[i]->hdr;
            ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(out[i], &h, sizeof h));
            ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(out[i], &h, sizeof h));
        }
        for (DWORD i = 0; i < 3; ++i) {
            ASSERT_TRUE(played[i].WaitFor(1, 5000)) << i;
            ASSERT_TRUE(recorded[i].WaitFor(12, 5000)) << i;
        }
        for (DWORD i = 0; i < 3; ++i) {
            for (auto& b : inBuffers[i]) {
                const int16_t* s = b->samples.data();
                heard[i].insert(heard[i].end(), s, s + b->hdr.dwBytesRecorded / 2);
            }
            waveInReset(in[i]);
            waveInClose(in[i]);
            waveOutReset(out[i]);
            waveOutClose(out[i]);
        }
        for (DWORD i = 0; i < 3; ++i)
            for (DWORD k = 0; k < 3; ++k) {
                const double level = Level(heard[i], tones[k]);
                if (k == i)
                    EXPECT_LT(level, 0.01) << "line " << i + 1 << " hears its own " << tones[k] << " Hz";
                else
                    EXPECT_GT(level, 0.05) << "line " << i + 1 << " misses " << tones[k] << " Hz";
            }
        lineDrop(conf, nullptr, 0);
    }
}

}  // namespace
