// The SAPI 5 voice surface over espeak-ng (see sapi.h).
#include "platform/speech/sapi.h"
#include "platform/speech/sapi_frontend.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/audio/wave.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"

const GUID SPDFID_WaveFormatEx = {0xC31ADBAE, 0x527F, 0x4FF5, {0xA2, 0x30, 0xF6, 0x2B, 0xB6, 0x1F, 0xF7, 0x0C}};

namespace {

constexpr int kSynthRate = 22050;  // espeak-ng's output, samples per second

char16_t* CoTaskString(const std::u16string& text) {
    auto* out = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (out) {
        std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
        out[text.size()] = 0;
    }
    return out;
}

// ---- Voice tokens

struct VoiceInfo {
    std::string file;  // espeak-ng's voice identifier ("gmw/en-US")
    std::string name;  // espeak-ng's voice name ("English (America)")
    std::string language;  // first language code ("en-us")
    int gender = 0;    // 1 male, 2 female
};

// Language codes to language identifiers: the primary language, then a few common regions.
WORD LanguageIdOf(const std::string& code) {
    static const struct {
        const char* code;
        WORD id;
    } kTable[] = {{"en-us", 0x0409}, {"en-gb", 0x0809}, {"en", 0x0809},   {"en-029", 0x2409}, {"de", 0x0407},
                  {"fr", 0x040C},    {"fr-be", 0x080C}, {"es", 0x040A},   {"es-419", 0x080A}, {"it", 0x0410},
                  {"nl", 0x0413},    {"pt", 0x0816},    {"pt-br", 0x0416}, {"ru", 0x0419},    {"pl", 0x0415},
                  {"sv", 0x041D},    {"da", 0x0406},    {"fi", 0x040B},   {"nb", 0x0414},     {"cs", 0x0405},
                  {"el", 0x0408},    {"hu", 0x040E},    {"tr", 0x041F},   {"ja", 0x0411},     {"ko", 0x0412},
                  {"cmn", 0x0804},   {"yue", 0x0C04},   {"ar", 0x0401},   {"he", 0x040D},     {"bg", 0x0402},
                  {"ca", 0x0403},    {"hr", 0x041A},    {"sk", 0x041B},   {"sl", 0x0424},     {"ro", 0x0418},
                  {"uk", 0x0422},    {"is", 0x040F},    {"id", 0x0421},   {"af", 0x0436},     {"sq", 0x041C},
                  {"eu", 0x042D},    {"et", 0x0425},    {"lv", 0x0426},   {"lt", 0x0427},     {"fa", 0x0429}};
    // The whole tag, then its language and region ("en-gb-scotland" is "en-gb"), then its language.
    std::string tag = code;
    for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t first = tag.find('-');
    const size_t second = first == std::string::npos ? std::string::npos : tag.find('-', first + 1);
    for (const std::string& candidate : {tag, tag.substr(0, second), tag.substr(0, first)})
        for (const auto& row : kTable)
            if (candidate == row.code) return row.id;
    return 0;
}

class EspeakToken final : public ISpObjectToken {
public:
    explicit EspeakToken(const VoiceInfo& info) : m_info(info) {}
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetId(char16_t** id) override {
        if (!id) return E_POINTER;
        *id = CoTaskString(Id());
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    // The token's values live in the registry store (sapi_tokens.cpp).
    HRESULT GetStringValue(const char16_t* valueName, char16_t** value) override {
        return sapi::TokenStringValue(Id(), valueName, value);
    }
    HRESULT GetAttribute(const char* name, std::string* value) override { return sapi::TokenAttribute(Id(), name, value); }
    // What the store holds for the voice when its file does not say otherwise.
    sapi::TokenValues Values() const {
        char language[16];
        std::snprintf(language, sizeof(language), "%X", LanguageIdOf(m_info.language));
        return {DisplayName(),
                "{A910187F-0C7A-45AC-92CC-59EDAFB77B53}",
                {{"Name", DisplayName()},
                 {"Gender", m_info.gender == 2 ? "Female" : "Male"},
                 {"Age", "Adult"},
                 {"Language", language},
                 {"Vendor", "eSpeak NG"}}};
    }
    std::u16string Id() const {
        std::string file = m_info.file;
        std::replace(file.begin(), file.end(), '/', '-');
        return std::u16string(SPCAT_VOICES) + u"\\Tokens\\eSpeak-" + Utf8ToUtf16(file);
    }
    std::string DisplayName() const { return "eSpeak " + m_info.name; }
    const VoiceInfo& Info() const { return m_info; }

private:
    ~EspeakToken() override = default;
    std::atomic<ULONG> m_refs{1};
    VoiceInfo m_info;
};

// ---- The synthesis owner thread

class SpVoiceImpl;

struct SynthJob {
    SpVoiceImpl* voice;
    std::string markup;   // espeak-ng markup (UTF-8)
    std::vector<sapi::SynthMark> marks;  // its bookmarks in order
    std::string voiceFile;
    int wordsPerMinute;
    int volume;
    uint64_t generation;  // the voice's purge generation when queued
    ULONG streamNumber;
};

class SynthOwner {
public:
    static SynthOwner& Get() {
        static SynthOwner* owner = new SynthOwner();  // lives for the process
        return *owner;
    }
    bool Ready() {
        Start();
        return m_ready;
    }
    std::vector<VoiceInfo> Voices() {
        Start();
        return m_voices;
    }
    void Queue(SynthJob job) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_all();
    }
    // Drops the voice's waiting jobs; waits until the owner thread is not working for it.
    void Forget(SpVoiceImpl* voice) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(), [voice](const SynthJob& j) { return j.voice == voice; }),
                     m_jobs.end());
        m_idle.wait(guard, [&] { return m_current != voice; });
    }
    // Drops the voice's jobs that were queued before the generation. When no job of the voice is under
    // way whose end is still to come, the first dropped job's stream number is given (its start and end
    // are still due); else 0.
    ULONG Purge(SpVoiceImpl* voice, uint64_t generation) {
        std::lock_guard<std::mutex> guard(m_lock);
        ULONG first = 0;
        for (const SynthJob& j : m_jobs)
            if (j.voice == voice && j.generation < generation) {
                first = j.streamNumber;
                break;
            }
        m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(),
                                    [&](const SynthJob& j) { return j.voice == voice && j.generation < generation; }),
                     m_jobs.end());
        return m_current == voice && !m_currentDone ? 0 : first;
    }
    // The running job's end is reported (called by its voice before it queues the end event): a purge
    // from now on cannot count on that job to end the texts it drops.
    void JobDone() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_currentDone = true;
    }

private:
    void Start() {
        std::call_once(m_once, [this] {
            int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, 0);
            m_ready = rate > 0;
            if (!m_ready) return;
            espeak_SetSynthCallback(&SynthOwner::OnSynth);
            const espeak_VOICE** list = espeak_ListVoices(nullptr);
            for (int i = 0; list && list[i]; ++i) {
                const espeak_VOICE* v = list[i];
                if (!v->identifier || std::strncmp(v->identifier, "mb/", 3) == 0) continue;  // mbrola voices need extra data
                VoiceInfo info;
                info.file = v->identifier;
                info.name = v->name ? v->name : v->identifier;
                if (v->languages && v->languages[0]) info.language = v->languages + 1;
                info.gender = v->gender;
                m_voices.push_back(info);
            }
            // American English first: the default voice of a host that names none.
            std::stable_partition(m_voices.begin(), m_voices.end(), [](const VoiceInfo& v) { return v.language == "en-us"; });
            m_thread = std::thread([this] { Run(); });
            m_thread.detach();
        });
    }
    void Run();
    static int OnSynth(short* samples, int count, espeak_EVENT* events);

    std::once_flag m_once;
    bool m_ready = false;
    std::vector<VoiceInfo> m_voices;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<SynthJob> m_jobs;
    SpVoiceImpl* m_current = nullptr;  // the voice being synthesised for (under m_lock)
    bool m_currentDone = false;        // its job's end already reported (under m_lock)
    SynthJob m_job{};                  // the running job (owner thread only)
    unsigned int m_synthId = 0;        // espeak-ng's identifier of the running text
    bool m_synthing = false;
    bool m_aborted = false;
    uintptr_t m_serial = 0;            // the running text's number, given to espeak-ng as user data
    long long m_textSamples = 0;       // samples of the running text synthesised before this block
    size_t m_nextMark = 0;             // the running text's first bookmark not yet reported
};

// ---- The wave/out audio object

class MMAudioOut final : public ISpMMSysAudio {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT SetFormat(const GUID& formatId, const WAVEFORMATEX* format) override {
        if (formatId != SPDFID_WaveFormatEx || !format) return E_INVALIDARG;
        if (format->wFormatTag != WAVE_FORMAT_PCM || (format->wBitsPerSample != 8 && format->wBitsPerSample != 16) ||
            format->nChannels < 1 || format->nChannels > 2 || format->nSamplesPerSec < 1000)
            return SPERR_UNSUPPORTED_FORMAT;
        std::lock_guard<std::mutex> guard(m_lock);
        m_format = *format;
        m_format.cbSize = 0;
        return S_OK;
    }
    HRESULT SetDeviceId(UINT deviceId) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_device) return SPERR_DEVICE_BUSY;
        m_deviceId = deviceId;
        return S_OK;
    }
    HRESULT SetState(SPAUDIOSTATE state, uint64_t) override {
        if (state == SPAS_CLOSED) Close(false);
        return S_OK;
    }
    HRESULT Write(const void* data, ULONG bytes, ULONG* written) override {
        if (written) *written = 0;
        if (!Open()) return SPERR_AUDIO_STOPPED;
        // At most a quarter second of audio waits at the device: the writer is paced by playback.
        ULONG chunkLimit = std::max<ULONG>(m_format.nAvgBytesPerSec / 8, m_format.nBlockAlign);
        const BYTE* p = static_cast<const BYTE*>(data);
        ULONG left = bytes;
        while (left > 0) {
            ULONG chunk = std::min(left, chunkLimit);
            chunk -= chunk % std::max<WORD>(m_format.nBlockAlign, 1);
            if (chunk == 0) break;
            WaitBelow(2);
            if (m_aborted.load()) return SPERR_AUDIO_STOPPED;
            auto* header = new WAVEHDR{};
            header->lpData = new char[chunk];
            std::memcpy(header->lpData, p, chunk);
            header->dwBufferLength = chunk;
            HWAVEOUT device = m_device;
            if (waveOutPrepareHeader(device, header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR ||
                waveOutWrite(device, header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
                delete[] header->lpData;
                delete header;
                return SPERR_AUDIO_STOPPED;
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_headers.push_back(header);
                ++m_written;
            }
            p += chunk;
            left -= chunk;
            if (written) *written += chunk;
        }
        return S_OK;
    }
    HRESULT Seek(int64_t, DWORD, uint64_t* position) override {
        if (position) *position = 0;
        return S_OK;
    }
    HRESULT GetFormat(GUID* formatId, WAVEFORMATEX** format) override {
        if (formatId) *formatId = SPDFID_WaveFormatEx;
        if (format) {
            *format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
            if (!*format) return E_OUTOFMEMORY;
            std::lock_guard<std::mutex> guard(m_lock);
            **format = m_format;
        }
        return S_OK;
    }
    // Waits until everything written has played (or the device was reset).
    void Drain() { WaitBelow(1); }
    // Returns every buffer at once (the audio is cut); what waited for the cut audio is dropped.
    void Reset() {
        HWAVEOUT device;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            device = m_device;
            m_marks.clear();
        }
        if (device) waveOutReset(device);
        Reap();
    }
    // Runs what once everything written so far has played, as the next audio starts to be heard (run
    // by whoever next finds the device's buffers back: the writer, a drain). Runs at once when nothing
    // is waiting at the device.
    void DropMarks() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_marks.clear();
    }
    void AtNextAudio(std::function<void()> what) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_device && m_reaped < m_written) {
                m_marks.emplace_back(m_written, std::move(what));
                return;
            }
        }
        what();
    }
    const WAVEFORMATEX& Format() const { return m_format; }

private:
    ~MMAudioOut() override {
        Close(true);
        if (m_event) CloseHandle(m_event);
    }
    bool Open() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_device) return true;
        if (!m_event) m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HWAVEOUT device = nullptr;
        MMRESULT r = waveOutOpen(&device, m_deviceId, &m_format, reinterpret_cast<DWORD_PTR>(m_event), 0, CALLBACK_EVENT);
        if (r != MMSYSERR_NOERROR) return false;
        m_device = device;
        m_aborted = false;
        return true;
    }
    void Close(bool) {
        HWAVEOUT device;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            device = m_device;
        }
        if (!device) return;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_marks.clear();
        }
        waveOutReset(device);
        Reap();
        waveOutClose(device);
        std::lock_guard<std::mutex> guard(m_lock);
        m_device = nullptr;
    }
    // Frees the buffers the device gave back; the number still at the device. The device's pacing thread
    // publishes WHDR_DONE with release semantics once it has finished with a buffer.
    size_t Reap() {
        std::vector<std::function<void()>> due;
        size_t left;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto done = [](WAVEHDR* h) {
                return (std::atomic_ref<DWORD>(h->dwFlags).load(std::memory_order_acquire) & WHDR_DONE) != 0;
            };
            while (!m_headers.empty() && done(m_headers.front())) {
                WAVEHDR* header = m_headers.front();
                m_headers.pop_front();
                ++m_reaped;
                waveOutUnprepareHeader(m_device, header, sizeof(WAVEHDR));
                delete[] header->lpData;
                delete header;
            }
            while (!m_marks.empty() && m_marks.front().first <= m_reaped) {
                due.push_back(std::move(m_marks.front().second));
                m_marks.pop_front();
            }
            left = m_headers.size();
        }
        for (auto& what : due) what();  // outside the lock: they queue the voice's events
        return left;
    }
    void WaitBelow(size_t count) {
        while (Reap() >= count) WaitForSingleObject(m_event, 50);
    }

    std::atomic<ULONG> m_refs{1};
    std::mutex m_lock;
    WAVEFORMATEX m_format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    UINT m_deviceId = WAVE_MAPPER;
    HWAVEOUT m_device = nullptr;
    HANDLE m_event = nullptr;
    std::deque<WAVEHDR*> m_headers;
    uint64_t m_written = 0, m_reaped = 0;  // buffers given to the device, and given back
    std::deque<std::pair<uint64_t, std::function<void()>>> m_marks;  // run once that many came back
    std::atomic<bool> m_aborted{false};
};

// ---- The voice

constexpr UINT kNotifyMessage = WM_USER + 0x51;
constexpr const char* kNotifyClass = "VesmorSpeechNotify";

LRESULT CALLBACK NotifyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

class SpVoiceImpl final : public ISpVoice {
public:
    SpVoiceImpl() {
        auto voices = SynthOwner::Get().Voices();
        if (!voices.empty()) m_token = new EspeakToken(voices[0]);
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT SetOutput(ISpStreamFormat* stream, BOOL) override {
        MMAudioOut* old;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            old = m_audio;
            m_audio = nullptr;
            if (stream != m_stream) m_outputBytes = 0;
            m_stream = stream;
        }
        LetGoOf(old);
        return S_OK;
    }
    HRESULT SetOutputAudio(ISpMMSysAudio* audio, BOOL) override {
        if (audio) audio->AddRef();
        MMAudioOut* old;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            old = m_audio;
            if (audio != static_cast<ISpMMSysAudio*>(m_audio)) m_outputBytes = 0;
            m_audio = static_cast<MMAudioOut*>(audio);
            m_stream = nullptr;
        }
        LetGoOf(old);
        return S_OK;
    }
    HRESULT SetInterest(uint64_t eventInterest, uint64_t queuedInterest) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_interest = eventInterest | queuedInterest;
        return S_OK;
    }
    HRESULT SetNotifyCallbackFunction(SPNOTIFYCALLBACK callback, WPARAM wParam, LPARAM lParam) override {
        static std::once_flag registered;
        std::call_once(registered, [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = NotifyWindowProc;
            wc.lpszClassName = kNotifyClass;
            RegisterClassA(&wc);
        });
        HWND window = CreateWindowExA(0, kNotifyClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (!window) return E_FAIL;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_window) DestroyWindow(m_window);
        m_window = window;
        m_callback = callback;
        m_wParam = wParam;
        m_lParam = lParam;
        return S_OK;
    }
    HRESULT SetNotifyWin32Event() override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_event) m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        return m_event ? S_OK : E_FAIL;
    }
    HANDLE GetNotifyEventHandle() override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_event;
    }
    HRESULT GetEvents(ULONG count, SPEVENT* events, ULONG* fetched) override {
        if (!events) return E_POINTER;
        std::lock_guard<std::mutex> guard(m_lock);
        ULONG n = 0;
        while (n < count && !m_events.empty()) {
            events[n++] = m_events.front();
            m_events.pop_front();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Speak(const char16_t* text, DWORD flags, ULONG* streamNumber) override {
        if (flags & SPF_PURGEBEFORESPEAK) PurgeNow();
        if (!text || !*text) return (flags & SPF_PURGEBEFORESPEAK) ? S_OK : E_INVALIDARG;
        if (!SynthOwner::Get().Ready() || !m_token) return E_FAIL;
        std::string utf8 = Utf16ToUtf8(text);
        SynthJob job{};
        job.voice = this;
        if (flags & SPF_IS_XML) sapi::XmlToSynthMarkup(utf8, &job.markup, &job.marks);
        else job.markup = sapi::EscapeForMarkup(utf8);
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_stream && !m_audio) return SPERR_UNINITIALIZED;
        job.voiceFile = m_token->Info().file;
        job.wordsPerMinute = sapi::RateToWordsPerMinute(m_rate);
        job.volume = m_volume;
        job.generation = m_generation;
        job.streamNumber = ++m_streamNumber;
        if (streamNumber) *streamNumber = job.streamNumber;
        SynthOwner::Get().Queue(std::move(job));
        return S_OK;
    }
    // The voice holds at the next word's start (Word), so that the word being heard is heard to its end;
    // a text whose last word is already under way plays out to its end.
    HRESULT Pause() override {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_pauseCount;
        return S_OK;
    }
    HRESULT Resume() override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_pauseCount == 0) return S_OK;
            if (--m_pauseCount > 0) return S_OK;
        }
        m_resumed.notify_all();
        return S_OK;
    }
    HRESULT GetVoice(ISpObjectToken** token) override {
        if (!token) return E_POINTER;
        std::lock_guard<std::mutex> guard(m_lock);
        *token = m_token;
        if (m_token) m_token->AddRef();
        return m_token ? S_OK : SPERR_NOT_FOUND;
    }
    HRESULT SetVoice(ISpObjectToken* token) override {
        auto* espeak = dynamic_cast<EspeakToken*>(token);
        if (!espeak) return E_INVALIDARG;
        espeak->AddRef();
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_token) m_token->Release();
        m_token = espeak;
        return S_OK;
    }
    HRESULT GetVolume(USHORT* volume) override {
        if (!volume) return E_POINTER;
        *volume = static_cast<USHORT>(m_volume.load());
        return S_OK;
    }
    HRESULT SetVolume(USHORT volume) override {
        if (volume > 100) return E_INVALIDARG;
        m_volume = volume;
        return S_OK;
    }
    HRESULT GetRate(LONG* rate) override {
        if (!rate) return E_POINTER;
        *rate = m_rate.load();
        return S_OK;
    }
    HRESULT SetRate(LONG rate) override {
        if (rate < -10 || rate > 10) return E_INVALIDARG;
        m_rate = rate;
        return S_OK;
    }

    // ---- The owner thread's side
    // Before a job's synthesis: false when it was purged meanwhile.
    bool BeginJob(const SynthJob& job) {
        bool purged;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            purged = job.generation < m_generation;
            if (!purged) {
                m_running = job.streamNumber;
                m_resampler.reset();
                m_wordCount = 0;
            }
        }
        if (purged) {
            // Purged between leaving the queue and its start: it still starts and ends for its speaker,
            // and a stream output sees a text without audio.
            QueueEvent(SPEI_START_INPUT_STREAM, job.streamNumber, 0, SPET_LPARAM_IS_UNDEFINED, 0);
            ISpStreamFormat* out = Output();
            if (out) {
                out->Seek(0, STREAM_SEEK_CUR, nullptr);
                out->Seek(0, STREAM_SEEK_CUR, nullptr);
            }
            ReleaseOutput(out);
            SynthOwner::Get().JobDone();
            QueueEvent(SPEI_END_INPUT_STREAM, job.streamNumber, 0, SPET_LPARAM_IS_UNDEFINED, 0);
            return false;
        }
        QueueEvent(SPEI_START_INPUT_STREAM, job.streamNumber, 0, SPET_LPARAM_IS_UNDEFINED, 0);
        ISpStreamFormat* out = Output();
        if (out) out->Seek(0, STREAM_SEEK_CUR, nullptr);
        ReleaseOutput(out);
        return true;
    }
    // Audio of the running job; false to stop synthesis (purged).
    bool Audio(const SynthJob& job, const short* samples, int count) {
        if (Purged(job)) return false;
        ISpStreamFormat* out = Output();
        if (!out) return false;
        WAVEFORMATEX format{};
        WAVEFORMATEX* f = nullptr;
        if (SUCCEEDED(out->GetFormat(nullptr, &f)) && f) {
            format = *f;
            CoTaskMemFree(f);
        }
        std::vector<BYTE> bytes;
        sapi::ConvertSamples(samples, static_cast<size_t>(count), kSynthRate, format, &m_resampler, &bytes);
        if (!bytes.empty()) {
            out->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
            std::lock_guard<std::mutex> guard(m_lock);
            if (out == Current()) m_outputBytes += bytes.size();
        }
        ReleaseOutput(out);
        return !Purged(job);
    }
    // A word's start; false to stop synthesis (purged). A paused voice holds here: what was written before
    // the word plays out, the boundary is reported (the one the listener is held at), and nothing of the
    // word is written until the voice resumes.
    bool Word(const SynthJob& job, int position, int length) {
        if (Purged(job)) return false;
        bool paused;
        MMAudioOut* audio;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            paused = m_pauseCount > 0;
            audio = m_audio;
            if (audio) audio->AddRef();
        }
        if (audio && paused) {
            audio->Drain();
        } else if (audio) {
            // On a wave/out device the boundary is reported as the listener reaches the word, not as it is
            // synthesised (a quarter second ahead): a stop at the next word then ends where the listener is.
            const ULONG stream = job.streamNumber;
            const uint64_t offset = OutputOffset();
            WhenHeard(audio, [this, stream, length, position, offset] {
                QueueEvent(SPEI_WORD_BOUNDARY, stream, static_cast<WPARAM>(length), SPET_LPARAM_IS_UNDEFINED,
                           static_cast<LPARAM>(position), offset);
            });
            audio->Release();
            return !Purged(job);
        }
        if (audio) audio->Release();
        QueueEvent(SPEI_WORD_BOUNDARY, job.streamNumber, static_cast<WPARAM>(length), SPET_LPARAM_IS_UNDEFINED,
                   static_cast<LPARAM>(position), OutputOffset());
        if (paused) WaitWhilePaused(job);
        return !Purged(job);
    }
    // A bookmark, placed after the audio before it: its offset is the bytes written before it, and on a
    // wave/out device it is reported once the listener has heard them, in its place among the words.
    // False once the text is purged (the bookmark is then not reported).
    bool Mark(const SynthJob& job, const std::string& name) {
        if (Purged(job)) return false;
        const ULONG stream = job.streamNumber;
        const uint64_t offset = OutputOffset();
        auto report = [this, stream, offset, text = Utf8ToUtf16(name)] {
            QueueEvent(SPEI_TTS_BOOKMARK, stream, 0, SPET_LPARAM_IS_STRING, reinterpret_cast<LPARAM>(CoTaskString(text)),
                       offset);
        };
        MMAudioOut* audio;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            audio = m_audio;
            if (audio) audio->AddRef();
        }
        if (!audio) {
            report();
            return true;
        }
        WhenHeard(audio, std::move(report));
        audio->Release();
        return true;
    }
    void EndJob(const SynthJob& job) {
        ISpStreamFormat* out = Output();
        if (out) {
            out->Seek(0, STREAM_SEEK_CUR, nullptr);
            if (m_audio && out == m_audio) {
                if (Purged(job)) {
                    m_audio->Reset();
                } else {
                    m_audio->Drain();
                }
            }
        }
        ReleaseOutput(out);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_running = 0;
        }
        SynthOwner::Get().JobDone();
        QueueEvent(SPEI_END_INPUT_STREAM, job.streamNumber, 0, SPET_LPARAM_IS_UNDEFINED, 0);
    }
    void Notify() {
        SPNOTIFYCALLBACK callback;
        WPARAM w;
        LPARAM l;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_notifyPosted = false;
            callback = m_callback;
            w = m_wParam;
            l = m_lParam;
        }
        if (callback) callback(w, l);
    }

private:
    // Runs what once the listener has heard everything the voice wrote to its wave/out device so far. The
    // marks run on the voice's writer's thread, or are dropped before the voice lets go of the device
    // (purge, close, a new output, its end); an output that the voice let go of while the mark was being
    // placed takes it back.
    void WhenHeard(MMAudioOut* audio, std::function<void()> what) {
        audio->AtNextAudio(std::move(what));
        bool current;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            current = m_audio == audio;
        }
        if (!current) audio->DropMarks();
    }
    // An audio object the voice no longer writes to: none of its word marks may reach the voice.
    static void LetGoOf(MMAudioOut* audio) {
        if (!audio) return;
        audio->DropMarks();
        audio->Release();
    }
    ~SpVoiceImpl() override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_generation;
            m_pauseCount = 0;
        }
        m_resumed.notify_all();
        if (m_audio) m_audio->Reset();
        SynthOwner::Get().Forget(this);
        if (m_audio) m_audio->DropMarks();
        if (m_window) DestroyWindow(m_window);
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& e : m_events) SpClearEvent(&e);
        if (m_audio) m_audio->Release();
        if (m_token) m_token->Release();
        if (m_event) CloseHandle(m_event);
    }
    void PurgeNow() {
        uint64_t generation;
        MMAudioOut* audio;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            generation = ++m_generation;
            audio = m_audio;
            if (audio) audio->AddRef();
        }
        m_resumed.notify_all();
        // A text that had not begun still starts and ends, so that its speaker hears of its end.
        if (ULONG stream = SynthOwner::Get().Purge(this, generation)) {
            QueueEvent(SPEI_START_INPUT_STREAM, stream, 0, SPET_LPARAM_IS_UNDEFINED, 0);
            QueueEvent(SPEI_END_INPUT_STREAM, stream, 0, SPET_LPARAM_IS_UNDEFINED, 0);
        }
        if (audio) {
            audio->Reset();
            audio->Release();
        }
    }
    bool Purged(const SynthJob& job) {
        std::lock_guard<std::mutex> guard(m_lock);
        return job.generation < m_generation;
    }
    void WaitWhilePaused(const SynthJob& job) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_resumed.wait(guard, [&] { return m_pauseCount == 0 || job.generation < m_generation; });
    }
    ISpStreamFormat* Output() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_audio) {
            m_audio->AddRef();
            return m_audio;
        }
        return m_stream;
    }
    void ReleaseOutput(ISpStreamFormat* out) {
        if (out && out == static_cast<ISpStreamFormat*>(m_audio)) static_cast<MMAudioOut*>(out)->Release();
    }
    // The bytes written to the current output so far (since it became the output).
    uint64_t OutputOffset() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_outputBytes;
    }
    // The current output, without a reference. Lock held.
    ISpStreamFormat* Current() const { return m_audio ? static_cast<ISpStreamFormat*>(m_audio) : m_stream; }
    void QueueEvent(WORD id, ULONG stream, WPARAM w, WORD type, LPARAM l, uint64_t offset = 0) {
        HWND post = nullptr;
        HANDLE signal = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!(m_interest & (1ULL << id))) {
                SPEVENT drop{id, type, stream, offset, w, l};
                SpClearEvent(&drop);
                return;
            }
            m_events.push_back(SPEVENT{id, type, stream, offset, w, l});
            if (m_window && !m_notifyPosted) {
                m_notifyPosted = true;
                post = m_window;
            }
            signal = m_event;
        }
        if (post) PostMessageA(post, kNotifyMessage, 0, 0);
        if (signal) SetEvent(signal);
    }

    std::atomic<ULONG> m_refs{1};
    std::mutex m_lock;
    std::condition_variable m_resumed;
    EspeakToken* m_token = nullptr;
    ISpStreamFormat* m_stream = nullptr;
    MMAudioOut* m_audio = nullptr;
    uint64_t m_interest = 0;
    std::deque<SPEVENT> m_events;
    HWND m_window = nullptr;
    bool m_notifyPosted = false;
    SPNOTIFYCALLBACK m_callback = nullptr;
    WPARAM m_wParam = 0;
    LPARAM m_lParam = 0;
    HANDLE m_event = nullptr;
    std::atomic<LONG> m_rate{0};
    std::atomic<int> m_volume{100};
    uint64_t m_generation = 1;
    ULONG m_streamNumber = 0;
    uint64_t m_outputBytes = 0;  // written to the current output since it became the output
    int m_pauseCount = 0;
    ULONG m_running = 0;  // the text being synthesised or played out, or 0
    // The resampler's state for the running text (owner thread only).
    std::unique_ptr<sapi::Resampler> m_resampler;
    int m_wordCount = 0;
};

LRESULT CALLBACK NotifyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kNotifyMessage) {
        auto* voice = reinterpret_cast<SpVoiceImpl*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (voice) voice->Notify();
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

void SynthOwner::Run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_current = nullptr;
            m_idle.notify_all();
            m_wake.wait(guard, [this] { return !m_jobs.empty(); });
            m_job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_current = m_job.voice;
            m_currentDone = false;
        }
        SpVoiceImpl* voice = m_job.voice;
        if (!voice->BeginJob(m_job)) continue;
        espeak_SetVoiceByName(m_job.voiceFile.c_str());
        espeak_SetParameter(espeakRATE, m_job.wordsPerMinute, 0);
        espeak_SetParameter(espeakVOLUME, m_job.volume, 0);
        m_synthId = 0;
        m_textSamples = 0;
        m_nextMark = 0;
        m_synthing = true;
        espeak_Synth(m_job.markup.c_str(), m_job.markup.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakSSML,
                     &m_synthId, reinterpret_cast<void*>(++m_serial));
        m_synthing = false;
        // Bookmarks after the last word that espeak-ng did not report come at the end of the audio.
        while (!m_aborted && m_nextMark < m_job.marks.size() && voice->Mark(m_job, m_job.marks[m_nextMark].name))
            ++m_nextMark;
        if (m_aborted) espeak_Cancel();  // an aborted text leaves state behind for the next one
        m_aborted = false;
        voice->EndJob(m_job);
    }
}

int SynthOwner::OnSynth(short* samples, int count, espeak_EVENT* events) {
    SynthOwner& self = Get();
    SpVoiceImpl* voice = self.m_job.voice;
    // The block's audio goes out in pieces, each word's from its own start, so that a paused voice
    // holds the listener exactly at a word's start.
    int written = 0;
    auto writeUpTo = [&](int end) {
        if (end <= written) return true;
        bool ok = voice->Audio(self.m_job, samples + written, end - written);
        written = end;
        return ok;
    };
    // The text's bookmarks are reported in order, each as espeak-ng reaches it, or before the first word
    // after it where espeak-ng let it go by unreported (as it does with one that follows a full stop, or
    // one with no name). Each carries the name the host gave it (espeak-ng's is as escaped in the markup).
    const std::vector<sapi::SynthMark>& marks = self.m_job.marks;
    auto marksUpTo = [&](size_t end) {
        bool reported = true;
        while (reported && self.m_nextMark < end) reported = voice->Mark(self.m_job, marks[self.m_nextMark++].name);
        return reported;
    };
    bool ok = true;
    for (espeak_EVENT* e = events; ok && e && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        // What is left of an aborted text belongs to no one.
        if (e->user_data != reinterpret_cast<void*>(self.m_serial)) continue;
        // The audio before a word or a mark goes first, so that its offset is its place in the audio.
        const long long at = static_cast<long long>(e->audio_position) * kSynthRate / 1000 - self.m_textSamples;
        if (e->type == espeakEVENT_WORD && e->length > 0) {  // a word of no length ends the text
            if (samples && count > 0) ok = writeUpTo(static_cast<int>(std::clamp<long long>(at, written, count)));
            size_t passed = self.m_nextMark;
            while (passed < marks.size() && marks[passed].position <= e->text_position) ++passed;
            ok = ok && marksUpTo(passed) && voice->Word(self.m_job, e->text_position, e->length);
        } else if (e->type == espeakEVENT_MARK && e->id.name) {
            size_t mark = self.m_nextMark;
            while (mark < marks.size() && marks[mark].markupName != e->id.name) ++mark;
            if (mark == marks.size()) continue;  // reported already, before the word after it
            if (samples && count > 0) ok = writeUpTo(static_cast<int>(std::clamp<long long>(at, written, count)));
            ok = ok && marksUpTo(mark + 1);
        }
    }
    if (ok && samples && count > 0) ok = writeUpTo(count);
    if (count > 0) self.m_textSamples += count;
    if (!ok) {
        self.m_aborted = true;
        return 1;
    }
    return 0;
}

}  // namespace

HRESULT SpEnumRecognizerTokens(std::vector<ISpObjectToken*>* tokens);  // sapi_sr.cpp

HRESULT SpEnumTokens(const char16_t* categoryId, std::vector<ISpObjectToken*>* tokens) {
    if (!categoryId || !tokens) return E_POINTER;
    std::u16string category = categoryId;
    if (category == SPCAT_VOICES) {
        if (!SynthOwner::Get().Ready()) return E_FAIL;
        const std::vector<VoiceInfo> voices = SynthOwner::Get().Voices();
        for (const auto& v : voices) {
            auto* token = new EspeakToken(v);
            sapi::RegisterToken(token->Id(), token->Values());
            token->Release();
        }
        // The store's order; a key that names no installed voice is not listed.
        for (const std::u16string& id : sapi::CategoryTokenIds(SPCAT_VOICES)) {
            for (const auto& v : voices) {
                auto* token = new EspeakToken(v);
                if (token->Id() == id) {
                    tokens->push_back(token);
                    break;
                }
                token->Release();
            }
        }
        return S_OK;
    }
    if (category == SPCAT_RECOGNIZERS) return SpEnumRecognizerTokens(tokens);
    return SPERR_NOT_FOUND;
}

HRESULT SpCreateMMAudioOut(ISpMMSysAudio** audio) {
    if (!audio) return E_POINTER;
    *audio = new MMAudioOut();
    return S_OK;
}

HRESULT SpCreateVoice(ISpVoice** voice) {
    if (!voice) return E_POINTER;
    *voice = nullptr;
    if (!SynthOwner::Get().Ready()) return E_FAIL;
    *voice = new SpVoiceImpl();
    return S_OK;
}

void SpClearEvent(SPEVENT* event) {
    if (!event) return;
    if (event->elParamType == SPET_LPARAM_IS_STRING || event->elParamType == SPET_LPARAM_IS_POINTER)
        CoTaskMemFree(reinterpret_cast<void*>(event->lParam));
    else if (event->elParamType == SPET_LPARAM_IS_TOKEN && event->lParam)
        reinterpret_cast<ISpObjectToken*>(event->lParam)->Release();
    event->elParamType = SPET_LPARAM_IS_UNDEFINED;
    event->lParam = 0;
}

namespace sapi {

int RateToWordsPerMinute(LONG rate) {
    rate = std::clamp<LONG>(rate, -10, 10);
    double wpm = espeakRATE_NORMAL * std::pow(3.0, rate / 10.0);
    return std::clamp(static_cast<int>(std::lround(wpm)), espeakRATE_MINIMUM, espeakRATE_MAXIMUM);
}

void ConvertSamples(const int16_t* samples, size_t count, int fromRate, const WAVEFORMATEX& format,
                    std::unique_ptr<Resampler>* resampler, std::vector<BYTE>* out) {
    const int toRate = static_cast<int>(format.nSamplesPerSec ? format.nSamplesPerSec : 8000);
    const int channels = format.nChannels == 2 ? 2 : 1;
    const bool eightBit = format.wBitsPerSample == 8;
    if (!*resampler || (*resampler)->FromRate() != fromRate || (*resampler)->ToRate() != toRate)
        *resampler = std::make_unique<Resampler>(fromRate, toRate);
    std::vector<float> converted;
    (*resampler)->Push(samples, count, &converted);
    std::vector<int16_t> mono(converted.size());
    for (size_t i = 0; i < converted.size(); ++i)
        mono[i] = static_cast<int16_t>(std::lround(std::clamp(converted[i], -32768.0f, 32767.0f)));
    const size_t bytesPerSample = eightBit ? 1 : 2;
    out->resize(mono.size() * channels * bytesPerSample);
    BYTE* p = out->data();
    for (int16_t s : mono) {
        for (int c = 0; c < channels; ++c) {
            if (eightBit) {
                *p++ = static_cast<BYTE>((s >> 8) + 128);
            } else {
                *p++ = static_cast<BYTE>(s & 0xFF);
                *p++ = static_cast<BYTE>((s >> 8) & 0xFF);
            }
        }
    }
}

}  // namespace sapi
