// The speech markup a host's text carries: SAPI XML (a call's TextIsXML) turned into the synthesiser's
// markup, or (FUZZ_TAGGED) the older interface's tagged text turned into that XML first. Whatever the
// text, the markup sent to the synthesiser is well-formed (every element closed, in order, no '<' or
// '&' outside markup), and the XML made from tagged text is always read as well-formed XML.
// Input: the text.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/speech/sapi.h"
#ifdef FUZZ_TAGGED
#include "platform/speech/sapi4.h"
#endif

namespace {

// True when every element of the markup is closed in order and no '<', '>' or '&' stands outside markup
// but as an entity.
bool WellFormed(const std::string& m) {
    std::vector<std::string> open;
    size_t i = 0;
    while (i < m.size()) {
        if (m[i] == '&') {
            size_t end = m.find(';', i);
            if (end == std::string::npos) return false;
            const std::string name = m.substr(i + 1, end - i - 1);
            if (name != "lt" && name != "gt" && name != "amp" && name != "quot") return false;
            i = end + 1;
            continue;
        }
        if (m[i] == '>') return false;
        if (m[i] != '<') {
            ++i;
            continue;
        }
        size_t end = m.find('>', i);
        if (end == std::string::npos) return false;
        std::string tag = m.substr(i + 1, end - i - 1);
        i = end + 1;
        if (tag.empty() || tag.find('<') != std::string::npos) return false;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) return false;
            open.pop_back();
        } else if (tag.back() != '/') {
            open.push_back(tag.substr(0, tag.find(' ')));
        }
    }
    return open.empty();
}

// Every bookmark's place is just after its own tag in the markup, counted in characters from 1 as
// espeak-ng counts them, in the order of the text.
bool MarksInPlace(const std::string& markup, const std::vector<sapi::SynthMark>& marks) {
    long last = 0;
    for (const sapi::SynthMark& mark : marks) {
        if (mark.position <= last) return false;
        last = mark.position;
        size_t end = 0;
        for (long characters = 0; end < markup.size(); ++end) {
            if ((static_cast<unsigned char>(markup[end]) & 0xC0) != 0x80 && ++characters == mark.position) break;
        }
        // Bytes that continue no character (the text is not UTF-8) count as none: they may stand between.
        while (end > 0 && (static_cast<unsigned char>(markup[end - 1]) & 0xC0) == 0x80) --end;
        const std::string tag = "<mark name=\"" + mark.markupName + "\"/>";
        if (end < tag.size() || markup.compare(end - tag.size(), tag.size(), tag) != 0) return false;
        if (sapi::EscapeForMarkup(mark.name) != mark.markupName) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
#ifdef FUZZ_TAGGED
    DWORD speed = 200, volume = 0xFFFFFFFF;
    std::string xml = Sapi4TaggedToXml(text, &speed, &volume);
    if (speed > 400 || (volume & 0xFFFF) != (volume >> 16)) __builtin_trap();
    std::string markup;
    std::vector<sapi::SynthMark> marks;
    if (!sapi::XmlToSynthMarkup(xml, &markup, &marks)) __builtin_trap();
#else
    std::string markup;
    std::vector<sapi::SynthMark> marks;
    sapi::XmlToSynthMarkup(text, &markup, &marks);
#endif
    if (!WellFormed(markup)) __builtin_trap();
    if (!MarksInPlace(markup, marks)) __builtin_trap();
    return 0;
}
