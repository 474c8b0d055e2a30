// Serial ports and overlapped descriptor I/O over termios: one service thread per handle does the reads,
// writes and comm-event waits, completing the callers' OVERLAPPED records.
#include "platform/serial/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32/win32_file.h"
#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_thread.h"

namespace {

// A record's status and count are read by whichever thread polls it (GetOverlappedResult without a
// wait, a writer looking at its earlier records) while the service thread completes it: both fields are
// accessed atomically, the count before the status is published, so that a status seen as final comes
// with its count.
void MarkPending(OVERLAPPED* ov) {
    // The count is cleared before the status is released as pending, so a record that is being
    // reused does not carry its old byte count into the new operation.
    __atomic_store_n(&ov->InternalHigh, static_cast<ULONG_PTR>(0), __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(STATUS_PENDING_), __ATOMIC_RELEASE);
}
// The release store of the status pairs with the acquire load in GetOverlappedResult. Once the
// status is out, the owner may take the record as finished and use it again, so nothing may touch
// it after that but the signalling of its event.
void PublishResult(OVERLAPPED* ov, DWORD bytes, DWORD error) {
    __atomic_store_n(&ov->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
}

// Milliseconds of the monotonic clock, so that a change of the system's date neither fires nor
// delays a timeout. The deadline and lastByte fields hold such values, with 0 set aside for
// "none".
uint64_t Now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A read that could not finish at once. The buffer is the caller's and the service thread writes
// straight into it; got is both the progress and the offset of the next byte.
struct PendingRead {
    BYTE* buffer = nullptr;
    DWORD size = 0;
    DWORD got = 0;
    OVERLAPPED* ov = nullptr;
    uint64_t deadline = 0;  // 0: none
    uint64_t lastByte = 0;  // 0: no byte yet
};

// A write that could not finish at once. It owns a copy of the bytes, so the service thread never
// goes back to the caller's buffer; done is the offset of the first byte still to be written.
struct PendingWrite {
    std::vector<BYTE> data;
    DWORD done = 0;
    OVERLAPPED* ov = nullptr;
    uint64_t deadline = 0;
};

// A comm-event wait in progress. The mask points into the caller's memory and is written when the
// wait completes, so it has to live as long as the record.
struct PendingWait {
    DWORD* mask = nullptr;
    OVERLAPPED* ov = nullptr;
};

// One open descriptor with its service thread. A call first tries the I/O itself under m_m; what
// cannot finish is parked in m_read, m_write or m_wait, and a byte through the wake pipe makes
// Serve look at those slots again. Serve gives m_m up while it polls, so callers can park, abort
// or change settings meanwhile.
class Device {
public:
    Device(int fd, bool tty, std::string path) : m_fd(fd), m_tty(tty), m_path(std::move(path)) {
        int p[2] = {-1, -1};
        // Both ends are non-blocking: Serve drains the pipe until it is empty, and Wake must not
        // stall on a full one.
        if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
            m_wakeRead = p[0];
            m_wakeWrite = p[1];
        }
        // With all five at zero there is no time limit: a terminal read waits until its buffer is
        // full.
        m_timeouts = COMMTIMEOUTS{0, 0, 0, 0, 0};
        std::memset(&m_dcb, 0, sizeof(m_dcb));
        m_dcb.DCBlength = sizeof(DCB);
        m_dcb.BaudRate = CBR_115200;
        m_dcb.fBinary = 1;
        m_dcb.ByteSize = 8;
        m_dcb.Parity = NOPARITY;
        m_dcb.StopBits = ONESTOPBIT;
        // Started last, because Serve uses the pipe, the timeouts and the slots from its first
        // pass on.
        m_thread = std::thread([this] { Serve(); });
    }
    ~Device() { Close(); }

    const std::string& Path() const { return m_path; }
    bool IsTty() const { return m_tty; }

    // The order matters. Pending operations are aborted and m_closed is set under the lock, the
    // thread is woken and joined, and after that the descriptors are closed: closed earlier, their
    // numbers could be given to another file while Serve still polls them. A second call returns
    // at the m_closed test.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(m_m);
            if (m_closed) return;
            m_closed = true;
            AbortLocked(true, true, true);
        }
        Wake();
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        if (m_wakeRead >= 0) ::close(m_wakeRead);
        if (m_wakeWrite >= 0) ::close(m_wakeWrite);
        m_fd = m_wakeRead = m_wakeWrite = -1;
    }

    // Takes what the descriptor has now and completes on the spot if that is enough; otherwise the
    // partly filled read is parked for Serve, which goes on from r.got.
    BOOL Read(LPVOID buffer, DWORD n, LPDWORD bytesRead, LPOVERLAPPED ov) {
        std::unique_lock<std::mutex> lock(m_m);
        if (m_read) return Fail(ERROR_INVALID_PARAMETER);
        if (bytesRead) *bytesRead = 0;
        PendingRead r;
        r.buffer = static_cast<BYTE*>(buffer);
        r.size = n;
        r.ov = ov;
        const COMMTIMEOUTS& t = m_timeouts;
        // This combination of timeouts asks for a poll of the input: the read succeeds at once
        // even with 0 bytes.
        const bool immediate = t.ReadIntervalTimeout == 0xFFFFFFFFu && t.ReadTotalTimeoutMultiplier == 0 &&
                               t.ReadTotalTimeoutConstant == 0;
        // The deadline is fixed here, at the start of the read. With a multiplier of 2, a constant
        // of 50 and n = 100 it lies 2 * 100 + 50 = 250 ms ahead. The product is taken in 64 bits,
        // as two large 32-bit factors would wrap.
        if (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant)
            r.deadline = Now() + static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * n + t.ReadTotalTimeoutConstant;
        // What is there already may finish the read at once.
        DWORD error = 0;
        if (!m_eof) ReadAvailable(r, error);
        // A stream that is not a terminal ends a read with the first bytes, as a pipe does.
        if (n == 0 || r.got == n || immediate || error || m_eof || (!m_tty && r.got > 0)) {
            // Bytes that came before the end of the stream are delivered as a success; the next
            // read, which finds none, gets the error. A read of 0 bytes succeeds even then.
            if (m_eof && r.got == 0 && n > 0) error = ERROR_BROKEN_PIPE;
            return CompleteAtOnce(ov, r.got, error, bytesRead);
        }
        // Done while m_m is held and before the read is parked: Serve cannot complete the record
        // until the lock is free, so its result is not overwritten by the pending mark, nor its
        // signal by the reset.
        if (ov) ResetEvent(ov->hEvent), MarkPending(ov);
        m_read = std::make_unique<PendingRead>(r);
        // PendingOrWait takes m_m itself, and the mutex is not recursive, so it must be free by
        // then.
        lock.unlock();
        Wake();
        return PendingOrWait(ov, bytesRead);
    }

    // Mirrors Read: as much as the descriptor accepts goes out now, and the rest is left to Serve.
    // A write of 0 bytes completes at once with success.
    BOOL Write(LPCVOID data, DWORD n, LPDWORD written, LPOVERLAPPED ov) {
        std::unique_lock<std::mutex> lock(m_m);
        if (m_write) return Fail(ERROR_INVALID_PARAMETER);
        if (written) *written = 0;
        PendingWrite w;
        w.data.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + n);
        w.ov = ov;
        const COMMTIMEOUTS& t = m_timeouts;
        if (t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant)
            w.deadline = Now() + static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * n + t.WriteTotalTimeoutConstant;
        DWORD error = 0;
        WriteSome(w, error);
        // An error also ends the write here; the count then tells how many bytes had gone out
        // before it.
        if (w.done == n || error) {
            if (error == 0) m_txEmptyPending = true;
            BOOL r = CompleteAtOnce(ov, w.done, error, written);
            // The event stands for all bytes having been accepted by the descriptor, which may
            // still hold them in its output buffer.
            if (error == 0) SignalEventLocked(EV_TXEMPTY);
            return r;
        }
        if (ov) ResetEvent(ov->hEvent), MarkPending(ov);
        m_write = std::make_unique<PendingWrite>(std::move(w));
        lock.unlock();
        Wake();
        return PendingOrWait(ov, written);
    }

    // Parks the wait and leaves the rest to Serve, even if input was noted earlier: m_rxArrived is
    // still set then, and the next pass completes the wait. With an event mask of 0 nothing could
    // ever end it, so it is refused.
    BOOL WaitEvent(LPDWORD mask, LPOVERLAPPED ov) {
        std::unique_lock<std::mutex> lock(m_m);
        if (m_wait || !mask) return Fail(ERROR_INVALID_PARAMETER);
        if (m_eventMask == 0) return Fail(ERROR_INVALID_PARAMETER);
        if (ov) ResetEvent(ov->hEvent), MarkPending(ov);
        m_wait = std::make_unique<PendingWait>(PendingWait{mask, ov});
        lock.unlock();
        Wake();
        return PendingOrWait(ov, nullptr);
    }

    BOOL SetMask(DWORD mask) {
        std::lock_guard<std::mutex> lock(m_m);
        m_eventMask = mask;
        if (m_wait) {
            *m_wait->mask = 0;
            Complete(m_wait->ov, 0, 0);
            m_wait.reset();
        }
        return TRUE;
    }
    DWORD Mask() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_eventMask;
    }

    // The abort flags end the parked read and write, while a comm wait stays pending. The clear
    // flags drop what the kernel has queued and have no effect on a descriptor that is not a
    // terminal.
    void Purge(DWORD flags) {
        {
            std::lock_guard<std::mutex> lock(m_m);
            AbortLocked(flags & PURGE_RXABORT, flags & PURGE_TXABORT, false);
            if (m_tty && (flags & (PURGE_RXCLEAR | PURGE_TXCLEAR))) {
                // tcflush takes one selector, not a set of bits: PURGE_RXCLEAR with PURGE_TXCLEAR
                // needs TCIOFLUSH, and either one alone its own selector.
                int which = (flags & PURGE_RXCLEAR) && (flags & PURGE_TXCLEAR) ? TCIOFLUSH
                            : (flags & PURGE_RXCLEAR)                            ? TCIFLUSH
                                                                                 : TCOFLUSH;
                tcflush(m_fd, which);
            }
        }
        // Serve may be polling for an operation that has just been taken away, so it is made to
        // work out its poll set and timeout afresh.
        Wake();
    }

    void Cancel() {
        {
            std::lock_guard<std::mutex> lock(m_m);
            AbortLocked(true, true, true);
        }
        Wake();
    }

    // A parked read or write keeps the deadline worked out when it began; the read interval is
    // looked up by Serve on each pass, so a new value can reach a read already in progress.
    void SetTimeouts(const COMMTIMEOUTS& t) {
        std::lock_guard<std::mutex> lock(m_m);
        m_timeouts = t;
    }
    COMMTIMEOUTS Timeouts() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_timeouts;
    }
    // The last state accepted by SetState, or the constructor's defaults; the device itself is not
    // asked.
    DCB State() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_dcb;
    }

    // Translates the DCB into termios on a local copy and applies it in one step at the end. An
    // unsupported value returns before that, so the device and m_dcb both keep their former state.
    // As an example, 7 data bits, even parity and two stop bits become CS7 | PARENB | CSTOPB.
    bool SetState(const DCB& dcb) {
        std::lock_guard<std::mutex> lock(m_m);
        termios tio{};
        if (tcgetattr(m_fd, &tio) != 0) return false;
        cfmakeraw(&tio);
        // CLOCAL makes the line ignore the modem's carrier signal, and CREAD turns the receiver
        // on.
        tio.c_cflag |= CLOCAL | CREAD;
        // The character size is a field, not a set of flags: on Linux CS8 has both of its bits
        // set, so adding CS7 without clearing CSIZE would still give 8 bits.
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        switch (dcb.ByteSize) {
            case 5: tio.c_cflag |= CS5; break;
            case 6: tio.c_cflag |= CS6; break;
            case 7: tio.c_cflag |= CS7; break;
            case 8: tio.c_cflag |= CS8; break;
            default: return false;
        }
        // Odd parity needs both flags, since PARENB alone means even. Mark and space parity are
        // refused.
        if (dcb.Parity == ODDPARITY) tio.c_cflag |= PARENB | PARODD;
        else if (dcb.Parity == EVENPARITY) tio.c_cflag |= PARENB;
        else if (dcb.Parity != NOPARITY) return false;
        if (dcb.StopBits == TWOSTOPBITS) tio.c_cflag |= CSTOPB;
        // Termios has one switch for hardware flow control in both directions, so a request for
        // either side turns it on.
        if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) tio.c_cflag |= CRTSCTS;
        if (dcb.fOutX) tio.c_iflag |= IXON;
        if (dcb.fInX) tio.c_iflag |= IXOFF;
        // With a minimum of 1, a non-blocking read of an empty line fails with EAGAIN instead of
        // returning 0. ReadAvailable depends on this to tell "nothing yet" from other results.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        speed_t speed = B115200;
        static const std::pair<DWORD, speed_t> speeds[] = {
            {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
            {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}};
        bool known = false;
        // The rate must match an entry exactly; 14400, for one, is refused and not rounded to a
        // neighbour.
        for (const auto& [rate, sp] : speeds)
            if (rate == dcb.BaudRate) speed = sp, known = true;
        if (!known) return false;
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        // TCSANOW applies the settings at once, without waiting for queued output to drain.
        if (tcsetattr(m_fd, TCSANOW, &tio) != 0) return false;
        m_dcb = dcb;
        m_dcb.DCBlength = sizeof(DCB);
        return true;
    }

    // Counts what the kernel holds unread. Bytes already moved into a parked read's buffer are not
    // part of it, and a descriptor that cannot answer counts as 0.
    DWORD InQueue() {
        int n = 0;
        if (ioctl(m_fd, FIONREAD, &n) != 0) n = 0;
        return static_cast<DWORD>(n);
    }

    // What waits to go out: the rest of the write in progress, and what the device's output buffer still
    // holds (a terminal that tells it; a pseudo-terminal's peer buffer is not told and counts as out).
    DWORD OutQueue() {
        // With a parked write of 1000 bytes of which 600 are written, and 250 of those still in
        // the terminal's buffer, the answer is 400 + 250 = 650.
        DWORD pending = 0;
        {
            std::lock_guard<std::mutex> lock(m_m);
            if (m_write) pending = static_cast<DWORD>(m_write->data.size() - m_write->done);
        }
        int n = 0;
        if (!m_tty || ioctl(m_fd, TIOCOUTQ, &n) != 0 || n < 0) n = 0;
        return pending + static_cast<DWORD>(n);
    }

private:
    // Lets a caller set the last error and return FALSE in one expression.
    static BOOL Fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }

    // Bytes that can be read now go into the read; a read error or the end of the stream is noted.
    void ReadAvailable(PendingRead& r, DWORD& error) {
        // Runs until the buffer is full or the descriptor has no more to give. It needs a
        // non-blocking descriptor, because it is called with m_m held.
        while (r.got < r.size) {
            ssize_t k = ::read(m_fd, r.buffer + r.got, r.size - r.got);
            if (k > 0) {
                r.got += static_cast<DWORD>(k);
                // Restarts the clock of the interval timeout, which runs from the latest byte.
                r.lastByte = Now();
                // Noted for a comm wait as well, so that one asking for EV_RXCHAR completes even
                // though a read has already taken the bytes.
                m_rxArrived = true;
                continue;
            }
            // A terminal in raw mode answers EAGAIN when empty (VMIN 1) and EIO once hung up.
            if ((k == 0 && !m_tty) || (k < 0 && errno == EIO)) {
                // Noted here and not reported as an error; the callers decide what it means from
                // the number of bytes in hand.
                m_eof = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                error = Win32ErrorFromErrno(errno);
            }
            return;
        }
    }

    // Writes from w.done onward until all is out or the descriptor accepts no more. EAGAIN and
    // EINTR leave error at 0, so the write stays alive and goes on when Serve finds the descriptor
    // writable.
    void WriteSome(PendingWrite& w, DWORD& error) {
        while (w.done < w.data.size()) {
            ssize_t k = ::write(m_fd, w.data.data() + w.done, w.data.size() - w.done);
            if (k > 0) {
                w.done += static_cast<DWORD>(k);
                continue;
            }
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) return;
            error = (k < 0 && errno == EPIPE) ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno);
            return;
        }
    }

    // The record of a finished operation. m_m held.
    static void Complete(OVERLAPPED* ov, DWORD bytes, DWORD error) {
        if (!ov) return;
        // The result comes first and the signal second, so a thread woken by the event finds the
        // final status.
        PublishResult(ov, bytes, error);
        SetEvent(ov->hEvent);
    }

    // The end of an operation that never was parked. The count goes to both the record and the
    // caller's variable, on failure too. A failed start leaves the event unsignalled, as there is
    // no pending operation to wait for.
    BOOL CompleteAtOnce(OVERLAPPED* ov, DWORD bytes, DWORD error, LPDWORD out) {
        if (ov) {
            PublishResult(ov, bytes, error);
            if (error == 0) SetEvent(ov->hEvent);
            else ResetEvent(ov->hEvent);
        }
        if (out) *out = bytes;
        if (error) return Fail(error);
        return TRUE;
    }

    // Overlapped: pending. Synchronous: wait for the service thread to finish it.
    BOOL PendingOrWait(OVERLAPPED* ov, LPDWORD out) {
        // FALSE with ERROR_IO_PENDING is the normal answer for an overlapped start, not a failure.
        if (ov) return Fail(ERROR_IO_PENDING);
        std::unique_lock<std::mutex> lock(m_m);
        // Serve may have finished the operation between the caller's unlock and this lock. The
        // m_syncFinished flag keeps that result, so a notification sent before the wait is not
        // missed.
        m_syncDone.wait(lock, [&] { return m_syncFinished; });
        m_syncFinished = false;
        if (out) *out = m_syncBytes;
        if (m_syncError) return Fail(m_syncError);
        return TRUE;
    }

    // Hands a result to its owner: through the record, or through the m_sync fields when the
    // caller is blocked in PendingOrWait. m_m must be held, and the caller empties the slot
    // afterwards, since this leaves it as it is.
    void Finish(OVERLAPPED* ov, DWORD bytes, DWORD error) {
        if (ov) {
            Complete(ov, bytes, error);
            return;
        }
        m_syncBytes = bytes;
        m_syncError = error;
        m_syncFinished = true;
        m_syncDone.notify_all();
    }

    // Needs m_m. An aborted read or write reports the bytes it had moved so far along with
    // ERROR_OPERATION_ABORTED; an aborted comm wait gets a mask of 0.
    void AbortLocked(bool rx, bool tx, bool wait) {
        if (rx && m_read) {
            Finish(m_read->ov, m_read->got, ERROR_OPERATION_ABORTED);
            m_read.reset();
        }
        if (tx && m_write) {
            Finish(m_write->ov, m_write->done, ERROR_OPERATION_ABORTED);
            m_write.reset();
        }
        if (wait && m_wait) {
            *m_wait->mask = 0;
            Finish(m_wait->ov, 0, ERROR_OPERATION_ABORTED);
            m_wait.reset();
        }
    }

    // Needs m_m. The caller is told just the events that were both asked for and raised: with a
    // mask of EV_RXCHAR | EV_TXEMPTY (5) and EV_TXEMPTY (4) raised, it gets 4.
    void SignalEventLocked(DWORD ev) {
        if (m_wait && (m_eventMask & ev)) {
            *m_wait->mask = m_eventMask & ev;
            Finish(m_wait->ov, 0, 0);
            m_wait.reset();
        }
    }

    void Wake() {
        const char c = 1;
        // The value of the byte has no meaning. A failed write can be ignored when the pipe is
        // full, because the bytes in it already make poll return.
        if (m_wakeWrite >= 0) (void)!::write(m_wakeWrite, &c, 1);
    }

    // Each pass first completes what is due without I/O, then polls for what the remaining slots
    // need, then does the reads and writes. After a completion it starts over, because an emptied
    // slot changes the poll set and the timeout. m_m is held throughout except around poll and the
    // draining of the wake pipe.
    void Serve() {
        std::unique_lock<std::mutex> lock(m_m);
        while (!m_closed) {
            const uint64_t now = Now();
            // The earliest time at which a timeout has to be looked at; the maximum value means
            // there is none.
            uint64_t due = UINT64_MAX;
            // The device's events start empty and are filled in below from the slots.
            pollfd fds[2] = {{m_wakeRead, POLLIN, 0}, {m_fd, 0, 0}};
            // Timeouts of the pending operations.
            if (m_read) {
                const DWORD interval = m_timeouts.ReadIntervalTimeout;
                if (m_read->deadline) due = std::min(due, m_read->deadline);
                // The interval counts from the first byte on, hence the test of lastByte. The
                // value 0xFFFFFFFF is a mode of its own and not a length of time.
                if (m_read->lastByte && interval && interval != 0xFFFFFFFFu)
                    due = std::min(due, m_read->lastByte + interval);
                if (m_read->deadline && now >= m_read->deadline) {
                    // Running out of time is a success with the bytes so far, possibly 0.
                    Finish(m_read->ov, m_read->got, 0);
                    m_read.reset();
                    continue;
                }
                if (m_read->lastByte && interval && interval != 0xFFFFFFFFu && now > m_read->lastByte + interval) {
                    Finish(m_read->ov, m_read->got, 0);
                    m_read.reset();
                    continue;
                }
            }
            if (m_write && m_write->deadline && now >= m_write->deadline) {
                Finish(m_write->ov, m_write->done, 0);
                m_write.reset();
                continue;
            }
            if (m_write && m_write->deadline) due = std::min(due, m_write->deadline);
            // A wait for EV_RXCHAR needs the input watched even without a read, but no longer once
            // an arrival is noted. After the end of the stream the input is left out, as it would
            // report ready over and over.
            const bool wantRead = (m_read || (m_wait && (m_eventMask & EV_RXCHAR) && !m_rxArrived)) && !m_eof;
            if (wantRead) fds[1].events |= POLLIN;
            if (m_write) fds[1].events |= POLLOUT;
            if (m_wait && m_rxArrived && (m_eventMask & EV_RXCHAR)) {
                // The note is used up by this completion, so the next wait needs a new arrival.
                m_rxArrived = false;
                SignalEventLocked(EV_RXCHAR);
                continue;
            }
            // Reached when the stream ended during a parked read. If a terminal hangs up after 3
            // of 10 bytes, this read succeeds with 3 and the next one answers ERROR_BROKEN_PIPE.
            if (m_read && m_eof) {
                const DWORD got = m_read->got;
                Finish(m_read->ov, got, got ? 0 : ERROR_BROKEN_PIPE);
                m_read.reset();
                continue;
            }
            // The extra millisecond matches the strict comparison of the interval test. With a
            // last byte at 1000, an interval of 20 and now at 1005, poll waits 1020 - 1005 + 1 =
            // 16 ms and the pass at 1021 finds 1021 > 1020; waking at 1020 would not be enough.
            // The cap of 60000 keeps the value within an int, and a longer wait just takes several
            // passes.
            int timeout = due == UINT64_MAX ? -1 : static_cast<int>(std::min<uint64_t>(due - std::min(due, now) + 1, 60000));
            // Callers need the lock while this thread sleeps. The device is passed to poll just
            // when some event is wanted from it, because poll reports a hang-up even unasked and
            // would otherwise return at once, time after time.
            lock.unlock();
            ::poll(fds, fds[1].events ? 2 : 1, timeout);
            char drain[64];
            // Several wake-ups may have piled up; emptying the pipe lets one pass answer them all.
            while (::read(m_wakeRead, drain, sizeof drain) > 0) {
            }
            lock.lock();
            // Close may have run during the poll and has already completed everything in the
            // slots.
            if (m_closed) break;
            // The slots are tested again, since they can have changed during the poll. If the
            // readiness belonged to an earlier read, the non-blocking read just finds nothing.
            if (m_read && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                DWORD error = 0;
                const bool noByteBefore = m_read->lastByte == 0;
                ReadAvailable(*m_read, error);
                (void)noByteBefore;
                // On a terminal with ordinary timeouts, 30 of 100 bytes leave the read pending. On
                // a pipe or socket, or with an interval of 0xFFFFFFFF, the same 30 bytes finish
                // it.
                if (error || m_read->got == m_read->size ||
                    ((m_timeouts.ReadIntervalTimeout == 0xFFFFFFFFu || !m_tty) && m_read->got > 0)) {
                    Finish(m_read->ov, m_read->got, error);
                    m_read.reset();
                }
            } else if (!m_read && m_wait && (fds[1].revents & POLLIN)) {
                // The bytes are left in the kernel for a later read; the next pass completes the
                // wait from this note.
                m_rxArrived = true;
            } else if (!m_read && (fds[1].revents & POLLHUP) && m_tty) {
                // A hang-up seen with no read pending is remembered, so the next read answers
                // ERROR_BROKEN_PIPE without trying the device.
                m_eof = true;
            }
            // Errors and hang-ups go through WriteSome as well, so that the write call itself
            // yields the error code.
            if (m_write && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
                DWORD error = 0;
                WriteSome(*m_write, error);
                if (error || m_write->done == m_write->data.size()) {
                    Finish(m_write->ov, m_write->done, error);
                    m_write.reset();
                    if (!error) SignalEventLocked(EV_TXEMPTY);
                }
            }
        }
    }

    // Owned by this object and closed in Close once the service thread has ended.
    int m_fd;
    bool m_tty;
    // Empty for a wrapped descriptor, which has no entry in the table's openPaths.
    std::string m_path;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    // Guards the slots, the m_sync fields, the flags, the timeouts, the DCB and the event mask.
    std::mutex m_m;
    std::condition_variable m_syncDone;
    bool m_syncFinished = false;
    DWORD m_syncBytes = 0;
    DWORD m_syncError = 0;
    bool m_closed = false;
    // Stays set once the end is seen; from then on reads no longer touch the descriptor.
    bool m_eof = false;
    bool m_rxArrived = false;
    bool m_txEmptyPending = false;
    COMMTIMEOUTS m_timeouts;
    DCB m_dcb;
    DWORD m_eventMask = 0;
    // A filled slot is an operation in progress, and an empty one is free. One slot of each kind
    // is what limits a handle to one read, one write and one wait.
    std::unique_ptr<PendingRead> m_read;
    std::unique_ptr<PendingWrite> m_write;
    std::unique_ptr<PendingWait> m_wait;
    std::thread m_thread;
};

// A port of SetOnDemandPort; inUse from its open until its closed has returned.
struct OnDemand {
    std::function<bool()> open;
    std::function<void()> closed;
    bool inUse = false;
};

// The process-wide state behind the handles, guarded by m. Devices are held by shared pointer so
// that a call already under way keeps its device in being while another thread removes the handle.
struct Table {
    std::mutex m;
    std::map<uintptr_t, std::shared_ptr<Device>> devices;
    std::set<std::string> openPaths;  // serial devices opened by this process
    std::map<std::string, std::shared_ptr<OnDemand>> onDemand;  // by upper-case port name
    std::map<uintptr_t, std::shared_ptr<OnDemand>> onDemandOf;   // the handles opened through one
};

std::string UpperName(std::string name) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can have.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The end of an on-demand open: its closed, then the port may be opened again.
void ReleaseOnDemand(const std::shared_ptr<OnDemand>& port);

Table& T() {
    // Allocated once and not destroyed at exit, so threads and static destructors that run late
    // still find it.
    static Table* table = new Table();
    return *table;
}

void ReleaseOnDemand(const std::shared_ptr<OnDemand>& port) {
    if (!port) return;
    // Runs before inUse is cleared, so a new open of the port cannot begin while the device of the
    // last one is being taken down. The table is unlocked, as the function may itself call into
    // this layer.
    if (port->closed) port->closed();
    std::lock_guard<std::mutex> lock(T().m);
    port->inUse = false;
}

// Answers FALSE for a handle that is not in the table, such as one already closed. Taking the
// entry out under the lock means that of two threads closing one handle just one goes on.
BOOL CloseDevice(HANDLE h) {
    std::shared_ptr<Device> device;
    std::shared_ptr<OnDemand> onDemand;
    {
        std::lock_guard<std::mutex> lock(T().m);
        auto it = T().devices.find(reinterpret_cast<uintptr_t>(h));
        if (it == T().devices.end()) return FALSE;
        device = std::move(it->second);
        T().devices.erase(it);
        if (!device->Path().empty()) T().openPaths.erase(device->Path());
        auto od = T().onDemandOf.find(reinterpret_cast<uintptr_t>(h));
        if (od != T().onDemandOf.end()) {
            onDemand = std::move(od->second);
            T().onDemandOf.erase(od);
        }
    }
    // Outside the table's lock, because it waits for the service thread to end. It also comes
    // before the on-demand port's closed function, which thus finds this handle's descriptor
    // already closed.
    device->Close();
    ReleaseOnDemand(onDemand);
    return TRUE;
}

// Gives the device a handle value and enters it in the table. The static initialiser installs
// CloseDevice once, before the first handle is handed out.
HANDLE Register(std::shared_ptr<Device> device) {
    static const bool closerSet = [] {
        vesmor_win32::SetExternalCloser(&CloseDevice);
        return true;
    }();
    (void)closerSet;
    HANDLE h = vesmor_win32::NewExternalHandleValue();
    std::lock_guard<std::mutex> lock(T().m);
    T().devices[reinterpret_cast<uintptr_t>(h)] = std::move(device);
    return h;
}

// The returned pointer keeps the Device object in being for the length of the call, even if the
// handle is closed meanwhile.
std::shared_ptr<Device> Find(HANDLE h) {
    std::lock_guard<std::mutex> lock(T().m);
    auto it = T().devices.find(reinterpret_cast<uintptr_t>(h));
    if (it == T().devices.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

// For the calls that make sense on a terminal alone; another kind of descriptor is answered as an
// invalid handle.
std::shared_ptr<Device> FindTty(HANDLE h) {
    auto d = Find(h);
    if (d && !d->IsTty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return d;
}

}  // namespace

// The registry value is asked first, so it can redirect a COM name, and the built-in rules apply
// when it is absent, empty or not a string.
std::string vesmor_serial::ResolvePortName(const char* name) {
    if (!name) return {};
    std::string n = name;
    if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
    if (n.empty()) return {};
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char path[MAX_PATH] = {};
        // One byte is held back, so the zeroed array still ends the string when the stored value
        // comes without a terminator.
        DWORD size = sizeof path - 1;
        DWORD type = 0;
        LONG r = RegQueryValueExA(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
        RegCloseKey(key);
        if (r == ERROR_SUCCESS && type == REG_SZ && path[0]) return path;
    }
    if (n[0] == '/') return n;
    if (n.size() > 3 && (n[0] == 'C' || n[0] == 'c') && (n[1] == 'O' || n[1] == 'o') && (n[2] == 'M' || n[2] == 'm')) {
        char* end = nullptr;
        // The whole rest must be a number of at least 1: "COM5" gives /dev/ttyS4, while "COM0" and
        // "COM5x" give an empty string.
        long number = std::strtol(n.c_str() + 3, &end, 10);
        if (*end == '\0' && number >= 1) return "/dev/ttyS" + std::to_string(number - 1);
    }
    return {};
}

// The name is given without the "\\.\" prefix, which CreateFileA strips before its lookup. A
// handle opened through a replaced entry still holds that entry in onDemandOf, so its own closed
// function is called when it closes.
void vesmor_serial::SetOnDemandPort(const std::string& name, std::function<bool()> open, std::function<void()> closed) {
    std::shared_ptr<OnDemand> old;
    {
        std::lock_guard<std::mutex> lock(T().m);
        auto& entry = T().onDemand[UpperName(name)];
        old = std::move(entry);
        if (open) {
            entry = std::make_shared<OnDemand>();
            entry->open = std::move(open);
            entry->closed = std::move(closed);
        } else {
            T().onDemand.erase(UpperName(name));
        }
    }
    // What the old entry's functions hold goes here, outside the lock.
    old.reset();
}

namespace {
HANDLE OpenPort(LPCSTR fileName, DWORD access);
}

// The unnamed parameters are ignored: opens are exclusive whatever the share mode, and whether an
// operation is overlapped depends on the record passed to each call, not on a flag here.
HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
    if (!fileName || disposition != OPEN_EXISTING || std::strncmp(fileName, "\\\\.\\", 4) != 0) {
        SetLastError(fileName ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // A port that comes into being at its open: made first, then opened as any other.
    std::shared_ptr<OnDemand> onDemand;
    {
        std::lock_guard<std::mutex> lock(T().m);
        auto it = T().onDemand.find(UpperName(fileName + 4));
        if (it != T().onDemand.end()) {
            if (it->second->inUse) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            // Claimed under the lock before open runs, so two threads cannot both bring the device
            // into being.
            it->second->inUse = true;
            onDemand = it->second;
        }
    }
    if (onDemand && !onDemand->open()) {
        {
            std::lock_guard<std::mutex> lock(T().m);
            // There was no device, so closed is not called and just the claim is given back.
            onDemand->inUse = false;
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = OpenPort(fileName, access);
    if (!onDemand) return h;
    if (h == INVALID_HANDLE_VALUE) {
        // Saved because the closed function may change the last error before the caller sees it.
        const DWORD error = GetLastError();
        ReleaseOnDemand(onDemand);
        SetLastError(error);
        return h;
    }
    std::lock_guard<std::mutex> lock(T().m);
    T().onDemandOf[reinterpret_cast<uintptr_t>(h)] = std::move(onDemand);
    return h;
}

namespace {
// Reserves the path, opens and prepares the device, and registers it. From the reservation on,
// every failing exit has to call forget, or the path would stay refused for the life of the
// process.
HANDLE OpenPort(LPCSTR fileName, DWORD access) {
    const std::string path = vesmor_serial::ResolvePortName(fileName);
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    {
        std::lock_guard<std::mutex> lock(T().m);
        // The check is by path, not by name, since two port names can resolve to the same device.
        if (T().openPaths.count(path)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        T().openPaths.insert(path);
    }
    auto forget = [&] {
        std::lock_guard<std::mutex> lock(T().m);
        T().openPaths.erase(path);
    };
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK
    // keeps open from waiting for a carrier.
    int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    flags |= (access & GENERIC_READ) && (access & GENERIC_WRITE) ? O_RDWR : (access & GENERIC_WRITE) ? O_WRONLY : O_RDONLY;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // Saved first, as the work in forget may change errno. EBUSY is what a terminal held
        // exclusively by someone else answers.
        const int err = errno;
        forget();
        SetLastError(err == EBUSY ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    termios tio{};
    if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        forget();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        forget();
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Raw at once: a terminal's echo and line editing would corrupt the byte stream.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    // The device takes over the descriptor, and the path with it, so that CloseDevice can lift the
    // reservation.
    return Register(std::make_shared<Device>(fd, true, path));
}
}  // namespace

HANDLE CreateFileFromDescriptor(int fd) {
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    // Reads and writes run with the device's lock held until EAGAIN; on a blocking descriptor they
    // would hang there. The flag belongs to the open file, so duplicates of the descriptor become
    // non-blocking too.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return Register(std::make_shared<Device>(fd, isatty(fd) != 0, std::string()));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD n, LPDWORD bytesRead, LPOVERLAPPED ov) {
    auto d = Find(file);
    if (!d) return FALSE;
    // A null buffer is accepted for a length of 0.
    if (!buffer && n) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return d->Read(buffer, n, bytesRead, ov);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD n, LPDWORD written, LPOVERLAPPED ov) {
    auto d = Find(file);
    if (!d) return FALSE;
    if (!buffer && n) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return d->Write(buffer, n, written, ov);
}

// Works from the record alone, so it still answers after the handle is closed.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
    if (!ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    (void)file;
    ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
    if (status == STATUS_PENDING_) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // The status decides, not the event. The wait is cut into 50 ms pieces so that a signal
        // taken by another waiter delays the answer and does not lose it.
        while ((status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE)) == STATUS_PENDING_)
            WaitForSingleObject(ov->hEvent, 50);
    }
    // Filled in for failed operations too, so the partial count of an aborted read or write can be
    // had along with its error.
    if (bytes) *bytes = static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
    if (status != 0) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE file) {
    auto d = Find(file);
    if (!d) return FALSE;
    d->Cancel();
    return TRUE;
}

// The queue sizes are ignored; the call just checks that the handle is a terminal.
BOOL SetupComm(HANDLE file, DWORD, DWORD) { return FindTty(file) ? TRUE : FALSE; }

BOOL GetCommState(HANDLE file, LPDCB dcb) {
    auto d = FindTty(file);
    if (!d) return FALSE;
    if (!dcb) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *dcb = d->State();
    return TRUE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
    auto d = FindTty(file);
    if (!d) return FALSE;
    // Every refusal by SetState, whether an unsupported value or a failure of the device, is
    // reported as ERROR_INVALID_PARAMETER.
    if (!dcb || !d->SetState(*dcb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// Timeouts apply to wrapped descriptors as well, hence Find and not FindTty.
BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS t) {
    auto d = Find(file);
    if (!d) return FALSE;
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *t = d->Timeouts();
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS t) {
    auto d = Find(file);
    if (!d) return FALSE;
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    d->SetTimeouts(*t);
    return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD mask) {
    auto d = Find(file);
    return d ? d->SetMask(mask) : FALSE;
}

BOOL GetCommMask(HANDLE file, LPDWORD mask) {
    auto d = Find(file);
    if (!d || !mask) return FALSE;
    *mask = d->Mask();
    return TRUE;
}

BOOL WaitCommEvent(HANDLE file, LPDWORD mask, LPOVERLAPPED ov) {
    auto d = Find(file);
    return d ? d->WaitEvent(mask, ov) : FALSE;
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
    auto d = Find(file);
    if (!d) return FALSE;
    d->Purge(flags);
    return TRUE;
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat) {
    auto d = Find(file);
    if (!d) return FALSE;
    // Line errors are not tracked, so this is 0 each time; the call serves to ask for the queue
    // sizes. The two counts are taken one after the other and are not a single snapshot.
    if (errors) *errors = 0;
    if (stat) {
        stat->fFlags = 0;
        stat->cbInQue = d->InQueue();
        stat->cbOutQue = d->OutQueue();
    }
    return TRUE;
}
