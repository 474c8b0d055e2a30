// The event source of the control: one callback through which every event reaches the host.
#pragma once

#include <atomic>

#include <cstdint>

#include "platform/win32/win32_types.h"

// (event number 0..51, native object or null, first value, second value). Values that point to texts,
// arrays or byte blocks stay valid only until the callback returns.
typedef void (*VesmorEventCallback)(int32_t eventNumber, void* object, uint64_t a, int64_t b);

// The host gets these numbers as a plain int32_t, the type this enum is based on, so giving an
// event another number changes what a host sees. They run without gaps from 0, which lets a number
// serve as a table index.
enum VesmorEvent : int32_t {
    EVT_OnRing = 0,
    EVT_OnDTMF = 1,
    EVT_OnDTMFTimeOut = 2,
    EVT_OnConnected = 3,
    EVT_OnIdle = 4,
    EVT_OnDebug = 5,
    EVT_OnError = 6,
    EVT_OnDisConnected = 7,
    EVT_OnCallStateChange = 8,
    EVT_OnCallerID = 9,
    EVT_OnHold = 10,
    EVT_OnInfo = 11,
    EVT_OnGenerateComplete = 12,
    EVT_OnMonitorMedia = 13,
    EVT_OnPlayBackComplete = 14,
    EVT_OnNewCall = 15,
    EVT_OnRecordComplete = 16,
    EVT_OnBusy = 17,
    EVT_OnDialTone = 18,
    EVT_OnOffering = 19,
    EVT_OnRecordTimeOut = 20,
    EVT_OnSpeakState = 21,
    EVT_OnSpeechRecognition = 22,
    EVT_OnCallInfoChanged = 23,
    EVT_OnSetupTransferExComplete = 24,
    EVT_OnGatherDigitsTerminated = 25,
    EVT_OnSilence = 26,
    EVT_OnWaveInBuffer = 27,
    EVT_OnWaveOutBuffer = 28,
    EVT_OnPhoneDevSpecific = 29,
    EVT_OnDevSpecific = 30,
    EVT_OnDevSpecificFeature = 31,
    EVT_OnRequestMakeCall = 32,
    EVT_OnDataPassThrough = 33,
    EVT_OnDeviceStateChanged = 34,
    EVT_OnSilenceStart = 35,
    EVT_OnSilenceEnd = 36,
    EVT_OnFrequencyDetected = 37,
    EVT_OnFrequencyData = 38,
    EVT_OnPhoneStateChanged = 39,
    EVT_OnTTYDetection = 40,
    EVT_OnLineReply = 41,
    EVT_OnToneDetected = 42,
    EVT_OnEndCall = 43,
    EVT_OnSpecialInfo = 44,
    EVT_OnPhoneButton = 45,
    EVT_OnLineDynamicCreate = 46,
    EVT_OnLineDynamicRemove = 47,
    EVT_OnPhoneDynamicCreate = 48,
    EVT_OnPhoneDynamicRemove = 49,
    EVT_OnAddressStateChange = 50,
    EVT_OnDataATCMDMode = 51,
    // One past the last number, so a valid event number n satisfies 0 <= n < 52. An event added as
    // 52 has to stand before this entry and move it to 53.
    EVT_Count = 52
};

// What the object of an event is, and what its two values carry.
enum class EventObjectKind { None, Call, Line, Phone, Address, CallOrNone };
// Some events have more to tell than two plain values hold, hence the kinds with a count:
// Fire_OnRequestMakeCall has four texts, and Fire_OnPhoneDevSpecific has three integers besides
// its phone.
enum class EventValueKind { None, Int, Text, Ints2, Ints3, Doubles2, Texts4, Bytes, Object };

// Tells a receiver how to read one event, since the callback itself carries no types: object says
// what the void pointer points to, and a and b say how to interpret the two values of the same
// names.
struct EventDescription {
    const char* name;
    EventObjectKind object;
    EventValueKind a;
    EventValueKind b;
};

// The table of events 0..51; null for a number outside it.
const EventDescription* DescribeEvent(int32_t eventNumber);

class CCall;
class CLine;
class CTAPIPhone;
class CTAPIAddress;

// Puts typed calls in front of the untyped callback. There is one Fire_ method for each event
// number, declared in the order of the numbers, and outside code has to use them because the
// general Fire is protected. The only state is the callback pointer.
class CProxy_IVesmorEvents {
public:
    // The host's callback. It may be replaced at any time, also while another thread fires: an event
    // being fired finishes with the callback it started with.
    void SetCallBack(VesmorEventCallback callback) { m_callback.store(callback, std::memory_order_release); }
    // The acquire load pairs with the release store in SetCallBack: a thread that reads the new
    // pointer also sees whatever the host wrote before it installed the callback. Null means that
    // no callback is set.
    VesmorEventCallback GetCallBack() const { return m_callback.load(std::memory_order_acquire); }

    void Fire_OnRing(CCall* call, LONG ringCount);
    // Three numbers go with the call while the callback has only two values, so at least two of
    // them must share one.
    void Fire_OnDTMF(CCall* call, LONG digit, LONG digitMode, LONG sinceStart);
    void Fire_OnDTMFTimeOut(CCall* call);
    void Fire_OnConnected(CCall* call, LONG connectedMode);
    void Fire_OnIdle(CCall* call);
    void Fire_OnDebug(const WCHAR* text);
    void Fire_OnError(LONG code, const WCHAR* text);
    void Fire_OnDisConnected(CCall* call, LONG disconnectMode);
    void Fire_OnCallStateChange(CCall* call, LONG callState);
    void Fire_OnCallerID(CCall* call, const WCHAR* name, const WCHAR* number);
    void Fire_OnHold(CCall* call);
    void Fire_OnInfo(LONG code, const WCHAR* text);
    void Fire_OnGenerateComplete(CCall* call, LONG completed);
    void Fire_OnMonitorMedia(CCall* call, LONG mediaMode);
    void Fire_OnPlayBackComplete(CCall* call);
    void Fire_OnNewCall(CCall* call);
    void Fire_OnRecordComplete(CCall* call);
    void Fire_OnBusy(CCall* call, LONG busyMode);
    void Fire_OnDialTone(CCall* call, LONG dialToneMode);
    void Fire_OnOffering(CCall* call, LONG offeringMode);
    void Fire_OnRecordTimeOut(CCall* call);
    void Fire_OnSpeakState(CCall* call, LONG speakState);
    void Fire_OnSpeechRecognition(CCall* call, LONG eventType, const WCHAR* text);
    void Fire_OnCallInfoChanged(CCall* call, LONG callInfoState);
    // The result comes before the request id here but after it in Fire_OnLineReply. Both are LONG,
    // so swapped arguments compile without a message.
    void Fire_OnSetupTransferExComplete(CLine* line, LONG result, LONG requestId);
    void Fire_OnGatherDigitsTerminated(CCall* call, const WCHAR* digits, LONG reason);
    void Fire_OnSilence(CCall* call);
    void Fire_OnWaveInBuffer(CCall* call, const void* bytes, LONG count);
    void Fire_OnWaveOutBuffer(CCall* call, LONG bytesConsumed);
    void Fire_OnPhoneDevSpecific(CTAPIPhone* phone, LONG p1, LONG p2, LONG p3);
    // The one event that takes both a call and a line. The callback has a single object parameter,
    // so only one of the two can travel there.
    void Fire_OnDevSpecific(CCall* call, CLine* line, LONG p1, LONG p2, LONG p3);
    void Fire_OnDevSpecificFeature(CLine* line, LONG p1, LONG p2, LONG p3);
    void Fire_OnRequestMakeCall(const WCHAR* destAddress, const WCHAR* appName, const WCHAR* calledParty,
                                const WCHAR* comment);
    void Fire_OnDataPassThrough(CCall* call, LONG bytesReceived);
    void Fire_OnDeviceStateChanged(CLine* line, LONG deviceState);
    void Fire_OnSilenceStart(CCall* call, LONG startTime);
    void Fire_OnSilenceEnd(CCall* call, LONG endTime, LONG duration);
    void Fire_OnFrequencyDetected(CCall* call, double frequency, double secondFrequency, LONG startTime,
                                  LONG duration);
    void Fire_OnFrequencyData(CCall* call);
    void Fire_OnPhoneStateChanged(CTAPIPhone* phone, LONG state, LONG details);
    void Fire_OnTTYDetection(CCall* call, LONG character, LONG rawCode);
    // No object goes with this event, so the request id is what lets a host match the reply to its
    // request.
    void Fire_OnLineReply(LONG requestId, LONG result);
    void Fire_OnToneDetected(CCall* call, LONG appSpecific);
    void Fire_OnEndCall(CLine* line);
    void Fire_OnSpecialInfo(CCall* call, LONG specialInfoMode);
    void Fire_OnPhoneButton(CTAPIPhone* phone, LONG buttonOrLamp, LONG buttonMode, LONG buttonState);
    void Fire_OnLineDynamicCreate(CLine* line);
    void Fire_OnLineDynamicRemove(CLine* line);
    void Fire_OnPhoneDynamicCreate(CTAPIPhone* phone);
    void Fire_OnPhoneDynamicRemove(CTAPIPhone* phone);
    void Fire_OnAddressStateChange(CTAPIAddress* address, LONG addressState);
    void Fire_OnDataATCMDMode(CLine* line, LONG bytesReceived);

protected:
    // One delivery: the callback, synchronously, on the calling thread.
    void Fire(int32_t eventNumber, void* object, uint64_t a, int64_t b);

private:
    // Null until SetCallBack is first called.
    std::atomic<VesmorEventCallback> m_callback{nullptr};
};
