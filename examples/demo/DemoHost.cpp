// What every scenario of the demo host shares (see DemoHost.h).

#include "DemoHost.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <thread>

namespace demo {

namespace {

using namespace Vesmor;

std::mutex g_listenerLock;
EventListener g_listener;
Options g_options;
VesmorCtl* g_control = nullptr;

std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out + "\"";
}

std::string Pointer(const char* kind, const void* object) {
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "%s@%p", kind, object);
    return buffer;
}

std::string Int(int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%" PRId64, value);
    return buffer;
}

std::string List(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

std::string Doubles(double a, double b) {
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "[%.1f,%.1f]", a, b);
    return buffer;
}

// The printed parts of an event: "obj@..." first, then its values.
struct Line {
    Event& e;
    std::vector<std::string> parts;
    template <class T>
    void Object(const std::shared_ptr<T>& object) {
        if (object) parts.push_back(Pointer("obj", object.get()));
    }
    void Number(int64_t v) {
        e.numbers.push_back(v);
        parts.push_back(Int(v));
    }
    void Numbers(std::initializer_list<int64_t> values) {
        std::vector<std::string> items;
        for (int64_t v : values) e.numbers.push_back(v), items.push_back(Int(v));
        parts.push_back(List(items));
    }
    void Text(const std::string& text) {
        e.texts.push_back(text);
        parts.push_back(Quoted(text));
    }
};

// Prints "event <number> <name> <payload>" and calls the listener.
void Deliver(const Event& e, const std::vector<std::string>& parts) {
    std::string payload;
    for (const std::string& part : parts) {
        if (!payload.empty()) payload += ' ';
        payload += part;
    }
    std::printf("event %d %s %s\n", e.number, e.name, payload.c_str());
    std::fflush(stdout);
    EventListener listener;
    {
        std::lock_guard<std::mutex> hold(g_listenerLock);
        listener = g_listener;
    }
    if (listener) listener(e);
}

template <class Args, class Fill>
void On(Vesmor::Event<Args>& event, int32_t number, const char* name, Fill fill) {
    event.Subscribe([number, name, fill](VesmorCtl&, const Args& args) {
        Event e;
        e.number = number;
        e.name = name;
        e.args = &args;
        Line line{e, {}};
        fill(e, line, args);
        Deliver(e, line.parts);
    });
}

#define DEMO_ON(EVENT, ARGS, BODY) \
    On(control->EVENT, ev::EVENT, #EVENT, [](Event& e, Line& p, const ARGS& a) { (void)e, (void)p, (void)a; BODY; })
#define DEMO_CALL(EVENT) DEMO_ON(EVENT, OnReferCallArgs, e.call = a.Call(); p.Object(e.call))
#define DEMO_CALL_INT(EVENT, ARGS, GET) DEMO_ON(EVENT, ARGS, e.call = a.Call(); p.Object(e.call); p.Number(static_cast<int64_t>(a.GET())))
#define DEMO_LINE(EVENT) DEMO_ON(EVENT, OnReferLineArgs, e.line = a.Line(); p.Object(e.line))

void Subscribe(VesmorCtl* control) {
    DEMO_CALL_INT(OnRing, OnRingArgs, RingCount);
    DEMO_ON(OnDTMF, OnDTMFArgs, e.call = a.Call(); p.Object(e.call);
            p.Numbers({a.KeyCode(), static_cast<int64_t>(a.DigitMode()), a.TickCount()}));
    DEMO_CALL(OnDTMFTimeOut);
    DEMO_CALL_INT(OnConnected, OnConnectedArgs, ConnectedMode);
    DEMO_CALL(OnIdle);
    DEMO_ON(OnDebug, OnDebugArgs, p.Text(a.msg()));
    DEMO_ON(OnError, OnErrorArgs, p.Number(a.ErrCode()); p.Text(a.ErrString()));
    DEMO_CALL_INT(OnDisConnected, OnDisConnectedArgs, DisconnectedMode);
    DEMO_CALL_INT(OnCallStateChange, OnCallStateChangeArgs, NewState);
    DEMO_ON(OnCallerID, OnCallerIDArgs, e.call = a.Call(); p.Object(e.call); p.Text(a.CallerName());
            p.Text(a.CallerNumber()));
    DEMO_CALL(OnHold);
    DEMO_ON(OnInfo, OnInfoArgs, p.Number(a.InfoCode()); p.Text(a.InfoString()));
    DEMO_CALL_INT(OnGenerateComplete, OnGenerateCompleteArgs, Done);
    DEMO_CALL_INT(OnMonitorMedia, OnMonitorMediaArgs, MediaMode);
    DEMO_CALL(OnPlayBackComplete);
    DEMO_CALL(OnNewCall);
    DEMO_CALL(OnRecordComplete);
    DEMO_CALL_INT(OnBusy, OnBusyArgs, BusyMode);
    DEMO_CALL_INT(OnDialTone, OnDialToneArgs, DialtoneMode);
    DEMO_CALL_INT(OnOffering, OnOfferingArgs, OfferingMode);
    DEMO_CALL(OnRecordTimeOut);
    DEMO_CALL_INT(OnSpeakState, OnSpeakStateArgs, NewState);
    DEMO_ON(OnSpeechRecognition, OnSpeechRecognitionArgs, e.call = a.Call(); p.Object(e.call);
            p.Number(static_cast<int64_t>(a.iEvent())); p.Text(a.sResult()));
    DEMO_CALL_INT(OnCallInfoChanged, OnCallInfoChangedArgs, CallInfoState);
    DEMO_ON(OnSetupTransferExComplete, OnSetupTransferExCompleteArgs, e.line = a.Line(); p.Object(e.line);
            p.Number(a.ResultCode()); p.Number(a.requestID()));
    DEMO_ON(OnGatherDigitsTerminated, OnGatherDigitsTerminatedArgs, e.call = a.Call(); p.Object(e.call);
            p.Text(a.GatheredDigits()); p.Number(static_cast<int64_t>(a.TerminateReason())));
    DEMO_CALL(OnSilence);
    DEMO_ON(OnWaveInBuffer, OnWaveInBufferArgs, e.call = a.Call(); p.Object(e.call);
            p.parts.push_back(a.WaveInBuffer() ? "<bytes>" : "<none>");
            p.Number(a.WaveInBuffer() ? static_cast<int64_t>(a.WaveInBuffer()->size()) : 0));
    DEMO_CALL_INT(OnWaveOutBuffer, OnWaveOutBufferArgs, BufferSize);
    DEMO_ON(OnPhoneDevSpecific, OnPhoneDevSpecificArgs, e.phone = a.Phone(); p.Object(e.phone);
            p.Numbers({a.lParam1(), a.lParam2(), a.lParam3()}));
    DEMO_ON(OnDevSpecific, OnDevSpecificArgs, e.call = a.Call(); e.line = a.Line(); p.Object(e.call);
            p.parts.push_back(Pointer("line", e.line.get())); p.Numbers({a.lParam1(), a.lParam2(), a.lParam3()}));
    DEMO_ON(OnDevSpecificFeature, OnDevSpecificFeatureArgs, e.line = a.Line(); p.Object(e.line);
            p.Numbers({a.lParam1(), a.lParam2(), a.lParam3()}));
    DEMO_ON(OnRequestMakeCall, OnRequestMakeCallArgs,
            for (const std::string* t : {&a.DestAddress(), &a.AppName(), &a.CalledParty(), &a.Comment()})
                e.texts.push_back(*t);
            p.parts.push_back("[" + Quoted(e.texts[0]) + "," + Quoted(e.texts[1]) + "," + Quoted(e.texts[2]) + "," +
                              Quoted(e.texts[3]) + "]"));
    DEMO_CALL_INT(OnDataPassThrough, OnDataPassThroughArgs, cbBytesRead);
    DEMO_ON(OnDeviceStateChanged, OnDeviceStateChangedArgs, e.line = a.Line(); p.Object(e.line);
            p.Number(static_cast<int64_t>(a.DeviceState())));
    DEMO_CALL_INT(OnSilenceStart, OnSilenceStartArgs, starttime);
    DEMO_ON(OnSilenceEnd, OnSilenceEndArgs, e.call = a.Call(); p.Object(e.call); p.Number(a.endtime());
            p.Number(a.Duration()));
    DEMO_ON(OnFrequencyDetected, OnFrequencyDetectedArgs, e.call = a.Call(); p.Object(e.call);
            p.parts.push_back(Doubles(a.Frequency(), a.secondFreq())); p.Numbers({a.starttime(), a.Duration()}));
    DEMO_CALL(OnFrequencyData);
    DEMO_ON(OnPhoneStateChanged, OnPhoneStateChangedArgs, e.phone = a.Phone(); p.Object(e.phone);
            p.Number(static_cast<int64_t>(a.PHONESTATE())); p.Number(a.StateDetails()));
    DEMO_ON(OnTTYDetection, OnTTYDetectionArgs, e.call = a.Call(); p.Object(e.call); p.Number(a.RecvChar());
            p.Number(a.RawCode()));
    DEMO_ON(OnLineReply, OnLineReplyArgs, p.Number(a.iRequstID()); p.Number(a.iStatus()));
    DEMO_CALL_INT(OnToneDetected, OnToneDetectedArgs, AppSpecific);
    DEMO_LINE(OnEndCall);
    DEMO_CALL_INT(OnSpecialInfo, OnSpecialInfoArgs, InfoMode);
    DEMO_ON(OnPhoneButton, OnPhoneButtonArgs, e.phone = a.Phone(); p.Object(e.phone);
            p.Numbers({a.ButtonLampID(), static_cast<int64_t>(a.Mode()), static_cast<int64_t>(a.State())}));
    DEMO_LINE(OnLineDynamicCreate);
    DEMO_LINE(OnLineDynamicRemove);
    DEMO_ON(OnPhoneDynamicCreate, OnPhoneDynamicCreateArgs, e.phone = a.Phone(); p.Object(e.phone));
    DEMO_ON(OnPhoneDynamicRemove, OnPhoneDynamicRemoveArgs, e.phone = a.Phone(); p.Object(e.phone));
    DEMO_ON(OnAddressStateChange, OnAddressStateChangeArgs, e.address = a.Address(); p.Object(e.address);
            p.Number(static_cast<int64_t>(a.NewState())));
    DEMO_ON(OnDataATCMDMode, OnDataATCMDModeArgs, e.line = a.Line(); p.Object(e.line); p.Number(a.cbBytesRead()));
}

}  // namespace

std::vector<ScenarioEntry>& Scenarios() {
    static std::vector<ScenarioEntry> list;
    return list;
}

bool RegisterScenario(const char* name, ScenarioFunction run) {
    Scenarios().push_back({name, run});
    return true;
}

void Hook(VesmorCtl* control) {
    g_control = control;
    if (control) Subscribe(control);
}

VesmorCtl& Control() {
    return *g_control;
}

void SetListener(EventListener listener) {
    std::lock_guard<std::mutex> hold(g_listenerLock);
    g_listener = std::move(listener);
}

uint32_t Ticks() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The public control offers no wait for the next posted message: the pump handles what is waiting and
// looks again after 2 ms.
bool PumpUntil(const std::function<bool()>& done, uint32_t milliseconds) {
    const uint32_t start = Ticks();
    for (;;) {
        g_control->DoEvents();
        if (done()) return true;
        if (Ticks() - start >= milliseconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void PumpFor(uint32_t milliseconds) {
    PumpUntil([] { return false; }, milliseconds);
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "vesmor-demo: %s\n", what.c_str());
    return 1;
}

int Fail(const std::string& what, const std::exception& error) {
    std::fprintf(stderr, "vesmor-demo: %s: %s\n", what.c_str(), error.what());
    return 1;
}

std::string AddressOf(const std::shared_ptr<TAPILine>& line) {
    auto addresses = line ? line->Address() : nullptr;
    auto address = addresses ? addresses->Item(0) : nullptr;
    return address ? address->DialableAddress() : "";
}

std::shared_ptr<TAPILine> LineAt(unsigned index) {
    auto lines = g_control->Lines();
    return lines ? lines->Item(static_cast<int32_t>(index)) : nullptr;
}

const Options& GetOptions() {
    return g_options;
}

void SetOptions(const Options& options) {
    g_options = options;
}

}  // namespace demo
