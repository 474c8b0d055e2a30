// A voice modem for the tests, written from V.253 and apart from the virtual service's own simulated
// modem: it serves the master side of a pseudo-terminal, registered as a serial port under
// HARDWARE\DEVICEMAP\SERIALCOMM, with a command state and timing of its own.
//
//   command state  "AT..." lines, echo (E1 until E0), verbose result codes after a reply delay;
//                  voice commands need +FCLASS=8; '#' commands and unknown '+' commands answer ERROR;
//                  a command the test refuses (Refuse) answers ERROR for its whole line
//   +VSM=?         lists this modem's formats; +VSM=<code>[,8000...] selects one (others: ERROR)
//   +VTX           CONNECT, then the transmit buffer (Timing::bufferBytes) is filled from the terminal
//                  and played at 8000 samples a second. DLE DLE is a data byte, DLE CAN clears the
//                  buffer, DLE ETX ends the stream: the buffer plays out, then OK. Bytes that come after
//                  DLE ETX and before that OK are a fault, but for DLE CAN (the buffer goes, OK at once).
//   +VRX           CONNECT, then the record source as DLE-shielded audio in real time, in blocks of an
//                  odd byte count; only DLE ! ends it (DLE ETX, then OK); any other byte is a fault
//   +VTS=1,2,3     the digits (OK when sent); A (answer a ringing line: the answer reply); D (dial:
//                  the dial result after its delay); H (on-hook, OK)
//   the line       Ring: RING lines at the cadence, the caller-ID block after the first one, its lines
//                  a gap apart; SendRaw: anything the far end's events would give (DLE s, NO CARRIER);
//                  CarrierLost: NO CARRIER, with every byte read after it counted
//
// Formats (code, name, bits): 1 "UNSIGNED PCM" 8, 4 "ULAW" 8, 130 "LINEAR" 16 (signed, little-endian).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32_registry.h"

namespace v253 {

struct Timing {
    unsigned replyDelayMs = 10;     // before every result code
    unsigned bufferBytes = 4096;    // the +VTX buffer
    unsigned dialDelayMs = 50;      // from ATD to its result
    unsigned digitMs = 100;         // each +VTS digit
};

// The record source: a known, deterministic signal (a 440 Hz tone with a ramp), sample by sample.
inline int16_t SourceSample(size_t i) {
    const double tone = 6000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 8000.0);
    return static_cast<int16_t>(tone + static_cast<double>(i % 97) * 16.0);
}

class Modem {
public:
    explicit Modem(std::string portName, Timing timing = {}) : m_port(std::move(portName)), m_timing(timing) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        m_path = ptsname(m_master);
        // A slave kept open here, so that the master never sees a hang-up between the engine's opens.
        m_keep = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio{};
        if (m_keep >= 0 && tcgetattr(m_keep, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(m_keep, TCSANOW, &tio);
        }
        m_epoch = std::chrono::steady_clock::now();
        m_thread = std::thread([this] { Serve(); });
    }
    ~Modem() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_master >= 0) ::close(m_master);
        if (m_keep >= 0) ::close(m_keep);
    }
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    bool Running() const { return m_master >= 0 && m_keep >= 0; }
    const std::string& Port() const { return m_port; }
    const std::string& DevicePath() const { return m_path; }
    // The registry text that names the port's device (as a user's file does).
    std::string SerialCommText() const {
        return "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n\"" + m_port + "\"=\"" + m_path + "\"\n";
    }

    // ---- What the modem saw
    std::vector<std::string> Transcript() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_transcript;
    }
    std::vector<std::string> Faults() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_faults;
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_m);
        return std::find(m_transcript.begin(), m_transcript.end(), line) != m_transcript.end();
    }
    size_t Count(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_m);
        return static_cast<size_t>(std::count(m_transcript.begin(), m_transcript.end(), line));
    }
    bool OffHook() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_offHook;
    }
    bool InVoiceMode() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_mode != Mode::Command;
    }
    // The decoded PCM of each +VTX stream, in order.
    std::vector<std::vector<int16_t>> Played() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_played;
    }
    // The bytes waiting in the +VTX buffer.
    size_t BufferedBytes() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_buffer.size();
    }
    // The samples each +VRX stream sent, in order.
    std::vector<size_t> RecordedSent() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_recordSent;
    }
    // The milliseconds from each stream's end (DLE ETX, DLE CAN) to its OK.
    std::vector<unsigned> PlayEndToOk() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_endToOk;
    }

    // ---- What the test makes it do
    void Refuse(const std::string& command) {
        std::lock_guard<std::mutex> lock(m_m);
        m_refused.push_back(command);
    }
    // The reply to ATA: "OK", "ERROR", or "" (none at all).
    void SetAnswerReply(const std::string& reply) {
        std::lock_guard<std::mutex> lock(m_m);
        m_answerReply = reply;
    }
    // The result of ATD: "OK" (connected), "BUSY", "NO DIALTONE", "NO CARRIER".
    void SetDialResult(const std::string& result) {
        std::lock_guard<std::mutex> lock(m_m);
        m_dialResult = result;
    }
    // Rings at the cadence until answered or count rings have come; with caller ID enabled, the block's
    // lines ("NMBR = 5551234") follow the first ring, lineGapMs apart.
    void Ring(int count, unsigned cadenceMs, std::vector<std::string> callerId = {}, unsigned lineGapMs = 0) {
        std::lock_guard<std::mutex> lock(m_m);
        m_ringing = true;
        const uint64_t now = NowLocked();
        for (int r = 0; r < count; ++r) {
            At(now + static_cast<uint64_t>(r) * cadenceMs, [this] {
                if (!m_ringing || m_offHook) return;
                NoteLocked("< RING");
                Out("\r\nRING\r\n");
            });
        }
        if (!callerId.empty())
            for (size_t i = 0; i < callerId.size(); ++i)
                At(now + cadenceMs / 3 + i * lineGapMs, [this, line = callerId[i]] {
                    if (!m_ringing || m_offHook || !m_callerId) return;
                    NoteLocked("< " + line);
                    Out("\r\n" + line + "\r\n");
                });
        At(now + static_cast<uint64_t>(count) * cadenceMs, [this] {
            if (!m_offHook) m_ringing = false;  // abandoned
        });
    }
    // Bytes as the modem sends them (the far end's events), at once.
    void SendRaw(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_m);
        NoteLocked("< [raw " + std::to_string(bytes.size()) + " bytes]");
        Out(bytes);
    }
    // The far end hangs up: NO CARRIER, on-hook (a voice transfer ends first with DLE ETX). Every byte
    // the modem reads from then on is counted (BytesAfterCarrierLost). With hold the modem reads nothing
    // more until ResumeInput. That drops what the terminal's line buffer on the modem's side holds (at
    // most kLineBufferBytes: bytes that had reached the modem before it hung up, which no purge of the
    // port's output can take back) and counts from there: what arrives after is what the engine left
    // queued, in the port or in the terminal's output, once it knew.
    static constexpr size_t kLineBufferBytes = 4095;
    void CarrierLost(bool hold = false) {
        std::lock_guard<std::mutex> lock(m_m);
        if (m_mode == Mode::Record) Out(std::string{'\x10', '\x03'});
        m_mode = Mode::Command;
        m_buffer.clear();
        m_offHook = false;
        m_afterCarrierLost = 0;
        m_countAfterCarrierLost = true;
        m_holdInput = hold;
        NoteLocked("< NO CARRIER");
        Out("\r\nNO CARRIER\r\n");
    }
    void ResumeInput() {
        std::lock_guard<std::mutex> lock(m_m);
        char drop[kLineBufferBytes];
        size_t dropped = 0;
        while (dropped < kLineBufferBytes) {
            const ssize_t k = ::read(m_master, drop, kLineBufferBytes - dropped);
            if (k <= 0) break;
            dropped += static_cast<size_t>(k);
        }
        m_afterCarrierLost = 0;
        m_holdInput = false;
    }
    size_t BytesAfterCarrierLost() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_afterCarrierLost;
    }

    bool WaitFor(const std::function<bool()>& done, unsigned ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    enum class Mode { Command, Play, Draining, Record };
    struct Format {
        int code;
        const char* name;
        int bits;
    };
    static const std::vector<Format>& Formats() {
        static const std::vector<Format> formats = {{1, "UNSIGNED PCM", 8}, {4, "ULAW", 8}, {130, "LINEAR", 16}};
        return formats;
    }

    uint64_t NowLocked() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_epoch).count());
    }
    void At(uint64_t when, std::function<void()> what) { m_events.emplace(when, std::move(what)); }
    void NoteLocked(const std::string& line) { m_transcript.push_back(line); }
    void Fault(const std::string& text) {
        m_faults.push_back(text);
        m_transcript.push_back("! " + text);
    }
    void Out(const std::string& bytes) { m_out += bytes; }
    void Result(const std::string& text) {
        At(NowLocked() + m_timing.replyDelayMs, [this, text] {
            NoteLocked("< " + text);
            Out("\r\n" + text + "\r\n");
        });
    }
    int BytesPerSecond() const { return m_bits == 16 ? 16000 : 8000; }

    // ---- G.711 mu-law, as the recommendation defines it
    static int16_t MuLawDecode(uint8_t u) {
        u = static_cast<uint8_t>(~u);
        const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
        return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
    }
    static uint8_t MuLawEncode(int16_t pcm) {
        int s = pcm;
        const int sign = s < 0 ? 0x80 : 0;
        if (s < 0) s = -s;
        s = std::min(s + 0x84, 32767);
        int exponent = 7;
        for (int mask = 0x4000; exponent > 0 && !(s & mask); mask >>= 1) --exponent;
        const int mantissa = (s >> (exponent + 3)) & 0x0F;
        return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
    }

    void PlayByte(uint8_t b) {
        auto& stream = m_played.back();
        if (m_bits == 16) {
            if (m_lowHeld) {
                stream.push_back(static_cast<int16_t>(m_low | (b << 8)));
                m_lowHeld = false;
            } else {
                m_low = b;
                m_lowHeld = true;
            }
        } else if (m_format == 4) {
            stream.push_back(MuLawDecode(b));
        } else {
            stream.push_back(static_cast<int16_t>((b - 128) << 8));
        }
    }

    // ---- Serving
    void Serve() {
        std::vector<char> buf(8192);
        uint64_t lastPlay = 0;
        while (!m_stop) {
            bool wantRead;
            {
                std::lock_guard<std::mutex> lock(m_m);
                wantRead = !m_holdInput && (m_mode != Mode::Play || m_buffer.size() < m_timing.bufferBytes);
            }
            pollfd p{m_master, static_cast<short>(wantRead ? POLLIN : 0), 0};
            ::poll(&p, 1, 2);
            std::lock_guard<std::mutex> lock(m_m);
            const uint64_t now = NowLocked();
            // Playing: the buffer empties at the format's rate.
            if (m_mode == Mode::Play || m_mode == Mode::Draining) {
                size_t due = static_cast<size_t>((now - lastPlay) * static_cast<uint64_t>(BytesPerSecond()) / 1000);
                if (due > 0) {
                    lastPlay = now;
                    due = std::min(due, m_buffer.size());
                    for (size_t i = 0; i < due; ++i) PlayByte(m_buffer[i]);
                    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(due));
                }
                if (m_mode == Mode::Draining && m_buffer.empty()) {
                    m_mode = Mode::Command;
                    m_endToOk.push_back(static_cast<unsigned>(now - m_endAt));
                    NoteLocked("< OK");
                    Out("\r\nOK\r\n");
                }
            } else {
                lastPlay = now;
            }
            if (wantRead && (p.revents & POLLIN)) {
                size_t room = buf.size();
                if (m_mode == Mode::Play) room = std::min<size_t>(room, m_timing.bufferBytes - m_buffer.size());
                const ssize_t k = ::read(m_master, buf.data(), room);
                if (k > 0) Input(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(k));
            }
            if (m_mode == Mode::Record && now >= m_nextFrame) SendFrame(now);
            while (!m_events.empty() && m_events.begin()->first <= now) {
                auto what = std::move(m_events.begin()->second);
                m_events.erase(m_events.begin());
                what();
            }
            while (!m_out.empty()) {
                const ssize_t k = ::write(m_master, m_out.data(), m_out.size());
                if (k <= 0) break;
                m_out.erase(0, static_cast<size_t>(k));
            }
        }
    }

    void Input(const uint8_t* data, size_t n) {
        if (m_countAfterCarrierLost) m_afterCarrierLost += n;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = data[i];
            switch (m_mode) {
                case Mode::Draining:
                    // DLE CAN acts at once, so it still reaches the modem while the buffer plays out.
                    if (!m_dle && c == 0x10) {
                        m_dle = true;
                        continue;
                    }
                    if (m_dle && c == 0x18) {
                        m_dle = false;
                        NoteLocked("> DLE CAN");
                        m_buffer.clear();
                        continue;
                    }
                    m_dle = false;
                    Fault(std::to_string(n - i) + " bytes after DLE ETX");
                    return;
                case Mode::Play:
                    if (m_dle) {
                        m_dle = false;
                        if (c == 0x10) {
                            m_buffer.push_back(c);
                            ++m_streamBytes;
                        } else if (c == 0x03) {
                            NoteLocked("> [audio " + std::to_string(m_streamBytes) + " bytes]");
                            NoteLocked("> DLE ETX");
                            m_mode = Mode::Draining;
                            m_endAt = NowLocked();
                        } else if (c == 0x18) {
                            NoteLocked("> DLE CAN");
                            m_buffer.clear();
                        }
                        continue;
                    }
                    if (c == 0x10) {
                        m_dle = true;
                        continue;
                    }
                    m_buffer.push_back(c);
                    ++m_streamBytes;
                    continue;
                case Mode::Record:
                    if (m_dle) {
                        m_dle = false;
                        if (c == '!') {
                            if (m_ignored) Fault(std::to_string(m_ignored) + " bytes during +VRX");
                            m_ignored = 0;
                            NoteLocked("> DLE !");
                            EndRecord();
                            continue;
                        }
                        m_ignored += 2;
                        continue;
                    }
                    if (c == 0x10) {
                        m_dle = true;
                        continue;
                    }
                    ++m_ignored;
                    continue;
                case Mode::Command:
                    if (c == '\r') {
                        if (m_echo) Out(m_lineIn + "\r");
                        const std::string line = m_lineIn;
                        m_lineIn.clear();
                        if (!line.empty()) Command(line);
                    } else if (c != '\n' && m_lineIn.size() < 512) {
                        m_lineIn += static_cast<char>(c);
                    }
                    continue;
            }
        }
        if (m_mode == Mode::Record && m_ignored) {
            Fault(std::to_string(m_ignored) + " bytes during +VRX");
            m_ignored = 0;
        }
    }

    void EndRecord() {
        m_mode = Mode::Command;
        m_recordSent.push_back(m_sentSamples);
        NoteLocked("< [audio " + std::to_string(m_sentSamples) + " samples]");
        NoteLocked("< DLE ETX");
        Out(std::string{'\x10', '\x03'});
        Result("OK");
    }

    // One block of the record source, an odd byte count long (a 16-bit sample may be cut in two),
    // DLE-shielded.
    void SendFrame(uint64_t now) {
        const size_t bytes = m_bits == 16 ? 333 : 167;
        while (m_raw.size() < bytes) {
            const int16_t s = SourceSample(m_encoded++);
            if (m_bits == 16) {
                m_raw.push_back(static_cast<uint8_t>(s & 0xFF));
                m_raw.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
            } else if (m_format == 4) {
                m_raw.push_back(MuLawEncode(s));
            } else {
                m_raw.push_back(static_cast<uint8_t>((s >> 8) + 128));
            }
        }
        std::string out;
        for (size_t i = 0; i < bytes; ++i) {
            if (m_raw[i] == 0x10) out += '\x10';
            out += static_cast<char>(m_raw[i]);
        }
        m_raw.erase(m_raw.begin(), m_raw.begin() + static_cast<long>(bytes));
        m_sentBytes += bytes;
        m_sentSamples = m_sentBytes / (m_bits == 16 ? 2 : 1);
        Out(out);
        m_nextFrame = now + bytes * 1000 / static_cast<size_t>(BytesPerSecond());
    }

    void Command(const std::string& raw) {
        NoteLocked("> " + raw);
        std::string line;
        for (char c : raw)
            if (c != ' ') line += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (line.rfind("AT", 0) != 0) return Result("ERROR");
        for (const std::string& refused : m_refused)
            if (line.find(refused) != std::string::npos) return Result("ERROR");
        size_t i = 2;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '+' || c == '#') {
                size_t end = line.find(';', i);
                if (end == std::string::npos) end = line.size();
                const std::string command = line.substr(i, end - i);
                i = end + 1;
                if (c == '#') return Result("ERROR");
                std::string reply;
                if (!Extended(command, reply)) return Result("ERROR");
                if (reply == "-") return;  // the command answers by itself
                if (i >= line.size()) return Result(reply.empty() ? "OK" : reply);
                continue;
            }
            if (c == 'D') return Dial(line.substr(i + 1));
            if (c == 'A') return Answer();
            if (c == 'H') {
                OnHook();
                ++i;
                while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
                continue;
            }
            if (c == 'E' && i + 1 < line.size() && (line[i + 1] == '0' || line[i + 1] == '1')) m_echo = line[i + 1] == '1';
            if (c == 'Z' || (c == '&' && i + 1 < line.size() && line[i + 1] == 'F')) {
                m_echo = true;
                m_callerId = false;
                m_voice = false;
            }
            if (c == '&' || c == '\\' || c == '%') ++i;
            if (c == 'S') {
                ++i;
                while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == '=' || line[i] == '?')) ++i;
                continue;
            }
            ++i;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        }
        Result("OK");
    }

    // An extended command ("+VSM=130,8000"); false: ERROR. reply: a result other than OK, or "-".
    bool Extended(const std::string& command, std::string& reply) {
        const size_t eq = command.find('=');
        const std::string name = command.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
        const std::string value = eq == std::string::npos ? std::string() : command.substr(eq + 1);
        if (name == "FCLASS") {
            if (value == "?") return true;
            m_voice = value == "8";
            return value == "8" || value == "0" || value == "1" || value == "2";
        }
        if (name == "FLO" || name == "VCID" || name == "VGT" || name == "VGR" || name == "VRA" || name == "VRN" ||
            name == "VSP" || name == "VSD" || name == "VIT" || name == "VLS" || name == "VNH") {
            if (name != "FLO" && name != "VCID" && !m_voice) return false;
            if (name == "VCID") m_callerId = value != "0";
            if (name == "VLS" && value != "?" && value != "=?") {
                if (value == "0") OnHook();
                else OffHookNow();
            }
            return true;
        }
        if (!m_voice) return false;
        if (name == "VSM") {
            if (value == "?") {
                for (const Format& f : Formats()) {
                    char row[80];
                    std::snprintf(row, sizeof row, "%d,\"%s\",%d,0,8000,0,0", f.code, f.name, f.bits);
                    Result(row);
                }
                return true;
            }
            const int code = std::atoi(value.c_str());
            const size_t comma = value.find(',');
            if (comma != std::string::npos && std::atoi(value.c_str() + comma + 1) != 8000) return false;
            for (const Format& f : Formats())
                if (f.code == code) {
                    m_format = code;
                    m_bits = f.bits;
                    return true;
                }
            return false;
        }
        if (name == "VTX" && eq == std::string::npos) {
            if (!m_offHook) return false;
            Result("CONNECT");
            // The stream starts after CONNECT.
            At(NowLocked() + m_timing.replyDelayMs, [this] {
                m_mode = Mode::Play;
                m_dle = false;
                m_buffer.clear();
                m_streamBytes = 0;
                m_lowHeld = false;
                m_played.emplace_back();
            });
            reply = "-";
            return true;
        }
        if (name == "VRX" && eq == std::string::npos) {
            if (!m_offHook) return false;
            Result("CONNECT");
            At(NowLocked() + m_timing.replyDelayMs + 1, [this] {
                m_mode = Mode::Record;
                m_dle = false;
                m_ignored = 0;
                m_sentSamples = 0;
                m_sentBytes = 0;
                m_encoded = 0;
                m_raw.clear();
                m_nextFrame = NowLocked();
            });
            reply = "-";
            return true;
        }
        if (name == "VTS") {
            if (!m_offHook || value.empty()) return false;
            std::string digits;
            for (char c : value)
                if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#' || (c >= 'A' && c <= 'D'))
                    digits += c;
                else if (c != ',')
                    return false;
            if (digits.empty()) return false;
            NoteLocked("= digits " + digits);
            At(NowLocked() + m_timing.digitMs * digits.size(), [this] {
                NoteLocked("< OK");
                Out("\r\nOK\r\n");
            });
            reply = "-";
            return true;
        }
        return false;
    }

    void Dial(const std::string&) {
        const std::string result = m_dialResult;
        m_offHook = true;
        m_ringing = false;
        At(NowLocked() + m_timing.dialDelayMs, [this, result] {
            if (result != "OK") m_offHook = false;
            NoteLocked("< " + result);
            Out("\r\n" + result + "\r\n");
        });
    }
    void Answer() {
        if (!m_ringing && !m_offHook) return Result("NO CARRIER");
        if (m_answerReply.empty()) return;  // silent
        if (m_answerReply == "OK") OffHookNow();
        Result(m_answerReply);
    }
    void OffHookNow() {
        m_offHook = true;
        m_ringing = false;
    }
    void OnHook() {
        m_offHook = false;
        m_ringing = false;
    }

    std::string m_port;
    Timing m_timing;
    std::string m_path;
    int m_master = -1;
    int m_keep = -1;
    std::chrono::steady_clock::time_point m_epoch;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_m;
    std::multimap<uint64_t, std::function<void()>> m_events;
    std::vector<std::string> m_transcript;
    std::vector<std::string> m_faults;
    std::vector<std::string> m_refused;
    std::string m_answerReply = "OK";
    std::string m_dialResult = "OK";
    std::string m_out;
    std::string m_lineIn;
    Mode m_mode = Mode::Command;
    bool m_echo = true;
    bool m_voice = false;
    bool m_callerId = false;
    bool m_offHook = false;
    bool m_ringing = false;
    int m_format = 1;
    int m_bits = 8;
    bool m_dle = false;
    std::vector<uint8_t> m_buffer;
    size_t m_streamBytes = 0;
    uint8_t m_low = 0;
    bool m_lowHeld = false;
    uint64_t m_endAt = 0;
    std::vector<unsigned> m_endToOk;
    std::vector<std::vector<int16_t>> m_played;
    size_t m_ignored = 0;
    size_t m_sentSamples = 0;
    size_t m_sentBytes = 0;
    size_t m_encoded = 0;
    std::vector<uint8_t> m_raw;
    uint64_t m_nextFrame = 0;
    std::vector<size_t> m_recordSent;
    bool m_holdInput = false;
    bool m_countAfterCarrierLost = false;
    size_t m_afterCarrierLost = 0;
};

}  // namespace v253
