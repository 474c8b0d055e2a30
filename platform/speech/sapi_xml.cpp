// SAPI XML to espeak-ng markup: a strict small reader (elements, attributes, the five predefined
// entities and character references; no DTD, no other entities, at most 32 levels of elements).
//
//   <bookmark mark="m"/>          -> <mark name="m"/>
//   <silence msec="300"/>         -> <break time="300ms"/>
//   <rate absspeed="5"> / speed   -> <prosody rate="N%"> (absolute, or relative to the outer rate)
//   <volume level="50">           -> <prosody volume="N%">
//   <emph>                        -> <emphasis>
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

struct Reader {
    explicit Reader(const std::string& text) : in(text) {}
    const std::string& in;
    size_t pos = 0;
    std::string out;    // markup
    std::string plain;  // the text without markup (the fallback)
    std::vector<std::string> closers;
    int rateLevel = 0;  // the rate (-10..10) in force

    bool Fail() { return false; }

    // Decodes an entity or character reference at pos (after '&'); false for any other.
    bool Entity(std::string* text) {
        size_t end = in.find(';', pos);
        if (end == std::string::npos || end - pos > 10) return false;
        std::string name = in.substr(pos, end - pos);
        pos = end + 1;
        if (name == "lt") *text = "<";
        else if (name == "gt") *text = ">";
        else if (name == "amp") *text = "&";
        else if (name == "quot") *text = "\"";
        else if (name == "apos") *text = "'";
        else if (name.size() > 1 && name[0] == '#') {
            char* stop = nullptr;
            long code = name[1] == 'x' ? std::strtol(name.c_str() + 2, &stop, 16) : std::strtol(name.c_str() + 1, &stop, 10);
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
        return true;
    }

    static bool NameChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.';
    }
    void Blanks() {
        while (pos < in.size() && std::isspace(static_cast<unsigned char>(in[pos]))) ++pos;
    }

    // One tag at pos (after '<').
    bool Tag() {
        if (in.compare(pos, 3, "!--") == 0) {
            size_t end = in.find("-->", pos + 3);
            if (end == std::string::npos) return Fail();
            pos = end + 3;
            return true;
        }
        if (pos < in.size() && (in[pos] == '!' || in[pos] == '?')) {
            // A declaration (DTD) is refused; a processing instruction or the XML declaration is skipped.
            if (in[pos] == '!') return Fail();
            size_t end = in.find("?>", pos);
            if (end == std::string::npos) return Fail();
            pos = end + 2;
            return true;
        }
        bool closing = pos < in.size() && in[pos] == '/';
        if (closing) ++pos;
        size_t start = pos;
        while (pos < in.size() && NameChar(in[pos])) ++pos;
        std::string name = in.substr(start, pos - start);
        if (name.empty()) return Fail();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::pair<std::string, std::string>> attributes;
        for (;;) {
            Blanks();
            if (pos >= in.size()) return Fail();
            if (in[pos] == '>' || in[pos] == '/') break;
            size_t a = pos;
            while (pos < in.size() && NameChar(in[pos])) ++pos;
            std::string attr = in.substr(a, pos - a);
            if (attr.empty() || closing) return Fail();
            Blanks();
            if (pos >= in.size() || in[pos] != '=') return Fail();
            ++pos;
            Blanks();
            if (pos >= in.size() || (in[pos] != '"' && in[pos] != '\'')) return Fail();
            char quote = in[pos++];
            std::string value;
            while (pos < in.size() && in[pos] != quote) {
                if (in[pos] == '<') return Fail();
                if (in[pos] == '&') {
                    ++pos;
                    std::string t;
                    if (!Entity(&t)) return Fail();
                    value += t;
                } else {
                    value += in[pos++];
                }
            }
            if (pos >= in.size()) return Fail();
            ++pos;
            for (char& c : attr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            attributes.emplace_back(attr, value);
        }
        bool empty = in[pos] == '/';
        if (empty) {
            ++pos;
            if (pos >= in.size() || in[pos] != '>' || closing) return Fail();
        }
        ++pos;
        auto attribute = [&](const char* key) -> const std::string* {
            for (const auto& kv : attributes)
                if (kv.first == key) return &kv.second;
            return nullptr;
        };
        if (closing) {
            if (closers.empty() || closers.back().substr(0, closers.back().find('\n')) != name) return Fail();
            std::string closer = closers.back();
            closers.pop_back();
            size_t nl = closer.find('\n');
            out += closer.substr(nl + 1);
            if (name == "rate") rateLevel = PopRate();
            return true;
        }
        std::string open, close;
        if (name == "bookmark") {
            const std::string* mark = attribute("mark");
            if (mark) open = "<mark name=\"" + EscapeForMarkup(*mark) + "\"/>";
        } else if (name == "silence") {
            const std::string* msec = attribute("msec");
            if (msec) open = "<break time=\"" + std::to_string(std::max(0, std::atoi(msec->c_str()))) + "ms\"/>";
        } else if (name == "rate") {
            const std::string* abs = attribute("absspeed");
            const std::string* rel = attribute("speed");
            int level = rateLevel;
            if (abs) level = std::atoi(abs->c_str());
            else if (rel) level = rateLevel + std::atoi(rel->c_str());
            level = std::max(-10, std::min(10, level));
            rates.push_back(rateLevel);
            rateLevel = level;
            int percent = static_cast<int>(std::lround(100.0 * std::pow(3.0, level / 10.0)));
            open = "<prosody rate=\"" + std::to_string(percent) + "%\">";
            close = "</prosody>";
        } else if (name == "volume") {
            const std::string* level = attribute("level");
            int v = level ? std::max(0, std::min(100, std::atoi(level->c_str()))) : 100;
            open = "<prosody volume=\"" + std::to_string(v) + "%\">";
            close = "</prosody>";
        } else if (name == "emph") {
            open = "<emphasis>";
            close = "</emphasis>";
        }
        out += open;
        if (!empty) {
            if (static_cast<int>(closers.size()) >= kMaxDepth) return Fail();
            closers.push_back(name + "\n" + close);
        } else if (name == "rate") {
            out += close;
            rateLevel = PopRate();
        }
        return true;
    }
    int PopRate() {
        if (rates.empty()) return 0;
        int r = rates.back();
        rates.pop_back();
        return r;
    }
    std::vector<int> rates;

    bool Run() {
        while (pos < in.size()) {
            char c = in[pos];
            if (c == '<') {
                ++pos;
                if (!Tag()) return false;
            } else if (c == '&') {
                ++pos;
                std::string t;
                if (!Entity(&t)) return false;
                out += EscapeForMarkup(t);
                plain += t;
            } else if (c == '>') {
                return false;
            } else {
                out += c;
                plain += c;
                ++pos;
            }
        }
        return closers.empty();
    }
};

// The text of malformed XML: every <...> removed.
std::string StripTags(const std::string& in) {
    std::string out;
    bool inTag = false;
    for (char c : in) {
        if (c == '<') inTag = true;
        else if (c == '>' && inTag) inTag = false;
        else if (!inTag) out += c;
    }
    return out;
}

}  // namespace

bool XmlToSynthMarkup(const std::string& xml, std::string* out) {
    Reader reader(xml);
    if (reader.Run()) {
        *out = reader.out;
        return true;
    }
    *out = EscapeForMarkup(StripTags(xml));
    return false;
}

}  // namespace sapi
