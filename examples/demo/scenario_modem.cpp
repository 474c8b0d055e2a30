// The voice modem: the simulated modem's line opens in AT-command mode; line 1 calls it; the AT line
// rings, shows line 1's number as caller ID and answers; it plays DTMF digits and a wave file through
// the modem, records line 1's audio through the modem to a WAV file, hears line 1's DTMF digits as
// OnDTMF and hangs up; then it dials line 2, which answers. The modem's transcript is printed at the end.

#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DemoHost.h"
#include "EngineAccess.h"

namespace {

using Vesmor::TAPICall;
using Vesmor::TAPILine;
using Vesmor::TAPI_CALLSTATE;

struct ModemState {
    std::mutex lock;
    std::shared_ptr<TAPILine> atLine;     // the modem's line: its calls are the AT line's
    std::shared_ptr<TAPICall> atCall;     // the AT line's newest call
    std::shared_ptr<TAPICall> offered;    // an offered call on a TAPI line
    std::atomic<int> atRings{0};
    std::atomic<int> atConnected{0};
    std::atomic<int> atDisconnected{0};
    std::atomic<int> atPlaybacks{0};
    std::atomic<int> atRecorded{0};
    std::atomic<int> lineDisconnected{0};
    std::atomic<int> otherConnected{0};
    std::string callerNumber;
    std::string digits;
    std::atomic<int> digitCount{0};
    std::atomic<int> atResponses{0};
    std::atomic<int> lineRecorded{0};
    std::string lineDigits;  // what line 1's recording decoded
    std::shared_ptr<TAPICall> AtCall() {
        std::lock_guard<std::mutex> guard(lock);
        return atCall;
    }
    std::shared_ptr<TAPICall> Offered() {
        std::lock_guard<std::mutex> guard(lock);
        return offered;
    }
};

ModemState s;

// Whether the call is one of the AT line's (its newest wrapper or an earlier one).
bool IsAt(const std::shared_ptr<TAPICall>& call) {
    if (!call) return false;
    std::shared_ptr<TAPILine> owner = call->LineOwner();
    std::lock_guard<std::mutex> guard(s.lock);
    return owner && owner == s.atLine;
}

// A RIFF WAVE file with a 'data' chunk of some audio.
size_t WaveDataBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) return size;
        at += 8 + size + (size & 1);
    }
    return 0;
}

// The scenario once the modem's line is there; the calls it makes are disposed by RunModem.
int Converse(const std::shared_ptr<TAPILine>& at, const std::shared_ptr<TAPILine>& one,
             const std::shared_ptr<TAPILine>& two, demo::SimulatedModem& modem, std::shared_ptr<TAPICall>& fromOne,
             std::shared_ptr<TAPICall>& toTwo) {
    using namespace demo;
    const std::string recordPath = "vesmor_modem_record.wav";
    const std::string linePath = "vesmor_modem_line1.wav";
    const std::string modemNumber = AddressOf(at);
    if (modem.IsRunning()) return Fail("the simulated modem is switched on before its line opens");
    try {
        at->ATCommandMode(true);
    } catch (const Vesmor::VesmorException& e) {
        return Fail("AT-command mode was refused", e);
    }
    if (!at->Open()) return Fail("the modem line did not open in AT-command mode");
    std::printf("modem line: %s, number %s, port %s (%s)\n", at->Name().c_str(), modemNumber.c_str(),
                modem.PortName().c_str(), modem.DevicePath().c_str());
    if (!PumpUntil([&] { return ModemReady(*at); }, 5000)) return Fail("the modem did not initialise");
    std::printf("modem initialised (%d responses seen through OnDataATCMDMode)\n", s.atResponses.load());

    // Line 1 calls the modem.
    if (!one->Open() || !two->Open()) return Fail("lines 1 and 2 did not open");
    fromOne = one->MakeCall(modemNumber);
    if (!fromOne) return Fail("line 1 could not call the modem");
    auto rangWithCallerId = [] {
        std::lock_guard<std::mutex> guard(s.lock);
        return s.atRings.load() >= 2 && !s.callerNumber.empty();
    };
    if (!PumpUntil(rangWithCallerId, 8000)) return Fail("the modem line did not ring with caller ID");
    std::string callerNumber;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        callerNumber = s.callerNumber;
    }
    std::printf("the AT line rang %d times, caller ID %s\n", s.atRings.load(), callerNumber.c_str());
    if (callerNumber != AddressOf(one)) return Fail("the caller ID is not line 1's number");
    std::shared_ptr<TAPICall> call = s.AtCall();
    if (!call || !call->Answer() ||
        !PumpUntil([&] { return s.atConnected.load() >= 1 && fromOne->CallState() == TAPI_CALLSTATE::CALLSTATE_CONNECTED; }, 5000))
        return Fail("the AT line did not answer");
    std::printf("answered through the modem\n");

    // Digits and a wave file through the modem, queued one after the other, while line 1 records
    // with its software DTMF decoder.
    std::remove(linePath.c_str());
    if (!fromOne->Record("MONITOR:DTMF|" + linePath)) return Fail("line 1 did not start recording");
    const std::string jobs[2] = {"DTMF:GENERATE?42#", GetOptions().waveFile};
    for (const std::string& job : jobs) {
        const bool started = call->PlaybackFile(job);
        std::printf("AT line plays \"%s\" (%s)\n", job.c_str(), started ? "started" : "queued");
    }
    if (!PumpUntil([] { return s.atPlaybacks.load() >= 2; }, 15000)) return Fail("the modem playbacks did not complete");
    PumpFor(300);
    fromOne->StopRecord();
    if (!PumpUntil([] { return s.lineRecorded.load() >= 1; }, 5000)) return Fail("line 1's recording did not end");
    std::string decoded;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        decoded = s.lineDigits;
    }
    const size_t lineBytes = WaveDataBytes(linePath);
    std::printf("both playbacks through the modem completed; line 1 decoded \"%s\" and recorded %zu bytes to %s\n",
                decoded.c_str(), lineBytes, linePath.c_str());
    if (decoded != "42#") return Fail("line 1's recording did not decode the digits played through the modem");
    if (lineBytes < 8000) return Fail("line 1's recording does not hold the audio");

    // Line 1's audio recorded through the modem into a WAV file.
    std::remove(recordPath.c_str());
    if (!call->Record(recordPath)) return Fail("the AT line did not start recording");
    fromOne->PlaybackFile(GetOptions().waveFile);
    PumpFor(1500);
    call->StopRecord();
    const bool recorded = PumpUntil([] { return s.atRecorded.load() >= 1; }, 5000);
    const size_t bytes = WaveDataBytes(recordPath);
    if (!recorded || bytes < 8000) return Fail("the recording through the modem did not complete");
    std::printf("recorded %zu bytes of line 1's audio through the modem to %s\n", bytes, recordPath.c_str());
    // sox (one of the build's packages) reads the file as the WAV file it is.
    if (std::system("sox --version > /dev/null 2>&1") == 0) {
        if (std::system(("sox --info " + recordPath + " > /dev/null 2>&1").c_str()) != 0)
            return Fail("sox does not read the recording made through the modem");
        std::printf("sox reads %s\n", recordPath.c_str());
    }

    // Line 1's DTMF digits reach the AT line as OnDTMF.
    fromOne->GenerateDTMF("123", Vesmor::TAPI_DIGITMODE::DIGITMODE_DTMF);
    if (!PumpUntil([] { return s.digitCount.load() >= 3; }, 5000)) return Fail("line 1's digits did not arrive");
    {
        std::lock_guard<std::mutex> guard(s.lock);
        std::printf("the AT line heard line 1's digits \"%s\"\n", s.digits.c_str());
    }

    call->Drop();
    if (!PumpUntil([] { return s.atDisconnected.load() >= 1 && s.lineDisconnected.load() >= 1; }, 5000))
        return Fail("the hang-up did not reach both sides");
    fromOne->Drop();
    std::printf("the AT line hung up; line 1 saw the disconnect\n");

    // The AT line dials line 2.
    PumpFor(200);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.offered.reset();
    }
    toTwo = at->MakeCall(AddressOf(two));
    if (!toTwo || !PumpUntil([] { return s.Offered() != nullptr; }, 5000)) return Fail("line 2 was not offered the modem's call");
    s.Offered()->Answer();
    if (!PumpUntil([] { return s.atConnected.load() >= 2; }, 5000)) return Fail("the modem's call to line 2 did not connect");
    std::printf("the AT line dialled line 2, which answered\n");
    if (std::shared_ptr<TAPICall> dialled = s.AtCall()) dialled->Drop();
    PumpUntil([] { return s.atDisconnected.load() >= 2; }, 5000);
    if (std::shared_ptr<TAPICall> offered = s.Offered()) offered->Drop();
    PumpFor(100);
    return 0;
}

int RunModem(Vesmor::VesmorCtl& control) {
    using namespace demo;
    SetListener([](const Event& e) {
        switch (e.number) {
        case ev::OnNewCall:
            if (IsAt(e.call)) {
                std::lock_guard<std::mutex> guard(s.lock);
                s.atCall = e.call;
            }
            break;
        case ev::OnRing:
            if (IsAt(e.call)) ++s.atRings;
            break;
        case ev::OnCallerID:
            if (IsAt(e.call)) {
                std::lock_guard<std::mutex> guard(s.lock);
                s.callerNumber = e.Text(1);
            }
            break;
        case ev::OnConnected:
            if (IsAt(e.call)) ++s.atConnected;
            else ++s.otherConnected;
            break;
        case ev::OnDisConnected:
            if (IsAt(e.call)) ++s.atDisconnected;
            else ++s.lineDisconnected;
            break;
        case ev::OnOffering:
            if (e.call && !IsAt(e.call)) {
                std::lock_guard<std::mutex> guard(s.lock);
                s.offered = e.call;
            }
            break;
        case ev::OnPlayBackComplete:
            if (IsAt(e.call)) ++s.atPlaybacks;
            break;
        case ev::OnRecordComplete:
            if (IsAt(e.call)) ++s.atRecorded;
            else ++s.lineRecorded;
            break;
        case ev::OnDTMF: {
            const bool at = IsAt(e.call);
            std::lock_guard<std::mutex> guard(s.lock);
            const char digit = static_cast<char>(e.As<Vesmor::OnDTMFArgs>().KeyCode());
            if (at) {
                s.digits += digit;
                ++s.digitCount;
            } else {
                s.lineDigits += digit;
            }
            break;
        }
        case ev::OnDataATCMDMode: ++s.atResponses; break;
        default: break;
        }
    });

    // The service's simulated modem serves its modem line; the modem is switched on when the line opens.
    SimulatedModem modem;
    if (!modem.Present()) return Fail("the service has no modem line");
    auto findModemLine = [&]() -> std::shared_ptr<TAPILine> {
        std::shared_ptr<Vesmor::EnumTAPILine> lines = control.Lines();
        for (int32_t i = 0; lines && i < lines->Count(); ++i) {
            std::shared_ptr<TAPILine> line = lines->Item(i);
            if (line && line->Name().find("Simulated Voice Modem") != std::string::npos) return line;
        }
        return nullptr;
    };
    std::shared_ptr<TAPILine> at = findModemLine();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.atLine = at;
    }
    std::shared_ptr<TAPILine> one = LineAt(0), two = LineAt(1);
    std::shared_ptr<TAPICall> fromOne, toTwo;
    int result = 1;
    if (!at || !one || !two) result = Fail("the modem scenario needs the modem line and two lines");
    else result = Converse(at, one, two, modem, fromOne, toTwo);

    // The calls' wrappers go once the lines are closed: the AT call still reports its end meanwhile.
    if (at) at->Close();
    if (one) one->Close();
    if (two) two->Close();
    for (auto* call : {&fromOne, &toTwo})
        if (*call) (*call)->Dispose();
    std::shared_ptr<TAPICall> atCall, offered;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        atCall = std::move(s.atCall);
        offered = std::move(s.offered);
        s.atLine.reset();
    }
    if (atCall) atCall->Dispose();
    if (offered) offered->Dispose();
    std::printf("the simulated modem's transcript:\n");
    for (const std::string& line : modem.Transcript()) std::printf("  %s\n", line.c_str());
    if (modem.IsRunning()) {
        std::printf("the simulated modem is still switched on after the close\n");
        result = 1;
    }
    PumpFor(100);
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("modem", RunModem);
