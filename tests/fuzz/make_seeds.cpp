// Writes the seed corpus of every fuzz target: make_seeds <folder> gives <folder>/<target>/seed-N,
// each laid out field by field as its target reads it (see the header comment of each target).
// Standard library only; the audio is made here (a tone, silent MPEG frames, ADPCM and GSM blocks).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Out {
    Bytes b;
    Out& u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    Out& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Out& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Out& text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    Out& bytes(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
};

// A format record's fields after the tag, as the conversion target reads them.
struct Record {
    uint16_t tag, channels;
    uint32_t rate, avg;
    uint16_t align, bits;
    Bytes extra;
};

Bytes WaveRecord(const Record& r) {
    Out o;
    o.u16(r.tag).u16(r.channels).u32(r.rate).u32(r.avg).u16(r.align).u16(r.bits).u16(static_cast<uint32_t>(r.extra.size()));
    return o.bytes(r.extra).b;
}

Bytes Le16s(std::initializer_list<int> values) {
    Out o;
    for (int v : values) o.u16(static_cast<uint32_t>(v));
    return o.b;
}

const Record kPcm{1, 1, 8000, 16000, 2, 16, {}};
const Record kPcm8Stereo{1, 2, 22050, 44100, 2, 8, {}};
const Record kALaw{6, 1, 8000, 8000, 1, 8, {}};
const Record kMuLaw{7, 1, 8000, 8000, 1, 8, {}};
const Record kIma{0x11, 1, 8000, 4055, 256, 4, Le16s({505})};
const Record kMsAdpcm{2, 1, 8000, 4096, 256, 4,
                      Le16s({500, 7, 256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232})};
const Record kGsm{0x31, 1, 8000, 1625, 65, 0, Le16s({320})};
const Record kMp3{0x55, 1, 44100, 16000, 1, 0, Le16s({1, 2, 0, 417, 1, 1393})};

Bytes Tone(size_t samples, unsigned rate, bool eightBit) {
    Out o;
    for (size_t i = 0; i < samples; ++i) {
        const double s = 0.5 * std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / rate);
        if (eightBit)
            o.u8(static_cast<uint32_t>(128 + static_cast<int>(s * 127)));
        else
            o.u16(static_cast<uint32_t>(static_cast<int16_t>(s * 32767)));
    }
    return o.b;
}

// Silent MPEG 1 layer III frames (zero side information decodes as silence): 128 kbit/s, 44.1 kHz.
Bytes SilentMp3(size_t frames, bool mono) {
    Bytes out;
    for (size_t f = 0; f < frames; ++f) {
        Bytes frame(417, 0);
        frame[0] = 0xFF;
        frame[1] = 0xFB;
        frame[2] = 0x90;
        frame[3] = mono ? 0xC4 : 0x44;
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

Bytes Riff(const Bytes& fmt, const Bytes& data, const Bytes& extraChunk = {}) {
    Out body;
    body.text("WAVE");
    body.bytes(extraChunk);
    body.text("fmt ").u32(static_cast<uint32_t>(fmt.size())).bytes(fmt);
    if (fmt.size() & 1) body.u8(0);
    body.text("data").u32(static_cast<uint32_t>(data.size())).bytes(data);
    if (data.size() & 1) body.u8(0);
    Out file;
    file.text("RIFF").u32(static_cast<uint32_t>(body.b.size())).bytes(body.b);
    return file.b;
}

Bytes PcmWav() { return Riff(WaveRecord(kPcm), Tone(800, 8000, false)); }

class Corpus {
public:
    explicit Corpus(std::filesystem::path root) : m_root(std::move(root)) {}
    void Add(const std::string& target, const Bytes& bytes) {
        const std::filesystem::path folder = m_root / target;
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / ("seed-" + std::to_string(m_count[target]++));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::filesystem::path m_root;
    std::map<std::string, int> m_count;
};

void WaveSeeds(Corpus& c) {
    const Bytes pcm = PcmWav();
    const Bytes list = Out().text("LIST").u32(8).text("INFOabcd").b;
    const Bytes withList = Riff(WaveRecord(kPcm), Tone(101, 8000, false), list);
    const Bytes pcmRecord = WaveRecord(kPcm);
    const Bytes shortFmt = Riff(Bytes(pcmRecord.begin(), pcmRecord.begin() + 16), Tone(64, 8000, false));
    const Bytes adpcm = Riff(WaveRecord(kMsAdpcm), Bytes(512, 0x11));
    Bytes cut = pcm;
    cut.resize(cut.size() - 300);
    const Bytes mp3 = Out().text("ID3").bytes(Bytes(400, 0)).bytes(SilentMp3(3, false)).b;

    for (const Bytes& file : {pcm, withList, shortFmt, adpcm, cut, mp3}) {
        // mmio: open mode, a script (descend RIFF WAVE, fmt inside it, read, ascend, data, read), image.
        Out script;
        script.u8(0).u8(1).u8(0xFF);          // RIFF WAVE
        script.u8(2).u8(2).u8(0);             // 'fmt ' in chunk 0
        script.u8(5).u16(18);                 // read 18
        script.u8(4);                         // ascend
        script.u8(2).u8(3).u8(0);             // 'data' in chunk 0
        script.u8(5).u16(64).u8(6).u32(0).u8(1).u8(7);
        Bytes s = script.b;
        s.resize(24, 0);
        c.Add("fuzz_mmio", Out().u8(0).u8(3).bytes(s).bytes(file).b);
        c.Add("fuzz_mmio", Out().u8(5).u8(3).bytes(Out().u8(9).u8(1).u8(0xFF).u32(0).u8(1).u8(10).u16(33).u8(4).b)
                               .bytes(Bytes(24 - 9, 11)).bytes(file).b);
        // Wave file: memory image and file on disk, two buffer sizes, varied read limits.
        for (uint8_t how : {0, 3}) {
            Out w;
            w.u8(how).u8(0x80);
            for (uint32_t limit : {0u, 333u, 1u, 4096u, 7u, 100u, 2u, 8191u}) w.u16(limit);
            c.Add("fuzz_wavefile", w.bytes(file).b);
        }
    }
}

void MpegSeeds(Corpus& c) {
    c.Add("fuzz_mpeg", Out().u16(417).u8(0).u8(40).bytes(SilentMp3(6, true)).b);
    c.Add("fuzz_mpeg", Out().u16(1000).u8(5 | (4 << 3)).u8(3).bytes(Bytes(37, 0x20)).bytes(SilentMp3(5, false)).b);
    Bytes mpeg2 = SilentMp3(4, true);
    for (size_t i = 0; i < mpeg2.size(); i += 417) mpeg2[i + 1] = 0xF3;  // MPEG 2, 22.05 kHz
    c.Add("fuzz_mpeg", Out().u16(100).u8(0x40).u8(200).bytes(mpeg2).b);
}

void AcmSeed(Corpus& c, const std::string& target, uint8_t choices, const Record& src, const Bytes& audio) {
    auto fields = [](Out& o, const Record& r) {
        o.u16(r.channels).u32(r.rate).u32(r.avg).u16(r.align).u16(r.bits).u8(static_cast<uint32_t>(r.extra.size())).bytes(r.extra);
    };
    // Suggested PCM, suggested same tag at another rate, and a raw 16 kHz PCM destination.
    for (int variant = 0; variant < 3; ++variant) {
        Out o;
        o.u8(choices);
        fields(o, src);
        if (variant == 0) o.u8(0).u8(0);
        if (variant == 1) o.u8(3).u8(0x40 | (2 << 2));
        if (variant == 2) {
            o.u8(0).u8(1);
            fields(o, Record{1, 1, 16000, 32000, 2, 16, {}});
        }
        o.u16(4096).u16(variant == 1 ? 100 : 8192).u8(4);
        o.u8(1).u16(1000).u8(4).u16(4096).u8(0).u16(333).u8(2).u16(77);
        c.Add(target, o.bytes(audio).b);
    }
}

void AcmSeeds(Corpus& c) {
    AcmSeed(c, "fuzz_acm_pcm", 0, kPcm, Tone(2000, 8000, false));
    AcmSeed(c, "fuzz_acm_pcm", 0, kPcm8Stereo, Tone(2000, 22050, true));
    AcmSeed(c, "fuzz_acm_g711", 0, kALaw, Tone(1000, 8000, true));
    AcmSeed(c, "fuzz_acm_g711", 1, kMuLaw, Tone(1000, 8000, true));
    Bytes blocks;
    for (int i = 0; i < 4096; ++i) blocks.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
    for (int i = 0; i < 16; ++i) blocks[i * 256 + 2] = 0;  // step index 0 in each IMA block header
    AcmSeed(c, "fuzz_acm_ima", 0, kIma, blocks);
    Bytes ms = blocks;
    for (int i = 0; i < 16; ++i) ms[i * 256] = static_cast<uint8_t>(i % 7);  // predictor index
    AcmSeed(c, "fuzz_acm_msadpcm", 0, kMsAdpcm, ms);
    AcmSeed(c, "fuzz_acm_gsm", 0, kGsm, Bytes(blocks.begin(), blocks.begin() + 65 * 20));
    AcmSeed(c, "fuzz_acm_mpeg", 0, kMp3, SilentMp3(8, true));
}

void GeneratorSeeds(Corpus& c) {
    const char* tones[] = {"350|440@2000,@4000", "440|480@2000,@4000,440@200", "1000@100", "@500,",
                           "0|0@10,-5@-1,2147483647@1", "425@1000,@3000,abc"};
    uint32_t rate = 8000;
    for (const char* text : tones) {
        Out o;
        o.u8(rate == 11025 ? 1 : 0).u32(rate).u8(40);
        for (uint32_t limit : {0u, 333u, 160u, 4096u, 1u, 1024u, 3u, 16000u}) o.u16(limit);
        c.Add("fuzz_custom_tones", o.text(text).b);
        rate = rate == 8000 ? 11025 : 8000;
    }
    const char* digits[] = {"123#", "1,2", "abc*0D", "12-34,,9", "", "0123456789ABCD*#,"};
    const uint32_t timings[][3] = {{150, 80, 400}, {100, 80, 400}, {40, 40, 100}, {0, 0, 0}, {1, 1, 1}, {250, 0, 2000}};
    for (size_t i = 0; i < 6; ++i) {
        Out o;
        o.u8(i & 1).u32(i == 2 ? 22050 : 8000).u32(timings[i][0]).u32(timings[i][1]).u32(timings[i][2]);
        for (uint32_t limit : {0u, 333u, 160u, 4096u, 1u, 1024u, 3u, 16000u}) o.u16(limit);
        c.Add("fuzz_dtmf", o.text(digits[i]).b);
    }
}

void FormatIdSeeds(Corpus& c) {
    const char* ids[] = {"01000100401F0000803E0000020010000000", "0600010040", "0G", ("02000100401F0000001000000001040020"
                          "00F401070000010000000002000000000000C0004000F00000000CC0130FF88011000"), "0100"};
    for (const char* id : ids) {
        c.Add("fuzz_formatid", Out().u8(0).u8(50).text(id).b);
        c.Add("fuzz_formatid", Out().u8(1).u8(18).text(id).b);
    }
    c.Add("fuzz_formatid", Out().u8(2).u8(0).u32(14).b);
    c.Add("fuzz_formatid", Out().u8(2 | (1 << 2)).u8(0).u32(0xFFFFFFFF).b);
}

void TextSeeds(Corpus& c) {
    const std::string texts[] = {"plain text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\x28 \xED\xA0\x80 \xFF",
                                 std::string(3000, 'a')};
    for (uint8_t kind = 0; kind < 6; ++kind) {
        const std::string& t = texts[kind % 4];
        c.Add("fuzz_text", Out().u8(kind).u8(kind).u32(kind == 2 ? 0 : 1).u16(2).u16(10).u16(64).u8(kind * 37).text(t).b);
    }
}

void TapiSeeds(Corpus& c) {
    // A line capability block with a name, a provider text and two device classes; then one that
    // asks for more room first; then a call information block with a caller id; a call list; a
    // device-id answer.
    auto caps = [](Out& o, uint32_t needed, uint32_t used) {
        Bytes fill(2304, 0);
        auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) fill[at - 12 + i] = static_cast<uint8_t>(v >> (8 * i)); };
        put32(12, 7);        // provider info size
        put32(16, 400);      // provider info offset
        put32(32, 9);        // line name size
        put32(36, 420);
        std::string texts = "Vesmor";
        std::copy(texts.begin(), texts.end(), fill.begin() + 400 - 12);
        std::string name = "Line one";
        std::copy(name.begin(), name.end(), fill.begin() + 420 - 12);
        o.u32(0).u32(needed).u32(used).u16(static_cast<uint32_t>(fill.size())).bytes(fill);
    };
    Out a;
    a.u8(0).u8(6);
    caps(a, 600, 600);
    c.Add("fuzz_tapi_blocks", a.b);
    Out b;
    b.u8(0).u8(6);
    b.u32(0).u32(5000).u32(12).u16(0);
    caps(b, 5000, 5000);
    c.Add("fuzz_tapi_blocks", b.b);
    Out info;
    info.u8(3).u8(0).u32(0).u32(400).u32(400).u16(16).bytes(Le16s({0, 0, 0, 0, 0, 0, 0, 0}));
    c.Add("fuzz_tapi_blocks", info.b);
    Out list;
    list.u8(4).u8(6).u32(0).u32(40).u32(40).u16(16).u32(3).u32(12).u32(24).u32(0);
    c.Add("fuzz_tapi_blocks", list.b);
    // Translate capabilities with one location and one card, each with a name.
    {
        Out body;  // from offset 12: the fixed part, one location entry at 44, one card entry at 112
        body.u32(1).u32(68).u32(44).u32(5).u32(1).u32(44).u32(112).u32(0);
        // location: id 5, name (5 @ 200), country 1, city (3 @ 210), card 0, local (0), ld (0), toll (0),
        // country id 1, options 0, cancel (3 @ 214)
        body.u32(5).u32(5).u32(200).u32(1).u32(3).u32(210).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0)
            .u32(1).u32(0).u32(3).u32(214);
        // card: id 0, name (5 @ 220), digits 0, rules (2 @ 226, 2 @ 226, 2 @ 226), options 0
        body.u32(0).u32(5).u32(220).u32(0).u32(2).u32(226).u32(2).u32(226).u32(2).u32(226).u32(0);
        Bytes fill = body.b;
        fill.resize(200 - 12, 0);
        Out texts;
        texts.text("Home").u8(0).bytes(Bytes(5, 0)).text("030").u8(0).text("*7").u8(0).bytes(Bytes(2, 0)).text("Card").u8(0).u8(0).text("G").u8(0);
        fill.insert(fill.end(), texts.b.begin(), texts.b.end());
        Out caps;
        caps.u8(8).u8(6).u32(0).u32(240).u32(240).u16(static_cast<uint32_t>(fill.size())).bytes(fill).u32(44);
        c.Add("fuzz_tapi_blocks", caps.b);
        Out output;
        output.u8(9).u8(6).u32(0).u32(80).u32(80).u16(40).u32(5).u32(40).u32(5).u32(45).u32(49).u32(49).u32(0)
            .text("1234").u8(0).text("1234").u8(0).bytes(Bytes(10, 0));
        c.Add("fuzz_tapi_blocks", output.b);
    }
    Out id;
    id.u8(7).u8(0).u32(0).u32(28).u32(28).u16(16).u32(1).u32(4).u32(24).u32(5);
    c.Add("fuzz_tapi_blocks", id.b);
}

void TapiAnswerSeeds(Corpus& c) {
    for (uint8_t query = 0; query < 7; ++query)
        for (uint32_t total : {2316u, 100u, 12u, 1048u, 34u})
            c.Add("fuzz_tapi_answers", Out().u8(query).u32(total).u8(0).text(query == 4 ? "wave/in" : "").b);
    c.Add("fuzz_tapi_answers", Out().u8(4).u32(40).u8(0).text("comm/datamodem/portname").b);
    c.Add("fuzz_tapi_answers", Out().u8(4).u32(1048).u8(1).text("tapi/phone").b);
}

// The dialing translation: options, card choice, block size, country code, the location's and card's
// texts, the address (see fuzz_dialing.cpp).
void DialingSeeds(Corpus& c) {
    struct Seed {
        uint8_t options, card;
        uint16_t total;
        uint8_t country;
        std::vector<std::string> texts;
    } seeds[] = {
        {0, 0, 296, 1, {"425", "", "", "", "", "", "", "", "+1 (425) 555-1002"}},
        {0, 0, 296, 1, {"425", "9,", "8,", "976,900", "*70,", "", "", "", "+1 (206) 555-1002|12"}},
        {2, 1, 296, 1, {"425", "9,", "8,", "", "", "0FG$", "0FG$", "01EFG$", "+44 (20) 7946 0000"}},
        {4, 0, 40, 33, {"1", "", "", "", "", "", "", "", "+33 (1) 4000 1234"}},
        {8, 0, 296, 1, {"", "", "", "", "", "", "", "", "+4294967297 (206) 5551212"}},
        {0, 3, 296, 1, {"", "", "", "", "", "", "", "", "+1 (206) 5551212"}},
        {0, 0, 296, 1, {"", "", "", "", "", "", "", "", "+99999999999999999999 5"}},
        {1, 0, 1000, 1, {"425", "", "", "", "", "EFGH", "", "", "+998 (71) 1234567"}},
        {0, 0, 296, 1, {"425", "", "", "", "", "", "", "", "1002"}},
    };
    for (const auto& s : seeds) {
        Out o;
        o.u8(s.options).u8(s.card).u16(s.total).u8(s.country);
        for (const auto& t : s.texts) o.u8(static_cast<uint32_t>(t.size())).text(t);
        c.Add("fuzz_dialing", o.b);
    }
}

// The modem's receive stream: steps of received blocks (u8 0, u16 length, bytes), host operations
// (u8 4, u8 which, u8 flag) and ticks (u8 5, u8 6).
void ModemSeeds(Corpus& c) {
    auto block = [](Out& o, const std::string& bytes) { o.u8(0).u16(static_cast<uint32_t>(bytes.size())).text(bytes); };
    const std::string dle = "\x10";
    Out init;
    for (const char* reply : {"OK", "OK", "OK"}) block(init, std::string("\r\n") + reply + "\r\n");
    c.Add("fuzz_modem_stream", init.b);
    Out ring;
    block(ring, "\r\nRING\r\n");
    block(ring, "\r\nDATE = 0704\r\n");
    block(ring, "TIME = 1230\r\nNMBR = 5551234\r\n");
    ring.u8(6);
    block(ring, "\r\nNAME = ALICE\r\n\r\nRING\r\n");
    ring.u8(4).u8(1).u8(0);
    block(ring, "at+fclass=8\r\r\nOK\r\n");
    block(ring, "\r\nOK\r\n");
    c.Add("fuzz_modem_stream", ring.b);
    Out voice;
    voice.u8(4).u8(0).u8(1);
    for (int i = 0; i < 4; ++i) block(voice, "\r\nOK\r\n");
    voice.u8(4).u8(4).u8(0);
    for (int i = 0; i < 3; ++i) block(voice, "\r\nOK\r\n");
    block(voice, "\r\nCONNECT\r\n");
    voice.u8(4).u8(5).u8(1);
    block(voice, "\r\nOK\r\n");
    voice.u8(4).u8(6).u8(0);
    block(voice, "\r\nOK\r\n\r\nOK\r\n\r\nCONNECT\r\n" + std::string(40, '\x7f') + dle + dle + "\x01" + dle + "/" + dle +
                     "5" + dle + "~" + dle + "s");
    voice.u8(4).u8(7).u8(0);
    block(voice, std::string(30, '\x80') + dle + "\x03\r\nOK\r\n");
    voice.u8(4).u8(2).u8(0).u8(5).u8(5).u8(5);
    block(voice, "\r\nNO CARRIER\r\n" + dle + "R" + dle + "b" + dle + "q");
    c.Add("fuzz_modem_stream", voice.b);
}

// The modem's caller-ID lines: u8 cut count, u16 cut offsets, then the stream the cuts fall in.
void CallerIdSeeds(Corpus& c) {
    auto add = [&](std::vector<uint32_t> cuts, const std::string& stream) {
        Out o;
        o.u8(static_cast<uint32_t>(cuts.size()));
        for (uint32_t cut : cuts) o.u16(cut);
        c.Add("fuzz_modem_callerid", o.text(stream).b);
    };
    const std::string two = "DATE = 0321\r\nNMBR = 111\r\nNAME = ALICE\r\nRING\r\nNMBR = 222\r\n";
    add({}, two + "RING\r\n");
    add({static_cast<uint32_t>(two.size())}, two + "RING\r\n");
    add({3, 17, 30, 31, 44}, "\r\nRING\r\n\r\nDATE = 0704\r\nTIME = 1230\r\nNMBR = 5551234\r\nNAME = JOHN Q PUBLIC\r\n\r\nRING\r\n");
    add({8}, "\r\nMESG = 0105\r\nNMBR=\r\n\x10R\r\nNAME = X\r\nOK\r\nat+vcid=1\r\nTIME = 0000\r");
    add({1, 2, 3}, "NMBR 555\r\nNMBR = 1\nERROR\r\x10\x10NAME = \x10" "b" "Q\r\n");
}

// The registry store's text file: the example profile's kinds of line, continuations, comments,
// a deep key and many siblings.
void RegistrySeeds(Corpus& c) {
    auto add = [&](const std::string& text) { c.Add("fuzz_registry", Out().text(text).b); };
    add("; a modem\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
        "\"AttachedTo\"=\"COM7\"\r\n\"DCB\"=hex:1c,00,00,00,80,25,00,00,\\\r\n  11,33,00,00\r\n\"Count\"=dword:0000002a\r\n"
        "@=\"default\"\r\n\"Quoted\"=\"say \\\"hi\\\" \\\\ bye\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"COM7\"=\"/dev/ttyACM0\"\r\n"
        "[HKEY_CURRENT_USER\\Other]\r\nbroken line\r\n");
    std::string deep = "[HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 520; ++i) deep += "\\k";
    add(deep + "]\n\"v\"=dword:1\n");
    std::string many;
    for (int i = 0; i < 200; ++i) many += "[HKEY_LOCAL_MACHINE\\Many\\K" + std::to_string(i) + "]\n\"V" + std::to_string(i) + "\"=\"x\"\n";
    add(many);
}

// GUID texts as UTF-16: the braced form in both cases, and near misses.
void GuidSeeds(Corpus& c) {
    for (const std::string text : {"{4D36E96D-E325-11CE-BFC1-08002BE10318}", "{4d36e96d-e325-11ce-bfc1-08002be10318}",
                                   "{4D36E96D-E325-11CE-BFC1-08002BE10318}x", "{4D36E96D-E325-11CE-BFC1-08002BE1031}",
                                   "4D36E96D-E325-11CE-BFC1-08002BE10318", "{7C3A91E4-5D2B-4F86-A1C9-3E8B0D6F4A25}"}) {
        Out o;
        for (char ch : text) o.u16(static_cast<uint8_t>(ch));
        c.Add("fuzz_guid", o.b);
    }
}

// Installation folders: projects in nested folders, a name with a backslash, links out of the folder.
void LinkwrightSeeds(Corpus& c) {
    auto entry = [](Out& o, uint8_t kind, uint8_t folder, uint8_t target, const std::string& name) {
        o.u8(kind).u8(folder).u8(target).u8(static_cast<uint32_t>(name.size())).text(name);
    };
    const std::string tmpl = "<HintPath>%s\\Vesmor.net.x64.dll</HintPath> 100%% %d\r\n";
    Out plain;
    plain.u8(1).u16(static_cast<uint32_t>(tmpl.size())).text(tmpl);
    entry(plain, 2, 0, 0, "a");
    entry(plain, 0, 0, 0, "sub");
    entry(plain, 2, 1, 1, "b");
    entry(plain, 0, 1, 0, "deep");
    entry(plain, 2, 2, 0, "C");
    entry(plain, 0, 0, 0, ".hidden");
    entry(plain, 2, 3, 0, "d");
    c.Add("fuzz_linkwright", plain.b);
    Out links;
    links.u8(1).u16(2).text("%s");
    entry(links, 3, 0, 0, "link");
    entry(links, 2, 0, 0, "link\\evil");
    entry(links, 0, 0, 0, "a\\b");
    entry(links, 2, 1, 1, "p");
    entry(links, 4, 0, 1, "a");
    entry(links, 2, 0, 0, "a\\sub\\p");
    entry(links, 5, 0, 5, "dangling.csproj.user");
    entry(links, 2, 0, 0, "dangling");
    entry(links, 3, 0, 3, "v.csproj.user");
    entry(links, 2, 0, 0, "v");
    c.Add("fuzz_linkwright", links.b);
    c.Add("fuzz_linkwright", Out().u8(0).u16(0).b);
    c.Add("fuzz_linkwright", Out().u8(3).u16(0).b);
}

void SpeechSeeds(Corpus& c) {
    const std::string xml[] = {
        "Your balance is less than < one hundred dollars",
        "<bookmark mark=\"m1\"/>Press <emph>one</emph> for <rate speed=\"5\">sales</rate>.",
        "<volume level=\"50\"/>quiet <rate absspeed=\"-3\"/>slow <silence msec=\"250\"/> end &amp; &#65;",
        "<?xml version=\"1.0\"?><unknown a='1'>text</unknown><!-- note --> 3 > 2",
    };
    for (const auto& t : xml) c.Add("fuzz_speech_xml", Out().text(t).b);
    const std::string tagged[] = {"Hello \\Pau=300\\ world \\Mrk=7\\ again", "\\Spd=300\\\\Vol=32767\\fast < & >",
                                  "a lone \\ backslash"};
    for (const auto& t : tagged) c.Add("fuzz_speech_tagged", Out().text(t).b);
    const std::string grammar =
        "<?xml version=\"1.0\"?><GRAMMAR LANGID=\"409\"><RULE NAME=\"menu\" TOPLEVEL=\"ACTIVE\"><L><P>call "
        "<RULEREF NAME=\"place\"/></P><P>?please hang up</P></L><O>now</O></RULE><RULE NAME=\"place\"><L><P>home</P>"
        "<P>the office</P></L></RULE><RULE ID=\"7\" NAME=\"again\" TOPLEVEL=\"INACTIVE\">yes<O><RULEREF "
        "REFID=\"7\"/></O></RULE></GRAMMAR>";
    c.Add("fuzz_grammar_xml", Out().u8(0).u8(2).u8(4).text("call").u8(4).text("home").text(grammar).b);
    c.Add("fuzz_grammar_xml", Out().u8(1).u8(3).u8(3).text("yes").u8(3).text("yes").u8(3).text("yes").text(grammar).b);
    c.Add("fuzz_grammar_sapi4", Out().u8(0).u8(2).u8(2).text("no").u8(6).text("thanks")
                                    .text("[Grammar]\r\ntype=cfg\r\n[(Commands)]\r\n1=yes\r\n2=no thanks\r\n3=<ref>\r\n").b);
    c.Add("fuzz_grammar_sapi4", Out().u8(2).u8(0).text("[Grammar]\ntype=cfg\n[<Start>]\n1=call home\n[(More)]\nx=hang up\n").b);
    const std::string constructs =
        "<GRAMMAR><RULE NAME=\"dial\" TOPLEVEL=\"ACTIVE\">dial <L MIN=\"2\" MAX=\"3\"><P>one</P><P>two</P></L> "
        "<P MAX=\"INF\">again</P></RULE><RULE NAME=\"agent\" TOPLEVEL=\"ACTIVE\"><WILDCARD/> operator ...</RULE>"
        "<RULE NAME=\"name\" TOPLEVEL=\"ACTIVE\">my name is <DICTATION MAX=\"2\"/> * *+</RULE></GRAMMAR>";
    c.Add("fuzz_grammar_xml", Out().u8(0).u8(3).u8(4).text("dial").u8(3).text("one").u8(3).text("two").text(constructs).b);
    c.Add("fuzz_grammar_sapi4", Out().u8(0).u8(2).u8(4).text("call").u8(4).text("john")
                                    .text("[Grammar]\ntype=cfg\n[<Start>]\n1=call <Person>\n[<Person>]\n1=john\n").b);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    Corpus corpus{std::filesystem::path(argv[1])};
    WaveSeeds(corpus);
    MpegSeeds(corpus);
    AcmSeeds(corpus);
    GeneratorSeeds(corpus);
    FormatIdSeeds(corpus);
    TextSeeds(corpus);
    TapiSeeds(corpus);
    TapiAnswerSeeds(corpus);
    DialingSeeds(corpus);
    ModemSeeds(corpus);
    CallerIdSeeds(corpus);
    RegistrySeeds(corpus);
    GuidSeeds(corpus);
    LinkwrightSeeds(corpus);
    SpeechSeeds(corpus);
    return 0;
}
