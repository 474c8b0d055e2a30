// The speech engines' audio through the call's own media path (stream mode: the control's
// SAPI_UseNativeAudioObj off, or a line in AT-command mode).
//
// CTTSStream is the output of a voice. The voice writes its synthesized audio (Write) and marks the
// start and end of each text (Seek, a move of 0 from the current position). The stream queues the
// audio and plays it through a player of the media engine in application-data mode: a wave/out
// player with 4 buffers, or the voice modem's player on an AT-command line. It reports speech
// started (1) when its player starts and speech complete (2) when the player closes, as message
// 1049 to the control's dispatcher; a bookmark of the voice (OnBookmark, with the bytes it had written
// before it) as bookmark (4) once its player has read up to it, so that the listener hears of it when the
// audio before it plays. A bookmark in audio that is never heard (stopped, or left by an earlier call) is
// not posted.
//
//   fill levels, in thresholds (the play buffer length, 4096 bytes when below 1):
//     no player, queued >= 4          the player starts (pre-fill)
//     no player, end of the text      the player starts (a short text is heard too)
//     player, queued >= 1             the writer waits (at most 3000 ms) until the player's reads
//                                     bring the queue below one threshold
//   state: 3 idle -> Seek -> 0 text begun -> Write -> 1 audio arriving -> Seek -> 3 synthesis ended;
//   StopPlayer with a player -> 2 stopped (writes ignored) -> the player's close -> 3, queue empty.
//   A text that yields no audio (or was stopped before its player existed) still reports 1 and 2.
//
//   Pause holds the listener at the next word boundary it reaches. The stream counts the bytes the voice
//   gives it (the offsets the voice's word boundaries carry), and knows how far its player has read; the
//   voice tells it each boundary (OnWordBoundary) and holds itself at the next word it synthesises. While
//   paused the player reads on up to the next boundary, then silence until the resume, so that it neither
//   cuts a word nor runs dry and closes (which would end the text early):
//     paused, boundary ahead in the queue     read up to it, then held (silence)
//     paused, no boundary known, queue empty  silence (the voice is held, or behind): read on when it writes
//     paused, text ended, nothing left        the text ends (no word of it is left to hold at)
//     resumed                                 the player reads on from where it is held
//   The same for the voice modem's player, which cannot pause itself. While paused the writer is not held
//   back: the voice writes at most the rest of its word.
//
//   The listener is behind the player's reads by what its device holds (up to four buffers, about a second
//   at 4096 bytes). A wave/out player tells where its listener is (the device's position), and the stream
//   keeps what it gave the device (its fills, in order) until it has played. So a pause or a stop at the
//   next word holds the listener at the next boundary after what it has heard, not after what was read:
//     boundary not yet given to the device   the device plays on, the player reads up to it (as above)
//     boundary at the device already         the device is paused where it is, what it has not played
//                                            goes back to the front of the queue, the player is replaced
//                                            by a new one that reads on from there up to the boundary
//   The replacement is no new text: neither the old player's close nor the new one's start is posted. A
//   bookmark is posted once the device has played the audio before it. The voice modem's player tells its
//   far end's place too (what it gave the modem less what waits in the port, played at the format's
//   rate); as the modem cannot pause, its place is taken as it plays on, and the replacement follows the
//   modem's end of the play with its buffer dropped (DLE CAN).
//
//   A stop at the next word (StopAtNextWord) ends the speech at the next word boundary the listener
//   reaches in the same way: the player reads on up to it (silence while the voice has not written that
//   far), then gets nothing more of the stopped speech, plays out what it holds and closes (speech
//   complete, once). The stopped speech is the text the voice writes at the stop and all it wrote before;
//   a text it begins later is heard.
//     boundary ahead of the player        read up to it, then the stopped speech ends
//     boundary already read past          the next one after it
//     player exactly at a boundary        ends there: nothing more is read
//     no boundary known yet               read on (silence once the queue is empty) until the voice tells
//                                         one: the voice stops at its next word and tells that one
//     the text ends first                 read to its end
//   What the voice still writes of a text stopped before its end (it stops at its next word, which may
//   be after the one the listener is stopped at) is not queued, and that text's end only ends it. An
//   immediate stop (StopPlayer) ends the player at once.
//
// CSRStream is the audio input of a recogniser: it records through a recorder of the media engine in
// application-data mode (wave/in, or the voice modem's recorder), queues at most 12,288 bytes of
// recorded blocks (the rest is dropped rather than block the wave thread) and hands them to the
// recogniser's Read, which waits (at most 4000 ms at a time) while listening runs and nothing is
// queued. The recorder's close is reported as message 1050.
//
// Threads: Write, Seek, Read and SetState run on the speech engines' threads, the data callbacks on
// the wave thread (the modem's thread for modem players and recorders), Init and StopPlayer on the
// host's. Each stream's lock guards its queue, counters, state and format; no wait and no
// notification happens while it is held. A closed player is deleted only after the next one has
// started (or with the stream), so that the close message naming it never meets a new player at its
// address; the dispatcher ends only the call's own player, by the player a close message names.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/speech/sapi.h"
#include "platform/win32/win32_types.h"

class CPipe;
class CSoundFile;
class CSoundOut;
class CSoundIn;
class CVoiceModemEx;
class CBuffer;
class IMyIUnknown;

// One queued block of audio: bytes still to be read from the read position on.
struct SpeechStreamBlock {
    std::unique_ptr<BYTE[]> data;
    DWORD size = 0;
    DWORD read = 0;  // read position
    uint64_t start = 0;  // offset of its first byte in all the voice has written
    DWORD Remaining() const { return size - read; }
};

class CTTSStream : public ISpStreamFormat {
public:
    static constexpr LONG kDefaultThreshold = 4096;  // bytes, when the play buffer length is below 1
    static constexpr DWORD kPrefillThresholds = 4;    // thresholds queued before the player starts
    static constexpr DWORD kWriterWaitMs = 3000;      // longest wait of a writer for the queue to drain
    static constexpr DWORD kPlayerBuffers = 4;        // buffers of the wave/out player
    enum : DWORD { STATE_BEGUN = 0, STATE_AUDIO = 1, STATE_STOPPED = 2, STATE_IDLE = 3 };

    CTTSStream();
    ~CTTSStream() override;
    CTTSStream(const CTTSStream&) = delete;
    CTTSStream& operator=(const CTTSStream&) = delete;

    // Binds the stream to a call (a counted reference; the previous call is released) with its play
    // buffer length, wave/out device, playback format (copied), wave thread and voice modem (or none).
    // The queue left by the previous call is emptied with its byte count.
    void Init(IMyIUnknown* call, HWND window, LONG threshold, LONG deviceId, const WAVEFORMATEX* format, CPipe* pipe,
              CVoiceModemEx* modem);

    // The voice's side.
    HRESULT Write(const void* data, ULONG bytes, ULONG* written) override;
    HRESULT Seek(int64_t move, DWORD origin, uint64_t* position) override;
    HRESULT GetFormat(GUID* formatId, WAVEFORMATEX** format) override;
    HRESULT Read(void* data, ULONG bytes, ULONG* read);
    HRESULT SetSize(uint64_t size);

    // The voice's stop: with a player, state 2 and the player stops. Without a player the queue is
    // emptied and the rest of the text is ignored.
    void StopPlayer();
    // The voice's stop at the next word: the player plays on to the next word boundary the listener
    // reaches (or to the end of the text when none comes), then the stopped speech ends. Nothing to stop,
    // or a stop under way: nothing changes.
    void StopAtNextWord();
    // A text spoken before the voice stopped takes the stop back: the stopped speech plays on, unless the
    // player has reached the stop already.
    void CancelStopAtNextWord();
    // True while a stop at the next word waits for the player to reach it.
    bool IsStoppingAtNextWord();
    // The voice's pause and resume: the player reads on to the next word boundary and is held there
    // until the resume (a player started while paused too).
    void PausePlayer(bool pause);
    bool IsPaused();
    // True while a paused player is held at a word boundary.
    bool IsHeld();
    // A word boundary of the voice: offset = the bytes it had written before the word (the voice's
    // audio stream offset). Boundaries come in order; one the player has read past is of no use.
    void OnWordBoundary(uint64_t offset);
    // A bookmark of the voice: offset = the bytes it had written before it. Posted (4) once the player has
    // read up to it (at once when it has); never when the audio before it is not heard.
    void OnBookmark(uint64_t offset);
    // Bytes the voice has given the stream since its creation, and where the player's reading is in them.
    uint64_t GetWrittenOffset();
    uint64_t GetReadOffset();
    // Where the player's last read of the voice's audio ended (silence not counted); after the listener was
    // held back at a word, where it had heard.
    uint64_t GetLastReadOffset();
    // How far the listener has heard the voice's audio, as the player's device (or the modem's player)
    // last told.
    uint64_t GetHeardOffset();
    // True while a player is being replaced to hold the listener at the word it hears.
    bool IsCuttingBack();
    // The data callback of a player of this stream (a null block: that player closed).
    void OnPlayerBuffer(CSoundFile* from, CBuffer* block);

    DWORD GetState();
    DWORD GetQueuedBytes();
    LONG GetThreshold();
    bool HasPlayer();
    // The player while it plays (tests); null when there is none.
    CSoundOut* GetPlayer();

private:
    static void DataCallback(CSoundFile* stream, void* user, CBuffer* block);
    // Starts the player when there is none: 0 started (or already there), 1 failed. Lock not held.
    // announce: the start is posted (not for a player that replaces one within a text).
    LONG StartPlayer(bool announce = true);
    // A pause or a stop at the next word: when the next boundary after what the listener has heard is at
    // the player's device already, the device is paused there, what it has not played is queued again and
    // the player is replaced. Lock not held.
    void CutBackToTheListener();
    // The voice offset the listener has heard once the device has played deviceBytes of this player's
    // fills. Lock held.
    uint64_t HeardAtLocked(uint64_t deviceBytes) const;
    // The fills beyond deviceBytes go back to the front of the queue. Lock held.
    void RewindLocked(uint64_t deviceBytes);
    // Keeps a fill of the current player: voice bytes from offset `voice` (kNoOffset: silence). Lock held.
    void KeepFillLocked(const BYTE* data, DWORD length, uint64_t voice);
    // Every block freed, queued bytes 0. Lock held.
    void DropQueueLocked();
    // Where the player reads next, in all the voice has written. Lock held.
    uint64_t ReadOffsetLocked() const;
    // Copies at most want bytes from the oldest blocks, with the count and the last read offset. Lock held.
    DWORD TakeLocked(BYTE* out, DWORD want);
    // The bookmarks the player has read up to leave the list: how many to post. Lock held.
    int DueBookmarksLocked();
    // Posts that many bookmarks to the call. Lock not held.
    void PostBookmarks(int count);
    // Forgets the boundaries before offset. Lock held.
    void DropBoundariesLocked(uint64_t offset);
    // Fills the block of a player that is paused or stopping at the next word: up to the next boundary,
    // then silence. Lock held; the bytes of the queue it took.
    DWORD FillToWordLocked(CBuffer* block);
    // A stop at the next word takes effect once the player is at its boundary (or held at one). Lock held.
    void StopIfAtWordLocked();
    // The stopped speech ends where the player reads: what is queued of it goes, and so does what the
    // voice still writes of its text. Lock held.
    void CutLocked();
    // The close of the current player: it retires, the queue goes, state 3. Lock held; the call to
    // tell (one reference for the caller).
    IMyIUnknown* ClosePlayerLocked();
    void Post(IMyIUnknown* call, LONG code);

    // A player with the format buffer it reads for its whole life.
    struct Player {
        CSoundOut* player = nullptr;
        std::unique_ptr<BYTE[]> format;
    };
    static void Destroy(CPipe* pipe, std::vector<Player>& players);

    std::mutex m_lock;
    std::vector<BYTE> m_format;  // WAVEFORMATEX with its extra bytes
    LONG m_deviceId = -1;
    Player m_current;
    bool m_starting = false;     // a StartPlayer is under way (outside the lock)
    bool m_started = false;      // the current player's Start returned
    bool m_closedEarly = false;  // the current player closed before its Start returned
    bool m_reported = false;     // the current text's start and end were posted already
    std::vector<Player> m_retired;  // closed players, deleted once a newer one started
    CPipe* m_pipe = nullptr;
    DWORD m_state = STATE_IDLE;
    std::deque<SpeechStreamBlock> m_queue;
    DWORD m_queued = 0;
    HANDLE m_writerEvent = nullptr;
    LONG m_threshold = kDefaultThreshold;
    IMyIUnknown* m_call = nullptr;
    CVoiceModemEx* m_modem = nullptr;
    int m_stopping = 0;  // StopPlayer and PausePlayer calls using a player outside the lock
    bool m_closing = false;
    int m_paused = 0;                 // pauses not yet resumed (the voice counts them too)
    bool m_held = false;              // paused at a word boundary: the player reads silence
    uint64_t m_written = 0;           // bytes the voice has given (including those a stop ignored)
    std::deque<uint64_t> m_boundaries;  // word boundaries not yet read past, in order
    static constexpr uint64_t kNoOffset = UINT64_MAX;
    bool m_stopAtWord = false;         // a stop at the next word waits for the player to reach it
    uint64_t m_stopEnd = kNoOffset;    // the end of the stopped speech; none while the voice writes its text
    bool m_cut = false;                // the text the voice writes was stopped: its rest is not queued
    uint64_t m_lastRead = 0;           // where the player's last read ended
    std::deque<uint64_t> m_bookmarks;  // bookmarks the listener has not heard yet, in order
    // What the current player gave its device, in order, until it has played: for the listener's place.
    struct Fill {
        uint64_t device = 0;              // its first byte in what the player gave the device
        uint64_t voice = UINT64_MAX;      // its first byte in what the voice wrote; none: silence
        std::vector<BYTE> data;           // the voice's bytes (silence keeps only its length)
        DWORD length = 0;
    };
    std::deque<Fill> m_fills;
    uint64_t m_deviceBytes = 0;        // bytes the current player gave its device
    uint64_t m_heard = 0;              // the listener's place in the voice's audio
    std::deque<uint64_t> m_pastBoundaries;  // boundaries read past, kept while the device may hold them
    bool m_replacing = false;          // the player is being replaced at the listener's place
    bool m_keeping = false;            // the fill under way is the current player's: kept in m_fills
    uint64_t m_unheardBelow = 0;       // beyond the last read, what was written before this is never heard
};

class CSRStream : public ISpAudio {
public:
    static constexpr DWORD kBacklogBytes = 12288;  // queued bytes beyond which recorded blocks are dropped
    static constexpr DWORD kReaderWaitMs = 4000;  // longest single wait of a reader for data
    static constexpr DWORD kFreeSpace = 4000;     // what GetStatus reports as free
    enum : DWORD { STATE_CLOSED = 0, STATE_RUN = 3 };

    struct Status {
        DWORD freeBufferSpace = 0;
        DWORD nonBlockingIO = 0;
        DWORD state = 0;
        uint64_t currentSeekPosition = 0;
        uint64_t currentDevicePosition = 0;
        DWORD audioLevel = 0;
        DWORD reserved = 0;
    };

    CSRStream();
    ~CSRStream() override;
    CSRStream(const CSRStream&) = delete;
    CSRStream& operator=(const CSRStream&) = delete;

    // As for the output stream, but the queue and its counters are kept and the buffer size is taken
    // as given (below 1 the recorder keeps its own).
    void Init(IMyIUnknown* call, HWND window, LONG bufferSize, LONG deviceId, const WAVEFORMATEX* format, CPipe* pipe,
              CVoiceModemEx* modem);

    // The recogniser's side. Read returns with data, or once listening stopped (also with nothing); a
    // wait of 4000 ms without data while listening goes on waits again.
    HRESULT Read(void* data, ULONG bytes, ULONG* read) override;
    HRESULT Write(const void* data, ULONG bytes, ULONG* written) override;
    HRESULT Seek(int64_t move, DWORD origin, uint64_t* position) override;
    HRESULT GetFormat(GUID* formatId, WAVEFORMATEX** format) override;
    // SPAS_CLOSED drops the queue and stops; SPAS_STOP and SPAS_PAUSE stop; SPAS_RUN starts recording;
    // any other value does nothing.
    HRESULT SetState(SPAUDIOSTATE state, uint64_t reserved) override { return SetState(static_cast<DWORD>(state), reserved); }
    HRESULT SetState(DWORD state, uint64_t reserved);
    HRESULT GetStatus(Status* status);
    HANDLE EventHandle() override { return m_dataEvent; }

    // The data callback of a recorder of this stream (a null block: it closed): 0 the block was
    // taken, 1 it was dropped.
    LONG OnRecorderBuffer(CSoundFile* from, CBuffer* block);

    DWORD GetState();
    DWORD GetQueuedBytes();
    bool HasRecorder();

private:
    static void DataCallback(CSoundFile* stream, void* user, CBuffer* block);
    void StartRecorder();
    void StopRecorder();
    void DropQueueLocked();

    std::mutex m_lock;
    std::vector<BYTE> m_format;
    LONG m_deviceId = -1;
    // A recorder with the format buffer it reads for its whole life.
    struct Recorder {
        CSoundIn* recorder = nullptr;
        std::unique_ptr<BYTE[]> format;
    };
    static void Destroy(CPipe* pipe, std::vector<Recorder>& recorders);
    Recorder m_current;
    std::vector<Recorder> m_retired;  // stopped recorders, deleted once a newer one started
    CPipe* m_pipe = nullptr;
    DWORD m_state = STATE_CLOSED;
    HANDLE m_dataEvent = nullptr;
    std::deque<SpeechStreamBlock> m_queue;
    DWORD m_queued = 0;
    uint64_t m_readTotal = 0;
    LONG m_bufferSize = 0;
    IMyIUnknown* m_call = nullptr;
    CVoiceModemEx* m_modem = nullptr;
    int m_stopping = 0;
    bool m_closing = false;
};
