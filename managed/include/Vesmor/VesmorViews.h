// The views of the public class library: objects that show part of a line, call or address
// (LineCaps, CDevStatus, AddressState, CForwardList, CWaveAnalysis, CListen, CSpeak) and the value
// objects the line and address members hand out or take (ForwardEntry, AddressTranslationInfo,
// WaveFormat).
//
// Every read of a property that hands out a view makes a new view object. A view keeps the wrapper it
// shows alive and goes through it, so a view of a disposed wrapper throws ObjectDisposedException
// instead of touching freed memory. A value object holds one reference on its native object: it stays
// readable for as long as the host keeps it. Members marked silent return 0, false, "" or null when the
// native side fails; the others throw VesmorException with the native error text.
#pragma once

// The public headers are C++17 (std::optional, std::any, inline variables): say so plainly, before the
// first use of it fails in a way that hides the reason.
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "Vesmor needs C++17 or newer"
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vesmor/VesmorEnums.h"

namespace Vesmor {

class TAPILine;
class TAPICall;
class TAPIAddress;
namespace detail {
struct Views;
}

// One call-forwarding instruction: a host-made entry to add to an address's ForwardList, or a view of
// an entry of a list or of the address's current forwarding. Copies share one native entry.
class ForwardEntry {
public:
    // A new entry: empty texts, country code 0, mode FORWARDMODE_UNKNOWN. Throws
    // OutOfMemoryException "Unable to create CForwardEntry." when it cannot be made.
    ForwardEntry();
    // Where calls are forwarded to (silent: "" when never set).
    std::string DestAddress() const;
    // Sets where calls are forwarded to (at most 79 bytes).
    void DestAddress(const std::string& value);
    // The caller whose calls are forwarded, for the caller-selective modes (silent).
    std::string CallerAddress() const;
    // Sets the caller whose calls are forwarded (at most 79 bytes).
    void CallerAddress(const std::string& value);
    // The destination's country code (silent).
    int32_t DestCountryCode() const;
    // Sets the destination's country code.
    void DestCountryCode(int32_t value);
    // When calls are forwarded (silent).
    LINEFORWARDMODE Mode() const;
    // Sets when calls are forwarded.
    void Mode(LINEFORWARDMODE value);

private:
    friend struct detail::Views;
    explicit ForwardEntry(std::shared_ptr<void> native) : m_native(std::move(native)) {}
    std::shared_ptr<void> m_native;  // the native entry, with this object's reference
};

// The result of TAPILine::TranslateAddress.
class AddressTranslationInfo {
public:
    // The address as it is dialled.
    std::string DialableString() const;
    // The address as it is shown (calling-card digits hidden).
    std::string DisplayableString() const;
    // The country code of the current location (silent).
    int32_t CurrentCountryCode() const;
    // The country code of the destination (silent).
    int32_t DestinationCountryCode() const;
    // What the translation found (LINETRANSLATERESULT_ bits; silent).
    int32_t TranslationResults() const;

private:
    friend struct detail::Views;
    explicit AddressTranslationInfo(std::shared_ptr<void> native) : m_native(std::move(native)) {}
    std::shared_ptr<void> m_native;
};

// A wave format: a line's playback or record format, or the format of a wave file.
class WaveFormat {
public:
    // The format tag (1 PCM, 6 A-law, 7 mu-law, ...; silent).
    int32_t FormatTag() const;
    // Sets the format tag.
    void FormatTag(int32_t value);
    // Number of channels (silent).
    int32_t Channels() const;
    // Sets the number of channels.
    void Channels(int32_t value);
    // Samples per second (silent).
    int32_t SamplesPerSec() const;
    // Sets the samples per second.
    void SamplesPerSec(int32_t value);
    // Average bytes per second (silent).
    int32_t AvgBytesPerSec() const;
    // Sets the average bytes per second.
    void AvgBytesPerSec(int32_t value);
    // Bytes of one block (silent).
    int32_t BlockAlign() const;
    // Sets the bytes of one block.
    void BlockAlign(int32_t value);
    // Bits per sample (silent).
    int32_t BitsPerSample() const;
    // Sets the bits per sample.
    void BitsPerSample(int32_t value);
    // The name of the format's coder.
    std::string CodeName() const;
    // The description of the format ("8.000 kHz, 8 Bit, Mono").
    std::string FormatDetail() const;
    // Whether the format's bytes describe a format the converters know.
    bool IsVaild() const;
    // Makes the format one of the standard formats.
    void FormatIndex(WAVEFORMAT_INDEX value);
    // The format's bytes as uppercase hexadecimal text.
    std::string FormatID() const;
    // Sets the format from such a text (silent).
    void FormatID(const std::string& value);
    // Back to the default format (silent).
    void ResetDefault();
    // Runs the format chooser (headless); 0 when a format was picked or nothing was shown (silent).
    int32_t ShowSelectionDialog(const std::string& Caption = "Wave format selection");

private:
    friend struct detail::Views;
    explicit WaveFormat(std::shared_ptr<void> native) : m_native(std::move(native)) {}
    std::shared_ptr<void> m_native;
};

// The capabilities of a line and of its first address (all silent: 0 or "" when they cannot be read).
class LineCaps {
public:
    // What address 0 can do (LINEADDRCAPFLAGS_ bits).
    LINEADDRCAPFLAGS Address_Capability_Flag() const;
    // Those capabilities, one sentence a line.
    std::string Address_Capability_Flag_Str() const;
    // The features of address 0.
    LINEADDRFEATURE Address_Features() const;
    // Those features as text.
    std::string Address_Features_Str() const;
    // How address 0 is shared.
    LINEADDRESSSHARING Address_Type() const;
    // That sharing as text.
    std::string Address_Type_Str() const;
    // The bearer modes the line offers.
    LINEBEARERMODE Bearer_Modes() const;
    // Those bearer modes as text.
    std::string Bearer_Modes_str() const;
    // The call features of address 0.
    LINECALLFEATURE Call_Features() const;
    // Those call features as text.
    std::string Call_Features_Str() const;
    // The call states address 0 reports.
    TAPI_CALLSTATE CallStates() const;
    // Those call states as text.
    std::string CallStates_Str() const;
    // The line features.
    LINEFEATURE Line_Features() const;
    // Those line features as text.
    std::string Line_Features_Str() const;
    // The media modes the line offers.
    LINEMEDIAMODE Media_Modes() const;
    // Those media modes as text.
    std::string Media_Modes_Str() const;
    // What address 0 can tell of a caller.
    LINECALLPARTYID CallerIDFlags() const;
    // The digit modes the line generates.
    TAPI_DIGITMODE GenerateDigitModes() const;
    // The digit modes the line monitors.
    TAPI_DIGITMODE MonitorDigitModes() const;
    // The tone modes the line generates.
    TAPI_TONEMODE GenerateToneModes() const;
    // Most active calls on address 0.
    int32_t Max_active_calls() const;
    // Most calls in one conference.
    int32_t Max_conferenced_calls() const;
    // Most held calls.
    int32_t max_held_calls() const;
    // Highest data rate in bit/s.
    int32_t Max_Data_Rate() const;
    // The line's permanent identifier.
    int32_t PermanentLineID() const;
    // The negotiated telephony version ("2.2").
    std::string Negotiated_Version() const;
    // The provider's information.
    std::string Provider_Info() const;
    // The device classes the line supports.
    std::string Supports() const;
    // The switch's information.
    std::string Switch_Info() const;
    // The provider-specific part of the capabilities (null when empty).
    std::optional<std::vector<uint8_t>> DevSpecificData() const;

private:
    friend struct detail::Views;
    explicit LineCaps(std::shared_ptr<const TAPILine> line) : m_line(std::move(line)) {}
    std::shared_ptr<const TAPILine> m_line;
};

// The device status of a line, read afresh at every member (all silent: 0 or null while the line is
// closed).
class CDevStatus {
public:
    // The media modes the line can take now.
    LINEMEDIAMODE AvailableMediaModes() const;
    // The media modes the line's opens ask for.
    LINEMEDIAMODE OpenMediaModes() const;
    // The line features available now.
    LINEFEATURE LineFeatures() const;
    // The device status flags.
    LINEDEVSTATUSFLAGS DevStatusFlags() const;
    // The battery level (0 to 65535).
    int32_t BatteryLevel() const;
    // Active calls.
    int32_t NumActiveCalls() const;
    // Pending call completions.
    int32_t NumCallCompletions() const;
    // Calls on hold.
    int32_t NumOnHoldCalls() const;
    // Calls on hold pending a transfer or conference.
    int32_t NumOnHoldPendCalls() const;
    // Opens of the line device.
    int32_t NumOpens() const;
    // The ring mode.
    int32_t RingMode() const;
    // The roaming mode.
    int32_t RoamMode() const;
    // The signal level (0 to 65535).
    int32_t SignalLevel() const;
    // The applications that have the line open (null when none).
    std::optional<std::vector<uint8_t>> AppInfo() const;
    // The provider-specific part of the status (null when empty).
    std::optional<std::vector<uint8_t>> DevSpecific() const;
    // The terminal modes (null when empty).
    std::optional<std::vector<uint8_t>> TerminalModes() const;

private:
    friend struct detail::Views;
    explicit CDevStatus(std::shared_ptr<const TAPILine> line) : m_line(std::move(line)) {}
    std::shared_ptr<const TAPILine> m_line;
};

// The status of an address (silent; the counters answer -1 while the line is closed).
class AddressState {
public:
    // The features of the address now.
    LINEADDRFEATURE AddressFeatures() const;
    // Entries of the address's current forwarding.
    int32_t ForwardNumEntries() const;
    // Active calls.
    int32_t NumActiveCalls() const;
    // Stations using the address.
    int32_t NumInUse() const;
    // Calls on hold.
    int32_t NumOnHoldCalls() const;
    // Calls on hold pending a transfer or conference.
    int32_t NumOnHoldPendCalls() const;
    // Rings before a call forwarded on no answer goes.
    int32_t NumRingsNoAnswer() const;
    // The provider-specific part of the status (null when empty).
    std::optional<std::vector<uint8_t>> DevSpecific() const;
    // The terminal modes of the address (null when empty).
    std::optional<std::vector<uint8_t>> TerminalModes() const;
    // Entry index of the current forwarding; throws (with the default text) when there is none.
    std::shared_ptr<ForwardEntry> ForwardGetEntry(int32_t index) const;

private:
    friend struct detail::Views;
    explicit AddressState(std::shared_ptr<const TAPIAddress> address) : m_address(std::move(address)) {}
    std::shared_ptr<const TAPIAddress> m_address;
};

// The forwarding list of an address, which TAPIAddress::Forward sends.
class CForwardList {
public:
    // Number of entries.
    int32_t Count() const;
    // The entry at index (from 0); ArgumentException when index is negative or not below Count.
    std::shared_ptr<ForwardEntry> Item(int32_t index) const;
    // Appends an entry (the list shares it: later changes of the entry show in the list).
    void AddEntry(const ForwardEntry& entry);
    // Empties the list.
    void Clear();

private:
    friend struct detail::Views;
    explicit CForwardList(std::shared_ptr<const TAPIAddress> address) : m_address(std::move(address)) {}
    std::shared_ptr<const TAPIAddress> m_address;
};

// The settings of a call's signal analysis ("MONITOR:SIGNAL" recordings read them when they start).
class CWaveAnalysis {
public:
    // Level in dB a frequency must reach to be reported.
    float AmplitudeThreshold() const;
    // Sets the level a frequency must reach (NaN is refused).
    void AmplitudeThreshold(float value);
    // Sets the level in dB below which the signal counts as silence (NaN is refused).
    void SilenceThreshold(float value);
    // Whether OnFrequencyData reports the running spectrum.
    bool ReportFrequencyData() const;
    // Shortest silence in ms the analysis reports (silent).
    int32_t minSilenceDuration() const;
    // The window of the frequency analysis (silent).
    FFT_WINDOW_TYPE FFT_Window() const;
    // The level in dB at Frequency (Hz) of the running spectrum; -1 without one (silent).
    double GetfrequencyDB(double Frequency) const;

private:
    friend struct detail::Views;
    explicit CWaveAnalysis(std::shared_ptr<const TAPICall> call) : m_call(std::move(call)) {}
    std::shared_ptr<const TAPICall> m_call;
};

// Speech recognition on a call (all methods silent: false when the recogniser refused).
class CListen {
public:
    // Starts dictation (OnSpeechRecognition with the words heard).
    bool DictationStart();
    // Stops dictation.
    bool DictationStop();
    // Stops every recognition of the call.
    bool ListenStop();
    // Starts command recognition from the list, the grammar file or both.
    bool VoiceCmdStart(VOICECMD_SOURCE VoiceCmdSource = VOICECMD_SOURCE::VCMD_SOURCE_LISTANDCFGXML);
    // Stops command recognition.
    bool VoiceCmdStop(VOICECMD_SOURCE VoiceCmdSource = VOICECMD_SOURCE::VCMD_SOURCE_LISTANDCFGXML);
    // Whether the recogniser has that dialog.
    bool IsUISupported(SR_UI_DIALOG TypeOfDlg);
    // Runs one of the recogniser's dialogs (headless).
    bool DisplayUI(intptr_t OwnerWindow, const std::string& Title, SR_UI_DIALOG TypeOfDlg);
    // Sets the grammar file of command recognition.
    void VoiceCmdFile(const std::string& value);
    // Sets the command list ("|"-separated phrases).
    void VoiceCmdList(const std::string& value);

private:
    friend struct detail::Views;
    explicit CListen(std::shared_ptr<TAPICall> call) : m_call(std::move(call)) {}
    std::shared_ptr<TAPICall> m_call;
};

// Text-to-speech on a call (methods silent: false when nothing was done).
class CSpeak {
public:
    // Speaks the text now, or queues it behind the call's media (OnSpeakState).
    bool Speak(const std::string& Text);
    // Pauses the speaking.
    bool SpeakPause();
    // Resumes the speaking.
    bool SpeakResume();
    // Stops the speaking, at the next word when Gracefully.
    bool SpeakStop(bool Gracefully = false);
    // Whether texts are read as speech markup.
    bool TextIsXML() const;
    // Reads texts as speech markup (or as plain text).
    void TextIsXML(bool value);

private:
    friend struct detail::Views;
    explicit CSpeak(std::shared_ptr<TAPICall> call) : m_call(std::move(call)) {}
    std::shared_ptr<TAPICall> m_call;
};

}  // namespace Vesmor
