// The public class library of the telephony component: the control `VesmorCtl`, the line, call,
// phone and address wrappers it hands out, the arguments of its 52 events and the enumerations.
//
// A host creates one VesmorCtl, subscribes to its events, calls Initialize (on a thread that pumps
// messages, DoEvents), and works with the lines of Lines(). Rules that hold for every class:
//  - A member that fails throws VesmorException (or a subclass by result code) whose what() is the
//    native error text; members documented as silent return 0, false or "" instead.
//  - Texts are UTF-8 std::string; byte arrays std::vector<uint8_t>; "null" is an empty optional or a
//    null shared_ptr.
//  - Wrappers are shared: the host keeps them as long as it likes; Dispose ends one early. A native
//    object hands out its newest wrapper in every event; a wrapper whose native object is gone, or
//    any member after the control's Dispose, throws instead of crashing.
//  - Handlers run on the thread that fires the event, with the control as sender; an exception a
//    handler throws is caught at the event's boundary and written to the control's log.
#pragma once

// The public headers are C++17 (std::optional, std::any, inline variables): say so plainly, before the
// first use of it fails in a way that hides the reason.
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "Vesmor needs C++17 or newer"
#endif

#include <cstdint>
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Vesmor/VesmorEnums.h"
#include "Vesmor/VesmorValues.h"
#include "Vesmor/VesmorViews.h"

namespace Vesmor {

class VesmorCtl;
class TAPILine;
class TAPICall;
class TAPIPhone;
class TAPIAddress;
namespace detail {
class Engine;
struct Binding;
}  // namespace detail

// What a failing member throws: the native error text and the native result code.
class VesmorException : public std::runtime_error {
public:
    // The message and the result code (a negative HRESULT).
    VesmorException(const std::string& message, int32_t result) : std::runtime_error(message), m_result(result) {}
    // The native result code.
    int32_t Result() const { return m_result; }

private:
    int32_t m_result;
};

// Thrown for E_INVALIDARG and E_POINTER results.
class ArgumentException : public VesmorException {
public:
    // The message and the result code.
    using VesmorException::VesmorException;
};

// Thrown for E_OUTOFMEMORY results.
class OutOfMemoryException : public VesmorException {
public:
    // The message and the result code.
    using VesmorException::VesmorException;
};

// Thrown for E_NOTIMPL results.
class NotImplementedException : public VesmorException {
public:
    // The message and the result code.
    using VesmorException::VesmorException;
};

// Thrown by a member of a disposed wrapper or control, or one whose native object is gone.
class ObjectDisposedException : public VesmorException {
public:
    // The message and the result code.
    using VesmorException::VesmorException;
};

// An event the host subscribes to: handlers (sender, arguments) run on the firing thread, in the order
// they were added. Subscribing or unsubscribing from inside a handler is allowed.
template <class Args>
class Event {
public:
    // A handler: the control that raised the event and the event's arguments.
    using Handler = std::function<void(VesmorCtl& sender, const Args& args)>;

    // Adds a handler; the token removes it again.
    int Subscribe(Handler handler) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_handlers.emplace_back(++m_nextToken, std::make_shared<Handler>(std::move(handler)));
        return m_nextToken;
    }
    // Removes the handler of that token; false when there is none.
    bool Unsubscribe(int token) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it)
            if (it->first == token) return m_handlers.erase(it), true;
        return false;
    }
    // Whether any handler is subscribed.
    bool HasHandlers() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return !m_handlers.empty();
    }
    // Calls every handler subscribed now, outside the event's lock.
    void Raise(VesmorCtl& sender, const Args& args) const {
        std::vector<std::shared_ptr<Handler>> now;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const auto& entry : m_handlers) now.push_back(entry.second);
        }
        for (const auto& handler : now) (*handler)(sender, args);
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<int, std::shared_ptr<Handler>>> m_handlers;
    int m_nextToken = 0;
};

// The part every wrapper of a native line, call, phone or address shares.
class TAPIObject {
public:
    TAPIObject(const TAPIObject&) = delete;
    TAPIObject& operator=(const TAPIObject&) = delete;
    // Disposes the wrapper if the host did not.
    virtual ~TAPIObject();
    // Ends the wrapper: its registration (when it is the newest), its native reference; idempotent.
    void Dispose();
    // Whether Dispose has run.
    bool IsDisposed() const;

protected:
    TAPIObject() = default;
    friend struct detail::Binding;
    mutable std::mutex m_lock;
    void* m_native = nullptr;  // the native object (its reference-counted part)
    void* m_tapi = nullptr;    // the same object's registration part
    uint32_t m_handle = 0;     // this wrapper's registration handle
    bool m_releases = true;    // whether Dispose gives the native reference back
    std::shared_ptr<detail::Engine> m_engine;
};

// ---- Arguments of the events

// A call: answer, drop, play, record. Handed out by TAPILine::MakeCall and by the call events.
class TAPICall : public TAPIObject, public std::enable_shared_from_this<TAPICall> {
public:
    // The line wrapper that owned the call when this wrapper was made (null when it had none).
    std::shared_ptr<TAPILine> LineOwner() const { return m_line; }
    // Answers an offered call; false when the service refused (silent).
    bool Answer();
    // Stops the call's media and drops it.
    void Drop();
    // Gives the call back to the service; false when it refused (silent).
    bool Deallocate();
    // Plays a wave file or a pseudo name ("DTMF:GENERATE?123", "CUSTOM:TONES?..."); false when
    // nothing started (silent: a busy call queues the request and also answers false).
    bool PlaybackFile(const std::string& FileName);
    // Plays a memory clip in the clip's format (queued while the call is busy); false when nothing
    // started (silent).
    bool PlayMemoryBuffer(const std::shared_ptr<MemoryBuffer>& MemBuffer);
    // Accepts an offered call (with user-user information when given); silent.
    bool Accept(const std::string& UserUserInfo = std::string());
    // Dials more digits on the call; silent.
    bool Dial(const std::string& DestAddr);
    // Puts the call on hold; silent.
    bool Hold();
    // Takes the call off hold; silent.
    bool UnHold();
    // Transfers the call to an address without consultation; silent.
    bool BlindTransfer(const std::string& DestAddr);
    // Redirects an offered call; silent.
    bool Redirect(const std::string& DialableAddr);
    // Starts a consultation transfer; silent.
    bool SetupTransfer();
    // Starts a consultation transfer without waiting; its request identifier.
    int32_t SetupTransferEx();
    // Completes a transfer (TRANSFERMODE_TRANSFER, or a conference); silent.
    bool CompleteTransfer(TRANSFERMODE TransferMode = TRANSFERMODE::TRANSFERMODE_TRANSFER);
    // Makes the call the start of a conference for NumParties; silent.
    bool SetupConference(int32_t NumParties = 3);
    // Adds a consultation call to this conference; silent.
    bool AddToConference(const std::shared_ptr<TAPICall>& ConsultCall);
    // Takes the call out of its conference; silent.
    bool RemoveFromConference();
    // Parks the call at an address; silent.
    bool ParkDirect(const std::string& ParkAddress);
    // Parks the call where the service chooses; that address, or empty when it failed.
    std::optional<std::string> ParkIndirect();
    // Keeps the call from being interrupted; silent.
    bool SecureCall();
    // Changes the application's privilege on the call; silent.
    bool SetCallPrivilege(LINECALLPRIVILEGE newCallPrivilege);
    // Reports the media modes found on the call (OnMonitorMedia); silent.
    bool MonitorMedia(LINEMEDIAMODE MediaType);
    // Gathers NumDigits digits or up to a termination digit (OnGatherDigitsTerminated); silent.
    bool GatherDigits(int32_t NumDigits, const std::string& TerminationDigits,
                      TAPI_DIGITMODE DigitMode = TAPI_DIGITMODE::DIGITMODE_DTMF);
    // Gathers digits with the software detector; silent.
    bool GatherDigitsEx(int32_t NumDigits, const std::string& TerminationDigits);
    // Stops a digit gathering.
    void CancelGatherDigits();
    // Sends digits through the service (OnGenerateComplete); silent.
    bool GenerateDTMF(const std::string& Keys, TAPI_DIGITMODE DigitMode = TAPI_DIGITMODE::DIGITMODE_DTMF);
    // Stops the digits being sent; silent.
    bool CancelGenerateDTMF();
    // Sends a tone for Duration ms; silent.
    bool GenerateTone(TAPI_TONEMODE ToneMode, int32_t Duration);
    // Reports silence of Duration ms (OnSilence); silent.
    bool MonitorSilence(int32_t Duration);
    // Forgets every monitored tone.
    void MonitorTones_Clear();
    // Discards the waiting jobs and stops the player.
    void StopPlayBack();
    // Records to a file and/or monitoring tokens joined with "|" ("MONITOR:DTMF|/tmp/x.wav"); silent.
    bool Record(const std::string& Target);
    // Stops the recorder.
    void StopRecord();
    // Audio for an "ACCESS:WAVEOUTBUFFER" playback: bytesCount bytes from offset (0: the native side's
    // default); the bytes the player now holds. ArgumentException when they do not fit the array.
    int32_t WaveOutFillBuffer(const std::vector<uint8_t>& data, int32_t bytesCount = 0, int32_t offset = 0);
    // The TAPI call handle.
    int32_t Handle() const;
    // The call state (silent).
    TAPI_CALLSTATE CallState() const;
    // The call state as text.
    std::string CallStateString() const;
    // The caller's name.
    std::string CallerIDName() const;
    // The caller's number.
    std::string CallerIDNumber() const;
    // The called party's name.
    std::string CalledIDName() const;
    // The called party's number.
    std::string CalledIDNumber() const;
    // The file or pseudo name playing now, "" when none.
    std::string ActivePlayBackFile() const;
    // Whether playback is paused.
    bool PlayPaused() const;
    // Pauses or resumes playback.
    void PlayPaused(bool value);
    // The TTY coder's character code.
    TTY_MODE TTYMode() const;
    // Sets the TTY coder's character code.
    void TTYMode(TTY_MODE value);
    // The wave-in device number of the call.
    int32_t WaveInDeviceID() const;
    // Sets the wave-in device number.
    void WaveInDeviceID(int32_t value);
    // The wave-out device number of the call.
    int32_t WaveOutDeviceID() const;
    // Sets the wave-out device number.
    void WaveOutDeviceID(int32_t value);
    // The connected party's name.
    std::string ConnectedIDName() const;
    // The connected party's number.
    std::string ConnectedIDNumber() const;
    // The redirecting party's name.
    std::string RedirectingIDName() const;
    // The redirecting party's number.
    std::string RedirectingIDNumber() const;
    // The redirection party's name.
    std::string RedirectionIDName() const;
    // The redirection party's number.
    std::string RedirectionIDNumber() const;
    // The mode of the current call state.
    int32_t StateMode() const;
    // The identifier of the call's last asynchronous request.
    int32_t LastRequestID() const;
    // The identifier of the related call.
    int32_t RelatedCallID() const;
    // The trunk the call uses.
    int32_t TrunkNo() const;
    // The call's bearer mode (silent).
    LINEBEARERMODE BearerMode() const;
    // Where the call came from (silent).
    LINECALLORIGIN CallOrigin() const;
    // Why the call came (silent).
    LINECALLREASON CallReason() const;
    // What can be done with the call now (silent).
    LINECALLFEATURE Features() const;
    // The application's privilege on the call (silent).
    LINECALLPRIVILEGE Privilege() const;
    // The call's media mode (silent).
    LINEMEDIAMODE MediaMode() const;
    // The call's identifier (silent).
    int32_t CallID() const;
    // What is known of the caller (silent).
    LINECALLPARTYID CallerIDFlags() const;
    // What is known of the called party (silent).
    LINECALLPARTYID CalledIDFlags() const;
    // What is known of the connected party (silent).
    LINECALLPARTYID ConnectedIDFlags() const;
    // What is known of the redirecting party (silent).
    LINECALLPARTYID RedirectingIDFlags() const;
    // What is known of the redirection party (silent).
    LINECALLPARTYID RedirectionIDFlags() const;
    // Prepares a conference for a new consultation call: ConsultCall receives that call's new
    // wrapper and the result is true, or ConsultCall is left as it was and the result is false (silent).
    bool PrepareAddToConference(std::shared_ptr<TAPICall>& ConsultCall);
    // Asks the service to complete a call that did not get through; CompletionID receives the
    // completion's identifier (for TAPILine::UncompleteCall); silent.
    bool CompleteCall(LINECALLCOMPLMODE CompletionMode, int32_t MessageID, int32_t& CompletionID);
    // Has the service report a tone of up to three frequencies (Hz, 0 unused) lasting Duration ms
    // through OnToneDetected with AppSpecific; silent.
    bool MonitorTones_Add(int32_t AppSpecific, int32_t Duration, int32_t Frequency1, int32_t Frequency2,
                          int32_t Frequency3);
    // Adds a tone to the software monitor of the next "MONITOR:TONES" recording (on and off periods in
    // ms, up to four frequencies in Hz, a level range in dB; AppSpecific unique); silent.
    void MonitorTonesEx_Add(int32_t AppSpecific, int32_t MinPeriodOn, int32_t MinPeriodOff, int32_t Frequency1,
                            int32_t Frequency2, int32_t Frequency3, int32_t Frequency4, float MinAmpdB, float MaxAmpdB);
    // One part of the call's information; null when the call has none or the part is empty (silent).
    std::optional<std::vector<uint8_t>> CallInfoBuffer(CALLINFO_BUFFER CallInfoBuffer);
    // Sends provider-specific bytes for the call; false when refused (silent).
    bool DevSpecific(const std::vector<uint8_t>& params);
    // Whether the call carries raw data (passthrough) instead of voice.
    bool PassthroughMode() const;
    // Switches the call to raw data (OnDataPassThrough) or back to voice.
    void PassthroughMode(bool value);
    // Sends raw bytes on a passthrough call; silent.
    bool Passthrough_Write(const std::vector<uint8_t>& param);
    // Sends a text's bytes on a passthrough call; silent.
    bool Passthrough_Write(const std::string& param);
    // The last block of bytes received (null before any; silent).
    std::optional<std::vector<uint8_t>> Passthrough_Read();
    // The last block received as text (silent).
    std::string Passthrough_ReadString();
    // A port handle of the host's own for the call's data (the host closes it; 0 when none). From then
    // on the call's own passthrough reading is off.
    int32_t CommHandle() const;
    // The name of the call's data port ("" when none).
    std::string CommDevice() const;
    // Every digit received on the call so far.
    std::string DigitsReceived() const;
    // Length in ms of each generated digit (silent).
    int32_t DTMF_Duration() const;
    // Sets the length of each generated digit (0 or more ms; a negative length is refused).
    void DTMF_Duration(int32_t value);
    // Seconds without a digit before OnDTMFTimeOut (0: never; silent).
    int32_t DTMF_TimeOut() const;
    // Sets the seconds without a digit before OnDTMFTimeOut.
    void DTMF_TimeOut(int32_t value);
    // Ms GatherDigitsEx waits for the first digit (silent).
    int32_t FirstDigitTimeout() const;
    // Sets the wait for the first digit (0 or more ms; a negative wait is refused).
    void FirstDigitTimeout(int32_t value);
    // Ms GatherDigitsEx waits between digits (silent).
    int32_t InterDigitTimeout() const;
    // Sets the wait between digits (0 or more ms; a negative wait is refused).
    void InterDigitTimeout(int32_t value);
    // The digit modes the service monitors on the call (silent).
    TAPI_DIGITMODE MonitorDigitsMode() const;
    // Sets the digit modes monitored.
    void MonitorDigitsMode(TAPI_DIGITMODE value);
    // The calls of the call's conference, wrapped when they have a wrapper (null when it cannot be read).
    std::shared_ptr<Enumeration<TAPICall>> ConfRelatedCalls() const;
    // The call's signal-analysis settings (a new view).
    std::shared_ptr<CWaveAnalysis> WaveAnalysis() const;
    // Text-to-speech on the call (a new view); throws, with the default text, when no engine can be
    // prepared for the call.
    std::shared_ptr<CSpeak> Speak();
    // Speech recognition on the call (a new view); throws, with the default text, when no recogniser
    // can be prepared for the call.
    std::shared_ptr<CListen> Listen();
    // The native call object (opaque; null once disposed).
    void* Call() const;
    // Host data kept in the wrapper (empty at first).
    std::any User_Data1;
    // Host data kept in the wrapper.
    std::any User_Data2;
    // Host data kept in the wrapper.
    std::any User_Data3;

private:
    friend struct detail::Binding;
    TAPICall() = default;
    std::shared_ptr<TAPILine> m_line;
};

// An address of a line: its number and state. Handed out by TAPILine::Address.
class TAPIAddress : public TAPIObject, public std::enable_shared_from_this<TAPIAddress> {
public:
    // The line wrapper that lists the address: the newest one built for its line (null once it is gone).
    std::shared_ptr<TAPILine> LineOwner() const;
    // The address's number as it is dialled.
    std::string DialableAddress() const;
    // The address's identifier on its line.
    int32_t AddressID() const;
    // The name of the address's line device.
    std::string DeviceName() const;
    // Calls in use on the address.
    int32_t NumInUse() const;
    // Active calls on the address.
    int32_t NumActiveCalls() const;
    // The identifier of the address's last asynchronous request.
    int32_t LastRequestID() const;
    // Whether the address supports agents.
    bool SupportsAgents() const;
    // The address's consultation call (its registered wrapper), or null (silent).
    std::shared_ptr<TAPICall> ConsultCall() const;
    // Forwards as the forwarding list says (this address or all of the line's); false when refused.
    bool Forward(bool AllAddresses = false, int32_t NumRingsNoAnswer = 0);
    // The address's status (a new view).
    std::shared_ptr<AddressState> State() const;
    // The address's forwarding list (a new view).
    std::shared_ptr<CForwardList> ForwardList() const;
    // Sends provider-specific bytes for the address; false when refused (silent).
    bool DevSpecific(const std::vector<uint8_t>& params);
    // Picks up a call ringing at sDestAddr or in the group sGroupID; its registered wrapper, or null.
    std::shared_ptr<TAPICall> Pickup(const std::string& sDestAddr = std::string(), const std::string& sGroupID = std::string());
    // Takes back a call parked at sDestAddr; its registered wrapper, or null.
    std::shared_ptr<TAPICall> Unpark(const std::string& sDestAddr);
    // The native address object (opaque; null once disposed).
    void* Address() const;

private:
    friend struct detail::Binding;
    TAPIAddress() = default;
    std::weak_ptr<TAPILine> m_line;  // the line wrapper holds its addresses
};

// A telephone line: open it, place calls, hear its calls through the control's events.
class TAPILine : public TAPIObject, public std::enable_shared_from_this<TAPILine> {
public:
    // Opens the line; false when the service refused (silent).
    bool Open();
    // Closes the line; false when it was not open (silent).
    bool Close();
    // Places a call and waits for the service's reply; the call's wrapper (made by OnNewCall), or null
    // when it was refused.
    std::shared_ptr<TAPICall> MakeCall(const std::string& PhoneNumber);
    // The line's addresses, wrapped when this wrapper was made.
    std::shared_ptr<Enumeration<TAPIAddress>> Address() const;
    // The line's device name.
    std::string ToString() const;
    // The name of the line device.
    std::string DeviceName() const;
    // The line's name.
    std::string Name() const;
    // The TAPI device identifier.
    int32_t DeviceID() const;
    // The TAPI line handle (0 while closed).
    int32_t Handle() const;
    // Whether the line is open.
    bool Opened() const;
    // Opens (true) or closes (false) the line.
    void Opened(bool value);
    // Whether the line can be used.
    bool IsAvailable() const;
    // The identifier of the line's last asynchronous request.
    int32_t LastRequestID() const;
    // The media modes the line is opened for (silent).
    LINEMEDIAMODE MediaModes() const;
    // Sets the media modes (before Open).
    void MediaModes(LINEMEDIAMODE value);
    // The bearer mode of outgoing calls (silent).
    LINEBEARERMODE BearerMode() const;
    // Sets the bearer mode of outgoing calls.
    void BearerMode(LINEBEARERMODE value);
    // The address outgoing calls use.
    int32_t AddressID() const;
    // Sets the address outgoing calls use.
    void AddressID(int32_t value);
    // The privilege the line opens with (silent).
    LINECALLPRIVILEGE Privilege() const;
    // Sets the privilege the line opens with.
    void Privilege(LINECALLPRIVILEGE value);
    // The line's modem port ("" when it has none).
    std::string CommDevice() const;
    // The modem initialisation text.
    std::string InitString() const;
    // Sets the modem initialisation text.
    void InitString(const std::string& value);
    // The device identifier of the line's phone.
    int32_t PhoneID() const;
    // The phone of the line's device (its registered wrapper), or null (silent).
    std::shared_ptr<TAPIPhone> Phone() const;
    // The flags of outgoing calls' parameters (silent).
    LINECALLPARAMFLAGS CallParamFlags() const;
    // Sets the flags of outgoing calls' parameters.
    void CallParamFlags(LINECALLPARAMFLAGS value);
    // The negotiated provider extension version.
    int32_t ExtensionVersion() const;
    // The lowest provider extension version asked for.
    int32_t ExtensionLowVersion() const;
    // Sets the lowest provider extension version.
    void ExtensionLowVersion(int32_t value);
    // The highest provider extension version asked for.
    int32_t ExtensionHighVersion() const;
    // Sets the highest provider extension version.
    void ExtensionHighVersion(int32_t value);
    // Word 0 of the provider extension identifier.
    int32_t ExtensionID0() const;
    // Word 1 of the provider extension identifier.
    int32_t ExtensionID1() const;
    // Word 2 of the provider extension identifier.
    int32_t ExtensionID2() const;
    // Word 3 of the provider extension identifier.
    int32_t ExtensionID3() const;
    // Opens the line's modem in AT-command mode (true) or through the service at the next Open; throws
    // for a line that is no modem.
    void ATCommandMode(bool value);
    // Sends a text to the modem of a line open in AT-command mode (a carriage return is added); silent.
    bool ATCMDMode_Write(const std::string& data);
    // Sends bytes to the modem of a line open in AT-command mode; silent.
    bool ATCMDMode_Write(const std::vector<uint8_t>& data);
    // The modem's last reply (OnDataATCMDMode tells of it); "" outside AT-command mode (silent).
    std::string ATCMDMode_ReadString();
    // Places a call without waiting (LastRequestID; OnNewCall brings the call); silent.
    bool MakeCallEx(const std::string& PhoneNumber);
    // The first call in one of the states (TAPI_CALLSTATE bits); its registered wrapper, or null.
    std::shared_ptr<TAPICall> FindCall(TAPI_CALLSTATE State);
    // The first call in one of the states and state modes; its registered wrapper, or null.
    std::shared_ptr<TAPICall> FindCall(TAPI_CALLSTATE State, int32_t StateMode);
    // The call of a TAPI call handle; its registered wrapper, or null.
    std::shared_ptr<TAPICall> GetCallFromHandle(int32_t Handle);
    // Sends provider-specific bytes for the line's address AddressID; silent.
    bool DevSpecific(const std::vector<uint8_t>& params, int32_t AddressID = 0);
    // Sends a provider-specific feature with its bytes; silent.
    bool DevSpecificFeature(int32_t Feature, const std::vector<uint8_t>& Params);
    // Switches device status flags on or off; silent.
    bool SetDeviceStatus(LINEDEVSTATUSFLAGS StatusToChange, bool newStatus);
    // Swaps an active call with a held one; silent.
    bool SwapHold(const std::shared_ptr<TAPICall>& ActiveCall, const std::shared_ptr<TAPICall>& HeldCall);
    // Routes another line's audio to this line; silent.
    bool SCbus_Listen(const std::shared_ptr<TAPILine>& LineSrc);
    // Translates an address for dialling with a calling card; null when the service refused.
    std::shared_ptr<AddressTranslationInfo> TranslateAddress(const std::string& AddressToTranslate, int32_t PermanentCardID,
                                                             LINETRANSLATEOPTION TranslateOptions = static_cast<LINETRANSLATEOPTION>(0));
    // Runs the dialing-properties dialog (headless); silent.
    bool TranslateDialog(int32_t hwndOwner, const std::string& AddressIn);
    // Runs the line's configuration dialog (headless) for a device class or the line; silent.
    bool ConfigDlg(int32_t hwndOwner = 0, const std::optional<std::string>& DeviceClass = std::nullopt);
    // Cancels a call completion (TAPICall::CompleteCall); silent.
    bool UncompleteCall(int32_t CompletionID);
    // The conference call of the last conference set-up; its registered wrapper, or null (silent).
    std::shared_ptr<TAPICall> ConfCall() const;
    // The consultation call of the last transfer or conference set-up; its registered wrapper, or null.
    std::shared_ptr<TAPICall> ConsultCall() const;
    // The format the line's calls play in (a new view; null when there is none).
    std::shared_ptr<WaveFormat> PlaybackFormat() const;
    // The format the line's calls record in (a new view; null when there is none).
    std::shared_ptr<WaveFormat> RecordFormat() const;
    // The line's capabilities (a new view).
    std::shared_ptr<LineCaps> Caps() const;
    // The line's device status (a new view).
    std::shared_ptr<CDevStatus> DevStatus() const;
    // The line's calls now, each its registered wrapper (null for a call without one).
    std::shared_ptr<Enumeration<TAPICall>> Calls() const;
    // The native line object (opaque; null once disposed).
    void* Line() const;

private:
    friend struct detail::Binding;
    TAPILine() = default;
    std::shared_ptr<Enumeration<TAPIAddress>> m_addresses;
};

// A telephone set paired with a line.
class TAPIPhone : public TAPIObject, public std::enable_shared_from_this<TAPIPhone> {
public:
    // Opens the phone; false when the service refused (silent).
    bool Open();
    // Closes the phone.
    void Close();
    // Whether the phone is open.
    bool IsOpen() const;
    // The TAPI phone device identifier.
    int32_t DeviceID() const;
    // The name of the phone device.
    std::string DeviceName() const;
    // The text on the phone's display.
    std::string Display() const;
    // Writes the phone's display.
    void Display(const std::string& value);
    // The handset's hookswitch mode.
    PHONEDEVICEMODE HandSetMode() const;
    // Sets the handset's hookswitch mode: ONHOOK, MIC, SPEAKER or MICSPEAKER (any other value is
    // refused with a text that lists them; a mode the device refuses gives the telephony error and them).
    void HandSetMode(PHONEDEVICEMODE value);
    // The handset's volume (0 to 65535).
    int32_t HandSetVolume() const;
    // Sets the handset's volume, 0 to 65535 (a value outside is refused with a text that names the
    // range; a value the device refuses gives the telephony error and the range). The other volumes
    // and gains of the phone take the same range, the other modes the same four modes.
    void HandSetVolume(int32_t value);
    // The provider's information.
    std::string ProviderInfo() const;
    // Number of buttons and lamps.
    int32_t NumButtonLamps() const;
    // Number of ring modes.
    int32_t NumRingModes() const;
    // Word 0 of the provider extension identifier.
    int32_t ExtensionID0() const;
    // Word 1 of the provider extension identifier.
    int32_t ExtensionID1() const;
    // Word 2 of the provider extension identifier.
    int32_t ExtensionID2() const;
    // Word 3 of the provider extension identifier.
    int32_t ExtensionID3() const;
    // Whether the phone device is still present.
    bool IsValid() const;
    // The TAPI phone handle.
    int32_t Handle() const;
    // The headset's hookswitch mode (silent).
    PHONEDEVICEMODE HeadSetMode() const;
    // Sets the headset's hookswitch mode.
    void HeadSetMode(PHONEDEVICEMODE value);
    // The headset's volume (0 to 65535).
    int32_t HeadSetVolume() const;
    // Sets the headset's volume.
    void HeadSetVolume(int32_t value);
    // The speaker's hookswitch mode (silent).
    PHONEDEVICEMODE SpeakerMode() const;
    // Sets the speaker's hookswitch mode.
    void SpeakerMode(PHONEDEVICEMODE value);
    // The speaker's volume (0 to 65535).
    int32_t SpeakerVolume() const;
    // Sets the speaker's volume.
    void SpeakerVolume(int32_t value);
    // The handset's gain (0 to 65535).
    int32_t HandSetGain() const;
    // Sets the handset's gain.
    void HandSetGain(int32_t value);
    // The headset's gain (0 to 65535).
    int32_t HeadSetGain() const;
    // Sets the headset's gain.
    void HeadSetGain(int32_t value);
    // The speaker's gain (0 to 65535).
    int32_t SpeakerGain() const;
    // Sets the speaker's gain.
    void SpeakerGain(int32_t value);
    // The lowest provider extension version asked for.
    int32_t ExtensionLowVersion() const;
    // Sets the lowest provider extension version.
    void ExtensionLowVersion(int32_t value);
    // The highest provider extension version asked for.
    int32_t ExtensionHighVersion() const;
    // Sets the highest provider extension version.
    void ExtensionHighVersion(int32_t value);
    // What the handset offers (silent).
    PHONEDEVICECAPS HandSetCaps() const;
    // What the headset offers (silent).
    PHONEDEVICECAPS HeadSetCaps() const;
    // What the speaker offers (silent).
    PHONEDEVICECAPS SpeakerCaps() const;
    // The hookswitch modes the handset takes (silent).
    PHONEDEVICEMODE HandSetModeCaps() const;
    // The hookswitch modes the headset takes (silent).
    PHONEDEVICEMODE HeadSetModeCaps() const;
    // The hookswitch modes the speaker takes (silent).
    PHONEDEVICEMODE SpeakerModeCaps() const;
    // The privilege the phone opens with (silent).
    PHONEPRIVILEGE OpenPrivilege() const;
    // The hookswitch devices the phone has (silent).
    PHONEDEVICES PhoneDevices() const;
    // Sends provider-specific bytes to the phone; silent.
    bool DevSpecific(const std::vector<uint8_t>& Params);
    // The mode of a lamp (silent).
    PHONELAMP_MODE GetButtonLampMode(int32_t ButtonLampID);

private:
    friend struct detail::Binding;
    TAPIPhone() = default;
};

// Arguments: the call concerned.
class OnReferCallArgs {
public:
    // Made by the control's event dispatch.
    explicit OnReferCallArgs(std::shared_ptr<TAPICall> Call_) : m_Call(std::move(Call_)) {}
    // The call concerned (null when it has no wrapper).
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }

private:
    std::shared_ptr<TAPICall> m_Call;
};

// Arguments: the line concerned.
class OnReferLineArgs {
public:
    // Made by the control's event dispatch.
    explicit OnReferLineArgs(std::shared_ptr<TAPILine> Line_) : m_Line(std::move(Line_)) {}
    // The line concerned.
    const std::shared_ptr<TAPILine>& Line() const { return m_Line; }

private:
    std::shared_ptr<TAPILine> m_Line;
};

// Arguments: the ringing call, rings so far.
class OnRingArgs {
public:
    // Made by the control's event dispatch.
    OnRingArgs(std::shared_ptr<TAPICall> Call_, int32_t RingCount_) : m_Call(std::move(Call_)), m_RingCount(std::move(RingCount_)) {}
    // The ringing call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // Rings so far.
    int32_t RingCount() const { return m_RingCount; }

private:
    std::shared_ptr<TAPICall> m_Call;
    int32_t m_RingCount;
};

// Arguments: the call that heard the digit, character code of the digit, how it was found, ms since the call started.
class OnDTMFArgs {
public:
    // Made by the control's event dispatch.
    OnDTMFArgs(std::shared_ptr<TAPICall> Call_, int32_t KeyCode_, Vesmor::TAPI_DIGITMODE DigitMode_, int32_t TickCount_) : m_Call(std::move(Call_)), m_KeyCode(std::move(KeyCode_)), m_DigitMode(std::move(DigitMode_)), m_TickCount(std::move(TickCount_)) {}
    // The call that heard the digit.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // Character code of the digit.
    int32_t KeyCode() const { return m_KeyCode; }
    // How it was found (0: the software detector).
    Vesmor::TAPI_DIGITMODE DigitMode() const { return m_DigitMode; }
    // Ms since the call started.
    int32_t TickCount() const { return m_TickCount; }

private:
    std::shared_ptr<TAPICall> m_Call;
    int32_t m_KeyCode;
    Vesmor::TAPI_DIGITMODE m_DigitMode;
    int32_t m_TickCount;
};

// Arguments: the connected call, how it is connected.
class OnConnectedArgs {
public:
    // Made by the control's event dispatch.
    OnConnectedArgs(std::shared_ptr<TAPICall> Call_, Vesmor::LINECONNECTEDMODE ConnectedMode_) : m_Call(std::move(Call_)), m_ConnectedMode(std::move(ConnectedMode_)) {}
    // The connected call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // How it is connected.
    Vesmor::LINECONNECTEDMODE ConnectedMode() const { return m_ConnectedMode; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::LINECONNECTEDMODE m_ConnectedMode;
};

// Arguments: the log message.
class OnDebugArgs {
public:
    // Made by the control's event dispatch.
    explicit OnDebugArgs(std::string msg_) : m_msg(std::move(msg_)) {}
    // The log message.
    const std::string& msg() const { return m_msg; }

private:
    std::string m_msg;
};

// Arguments: the error code, the error text.
class OnErrorArgs {
public:
    // Made by the control's event dispatch.
    OnErrorArgs(int32_t ErrCode_, std::string ErrString_) : m_ErrCode(std::move(ErrCode_)), m_ErrString(std::move(ErrString_)) {}
    // The error code.
    int32_t ErrCode() const { return m_ErrCode; }
    // The error text.
    const std::string& ErrString() const { return m_ErrString; }

private:
    int32_t m_ErrCode;
    std::string m_ErrString;
};

// Arguments: the disconnected call, why it was disconnected.
class OnDisConnectedArgs {
public:
    // Made by the control's event dispatch.
    OnDisConnectedArgs(std::shared_ptr<TAPICall> Call_, Vesmor::LINEDISCONNECTMODE DisconnectedMode_) : m_Call(std::move(Call_)), m_DisconnectedMode(std::move(DisconnectedMode_)) {}
    // The disconnected call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // Why it was disconnected.
    Vesmor::LINEDISCONNECTMODE DisconnectedMode() const { return m_DisconnectedMode; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::LINEDISCONNECTMODE m_DisconnectedMode;
};

// Arguments: the call, its new state.
class OnCallStateChangeArgs {
public:
    // Made by the control's event dispatch.
    OnCallStateChangeArgs(std::shared_ptr<TAPICall> Call_, Vesmor::TAPI_CALLSTATE NewState_) : m_Call(std::move(Call_)), m_NewState(std::move(NewState_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // Its new state.
    Vesmor::TAPI_CALLSTATE NewState() const { return m_NewState; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::TAPI_CALLSTATE m_NewState;
};

// Arguments: the call, the caller's name, the caller's number.
class OnCallerIDArgs {
public:
    // Made by the control's event dispatch.
    OnCallerIDArgs(std::shared_ptr<TAPICall> Call_, std::string CallerName_, std::string CallerNumber_) : m_Call(std::move(Call_)), m_CallerName(std::move(CallerName_)), m_CallerNumber(std::move(CallerNumber_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The caller's name.
    const std::string& CallerName() const { return m_CallerName; }
    // The caller's number.
    const std::string& CallerNumber() const { return m_CallerNumber; }

private:
    std::shared_ptr<TAPICall> m_Call;
    std::string m_CallerName;
    std::string m_CallerNumber;
};

// Arguments: the message code, the message.
class OnInfoArgs {
public:
    // Made by the control's event dispatch.
    OnInfoArgs(int32_t InfoCode_, std::string InfoString_) : m_InfoCode(std::move(InfoCode_)), m_InfoString(std::move(InfoString_)) {}
    // The message code.
    int32_t InfoCode() const { return m_InfoCode; }
    // The message.
    const std::string& InfoString() const { return m_InfoString; }

private:
    int32_t m_InfoCode;
    std::string m_InfoString;
};

// Arguments: the call, true when the generation completed.
class OnGenerateCompleteArgs {
public:
    // Made by the control's event dispatch.
    OnGenerateCompleteArgs(std::shared_ptr<TAPICall> Call_, bool Done_) : m_Call(std::move(Call_)), m_Done(std::move(Done_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // True when the generation completed.
    bool Done() const { return m_Done; }

private:
    std::shared_ptr<TAPICall> m_Call;
    bool m_Done;
};

// Arguments: the call, the media mode detected.
class OnMonitorMediaArgs {
public:
    // Made by the control's event dispatch.
    OnMonitorMediaArgs(std::shared_ptr<TAPICall> Call_, Vesmor::LINEMEDIAMODE MediaMode_) : m_Call(std::move(Call_)), m_MediaMode(std::move(MediaMode_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The media mode detected.
    Vesmor::LINEMEDIAMODE MediaMode() const { return m_MediaMode; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::LINEMEDIAMODE m_MediaMode;
};

// Arguments: the call, the kind of busy.
class OnBusyArgs {
public:
    // Made by the control's event dispatch.
    OnBusyArgs(std::shared_ptr<TAPICall> Call_, Vesmor::LINEBUSYMODE BusyMode_) : m_Call(std::move(Call_)), m_BusyMode(std::move(BusyMode_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The kind of busy.
    Vesmor::LINEBUSYMODE BusyMode() const { return m_BusyMode; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::LINEBUSYMODE m_BusyMode;
};

// Arguments: the call, the kind of dial tone.
class OnDialToneArgs {
public:
    // Made by the control's event dispatch.
    OnDialToneArgs(std::shared_ptr<TAPICall> Call_, Vesmor::LINEDIALTONEMODE DialtoneMode_) : m_Call(std::move(Call_)), m_DialtoneMode(std::move(DialtoneMode_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The kind of dial tone.
    Vesmor::LINEDIALTONEMODE DialtoneMode() const { return m_DialtoneMode; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::LINEDIALTONEMODE m_DialtoneMode;
};

// Arguments: the offered call, how it is offered.
class OnOfferingArgs {
public:
    // Made by the control's event dispatch.
    OnOfferingArgs(std::shared_ptr<TAPICall> Call_, Vesmor::LINEOFFERINGMODE OfferingMode_) : m_Call(std::move(Call_)), m_OfferingMode(std::move(OfferingMode_)) {}
    // The offered call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // How it is offered.
    Vesmor::LINEOFFERINGMODE OfferingMode() const { return m_OfferingMode; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::LINEOFFERINGMODE m_OfferingMode;
};

// Arguments: the call, the state of the spoken text.
class OnSpeakStateArgs {
public:
    // Made by the control's event dispatch.
    OnSpeakStateArgs(std::shared_ptr<TAPICall> Call_, Vesmor::TTS_SPEAK_STATE NewState_) : m_Call(std::move(Call_)), m_NewState(std::move(NewState_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The state of the spoken text.
    Vesmor::TTS_SPEAK_STATE NewState() const { return m_NewState; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::TTS_SPEAK_STATE m_NewState;
};

// Arguments: the call, the recognition event type, the result or a description.
class OnSpeechRecognitionArgs {
public:
    // Made by the control's event dispatch.
    OnSpeechRecognitionArgs(std::shared_ptr<TAPICall> Call_, Vesmor::SR_EVENT_TYPE iEvent_, std::string sResult_) : m_Call(std::move(Call_)), m_iEvent(std::move(iEvent_)), m_sResult(std::move(sResult_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The recognition event type.
    Vesmor::SR_EVENT_TYPE iEvent() const { return m_iEvent; }
    // The result or a description.
    const std::string& sResult() const { return m_sResult; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::SR_EVENT_TYPE m_iEvent;
    std::string m_sResult;
};

// Arguments: the call, the information that changed.
class OnCallInfoChangedArgs {
public:
    // Made by the control's event dispatch.
    OnCallInfoChangedArgs(std::shared_ptr<TAPICall> Call_, Vesmor::LINECALLINFOSTATE CallInfoState_) : m_Call(std::move(Call_)), m_CallInfoState(std::move(CallInfoState_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The information that changed.
    Vesmor::LINECALLINFOSTATE CallInfoState() const { return m_CallInfoState; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::LINECALLINFOSTATE m_CallInfoState;
};

// Arguments: the line, the result, the request identifier.
class OnSetupTransferExCompleteArgs {
public:
    // Made by the control's event dispatch.
    OnSetupTransferExCompleteArgs(std::shared_ptr<TAPILine> Line_, int32_t ResultCode_, int32_t requestID_) : m_Line(std::move(Line_)), m_ResultCode(std::move(ResultCode_)), m_requestID(std::move(requestID_)) {}
    // The line.
    const std::shared_ptr<TAPILine>& Line() const { return m_Line; }
    // The result.
    int32_t ResultCode() const { return m_ResultCode; }
    // The request identifier.
    int32_t requestID() const { return m_requestID; }

private:
    std::shared_ptr<TAPILine> m_Line;
    int32_t m_ResultCode;
    int32_t m_requestID;
};

// Arguments: the call, the digits gathered, why the gathering ended.
class OnGatherDigitsTerminatedArgs {
public:
    // Made by the control's event dispatch.
    OnGatherDigitsTerminatedArgs(std::shared_ptr<TAPICall> Call_, std::string GatheredDigits_, Vesmor::LINEGATHERTERM TerminateReason_) : m_Call(std::move(Call_)), m_GatheredDigits(std::move(GatheredDigits_)), m_TerminateReason(std::move(TerminateReason_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The digits gathered.
    const std::string& GatheredDigits() const { return m_GatheredDigits; }
    // Why the gathering ended.
    Vesmor::LINEGATHERTERM TerminateReason() const { return m_TerminateReason; }

private:
    std::shared_ptr<TAPICall> m_Call;
    std::string m_GatheredDigits;
    Vesmor::LINEGATHERTERM m_TerminateReason;
};

// Arguments: the recording call, the recorded bytes.
class OnWaveInBufferArgs {
public:
    // Made by the control's event dispatch.
    OnWaveInBufferArgs(std::shared_ptr<TAPICall> Call_, std::optional<std::vector<uint8_t>> BuffData_) : m_Call(std::move(Call_)), m_WaveInBuffer(std::move(BuffData_)) {}
    // The recording call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The recorded bytes (empty when there were none).
    const std::optional<std::vector<uint8_t>>& WaveInBuffer() const { return m_WaveInBuffer; }

private:
    std::shared_ptr<TAPICall> m_Call;
    std::optional<std::vector<uint8_t>> m_WaveInBuffer;
};

// Arguments: the playing call, bytes consumed from the play queue.
class OnWaveOutBufferArgs {
public:
    // Made by the control's event dispatch.
    OnWaveOutBufferArgs(std::shared_ptr<TAPICall> Call_, int32_t BufferSize_) : m_Call(std::move(Call_)), m_BufferSize(std::move(BufferSize_)) {}
    // The playing call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // Bytes consumed from the play queue.
    int32_t BufferSize() const { return m_BufferSize; }

private:
    std::shared_ptr<TAPICall> m_Call;
    int32_t m_BufferSize;
};

// Arguments: the phone, first parameter, second parameter, third parameter.
class OnPhoneDevSpecificArgs {
public:
    // Made by the control's event dispatch.
    OnPhoneDevSpecificArgs(std::shared_ptr<TAPIPhone> Phone_, int32_t lParam1_, int32_t lParam2_, int32_t lParam3_) : m_Phone(std::move(Phone_)), m_lParam1(std::move(lParam1_)), m_lParam2(std::move(lParam2_)), m_lParam3(std::move(lParam3_)) {}
    // The phone.
    const std::shared_ptr<TAPIPhone>& Phone() const { return m_Phone; }
    // First parameter.
    int32_t lParam1() const { return m_lParam1; }
    // Second parameter.
    int32_t lParam2() const { return m_lParam2; }
    // Third parameter.
    int32_t lParam3() const { return m_lParam3; }

private:
    std::shared_ptr<TAPIPhone> m_Phone;
    int32_t m_lParam1;
    int32_t m_lParam2;
    int32_t m_lParam3;
};

// Arguments: the call, or null, the line, first parameter, second parameter, third parameter.
class OnDevSpecificArgs {
public:
    // Made by the control's event dispatch.
    OnDevSpecificArgs(std::shared_ptr<TAPICall> Call_, std::shared_ptr<TAPILine> Line_, int32_t lParam1_, int32_t lParam2_, int32_t lParam3_) : m_Call(std::move(Call_)), m_Line(std::move(Line_)), m_lParam1(std::move(lParam1_)), m_lParam2(std::move(lParam2_)), m_lParam3(std::move(lParam3_)) {}
    // The call, or null.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The line.
    const std::shared_ptr<TAPILine>& Line() const { return m_Line; }
    // First parameter.
    int32_t lParam1() const { return m_lParam1; }
    // Second parameter.
    int32_t lParam2() const { return m_lParam2; }
    // Third parameter.
    int32_t lParam3() const { return m_lParam3; }

private:
    std::shared_ptr<TAPICall> m_Call;
    std::shared_ptr<TAPILine> m_Line;
    int32_t m_lParam1;
    int32_t m_lParam2;
    int32_t m_lParam3;
};

// Arguments: the line, first parameter, second parameter, third parameter.
class OnDevSpecificFeatureArgs {
public:
    // Made by the control's event dispatch.
    OnDevSpecificFeatureArgs(std::shared_ptr<TAPILine> Line_, int32_t lParam1_, int32_t lParam2_, int32_t lParam3_) : m_Line(std::move(Line_)), m_lParam1(std::move(lParam1_)), m_lParam2(std::move(lParam2_)), m_lParam3(std::move(lParam3_)) {}
    // The line.
    const std::shared_ptr<TAPILine>& Line() const { return m_Line; }
    // First parameter.
    int32_t lParam1() const { return m_lParam1; }
    // Second parameter.
    int32_t lParam2() const { return m_lParam2; }
    // Third parameter.
    int32_t lParam3() const { return m_lParam3; }

private:
    std::shared_ptr<TAPILine> m_Line;
    int32_t m_lParam1;
    int32_t m_lParam2;
    int32_t m_lParam3;
};

// Arguments: the number to call, the requesting program, the called party, the comment.
class OnRequestMakeCallArgs {
public:
    // Made by the control's event dispatch.
    OnRequestMakeCallArgs(std::string DestAddress_, std::string AppName_, std::string CalledParty_, std::string Comment_) : m_DestAddress(std::move(DestAddress_)), m_AppName(std::move(AppName_)), m_CalledParty(std::move(CalledParty_)), m_Comment(std::move(Comment_)) {}
    // The number to call.
    const std::string& DestAddress() const { return m_DestAddress; }
    // The requesting program.
    const std::string& AppName() const { return m_AppName; }
    // The called party.
    const std::string& CalledParty() const { return m_CalledParty; }
    // The comment.
    const std::string& Comment() const { return m_Comment; }

private:
    std::string m_DestAddress;
    std::string m_AppName;
    std::string m_CalledParty;
    std::string m_Comment;
};

// Arguments: the call, bytes received.
class OnDataPassThroughArgs {
public:
    // Made by the control's event dispatch.
    OnDataPassThroughArgs(std::shared_ptr<TAPICall> Call_, int32_t cbBytesRead_) : m_Call(std::move(Call_)), m_cbBytesRead(std::move(cbBytesRead_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // Bytes received.
    int32_t cbBytesRead() const { return m_cbBytesRead; }

private:
    std::shared_ptr<TAPICall> m_Call;
    int32_t m_cbBytesRead;
};

// Arguments: the line, the device state bits.
class OnDeviceStateChangedArgs {
public:
    // Made by the control's event dispatch.
    OnDeviceStateChangedArgs(std::shared_ptr<TAPILine> Line_, Vesmor::LINEDEVSTATE DeviceState_) : m_Line(std::move(Line_)), m_DeviceState(std::move(DeviceState_)) {}
    // The line.
    const std::shared_ptr<TAPILine>& Line() const { return m_Line; }
    // The device state bits.
    Vesmor::LINEDEVSTATE DeviceState() const { return m_DeviceState; }

private:
    std::shared_ptr<TAPILine> m_Line;
    Vesmor::LINEDEVSTATE m_DeviceState;
};

// Arguments: the call, start of the silence in ms.
class OnSilenceStartArgs {
public:
    // Made by the control's event dispatch.
    OnSilenceStartArgs(std::shared_ptr<TAPICall> Call_, int32_t starttime_) : m_Call(std::move(Call_)), m_starttime(std::move(starttime_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // Start of the silence in ms.
    int32_t starttime() const { return m_starttime; }

private:
    std::shared_ptr<TAPICall> m_Call;
    int32_t m_starttime;
};

// Arguments: the call, end of the silence in ms, its length in ms.
class OnSilenceEndArgs {
public:
    // Made by the control's event dispatch.
    OnSilenceEndArgs(std::shared_ptr<TAPICall> Call_, int32_t endtime_, int32_t Duration_) : m_Call(std::move(Call_)), m_endtime(std::move(endtime_)), m_Duration(std::move(Duration_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // End of the silence in ms.
    int32_t endtime() const { return m_endtime; }
    // Its length in ms.
    int32_t Duration() const { return m_Duration; }

private:
    std::shared_ptr<TAPICall> m_Call;
    int32_t m_endtime;
    int32_t m_Duration;
};

// Arguments: the call, the frequency in Hz, the second frequency in Hz, start in ms, length in ms.
class OnFrequencyDetectedArgs {
public:
    // Made by the control's event dispatch.
    OnFrequencyDetectedArgs(std::shared_ptr<TAPICall> Call_, double Frequency_, double secondFreq_, int32_t starttime_, int32_t Duration_) : m_Call(std::move(Call_)), m_Frequency(std::move(Frequency_)), m_secondFreq(std::move(secondFreq_)), m_starttime(std::move(starttime_)), m_Duration(std::move(Duration_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The frequency in Hz.
    double Frequency() const { return m_Frequency; }
    // The second frequency in Hz (-1 when single).
    double secondFreq() const { return m_secondFreq; }
    // Start in ms.
    int32_t starttime() const { return m_starttime; }
    // Length in ms.
    int32_t Duration() const { return m_Duration; }

private:
    std::shared_ptr<TAPICall> m_Call;
    double m_Frequency;
    double m_secondFreq;
    int32_t m_starttime;
    int32_t m_Duration;
};

// Arguments: the phone, the phone state, the details.
class OnPhoneStateChangedArgs {
public:
    // Made by the control's event dispatch.
    OnPhoneStateChangedArgs(std::shared_ptr<TAPIPhone> Phone_, Vesmor::PHONESTATE PHONESTATE_, int32_t StateDetails_) : m_Phone(std::move(Phone_)), m_PHONESTATE(std::move(PHONESTATE_)), m_StateDetails(std::move(StateDetails_)) {}
    // The phone.
    const std::shared_ptr<TAPIPhone>& Phone() const { return m_Phone; }
    // The phone state.
    Vesmor::PHONESTATE PHONESTATE() const { return m_PHONESTATE; }
    // The details.
    int32_t StateDetails() const { return m_StateDetails; }

private:
    std::shared_ptr<TAPIPhone> m_Phone;
    Vesmor::PHONESTATE m_PHONESTATE;
    int32_t m_StateDetails;
};

// Arguments: the call, the character received, its raw code.
class OnTTYDetectionArgs {
public:
    // Made by the control's event dispatch.
    OnTTYDetectionArgs(std::shared_ptr<TAPICall> Call_, int32_t RecvChar_, int32_t RawCode_) : m_Call(std::move(Call_)), m_RecvChar(std::move(RecvChar_)), m_RawCode(std::move(RawCode_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The character received (0 to 255).
    int32_t RecvChar() const { return m_RecvChar; }
    // Its raw code.
    int32_t RawCode() const { return m_RawCode; }

private:
    std::shared_ptr<TAPICall> m_Call;
    int32_t m_RecvChar;
    int32_t m_RawCode;
};

// Arguments: the request identifier, the result.
class OnLineReplyArgs {
public:
    // Made by the control's event dispatch.
    OnLineReplyArgs(int32_t iRequstID_, int32_t iStatus_) : m_iRequstID(std::move(iRequstID_)), m_iStatus(std::move(iStatus_)) {}
    // The request identifier.
    int32_t iRequstID() const { return m_iRequstID; }
    // The result.
    int32_t iStatus() const { return m_iStatus; }

private:
    int32_t m_iRequstID;
    int32_t m_iStatus;
};

// Arguments: the call, the tone's application value.
class OnToneDetectedArgs {
public:
    // Made by the control's event dispatch.
    OnToneDetectedArgs(std::shared_ptr<TAPICall> Call_, int32_t AppSpecific_) : m_Call(std::move(Call_)), m_AppSpecific(std::move(AppSpecific_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The tone's application value.
    int32_t AppSpecific() const { return m_AppSpecific; }

private:
    std::shared_ptr<TAPICall> m_Call;
    int32_t m_AppSpecific;
};

// Arguments: the call, the special information tone.
class OnSpecialInfoArgs {
public:
    // Made by the control's event dispatch.
    OnSpecialInfoArgs(std::shared_ptr<TAPICall> Call_, Vesmor::LINESPECIALINFO InfoMode_) : m_Call(std::move(Call_)), m_InfoMode(std::move(InfoMode_)) {}
    // The call.
    const std::shared_ptr<TAPICall>& Call() const { return m_Call; }
    // The special information tone.
    Vesmor::LINESPECIALINFO InfoMode() const { return m_InfoMode; }

private:
    std::shared_ptr<TAPICall> m_Call;
    Vesmor::LINESPECIALINFO m_InfoMode;
};

// Arguments: the phone, the button or lamp, the button mode, the button state.
class OnPhoneButtonArgs {
public:
    // Made by the control's event dispatch.
    OnPhoneButtonArgs(std::shared_ptr<TAPIPhone> Phone_, int32_t ButtonLampID_, Vesmor::PHONEBUTTONMODE Mode_, Vesmor::PHONEBUTTONSTATE State_) : m_Phone(std::move(Phone_)), m_ButtonLampID(std::move(ButtonLampID_)), m_Mode(std::move(Mode_)), m_State(std::move(State_)) {}
    // The phone.
    const std::shared_ptr<TAPIPhone>& Phone() const { return m_Phone; }
    // The button or lamp.
    int32_t ButtonLampID() const { return m_ButtonLampID; }
    // The button mode.
    Vesmor::PHONEBUTTONMODE Mode() const { return m_Mode; }
    // The button state.
    Vesmor::PHONEBUTTONSTATE State() const { return m_State; }

private:
    std::shared_ptr<TAPIPhone> m_Phone;
    int32_t m_ButtonLampID;
    Vesmor::PHONEBUTTONMODE m_Mode;
    Vesmor::PHONEBUTTONSTATE m_State;
};

// Arguments: the new phone.
class OnPhoneDynamicCreateArgs {
public:
    // Made by the control's event dispatch.
    explicit OnPhoneDynamicCreateArgs(std::shared_ptr<TAPIPhone> Phone_) : m_Phone(std::move(Phone_)) {}
    // The new phone.
    const std::shared_ptr<TAPIPhone>& Phone() const { return m_Phone; }

private:
    std::shared_ptr<TAPIPhone> m_Phone;
};

// Arguments: the removed phone.
class OnPhoneDynamicRemoveArgs {
public:
    // Made by the control's event dispatch.
    explicit OnPhoneDynamicRemoveArgs(std::shared_ptr<TAPIPhone> Phone_) : m_Phone(std::move(Phone_)) {}
    // The removed phone.
    const std::shared_ptr<TAPIPhone>& Phone() const { return m_Phone; }

private:
    std::shared_ptr<TAPIPhone> m_Phone;
};

// Arguments: the address, the address state bits.
class OnAddressStateChangeArgs {
public:
    // Made by the control's event dispatch.
    OnAddressStateChangeArgs(std::shared_ptr<TAPIAddress> Address_, Vesmor::LINEADDRESSSTATE NewState_) : m_Address(std::move(Address_)), m_NewState(std::move(NewState_)) {}
    // The address.
    const std::shared_ptr<TAPIAddress>& Address() const { return m_Address; }
    // The address state bits.
    Vesmor::LINEADDRESSSTATE NewState() const { return m_NewState; }

private:
    std::shared_ptr<TAPIAddress> m_Address;
    Vesmor::LINEADDRESSSTATE m_NewState;
};

// Arguments: the line, bytes received from the modem.
class OnDataATCMDModeArgs {
public:
    // Made by the control's event dispatch.
    OnDataATCMDModeArgs(std::shared_ptr<TAPILine> Line_, int32_t cbBytesRead_) : m_Line(std::move(Line_)), m_cbBytesRead(std::move(cbBytesRead_)) {}
    // The line.
    const std::shared_ptr<TAPILine>& Line() const { return m_Line; }
    // Bytes received from the modem.
    int32_t cbBytesRead() const { return m_cbBytesRead; }

private:
    std::shared_ptr<TAPILine> m_Line;
    int32_t m_cbBytesRead;
};
// The control: one per host. Owns the native control, its lines and phones, and raises the events.
class VesmorCtl {
public:
    // Makes the native control and hooks its events to this object; Initialize starts it.
    VesmorCtl();
    VesmorCtl(const VesmorCtl&) = delete;
    VesmorCtl& operator=(const VesmorCtl&) = delete;
    // Disposes the control.
    ~VesmorCtl();

    // Connects to the telephony service and wraps every line and phone; false when it was started
    // already (the collections are then built again). Throws when the native side fails.
    bool Initialize();
    // Disconnects from the service; the collections and their wrappers stay (silent).
    void Uninitialize();
    // Ends the control; the engine stays until the last line, call, phone or address wrapper is gone.
    void Dispose();
    // Whether Dispose has run.
    bool IsDisposed() const;
    // The line of that TAPI device identifier, or null.
    std::shared_ptr<TAPILine> GetLineFromDeviceID(int32_t DeviceID);
    // Shows the About box (headless: its text goes to the log).
    void AboutBox();
    // Handles this thread's waiting messages; with wait, until the thread is told to quit.
    void DoEvents(bool wait = false);
    // Closes every open line.
    void CloseAll();
    // Registers as recipient of make-call requests of other programs; true when the service agreed.
    bool RegReqMakeCallRecipient(bool Enable);
    // Waits for the reply of an asynchronous request; its result (0 when refused).
    int32_t WaitForReply(int32_t RequestID, int32_t TimeOut);
    // Runs a property page (0 record format, 1 text-to-speech, 2 recognition, 3 About).
    int32_t ShowPropertyPage(int32_t flag);
    // The text-to-speech page.
    int32_t ShowTTSConfigureDialog() { return ShowPropertyPage(1); }
    // The recognition page.
    int32_t ShowSRConfigureDialog() { return ShowPropertyPage(2); }
    // Speaks the text on the default audio device with the speech settings; true when it was spoken.
    bool SpeakTest(const std::string& Text);
    // The format of a wave file, or null when the file cannot be read as one.
    std::shared_ptr<WaveFormat> GetWaveFormat(const std::string& WaveFileName);

    // The lines, built by Initialize (null before it).
    std::shared_ptr<EnumTAPILine> Lines() const;
    // The phones, built by Initialize (null before it).
    std::shared_ptr<EnumTAPIPhone> Phones() const;
    // The user's dialing locations, read on the first call and kept.
    std::shared_ptr<EnumLocationInfo> LocationInfos();
    // The user's calling cards, read on the first call and kept (the same array on every call).
    ViewArray<CallingCard> CallingCards();
    // The installed text-to-speech voices and modes, read on the first call and kept.
    ViewArray<TTSEngineModeInfo> TTS_EngineModes();

    // The log file's path (".\Vesmor_log.txt" at first: the host's working folder).
    std::string LogFile() const;
    // Sets the log file's path; "" writes no log file. A line opened in ATCommandMode afterwards writes
    // its AT log, Vesmor_logAT.txt, in the same folder (none with "").
    void LogFile(const std::string& value);
    // The log file's size limit in bytes.
    int32_t LogFileMaxSize() const;
    // Sets the log file's size limit (not negative).
    void LogFileMaxSize(int32_t value);
    // The lowest level OnDebug reports (silent).
    log_level_t DebugLevel() const;
    // Sets the lowest level OnDebug reports.
    void DebugLevel(log_level_t value);
    // The code of the last error.
    int32_t ErrCode() const;
    // The text of the last error.
    std::string ErrString() const;
    // The component's version.
    std::string AboutVersion() const;
    // Whether TAPI and worker events are raised on the threads that produce them.
    bool CrossThreadEvents() const;
    // Chooses the delivery of events (before Initialize).
    void CrossThreadEvents(bool value);
    // Whether a call may play and record at once.
    bool FullDuplexVoice() const;
    // Lets a call play and record at once.
    void FullDuplexVoice(bool value);
    // Whether a disconnected call is dropped at once.
    bool AutoDropOnDisconnect() const;
    // Drops disconnected calls at once.
    void AutoDropOnDisconnect(bool value);
    // The TTY coder's baud rate (silent).
    BAUDOT_RATE BaudotRate() const;
    // Sets the TTY coder's baud rate.
    void BaudotRate(BAUDOT_RATE value);
    // The level of generated tones, DTMF digits and TTY signals in dB of full scale (-6.0 at first).
    double GenerateAmplitude() const;
    // Sets the level of generated tones; a level above 0 dB is taken as -1 dB, NaN is refused.
    void GenerateAmplitude(double value);
    // The time limit of a recording in seconds (30 at first; 0: none).
    int32_t RecordTimeOut() const;
    // Sets the time limit of new recordings, in seconds.
    void RecordTimeOut(int32_t value);
    // The size of a player's buffers in bytes (0 or less: the player's own 4,096).
    int32_t PlayBufferLength() const;
    // Sets the size of new players' buffers in bytes, at most 65,536 (a larger value is refused). A
    // buffer is played whole, so a play lasts at least one buffer: 65,536 bytes are 4 s of 8 kHz
    // 16-bit audio, and a larger buffer would hold a short play back for longer than a host waits.
    void PlayBufferLength(int32_t value);
    // The size of a recorder's buffers in bytes (0 or less: the recorder's own size).
    int32_t RecordBufferLength() const;
    // Sets the size of new recorders' buffers in bytes.
    void RecordBufferLength(int32_t value);
    // The format recordings are written in.
    std::string RecordFormatID() const;
    // Sets the format recordings are written in.
    void RecordFormatID(const std::string& value);
    // The description of the record format.
    std::string RecordFormat() const;
    // Does nothing: the description follows RecordFormatID.
    void RecordFormat(const std::string& value);
    // Whether recordings leave out the DTMF digits.
    bool RecordRemoveDTMFs() const;
    // Leaves DTMF digits out of recordings.
    void RecordRemoveDTMFs(bool value);
    // Whether a recording converts to the record format in real time when the device refuses it
    // (otherwise the recording takes a format the device supports, which becomes the line's).
    bool RTWaveConvert() const;
    // Chooses real-time conversion for new recordings.
    void RTWaveConvert(bool value);
    // The device class of playback.
    std::string WavePlayDeviceClass() const;
    // Sets the device class of playback.
    void WavePlayDeviceClass(const std::string& value);
    // The device class of recording.
    std::string WaveRecordDeviceClass() const;
    // Sets the device class of recording.
    void WaveRecordDeviceClass(const std::string& value);
    // The current dialing location (silent).
    int32_t CurrentLocationID() const;
    // Sets the current dialing location: the PermanentLocationID of one of LocationInfos (before
    // Initialize it is kept and applied then). Another value is refused with a text that lists them.
    void CurrentLocationID(int32_t value);
    // Whether speech engines play through the speech interface's own audio object.
    bool SAPI_UseNativeAudioObj() const;
    // Lets speech engines play through the speech interface's own audio object.
    void SAPI_UseNativeAudioObj(bool value);
    // Whether recognition goes through SAPI 5 (else SAPI 4).
    bool SR_UseSAPI5() const;
    // Chooses the recognition interface.
    void SR_UseSAPI5(bool value);
    // Whether text-to-speech goes through SAPI 5 (else SAPI 4).
    bool TTS_UseSAPI5() const;
    // Chooses the text-to-speech interface.
    void TTS_UseSAPI5(bool value);
    // The recognition engine ("" the default engine).
    std::string SR_Engine() const;
    // Chooses the recognition engine.
    void SR_Engine(const std::string& value);
    // The text-to-speech voice ("" the default voice; a TTSEngineModeInfo's Name).
    std::string TTS_Engine() const;
    // Chooses the text-to-speech voice.
    void TTS_Engine(const std::string& value);
    // The speaking rate (-1 the voice's own).
    int32_t TTS_Speed() const;
    // Sets the speaking rate.
    void TTS_Speed(int32_t value);
    // The speaking volume (0 to 100).
    int32_t TTS_Volume() const;
    // Sets the speaking volume.
    void TTS_Volume(int32_t value);

    // The events, numbered as the engine numbers them.
    // Event 0.
    Event<OnRingArgs> OnRing;
    // Event 1.
    Event<OnDTMFArgs> OnDTMF;
    // Event 2.
    Event<OnReferCallArgs> OnDTMFTimeOut;
    // Event 3.
    Event<OnConnectedArgs> OnConnected;
    // Event 4.
    Event<OnReferCallArgs> OnIdle;
    // Event 5.
    Event<OnDebugArgs> OnDebug;
    // Event 6.
    Event<OnErrorArgs> OnError;
    // Event 7.
    Event<OnDisConnectedArgs> OnDisConnected;
    // Event 8.
    Event<OnCallStateChangeArgs> OnCallStateChange;
    // Event 9.
    Event<OnCallerIDArgs> OnCallerID;
    // Event 10.
    Event<OnReferCallArgs> OnHold;
    // Event 11.
    Event<OnInfoArgs> OnInfo;
    // Event 12.
    Event<OnGenerateCompleteArgs> OnGenerateComplete;
    // Event 13.
    Event<OnMonitorMediaArgs> OnMonitorMedia;
    // Event 14.
    Event<OnReferCallArgs> OnPlayBackComplete;
    // Event 15.
    Event<OnReferCallArgs> OnNewCall;
    // Event 16.
    Event<OnReferCallArgs> OnRecordComplete;
    // Event 17.
    Event<OnBusyArgs> OnBusy;
    // Event 18.
    Event<OnDialToneArgs> OnDialTone;
    // Event 19.
    Event<OnOfferingArgs> OnOffering;
    // Event 20.
    Event<OnReferCallArgs> OnRecordTimeOut;
    // Event 21.
    Event<OnSpeakStateArgs> OnSpeakState;
    // Event 22.
    Event<OnSpeechRecognitionArgs> OnSpeechRecognition;
    // Event 23.
    Event<OnCallInfoChangedArgs> OnCallInfoChanged;
    // Event 24.
    Event<OnSetupTransferExCompleteArgs> OnSetupTransferExComplete;
    // Event 25.
    Event<OnGatherDigitsTerminatedArgs> OnGatherDigitsTerminated;
    // Event 26.
    Event<OnReferCallArgs> OnSilence;
    // Event 27.
    Event<OnWaveInBufferArgs> OnWaveInBuffer;
    // Event 28.
    Event<OnWaveOutBufferArgs> OnWaveOutBuffer;
    // Event 29.
    Event<OnPhoneDevSpecificArgs> OnPhoneDevSpecific;
    // Event 30.
    Event<OnDevSpecificArgs> OnDevSpecific;
    // Event 31.
    Event<OnDevSpecificFeatureArgs> OnDevSpecificFeature;
    // Event 32.
    Event<OnRequestMakeCallArgs> OnRequestMakeCall;
    // Event 33.
    Event<OnDataPassThroughArgs> OnDataPassThrough;
    // Event 34.
    Event<OnDeviceStateChangedArgs> OnDeviceStateChanged;
    // Event 35.
    Event<OnSilenceStartArgs> OnSilenceStart;
    // Event 36.
    Event<OnSilenceEndArgs> OnSilenceEnd;
    // Event 37.
    Event<OnFrequencyDetectedArgs> OnFrequencyDetected;
    // Event 38.
    Event<OnReferCallArgs> OnFrequencyData;
    // Event 39.
    Event<OnPhoneStateChangedArgs> OnPhoneStateChanged;
    // Event 40.
    Event<OnTTYDetectionArgs> OnTTYDetection;
    // Event 41.
    Event<OnLineReplyArgs> OnLineReply;
    // Event 42.
    Event<OnToneDetectedArgs> OnToneDetected;
    // Event 43.
    Event<OnReferLineArgs> OnEndCall;
    // Event 44.
    Event<OnSpecialInfoArgs> OnSpecialInfo;
    // Event 45.
    Event<OnPhoneButtonArgs> OnPhoneButton;
    // Event 46.
    Event<OnReferLineArgs> OnLineDynamicCreate;
    // Event 47.
    Event<OnReferLineArgs> OnLineDynamicRemove;
    // Event 48.
    Event<OnPhoneDynamicCreateArgs> OnPhoneDynamicCreate;
    // Event 49.
    Event<OnPhoneDynamicRemoveArgs> OnPhoneDynamicRemove;
    // Event 50.
    Event<OnAddressStateChangeArgs> OnAddressStateChange;
    // Event 51.
    Event<OnDataATCMDModeArgs> OnDataATCMDMode;

    // Turns one native event into the managed event (numbers 52 or more raise nothing).
    void InternalMessage(int32_t uMsg, void* pObj, uint64_t wparam, int64_t lparam);

private:
    friend struct detail::Binding;
    void Raise(int32_t uMsg, void* pObj, uint64_t wparam, int64_t lparam);
    mutable std::mutex m_lock;
    std::shared_ptr<detail::Engine> m_engine;
    std::shared_ptr<EnumTAPILine> m_lines;
    std::shared_ptr<EnumTAPIPhone> m_phones;
    std::shared_ptr<EnumLocationInfo> m_locations;
    ViewArray<CallingCard> m_callingCards;
    ViewArray<TTSEngineModeInfo> m_engineModes;
    int m_slot = -1;
};

}  // namespace Vesmor
