#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "control/Vesmor.h"
#include "media/SoundFile.h"
#include "media/WaveFormat.h"
#include "platform/win32/win32_text.h"

namespace {

class FakeOwner : public IMyIUnknown {
public:
    ~FakeOwner() override = default;
    void ReportError(const char* text, LONG) override { reports.push_back(text ? text : ""); }
    std::string Last() const { return reports.empty() ? std::string("<none>") : reports.back(); }
    std::vector<std::string> reports;
};

// Little-endian pieces of RIFF files.
std::string Le16(unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string Le32(unsigned v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
std::string Chunk(const char* id, const std::string& body) {
    std::string out = std::string(id, 4) + Le32(static_cast<unsigned>(body.size())) + body;
    if (body.size() % 2) out += '\0';
    return out;
}
std::string Riff(const std::string& body) {
    return "RIFF" + Le32(static_cast<unsigned>(body.size() + 4)) + "WAVE" + body;
}
std::string Record(const WAVEFORMATEX* f) {
    return std::string(reinterpret_cast<const char*>(f), sizeof(WAVEFORMATEX) + f->cbSize);
}
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::string Fixture(const char* name) {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "audio" / name).string();
}

const WAVEFORMATEX kPcm8k8 = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
const WAVEFORMATEX kPcm8k16 = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
const WAVEFORMATEX kALaw8k = {WAVE_FORMAT_ALAW, 1, 8000, 8000, 1, 8, 0};
const WAVEFORMATEX kMuLaw8k = {WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8, 0};

class MediaWaveFile : public ::testing::Test {
protected:
    // A stream on its own format buffer: a writer in the given format, or a reader (tag 0).
    std::unique_ptr<CSoundFile> NewStream(const WAVEFORMATEX* format = nullptr) {
        std::vector<BYTE>& buffer = formats.emplace_back(AcmMaxFormatSize(), 0);
        if (format) std::memcpy(buffer.data(), format, sizeof(WAVEFORMATEX) + format->cbSize);
        auto stream = std::make_unique<CSoundFile>(&owner);
        stream->SetWaveFormat(reinterpret_cast<WAVEFORMATEX*>(buffer.data()));
        return stream;
    }
    std::string WriteWave(const std::string& name, const WAVEFORMATEX* format, const std::string& audio) {
        const std::string path = dir.File(name);
        auto writer = NewStream(format);
        EXPECT_EQ(writer->Open(SOUND_MODE_RECORD_FILE, path.c_str()), 0) << owner.Last();
        EXPECT_EQ(writer->Write(reinterpret_cast<const BYTE*>(audio.data()), static_cast<DWORD>(audio.size())),
                  static_cast<LONG>(audio.size()));
        writer->Close();
        return path;
    }

    FakeOwner owner;
    ScratchDir dir;
    std::vector<std::vector<BYTE>> formats;
};

TEST_F(MediaWaveFile, RiffWriterOutputIsByteExact) {
    for (size_t count : {5u, 6u}) {
        SCOPED_TRACE(count);
        const std::string audio(count, '\x7F');
        const std::string path = WriteWave("exact" + std::to_string(count) + ".wav", &kPcm8k8, audio);
        const std::string expected = Riff(Chunk("fmt ", Record(&kPcm8k8)) + Chunk("data", audio));
        const std::string file = ReadWholeFile(path);
        EXPECT_EQ(file, expected);
        EXPECT_EQ(file.size() % 2, 0u);  // an odd data chunk is padded
        EXPECT_EQ(static_cast<unsigned char>(file[16]), 18u);  // the 'fmt ' chunk of PCM is 18 bytes
    }
}

TEST_F(MediaWaveFile, WrittenFileReadsBack) {
    std::string audio;
    for (int i = 0; i < 1000; ++i) audio += static_cast<char>(i % 251);
    const std::string path = WriteWave("back.wav", &kPcm8k16, audio);

    auto reader = NewStream();
    ASSERT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 0) << owner.Last();
    EXPECT_EQ(reader->GetState(), SOUND_STATE_SOURCE);
    EXPECT_EQ(std::memcmp(reader->GetWaveFormat(), &kPcm8k16, sizeof(WAVEFORMATEX)), 0);
    EXPECT_EQ(reader->GetDataSize(), 1000u);
    EXPECT_EQ(reader->GetBufferSize(), 4000);
    EXPECT_FALSE(reader->IsRaw());

    std::string got;
    std::vector<DWORD> lengths;
    CBuffer block(300, true);
    while (reader->Read(&block)) {
        lengths.push_back(block.length);
        got.append(reinterpret_cast<char*>(block.data), block.length);
    }
    EXPECT_EQ(lengths, (std::vector<DWORD>{300, 300, 300, 100}));
    EXPECT_EQ(got, audio);
    EXPECT_EQ(reader->GetPosition(), 1000u);
    EXPECT_EQ(block.length, 0u);

    // A stream may be closed and opened again on the next file (tag 0 again: read the file's own).
    reader->Close();
    reader->GetWaveFormat()->wFormatTag = WAVE_FORMAT_UNKNOWN;
    ASSERT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 0);
    ASSERT_TRUE(reader->Read(&block));
    EXPECT_EQ(block.data[1], 1);
}

TEST_F(MediaWaveFile, BufferSizeFollowsTheFileFormat) {
    ADPCMWAVEFORMAT adpcm;
    MakeMsAdpcmFormat(0, &adpcm);
    struct Row {
        const WAVEFORMATEX* format;
        LONG bufferSize;
    };
    const Row rows[] = {{&kPcm8k16, 4000}, {&kALaw8k, 16000}, {&kMuLaw8k, 16000}, {&adpcm.wfx, 8192}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.format->wFormatTag);
        const std::string path = WriteWave("size" + std::to_string(n++) + ".wav", r.format, std::string(512, '\1'));
        auto reader = NewStream();
        ASSERT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 0) << owner.Last();
        EXPECT_EQ(reader->GetBufferSize(), r.bufferSize);
        EXPECT_EQ(+reader->GetWaveFormat()->cbSize, r.format->cbSize);
    }
}

TEST_F(MediaWaveFile, HeaderlessFilesByExtension) {
    const std::string audio(10, '\x33');
    for (const char* name : {"a.PCM", "b.raw", "c.Mp3", "d.wav"}) {
        SCOPED_TRACE(name);
        owner.reports.clear();
        const std::string path = WriteWave(name, &kPcm8k16, audio);
        const bool raw = std::string(name) != "d.wav";
        const std::string file = ReadWholeFile(path);
        if (raw) {
            EXPECT_EQ(file, audio);
            EXPECT_EQ(owner.Last(), "Save file as RAW (without RIFF wave header) format.");
        } else {
            EXPECT_EQ(file.size(), 46u + audio.size());
            EXPECT_TRUE(owner.reports.empty());
        }
    }
}

TEST_F(MediaWaveFile, MemoryImageSource) {
    const std::string audio = "\x01\x02\x03\x04\x05\x06";
    const std::string image = Riff(Chunk("LIST", "junk") + Chunk("fmt ", Record(&kPcm8k16)) + Chunk("data", audio));
    auto stream = NewStream();
    EXPECT_EQ(stream->OpenMemory(reinterpret_cast<const BYTE*>(image.data()), static_cast<DWORD>(image.size())), 0);
    ASSERT_EQ(stream->GetState(), SOUND_STATE_SOURCE) << owner.Last();
    EXPECT_EQ(stream->GetBufferSize(), 8000);
    EXPECT_EQ(stream->GetDataSize(), 6u);
    CBuffer block(100, true);
    ASSERT_TRUE(stream->Read(&block));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data), block.length), audio);
    EXPECT_FALSE(stream->Read(&block));
    stream->Close();

    // An image that is no wave file leaves the stream closed.
    const std::string bad = "RIFF\x04\x00\x00\x00WAVE";
    auto broken = NewStream();
    EXPECT_EQ(broken->OpenMemory(reinterpret_cast<const BYTE*>(bad.data()), static_cast<DWORD>(bad.size())), 0);
    EXPECT_EQ(broken->GetState(), SOUND_STATE_CLOSED);
    EXPECT_FALSE(broken->HasFile());
}

TEST_F(MediaWaveFile, SixteenByteFormatChunkGivesZeroCbSize) {
    const std::string pcm = Record(&kPcm8k16).substr(0, 16);
    const std::string path = dir.File("short-fmt.wav");
    WriteFile(path, Riff(Chunk("fmt ", pcm) + Chunk("data", "abcd")));
    auto reader = NewStream();
    reader->GetWaveFormat()->cbSize = 0xEEEE;  // whatever the buffer held before
    ASSERT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 0) << owner.Last();
    EXPECT_EQ(+reader->GetWaveFormat()->cbSize, 0);
    EXPECT_EQ(+reader->GetWaveFormat()->nAvgBytesPerSec, 16000u);

    DWORD size = 0;
    std::unique_ptr<BYTE[]> chunk = ReadWaveFileFormat(path.c_str(), &size);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(size, 16u);
}

TEST_F(MediaWaveFile, ReadFailuresAreReportedAndLeaveTheStreamClosed) {
    const std::string fmt = Chunk("fmt ", Record(&kPcm8k16));
    struct Row {
        const char* name;
        std::string bytes;
        std::string report;
    };
    const Row rows[] = {
        {"empty-data", Riff(fmt + Chunk("data", "")), "no data in the data chunk"},
        {"three-bytes", "abc", "Error descending into file. (265)."},
        // cbSize 40 in a chunk of 20 bytes
        {"lying-cbsize", Riff(Chunk("fmt ", Record(&kPcm8k16) + "xy").replace(24, 2, Le16(40)) + Chunk("data", "ab")),
         "Error reading PCM wave format record"},
        {"tiny-fmt", Riff(Chunk("fmt ", std::string(10, '\1')) + Chunk("data", "ab")),
         "Error reading PCM wave format record"},
        {"no-fmt", Riff(Chunk("data", "abcd")), "Error descending in wave file (265)."},
        {"no-data", Riff(fmt + Chunk("junk", "zz")), "error reading data chunk (265)."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.File(std::string(r.name) + ".wav");
        WriteFile(path, r.bytes);
        auto reader = NewStream();
        EXPECT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 1);
        EXPECT_EQ(reader->GetState(), SOUND_STATE_CLOSED);
        EXPECT_FALSE(reader->HasFile());
        EXPECT_EQ(owner.Last(), r.report);
    }
    // The format reader refuses the lying chunk as well.
    DWORD size = 7;
    EXPECT_EQ(ReadWaveFileFormat(dir.File("lying-cbsize.wav").c_str(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ReadWaveFileFormat(dir.File("tiny-fmt.wav").c_str(), &size), nullptr);
}

TEST_F(MediaWaveFile, CutShortFilesPlayWhatTheyHold) {
    const std::string fmt = Chunk("fmt ", Record(&kPcm8k16));
    const std::string audio = "abcdef";
    struct Row {
        const char* name;
        std::string bytes;
    };
    const Row rows[] = {
        {"data past the end", Riff(fmt + "data" + Le32(1000) + audio)},
        {"data size 0x7FFFFFFF", Riff(fmt + "data" + Le32(0x7FFFFFFF) + audio)},
        {"RIFF and data past the end", "RIFF" + Le32(100000) + "WAVE" + fmt + "data" + Le32(99000) + audio},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.File("cut.wav");
        WriteFile(path, r.bytes);
        auto reader = NewStream();
        ASSERT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 0) << owner.Last();
        EXPECT_EQ(reader->GetDataSize(), audio.size());
        CBuffer block(100, true);
        ASSERT_TRUE(reader->Read(&block));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data), block.length), audio);
        EXPECT_FALSE(reader->Read(&block));
        reader->Close();
    }
    // A file that is no RIFF WAVE is still refused as such.
    const std::string path = dir.File("not-riff.wav");
    WriteFile(path, "RIFX" + Le32(4) + "WAVE");
    auto reader = NewStream();
    EXPECT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 1);
    EXPECT_EQ(owner.Last().rfind("Error descending into file.", 0), 0u) << owner.Last();
}

TEST_F(MediaWaveFile, OpenFailuresNameTheFileAndTheCode) {
    const std::string missing = dir.File("missing.wav");
    auto reader = NewStream();
    EXPECT_EQ(reader->Open(SOUND_MODE_FILE, missing.c_str()), 1);
    EXPECT_EQ(owner.Last(), "mmioOpen() failed, error:file not found., file name:'" + missing + "' (257).");

    const std::string nowhere = dir.File("no/such/dir/out.wav");
    auto writer = NewStream(&kPcm8k16);
    EXPECT_EQ(writer->Open(SOUND_MODE_RECORD_FILE, nowhere.c_str()), 1);
    EXPECT_EQ(writer->GetState(), SOUND_STATE_CLOSED);
    EXPECT_EQ(owner.Last(), "mmioOpen() failed, error:The directory specification is incorrect.  (267).");
}

TEST_F(MediaWaveFile, FormatChunksOfWrittenFiles) {
    ADPCMWAVEFORMAT adpcm;
    MakeMsAdpcmFormat(0, &adpcm);
    MPEGLAYER3WAVEFORMAT mp3;
    BuildMp3WaveFormat(128, 44100, 2, &mp3);
    struct Row {
        const char* name;
        const WAVEFORMATEX* format;
        DWORD chunkSize;
    };
    const Row rows[] = {{"pcm.wav", &kPcm8k16, 18}, {"mulaw.wav", &kMuLaw8k, 18}, {"adpcm.wav", &adpcm.wfx, 50},
                        {"mp3.wav", &mp3.wfx, 30}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = WriteWave(r.name, r.format, "abcd");
        DWORD size = 0;
        std::unique_ptr<BYTE[]> chunk = ReadWaveFileFormat(path.c_str(), &size);
        ASSERT_NE(chunk, nullptr);
        ASSERT_EQ(size, r.chunkSize);
        EXPECT_EQ(std::memcmp(chunk.get(), r.format, size), 0);

        CWaveFormat* object = nullptr;
        ASSERT_EQ(CreateWaveFormatOfFile(path.c_str(), &object), S_OK);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->RefCount(), 1);
        EXPECT_EQ(object->GetFormatID(), FormatToHexText(r.format));
        if (object->Release() == 0) object->Destroy();
    }
    CWaveFormat* none = nullptr;
    EXPECT_EQ(CreateWaveFormatOfFile(dir.File("missing.wav").c_str(), &none), E_INVALIDARG);
    EXPECT_EQ(CreateWaveFormatOfFile(Fixture("tone1k_8k_mono.mp3").c_str(), &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
}

TEST_F(MediaWaveFile, ControlReadsTheFormatOfAFile) {
    const std::string path = WriteWave("control.wav", &kALaw8k, "abcd");
    CVesmor* control = new CVesmor();
    auto call = [&](const std::string& name, CWaveFormat** format) {
        std::u16string wide = Utf8ToUtf16(name);
        BSTR text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        HRESULT result = control->GetWaveFormat(text, format);
        SysFreeString(text);
        return result;
    };
    CWaveFormat* format = nullptr;
    ASSERT_EQ(call(path, &format), S_OK);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->GetFormatID(), "06000100401F0000401F0000010008000000");
    EXPECT_EQ(format->GetCodeNameText(), "CCITT A-Law");
    if (format->Release() == 0) format->Destroy();
    CWaveFormat* none = nullptr;
    EXPECT_EQ(call(dir.File("absent.wav"), &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
    control->Destroy();
}

// An MPEG 1 layer III frame of 128 kbit/s at 44,100 Hz, joint stereo, without padding: 417 bytes.
std::string Mp3Frame() {
    std::string frame("\xFF\xFB\x90\x40", 4);
    frame.resize(417, '\0');
    return frame;
}

TEST_F(MediaWaveFile, MpegProbeSkipsFalseSyncWords) {
    std::string tag = "ID3";
    tag.resize(400, 'x');
    tag.replace(100, 4, std::string("\xFF\xFB\x90\x40", 4));  // looks like a header; no frame follows it
    tag.replace(200, 4, std::string("\xFF\xFF\xFF\xFF", 4));  // sync bits of a layer I header
    tag.replace(300, 4, std::string("\xFF\xFB\xF0\x40", 4));  // layer III with a bad bit-rate index
    const std::string file = tag + Mp3Frame() + Mp3Frame() + Mp3Frame();
    const std::string path = dir.File("song.mp3");
    WriteFile(path, file);

    auto reader = NewStream();
    ASSERT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 0) << owner.Last();
    const auto* f = reinterpret_cast<const MPEGLAYER3WAVEFORMAT*>(reader->GetWaveFormat());
    EXPECT_EQ(+f->wfx.wFormatTag, WAVE_FORMAT_MPEGLAYER3);
    EXPECT_EQ(+f->wfx.nChannels, 2);
    EXPECT_EQ(+f->wfx.nSamplesPerSec, 44100u);
    EXPECT_EQ(+f->wfx.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(+f->wfx.nBlockAlign, 1);
    EXPECT_EQ(+f->wfx.wBitsPerSample, 0);
    EXPECT_EQ(+f->wfx.cbSize, 12);
    EXPECT_EQ(+f->wID, MPEGLAYER3_ID_MPEG);
    EXPECT_EQ(+f->fdwFlags, static_cast<DWORD>(MPEGLAYER3_FLAG_PADDING_OFF));
    EXPECT_EQ(+f->nBlockSize, 415);
    EXPECT_EQ(+f->nFramesPerBlock, 1);
    EXPECT_EQ(+f->nCodecDelay, 1393);
    EXPECT_TRUE(reader->IsRaw());
    EXPECT_EQ(reader->GetDataSize(), file.size());
    EXPECT_EQ(reader->GetBufferSize(), 96000);
    CBuffer block(8, true);
    ASSERT_TRUE(reader->Read(&block));  // reading starts at the first byte of the file
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data), 3), "ID3");

    // Only false sync words: no MPEG file.
    const std::string fakePath = dir.File("fake.mp3");
    WriteFile(fakePath, tag);
    auto fake = NewStream();
    EXPECT_EQ(fake->Open(SOUND_MODE_FILE, fakePath.c_str()), 1);
    EXPECT_EQ(owner.Last(), "Error descending into file. (265).");
}

TEST_F(MediaWaveFile, MpegFixtureFile) {
    auto reader = NewStream();
    const std::string path = Fixture("tone1k_8k_mono.mp3");
    ASSERT_EQ(reader->Open(SOUND_MODE_FILE, path.c_str()), 0) << owner.Last();
    const auto* f = reinterpret_cast<const MPEGLAYER3WAVEFORMAT*>(reader->GetWaveFormat());
    EXPECT_EQ(+f->wfx.wFormatTag, WAVE_FORMAT_MPEGLAYER3);
    EXPECT_EQ(+f->wfx.nChannels, 1);
    EXPECT_EQ(+f->wfx.nSamplesPerSec, 8000u);
    EXPECT_EQ(+f->wfx.nAvgBytesPerSec, 2000u);
    EXPECT_EQ(+f->nBlockSize, 144);
    EXPECT_EQ(reader->GetDataSize(), std::filesystem::file_size(path));
    EXPECT_EQ(reader->GetFileSize(), std::filesystem::file_size(path));
    EXPECT_EQ(reader->GetBufferSize(), 12000);
}

TEST_F(MediaWaveFile, Mp3RecordBlockSizes) {
    struct Row {
        DWORD kbps, rate;
        WORD blockSize, framesPerBlock;
    };
    const Row rows[] = {{128, 44100, 415, 1}, {64, 8000, 576, 1}, {16, 8000, 144, 1},
                        {8, 8000, 72, 1},     {18, 8000, 162, 4}, {20, 8000, 180, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kbps);
        MPEGLAYER3WAVEFORMAT f;
        BuildMp3WaveFormat(r.kbps, r.rate, 1, &f);
        EXPECT_EQ(+f.nBlockSize, r.blockSize);
        EXPECT_EQ(+f.nFramesPerBlock, r.framesPerBlock);
        EXPECT_EQ(+f.wfx.nAvgBytesPerSec, r.kbps * 1000 / 8);
    }
}

TEST_F(MediaWaveFile, OpenFailureTexts) {
    struct Row {
        UINT code;
        const char* text;
    };
    const Row rows[] = {
        {257, "file not found."},
        {267, "The directory specification is incorrect. "},
        {268, "The file is protected and cannot be opened."},
        {269, "The file is being used by another application and is unavailable. "},
        {270, "The network is not responding to the request to open a remote file. "},
        {271, "The number of files simultaneously open is at a maximum level. The system has run out of available "
              "file handles. "},
        {272, "Another failure condition occurred. This is the default error for an open-file failure. "},
        {258, ""},
        {0, ""},
    };
    for (const Row& r : rows) EXPECT_STREQ(MmioErrorText(r.code), r.text) << r.code;
}

}  // namespace
