#include "modem/CommPort.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_file.h"
#include "platform/win32/win32_thread.h"

namespace {

// The system text of an error as "%s (0x%x)", without the text's final line break.
std::string SystemErrorText(DWORD code) {
    const char* text = code == ERROR_ACCESS_DENIED      ? "Access is denied."
                       : code == ERROR_FILE_NOT_FOUND   ? "The system cannot find the file specified."
                       : code == ERROR_INVALID_NAME     ? "The filename, directory name, or volume label syntax is incorrect."
                       : code == ERROR_INVALID_PARAMETER ? "The parameter is incorrect."
                                                        : "The device does not recognize the command.";
    char out[300];
    std::snprintf(out, sizeof out, "%s (0x%x)", text, static_cast<unsigned>(code));
    return out;
}

void DebugTextForError(DWORD error) {
    OutputDebugStringA("Unexpected error.\n");
    if (error == ERROR_INVALID_HANDLE) OutputDebugStringA("Likely that the Service Provider has closed the port.\n");
}

}  // namespace

CCommPort::CCommPort() {
    m_ovRead.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_ovWrite.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_ovEvent.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

CCommPort::~CCommPort() {
    if (m_handle && m_ownsHandle) CloseHandle(m_handle);
    m_handle = nullptr;
    CloseLog();
    CloseHandle(m_ovRead.hEvent);
    CloseHandle(m_ovWrite.hEvent);
    CloseHandle(m_ovEvent.hEvent);
}

bool CCommPort::Open(std::string& error) {
    if (m_handle) return Setup(error);
    const std::string path = "\\\\.\\" + m_portName;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        Sleep(1000);
        h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                        nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        error = SystemErrorText(GetLastError());
        return false;
    }
    m_handle = h;
    m_ownsHandle = true;
    return Setup(error);
}

bool CCommPort::Setup(std::string& error) {
    auto fail = [&](const char* text) {
        error = text;
        if (m_ownsHandle) CloseHandle(m_handle);
        m_handle = nullptr;
        m_ownsHandle = false;
        return false;
    };
    PurgeComm(m_handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (!SetupComm(m_handle, 20000, 20000)) return fail("Error in SetupComm");
    if (!m_useProfileDCB) {
        if (!GetCommState(m_handle, &m_dcb)) return fail("Error in GetCommState");
        m_dcb.fBinary = 1;
        m_dcb.BaudRate = m_baudRate;
        m_dcb.ByteSize = m_byteSize;
        m_dcb.Parity = m_parity;
        m_dcb.StopBits = m_stopBits;
    }
    if (!SetCommState(m_handle, &m_dcb)) return fail("Error in SetCommState");
    COMMTIMEOUTS timeouts{20, 0, 0, 10, 2000};
    if (!SetCommTimeouts(m_handle, &timeouts)) return fail("Error in SetCommTimeouts");
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(m_handle, &errors, &stat)) return fail("Error in ClearCommError");
    if (!SetCommMask(m_handle, EV_ERR)) return fail("Error in SetCommMask!");
    OpenLog();
    CommEventLoop();
    ReadLoop();
    OnOpened();
    return true;
}

void CCommPort::Close() {
    if (m_handle) {
        PurgeComm(m_handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        if (m_ownsHandle) CloseHandle(m_handle);
    }
    m_handle = nullptr;
    m_ownsHandle = false;
    CloseLog();
}

// A read the platform finished at once has signalled its event too: the worker takes it from there.
bool CCommPort::StartRead() {
    m_bytesRead = 0;
    ResetEvent(m_ovRead.hEvent);
    DWORD got = 0;
    if (ReadFile(m_handle, m_readBuffer, kReadSize, &got, &m_ovRead)) return false;
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) DebugTextForError(error);
    return false;
}

void CCommPort::ReadLoop() {
    for (int pass = 0; pass < kLoopLimit; ++pass) {
        if (!m_handle || !StartRead()) return;
        m_readBuffer[m_bytesRead] = 0;
        LogBytes('<', m_readBuffer, m_bytesRead);
        OnRead();
    }
    OutputDebugStringA("DoRead loop executed 100 times.\n");
}

void CCommPort::OnReadSignalled() {
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(m_handle, &m_ovRead, &got, FALSE);
    const DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_INCOMPLETE) return;  // not finished yet
    ResetEvent(m_ovRead.hEvent);
    if (!ok) {
        if (error == ERROR_INVALID_HANDLE) OutputDebugStringA("Likely that the Service Provider has closed the port.\n");
        return;
    }
    m_bytesRead = got;
    if (got > 0) {
        m_readBuffer[got] = 0;
        LogBytes('<', m_readBuffer, got);
        OnRead();
    }
    ReadLoop();
}

bool CCommPort::PlaceLocked(const BYTE* data, DWORD length, bool appendCR, bool voice) {
    if (m_writing || !m_queue.empty() || length > kWriteSize) {
        QueueLocked(data, length, appendCR, voice);
        return false;
    }
    if (length) std::memcpy(m_writeBuffer, data, length);
    DWORD n = length;
    if (appendCR) m_writeBuffer[n++] = 0x0D;
    m_writing = true;
    m_writingVoice = voice;
    m_bytesWritten = n;
    return true;
}

void CCommPort::SendPlaced(bool direct) {
    if (direct) WriteBlock(m_writeBuffer, m_bytesWritten);
    else DrainQueue();
}

bool CCommPort::Send(const BYTE* data, DWORD length, bool appendCR, Bytes kind) {
    bool direct;
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        if (kind == Bytes::Audio && !m_voiceOpen) return false;
        if (length == 0 && !appendCR) return true;  // nothing to write
        direct = PlaceLocked(data, length, appendCR, kind != Bytes::Command);
    }
    SendPlaced(direct);
    return true;
}

bool CCommPort::Write(const BYTE* data, DWORD length, bool appendCR) {
    Send(data, length, appendCR);
    return true;
}

void CCommPort::QueueWrite(const BYTE* data, DWORD length, bool appendCR) {
    std::lock_guard<std::mutex> lock(m_writeLock);
    QueueLocked(data, length, appendCR);
}

void CCommPort::QueueLocked(const BYTE* data, DWORD length, bool appendCR, bool voice) {
    if (length == 0 && !appendCR) return;
    DWORD at = 0;
    do {
        const DWORD n = std::min(kWriteSize, length - at);
        Chunk chunk;
        chunk.data.assign(data + at, data + at + n);
        chunk.voice = voice;
        at += n;
        const bool last = at >= length;
        if (last && appendCR && n < kWriteSize) chunk.data.push_back(0x0D);
        m_queue.push_back(std::move(chunk));
        if (last && appendCR && n == kWriteSize) m_queue.push_back(Chunk{{0x0D}, voice});
    } while (at < length);
}

void CCommPort::DropVoiceLocked() {
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(), [](const Chunk& c) { return c.voice; }), m_queue.end());
}

void CCommPort::OpenVoice(unsigned generation) {
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (generation > m_voiceEnded) m_voiceOpen = true;
}

bool CCommPort::WriteVoice(const BYTE* data, DWORD length) { return Send(data, length, false, Bytes::Audio); }

void CCommPort::EndVoice(unsigned generation, const std::string& bytes, bool discard) {
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        m_voiceOpen = false;
        if (generation <= m_voiceEnded) return;  // its end is out already, or the stream is over
        m_voiceEnded = generation;
        if (discard) DropVoiceLocked();  // the stream's audio
    }
    // The audio already handed to the port, and what its output buffer holds, goes too.
    SendAfterPurge(discard, bytes);
}

void CCommPort::CutPlayOut(unsigned generation, const std::string& abortBytes, const std::string& clearBytes) {
    bool purge = false;
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        if (generation <= m_voiceOver) return;
        if (generation > m_voiceEnded) {
            m_voiceOpen = false;
            m_voiceEnded = generation;
            purge = true;
        } else {
            // Nothing is written between a stream's end and the modem's answer: what the queue holds is
            // the stream's audio with its end last.
            purge = !m_queue.empty();
        }
        if (purge) DropVoiceLocked();
    }
    SendAfterPurge(purge, purge ? abortBytes : clearBytes);
}

void CCommPort::SendAfterPurge(bool purge, const std::string& bytes) {
    if (purge && m_handle) PurgeComm(m_handle, PURGE_TXABORT | PURGE_TXCLEAR);
    Send(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), false, Bytes::Stream);
}

void CCommPort::VoiceOver(unsigned generation) {
    std::lock_guard<std::mutex> lock(m_writeLock);
    m_voiceOpen = false;
    if (generation > m_voiceEnded) m_voiceEnded = generation;
    if (generation > m_voiceOver) m_voiceOver = generation;
    // Anything of a stream still waiting (a cut's clear bytes) would reach the modem's command state.
    DropVoiceLocked();
}

void CCommPort::VoiceGone(unsigned generation) {
    bool purge;
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        m_voiceOpen = false;
        if (generation > m_voiceEnded) m_voiceEnded = generation;
        if (generation > m_voiceOver) m_voiceOver = generation;
        DropVoiceLocked();
        // While a stream plays nothing else is written, so what the port's output holds is the stream's,
        // unless a command is being written right now (then the stream's bytes are out already).
        purge = !m_writing || m_writingVoice;
    }
    // The write in progress is aborted and the port's output cleared, as a stop does.
    SendAfterPurge(purge, std::string());
}

// The write buffer holds the bytes; the in-progress flag is already set by the caller.
bool CCommPort::WriteBlock(const BYTE* data, DWORD length) {
    ResetEvent(m_ovWrite.hEvent);
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        m_writing = true;
    }
    DWORD written = 0;
    if (WriteFile(m_handle, data, length, &written, &m_ovWrite)) return false;  // the worker completes it
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return false;
    DebugTextForError(error);
    std::lock_guard<std::mutex> lock(m_writeLock);
    m_writing = false;
    return false;
}

void CCommPort::OnWriteSignalled() {
    DWORD written = 0;
    const BOOL ok = GetOverlappedResult(m_handle, &m_ovWrite, &written, FALSE);
    const DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_INCOMPLETE) return;
    ResetEvent(m_ovWrite.hEvent);
    // The write buffer is logged while it is still this write's: once the write is no longer in
    // progress, another thread may place the next bytes there.
    if (ok) LogBytes('>', m_writeBuffer, written);
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        m_writing = false;
    }
    if (!ok) {
        if (error == ERROR_INVALID_HANDLE) OutputDebugStringA("Likely that the Service Provider has closed the port.\n");
        // A write aborted by a purge: what was queued after it still goes out.
        if (error == ERROR_OPERATION_ABORTED) {
            DrainQueue();
            return;
        }
        OutputDebugStringA("Unexpected GetOverlappedResult (WriteEventSignalled) Read Error: ");
        return;
    }
    OnWritten(written);
    DrainQueue();
}

void CCommPort::DrainQueue() {
    for (int pass = 0; pass < kLoopLimit; ++pass) {
        DWORD n = 0;
        {
            std::lock_guard<std::mutex> lock(m_writeLock);
            if (!m_handle || m_queue.empty() || m_writing) return;
            Chunk chunk = std::move(m_queue.front());
            m_queue.pop_front();
            n = static_cast<DWORD>(chunk.data.size());
            std::memcpy(m_writeBuffer, chunk.data.data(), n);
            m_writing = true;
            m_writingVoice = chunk.voice;
            m_bytesWritten = n;
        }
        if (!WriteBlock(m_writeBuffer, n)) return;  // its completion goes on with the queue
    }
    OutputDebugStringA("WriteEvent loop executed 100 times.\n");
}

bool CCommPort::StartWaitCommEvent() {
    ResetEvent(m_ovEvent.hEvent);
    if (WaitCommEvent(m_handle, &m_commMask, &m_ovEvent)) return false;  // the worker takes it
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) DebugTextForError(error);
    return false;
}

void CCommPort::CommEventLoop() {
    for (int pass = 0; pass < kLoopLimit; ++pass) {
        if (!m_handle || !StartWaitCommEvent()) return;
        OnCommEvent();
    }
    OutputDebugStringA("WaitCommEvent loop executed 100 times.\n");
}

void CCommPort::OnCommEventSignalled() {
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(m_handle, &m_ovEvent, &n, FALSE);
    const DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_INCOMPLETE) return;
    ResetEvent(m_ovEvent.hEvent);
    if (!ok) {
        if (error == ERROR_INVALID_HANDLE) OutputDebugStringA("Likely that the Service Provider has closed the port.\n");
        OutputDebugStringA("Unexpected GetOverlappedResult (WaitCommEventSignalled) Read Error: ");
        return;
    }
    OnCommEvent();
    CommEventLoop();
}

std::vector<DWORD> CCommPort::QueuedChunkSizes() {
    std::lock_guard<std::mutex> lock(m_writeLock);
    std::vector<DWORD> sizes;
    for (const auto& c : m_queue) sizes.push_back(static_cast<DWORD>(c.data.size()));
    return sizes;
}

DWORD CCommPort::OutputBacklog() {
    DWORD queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_writeLock);
        for (const auto& c : m_queue) queued += static_cast<DWORD>(c.data.size());
    }
    // The platform's count after the port's lock is let go: the two are never held together.
    COMSTAT stat{};
    DWORD errors = 0;
    const HANDLE handle = m_handle;
    if (handle && ClearCommError(handle, &errors, &stat)) queued += stat.cbOutQue;
    return queued;
}

// ---- The AT log ------------------------------------------------------------------------------------

void CCommPort::OpenLog() {
    std::lock_guard<std::mutex> lock(m_logLock);
    if (!m_logEnabled) return;
    if (m_log) {
        std::fflush(m_log);
        return;
    }
    fopen_s(&m_log, m_logName.c_str(), "a+");
}

void CCommPort::CloseLog() {
    std::lock_guard<std::mutex> lock(m_logLock);
    if (m_log) std::fclose(m_log);
    m_log = nullptr;
    m_logEnabled = 0;
}

std::string CCommPort::FormatLogLine(DWORD tick, char direction, const BYTE* data, DWORD count) {
    char line[79];
    std::memset(line, ' ', 78);
    line[78] = 0;
    char head[16];
    std::snprintf(head, sizeof head, "%11d", static_cast<int>(tick));
    std::memcpy(line, head, 11);
    line[11] = direction;
    static const char hex[] = "0123456789ABCDEF";
    for (DWORD i = 0; i < count && i < 16; ++i) {
        line[13 + 3 * i] = hex[data[i] >> 4];
        line[14 + 3 * i] = hex[data[i] & 15];
        const BYTE c = data[i];
        line[62 + i] = (c < 32 || c >= 127) ? '.' : static_cast<char>(c);
    }
    return line;
}

void CCommPort::RotateLogLocked() {
    if (!m_log || m_logMaxSize == 0) return;
    const long size = std::ftell(m_log);
    if (size < 0 || static_cast<DWORD>(size) <= m_logMaxSize) return;
    std::fclose(m_log);
    m_log = nullptr;
    const std::string backup = m_logName + ".backup";
    MoveFileExA(m_logName.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING);
    fopen_s(&m_log, m_logName.c_str(), "a+");
}

void CCommPort::LogBytes(char direction, const BYTE* data, DWORD length) {
    std::lock_guard<std::mutex> lock(m_logLock);
    if (!m_logEnabled || !m_log) return;
    const DWORD tick = GetTickCount();
    for (DWORD at = 0; at < length; at += 16) {
        std::string line = FormatLogLine(tick, direction, data + at, std::min<DWORD>(16, length - at));
        OnLogLine(line.c_str());
        std::fputs(line.c_str(), m_log);
        std::fputc('\n', m_log);
    }
    RotateLogLocked();
}

void CCommPort::LogName(const char* text) {
    std::lock_guard<std::mutex> lock(m_logLock);
    if (!m_logEnabled || !m_log) return;
    std::fprintf(m_log, "%11d%c%s\n", static_cast<int>(GetTickCount()), '>', text);
    std::fflush(m_log);
    RotateLogLocked();
}
