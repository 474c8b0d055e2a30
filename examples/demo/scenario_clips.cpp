// Memory clips: clip "two" holds two wave files of one format (the demo's wave file and a 500 ms tone
// written here), clip "image" a RIFF image read into memory. Line 1 calls line 2 and line 3 calls
// line 4; both callers play clip "two" at once (the clip is removed from the collection while it
// plays), then line 1 plays clip "image"; each playback completes after its clip's duration.

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CallPair.h"

namespace {

// Plays in-memory wave clips on two call pairs and checks that each playback lasts about as long
// as its audio. The listener hands each event to both pairs; on a playback completion it stamps
// the time for the pair whose caller raised it, then raises one shared count. RunClips waits on
// that count before it reads a stamp: two completions for the shared clip, a third for the image.
// The pairs must be connected before anything plays, and both are finished at the end whatever the
// result.
struct ClipsState {
    demo::CallPair first{0, 1};
    demo::CallPair second{2, 3};
    std::atomic<uint32_t> done[2] = {};
    std::atomic<int> completions{0};
};

// A 16-bit 8 kHz mono wave file of a 600 Hz tone.
bool WriteToneFile(const std::string& path, int ms) {
    // For 500 ms this gives 4000 samples and 8000 bytes. The product is taken in 32 bits, so ms
    // has to stay below about 536,000.
    const uint32_t samples = 8000u * static_cast<uint32_t>(ms) / 1000u, bytes = samples * 2;
    std::vector<uint8_t> f;
    // Shifting the bytes out lowest first gives the little-endian order RIFF needs on any host.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { f.push_back(static_cast<uint8_t>(v)); f.push_back(static_cast<uint8_t>(v >> 8)); };
    f.insert(f.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36, so a 500 ms
    // tone stores 8036.
    u32(36 + bytes);
    f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16); u16(1); u16(1); u32(8000); u32(16000); u16(2); u16(16);
    f.insert(f.end(), {'d', 'a', 't', 'a'});
    u32(bytes);
    for (uint32_t i = 0; i < samples; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 600 * i / 8000))));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    return out.good();
}

int RunClips(Vesmor::VesmorCtl&) {
    using namespace demo;
    static ClipsState s;
    SetListener([](const Event& e) {
        s.first.Observe(e);
        s.second.Observe(e);
        if (e.number != ev::OnPlayBackComplete) return;
        // The stamp is stored before the count rises, so a waiter that sees the count also finds
        // the time.
        if (e.call && e.call == s.first.Caller()) s.done[0].store(Ticks());
        if (e.call && e.call == s.second.Caller()) s.done[1].store(Ticks());
        ++s.completions;
    });
    const std::string tone = "/tmp/vesmor-demo-clip-" + std::to_string(getpid()) + ".wav";
    Vesmor::MemoryBuffers clips;
    int result = 0;
    std::ifstream in(GetOptions().waveFile, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened gives an empty vector.
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!WriteToneFile(tone, 500)) {
        result = Fail("the tone file could not be written");
    } else {
        try {
            clips.AddNew("two", GetOptions().waveFile);
            clips.Item(0)->LoadNewFile(tone);
            clips.AddNew("image", image);
            if (!clips.Item("image")) result = Fail("clip \"image\" was not added");
        } catch (const Vesmor::VesmorException& e) {
            result = Fail("the clips could not be made", e);
        }
    }
    std::remove(tone.c_str());
    if (result == 0) std::printf("clip \"two\": %u bytes, clip \"image\": %u bytes\n", clips.Item(0)->Size(), clips.Item(1)->Size());
    if (result == 0) result = s.first.Connect();
    if (result == 0) result = s.second.Connect();
    if (result == 0) {
        std::shared_ptr<Vesmor::MemoryBuffer> two = clips.Item(0);  // ours while the collection lets go of it
        // 8000 samples a second of 2 bytes each make 16000 bytes a second. The length is taken now
        // because the pointer is given up before the playback ends.
        const double seconds = two->Size() / 16000.0;
        const uint32_t start = Ticks();
        const bool a = s.first.Caller()->PlayMemoryBuffer(two);
        const bool b = s.second.Caller()->PlayMemoryBuffer(two);
        // From here only the two playbacks can keep the clip alive. Index 0 no longer means "two"
        // either, so the image is looked up by name below.
        clips.DeleteItem("two");
        two.reset();
        if (!a || !b) result = Fail("a clip playback did not start");
        else if (!PumpUntil([] { return s.completions.load() >= 2; }, 8000)) result = Fail("the clip playbacks did not complete");
        for (int i = 0; result == 0 && i < 2; ++i) {
            const uint32_t took = s.done[i].load() - start;
            std::printf("call %d: clip \"two\" (%.2f s) complete after %u ms\n", i + 1, seconds, took);
            // The window runs from 80% of the length to 1200 ms over it: a 2 s clip passes between
            // 1600 and 3200 ms.
            if (took < seconds * 1000 * 0.8 || took > seconds * 1000 + 1200) result = Fail("a clip did not play in real time");
        }
    }
    if (result == 0) {
        std::shared_ptr<Vesmor::MemoryBuffer> clip = clips.Item("image");
        const double seconds = clip->Size() / 16000.0;
        const uint32_t start = Ticks();
        const bool started = s.first.Caller()->PlayMemoryBuffer(clip);
        // The count is never reset, so the two earlier completions make this one the third.
        if (!started || !PumpUntil([] { return s.completions.load() >= 3; }, 8000)) result = Fail("clip \"image\" did not play");
        const uint32_t took = s.done[0].load() - start;
        std::printf("call 1: clip \"image\" (%.2f s) complete after %u ms\n", seconds, took);
        if (result == 0 && (took < seconds * 1000 * 0.8 || took > seconds * 1000 + 1200))
            result = Fail("clip \"image\" did not play in real time");
    }
    s.first.Finish();
    s.second.Finish();
    clips.ClearAll();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("clips", RunClips);
