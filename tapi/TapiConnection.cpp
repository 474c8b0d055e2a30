/*
 * Runs one TAPI connection for the whole process and shares it among the registered clients: the
 * first client initialises the line and phone applications, later ones just enumerate the devices.
 * A monitor thread per application fetches TAPI's messages. In event mode it handles them itself;
 * in hidden-window mode it queues them and posts a wake-up to a client's routing window, whose
 * thread handles them. The message handlers complete request records, announce devices that come
 * and go, or pass a message by its instance number to a line or phone. ClientsInUse makes
 * RemoveClient wait for running broadcasts, AddClient, RemoveClient and Shutdown take turns, and
 * line, phone and host hooks are called with none of the mutexes held.
 */
#include "tapi/TapiConnection.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>

#include "control/MyIUnknown.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiPhone.h"
#include "tapi/ThreadHandle.h"

// Allocated and bound to a reference, so no static destructor takes it down: monitor threads and
// controls that shut down late in the process can still use its locks and maps.
CTapiConnection& CTapiConnection::TapiConn = *new CTapiConnection();

namespace {

// Null stands for the system tick count. Atomic because monitor threads read it while another
// thread may set it.
std::atomic<uint64_t (*)()> g_requestClock{nullptr};

// The clients the current thread is using (one entry per use), so that a thread that removes a client
// from inside one of its own handlers does not wait for itself. Kept to the thread's very end: a
// control may be shut down at static destruction.
std::vector<TAPI_CLIENT*>& ClientUses() { return ThreadLasting<std::vector<TAPI_CLIENT*>>(); }

// The application a monitor thread serves (0 on every other thread).
thread_local HLINEAPP t_monitorLineApp = 0;
thread_local HPHONEAPP t_monitorPhoneApp = 0;

// Release just reports the remaining count; destroying the object at 0 is this helper's part. It
// accepts null, which is what a wrapper without a public object returns.
void ReleaseUnknown(IMyIUnknown* unknown) {
    if (unknown && unknown->Release() == 0) unknown->Destroy();
}

// Allocated by StartMonitorThread and owned by the thread procedure once the thread runs, which
// copies the fields and deletes it. If the thread does not start, StartMonitorThread deletes it.
struct MonitorParameter {
    CTapiConnection* connection;
    DWORD app;
    bool relay;  // hidden-window mode: the thread hands the messages to the routing thread
};

// The routing windows' messages.
constexpr UINT kWmRouted = WM_USER + 0x2B0;        // one queued TAPI message is due
constexpr UINT kWmRoutingClose = WM_USER + 0x2B1;  // destroy the window (sent from another thread)

// Runs on the thread that created the window, which is how TAPI messages reach that client's
// thread. Closing needs a message of its own because Windows lets a window be destroyed by its
// creating thread only.
LRESULT CALLBACK RoutingWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kWmRouted) {
        CTapiConnection::TapiConn.DeliverRouted(hwnd);
        return 0;
    }
    if (message == kWmRoutingClose) {
        DestroyWindow(hwnd);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

const char* RoutingWindowClass() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, so the class is registered a single time however many clients create windows.
    static const char* name = [] {
        static const char kName[] = "VesmorTapiRouting";
        WNDCLASSA wc{};
        wc.lpfnWndProc = RoutingWindowProc;
        wc.lpszClassName = kName;
        RegisterClassA(&wc);
        return kName;
    }();
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Construction

CTapiConnection::CTapiConnection() = default;

CTapiConnection::~CTapiConnection() {
    // TAPI itself is not called here: at unload the telephony service may already be gone.
    CThreadHandle* line = nullptr;
    CThreadHandle* phone = nullptr;
    {
        // The records are taken out of the members under the lock and deleted after it. A monitor
        // thread that ends meanwhile finds null in ClearThreadRecord and so does not delete its
        // record a second time.
        std::lock_guard<std::mutex> guard(m_threadLock);
        std::swap(line, m_lineThread);
        std::swap(phone, m_phoneThread);
    }
    delete line;
    delete phone;
}

// ---------------------------------------------------------------------------------------------------
// Clients in use

CTapiConnection::ClientsInUse::ClientsInUse(CTapiConnection& connection) {
    // The use counts are raised under the lock in which RemoveClient marks a client removed. So a
    // client is either counted before WaitUntilUnused looks at it or is missing from this
    // snapshot; there is no gap between the two.
    std::lock_guard<std::mutex> guard(connection.m_clientsLock);
    // Room is made before the first count is raised, so push_back cannot throw in the loop. An
    // exception there would leave a raised count that no destructor lowers, and RemoveClient would
    // wait for it forever.
    m_clients.reserve(connection.m_clients.size());
    for (const std::shared_ptr<TAPI_CLIENT>& client : connection.m_clients) {
        if (client->removed) continue;
        client->users.fetch_add(1);
        m_clients.push_back(client);
    }
    std::vector<TAPI_CLIENT*>& uses = ClientUses();
    for (const std::shared_ptr<TAPI_CLIENT>& client : m_clients) uses.push_back(client.get());
}

CTapiConnection::ClientsInUse::~ClientsInUse() {
    std::vector<TAPI_CLIENT*>& uses = ClientUses();
    for (const std::shared_ptr<TAPI_CLIENT>& client : m_clients) {
        // Takes out one entry per client, not all of them: with two nested uses on this thread the
        // outer one keeps its entry, and WaitUntilUnused still counts it as this thread's own.
        auto it = std::find(uses.begin(), uses.end(), client.get());
        if (it != uses.end()) uses.erase(it);
        client->users.fetch_sub(1);
    }
}

// Compares owners with the snapshot instead of the current list, so a true answer for a listed
// owner stays valid as long as the caller keeps the snapshot: RemoveClient cannot finish for that
// client before then.
bool CTapiConnection::OwnerInUse(const ClientsInUse& use, IEngineHost* owner) {
    if (!owner) return true;  // a wrapper of nobody's
    for (const std::shared_ptr<TAPI_CLIENT>& client : use.Clients())
        if (client->owner == owner) return true;
    return false;
}

void CTapiConnection::WaitUntilUnused(TAPI_CLIENT* client) {
    const std::vector<TAPI_CLIENT*>& uses = ClientUses();
    // The thread's own uses are subtracted because they end only after this call returns. Example:
    // a handler nested two deep removes its client while another thread also uses it. users is 3
    // and mine is 2, so the loop waits for the other thread alone and ends at 2.
    int mine = static_cast<int>(std::count(uses.begin(), uses.end(), client));
    // Sleep handles the messages other threads send to this one meanwhile, so a handler that sends to
    // this thread's windows still completes.
    while (client->users.load() > mine) Sleep(1);
}

size_t CTapiConnection::GetClientCount() {
    std::lock_guard<std::mutex> guard(m_clientsLock);
    return m_clients.size();
}

// ---------------------------------------------------------------------------------------------------
// Turns

CTapiConnection::Turn::Turn(CTapiConnection& connection) : m_connection(connection) { m_connection.TakeTurn(); }

CTapiConnection::Turn::~Turn() { m_connection.GiveTurn(); }

// A lock that the owning thread may take again: m_turnOwner is the thread id, 0 when free, and
// m_turnDepth counts the nesting. A handler that registers or removes a client from within a turn
// of its own thread therefore goes straight through instead of waiting for itself.
void CTapiConnection::TakeTurn() {
    const DWORD me = GetCurrentThreadId();
    for (;;) {
        HANDLE freed = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_turnLock);
            if (m_turnOwner == 0 || m_turnOwner == me) {
                m_turnOwner = me;
                ++m_turnDepth;
                return;
            }
            // An auto-reset event, made by the first thread that has to wait and kept for later
            // ones. It stays signalled until one waiter takes it, so a turn given back between
            // leaving this lock and starting to wait is not missed. Without an event the loop
            // polls every millisecond.
            if (!m_turnFreed) m_turnFreed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            freed = m_turnFreed;
        }
        // The time-out only bounds a wake-up that went to a thread which lost the race for the turn.
        if (freed)
            WaitForSingleObject(freed, 20);
        else
            Sleep(1);
    }
}

void CTapiConnection::GiveTurn() {
    HANDLE freed = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_turnLock);
        // A thread that does not hold the turn changes nothing here. For the owner the turn
        // becomes free at depth 0 only: after two TakeTurn calls the first GiveTurn lowers the
        // depth to 1 and wakes nobody.
        if (m_turnOwner != GetCurrentThreadId() || m_turnDepth == 0) return;
        if (--m_turnDepth > 0) return;
        m_turnOwner = 0;
        freed = m_turnFreed;
    }
    if (freed) SetEvent(freed);
}

// ---------------------------------------------------------------------------------------------------
// Registration

DWORD CTapiConnection::AddClient(const EngineSeams& owner, const char* appName, DWORD apiVersion, TAPI_CLIENT** record) {
    if (record) *record = nullptr;
    // Held to the end, so a second client that registers meanwhile waits until the first has
    // initialised TAPI. It then sees the application handles and only enumerates.
    Turn turn(*this);
    std::shared_ptr<TAPI_CLIENT> client;
    try {
        client = std::make_shared<TAPI_CLIENT>();
    } catch (const std::bad_alloc&) {
        return static_cast<DWORD>(LINEERR_NOMEM);
    }
    client->owner = owner.host;
    client->seams = owner;
    // Both handles must be 0. If just one of the two applications could be initialised, the next
    // client does not count as the first and no new attempt is made for the other.
    const bool first = m_lineApp.load() == 0 && m_phoneApp.load() == 0;
    // The mode is copied once, when TAPI is about to be initialised, because the monitor threads
    // are started for one mode. A later change of m_crossThreadEvents takes effect at the next
    // initialisation.
    if (first) m_eventMode.store(m_crossThreadEvents.load());
    // In hidden-window mode TAPI's messages may come to be handled on this thread: its window is
    // there before the client is listed.
    const bool routing = !m_eventMode.load() && CreateRoutingWindow(client.get());
    {
        std::lock_guard<std::mutex> guard(m_clientsLock);
        // The client is listed before TAPI starts. Device messages that arrive during the
        // enumeration then already find it, which is why the enumeration looks for an existing
        // line or phone before it makes one.
        m_clients.push_back(client);
    }
    if (record) *record = client.get();
    if (routing) HandOverRouting();

    if (first) {
        DWORD lines = static_cast<DWORD>(InitLineApp(appName, apiVersion));
        if (lines == 0) lines = EnumerateLines(client.get());
        // The phones are tried even when the lines failed. The two results are combined bit by
        // bit: 0 means both went well, and 1 with 0 gives 1. When both fail the value tells of the
        // failure but need not equal either error code.
        DWORD phones = static_cast<DWORD>(InitPhoneApp(appName, apiVersion));
        if (phones == 0) phones = EnumeratePhones(client.get());
        return lines | phones;
    }
    EnumerateLines(client.get());
    EnumeratePhones(client.get());
    return 0;
}

// The pointer is borrowed from the list and keeps nothing alive; it is good until that client is
// removed. Null when no client is registered.
TAPI_CLIENT* CTapiConnection::GetLastClient() {
    std::lock_guard<std::mutex> guard(m_clientsLock);
    return m_clients.empty() ? nullptr : m_clients.back().get();
}

DWORD CTapiConnection::RemoveClient(TAPI_CLIENT* client) {
    if (!client) return 0;
    Turn turn(*this);
    std::shared_ptr<TAPI_CLIENT> record;
    {
        std::lock_guard<std::mutex> guard(m_clientsLock);
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            // The record is found by its owner, not by the pointer passed in. The pointer is still
            // read for that comparison, so it must belong to a client that has not been removed
            // yet. A client that is not listed gives 0 and changes nothing.
            if ((*it)->owner == client->owner) {
                record = *it;
                // Set under the same lock that ClientsInUse takes, together with the removal from
                // the list. From here on no new use can begin, so the wait below deals with a
                // number that only falls. The local shared_ptr keeps the record valid to the end
                // of the function.
                record->removed = true;
                m_clients.erase(it);
                break;
            }
        }
    }
    if (!record) return 0;
    // No handler and no broadcast that started before may still be working with the client.
    WaitUntilUnused(record.get());

    // The lines are copied out and the array is emptied before any hook runs, so a lookup from
    // inside a hook no longer finds them. Each line's reference, which the array held, is given
    // back last, after the hooks have used the object.
    std::vector<CTapiLine*> lines = record->lines.Items();
    record->lines.Clear();
    for (CTapiLine* line : lines) {
        line->SetRemoved();
        line->OnClientRemoved();
        ReleaseUnknown(line->GetUnknown());
    }

    std::vector<CTapiPhone*> phones = record->phones.Items();
    record->phones.Clear();
    for (CTapiPhone* phone : phones) {
        phone->OnClientRemoved();
        phone->SetRemoved();
        ReleaseUnknown(phone->GetUnknown());
    }

    // The client routed TAPI's messages until now (its own closes still came through its thread):
    // the next oldest client takes over, with whatever is waiting.
    if (HWND window = record->routingWindow) {
        record->routingWindow = nullptr;
        // The client has left the list, so the choice falls on another client's window or on none.
        // This comes before the window is destroyed because the hand-over posts a fresh wake-up
        // for each waiting message to the new window.
        HandOverRouting();
        DestroyRoutingWindow(window);
    }
    return 0;
}

void CTapiConnection::DropLine(TAPI_CLIENT* client, CTapiLine* line) {
    if (!client || !line) return;
    // Remove tells whether the line was still listed. Only the caller that really took it out goes
    // on, so the array's reference is given back once even if two paths drop the same line.
    if (!client->lines.Remove(line)) return;
    // A broadcast that began earlier may have picked the line out of the array and still be
    // calling it. The reference is therefore released after those uses have ended.
    WaitUntilUnused(client);
    ReleaseUnknown(line->GetUnknown());
}

LONG CTapiConnection::Shutdown() {
    Turn turn(*this);
    LONG result = 0;
    // The handle is set to 0 before TAPI is told. Route and DeliverRouted compare a message's
    // application with this member, so messages of the old application are dropped from now on.
    // The monitor threads are not waited for: they end when TAPI reports their handle as invalid.
    HLINEAPP lineApp = m_lineApp.exchange(0);
    if (lineApp) result = lineShutdown(lineApp);
    HPHONEAPP phoneApp = m_phoneApp.exchange(0);
    if (phoneApp) result = phoneShutdown(phoneApp);
    {
        // What the relay threads fetched before the shutdown is nobody's any more.
        std::lock_guard<std::mutex> guard(m_routeLock);
        m_routed.clear();
        m_routingWindow = nullptr;
        // A hand-over that read the old generation sees the change and decides again, so it cannot
        // put back a window chosen before the shutdown.
        ++m_routeGeneration;
    }
    // The records go after TAPI: until then TAPI may still write into storage they keep.
    ReleaseRequests();
    FreeDialingData();
    {
        std::lock_guard<std::mutex> guard(m_removedLock);
        m_removedLineIds.clear();
        m_removedPhoneIds.clear();
    }
    // TAPI owns these events and closes them at shutdown, so they are forgotten here and not
    // closed.
    m_lineEvent = nullptr;
    m_phoneEvent = nullptr;
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Initialisation and enumeration

LONG CTapiConnection::InitLineApp(const char* appName, DWORD apiVersion) {
    const bool eventMode = m_eventMode.load();
    LONG result = 0;
    HLINEAPP app = 0;
    DWORD numDevs = 0;
    LINEINITIALIZEEXPARAMS params{};
    // TAPI answers LINEERR_REINIT while another application keeps it from reinitialising, so the
    // call is repeated after a pause. The parameter block, version, handle and device count are
    // set anew for each attempt because the call writes into them. There is no pause after the
    // last attempt.
    for (int attempt = 1;; ++attempt) {
        params = LINEINITIALIZEEXPARAMS{};
        params.dwTotalSize = sizeof(LINEINITIALIZEEXPARAMS);
        // TAPI signals its messages in both modes: in hidden-window mode the relay thread hands them
        // to the routing thread, which need not be the thread that initialised.
        params.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
        DWORD version = apiVersion;
        app = 0;
        numDevs = 0;
        result = lineInitializeExA(&app, nullptr, lineCallbackFunc, appName, &numDevs, &version, &params);
        Log(0, nullptr, "lineInitializeEx, result:%d, NumLines:%d, APIVersion:%d", static_cast<int>(result),
            static_cast<int>(numDevs), static_cast<int>(version));
        if (result != LINEERR_REINIT || attempt >= kReinitAttempts) break;
        Sleep(kReinitPauseMs);
    }
    if (result != 0) {
        if (result == LINEERR_REINIT)
            Log(3, nullptr, "lineInitializeEx still reinitialising after %d attempts", kReinitAttempts);
        return result;
    }

    // The two numbers start equal and then part: the count falls when a device goes, the id limit
    // does not. With 3 lines and id 1 removed the count is 2 and the limit stays 3, so the
    // enumeration still reaches id 2.
    m_numLines.store(numDevs);
    m_lineIdLimit.store(numDevs);
    {
        std::lock_guard<std::mutex> guard(m_removedLock);
        m_removedLineIds.clear();
    }
    // Published before the monitor thread starts. Route drops a message whose application is not
    // the current one, so a relay thread that fetched something earlier than this would lose it.
    m_lineApp.store(app);

    m_lineEvent = params.Handles.hEvent;
    if (!m_lineEvent) return LINEERR_NOMEM;
    if (!StartMonitorThread(LineMonitorThreadProc, app, eventMode, &m_lineThread)) {
        // Without a thread nobody would fetch the messages, so the initialisation is undone. With
        // the handle back at 0, the next client can initialise again if the phone application is
        // not running either.
        lineShutdown(app);
        m_lineApp.store(0);
        return LINEERR_OPERATIONFAILED;
    }
    return 0;
}

bool CTapiConnection::StartMonitorThread(LPTHREAD_START_ROUTINE proc, DWORD app, bool eventMode,
                                         CThreadHandle** slot) {
    // The thread takes the parameter over as soon as it runs, so after a successful start it must
    // not be touched here. The relay flag is the reverse of the event mode.
    auto* parameter = new (std::nothrow) MonitorParameter{this, app, !eventMode};
    CThreadHandle* thread = parameter ? new (std::nothrow) CThreadHandle(proc, parameter) : nullptr;
    if (!thread || !thread->IsValid()) {
        delete parameter;  // a thread that never started leaves its parameter here
        delete thread;
        Log(4, nullptr, "Failed to create monitor thread\n");
        return false;
    }
    // The slot may still hold the record of a thread from an earlier initialisation. It is
    // exchanged under the lock and deleted outside it; that older thread then finds a record with
    // another thread id in ClearThreadRecord and leaves it alone.
    CThreadHandle* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        previous = *slot;
        *slot = thread;
    }
    delete previous;
    return true;
}

LONG CTapiConnection::InitPhoneApp(const char* appName, DWORD apiVersion) {
    const bool eventMode = m_eventMode.load();
    LONG result = 0;
    HPHONEAPP app = 0;
    DWORD numDevs = 0;
    PHONEINITIALIZEEXPARAMS params{};
    for (int attempt = 1;; ++attempt) {
        params = PHONEINITIALIZEEXPARAMS{};
        params.dwTotalSize = sizeof(PHONEINITIALIZEEXPARAMS);
        params.dwOptions = PHONEINITIALIZEEXOPTION_USEEVENT;
        DWORD version = apiVersion;
        app = 0;
        numDevs = 0;
        result = phoneInitializeExA(&app, nullptr, phoneCallbackFunc, appName, &numDevs, &version, &params);
        if (result != PHONEERR_REINIT || attempt >= kReinitAttempts) break;
        Sleep(kReinitPauseMs);
    }
    if (result != 0) {
        if (result == PHONEERR_REINIT)
            Log(3, nullptr, "phoneInitializeEx still reinitialising after %d attempts", kReinitAttempts);
        return result;
    }

    m_numPhones.store(numDevs);
    m_phoneIdLimit.store(numDevs);
    {
        std::lock_guard<std::mutex> guard(m_removedLock);
        m_removedPhoneIds.clear();
    }
    m_phoneApp.store(app);

    m_phoneEvent = params.Handles.hEvent;
    if (!m_phoneEvent) return PHONEERR_NOMEM;
    if (!StartMonitorThread(PhoneMonitorThreadProc, app, eventMode, &m_phoneThread)) {
        phoneShutdown(app);
        m_phoneApp.store(0);
        return PHONEERR_OPERATIONFAILED;
    }
    return 0;
}

// Walks the ids from 0 to the limit, leaving out removed ones. Stops with 1 at the first line the
// host does not make; lines appended before that stay listed. m_removedLock is released before
// NewLine, so host code runs without it.
DWORD CTapiConnection::EnumerateLines(TAPI_CLIENT* client) {
    const DWORD limit = m_lineIdLimit.load();
    for (DWORD id = 0; id < limit; ++id) {
        {
            std::lock_guard<std::mutex> guard(m_removedLock);
            if (m_removedLineIds.count(id)) continue;
        }
        if (FindLineByDeviceId(id, client)) continue;  // a device message got there first
        CTapiLine* line = client->owner ? client->owner->NewLine(this, id) : nullptr;
        if (!line) return 1;
        client->lines.Append(line);
    }
    return 0;
}

DWORD CTapiConnection::EnumeratePhones(TAPI_CLIENT* client) {
    const DWORD limit = m_phoneIdLimit.load();
    for (DWORD id = 0; id < limit; ++id) {
        {
            std::lock_guard<std::mutex> guard(m_removedLock);
            if (m_removedPhoneIds.count(id)) continue;
        }
        if (FindPhoneByDeviceId(id, client)) continue;
        LONG negotiated = 0;
        CTapiPhone* phone = client->owner ? client->owner->NewPhone(this, id, &negotiated) : nullptr;
        if (!phone) return 1;
        // A phone whose version negotiation failed is given back and left out, and the enumeration
        // goes on with the next id. OnPhoneCreate passes null for this result and lists the phone
        // regardless, so the two paths can differ for the same device.
        if (negotiated != 0) {
            ReleaseUnknown(phone->GetUnknown());
            continue;
        }
        client->phones.Append(phone);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Lookups

CTapiLine* CTapiConnection::FindLineByDeviceId(DWORD deviceId, TAPI_CLIENT* client) {
    return client ? client->lines.FindByDeviceId(deviceId) : nullptr;
}

CTapiPhone* CTapiConnection::FindPhoneByDeviceId(DWORD deviceId, TAPI_CLIENT* client) {
    return client ? client->phones.FindByDeviceId(deviceId) : nullptr;
}

CTapiLine* CTapiConnection::FindLineByHandle(HLINE handle, TAPI_CLIENT* client) {
    // Handle 0 is refused before the search: it stands for no open line, and comparing it would
    // match the first line that is not open.
    if (!client || handle == 0) return nullptr;
    for (CTapiLine* line : client->lines.Items())
        if (line && line->GetHandle() == handle) return line;
    return nullptr;
}

CTapiPhone* CTapiConnection::FindPhoneByHandle(HPHONE handle, TAPI_CLIENT* client) {
    if (!client || handle == 0) return nullptr;
    for (CTapiPhone* phone : client->phones.Items())
        if (phone && phone->GetHandle() == handle) return phone;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Log broadcast and request recipient

void CTapiConnection::Log(int level, const char* deviceName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(level, deviceName, format, args);
    va_end(args);
}

// Takes m_clientsLock through ClientsInUse, and that mutex is not recursive, so nothing may log
// while holding it. The flag also protects args: a va_list can be walked once only, so the text is
// made once and then shared by all the logs. Text beyond 2047 characters is cut off.
void CTapiConnection::LogV(int level, const char* deviceName, const char* format, va_list args) {
    // Formatted once, when a control's level first takes it: most device messages go to no log.
    char text[2048];
    bool formatted = false;
    ClientsInUse use(*this);
    for (const std::shared_ptr<TAPI_CLIENT>& client : use.Clients()) {
        IEngineLog* log = client->seams.log;
        if (!log) continue;
        log_level_t threshold = LOG_TRACE;
        log->get_DebugLevel(&threshold);
        // The threshold is the lowest level a log takes: with threshold 3 a message of level 0 is
        // passed over and one of level 4 is written. The preset LOG_TRACE applies when the log
        // does not supply a level.
        if (static_cast<int>(threshold) > level) continue;
        if (!formatted) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::vsnprintf(text, sizeof(text), format ? format : "", args);
#pragma GCC diagnostic pop
            formatted = true;
        }
        // The finished text goes through "%s" so that percent signs in device names or exception
        // texts are not read as a format again.
        log->WriteLog(static_cast<log_level_t>(level), 0, deviceName, "%s", text);
    }
}

LONG CTapiConnection::RegisterRequestRecipient(DWORD requestMode, DWORD enable) {
    // The instance registered here is the one HandleLineMessage checks for on LINE_REQUEST; the
    // two have to stay the same constant.
    return lineRegisterRequestRecipient(m_lineApp.load(), kRequestRecipientInstance, requestMode, enable);
}

// ---------------------------------------------------------------------------------------------------
// Device messages

void CTapiConnection::OnLineCreate(DWORD deviceId) {
    m_numLines.fetch_add(1);
    DWORD limit = m_lineIdLimit.load();
    // Raises the limit to deviceId + 1 and does not lower it; a failed exchange reloads limit and
    // tests again. With limit 2, id 4 gives 5; with limit 5, id 1 changes nothing. A client that
    // registers later then enumerates far enough to reach the new line.
    while (deviceId + 1 > limit && !m_lineIdLimit.compare_exchange_weak(limit, deviceId + 1)) {
    }

    ClientsInUse use(*this);
    std::vector<CTapiLine*> created;
    for (const std::shared_ptr<TAPI_CLIENT>& client : use.Clients()) {
        // The client may have found this id already while it enumerated, since the limit is raised
        // first. A second wrapper would give it the same device twice.
        if (FindLineByDeviceId(deviceId, client.get())) continue;
        CTapiLine* line = client->owner ? client->owner->NewLine(this, deviceId) : nullptr;
        if (!line) continue;
        if (line->GetDeviceID() == CTapiLine::kNoDeviceId) {
            // Its negotiation failed (the device may already be gone again): a line nobody can use is
            // not listed and not reported, so its removal has nothing to report either.
            ReleaseUnknown(line->GetUnknown());
            continue;
        }
        line->GetUnknown()->AddRef();  // ours, until its creation hook has run
        client->lines.Append(line);
        created.push_back(line);
    }
    // Host events only after the list work.
    for (CTapiLine* line : created) {
        // A creation hook may run host code that drops this line or removes a client. The extra
        // reference taken above keeps the object valid until its hook has returned, and releasing
        // it may be what destroys the line.
        line->OnCreated();
        ReleaseUnknown(line->GetUnknown());
    }
}

template <class Device, class Find>
void CTapiConnection::DevicesGone(Find find, const DeviceRemoval* removal) {
    // Shared by removal and close, for lines and phones; a null removal means close. The devices
    // are first collected from all the clients, each with a reference, and the hooks run
    // afterwards, so a hook that changes a client's array does not disturb the search.
    ClientsInUse use(*this);
    std::vector<Device*> gone;
    for (const std::shared_ptr<TAPI_CLIENT>& client : use.Clients()) {
        Device* device = find(client.get());
        if (!device) continue;
        if (removal) device->SetRemoved();
        if (IMyIUnknown* unknown = device->GetUnknown()) unknown->AddRef();
        gone.push_back(device);
    }
    if (removal) {
        DWORD count = removal->count.load();
        // Counts down but stops at 0, so a removal message that finds the count at 0 does not wrap
        // the unsigned number round. A failed exchange reloads count and the test is made again.
        while (count > 0 && !removal->count.compare_exchange_weak(count, count - 1)) {
        }
        std::lock_guard<std::mutex> guard(m_removedLock);
        // The id is noted before the hooks run, so a client that a hook registers no longer makes
        // this device. The guard ends with this block, and the hooks run without the lock.
        removal->removedIds.insert(removal->deviceId);
    }
    for (Device* device : gone) {
        if (removal)
            device->OnRemoved();
        else
            device->OnCloseMessage();
        ReleaseUnknown(device->GetUnknown());
    }
}

void CTapiConnection::OnLineRemove(DWORD deviceId) {
    // The count and the id set are passed by reference, so DevicesGone changes the line members
    // here and the phone members in OnPhoneRemove with the same code.
    const DeviceRemoval removal{deviceId, m_numLines, m_removedLineIds};
    DevicesGone<CTapiLine>([&](TAPI_CLIENT* client) { return FindLineByDeviceId(deviceId, client); }, &removal);
}

void CTapiConnection::OnLineClose(HLINE lineHandle) {
    DevicesGone<CTapiLine>([&](TAPI_CLIENT* client) { return FindLineByHandle(lineHandle, client); }, nullptr);
}

void CTapiConnection::OnPhoneCreate(DWORD deviceId) {
    DWORD limit = m_phoneIdLimit.load();
    while (deviceId + 1 > limit && !m_phoneIdLimit.compare_exchange_weak(limit, deviceId + 1)) {
    }
    ClientsInUse use(*this);
    std::vector<CTapiPhone*> created;
    for (const std::shared_ptr<TAPI_CLIENT>& client : use.Clients()) {
        if (FindPhoneByDeviceId(deviceId, client.get())) continue;
        // One reference for the client's array; a failed negotiation still lists the phone.
        CTapiPhone* phone = client->owner ? client->owner->NewPhone(this, deviceId, nullptr) : nullptr;
        if (!phone) continue;
        phone->GetUnknown()->AddRef();  // ours, until its creation hook has run
        client->phones.Append(phone);
        created.push_back(phone);
    }
    m_numPhones.fetch_add(1);
    for (CTapiPhone* phone : created) {
        phone->OnCreated();
        ReleaseUnknown(phone->GetUnknown());
    }
}

void CTapiConnection::OnPhoneRemove(DWORD deviceId) {
    const DeviceRemoval removal{deviceId, m_numPhones, m_removedPhoneIds};
    DevicesGone<CTapiPhone>([&](TAPI_CLIENT* client) { return FindPhoneByDeviceId(deviceId, client); }, &removal);
}

void CTapiConnection::OnPhoneClose(HPHONE phoneHandle) {
    DevicesGone<CTapiPhone>([&](TAPI_CLIENT* client) { return FindPhoneByHandle(phoneHandle, client); }, nullptr);
}

void CTapiConnection::OnLineRequest() {
    ClientsInUse use(*this);
    HLINEAPP app = m_lineApp.load();
    for (const std::shared_ptr<TAPI_CLIENT>& client : use.Clients())
        if (client->owner) client->owner->OnLineRequest(app);
}

void CTapiConnection::OnReply(DWORD requestId, DWORD result) {
    if (!IsRequestId(requestId)) return;
    std::shared_ptr<CTapiRequest> record = FindRequest(requestId);
    // The reply can arrive before the thread that made the request has asked for its record. In
    // that case the record is made here and completed at once, and a later WaitForReply finds the
    // result in it.
    if (!record) record = GetOrCreateRequest(requestId);
    if (!record) return;
    record->SetResult(result);
    // The heap gets the record's own completion tick and not a new reading of the clock, because
    // PurgeRequests compares the two for equality.
    NoteCompletion(requestId, record->GetCompletionTick());
}

// ---------------------------------------------------------------------------------------------------
// Request registry

namespace {

// Orders the completion heap so that its front is the oldest completion.
struct LaterCompletion {
    template <class C>
    bool operator()(const C& a, const C& b) const {
        // The standard heap keeps its greatest element in front, so "greater" is turned round to
        // mean "earlier": from ticks 30, 10 and 20 the front is 10.
        return a.tick > b.tick;
    }
};

}  // namespace

void CTapiConnection::SetRequestClock(uint64_t (*clock)()) { g_requestClock.store(clock); }

uint64_t CTapiConnection::RequestClock() {
    uint64_t (*clock)() = g_requestClock.load();
    return clock ? clock() : GetTickCount64();
}

std::shared_ptr<CTapiRequest> CTapiConnection::GetOrCreateRequest(DWORD requestId) {
    if (!IsRequestId(requestId)) return nullptr;
    // A live record of the identifier is returned as it is. A new one (for an identifier seen first, or
    // one that came back, so that nobody sees the old result) is made outside the lock, since its event
    // comes from the platform; whoever still waits on a renewed record keeps it.
    auto live = [this, requestId](std::shared_ptr<CTapiRequest>* found) {
        // Must be called with m_requestsLock held. A record without a result is live however old
        // it is. A completed one stays live until its tick plus kReuseAgeMs lies before the
        // current time. The old record is handed out through found even when the answer is false,
        // as the fallback for a lack of memory.
        auto it = m_requests.find(requestId);
        if (it == m_requests.end()) return false;
        *found = it->second;
        return !(it->second->IsCompleted() && it->second->GetCompletionTick() + kReuseAgeMs < RequestClock());
    };
    std::shared_ptr<CTapiRequest> found;
    {
        std::lock_guard<std::mutex> guard(m_requestsLock);
        if (live(&found)) return found;
    }
    std::shared_ptr<CTapiRequest> candidate;
    try {
        candidate = std::make_shared<CTapiRequest>(requestId);
    } catch (const std::bad_alloc&) {
        return found;  // the old record, or none
    }
    // Locals are destroyed in reverse order, so this pointer and renewed, both declared before the
    // guard, let go of their records after the mutex is released. Moving the guard above them
    // would destroy records under the lock.
    std::shared_ptr<CTapiRequest> again;
    std::shared_ptr<CTapiRequest> renewed;  // given up outside the lock, as the unused candidate is
    std::lock_guard<std::mutex> guard(m_requestsLock);
    // Looked up a second time because the lock was open while the candidate was made. Both threads
    // then get the same record; with two records one of them would wait for a reply that goes to
    // the other.
    if (live(&again)) {
        renewed = std::move(candidate);  // another thread was first
        return again;
    }
    try {
        auto [it, inserted] = m_requests.try_emplace(requestId, candidate);
        // try_emplace leaves an existing entry as it is, so reaching this branch means a stale
        // record still holds the identifier. It is exchanged in place, and threads that hold the
        // old one keep it through their own pointers.
        if (!inserted) {
            renewed = std::move(it->second);
            it->second = candidate;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return candidate;
}

std::shared_ptr<CTapiRequest> CTapiConnection::FindRequest(DWORD requestId) {
    std::lock_guard<std::mutex> guard(m_requestsLock);
    auto it = m_requests.find(requestId);
    return it == m_requests.end() ? nullptr : it->second;
}

// Takes the return value of a request as it stands: 0 or an error is no request identifier and
// comes straight back. For an identifier the wait runs without the lock, and the shared pointer
// keeps the record valid even if it is purged meanwhile. An identifier without a record gives
// LINEERR_INVALPARAM.
DWORD CTapiConnection::WaitForReply(DWORD value, DWORD timeout) {
    if (!IsRequestId(value)) return value;
    std::shared_ptr<CTapiRequest> record = FindRequest(value);
    if (!record) return static_cast<DWORD>(LINEERR_INVALPARAM);
    return record->Wait(timeout);
}

void CTapiConnection::NoteCompletion(DWORD requestId, uint64_t tick) {
    std::lock_guard<std::mutex> guard(m_requestsLock);
    try {
        m_completions.push_back({tick, requestId});
    } catch (const std::bad_alloc&) {
        return;  // the record stays until its identifier comes back or TAPI is shut down
    }
    std::push_heap(m_completions.begin(), m_completions.end(), LaterCompletion{});
}

void CTapiConnection::PurgeRequests(uint64_t age) {
    std::vector<std::shared_ptr<CTapiRequest>> purged;
    {
        std::lock_guard<std::mutex> guard(m_requestsLock);
        const uint64_t now = RequestClock();
        while (!m_completions.empty()) {
            const Completion oldest = m_completions.front();
            // The front is the oldest completion, so the first one that is young enough ends the
            // loop. Example: a completion at tick 100 with age 50 stays at 150 and goes at 151.
            if (oldest.tick + age >= now) break;
            std::pop_heap(m_completions.begin(), m_completions.end(), LaterCompletion{});
            m_completions.pop_back();
            auto it = m_requests.find(oldest.requestId);
            // An identifier that came back has one heap entry per completion, so an entry may
            // refer to a record that is gone or renewed. Such entries are dropped and the map is
            // left alone.
            if (it == m_requests.end()) continue;
            const std::shared_ptr<CTapiRequest>& record = it->second;
            // The same completion, not a record that took the identifier over since.
            if (!record->IsCompleted() || record->GetCompletionTick() != oldest.tick) continue;
            purged.push_back(std::move(it->second));
            m_requests.erase(it);
        }
    }
    // The records go (or stay with their waiters) outside the lock.
}

void CTapiConnection::ReleaseRequests() {
    RequestMap released;
    {
        std::lock_guard<std::mutex> guard(m_requestsLock);
        // The map and the heap are emptied under one lock, so no completion is left that refers to
        // an old record. The records are abandoned after it, and threads that still wait hold
        // pointers of their own.
        released.swap(m_requests);
        m_completions.clear();
    }
    for (const auto& [id, r] : released) r->Abandon();
}

size_t CTapiConnection::GetRequestCount() {
    std::lock_guard<std::mutex> guard(m_requestsLock);
    return m_requests.size();
}

// ---------------------------------------------------------------------------------------------------
// Callback instances

DWORD_PTR CTapiConnection::RegisterLineInstance(CTapiLine* line) {
    std::lock_guard<std::mutex> guard(m_instancesLock);
    // TAPI is given this number instead of a pointer. The counter only goes up and is shared with
    // the phones, so a late message carrying an old number finds no entry and cannot reach an
    // object that was made later at the same address.
    DWORD_PTR instance = ++m_nextInstance;
    // The public object is stored beside the line so that AcquireLine can take a reference without
    // calling a virtual function on a line that may already be under destruction.
    m_lineInstances[instance] = LineInstance{line, line ? line->GetUnknown() : nullptr};
    m_instancesOfLine[line].push_back(instance);
    return instance;
}

void CTapiConnection::UnregisterLineInstance(DWORD_PTR instance) {
    if (!instance) return;
    std::lock_guard<std::mutex> guard(m_instancesLock);
    auto it = m_lineInstances.find(instance);
    if (it == m_lineInstances.end()) return;
    // The reverse list is corrected first because the line is read from the entry that is erased
    // at the end. This removes current numbers only; a retired one is not found here and goes with
    // ForgetLineInstances.
    if (auto own = m_instancesOfLine.find(it->second.line); own != m_instancesOfLine.end()) {
        std::vector<DWORD_PTR>& list = own->second;
        list.erase(std::remove(list.begin(), list.end(), instance), list.end());
        if (list.empty()) m_instancesOfLine.erase(own);
    }
    m_lineInstances.erase(it);
}

void CTapiConnection::RetireLineInstance(DWORD_PTR instance) {
    if (!instance) return;
    std::lock_guard<std::mutex> guard(m_instancesLock);
    auto it = m_lineInstances.find(instance);
    if (it == m_lineInstances.end()) return;
    // Messages TAPI had queued for the closed line can still arrive with this number and are then
    // passed to OnClosedLineMessage. The number stays in m_instancesOfLine, which is how
    // ForgetLineInstances finds it later.
    m_retiredLineInstances[instance] = it->second;
    m_lineInstances.erase(it);
}

// Removes every number of the line, current and retired, under one lock; afterwards no message can
// lead to it. The pointer serves as a key only and is not followed, so a line may call this during
// its destruction.
void CTapiConnection::ForgetLineInstances(CTapiLine* line) {
    std::lock_guard<std::mutex> guard(m_instancesLock);
    auto own = m_instancesOfLine.find(line);
    if (own == m_instancesOfLine.end()) return;
    for (DWORD_PTR instance : own->second) {
        m_lineInstances.erase(instance);
        m_retiredLineInstances.erase(instance);
    }
    m_instancesOfLine.erase(own);
}

DWORD_PTR CTapiConnection::RegisterPhoneInstance(CTapiPhone* phone) {
    std::lock_guard<std::mutex> guard(m_instancesLock);
    DWORD_PTR instance = ++m_nextInstance;
    m_phoneInstances[instance] = phone;
    return instance;
}

void CTapiConnection::UnregisterPhoneInstance(DWORD_PTR instance) {
    if (!instance) return;
    std::lock_guard<std::mutex> guard(m_instancesLock);
    m_phoneInstances.erase(instance);
}

CTapiLine* CTapiConnection::AcquireLine(DWORD_PTR instance, bool* retired) {
    std::lock_guard<std::mutex> guard(m_instancesLock);
    if (retired) *retired = false;
    auto it = m_lineInstances.find(instance);
    if (it == m_lineInstances.end()) {
        it = m_retiredLineInstances.find(instance);
        // Retired numbers are looked at only when the caller passes a flag to receive that fact;
        // with null they count as unknown. A line handed out carries a reference the caller has to
        // give back, unless it has no public object.
        if (!retired || it == m_retiredLineInstances.end()) return nullptr;
        *retired = true;
    }
    // A count that was 0 belongs to an object on its way out (its destructor unregisters it and waits
    // for this lock meanwhile); nothing virtual is called on it here.
    IMyIUnknown* unknown = it->second.unknown;
    if (unknown && !unknown->AddRefIfAlive()) return nullptr;
    return it->second.line;
}

CTapiPhone* CTapiConnection::AcquirePhone(DWORD_PTR instance) {
    std::lock_guard<std::mutex> guard(m_instancesLock);
    auto it = m_phoneInstances.find(instance);
    if (it == m_phoneInstances.end()) return nullptr;
    IMyIUnknown* unknown = it->second->GetUnknown();
    if (unknown && unknown->AddRef() == 1) {
        unknown->Release();
        return nullptr;
    }
    return it->second;
}

// ---------------------------------------------------------------------------------------------------
// Routing

void FireLineReply(CProxy_IVesmorEvents* events, DWORD requestId, DWORD result) {
    if (events) events->Fire_OnLineReply(static_cast<LONG>(requestId), static_cast<LONG>(result));
}

void CALLBACK lineCallbackFunc(DWORD hDevice, DWORD dwMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                               DWORD_PTR dwParam2, DWORD_PTR dwParam3) {
    // With the USEEVENT option TAPI does not call this function by itself. The calls come from
    // DeliverRouted on the routing thread; in event mode the monitor thread goes to
    // HandleLineMessage directly.
    CTapiConnection::TapiConn.HandleLineMessage(hDevice, dwMsg, dwInstance, dwParam1, dwParam2, dwParam3);
}

void CALLBACK phoneCallbackFunc(DWORD hDevice, DWORD dwMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                DWORD_PTR dwParam2, DWORD_PTR dwParam3) {
    CTapiConnection::TapiConn.HandlePhoneMessage(hDevice, dwMsg, dwInstance, dwParam1, dwParam2, dwParam3);
}

void CTapiConnection::HandleLineMessage(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR param1,
                                        DWORD_PTR param2, DWORD_PTR param3) {
    // Exceptions are logged and end here. The callers are a window procedure and a thread loop,
    // and one that got past the loop would end the process.
    try {
        Log(0, nullptr,
            "lineCallbackFunc(), hDevice=0x%x, dwMsg=0x%x, dwInstance=0x%lx, dwParam1=0x%lx, dwParam2=0x%lx, "
            "dwParam3=0x%lx",
            static_cast<unsigned>(device), static_cast<unsigned>(message), static_cast<unsigned long>(instance),
            static_cast<unsigned long>(param1), static_cast<unsigned long>(param2),
            static_cast<unsigned long>(param3));
        switch (message) {
        case LINE_CLOSE:
            OnLineClose(device);
            break;
        case LINE_REPLY: {
            DWORD requestId = static_cast<DWORD>(param1);
            DWORD result = static_cast<DWORD>(param2);
            // The result is stored before the events are fired, so a handler that asks for this
            // request already finds its reply. The event goes to every client in use that has an
            // owner, whichever of them made the request.
            OnReply(requestId, result);
            ClientsInUse use(*this);
            for (const std::shared_ptr<TAPI_CLIENT>& client : use.Clients())
                if (client->owner) FireLineReply(client->seams.events, requestId, result);
            break;
        }
        case LINE_REQUEST:
            if (instance == kRequestRecipientInstance && param1 == LINEREQUESTMODE_MAKECALL) OnLineRequest();
            break;
        case LINE_CREATE:
            OnLineCreate(static_cast<DWORD>(param1));
            break;
        case LINE_REMOVE:
            OnLineRemove(static_cast<DWORD>(param1));
            break;
        default:
            if (instance != 0) {
                // The line's control stays registered until the message is handled (or is already
                // leaving, and then the message is dropped).
                ClientsInUse use(*this);
                bool retired = false;
                CTapiLine* line = AcquireLine(instance, &retired);
                // The line may be alive while its control is leaving and no longer in the
                // snapshot. Its message is dropped and the reference from AcquireLine is given
                // back at once.
                if (line && !OwnerInUse(use, line->GetOwnerControl())) {
                    ReleaseUnknown(line->GetUnknown());
                    line = nullptr;
                }
                if (line) {
                    // Gives the reference back when the block is left, by an exception too. It is
                    // destroyed before use, so a line that is destroyed by this release still goes
                    // while its control is counted as in use.
                    struct Releaser {
                        IMyIUnknown* unknown;
                        ~Releaser() { ReleaseUnknown(unknown); }
                    } releaser{line->GetUnknown()};
                    if (retired)
                        line->OnClosedLineMessage(device, message, param1, param2, param3);
                    else
                        line->OnLineMessage(device, message, param1, param2, param3);
                }
            }
            break;
        }
    } catch (const std::exception& e) {
        Log(4, nullptr, "\n\nException:\n%s\n", e.what());
    } catch (...) {
        Log(4, nullptr, "\n\nException:\n%s\n", "");
    }
    // Without monitor threads the registry is purged as messages come in.
    if (!m_eventMode.load()) PurgeRequests(kPurgeAgeMs);
}

void CTapiConnection::HandlePhoneMessage(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR param1,
                                         DWORD_PTR param2, DWORD_PTR param3) {
    try {
        Log(0, nullptr,
            "phoneCallbackFunc(), hDevice=0x%x, dwMsg=0x%x, dwInstance=0x%lx, dwParam1=0x%lx, dwParam2=0x%lx, "
            "dwParam3=0x%lx",
            static_cast<unsigned>(device), static_cast<unsigned>(message), static_cast<unsigned long>(instance),
            static_cast<unsigned long>(param1), static_cast<unsigned long>(param2),
            static_cast<unsigned long>(param3));
        switch (message) {
        case PHONE_CLOSE:
            OnPhoneClose(device);
            break;
        case PHONE_REPLY:
            OnReply(static_cast<DWORD>(param1), static_cast<DWORD>(param2));
            break;
        case PHONE_CREATE:
            OnPhoneCreate(static_cast<DWORD>(param1));
            break;
        case PHONE_REMOVE:
            OnPhoneRemove(static_cast<DWORD>(param1));
            break;
        default:
            if (instance != 0) {
                ClientsInUse use(*this);
                CTapiPhone* phone = AcquirePhone(instance);
                if (phone && !OwnerInUse(use, phone->GetOwnerControl())) {
                    ReleaseUnknown(phone->GetUnknown());
                    phone = nullptr;
                }
                if (phone) {
                    struct Releaser {
                        IMyIUnknown* unknown;
                        ~Releaser() { ReleaseUnknown(unknown); }
                    } releaser{phone->GetUnknown()};
                    phone->OnPhoneMessage(device, message, param1, param2, param3);
                }
            }
            break;
        }
    } catch (const std::exception& e) {
        Log(4, nullptr, "\n\nException:\r\n%s\n", e.what());
    } catch (...) {
        Log(4, nullptr, "\n\nException:\r\n%s\n", "");
    }
}

// ---------------------------------------------------------------------------------------------------
// Monitor threads

DWORD CTapiConnection::GetLineMonitorThreadId() {
    if (!m_eventMode.load()) return 0;  // the thread there is a relay
    std::lock_guard<std::mutex> guard(m_threadLock);
    return m_lineThread ? m_lineThread->GetThreadId() : 0;
}

DWORD CTapiConnection::GetPhoneMonitorThreadId() {
    if (!m_eventMode.load()) return 0;
    std::lock_guard<std::mutex> guard(m_threadLock);
    return m_phoneThread ? m_phoneThread->GetThreadId() : 0;
}

void CTapiConnection::ClearThreadRecord(CThreadHandle*& record) {
    CThreadHandle* mine = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        // Only this thread's own record: a successor's stays.
        if (record && record->GetThreadId() == GetCurrentThreadId()) {
            mine = record;
            record = nullptr;
        }
    }
    delete mine;
}

DWORD WINAPI CTapiConnection::LineMonitorThreadProc(LPVOID parameter) {
    auto* p = static_cast<MonitorParameter*>(parameter);
    CTapiConnection* connection = p->connection;
    DWORD app = p->app;
    const bool relay = p->relay;
    delete p;
    if (relay) {
        connection->LineRelayLoop(app);
    } else {
        // In event mode the handlers, and with them the host's events, run on this thread, so it
        // needs COM. A relay thread only queues messages for another thread and does without.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        connection->LineMessageLoop(app);
    }
    // Done last, when no more messages will be handled: from then on GetLineMonitorThreadId
    // answers 0 unless a newer thread has taken the slot.
    connection->ClearThreadRecord(connection->m_lineThread);
    return 0;
}

DWORD WINAPI CTapiConnection::PhoneMonitorThreadProc(LPVOID parameter) {
    auto* p = static_cast<MonitorParameter*>(parameter);
    CTapiConnection* connection = p->connection;
    DWORD app = p->app;
    const bool relay = p->relay;
    delete p;
    if (relay) {
        connection->PhoneRelayLoop(app);
    } else {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        connection->PhoneMessageLoop(app);
    }
    connection->ClearThreadRecord(connection->m_phoneThread);
    return 0;
}

// Handles what is waiting for the calling thread's own application and returns at once, since the
// time-out is 0. On a monitor thread that is busy inside a handler, this is how further messages
// get handled before its loop runs again. On other threads both applications are 0 and the answer
// is false.
bool CTapiConnection::PumpMonitorMessages() {
    bool handled = false;
    if (HLINEAPP app = t_monitorLineApp) {
        LINEMESSAGE msg{};
        while (lineGetMessage(app, &msg, 0) == 0) {
            handled = true;
            HandleLineMessage(msg.hDevice, msg.dwMessageID, msg.dwCallbackInstance, msg.dwParam1, msg.dwParam2,
                              msg.dwParam3);
        }
    }
    if (HPHONEAPP app = t_monitorPhoneApp) {
        PHONEMESSAGE msg{};
        while (phoneGetMessage(app, &msg, 0) == 0) {
            handled = true;
            HandlePhoneMessage(msg.hDevice, msg.dwMessageID, msg.dwCallbackInstance, msg.dwParam1, msg.dwParam2,
                               msg.dwParam3);
        }
    }
    return handled;
}

void CTapiConnection::LineMessageLoop(HLINEAPP app) {
    t_monitorLineApp = app;
    // The thread serves the application it was started for and no other: once that one is shut down its
    // handle is invalid for good (handles are never reused).
    for (;;) {
        LINEMESSAGE msg{};
        LONG r = lineGetMessage(app, &msg, kLineMonitorWaitMs);
        if (r == 0)
            HandleLineMessage(msg.hDevice, msg.dwMessageID, msg.dwCallbackInstance, msg.dwParam1, msg.dwParam2,
                              msg.dwParam3);
        // Runs after a time-out as well as after a message, so old request records go even when
        // the line is silent. The phone loop waits without a limit and leaves this work to the
        // line thread.
        PurgeRequests(kPurgeAgeMs);
        if (r == LINEERR_INVALAPPHANDLE) break;
    }
}

void CTapiConnection::PhoneMessageLoop(HPHONEAPP app) {
    t_monitorPhoneApp = app;
    for (;;) {
        PHONEMESSAGE msg{};
        LONG r = phoneGetMessage(app, &msg, INFINITE);
        if (r == 0)
            HandlePhoneMessage(msg.hDevice, msg.dwMessageID, msg.dwCallbackInstance, msg.dwParam1, msg.dwParam2,
                               msg.dwParam3);
        if (r == PHONEERR_INVALAPPHANDLE) break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Hidden-window mode: the routing thread

void CTapiConnection::LineRelayLoop(HLINEAPP app) {
    for (;;) {
        LINEMESSAGE msg{};
        // The wait is limited so that, on a quiet line, CheckRouting still gets to run and can
        // notice a routing window that has gone.
        LONG r = lineGetMessage(app, &msg, kRelayCheckMs);
        if (r == 0)
            Route({false, app, msg.hDevice, msg.dwMessageID, msg.dwCallbackInstance, msg.dwParam1, msg.dwParam2,
                   msg.dwParam3});
        else if (r != LINEERR_INVALAPPHANDLE)
            CheckRouting();
        if (r == LINEERR_INVALAPPHANDLE) break;
    }
}

void CTapiConnection::PhoneRelayLoop(HPHONEAPP app) {
    for (;;) {
        PHONEMESSAGE msg{};
        // No time limit is needed here: both relay threads fill the same queue, so the check made
        // by the line relay covers waiting phone messages too.
        LONG r = phoneGetMessage(app, &msg, INFINITE);
        if (r == 0)
            Route({true, app, msg.hDevice, msg.dwMessageID, msg.dwCallbackInstance, msg.dwParam1, msg.dwParam2,
                   msg.dwParam3});
        if (r == PHONEERR_INVALAPPHANDLE) break;
    }
}

bool CTapiConnection::CreateRoutingWindow(TAPI_CLIENT* client) {
    client->routingWindow =
        CreateWindowExA(0, RoutingWindowClass(), "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!client->routingWindow) Log(4, nullptr, "Unable to create the window that receives TAPI messages");
    return client->routingWindow != nullptr;
}

void CTapiConnection::DestroyRoutingWindow(HWND window) {
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        DestroyWindow(window);
    else
        PostMessageA(window, kWmRoutingClose, 0, 0);  // fails when its thread ended: the window went with it
}

void CTapiConnection::Route(const RoutedMessage& message) {
    HWND window = nullptr;
    {
        // Shutdown sets the application to 0 before it clears the queue under this lock. A message
        // is therefore either refused by the test below or queued in time to be cleared, and none
        // is left over for the next initialisation.
        std::lock_guard<std::mutex> guard(m_routeLock);
        // Fetched just before its application was shut down: nobody is waiting for it.
        if (message.app != (message.phone ? m_phoneApp.load() : m_lineApp.load())) return;
        m_routed.push_back(message);
        // Read in the same locked step as the push. A hand-over that comes later counts this
        // message among the waiting ones and posts for it; one that came earlier has already set
        // the window read here. Either way the message gets its wake-up.
        window = m_routingWindow;
    }
    // No routing thread: the message waits for the next client. A window that no longer takes posts
    // went with its thread.
    if (window && !PostMessageA(window, kWmRouted, 0, 0)) HandOverRouting();
}

// Covers the case Route cannot see: the post succeeded, but the window's thread ended before it
// handled it. Without this check the message would wait until the next one came in and its post
// failed.
void CTapiConnection::CheckRouting() {
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_routeLock);
        if (m_routed.empty()) return;
        window = m_routingWindow;
    }
    if (window && !IsWindow(window)) HandOverRouting();
}

void CTapiConnection::HandOverRouting() {
    // Each decision is made from a fresh look at the clients and is kept only when no other decision
    // was kept meanwhile, so the last one kept always saw the latest change of the clients.
    for (;;) {
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> guard(m_routeLock);
            generation = m_routeGeneration;
        }
        // Copied in list order, which is the order of registration, so the oldest client with an
        // existing window is chosen. m_clientsLock and m_routeLock are taken one after the other
        // and not nested, which leaves no lock order to get wrong.
        std::vector<HWND> candidates;
        {
            std::lock_guard<std::mutex> guard(m_clientsLock);
            for (const std::shared_ptr<TAPI_CLIENT>& client : m_clients)
                if (!client->removed && client->routingWindow) candidates.push_back(client->routingWindow);
        }
        HWND chosen = nullptr;
        for (HWND window : candidates) {
            if (IsWindow(window)) {
                chosen = window;
                break;
            }
        }
        size_t waiting = 0;
        {
            std::lock_guard<std::mutex> guard(m_routeLock);
            if (generation != m_routeGeneration) continue;
            // The window stays the same, so its wake-ups are already posted and no second set is
            // sent.
            if (chosen == m_routingWindow) return;
            m_routingWindow = chosen;
            ++m_routeGeneration;
            waiting = m_routed.size();
        }
        // Every waiting message gets its wake-up at the new window; those still on their way to the
        // old one find it no longer routing.
        bool posted = true;
        // One post per waiting message, because DeliverRouted takes one message per wake-up: 3
        // waiting give 3 posts. A post too many does no harm, as it finds the queue empty. With no
        // window chosen nothing is posted, and the messages stay queued until a client brings one.
        for (size_t i = 0; chosen && posted && i < waiting; ++i)
            posted = PostMessageA(chosen, kWmRouted, 0, 0) != FALSE;
        if (posted) return;
    }
}

void CTapiConnection::DeliverRouted(HWND window) {
    RoutedMessage m{};
    {
        // The message is taken out under the lock and handled after it is released. Handlers may
        // run a message loop of their own and come back into this function, which then takes the
        // next message instead of blocking on the mutex.
        std::lock_guard<std::mutex> guard(m_routeLock);
        if (window != m_routingWindow || m_routed.empty()) return;
        m = m_routed.front();
        m_routed.pop_front();
    }
    // Asked again because a shutdown may have come between taking the message out and this point.
    if (m.app != (m.phone ? m_phoneApp.load() : m_lineApp.load())) return;
    if (m.phone)
        phoneCallbackFunc(m.device, m.message, m.instance, m.param1, m.param2, m.param3);
    else
        lineCallbackFunc(m.device, m.message, m.instance, m.param1, m.param2, m.param3);
}

DWORD CTapiConnection::GetRoutingThreadId() {
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_routeLock);
        window = m_routingWindow;
    }
    // Gives 0 when no window is routing, and also when the window is gone, since Windows then
    // knows no thread for it.
    return window ? GetWindowThreadProcessId(window, nullptr) : 0;
}
