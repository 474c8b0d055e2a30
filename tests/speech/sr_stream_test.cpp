// The recognition stream on a connected call of the virtual telephony service: it records through a
// recorder of its own while listening runs, bounds its backlog, wakes its reader when listening stops,
// and its recorder's close is the end of the recognition stream, not the end of the call's recording.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "objects/Call.h"
#include "speech/ConnectedCall.h"
#include "speech/SpeechStream.h"

namespace {

class SRStreamTest : public speechtest::ConnectedCallTest {
protected:
    void Bind(CSRStream& stream, LONG bufferSize) {
        stream.Init(incoming, control->GetWindowHandle(), bufferSize, -1, &kFormat, control->GetPipe(), nullptr);
    }
    static constexpr WAVEFORMATEX kFormat = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
};

TEST_F(SRStreamTest, ListeningRecordsAndTheReaderGetsTheBlocks) {
    Connect();
    CSRStream stream;
    Bind(stream, 1600);
    EXPECT_EQ(stream.GetState(), CSRStream::STATE_CLOSED);
    ASSERT_EQ(stream.SetState(SPAS_RUN, 0), S_OK);
    EXPECT_EQ(stream.GetState(), CSRStream::STATE_RUN);
    EXPECT_TRUE(stream.HasRecorder());
    std::vector<BYTE> buffer(3200);
    ULONG total = 0;
    while (total < 8000) {
        ULONG read = 0;
        ASSERT_EQ(stream.Read(buffer.data(), static_cast<ULONG>(buffer.size()), &read), S_OK);
        ASSERT_GT(read, 0u);
        total += read;
    }
    CSRStream::Status status;
    ASSERT_EQ(stream.GetStatus(&status), S_OK);
    EXPECT_EQ(status.freeBufferSpace, CSRStream::kFreeSpace);
    EXPECT_EQ(status.state, CSRStream::STATE_RUN);
    EXPECT_EQ(status.currentSeekPosition, total);
    EXPECT_EQ(status.nonBlockingIO, stream.GetQueuedBytes());
    ASSERT_EQ(stream.SetState(SPAS_STOP, 0), S_OK);
    EXPECT_FALSE(stream.HasRecorder());
    // The recorder's close ends the recognition stream; the call's own recording is not touched.
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnSpeechRecognition, incoming).empty(); }));
    EXPECT_EQ(Events().Of(EVT_OnSpeechRecognition, incoming)[0].a, 34u);
    EXPECT_TRUE(LogHas("End of speech recognition stream."));
    EXPECT_TRUE(Events().Of(EVT_OnRecordComplete, incoming).empty());
}

TEST_F(SRStreamTest, BacklogIsBoundedWhileNobodyReads) {
    Connect();
    CSRStream stream;
    const LONG block = 1600;
    Bind(stream, block);
    ASSERT_EQ(stream.SetState(SPAS_RUN, 0), S_OK);
    // Two seconds of audio arrive (32,000 bytes); at most 12,288 bytes and one block stay.
    const DWORD start = GetTickCount();
    ASSERT_TRUE(PumpUntil([&] { return stream.GetQueuedBytes() > CSRStream::kBacklogBytes; }, 3000));
    PumpUntil([&] { return GetTickCount() - start > 2000; }, 3000);
    EXPECT_LE(stream.GetQueuedBytes(), CSRStream::kBacklogBytes + static_cast<DWORD>(block));
    // Closing drops the queue.
    ASSERT_EQ(stream.SetState(SPAS_CLOSED, 0), S_OK);
    EXPECT_EQ(stream.GetQueuedBytes(), 0u);
    EXPECT_EQ(stream.GetState(), CSRStream::STATE_CLOSED);
}

TEST_F(SRStreamTest, StoppingWakesAWaitingReader) {
    Connect();
    CSRStream stream;
    Bind(stream, 1600);
    ASSERT_EQ(stream.SetState(SPAS_RUN, 0), S_OK);
    ASSERT_EQ(stream.SetState(SPAS_PAUSE, 0), S_OK);
    // Not listening: a read returns at once with nothing.
    std::vector<BYTE> buffer(64000);
    ULONG read = 7;
    ASSERT_EQ(stream.Read(buffer.data(), static_cast<ULONG>(buffer.size()), &read), S_OK);
    EXPECT_EQ(read, 0u);
    // Listening: a reader that wants more than is queued waits, and the stop wakes it.
    ASSERT_EQ(stream.SetState(SPAS_RUN, 0), S_OK);
    std::atomic<bool> returned{false};
    CSRStream::Status status;
    std::thread reader([&] {
        ULONG got = 0;
        while (stream.GetState() == CSRStream::STATE_RUN) stream.Read(buffer.data(), 16, &got);
        returned = true;
    });
    PumpUntil([&] { return stream.GetStatus(&status) == S_OK && status.currentSeekPosition > 0; }, 1000);
    const DWORD stopAt = GetTickCount();
    ASSERT_EQ(stream.SetState(SPAS_STOP, 0), S_OK);
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_LT(GetTickCount() - stopAt, CSRStream::kReaderWaitMs);
}

TEST_F(SRStreamTest, RecogniserInterfaceEdges) {
    Connect();
    CSRStream stream;
    struct Row {
        int64_t move;
        DWORD origin;
        HRESULT expected;
    } seeks[] = {{0, STREAM_SEEK_CUR, S_OK}, {4, STREAM_SEEK_CUR, E_INVALIDARG}, {0, STREAM_SEEK_SET, E_INVALIDARG}};
    for (const auto& row : seeks) EXPECT_EQ(stream.Seek(row.move, row.origin, nullptr), row.expected) << row.move;
    BYTE byte = 0;
    EXPECT_EQ(stream.Write(&byte, 1, nullptr), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(stream.GetStatus(nullptr), E_POINTER);
    WAVEFORMATEX* format = nullptr;
    EXPECT_EQ(stream.GetFormat(nullptr, &format), E_NOTIMPL);  // no format before Init
    Bind(stream, 0);
    EXPECT_EQ(stream.GetFormat(nullptr, nullptr), E_NOTIMPL);
    ASSERT_EQ(stream.GetFormat(nullptr, &format), S_OK);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->nSamplesPerSec, 8000u);
    CoTaskMemFree(format);
    EXPECT_EQ(stream.SetState(99, 0), S_OK);  // an unknown state changes nothing
    EXPECT_EQ(stream.GetState(), CSRStream::STATE_CLOSED);
    ASSERT_NE(stream.EventHandle(), nullptr);
}

}  // namespace
