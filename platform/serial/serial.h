// Serial communications and overlapped device I/O of the platform layer, over termios and POSIX
// descriptors. Names, signatures and values are the documented Win32 ones; the implementation is ours.
//
// What a handle is:
// - CreateFileA on "\\.\NAME" opens a serial port. NAME resolves through the registry store: the value
//   NAME of HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM holds the device path (/dev/ttyUSB0,
//   /dev/ttyACM0, a pseudo-terminal's /dev/pts/N). Without such a value, "COMn" is /dev/ttyS<n-1> and a
//   NAME that starts with '/' is the path itself. The device is put in raw mode at once and opened
//   exclusively (a second open in this process, or TIOCEXCL's refusal, answers ERROR_ACCESS_DENIED).
// - CreateFileFromDescriptor wraps a descriptor of another kind (one end of a socket pair, a pipe):
//   ReadFile, WriteFile and the overlapped calls work on it, the comm calls answer ERROR_INVALID_HANDLE
//   (except on a terminal).
// - CloseHandle closes either; every pending operation completes first with ERROR_OPERATION_ABORTED.
//
// Overlapped operations: ReadFile, WriteFile and WaitCommEvent with an OVERLAPPED whose hEvent is an
// event of win32_thread.h. They answer FALSE with ERROR_IO_PENDING, or TRUE when they completed at
// once; on completion the record's Internal (a Win32 error code, 0 for success) and InternalHigh (bytes)
// are set and its event is signalled. One read, one write and one comm wait may be pending per handle
// at a time. Each handle has a service thread that does the I/O; the caller's buffer and record must
// stay valid until the operation completes, is purged or the handle is closed.
//
// Read timeouts follow COMMTIMEOUTS: a read ends when its buffer is full; when the total timeout
// (multiplier x bytes + constant, when either is not 0) runs out; when ReadIntervalTimeout passes
// between two bytes after the first (the first byte is waited for without that limit); at once with
// what is there when ReadIntervalTimeout is MAXDWORD and both totals are 0. A write ends when all its
// bytes are out, or with the bytes written so far when its total timeout runs out. An end of the
// stream (peer closed, terminal hung up) completes a pending read with ERROR_BROKEN_PIPE.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32/win32_types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#ifndef ERROR_BROKEN_PIPE
#define ERROR_BROKEN_PIPE 109L
#endif
#ifndef ERROR_OPERATION_ABORTED
#define ERROR_OPERATION_ABORTED 995L
#endif
#ifndef ERROR_IO_INCOMPLETE
#define ERROR_IO_INCOMPLETE 996L
#endif
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#define STATUS_PENDING_ 0x00000103u

struct OVERLAPPED {
    ULONG_PTR Internal;      // status: STATUS_PENDING while pending, then a Win32 error code (0: success)
    ULONG_PTR InternalHigh;  // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

// ---- Comm state, timeouts, events ------------------------------------------------------------------------
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");
typedef DCB* LPDCB;

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define CBR_9600 9600u
#define CBR_19200 19200u
#define CBR_38400 38400u
#define CBR_57600 57600u
#define CBR_115200 115200u
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
typedef COMMTIMEOUTS* LPCOMMTIMEOUTS;

struct COMSTAT {
    DWORD fFlags;
    DWORD cbInQue;
    DWORD cbOutQue;
};
typedef COMSTAT* LPCOMSTAT;

#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u

#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// ---- Calls -----------------------------------------------------------------------------------------------
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// A handle over a descriptor this process made (the handle owns it from now on; CloseHandle closes it).
HANDLE CreateFileFromDescriptor(int fd);
// Without an OVERLAPPED the call waits until the operation completes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
// FALSE with ERROR_IO_INCOMPLETE while pending and not waiting; FALSE with the operation's error.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Completes every pending operation of the handle with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE file);

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL GetCommState(HANDLE file, LPDCB dcb);
BOOL SetCommState(HANDLE file, LPDCB dcb);
BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
// A pending WaitCommEvent completes with an event mask of 0.
BOOL SetCommMask(HANDLE file, DWORD eventMask);
BOOL GetCommMask(HANDLE file, LPDWORD eventMask);
BOOL WaitCommEvent(HANDLE file, LPDWORD eventMask, LPOVERLAPPED overlapped);
// Aborts (PURGE_RXABORT, PURGE_TXABORT) the pending read and write; clears (PURGE_RXCLEAR, PURGE_TXCLEAR)
// the device's input and output queues.
BOOL PurgeComm(HANDLE file, DWORD flags);
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat);

namespace vesmor_serial {
// The device path of a port name ("COM5" or "\\.\COM5"), by the rules above; empty when none.
std::string ResolvePortName(const char* name);
// A port whose device comes into being when it is opened (a simulated device): CreateFileA of the name
// first calls open, which makes the device and registers its path (false: there is none, and the open
// fails with ERROR_FILE_NOT_FOUND); once that handle is closed (or the open fails later on), closed is
// called. One handle at a time: a second open while the first is held answers ERROR_ACCESS_DENIED, as
// the exclusive open of any port does. Both run on the thread that opens or closes, with no lock of this
// layer held. Empty functions remove the name's entry. Names compare without case.
void SetOnDemandPort(const std::string& name, std::function<bool()> open, std::function<void()> closed);
}  // namespace vesmor_serial
