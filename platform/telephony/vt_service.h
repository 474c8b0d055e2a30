// Inner state of the virtual telephony service, shared by its .cpp files (not for other code).
//
// One mutex guards everything. Code that changes state holds a Txn: while it is held, messages are
// appended to the applications' queues and whatever must reach other system services (posting the wake-up
// to a hidden window, setting an event, destroying a window, closing a handle) is collected as an action;
// the actions run after the mutex is released, so no other lock is ever taken while ours is held and no
// application code runs under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <set>
#include <vector>

#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"

namespace vt {

using Clock = std::chrono::steady_clock;

constexpr DWORD kLowestApi = 0x00010003u;
constexpr DWORD kHighestApi = 0x00020002u;
constexpr DWORD kMaxConferenceParties = 8;  // parties of one conference call, its own line's call included
// Private messages of the hidden delivery windows.
constexpr UINT kWmDeliver = 0x0400u + 0x2A1u;  // wParam = application handle
constexpr UINT kWmDestroy = 0x0400u + 0x2A2u;

struct Msg {
    DWORD hDevice = 0;
    DWORD message = 0;
    DWORD_PTR instance = 0;
    DWORD_PTR p1 = 0, p2 = 0, p3 = 0;
};

enum class Kind { Line, Phone };

struct App {
    DWORD handle = 0;
    Kind kind = Kind::Line;
    LINECALLBACK callback = nullptr;  // PHONECALLBACK has the same signature
    bool eventMode = false;
    HANDLE event = nullptr;
    HWND hwnd = nullptr;
    DWORD ownerThread = 0;
    std::string name;
    DWORD apiVersion = 0;
    bool alive = true;
    std::deque<Msg> queue;
    uint64_t generation = 0;          // changes with every change of the queue
    std::condition_variable cv;       // lineGetMessage / phoneGetMessage waiters
    std::vector<DWORD> devices;       // device id of this application -> device key (0: removed)
    std::unordered_map<DWORD, DWORD> deviceIds;  // device key -> device id of this application (present ones)
    // Request recipient registration.
    bool recipient = false;
    DWORD recipientInstance = 0;
    uint64_t recipientOrder = 0;
};

struct ForwardEntry {
    DWORD mode = 0;
    std::string caller;
    DWORD destCountry = 0;
    std::string dest;
};

struct LineDev {
    DWORD key = 0;  // permanent id
    vtapi::LineConfig config;
    std::string name, number;
    DWORD waveIn = 0, waveOut = 0;
    DWORD devStatusFlags = LINEDEVSTATUSFLAGS_CONNECTED | LINEDEVSTATUSFLAGS_INSERVICE;
    DWORD refusedMediaModes = 0;
    std::vector<HLINE> opens;   // in open order
    std::vector<DWORD> calls;   // call ids in creation order
    std::vector<ForwardEntry> forwards;
    DWORD numRingsNoAnswer = 0;
    bool forwardConsultation = false;  // lineForward places a consultation call to the destination
    // The call counts the address last reported (LINEADDRESSSTATE_NUMCALLS and _INUSE... follow changes).
    DWORD reportedCalls = 0;
    bool reportedInUse = false;
};

struct Gather {
    bool active = false;
    DWORD modes = 0;
    LPSTR buffer = nullptr;  // the application's buffer; written only while the call handle is allocated
    DWORD numDigits = 0;
    std::string termDigits;
    DWORD firstTimeout = 0, interTimeout = 0;
    std::string digits;
    uint64_t timer = 0;
};

struct LineOpen {
    HLINE handle = 0;
    DWORD app = 0;
    DWORD lineKey = 0;
    DWORD_PTR instance = 0;
    DWORD privileges = 0;
    DWORD mediaModes = 0;
    DWORD apiVersion = 0, extVersion = 0;
    DWORD lineStates = 0, addressStates = 0;
    std::vector<HCALL> views;
};

// What a view's tone list hears of the call's audio (vt_tones.cpp), per line heard (the parties of a
// bridge are measured apart).
struct ToneListen {
    std::vector<int16_t> block;   // frames of the block being filled
    std::vector<DWORD> heardMs;   // per entry: how long its tone has sounded without a break
    std::vector<bool> reported;   // per entry: reported for the tone sounding now
};
struct ToneWatch {
    uint64_t generation = 0;      // of the tone list the state below belongs to
    std::map<DWORD, ToneListen> sources;  // by the line that plays
    ULONGLONG lastLoud = 0;       // GetTickCount64 of the last loud block heard (0: none)
};

struct View {
    HCALL handle = 0;
    DWORD call = 0;
    HLINE open = 0;
    DWORD privilege = 0;
    bool privilegePending = true;  // the next LINE_CALLSTATE carries the privilege in param3
    DWORD monitorDigitModes = 0;
    DWORD monitorMediaModes = 0;
    std::vector<LINEMONITORTONE> tones;
    uint64_t toneListGeneration = 0;  // changes with every lineMonitorTones (pending reports check it)
    ToneWatch toneWatch;
    Gather gather;
};

struct Generation {  // digits or a tone being generated on a call
    bool active = false;
    HCALL view = 0;
    uint64_t timer = 0;
    std::string digits;  // empty for a tone
    size_t index = 0;
    bool down = false;
    DWORD mode = 0;
    DWORD duration = 0;
};

struct Party {  // caller / called / connected id
    std::string number, name;
    DWORD flags = LINECALLPARTYID_UNKNOWN;
};

struct Call {
    DWORD id = 0;
    DWORD lineKey = 0;
    DWORD state = 0, mode = 0;
    DWORD origin = 0, reason = LINECALLREASON_DIRECT;
    Party caller, called, connected, redirecting, redirection;
    DWORD bearer = LINEBEARERMODE_VOICE, media = LINEMEDIAMODE_INTERACTIVEVOICE, rate = 0;
    DWORD appSpecific = 0, callParamFlags = 0, relatedCallId = 0;
    std::vector<BYTE> callData;
    std::string appName, calledParty, comment;
    DWORD peer = 0;    // the call at the other end on another line
    DWORD remote = 0;  // the outside party at the other end
    // The data path of the call's "comm/datamodem" handles, once one was handed out: the stream between
    // the lines dataSide and dataOther, at dataSide's end. It stays with the call wherever the call is
    // answered; the call at the other end takes the stream's other end.
    DWORD dataSide = 0, dataOther = 0;
    std::vector<HCALL> views;
    SYSTEMTIME stateTime{};
    DWORD ringCount = 0;
    uint64_t ringTimer = 0, progressTimer = 0, noAnswerTimer = 0;
    Generation generation;
    bool pendingCallerId = false;  // offer without caller id; the id follows after the first ring
    Party pendingCaller;
    // Call control (vt_callcontrol.cpp).
    DWORD consultOf = 0;            // a consultation call: the call it was set up for
    bool isConference = false;      // a conference call: the bridge of its parties
    std::vector<DWORD> parties;     // a conference call: its parties in joining order
    DWORD maxParties = 0;           // a conference call: how many parties it takes
    DWORD conference = 0;           // a party: its conference call
    DWORD completionId = 0;         // a call-back call: the completion request it carries out
    std::string callbackDigits;     // a call-back call: whom it calls once answered
};

struct ParkedCall {  // a far end waiting in a park orbit
    DWORD call = 0;     // the far end's call on another line
    DWORD remote = 0;   // or the outside party
    Party party;        // who is parked
    DWORD media = LINEMEDIAMODE_INTERACTIVEVOICE;
    DWORD bearer = LINEBEARERMODE_VOICE;
};

struct Completion {  // a call completion request of a line
    DWORD lineKey = 0;
    DWORD mode = 0;
    std::string number;       // the dialable digits of the party the call is completed to
    DWORD call = 0;           // camp-on: the waiting call
    bool busy = false;        // the party was busy (else it did not answer)
    bool partyActive = false; // call-back after no answer: the party has used its line since
    DWORD unanswered = 0;     // call-back after no answer: the party's call that rang (not a use)
};

struct Remote {
    DWORD id = 0;
    std::string number, name;
    DWORD call = 0;
    vtapi::RemoteState state = vtapi::RemoteState::None;
    vtapi::ExternalNumber::Behaviour behaviour = vtapi::ExternalNumber::Behaviour::Answers;
    uint64_t timer = 0;
};

struct PhoneDev {
    DWORD key = 0;
    vtapi::PhoneConfig config;
    std::string name;
    DWORD hookMode[3] = {PHONEHOOKSWITCHMODE_ONHOOK, PHONEHOOKSWITCHMODE_ONHOOK, PHONEHOOKSWITCHMODE_ONHOOK};
    DWORD volume[3] = {0x8000, 0x8000, 0x8000};
    DWORD gain[3] = {0x8000, 0x8000, 0x8000};
    DWORD ringMode = 0, ringVolume = 0x8000;
    std::string display;
    std::vector<DWORD> lampModes;
    std::vector<HPHONE> opens;
};

struct PhoneOpen {
    HPHONE handle = 0;
    DWORD app = 0;
    DWORD phoneKey = 0;
    DWORD_PTR instance = 0;
    DWORD privilege = 0;
    DWORD apiVersion = 0, extVersion = 0;
    DWORD phoneStates = 0, buttonModes = 0, buttonStates = 0;
};

struct Force {
    enum class Type { Result, Reply, Growing };
    Type type = Type::Result;
    LONG result = 0;
    int times = 1;  // -1: always
};

struct Timer {
    uint64_t token = 0;
    std::function<void()> run;  // runs under the mutex
};

struct MakeCallRequest {
    std::string dest, app, called, comment;
};

// Wave device numbers of one direction: the smallest free one is handed out, a removed line's comes back.
struct WaveNumbers {
    DWORD next = 0;            // every number below is taken or freed
    std::set<DWORD> freed;     // numbers below next that are free again
    DWORD Take();
    void Give(DWORD number);
};

struct Service {
    std::mutex m;
    std::vector<std::function<void()>> actions;  // run after the mutex is released

    std::map<DWORD, std::shared_ptr<App>> apps;
    std::map<DWORD, LineDev> lines;   // by key
    std::unordered_map<DWORD, DWORD> waveInLines, waveOutLines;  // wave device number -> line key
    std::vector<DWORD> lineOrder;     // present lines in creation order
    std::unordered_map<std::string, std::vector<DWORD>> linesByNumber;  // present lines, creation order
    WaveNumbers waveInNumbers, waveOutNumbers;
    // The answer of vtapi::WaveDevices, made again only after lines came or went.
    std::vector<vtapi::WaveDevice> waveDeviceList;
    bool waveDeviceListValid = false;
    std::map<DWORD, PhoneDev> phones;
    std::vector<DWORD> phoneOrder;
    std::map<HLINE, LineOpen> lineOpens;
    std::map<HCALL, View> views;
    std::map<DWORD, Call> calls;
    std::map<HPHONE, PhoneOpen> phoneOpens;
    std::map<DWORD, Remote> remotes;
    std::vector<vtapi::ExternalNumber> externals;
    std::map<std::string, std::deque<Force>> forces;
    std::vector<std::pair<DWORD, Msg>> heldReplies;  // (application, message)
    bool holdReplies = false;
    std::deque<MakeCallRequest> requests;
    std::vector<vtapi::Location> locations;
    std::vector<vtapi::CallingCard> cards;
    DWORD currentLocation = 0, preferredCard = 0;
    vtapi::Timing timing;
    std::function<HANDLE(DWORD)> commProvider;
    DWORD refusedMediaModes = 0;  // refused on every line
    DWORD routeGeneration = 1;
    std::map<std::string, ParkedCall> parked;  // by park address
    std::map<DWORD, Completion> completions;   // by completion id
    std::vector<vtapi::CompletionMessage> messages;  // left by completion in message mode, oldest first
    DWORD nextParkSlot = 1;
    DWORD nextCompletion = 1;
    bool completionCheckPending = false;  // a look at the completions waits on the worker
    std::set<DWORD> tappedLines;  // lines whose received audio reaches the tone monitoring (kept across Reset)

    DWORD nextHandle = 0x100;
    DWORD nextRequest = 1;
    DWORD nextLineKey = 1, nextPhoneKey = 1;
    DWORD nextCall = 1, nextRemote = 1;
    uint64_t nextToken = 1, nextOrder = 1;

    // Timers, run by the worker thread.
    std::multimap<Clock::time_point, Timer> timers;
    // Each pending timer by its token, so that a cancel finds it in constant time.
    std::unordered_map<uint64_t, std::multimap<Clock::time_point, Timer>::iterator> timerOfToken;
    std::condition_variable workerCv;
    std::thread worker;
    bool workerRunning = false;
    bool workerStopping = false;  // the process is exiting: the worker ends and is joined, none starts again
};

Service& S();

// Holds the mutex; on destruction runs the collected actions after releasing it.
class Txn {
public:
    Txn();
    ~Txn();
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;
    Service& s;
    std::unique_lock<std::mutex> lock;  // for condition-variable waits (with no actions collected)
};

// ---- Helpers that run under the mutex --------------------------------------------------------------------
DWORD NewHandle();
DWORD NewRequestId();
std::shared_ptr<App> FindApp(DWORD handle, Kind kind);
// Appends a message to an application's queue (and arranges its delivery).
void Queue(App& app, const Msg& msg);
void QueueTo(DWORD appHandle, const Msg& msg);
// A LINE_REPLY / PHONE_REPLY (kept back while replies are held).
void QueueReply(DWORD appHandle, bool phone, DWORD_PTR instance, DWORD requestId, LONG result);
void After(std::function<void()> action);
void ScheduleEventSync(const std::shared_ptr<App>& app);
std::string NormalName(std::string_view name);
const char* DeliveryWindowClass();

uint64_t AddTimer(DWORD ms, std::function<void()> run);
void CancelTimer(uint64_t& token);

// Forced results: the first pending force of the function (name normalised), used up by this call. A
// growing-size force is taken only by functions that fill a variable-size block (fillsBlock).
std::optional<Force> TakeForce(const char* function, bool fillsBlock = false);

// Device look-ups for an application.
LineDev* AppLine(const App& app, DWORD deviceId, LONG* error);
// The line of a line application's device number: null with LINEERR_INVALAPPHANDLE for a handle that is
// no line application's, else as AppLine.
LineDev* LineOfApp(HLINEAPP appHandle, DWORD deviceId, LONG* error);
PhoneDev* AppPhone(const App& app, DWORD deviceId, LONG* error);
DWORD AppDeviceIdOf(const App& app, DWORD key);
// An application's device numbering: all present devices at its start, one more per device added, and a
// removed device's id left as a hole.
void SetAppDevices(App& app, const std::vector<DWORD>& keys);
DWORD AppendAppDevice(App& app, DWORD key);
void RemoveAppDevice(App& app, DWORD id);
// The present line that a number reaches (the newest line with it), or null.
LineDev* LineOfNumber(const std::string& number);
// The outside number with these dialable digits (the first one added), or null.
vtapi::ExternalNumber* ExternalOfDigits(const std::string& digits);
// Device id of a line / phone as other applications see it (for "tapi/line" and "tapi/phone").
DWORD CrossDeviceId(Kind kind, DWORD key);

LineOpen* FindOpen(HLINE h);
View* FindView(HCALL h);
Call* FindCall(DWORD id);
PhoneOpen* FindPhoneOpen(HPHONE h);

// Calls.
void SetCallState(Call& call, DWORD state, DWORD mode);
void SendCallInfo(Call& call, DWORD infoStates);
void LineDevState(LineDev& line, DWORD state, DWORD_PTR p2, DWORD_PTR p3);
void DropCall(Call& call);                            // this end goes idle, the far end disconnects
void FarEndGone(Call& call, DWORD state, DWORD mode); // the far end went away: this end disconnects
void CloseOpen(HLINE h, bool sendClose);
void DeallocateView(HCALL h);
void MaybeFreeCall(DWORD callId);
void RouteChanged();
void StartOutgoing(Call& call, const std::string& dest);
void DeliverDigit(Call& call, char digit, DWORD mode, bool down);
void EndGather(View& view, DWORD termination);
void CancelGeneration(Call& call, bool notify);
void ClosePhoneOpen(HPHONE h, bool sendClose);
void PhoneState(PhoneDev& phone, DWORD state, DWORD_PTR details);
void StartDigitGeneration(Call& call, HCALL view, DWORD mode, const std::string& digits, DWORD duration);
void StartToneGeneration(Call& call, HCALL view, DWORD duration);
void StartGatherTimer(View& view, DWORD ms, DWORD termination);
HCALL CreateOutgoingCall(LineOpen& open, LineDev& line, const App& app, DWORD bearer, DWORD media,
                         const std::string& calledParty, const std::string& comment, DWORD* callId);
bool LineHasActiveCall(const LineDev& line);  // a call that is neither idle, held nor ended
// A view of the call for the open (announce: LINE_APPNEWCALL to its application), and a call's exchange
// timers (progress, rings, no answer) stopped.
HCALL NewCallView(Call& call, LineOpen& open, DWORD privilege, bool announce);
void StopCallTimers(Call& call);
bool LineIsBusy(const LineDev& line);         // any call that is not idle
void ConnectCall(Call& callee);
// Offers a new call from caller (another line's call or an outside party's) at a line and links the two;
// answers the new call's id (0 when the line is busy).
DWORD OfferAt(LineDev& target, Call& caller, DWORD reason, const Party& redirecting);
// Sets whom the line hears from its calls as they are now (after the far ends of calls changed).
void RouteLine(DWORD lineKey);
// The lines of the conference a line takes part in (the conference's line first, then the lines of its
// connected parties' far ends); empty when the line is in no conference.
std::vector<DWORD> ConferenceLines(DWORD lineKey);
// The call leaves its conference (on its end); the conference ends with its last party.
void LeaveConference(Call& call);
// Line opens, calls and views of a call handle, for the API files.
struct CallRef {
    View* view = nullptr;
    Call* call = nullptr;
    LineOpen* open = nullptr;
    LineDev* line = nullptr;
};
LONG ResolveCall(HCALL h, CallRef* ref);
// A LINE_REPLY for the call's open; answers the request id.
LONG ReplyOnCall(const CallRef& ref, LONG result = 0);
// Common start of an asynchronous call operation that needs the owner privilege: a forced result, the
// handle, the privilege, and a forced reply (the request then does nothing). Answers 0 to go on.
LONG BeginOwnerRequest(const char* function, HCALL h, CallRef* ref, LONG* out);
// A new call on a line with an owner view for one open and monitor views for the others.
HCALL NewLineCall(LineOpen& open, LineDev& line, DWORD origin, DWORD reason, DWORD* callId);
// The view of a call that belongs to an open (0 when none).
HCALL ViewOfOpen(const Call& call, HLINE open);
// Tone monitoring: a silence entry (no frequency) is reported once the far end has generated nothing
// for its duration; a custom tone generated on a call is reported at the connected far end's views whose
// list holds an entry of the same frequencies, after that entry's duration.
void WatchSilence(View& view);
// Call completion: after any call state change the worker looks whether a pending request can be carried
// out now (NoteCompletions, given the call that changed, notes a use of a party's line and schedules that
// look). AnswerCallback answers a call-back call (true) by calling the party it completes to.
void NoteCompletions(const Call& call);
bool AnswerCallback(Call& call);
// An outside number changed its behaviour: it may have been in use, or be free for a completion now.
void NoteExternalNumber(const std::string& digits, vtapi::ExternalNumber::Behaviour behaviour);
// The texts of the completion messages the addresses offer (LINEADDRESSCAPS), and their entry size.
extern const char* const kCompletionMessages[];
constexpr DWORD kNumCompletionMessages = 3;
constexpr DWORD kCompletionMessageEntrySize = 40;
void StartNoAnswerTimer(Call& caller);
void ToneReachesPeer(Call& call, const LINEGENERATETONE* tones, DWORD numTones, DWORD duration);
// Tone entries listen to the audio the call's line receives: a tone of exactly the entry's frequencies
// that sounds for the entry's duration is reported once (again after a break); a silence entry waits
// until nothing loud was heard for its duration.
void WatchToneAudio(View& view);
DWORD NewIncomingCall(LineDev& line, const vtapi::IncomingCall& in, DWORD remoteId);
void RemoteAnswered(DWORD remoteId);
void AddressState(LineDev& line, DWORD state);

// Address status and forwarding (vt_address.cpp).
struct CallCounts {
    DWORD active = 0, onHold = 0, onHoldPending = 0;
    DWORD Total() const { return active + onHold + onHoldPending; }
};
CallCounts CountLineCalls(const LineDev& line);
// Sends LINEADDRESSSTATE_NUMCALLS and INUSEZERO / INUSEONE when the line's counts changed since last told.
void NoteAddressCalls(LineDev& line);
// The dialable digits a call from the caller (the calling party's number) to the line goes on to now
// (busy: the line is busy; noAnswer: it rang out), with the call's reason; empty when no forwarding
// applies.
std::string ForwardedDigits(const LineDev& line, const std::string& caller, bool busy, bool noAnswer,
                            DWORD* reason);
// Where a call from the caller (the calling party's number; callerLine: the calling line, busy with the
// call itself; null for an outside caller) that reaches a line goes on to now, following the
// unconditional and busy forwarding of the lines on its way (at most kMaxForwardHops of them: the line
// the last one reaches is taken as it is). No-answer forwarding waits for the rings (RingForwarding).
//   1002 UNCOND -> 1003, 1003 BUSY -> 5550100 (busy): line 1003 (reached from 1002), outside "5550100"
struct ForwardingReach {
    LineDev* line = nullptr;    // the last line of this service on the way
    std::string outside;        // the outside digits that line's forwarding sends the call on to; empty:
                                // the call rings at line
    bool forwarded = false;     // line is not the one the call reached first: reason and redirecting say why
    DWORD reason = LINECALLREASON_DIRECT;
    Party redirecting;          // the line that forwarded the call to line
};
constexpr int kMaxForwardHops = 5;
ForwardingReach FollowForwarding(LineDev& line, const std::string& caller, const LineDev* callerLine);
// Would forwarding line to these entries lead a call back to it? Follows every forwarding of the lines
// on the way.
bool ForwardingLoops(const LineDev& line, const std::vector<ForwardEntry>& entries);
// A ring of an offered call: once the line's no-answer count is reached, a call from another line goes on
// to the no-answer destination and this end goes idle. True when that happened.
bool RingForwarding(Call& callee);
// Routes a call that reached the exchange to the line or outside number of the digits, following the
// forwarding of the lines it meets.
void RouteTo(Call& call, std::string digits, DWORD reason, Party redirecting);
// A paired phone's hook switch: going off hook answers the line's offered call, going on hook drops the
// line's call.
void PairedPhoneOffHook(DWORD lineKey);
void PairedPhoneOnHook(DWORD lineKey);
void PressButton(PhoneDev& phone, DWORD id, DWORD state);
void UserHookSwitch(PhoneDev& phone, DWORD devs, DWORD mode);
std::shared_ptr<App> Recipient();
LONG PostRequest(const MakeCallRequest& request);

// Defaults.
void LoadDefaults(Service& s);
DWORD CreateLine(Service& s, const vtapi::LineConfig& config);
// Takes a line out of the tables (its calls and opens are dealt with by the caller).
void EraseLine(Service& s, DWORD key);
DWORD CreatePhone(Service& s, const vtapi::PhoneConfig& config);
std::string DialableDigits(const std::string& address);

// ---- Variable-size blocks ----------------------------------------------------------------------------------
// Builds the answer of a function that fills a variable-size structure: the fixed part (an image of the
// published structure) and the variable parts, written as far as the caller's dwTotalSize allows.
class Block {
public:
    Block(const void* fixedImage, size_t imageSize, DWORD fixedSize);
    // sizeField / offsetField: byte offsets of the part's size and offset fields in the structure.
    void Text(size_t sizeField, size_t offsetField, const std::string& text);  // with its NUL; empty: none
    void Bytes(size_t sizeField, size_t offsetField, const void* data, size_t size);
    // Writes into dst (whose dwTotalSize is read first). tooSmall is the error for a block below the
    // fixed size. A pending force of the function is applied here.
    LONG Emit(void* dst, LONG tooSmall, const std::optional<Force>& force) const;
    DWORD Needed() const;

private:
    struct Part {
        size_t sizeField, offsetField;
        std::vector<BYTE> data;
    };
    std::vector<BYTE> image_;
    DWORD fixed_;
    std::vector<Part> parts_;
};

// Fixed sizes by API version.
DWORD FixedDevCaps(DWORD api);
DWORD FixedAddressCaps(DWORD api);
DWORD FixedCallInfo(DWORD api);
DWORD FixedCallStatus(DWORD api);
DWORD FixedDevStatus(DWORD api);
DWORD FixedPhoneCaps(DWORD api);
DWORD FixedPhoneStatus(DWORD api);

inline bool KnownApi(DWORD v) { return v >= kLowestApi && v <= kHighestApi; }

// Safe text from a caller's string pointer (null: empty).
inline std::string Str(LPCSTR s) { return s ? std::string(s) : std::string(); }

}  // namespace vt
