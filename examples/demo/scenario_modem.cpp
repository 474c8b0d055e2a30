// The voice modem: the simulated modem's line opens in AT-command mode; line 1 calls it; the AT line
// rings, shows line 1's number as caller ID and answers; it plays DTMF digits and a wave file through
// the modem, records line 1's audio through the modem to a WAV file, hears line 1's DTMF digits as
// OnDTMF and hangs up; then it dials line 2, which answers. The modem's transcript is printed at the end.

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "examples/demo/DemoHost.h"
#include "media/WaveFormat.h"
#include "modem/AtCmdCall.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "platform/telephony/vt_modem.h"
#include "platform/telephony/vtapi.h"

namespace {

// Runs a simulated voice modem through an incoming and an outgoing call, with playback, recording
// and digits in both directions. The listener sorts events by whether their object is the AT call
// and keeps separate counts for the modem side and the ordinary lines. RunModem starts each step
// and pumps until the matching count or state is reached; the counts add up over both calls, so
// later waits use higher thresholds. The AT call's pointer must be stored before its events can be
// recognised. Each failure inside the loop leads to the same cleanup, which releases the calls,
// closes the lines and prints the transcript.
struct ModemState {
    std::atomic<void*> atCall{nullptr};
    std::atomic<int> atRings{0};
    std::atomic<int> atConnected{0};
    std::atomic<int> atDisconnected{0};
    std::atomic<int> atPlaybacks{0};
    std::atomic<int> atRecorded{0};
    std::atomic<int> lineDisconnected{0};
    std::atomic<CCall*> offered{nullptr};  // an offered call on a TAPI line
    std::atomic<int> otherConnected{0};
    std::string callerNumber;
    std::string digits;
    std::atomic<int> digitCount{0};
    std::atomic<int> atResponses{0};
    std::atomic<int> lineRecorded{0};
    std::string lineDigits;  // what line 1's recording decoded
    std::mutex lock;
};

ModemState s;

// Compares addresses only and never follows the pointer. While no AT call is stored, each object
// counts as an ordinary line's.
bool IsAt(void* object) { return object && object == s.atCall.load(); }

// A RIFF WAVE file with a 'data' chunk of some audio.
size_t WaveDataBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 44 bytes is the plain RIFF, fmt and data header. A file that is missing, shorter or without
    // the two tags counts as holding no audio.
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return 0;
    // The first chunk follows the 12 bytes of "RIFF", size and "WAVE". The condition keeps the
    // 8-byte chunk header inside the buffer before it is read.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        // Copied rather than cast, because the position need not be aligned for a 32-bit read. The
        // bytes are used in host order, which suits a little-endian machine.
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) return size;
        // RIFF pads chunks to an even length without counting the pad byte: a size of 5 moves on
        // by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return 0;
}

int RunModem(CVesmor* control) {
    using namespace demo;
    SetListener([](int32_t number, void* object, uint64_t a, int64_t b) {
        switch (number) {
        case EVT_OnRing:
            if (IsAt(object)) ++s.atRings;
            break;
        case EVT_OnCallerID:
            // The argument carries a pointer to wide text. It is converted to a string of our own
            // here, so nothing refers to the event's memory afterwards.
            if (IsAt(object)) s.callerNumber = Utf8(reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(b)));
            break;
        case EVT_OnConnected:
            if (IsAt(object)) ++s.atConnected;
            else ++s.otherConnected;
            break;
        case EVT_OnDisConnected:
            if (IsAt(object)) ++s.atDisconnected;
            else ++s.lineDisconnected;
            break;
        case EVT_OnOffering:
            if (!IsAt(object)) s.offered.store(static_cast<CCall*>(object));
            break;
        case EVT_OnPlayBackComplete:
            if (IsAt(object)) ++s.atPlaybacks;
            break;
        case EVT_OnRecordComplete:
            if (IsAt(object)) ++s.atRecorded;
            else ++s.lineRecorded;
            break;
        case EVT_OnDTMF: {
            // The argument is the address of an array of 32-bit values, whose first element is the
            // digit's character code.
            const auto* values = reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(a));
            std::lock_guard<std::mutex> guard(s.lock);
            if (IsAt(object)) {
                s.digits += static_cast<char>(values[0]);
                ++s.digitCount;
            } else {
                s.lineDigits += static_cast<char>(values[0]);
            }
            break;
        }
        case EVT_OnDataATCMDMode: ++s.atResponses; break;
        default: break;
        }
    });

    // The service's fifth line is the simulated modem's; its modem is switched on when the line opens.
    const DWORD modemLine = 5;
    auto modem = vtmodem::ModemOfLine(modemLine);
    if (!modem) return Fail("the service has no modem line");
    CTAPILines* lines = nullptr;
    if (FAILED(control->get_Lines(&lines)) || !lines) return Fail("no line collection");
    // Searches by name, as the modem line's place in the collection is not assumed. The walk ends
    // at the first index without a line and then gives null.
    auto findModemLine = [&]() -> CLine* {
        for (unsigned i = 0;; ++i) {
            CLine* line = LineAt(lines, i);
            if (!line) return nullptr;
            if (line->GetLineName().find("Simulated Voice Modem") != std::string::npos) return line;
        }
    };
    CLine* at = findModemLine();
    CLine* one = LineAt(lines, 0);
    CLine* two = LineAt(lines, 1);
    int result = 1;
    CCall* fromOne = nullptr;
    CCall* toTwo = nullptr;
    const std::string recordPath = "vesmor_modem_record.wav";
    const std::string linePath = "vesmor_modem_line1.wav";
    do {
        if (!at || !one || !two) { Fail("the modem scenario needs the modem line and two lines"); break; }
        // Together with the check after the close, this shows that opening the line is what
        // switches the modem on and closing it is what switches it off.
        if (modem->IsRunning()) { Fail("the simulated modem is switched on before its line opens"); break; }
        // The mode has to be chosen before Open, since the AT call checked below belongs to a line
        // opened in this mode. -1 is the COM value for true.
        if (FAILED(at->set_ATCommandMode(-1))) { Fail("AT-command mode was refused"); break; }
        VARIANT_BOOL_T opened = 0;
        if (FAILED(at->Open(&opened)) || !opened || !at->GetATCall()) { Fail("the modem line did not open in AT-command mode"); break; }
        std::printf("modem line: %s, number %s, port %s (%s)\n", at->GetLineName().c_str(),
                    vtapi::LineNumber(modemLine).c_str(), modem->PortName().c_str(), modem->DevicePath().c_str());
        CAtCmdCall* call = at->GetATCall();
        // Stored as a CCall pointer, the type the listener takes event objects to be. Converting
        // the derived pointer straight to void* could give another address if the base does not
        // lie at its start.
        s.atCall.store(static_cast<CCall*>(call));
        if (!PumpUntil([&] { return call->GetState() == MODEM_STATE_IDLE; }, 5000)) { Fail("the modem did not initialise"); break; }
        std::printf("modem initialised (%d responses seen through OnDataATCMDMode)\n", s.atResponses.load());

        // Line 1 calls the modem.
        if (FAILED(one->Open(&opened)) || !opened || FAILED(two->Open(&opened)) || !opened) { Fail("lines 1 and 2 did not open"); break; }
        // Success is judged by the returned pointer, which stays null when no call was made.
        one->MakeCall(vtapi::LineNumber(modemLine).c_str(), &fromOne);
        if (!fromOne) { Fail("line 1 could not call the modem"); break; }
        if (!PumpUntil([] { return s.atRings.load() >= 2 && !s.callerNumber.empty(); }, 8000)) { Fail("the modem line did not ring with caller ID"); break; }
        std::printf("the AT line rang %d times, caller ID %s\n", s.atRings.load(), s.callerNumber.c_str());
        if (s.callerNumber != AddressOf(one)) { Fail("the caller ID is not line 1's number"); break; }
        VARIANT_BOOL_T answered = 0;
        call->Answer(&answered);
        if (!answered || !PumpUntil([&] { return s.atConnected.load() >= 1 && fromOne->GetCallState() == LINECALLSTATE_CONNECTED; }, 5000)) {
            Fail("the AT line did not answer");
            break;
        }
        std::printf("answered through the modem\n");

        // Digits and a wave file through the modem, queued one after the other, while line 1 records
        // with its software DTMF decoder.
        VARIANT_BOOL_T recording = 0;
        // An older file would otherwise let the size check below pass without a new recording.
        std::remove(linePath.c_str());
        // The text before the bar asks for the decoder, and the rest is the file to write.
        fromOne->Record(("MONITOR:DTMF|" + linePath).c_str(), &recording);
        if (!recording) { Fail("line 1 did not start recording"); break; }
        const char* const jobs[2] = {"DTMF:GENERATE?42#", GetOptions().waveFile.c_str()};
        for (const char* job : jobs) {
            VARIANT_BOOL_T started = 0;
            call->PlaybackFile(job, &started);
            // A false flag means the job waits behind the one before it, so it is no failure here.
            // The two completions awaited next decide.
            std::printf("AT line plays \"%s\" (%s)\n", job, started ? "started" : "queued");
        }
        if (!PumpUntil([] { return s.atPlaybacks.load() >= 2; }, 15000)) { Fail("the modem playbacks did not complete"); break; }
        PumpFor(300);
        fromOne->StopRecord();
        // The file is measured only after the recording is reported complete.
        if (!PumpUntil([] { return s.lineRecorded.load() >= 1; }, 5000)) { Fail("line 1's recording did not end"); break; }
        std::string decoded;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            decoded = s.lineDigits;
        }
        const size_t lineBytes = WaveDataBytes(linePath);
        std::printf("both playbacks through the modem completed; line 1 decoded \"%s\" and recorded %zu bytes to %s\n",
                    decoded.c_str(), lineBytes, linePath.c_str());
        // An exact match also catches a digit decoded twice or one falsely heard in the wave file.
        if (decoded != "42#") { Fail("line 1's recording did not decode the digits played through the modem"); break; }
        if (lineBytes < 8000) { Fail("line 1's recording does not hold the audio"); break; }

        // Line 1's audio recorded through the modem into a WAV file.
        std::remove(recordPath.c_str());
        VARIANT_BOOL_T atRecording = 0;
        call->Record(recordPath.c_str(), &atRecording);
        if (!atRecording) { Fail("the AT line did not start recording"); break; }
        VARIANT_BOOL_T playing = 0;
        fromOne->PlaybackFile(GetOptions().waveFile.c_str(), &playing);
        PumpFor(1500);
        call->StopRecord();
        const bool recorded = PumpUntil([] { return s.atRecorded.load() >= 1; }, 5000);
        const size_t bytes = WaveDataBytes(recordPath);
        if (!recorded || bytes < 8000) { Fail("the recording through the modem did not complete"); break; }
        std::printf("recorded %zu bytes of line 1's audio through the modem to %s\n", bytes, recordPath.c_str());
        // sox (one of the build's packages) reads the file as the WAV file it is.
        if (std::system("sox --version > /dev/null 2>&1") == 0) {
            // Runs only where the probe above found sox; elsewhere the scenario goes on without
            // this check.
            if (std::system(("sox --info " + recordPath + " > /dev/null 2>&1").c_str()) != 0) {
                Fail("sox does not read the recording made through the modem");
                break;
            }
            std::printf("sox reads %s\n", recordPath.c_str());
        }

        // Line 1's DTMF digits reach the AT line as OnDTMF.
        lineGenerateDigitsA(fromOne->GetHandle(), LINEDIGITMODE_DTMF, "123", 80);
        if (!PumpUntil([] { return s.digitCount.load() >= 3; }, 5000)) { Fail("line 1's digits did not arrive"); break; }
        std::printf("the AT line heard line 1's digits \"%s\"\n", s.digits.c_str());

        call->Drop();
        if (!PumpUntil([] { return s.atDisconnected.load() >= 1 && s.lineDisconnected.load() >= 1; }, 5000)) {
            Fail("the hang-up did not reach both sides");
            break;
        }
        fromOne->Drop();
        std::printf("the AT line hung up; line 1 saw the disconnect\n");

        // The AT line dials line 2.
        PumpFor(200);
        // Cleared before dialling, so that the wait below can only be ended by an offer that
        // arrives from now on.
        s.offered.store(nullptr);
        at->MakeCall(AddressOf(two).c_str(), &toTwo);
        if (!toTwo || !PumpUntil([] { return s.offered.load() != nullptr; }, 5000)) { Fail("line 2 was not offered the modem's call"); break; }
        VARIANT_BOOL_T answeredTwo = 0;
        s.offered.load()->Answer(&answeredTwo);
        if (!PumpUntil([] { return s.atConnected.load() >= 2; }, 5000)) { Fail("the modem's call to line 2 did not connect"); break; }
        std::printf("the AT line dialled line 2, which answered\n");
        // The same AT call object serves both the incoming and the dialled call, which is also why
        // the stored pointer still matches its events.
        call->Drop();
        // The outcome is not tested: a slow disconnect only delays the cleanup and does not fail
        // the scenario.
        PumpUntil([] { return s.atDisconnected.load() >= 2; }, 5000);
        if (CCall* offered = s.offered.load()) offered->Drop();
        PumpFor(100);
        result = 0;
    } while (false);

    // Calls are released before their lines close. A pointer is null if the scenario ended before
    // that call was made.
    if (fromOne) CLine::ReleaseCall(fromOne);
    if (toTwo) CLine::ReleaseCall(toTwo);
    VARIANT_BOOL_T closed = 0;
    if (at) at->Close(&closed);
    if (one) one->Close(&closed);
    if (two) two->Close(&closed);
    // From here on, late events are no longer taken for the AT call's.
    s.atCall.store(nullptr);
    std::printf("the simulated modem's transcript:\n");
    for (const std::string& line : modem->Transcript()) std::printf("  %s\n", line.c_str());
    // Can still turn a successful run into a failure.
    if (modem->IsRunning()) {
        std::printf("the simulated modem is still switched on after the close\n");
        result = 1;
    }
    modem.reset();
    PumpFor(100);
    // Release returns the number of references left; the collection is destroyed only when this
    // was the last.
    if (lines->Release() == 0) lines->Destroy();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("modem", RunModem);
