// The engine mode objects.
#include "speech/EngineModes.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "control/EngineSeams.h"
#include "platform/speech/sapi.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_guid.h"
#include "platform/win32/win32_text.h"
#include "speech/SpeechEngine.h"

namespace {

// Presents SAPI 4 modes and SAPI 5 voices through one kind of object with the same property
// getters. Init on the collection creates one object per voice or mode, and each object is filled
// either from a SAPI 4 record or from a SAPI 5 token's attributes. Both paths write into the same
// TTSMODEINFOW record plus two id strings, and the getters read only those. The language table
// supplies a readable name where the source gives just a language id. The collection holds a
// reference to each object until it is destroyed.
struct LanguageRow {
    const char* name;
    WORD id;
};
// The low ten bits of an id are the language and the bits above them the regional variant: 0x0809
// is language 0x09, variant 2.
const LanguageRow kLanguages[] = {
    {"Language Neutral", 0x0000},
    {"Arabic", 0x0001},
    {"Arabic (Saudi Arabia)", 0x0401},
    {"Arabic (Iraq)", 0x0801},
    {"Arabic (Egypt)", 0x0C01},
    {"Arabic (Libya)", 0x1001},
    {"Arabic (Algeria)", 0x1401},
    {"Arabic (Morocco)", 0x1801},
    {"Arabic (Tunisia)", 0x1C01},
    {"Arabic (Oman)", 0x2001},
    {"Arabic (Yemen)", 0x2401},
    {"Arabic (Syria)", 0x4001},
    {"Arabic (Jordan)", 0x4401},
    {"Arabic (Lebanon)", 0x4801},
    {"Arabic (Kuwait)", 0x4C01},
    {"Arabic (United Arab Emirates)", 0x5001},
    {"Arabic (Bahrain)", 0x5401},
    {"Arabic (Qatar)", 0x5801},
    {"Afrikaans", 0x0036},
    {"Albanian", 0x001C},
    {"Basque", 0x002D},
    {"Bulgarian", 0x0002},
    {"Byelorussian", 0x0023},
    {"Catalan", 0x0003},
    {"Chinese", 0x0004},
    {"Chinese (Taiwan)", 0x0404},
    {"Chinese (PR China)", 0x0804},
    {"Chinese (Hong Kong)", 0x0C04},
    {"Chinese (Singapore)", 0x1004},
    {"Croatian", 0x001A},
    {"Czech", 0x0005},
    {"Danish", 0x0006},
    {"Dutch", 0x0013},
    {"Dutch (Dutch)", 0x0413},
    {"Dutch (Belgian)", 0x0813},
    {"English", 0x0009},
    {"English (USA)", 0x0409},
    {"English (UK)", 0x0809},
    {"English (Australian)", 0x0C09},
    {"English (Canadian)", 0x1009},
    {"English (New Zealand)", 0x1409},
    {"English (Irish)", 0x1809},
    {"English (South Africa)", 0x1C09},
    {"English (Jamaica)", 0x2009},
    {"English (Carribean)", 0x2409},
    {"Estonian", 0x0025},
    {"Faeroese", 0x0038},
    {"Farsi", 0x0029},
    {"Finnish", 0x000B},
    {"French", 0x000C},
    {"French (French)", 0x040C},
    {"French (Belgian)", 0x080C},
    {"French (Canadian)", 0x0C0C},
    {"French (Swiss)", 0x100C},
    {"French (Luxembourg)", 0x140C},
    {"German", 0x0007},
    {"German (German)", 0x0407},
    {"German (Swiss)", 0x0807},
    {"German (Austrian)", 0x0C07},
    {"German (Luxembourg)", 0x1007},
    {"German (Liechtenstein)", 0x1407},
    {"Greek", 0x0008},
    {"Hebrew", 0x000D},
    {"Hungarian", 0x000E},
    {"Icelandic", 0x000F},
    {"Indonesian", 0x0021},
    {"Italian", 0x0010},
    {"Italian", 0x0410},
    {"Italian (Swiss)", 0x0810},
    {"Japanese", 0x0011},
    {"Korean", 0x0012},
    {"Korean (Korean)", 0x0412},
    {"Korean (Johab)", 0x0812},
    {"Latvian", 0x0026},
    {"Lithuanian", 0x0027},
    {"Norwegian", 0x0014},
    {"Norwegian (Bokmal)", 0x0414},
    {"Norwegian (Nynorsk)", 0x0814},
    {"Polish", 0x0015},
    {"Portuguese", 0x0016},
    {"Portuguese (Portuguese)", 0x0416},
    {"Portuguese (Brazilian)", 0x0816},
    {"Romanian", 0x0018},
    {"Russian", 0x0019},
    {"Slovak", 0x001B},
    {"Slovenian", 0x0024},
    {"Sorbian", 0x002E},
    {"Spanish", 0x000A},
    {"Spanish (Castilian)", 0x040A},
    {"Spanish (Mexican)", 0x080A},
    {"Spanish (Modern)", 0x0C0A},
    {"Spanish (Guatemala)", 0x100A},
    {"Spanish (Costa Rica)", 0x140A},
    {"Spanish (Panama)", 0x180A},
    {"Spanish (Dominican Republic)", 0x1C0A},
    {"Spanish (Venezuela)", 0x200A},
    {"Spanish (Colombia)", 0x240A},
    {"Spanish (Peru)", 0x400A},
    {"Spanish (Argentina)", 0x440A},
    {"Spanish (Ecuador)", 0x480A},
    {"Spanish (Chile)", 0x4C0A},
    {"Spanish (Uruguay)", 0x500A},
    {"Spanish (Paraguay)", 0x540A},
    {"Spanish (Bolivia)", 0x580A},
    {"Swedish", 0x001D},
    {"Thai", 0x001E},
    {"Turkish", 0x001F},
    {"Ukrainian", 0x0022}};

// capacity counts char16_t units including the terminator and must be at least 1. Longer text is
// cut: a capacity of 64 keeps 63 units and a NUL.
void CopyWide(char16_t* to, size_t capacity, const std::string& from) {
    std::u16string wide = Utf8ToUtf16(from);
    size_t n = std::min(wide.size(), capacity - 1);
    std::memcpy(to, wide.data(), n * sizeof(char16_t));
    to[n] = 0;
}

std::string GuidText(const GUID& g) {
    // The braced form of a GUID takes 38 characters and a NUL, so 40 is enough.
    char16_t text[40] = {};
    StringFromGUID2(g, text, 40);
    return Utf16ToUtf8(text);
}

// The caller owns the returned BSTR and frees it with SysFreeString.
HRESULT Text(BSTR* out, const char16_t* text) {
    if (!out) return E_INVALIDARG;
    *out = SysAllocString(text);
    return S_OK;
}

// For UTF-8 text. The temporary wide string may go away on return because SysAllocString makes its
// own copy.
HRESULT Text(BSTR* out, const std::string& text) {
    std::u16string wide = Utf8ToUtf16(text);
    return Text(out, wide.c_str());
}

std::string Upper(std::string s) {
    // The cast to unsigned char is required: toupper is undefined for negative values, which bytes
    // above 0x7F have where char is signed.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Matches the whole id and does not fall back to the base language: 0x0409 gives "English (USA)",
// while 0x0419 has no row and gives "Language Neutral" although 0x0019 is listed. The result
// points to a string literal and must not be freed.
const char* LanguageNameFromID(WORD languageId) {
    for (const auto& row : kLanguages)
        if (row.id == languageId) return row.name;
    return "Language Neutral";
}

// Zeroing the record makes its texts empty and its numbers 0, which is what the getters report for
// anything the source does not supply.
CTTSEngineModeInfo::CTTSEngineModeInfo() { std::memset(&m_record, 0, sizeof(m_record)); }

// A null record sets only the API type and still returns success.
HRESULT CTTSEngineModeInfo::SetFromSAPI4(const TTSMODEINFOW* record) {
    m_apiType = 0;
    if (record) {
        m_record = *record;
        // A mode that names no dialect gets its language's name, as a voice does.
        if (!m_record.language.szDialect[0])
            CopyWide(m_record.language.szDialect, 64, LanguageNameFromID(m_record.language.LanguageID));
        // The ids are kept as text so that they share their fields with SAPI 5 token ids and
        // CLSIDs.
        m_modeGuid = GuidText(record->gModeID);
        m_engineGuid = GuidText(record->gEngineID);
    }
    return 0;
}

HRESULT CTTSEngineModeInfo::SetFromSAPI5Token(const char* tokenId) {
    m_apiType = 1;
    // The token id takes the place of the mode GUID. It is stored before the lookup, so it remains
    // readable even when the token is not found.
    m_modeGuid = tokenId ? tokenId : "";
    ISpObjectToken* token = nullptr;
    std::u16string id = Utf8ToUtf16(m_modeGuid);
    HRESULT hr = FindSAPI5Token(SPCAT_VOICES, id.c_str(), &token);
    if (FAILED(hr)) return hr;
    std::string value;
    // Each attribute is optional; a missing one leaves its field as it was and does not fail the
    // call.
    if (SUCCEEDED(token->GetAttribute("CLSID", &value))) m_engineGuid = value;
    std::string name;
    if (ReadTokenDescription(token, &name)) CopyWide(m_record.szModeName, 262, name);
    if (SUCCEEDED(token->GetAttribute("Age", &value))) {
        std::string age = Upper(value);
        // The age word becomes a representative number of years, ignoring case: "Adult" gives 30,
        // an unlisted word 0.
        m_record.wAge = age == "BABY" ? 1 : age == "TODDLER" ? 3 : age == "ADOLESCENT" ? 14 : age == "ADULT" ? 30
                                                                                  : age == "ELDERLY" ? 70 : 0;
    }
    if (SUCCEEDED(token->GetAttribute("Gender", &value))) {
        std::string gender = Upper(value);
        m_record.wGender = gender == "FEMALE" ? 1 : gender == "MALE" ? 2 : 0;
    }
    if (SUCCEEDED(token->GetAttribute("Vendor", &value))) CopyWide(m_record.szMfgName, 262, value);
    if (SUCCEEDED(token->GetAttribute("Language", &value))) {
        // Only the first language of a semicolon-separated list counts: "409;9" gives "409", read
        // as hexadecimal 0x0409 and named "English (USA)". Without a semicolon find returns npos
        // and substr keeps the whole value.
        std::string first = value.substr(0, value.find(';'));
        m_record.language.LanguageID = static_cast<WORD>(std::strtoul(first.c_str(), nullptr, 16));
        CopyWide(m_record.language.szDialect, 64, LanguageNameFromID(m_record.language.LanguageID));
    }
    // Balances the reference that FindSAPI5Token handed over.
    token->Release();
    return 0;
}

// Defines one numeric getter: it rejects a null pointer and converts the field to LONG, whatever
// its own width.
#define VESMOR_MODE_LONG(Name, expr) \
    HRESULT CTTSEngineModeInfo::Name(LONG* value) { \
        if (!value) return E_INVALIDARG;             \
        *value = static_cast<LONG>(expr);            \
        return S_OK;                                 \
    }
VESMOR_MODE_LONG(get_API_Type, m_apiType)
VESMOR_MODE_LONG(get_Age, m_record.wAge)
VESMOR_MODE_LONG(get_LanguageID, m_record.language.LanguageID)
VESMOR_MODE_LONG(get_EngineFeatures, m_record.dwEngineFeatures)
VESMOR_MODE_LONG(get_Interfaces, m_record.dwInterfaces)
VESMOR_MODE_LONG(get_Features, m_record.dwFeatures)
VESMOR_MODE_LONG(get_Gender, m_record.wGender)

HRESULT CTTSEngineModeInfo::get_Name(BSTR* value) { return get_ModeName(value); }
// Style, speaker and product name have no counterpart in SetFromSAPI5Token, so they stay empty for
// an object filled only from a token.
HRESULT CTTSEngineModeInfo::get_Style(BSTR* value) { return Text(value, m_record.szStyle); }
HRESULT CTTSEngineModeInfo::get_Speaker(BSTR* value) { return Text(value, m_record.szSpeaker); }
// Returns the readable name, such as "English (UK)"; the numeric id comes from get_LanguageID.
HRESULT CTTSEngineModeInfo::get_Language(BSTR* value) { return Text(value, m_record.language.szDialect); }
HRESULT CTTSEngineModeInfo::get_ModeName(BSTR* value) { return Text(value, m_record.szModeName); }
// A GUID in text form for a SAPI 4 mode, but a token id for a SAPI 5 voice; get_API_Type tells
// which (0 or 1).
HRESULT CTTSEngineModeInfo::get_ModeGUID(BSTR* value) { return Text(value, m_modeGuid); }
HRESULT CTTSEngineModeInfo::get_ManufacturerName(BSTR* value) { return Text(value, m_record.szMfgName); }
HRESULT CTTSEngineModeInfo::get_ProductName(BSTR* value) { return Text(value, m_record.szProductName); }
HRESULT CTTSEngineModeInfo::get_EngineGUID(BSTR* value) { return Text(value, m_engineGuid); }

// SAPI 5 voices come first, then SAPI 4 modes. Either enumeration may fail without affecting the
// other, and the result is 0 regardless. Elements are appended, so a second call would add them
// again.
HRESULT CEnumTTSEngineModeInfo::Init(IEngineHost* owner) {
    m_owner = owner;
    if (SUCCEEDED(GetSAPI5Voices())) {
        for (const auto& voice : SAPI5VoiceList()) {
            auto* info = new (std::nothrow) CTTSEngineModeInfo();
            if (!info) continue;
            // This reference belongs to m_elements and is given up in the destructor.
            info->AddRef();
            // The result is not checked: a voice whose token can no longer be found stays in the
            // collection with just its API type and token id.
            info->SetFromSAPI5Token(voice.TokenId.c_str());
            m_elements.push_back(info);
        }
    }
    std::vector<TTSMODEINFOW> modes;
    // Enumerates directly instead of using SAPI4TTSModeList, whose entries carry only a name and a
    // mode id; SetFromSAPI4 needs the full record.
    if (SUCCEEDED(Sapi4EnumTTSModes(&modes))) {
        for (const auto& mode : modes) {
            auto* info = new (std::nothrow) CTTSEngineModeInfo();
            if (!info) break;
            info->AddRef();
            info->SetFromSAPI4(&mode);
            m_elements.push_back(info);
        }
    }
    return 0;
}

HRESULT CEnumTTSEngineModeInfo::SpeakTest(const char* text, int16_t* result) {
    if (!result) return E_INVALIDARG;
    // The owner does the speaking. Without one the call fails and *result is not written.
    return m_owner ? m_owner->SpeakTest(text, result) : E_FAIL;
}

CEnumTTSEngineModeInfo::~CEnumTTSEngineModeInfo() {
    for (CTTSEngineModeInfo* info : m_elements)
        if (info && info->Release() == 0) info->Destroy();
    m_elements.clear();
}
