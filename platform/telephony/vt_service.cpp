// The core of the virtual telephony service: state, delivery of messages, timers, forced results,
// variable-size blocks and the default devices.
#include "platform/telephony/vt_service.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/telephony/vt_modem.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace vt {

// The static is still being built while the lambda runs, so LoadDefaults and the actions get the
// Service by reference or capture; a call to S() from inside would re-enter the initialization.
Service& S() {
    // Never destroyed: the worker thread and late callers never meet a destroyed service.
    static Service* service = [] {
        auto* s = new Service();
        LoadDefaults(*s);
        // What the defaults leave to be done outside the lock (none of it comes back here).
        std::vector<std::function<void()>> actions;
        actions.swap(s->actions);
        for (auto& action : actions) action();
        return s;
    }();
    return *service;
}

// Holds the mutex for the life of the object. Functions here that use S() without locking rely on
// their caller holding it, and since it is a plain std::mutex, one thread must not nest two of
// these.
Txn::Txn() : s(S()), lock(s.m) {}

// Takes the deferred actions out while still locked, then runs them unlocked, so an action may
// lock the mutex itself or call into Windows without holding up other threads.
Txn::~Txn() {
    std::vector<std::function<void()>> actions;
    actions.swap(s.actions);
    lock.unlock();
    for (auto& action : actions) action();
}

// Call with the mutex held. The action runs once the lock is dropped, either in the destructor of
// Txn or in WorkerLoop after a timer, so it must capture what it needs by value or by shared
// ownership.
void After(std::function<void()> action) { S().actions.push_back(std::move(action)); }

DWORD NewHandle() {
    Service& s = S();
    DWORD h = s.nextHandle++;
    // After 0xFFFFFFFF the counter wraps to 0 and restarts at 0x100, which keeps 0 from being
    // handed out as a handle.
    if (s.nextHandle == 0) s.nextHandle = 0x100;
    return h;
}

DWORD NewRequestId() {
    Service& s = S();
    DWORD id = s.nextRequest++;
    // Ids stay within 1 to 0x7FFFFFFF, so as a LONG they are positive: asynchronous TAPI calls
    // return a positive request id on success and a negative value on error.
    if (s.nextRequest > 0x7FFFFFFFu) s.nextRequest = 1;
    return id;
}

// A handle of the other kind, or of an application no longer alive, counts as unknown. The
// returned shared_ptr keeps the App valid even if it leaves the map meanwhile.
std::shared_ptr<App> FindApp(DWORD handle, Kind kind) {
    auto& apps = S().apps;
    auto it = apps.find(handle);
    if (it == apps.end() || it->second->kind != kind || !it->second->alive) return nullptr;
    return it->second;
}

// ---- Delivery ----------------------------------------------------------------------------------------------

namespace {

// Keeps the event of an event-mode application signalled exactly while its queue holds messages. Runs
// outside the mutex; a change of the queue meanwhile makes it look again.
void SyncEvent(const std::shared_ptr<App>& app) {
    Service& s = S();
    for (;;) {
        uint64_t generation;
        bool want;
        HANDLE event;
        {
            // The wanted state and the generation are read under one lock, so they belong
            // together; the lock ends with this block, before the event is touched.
            std::lock_guard<std::mutex> lock(s.m);
            if (!app->alive) return;
            generation = app->generation;
            want = !app->queue.empty();
            event = app->event;
        }
        if (want)
            SetEvent(event);
        else
            ResetEvent(event);
        // Example: the queue held one message at the snapshot and was drained before SetEvent. The
        // generation then differs, and the next round sees an empty queue and resets the event.
        // This only works if each change of the queue bumps the generation.
        std::lock_guard<std::mutex> lock(s.m);
        if (!app->alive || app->generation == generation) return;
    }
}

}  // namespace

void ScheduleEventSync(const std::shared_ptr<App>& app) {
    // The captured shared_ptr keeps the App alive until the action has run, even if it is removed
    // from the map first.
    std::shared_ptr<App> keep = app;
    After([keep] { SyncEvent(keep); });
}

// Call with the mutex held. Event mode wakes waiters on the condition variable and defers the
// event update; otherwise one kWmDeliver is posted per message, and DeliveryWindowProc takes one
// message off the queue for each.
void Queue(App& app, const Msg& msg) {
    if (!app.alive) return;
    app.queue.push_back(msg);
    ++app.generation;
    if (app.eventMode) {
        app.cv.notify_all();
        // Only a plain reference is at hand, so the owning shared_ptr is fetched from the map for
        // the deferred action.
        auto it = S().apps.find(app.handle);
        if (it != S().apps.end()) ScheduleEventSync(it->second);
    } else {
        // Copied out because the action runs after the lock is gone, when the App may no longer
        // exist.
        HWND hwnd = app.hwnd;
        DWORD handle = app.handle;
        After([hwnd, handle] { PostMessageA(hwnd, kWmDeliver, handle, 0); });
    }
}

void QueueTo(DWORD appHandle, const Msg& msg) {
    auto it = S().apps.find(appHandle);
    if (it != S().apps.end()) Queue(*it->second, msg);
}

void QueueReply(DWORD appHandle, bool phone, DWORD_PTR instance, DWORD requestId, LONG result) {
    Msg msg;
    msg.message = phone ? PHONE_REPLY : LINE_REPLY;
    msg.instance = instance;
    msg.p1 = requestId;
    // Going through DWORD stops sign extension on 64-bit: a result of -1 arrives as
    // 0x00000000FFFFFFFF, not as all ones.
    msg.p2 = (DWORD_PTR)(DWORD)result;
    Service& s = S();
    // While replies are held, they are stored with their target handle and reach no queue, so the
    // application sees nothing yet.
    if (s.holdReplies)
        s.heldReplies.emplace_back(appHandle, msg);
    else
        QueueTo(appHandle, msg);
}

// ---- Timers ------------------------------------------------------------------------------------------------

namespace {

// Runs due timers one at a time, earliest first: the callback with the mutex held, then the
// actions it deferred with the mutex released. The flags are read and written under the mutex,
// which lets AddTimer decide reliably whether a new thread is needed.
void WorkerLoop() {
    Service& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    for (;;) {
        if (s.workerStopping) {
            s.workerRunning = false;
            return;
        }
        if (s.timers.empty()) {
            // False means two seconds passed with no timer and no stop request; the thread then
            // ends, and the next AddTimer starts another.
            if (!s.workerCv.wait_for(lock, std::chrono::seconds(2),
                                     [&] { return !s.timers.empty() || s.workerStopping; })) {
                s.workerRunning = false;
                return;
            }
            continue;
        }
        auto due = s.timers.begin()->first;
        if (Clock::now() < due) {
            // Waits without a predicate and then starts over, because the earliest timer may have
            // changed. Asleep for a timer 5000 ms away, the thread is woken when a 100 ms timer is
            // added and then waits for that one.
            s.workerCv.wait_until(lock, due);
            continue;
        }
        // The timer leaves both maps before it runs, so its callback may add or cancel timers
        // freely; cancelling its own token finds nothing to erase.
        Timer timer = std::move(s.timers.begin()->second);
        s.timerOfToken.erase(timer.token);
        s.timers.erase(s.timers.begin());
        timer.run();
        std::vector<std::function<void()>> actions;
        actions.swap(s.actions);
        lock.unlock();
        for (auto& action : actions) action();
        lock.lock();
    }
}

// At process exit the worker ends before anything it uses is destroyed, and is joined.
void StopWorkerAtExit() {
    Service& s = S();
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.workerStopping = true;
        s.workerCv.notify_all();
        // The thread object is moved out under the lock but joined after it is released: the
        // worker needs the mutex to notice workerStopping, so joining while holding it would
        // deadlock.
        worker = std::move(s.worker);
    }
    if (worker.joinable()) worker.join();
}

}  // namespace

uint64_t AddTimer(DWORD ms, std::function<void()> run) {
    Service& s = S();
    uint64_t token = s.nextToken++;
    // The iterator is kept under the token so that CancelTimer can erase exactly this entry, even
    // when several timers share the same due time.
    s.timerOfToken[token] = s.timers.emplace(Clock::now() + std::chrono::milliseconds(ms), Timer{token, std::move(run)});
    // During shutdown the timer is only recorded; no new thread is started, so the exit hook has
    // nothing further to join.
    if (s.workerStopping) return token;
    static std::once_flag exitHook;
    // A static's destructor, not atexit: it runs when the module is unloaded as well (a sanitizer's
    // atexit keeps a handler for the process's exit only).
    struct WorkerStopper {
        ~WorkerStopper() { StopWorkerAtExit(); }
    };
    std::call_once(exitHook, [] { static WorkerStopper stopper; });
    if (!s.workerRunning) {
        // A worker that ended by its idle timeout is still joinable, and assigning over a joinable
        // std::thread terminates the process, so it is joined first.
        if (s.worker.joinable()) s.worker.join();  // it has left the mutex for good
        s.worker = std::thread(WorkerLoop);
        s.workerRunning = true;
    } else {
        s.workerCv.notify_one();
    }
    return token;
}

// Call with the mutex held. The caller's token is zeroed whether or not the timer had already
// fired, so cancelling twice does nothing.
void CancelTimer(uint64_t& token) {
    if (token == 0) return;
    Service& s = S();
    if (auto it = s.timerOfToken.find(token); it != s.timerOfToken.end()) {
        s.timers.erase(it->second);
        s.timerOfToken.erase(it);
    }
    token = 0;
}

// ---- Forced results ------------------------------------------------------------------------------------------

std::string NormalName(std::string_view name) {
    // Gives the ANSI, Unicode and plain spellings one key: lineOpenA and lineOpenW both become
    // lineOpen. A one-letter name is left alone.
    std::string n(name);
    if (n.size() > 1 && (n.back() == 'A' || n.back() == 'W')) n.pop_back();
    return n;
}

std::optional<Force> TakeForce(const char* function, bool fillsBlock) {
    auto& forces = S().forces;
    auto it = forces.find(NormalName(function));
    if (it == forces.end() || it->second.empty()) return std::nullopt;
    // A Growing entry has meaning only for functions that fill a block; others leave it at the
    // front unused, and entries behind it wait too.
    if (it->second.front().type == Force::Type::Growing && !fillsBlock) return std::nullopt;
    Force f = it->second.front();
    // With times at 2, the first call lowers it to 1 and the second removes the entry. An entry
    // whose times starts at 0 is not counted down and keeps applying. The copy above was taken
    // before this change.
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return f;
}

// ---- Device look-ups -------------------------------------------------------------------------------------------

LineDev* AppLine(const App& app, DWORD deviceId, LONG* error) {
    if (deviceId >= app.devices.size()) {
        *error = LINEERR_BADDEVICEID;
        return nullptr;
    }
    auto it = S().lines.find(app.devices[deviceId]);
    // Device ids index app.devices, which holds line keys. A key of 0 marks a removed slot: the id
    // was valid once, hence LINEERR_NODEVICE rather than LINEERR_BADDEVICEID.
    if (app.devices[deviceId] == 0 || it == S().lines.end()) {
        *error = LINEERR_NODEVICE;
        return nullptr;
    }
    return &it->second;
}

LineDev* LineOfApp(HLINEAPP appHandle, DWORD deviceId, LONG* error) {
    auto app = FindApp(appHandle, Kind::Line);
    if (!app) {
        *error = LINEERR_INVALAPPHANDLE;
        return nullptr;
    }
    return AppLine(*app, deviceId, error);
}

// Follows the same rules as AppLine, with phone keys and the phone error codes.
PhoneDev* AppPhone(const App& app, DWORD deviceId, LONG* error) {
    if (deviceId >= app.devices.size()) {
        *error = PHONEERR_BADDEVICEID;
        return nullptr;
    }
    auto it = S().phones.find(app.devices[deviceId]);
    if (app.devices[deviceId] == 0 || it == S().phones.end()) {
        *error = PHONEERR_NODEVICE;
        return nullptr;
    }
    return &it->second;
}

DWORD AppDeviceIdOf(const App& app, DWORD key) {
    auto it = app.deviceIds.find(key);
    return it == app.deviceIds.end() ? 0xFFFFFFFFu : it->second;
}

void SetAppDevices(App& app, const std::vector<DWORD>& keys) {
    app.devices = keys;
    app.deviceIds.clear();
    // If a key occurs twice, emplace keeps the first position, whereas AppendAppDevice lets the
    // newest id win.
    for (size_t i = 0; i < keys.size(); ++i) app.deviceIds.emplace(keys[i], (DWORD)i);
}

DWORD AppendAppDevice(App& app, DWORD key) {
    app.devices.push_back(key);
    DWORD id = (DWORD)app.devices.size() - 1;
    app.deviceIds[key] = id;
    return id;
}

void RemoveAppDevice(App& app, DWORD id) {
    if (id >= app.devices.size()) return;
    auto it = app.deviceIds.find(app.devices[id]);
    // The reverse entry goes only if it still names this slot. If key 5 sat at id 0 and was
    // appended again as id 3, removing id 0 must leave 5 mapped to 3.
    if (it != app.deviceIds.end() && it->second == id) app.deviceIds.erase(it);
    // The slot is zeroed, not erased, so the ids of later devices do not shift.
    app.devices[id] = 0;
}

LineDev* LineOfNumber(const std::string& number) {
    Service& s = S();
    auto it = s.linesByNumber.find(number);
    if (it == s.linesByNumber.end() || it->second.empty()) return nullptr;
    // When several lines share a number, the one created last answers; once EraseLine removes it,
    // the previous one takes over.
    auto line = s.lines.find(it->second.back());
    return line == s.lines.end() ? nullptr : &line->second;
}

// The stored number is reduced to its digits here but the argument is not, so pass the result of
// DialableDigits.
vtapi::ExternalNumber* ExternalOfDigits(const std::string& digits) {
    for (vtapi::ExternalNumber& e : S().externals)
        if (DialableDigits(e.number) == digits) return &e;
    return nullptr;
}

DWORD CrossDeviceId(Kind kind, DWORD key) {
    // The numbering of the oldest application of that kind; without one the order of present devices.
    for (auto& [handle, app] : S().apps)
        if (app->kind == kind && app->alive) return AppDeviceIdOf(*app, key);
    const auto& order = kind == Kind::Line ? S().lineOrder : S().phoneOrder;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == key) return (DWORD)i;
    return 0xFFFFFFFFu;
}

LineOpen* FindOpen(HLINE h) {
    auto it = S().lineOpens.find(h);
    return it == S().lineOpens.end() ? nullptr : &it->second;
}

View* FindView(HCALL h) {
    auto it = S().views.find(h);
    return it == S().views.end() ? nullptr : &it->second;
}

Call* FindCall(DWORD id) {
    auto it = S().calls.find(id);
    return it == S().calls.end() ? nullptr : &it->second;
}

PhoneOpen* FindPhoneOpen(HPHONE h) {
    auto it = S().phoneOpens.find(h);
    return it == S().phoneOpens.end() ? nullptr : &it->second;
}

void RouteChanged() {
    Service& s = S();
    if (++s.routeGeneration == 0) s.routeGeneration = 1;
}

// ---- Variable-size blocks ----------------------------------------------------------------------------------

namespace {
// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }
void Put32(std::vector<BYTE>& image, size_t offset, DWORD value) {
    if (offset + 4 <= image.size()) std::memcpy(image.data() + offset, &value, 4);
}
}  // namespace

Block::Block(const void* fixedImage, size_t imageSize, DWORD fixedSize) : image_(fixedSize, 0), fixed_(fixedSize) {
    // Copies at most fixedSize bytes, so a structure is cut to the part an older API version
    // knows; if the image is shorter, the rest stays zero.
    std::memcpy(image_.data(), fixedImage, std::min<size_t>(imageSize, fixedSize));
}

void Block::Text(size_t sizeField, size_t offsetField, const std::string& text) {
    // The size includes the terminating zero. Empty text adds no part, leaving its size and offset
    // fields as the fixed image has them.
    if (!text.empty()) Bytes(sizeField, offsetField, text.c_str(), text.size() + 1);
}

void Block::Bytes(size_t sizeField, size_t offsetField, const void* data, size_t size) {
    // Fields lying beyond the fixed part do not exist in the negotiated version, so the part is
    // dropped entirely and does not count in Needed either.
    if (size == 0 || sizeField + 4 > fixed_ || offsetField + 4 > fixed_) return;
    Part part{sizeField, offsetField, std::vector<BYTE>((const BYTE*)data, (const BYTE*)data + size)};
    parts_.push_back(std::move(part));
}

DWORD Block::Needed() const {
    size_t n = fixed_;
    // Uses the same alignment as Emit, so a buffer of this size takes every part. With a fixed
    // size of 100 and parts of 5 and 3 bytes: 105, aligned to 108, gives 111.
    for (const auto& p : parts_) n = Align4(n) + p.data.size();
    return (DWORD)n;
}

LONG Block::Emit(void* dst, LONG tooSmall, const std::optional<Force>& force) const {
    BYTE* out = (BYTE*)dst;
    DWORD total;
    // The caller must have set the leading total size, as TAPI requires; it is read before
    // anything is written and bounds every write below.
    std::memcpy(&total, out, 4);
    if (force && force->type != Force::Type::Growing) {
        if (force->result == tooSmall && total >= 12) {
            // A forced "too small" must look real, so the needed size always exceeds what was
            // offered: with 300 needed and 400 given, it reports 401. The check for 12 bytes
            // ensures room for the three size fields.
            DWORD needed = std::max<DWORD>(Needed(), total + 1);
            DWORD used = 12;
            std::memcpy(out + 4, &needed, 4);
            std::memcpy(out + 8, &used, 4);
        }
        return force->result;
    }
    if (total < fixed_) return tooSmall;
    std::vector<BYTE> image = image_;
    size_t used = fixed_;
    bool stop = false;
    for (const auto& p : parts_) {
        size_t start = Align4(used);
        // The first part that does not fit also ends the later ones. With 100 fixed, a total of
        // 110 and parts of 8, 6 and 2, the first lands at 100, the second would end at 114, and
        // the third is skipped although it would fit.
        if (!stop && start + p.data.size() <= total) {
            std::memcpy(out + start, p.data.data(), p.data.size());
            Put32(image, p.sizeField, (DWORD)p.data.size());
            Put32(image, p.offsetField, (DWORD)start);
            used = start + p.data.size();
        } else {
            stop = true;
        }
    }
    DWORD needed = Needed();
    // Growing still succeeds but asks for at least 64 bytes more than was given, so a caller that
    // retries with the needed size is told again that it is short.
    if (force && force->type == Force::Type::Growing) needed = std::max<DWORD>(needed, total + 64);
    Put32(image, 0, total);
    Put32(image, 4, needed);
    Put32(image, 8, (DWORD)used);
    // The fixed part goes out last, once sizes and offsets are patched into the copy. Missing
    // parts still return 0; the caller recognizes them by a needed size above the total.
    std::memcpy(out, image.data(), fixed_);
    return 0;
}

// Each size ends just before the first field that a later API version added, so an older caller's
// buffer is never written past its own layout. Version 0x00020001, for example, stops before
// PermanentLineGuid. The functions below work the same way.
DWORD FixedDevCaps(DWORD api) {
    if (api < 0x00010004u) return offsetof(LINEDEVCAPS, dwLineFeatures);
    if (api < 0x00020000u) return offsetof(LINEDEVCAPS, dwSettableDevStatus);
    if (api < 0x00020002u) return offsetof(LINEDEVCAPS, PermanentLineGuid);
    return sizeof(LINEDEVCAPS);
}
DWORD FixedAddressCaps(DWORD api) {
    if (api < 0x00010004u) return offsetof(LINEADDRESSCAPS, dwAddressFeatures);
    if (api < 0x00020000u) return offsetof(LINEADDRESSCAPS, dwPredictiveAutoTransferStates);
    return sizeof(LINEADDRESSCAPS);
}
DWORD FixedCallInfo(DWORD api) {
    return api < 0x00020000u ? offsetof(LINECALLINFO, dwCallTreatment) : sizeof(LINECALLINFO);
}
DWORD FixedCallStatus(DWORD api) {
    return api < 0x00020000u ? offsetof(LINECALLSTATUS, dwCallFeatures2) : sizeof(LINECALLSTATUS);
}
DWORD FixedDevStatus(DWORD api) {
    return api < 0x00020000u ? offsetof(LINEDEVSTATUS, dwAvailableMediaModes) : sizeof(LINEDEVSTATUS);
}
DWORD FixedPhoneCaps(DWORD api) {
    if (api < 0x00020000u) return offsetof(PHONECAPS, dwDeviceClassesSize);
    if (api < 0x00020002u) return offsetof(PHONECAPS, PermanentPhoneGuid);
    return sizeof(PHONECAPS);
}
DWORD FixedPhoneStatus(DWORD api) {
    return api < 0x00020000u ? offsetof(PHONESTATUS, dwPhoneFeatures) : sizeof(PHONESTATUS);
}

// ---- Devices and defaults ---------------------------------------------------------------------------------

DWORD WaveNumbers::Take() {
    // Returned numbers are reused before the range is extended, which keeps the numbering compact.
    if (!freed.empty()) {
        DWORD n = *freed.begin();
        freed.erase(freed.begin());
        return n;
    }
    return next++;
}

void WaveNumbers::Give(DWORD number) {
    if (number >= next) return;
    if (number + 1 == next) {
        // The highest one: next comes down past every freed number below it.
        --next;
        while (next > 0 && freed.count(next - 1)) freed.erase(--next);
        return;
    }
    freed.insert(number);
}

DWORD CreateLine(Service& s, const vtapi::LineConfig& config) {
    LineDev line;
    line.key = s.nextLineKey++;
    line.config = config;
    // Default numbers come from the key: key 5 gives 1005, key 12 gives 1012. The default name
    // contains the number, so this has to come first.
    line.number = config.number.empty() ? "10" + std::string(line.key < 10 ? "0" : "") + std::to_string(line.key)
                                        : config.number;
    line.name = config.name.empty()
                    ? "Vesmor Virtual Line #" + std::to_string(line.key) + " (" + line.number + ")"
                    : config.name;
    line.waveIn = s.waveInNumbers.Take();
    line.waveOut = s.waveOutNumbers.Take();
    // Saved because the line is moved into the map below.
    DWORD key = line.key;
    s.waveInLines[line.waveIn] = key;
    s.waveOutLines[line.waveOut] = key;
    s.linesByNumber[line.number].push_back(key);
    s.waveDeviceListValid = false;
    s.lines.emplace(key, std::move(line));
    s.lineOrder.push_back(key);
    // Makes the pairing mutual when the phone already exists; in the opposite order CreatePhone
    // does the same from its side.
    if (config.pairedPhoneId) {
        auto it = s.phones.find(config.pairedPhoneId);
        if (it != s.phones.end()) it->second.config.pairedLineId = key;
    }
    return key;
}

void EraseLine(Service& s, DWORD key) {
    auto it = s.lines.find(key);
    if (it == s.lines.end()) return;
    s.waveDeviceListValid = false;
    // The indexes are cleared first, since the wave numbers and the line number are read from the
    // record that is erased further down.
    s.waveInLines.erase(it->second.waveIn);
    s.waveOutLines.erase(it->second.waveOut);
    s.waveInNumbers.Give(it->second.waveIn);
    s.waveOutNumbers.Give(it->second.waveOut);
    if (auto n = s.linesByNumber.find(it->second.number); n != s.linesByNumber.end()) {
        n->second.erase(std::remove(n->second.begin(), n->second.end(), key), n->second.end());
        if (n->second.empty()) s.linesByNumber.erase(n);
    }
    s.lines.erase(it);
    s.lineOrder.erase(std::remove(s.lineOrder.begin(), s.lineOrder.end(), key), s.lineOrder.end());
}

DWORD CreatePhone(Service& s, const vtapi::PhoneConfig& config) {
    PhoneDev phone;
    phone.key = s.nextPhoneKey++;
    phone.config = config;
    std::string suffix = "(no line)";
    auto line = s.lines.find(config.pairedLineId);
    if (config.pairedLineId && line != s.lines.end()) {
        suffix = "(line " + line->second.number + ")";
        line->second.config.pairedPhoneId = phone.key;
    }
    phone.name = config.name.empty() ? "Vesmor Virtual Phone #" + std::to_string(phone.key) + " " + suffix
                                     : config.name;
    phone.lampModes.assign(15, PHONELAMPMODE_OFF);
    DWORD key = phone.key;
    s.phones.emplace(key, std::move(phone));
    s.phoneOrder.push_back(key);
    return key;
}

// Call with the mutex held, except during construction. Applications and the handle, request and
// token counters are kept, so an old token still held elsewhere cannot match a timer added
// afterwards.
void LoadDefaults(Service& s) {
    s.timers.clear();
    s.timerOfToken.clear();
    s.lines.clear();
    s.lineOrder.clear();
    s.waveInLines.clear();
    s.waveOutLines.clear();
    s.linesByNumber.clear();
    s.waveInNumbers = WaveNumbers{};
    s.waveDeviceListValid = false;
    s.waveOutNumbers = WaveNumbers{};
    s.phones.clear();
    s.phoneOrder.clear();
    s.lineOpens.clear();
    s.views.clear();
    s.calls.clear();
    s.phoneOpens.clear();
    s.remotes.clear();
    s.externals.clear();
    s.forces.clear();
    s.heldReplies.clear();
    s.holdReplies = false;
    s.requests.clear();
    s.parked.clear();
    s.completions.clear();
    s.messages.clear();
    s.completionCheckPending = false;
    s.timing = vtapi::Timing{};
    s.nextLineKey = 1;
    s.nextPhoneKey = 1;
    s.refusedMediaModes = 0;
    if (++s.routeGeneration == 0) s.routeGeneration = 1;

    for (int i = 0; i < 4; ++i) CreateLine(s, vtapi::LineConfig{});
    // The fifth line is the simulated voice modem's; its profile and modem are registered once the
    // lock is released (the modem itself is switched on by the open of its port).
    const DWORD modemLine = CreateLine(s, vtmodem::ModemLineConfigOf(vtmodem::DefaultModemLine()));
    // Pushed directly rather than through After, which calls S() and would re-enter its
    // initialization on first use.
    s.actions.push_back([modemLine] { vtmodem::AttachModem(modemLine, vtmodem::kDefaultModemPort); });
    vtapi::PhoneConfig handset;
    handset.pairedLineId = 1;
    CreatePhone(s, handset);
    vtapi::PhoneConfig desk;
    desk.hookSwitchDevs = PHONEHOOKSWITCHDEV_HANDSET | PHONEHOOKSWITCHDEV_SPEAKER | PHONEHOOKSWITCHDEV_HEADSET;
    desk.volumeFlags = desk.hookSwitchDevs;
    desk.gainFlags = desk.hookSwitchDevs;
    CreatePhone(s, desk);

    vtapi::Location home;
    home.id = 1;
    home.name = "Home";
    home.countryCode = 1;
    home.cityCode = "425";
    home.cancelCallWaiting = "*70,";
    home.preferredCardId = 0;
    vtapi::Location office;
    office.id = 2;
    office.name = "Paris Office";
    office.countryCode = 33;
    office.cityCode = "1";
    office.localAccessCode = "0,";
    office.longDistanceAccessCode = "0,";
    office.preferredCardId = 1;
    // Assignment replaces the whole list, so locations, like the cards below, need no clearing
    // above.
    s.locations = {home, office};
    s.currentLocation = 1;

    vtapi::CallingCard direct;
    direct.id = 0;
    direct.name = "None (Direct Dial)";
    direct.sameAreaRule = "G";
    direct.longDistanceRule = "1FG";
    // In TAPI dialing rules E is the country code, F the area code and G the local number: country
    // 33, area 1 and number 23456789 give 011 33 1 23456789.
    direct.internationalRule = "011EFG";
    direct.options = LINECARDOPTION_PREDEFINED;
    vtapi::CallingCard card;
    card.id = 1;
    card.name = "Vesmor Calling Card";
    card.numberDigits = 12;
    card.sameAreaRule = "G";
    card.longDistanceRule = "1FG";
    card.internationalRule = "011EFG";
    s.cards = {direct, card};
    s.preferredCard = 0;
}

std::string DialableDigits(const std::string& address) {
    // The digits that select a party: dialing modifiers and formatting are dropped; a subaddress or name
    // part (after '|' or '^') and everything after ';' do not count.
    std::string out;
    for (char c : address) {
        if (c == '|' || c == '^' || c == ';') break;
        // Example: "+1 (425) 555-0100|12" yields 14255550100. The cast matters because isdigit is
        // undefined for negative char values.
        if (std::isdigit((unsigned char)c) || c == '*' || c == '#') out += c;
    }
    return out;
}

// ---- Hidden delivery windows ---------------------------------------------------------------------------------

LRESULT CALLBACK DeliveryWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kWmDeliver) {
        Msg msg;
        LINECALLBACK callback = nullptr;
        {
            // The message is taken under the lock, but the callback runs after this block ends, so
            // it may call back into the service without deadlocking.
            Txn t;
            auto it = t.s.apps.find((DWORD)wParam);
            // A post can outlive its application or find the queue already emptied; it is then
            // ignored.
            if (it == t.s.apps.end() || !it->second->alive || it->second->queue.empty()) return 0;
            msg = it->second->queue.front();
            it->second->queue.pop_front();
            ++it->second->generation;
            callback = it->second->callback;
        }
        if (callback) callback(msg.hDevice, msg.message, msg.instance, msg.p1, msg.p2, msg.p3);
        return 0;
    }
    // Windows lets only the thread that created a window destroy it, so other threads ask for it
    // through this message.
    if (message == kWmDestroy) {
        DestroyWindow(hwnd);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

const char* DeliveryWindowClass() {
    static const char* name = [] {
        static const char kName[] = "VesmorTelephonyDelivery";
        WNDCLASSA wc{};
        wc.lpfnWndProc = DeliveryWindowProc;
        wc.lpszClassName = kName;
        RegisterClassA(&wc);  // an existing registration of ours is as good
        return kName;
    }();
    return name;
}

}  // namespace vt
