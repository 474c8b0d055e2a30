// TTY text over a call: line 1 plays "TTY:SEND?HELLO 123" while line 2 records with "TTY:RECV", at
// 45.45 and 50 baud in Baudot mode and at 110 baud in 8-bit ASCII mode; line 2 hears every character
// in order (the figures shift before "123" is not reported).

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "CallPair.h"

namespace {

// Sends the same text through a call in three TTY settings and compares what arrives with what
// each setting should deliver. The listener appends the callee's characters to received under the
// lock and counts finished playbacks and recordings. Each run sets rate and mode, clears the text,
// starts the receiver before the sender, and judges once the recording has stopped.
struct TTYState {
    demo::CallPair pair;
    std::mutex lock;
    std::string received;
    std::atomic<int> playbacks{0};
    std::atomic<int> records{0};
};

// Bytes 32 to 126 are kept and others become their number, so two zero bytes print as <0><0>.
// Reading them as unsigned char keeps high bytes from turning negative.
std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += c >= 32 && c < 127 ? std::string(1, static_cast<char>(c)) : "<" + std::to_string(c) + ">";
    return out;
}

int RunTTY(Vesmor::VesmorCtl& control) {
    using namespace demo;
    using Vesmor::BAUDOT_RATE;
    using Vesmor::TTY_MODE;
    static TTYState s;
    SetListener([](const Event& e) {
        s.pair.Observe(e);
        if (e.number == ev::OnTTYDetection && e.call && e.call == s.pair.Callee()) {
            std::lock_guard<std::mutex> guard(s.lock);
            s.received += static_cast<char>(e.As<Vesmor::OnTTYDetectionArgs>().RecvChar() & 0xFF);
        }
        if (e.number == ev::OnPlayBackComplete) ++s.playbacks;
        if (e.number == ev::OnRecordComplete) ++s.records;
    });
    int result = s.pair.Connect();
    struct Run {
        const char* name;
        BAUDOT_RATE rate;
        TTY_MODE mode;
        // The ASCII run expects two zero bytes on either side of the text. Its length, 2 + 9 + 2 =
        // 13, is given explicitly because a plain C string would end at the first zero.
        std::string expected;
    } runs[] = {
        {"45.45 baud Baudot", BAUDOT_RATE::BR_45_45_Baud, TTY_MODE::Baudot_Mode, "HELLO 123"},
        {"50 baud Baudot", BAUDOT_RATE::BR_50_Baud, TTY_MODE::Baudot_Mode, "HELLO 123"},
        {"110 baud ASCII", BAUDOT_RATE::BR_110_Baud, TTY_MODE::ASCII8_Mode, std::string("\0\0HELLO 123\0\0", 13)},
    };
    for (const Run& run : runs) {
        // Covers a failed Connect as well as a failed run: later settings are not tried.
        if (result != 0) break;
        control.BaudotRate(run.rate);
        s.pair.Caller()->TTYMode(run.mode);
        s.pair.Callee()->TTYMode(run.mode);
        {
            // The inner block frees the lock before recording starts, since the listener needs it
            // to store characters.
            std::lock_guard<std::mutex> guard(s.lock);
            s.received.clear();
        }
        // The counters run on across the runs, so each wait looks for growth: after one playback
        // the second run waits for a count above 1.
        const int playbacks = s.playbacks.load(), records = s.records.load();
        if (!s.pair.Callee()->Record("TTY:RECV")) { result = Fail("line 2 could not record with TTY:RECV"); break; }
        if (!s.pair.Caller()->PlaybackFile("TTY:SEND?HELLO 123")) { result = Fail("line 1 could not play the TTY text"); break; }
        if (!PumpUntil([&] { return s.playbacks.load() > playbacks; }, 10000)) {
            result = Fail("the TTY playback did not complete");
            break;
        }
        auto done = [&] {
            std::lock_guard<std::mutex> guard(s.lock);
            // Tests only the length; the comparison below checks the content, and also fails on
            // surplus characters.
            return s.received.size() >= run.expected.size();
        };
        PumpUntil(done, 2000);
        s.pair.Callee()->StopRecord();
        PumpUntil([&] { return s.records.load() > records; }, 3000);
        std::lock_guard<std::mutex> guard(s.lock);
        std::printf("%s: line 2 received \"%s\"\n", run.name, Printable(s.received).c_str());
        if (s.received != run.expected) result = Fail("line 2 did not receive the text at " + std::string(run.name));
    }
    s.pair.Finish();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("tty", RunTTY);
