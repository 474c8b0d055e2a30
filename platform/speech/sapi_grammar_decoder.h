// The command grammars on the recogniser's decoder (pocketsphinx): the JSGF search of what the grammars
// hear, with the garbage word a wildcard loops over (added to the decoder's dictionary, pronounced as the
// acoustic model's spoken-noise phone) and the vocabulary a dictation span hears (the kDictationWords
// most probable words of the decoder's language model, weighted by their unigram probabilities, read once
// a process). Called on the recogniser's thread, which owns the decoder.
#pragma once

#include <vector>

#include "platform/speech/sapi_grammar.h"

typedef struct ps_decoder_s ps_decoder_t;

namespace sapi {

// Sets the decoder's JSGF search `name` for the active rules of the grammars; false when none of them
// can be heard (the search is then left as it was).
bool SetGrammarSearch(ps_decoder_t* decoder, const char* name, const std::vector<const CommandGrammar*>& grammars);

}  // namespace sapi
