// The voice modem's serial port: overlapped reads, writes and comm-event waits over the platform's
// serial layer, a write queue for what cannot go out at once, and the AT log (a hex dump of every
// block received and sent).
//
// Completions always run on the modem's worker thread: a transfer that the platform finishes at once
// still signals its event, and the worker handles it like any other (so a hook never re-enters the
// caller that started the transfer). The write buffer, the queue and the in-progress flag are guarded
// by the port's own lock, which is never held while a hook runs. Bytes leave in the order they were
// given: a write finds the queue in front of it and waits behind it.
//
// The voice gate keeps a voice stream (audio toward the modem) and its end apart: audio is written only
// while the gate of its play is open, and the bytes that end the play close the gate in the same step,
// so no audio byte can follow them, whichever threads write. The bytes of a stream (its audio, its end
// and what cuts it short) are marked as the stream's wherever they wait, so that a stream the modem has
// left by itself (the far end gone) can be taken back whole, and none of it reaches the modem's command
// state.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial/serial.h"
#include "platform/win32/win32_types.h"

class CCommPort {
public:
    static constexpr DWORD kReadSize = 2048;
    static constexpr DWORD kWriteSize = 4096;
    static constexpr int kLoopLimit = 100;

    CCommPort();
    CCommPort(const CCommPort&) = delete;
    CCommPort& operator=(const CCommPort&) = delete;
    virtual ~CCommPort();

    // Opens "\\.\<port name>" (or sets up the handle given), then Setup. False with the error text.
    virtual bool Open(std::string& error);
    // Purge, close a handle opened here, close the log.
    virtual void Close();
    virtual bool Setup(std::string& error);
    virtual bool StartRead();
    virtual void ReadLoop();
    // Writes now, or queues behind the write in progress. Always true.
    virtual bool Write(const BYTE* data, DWORD length, bool appendCR);
    virtual void QueueWrite(const BYTE* data, DWORD length, bool appendCR);
    virtual bool WriteBlock(const BYTE* data, DWORD length);
    virtual void DrainQueue();
    virtual bool StartWaitCommEvent();
    virtual void CommEventLoop();
    virtual void OnReadSignalled();
    virtual void OnWriteSignalled();
    virtual void OnCommEventSignalled();
    virtual void OnCommEvent() {}
    virtual void OnOpened() {}
    // A received block: the first bytes of the read buffer, as many as were read, then a zero byte.
    virtual void OnRead() {}
    virtual void OnWritten(DWORD bytes) { (void)bytes; }
    // Each hex log line (78 characters and a line feed) before it is written.
    virtual void OnLogLine(const char* line) { (void)line; }

    void SetPortName(const std::string& name) { m_portName = name; }
    const std::string& GetPortName() const { return m_portName; }
    void SetHandle(HANDLE handle) { m_handle = handle; }
    HANDLE GetHandle() const { return m_handle; }
    bool IsPortOpen() const { return m_handle != nullptr; }
    void SetProfileDCB(const DCB& dcb) {
        m_dcb = dcb;
        m_useProfileDCB = true;
    }
    bool UsesProfileDCB() const { return m_useProfileDCB; }
    BYTE GetHardwareFlowControl() const { return m_hardwareFlow; }
    void SetLogging(bool on, const std::string& fileName) {
        m_logEnabled = on ? 1 : 0;
        m_logName = fileName;
    }
    bool IsLogging() const { return m_logEnabled != 0; }
    // Past this size the AT log moves to its name with ".backup" appended and a new file starts (0: never).
    void SetLogMaxSize(DWORD bytes) { m_logMaxSize = bytes; }
    // A "%11d%c%s\n" line (tick, '>', text) to the open AT log, flushed at once.
    void LogName(const char* text);
    // The hex dump of a block ('<' received, '>' sent), one line per 16 bytes.
    void LogBytes(char direction, const BYTE* data, DWORD length);
    // One hex log line for up to 16 bytes (without its line feed): exposed for tests.
    static std::string FormatLogLine(DWORD tick, char direction, const BYTE* data, DWORD count);

    HANDLE GetReadEvent() const { return m_ovRead.hEvent; }
    HANDLE GetWriteEvent() const { return m_ovWrite.hEvent; }
    HANDLE GetCommEvent() const { return m_ovEvent.hEvent; }
    // Sizes of the chunks waiting behind the write in progress, oldest first (for tests).
    std::vector<DWORD> QueuedChunkSizes();
    // Bytes given to the port that have not left it yet: what waits here behind the write in progress,
    // and what the platform still holds of that write and in the device's output buffer.
    DWORD OutputBacklog();

    // The voice gate. A play's stream is numbered (generation, counting up from 1): OpenVoice opens the
    // gate for it unless its end was written already; WriteVoice writes audio only while the gate is open
    // (false: dropped); EndVoice closes the gate and writes the bytes that end the stream, once (with
    // discard, the audio still queued here goes first, so that the end reaches the modem at once).
    // CutPlayOut aborts a stream whose end may be out already, while the modem plays out what it holds:
    // before its end was written it is EndVoice with the abort bytes and discard; while its end still
    // waits in the queue, the queue and the port's output go and the abort bytes follow; once the end
    // has left the queue, only the clear bytes go after it (a purge could cut the end in two). VoiceOver:
    // the modem has answered the stream's end, and nothing of the stream is written any more (what of it
    // still waits is dropped). VoiceGone: the modem has left the stream without answering its end (NO
    // CARRIER, a result code of its own, no answer in time): whatever of the stream still waits goes,
    // here and in the port's output, before anything else is written.
    void OpenVoice(unsigned generation);
    bool WriteVoice(const BYTE* data, DWORD length);
    void EndVoice(unsigned generation, const std::string& bytes, bool discard);
    void CutPlayOut(unsigned generation, const std::string& abortBytes, const std::string& clearBytes);
    void VoiceOver(unsigned generation);
    void VoiceGone(unsigned generation);

protected:
    void OpenLog();
    void CloseLog();
    const BYTE* ReadData() const { return m_readBuffer; }
    DWORD BytesRead() const { return m_bytesRead; }

    std::string m_portName;
    HANDLE m_handle = nullptr;
    bool m_ownsHandle = false;
    bool m_useProfileDCB = false;
    DCB m_dcb{};
    DWORD m_baudRate = CBR_115200;
    BYTE m_byteSize = 8;
    BYTE m_parity = NOPARITY;
    BYTE m_stopBits = ONESTOPBIT;
    BYTE m_hardwareFlow = 1;
    DWORD m_responseLength = 0;

private:
    struct Chunk {
        std::vector<BYTE> data;
        bool voice = false;  // bytes of a voice stream (its audio, its end, its cut)
    };
    BYTE m_readBuffer[kReadSize + 1] = {};
    DWORD m_bytesRead = 0;
    std::mutex m_writeLock;  // the write buffer, the queue and the in-progress flag
    BYTE m_writeBuffer[kWriteSize + 1] = {};
    DWORD m_bytesWritten = 0;
    bool m_writing = false;
    bool m_writingVoice = false;  // the write in progress holds bytes of a voice stream
    std::deque<Chunk> m_queue;
    bool m_voiceOpen = false;
    unsigned m_voiceEnded = 0;  // the newest stream whose end was written (or that is over)
    unsigned m_voiceOver = 0;   // the newest stream whose end the modem has answered
    OVERLAPPED m_ovRead{};
    OVERLAPPED m_ovWrite{};
    OVERLAPPED m_ovEvent{};
    DWORD m_commMask = 0;
    std::mutex m_logLock;
    BYTE m_logEnabled = 0;
    std::string m_logName;
    FILE* m_log = nullptr;
    DWORD m_logMaxSize = 0;
    void RotateLogLocked();
    // m_writeLock held: true when the bytes went into the write buffer (the caller then writes the
    // block), false when they were queued (the caller then drains the queue).
    bool PlaceLocked(const BYTE* data, DWORD length, bool appendCR, bool voice);
    // After PlaceLocked, with m_writeLock released: the placed block is written, or the queue drained.
    void SendPlaced(bool direct);
    // What a write holds: a command (or the host's raw bytes), the bytes of a voice stream that are
    // written whatever its gate (its end, its cut), or its audio, written only while its gate is open.
    enum class Bytes { Command, Stream, Audio };
    // Places the bytes and sends them (nothing when there is nothing to write); false: audio dropped at
    // a closed gate.
    bool Send(const BYTE* data, DWORD length, bool appendCR, Bytes kind = Bytes::Command);
    // With purge, what waits in the port's output goes first (the write in progress is aborted); then
    // the bytes, a voice stream's.
    void SendAfterPurge(bool purge, const std::string& bytes);
    void QueueLocked(const BYTE* data, DWORD length, bool appendCR, bool voice = false);
    // m_writeLock held: drops the queued bytes of voice streams.
    void DropVoiceLocked();
};
