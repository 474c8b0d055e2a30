// Speech for the talk-off rows: espeak-ng reads texts in eight voices and seven languages (English
// twice, German, French, Spanish, Italian, Russian, Mandarin); the 22,050 Hz output is
// resampled to 8,000 Hz and brought to a speaking level of about -16 dBFS RMS.
#pragma once

#include <espeak-ng/speak_lib.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/audio/codec.h"

namespace battery {

inline std::vector<short>& SpeechOut() {
    static std::vector<short> out;
    return out;
}

inline constexpr int kSpeechVoices = 8;  // the readings below

// The first `voices` readings, one after another.
inline std::vector<float> MakeSpeech(int voices) {
    static const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 500, nullptr, 0);
    if (rate <= 0) return {};
    espeak_SetSynthCallback([](short* wav, int n, espeak_EVENT*) -> int {
        if (wav && n > 0) SpeechOut().insert(SpeechOut().end(), wav, wav + n);
        return 0;
    });
    static const char* kEnglish =
        "Thank you for calling. Please listen carefully, as our menu options have changed. "
        "For the opening hours of our offices, say hours, or stay on the line. The number you dialled, "
        "seven three one, four four nine two, is not in service. Would you like to leave a message? "
        "She sells sea shells by the sea shore; the shells she sells are surely sea shells. "
        "How much wood would a woodchuck chuck, if a woodchuck could chuck wood? Eleven, twelve, "
        "thirteen, ninety nine, one hundred and one. Oh no, really? Yes, absolutely, right away! "
        "Peter Piper picked a peck of pickled peppers. The quick brown fox jumps over the lazy dog.";
    // A text in each voice's language; the English one twice, in a man's and a woman's voice.
    struct Reading {
        const char* voice;
        const char* text;
    };
    static const Reading kReadings[] = {
        {"en+m1", kEnglish},
        {"en+f2", kEnglish},
        {"de",
         "Vielen Dank für Ihren Anruf. Bitte hören Sie genau zu, denn unser Menü hat sich geändert. "
         "Für unsere Öffnungszeiten sagen Sie bitte Öffnungszeiten, oder bleiben Sie am Apparat. "
         "Die gewählte Rufnummer, sieben drei eins, vier vier neun zwei, ist nicht vergeben. "
         "Fischers Fritz fischt frische Fische. Zwölf, dreizehn, neunundneunzig, hunderteins. Ach wirklich? Ja!"},
        {"fr",
         "Merci de votre appel. Veuillez écouter attentivement, car notre menu a changé. Pour connaître "
         "nos horaires, dites horaires, ou restez en ligne. Le numéro que vous avez composé, sept trois un, "
         "quatre quatre neuf deux, n'est pas attribué. Les chaussettes de l'archiduchesse sont-elles sèches? "
         "Onze, douze, treize, quatre-vingt-dix-neuf, cent un. Ah bon? Oui, tout de suite!"},
        {"es",
         "Gracias por su llamada. Escuche con atención, porque nuestro menú ha cambiado. Para conocer "
         "nuestro horario, diga horario, o permanezca en la línea. El número que ha marcado, siete tres uno, "
         "cuatro cuatro nueve dos, no existe. Tres tristes tigres tragaban trigo en un trigal. Once, doce, "
         "trece, noventa y nueve, ciento uno. ¿De verdad? ¡Sí, enseguida!"},
        {"it",
         "Grazie per aver chiamato. Ascolti attentamente, perché il nostro menù è cambiato. Per gli orari "
         "dei nostri uffici, dica orari, oppure resti in linea. Il numero selezionato, sette tre uno, "
         "quattro quattro nove due, è inesistente. Trentatré trentini entrarono a Trento, tutti e trentatré "
         "trotterellando. Undici, dodici, tredici, novantanove, centouno. Davvero? Sì, subito!"},
        {"ru",
         "Спасибо за ваш звонок. Пожалуйста, внимательно прослушайте меню, оно изменилось. Чтобы узнать "
         "часы работы, скажите часы работы или оставайтесь на линии. Набранный вами номер, семь три один, "
         "четыре четыре девять два, не существует. Шла Саша по шоссе и сосала сушку. Одиннадцать, "
         "двенадцать, девяносто девять, сто один. Правда? Да, конечно!"},
        {"cmn",
         "感谢您的来电。请仔细收听，我们的菜单选项已经更改。查询营业时间，请说营业时间，或者请不要挂机。"
         "您拨打的号码，七三一，四四九二，是空号。四是四，十是十，十四是十四，四十是四十。"
         "十一，十二，九十九，一百零一。真的吗？是的，马上！"},
    };
    constexpr int kReadingCount = static_cast<int>(sizeof kReadings / sizeof kReadings[0]);
    std::vector<float> all;
    for (int v = 0; v < voices && v < kReadingCount; ++v) {
        SpeechOut().clear();
        const Reading& r = kReadings[v];
        if (espeak_SetVoiceByName(r.voice) != EE_OK) continue;
        espeak_SetParameter(espeakRATE, 150 + 20 * (v % 6), 0);
        espeak_SetParameter(espeakPITCH, 30 + 10 * (v % 6), 0);
        espeak_Synth(r.text, std::string(r.text).size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        espeak_Synchronize();
        std::vector<float> in(SpeechOut().size());
        double sum = 0.0;
        for (size_t i = 0; i < in.size(); ++i) {
            in[i] = SpeechOut()[i] / 32768.0f;
            sum += static_cast<double>(in[i]) * in[i];
        }
        if (in.empty()) continue;
        const double gain = std::pow(10.0, -16.0 / 20.0) / std::sqrt(sum / static_cast<double>(in.size()) + 1e-12);
        vesmor::audio::Resampler resampler(static_cast<unsigned>(rate), 8000, 1);
        std::vector<float> out;
        resampler.Process(in.data(), in.size(), out);
        resampler.Flush(out);
        for (float& x : out) x = static_cast<float>(x * gain);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

}  // namespace battery
