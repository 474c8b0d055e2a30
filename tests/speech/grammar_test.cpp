// Command grammars: the strict reader of SAPI XML grammar files and SAPI 4 grammar texts, the sentences
// a grammar takes, and the decoder grammar several grammars make together.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/speech/sapi_grammar.h"

namespace {

using sapi::CommandGrammar;

CommandGrammar Active(CommandGrammar g) {
    for (auto& r : g.rules) r.active = r.topLevel;
    return g;
}

// One row of a grammar's table: what is said, and whether the grammar takes it.
struct Said {
    const char* said;
    bool taken;
};

void ExpectTaken(const CommandGrammar& g, std::initializer_list<Said> rows) {
    for (const Said& row : rows) EXPECT_EQ(sapi::GrammarMatches(g, sapi::PhraseWords(row.said)), row.taken) << row.said;
}

const char* kCallGrammar = R"(<?xml version="1.0"?>
<!-- a caller's menu -->
<GRAMMAR LANGID="409">
  <RULE NAME="menu" TOPLEVEL="ACTIVE">
    <L>
      <P>call <RULEREF NAME="place"/></P>
      <P>?please hang up</P>
    </L>
    <O>now</O>
  </RULE>
  <RULE NAME="place">
    <L><P>home</P><P>the office</P></L>
  </RULE>
  <RULE ID="7" NAME="digits" TOPLEVEL="INACTIVE"><L><P>one</P><P>two</P></L></RULE>
  <RULE NAME="again" TOPLEVEL="ACTIVE"><RULEREF REFID="7"/> &amp; <P MIN="0">again</P></RULE>
</GRAMMAR>)";

TEST(XmlGrammar, SentencesOfTheRules) {
    CommandGrammar g;
    std::string error;
    ASSERT_TRUE(sapi::ParseXmlGrammar(kCallGrammar, &g, &error)) << error;
    ASSERT_EQ(g.rules.size(), 4u);
    EXPECT_TRUE(g.rules[2].topLevel);
    EXPECT_FALSE(g.rules[1].topLevel);
    g = Active(g);
    ExpectTaken(g, {
        {"call home", true},      {"call the office now", true}, {"please hang up", true}, {"hang up now", true},
        {"two again", true},      {"one", true},                 {"call", false},          {"home", false},
        {"call home home", false}, {"three", false},             {"", false},
    });
}

// Input the reader refuses: nothing of it is loaded.
TEST(XmlGrammar, RefusesWhatIsNotPlainXml) {
    std::string deep = "<GRAMMAR><RULE NAME=\"r\" TOPLEVEL=\"ACTIVE\">";
    for (int i = 0; i < 40; ++i) deep += "<P>";
    deep += "yes";
    for (int i = 0; i < 40; ++i) deep += "</P>";
    deep += "</RULE></GRAMMAR>";
    const std::string rows[] = {
        "<!DOCTYPE GRAMMAR [<!ENTITY e \"yes\">]><GRAMMAR><RULE NAME=\"r\" TOPLEVEL=\"ACTIVE\">&e;</RULE></GRAMMAR>",
        "<GRAMMAR><RULE NAME=\"r\" TOPLEVEL=\"ACTIVE\">&e;</RULE></GRAMMAR>",
        "<GRAMMAR><RULE NAME=\"r\" TOPLEVEL=\"ACTIVE\"><![CDATA[yes]]></RULE></GRAMMAR>",
        "<GRAMMAR><RULE NAME=r TOPLEVEL=\"ACTIVE\">yes</RULE></GRAMMAR>",
        "<GRAMMAR><RULE NAME=\"r\" TOPLEVEL=\"ACTIVE\">yes</P></GRAMMAR>",
        "<GRAMMAR><RULE NAME=\"r\" NAME=\"s\">yes</RULE></GRAMMAR>",
        "<GRAMMAR><RULE NAME=\"r\" TOPLEVEL=\"ACTIVE\">yes</RULE>",
        "<GRAMMAR></GRAMMAR>",
        "<LEXICON><RULE NAME=\"r\">yes</RULE></LEXICON>",
        "<GRAMMAR><RULE NAME=\"r\"><RULEREF/></RULE></GRAMMAR>",
        "#JSGF V1.0; grammar g; public <r> = yes;",
        deep,
        std::string(2u << 20, ' ') + "<GRAMMAR><RULE NAME=\"r\">yes</RULE></GRAMMAR>",
    };
    for (const auto& xml : rows) {
        CommandGrammar g;
        std::string error;
        EXPECT_FALSE(sapi::ParseXmlGrammar(xml, &g, &error)) << xml.substr(0, 80);
        EXPECT_FALSE(error.empty()) << xml.substr(0, 80);
        EXPECT_TRUE(g.rules.empty());
    }
}

TEST(Sapi4Grammar, CommandsOfTheSections) {
    CommandGrammar g;
    ASSERT_TRUE(sapi::ParseSapi4Grammar("[Grammar]\r\ntype=cfg\r\n[(Commands)]\r\n1=yes\r\n2=no thanks\r\n3=<ref>\r\n", &g));
    g = Active(g);
    EXPECT_TRUE(sapi::GrammarMatches(g, {"no", "thanks"}));
    EXPECT_FALSE(sapi::GrammarMatches(g, {"ref"}));
    EXPECT_FALSE(sapi::ParseSapi4Grammar("[Grammar]\ntype=dictation\n[(Commands)]\n1=yes\n", &g));
    EXPECT_FALSE(sapi::ParseSapi4Grammar("[Grammar]\ntype=cfg\n", &g));
}

// Two grammars active at once are heard together; a word the dictionary lacks takes only its own
// alternative out; nothing active gives no grammar.
TEST(DecoderGrammar, ActiveRulesOfAllGrammarsTogether) {
    CommandGrammar list;
    list.rules.push_back(sapi::PhraseListRule("DynRule", {"Yes", "", "hang  up", "zzyzx"}));
    CommandGrammar file;
    ASSERT_TRUE(sapi::ParseXmlGrammar(kCallGrammar, &file, nullptr));
    auto known = [](const std::string& w) { return w != "zzyzx" && w != "office"; };
    EXPECT_EQ(sapi::GrammarsToJsgf({&list, &file}, known), "");
    list = Active(list);
    std::string one = sapi::GrammarsToJsgf({&list}, known);
    EXPECT_EQ(one, "#JSGF V1.0;\ngrammar vesmor;\npublic <vesmor_top> = <g0r0> ;\n<g0r0> = ( yes | ( hang up ) ) ;\n");
    file = Active(file);
    std::string both = sapi::GrammarsToJsgf({&list, &file}, known);
    EXPECT_NE(both.find("public <vesmor_top> = <g0r0> | <g1r0> | <g1r2> | <g1r3> ;"), std::string::npos) << both;
    EXPECT_NE(both.find("<g1r1> = ( home ) ;"), std::string::npos) << both;  // "the office" left out
}

// A chain of rules, each referring to the next, ending in a word; only the first is top level.
std::string RuleChain(int length) {
    std::string xml = "<GRAMMAR>";
    for (int i = 0; i < length; ++i) {
        xml += "<RULE NAME=\"r" + std::to_string(i) + "\"" + (i == 0 ? " TOPLEVEL=\"ACTIVE\">" : ">");
        xml += i + 1 < length ? "<RULEREF NAME=\"r" + std::to_string(i + 1) + "\"/>" : std::string("yes");
        xml += "</RULE>";
    }
    return xml + "</GRAMMAR>";
}

// Rule references nest only so deep: a long chain (a file under the size limit) is read, but what is
// reached only through more than 32 references cannot be heard; the writer and the matcher agree on it.
TEST(DecoderGrammar, ChainsOfRuleReferencesAreBounded) {
    auto known = [](const std::string&) { return true; };
    struct Row {
        int length;
        bool heard;
    } rows[] = {{2, true}, {32, true}, {33, false}, {20000, false}};
    for (const auto& row : rows) {
        CommandGrammar g;
        ASSERT_TRUE(sapi::ParseXmlGrammar(RuleChain(row.length), &g, nullptr)) << row.length;
        g = Active(g);
        std::string jsgf = sapi::GrammarsToJsgf({&g}, known);
        EXPECT_EQ(!jsgf.empty(), row.heard) << row.length;
        EXPECT_EQ(sapi::GrammarMatches(g, {"yes"}), row.heard) << row.length;
    }
}

// Rules that refer to themselves many times, before and after a word: each rule is gone through once
// per position of the sentence, so a match takes no longer than the grammar and the sentence are long
// (referring to themselves unbounded, these took minutes a sentence).
TEST(DecoderGrammar, SelfReferencesMatchInBoundedWork) {
    std::string after = "<RULE NAME=\"a\" TOPLEVEL=\"ACTIVE\">yes";
    std::string before = "<RULE NAME=\"b\" TOPLEVEL=\"ACTIVE\">";
    for (int i = 0; i < 12; ++i) {
        after += "<O><RULEREF NAME=\"a\"/></O>";
        before += "<O><RULEREF NAME=\"b\"/></O>";
    }
    after += "</RULE>";
    before += "no</RULE>";
    CommandGrammar g;
    ASSERT_TRUE(sapi::ParseXmlGrammar("<GRAMMAR>" + after + before + "</GRAMMAR>", &g, nullptr));
    g = Active(g);
    ExpectTaken(g, {
        {"yes", true},
        {"yes yes yes yes yes yes yes yes yes yes yes yes yes yes yes yes", true},
        {"yes yes yes yes yes yes yes yes yes yes yes yes yes yes yes no", false},
        {"no", true},
        {"yes no", false},
    });
    EXPECT_FALSE(sapi::GrammarsToJsgf({&g}, [](const std::string&) { return true; }).empty());
}

// Repeat counts: MIN and MAX on phrases, optional parts, lists and rule references; INF without end;
// MIN above MAX is MAX. The matcher and the decoder's grammar agree.
TEST(XmlGrammar, RepeatCounts) {
    const char* xml = R"(<GRAMMAR>
  <RULE NAME="dial" TOPLEVEL="ACTIVE"><P>dial</P><L MIN="2" MAX="3"><P>one</P><P>two</P></L></RULE>
  <RULE NAME="again" TOPLEVEL="ACTIVE"><P MAX="INF">again</P> stop</RULE>
  <RULE NAME="maybe" TOPLEVEL="ACTIVE">go <O MAX="2">on</O> home</RULE>
  <RULE NAME="pairs" TOPLEVEL="ACTIVE">pair <RULEREF NAME="pair" MIN="0" MAX="INF"/> end</RULE>
  <RULE NAME="pair"><P>left right</P></RULE>
  <RULE NAME="odd" TOPLEVEL="ACTIVE">twice <P MIN="5" MAX="2">more</P></RULE>
</GRAMMAR>)";
    CommandGrammar g;
    std::string error;
    ASSERT_TRUE(sapi::ParseXmlGrammar(xml, &g, &error)) << error;
    g = Active(g);
    ExpectTaken(g, {
        {"dial one two", true},       {"dial two two one", true},  {"dial one", false},
        {"dial one two one two", false}, {"again stop", true},     {"again again again again stop", true},
        {"stop", false},              {"go home", true},           {"go on on home", true},
        {"go on on on home", false},  {"pair end", true},          {"pair left right left right end", true},
        {"pair left end", false},     {"twice more more", true},   {"twice more", false},
        {"twice more more more", false},
    });
    const std::string jsgf = sapi::GrammarsToJsgf({&g}, [](const std::string&) { return true; });
    EXPECT_NE(jsgf.find("( ( one | two ) ) ( ( one | two ) ) [ ( ( one | two ) ) ]"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("( again )+"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("( <g0r4> )*"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("( ( more ) ( more ) )"), std::string::npos) << jsgf;
}

// A repeat whose grammar would grow past what the decoder is given cannot be heard; the rest can, and
// the sentences of such a grammar are matched in bounded work.
TEST(XmlGrammar, RepeatsThatGrowTooLargeAreNotHeard) {
    std::string xml = "<GRAMMAR><RULE NAME=\"a\" TOPLEVEL=\"ACTIVE\">yes</RULE><RULE NAME=\"b\" TOPLEVEL=\"ACTIVE\">";
    for (int i = 0; i < 4; ++i) xml += "<P MIN=\"255\" MAX=\"255\">";
    xml += "no";
    for (int i = 0; i < 4; ++i) xml += "</P>";
    xml += "</RULE></GRAMMAR>";
    CommandGrammar g;
    ASSERT_TRUE(sapi::ParseXmlGrammar(xml, &g, nullptr));
    g = Active(g);
    const std::string jsgf = sapi::GrammarsToJsgf({&g}, [](const std::string&) { return true; });
    EXPECT_NE(jsgf.find("public <vesmor_top> = <g0r0> ;"), std::string::npos) << jsgf.substr(0, 200);
    // Matching goes through each repeat once per start position, not once per copy asked for.
    EXPECT_TRUE(sapi::GrammarMatches(g, {"yes"}));
    EXPECT_FALSE(sapi::GrammarMatches(g, std::vector<std::string>(40, "no")));
}

// A wildcard (the element, or "..." in a text) is any speech: in the decoder's grammar a loop of its
// garbage word, which a recognised text shows as "..."; without that word in the decoder it is not heard.
TEST(XmlGrammar, Wildcard) {
    const char* xml = R"(<GRAMMAR>
  <RULE NAME="agent" TOPLEVEL="ACTIVE"><WILDCARD/> operator</RULE>
  <RULE NAME="call" TOPLEVEL="ACTIVE">call ... please</RULE>
</GRAMMAR>)";
    CommandGrammar g;
    ASSERT_TRUE(sapi::ParseXmlGrammar(xml, &g, nullptr));
    g = Active(g);
    ExpectTaken(g, {
        {"... operator", true}, {"operator", true},   {"give me the operator", true}, {"operator please", false},
        {"call ... please", true}, {"call my mother please", true}, {"call", false},
    });
    // Only the spoken-noise word known: the loop is that word alone.
    auto noisesOnly = [](const std::string& w) { return w.rfind("vesmor_wildcard_", 0) != 0; };
    std::string jsgf = sapi::GrammarsToJsgf({&g}, noisesOnly);
    EXPECT_NE(jsgf.find("<g0r0> = ( ( vesmor_wildcard )+ operator ) ;"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("<g0r1> = ( call ( vesmor_wildcard )+ please ) ;"), std::string::npos) << jsgf;
    // With the phones' garbage words the loop takes each phone too, far less likely than the noise word.
    jsgf = sapi::GrammarsToJsgf({&g}, [](const std::string&) { return true; });
    std::string loop = "( /1/ vesmor_wildcard";
    for (const char* phone : sapi::kWildcardPhoneSet)
        loop += std::string(" | /") + sapi::kWildcardPhoneWeight + "/ " + sapi::WildcardPhoneWord(phone);
    loop += " )+";
    EXPECT_EQ(sapi::WildcardPhoneWord("ZH"), "vesmor_wildcard_zh");
    EXPECT_NE(jsgf.find("<g0r0> = ( " + loop + " operator ) ;"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("<g0r1> = ( call " + loop + " please ) ;"), std::string::npos) << jsgf;
    auto noGarbage = [](const std::string& w) { return w != sapi::kWildcardWord; };
    EXPECT_EQ(sapi::GrammarsToJsgf({&g}, noGarbage), "");
    const std::pair<const char*, const char*> texts[] = {
        {"vesmor_wildcard operator", "... operator"},
        {"call vesmor_wildcard vesmor_wildcard please", "call ... please"},
        {"vesmor_wildcard_f vesmor_wildcard vesmor_wildcard_ih operator", "... operator"},
        {"yes", "yes"},
        {"", ""},
    };
    for (const auto& [hyp, text] : texts) EXPECT_EQ(sapi::RecognizedText(hyp), text) << hyp;
}

// Dictation inside a rule (the element with its word counts, "*" and "*+" in a text): in the decoder's
// grammar a loop over the language model's words, weighted by their probabilities, asked for once and
// only when a rule needs it; without a vocabulary it is not heard.
TEST(XmlGrammar, DictationInsideARule) {
    const char* xml = R"(<GRAMMAR>
  <RULE NAME="name" TOPLEVEL="ACTIVE">my name is <DICTATION MAX="2"/></RULE>
  <RULE NAME="note" TOPLEVEL="ACTIVE">note <DICTATION MIN="2" MAX="INF"/> end</RULE>
  <RULE NAME="star" TOPLEVEL="ACTIVE">color * please</RULE>
  <RULE NAME="stars" TOPLEVEL="ACTIVE">find *+</RULE>
</GRAMMAR>)";
    CommandGrammar g;
    ASSERT_TRUE(sapi::ParseXmlGrammar(xml, &g, nullptr));
    g = Active(g);
    ExpectTaken(g, {
        {"my name is john", true},   {"my name is john smith", true}, {"my name is", false},
        {"my name is a b c", false}, {"note buy milk end", true},     {"note milk end", false},
        {"note a b c d e f end", true}, {"color red please", true},  {"color dark red please", false},
        {"find the nearest shop", true}, {"find", false},
    });
    int asked = 0;
    auto vocabulary = [&asked] {
        ++asked;
        return std::vector<sapi::DictationWord>{{"the", 0.05}, {"zzyzx", 0.01}, {"milk", 0.001}, {"bad", 0}};
    };
    auto known = [](const std::string& w) { return w != "zzyzx"; };
    const std::string jsgf = sapi::GrammarsToJsgf({&g}, known, vocabulary);
    EXPECT_EQ(asked, 1);
    EXPECT_NE(jsgf.find("<vesmor_dictation> = ( /0.05/ the | /0.001/ milk ) ;"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("my name is ( <vesmor_dictation> [ <vesmor_dictation> ] )"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("note ( <vesmor_dictation> <vesmor_dictation>+ ) end"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("find ( <vesmor_dictation>+ )"), std::string::npos) << jsgf;
    EXPECT_EQ(sapi::GrammarsToJsgf({&g}, known), "");
    // A grammar without dictation never asks for the vocabulary.
    CommandGrammar plain;
    plain.rules.push_back(sapi::PhraseListRule("DynRule", {"yes"}));
    plain = Active(plain);
    asked = 0;
    EXPECT_FALSE(sapi::GrammarsToJsgf({&plain}, known, vocabulary).empty());
    EXPECT_EQ(asked, 0);
}

// SAPI 4 grammar texts with rule references: "<Name>" in a phrase is the section "[<Name>]", which is then
// heard only through it; a reference to no section takes only its own phrase out.
TEST(Sapi4Grammar, RuleReferences) {
    const char* text =
        "[Grammar]\ntype=cfg\n[<Start>]\n1=call <Person> <Place>\n2=hang up\n3=call <Nobody>\n"
        "[<Person>]\n1=john\n2=mary smith\n[<Place>]\n1=at home\n2=at work\n[(Other)]\n1=help\n";
    CommandGrammar g;
    ASSERT_TRUE(sapi::ParseSapi4Grammar(text, &g));
    ASSERT_EQ(g.rules.size(), 4u);
    EXPECT_TRUE(g.rules[0].topLevel);
    EXPECT_FALSE(g.rules[1].topLevel);
    EXPECT_FALSE(g.rules[2].topLevel);
    EXPECT_TRUE(g.rules[3].topLevel);
    g = Active(g);
    ExpectTaken(g, {
        {"call john at home", true}, {"call mary smith at work", true}, {"hang up", true}, {"help", true},
        {"john", false},             {"call john", false},              {"call nobody", false},
    });
    const std::string jsgf = sapi::GrammarsToJsgf({&g}, [](const std::string&) { return true; });
    EXPECT_NE(jsgf.find("public <vesmor_top> = <g0r0> | <g0r3> ;"), std::string::npos) << jsgf;
    EXPECT_NE(jsgf.find("<g0r0> = ( ( call <g0r1> <g0r2> ) | ( hang up ) ) ;"), std::string::npos) << jsgf;
}

}  // namespace
