// The simulated voice modem: a thread that serves the master side of a pseudo-terminal, and, on a
// telephony line, a line application that carries its calls.
#include "platform/telephony/vt_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/umdmxfrm.h"
#include "platform/audio/wave.h"
#include "platform/serial/serial.h"
#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_thread.h"

namespace vtmodem {
namespace {

// DLE opens an escape pair in the voice streams: what follows it is an event or a command, and a
// data byte with this value is sent twice so that it isn't taken for one.
constexpr char kDLE = 0x10;
constexpr char kETX = 0x03;
constexpr char kCAN = 0x18;
constexpr DWORD kApi = 0x00020002;
constexpr DWORD kFrameBytes = 320;       // 20 ms of PCM 8 kHz 16-bit
constexpr DWORD kPlayQueueFrames = 10;   // 200 ms queued at the wave device before the modem reads on
constexpr DWORD kRecordBuffers = 8;

// Taken from the steady clock, so that a change of the system's time neither delays nor hurries a
// pending OK or the pace of the silent recording. The value is good for differences only, not as a
// date.
uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string Upper(std::string s) {
    // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
    // plain char above 0x7F can be.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void SetValue(HKEY key, const char* name, DWORD type, const void* data, DWORD size, bool onlyMissing) {
    // The query passes no buffers and just tests whether the value exists. With onlyMissing set, a
    // value that someone has changed in the registry survives the next registration of the
    // profile.
    if (onlyMissing && RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) return;
    RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
}
void SetText(HKEY key, const char* name, const std::string& text, bool onlyMissing = true) {
    // The size counts the terminating zero, as REG_SZ data should: "COM3" is stored as 5 bytes.
    SetValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1), onlyMissing);
}
// Opens the key, or creates it with its missing parents. The caller owns the handle and has to
// close it; the result is null when the registry refuses.
HKEY CreateKey(const std::string& path) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
}

// One simulated modem and the thread that serves it. Callers on other threads reach it through the
// atomics, through what m_m guards (path, transcript, played samples, manual ring) and through
// m_out under m_outLock. Everything else belongs to the serving thread, and Start may touch it
// only because that thread isn't running yet.
class Modem : public SimulatedModem, public std::enable_shared_from_this<Modem> {
public:
    Modem(std::string portName, DWORD lineId) : m_portName(std::move(portName)), m_lineId(lineId) {}
    // The thread must be joined before the members go: destroying a joinable std::thread ends the
    // process.
    ~Modem() override { Stop(); }

    // Makes the terminal, opens the modem's telephony line and starts serving; true when it runs (also
    // when it ran already). A modem that stopped starts afresh (its transcript goes on).
    bool Start() {
        // The exchange lets a single caller through to the setup; whoever finds the flag already
        // set gets true without doing anything.
        if (m_running.exchange(true)) return true;
        ResetServingState();
        // Non-blocking, so that a full or empty terminal can't hold up the serving loop, which
        // also has telephony and audio to look after.
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            if (m_master >= 0) ::close(m_master);
            m_master = -1;
            // Cleared again so that a later Start can make another attempt instead of reporting a
            // modem that runs.
            m_running = false;
            return false;
        }
        const std::string path = ptsname(m_master);
        {
            std::lock_guard<std::mutex> lock(m_m);
            m_path = path;
        }
        // The modem keeps a slave open itself, so that the master never sees the terminal hang up while
        // the engine closes and reopens its port.
        m_slaveKeep = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // Raw mode is needed because a fresh terminal echoes and edits lines: the modem would read
        // its own responses back as commands, and audio bytes such as CR or ETX would be changed
        // or swallowed.
        termios tio{};
        if (m_slaveKeep >= 0 && tcgetattr(m_slaveKeep, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(m_slaveKeep, TCSANOW, &tio);
        }
        // The value is named after the port and holds the terminal's path. It is overwritten at
        // each start, as a new terminal can get another path.
        HKEY key = CreateKey("HARDWARE\\DEVICEMAP\\SERIALCOMM");
        SetText(key, m_portName.c_str(), path, false);
        RegCloseKey(key);
        // The line is open before the port is: a call that comes right after the open rings the modem.
        if (m_lineId) InitTelephony();
        // Comes last: the thread sees everything set above without a lock, because starting a
        // thread orders those writes before its first step.
        m_thread = std::thread([this] { Serve(); });
        return true;
    }

    // Stops serving (its telephony call ends) and closes the terminal; nothing when it does not run.
    void Stop() {
        // Makes a second call harmless, such as the destructor's after an explicit Stop.
        if (!m_running.exchange(false)) return;
        m_stop = true;
        // The descriptors are closed after the join, since Serve polls, reads and writes m_master
        // until its loop ends. The loop looks at m_stop once a pass, and an idle pass waits at
        // most 5 ms in poll.
        if (m_thread.joinable()) m_thread.join();
        if (m_master >= 0) ::close(m_master);
        if (m_slaveKeep >= 0) ::close(m_slaveKeep);
        m_master = m_slaveKeep = -1;
    }

    bool IsRunning() const override { return m_running.load(); }

    std::string PortName() const override { return m_portName; }
    std::string DevicePath() const override {
        std::lock_guard<std::mutex> lock(m_m);
        return m_path;
    }
    DWORD LineId() const override { return m_lineId; }
    std::vector<std::string> Transcript() const override {
        std::lock_guard<std::mutex> lock(m_m);
        return m_transcript;
    }
    bool WaitForLine(const std::string& start, DWORD ms) const override {
        std::unique_lock<std::mutex> lock(m_m);
        // The whole transcript is searched, so a line noted before the call satisfies it at once.
        // The match is by prefix: "< CON" finds "< CONNECT". Note wakes the wait after each new
        // line, and the result is false when the time runs out.
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const auto& line : m_transcript)
                if (line.rfind(start, 0) == 0) return true;
            return false;
        });
    }
    // A silent modem still reads and notes its command lines but neither executes nor answers
    // them. Respond, DleEvent and SendRecorded check the flag too, so a call or stream that is
    // already under way falls quiet as well.
    void SetSilent(bool silent) override { m_silent = silent; }
    // The bytes go out as they are at the serving thread's next FlushOut, without a transcript
    // line and even while the modem is silent.
    void SendRaw(const std::string& bytes) override {
        std::lock_guard<std::mutex> lock(m_outLock);
        m_out += bytes;
    }
    // There is room for one pending ring: a second call before the serving thread has taken the
    // first replaces its number and name.
    void Ring(const std::string& number, const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_m);
        m_manualRing = {number, name};
        m_manualRingPending = true;
    }
    // A copy of the samples decoded since the last +VTX. It holds what was decoded, not what was
    // heard: samples dropped by DLE CAN are in it, and it fills without a wave device too.
    std::vector<int16_t> PlayedAudio() const override {
        std::lock_guard<std::mutex> lock(m_m);
        return m_played;
    }

private:
    // Draining: after DLE ETX the modem plays out what it holds, then answers OK; of what the terminal
    // sends meanwhile only DLE CAN is listened to (what is queued goes, OK at once), the rest is noted
    // as a fault.
    enum class Mode { Command, Play, Draining, Record };

    void Note(const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(m_m);
            m_transcript.push_back(line);
        }
        // Notified after the lock is released, so that a woken WaitForLine doesn't run straight
        // into a mutex that is still held.
        m_changed.notify_all();
    }
    void Out(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_outLock);
        m_out += bytes;
    }
    void Respond(const std::string& text) {
        if (m_silent) return;
        Note("< " + text);
        // The verbose result format: "OK" leaves as CR LF O K CR LF, which is the shape that the
        // response table in RegisterProfile spells as <cr><lf>OK<cr><lf>.
        Out("\r\n" + text + "\r\n");
    }
    // An event inside a voice stream is two bytes, DLE and the code, because plain result text
    // would be taken for audio there.
    void DleEvent(char code) {
        if (m_silent) return;
        Note(std::string("< DLE ") + code);
        Out(std::string{kDLE, code});
    }

    // What the serving thread keeps, as a modem that was just switched on has it.
    void ResetServingState() {
        // Runs before the thread starts. The wave handles and headers aren't reset here, because
        // Serve releases them through EndPlay and EndRecord on its way out. The transcript, the
        // silent flag and a pending manual ring carry over into the new run; bytes queued for
        // output don't.
        m_stop = false;
        {
            std::lock_guard<std::mutex> lock(m_outLock);
            m_out.clear();
        }
        m_mode = Mode::Command;
        m_command.clear();
        m_echo = true;
        m_callerId = false;
        m_fclass = "0";
        // The same number that RegisterProfile writes as XformID, so that both sides agree on the
        // format before any +VSM command. Keep the two in step.
        m_xform = 4;
        m_connected = m_offering = m_dialing = m_answering = m_ringing = false;
        m_rings = 0;
        m_pendingOk = false;
        m_dleHeld = false;
        m_playBytes = m_recordBytes = 0;
        m_outQueued = 0;
        m_app = 0;
        m_line = 0;
        m_call = 0;
    }

    // ---- The serving loop
    void Serve() {
        std::vector<char> buffer(4096);
        while (!m_stop) {
            FlushOut();
            // While the play queue is full the modem stops reading. The terminal's buffer then
            // fills up and holds back the writer, which paces it to the speed of playback.
            const bool readNow = m_mode != Mode::Play || PlayRoom();
            // With no event asked for, poll serves as a plain 5 ms wait, and the loop still comes
            // round to free played buffers.
            pollfd p{m_master, static_cast<short>(readNow ? POLLIN : 0), 0};
            ::poll(&p, 1, 5);
            if (readNow && (p.revents & POLLIN)) {
                // Reads are kept small during playback so that one of them can't overshoot the
                // queue limit by much: 512 bytes of an 8-bit format become 1024 bytes of PCM, or
                // 64 ms.
                ssize_t k = ::read(m_master, buffer.data(), m_mode == Mode::Play ? 512 : buffer.size());
                if (k > 0) Input(buffer.data(), static_cast<size_t>(k));
            }
            // Line messages are fetched on this thread, so the call flags change between two steps
            // of the loop and need no lock.
            if (m_app) PollTelephony();
            if (m_mode == Mode::Record) PumpRecord();
            if (m_mode == Mode::Play) ReapPlayed(false);
            if (m_mode == Mode::Draining) Drain();
            ManualRing();
            // The delayed answer to +VTS, which Digits schedules so that the loop doesn't have to
            // sleep while the tones go out.
            if (m_pendingOk && NowMs() >= m_pendingOkAt) {
                m_pendingOk = false;
                Respond("OK");
            }
        }
        // The streams end without an OK, since nothing flushes the output any more. The telephony
        // handles are then released from the inside out: call, line, application.
        EndPlay(false);
        EndRecord(false);
        if (m_app) {
            if (m_call) lineDrop(m_call, nullptr, 0), lineDeallocateCall(m_call);
            if (m_line) lineClose(m_line);
            lineShutdown(m_app);
        }
    }

    void FlushOut() {
        std::lock_guard<std::mutex> lock(m_outLock);
        while (!m_out.empty()) {
            ssize_t k = ::write(m_master, m_out.data(), m_out.size());
            // A full terminal ends the loop here, and the unwritten rest stays in m_out for the
            // next pass. The lock is held across the write, which can't block because the master
            // was opened non-blocking.
            if (k <= 0) break;
            m_out.erase(0, static_cast<size_t>(k));
        }
    }

    void Input(const char* data, size_t n) {
        // The mode decides who parses the bytes. The parsers call Input again for the rest of a
        // buffer after they change the mode, so a read that spans a mode change is split at the
        // right byte.
        if (m_mode == Mode::Play) return PlayInput(data, n);
        if (m_mode == Mode::Draining) return DrainingInput(data, n);
        if (m_mode == Mode::Record) return RecordInput(data, n);
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (c == '\r' || c == '\n') {
                // A carriage return ends a command. Line feeds and empty lines are skipped, so
                // "AT" with CR LF runs once and not twice.
                if (c == '\r' && !m_command.empty()) {
                    // The echo is sent in one piece when the line is complete, and ahead of
                    // Command, so that it precedes the response.
                    if (m_echo && !m_silent) Out(m_command + "\r\n");
                    const std::string command = m_command;
                    m_command.clear();
                    Note("> " + command);
                    if (!m_silent) Command(command);
                    if (m_mode != Mode::Command) {  // a voice stream starts with the next byte
                        // Audio that follows "AT+VTX" and its CR in the same read goes to
                        // PlayInput here instead of being collected as command text.
                        if (i + 1 < n) Input(data + i + 1, n - i - 1);
                        return;
                    }
                }
                continue;
            }
            // Bounds the memory that a sender without line ends can take up. Characters beyond the
            // limit are dropped, and the command still runs with the first 1024.
            if (m_command.size() < 1024) m_command += c;
        }
    }

    // ---- Commands
    void Command(const std::string& raw) {
        // Matching is done on text in upper case without spaces, so "at+vcid = 1" equals
        // "AT+VCID=1". The raw line is kept for +VTS, whose digits are cut from it and filtered in
        // Digits.
        std::string c = Upper(raw);
        c.erase(std::remove(c.begin(), c.end(), ' '), c.end());
        if (c.rfind("AT", 0) != 0) return Respond("ERROR");
        std::string rest = c.substr(2);
        if (rest.rfind("+FCLASS=", 0) == 0) {
            m_fclass = rest.substr(8);
            return Respond("OK");
        }
        if (rest == "+VSM=?") {
            // The formats this modem offers: code, name, bits per sample, timing marks, rate, ...
            Respond("1,\"UNSIGNED PCM\",8,0,8000,0,0\r\n2,\"IMA ADPCM\",4,0,8000,0,0\r\n"
                    "3,\"SIGNED PCM\",16,0,8000,0,0\r\n4,\"G.711U\",8,0,8000,0,0\r\n5,\"G.711A\",8,0,8000,0,0");
            return Respond("OK");
        }
        if (rest.rfind("+VSM=", 0) == 0) {
            const DWORD vsm = static_cast<DWORD>(std::atoi(rest.c_str() + 5));
            const DWORD id = XformIdOfVsm(vsm);
            // The format chosen before stays in force after an unknown number.
            if (!id) return Respond("ERROR");
            m_xform = id;
            return Respond("OK");
        }
        if (rest == "+VTX") return StartPlay();
        if (rest == "+VRX") return StartRecord();
        if (rest.rfind("+VTS=", 0) == 0) return Digits(raw.substr(raw.find('=') + 1));
        if (rest.rfind("+VCID=", 0) == 0) {
            m_callerId = rest.substr(6) != "0";
            return Respond("OK");
        }
        // The letter after D is skipped when it selects tone or pulse dialling: "ATDT5551" and
        // "ATD5551" both dial 5551.
        if (!rest.empty() && rest[0] == 'D')
            return Dial(rest.substr(rest.size() > 1 && (rest[1] == 'T' || rest[1] == 'P') ? 2 : 1));
        if (rest == "A") return Answer();
        if (rest == "H" || rest == "H0") return Hangup();
        // Commands of other command sets (a '#' prefix) are not this modem's.
        if (!rest.empty() && rest[0] == '#') return Respond("ERROR");
        // The rest of the command set: every setting is accepted (E is kept for the echo).
        for (size_t i = 0; i + 1 < rest.size(); ++i)
            if (rest[i] == 'E' && (i == 0 || rest[i - 1] != '&') && (rest[i + 1] == '0' || rest[i + 1] == '1'))
                m_echo = rest[i + 1] == '1';
        // A reset turns the caller's data off, so +VCID=1 has to come after the AT&F of the
        // initialisation. The echo setting isn't touched by the reset itself.
        if (rest == "Z" || rest.rfind("&F", 0) == 0) m_callerId = false;
        Respond("OK");
    }

    void Dial(const std::string& number) {
        std::string digits;
        // Punctuation and dial modifiers are dropped: "1-555,#" becomes "1555#".
        for (char c : number)
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') digits += c;
        // Without a telephony application there is nobody to call, so the dial connects at once
        // and the voice commands can be used.
        if (!m_app) {
            m_connected = true;
            return Respond("OK");
        }
        if (m_call) return Respond("NO CARRIER");
        HCALL call = 0;
        LONG r = lineMakeCallA(m_line, &call, digits.c_str(), 0, nullptr);
        // lineMakeCallA works asynchronously: a positive value is the number of the accepted
        // request and says nothing yet about the far end.
        if (r <= 0 || !call) return Respond("NO DIALTONE");
        m_call = call;
        // No response is sent here. CallState answers the dial later, with OK on connection, BUSY,
        // or NO CARRIER when the call ends first.
        m_dialing = true;
    }

    void Answer() {
        if (!m_app) {
            // A modem without telephony can be answered only after a manual ring, which sets
            // m_ringing.
            if (!m_ringing) return Respond("NO CARRIER");
            m_ringing = false;
            m_connected = true;
            return Respond("OK");
        }
        if (!m_call || !m_offering) return Respond("NO CARRIER");
        if (lineAnswer(m_call, nullptr, 0) <= 0) return Respond("ERROR");
        // The OK follows from CallState once the call is connected. Setting the flag after
        // lineAnswer loses nothing, because the same thread reads the line messages and can't get
        // to them before this returns.
        m_answering = true;
    }

    void Hangup() {
        EndPlay(false);
        EndRecord(false);
        if (m_call) {
            lineDrop(m_call, nullptr, 0);
            lineDeallocateCall(m_call);
            // Clearing the handle lets PollTelephony adopt the next new call; as long as one is
            // held, others are passed over.
            m_call = 0;
        }
        m_connected = m_offering = m_dialing = m_answering = m_ringing = false;
        m_rings = 0;
        // OK is the answer even when there was no call to end.
        Respond("OK");
    }

    void Digits(const std::string& text) {
        std::string digits;
        // Keeps digits, star, pound and the letters A to D, the keys that DTMF knows, and drops
        // separators. Text without any such key is an error.
        for (char c : text)
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#' || (c >= 'A' && c <= 'D') ||
                (c >= 'a' && c <= 'd'))
                digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (digits.empty()) return Respond("ERROR");
        if (m_call && m_connected) {
            lineGenerateDigitsA(m_call, LINEDIGITMODE_DTMF, digits.c_str(), 80);
            m_pendingOk = true;  // after the digits have gone out: 80 ms on, 80 ms off each
            // Three digits, for instance, put the OK 3 * 160 = 480 ms from now.
            m_pendingOkAt = NowMs() + 160 * digits.size();
            return;
        }
        Respond(m_connected ? "OK" : "ERROR");
    }

    // ---- Voice: play (+VTX)
    void StartPlay() {
        if (!m_connected) return Respond("ERROR");
        XFORM_INFO rec{}, play{};
        GetXformInfo(m_xform, &rec, &play);
        // The directions look swapped because they are named from the other side: here the rec
        // transform turns the terminal's coded bytes into PCM, and StartRecord takes play to turn
        // PCM into coded bytes.
        m_decode = rec;
        // Each stream starts from a zeroed state, so nothing that a codec keeps between buffers
        // leaks in from the previous one.
        m_decodeState.assign(kXformStateSize, 0);
        m_decode.Init(m_decodeState.data(), 0);
        {
            std::lock_guard<std::mutex> lock(m_m);
            m_played.clear();
        }
        m_playBytes = 0;
        m_dleHeld = false;
        // A device that doesn't open isn't an error: m_waveOut stays null, and the stream is still
        // decoded and collected, just not played.
        OpenWave(false);
        m_mode = Mode::Play;
        Respond("CONNECT");
    }

    void PlayInput(const char* data, size_t n) {
        std::vector<BYTE> raw;
        raw.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            // The held DLE outlives the call, so a pair split over two reads is still recognised.
            // Traced in hex: 41 10 10 42 10 03 gives the data 41 10 42, a count of 3 bytes, and
            // then the end of the stream.
            if (m_dleHeld) {
                m_dleHeld = false;
                if (c == kDLE) {
                    raw.push_back(kDLE);
                } else if (c == kETX) {
                    // What came before the end mark is decoded first, so that the noted byte count
                    // covers the whole stream.
                    DecodeAndPlay(raw);
                    raw.clear();
                    Note("> [audio " + std::to_string(m_playBytes) + " bytes]");
                    Note("> DLE ETX");
                    m_mode = Mode::Draining;
                    if (i + 1 < n) Input(data + i + 1, n - i - 1);
                    return;
                } else if (c == kCAN) {
                    // Clears the transmit buffer: what is queued at the wave device is not played.
                    DecodeAndPlay(raw);
                    // The bytes ahead of the cancel have been decoded all the same, which keeps
                    // the codec's state, the byte count and PlayedAudio complete.
                    raw.clear();
                    Note("> DLE CAN");
                    if (m_waveOut) {
                        // The reset hands every queued buffer back, and that is what allows
                        // ReapPlayed(true) to free them without checking their flags. The mode
                        // stays Play, so audio after the cancel is queued anew.
                        waveOutReset(m_waveOut);
                        ReapPlayed(true);
                    }
                }
                // Any other code after DLE is dropped together with the DLE.
                continue;
            }
            if (c == kDLE) {
                m_dleHeld = true;
                continue;
            }
            raw.push_back(static_cast<BYTE>(c));
        }
        DecodeAndPlay(raw);
    }

    void DecodeAndPlay(const std::vector<BYTE>& raw) {
        if (raw.empty()) return;
        // Counts the coded bytes as they came, after the doubled DLEs are undone, and not the PCM
        // made from them.
        m_playBytes += raw.size();
        DWORD a = 0, b = 0;
        m_decode.GetBufferSizes(m_decodeState.data(), static_cast<DWORD>(raw.size()), &a, &b);
        std::vector<BYTE> pcm(a + 4);
        const DWORD produced = m_decode.TransformA(m_decodeState.data(), raw.data(), static_cast<DWORD>(raw.size()),
                                                   pcm.data(), 0);
        pcm.resize(produced);
        {
            std::lock_guard<std::mutex> lock(m_m);
            // Samples are put together low byte first: 34 12 in hex becomes 0x1234. An odd last
            // byte would be left out.
            for (DWORD i = 0; i + 1 < produced; i += 2)
                m_played.push_back(static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8)));
        }
        if (m_waveOut && produced) {
            // The device reads header and data after this method has returned, so both live on the
            // heap. Once written they belong to m_outHeaders until ReapPlayed frees them; if the
            // device refuses the buffer, they are freed right here.
            auto* header = new WAVEHDR{};
            header->lpData = reinterpret_cast<LPSTR>(new BYTE[produced]);
            std::memcpy(header->lpData, pcm.data(), produced);
            header->dwBufferLength = produced;
            waveOutPrepareHeader(m_waveOut, header, sizeof(WAVEHDR));
            if (waveOutWrite(m_waveOut, header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR) {
                m_outHeaders.push_back(header);
                m_outQueued += produced;
            } else {
                waveOutUnprepareHeader(m_waveOut, header, sizeof(WAVEHDR));
                delete[] reinterpret_cast<BYTE*>(header->lpData);
                delete header;
            }
        }
    }

    bool PlayRoom() {
        ReapPlayed(false);
        // The limit is 320 * 10 = 3200 bytes of PCM. Without a wave device there is always room,
        // and the stream is taken as fast as it arrives.
        return !m_waveOut || m_outQueued < kFrameBytes * kPlayQueueFrames;
    }

    void ReapPlayed(bool all) {
        // Buffers finish in the order they were queued, so looking at the front is enough. The
        // flag is set from the device's side, hence the atomic load. Pass all only after
        // waveOutReset, or memory still being played would be freed.
        while (!m_outHeaders.empty() &&
               (all || (std::atomic_ref<DWORD>(m_outHeaders.front()->dwFlags).load(std::memory_order_acquire) & WHDR_DONE))) {
            WAVEHDR* h = m_outHeaders.front();
            m_outHeaders.erase(m_outHeaders.begin());
            m_outQueued -= h->dwBufferLength;
            waveOutUnprepareHeader(m_waveOut, h, sizeof(WAVEHDR));
            delete[] reinterpret_cast<BYTE*>(h->lpData);
            delete h;
        }
    }

    void DrainingInput(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (!m_dleHeld && c == kDLE) {
                m_dleHeld = true;
                continue;
            }
            if (m_dleHeld && c == kCAN) {
                m_dleHeld = false;
                Note("> DLE CAN");
                if (m_waveOut) {
                    // This empties the queue, so the Drain that follows in the same pass of Serve
                    // finds nothing to wait for and sends the OK.
                    waveOutReset(m_waveOut);
                    ReapPlayed(true);
                }
                continue;
            }
            m_dleHeld = false;
            // The count runs from the first unexpected byte to the end of this read, and all of
            // that is discarded.
            Note("> [fault: " + std::to_string(n - i) + " bytes after DLE ETX]");
            return;
        }
    }

    // After DLE ETX: once what is queued has played, OK.
    void Drain() {
        ReapPlayed(false);
        // Without a wave device nothing is pending, and the OK follows in the pass that saw DLE
        // ETX.
        if (m_waveOut && !m_outHeaders.empty()) return;
        EndPlay(true);
    }

    void EndPlay(bool ok) {
        // This check lets Hangup and the end of Serve call the method whatever the mode is.
        if (m_mode != Mode::Play && m_mode != Mode::Draining) return;
        m_mode = Mode::Command;
        if (m_waveOut) {
            // The order matters: waveOutClose fails while buffers are queued, and unpreparing the
            // headers in ReapPlayed still needs the open handle.
            waveOutReset(m_waveOut);
            ReapPlayed(true);
            waveOutClose(m_waveOut);
            m_waveOut = nullptr;
        }
        if (ok) Respond("OK");
    }

    // ---- Voice: record (+VRX)
    void StartRecord() {
        if (!m_connected) return Respond("ERROR");
        XFORM_INFO rec{}, play{};
        GetXformInfo(m_xform, &rec, &play);
        m_encode = play;
        m_encodeState.assign(kXformStateSize, 0);
        m_encode.Init(m_encodeState.data(), 0);
        m_recordBytes = 0;
        m_dleHeld = false;
        OpenWave(true);
        m_mode = Mode::Record;
        Respond("CONNECT");
    }

    void PumpRecord() {
        if (!m_waveIn) {
            // Without a line: silence in real time.
            const uint64_t now = NowMs();
            // Checked against the last frame sent, so a late pass sends one frame and doesn't
            // catch up on the missed ones. A frame is 160 samples of 2 bytes, which at 8000
            // samples a second makes 20 ms.
            if (now - m_lastSilence < 20) return;
            m_lastSilence = now;
            std::vector<BYTE> pcm(kFrameBytes, 0);
            SendRecorded(pcm.data(), kFrameBytes);
            return;
        }
        for (auto& h : m_inHeaders) {
            // The wave device publishes WHDR_DONE (with the recorded bytes) from its own thread.
            if (!(std::atomic_ref<DWORD>(h->dwFlags).load(std::memory_order_acquire) & WHDR_DONE)) continue;
            SendRecorded(reinterpret_cast<BYTE*>(h->lpData), h->dwBytesRecorded);
            // The flag has to go before the buffer is handed back, or the next pass would take it
            // for finished and send the same audio again.
            h->dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
            h->dwBytesRecorded = 0;
            waveInAddBuffer(m_waveIn, h, sizeof(WAVEHDR));
        }
    }

    void SendRecorded(const BYTE* pcm, DWORD n) {
        if (n == 0 || m_silent) return;
        DWORD a = 0, b = 0;
        m_encode.GetBufferSizes(m_encodeState.data(), n, &a, &b);
        std::vector<BYTE> coded(a + 4);
        const DWORD produced = m_encode.TransformA(m_encodeState.data(), pcm, n, coded.data(), 0);
        std::string out;
        for (DWORD i = 0; i < produced; ++i) {
            // A data byte equal to DLE is sent twice, so the terminal can tell it from an event.
            // The extra byte isn't counted in m_recordBytes.
            if (coded[i] == static_cast<BYTE>(kDLE)) out += kDLE;
            out += static_cast<char>(coded[i]);
        }
        m_recordBytes += produced;
        Out(out);
    }

    // During +VRX only DLE ! ends the recording; every other byte is ignored.
    void RecordInput(const char* data, size_t n) {
        size_t ignored = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            // As in PlayInput, the held DLE carries over to the next read.
            if (m_dleHeld) {
                m_dleHeld = false;
                if (c == '!') {
                    if (ignored) Note("> [ignored " + std::to_string(ignored) + " bytes]");
                    Note("> DLE !");
                    EndRecord(true);
                    // EndRecord has put the modem back into command mode, so a command sent right
                    // behind DLE ! is parsed as one.
                    if (i + 1 < n) Input(data + i + 1, n - i - 1);
                    return;
                }
                // Two bytes: the DLE and the one after it. A command typed during a recording ends
                // up in this count and isn't executed.
                ignored += 2;
                continue;
            }
            if (c == kDLE) {
                m_dleHeld = true;
                continue;
            }
            ++ignored;
        }
        if (ignored) Note("> [ignored " + std::to_string(ignored) + " bytes]");
    }

    void EndRecord(bool ok) {
        if (m_mode != Mode::Record) return;
        m_mode = Mode::Command;
        if (m_waveIn) {
            // The reset makes the device give up all buffers, which must happen before they are
            // unprepared and deleted. Audio that PumpRecord hasn't fetched by now is lost.
            waveInReset(m_waveIn);
            for (auto& h : m_inHeaders) waveInUnprepareHeader(m_waveIn, h, sizeof(WAVEHDR));
            waveInClose(m_waveIn);
            m_waveIn = nullptr;
        }
        for (auto& h : m_inHeaders) {
            delete[] reinterpret_cast<BYTE*>(h->lpData);
            delete h;
        }
        m_inHeaders.clear();
        // Noted even when the recording is cut short by a hangup or by Stop; the end mark and the
        // OK are for a recording that the terminal ended.
        Note("< [audio " + std::to_string(m_recordBytes) + " bytes]");
        if (ok) {
            Note("< DLE ETX");
            Out(std::string{kDLE, kETX});
            Respond("OK");
        }
    }

    void OpenWave(bool input) {
        // When this returns early, or a device fails to open, the handles stay null: PlayInput
        // then only collects samples, and PumpRecord sends silence.
        if (!m_lineId) return;
        DWORD waveIn = 0, waveOut = 0;
        if (!vtapi::WaveDevicesOfLine(m_lineId, &waveIn, &waveOut)) return;
        // The fields agree with each other: 8000 samples * 2 bytes = 16000 bytes a second, with a
        // block of 2 bytes.
        WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
        if (!input) {
            if (waveOutOpen(&m_waveOut, waveOut, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) m_waveOut = nullptr;
            return;
        }
        if (waveInOpen(&m_waveIn, waveIn, &f, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
            m_waveIn = nullptr;
            return;
        }
        // Eight frames of 20 ms give the serving loop 160 ms to come round before the device runs
        // out of buffers. They are queued before waveInStart, so the first audio already has a
        // place to go.
        for (DWORD i = 0; i < kRecordBuffers; ++i) {
            auto* h = new WAVEHDR{};
            h->lpData = reinterpret_cast<LPSTR>(new BYTE[kFrameBytes]);
            h->dwBufferLength = kFrameBytes;
            waveInPrepareHeader(m_waveIn, h, sizeof(WAVEHDR));
            waveInAddBuffer(m_waveIn, h, sizeof(WAVEHDR));
            m_inHeaders.push_back(h);
        }
        waveInStart(m_waveIn);
    }

    // ---- Rings
    void RingOnce(const std::string& number, const std::string& name) {
        ++m_rings;
        // During a voice stream the text is left out, as it would end up in the audio.
        if (m_mode == Mode::Command) Respond("RING");
        // The caller's data goes out once per call, with the first ring. The count returns to zero
        // with a new call, a lost one or a hangup; manual rings therefore go on counting until ATH
        // or a restart.
        if (m_rings == 1 && m_callerId) {
            const std::time_t t = std::time(nullptr);
            std::tm tm{};
            localtime_r(&t, &tm);
            char date[16], time[16];
            // tm_mon counts from zero, hence the + 1: 5 March gives "0305", and 9:07 gives "0907"
            // below.
            std::snprintf(date, sizeof date, "%02d%02d", tm.tm_mon + 1, tm.tm_mday);
            std::snprintf(time, sizeof time, "%02d%02d", tm.tm_hour, tm.tm_min);
            // One burst, as the modem sends it between the first and the second ring.
            std::string burst = std::string("\r\nDATE = ") + date + "\r\nTIME = " + time + "\r\nNMBR = " + number + "\r\n";
            if (!name.empty()) burst += "NAME = " + name + "\r\n";
            Note(std::string("< DATE = ") + date);
            Note(std::string("< TIME = ") + time);
            Note("< NMBR = " + number);
            if (!name.empty()) Note("< NAME = " + name);
            if (!m_silent) Out(burst + "\r\n");
        }
    }

    void ManualRing() {
        // The ring is copied out and the lock released before RingOnce, whose Note takes m_m
        // again: std::mutex isn't recursive, so holding it there would deadlock.
        std::pair<std::string, std::string> ring;
        {
            std::lock_guard<std::mutex> lock(m_m);
            if (!m_manualRingPending) return;
            m_manualRingPending = false;
            ring = m_manualRing;
        }
        // With a telephony application the rings come from the line, and a manual one is taken and
        // dropped.
        if (m_app) return;
        m_ringing = true;
        RingOnce(ring.first, ring.second);
    }

    // ---- Telephony
    void InitTelephony() {
        LINEINITIALIZEEXPARAMS p{};
        p.dwTotalSize = sizeof p;
        // With the event option there is no callback: messages wait in a queue until PollTelephony
        // fetches them with lineGetMessage.
        p.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
        DWORD devs = 0;
        DWORD version = kApi;
        if (lineInitializeExA(&m_app, nullptr, nullptr, "Vesmor simulated modem", &devs, &version, &p) != 0) {
            // A zero handle puts the modem on its path without telephony, where a dial connects at
            // once and Ring works.
            m_app = 0;
            return;
        }
        // Device numbers are just positions, so the line is looked up by its permanent ID, and the
        // search stops at the first one that opens.
        for (DWORD d = 0; d < devs && !m_line; ++d) {
            std::vector<BYTE> buf(4096);
            auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
            caps->dwTotalSize = static_cast<DWORD>(buf.size());
            if (lineGetDevCapsA(m_app, d, kApi, 0, caps) != 0 || caps->dwPermanentLineID != m_lineId) continue;
            // Owner privilege for the voice media modes is what has incoming calls offered to this
            // application and allows it to answer them.
            if (lineOpenA(m_app, d, &m_line, kApi, 0, 0, LINECALLPRIVILEGE_OWNER,
                          LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE, nullptr) != 0)
                m_line = 0;
        }
        // Ring messages are sent only to applications that ask for them; without this call there
        // would be no RING.
        if (m_line) lineSetStatusMessages(m_line, LINEDEVSTATE_RINGING, 0);
    }

    void CallerOf(HCALL call, std::string& number, std::string& name) {
        std::vector<BYTE> buf(4096);
        auto* info = reinterpret_cast<LINECALLINFO*>(buf.data());
        info->dwTotalSize = static_cast<DWORD>(buf.size());
        // On failure both strings keep what the caller put in, which PollTelephony leaves empty.
        if (lineGetCallInfoA(call, info) != 0) return;
        // Offsets count from the start of the structure. A field that is absent or reaches beyond
        // the buffer gives an empty text, and trailing zeros are cut off.
        auto text = [&](DWORD size, DWORD offset) {
            if (!size || offset + size > buf.size()) return std::string();
            std::string s(reinterpret_cast<char*>(buf.data() + offset), size);
            while (!s.empty() && s.back() == 0) s.pop_back();
            return s;
        };
        number = text(info->dwCallerIDSize, info->dwCallerIDOffset);
        name = text(info->dwCallerIDNameSize, info->dwCallerIDNameOffset);
    }

    void PollTelephony() {
        LINEMESSAGE m{};
        // A timeout of zero makes this return as soon as the queue is empty, so each pass handles
        // all waiting messages without stalling the streams.
        while (lineGetMessage(m_app, &m, 0) == 0) {
            switch (m.dwMessageID) {
                case LINE_APPNEWCALL:
                    // The modem carries one call. A further call isn't taken up, and CallState
                    // releases its handle when it goes idle.
                    if (!m_call) {
                        m_call = static_cast<HCALL>(m.dwParam2);
                        m_rings = 0;
                    }
                    break;
                case LINE_CALLSTATE:
                    CallState(static_cast<HCALL>(m.hDevice), static_cast<DWORD>(m.dwParam1));
                    break;
                case LINE_LINEDEVSTATE:
                    if ((m.dwParam1 & LINEDEVSTATE_RINGING) && m_call && m_offering && !m_connected) {
                        std::string number, name;
                        CallerOf(m_call, number, name);
                        RingOnce(number, name);
                    }
                    break;
                case LINE_MONITORDIGITS:
                    if (m.hDevice == m_call && m_connected) {
                        const char digit = static_cast<char>(m.dwParam1 & 0xFF);
                        // Messages for the end of a tone are skipped, so that one key press is
                        // reported once.
                        if (!(m.dwParam2 & LINEDIGITMODE_DTMFEND)) {
                            Note(std::string("< DLE /") + digit + "~");
                            // The whole report goes out as three pairs in one piece; for the digit
                            // 5 that is 10 2F 10 35 10 7E in hex.
                            if (!m_silent) Out(std::string{kDLE, '/', kDLE, digit, kDLE, '~'});
                        }
                    }
                    break;
                default:
                    break;
            }
        }
    }

    void CallState(HCALL call, DWORD state) {
        if (call != m_call) {
            if (state == LINECALLSTATE_IDLE) lineDeallocateCall(call);
            return;
        }
        switch (state) {
            case LINECALLSTATE_OFFERING:
                m_offering = true;
                break;
            case LINECALLSTATE_CONNECTED:
                m_offering = false;
                m_connected = true;
                // Digits are reported only for calls where this was requested, so it is done anew
                // for every connection.
                lineMonitorDigits(call, LINEDIGITMODE_DTMF);
                // This is the answer still owed to ATD or ATA. The flags are cleared right after
                // it, so that a later change of state isn't taken for the outcome of that command.
                if (m_dialing || m_answering) Respond("OK");
                m_dialing = m_answering = false;
                break;
            case LINECALLSTATE_BUSY:
                // The call is kept here: until it goes idle or ATH drops it, another dial gets NO
                // CARRIER.
                if (m_dialing) Respond("BUSY");
                m_dialing = false;
                break;
            case LINECALLSTATE_DISCONNECTED:
                if (m_dialing || m_answering) {
                    Respond("NO CARRIER");
                } else if (m_connected) {
                    // The far end hung up: the modem hears busy tone.
                    if (m_mode == Mode::Command) Respond("BUSY");
                    else DleEvent('b');
                }
                m_dialing = m_answering = false;
                // The mode is left alone: a stream that is running goes on until the terminal ends
                // it with DLE ETX or DLE !, and new +VTX or +VRX commands are refused from now on.
                m_connected = false;
                if (m_offering) {  // an offered call abandoned before the answer
                    m_offering = false;
                    m_rings = 0;
                }
                break;
            case LINECALLSTATE_IDLE:
                lineDeallocateCall(call);
                // With the handle cleared, the next LINE_APPNEWCALL can be adopted.
                m_call = 0;
                m_offering = m_connected = false;
                m_rings = 0;
                break;
            default:
                break;
        }
    }

    std::string m_portName;
    // Zero stands for a modem without a telephony line: Start then skips InitTelephony, and
    // OpenWave opens nothing.
    DWORD m_lineId = 0;
    std::string m_path;
    int m_master = -1;
    int m_slaveKeep = -1;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    // Guards the path, the transcript, the played samples and the manual ring. It is not held
    // together with m_outLock anywhere; keep it so, and no lock order is needed.
    mutable std::mutex m_m;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_transcript;
    std::vector<int16_t> m_played;
    std::pair<std::string, std::string> m_manualRing;
    bool m_manualRingPending = false;
    std::mutex m_outLock;
    std::string m_out;
    // Modem state (the serving thread's own).
    Mode m_mode = Mode::Command;
    std::string m_command;
    bool m_echo = true;
    bool m_callerId = false;
    std::string m_fclass = "0";
    DWORD m_xform = 4;
    bool m_connected = false, m_offering = false, m_dialing = false, m_answering = false, m_ringing = false;
    int m_rings = 0;
    bool m_pendingOk = false;
    // Has a meaning only while m_pendingOk is set.
    uint64_t m_pendingOkAt = 0;
    XFORM_INFO m_decode{}, m_encode{};
    std::vector<BYTE> m_decodeState, m_encodeState;
    // Shared by the parsers of play, draining and record, which is possible because one mode is
    // active at a time; StartPlay and StartRecord clear it.
    bool m_dleHeld = false;
    size_t m_playBytes = 0, m_recordBytes = 0;
    uint64_t m_lastSilence = 0;
    HWAVEOUT m_waveOut = nullptr;
    HWAVEIN m_waveIn = nullptr;
    std::vector<WAVEHDR*> m_outHeaders;
    // The PCM bytes in m_outHeaders, raised by DecodeAndPlay and lowered by ReapPlayed; PlayRoom
    // compares it with the limit.
    DWORD m_outQueued = 0;
    std::vector<WAVEHDR*> m_inHeaders;
    HLINEAPP m_app = 0;
    HLINE m_line = 0;
    HCALL m_call = 0;
};

// The modems of the service's lines. Never destroyed: a modem still serving at exit is not joined while
// the process ends.
struct ModemLines {
    std::mutex lock;
    std::map<DWORD, std::shared_ptr<Modem>> byLine;
};
ModemLines& Lines() {
    static ModemLines* lines = new ModemLines();
    return *lines;
}

}  // namespace

// Makes a modem without a telephony line and starts it at once, unlike AttachModem, which leaves
// the start to the port. It isn't entered in Lines(), so it stops when the caller lets go of the
// last pointer. Null means that no terminal could be made.
std::shared_ptr<SimulatedModem> StartSimulatedModem(const std::string& portName) {
    auto modem = std::make_shared<Modem>(portName, 0);
    if (!modem->Start()) return nullptr;
    return modem;
}

std::string ModemProfileKey(const std::string& portName) {
    return "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\Vesmor" + portName;
}

namespace {
// Port names are compared without regard to case: "com3" and "COM3" are the same port.
bool SamePort(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

void RegisterProfile(const std::string& key, const std::string& portName) {
    const std::string responses = "Vesmor Simulated Voice Modem";
    HKEY k = CreateKey(key);
    // A profile that attaches the line to another port describes a real modem: nothing of the
    // simulated modem's own profile belongs there.
    char attached[260] = {};
    DWORD size = sizeof attached;
    DWORD type = 0;
    // A new key has no AttachedTo value, so the query fails and the profile is filled in below.
    if (RegQueryValueExA(k, "AttachedTo", nullptr, &type, reinterpret_cast<BYTE*>(attached), &size) == ERROR_SUCCESS &&
        type == REG_SZ && !SamePort(attached, portName)) {
        RegCloseKey(k);
        return;
    }
    SetText(k, "AttachedTo", portName);
    SetText(k, "ResponsesKeyName", responses);
    SetText(k, "Manufacturer", "Vesmor");
    SetText(k, "Model", "Simulated Voice Modem");
    // Capabilities and preferences of the settings string.
    const DWORD properties[8] = {0, 255, 255, 0x7, 0xF, 0x1F3, 115200, 33600};
    const DWORD defaults[5] = {60, 0, 1, 1, 0x13};
    // Both arrays are stored as raw bytes, 8 * 4 = 32 and 5 * 4 = 20 of them, and only when the
    // values are missing.
    SetValue(k, "Properties", REG_BINARY, properties, sizeof properties, true);
    SetValue(k, "Default", REG_BINARY, defaults, sizeof defaults, true);
    RegCloseKey(k);
    struct Sub {
        const char* name;
        std::vector<std::pair<const char*, const char*>> values;
    };
    // The command texts have to be ones that Modem::Command accepts. "ATE0V1Q0", for example,
    // reaches its catch-all for settings, where E0 turns the echo off and the rest is answered
    // with OK.
    const Sub subs[] = {
        {"Settings",
         {{"CallSetupFailTimer", "S7=<#>"},
          {"SpeakerVolume_Low", "L0"},
          {"SpeakerVolume_Med", "L2"},
          {"SpeakerVolume_High", "L3"},
          {"SpeakerMode_Off", "M0"},
          {"SpeakerMode_Dial", "M1"},
          {"SpeakerMode_On", "M2"},
          {"SpeakerMode_Setup", "M3"},
          {"ErrorControl_On", "\\N3"},
          {"ErrorControl_Off", "\\N0"},
          {"Compression_On", "%C1"},
          {"Compression_Off", "%C0"},
          {"FlowControl_Hard", "&K3"},
          {"FlowControl_Soft", "&K4"},
          {"FlowControl_Off", "&K0"},
          {"Modulation_CCITT", "B0"},
          {"Modulation_Bell", "B1"},
          {"Blind_On", "X3"},
          {"Blind_Off", "X4"}}},
        {"Init", {{"1", "AT&F<cr>"}, {"2", "ATE0V1Q0<cr>"}}},
        {"EnableCallerID", {{"1", "at+vcid=1<cr>"}}},
        {"GenerateDigit", {{"1", "at+vts=<Digit><cr>"}}},
        {"VoiceAnswer", {{"1", "at+fclass=8<cr>"}, {"2", "ata<cr>"}}},
        {"Hangup", {{"1", "ath<cr>"}}},
    };
    for (const auto& sub : subs) {
        HKEY s = CreateKey(key + "\\" + sub.name);
        for (const auto& [name, text] : sub.values) SetText(s, name, text);
        RegCloseKey(s);
    }
    HKEY wave = CreateKey(key + "\\WaveDriver");
    // Has to match the initial m_xform of Modem.
    const DWORD xform = 4;
    SetValue(wave, "XformID", REG_BINARY, &xform, sizeof xform, true);
    RegCloseKey(wave);
    // This table is keyed by the name of the responses and not by the port, so the profiles of all
    // simulated modems share it.
    HKEY table = CreateKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Unimodem\\DeviceSpecific\\" + responses +
                           "\\Responses");
    const std::pair<const char*, BYTE> rows[] = {
        {"<cr><lf>OK<cr><lf>", 0},        {"<cr><lf>CONNECT<cr><lf>", 2}, {"<cr><lf>ERROR<cr><lf>", 3},
        {"<cr><lf>NO CARRIER<cr><lf>", 4}, {"<cr><lf>NO DIALTONE<cr><lf>", 5}, {"<cr><lf>BUSY<cr><lf>", 6},
        {"<cr><lf>NO ANSWER<cr><lf>", 7},  {"<cr><lf>RING<cr><lf>", 8},    {"DATE", 0x93},
        {"TIME", 0x94},                    {"NMBR", 0x95},                 {"NAME", 0x96},
        {"MESG", 0x97},
    };
    for (const auto& [name, type] : rows) {
        // The type of the response comes first, followed by a zero byte: RING is stored as 08 00.
        const BYTE data[2] = {type, 0};
        SetValue(table, name, REG_BINARY, data, sizeof data, true);
    }
    RegCloseKey(table);
}
}  // namespace

vtapi::LineConfig ModemLineConfigOf(const ModemLineConfig& config) {
    const std::string key = ModemProfileKey(config.portName);
    vtapi::LineConfig line;
    line.name = config.name;
    line.number = config.number;
    line.commName = config.name;
    line.portName = config.portName;
    // The Unimodem layout: a non-zero flag, the offset of the key's text, the text, padding.
    std::vector<BYTE> devSpecific(8 + key.size() + 1, 0);
    // The text begins at offset 8, right behind these two words.
    const DWORD words[2] = {1, 8};
    std::memcpy(devSpecific.data(), words, sizeof words);
    std::memcpy(devSpecific.data() + 8, key.c_str(), key.size() + 1);
    // Brings short blocks up to 96 bytes. With a port name of four characters the key has 88, and
    // 8 + 88 + 1 = 97 already exceeds that.
    if (devSpecific.size() < 96) devSpecific.resize(96, 0);
    line.devSpecific = devSpecific;
    return line;
}

ModemLineConfig DefaultModemLine() {
    ModemLineConfig config;
    config.portName = kDefaultModemPort;
    return config;
}

// Registers the profile and ties a new modem to the line and its port. The modem isn't started
// here: that is left to the first of the two callbacks given to the port.
void AttachModem(DWORD lineId, const std::string& portName) {
    RegisterProfile(ModemProfileKey(portName), portName);
    auto modem = std::make_shared<Modem>(portName, lineId);
    std::shared_ptr<Modem> old;
    {
        std::lock_guard<std::mutex> lock(Lines().lock);
        // The former modem of the line, if there is one, is moved out and stopped after the lock
        // is released, because Stop waits for the serving thread.
        old = std::move(Lines().byLine[lineId]);
        Lines().byLine[lineId] = modem;
    }
    // The callbacks hold the modem weakly, so Lines() and the pointers handed out decide how long
    // it lives. Once it is gone, the first callback reports failure and the second does nothing.
    std::weak_ptr<Modem> weak = modem;
    vesmor_serial::SetOnDemandPort(
        portName,
        [weak] {
            auto m = weak.lock();
            return m && m->Start();
        },
        [weak] {
            if (auto m = weak.lock()) m->Stop();
        });
    // Stopped after the port has been given its new callbacks, so that nothing leads to the old
    // modem any more.
    if (old) old->Stop();
}

DWORD AddSimulatedModemLine(const ModemLineConfig& config) {
    // A port serves one modem line: a second line on it would take the port over from the first (and
    // its removal would leave the first without one).
    {
        // The scope ends before AttachModem, which takes the same non-recursive lock.
        std::lock_guard<std::mutex> lock(Lines().lock);
        for (const auto& [line, modem] : Lines().byLine)
            if (modem && modem->PortName() == config.portName) return 0;
    }
    const DWORD id = vtapi::AddLine(ModemLineConfigOf(config));
    // Zero is the failure value throughout: for a port already in use as well as for a line that
    // couldn't be added.
    if (!id) return 0;
    AttachModem(id, config.portName);
    return id;
}

// The shared pointer keeps the modem object alive even if the line is removed meanwhile; it has
// then been stopped. An unknown line gives null.
std::shared_ptr<SimulatedModem> ModemOfLine(DWORD lineId) {
    std::lock_guard<std::mutex> lock(Lines().lock);
    auto it = Lines().byLine.find(lineId);
    return it == Lines().byLine.end() ? nullptr : it->second;
}

bool RemoveSimulatedModemLine(DWORD lineId) {
    std::shared_ptr<Modem> modem;
    {
        std::lock_guard<std::mutex> lock(Lines().lock);
        auto it = Lines().byLine.find(lineId);
        if (it == Lines().byLine.end()) return false;
        modem = it->second;
        // Taken out of the map under the lock but stopped outside it, so that other lines aren't
        // held up while the serving thread is joined.
        Lines().byLine.erase(it);
    }
    // The order matters: the callbacks go first so that the port can't start the modem again, then
    // Stop ends its call and closes its line handle, and the line itself is removed last.
    vesmor_serial::SetOnDemandPort(modem->PortName(), nullptr, nullptr);
    modem->Stop();
    return vtapi::RemoveLine(lineId);
}

}  // namespace vtmodem
