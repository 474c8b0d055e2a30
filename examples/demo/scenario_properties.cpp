// The control's properties with their values (the defaults, apart from what the command line set), the
// dialing locations, calling cards and countries, a few address translations on line 1, and the system
// report that Initialize wrote into the log.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "examples/demo/DemoHost.h"
#include "examples/demo/NativeBridge.h"
#include "control/Vesmor.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "platform/win32/win32_text.h"
#include "tapi/Dialing.h"

namespace {

std::string Take(BSTR text) {
    std::string out =
        text ? "\"" + Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))) + "\"" : std::string("(none)");
    SysFreeString(text);
    return out;
}

template <class T>
void Drop(T* object) {
    if (object && object->Release() == 0) object->Destroy();
}

void PrintProperties(CVesmor* c) {
    std::string text;
    VARIANT_BOOL_T flag = 0;
    LONG number = 0;
    double amplitude = 0;
    log_level_t level = LOG_TRACE;
    std::printf("properties:\n");
    c->get_AboutVersion(text);
    std::printf("  AboutVersion = \"%s\"\n", text.c_str());
#define FLAG(Name)            \
    c->get_##Name(&flag);     \
    std::printf("  %s = %s\n", #Name, flag ? "true" : "false");
#define NUMBER(Name)          \
    c->get_##Name(&number);   \
    std::printf("  %s = %d\n", #Name, static_cast<int>(number));
#define TEXT(Name)            \
    c->get_##Name(text);      \
    std::printf("  %s = \"%s\"\n", #Name, text.c_str());
    FLAG(AutoDropOnDisconnect)
    NUMBER(BaudotRate)
    FLAG(CrossThreadEvents)
    c->get_DebugLevel(&level);
    std::printf("  DebugLevel = %d\n", static_cast<int>(level));
    NUMBER(ErrCode)
    TEXT(ErrString)
    FLAG(FullDuplexVoice)
    c->get_GenerateAmplitude(&amplitude);
    std::printf("  GenerateAmplitude = %.1f\n", amplitude);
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
    if (SUCCEEDED(c->get_CurrentLocationID(&number)))
        std::printf("  CurrentLocationID = %d\n", static_cast<int>(number));
}

bool PrintDialing(CVesmor* c) {
    CEnumLocation* locations = nullptr;
    if (FAILED(c->get_Locations(&locations)) || !locations) return false;
    std::printf("locations: %zu\n", locations->GetCount());
    for (size_t i = 0; i < locations->GetCount(); ++i) {
        CLocationInfo* l = locations->GetAt(i);
        const LINELOCATIONENTRY& e = l->Entry();
        BSTR local = nullptr, longDistance = nullptr;
        l->get_LocalAccessCode(&local);
        l->get_LongDistanceAccessCode(&longDistance);
        std::printf("  location %u \"%s\": country %u, city code \"%s\", local access %s, long distance access %s, "
                    "preferred card %u\n",
                    e.dwPermanentLocationID, l->LocationName().c_str(), e.dwCountryCode, l->CityCode().c_str(),
                    Take(local).c_str(), Take(longDistance).c_str(), e.dwPreferredCardID);
    }
    const bool anyLocation = locations->GetCount() > 0;
    Drop(locations);

    CEnumCallingCard* cards = nullptr;
    if (FAILED(c->get_CallingCards(&cards)) || !cards) return false;
    std::printf("calling cards: %zu\n", cards->GetCount());
    for (size_t i = 0; i < cards->GetCount(); ++i) {
        CCallingCard* card = cards->GetAt(i);
        BSTR sameArea = nullptr, longDistance = nullptr, international = nullptr;
        card->get_SameAreaDialingRule(&sameArea);
        card->get_LongDistanceDialingRule(&longDistance);
        card->get_InternationalDialingRule(&international);
        std::printf("  card %u \"%s\": %u digits, rules %s, %s, %s\n", card->Entry().dwPermanentCardID,
                    card->CardName().c_str(), card->Entry().dwCardNumberDigits, Take(sameArea).c_str(),
                    Take(longDistance).c_str(), Take(international).c_str());
    }
    const bool anyCard = cards->GetCount() > 0;
    Drop(cards);

    LONG count = 0;
    c->GetCountryCount(&count);
    std::printf("countries: %d\n", static_cast<int>(count));
    for (LONG i = 0; i < count; ++i) {
        BSTR name = nullptr;
        c->GetCountryName(i, &name);
        std::printf("  %s\n", Take(name).c_str());
    }
    return anyLocation && anyCard && count > 0;
}

bool PrintTranslations(CVesmor* c) {
    CLine* line = nullptr;
    c->GetLineByDeviceID(0, &line);
    if (!line) return false;
    bool ok = true;
    for (const char* address : {"+1 (425) 555-1002", "+1 (206) 555-1002", "+33 (1) 4000 1234"}) {
        LONG r = 0;
        std::shared_ptr<LINETRANSLATEOUTPUT> out = FetchTranslateOutput(line, address, 0, 0, &r);
        if (!out) {
            ok = false;
            continue;
        }
        CAddressTranslationInfo* info = new CAddressTranslationInfo();
        info->AddRef();
        info->SetOutput(out.get());
        LONG results = 0;
        info->get_TranslationResults(&results);
        std::printf("translate \"%s\" on %s: dial \"%s\" (results 0x%x)\n", address, line->GetLineName().c_str(),
                    info->DialableString().c_str(), static_cast<unsigned>(results));
        Drop(info);
    }
    line->Release();
    return ok;
}

// The system report as Initialize wrote it: its heading and one device line per line of the control.
bool ReportInLog(CVesmor* c) {
    std::string path;
    c->get_LogFile(path);
    for (char& ch : path)
        if (ch == '\\') ch = '/';
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    const bool heading = log.find("=============== TAPI Drivers     ===============") != std::string::npos;
    const bool device = log.find("\n#  Device no.0 = ") != std::string::npos;
    const bool wave = log.find("=============== WAVE Drivers     ===============") != std::string::npos;
    std::printf("system report in the log: %s\n", heading && device && wave ? "present" : "missing");
    return heading && device && wave;
}

int RunProperties(Vesmor::VesmorCtl&) {
    CVesmor* control = demo::NativeControl();
    using namespace demo;
    SetNativeListener([](int32_t, void*, uint64_t, int64_t) {});
    PrintProperties(control);
    if (!PrintDialing(control)) return Fail("the dialing information is incomplete");
    if (!PrintTranslations(control)) return Fail("an address translation failed");
    if (!ReportInLog(control)) return Fail("the system report is not in the log");
    return 0;
}

}  // namespace

VESMOR_DEMO_SCENARIO("properties", RunProperties);
