/*
 * Keeps the log texts in one constant table and finds them by number. LoadMessageText takes its
 * text from MessageText's binary search and copies it into the caller's buffer, cut to fit. The
 * table is never written, so both functions can run on several threads at once without a lock.
 */
#include "control/StringTable.h"

#include <cstring>

namespace {

// A text may hold printf conversions such as %s, %d, %c or %ls. The functions below hand it back
// unexpanded, so whoever formats it must pass arguments in the number, order and types the entry
// names.
struct Message {
    UINT id;
    const char* text;
};

// Sorted by identifier.
const Message kMessages[] = {
    {101, "There are no TAPI devices installed!"},
    {102, "idle"},
    {103, "offering detected, offering mode=%s"},
    {104, "accepted"},
    {105, "busy detected, busy mode=%s"},
    {106, "OnConnected, Connected mode=%s"},
    {107, "OnDisconnected, disconnect mode=%s"},
    {108, "hold"},
    {109, "dialing"},
    {110, "proceeding"},
    {111, "dial tone detected, dial tone mode=%s"},
    {112, "ring-back detected"},
    {113, "Special info detected, info mode=%s"},
    {114, "The line device do NOT support \"%s\" feature"},
    {115, "File '%s' NOT exist"},
    {116, "Info: terminal busy, Playing!  File '%s' will add to playback list."},
    {117, "Terminal is busy, Recording!"},
    {118, "Call not connected, method %s can not perform."},
    {119, "Failed in Playbackfile()."},
    {120, "Info: terminal busy ( either playing or recording) or phone is not connnected."},
    {121, "Unable to make the call."},
    {122, "%s method failed, TAPI Error Code=%s"},
    {123, "not supports generating digits in this digit mode."},
    {124, "Unable to open the device in %s mode."},
    {125, "PhoneNumber %ls is not  dialable address"},
    {126, "Failed in recording."},
    {128, "Terminal busy, Playing! "},
    {129, "onHoldPendingConference"},
    {130, "onHoldPendingTransfer "},
    {132, "Call information changed, CallInfoState=%s"},
    {148, "DestCall not in connected state."},
    {149, "conference "},
    {150, "Fail to show the 'TTS Configure' Dialog."},
    {151, "Connected ID detect, Name='%s', Number='%s'."},
    {153, "already in initialized state."},
    {154, "Unable to get the ID of wave/out device."},
    {155, "Unable to get the ID of wave/in device."},
    {156, "Unable to obtain ID of wave driver of device class '%s'. Trying  to locate it in registry."},
    {157, "Unable to open the device in %s mode, error=%s."},
    {158, "wave/in error in %s, errorcode=%d ('%s')"},
    {159, "wave/out error in %s, errorcode=%d ('%s')"},
    {163, "ERR_CLOSELINEFAILED"},
    {165, "wave format (Tag=%d, %dHz, %dbits, %d Channels ) not supported."},
    {166, "Currect version only support PCM format in generate TTY signal."},
    {167, "Currect version only support PCM format in TTY signal detection."},
    {169, "Unable to close the line, error=%s."},
    {171, "Error, Microsoft SAPI %s is not installed."},
    {172, "Error, TTS Engine '%s' is not available."},
    {173, "Property VesmorCt.TTS_Engine is invaild (not GUID String)."},
    {174, "Error, Speech Recognition Engine '%s' is not available."},
    {175, "Failed in initialize the Speech Recognition."},
    {176, "Error, No engine available."},
    {177, "Currect version only support PCM format in monitor phone signal."},
    {178, "Currect version only support PCM format in monitor tones."},
    {179, "Supports PCM format only."},
    {180, "Can't obtain the ID of wave driver.  Make sure this device supports wave features.  Check whether "
          "the wave driver is installed correctly."},
    {181, "Unable to monitor the digits in (%s) mode."},
    {182, "Not in opened status."},
    {183, "Answer the call"},
    {184, "Dial call, number:%s successfully"},
    {185, "%s method failed (%s)"},
    {186, "Generate Digits keys:%s"},
    {187, "Dial the number:%s"},
    {188, "Digits Detected key: '%c' , TickCount: %d"},
    {189, "Close the Line"},
    {1620, "No response from modem"},
    {1734, "Received %s in response to: %s"},
    {1740, "Audio Format (XFormID:%d) not supported. "},
    {1741, "Starting play '%s' (format:%s %s)."},
};

}  // namespace

// Halves the range [lo, hi) until it hits id or is empty, so a new entry must go in at its sorted
// place or lookups can miss. With 69 entries the first probe is index 34, which is 153. For 127,
// which has no entry, the range closes in between 126 and 128 until lo and hi are both 26, and the
// empty text is returned.
const char* MessageText(UINT id) {
    size_t lo = 0, hi = sizeof(kMessages) / sizeof(kMessages[0]);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kMessages[mid].id == id) return kMessages[mid].text;
        // mid is known not to match, so lo steps past it, while hi takes mid itself because the
        // range excludes its upper end. Either way the range shrinks and the loop ends.
        if (kMessages[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return "";
}

int LoadMessageText(UINT id, char* buffer, size_t size) {
    // A zero size has to stop here: size - 1 below would wrap to the largest size_t and no longer
    // limit the copy.
    if (!buffer || size == 0) return 0;
    const char* text = MessageText(id);
    size_t n = std::strlen(text);
    // With size 5, "accepted" (8 characters) is cut to "acce" plus the end zero and 4 is returned:
    // the result is the copied length, not that of the full text.
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}
