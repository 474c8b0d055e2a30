// Error texts of the wave functions and the mixer list.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/audio/wave.h"
#include "platform/telephony/vtapi.h"

namespace {

// Yields null for a code that has no case here, which GetErrorText relies on to tell an unknown
// code from a known one. The texts are string literals, so nothing has to be freed.
const char* ErrorText(MMRESULT code) {
    switch (code) {
    case MMSYSERR_NOERROR: return "The operation completed without error.";
    case MMSYSERR_ERROR: return "An unspecified error occurred.";
    case MMSYSERR_BADDEVICEID: return "The device identifier does not name a device.";
    case MMSYSERR_NOTENABLED: return "The driver could not be enabled.";
    case MMSYSERR_ALLOCATED: return "The device is already in use.";
    case MMSYSERR_INVALHANDLE: return "The device handle is not valid.";
    case MMSYSERR_NODRIVER: return "No driver is installed for the device.";
    case MMSYSERR_NOMEM: return "There is not enough memory for the operation.";
    case MMSYSERR_NOTSUPPORTED: return "The device does not support this function.";
    case MMSYSERR_BADERRNUM: return "The error number is not known.";
    case MMSYSERR_INVALFLAG: return "A flag that is not valid was given.";
    case MMSYSERR_INVALPARAM: return "A parameter that is not valid was given.";
    case MMSYSERR_HANDLEBUSY: return "The handle is in use by another thread.";
    case MMSYSERR_INVALIDALIAS: return "The alias does not name a device.";
    case MMSYSERR_BADDB: return "The registry database is damaged.";
    case MMSYSERR_KEYNOTFOUND: return "The registry key was not found.";
    case MMSYSERR_READERROR: return "The registry could not be read.";
    case MMSYSERR_WRITEERROR: return "The registry could not be written.";
    case MMSYSERR_DELETEERROR: return "The registry entry could not be deleted.";
    case MMSYSERR_VALNOTFOUND: return "The registry value was not found.";
    case MMSYSERR_NODRIVERCB: return "The driver does not call back.";
    case MMSYSERR_MOREDATA: return "More data is waiting.";
    case WAVERR_BADFORMAT: return "The device does not support this wave format.";
    case WAVERR_STILLPLAYING: return "Buffers are still queued at the device.";
    case WAVERR_UNPREPARED: return "The wave header has not been prepared.";
    case WAVERR_SYNC: return "The device is synchronous and cannot be opened this way.";
    default: return nullptr;
    }
}

// Serves both the output and the input call. `size` counts the terminator, and a text that does
// not fit is cut without an error.
MMRESULT GetErrorText(MMRESULT code, LPSTR text, UINT size) {
    if (!text || size == 0) return MMSYSERR_INVALPARAM;
    const char* s = ErrorText(code);
    if (!s) {
        // An unknown code still leaves a terminated, empty string, so a caller that ignores the
        // result reads no stale text.
        text[0] = 0;
        return MMSYSERR_BADERRNUM;
    }
    // With size 10, "More data is waiting." gives n = 9: "More data" is copied and the terminator
    // goes to text[9]. Size 1 gives n = 0 and an empty string.
    size_t n = std::min<size_t>(std::strlen(s), size - 1);
    std::memcpy(text, s, n);
    text[n] = 0;
    return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT waveOutGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText) {
    return GetErrorText(mmrError, pszText, cchText);
}

MMRESULT waveInGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText) {
    return GetErrorText(mmrError, pszText, cchText);
}

UINT mixerGetNumDevs() { return static_cast<UINT>(vtapi::LineCount()); }

// `uMxId` is a position in the line list, not a line id; LineIdAt turns it into the id that the
// name shows.
MMRESULT mixerGetDevCapsA(UINT_PTR uMxId, LPMIXERCAPSA pmxcaps, UINT cbmxcaps) {
    if (!pmxcaps) return MMSYSERR_INVALPARAM;
    DWORD lineId = 0;
    if (!vtapi::LineIdAt(uMxId, &lineId)) return MMSYSERR_BADDEVICEID;
    // Zeroed because the name is copied without its terminator.
    MIXERCAPSA caps{};
    caps.vDriverVersion = 0x0100;
    const std::string name = "Vesmor Virtual Line #" + std::to_string(lineId) + " Mixer";
    // MAXPNAMELEN is 32, so 31 characters fit. The fixed parts take 27, so an id of 12345 makes 32
    // and the last letter is dropped.
    std::memcpy(caps.szPname, name.data(), std::min<size_t>(name.size(), MAXPNAMELEN - 1));
    // A smaller `cbmxcaps` gets only the leading bytes and still succeeds; with a larger one the
    // bytes past the struct stay untouched.
    std::memcpy(pmxcaps, &caps, std::min<size_t>(cbmxcaps, sizeof caps));
    return MMSYSERR_NOERROR;
}
