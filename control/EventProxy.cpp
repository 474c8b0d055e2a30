/*
 * Packs each event's values into one fixed shape, an object pointer and two 64-bit slots, and
 * passes them with the event's number to a single host callback. Small numbers and single pointers
 * travel in the slots themselves; larger sets of values are laid out in a local array whose
 * address is sent instead. The table records, per event number, the kind of object and what each
 * slot holds, and DescribeEvent hands that record out, so a table row and its Fire_ method must
 * change together. All events leave through Fire, which runs the callback before it returns, and
 * this keeps the local arrays valid while the host reads them.
 */
#include "control/EventProxy.h"

namespace {

using K = EventObjectKind;
using V = EventValueKind;

// Indexed by event number, so the rows must stand in the order of the EVT_ constants. Each row
// gives the name, the kind of the object, then the kinds of the first and second slot. A row too
// many fails to compile, but a missing or swapped row does not: the rows after it would describe
// the wrong events.
const EventDescription kEvents[EVT_Count] = {
    {"OnRing", K::Call, V::Int, V::None},
    {"OnDTMF", K::Call, V::Ints3, V::None},
    {"OnDTMFTimeOut", K::Call, V::None, V::None},
    {"OnConnected", K::Call, V::Int, V::None},
    {"OnIdle", K::Call, V::None, V::None},
    {"OnDebug", K::None, V::Text, V::None},
    {"OnError", K::None, V::Int, V::Text},
    {"OnDisConnected", K::Call, V::Int, V::None},
    {"OnCallStateChange", K::Call, V::Int, V::None},
    {"OnCallerID", K::Call, V::Text, V::Text},
    {"OnHold", K::Call, V::None, V::None},
    {"OnInfo", K::None, V::Int, V::Text},
    {"OnGenerateComplete", K::Call, V::Int, V::None},
    {"OnMonitorMedia", K::Call, V::Int, V::None},
    {"OnPlayBackComplete", K::Call, V::None, V::None},
    {"OnNewCall", K::Call, V::None, V::None},
    {"OnRecordComplete", K::Call, V::None, V::None},
    {"OnBusy", K::Call, V::Int, V::None},
    {"OnDialTone", K::Call, V::Int, V::None},
    {"OnOffering", K::Call, V::Int, V::None},
    {"OnRecordTimeOut", K::Call, V::None, V::None},
    {"OnSpeakState", K::Call, V::Int, V::None},
    {"OnSpeechRecognition", K::Call, V::Int, V::Text},
    {"OnCallInfoChanged", K::Call, V::Int, V::None},
    {"OnSetupTransferExComplete", K::Line, V::Int, V::Int},
    {"OnGatherDigitsTerminated", K::Call, V::Text, V::Int},
    {"OnSilence", K::Call, V::None, V::None},
    {"OnWaveInBuffer", K::Call, V::Bytes, V::Int},
    {"OnWaveOutBuffer", K::Call, V::Int, V::None},
    {"OnPhoneDevSpecific", K::Phone, V::Ints3, V::None},
    {"OnDevSpecific", K::CallOrNone, V::Object, V::Ints3},
    {"OnDevSpecificFeature", K::Line, V::Ints3, V::None},
    {"OnRequestMakeCall", K::None, V::Texts4, V::None},
    {"OnDataPassThrough", K::Call, V::Int, V::None},
    {"OnDeviceStateChanged", K::Line, V::Int, V::None},
    {"OnSilenceStart", K::Call, V::Int, V::None},
    {"OnSilenceEnd", K::Call, V::Int, V::Int},
    {"OnFrequencyDetected", K::Call, V::Doubles2, V::Ints2},
    {"OnFrequencyData", K::Call, V::None, V::None},
    {"OnPhoneStateChanged", K::Phone, V::Int, V::Int},
    {"OnTTYDetection", K::Call, V::Int, V::Int},
    {"OnLineReply", K::None, V::Int, V::Int},
    {"OnToneDetected", K::Call, V::Int, V::None},
    {"OnEndCall", K::Line, V::None, V::None},
    {"OnSpecialInfo", K::Call, V::Int, V::None},
    {"OnPhoneButton", K::Phone, V::Ints3, V::None},
    {"OnLineDynamicCreate", K::Line, V::None, V::None},
    {"OnLineDynamicRemove", K::Line, V::None, V::None},
    {"OnPhoneDynamicCreate", K::Phone, V::None, V::None},
    {"OnPhoneDynamicRemove", K::Phone, V::None, V::None},
    {"OnAddressStateChange", K::Address, V::Int, V::None},
    {"OnDataATCMDMode", K::Line, V::Int, V::None},
};

// A 32-bit number travels widened with its sign.
inline uint64_t A(LONG v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
// The second slot is signed already, so one widening is enough; -1 stays -1.
inline int64_t B(LONG v) { return static_cast<int64_t>(v); }
// Carries the address only; nothing is copied, so what it points to must outlive the callback.
inline uint64_t Ptr(const void* p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace

// The record is static and never freed by the caller. EVT_Count itself is out of range and gives
// null, as a negative number does.
const EventDescription* DescribeEvent(int32_t eventNumber) {
    if (eventNumber < 0 || eventNumber >= EVT_Count) return nullptr;
    return &kEvents[eventNumber];
}

void CProxy_IVesmorEvents::Fire(int32_t eventNumber, void* object, uint64_t a, int64_t b) {
    // The pointer is read once into a local, so the test and the call see the same value even if
    // another thread changes the callback in between. With no callback set, the event is dropped.
    if (VesmorEventCallback callback = m_callback.load(std::memory_order_acquire)) callback(eventNumber, object, a, b);
}

// The plain form that many events share: the object, one number in the first slot and 0 in the
// unused second. The object arrives as a void pointer made from the type in the signature, so it
// has to be cast back to that same type.
void CProxy_IVesmorEvents::Fire_OnRing(CCall* call, LONG ringCount) { Fire(EVT_OnRing, call, A(ringCount), 0); }

// Three numbers do not fit two slots, so they go as an array of 32-bit integers in this order. For
// a digit found in software the dispatcher passes its character code (key '5' is 53), mode 5 for
// MF or 0 for DTMF, and the ticks since the call's start tick.
void CProxy_IVesmorEvents::Fire_OnDTMF(CCall* call, LONG digit, LONG digitMode, LONG sinceStart) {
    int32_t values[3] = {digit, digitMode, sinceStart};
    Fire(EVT_OnDTMF, call, Ptr(values), 0);
}

void CProxy_IVesmorEvents::Fire_OnDTMFTimeOut(CCall* call) { Fire(EVT_OnDTMFTimeOut, call, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnConnected(CCall* call, LONG connectedMode) {
    Fire(EVT_OnConnected, call, A(connectedMode), 0);
}

void CProxy_IVesmorEvents::Fire_OnIdle(CCall* call) { Fire(EVT_OnIdle, call, 0, 0); }

// Belongs to no call or line, so the object is null and the text takes the first slot.
void CProxy_IVesmorEvents::Fire_OnDebug(const WCHAR* text) { Fire(EVT_OnDebug, nullptr, Ptr(text), 0); }

void CProxy_IVesmorEvents::Fire_OnError(LONG code, const WCHAR* text) {
    // The second cast only fits the pointer to the signed slot; its bits are unchanged, and the
    // receiver casts back.
    Fire(EVT_OnError, nullptr, A(code), static_cast<int64_t>(Ptr(text)));
}

void CProxy_IVesmorEvents::Fire_OnDisConnected(CCall* call, LONG disconnectMode) {
    Fire(EVT_OnDisConnected, call, A(disconnectMode), 0);
}

void CProxy_IVesmorEvents::Fire_OnCallStateChange(CCall* call, LONG callState) {
    Fire(EVT_OnCallStateChange, call, A(callState), 0);
}

void CProxy_IVesmorEvents::Fire_OnCallerID(CCall* call, const WCHAR* name, const WCHAR* number) {
    Fire(EVT_OnCallerID, call, Ptr(name), static_cast<int64_t>(Ptr(number)));
}

void CProxy_IVesmorEvents::Fire_OnHold(CCall* call) { Fire(EVT_OnHold, call, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnInfo(LONG code, const WCHAR* text) {
    Fire(EVT_OnInfo, nullptr, A(code), static_cast<int64_t>(Ptr(text)));
}

void CProxy_IVesmorEvents::Fire_OnGenerateComplete(CCall* call, LONG completed) {
    Fire(EVT_OnGenerateComplete, call, A(completed), 0);
}

void CProxy_IVesmorEvents::Fire_OnMonitorMedia(CCall* call, LONG mediaMode) {
    Fire(EVT_OnMonitorMedia, call, A(mediaMode), 0);
}

void CProxy_IVesmorEvents::Fire_OnPlayBackComplete(CCall* call) { Fire(EVT_OnPlayBackComplete, call, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnNewCall(CCall* call) { Fire(EVT_OnNewCall, call, 0, 0); }

// The dispatcher fires this before it takes the recorder from the call, and starts the call's own
// follow-up only after the handler has returned.
void CProxy_IVesmorEvents::Fire_OnRecordComplete(CCall* call) { Fire(EVT_OnRecordComplete, call, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnBusy(CCall* call, LONG busyMode) { Fire(EVT_OnBusy, call, A(busyMode), 0); }

void CProxy_IVesmorEvents::Fire_OnDialTone(CCall* call, LONG dialToneMode) {
    Fire(EVT_OnDialTone, call, A(dialToneMode), 0);
}

void CProxy_IVesmorEvents::Fire_OnOffering(CCall* call, LONG offeringMode) {
    Fire(EVT_OnOffering, call, A(offeringMode), 0);
}

// Only a notice: after it the dispatcher writes a log entry and leaves the recorder as it is.
void CProxy_IVesmorEvents::Fire_OnRecordTimeOut(CCall* call) { Fire(EVT_OnRecordTimeOut, call, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnSpeakState(CCall* call, LONG speakState) {
    Fire(EVT_OnSpeakState, call, A(speakState), 0);
}

// The event type tells the cases apart; the dispatcher sends 34 when a recognition stream ends.
void CProxy_IVesmorEvents::Fire_OnSpeechRecognition(CCall* call, LONG eventType, const WCHAR* text) {
    Fire(EVT_OnSpeechRecognition, call, A(eventType), static_cast<int64_t>(Ptr(text)));
}

void CProxy_IVesmorEvents::Fire_OnCallInfoChanged(CCall* call, LONG callInfoState) {
    Fire(EVT_OnCallInfoChanged, call, A(callInfoState), 0);
}

// The result comes first and the request second, the reverse of Fire_OnLineReply.
void CProxy_IVesmorEvents::Fire_OnSetupTransferExComplete(CLine* line, LONG result, LONG requestId) {
    Fire(EVT_OnSetupTransferExComplete, line, A(result), B(requestId));
}

// Text first and number second, the other way round from Fire_OnError.
void CProxy_IVesmorEvents::Fire_OnGatherDigitsTerminated(CCall* call, const WCHAR* digits, LONG reason) {
    Fire(EVT_OnGatherDigitsTerminated, call, Ptr(digits), B(reason));
}

void CProxy_IVesmorEvents::Fire_OnSilence(CCall* call) { Fire(EVT_OnSilence, call, 0, 0); }

// Raw audio may contain zero bytes, so its length must come from the count. The bytes are the
// caller's own block, and a host that needs them later has to copy them during the callback.
void CProxy_IVesmorEvents::Fire_OnWaveInBuffer(CCall* call, const void* bytes, LONG count) {
    Fire(EVT_OnWaveInBuffer, call, Ptr(bytes), B(count));
}

void CProxy_IVesmorEvents::Fire_OnWaveOutBuffer(CCall* call, LONG bytesConsumed) {
    Fire(EVT_OnWaveOutBuffer, call, A(bytesConsumed), 0);
}

void CProxy_IVesmorEvents::Fire_OnPhoneDevSpecific(CTAPIPhone* phone, LONG p1, LONG p2, LONG p3) {
    int32_t values[3] = {p1, p2, p3};
    Fire(EVT_OnPhoneDevSpecific, phone, Ptr(values), 0);
}

// Both slots carry pointers here, the line in the first and the numbers in the second, because the
// object is the call and may be null. The line is thus available even when no call is.
void CProxy_IVesmorEvents::Fire_OnDevSpecific(CCall* call, CLine* line, LONG p1, LONG p2, LONG p3) {
    int32_t values[3] = {p1, p2, p3};
    Fire(EVT_OnDevSpecific, call, Ptr(line), static_cast<int64_t>(Ptr(values)));
}

// The line is the object this time, which leaves the first slot free for the array.
void CProxy_IVesmorEvents::Fire_OnDevSpecificFeature(CLine* line, LONG p1, LONG p2, LONG p3) {
    int32_t values[3] = {p1, p2, p3};
    Fire(EVT_OnDevSpecificFeature, line, Ptr(values), 0);
}

void CProxy_IVesmorEvents::Fire_OnRequestMakeCall(const WCHAR* destAddress, const WCHAR* appName,
                                                  const WCHAR* calledParty, const WCHAR* comment) {
    // An array of pointers, so the receiver goes through two levels: the slot leads to the array,
    // and each element to a text.
    const WCHAR* texts[4] = {destAddress, appName, calledParty, comment};
    Fire(EVT_OnRequestMakeCall, nullptr, Ptr(texts), 0);
}

// Tells how many bytes came, not the bytes. The dispatcher reads the count before it gives the
// block to the call, and fires once the call has taken it.
void CProxy_IVesmorEvents::Fire_OnDataPassThrough(CCall* call, LONG bytesReceived) {
    Fire(EVT_OnDataPassThrough, call, A(bytesReceived), 0);
}

void CProxy_IVesmorEvents::Fire_OnDeviceStateChanged(CLine* line, LONG deviceState) {
    Fire(EVT_OnDeviceStateChanged, line, A(deviceState), 0);
}

void CProxy_IVesmorEvents::Fire_OnSilenceStart(CCall* call, LONG startTime) {
    Fire(EVT_OnSilenceStart, call, A(startTime), 0);
}

void CProxy_IVesmorEvents::Fire_OnSilenceEnd(CCall* call, LONG endTime, LONG duration) {
    Fire(EVT_OnSilenceEnd, call, A(endTime), B(duration));
}

void CProxy_IVesmorEvents::Fire_OnFrequencyDetected(CCall* call, double frequency, double secondFrequency,
                                                    LONG startTime, LONG duration) {
    // Putting a double into an integer slot would cut off its fraction, so the frequencies go by
    // address. A second frequency of -1.0 means that only one was found, as the dispatcher's log
    // text shows.
    double freqs[2] = {frequency, secondFrequency};
    int32_t times[2] = {startTime, duration};
    Fire(EVT_OnFrequencyDetected, call, Ptr(freqs), static_cast<int64_t>(Ptr(times)));
}

void CProxy_IVesmorEvents::Fire_OnFrequencyData(CCall* call) { Fire(EVT_OnFrequencyData, call, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnPhoneStateChanged(CTAPIPhone* phone, LONG state, LONG details) {
    Fire(EVT_OnPhoneStateChanged, phone, A(state), B(details));
}

// The dispatcher takes the character from the low byte of its message value and the raw code from
// bit 16 upward: 0x00050041 gives 65 ('A') and 5.
void CProxy_IVesmorEvents::Fire_OnTTYDetection(CCall* call, LONG character, LONG rawCode) {
    Fire(EVT_OnTTYDetection, call, A(character), B(rawCode));
}

// The request identifier is the first value here. A result with its top bit set stays negative
// when widened: 0x80000005 arrives as -2147483643, and cutting it back to 32 bits restores the
// code.
void CProxy_IVesmorEvents::Fire_OnLineReply(LONG requestId, LONG result) {
    Fire(EVT_OnLineReply, nullptr, A(requestId), B(result));
}

void CProxy_IVesmorEvents::Fire_OnToneDetected(CCall* call, LONG appSpecific) {
    Fire(EVT_OnToneDetected, call, A(appSpecific), 0);
}

// The dispatcher gives back the message's reference on the line right after this event and
// destroys the line if it was the last, so the pointer is only sure to be good until the callback
// returns.
void CProxy_IVesmorEvents::Fire_OnEndCall(CLine* line) { Fire(EVT_OnEndCall, line, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnSpecialInfo(CCall* call, LONG specialInfoMode) {
    Fire(EVT_OnSpecialInfo, call, A(specialInfoMode), 0);
}

void CProxy_IVesmorEvents::Fire_OnPhoneButton(CTAPIPhone* phone, LONG buttonOrLamp, LONG buttonMode,
                                              LONG buttonState) {
    // The order is fixed by position alone: button or lamp, mode, state.
    int32_t values[3] = {buttonOrLamp, buttonMode, buttonState};
    Fire(EVT_OnPhoneButton, phone, Ptr(values), 0);
}

void CProxy_IVesmorEvents::Fire_OnLineDynamicCreate(CLine* line) { Fire(EVT_OnLineDynamicCreate, line, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnLineDynamicRemove(CLine* line) { Fire(EVT_OnLineDynamicRemove, line, 0, 0); }

void CProxy_IVesmorEvents::Fire_OnPhoneDynamicCreate(CTAPIPhone* phone) {
    Fire(EVT_OnPhoneDynamicCreate, phone, 0, 0);
}

void CProxy_IVesmorEvents::Fire_OnPhoneDynamicRemove(CTAPIPhone* phone) {
    Fire(EVT_OnPhoneDynamicRemove, phone, 0, 0);
}

// The one event whose object is an address, so a receiver must check the object kind before
// casting.
void CProxy_IVesmorEvents::Fire_OnAddressStateChange(CTAPIAddress* address, LONG addressState) {
    Fire(EVT_OnAddressStateChange, address, A(addressState), 0);
}

// As with passthrough data, only the byte count travels, with the line as the object.
void CProxy_IVesmorEvents::Fire_OnDataATCMDMode(CLine* line, LONG bytesReceived) {
    Fire(EVT_OnDataATCMDMode, line, A(bytesReceived), 0);
}
