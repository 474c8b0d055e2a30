// The command grammars on the recogniser's decoder (see sapi_grammar_decoder.h).
#include "platform/speech/sapi_grammar_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/fsg_model.h>
#include <sphinxbase/jsgf.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace sapi {

namespace {

bool KnownWord(ps_decoder_t* decoder, const std::string& word) {
    char* phones = ps_lookup_word(decoder, word.c_str());
    const bool known = phones != nullptr;
    ckd_free(phones);
    return known;
}

// The language model's most probable words (not its sentence marks, fillers or unknown word), each with
// its unigram probability. Every decoder loads the same model, so the list is read once.
std::vector<DictationWord> DictationVocabulary(ps_decoder_t* decoder) {
    static std::mutex lock;
    static std::vector<DictationWord> vocabulary;
    static bool read = false;
    std::lock_guard<std::mutex> guard(lock);
    if (read) return vocabulary;
    ngram_model_t* lm = ps_get_lm(decoder, "_default");
    logmath_t* lmath = ps_get_logmath(decoder);
    if (!lm || !lmath) return vocabulary;
    read = true;
    const uint32* counts = ngram_model_get_counts(lm);
    const int32 words = counts ? static_cast<int32>(counts[0]) : 0;
    std::vector<std::pair<int32, const char*>> scored;
    scored.reserve(static_cast<size_t>(std::max(words, 0)));
    for (int32 wid = 0; wid < words; ++wid) {
        const char* word = ngram_word(lm, wid);
        if (!word || !*word || word[0] == '<' || word[0] == '[' || word[0] == '+') continue;
        scored.emplace_back(ngram_probv(lm, word, nullptr), word);
    }
    const size_t keep = std::min(scored.size(), kDictationWords);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < keep; ++i) vocabulary.push_back({scored[i].second, logmath_exp(lmath, scored[i].first)});
    return vocabulary;
}

// The decoder's search `name` for a JSGF text: its one public rule as a state graph at the decoder's
// language weight. The library's own ps_set_jsgf_string takes the same steps but never lets go of the
// parsed grammar, some kilobytes a call, and a recogniser that is given its lists call after call would
// grow without end; here the parse is freed once the graph is built, and the search keeps its own
// reference to the graph.
bool SetJsgfSearch(ps_decoder_t* decoder, const char* name, const std::string& jsgf) {
    jsgf_t* parsed = jsgf_parse_string(jsgf.c_str(), nullptr);
    if (!parsed) return false;
    bool set = false;
    if (jsgf_rule_t* top = jsgf_get_public_rule(parsed)) {
        const float32 lw = static_cast<float32>(cmd_ln_float_r(ps_get_config(decoder), "-lw"));
        if (fsg_model_t* fsg = jsgf_build_fsg(parsed, top, ps_get_logmath(decoder), lw)) {
            set = ps_set_fsg(decoder, name, fsg) == 0;
            fsg_model_free(fsg);
        }
    }
    jsgf_grammar_free(parsed);
    return set;
}

}  // namespace

bool SetGrammarSearch(ps_decoder_t* decoder, const char* name, const std::vector<const CommandGrammar*>& grammars) {
    // The garbage word a wildcard loops over.
    if (!KnownWord(decoder, kWildcardWord)) ps_add_word(decoder, kWildcardWord, kWildcardPhones, FALSE);
    for (const char* phone : kWildcardPhoneSet) {
        const std::string word = WildcardPhoneWord(phone);
        if (!KnownWord(decoder, word)) ps_add_word(decoder, word.c_str(), phone, FALSE);
    }
    std::string jsgf = GrammarsToJsgf(
        grammars, [decoder](const std::string& word) { return KnownWord(decoder, word); },
        [decoder] { return DictationVocabulary(decoder); });
    return !jsgf.empty() && SetJsgfSearch(decoder, name, jsgf);
}

}  // namespace sapi
