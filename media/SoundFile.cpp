#include "media/SoundFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <new>

#include "control/StringTable.h"
#include "media/Pipe.h"
#include "media/WaveFormat.h"
#include "platform/win32/win32_debug.h"

namespace {

// Message-table texts of the PCM-only refusals.
constexpr LONG kTextTTYSendPcmOnly = 166;
constexpr LONG kTextTTYRecvPcmOnly = 167;
constexpr LONG kTextSignalPcmOnly = 177;
constexpr LONG kTextTonesPcmOnly = 178;
constexpr LONG kTextPcmOnly = 179;

// Pseudo-name prefixes whose rest is the generator's text.
constexpr size_t kTTYSendPrefix = 9;    // "TTY:SEND?"
constexpr size_t kDTMFPrefix = 14;      // "DTMF:GENERATE?"
constexpr size_t kCustomPrefix = 13;    // "CUSTOM:TONES?"

constexpr LONG kMaxFileBufferSize = 8 * 1024 * 1024;

// The rest of a name after a prefix of n characters (empty when the name is shorter).
std::string After(const std::string& name, size_t n) { return name.size() > n ? name.substr(n) : std::string(); }

// The pieces of text between separators; empty pieces are left out.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

INT DecimalValue(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<INT>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Blocks.

CBuffer::CBuffer(DWORD capacity, bool owns) : owns(owns) {
    if (capacity == 0) return;
    data = new (std::nothrow) BYTE[capacity];
    if (!data) {
        MessageBoxA(nullptr, "Out of memory!", nullptr, MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    length = capacity;
    this->capacity = capacity;
}

CBuffer::CBuffer(BYTE* data, DWORD size) : owns(false) {
    if (!data) return;
    this->data = data;
    length = size;
    capacity = size;
}

CBuffer::~CBuffer() {
    if (owns) delete[] data;
}

DWORD PushQueueBlock(MYBUFFER_QUEUE& blocks, const BYTE* data, DWORD size) {
    std::unique_ptr<MYBUFFER> block(new (std::nothrow) MYBUFFER());
    if (block && (size == 0 || data)) {
        if (size) {
            block->data.reset(new (std::nothrow) BYTE[size]);
            if (block->data) std::memcpy(block->data.get(), data, size);
        }
        if (block->data || size == 0) {
            block->size = size;
            block->remaining = size;
            blocks.insert(blocks.begin(), std::move(block));
        }
    }
    DWORD total = 0;
    for (const auto& b : blocks) total += b->remaining;
    return total;
}

// ---------------------------------------------------------------------------------------------
// Construction.

CSoundFile::CSoundFile(IMyIUnknown* owner) : m_owner(owner) {
    if (m_owner) m_owner->AddRef();
    m_decDTMF.SetSample(&m_sample);
}

void CStreamDTMF::OnDTMFKey(char key, INT totalSamples) { m_stream->OnDTMFKey(key, totalSamples); }

CSoundFile::~CSoundFile() {
    CSoundFile::Close();
    if (m_owner) m_owner->Release();
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_queue.clear();
}

void CSoundFile::SetWaveFormat(WAVEFORMATEX* format, DWORD capacity) {
    m_format = format;
    m_formatCapacity = format ? (capacity ? capacity : AcmMaxFormatSize()) : 0;
}

FLOAT CSoundFile::GeneratorAmplitude() const {
    return static_cast<FLOAT>(std::pow(10.0, static_cast<double>(m_generateLevel) / 20.0));
}

// ---------------------------------------------------------------------------------------------
// Open.

LONG CSoundFile::Open(LONG mode, const char* name) {
    m_mode = static_cast<DWORD>(mode);
    m_name = name ? name : "";
    if (!m_format || m_formatCapacity < sizeof(WAVEFORMATEX)) {
        m_state = SOUND_STATE_CLOSED;
        return 1;
    }
    InitSamplePump();

    const FLOAT rate = static_cast<FLOAT>(m_format->nSamplesPerSec);
    switch (m_mode) {
    case SOUND_MODE_FILE:
        return OpenFile();
    case SOUND_MODE_TTY_SEND:
        if (!FormatIsPcm()) {
            ReportError(nullptr, kTextTTYSendPcmOnly);
            m_state = SOUND_STATE_CLOSED;
            return 1;
        }
        InitTTYEncoder(Is16Bit(), rate, GeneratorAmplitude(), After(m_name, kTTYSendPrefix).c_str());
        return 0;
    case SOUND_MODE_WAVEOUT_BUFFER:
    case SOUND_MODE_REDIRECT:
        m_state = SOUND_STATE_SOURCE;
        return 0;
    case SOUND_MODE_MEMORY: {
        const DWORD avg = m_format->nAvgBytesPerSec;
        const DWORD size = m_format->wFormatTag == WAVE_FORMAT_GSM610 ? avg : avg / 2;
        if (size > 0) m_bufferSize = static_cast<LONG>(std::min<DWORD>(size, kMaxFileBufferSize));
        m_state = SOUND_STATE_SOURCE;
        return 0;
    }
    case SOUND_MODE_DTMF_GENERATE:
        if (!FormatIsPcm()) {
            ReportError(nullptr, kTextPcmOnly);
            m_state = SOUND_STATE_CLOSED;
            return 1;
        }
        m_dtmf.Init(Is16Bit(), rate, GeneratorAmplitude());
        m_dtmf.SetDigits(After(m_name, kDTMFPrefix).c_str());
        return 0;
    case SOUND_MODE_CUSTOM_TONES: {
        if (!FormatIsPcm()) {
            ReportError(nullptr, kTextPcmOnly);
            m_state = SOUND_STATE_CLOSED;
            return 1;
        }
        const FLOAT amplitude = GeneratorAmplitude();
        for (const std::string& tone : Split(After(m_name, kCustomPrefix), ','))
            ParseCustomTones(tone.c_str(), amplitude);
        return 0;
    }
    default:
        return OpenRecord();
    }
}

LONG CSoundFile::OpenRecord() {
    struct DetectorBit {
        DWORD bit;
        LONG failureText;
    };
    static const DetectorBit kDetectors[] = {
        {SOUND_MODE_TTY_RECV, kTextTTYRecvPcmOnly},     {SOUND_MODE_MONITOR_TONES, kTextTonesPcmOnly},
        {SOUND_MODE_MONITOR_DTMF, kTextTonesPcmOnly},   {SOUND_MODE_MONITOR_MF, kTextTonesPcmOnly},
        {SOUND_MODE_MONITOR_SIGNAL, kTextSignalPcmOnly},
    };
    for (const DetectorBit& d : kDetectors) {
        if (!(m_mode & d.bit)) continue;
        if (!FormatIsPcm()) {
            ReportError(nullptr, d.failureText);
            m_state = SOUND_STATE_CLOSED;
            return 1;
        }
        m_state = SOUND_STATE_SINK;
        AddDetector(d.bit);
    }
    if (m_mode & SOUND_MODE_WAVEIN_BUFFER) m_state = SOUND_STATE_SINK;
    if (m_mode & SOUND_MODE_RECORD_FILE) return OpenFile();
    return 0;
}

LONG CSoundFile::OpenFile() {
    std::memset(&m_ckRiff, 0, sizeof(m_ckRiff));
    std::memset(&m_ckChunk, 0, sizeof(m_ckChunk));
    m_raw = 0;
    if (m_format->wFormatTag == WAVE_FORMAT_UNKNOWN) {
        m_state = SOUND_STATE_SOURCE;
        OpenRead();
    } else {
        m_state = SOUND_STATE_SINK;
        Create(m_format);
    }
    if (m_state == SOUND_STATE_CLOSED) {
        Close();
        return 1;
    }
    SetFileBufferSize();
    return 0;
}

void CSoundFile::SetFileBufferSize() {
    const ULONGLONG avg = m_format->nAvgBytesPerSec;
    ULONGLONG size;
    switch (m_format->wFormatTag) {
    case WAVE_FORMAT_PCM: size = avg / 4; break;
    case WAVE_FORMAT_MPEGLAYER3: size = avg * 6; break;
    default: size = avg * 2; break;
    }
    size = std::min<ULONGLONG>(size, kMaxFileBufferSize);
    const ULONGLONG align = m_format->nBlockAlign ? m_format->nBlockAlign : 1;
    size -= size % align;
    // A record whose rate rounds to nothing keeps the size the stream had.
    if (size > 0) m_bufferSize = static_cast<LONG>(size);
}

void CSoundFile::ParseCustomTones(const char* toneText, FLOAT amplitude) {
    if (!m_format) return;
    std::unique_ptr<CCustomTone> tone(new (std::nothrow) CCustomTone());
    if (!tone) return;
    tone->Init(Is16Bit(), static_cast<FLOAT>(m_format->nSamplesPerSec), amplitude);
    const std::string text = toneText ? toneText : "";
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        tone->SetTiming(0, 500);
    } else {
        std::vector<ToneNode> nodes;
        for (const std::string& piece : Split(text.substr(0, at), '|')) {
            const INT frequency = DecimalValue(piece);
            if (frequency != 0) nodes.push_back(ToneNode{static_cast<FLOAT>(frequency), nullptr, 0.0f});
        }
        const INT duration = DecimalValue(text.substr(at + 1));
        if (!nodes.empty()) {
            for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
            tone->AddTones(&nodes[0]);
            tone->SetTiming(duration, 0);
        } else {
            tone->SetTiming(0, duration);
        }
    }
    m_customTones.insert(m_customTones.begin(), std::move(tone));
}

// ---------------------------------------------------------------------------------------------
// Sources.

bool CSoundFile::Read(CBuffer* block, DWORD max) {
    if (m_state != SOUND_STATE_SOURCE || !block) return false;
    if (m_dataCallback) {
        m_dataCallback(this, m_callbackUser, block);
        return true;
    }
    DWORD limit = max ? std::min(max, block->capacity) : block->capacity;
    // Whole sample frames (whole blocks of a block format), so that the next read starts on one.
    const DWORD frame = FrameBytes();
    if (frame > 1 && limit >= frame) limit -= limit % frame;
    switch (m_mode) {
    case SOUND_MODE_TTY_SEND:
    case SOUND_MODE_DTMF_GENERATE:
        return ReadGenerator(block, limit);
    case SOUND_MODE_WAVEOUT_BUFFER: {
        const DWORD produced = ReadQueue(block, limit);
        NotifyOwner(WM_VESMOR_PLAY_CONSUMED, static_cast<LPARAM>(produced), FALSE);
        return true;
    }
    case SOUND_MODE_REDIRECT:
        block->length = 0;
        return false;
    case SOUND_MODE_CUSTOM_TONES:
        return ReadCustomTones(block, limit);
    default:
        return ReadMemoryOrFile(block, limit);
    }
}

DWORD CSoundFile::FrameBytes() const {
    if (!m_format) return 1;
    if (m_mode == SOUND_MODE_TTY_SEND || m_mode == SOUND_MODE_DTMF_GENERATE || m_mode == SOUND_MODE_CUSTOM_TONES)
        return Is16Bit() ? 2 : 1;  // the generators write mono samples
    return std::max<DWORD>(m_format->nBlockAlign, 1);
}

bool CSoundFile::ReadGenerator(CBuffer* block, DWORD limit) {
    if (!block->data || limit == 0) {
        block->length = 0;
        return true;
    }
    const INT bytes = static_cast<INT>(std::min<DWORD>(limit, INT_MAX));
    const INT result =
        m_mode == SOUND_MODE_DTMF_GENERATE ? m_dtmf.Generate(block->data, bytes) : GenerateTTY(block->data, bytes);
    if (result > 0) {
        block->length = static_cast<DWORD>(bytes);
    } else {
        block->length = 0;
    }
    return result >= 0;
}

bool CSoundFile::ReadCustomTones(CBuffer* block, DWORD limit) {
    const DWORD sampleBytes = Is16Bit() ? 2 : 1;
    DWORD filled = 0;
    while (block->data && !m_customTones.empty() && limit - filled >= sampleBytes) {
        CCustomTone* tone = m_customTones.back().get();
        const INT wanted = static_cast<INT>(std::min<DWORD>(limit - filled, INT_MAX));
        const INT produced = tone->Generate(block->data + filled, wanted);
        if (produced <= 0) {
            tone->Close();
            m_customTones.pop_back();
            continue;
        }
        filled += static_cast<DWORD>(produced);
    }
    block->length = filled;
    return filled > 0;
}

bool CSoundFile::ReadMemoryOrFile(CBuffer* block, DWORD limit) {
    if (m_position >= m_dataSize || !block->data) {
        block->length = 0;
        return false;
    }
    const DWORD n = std::min(m_dataSize - m_position, limit);
    if (m_mode == SOUND_MODE_MEMORY) {
        DWORD copied = 0;
        while (copied < n && m_memoryBlock) {
            MemoryBlock* current = m_memoryBlock;
            const DWORD remaining = std::min(current->remaining, current->size);
            const DWORD take = std::min(remaining, n - copied);
            if (take > 0 && current->data) {
                std::memcpy(block->data + copied, current->data + (current->size - remaining), take);
                copied += take;
            }
            current->remaining = remaining - take;
            if (current->remaining == 0 || !current->data) m_memoryBlock = current->next;
        }
        block->length = copied;
    } else {
        LONG got = m_mmio ? mmioRead(m_mmio, reinterpret_cast<HPSTR>(block->data),
                                     static_cast<LONG>(std::min<DWORD>(n, INT_MAX)))
                          : -1;
        block->length = got > 0 ? static_cast<DWORD>(got) : 0;
    }
    if (block->length == 0) return false;
    m_position += block->length;
    return true;
}

DWORD CSoundFile::ReadQueue(CBuffer* block, DWORD limit) {
    DWORD copied = 0;
    std::lock_guard<std::mutex> guard(m_queueLock);
    while (block->data && copied < limit && !m_queue.empty()) {
        MYBUFFER* oldest = m_queue.back().get();
        const DWORD remaining = std::min(oldest->remaining, oldest->size);
        const DWORD take = std::min(remaining, limit - copied);
        if (take > 0) {
            std::memcpy(block->data + copied, oldest->data.get() + (oldest->size - remaining), take);
            copied += take;
        }
        oldest->remaining = remaining - take;
        if (oldest->remaining == 0) m_queue.pop_back();
    }
    block->length = copied;
    return copied;
}

DWORD CSoundFile::AddBuffer(const BYTE* data, DWORD size) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    return PushQueueBlock(m_queue, data, size);
}

void CSoundFile::SetBufferQueue(MYBUFFER_QUEUE& blocks) {
    MYBUFFER_QUEUE taken;
    taken.swap(blocks);
    MYBUFFER_QUEUE old;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        old.swap(m_queue);
        m_queue.swap(taken);
    }
}

DWORD CSoundFile::GetQueuedBytes() {
    std::lock_guard<std::mutex> guard(m_queueLock);
    DWORD total = 0;
    for (const auto& b : m_queue) total += b->remaining;
    return total;
}

void CSoundFile::SetMemorySource(MemoryBlock* first, DWORD totalBytes) {
    m_memoryBlock = first;
    m_position = 0;
    for (MemoryBlock* b = first; b; b = b->next) b->remaining = b->size;
    m_dataSize = totalBytes;
}

// ---------------------------------------------------------------------------------------------
// Sinks.

LONG CSoundFile::Write(const BYTE* data, DWORD length) {
    if (m_state != SOUND_STATE_SINK || !m_mmio) return -1;
    if (length == 0) return 0;
    if (!data) return -1;
    return mmioWrite(m_mmio, reinterpret_cast<const char*>(data), static_cast<LONG>(std::min<DWORD>(length, INT_MAX)));
}

bool CSoundFile::OnRecordedData(CBuffer* block) {
    if (m_dataCallback) {
        m_dataCallback(this, m_callbackUser, block);
        return true;
    }
    if (!block) return true;
    if (m_mode & SOUND_MODE_WAVEIN_BUFFER) NotifyOwner(WM_VESMOR_RECORD_DATA, reinterpret_cast<LPARAM>(block), TRUE);
    if (block->data && block->length) FeedDetectors(block->data, std::min(block->length, block->capacity));
    if (m_mode & SOUND_MODE_RECORD_FILE) {
        const DWORD length = std::min(block->length, block->capacity);
        return Write(block->data, length) == static_cast<LONG>(length);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Close.

void CSoundFile::Close() {
    if (m_mmio) {
        if (m_state == SOUND_STATE_SINK && !m_raw) {
            mmioAscend(m_mmio, &m_ckChunk, 0);
            mmioAscend(m_mmio, &m_ckRiff, 0);
        }
        mmioClose(m_mmio, 0);
        m_mmio = nullptr;
    }
    m_memoryImage = nullptr;
    m_memoryImageSize = 0;
    while (!m_customTones.empty()) {
        m_customTones.back()->Close();
        m_customTones.pop_back();
    }
}

// ---------------------------------------------------------------------------------------------
// Reports and notifications.

void CSoundFile::ReportError(const char* text, LONG code) {
    if (!m_owner) return;
    std::string message;
    if (code == 0) {
        message = text ? text : "";
    } else if (!text) {
        message = MessageText(static_cast<UINT>(code));
    } else {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), " (%d).", static_cast<int>(code));
        message = std::string(text) + buffer;
    }
    m_owner->QueryInterface(IID_VesmorPrivate, reinterpret_cast<void**>(const_cast<char*>(message.c_str())));
}

LRESULT CSoundFile::NotifyOwner(UINT message, LPARAM lParam, BOOL send) {
    if (!m_notifier) return 0;
    return m_notifier->Notify(message, reinterpret_cast<WPARAM>(m_owner), lParam, send);
}

void CSoundFile::PostToneReport(DWORD kind, double f1, double f2, INT time, INT duration) {
    if (!m_notifier) return;
    ToneReport* report = new (std::nothrow) ToneReport();
    if (!report) return;
    report->kind = kind;
    report->frequency = f1;
    report->secondFrequency = f2;
    report->time = static_cast<DWORD>(time);
    report->duration = static_cast<DWORD>(duration);
    // The dispatcher owns the record once it has it; a post that never got through leaves it here.
    bool direct = m_notifier->IsDirectCall();
    LRESULT posted = NotifyOwner(WM_VESMOR_TONE_REPORT, reinterpret_cast<LPARAM>(report), FALSE);
    if (!direct && !posted) delete report;
}

void CSoundFile::OnTTYChar(INT value, INT, INT) {
    NotifyOwner(WM_VESMOR_TTY_CHAR, static_cast<LPARAM>(value), FALSE);
}

void CSoundFile::OnSpectrum() { NotifyOwner(WM_VESMOR_FREQUENCY_DATA, 0, TRUE); }

void CSoundFile::OnFrequency(double frequency1, double frequency2, INT startMs, INT durationMs) {
    PostToneReport(TONE_REPORT_FREQUENCY, frequency1, frequency2, startMs, durationMs);
}

void CSoundFile::OnSilenceEnd(INT endMs, INT durationMs) {
    PostToneReport(TONE_REPORT_SILENCE_END, 0.0, 0.0, endMs, durationMs);
}

void CSoundFile::OnSilenceStart(INT startMs) { PostToneReport(TONE_REPORT_SILENCE_START, 0.0, 0.0, startMs, 0); }

void CSoundFile::OnToneDetected(LONG appSpecific) {
    if (m_mode & SOUND_MODE_MONITOR_TONES) NotifyOwner(WM_VESMOR_TONE_MONITOR, static_cast<LPARAM>(appSpecific), FALSE);
}

void CSoundFile::OnDTMFKey(char key, INT) {
    if (m_mode & SOUND_MODE_MONITOR_DTMF)
        NotifyOwner(WM_VESMOR_SOFT_DTMF, static_cast<LPARAM>(static_cast<unsigned char>(key)), TRUE);
}

void CSoundFile::OnMFDetected(char key) {
    NotifyOwner(WM_VESMOR_SOFT_MF, static_cast<LPARAM>(static_cast<unsigned char>(key)), TRUE);
}

// ---------------------------------------------------------------------------------------------
// Hooks of the detectors and of the TTY text generator. The DTMF decoder listens to the pump; the
// other detectors come with their own work: until then their bits only prepare the stream (PCM
// check, sink state) and mode 8 gives no audio.

void CSoundFile::InitSamplePump() {
    m_sample.Init(m_format->wBitsPerSample, static_cast<INT>(m_format->nSamplesPerSec), m_silenceLevel,
                  kSampleBlockLength);
}

void CSoundFile::AddDetector(DWORD modeBit) {
    if (modeBit == SOUND_MODE_MONITOR_DTMF) m_sample.AddListener(&m_decDTMF);
}

void CSoundFile::FeedDetectors(const BYTE* data, DWORD length) {
    if (m_sample.GetListenerCount() == 0) return;
    m_sample.Process(data, static_cast<INT>(std::min<DWORD>(length, INT_MAX)), 0);
}

INT CSoundFile::InitTTYEncoder(bool, FLOAT, FLOAT, const char*) { return 0; }

INT CSoundFile::GenerateTTY(BYTE*, INT) { return 0; }
