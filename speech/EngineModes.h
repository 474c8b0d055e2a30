// The control's read-only list of installed text-to-speech voices and modes: CEnumTTSEngineModeInfo,
// built once per control (the SAPI 5 voices first, then the SAPI 4 modes), and CTTSEngineModeInfo, one
// entry in the shape of SAPI 4's mode record. LanguageNameFromID names a language identifier.
#pragma once

#include <cstdint>
#include <string>

#include "control/MyIUnknown.h"
#include "objects/ValueCollection.h"
#include "platform/win32/win32_com.h"
#include "platform/speech/sapi4.h"

class IEngineHost;

// The name of the first table row with that identifier; "Language Neutral" when none has it.
const char* LanguageNameFromID(WORD languageId);

class CTTSEngineModeInfo : public IMyIUnknown {
public:
    CTTSEngineModeInfo();
    HRESULT SetFromSAPI4(const TTSMODEINFOW* record);
    // Reads the voice's attributes (Name, Gender, Age, Vendor, Language) from its token.
    HRESULT SetFromSAPI5Token(const char* tokenId);

    HRESULT get_API_Type(LONG* value);
    HRESULT get_Name(BSTR* value);
    HRESULT get_Age(LONG* value);
    HRESULT get_LanguageID(LONG* value);
    HRESULT get_EngineFeatures(LONG* value);
    HRESULT get_Interfaces(LONG* value);
    HRESULT get_Features(LONG* value);
    HRESULT get_Gender(LONG* value);
    HRESULT get_Style(BSTR* value);
    HRESULT get_Speaker(BSTR* value);
    HRESULT get_Language(BSTR* value);
    HRESULT get_ModeName(BSTR* value);
    HRESULT get_ModeGUID(BSTR* value);
    HRESULT get_ManufacturerName(BSTR* value);
    HRESULT get_ProductName(BSTR* value);
    HRESULT get_EngineGUID(BSTR* value);

    const TTSMODEINFOW& Record() const { return m_record; }

private:
    TTSMODEINFOW m_record;
    std::string m_modeGuid;
    std::string m_engineGuid;
    DWORD m_apiType = 0;
};

class CEnumTTSEngineModeInfo : public IMyIUnknown, public CComCollection2<CTTSEngineModeInfo> {
public:
    HRESULT Init(IEngineHost* owner);
    HRESULT SpeakTest(const char* text, int16_t* result);

protected:
    ~CEnumTTSEngineModeInfo() override;

private:
    IEngineHost* m_owner = nullptr;
};
