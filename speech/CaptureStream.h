// A voice's output that keeps what the voice writes in memory (16-bit PCM at the rate it is made with) and
// counts the text boundaries (Seek), and a loop that speaks a text to its end: for the speech tests and the
// speech bench, which hear synthesised words without a call. Header only.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/speech/sapi.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_thread.h"

namespace speechcapture {

class CaptureStream : public ISpStreamFormat {
public:
    explicit CaptureStream(DWORD rate = 8000) { m_format = {WAVE_FORMAT_PCM, 1, rate, rate * 2, 2, 16, 0}; }
    HRESULT Write(const void* data, ULONG bytes, ULONG* written) override {
        std::lock_guard<std::mutex> guard(m_lock);
        const BYTE* p = static_cast<const BYTE*>(data);
        m_bytes.insert(m_bytes.end(), p, p + bytes);
        if (written) *written = bytes;
        return S_OK;
    }
    HRESULT Seek(int64_t, DWORD, uint64_t* position) override {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_seeks;
        if (position) *position = 0;
        return S_OK;
    }
    HRESULT GetFormat(GUID* id, WAVEFORMATEX** format) override {
        if (id) *id = SPDFID_WaveFormatEx;
        *format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
        **format = m_format;
        return S_OK;
    }
    double Seconds() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bytes.size() / static_cast<double>(m_format.nAvgBytesPerSec);
    }
    double PeakLevel() {
        std::lock_guard<std::mutex> guard(m_lock);
        int peak = 0;
        for (size_t i = 0; i + 1 < m_bytes.size(); i += 2)
            peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(m_bytes[i] | (m_bytes[i + 1] << 8)))));
        return peak;
    }
    std::vector<int16_t> Samples() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<int16_t> out(m_bytes.size() / 2);
        if (!out.empty()) std::memcpy(out.data(), m_bytes.data(), out.size() * 2);
        return out;
    }
    int Seeks() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seeks;
    }

private:
    std::mutex m_lock;
    WAVEFORMATEX m_format;
    std::vector<BYTE> m_bytes;
    int m_seeks = 0;
};

// Speaks the text on the voice (its output and interest set, SPEI_END_INPUT_STREAM among them) and hands
// each event to onEvent until the text's end; false when it did not end within 20 s.
template <typename OnEvent>
bool SpeakToTheEnd(ISpVoice* voice, const char16_t* text, DWORD flags, OnEvent onEvent) {
    voice->SetNotifyWin32Event();
    if (voice->Speak(text, flags, nullptr) != S_OK) return false;
    bool done = false;
    const DWORD deadline = GetTickCount() + 20000;
    while (!done && GetTickCount() < deadline) {
        WaitForSingleObject(voice->GetNotifyEventHandle(), 500);
        SPEVENT e;
        ULONG got = 0;
        while (voice->GetEvents(1, &e, &got) == S_OK && got == 1) {
            onEvent(e);
            done = done || e.eEventId == SPEI_END_INPUT_STREAM;
            SpClearEvent(&e);
        }
    }
    return done;
}

}  // namespace speechcapture
