// The call's media: playback and record requests, the job queue of waiting requests, the blocks the
// host feeds to a playback, the end of a playback or recording and the stops.
//
// The job queue, the player slot and the pending blocks are used by the host's thread and by the
// dispatcher's thread without a lock. The player slot is atomic: the one side that takes a player out of
// it (a failed start, or the dispatcher after the player closed) is the one that destroys it, always
// through the control's CPipe. The recorder slot works the same way: the dispatcher takes the recorder
// out of it after the recorder's 1037, a failed start takes it back out.
#include <strings.h>

#include <cstring>
#include <exception>
#include <thread>

#include "control/EngineSeams.h"
#include "media/MemoryBuffer.h"
#include "media/Pipe.h"
#include "media/SoundFile.h"
#include "media/SoundIn.h"
#include "media/SoundModem.h"
#include "media/SoundOut.h"
#include "media/WaveFormat.h"
#include "objects/Call.h"
#include "objects/Line.h"
#include "objects/MonitorToneEntry.h"
#include "platform/win32/win32_thread.h"

namespace {

// The call's player while a host thread uses it: counted before the slot is read, so that whoever
// empties the slot to destroy the player waits until the use is over.
class PlayerUse {
public:
    PlayerUse(std::atomic<int>& users, const std::atomic<CSoundOut*>& slot) : m_users(users) {
        ++m_users;
        m_player = slot.load();
    }
    ~PlayerUse() { --m_users; }
    PlayerUse(const PlayerUse&) = delete;
    PlayerUse& operator=(const PlayerUse&) = delete;
    // The pointer is good only while this object lives. It is null when the slot was empty at
    // construction, and such a use is still counted.
    CSoundOut* Get() const { return m_player; }

private:
    std::atomic<int>& m_users;
    CSoundOut* m_player = nullptr;
};

}  // namespace

// Call this only after the slot has been emptied: a use that starts later then reads null, so once
// the count reaches 0 nobody holds the old player. It spins without a time limit, so a thread that
// holds a PlayerUse itself would never get out of it.
void CCall::WaitForPlayerUsers() const {
    while (m_playerUsers.load() > 0) std::this_thread::yield();
}

// True for an empty slot and also for a player that is still in the slot but whose device has
// closed, so a true answer does not mean that the player has been destroyed.
bool CCall::PlayerClosed() {
    PlayerUse use(m_playerUsers, m_player);
    CSoundOut* player = use.Get();
    return !player || !player->IsDeviceOpen();
}

// The two sides are judged differently: a player counts as closed once its device is, a recorder
// only once it has been taken out of its slot.
bool CCall::WaitForMediaClosed(DWORD ms) {
    return CSoundOut::WaitForClose([this] { return PlayerClosed() && m_recorder.load() == nullptr; }, ms);
}

namespace {

constexpr LONG kTextPlaybackFailed = 119;
constexpr LONG kTextNoWaveOutDevice = 154;
constexpr LONG kTextNoWaveInDevice = 155;
constexpr LONG kTextRecordFailed = 126;
constexpr LONG kTextRecorderBusy = 117;
constexpr LONG kTextStartingPlay = 1741;
constexpr DWORD kConnectedEventWaitMs = 200;
constexpr DWORD kStopWaitMs = 300;
constexpr INT kDtmfGapMs = 80;
constexpr INT kDtmfPauseMs = 400;
constexpr LONG kMaxTTYMode = 4;
constexpr INT kSpectrumSize = 1024;  // points of the running spectrum of "MONITOR:SIGNAL"

// One entry of the two prefix tables. Matching ignores case and looks only at the start of the
// text. For playback the first match is the whole mode, for recording the modes of several pieces
// are combined as bits.
struct PlayPrefix {
    const char* prefix;
    DWORD mode;
};
// The record tokens, in the order they are tried; a piece that matches none is the file.
constexpr PlayPrefix kRecordTokens[] = {
    {"TTY:RECV", SOUND_MODE_TTY_RECV},
    {"MONITOR:SIGNAL", SOUND_MODE_MONITOR_SIGNAL},
    {"MONITOR:TONES", SOUND_MODE_MONITOR_TONES},
    {"ACCESS:WAVEINBUFFER", SOUND_MODE_WAVEIN_BUFFER},
    {"MONITOR:DTMF", SOUND_MODE_MONITOR_DTMF},
    {"MONITOR:MF", SOUND_MODE_MONITOR_MF},
};
// The software DTMF decoder's settings for a recording.
constexpr FLOAT kDTMFLevelDb = -65.0f;
constexpr FLOAT kDTMFEnergyRatio = 10.0f;
constexpr INT kDTMFOnMs = 40;
constexpr INT kDTMFOffMs = 40;
constexpr FLOAT kDTMFColumnHarmonic = 5.0f;
constexpr FLOAT kDTMFRowHarmonic = 1.2f;
// In the order they are tried; the first match wins.
constexpr PlayPrefix kPlayPrefixes[] = {
    {"TTY:SEND?", SOUND_MODE_TTY_SEND},
    {"ACCESS:WAVEOUTBUFFER", SOUND_MODE_WAVEOUT_BUFFER},
    {"DTMF:GENERATE?", SOUND_MODE_DTMF_GENERATE},
    {"CUSTOM:TONES?", SOUND_MODE_CUSTOM_TONES},
    {"REDIRECT:FROMWAVEIN", SOUND_MODE_REDIRECT},
};

// The part of a name shown in the queue's log lines: from its first '\' on, else from its first '/' on,
// else the whole name.
const char* ShortName(const char* name) {
    // The result points into the name passed in and lives no longer than it. For "C:\voice\a.wav"
    // it is "\voice\a.wav".
    if (const char* p = std::strchr(name, '\\')) return p;
    if (const char* p = std::strchr(name, '/')) return p;
    return name;
}

// The terminating zero is copied too, because StartNextJob later reads the job's bytes back as a C
// string. The text must not be null.
std::unique_ptr<BYTE[]> CopyText(const char* text) {
    const size_t n = std::strlen(text) + 1;
    std::unique_ptr<BYTE[]> copy(new BYTE[n]);
    std::memcpy(copy.get(), text, n);
    return copy;
}

}  // namespace

// Only the start of the name is compared, so "tty:send?HELLO" gives SOUND_MODE_TTY_SEND.
// "TTY:SEND" without the question mark matches nothing and is taken as a file name, as is a null
// name.
DWORD CCall::PlayModeOfName(const char* name) {
    if (!name) return SOUND_MODE_FILE;
    for (const PlayPrefix& p : kPlayPrefixes)
        if (strncasecmp(name, p.prefix, std::strlen(p.prefix)) == 0) return p.mode;
    return SOUND_MODE_FILE;
}

// The kind passed in is that of the opposite direction, which full duplex allows to wait:
// PlaybackFile passes JOB_KIND_RECORD, so a queued recording does not hold a playback back, but a
// queued playback, clip or speech job does. In full duplex otherActive is ignored. In half duplex
// an active other side or any waiting job means busy. Without seams the call counts as half
// duplex.
bool CCall::IsTerminalBusy(bool otherActive, DWORD kind) const {
    VARIANT_BOOL_T fullDuplex = 0;
    if (const EngineSeams* seams = GetSeams()) seams->settings->get_FullDuplexVoice(&fullDuplex);
    std::lock_guard<std::mutex> guard(m_mediaLock);
    if (fullDuplex) {
        for (const JOB_ITEM& job : m_jobQueue)
            if (job.kind != kind) return true;
        return false;
    }
    return otherActive || !m_jobQueue.empty();
}

// Starts the playback at once on a free terminal, else queues it. The result is S_OK for a
// started, a queued and a failed playback alike; only started tells them apart, and it is -1 just
// for a playback that began during this call.
HRESULT CCall::PlaybackFile(const char* name, VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    *started = 0;
    try {
        if (!name || !*name) return S_OK;
        const DWORD mode = PlayModeOfName(name);
        // A redirect plays what the recorder hears, so a running recording must not make it wait.
        // It therefore skips the busy check and the queue.
        if (mode == SOUND_MODE_REDIRECT) {
            m_playMode = mode;
            if (StartPlayback(name) == 0) *started = -1;
            return S_OK;
        }
        if (GetCallState() != LINECALLSTATE_CONNECTED)
            Log("Info: the call is not in connected state, PlaybackFile() may not work.");
        // This covers the recorder, the waiting jobs and speech. The player slot is tested
        // separately below, because an active player blocks a new one even in full duplex.
        const bool busy = IsTerminalBusy(m_recorder != nullptr, JOB_KIND_RECORD) || IsSpeakingNow();
        if (!busy && !m_player.load()) {
            m_playMode = mode;
            if (StartPlayback(name) == 0) *started = -1;
            return S_OK;
        }
        // The mode travels with the job. m_playMode is left alone here because it still describes
        // the playback that is running.
        JOB_ITEM job;
        job.data = CopyText(name);
        job.kind = JOB_KIND_PLAYFILE;
        job.param = mode;
        {
            std::lock_guard<std::mutex> guard(m_mediaLock);
            // New jobs go in at the front and StartNextJob takes them from the back, so the oldest
            // runs first: after A, B and C the queue is C, B, A and A is next.
            m_jobQueue.insert(m_jobQueue.begin(), std::move(job));
        }
        Log("Terminal busy.Playing '%s' will be added to queue.", ShortName(name));
    } catch (const std::exception& e) {
        LogLevel(LOG_ERROR, "\n\n***** Exception *****\n%s\n", e.what());
    }
    return S_OK;
}

// The name is shared with OnPlaybackDone, which swaps it out under the same lock. An empty name
// means that there is no playback to report as complete.
void CCall::SetActivePlayback(const char* name) {
    std::lock_guard<std::mutex> guard(m_mediaLock);
    m_activePlayback = name;
}

// The line's format object is fetched on first use and kept. If there is no line the result is
// null, and the next call tries again.
CWaveFormat* CCall::PlaybackFormatObject() {
    if (!m_playFormat) {
        if (CLine* line = GetLine()) line->get_PlaybackFormat(&m_playFormat);
    }
    return m_playFormat;
}

// Returns 0 when the device has started and 1 on failure. The caller must set m_playMode first,
// and for a memory clip m_playClip too. The player is built and opened privately, then published
// in m_player, then started; how a failure is cleaned up depends on whether the player has been
// published yet.
LONG CCall::StartPlayback(const char* name) {
    const EngineSeams* seams = GetSeams();
    if (!seams || !name) return 1;
    // An AT-command call plays through its voice modem; it needs no wave device.
    CVoiceModemEx* modem = m_atFlag ? dynamic_cast<CVoiceModemEx*>(this) : nullptr;
    // The -1 is only a filler for a modem call, where no wave device number is used.
    const LONG device = modem ? -1 : GetWaveOutDeviceID();
    if (!modem && device == kWaveDeviceAutomatic) {
        seams->log->WriteLog(LOG_ERROR, kTextNoWaveOutDevice, m_name.c_str(), nullptr);
        return 1;
    }
    CPipe* pipe = seams->host->GetPipe();
    CWaveFormat* formatObject = PlaybackFormatObject();
    if (!pipe || !formatObject) {
        seams->log->WriteLog(LOG_ERROR, kTextPlaybackFailed, m_name.c_str(), nullptr);
        return 1;
    }
    WAVEFORMATEX* format = formatObject->GetFormat();
    // A wave file's own format is read into the line's playback format; a playback that fails gives
    // the line its format back, so that the line's next generated playback still finds PCM there.
    std::vector<BYTE> lineFormat;
    if (m_playMode == SOUND_MODE_FILE) {
        const BYTE* bytes = reinterpret_cast<const BYTE*>(format);
        lineFormat.assign(bytes, bytes + formatObject->GetBufferSize());
        format->wFormatTag = 0;
        formatObject->SetDirty();
    }
    auto restoreLineFormat = [&] {
        // The saved bytes exist only in file mode, so in the other modes this does nothing.
        if (!lineFormat.empty()) formatObject->SetFormatBytes(lineFormat.data(), lineFormat.size());
    };
    // Inside OnConnected the call's media may still be settling: wait (at most 200 ms) for a player of
    // the call that is still closing.
    if (IsInConnectedEvent()) CSoundOut::WaitForClose([this] { return PlayerClosed(); }, kConnectedEventWaitMs);

    // Until it is stored in m_player nobody else knows this player, so the failures before that
    // point can destroy it directly, without the slot exchange or the wait for users.
    CSoundOut* player = modem ? new CSoundOutModem(this, modem, pipe, format)
                              : new CSoundOut(this, static_cast<UINT>(device), pipe, format);
    // A redirected player is not refilled by itself: its sound comes from the recorder, which is
    // joined to it through SetMonitorOutput after the start.
    player->SetAutoRefill(m_playMode != SOUND_MODE_REDIRECT);
    double amplitude = CSoundFile::kDefaultGenerateLevel;
    seams->settings->get_GenerateAmplitude(&amplitude);
    player->SetGenerateLevel(static_cast<FLOAT>(amplitude));
    // These are the blocks that WaveOutFillBuffer collected while the call had no player. Swapping
    // them out under the lock gives each block to one player only and leaves the list empty for
    // the next.
    MYBUFFER_QUEUE pending;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        pending.swap(m_pendingBlocks);
    }
    player->SetBufferQueue(pending);
    if (m_playMode == SOUND_MODE_MEMORY) {
        // The clip is taken out of m_playClip, not just read, so a later playback cannot pick up
        // an old clip by mistake.
        std::shared_ptr<const ClipImage> clip;
        {
            std::lock_guard<std::mutex> guard(m_mediaLock);
            clip.swap(m_playClip);
        }
        // The format bytes are needed just below to set the line's playback format, so a clip
        // without them ends the start here.
        if (!clip || clip->format.empty()) {
            seams->log->WriteLog(LOG_ERROR, kTextPlaybackFailed, m_name.c_str(), nullptr);
            pipe->DestroyOutput(player);
            return 1;
        }
        // The line's playback format becomes the clip's; the player reads its own copy of it.
        formatObject->SetFormatBytes(clip->format.data(), clip->format.size());
        player->SetMemoryClip(std::move(clip));
    }
    if (m_playMode == SOUND_MODE_TTY_SEND) player->GetTTYEncoder().SetMode(static_cast<INT>(m_ttyMode));

    if (player->Open(static_cast<LONG>(m_playMode), name) != 0) {
        seams->log->WriteLog(LOG_ERROR, kTextPlaybackFailed, m_name.c_str(), nullptr);
        pipe->DestroyOutput(player);
        restoreLineFormat();
        return 1;
    }
    player->SetBufferSize(seams->settings->GetPlayBufferLength());
    if (m_playMode == SOUND_MODE_DTMF_GENERATE)
        player->GetDTMFGenerator().SetTiming(static_cast<INT>(m_dtmfDuration), kDtmfGapMs, kDtmfPauseMs);
    if (m_playMode == SOUND_MODE_TTY_SEND) {
        LONG rate = 0;
        seams->settings->get_BaudotRate(&rate);
        player->GetTTYEncoder().SetBaudRate(static_cast<INT>(rate));
    }

    // The slot and the name are set before the device starts: its close may be handled at once.
    SetActivePlayback(name);
    m_player.store(player);
    if (player->IsOpen() && player->Start()) {
        formatObject->Refresh(true);
        seams->log->WriteLog(LOG_DEBUG, kTextStartingPlay, m_name.c_str(), nullptr, name,
                        formatObject->GetCodeNameText().c_str(), formatObject->GetFormatDetailText().c_str());
        // StartRecord makes the same link from its side, so a redirect and a recording are joined
        // whichever of them starts second.
        if (m_playMode == SOUND_MODE_REDIRECT)
            if (CSoundIn* recorder = m_recorder.load()) recorder->SetMonitorOutput(player);
        return 0;
    }
    if (modem && !modem->GetLastErrorText().empty())
        seams->log->WriteLog(LOG_ERROR, 0, m_name.c_str(), "%s", modem->GetLastErrorText().c_str());
    seams->log->WriteLog(LOG_ERROR, kTextPlaybackFailed, m_name.c_str(), nullptr);
    // If the exchange fails, the dispatcher has already taken the player and may have destroyed
    // it, so nothing after that point may touch it. The exchange overwrites its first argument on
    // failure, hence the separate variable.
    CSoundOut* expected = player;
    // Whoever takes the player out of the slot destroys it (the close of a failed start may have
    // reached the dispatcher already).
    if (m_player.compare_exchange_strong(expected, nullptr)) {
        // With the name gone, a later OnPlaybackDone fires no completion event for a playback that
        // never started.
        SetActivePlayback("");
        // The player was visible in the slot while its device was being started, so a host thread
        // may be inside a PlayerUse with it right now.
        WaitForPlayerUsers();
        pipe->DestroyOutput(player);
        restoreLineFormat();
    }
    return 1;
}

// Returns -1 when nothing was taken from the queue, 0 when the job started and 1 when it failed.
// Only the oldest job is looked at: if its side of the terminal is not free, the jobs behind it
// wait too. A job that fails to start has left the queue and is not tried again.
LONG CCall::StartNextJob(DWORD endedKind, bool reuse) {
    (void)endedKind;
    (void)reuse;  // a running player is never reused: the next job waits for its close
    JOB_ITEM job;
    {
        // The check and the removal share one lock, so two threads cannot take the same job. The
        // lock must be released before the job starts, because StartPlayback and StartRecord take
        // it again and a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(m_mediaLock);
        if (m_jobQueue.empty()) return -1;
        const JOB_ITEM& next = m_jobQueue.back();
        const bool playback = next.kind == JOB_KIND_PLAYFILE || next.kind == JOB_KIND_MEMORY;
        // Only on a free terminal.
        if (playback && m_player.load()) return -1;
        // A recording waits only for the recorder slot, just as a playback waits only for the
        // player slot. Speech needs both to be empty.
        if (next.kind == JOB_KIND_RECORD && m_recorder) return -1;
        if (next.kind == JOB_KIND_SPEAK && (m_player.load() || m_recorder.load())) return -1;
        // After the move and the pop, the reference to the queue's last job must not be used any
        // more.
        job = std::move(m_jobQueue.back());
        m_jobQueue.pop_back();
    }
    const char* text = reinterpret_cast<const char*>(job.data.get());
    switch (job.kind) {
    case JOB_KIND_PLAYFILE:
        m_memoryClip = nullptr;
        // The mode found when the request was queued takes effect only now, because StartPlayback
        // reads m_playMode and not the job.
        m_playMode = static_cast<DWORD>(job.param);
        return StartPlayback(text ? text : "");
    case JOB_KIND_SPEAK: {
        // A speech job carries 16-bit characters in the same byte buffer in which the other kinds
        // carry plain text, so it must not be read through the text pointer above.
        const HRESULT hr = SpeakText(reinterpret_cast<const char16_t*>(job.data.get()));
        m_lastSpeechResult = hr;
        return FAILED(hr) ? 1 : 0;
    }
    case JOB_KIND_RECORD:
        m_memoryClip = nullptr;
        m_recordMode = static_cast<DWORD>(job.param);
        return StartRecord(text ? text : "");
    case JOB_KIND_MEMORY: {
        m_memoryClip = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_mediaLock);
            // The job's hold has kept the clip's image alive while it waited. StartPlayback takes
            // the image from m_playClip.
            m_playClip = std::static_pointer_cast<const ClipImage>(job.hold);
        }
        m_playMode = SOUND_MODE_MEMORY;
        return StartPlayback(text ? text : "");
    }
    default:
        // No other kind of job is ever queued.
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_ERROR, kTextRecordFailed, m_name.c_str(), nullptr);
        return 1;
    }
}

// Returns 1 for a player that has only run out of data, leaving the active name and m_playing as
// they are, and 0 for a playback that has ended.
LONG CCall::OnPlaybackDone(UINT message) {
    m_memoryClip = nullptr;  // memory clips hold no reference yet
    if (message == WM_VESMOR_PLAY_EXHAUSTED) return 1;
    std::string name;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        // Swapping the name out makes the completion fire once per playback: a second call finds
        // it empty.
        name.swap(m_activePlayback);
    }
    if (!name.empty()) {
        Log("Playing '%s' is completed", name.c_str());
        // The event fires after the lock is released, so a handler can call back into methods such
        // as get_ActivePlayBackFile or PlaybackFile, which take the same lock.
        if (const EngineSeams* seams = GetSeams()) seams->events->Fire_OnPlayBackComplete(this);
    }
    m_playing.store(0);
    return 0;
}

// With a named player only its identity counts: it must be the one in the slot. Without a name,
// the player in the slot must have its device closed. An empty slot gives false.
bool CCall::IsClosedPlayer(CSoundOut* named) const {
    CSoundOut* current = m_player.load();
    if (!current) return false;
    return named ? named == current : !current->IsDeviceOpen();
}

// On success the caller owns the player and must destroy it. Null means that the slot was empty,
// that it holds another player or one still open, or that a failed StartPlayback took the player
// first.
CSoundOut* CCall::TakeClosedPlayer(CSoundOut* named) {
    CSoundOut* current = m_player.load();
    if (!current) return nullptr;
    if (named ? named != current : current->IsDeviceOpen()) return nullptr;
    if (!m_player.compare_exchange_strong(current, nullptr)) return nullptr;
    // This has to follow the emptying of the slot, otherwise new users could still reach the
    // player that is about to be destroyed.
    WaitForPlayerUsers();
    return current;
}

// Asks the player to stop and returns without waiting for the close, so the slot is normally still
// filled afterwards. StopAllMedia adds that wait.
HRESULT CCall::StopPlayBack() {
    // The queue goes first, even when nothing is playing; otherwise the end of this playback could
    // start the next waiting job. Waiting recordings are dropped along with the playbacks.
    ClearJobQueue();
    CSoundOut* player = m_player.load();
    if (!player) return S_OK;
    // The recorder is unlinked before the stop, so that it no longer feeds a player that is
    // closing.
    if (CSoundIn* recorder = m_recorder.load())
        recorder->SetMonitorOutput(nullptr);
    else if (m_playMode == SOUND_MODE_REDIRECT)
        CSoundOut::WaitForClose([this] { return PlayerClosed(); }, kStopWaitMs);  // a redirect may end by itself
    const EngineSeams* seams = GetSeams();
    if (m_atFlag) {
        // A modem player is stopped directly; its close comes from the modem.
        PlayerUse use(m_playerUsers, m_player);
        if (use.Get()) use.Get()->Stop();
    } else if (CPipe* pipe = seams ? seams->host->GetPipe() : nullptr) {
        pipe->StopOutput(player);
    }
    Log("Stopping the playing.");
    return S_OK;
}

void CCall::StopAllMedia() {
    // Read before the stops, because a side may already have closed and left its slot by the time
    // they return.
    const bool hadMedia = m_player.load() != nullptr || m_recorder != nullptr;
    StopPlayBack();
    StopRecord();
    // At most 300 ms, ending as soon as the player and the recorder have closed.
    if (hadMedia) WaitForMediaClosed(kStopWaitMs);
}

void CCall::ClearJobQueue() {
    // The jobs are swapped into this local list and freed when the method returns, so their text
    // and clips are not released under the lock.
    std::vector<JOB_ITEM> discarded;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        discarded.swap(m_jobQueue);
    }
    if (discarded.empty()) return;
    Log("Clear the playing/recording queue.");
}

// With a player in the slot the block goes straight to it, queued receives the player's answer and
// the result is S_OK. Without one, the block waits in m_pendingBlocks for the next StartPlayback,
// queued is left unchanged and the result is S_FALSE. The data must hold offset + bytesCount
// bytes; the size is not known here.
HRESULT CCall::WaveOutFillBuffer(const BYTE* data, LONG bytesCount, LONG offset, LONG* queued) {
    if (!data || bytesCount < 0) return E_INVALIDARG;
    const BYTE* start = data + offset;
    PlayerUse use(m_playerUsers, m_player);
    if (CSoundOut* player = use.Get()) {
        const DWORD now = player->AddBuffer(start, static_cast<DWORD>(bytesCount));
        if (queued) *queued = static_cast<LONG>(now);
        return S_OK;
    }
    std::lock_guard<std::mutex> guard(m_mediaLock);
    PushQueueBlock(m_pendingBlocks, start, static_cast<DWORD>(bytesCount));
    return S_FALSE;
}

HRESULT CCall::WaveOutFillBufferArray(const std::vector<uint8_t>& array, LONG length, LONG offset, LONG* queued) {
    if (length < 0 || offset < 0 || array.empty()) return E_INVALIDARG;
    // The sum is made in 64 bits so that two large LONG values cannot overflow. With 1000 bytes,
    // offset 900 and length 100 pass, while length 101 is refused.
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > array.size()) return E_INVALIDARG;
    return WaveOutFillBuffer(array.data(), length, offset, queued);
}

// The name is given only while m_playing is not 0. StartPlayback stores it before the device
// starts, so a name can exist that is not yet shown here.
HRESULT CCall::get_ActivePlayBackFile(std::string& name) {
    std::lock_guard<std::mutex> guard(m_mediaLock);
    name = m_playing.load() ? m_activePlayback : std::string();
    return S_OK;
}

HRESULT CCall::get_PlayPaused(VARIANT_BOOL_T* paused) {
    if (!paused) return E_INVALIDARG;
    // Keeps the player from being destroyed between the read of the slot and the IsPaused call. A
    // call without a player reports not paused.
    PlayerUse use(m_playerUsers, m_player);
    CSoundOut* player = use.Get();
    *paused = player && player->IsPaused() ? -1 : 0;
    return S_OK;
}

// Only a missing player is returned as an error. When the player refuses the change, its code is
// just logged and the result is still S_OK.
HRESULT CCall::set_PlayPaused(VARIANT_BOOL_T paused) {
    LONG r;
    {
        // The inner block ends the use before the logging, so a thread waiting to destroy the
        // player is not held up by it.
        PlayerUse use(m_playerUsers, m_player);
        CSoundOut* player = use.Get();
        if (!player) return SetErrMsg(E_FAIL, "Paused failed, not in play state!");
        r = player->Pause(paused != 0);
    }
    if (r == 0)
        Log(paused ? "Pauses playback." : "Resume playback.");
    else if (paused)
        Log("Unable to pause playback. (Refcode:%d)", static_cast<int>(r));
    else
        Log("Unable to resume playback. (Refcode:%d)", static_cast<int>(r));
    return S_OK;
}

HRESULT CCall::get_TTYMode(LONG* mode) {
    if (!mode) return E_INVALIDARG;
    *mode = static_cast<LONG>(m_ttyMode);
    return S_OK;
}

// The value is handed to the TTY encoder or decoder when a playback or recording starts, so a
// change does not reach one that is already running.
HRESULT CCall::set_TTYMode(LONG mode) {
    if (mode < 0 || mode > kMaxTTYMode) return SetErrMsg(E_INVALIDARG, "TTYMode must be between 0 and 4.");
    m_ttyMode = static_cast<DWORD>(mode);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Recording.

DWORD CCall::RecordModeOfTarget(const char* target, std::string* fileName) {
    // The target is a list of pieces split at '|'. "MONITOR:DTMF | C:\a.wav" gives the DTMF and
    // file bits and the file name "C:\a.wav". With tokens alone, no file bit is set and the name
    // is the whole text. A null or empty target gives mode 0 and an empty name.
    const std::string text = target ? target : "";
    DWORD mode = 0;
    std::string file;
    bool haveFile = false;
    size_t start = 0;
    // The loop also runs with start equal to the size, as after a trailing '|'. The piece is then
    // empty and is skipped, and the next start lies past the end.
    while (start <= text.size()) {
        size_t end = text.find('|', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        const size_t first = piece.find_first_not_of(" \t\r\n");
        const size_t last = piece.find_last_not_of(" \t\r\n");
        piece = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
        // This must come before the skip of empty pieces, or "a||b" would loop on its empty piece
        // for ever.
        start = end + 1;
        if (piece.empty()) continue;
        DWORD bit = SOUND_MODE_RECORD_FILE;
        for (const PlayPrefix& token : kRecordTokens) {
            if (strncasecmp(piece.c_str(), token.prefix, std::strlen(token.prefix)) == 0) {
                bit = token.mode;
                break;
            }
        }
        if (bit == SOUND_MODE_RECORD_FILE) {
            file = piece;  // the last file piece is the target
            haveFile = true;
        }
        mode |= bit;
    }
    if (fileName) *fileName = haveFile ? file : text;
    return mode;
}

// Fetched once from the line and kept, like the playback format; null as long as there is no line.
CWaveFormat* CCall::RecordFormatObject() {
    if (!m_recordFormat) {
        if (CLine* line = GetLine()) line->get_RecordFormat(&m_recordFormat);
    }
    return m_recordFormat;
}

// The counterpart of PlaybackFile: it records at once or queues the request, and started stays 0
// for a queued or failed one. A running recorder does not reject the request, it only makes it
// wait.
HRESULT CCall::Record(const char* target, VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    *started = 0;
    const EngineSeams* seams = GetSeams();
    if (m_recorder.load() && seams) seams->log->WriteLog(LOG_INFO, kTextRecorderBusy, m_name.c_str(), nullptr);
    std::string name;
    const DWORD mode = RecordModeOfTarget(target, &name);
    if (!m_recorder.load()) {
        CSoundOut* player = m_player.load();
        // A redirect does not count as the other side being active, since it only plays what the
        // recorder hears. In full duplex a waiting file playback is tolerated, but a waiting clip,
        // speech or recording is not.
        const bool busy = IsTerminalBusy(player != nullptr && m_playMode != SOUND_MODE_REDIRECT, JOB_KIND_PLAYFILE);
        if (!busy && !IsSpeakingNow()) {
            m_recordMode = mode;
            if (StartRecord(name.c_str()) == 0) *started = -1;
            return S_OK;
        }
    }
    JOB_ITEM job;
    // The job keeps the file name that was picked out of the target; the monitor tokens survive as
    // the mode bits in param.
    job.data = CopyText(name.c_str());
    job.kind = JOB_KIND_RECORD;
    job.param = mode;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        m_jobQueue.insert(m_jobQueue.begin(), std::move(job));
    }
    Log("Terminal busy. Recording '%s' will be added to queue.", ShortName(name.c_str()));
    return S_OK;
}

// Returns 0 when the recorder has started and 1 on failure. The caller sets m_recordMode first. As
// in StartPlayback, the recorder is prepared privately, stored in its slot and only then started.
LONG CCall::StartRecord(const char* name) {
    const EngineSeams* seams = GetSeams();
    if (!seams || !name) return 1;
    // A local copy, because StopRecord sets m_recordMode to 0 and may do so while this start is
    // still under way.
    const DWORD mode = m_recordMode;
    if ((mode & SOUND_MODE_MONITOR_TONES) && !m_toneList) {
        Log("Error, MonitorTonesEx enable, but have no any tone entrie!");
        return 1;
    }
    // An AT-command call records through its voice modem; it needs no wave device.
    CVoiceModemEx* modem = m_atFlag ? dynamic_cast<CVoiceModemEx*>(this) : nullptr;
    const LONG device = modem ? -1 : GetWaveInDeviceID();
    if (!modem && device == kWaveDeviceAutomatic) {
        seams->log->WriteLog(LOG_ERROR, kTextNoWaveInDevice, m_name.c_str(), nullptr);
        return 1;
    }
    CPipe* pipe = seams->host->GetPipe();
    CWaveFormat* formatObject = RecordFormatObject();
    if (!pipe || !formatObject) {
        seams->log->WriteLog(LOG_ERROR, kTextRecordFailed, m_name.c_str(), nullptr);
        return 1;
    }
    VARIANT_BOOL_T flag = 0;
    seams->settings->get_RTWaveConvert(&flag);
    const bool forceConversion = flag != 0;
    if (modem) {
        formatObject->Refresh(true);
    } else if (!forceConversion) {
        // Without forced conversion a device that refuses the line's record format records in the first
        // format of the preference list it takes, which becomes the line's record format.
        const int answer = AutoSelectWaveFormat(device, formatObject, false);
        if (answer == -1) {
            seams->log->WriteLog(LOG_ERROR, kTextRecordFailed, m_name.c_str(), nullptr);
            return 1;
        }
        // An answer below -1 passes as well and leaves the line's record format as it is.
        if (answer >= 0) formatObject->Refresh(true);
    }
    CSoundIn* recorder = modem ? new CSoundInModem(this, modem, pipe, formatObject->GetFormat())
                               : new CSoundIn(this, static_cast<UINT>(device), pipe, formatObject->GetFormat());
    recorder->SetSilenceLevel(m_silenceThreshold.load());
    recorder->SetForceACM(forceConversion);
    if (recorder->Open(static_cast<LONG>(mode), name) != 0) {
        pipe->DestroyInput(recorder);
        seams->log->WriteLog(LOG_ERROR, kTextRecordFailed, m_name.c_str(), nullptr);
        return 1;
    }
    // Cleared before it is used again, so that the value of the previous setting cannot be taken
    // for this one.
    flag = 0;
    seams->settings->get_RecordRemoveDTMFs(&flag);
    if (recorder->EnableDTMFRemoval(flag != 0)) Log("Recording DTMF remove enabled");
    LONG bufferLength = 0;
    seams->settings->get_RecordBufferLength(&bufferLength);
    recorder->SetBufferSize(bufferLength);
    if (mode & SOUND_MODE_MONITOR_DTMF)
        recorder->GetDTMFDecoder().Init(kDTMFLevelDb, kDTMFEnergyRatio, kDTMFOnMs, kDTMFOffMs, kDTMFColumnHarmonic,
                                        kDTMFRowHarmonic, 1);
    if (mode & SOUND_MODE_TTY_RECV) {
        LONG rate = 0;
        seams->settings->get_BaudotRate(&rate);
        recorder->GetTTYDecoder().Init(static_cast<INT>(rate), static_cast<INT>(m_ttyMode));
    }
    if (mode & SOUND_MODE_MONITOR_TONES) {
        recorder->GetToneMonitor().Clear();
        recorder->GetToneMonitor().SetTones(m_toneList);
    }
    if (mode & SOUND_MODE_MONITOR_SIGNAL) {
        CStreamFreqs& analyser = recorder->GetFrequencyAnalyser();
        // A limit of 0 tells the analyser that no frequency data is to be reported;
        // set_FrequencySegmentLimit refuses 0, so the host cannot choose it by accident.
        const INT segmentLimit = m_reportFrequencyData.load() ? static_cast<INT>(m_frequencySegmentLimit.load()) : 0;
        analyser.Init(kSpectrumSize, segmentLimit);
        // The analyser gets the values as they are now. Setting them later does not change this
        // recording's analyser, only that of the next start.
        analyser.SetAnalysisParams(static_cast<INT>(m_fftWindow.load()), m_amplitudeThreshold.load(),
                                   static_cast<INT>(m_minSilenceDuration.load()));
        std::lock_guard<std::mutex> guard(m_mediaLock);
        // The store is shared, so GetfrequencyDB and get_FrequencyData can still read the last
        // spectrum after the recorder has been destroyed.
        m_spectrum = analyser.GetSpectrumStore();
    } else {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        // Drops the spectrum of an earlier recording, so that its levels are not read as those of
        // this one.
        m_spectrum.reset();
    }
    LONG seconds = 0;
    seams->settings->get_RecordTimeOut(&seconds);
    // A negative setting must not reach the cast: -1 would become 4294967295 seconds.
    recorder->SetTimeLimit(seconds > 0 ? static_cast<DWORD>(seconds) : 0);

    // The slot is set before the device starts: its close may be handled at once.
    m_recorder.store(recorder);
    if (recorder->IsOpen() && recorder->Start()) {
        if (!modem) pipe->AddInput(recorder);  // a modem recorder is driven by its modem
        formatObject->Refresh(true);
        Log("Starting record wave to file '%s' in format:%s %s", name, formatObject->GetCodeNameText().c_str(),
            formatObject->GetFormatDetailText().c_str());
        if (m_playMode == SOUND_MODE_REDIRECT)
            if (CSoundOut* player = m_player.load()) recorder->SetMonitorOutput(player);
        return 0;
    }
    // The rule is the same as for the player: if the exchange fails, TakeRecorder has handed the
    // recorder to the other side and it must not be touched here.
    CSoundIn* expected = recorder;
    if (m_recorder.compare_exchange_strong(expected, nullptr)) {
        recorder->DiscardRecording();  // a file that holds only its header is not left behind
        pipe->DestroyInput(recorder);
    }
    if (modem && !modem->GetLastErrorText().empty())
        seams->log->WriteLog(LOG_ERROR, 0, m_name.c_str(), "%s", modem->GetLastErrorText().c_str());
    seams->log->WriteLog(LOG_ERROR, kTextRecordFailed, m_name.c_str(), nullptr);
    return 1;
}

// Plays the clip's image as it is at this moment. The shared pointer keeps that image alive
// through the queue and the playback, even if the clip object itself is released.
HRESULT CCall::PlayMemoryBuffer(CMemoryBuffer* clip, VARIANT_BOOL_T* started) {
    if (!started) return E_INVALIDARG;
    *started = 0;
    if (!clip) return E_INVALIDARG;
    if (GetCallState() != LINECALLSTATE_CONNECTED)
        Log("Info: the call is not in connected state, PlayMemoryBuffer() may not work.");
    std::shared_ptr<const ClipImage> image = clip->GetImage();
    const std::string name = "MemoryBuffer:ID=" + clip->GetID();
    // A clip without audio is neither started nor queued. The result is still S_OK, with started
    // left at 0.
    if (image->format.empty()) {
        Log("Memory clip '%s' holds no audio.", clip->GetID().c_str());
        return S_OK;
    }
    // A clip starts only on an idle terminal with nothing waiting, whatever FullDuplexVoice says.
    bool queueEmpty;
    {
        // The lock covers only this look at the queue, because StartPlayback below takes it again.
        std::lock_guard<std::mutex> guard(m_mediaLock);
        queueEmpty = m_jobQueue.empty();
    }
    if (queueEmpty && !m_recorder.load() && !m_player.load() && !IsSpeakingNow()) {
        {
            std::lock_guard<std::mutex> guard(m_mediaLock);
            m_playClip = std::move(image);
        }
        m_playMode = SOUND_MODE_MEMORY;
        if (StartPlayback(name.c_str()) == 0) *started = -1;
        return S_OK;
    }
    JOB_ITEM job;
    job.data = CopyText(name.c_str());
    job.kind = JOB_KIND_MEMORY;
    job.param = SOUND_MODE_MEMORY;
    // The queued text is only the display name; the sound itself travels in hold until
    // StartNextJob passes it on.
    job.hold = std::move(image);
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        m_jobQueue.insert(m_jobQueue.begin(), std::move(job));
    }
    Log("Terminal busy. '%s' will be added to queue.", name.c_str());
    return S_OK;
}

// The pointer is copied under the lock and the level is read outside it, so a new recording can
// replace m_spectrum meanwhile without pulling the store away. The level is -1.0 when there is no
// spectrum, that is unless the latest recording set up used MONITOR:SIGNAL.
HRESULT CCall::GetfrequencyDB(float frequency, double* level) {
    if (!level) return E_POINTER;
    std::shared_ptr<Vesmor::Orvanel::SpectrumStore> store;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        store = m_spectrum;
    }
    *level = store ? store->LevelAt(frequency) : -1.0;
    return S_OK;
}

HRESULT CCall::get_FrequencyData(std::vector<float>& levels) {
    std::shared_ptr<Vesmor::Orvanel::SpectrumStore> store;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        store = m_spectrum;
    }
    levels = store ? store->Copy() : std::vector<float>();
    return S_OK;
}

// The view is this same call with one more reference, which the receiver has to release.
HRESULT CCall::get_WaveAnalysis(CCall** view) {
    if (!view) return E_INVALIDARG;
    AddRef();
    *view = this;
    return S_OK;
}

HRESULT CCall::get_FFT_Window(DWORD* type) {
    if (!type) return E_INVALIDARG;
    *type = m_fftWindow.load();
    return S_OK;
}

HRESULT CCall::set_FFT_Window(DWORD type) {
    m_fftWindow.store(type);
    return S_OK;
}

HRESULT CCall::get_AmplitudeThreshold(float* dB) {
    if (!dB) return E_INVALIDARG;
    *dB = m_amplitudeThreshold.load();
    return S_OK;
}

HRESULT CCall::set_AmplitudeThreshold(float dB) {
    m_amplitudeThreshold.store(dB);
    return S_OK;
}

HRESULT CCall::get_SilenceThreshold(float* dB) {
    if (!dB) return E_INVALIDARG;
    *dB = m_silenceThreshold.load();
    return S_OK;
}

// StartRecord gives this level to each new recorder, not only to one that monitors the signal; a
// running recorder keeps the level it was given at its start.
HRESULT CCall::set_SilenceThreshold(float dB) {
    m_silenceThreshold.store(dB);
    return S_OK;
}

HRESULT CCall::get_minSilenceDuration(DWORD* ms) {
    if (!ms) return E_INVALIDARG;
    *ms = m_minSilenceDuration.load();
    return S_OK;
}

HRESULT CCall::set_minSilenceDuration(DWORD ms) {
    m_minSilenceDuration.store(ms);
    return S_OK;
}

HRESULT CCall::get_ReportFrequencyData(VARIANT_BOOL_T* on) {
    if (!on) return E_INVALIDARG;
    *on = m_reportFrequencyData.load() ? -1 : 0;
    return S_OK;
}

// Any value other than 0 switches the report on, and the getter then returns -1 whatever was set.
HRESULT CCall::set_ReportFrequencyData(VARIANT_BOOL_T on) {
    m_reportFrequencyData.store(on != 0);
    return S_OK;
}

HRESULT CCall::get_FrequencySegmentLimit(DWORD* ms) {
    if (!ms) return E_INVALIDARG;
    *ms = m_frequencySegmentLimit.load();
    return S_OK;
}

HRESULT CCall::set_FrequencySegmentLimit(DWORD ms) {
    if (ms < 1) return SetErrMsg(E_INVALIDARG, "FrequencySegmentLimit must be 1 ms or more.");
    m_frequencySegmentLimit.store(ms);
    return S_OK;
}

// Asks the recorder to stop and leaves it in its slot; it is taken out through TakeRecorder once
// it has closed. Unlike StopPlayBack this keeps the job queue, so a waiting job can start
// afterwards.
HRESULT CCall::StopRecord() {
    CSoundIn* recorder = m_recorder.load();
    if (!recorder) return S_OK;
    const EngineSeams* seams = GetSeams();
    if (m_atFlag) {
        recorder->Stop();  // a modem recorder is stopped directly; its close comes from the modem
    } else if (CPipe* pipe = seams ? seams->host->GetPipe() : nullptr) {
        pipe->StopInput(recorder);
    }
    Log("Stopping record wave.");
    m_recordMode = 0;
    return S_OK;
}

// The exchange gives the recorder to one caller only, who then owns it. A second caller, or one
// that comes after a failed start took it back, gets null.
CSoundIn* CCall::TakeRecorder() { return m_recorder.exchange(nullptr); }

// The recorder slot must be empty by now: with a recorder still in it, StartNextJob would leave a
// waiting recording in the queue.
void CCall::OnRecordDone() { StartNextJob(JOB_KIND_RECORD, false); }

void CCall::OnWaveInBuffer(const void* data, LONG bytes) {
    if (const EngineSeams* seams = GetSeams()) seams->events->Fire_OnWaveInBuffer(this, data, bytes);
}
