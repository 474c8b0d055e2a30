// The voice modem engine's caller-ID lines: a stream of response lines, RING lines, DLE events and
// caller-ID blocks (DATE, TIME, NMBR, NAME, MESG), cut into reads where the input says, fed to an idle
// engine whose reports (message 1139) go to a window of this target. Each report is checked against a
// model of the blocks read from the same stream: a block is reported at the line that ends it (a RING
// line, DLE R or any other line) with its own fields and no other's, wherever the reads were cut; a
// block still open at the end is reported by the last line. A report that differs aborts.
// Input: u8 cut count (at most 32), that many u16 cut offsets into the stream, then the stream.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "modem/ModemMessages.h"
#include "modem/VoiceModemEx.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_registry.h"

namespace {

using Block = std::array<std::string, 5>;

CVoiceModemEx* g_modem = nullptr;
std::vector<Block>* g_reports = nullptr;

LRESULT CALLBACK ReportProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_MODEM_CALLERID && g_modem && g_reports) {
        Block block;
        for (int f = 0; f < 5; ++f) block[f] = g_modem->GetCallerIdField(f);
        g_reports->push_back(block);
        return 1;
    }
    if (message >= WM_MODEM_ERROR && message <= WM_MODEM_RESPONSE) return 1;
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

HWND Window() {
    static HWND hwnd = [] {
        vesmor_registry::LoadFromText("[HKEY_LOCAL_MACHINE\\SYSTEM\\FuzzCallerIdModem]\n\"AttachedTo\"=\"COM9\"\n");
        WNDCLASSA wc{};
        wc.lpfnWndProc = ReportProc;
        wc.cbWndExtra = sizeof(void*);
        wc.lpszClassName = "FuzzCallerIdWindow";
        RegisterClassA(&wc);
        return CreateWindowExA(0, "FuzzCallerIdWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }();
    return hwnd;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The blocks of a stream as an idle modem line gives them (default response texts).
class Model {
public:
    explicit Model(std::string echo) : m_echo(std::move(echo)) {}
    void Feed(const std::string& bytes) {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (m_dle) {
                m_dle = false;
                if (b == 'R') End();  // a ring
                continue;
            }
            if (b == 0x10) {
                m_dle = true;
                continue;
            }
            if (b == '\r' || b == '\n') {
                if (!m_line.empty()) Line(m_line);
                m_line.clear();
                continue;
            }
            if (m_line.size() >= CModemBase::kLineSize) m_line.clear();
            m_line += c;
        }
    }
    const std::vector<Block>& Reports() const { return m_reports; }

private:
    void Line(const std::string& line) {
        if (line == m_echo) return;
        const std::string upper = Upper(line);
        if (upper.rfind("RING", 0) == 0) return End();
        static const char* const kNames[5] = {"DATE", "TIME", "NMBR", "NAME", "MESG"};
        const size_t eq = upper.find('=');
        if (eq != std::string::npos)
            for (int f = 0; f < 5; ++f)
                if (upper.rfind(kNames[f], 0) == 0) {
                    m_fields[f] = upper.substr(eq + 1);
                    m_open = true;
                    return;
                }
        End();
    }
    void End() {
        if (!m_open) return;
        m_reports.push_back(m_fields);
        m_fields = Block{};
        m_open = false;
    }

    std::string m_echo;
    std::string m_line;
    bool m_dle = false;
    Block m_fields;
    bool m_open = false;
    std::vector<Block> m_reports;
};

void Receive(CVoiceModemEx& modem, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += CCommPort::kReadSize) {
        const size_t n = std::min<size_t>(CCommPort::kReadSize, bytes.size() - at);
        modem.ParseReceived(reinterpret_cast<const BYTE*>(bytes.data() + at), static_cast<DWORD>(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HWND hwnd = Window();
    if (!hwnd) return 0;
    FuzzReader in(data, size);
    const unsigned cutCount = in.U8() % 33;
    std::vector<size_t> cuts;
    for (unsigned i = 0; i < cutCount; ++i) cuts.push_back(in.U16());
    const std::vector<uint8_t> rest = in.Rest();
    const std::string stream(rest.begin(), rest.end());
    for (size_t& cut : cuts) cut %= stream.size() + 1;
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(stream.size());

    std::vector<Block> reports;
    {
        CVoiceModemEx modem;
        modem.OpenProfile("SYSTEM\\FuzzCallerIdModem");
        modem.ReadProfile();
        modem.SubclassWindow(hwnd);
        g_modem = &modem;
        g_reports = &reports;
        // The initialisation dialogue's replies: the engine is idle, caller ID enabled.
        Receive(modem, "\r\nOK\r\n\r\nOK\r\n");
        if (modem.GetState() != MODEM_STATE_IDLE) std::abort();
        Model model(modem.GetLastCommandText());
        size_t from = 0;
        for (const size_t cut : cuts) {
            Receive(modem, stream.substr(from, cut - from));
            from = cut;
        }
        const std::string last = "\r\nOK\r\n";  // the line that ends what is still open
        Receive(modem, last);
        model.Feed(stream);
        model.Feed(last);
        g_modem = nullptr;
        g_reports = nullptr;
        if (reports != model.Reports()) {
            std::fprintf(stderr, "caller ID: %zu reports, the blocks give %zu\n", reports.size(), model.Reports().size());
            for (size_t i = 0; i < std::max(reports.size(), model.Reports().size()); ++i) {
                const Block none{};
                const Block& got = i < reports.size() ? reports[i] : none;
                const Block& want = i < model.Reports().size() ? model.Reports()[i] : none;
                for (int f = 0; f < 5; ++f)
                    if (got[f] != want[f])
                        std::fprintf(stderr, "  report %zu field %d: '%s', the block's '%s'\n", i, f, got[f].c_str(),
                                     want[f].c_str());
            }
            std::abort();
        }
    }
    // What the engine posted (rings, responses) is of no use here.
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    return 0;
}
