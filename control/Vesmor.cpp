/*
 * Runs the life of a telephony control and carries its log, properties, wave-device lookup and
 * error texts. InitializeSteps builds from the bottom up: log file, hidden window, worker pipe,
 * registration with the process-wide TAPI connection, then the line and phone collections.
 * Uninitialize ends the calls' media first, while window and worker can still take the closing
 * messages, and closes the log last. A log entry is formatted in WriteLogV, written by
 * WriteLogFile and then fired as events. Separate locks guard the log file, the error and level
 * values, the device-class texts and the device names, and here they are released before an event
 * fires, because a handler may call back into the control.
 */
#include "control/Vesmor.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "control/ErrorText.h"
#include "control/StringTable.h"
#include "media/Pipe.h"
#include "media/WaveFormat.h"
#include "modem/IOPipe.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Collections.h"
#include "platform/audio/wave.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_file.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_spin.h"
#include "platform/win32/win32_thread.h"
#include "platform/win32/win32_version.h"
#include "objects/Line.h"
#include "objects/TAPIPhone.h"
#include "platform/telephony/tapi.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"

namespace {

constexpr size_t kEntrySize = 2048;     // one log entry, terminator included
constexpr size_t kMessageSize = 200;    // one string-table message, terminator included
constexpr DWORD kTapiApiVersion = 0x00020002;

// Guards only the pointer below. Initialize and Uninitialize take the connection's Turn first and
// this lock inside it; taking them the other way round could deadlock.
std::mutex g_connectionLock;
CTapiConnection* g_connectionInUse = nullptr;

// The entry text in UTF-16, for the events; a buffer of the caller's, so that an event handler that logs
// again on the same thread cannot overwrite what the outer entry still fires. length is the text's own
// length (without its end zero); only that much is converted.
void ToWide(const char* text, size_t length, WCHAR* wide, size_t units) {
    // The result is terminated on each path, the null text included. units must be at least 1.
    wide[0] = 0;
    if (units > 1) wide[1] = 0;
    if (!text) return;
    // With 2048 units a text of 3000 characters is cut to 2047, which leaves room for the end
    // zero.
    if (length >= units) length = units - 1;
    // length + 1 takes the text's own zero along. A result of 0 means the conversion failed, and
    // the event then carries an empty text instead of half of one.
    if (MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length + 1), wide, static_cast<int>(units)) == 0)
        wide[0] = 0;
    wide[units - 1] = 0;
}

// Opens a log file for appending in text mode and reads its size once; the size is then kept by the writer.
int OpenLogStream(const std::string& path, FILE** stream, int64_t* size) {
    *stream = nullptr;
    *size = -1;
    int err = fopen_s(stream, path.c_str(), "a");
    if (err != 0 || !*stream) return err != 0 ? err : (errno != 0 ? errno : EINVAL);
    // Opening for append need not put the position at the end before the first write, so it is
    // moved there to read the size. If that fails size stays -1: the file is still written, but
    // WriteLogFile cannot tell when to rotate it.
    if (std::fseek(*stream, 0, SEEK_END) == 0) {
        long end = std::ftell(*stream);
        if (end >= 0) *size = end;
    }
    return 0;
}

// Returns either a literal or the caller's buffer, so the buffer must live as long as the result
// is used. A level without a name is shown as its number; 16 bytes hold any 32-bit value, the
// longest being 11 characters.
const char* DebugLevelName(log_level_t level, char* buffer, size_t size) {
    switch (level) {
    case LOG_TRACE:
        return "LOG_TRACE";
    case LOG_DEBUG:
        return "LOG_DEBUG";
    case LOG_INFO:
        return "LOG_INFO";
    case LOG_WARN:
        return "LOG_WARN";
    case LOG_ERROR:
        return "LOG_ERROR";
    }
    std::snprintf(buffer, size, "%d", static_cast<int>(level));
    return buffer;
}

}  // namespace

// The lock covers the reading of the pointer, not the use of the connection. The result is null
// before a first registration and after the last control has left.
CTapiConnection* VesmorConnectionInUse() {
    std::lock_guard<std::mutex> guard(g_connectionLock);
    return g_connectionInUse;
}

// ---------------------------------------------------------------------------------------------------
// Construction and destruction

CVesmor::CVesmor() {
    // The property defaults of the members above; then the defaults step.
    m_isVB6Host = GetModuleHandleA("MSVBVM60.DLL") != nullptr;
    InitStandardFormats();
    m_pipe = new CPipe();
    m_ioPipe = new CIOPipe();
}

// Uninitialize comes first because it still needs the window and the worker. It may have run
// already; its steps find their pointers cleared and do nothing.
CVesmor::~CVesmor() {
    Uninitialize();
    ReleaseSpeech();
    if (m_ioPipe) {
        m_ioPipe->Stop();
        delete m_ioPipe;
        m_ioPipe = nullptr;
    }
    // Joins the worker thread; in cross-thread mode it may still be inside this object until then.
    delete m_pipe;
    m_pipe = nullptr;
    // The hidden window and its class go with m_window.
}

// ---------------------------------------------------------------------------------------------------
// Initialize / Uninitialize

HRESULT CVesmor::Initialize(VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    // Exceptions end here as a log entry and E_FAIL, so none leaves through the interface method.
    try {
        return InitializeSteps(started);
    } catch (const std::exception& e) {
        LogTrace(4, nullptr, "\n\nException:\n%s\n", e.what());
    } catch (...) {
        LogTrace(4, nullptr, "\n\nException:\n%s\n", "");
    }
    return E_FAIL;
}

HRESULT CVesmor::InitializeSteps(VARIANT_BOOL_T* started) {
    OpenLogFile();
    // The number identifies the registration, and 0 stands for none. Asking first keeps a repeated
    // Initialize from registering a second listener, which would log each debug text twice.
    if (!m_debugListener.load()) m_debugListener.store(AddDebugListener(&CVesmor::OnDebugOutput, this));
    *started = 0;
    // A second call is reported as message 153 but still returns S_OK; started is 0, so a caller
    // has to look at it and not just at the result.
    if (m_client) {
        LogError(153, nullptr, nullptr);
        return S_OK;
    }
    LogDebug(0, nullptr, "%s x64 v:%s", GetModuleDescription(), GetModuleVersion());

    // The window must exist before StartPipe, which hands its handle to the worker.
    if (!m_window.Create(this, "VesmorInvisibleWindowClass")) return E_FAIL;

    // The worker thread runs; the wait (at most 100 ms) ends as soon as it is ready for notifications.
    StartPipe();
    if (m_pipe) m_pipe->WaitUntilRunning(100);

    static std::once_flag comOnce;
    // Runs once in the process, on the thread that gets here first; later controls skip it.
    std::call_once(comOnce, [] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); });

    CTapiConnection& connection = CTapiConnection::TapiConn;
    {
        // Another control that registers or leaves meanwhile waits for this one's registration.
        CTapiConnection::Turn turn(connection);
        {
            // Held for the assignment alone. std::mutex is not recursive, so a call to
            // VesmorConnectionInUse during the registration below would block for good if the lock
            // were still held.
            std::lock_guard<std::mutex> guard(g_connectionLock);
            g_connectionInUse = &connection;
        }
        // The record made for this control (the newest record may already be another control's).
        TAPI_CLIENT* client = nullptr;
        DWORD registration = connection.AddClient(m_seams, GetModuleDescription(), kTapiApiVersion, &client);
        *started = registration == 0 ? 1 : 0;
        connection.Log(LOG_TRACE, nullptr, "Init()");
        // No devices is a message, not a failure: the control stays registered and goes on with an
        // empty list of lines.
        if (*started == 1 && connection.GetNumLines() == 0) LogDebug(101, nullptr, nullptr);

        m_client = client;
        if (!m_client) return E_FAIL;

        // Lines whose capabilities cannot be read are of no use: they go, last first.
        std::vector<CTapiLine*> enumerated = m_client->lines.Items();
        // The loop walks its own copy of the pointers, so DropLine can take a line out of the
        // client's list without upsetting the iteration.
        for (auto it = enumerated.rbegin(); it != enumerated.rend(); ++it)
            if (!(*it)->GetDevCaps()) connection.DropLine(m_client, *it);
    }

    // Without memory for the lines the control goes on: the user is told and get_Lines answers
    // E_POINTER. Failing to make the phones collection ends the method with S_FALSE.
    m_lines = new (std::nothrow) CTAPILines();
    if (m_lines) {
        m_lines->Attach(&m_client->lines, COLLECTION_LINES);
        // This reference is the control's own; Uninitialize gives it back.
        m_lines->AddRef();
    } else {
        MessageBoxA(nullptr, "Unable to create the instance of ITAPILines!", GetModuleDescription(),
                    MB_OK | MB_ICONERROR);
    }

    m_phones = new (std::nothrow) CTAPIPhones();
    if (!m_phones) return S_FALSE;
    m_phones->Attach(&m_client->phones, COLLECTION_PHONES);
    m_phones->AddRef();

    char levelBuffer[16];
    char debugText[64];
    std::snprintf(debugText, sizeof(debugText), "Debug Level: %s",
                  DebugLevelName(m_debugLevel, levelBuffer, sizeof(levelBuffer)));
    // Sent straight to the event, so the host sees the level even when that level would hold the
    // entry back.
    FireDebugDirect(debugText);

    LogDebug(0, nullptr, "initialize successfully, found %d TAPI devices, CrossThreadEvents %s.",
             static_cast<int>(m_client->lines.GetCount()),
             connection.GetCrossThreadEvents() ? "enabled" : "disabled");
    *started = 1;
    WriteSystemReport();
    // A location chosen before takes effect now.
    if (m_currentLocationID != -1) set_CurrentLocationID(m_currentLocationID);
    return S_OK;
}

void CVesmor::StartPipe() {
    if (!m_pipe) return;
    // The mode is read once, when the worker starts, which is why set_CrossThreadEvents refuses a
    // change after initialisation.
    bool direct = CTapiConnection::TapiConn.GetCrossThreadEvents();
    m_pipe->Start(m_window.GetHwnd(), this, direct);
}

// Logs each non-blank line of a debug text as its own entry, trimmed of blanks and tabs. "ab \r\n"
// gives "ab": the carriage return ends that line at 3, and the line feed then ends an empty line,
// which is dropped.
void CVesmor::OnDebugOutput(void* control, const char* text) {
    auto* self = static_cast<CVesmor*>(control);
    const std::string all = text ? text : "";
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find_first_of("\r\n", start);
        if (end == std::string::npos) end = all.size();
        const size_t first = all.find_first_not_of(" \t", start);
        // On a blank line the search runs on into the next line or to npos. Both lie at or beyond
        // end, so this one test skips the line.
        if (first < end) {
            const size_t last = all.find_last_not_of(" \t", end - 1);
            // The text goes in as an argument and not as the format, so a percent sign in it is
            // not read as a conversion.
            self->WriteLog(LOG_DEBUG, 0, nullptr, "%s", all.substr(first, last - first + 1).c_str());
        }
        start = end + 1;
    }
}

// Stops playing and recording on the calls of this control's lines and waits for their players and
// recorders to go. A line or call that cannot be had is skipped, so one failure does not keep the
// others running.
void CVesmor::StopMediaOfCalls() {
    if (!m_client) return;
    for (CTapiLine* part : m_client->lines.Items()) {
        CLine* line = static_cast<CLine*>(part);
        CTAPICalls* calls = nullptr;
        if (FAILED(line->get_Calls(&calls)) || !calls) continue;
        for (ULONG i = 0; i < calls->GetCount(); ++i) {
            CCall* element = nullptr;
            if (FAILED(calls->get_Item(i, &element)) || !element) continue;
            if (CCall* call = AcquireCallObject(element)) {  // skipped when it went meanwhile
                call->StopPlayBack();
                call->StopRecord();
                // The closed player and recorder go with their close messages (to the hidden window,
                // or straight from the wave thread with CrossThreadEvents): they are taken before the
                // window goes, within the time a stop of the call's media is given.
                const HWND window = m_window.GetHwnd();
                // Each call gets its own 300 ms, so several calls that do not finish add up.
                const ULONGLONG until = GetTickCount64() + 300;
                while ((call->GetPlayer() || call->GetRecorder()) && GetTickCount64() < until) {
                    MSG msg;
                    bool handled = false;
                    // The handle is tested first because PeekMessageA with a null window would
                    // take messages of all the thread's windows, the host's included.
                    while (window && PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
                        DispatchMessageA(&msg);
                        handled = true;
                    }
                    // Waits up to 1 ms when nothing was queued. This keeps the loop from spinning
                    // and lets it notice a player or recorder that goes without a message to this
                    // window.
                    if (!handled) MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
                }
                // Gives back the reference AcquireCallObject took; until then the call cannot
                // vanish while its media are being stopped.
                CLine::ReleaseCall(call);
            }
        }
        if (calls->Release() == 0) calls->Destroy(1);
    }
}

HRESULT CVesmor::Uninitialize() {
    // The calls' media end while the window and the wave thread still take their closes.
    StopMediaOfCalls();
    // Debug output of the process no longer reaches this control (a text being written now ends first).
    if (const uint64_t listener = m_debugListener.exchange(0)) RemoveDebugListener(listener);
    {
        // With the flags cleared the next GetWaveDeviceID asks the system again, so devices added
        // or removed meanwhile are seen after a new Initialize.
        std::lock_guard<std::mutex> guard(m_deviceNamesLock);
        m_recordDeviceNames.clear();
        m_playDeviceNames.clear();
        m_recordNamesBuilt = m_playNamesBuilt = false;
    }
    m_window.Destroy();
    // End-of-call messages that were still queued went with the window: their references come back.
    ReleaseEndCallHolds();

    CTapiConnection* connection = VesmorConnectionInUse();
    // A control that is still registered has to leave even when the shared pointer is already
    // null.
    if (!connection && m_client) connection = &CTapiConnection::TapiConn;
    if (connection) {
        // Leaving and, for the last control, shutting TAPI down is one step to a control that registers.
        CTapiConnection::Turn turn(*connection);
        if (m_client) {
            connection->RemoveClient(m_client);
            m_client = nullptr;
        }
        // Asked after this control's own record is gone: no client left means it was the last one,
        // and the standard formats and TAPI go with it.
        if (!connection->GetLastClient()) {
            FreeStandardFormats();
            connection->Shutdown();
            std::lock_guard<std::mutex> guard(g_connectionLock);
            g_connectionInUse = nullptr;
        }
    }

    // The collections are released; whoever sees the last reference go destroys.
    ReleaseDialingLists();
    // The pointer is cleared after the release, so a second Uninitialize, such as the
    // destructor's, does not release the collection again.
    if (m_phones) {
        if (m_phones->Release() == 0) m_phones->Destroy();
        m_phones = nullptr;
    }
    if (m_lines) {
        if (m_lines->Release() == 0) m_lines->Destroy();
        m_lines = nullptr;
    }

    // Closed last, so entries from the steps above still reach the file.
    CloseLogFile();
    return S_OK;
}

HRESULT CVesmor::get_Lines(CTAPILines** lines) {
    if (!lines) return E_POINTER;
    *lines = m_lines;
    if (!m_lines) return E_POINTER;
    // The caller gets its own reference and must release it.
    m_lines->AddRef();
    return S_OK;
}

// Unlike get_Lines, this succeeds without a collection: before Initialize the caller gets null and
// S_OK, so the pointer has to be tested.
HRESULT CVesmor::get_Phones(CTAPIPhones** phones) {
    if (!phones) return E_POINTER;
    *phones = m_phones;
    if (m_phones) m_phones->AddRef();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Log facility

#define VESMOR_LOG_SHORTHAND(name, level)                                          \
    LONG CVesmor::name(LONG code, const char* lineName, const char* format, ...) { \
        va_list args;                                                              \
        va_start(args, format);                                                    \
        LONG r = WriteLogV(level, code, lineName, format, args);                   \
        va_end(args);                                                              \
        return r;                                                                  \
    }
// The generated methods differ only in their level. Each starts and ends the argument list itself,
// and WriteLogV reads it once.
VESMOR_LOG_SHORTHAND(LogTrace, LOG_TRACE)
VESMOR_LOG_SHORTHAND(LogDebug, LOG_DEBUG)
VESMOR_LOG_SHORTHAND(LogInfo, LOG_INFO)
#undef VESMOR_LOG_SHORTHAND

LONG CVesmor::WriteLogV(log_level_t level, LONG code, const char* lineName, const char* format, va_list args) {
    // The text comes from format when there is one, otherwise from the string table by code; with
    // neither, only the line prefix remains. LogDebug(101, nullptr, nullptr) thus writes the
    // table's text for 101, and the file line ends in "(code:101)".
    char text[kEntrySize] = {};
    // Text is put in place by hand where no conversion is needed: once a library registers its own
    // printf conversions, every format the C library reads takes its slow path.
    auto append = [&text](size_t at, const char* part) {
        // at never passes kEntrySize - 1, since each call returns at most that, so the subtraction
        // cannot wrap and there is room for the end zero. A part that does not fit is cut.
        const size_t n = std::min(std::strlen(part), kEntrySize - 1 - at);
        std::memcpy(text + at, part, n);
        text[at + n] = '\0';
        return at + n;
    };
    size_t prefix = 0;
    // The innermost call runs first and each returns the new length. For the line name COM1 the
    // prefix is 6 + 4 + 3 = 13 characters.
    if (lineName) prefix = append(append(append(0, "Line:'"), lineName), "' \t");
    size_t length = prefix;
    if (format || code == 0) {
        if (format && std::strcmp(format, "%s") == 0) {
            const char* part = va_arg(args, const char*);
            // A null argument is spelled out here because strlen in append cannot take it.
            length = append(prefix, part ? part : "(null)");
        } else if (format) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            int n = std::vsnprintf(text + prefix, kEntrySize - prefix, format, args);
#pragma GCC diagnostic pop
            // vsnprintf returns the length it would have needed. With a prefix of 13 and a text of
            // 3000, length becomes 2047, what the buffer really holds. On an error (negative)
            // length stays at the prefix.
            if (n > 0) length = std::min(prefix + static_cast<size_t>(n), kEntrySize - 1);
        }
    } else {
        char message[kMessageSize];
        // The table text serves as the format, so the caller's arguments must fit its conversions.
        // A code the table lacks gives an empty text and the entry keeps only its prefix.
        LoadMessageText(static_cast<UINT>(code), message, sizeof(message));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = std::vsnprintf(text + prefix, kEntrySize - prefix, message, args);
#pragma GCC diagnostic pop
        if (n > 0) length = std::min(prefix + static_cast<size_t>(n), kEntrySize - 1);
    }

    log_level_t threshold;
    {
        // The level is copied so that the lock is free when the events fire; a handler that calls
        // get_DebugLevel or get_ErrString would otherwise block on it.
        std::lock_guard<std::mutex> guard(m_errLock);
        threshold = m_debugLevel;
    }
    const bool debugEvent = static_cast<int32_t>(level) >= static_cast<int32_t>(threshold);
    // The text is converted only for an entry that fires an event.
    WCHAR wide[kEntrySize];
    if (level == LOG_INFO || level == LOG_ERROR || debugEvent) ToWide(text, length, wide, kEntrySize);
    // The file gets the entry whatever the debug level is; the level only decides about the debug
    // event. Written before the events, the entry also precedes what a handler logs.
    WriteLogFile(text, code);

    if (level == LOG_INFO) {
        Fire_OnInfo(code, wide);
    } else if (level == LOG_ERROR) {
        {
            std::lock_guard<std::mutex> guard(m_errLock);
            // Entry 122 reports a TAPI error by name. LineErrorText and PhoneErrorText have their
            // own way of setting m_errCode to the TAPI code, and storing 122 over it would lose
            // that code.
            if (code != 122) m_errCode = code;
            m_errString = text;
        }
        Fire_OnError(code, wide);
    }
    // An error or info entry at or above the level fires twice: its own event first, then the
    // debug event.
    if (debugEvent) Fire_OnDebug(wide);
    return 0;
}

// Fires the debug event without the level test and without a file entry. The log-file functions
// report their own failures this way, since writing them to the file that failed would lead back
// here.
void CVesmor::FireDebugDirect(const char* text) {
    WCHAR wide[kEntrySize];
    ToWide(text, text ? std::strlen(text) : 0, wide, kEntrySize);
    Fire_OnDebug(wide);
}

// Returns 0 when the entry is in the file, 1 when no file is open, and E_FAIL when the size is
// unknown under a limit or the file could not be reopened after rotation. In the E_FAIL cases the
// entry itself was still handed to the old file.
HRESULT CVesmor::WriteLogFile(const char* text, LONG code) {
    if (!text) text = "";
    const size_t textLength = std::strlen(text);
    std::string failedPath;
    int failedErrno = 0;
    HRESULT result = 0;
    const bool toStderr = DebugOutputToStderr();
    {
        // Entries come from the window's thread and the media worker at once, each holding the lock
        // for one write: a writer that finds it taken watches a short while before it sleeps, since a
        // sleeper wakes only well after the release on a loaded machine.
        WatchedLockGuard guard(m_logLock);
        if (!m_logStream && !toStderr) return 1;
        // The whole line is formatted first and written at once: time stamp, text, code suffix, line end.
        SYSTEMTIME t;
        GetLocalTime(&t);
        char stamp[64];
        int stampLength = std::snprintf(stamp, sizeof(stamp), "%4d-%02d-%02d %02d:%02d:%02d.%03d--\t", t.wYear,
                                        t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
        if (stampLength < 0) stampLength = 0;
        // snprintf returns the full length even when it cut the text, so the value is brought back
        // to what the buffer holds before it is used as a copy length.
        if (static_cast<size_t>(stampLength) >= sizeof(stamp)) stampLength = sizeof(stamp) - 1;
        char suffix[32] = "\n";
        int suffixLength = 1;
        if (code != 0) suffixLength = std::snprintf(suffix, sizeof(suffix), "(code:%d)\n", static_cast<int>(code));

        char buffer[kEntrySize + sizeof(stamp) + sizeof(suffix)];
        std::string large;  // a text longer than an entry (the system report)
        const size_t total = static_cast<size_t>(stampLength) + textLength + static_cast<size_t>(suffixLength);
        char* line = buffer;
        // The local buffer takes 2048 + 64 + 32 = 2144 bytes, enough for any entry from WriteLogV;
        // only longer texts pay for an allocation. No end zero is added, as the writes below go by
        // total.
        if (total > sizeof(buffer)) {
            large.resize(total);
            line = large.data();
        }
        std::memcpy(line, stamp, static_cast<size_t>(stampLength));
        std::memcpy(line + stampLength, text, textLength);
        std::memcpy(line + stampLength + textLength, suffix, static_cast<size_t>(suffixLength));
        // A host that asked for the debug texts on standard error (VESMOR_DEBUG_STDERR) sees every entry
        // of the log there too, with or without a log file.
        if (toStderr) std::fwrite(line, 1, total, stderr);
        if (!m_logStream) return 1;
        std::fwrite(line, 1, total, m_logStream);
        // Flushed per entry, so it leaves the process's buffer at once and is not lost if the
        // program ends abruptly.
        std::fflush(m_logStream);
        // In the file every line end is a carriage return and a line feed.
        size_t lineEnds = 0;
        // memchr gets the bytes left from p on, so the search ends at total, and at the last line
        // feed p steps to the end with nothing left.
        for (const char* p = line; (p = static_cast<const char*>(std::memchr(p, '\n', total - (p - line)))); ++p)
            ++lineEnds;
        // Keeps the size without asking the file. "idle" with code 102 is 26 bytes of stamp, 4 of
        // text and 11 of suffix, 41 in total, plus 1 for the added carriage return: 42.
        if (m_logPosition >= 0) m_logPosition += static_cast<int64_t>(total + lineEnds);

        // A limit of 0 means the file grows without rotation.
        if (m_logFileMaxSize < 1) return 0;
        if (m_logPosition < 0) return E_FAIL;
        // Exactly at the limit the file stays; one byte more rotates it.
        if (m_logPosition <= m_logFileMaxSize) return 0;

        // Rotate: the entry that crossed the threshold is the last line of the backup.
        std::fclose(m_logStream);
        m_logStream = nullptr;
        m_logPosition = -1;
        std::string backup = m_logFile + ".backup";
        // There is one backup, replaced at each rotation. If the move fails, the old file is
        // reopened for append, is still over the limit, and the next entry tries again.
        MoveFileExA(m_logFile.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING);
        FILE* stream = nullptr;
        int64_t size = -1;
        int err = OpenLogStream(m_logFile, &stream, &size);
        if (err == 0) {
            m_logStream = stream;
            m_logPosition = size;
        } else {
            failedPath = m_logFile;
            failedErrno = err;
            result = E_FAIL;
        }
    }
    // Reported after the lock is released: a handler that logs comes back to WriteLogFile, which
    // needs m_logLock.
    if (result == E_FAIL) {
        char message[kEntrySize];
        std::snprintf(message, sizeof(message), "Can't open log file (%s) for saving (%d).", failedPath.c_str(),
                      failedErrno);
        FireDebugDirect(message);
    }
    return result;
}

HRESULT CVesmor::OpenLogFile() {
    std::string path;
    int err = 0;
    {
        std::lock_guard<std::mutex> guard(m_logLock);
        // An open file or an empty path counts as success, so this can be called again at any time
        // without opening a second stream.
        if (m_logStream) return 0;
        if (m_logFile.empty()) return 0;
        FILE* stream = nullptr;
        int64_t size = -1;
        err = OpenLogStream(m_logFile, &stream, &size);
        if (err == 0) {
            m_logStream = stream;
            m_logPosition = size;
            return 0;
        }
        path = m_logFile;
    }
    char message[kEntrySize];
    std::snprintf(message, sizeof(message), "Can't open log file (%s) for saving (%d).", path.c_str(), err);
    FireDebugDirect(message);
    return E_FAIL;
}

HRESULT CVesmor::CloseLogFile() {
    std::lock_guard<std::mutex> guard(m_logLock);
    if (!m_logStream) return 1;
    std::fclose(m_logStream);
    m_logStream = nullptr;
    return 0;
}

bool CVesmor::IsLogFileOpen() {
    std::lock_guard<std::mutex> guard(m_logLock);
    return m_logStream != nullptr;
}

HRESULT CVesmor::get_LogFile(std::string& path) {
    std::lock_guard<std::mutex> guard(m_logLock);
    path = m_logFile;
    return S_OK;
}

// With no log open the path is just stored for the next OpenLogFile; with one open, logging moves
// to the new file at once. An empty path closes the log and leaves it closed, and null changes
// nothing.
HRESULT CVesmor::set_LogFile(const char* path) {
    if (!path) return S_OK;
    bool reopen = false;
    {
        std::lock_guard<std::mutex> guard(m_logLock);
        m_logFile = path;
        if (m_logStream) {
            std::fclose(m_logStream);
            m_logStream = nullptr;
            reopen = true;
        }
    }
    // Called outside the lock, as OpenLogFile takes m_logLock itself.
    if (reopen) OpenLogFile();
    return S_OK;
}

HRESULT CVesmor::get_LogFileMaxSize(LONG* size) {
    if (!size) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_logLock);
    *size = m_logFileMaxSize;
    return S_OK;
}

HRESULT CVesmor::set_LogFileMaxSize(LONG size) {
    if (size < 0) return SetErrMsg(E_INVALIDARG, "LogFileMaxSize must not be negative.");
    // Limits from 1 to 8191 are passed over and the former limit stays, although the result is
    // S_OK. 0 and values from 8192 on are stored.
    if (size >= 1 && size <= 8191) return S_OK;
    std::lock_guard<std::mutex> guard(m_logLock);
    m_logFileMaxSize = size;
    return S_OK;
}

HRESULT CVesmor::get_DebugLevel(log_level_t* level) {
    if (!level) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_errLock);
    *level = m_debugLevel;
    return S_OK;
}

HRESULT CVesmor::set_DebugLevel(log_level_t level) {
    std::lock_guard<std::mutex> guard(m_errLock);
    m_debugLevel = level;
    return S_OK;
}

HRESULT CVesmor::get_ErrCode(LONG* code) {
    if (!code) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_errLock);
    *code = m_errCode;
    return S_OK;
}

HRESULT CVesmor::get_ErrString(std::string& text) {
    std::lock_guard<std::mutex> guard(m_errLock);
    text = m_errString;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Control properties

HRESULT CVesmor::get_AboutVersion(std::string& version) {
    version = GetModuleVersion();
    return S_OK;
}

// True is given as -1, the automation value with all bits set, so hosts should test for non-zero
// and not for 1.
HRESULT CVesmor::get_CrossThreadEvents(VARIANT_BOOL_T* value) {
    if (!value) return E_INVALIDARG;
    *value = CTapiConnection::TapiConn.GetCrossThreadEvents() ? -1 : 0;
    return S_OK;
}

HRESULT CVesmor::set_CrossThreadEvents(VARIANT_BOOL_T value) {
    // Refused once registered, because the worker already runs in the mode StartPipe read. The
    // refusal comes as an error event with S_OK. The setting lives in the shared connection, so it
    // holds for all controls of the process.
    if (m_client) {
        LogError(0, nullptr, "'CrossThreadEvents' property take effect only before the initialize() method.");
        return S_OK;
    }
    if (value && m_isVB6Host) {
        LogError(0, nullptr, "Visual Basic 6.0 does not support 'CrossThreadEvents'.");
        return S_OK;
    }
    CTapiConnection::TapiConn.SetCrossThreadEvents(value != 0);
    return S_OK;
}

HRESULT CVesmor::get_FullDuplexVoice(VARIANT_BOOL_T* value) {
    if (!value) return E_INVALIDARG;
    *value = m_fullDuplexVoice;
    return S_OK;
}

HRESULT CVesmor::set_FullDuplexVoice(VARIANT_BOOL_T value) {
    m_fullDuplexVoice = value;
    return S_OK;
}

HRESULT CVesmor::get_AutoDropOnDisconnect(VARIANT_BOOL_T* value) {
    if (!value) return E_INVALIDARG;
    *value = m_autoDropOnDisconnect;
    return S_OK;
}

HRESULT CVesmor::set_AutoDropOnDisconnect(VARIANT_BOOL_T value) {
    m_autoDropOnDisconnect = value;
    return S_OK;
}

HRESULT CVesmor::get_BaudotRate(LONG* value) {
    if (!value) return E_POINTER;
    *value = m_baudotRate;
    return S_OK;
}

HRESULT CVesmor::set_BaudotRate(LONG value) {
    if (value < 0 || value > 5) return SetErrMsg(E_INVALIDARG, "BaudotRate must be between 0 and 5.");
    m_baudotRate = value;
    return S_OK;
}

HRESULT CVesmor::get_GenerateAmplitude(double* value) {
    if (!value) return E_POINTER;
    *value = m_generateAmplitude;
    return S_OK;
}

HRESULT CVesmor::set_GenerateAmplitude(double value) {
    // NaN needs its own test: the comparison below is false for it, so it would be stored as the
    // level.
    if (std::isnan(value))
        return SetErrMsg(E_INVALIDARG, "GenerateAmplitude must be a level in dB, not NaN (above 0.0 is taken as -1.0).");
    // 3.0 becomes -1.0, while 0.0 and -6.5 are kept.
    m_generateAmplitude = value > 0.0 ? -1.0f : static_cast<float>(value);
    return S_OK;
}

HRESULT CVesmor::get_RecordTimeOut(LONG* value) {
    if (!value) return E_POINTER;
    *value = m_recordTimeOut;
    return S_OK;
}

HRESULT CVesmor::set_RecordTimeOut(LONG value) {
    m_recordTimeOut = value;
    return S_OK;
}

HRESULT CVesmor::get_WavePlayDeviceClass(std::string& value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    value = m_wavePlayDeviceClass;
    return S_OK;
}

HRESULT CVesmor::set_WavePlayDeviceClass(const char* value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    // Null is stored as the empty text, since a std::string cannot be built from a null pointer.
    m_wavePlayDeviceClass = value ? value : "";
    return S_OK;
}

HRESULT CVesmor::get_WaveRecordDeviceClass(std::string& value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    value = m_waveRecordDeviceClass;
    return S_OK;
}

HRESULT CVesmor::set_WaveRecordDeviceClass(const char* value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    m_waveRecordDeviceClass = value ? value : "";
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Wave devices by name

namespace {

// The number a device name carries: the characters between its first "#" and the first blank after it
// (at most nine), read as a decimal number. False when the name carries none.
bool DeviceNumberOf(const char* deviceName, int* number) {
    // "Line #12 out" gives 12. "Line #12" gives none, because the blank after the number is
    // required. Characters that are not digits end the number, so "#x " counts as 0.
    if (!deviceName) return false;
    const char* hash = std::strchr(deviceName, '#');
    if (!hash) return false;
    const char* blank = std::strchr(hash, ' ');
    if (!blank) return false;
    size_t digits = static_cast<size_t>(blank - hash - 1);
    // Nine digits stay below the int limit (999999999 against 2147483647), so atoi cannot
    // overflow, and they fit text with its end zero.
    if (digits > 9) return false;
    char text[16] = {};
    std::memcpy(text, hash + 1, digits);
    *number = std::atoi(text);
    return true;
}

// Changes A to Z alone, independent of the locale, so list and lookup get the same key for the
// same name.
std::string SmallLetters(const char* text) {
    std::string out(text ? text : "");
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Answers like a comparison: 0 for a match and 1 for anything else, a name without a number
// included.
int MatchDeviceNumber(const char* deviceName, DWORD number) {
    int carried = 0;
    if (!DeviceNumberOf(deviceName, &carried)) return 1;
    return carried == static_cast<int>(number) ? 0 : 1;
}

// Finds a device by name or, when name is null, by the number its name carries. Returns the
// device's index, -1 for the wave mapper, or -2 when nothing fits; number is ignored when a name
// is given.
LONG CVesmor::GetWaveDeviceID(const char* name, DWORD number, bool record) {
    if (name) {
        if (strcasecmp(name, "WAVE_MAPPER") == 0) return -1;
        if (std::strcmp(name, "wave/in") == 0) return -2;
        if (strcasecmp(name, "wave/out") == 0) return -2;
    }
    const std::string key = name ? SmallLetters(name) : std::string();
    const int wanted = static_cast<int>(number);
    auto lookUp = [&](const DeviceNameIndex& index) -> LONG {
        if (name) {
            auto it = index.byName.find(key);
            return it == index.byName.end() ? -2 : it->second;
        }
        auto it = index.byNumber.find(wanted);
        return it == index.byNumber.end() ? -2 : it->second;
    };
    {
        // The lock is not held while the devices are listed below. Two threads may both build the
        // list on first use; the later one then replaces the earlier.
        std::lock_guard<std::mutex> guard(m_deviceNamesLock);
        if (record ? m_recordNamesBuilt : m_playNamesBuilt) return lookUp(record ? m_recordNameIndex : m_playNameIndex);
    }

    // The list is built on first use, in device-number order, with its index.
    UINT count = record ? waveInGetNumDevs() : waveOutGetNumDevs();
    // Having no devices is not remembered, so one that appears later is found by the next call.
    if (count == 0) return -2;
    std::vector<std::string> names;
    DeviceNameIndex index;
    names.reserve(count);
    for (UINT i = 0; i < count; ++i) {
        // One byte longer than the name field and zeroed, so a name filling the field is still
        // terminated. A device that cannot be read keeps its place with an empty name, so
        // positions and device numbers stay in step.
        char product[MAXPNAMELEN + 1] = {};
        if (record) {
            WAVEINCAPSA caps = {};
            if (waveInGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR)
                std::memcpy(product, caps.szPname, MAXPNAMELEN);
        } else {
            WAVEOUTCAPSA caps = {};
            if (waveOutGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR)
                std::memcpy(product, caps.szPname, MAXPNAMELEN);
        }
        names.emplace_back(product);
        index.byName.emplace(SmallLetters(product), static_cast<LONG>(i));  // the first device keeps a name
        int carried = 0;
        // emplace does not overwrite, so of two names carrying the same number the first device
        // wins here too.
        if (DeviceNumberOf(product, &carried)) index.byNumber.emplace(carried, static_cast<LONG>(i));
    }
    std::lock_guard<std::mutex> guard(m_deviceNamesLock);
    (record ? m_recordDeviceNames : m_playDeviceNames) = std::move(names);
    (record ? m_recordNameIndex : m_playNameIndex) = std::move(index);
    (record ? m_recordNamesBuilt : m_playNamesBuilt) = true;
    return lookUp(record ? m_recordNameIndex : m_playNameIndex);
}

// ---------------------------------------------------------------------------------------------------
// Hidden window and dispatcher

LRESULT CVesmor::OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // An exception must not travel through the window procedure into the system code that called
    // it. It is logged, and the message counts as handled with 0.
    try {
        return HandleWorkerMessage(hwnd, message, wParam, lParam);
    } catch (const std::exception& e) {
        LogError(0, nullptr, "\n\n***** Exception *****\n%s\n", e.what());
    } catch (...) {
        LogError(0, nullptr, "\n\n***** Exception *****\n%s\n", "");
    }
    return 0;
}


// ---------------------------------------------------------------------------------------------------
// Error texts

const char* CVesmor::LineErrorText(LONG code, char* buffer, size_t size) {
    {
        // Asking for the text also makes code the control's ErrCode. The lock ends before the text
        // is built, as the buffer is the caller's own.
        std::lock_guard<std::mutex> guard(m_errLock);
        m_errCode = code;
    }
    std::snprintf(buffer, size, "%s", LineErrorName(static_cast<DWORD>(code)).c_str());
    return buffer;
}

const char* CVesmor::PhoneErrorText(LONG code, char* buffer, size_t size) {
    {
        std::lock_guard<std::mutex> guard(m_errLock);
        m_errCode = code;
    }
    // The name is a temporary string, so it is copied, cut if needed, into the caller's buffer,
    // which is also the result.
    std::snprintf(buffer, size, "%s", PhoneErrorName(static_cast<DWORD>(code)).c_str());
    return buffer;
}

// ---------------------------------------------------------------------------------------------------
// System report

void CVesmor::WriteSystemReport() {
    // The report is gathered in one string and written by one call, so entries of other threads
    // cannot land in the middle of it. Drivers whose details cannot be read are left out, but the
    // others keep their numbers.
    std::string report = "=============== TAPI Drivers     ===============";
    if (m_client) {
        for (CTapiLine* tapiLine : m_client->lines.Items()) {
            CLine* line = static_cast<CLine*>(tapiLine);
            char entry[1024];
            std::snprintf(entry, sizeof(entry), "\n#  Device no.%d = %s \n  {Provider: %s, Negotiated Version: 0x%x, Support:%s}",
                          static_cast<int>(line->GetDeviceID()), line->GetName().c_str(),
                          line->GetProviderInfo().c_str(), static_cast<unsigned>(line->GetAPIVersion()),
                          line->GetDeviceClasses().c_str());
            report += entry;
        }
    }
    report += "\n=============== WAVE Drivers     ===============";
    char entry[512];
    for (UINT i = 0, n = waveInGetNumDevs(); i < n; ++i) {
        WAVEINCAPSA caps = {};
        if (waveInGetDevCapsA(i, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
        // The precision limits the name to its field, so it need not be terminated.
        std::snprintf(entry, sizeof(entry), "\n#  Wave-In device no.%d = %.*s , Formats = 0x%x", static_cast<int>(i),
                      MAXPNAMELEN, caps.szPname, static_cast<unsigned>(caps.dwFormats));
        report += entry;
    }
    report += "\n-----------------------------------------------";
    for (UINT i = 0, n = waveOutGetNumDevs(); i < n; ++i) {
        WAVEOUTCAPSA caps = {};
        if (waveOutGetDevCapsA(i, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
        std::snprintf(entry, sizeof(entry), "\n#  Wave-Out device no.%d = %.*s , Formats = 0x%x, Support = 0x%x",
                      static_cast<int>(i), MAXPNAMELEN, caps.szPname, static_cast<unsigned>(caps.dwFormats),
                      static_cast<unsigned>(caps.dwSupport));
        report += entry;
    }
    report += "\n-----------------------------------------------";
    for (UINT i = 0, n = mixerGetNumDevs(); i < n; ++i) {
        MIXERCAPSA caps = {};
        if (mixerGetDevCapsA(i, &caps, sizeof(caps)) != MMSYSERR_NOERROR) continue;
        std::snprintf(entry, sizeof(entry), "\n#  Mixer device no.%d = %.*s", static_cast<int>(i), MAXPNAMELEN,
                      caps.szPname);
        report += entry;
    }
    report += "\n================ Windows Version  =============== ";
    OSVERSIONINFOA version = {};
    // GetVersionExA takes the structure's version from this size and fails when it is not set.
    version.dwOSVersionInfoSize = sizeof(version);
    if (GetVersionExA(&version)) {
        char line[256];
        std::snprintf(line, sizeof(line), "\n# Microsoft Windows %d.%d.%d", static_cast<int>(version.dwMajorVersion),
                      static_cast<int>(version.dwMinorVersion), static_cast<int>(version.dwBuildNumber));
        report += line;
        if (version.szCSDVersion[0]) {
            report += ", ";
            report += version.szCSDVersion;
        }
    }
    report += "\n===============================================";
    // Goes to the file directly: WriteLogV would cut it to 2047 characters and fire it as an
    // event. Code 0 leaves out the suffix.
    WriteLogFile(report.c_str(), 0);
}

// ---------------------------------------------------------------------------------------------------
// Small operations

HRESULT CVesmor::WaitForReply(LONG requestId, LONG timeout, LONG* result) {
    // S_OK only says that the wait took place; how the request ended is in result. Without a
    // registered control in the process there is no connection to wait on.
    CTapiConnection* connection = VesmorConnectionInUse();
    if (!connection) return E_INVALIDARG;
    if (!result) return E_POINTER;
    *result = static_cast<LONG>(connection->WaitForReply(static_cast<DWORD>(requestId), static_cast<DWORD>(timeout)));
    return S_OK;
}

void CVesmor::OnLineRequest(DWORD lineApp) {
    LINEREQMAKECALLW request = {};
    // Takes one request per call. A non-zero answer means there is none to be had, and no event
    // fires.
    if (lineGetRequestW(lineApp, LINEREQUESTMODE_MAKECALL, &request) != 0) return;
    // The last character of each field is set to zero, so the event's texts end inside their
    // fields whatever the request held.
    request.szDestAddress[TAPIMAXDESTADDRESSSIZE - 1] = 0;
    request.szAppName[TAPIMAXAPPNAMESIZE - 1] = 0;
    request.szCalledParty[TAPIMAXCALLEDPARTYSIZE - 1] = 0;
    request.szComment[TAPIMAXCOMMENTSIZE - 1] = 0;
    Fire_OnRequestMakeCall(request.szDestAddress, request.szAppName, request.szCalledParty, request.szComment);
    LogDebug(0, nullptr, "OnReqMakeCall event fires");
}

// The line is handed over with one reference, which the receiver owns. Null means there was no
// memory.
CTapiLine* CVesmor::NewLine(CTapiConnection* connection, DWORD deviceId) {
    CLine* line = new (std::nothrow) CLine();
    if (!line) return nullptr;
    line->AddRef();
    line->Init(m_seams, connection, deviceId);
    return line;
}

// The phone is returned even when its Init fails, so the caller has to read result as well. When
// null is returned result is left as it was.
CTapiPhone* CVesmor::NewPhone(CTapiConnection* connection, DWORD deviceId, LONG* result) {
    CTAPIPhone* phone = new (std::nothrow) CTAPIPhone();
    if (!phone) return nullptr;
    phone->AddRef();
    const LONG r = phone->Init(m_seams, connection, deviceId);
    if (result) *result = r;
    return phone;
}

HRESULT CVesmor::GetWaveFormat(BSTR fileName, CWaveFormat** format) {
    // The length comes from the BSTR's own header, so fileName must be a real BSTR and not a plain
    // wide string. Null becomes the empty path.
    const std::string path =
        fileName ? Utf16ToUtf8(std::u16string_view(fileName, SysStringLen(fileName))) : std::string();
    return CreateWaveFormatOfFile(path.c_str(), format);
}
