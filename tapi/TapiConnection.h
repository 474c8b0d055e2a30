// The process's one telephony application: its clients (one per initialised control) and their devices,
// the request registry, the monitor threads and the routing of TAPI's messages.
#pragma once

#include <cstdarg>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "control/EngineSeams.h"
#include "platform/telephony/tapi.h"
#include "platform/win32/win32_pool.h"
#include "platform/win32/win32_types.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiObject.h"
#include "tapi/TapiPhone.h"
#include "tapi/TapiRequest.h"

class CTapiLine;
class CTapiPhone;
class CThreadHandle;
class CProxy_IVesmorEvents;

// A client's device array with an index by TAPI device identifier, kept as devices come and go, so that
// a look-up costs the same with 4 lines as with 4,000. The object found for an identifier is the first
// one appended with it, as a walk of the array would find it. The index has a lock of its own, never
// held together with the array's.
template <class T>
class CTapiDeviceArray : public CTapiObjArray<T> {
public:
    void Append(T* object) {
        CTapiObjArray<T>::Append(object);
        if (!object) return;
        std::lock_guard<std::mutex> guard(m_indexLock);
        m_index.emplace(object->GetDeviceID(), object);  // an earlier object with the identifier stays
    }
    bool Remove(T* object) {
        if (!CTapiObjArray<T>::Remove(object)) return false;
        if (!object) return true;
        const DWORD id = object->GetDeviceID();
        {
            std::lock_guard<std::mutex> guard(m_indexLock);
            auto it = m_index.find(id);
            if (it == m_index.end() || it->second != object) return true;
            m_index.erase(it);
        }
        // Another object with the same identifier (only when a device id was seen twice) takes its place.
        for (T* other : this->Items()) {
            if (other && other->GetDeviceID() == id) {
                std::lock_guard<std::mutex> guard(m_indexLock);
                m_index.emplace(id, other);
                break;
            }
        }
        return true;
    }
    void Clear() {
        CTapiObjArray<T>::Clear();
        std::lock_guard<std::mutex> guard(m_indexLock);
        m_index.clear();
    }
    T* FindByDeviceId(DWORD deviceId) const {
        std::lock_guard<std::mutex> guard(m_indexLock);
        auto it = m_index.find(deviceId);
        return it == m_index.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex m_indexLock;
    std::unordered_map<DWORD, T*> m_index;
};

// One registered control: its own device objects and its owner. Each array entry holds one reference on
// its object.
struct TAPI_CLIENT {
    CTapiDeviceArray<CTapiLine> lines;
    CTapiDeviceArray<CTapiPhone> phones;
    IEngineHost* owner = nullptr;  // the control, as its identity; seams.host is the same
    EngineSeams seams;              // what the client's lines and phones are handed at Init

    // Handlers and broadcasts that are using the record right now; RemoveClient waits for them.
    std::atomic<int> users{0};
    bool removed = false;  // under the connection's clients lock
    // Hidden-window mode: the window on the thread that registered the client, through which TAPI's
    // messages reach that thread while the client is the routing one.
    HWND routingWindow = nullptr;
};

// TAPI's callbacks.
void CALLBACK lineCallbackFunc(DWORD hDevice, DWORD dwMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                               DWORD_PTR dwParam2, DWORD_PTR dwParam3);
void CALLBACK phoneCallbackFunc(DWORD hDevice, DWORD dwMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                DWORD_PTR dwParam2, DWORD_PTR dwParam3);
// Event 41 (OnLineReply) through a control's event source.
void FireLineReply(CProxy_IVesmorEvents* events, DWORD requestId, DWORD result);

class CTapiConnection {
public:
    // The process's one connection. It lives until the process ends and is never destroyed: monitor
    // threads that are still finishing while the process exits never meet a destroyed connection.
    static CTapiConnection& TapiConn;

    // Request timing.
    static constexpr uint64_t kReuseAgeMs = 10000;   // a completed identifier older than this is renewed
    static constexpr uint64_t kPurgeAgeMs = 5000;    // completed records older than this are purged
    static constexpr DWORD kLineMonitorWaitMs = 5000;
    // Hidden-window mode: while messages wait, the line relay looks at least this often whether the
    // routing thread still lives (a thread may end without its control leaving).
    static constexpr DWORD kRelayCheckMs = 500;
    // LINEERR_REINIT / PHONEERR_REINIT: attempts and the pause between them.
    static constexpr int kReinitAttempts = 10;
    static constexpr DWORD kReinitPauseMs = 30;
    // The registration instance of the request recipient.
    static constexpr DWORD kRequestRecipientInstance = 1024;

    CTapiConnection();
    CTapiConnection(const CTapiConnection&) = delete;
    CTapiConnection& operator=(const CTapiConnection&) = delete;
    virtual ~CTapiConnection();

    // ---- Clients
    // Registration, removal and shutdown take turns: one thread at a time (re-entrant on that thread), so
    // that the test for "TAPI is not up yet", TAPI's initialisation and its shutdown are one step to every
    // other control. A control holds a turn across its whole initialise or uninitialise sequence. The turn
    // is no lock: it is waited for with a wait that handles the messages other threads send meanwhile.
    class Turn {
    public:
        explicit Turn(CTapiConnection& connection);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        CTapiConnection& m_connection;
    };

    // 0 on success. The first client brings the telephony service up (lines and phones, OR-combined).
    // The record made for the owner comes back through record (when given), whatever the result.
    DWORD AddClient(const EngineSeams& owner, const char* appName, DWORD apiVersion, TAPI_CLIENT** record = nullptr);
    TAPI_CLIENT* GetLastClient();
    // Marks the client's devices removed, closes and releases them, then destroys the record. Waits until
    // no other thread is delivering to the client any more.
    DWORD RemoveClient(TAPI_CLIENT* client);
    // Releases the requests and TAPI; the result of the last shutdown call (0 when none was made).
    LONG Shutdown();
    // Takes one line off a client (the control drops lines whose capabilities cannot be read) and gives up
    // the array's reference on it.
    void DropLine(TAPI_CLIENT* client, CTapiLine* line);

    DWORD GetNumLines() const { return m_numLines.load(); }
    DWORD GetNumPhones() const { return m_numPhones.load(); }
    HLINEAPP GetLineAppHandle() const { return m_lineApp.load(); }
    HPHONEAPP GetPhoneAppHandle() const { return m_phoneApp.load(); }
    size_t GetClientCount();

    // ---- Lookups (no reference added; the client's array holds one)
    CTapiLine* FindLineByDeviceId(DWORD deviceId, TAPI_CLIENT* client);
    CTapiPhone* FindPhoneByDeviceId(DWORD deviceId, TAPI_CLIENT* client);

    // ---- Log broadcast: one entry in every client whose owner's DebugLevel lets the level through.
    void Log(int level, const char* deviceName, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void LogV(int level, const char* deviceName, const char* format, va_list args);

    // ---- Request recipient
    LONG RegisterRequestRecipient(DWORD requestMode, DWORD enable);

    // ---- Dialing data (Dialing.cpp): the translate capabilities and the list of all countries, fetched on
    // first use and kept until a refresh (capabilities) or Shutdown. Blocks are shared: a holder keeps its
    // block readable after the cache let it go. Null when the service refuses.
    std::shared_ptr<const LINETRANSLATECAPS> GetTranslateCaps(DWORD apiVersion, bool refresh);
    std::shared_ptr<const LINECOUNTRYLIST> GetCountryEntry();
    LONG SetCurrentLocation(DWORD locationId);
    void FreeDialingData();

    // ---- Device messages (on the thread that delivers TAPI messages)
    virtual void OnLineCreate(DWORD deviceId);
    virtual void OnLineRemove(DWORD deviceId);
    virtual void OnLineClose(HLINE lineHandle);
    virtual void OnPhoneCreate(DWORD deviceId);
    virtual void OnPhoneRemove(DWORD deviceId);
    virtual void OnPhoneClose(HPHONE phoneHandle);
    virtual void OnReply(DWORD requestId, DWORD result);
    virtual void OnLineRequest();

    // ---- Request registry
    std::shared_ptr<CTapiRequest> GetOrCreateRequest(DWORD requestId);
    std::shared_ptr<CTapiRequest> FindRequest(DWORD requestId);
    // The value itself for 0 or an error; LINEERR_INVALPARAM for an identifier without a record; else the
    // record's wait.
    DWORD WaitForReply(DWORD value, DWORD timeout);
    void PurgeRequests(uint64_t age);
    void ReleaseRequests();
    size_t GetRequestCount();
    // The clock of the registry (milliseconds); tests may drive their own. Null restores the system's.
    static void SetRequestClock(uint64_t (*clock)());
    static uint64_t RequestClock();

    // ---- Delivery
    // Process-wide delivery mode, written by the control property and read when TAPI is initialised.
    bool GetCrossThreadEvents() const { return m_crossThreadEvents.load(); }
    void SetCrossThreadEvents(bool value) { m_crossThreadEvents.store(value); }
    // The mode TAPI was initialised with (valid while it is up).
    bool IsEventMode() const { return m_eventMode.load(); }
    // The thread ids of the monitor threads (0 when none; hidden-window mode has none).
    DWORD GetLineMonitorThreadId();
    DWORD GetPhoneMonitorThreadId();
    // Hidden-window mode: the thread on which TAPI's messages are handled now (0 when none).
    DWORD GetRoutingThreadId();

    // The callback instances handed to TAPI: opaque tokens that name live line and phone objects, so a
    // message that arrives after its object went is dropped.
    DWORD_PTR RegisterLineInstance(CTapiLine* line);
    void UnregisterLineInstance(DWORD_PTR instance);
    // A closed line's instance: its messages go to the line's OnClosedLineMessage until the line goes.
    void RetireLineInstance(DWORD_PTR instance);
    // Every instance, live or retired, that names the line (its destructor).
    void ForgetLineInstances(CTapiLine* line);
    DWORD_PTR RegisterPhoneInstance(CTapiPhone* phone);
    void UnregisterPhoneInstance(DWORD_PTR instance);

    // ---- Routing (the callbacks land here)
    void HandleLineMessage(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2,
                           DWORD_PTR param3);
    void HandlePhoneMessage(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2,
                            DWORD_PTR param3);

    // On a monitor thread: fetches and handles the TAPI messages waiting for it, as a pumping wait
    // handles window messages, so that a handler on that thread which waits for a reply gets it. True
    // when it handled any; false at once on every other thread.
    bool PumpMonitorMessages();

    static DWORD WINAPI LineMonitorThreadProc(LPVOID parameter);
    static DWORD WINAPI PhoneMonitorThreadProc(LPVOID parameter);
    // Starts a monitor thread for the app and puts it in the slot (the one it replaces is deleted);
    // false, logged, when it could not start.
    bool StartMonitorThread(LPTHREAD_START_ROUTINE proc, DWORD app, bool eventMode, CThreadHandle** slot);

    // ---- Hidden-window mode
    // TAPI's messages are handled on the thread of one registered control, the routing one: the
    // oldest control whose thread still lives. The first control routes while it is registered; when
    // it leaves (or its thread has ended) the next oldest takes over, and the messages that waited for
    // the one that left are handled by its successor, in their order. Two relay threads (one for
    // lines, one for phones) fetch the messages from TAPI and queue them for the routing thread; each
    // message reaches it as one window message, handled wherever that thread pumps (its own loop, a
    // wait for a reply).
    // The routing window's procedure: one queued message when the window still routes.
    void DeliverRouted(HWND window);
    LONG InitLineApp(const char* appName, DWORD apiVersion);
    LONG InitPhoneApp(const char* appName, DWORD apiVersion);
    DWORD EnumerateLines(TAPI_CLIENT* client);
    DWORD EnumeratePhones(TAPI_CLIENT* client);
    void LineMessageLoop(HLINEAPP app);
    void PhoneMessageLoop(HPHONEAPP app);
    void LineRelayLoop(HLINEAPP app);
    void PhoneRelayLoop(HPHONEAPP app);

private:
    // The registered clients, each marked in use until the snapshot goes.
    class ClientsInUse {
    public:
        explicit ClientsInUse(CTapiConnection& connection);
        ~ClientsInUse();
        ClientsInUse(const ClientsInUse&) = delete;
        ClientsInUse& operator=(const ClientsInUse&) = delete;
        const std::vector<std::shared_ptr<TAPI_CLIENT>>& Clients() const { return m_clients; }

    private:
        std::vector<std::shared_ptr<TAPI_CLIENT>> m_clients;
    };

    static bool OwnerInUse(const ClientsInUse& use, IEngineHost* owner);
    // Waits until only the calling thread (if at all) uses the client.
    void WaitUntilUnused(TAPI_CLIENT* client);
    CTapiLine* FindLineByHandle(HLINE handle, TAPI_CLIENT* client);
    CTapiPhone* FindPhoneByHandle(HPHONE handle, TAPI_CLIENT* client);
    // A line or phone removed from the service, or whose handle was closed, in every client that `find`
    // names it in: each is marked removed (a removal; the device count and the ids enumeration skips
    // follow it), then its hook (OnRemoved, OnCloseMessage) runs outside the connection's locks while a
    // reference holds it.
    struct DeviceRemoval {
        DWORD deviceId;
        std::atomic<DWORD>& count;
        std::set<DWORD>& removedIds;
    };
    template <class Device, class Find>
    void DevicesGone(Find find, const DeviceRemoval* removal);
    // A line or phone object with one reference added for the caller (null when gone or going).
    CTapiLine* AcquireLine(DWORD_PTR instance, bool* retired = nullptr);
    CTapiPhone* AcquirePhone(DWORD_PTR instance);
    void ClearThreadRecord(CThreadHandle*& record);

    void TakeTurn();
    void GiveTurn();

    // Hidden-window mode (see DeliverRouted).
    struct RoutedMessage {
        bool phone;
        DWORD app;  // the application it came from: a message of an application shut down since is dropped
        DWORD device;
        DWORD message;
        DWORD_PTR instance, param1, param2, param3;
    };
    bool CreateRoutingWindow(TAPI_CLIENT* client);
    static void DestroyRoutingWindow(HWND window);
    // Queues a message fetched by a relay thread and wakes the routing thread for it.
    void Route(const RoutedMessage& message);
    // Hands routing over when messages wait for a routing window whose thread has ended.
    void CheckRouting();
    // Routing goes to the oldest registered client whose window lives (none: the messages wait for the
    // next client), and that window is woken for every message waiting.
    void HandOverRouting();

    std::mutex m_clientsLock;
    std::vector<std::shared_ptr<TAPI_CLIENT>> m_clients;

    std::mutex m_turnLock;      // guards the three below, never held while waiting
    DWORD m_turnOwner = 0;      // thread id, 0 when free
    int m_turnDepth = 0;
    HANDLE m_turnFreed = nullptr;  // auto-reset: set when the turn comes free

    std::atomic<HLINEAPP> m_lineApp{0};
    std::atomic<HPHONEAPP> m_phoneApp{0};
    std::atomic<DWORD> m_numLines{0};
    std::atomic<DWORD> m_numPhones{0};
    // Device ids stay unique for the life of an application handle: enumeration runs up to the highest id
    // handed out and skips the ids of removed devices.
    std::atomic<DWORD> m_lineIdLimit{0};
    std::atomic<DWORD> m_phoneIdLimit{0};
    std::mutex m_removedLock;
    std::set<DWORD> m_removedLineIds;
    std::set<DWORD> m_removedPhoneIds;

    // The registry: records by identifier, and the completions in the order of their ticks (a min-heap)
    // so that a purge takes the oldest ones off the top and stops at the first that is young enough. A
    // heap entry whose record was renewed, completed again or already went is dropped when it comes up.
    struct Completion {
        uint64_t tick;
        DWORD requestId;
    };
    void NoteCompletion(DWORD requestId, uint64_t tick);

    std::mutex m_requestsLock;
    // Nodes from the pools: a purge lets go of thousands at once, made on other threads.
    using RequestMap = vmem::PooledHashMap<DWORD, std::shared_ptr<CTapiRequest>>;
    RequestMap m_requests;
    std::vector<Completion> m_completions;

    std::mutex m_threadLock;
    CThreadHandle* m_lineThread = nullptr;
    CThreadHandle* m_phoneThread = nullptr;
    HANDLE m_lineEvent = nullptr;
    HANDLE m_phoneEvent = nullptr;

    std::atomic<bool> m_crossThreadEvents{false};
    std::atomic<bool> m_eventMode{false};

    std::mutex m_routeLock;  // guards the two below, never held while calling out
    std::deque<RoutedMessage> m_routed;
    HWND m_routingWindow = nullptr;
    uint64_t m_routeGeneration = 0;  // changes with every change of the routing window

    std::mutex m_dialingLock;
    std::shared_ptr<const LINETRANSLATECAPS> m_translateCaps;
    std::shared_ptr<const LINECOUNTRYLIST> m_countryList;

    std::mutex m_instancesLock;
    DWORD_PTR m_nextInstance = 0x10000;
    // Each instance with its line and the line's public object, kept from registration on so that a
    // look-up never makes a virtual call on a line whose destructor may already run.
    struct LineInstance {
        CTapiLine* line;
        IMyIUnknown* unknown;
    };
    std::map<DWORD_PTR, LineInstance> m_lineInstances;
    std::map<DWORD_PTR, LineInstance> m_retiredLineInstances;
    // The instances of each line, live or retired: a line's destruction forgets its own in constant
    // time however many lines there are.
    std::unordered_map<CTapiLine*, std::vector<DWORD_PTR>> m_instancesOfLine;
    std::map<DWORD_PTR, CTapiPhone*> m_phoneInstances;
};
