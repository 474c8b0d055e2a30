// What the far end of a call hears, and where a voice's words begin in what it writes: the two sides a
// speech test compares when it judges a pause, a stop or a bookmark by the audio rather than the clock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/audio/wave.h"
#include "platform/speech/sapi.h"
#include "speech/CaptureStream.h"

namespace speechtest {

// What a line hears, in the order it was played to it (8 kHz): the tap passes only what plays, so frame i
// is the i-th sample the far end heard, whatever gaps the player left between its plays.
class FarEnd {
public:
    explicit FarEnd(DWORD line) : m_line(line) {
        vwave::SetLineTap(m_line, [this](DWORD, const int16_t* frames, size_t count) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_frames.insert(m_frames.end(), frames, frames + count);
        });
    }
    ~FarEnd() { vwave::SetLineTap(m_line, nullptr); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;
    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames.clear();
    }
    size_t Frames() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames.size();
    }
    // One past the last frame that is not silence (0 when none is).
    size_t SoundEnd() {
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t i = m_frames.size(); i > 0; --i)
            if (std::abs(static_cast<int>(m_frames[i - 1])) > 200) return i;
        return 0;
    }

private:
    DWORD m_line;
    std::mutex m_lock;
    std::vector<int16_t> m_frames;
};

// Where a voice's events of one kind (word boundaries, bookmarks) fall in what it writes for a text at
// rate 0 (8 kHz, 16 bits, mono), and the text's whole length last; empty when the voice could not speak it.
inline std::vector<uint64_t> VoiceOffsets(const char16_t* text, SPEVENTENUM event, DWORD flags = SPF_ASYNC | SPF_IS_XML) {
    speechcapture::CaptureStream out(8000);
    ISpVoice* voice = nullptr;
    if (SpCreateVoice(&voice) != S_OK || !voice) return {};
    voice->SetOutput(&out, FALSE);
    const uint64_t mask = SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(event);
    voice->SetInterest(mask, mask);
    voice->SetRate(0);
    std::vector<uint64_t> offsets;
    const bool done = speechcapture::SpeakToTheEnd(voice, text, flags, [&](const SPEVENT& e) {
        if (e.eEventId == event) offsets.push_back(e.ullAudioStreamOffset);
    });
    voice->Release();
    if (!done) return {};
    offsets.push_back(static_cast<uint64_t>(out.Seconds() * 16000 + 0.5));
    return offsets;
}

// Where a voice's words begin, and the text's whole length last.
inline std::vector<uint64_t> WordOffsets(const char16_t* text, DWORD flags = SPF_ASYNC | SPF_IS_XML) {
    return VoiceOffsets(text, SPEI_WORD_BOUNDARY, flags);
}

// Where a voice places the bookmarks of a text in what it writes (empty when it could not speak it).
inline std::vector<uint64_t> BookmarkOffsets(const char16_t* text) {
    std::vector<uint64_t> offsets = VoiceOffsets(text, SPEI_TTS_BOOKMARK);
    if (!offsets.empty()) offsets.pop_back();
    return offsets;
}

}  // namespace speechtest
