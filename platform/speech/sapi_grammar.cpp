// Command grammars: the strict grammar readers and the JSGF writer (see sapi_grammar.h).
#include "platform/speech/sapi_grammar.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

namespace sapi {

namespace {

// Turns command grammars into GrammarNode trees and uses those trees in two ways: written out as
// one JSGF text for a decoder, or matched against a list of words. XML goes through XmlReader to
// an Element tree, which Body and Item, calling each other, turn into nodes; the sectioned text
// format is read line by line into the same nodes. JsgfWriter and Matcher walk the trees
// separately, but both find rule references through RuleIndex and stop at the same reference
// depth. Both parsers fill a local grammar and hand it over on success, so a failed parse leaves
// the caller's grammar as it was.
constexpr int kMaxDepth = 32;
// 1,048,576 bytes, checked before parsing starts; a file of exactly that size is still read.
constexpr size_t kMaxXml = 1u << 20;

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char
// other than EOF, which bytes above 127 can be.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- A strict reader of the XML a grammar file may hold.

struct Element {
    std::string name;  // upper case
    std::map<std::string, std::string> attributes;  // names upper case
    // Readers tell the two kinds apart by testing element for null. The items stay in document
    // order, which the word order of a rule depends on.
    struct Item {
        std::string text;                  // character data, or
        std::unique_ptr<Element> element;  // a child element
    };
    std::vector<Item> content;
    // An absent attribute and an empty one look the same to the caller. The key has to be given in
    // upper case, as ReadElement stores it.
    std::string Attribute(const char* key) const {
        auto it = attributes.find(key);
        return it == attributes.end() ? std::string() : it->second;
    }
};

// A one-pass reader with a single cursor, m_pos, which stays at or below the input size; the
// compare calls rely on that, since a start beyond the end throws. Methods report failure by
// returning false or null, while the reason waits in m_error until Document hands it out. The
// input is held by reference and has to outlive the reader.
class XmlReader {
public:
    explicit XmlReader(const std::string& in) : m_in(in) {}
    // Reads optional blanks and comments, an optional XML declaration, one root element and then
    // nothing but blanks and comments. SkipMisc returns no result, so m_failed is tested after it;
    // a failure in the first call is still seen after the second, because the flag stays set.
    std::unique_ptr<Element> Document(std::string* error) {
        SkipMisc();
        if (m_in.compare(m_pos, 5, "<?xml") == 0) {
            size_t end = m_in.find("?>", m_pos);
            if (end == std::string::npos) return Fail(error, "unterminated XML declaration");
            m_pos = end + 2;
        }
        SkipMisc();
        if (m_failed) return Fail(error, m_error);
        if (m_pos >= m_in.size() || m_in[m_pos] != '<') return Fail(error, "no root element");
        auto root = ReadElement(1);
        if (!root) return Fail(error, m_error);
        SkipMisc();
        // Either trailing markup was refused by SkipMisc, which left its own message, or the
        // cursor stopped before the end at something that is neither blank nor comment.
        if (m_failed || m_pos != m_in.size()) return Fail(error, m_failed ? m_error : "content after the root element");
        return root;
    }

private:
    std::unique_ptr<Element> Fail(std::string* error, const std::string& why) {
        if (error) *error = why;
        return nullptr;
    }
    // Keeps the first reason, the one nearest the cause, when callers further out fail as well. It
    // returns false so that a bool method can report and leave in one statement.
    bool Error(const char* why) {
        if (!m_failed) m_error = why;
        m_failed = true;
        return false;
    }
    // Blanks and comments between elements; a DTD or processing instruction there is refused.
    void SkipMisc() {
        // Loops because blanks may follow a comment and another comment may follow those. A "<?"
        // is left where it stands: before the root ReadElement then finds no name after '<', and
        // after the root Document sees unread input.
        for (;;) {
            while (m_pos < m_in.size() && std::isspace(static_cast<unsigned char>(m_in[m_pos]))) ++m_pos;
            if (m_in.compare(m_pos, 4, "<!--") == 0) {
                if (!SkipComment()) return;
                continue;
            }
            if (m_in.compare(m_pos, 2, "<!") == 0) {
                Error("declarations are not allowed");
                return;
            }
            return;
        }
    }
    bool SkipComment() {
        // The search starts behind the four characters of "<!--", so the opening dashes cannot
        // count as part of the end: "<!-->" is still an open comment.
        size_t end = m_in.find("-->", m_pos + 4);
        if (end == std::string::npos) return Error("unterminated comment");
        m_pos = end + 3;
        return true;
    }
    // The colon counts as a name character, so a prefixed name is read as one name, prefix
    // included.
    static bool NameChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
    }
    // Returns an empty string, with the cursor unmoved, when no name starts here; callers have to
    // test for that. Upper-casing makes element and attribute names case-insensitive, so "<Rule>"
    // may be closed by "</RULE>".
    std::string Name() {
        size_t start = m_pos;
        while (m_pos < m_in.size() && NameChar(m_in[m_pos])) ++m_pos;
        std::string name = m_in.substr(start, m_pos - start);
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }
    void Blanks() {
        while (m_pos < m_in.size() && std::isspace(static_cast<unsigned char>(m_in[m_pos]))) ++m_pos;
    }
    // Character data up to the next '<', with its references decoded.
    bool Text(std::string* out) {
        // Reaching the end of the input is not an error here; ReadElement notices it and reports
        // the unterminated element.
        while (m_pos < m_in.size() && m_in[m_pos] != '<') {
            char c = m_in[m_pos];
            if (c == '&') {
                if (!Reference(out)) return false;
            } else {
                *out += c;
                ++m_pos;
            }
        }
        return true;
    }
    // Called with the cursor on '&'; appends the decoded character and leaves the cursor behind
    // the ';'.
    bool Reference(std::string* out) {
        size_t end = m_in.find(';', m_pos);
        // At most nine characters may stand between '&' and ';'. That admits the longest plain
        // forms, "&#1114111;" and "&#x10FFFF;", and keeps a stray '&' from pairing with a ';' far
        // away.
        if (end == std::string::npos || end - m_pos > 10) return Error("bad reference");
        std::string name = m_in.substr(m_pos + 1, end - m_pos - 1);
        m_pos = end + 1;
        if (name == "lt") *out += '<';
        else if (name == "gt") *out += '>';
        else if (name == "amp") *out += '&';
        else if (name == "quot") *out += '"';
        else if (name == "apos") *out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            char* stop = nullptr;
            // A lower-case 'x' selects hexadecimal. With no digits after it, as in "&#x;", strtol
            // yields 0, which the range test below refuses.
            long code = name[1] == 'x' ? std::strtol(name.c_str() + 2, &stop, 16) : std::strtol(name.c_str() + 1, &stop, 10);
            // A character left at stop means trailing junk, as in "&#65a;". Zero, values above
            // 0x10FFFF and the surrogates 0xD800 to 0xDFFF are refused, because the encoder below
            // could not give them a valid UTF-8 form or, for zero, would put a NUL in the text.
            if (!stop || *stop || code <= 0 || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
                return Error("bad character reference");
            unsigned c = static_cast<unsigned>(code);
            // Encodes as UTF-8 in one to four bytes by size. For "&#233;", code 0xE9, the two-byte
            // branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            if (c < 0x80) *out += static_cast<char>(c);
            else if (c < 0x800) {
                *out += static_cast<char>(0xC0 | (c >> 6));
                *out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                *out += static_cast<char>(0xE0 | (c >> 12));
                *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                *out += static_cast<char>(0xF0 | (c >> 18));
                *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out += static_cast<char>(0x80 | (c & 0x3F));
            }
        } else {
            // With a DTD refused as well, a grammar has no way to define entities, so a reference
            // adds a single character at most and cannot expand into more markup.
            return Error("entities other than the predefined ones are not allowed");
        }
        return true;
    }
    // At '<' of a start tag.
    std::unique_ptr<Element> ReadElement(int depth) {
        // The root has depth 1, so 32 levels pass and the 33rd is refused. This bounds the
        // recursion here and also that of Body and Item, which later descend the same tree.
        if (depth > kMaxDepth) {
            Error("elements nested too deep");
            return nullptr;
        }
        ++m_pos;
        auto e = std::make_unique<Element>();
        e->name = Name();
        if (e->name.empty()) {
            Error("bad element name");
            return nullptr;
        }
        for (;;) {
            Blanks();
            if (m_pos >= m_in.size()) {
                Error("unterminated start tag");
                return nullptr;
            }
            // Tested before '>' and before an attribute name. A '/' without '>' behind it is no
            // name character, so it ends as "bad attribute".
            if (m_in.compare(m_pos, 2, "/>") == 0) {
                m_pos += 2;
                return e;
            }
            if (m_in[m_pos] == '>') {
                ++m_pos;
                break;
            }
            std::string key = Name();
            Blanks();
            if (key.empty() || m_pos >= m_in.size() || m_in[m_pos] != '=') {
                Error("bad attribute");
                return nullptr;
            }
            ++m_pos;
            Blanks();
            if (m_pos >= m_in.size() || (m_in[m_pos] != '"' && m_in[m_pos] != '\'')) {
                Error("attribute value not quoted");
                return nullptr;
            }
            // The value ends at the same kind of quote that opened it, so the other kind may
            // appear inside.
            char quote = m_in[m_pos++];
            std::string value;
            while (m_pos < m_in.size() && m_in[m_pos] != quote) {
                if (m_in[m_pos] == '<') {
                    Error("'<' in an attribute value");
                    return nullptr;
                }
                if (m_in[m_pos] == '&') {
                    if (!Reference(&value)) return nullptr;
                } else {
                    value += m_in[m_pos++];
                }
            }
            if (m_pos >= m_in.size()) {
                Error("unterminated attribute value");
                return nullptr;
            }
            ++m_pos;
            // Keys are already upper-cased, so Name="a" and NAME="b" on one element count as the
            // same attribute.
            if (e->attributes.count(key)) {
                Error("attribute given twice");
                return nullptr;
            }
            e->attributes[key] = value;
        }
        // Content up to the matching end tag.
        for (;;) {
            std::string text;
            if (!Text(&text)) return nullptr;
            // Text made of blanks is kept too; it does no harm because WordsOf finds no word in
            // it.
            if (!text.empty()) e->content.push_back({text, nullptr});
            if (m_pos >= m_in.size()) {
                Error("unterminated element");
                return nullptr;
            }
            // A comment ends the current run of text: "ab<!-- x -->cd" becomes two items, "ab" and
            // "cd". Inside a LIST those are two alternatives.
            if (m_in.compare(m_pos, 4, "<!--") == 0) {
                if (!SkipComment()) return nullptr;
                continue;
            }
            // This also refuses CDATA sections, which begin with "<!". It has to come after the
            // comment test, since "<!--" starts the same way.
            if (m_in.compare(m_pos, 2, "<!") == 0 || m_in.compare(m_pos, 2, "<?") == 0) {
                Error("declarations are not allowed");
                return nullptr;
            }
            if (m_in.compare(m_pos, 2, "</") == 0) {
                m_pos += 2;
                std::string name = Name();
                Blanks();
                if (name != e->name || m_pos >= m_in.size() || m_in[m_pos] != '>') {
                    Error("mismatched end tag");
                    return nullptr;
                }
                ++m_pos;
                return e;
            }
            // Whatever else follows '<' has to be a child's start tag. A failed child ends the
            // whole parse, as null is passed up through the levels above.
            auto child = ReadElement(depth + 1);
            if (!child) return nullptr;
            e->content.push_back({std::string(), std::move(child)});
        }
    }

    const std::string& m_in;
    size_t m_pos = 0;
    bool m_failed = false;
    std::string m_error;
};

// ---- Grammar elements to rule bodies.

constexpr int kMostRepeats = 255;       // MIN and MAX at most; a dictation span's "INF"
constexpr size_t kMaxJsgf = 1u << 20;    // the longest JSGF a grammar may give the decoder

// A dictation node carries its counts itself instead of being wrapped in a Repeat; max may be
// GrammarNode::kUnbounded.
GrammarNode DictationNode(int min, int max) {
    GrammarNode node{GrammarNode::Dictation, "", false, {}};
    node.min = min;
    node.max = max;
    return node;
}

// Splits text at blanks and turns the tokens into nodes in order. The wildcard and dictation forms
// count only as whole tokens, so "..." has to stand by itself. Text without words gives a node
// without children, which the LIST code uses to drop it.
GrammarNode WordsOf(const std::string& text) {
    GrammarNode seq;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // The text forms of a wildcard and of dictation.
        if (token == "...") {
            seq.children.push_back(GrammarNode{GrammarNode::Wildcard, "", false, {}});
            continue;
        }
        if (token == "*" || token == "*+") {
            seq.children.push_back(DictationNode(1, token == "*" ? 1 : GrammarNode::kUnbounded));
            continue;
        }
        bool optional = false;
        // Strips leading marks in whatever order they come; '?' makes the token optional, while
        // '+' and '-' are dropped without effect. "?please" becomes an Optional around "please".
        while (!token.empty() && (token[0] == '?' || token[0] == '+' || token[0] == '-')) {
            optional = optional || token[0] == '?';
            token.erase(0, 1);
        }
        auto words = PhraseWords(token);
        // One token may hold several words: "?ice-cream" gives "ice" and "cream", each inside its
        // own Optional.
        for (const auto& w : words) {
            GrammarNode word{GrammarNode::Word, w, false, {}};
            if (optional) {
                GrammarNode opt{GrammarNode::Optional, "", false, {}};
                opt.children.push_back(std::move(word));
                seq.children.push_back(std::move(opt));
            } else {
                seq.children.push_back(std::move(word));
            }
        }
    }
    return seq;
}

// Declared ahead because Item and Body call each other: a phrase holds a body, and a body holds
// items.
bool Body(const Element& e, GrammarNode* seq, std::string* error);

// A MIN or MAX attribute: 0 to 255, "INF" (unbounded where that is allowed, else 255); absent: fallback.
int Count(const Element& c, const char* key, int fallback, int infinite) {
    std::string v = c.Attribute(key);
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Missing or non-numeric text gives the fallback, which is not clamped. Numbers are clamped,
    // so "-2" gives 0 and "300" gives 255; text behind the digits is ignored, so "3x" gives 3.
    if (v.empty()) return fallback;
    if (v == "INF") return infinite;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str()) return fallback;
    return static_cast<int>(std::clamp<long>(n, 0, kMostRepeats));
}

// The element's node as often as its MIN and MAX say: once, optional, or a repeat.
void AddRepeated(const Element& c, int defaultMin, GrammarNode inner, GrammarNode* into) {
    // "INF" makes no sense as a minimum and gives defaultMin instead.
    int min = Count(c, "MIN", defaultMin, defaultMin);
    // Without MAX the maximum follows the minimum: MIN="3" alone means exactly three, and an O
    // element with neither attribute means 0 to 1.
    int max = Count(c, "MAX", std::max(min, 1), GrammarNode::kUnbounded);
    if (max == 0) max = 1;
    // Contradictory counts are settled in favour of MAX: MIN="5" MAX="2" becomes exactly two. The
    // marker kUnbounded is kept out of the comparison, as it stands for no limit and not for a
    // count.
    if (max != GrammarNode::kUnbounded && min > max) min = max;
    if (min == 1 && max == 1) {
        into->children.push_back(std::move(inner));
        return;
    }
    // 0 to 1 becomes an Optional and other ranges a Repeat. The writer treats them differently: an
    // Optional whose content cannot be heard is left out, whereas such a Repeat fails the sequence
    // it stands in.
    GrammarNode node{min == 0 && max == 1 ? GrammarNode::Optional : GrammarNode::Repeat, "", false, {}};
    node.min = min;
    node.max = max;
    node.children.push_back(std::move(inner));
    into->children.push_back(std::move(node));
}

// Appends the nodes of one element to into. False comes from a rule reference without a target,
// here or deeper down; error is written without a null test, so it has to point to a string.
bool Item(const Element& c, GrammarNode* into, std::string* error) {
    const std::string& n = c.name;
    if (n == "P" || n == "PHRASE" || n == "O" || n == "OPT") {
        GrammarNode inner;
        if (!Body(c, &inner, error)) return false;
        AddRepeated(c, n == "O" || n == "OPT" ? 0 : 1, std::move(inner), into);
    } else if (n == "WILDCARD") {
        into->children.push_back(GrammarNode{GrammarNode::Wildcard, "", false, {}});
    } else if (n == "DICTATION") {
        int min = Count(c, "MIN", 1, 1);
        int max = Count(c, "MAX", std::max(min, 1), GrammarNode::kUnbounded);
        if (max == 0) max = 1;
        // The minimum is lowered to the maximum unless the span is unbounded. MAX="INF" alone
        // gives one word or more.
        into->children.push_back(DictationNode(max == GrammarNode::kUnbounded ? min : std::min(min, max), max));
    } else if (n == "L" || n == "LIST") {
        // Each child element or run of text is one alternative; a run of text is not split into
        // its words. Those that yield no node, such as the blanks between child elements, are
        // dropped so that they do not become alternatives without words.
        GrammarNode alt{GrammarNode::Alternatives, "", false, {}};
        for (const auto& item : c.content) {
            if (item.element) {
                GrammarNode one;
                if (!Item(*item.element, &one, error)) return false;
                if (!one.children.empty()) alt.children.push_back(std::move(one));
            } else {
                GrammarNode words = WordsOf(item.text);
                if (!words.children.empty()) alt.children.push_back(std::move(words));
            }
        }
        // The list is wrapped in a sequence and given counts when MIN or MAX is written. Otherwise
        // it would be exactly once anyway, so it is added directly.
        if (!c.Attribute("MIN").empty() || !c.Attribute("MAX").empty()) {
            GrammarNode seq;
            seq.children.push_back(std::move(alt));
            AddRepeated(c, 1, std::move(seq), into);
        } else {
            into->children.push_back(std::move(alt));
        }
    } else if (n == "RULEREF") {
        // NAME wins over REFID when both are given. byId then tells RuleIndex which of its two
        // maps to search.
        GrammarNode ref{GrammarNode::RuleRef, c.Attribute("NAME"), false, {}};
        if (ref.text.empty()) {
            ref.text = c.Attribute("REFID");
            ref.byId = true;
        }
        if (ref.text.empty()) {
            *error = "a rule reference names no rule";
            return false;
        }
        // A reference may carry MIN and MAX as a phrase can, and defaults to exactly once.
        GrammarNode seq;
        seq.children.push_back(std::move(ref));
        AddRepeated(c, 1, std::move(seq), into);
    }
    // DEFINE, ID, RESOURCE and unknown elements add nothing.
    return true;
}

// Appends to seq, so words and child elements end up side by side in document order. The words of
// a text run are moved in one by one, without a nested sequence around them.
bool Body(const Element& e, GrammarNode* seq, std::string* error) {
    seq->kind = GrammarNode::Sequence;
    for (const auto& item : e.content) {
        if (item.element) {
            if (!Item(*item.element, seq, error)) return false;
        } else {
            for (auto& w : WordsOf(item.text).children) seq->children.push_back(std::move(w));
        }
    }
    return true;
}

// ---- Rule references

// A grammar's rules by name and by identifier (the first rule of each, as a reference finds it).
class RuleIndex {
public:
    // Stores positions in g.rules, so the rules must not be added to, removed or reordered while
    // the index is in use.
    explicit RuleIndex(const CommandGrammar& g) {
        for (size_t r = 0; r < g.rules.size(); ++r) {
            // emplace leaves an existing entry alone, which is what makes the first of several
            // equal names win; assigning through [] would let the last one win.
            m_byName.emplace(g.rules[r].name, r);
            // Ids are kept as decimal text because a reference carries its id as text: id 12 is
            // found by "12".
            m_byId.emplace(std::to_string(g.rules[r].id), r);
        }
    }
    // The rule a reference names; npos when there is none.
    size_t Find(const GrammarNode& ref) const {
        const auto& map = ref.byId ? m_byId : m_byName;
        auto it = map.find(ref.text);
        return it == map.end() ? std::string::npos : it->second;
    }

private:
    std::unordered_map<std::string, size_t> m_byName, m_byId;
};

// A sentence can go through at most this many rule references, one inside the other: a rule reached
// only through a longer chain cannot be heard (it would exhaust the stack of the writer, the matcher
// and the decoder's own grammar compiler).
constexpr int kMaxRuleDepth = 32;

// ---- JSGF

class JsgfWriter {
public:
    JsgfWriter(const std::vector<const CommandGrammar*>& grammars, const std::function<bool(const std::string&)>& known,
               const std::function<std::vector<DictationWord>()>& dictation)
        : m_grammars(grammars), m_known(known), m_dictation(dictation) {
        // One index per grammar in the same order, so that m_index[g] belongs to m_grammars[g].
        // The pointers are dereferenced here and must not be null. The constructor's arguments are
        // kept by reference and have to outlive the writer.
        for (const CommandGrammar* g : grammars) m_index.emplace_back(*g);
    }
    // Starts from the active top-level rules and lets RuleUsable pull in what they refer to. A
    // rule that is inactive or not top-level can thus appear in the text as the target of a
    // reference, though not as a choice of the public rule.
    std::string Write() {
        std::vector<std::string> tops;
        for (size_t g = 0; g < m_grammars.size(); ++g)
            for (size_t r = 0; r < m_grammars[g]->rules.size(); ++r) {
                const GrammarRule& rule = m_grammars[g]->rules[r];
                if (rule.topLevel && rule.active && RuleUsable(g, r)) tops.push_back("<" + RuleName(g, r) + ">");
            }
        // An empty result tells the caller that no active rule can be heard; the same value stands
        // for a text that is too long.
        if (tops.empty()) return "";
        std::string out = "#JSGF V1.0;\ngrammar vesmor;\npublic <vesmor_top> = ";
        for (size_t i = 0; i < tops.size(); ++i) out += (i ? " | " : "") + tops[i];
        out += " ;\n";
        // m_written is an ordered map, so the same grammars give the same text on each run. It
        // also holds the dictation rule when a span needed it.
        for (const auto& kv : m_written) out += "<" + kv.first + "> = " + kv.second + " ;\n";
        // Rule bodies are limited one by one, but their sum is not, and DictationUsable does not
        // measure its body; both are caught here.
        return out.size() > kMaxJsgf ? std::string() : out;
    }

private:
    // Rule 3 of grammar 1 becomes "g1r3". This keeps equally named rules of two grammars apart and
    // keeps the names used in the grammars, whatever characters they hold, out of the JSGF.
    static std::string RuleName(size_t g, size_t r) { return "g" + std::to_string(g) + "r" + std::to_string(r); }
    // Decides whether a rule can be heard and, if so, stores its body in m_written. The outcome is
    // remembered either way, so repeated references do not emit the body again.
    bool RuleUsable(size_t g, size_t r) {
        std::string name = RuleName(g, r);
        if (m_written.count(name)) return true;
        if (m_unusable.count(name)) return false;
        if (m_inProgress.count(name)) return true;  // a recursive reference: decided by the outer rule
        // The rule refused here is not put into m_unusable, because the length of this chain is to
        // blame: a shorter route may still reach it.
        if (static_cast<int>(m_inProgress.size()) >= kMaxRuleDepth) return false;
        m_inProgress.insert(name);
        std::string body;
        // Emit can succeed with an empty body, for instance when the rule is one Repeat around a
        // part that was left out. A rule needs something to say, so that counts as unusable.
        bool ok = Emit(g, m_grammars[g]->rules[r].body, &body) && !body.empty() && body.size() <= kMaxJsgf;
        m_inProgress.erase(name);
        if (ok) m_written[name] = body;
        else m_unusable.insert(name);
        return ok;
    }
    // False when the node cannot be heard (an unknown word, an empty sequence, a missing rule).
    bool Emit(size_t g, const GrammarNode& node, std::string* out) {
        switch (node.kind) {
        case GrammarNode::Word:
            // The word test is where most failures begin: one unknown word fails its sequence, and
            // the failure climbs until an Alternatives or Optional absorbs it.
            if (!m_known(node.text)) return false;
            *out = node.text;
            return true;
        case GrammarNode::Sequence: {
            std::string joined;
            for (const auto& c : node.children) {
                std::string part;
                if (!Emit(g, c, &part)) return false;
                // Success with an empty part means the child was left out on purpose, unlike
                // false, which fails the sequence. With an unknown word in the middle Optional,
                // "turn", Optional, "on" gives "( turn on )".
                if (part.empty()) continue;
                joined += (joined.empty() ? "" : " ") + part;
            }
            // Happens when there are no children or each one was left out.
            if (joined.empty()) return false;
            *out = node.children.size() > 1 ? "( " + joined + " )" : joined;
            return true;
        }
        case GrammarNode::Alternatives: {
            std::string joined;
            for (const auto& c : node.children) {
                std::string part;
                // A choice that cannot be heard is dropped and the others stay; the node fails
                // when none remains.
                if (!Emit(g, c, &part) || part.empty()) continue;
                joined += (joined.empty() ? "" : " | ") + part;
            }
            if (joined.empty()) return false;
            *out = "( " + joined + " )";
            return true;
        }
        case GrammarNode::Optional: {
            std::string inner;
            if (node.children.empty() || !Emit(g, node.children[0], &inner) || inner.empty()) {
                out->clear();  // an optional part that cannot be heard is left out
                return true;
            }
            *out = "[ " + inner + " ]";
            return true;
        }
        case GrammarNode::RuleRef: {
            // References are looked up in the grammar they stand in, so one grammar cannot refer
            // to a rule of another.
            size_t r = m_index[g].Find(node);
            // The RuleUsable call also writes the target rule, so a name put into a body has its
            // definition stored or still in progress.
            if (r == std::string::npos || !RuleUsable(g, r)) return false;
            *out = "<" + RuleName(g, r) + ">";
            return true;
        }
        case GrammarNode::Repeat: {
            std::string inner;
            if (node.children.empty() || !Emit(g, node.children[0], &inner)) return false;
            if (inner.empty()) {
                out->clear();
                return true;
            }
            // The brackets make the inner text a single atom, so that a following '*' or '+'
            // covers all of it.
            return Repeated("( " + inner + " )", node.min, node.max, out);
        }
        case GrammarNode::Wildcard: {
            if (!m_known(kWildcardWord)) return false;
            // The spoken-noise word, and beside it each phone's garbage word the decoder knows.
            std::string phones;
            for (const char* phone : kWildcardPhoneSet) {
                const std::string word = WildcardPhoneWord(phone);
                // Once one phone word is added, the choices carry weights, and the plain wildcard
                // word gets "/1/" below so that no alternative is without one.
                if (m_known(word)) phones += std::string(" | /") + kWildcardPhoneWeight + "/ " + word;
            }
            *out = phones.empty() ? std::string("( ") + kWildcardWord + " )+"
                                  : std::string("( /1/ ") + kWildcardWord + phones + " )+";
            return true;
        }
        case GrammarNode::Dictation: {
            if (!DictationUsable()) return false;
            // Each copy is the whole vocabulary: beyond a few words the span is a closure (the matcher
            // keeps the counts).
            const bool many = node.max == GrammarNode::kUnbounded || node.max > kMostDictationCopies;
            // A span of 1 to 3 words is written out exactly. One of 10 to 20 exceeds the 8 copies,
            // so it is written as 8 or more, and GrammarMatches can later refuse a sentence with
            // the wrong count.
            return Repeated("<" + std::string(kDictationRule) + ">", std::min(node.min, kMostDictationCopies),
                            many ? GrammarNode::kUnbounded : node.max, out);
        }
        }
        return false;
    }
    // An atom min times, then max - min optional copies nested (or a Kleene closure without end).
    static bool Repeated(const std::string& atom, int min, int max, std::string* out) {
        std::string text;
        auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
        // Estimates the required copies, with one blank each, before building them, so that a long
        // atom repeated up to 255 times is refused without first using the memory.
        if (static_cast<size_t>(std::max(min, 1)) * (atom.size() + 1) > kMaxJsgf) return false;
        if (max == GrammarNode::kUnbounded) {
            for (int i = 1; i < min; ++i) add(atom);
            add(atom + (min == 0 ? "*" : "+"));
        } else {
            for (int i = 0; i < min; ++i) add(atom);
            std::string tail;
            for (int i = min; i < max; ++i) {
                tail = "[ " + atom + (tail.empty() ? "" : " " + tail) + " ]";
                // Checked on each pass because the whole tail is copied every time a copy is
                // added.
                if (tail.size() > kMaxJsgf) return false;
            }
            if (!tail.empty()) add(tail);
        }
        if (text.size() > kMaxJsgf) return false;
        *out = "( " + text + " )";
        return true;
    }
    // The rule a dictation span loops over: the vocabulary's words the decoder knows, weighted.
    bool DictationUsable() {
        if (m_written.count(kDictationRule)) return true;
        // m_noDictation remembers that an earlier call gave no usable word, which avoids fetching
        // the vocabulary again. The second test covers a caller that passed no dictation function,
        // since calling an empty std::function throws.
        if (m_noDictation || !m_dictation) return false;
        std::string body;
        for (const DictationWord& w : m_dictation()) {
            if (w.weight <= 0 || w.word.empty() || !m_known(w.word)) continue;
            char weight[32];
            // The weight goes in front of its word, so 0.25 gives "/0.25/ " and then the word.
            std::snprintf(weight, sizeof(weight), "/%.6g/ ", w.weight);
            body += (body.empty() ? "( " : " | ") + std::string(weight) + w.word;
        }
        if (body.empty()) {
            m_noDictation = true;
            return false;
        }
        // Stored among the rules so that Write puts it out with them. The key cannot clash with a
        // RuleName, as those begin with 'g'.
        m_written[kDictationRule] = body + " )";
        return true;
    }
    static constexpr const char* kDictationRule = "vesmor_dictation";
    static constexpr int kMostDictationCopies = 8;

    const std::vector<const CommandGrammar*>& m_grammars;
    const std::function<bool(const std::string&)>& m_known;
    const std::function<std::vector<DictationWord>()>& m_dictation;
    bool m_noDictation = false;
    std::vector<RuleIndex> m_index;
    // Finished bodies by JSGF rule name. A rule's name is in at most one of m_written, m_unusable
    // and m_inProgress at a time, and moves from the last to one of the others when its body is
    // done.
    std::map<std::string, std::string> m_written;
    std::set<std::string> m_unusable, m_inProgress;
};

// ---- Matching a sentence: the positions each node can end at, from a set of start positions. What a
// rule gives from one start position is kept, so that each rule is gone through at most once per
// position of the sentence however often it is referred to; a rule referred to again at the position
// it is being gone through (left recursion) adds nothing there.

class Matcher {
public:
    // The words are held by reference, and m_repeats uses the addresses of grammar nodes as keys,
    // so neither the grammar nor the words may change or go away while the matcher is in use.
    Matcher(const CommandGrammar& g, const std::vector<std::string>& words) : m_g(g), m_index(g), m_words(words) {}

    // True when the words are a sentence of the grammar's rule r.
    bool Sentence(size_t r) { return Rule(r, 0).count(m_words.size()) != 0; }

private:
    using Ends = std::set<size_t>;

    // A position is the number of words taken so far. For "turn it on" against turn, Optional(it),
    // on, the set goes from {0} to {1}, then {1, 2}, then {3}; 3 is the sentence's length, so it
    // matches. Following sets of positions tries the possible readings together, without
    // backtracking.
    Ends Match(const GrammarNode& node, Ends from) {
        if (from.empty()) return {};
        switch (node.kind) {
        case GrammarNode::Word: {
            Ends to;
            for (size_t p : from)
                if (p < m_words.size() && m_words[p] == node.text) to.insert(p + 1);
            return to;
        }
        case GrammarNode::Sequence:
            // The ends of one child are the starts of the next. Once a child matches nowhere, the
            // set is empty and the remaining calls return at once.
            for (const auto& c : node.children) from = Match(c, std::move(from));
            return from;
        case GrammarNode::Alternatives: {
            Ends to;
            for (const auto& c : node.children) to.merge(Match(c, from));
            return to;
        }
        case GrammarNode::Optional: {
            // Beginning with the start positions themselves covers the case where the optional
            // part is skipped.
            Ends to = from;
            for (const auto& c : node.children) to.merge(Match(c, from));
            return to;
        }
        case GrammarNode::RuleRef: {
            size_t r = m_index.Find(node);
            if (r == std::string::npos) return {};
            Ends to;
            for (size_t p : from) {
                // The reference stays valid while more rules are matched, because inserting into a
                // std::map does not move its entries.
                const Ends& one = Rule(r, p);
                to.insert(one.begin(), one.end());
            }
            return to;
        }
        case GrammarNode::Repeat: {
            if (node.children.empty()) return {};
            // Repeats inside repeats meet the same start positions again: each is gone through once.
            auto key = std::make_pair(&node, from);
            if (auto it = m_repeats.find(key); it != m_repeats.end()) return it->second;
            // from is moved and overwritten below, so the original starts are kept for the key of
            // the stored result.
            Ends start = from;
            for (int i = 0; i < node.min && !from.empty(); ++i) {
                Ends next = Match(node.children[0], from);
                if (next == from) break;  // a copy that takes no word: the rest change nothing
                from = std::move(next);
            }
            Ends to = from;
            // More copies up to max; without end, until no new end comes (at most the sentence's length).
            Ends last = from;
            // last holds just the positions reached for the first time in the previous pass. For
            // "a a a" and one or more "a" from {0}, the required copy gives {1}, then {2} and {3}
            // are new, then nothing is. As positions are finite, this also ends a repeat without a
            // maximum.
            for (int i = node.min; (node.max == GrammarNode::kUnbounded || i < node.max) && !last.empty(); ++i) {
                Ends next = Match(node.children[0], last);
                last.clear();
                for (size_t p : next)
                    if (to.insert(p).second) last.insert(p);
            }
            return m_repeats.emplace(std::make_pair(&node, std::move(start)), std::move(to)).first->second;
        }
        case GrammarNode::Wildcard: {
            // Any words, none too: a recognised text shows a wildcard's speech as kWildcardText.
            if (from.empty()) return {};
            Ends to;
            // The earliest start is enough, since its range covers that of the later ones: starts
            // {1, 3} in a sentence of four words give {1, 2, 3, 4}.
            for (size_t p = *from.begin(); p <= m_words.size(); ++p) to.insert(p);
            return to;
        }
        case GrammarNode::Dictation: {
            Ends to;
            for (size_t p : from) {
                const size_t most = node.max == GrammarNode::kUnbounded ? m_words.size() : p + node.max;
                // From position 1 in a sentence of four words, a span of 1 to 2 words ends at 2 or
                // 3. When fewer than min words remain, the loop does not run and this start gives
                // nothing.
                for (size_t e = p + node.min; e <= std::min(most, m_words.size()); ++e) to.insert(e);
            }
            return to;
        }
        }
        return {};
    }
    const Ends& Rule(size_t r, size_t p) {
        // A static empty set, because the method returns a reference and the refused cases have no
        // entry in m_done.
        static const Ends kNone;
        auto key = std::make_pair(r, p);
        auto it = m_done.find(key);
        if (it != m_done.end()) return it->second;
        // The empty answer for a busy or too deep rule is not stored in m_done, as it holds for
        // this chain of calls and not for the rule at this position in general.
        if (m_busy.count(key) || m_depth >= kMaxRuleDepth) return kNone;
        m_busy.insert(key);
        ++m_depth;
        // Matched from the single position p, so that the stored result can serve any later
        // reference that arrives at p.
        Ends ends = Match(m_g.rules[r].body, {p});
        --m_depth;
        m_busy.erase(key);
        return m_done.emplace(key, std::move(ends)).first->second;
    }

    const CommandGrammar& m_g;
    RuleIndex m_index;
    const std::vector<std::string>& m_words;
    std::map<std::pair<size_t, size_t>, Ends> m_done;
    std::map<std::pair<const GrammarNode*, Ends>, Ends> m_repeats;
    std::set<std::pair<size_t, size_t>> m_busy;
    int m_depth = 0;
};

}  // namespace

// Keeps letters, digits and apostrophes, lowers their case and treats other characters as
// separators: "Don't stop, ice-cream!" gives don't, stop, ice, cream. Grammar words are made this
// way and Matcher compares them exactly, so the words of a sentence have to be in the same form.
std::vector<std::string> PhraseWords(const std::string& phrase) {
    std::string clean;
    for (char c : phrase) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '\'') clean += static_cast<char>(std::tolower(u));
        else clean += ' ';
    }
    std::istringstream in(clean);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Builds one top-level rule that offers the phrases as alternatives. If no phrase holds a word,
// the alternatives stay empty, and such a rule is neither written to JSGF nor matched.
GrammarRule PhraseListRule(const std::string& name, const std::vector<std::string>& phrases) {
    GrammarRule rule;
    rule.name = name;
    rule.topLevel = true;
    rule.body.kind = GrammarNode::Sequence;
    GrammarNode alt{GrammarNode::Alternatives, "", false, {}};
    for (const auto& p : phrases) {
        GrammarNode seq;
        for (const auto& w : PhraseWords(p)) seq.children.push_back(GrammarNode{GrammarNode::Word, w, false, {}});
        if (!seq.children.empty()) alt.children.push_back(std::move(seq));
    }
    rule.body.children.push_back(std::move(alt));
    return rule;
}

bool ParseXmlGrammar(const std::string& xml, CommandGrammar* grammar, std::string* error) {
    std::string why;
    // Checked first, so an oversized file is refused before the reader builds a tree from it.
    if (xml.size() > kMaxXml) {
        if (error) *error = "grammar file too large";
        return false;
    }
    auto root = XmlReader(xml).Document(&why);
    if (root && root->name != "GRAMMAR") why = "the root element is not GRAMMAR";
    CommandGrammar out;
    if (root && root->name == "GRAMMAR") {
        for (const auto& item : root->content) {
            // Rules are the direct children of the root; text and other elements at this level are
            // passed over.
            if (!item.element || item.element->name != "RULE") continue;
            const Element& r = *item.element;
            GrammarRule rule;
            rule.name = r.Attribute("NAME");
            // Base 0 accepts decimal, "0x" hexadecimal and a leading 0 for octal. A missing or
            // non-numeric ID gives 0.
            rule.id = std::strtol(r.Attribute("ID").c_str(), nullptr, 0);
            std::string top = Lower(r.Attribute("TOPLEVEL"));
            // Either value makes the rule one a sentence can start with. Without the attribute, or
            // with another value, it can be reached by reference only.
            rule.topLevel = top == "active" || top == "inactive";
            if (!Body(r, &rule.body, &why)) {
                // Dropping the root marks the failure for the test below; otherwise the rules read
                // so far would be returned as a complete grammar. item and r point into the tree,
                // so the loop has to end right here.
                root.reset();
                break;
            }
            out.rules.push_back(std::move(rule));
        }
        // The root test keeps this message from replacing the reason that Body gave.
        if (root && out.rules.empty()) why = "the grammar has no rule";
    }
    if (!root || out.rules.empty()) {
        if (error) *error = why;
        return false;
    }
    *grammar = std::move(out);
    return true;
}

namespace {

// A SAPI 4 section or reference name as it is compared: lower case, without its "<>" or "()".
std::string SectionKey(std::string name) {
    // "<Person>", "(Person)" and "Person" all give "person". The size test comes first because
    // front and back need a non-empty string.
    if (name.size() >= 2 && ((name.front() == '<' && name.back() == '>') || (name.front() == '(' && name.back() == ')')))
        name = name.substr(1, name.size() - 2);
    return Lower(name);
}

// A SAPI 4 phrase: words and "<Name>" references (by section key). False for a phrase with lists or
// optional parts, which this reader does not take.
bool Sapi4Phrase(const std::string& phrase, GrammarNode* seq, std::set<std::string>* refs) {
    std::istringstream in(phrase);
    std::string token;
    while (in >> token) {
        // The closing bracket has to be the first bracket after the opening one, so "<a><b>" is
        // not taken for a single reference; it is refused by the test below.
        if (token.size() > 2 && token.front() == '<' && token.back() == '>' &&
            token.find_first_of("<>", 1) == token.size() - 1) {
            GrammarNode ref{GrammarNode::RuleRef, SectionKey(token), false, {}};
            // Collected so that ParseSapi4Grammar can tell which sections serve as parts of
            // others.
            refs->insert(ref.text);
            seq->children.push_back(std::move(ref));
            continue;
        }
        if (token.find_first_of("<>[]()|") != std::string::npos) return false;
        for (const auto& w : PhraseWords(token)) seq->children.push_back(GrammarNode{GrammarNode::Word, w, false, {}});
    }
    // A phrase without words, such as bare punctuation, is refused as well.
    return !seq->children.empty();
}

}  // namespace

// Works in three steps: read the lines into sections, map references to section names, then build
// the rules. References cannot be settled while reading, because a phrase may name a section that
// comes later.
bool ParseSapi4Grammar(const std::string& text, CommandGrammar* grammar) {
    std::istringstream in(text);
    std::string line;
    bool cfg = false;
    struct Section {
        std::string name;
        GrammarNode alternatives{GrammarNode::Alternatives, "", false, {}};
    };
    std::vector<Section> sections;
    bool inGrammar = false;
    std::set<std::string> refs;
    while (std::getline(in, line)) {
        // getline cuts at '\n', so a file with Windows line ends leaves a '\r' that would
        // otherwise become part of names and values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';') continue;
        line = line.substr(first);
        if (line[0] == '[') {
            size_t end = line.find(']');
            // A header without ']' gets an empty name and makes the whole text fail below, the
            // same as "[]".
            std::string name = end == std::string::npos ? "" : line.substr(1, end - 1);
            inGrammar = Lower(name) == "grammar";
            if (inGrammar) continue;
            if (name.empty()) return false;
            sections.emplace_back();
            sections.back().name = name;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // Settings are read from the [grammar] section and from lines before the first section.
        // The type has to be "cfg", in whatever case, for the grammar to be accepted at the end.
        if (inGrammar || sections.empty()) {
            if (Lower(key) == "type") cfg = Lower(value) == "cfg";
            continue;
        }
        GrammarNode seq;
        // The part before '=' plays no role for a phrase. One that Sapi4Phrase refuses is skipped,
        // and the section keeps its other phrases.
        if (Sapi4Phrase(value, &seq, &refs)) sections.back().alternatives.children.push_back(std::move(seq));
    }
    // References name their sections as written ("<Person>" finds "[<Person>]").
    std::map<std::string, std::string> names;
    // Goes from the comparison key to the name as written; of two sections with the same key, the
    // first is kept.
    for (const auto& section : sections) names.emplace(SectionKey(section.name), section.name);
    std::function<void(GrammarNode&)> resolve = [&](GrammarNode& node) {
        if (node.kind == GrammarNode::RuleRef) {
            auto it = names.find(node.text);
            // RuleIndex compares names exactly, so the lower-case key is replaced by the section's
            // own spelling. An unknown one becomes "<key>", which no section can be called, as it
            // would have been found under that key; the reference then finds no rule.
            node.text = it == names.end() ? "<" + node.text + ">" : it->second;
        }
        for (auto& c : node.children) resolve(c);
    };
    CommandGrammar out;
    for (auto& section : sections) {
        // A section without a usable phrase becomes no rule, so a reference to it finds none.
        if (section.alternatives.children.empty()) continue;
        GrammarRule rule;
        rule.name = section.name;
        const std::string key = SectionKey(section.name);
        // A section that no phrase refers to can be spoken by itself. "start" stays top-level even
        // when something refers to it.
        rule.topLevel = key == "start" || !refs.count(key);
        resolve(section.alternatives);
        rule.body.children.push_back(std::move(section.alternatives));
        out.rules.push_back(std::move(rule));
    }
    if (!cfg || out.rules.empty()) return false;
    *grammar = std::move(out);
    return true;
}

std::string GrammarsToJsgf(const std::vector<const CommandGrammar*>& grammars,
                           const std::function<bool(const std::string&)>& knownWord,
                           const std::function<std::vector<DictationWord>()>& dictation) {
    // The writer lives for this one call, so holding its arguments by reference is enough.
    return JsgfWriter(grammars, knownWord, dictation).Write();
}

// The phone "AA" gives kWildcardWord followed by "_aa". RecognizedText relies on that shared
// beginning to recognise these words as wildcard speech.
std::string WildcardPhoneWord(const char* phone) {
    std::string word = std::string(kWildcardWord) + "_";
    for (const char* c = phone; *c; ++c) word += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return word;
}

std::string RecognizedText(const std::string& hypothesis) {
    std::istringstream in(hypothesis);
    std::string word, out;
    bool inWildcard = false;
    while (in >> word) {
        // True when the word begins with kWildcardWord, which covers the plain word and the phone
        // words alike. A run of them becomes one kWildcardText: "open", three such words and
        // "door" give three words in all.
        if (word.rfind(kWildcardWord, 0) == 0) {
            if (inWildcard) continue;
            inWildcard = true;
            word = kWildcardText;
        } else {
            inWildcard = false;
        }
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

bool GrammarMatches(const CommandGrammar& grammar, const std::vector<std::string>& words) {
    // One matcher serves the whole loop, so what it learned about shared rules for one top-level
    // rule is reused for the next.
    Matcher matcher(grammar, words);
    for (size_t r = 0; r < grammar.rules.size(); ++r) {
        if (!grammar.rules[r].topLevel || !grammar.rules[r].active) continue;
        if (matcher.Sentence(r)) return true;
    }
    return false;
}

}  // namespace sapi
