// Command grammars of the recognisers: the rules a grammar holds (phrase lists, SAPI XML grammar files,
// SAPI 4 grammar texts), read strictly, and turned into the decoder's JSGF.
//
// - SAPI XML grammar files: <GRAMMAR> holding <RULE NAME="" ID="" TOPLEVEL="ACTIVE|INACTIVE">; inside a rule
//   text (words separated by blanks; a word starting with "?" is optional, leading "+" and "-" are
//   dropped), <P>/<PHRASE> (a sequence; MIN="0" makes it optional), <L>/<LIST> (alternatives), <O>/<OPT>
//   (optional) and <RULEREF NAME=""/> or <RULEREF REFID=""/>; MIN and MAX on <P>, <O>, <L> and <RULEREF>
//   repeat the element (0 to 255 times, MAX="INF" without end; MIN above MAX is MAX); <WILDCARD/> (and
//   "..." in a text) is any speech; <DICTATION MIN="" MAX=""/> (and "*", "*+" in a text) is that many
//   words of free speech (one by default, INF up to 255). <DEFINE>, <ID> and <RESOURCE> are read and
//   ignored; any other element is skipped with its content. The reader takes elements, attributes,
//   comments, an XML declaration, the five predefined entities and character references; a DTD, any
//   other entity, CDATA, more than 32 levels or more than 1 MB is refused.
// - SAPI 4 grammar texts: "[Grammar]" with "type=cfg", then rule sections ("[<Start>]", "[(Commands)]")
//   whose lines "key=phrase" are the phrases of one rule per section. A phrase is words and rule
//   references ("<Name>" names the section "[<Name>]"); a section that another one refers to is heard
//   only through it ("<Start>" is always heard), every other section is a top-level rule of its own.
// - JSGF: every active top-level rule of every grammar is one alternative of the public rule; a word the
//   decoder's dictionary does not know removes the alternative that needs it. A repeat is written out
//   (what MIN asks, then MAX - MIN optional copies, or a Kleene closure); a wildcard is a loop of the
//   decoder's garbage word (kWildcardWord, the acoustic model's spoken-noise phone, which the decoder
//   must know: sapi_grammar_decoder.h adds it); dictation is a loop over the words of the decoder's
//   language model, each weighted by its unigram probability (a grammar and a language model cannot be
//   one search of the decoder, so the span hears the model's most frequent words, not its n-grams).
//   A grammar whose JSGF would grow beyond 1 MB cannot be heard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sapi {

struct GrammarNode {
    enum Kind { Word, Sequence, Alternatives, Optional, RuleRef, Repeat, Wildcard, Dictation };
    static constexpr int kUnbounded = -1;  // a Repeat's max without end (MAX="INF")
    Kind kind = Sequence;
    std::string text;  // a Word (lower case) or the name / id a RuleRef names
    bool byId = false;  // a RuleRef by REFID
    std::vector<GrammarNode> children;
    int min = 1, max = 1;  // a Repeat of its child, or the words of a Dictation
};

// The decoder's garbage word that a wildcard loops over, with its pronunciation, and what a recognised
// text shows in its place.
constexpr const char* kWildcardWord = "vesmor_wildcard";
constexpr const char* kWildcardPhones = "+SPN+";
constexpr const char* kWildcardText = "...";
// A wildcard's speech is also heard phone by phone: one garbage word per phone of the acoustic model,
// named kWildcardWord + "_" + the phone, each weighted kWildcardPhoneWeight beside the spoken-noise word.
// The weight is what keeps the phones from taking every utterance: a phone loop fits any speech better
// than a phrase's words, so with a weight near 1 it would win over every other rule; with the spoken-
// noise word alone a wildcard fits speech so badly that a dictation span wins over it (1e-14 to 1e-20
// hear both the wildcard's and the other rules' phrases).
inline constexpr const char* kWildcardPhoneWeight = "1e-16";
inline constexpr const char* kWildcardPhoneSet[] = {
    "AA", "AE", "AH", "AO", "AW", "AY", "B", "CH", "D", "DH", "EH", "ER", "EY", "F", "G", "HH", "IH", "IY", "JH", "K",
    "L",  "M",  "N",  "NG", "OW", "OY", "P", "R",  "S", "SH", "T",  "TH", "UH", "UW", "V", "W", "Y", "Z",  "ZH"};
std::string WildcardPhoneWord(const char* phone);
// The most words of the language model that a dictation span hears.
constexpr size_t kDictationWords = 1000;

// One word of the vocabulary a dictation span hears, with its weight (a unigram probability).
struct DictationWord {
    std::string word;
    double weight = 0;
};

struct GrammarRule {
    std::string name;
    long id = 0;
    bool topLevel = false;
    bool active = false;  // a top-level rule listened for
    GrammarNode body;
};

struct CommandGrammar {
    std::vector<GrammarRule> rules;
};

// A SAPI XML grammar file's text; false (and *error the reason) when it is refused.
bool ParseXmlGrammar(const std::string& xml, CommandGrammar* grammar, std::string* error);
// A SAPI 4 grammar text; false when it is no "type=cfg" grammar or gives no phrase.
bool ParseSapi4Grammar(const std::string& text, CommandGrammar* grammar);
// One top-level rule holding the phrases as alternatives (each phrase its words).
GrammarRule PhraseListRule(const std::string& name, const std::vector<std::string>& phrases);
// The words of a phrase as the decoder's dictionary spells them (lower case, letters, digits and "'").
std::vector<std::string> PhraseWords(const std::string& phrase);

// The JSGF grammar of the active top-level rules of the grammars; empty when none can be heard.
// dictation gives the vocabulary of a dictation span (asked once, only when one is heard); without it
// dictation cannot be heard.
std::string GrammarsToJsgf(const std::vector<const CommandGrammar*>& grammars,
                           const std::function<bool(const std::string&)>& knownWord,
                           const std::function<std::vector<DictationWord>()>& dictation = nullptr);
// A decoder's hypothesis as a recognised text: each run of the wildcard word is kWildcardText.
std::string RecognizedText(const std::string& hypothesis);
// True when the words are one sentence of an active top-level rule of the grammar.
bool GrammarMatches(const CommandGrammar& grammar, const std::vector<std::string>& words);

}  // namespace sapi
