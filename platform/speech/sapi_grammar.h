// Command grammars of the recognisers: the rules a grammar holds (phrase lists, SAPI XML grammar files,
// SAPI 4 grammar texts), read strictly, and turned into the decoder's JSGF.
//
// - SAPI XML grammar files: <GRAMMAR> holding <RULE NAME="" ID="" TOPLEVEL="ACTIVE|INACTIVE">; inside a rule
//   text (words separated by blanks; a word starting with "?" is optional, leading "+" and "-" are
//   dropped), <P>/<PHRASE> (a sequence; MIN="0" makes it optional), <L>/<LIST> (alternatives), <O>/<OPT>
//   (optional) and <RULEREF NAME=""/> or <RULEREF REFID=""/>. <DEFINE>, <ID> and <RESOURCE> are read
//   and ignored; any other element is skipped with its content. The reader takes elements, attributes,
//   comments, an XML declaration, the five predefined entities and character references; a DTD, any
//   other entity, CDATA, more than 32 levels or more than 1 MB is refused.
// - SAPI 4 grammar texts: "[Grammar]" with "type=cfg", then rule sections ("[<Start>]", "[(Commands)]")
//   whose lines "key=phrase" are the phrases of one top-level rule per section. Phrases are words.
// - JSGF: every active top-level rule of every grammar is one alternative of the public rule; a word the
//   decoder's dictionary does not know removes the alternative that needs it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sapi {

struct GrammarNode {
    enum Kind { Word, Sequence, Alternatives, Optional, RuleRef };
    Kind kind = Sequence;
    std::string text;  // a Word (lower case) or the name / id a RuleRef names
    bool byId = false;  // a RuleRef by REFID
    std::vector<GrammarNode> children;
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
std::string GrammarsToJsgf(const std::vector<const CommandGrammar*>& grammars,
                           const std::function<bool(const std::string&)>& knownWord);
// True when the words are one sentence of an active top-level rule of the grammar.
bool GrammarMatches(const CommandGrammar& grammar, const std::vector<std::string>& words);

}  // namespace sapi
