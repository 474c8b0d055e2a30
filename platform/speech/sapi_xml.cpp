// SAPI XML to espeak-ng markup: a strict small reader (elements, attributes, the five predefined
// entities and character references; no DTD, no other entities, at most 32 levels of elements). A '<'
// that opens no tag ("less than < one") and a '>' outside a tag are text.
//
//   <bookmark mark="m"/>          -> <mark name="m"/>
//   <silence msec="300"/>         -> <break time="300ms"/>
//   <rate absspeed="5"> / speed   -> <prosody rate="N%"> (absolute, or relative to the outer rate)
//   <volume level="50">           -> <prosody volume="N%">
//   <emph>                        -> <emphasis>
//   <rate .../>, <volume .../>, <emph/> -> the same, up to the end of the enclosing element
//   numbers                       -> clamped to their range (rate -10..10, volume 0..100, silence 0..60 s)
//   anything else                 -> skipped, its text spoken
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/speech/sapi.h"

namespace sapi {

std::string EscapeForMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

constexpr int kMaxDepth = 32;
constexpr long kMaxSilenceMs = 60000;  // a silence of at most a minute

// A decimal attribute value clamped to [lo, hi]; leading blanks and a sign allowed, the digits that
// follow read as far as they go (a value that does not start with a number is 0).
long NumberIn(const std::string& text, long lo, long hi) {
    long long v = std::strtoll(text.c_str(), nullptr, 10);  // saturates on overflow
    return static_cast<long>(std::clamp<long long>(v, lo, hi));
}

// The characters of UTF-8 bytes, as espeak-ng counts its text positions.
long Characters(const char* bytes, size_t size) {
    long n = 0;
    for (size_t i = 0; i < size; ++i) n += (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80;
    return n;
}
long Characters(const std::string& text) { return Characters(text.data(), text.size()); }

struct Reader {
    explicit Reader(const std::string& text) : in(text) { frames.push_back(Frame{}); }
    const std::string& in;
    size_t pos = 0;
    std::string out;    // markup
    std::string plain;  // the text without markup (the fallback)
    std::vector<SynthMark> marks;
    size_t counted = 0;  // the bytes of out whose characters are in outCharacters
    long outCharacters = 0;
    long CharactersOut() {
        outCharacters += Characters(out.data() + counted, out.size() - counted);
        counted = out.size();
        return outCharacters;
    }
    // One open element. A self-closing <rate/>, <volume/> or <emph/> holds for the rest of the element
    // it stands in: its markup closes (pending, innermost first) just before that element's own closer.
    struct Frame {
        std::string name;
        std::string close;
        std::string pending;
        int rate = 0;  // the rate (-10..10) in force when the element opened
    };
    std::vector<Frame> frames;  // frames[0] is the text itself
    int rateLevel = 0;          // the rate (-10..10) in force

    enum class Tagged { kOk, kText, kMalformed };

    // Decodes an entity or character reference at pos (after '&'); false for any other.
    bool Entity(std::string* text) {
        size_t end = in.find(';', pos);
        if (end == std::string::npos || end - pos > 10) return false;
        std::string name = in.substr(pos, end - pos);
        if (name == "lt") *text = "<";
        else if (name == "gt") *text = ">";
        else if (name == "amp") *text = "&";
        else if (name == "quot") *text = "\"";
        else if (name == "apos") *text = "'";
        else if (name.size() > 1 && name[0] == '#') {
            char* stop = nullptr;
            const bool hex = name[1] == 'x';
            const char* digits = name.c_str() + (hex ? 2 : 1);
            if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;
            long code = std::strtol(digits, &stop, hex ? 16 : 10);
            if (!stop || *stop || code <= 0 || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
            std::string utf8;
            unsigned c = static_cast<unsigned>(code);
            if (c < 0x80) utf8 += static_cast<char>(c);
            else if (c < 0x800) {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                utf8 += static_cast<char>(0xE0 | (c >> 12));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                utf8 += static_cast<char>(0xF0 | (c >> 18));
                utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
            *text = utf8;
        } else {
            return false;
        }
        pos = end + 1;
        return true;
    }

    static bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
    static bool NameChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.';
    }
    void Blanks() {
        while (pos < in.size() && std::isspace(static_cast<unsigned char>(in[pos]))) ++pos;
    }

    // One tag at pos (after '<'). kText: the '<' opens no tag (a blank, a digit, a tag never finished
    // ...) and is text; pos is then unchanged.
    Tagged Tag() {
        const size_t at = pos;
        auto text = [&] {
            pos = at;
            return Tagged::kText;
        };
        if (in.compare(pos, 3, "!--") == 0) {
            size_t end = in.find("-->", pos + 3);
            if (end == std::string::npos) return Tagged::kMalformed;
            pos = end + 3;
            return Tagged::kOk;
        }
        if (pos < in.size() && (in[pos] == '!' || in[pos] == '?')) {
            // A declaration (DTD) is refused; a processing instruction or the XML declaration is skipped.
            if (in[pos] == '!') return Tagged::kMalformed;
            size_t end = in.find("?>", pos);
            if (end == std::string::npos) return Tagged::kMalformed;
            pos = end + 2;
            return Tagged::kOk;
        }
        bool closing = pos < in.size() && in[pos] == '/';
        if (closing) ++pos;
        if (pos >= in.size() || !NameStart(in[pos])) return text();
        size_t start = pos;
        while (pos < in.size() && NameChar(in[pos])) ++pos;
        std::string name = in.substr(start, pos - start);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::pair<std::string, std::string>> attributes;
        for (;;) {
            Blanks();
            if (pos >= in.size()) return text();
            if (in[pos] == '>' || in[pos] == '/') break;
            size_t a = pos;
            while (pos < in.size() && NameChar(in[pos])) ++pos;
            std::string attr = in.substr(a, pos - a);
            if (attr.empty() || closing) return text();
            Blanks();
            if (pos >= in.size() || in[pos] != '=') return text();
            ++pos;
            Blanks();
            if (pos >= in.size() || (in[pos] != '"' && in[pos] != '\'')) return text();
            char quote = in[pos++];
            std::string value;
            while (pos < in.size() && in[pos] != quote) {
                if (in[pos] == '<') return text();
                if (in[pos] == '&') {
                    ++pos;
                    std::string t;
                    if (!Entity(&t)) return text();
                    value += t;
                } else {
                    value += in[pos++];
                }
            }
            if (pos >= in.size()) return text();
            ++pos;
            for (char& c : attr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            attributes.emplace_back(attr, value);
        }
        bool empty = in[pos] == '/';
        if (empty) {
            ++pos;
            if (pos >= in.size() || in[pos] != '>' || closing) return text();
        }
        ++pos;
        auto attribute = [&](const char* key) -> const std::string* {
            for (const auto& kv : attributes)
                if (kv.first == key) return &kv.second;
            return nullptr;
        };
        if (closing) {
            if (frames.size() < 2 || frames.back().name != name) return Tagged::kMalformed;
            CloseFrame();
            return Tagged::kOk;
        }
        std::string open, close;
        int level = rateLevel;
        if (name == "bookmark") {
            const std::string* mark = attribute("mark");
            if (mark) {
                open = "<mark name=\"" + EscapeForMarkup(*mark) + "\"/>";
                marks.push_back(SynthMark{CharactersOut() + Characters(open) + 1, EscapeForMarkup(*mark), *mark});
            }
        } else if (name == "silence") {
            const std::string* msec = attribute("msec");
            if (msec) open = "<break time=\"" + std::to_string(NumberIn(*msec, 0, kMaxSilenceMs)) + "ms\"/>";
        } else if (name == "rate") {
            const std::string* abs = attribute("absspeed");
            const std::string* rel = attribute("speed");
            if (abs) level = static_cast<int>(NumberIn(*abs, -10, 10));
            else if (rel) level = static_cast<int>(std::clamp(rateLevel + NumberIn(*rel, -20, 20), -10L, 10L));
            int percent = static_cast<int>(std::lround(100.0 * std::pow(3.0, level / 10.0)));
            open = "<prosody rate=\"" + std::to_string(percent) + "%\">";
            close = "</prosody>";
        } else if (name == "volume") {
            const std::string* value = attribute("level");
            long v = value ? NumberIn(*value, 0, 100) : 100;
            open = "<prosody volume=\"" + std::to_string(v) + "%\">";
            close = "</prosody>";
        } else if (name == "emph") {
            open = "<emphasis>";
            close = "</emphasis>";
        }
        if (!empty) {
            if (static_cast<int>(frames.size()) > kMaxDepth) return Tagged::kMalformed;
            frames.push_back(Frame{name, close, "", rateLevel});
        } else if (!close.empty()) {
            // Holds to the end of the enclosing element; as many as a text has, each one nests once.
            if (CountPending() >= kMaxDepth) return Tagged::kMalformed;
            frames.back().pending.insert(0, close);
        }
        out += open;
        rateLevel = level;
        return Tagged::kOk;
    }
    int CountPending() const {
        int n = 0;
        for (const Frame& f : frames)
            for (size_t at = f.pending.find("</"); at != std::string::npos; at = f.pending.find("</", at + 2)) ++n;
        return n;
    }
    // The innermost element ends: what its self-closing children opened, then its own closer.
    void CloseFrame() {
        Frame f = std::move(frames.back());
        frames.pop_back();
        out += f.pending;
        out += f.close;
        rateLevel = f.rate;
    }

    bool Run() {
        while (pos < in.size()) {
            char c = in[pos];
            if (c == '<') {
                ++pos;
                Tagged t = Tag();
                if (t == Tagged::kMalformed) return false;
                if (t == Tagged::kText) {
                    out += "&lt;";
                    plain += c;
                }
            } else if (c == '&') {
                ++pos;
                std::string t;
                if (!Entity(&t)) return false;
                out += EscapeForMarkup(t);
                plain += t;
            } else {
                if (c == '>') out += "&gt;";
                else out += c;
                plain += c;
                ++pos;
            }
        }
        if (frames.size() > 1) return false;
        out += frames.back().pending;
        return true;
    }
};

// The text of malformed XML: every <...> removed (a '<' that no '>' follows is text).
std::string StripTags(const std::string& in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        size_t end = in[i] == '<' ? in.find('>', i) : std::string::npos;
        if (end != std::string::npos) {
            i = end + 1;
        } else {
            out += in[i++];
        }
    }
    return out;
}

}  // namespace

bool XmlToSynthMarkup(const std::string& xml, std::string* out, std::vector<SynthMark>* marks) {
    Reader reader(xml);
    if (marks) marks->clear();
    if (reader.Run()) {
        *out = reader.out;
        if (marks) *marks = std::move(reader.marks);
        return true;
    }
    *out = EscapeForMarkup(StripTags(xml));
    return false;
}

}  // namespace sapi
