// The control's properties with their values (the defaults, apart from what the command line set), the
// dialing locations, calling cards and countries, a few address translations on line 1, and the system
// report that Initialize wrote into the log.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "DemoHost.h"

namespace {

// A text as the listing shows it: quoted, or "(none)" when it is empty.
std::string Shown(const std::string& text) {
    return text.empty() ? std::string("(none)") : "\"" + text + "\"";
}

// The three macros print a property under its own name: #Name turns the argument into text and
// c.Name() reads the value, so a label can't drift from its getter. Each macro brings its own
// semicolon, which is why the uses below have none.
void PrintProperties(Vesmor::VesmorCtl& c) {
    std::printf("properties:\n");
    std::printf("  AboutVersion = \"%s\"\n", c.AboutVersion().c_str());
#define FLAG(Name) std::printf("  %s = %s\n", #Name, c.Name() ? "true" : "false");
// The cast lets enumerations and other integer types pass through printf's variable arguments as
// the int that %d expects.
#define NUMBER(Name) std::printf("  %s = %d\n", #Name, static_cast<int>(c.Name()));
// The returned string is a temporary that lives until the printf statement ends, so its c_str()
// stays valid for the call.
#define TEXT(Name) std::printf("  %s = \"%s\"\n", #Name, c.Name().c_str());
    FLAG(AutoDropOnDisconnect)
    NUMBER(BaudotRate)
    FLAG(CrossThreadEvents)
    NUMBER(DebugLevel)
    NUMBER(ErrCode)
    TEXT(ErrString)
    FLAG(FullDuplexVoice)
    std::printf("  GenerateAmplitude = %.1f\n", c.GenerateAmplitude());
    TEXT(LogFile)
    NUMBER(LogFileMaxSize)
    NUMBER(PlayBufferLength)
    NUMBER(RecordBufferLength)
    TEXT(RecordFormat)
    TEXT(RecordFormatID)
    FLAG(RecordRemoveDTMFs)
    NUMBER(RecordTimeOut)
    FLAG(RTWaveConvert)
    FLAG(SAPI_UseNativeAudioObj)
    TEXT(SR_Engine)
    FLAG(SR_UseSAPI5)
    TEXT(TTS_Engine)
    NUMBER(TTS_Speed)
    FLAG(TTS_UseSAPI5)
    NUMBER(TTS_Volume)
    TEXT(WavePlayDeviceClass)
    TEXT(WaveRecordDeviceClass)
#undef FLAG
#undef NUMBER
#undef TEXT
    std::printf("  CurrentLocationID = %d\n", static_cast<int>(c.CurrentLocationID()));
}

// Prints whatever is there and judges at the end: true needs at least one location, one card and
// one country. Only a null location or card collection stops the listing early.
bool PrintDialing(Vesmor::VesmorCtl& c) {
    std::shared_ptr<Vesmor::EnumLocationInfo> locations = c.LocationInfos();
    if (!locations) return false;
    std::printf("locations: %d\n", static_cast<int>(locations->Length()));
    for (const std::shared_ptr<Vesmor::LocationInfo>& l : *locations) {
        std::printf("  location %d \"%s\": country %d, city code \"%s\", local access %s, long distance access %s, "
                    "preferred card %d\n",
                    l->PermanentLocationID(), l->LocationName().c_str(), l->CountryCode(), l->CityCode().c_str(),
                    Shown(l->LocalAccessCode()).c_str(), Shown(l->LongDistanceAccessCode()).c_str(),
                    l->PreferredCardID());
    }
    // Remembered rather than returned at once, so that an empty location list doesn't suppress the
    // cards and countries.
    const bool anyLocation = locations->Length() > 0;

    Vesmor::ViewArray<Vesmor::CallingCard> cards = c.CallingCards();
    if (!cards) return false;
    std::printf("calling cards: %zu\n", cards->size());
    for (const std::shared_ptr<Vesmor::CallingCard>& card : *cards) {
        std::printf("  card %d \"%s\": %d digits, rules %s, %s, %s\n", card->PermanentCardID(),
                    card->CardName().c_str(), card->NumberOfDigits(), Shown(card->SameAreaDialingRule()).c_str(),
                    Shown(card->LongDistanceDialingRule()).c_str(), Shown(card->InternationalDialingRule()).c_str());
    }
    const bool anyCard = !cards->empty();

    Vesmor::ViewArray<Vesmor::CountryEntry> countries = locations->CountryEntries();
    // A null array counts as zero countries; the loop then never dereferences it and the final
    // test fails.
    const size_t count = countries ? countries->size() : 0;
    std::printf("countries: %zu\n", count);
    for (size_t i = 0; i < count; ++i) {
        // Two dereferences: the first reaches the array, the second the entry that its element
        // points to.
        const Vesmor::CountryEntry& country = *(*countries)[i];
        std::printf("  \"%s (%d)\"\n", country.CountryName().c_str(), static_cast<int>(country.CountryCode()));
    }
    return anyLocation && anyCard && count > 0;
}

bool PrintTranslations(Vesmor::VesmorCtl& c) {
    std::shared_ptr<Vesmor::TAPILine> line = c.GetLineFromDeviceID(0);
    if (!line) return false;
    // One failed translation makes the result false, but the remaining addresses are still tried
    // and printed.
    bool ok = true;
    // Two numbers share country code 1 but differ in area code, 425 and 206, and the third is in
    // country code 33.
    for (const char* address : {"+1 (425) 555-1002", "+1 (206) 555-1002", "+33 (1) 4000 1234"}) {
        std::shared_ptr<Vesmor::AddressTranslationInfo> info = line->TranslateAddress(address, 0);
        if (!info) {
            ok = false;
            continue;
        }
        std::printf("translate \"%s\" on %s: dial \"%s\" (results 0x%x)\n", address, line->Name().c_str(),
                    info->DialableString().c_str(), static_cast<unsigned>(info->TranslationResults()));
    }
    return ok;
}

// The system report as Initialize wrote it: its heading and one device line per line of the control.
bool ReportInLog(Vesmor::VesmorCtl& c) {
    // A local copy, so changing the separators leaves the control's LogFile as it was. For
    // example, logs\a.txt is opened as logs/a.txt.
    std::string path = c.LogFile();
    for (char& ch : path)
        if (ch == '\\') ch = '/';
    // Binary mode keeps the bytes as written. If the file can't be opened, nothing is copied, log
    // stays empty and the report counts as missing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    const bool heading = log.find("=============== TAPI Drivers     ===============") != std::string::npos;
    // The leading newline ties the match to the start of a line, and it also matches after a CR LF
    // ending. Only device 0 is looked for, whatever the number of lines.
    const bool device = log.find("\n#  Device no.0 = ") != std::string::npos;
    const bool wave = log.find("=============== WAVE Drivers     ===============") != std::string::npos;
    std::printf("system report in the log: %s\n", heading && device && wave ? "present" : "missing");
    return heading && device && wave;
}

// The properties are printed before any check, so they appear even when a later step fails. The
// first failing step ends the scenario with the value of Fail.
int RunProperties(Vesmor::VesmorCtl& control) {
    using namespace demo;
    PrintProperties(control);
    if (!PrintDialing(control)) return Fail("the dialing information is incomplete");
    if (!PrintTranslations(control)) return Fail("an address translation failed");
    if (!ReportInLog(control)) return Fail("the system report is not in the log");
    return 0;
}

}  // namespace

VESMOR_DEMO_SCENARIO("properties", RunProperties);
