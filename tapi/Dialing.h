// Dialing information: the dialing locations and calling cards that the telephony service keeps for the
// user, as value objects and their two collections, and the result of an address translation.
//
// Everything is read with TAPI 1.4 (kDialingApiVersion) through the connection's two caches (translate
// capabilities and country list, CTapiConnection::GetTranslateCaps / GetCountryEntry). A location or card
// object shares the capabilities block it was made from, so it keeps showing what it showed when the
// connection refreshes its cache or shuts down. Every offset and size a block carries is checked against
// the block before it is read; a text that lies outside reads as empty, an entry outside is not made.
//
// Text getters answer a new BSTR (the caller frees it), or a null BSTR when the entry's size field of that
// text is 0. Every getter refuses a null out pointer with E_POINTER. The collections are used from the
// host's thread.
#pragma once

#include <memory>
#include <string>

#include "control/MyIUnknown.h"
#include "objects/ValueCollection.h"
#include "platform/telephony/tapi.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_types.h"

class CTapiLine;

constexpr DWORD kDialingApiVersion = 0x00010004;

// One LINELOCATIONENTRY of the translate capabilities.
class CLocationInfo : public IMyIUnknown {
public:
    // False (nothing kept) when the entry does not lie within the block.
    bool Attach(std::shared_ptr<const LINETRANSLATECAPS> caps, DWORD entryOffset);

    virtual HRESULT get_Name(BSTR* value);
    virtual HRESULT get_CancelCallWaitingCode(BSTR* value);
    virtual HRESULT get_TollPrefixList(BSTR* value);
    virtual HRESULT get_LongDistanceAccessCode(BSTR* value);
    virtual HRESULT get_LocalAccessCode(BSTR* value);
    virtual HRESULT get_CityCode(BSTR* value);
    virtual HRESULT get_LocationName(BSTR* value);
    virtual HRESULT get_PreferredCardID(LONG* value);
    virtual HRESULT get_Options(LONG* value);
    virtual HRESULT get_CountryID(LONG* value);
    virtual HRESULT get_CountryCode(LONG* value);
    virtual HRESULT get_PermanentLocationID(LONG* value);

    const LINELOCATIONENTRY& Entry() const { return m_entry; }
    std::string LocationName() const;
    std::string CityCode() const;

private:
    std::shared_ptr<const LINETRANSLATECAPS> m_caps;
    LINELOCATIONENTRY m_entry{};
};

// One LINECARDENTRY of the translate capabilities.
class CCallingCard : public IMyIUnknown {
public:
    bool Attach(std::shared_ptr<const LINETRANSLATECAPS> caps, DWORD entryOffset);

    virtual HRESULT get_InternationalDialingRule(BSTR* value);
    virtual HRESULT get_LongDistanceDialingRule(BSTR* value);
    virtual HRESULT get_SameAreaDialingRule(BSTR* value);
    virtual HRESULT get_CardName(BSTR* value);
    virtual HRESULT get_Options(LONG* value);
    virtual HRESULT get_NumberOfDigits(LONG* value);
    virtual HRESULT get_PermanentCardID(LONG* value);
    virtual HRESULT get_Name(BSTR* value);

    const LINECARDENTRY& Entry() const { return m_entry; }
    std::string CardName() const;

private:
    std::shared_ptr<const LINETRANSLATECAPS> m_caps;
    LINECARDENTRY m_entry{};
};

// The control's dialing locations, the current location first.
class CEnumLocation : public IMyIUnknown, public CComCollection2<CLocationInfo> {
public:
    ~CEnumLocation() override;
    // 0 on success, 0xFFFFFFFF without translate capabilities, 1 when an item cannot be created (a
    // message box says so; the items made before stay).
    DWORD Init();
    // Empties the list, fetches the capabilities again and fills the list anew; 0.
    virtual HRESULT Refresh();
    // Releases every item and empties the list.
    void Clear();
};

// The calling cards, the current preferred card first.
class CEnumCallingCard : public IMyIUnknown, public CComCollection2<CCallingCard> {
public:
    ~CEnumCallingCard() override;
    DWORD Init();
    void Clear();
};

// The result of an address translation: an owned copy of a LINETRANSLATEOUTPUT.
class CAddressTranslationInfo : public IMyIUnknown {
public:
    virtual HRESULT get_TranslationResults(LONG* value);
    virtual HRESULT get_DestinationCountryCode(LONG* value);
    virtual HRESULT get_CurrentCountryCode(LONG* value);
    virtual HRESULT get_DisplayableString(BSTR* value);
    virtual HRESULT get_DialableString(BSTR* value);

    // Keeps a copy of the block's first dwUsedSize bytes (never more than its dwTotalSize).
    void SetOutput(const LINETRANSLATEOUTPUT* block);
    std::string DialableString() const;
    std::string DisplayableString() const;

private:
    std::shared_ptr<LINETRANSLATEOUTPUT> m_output;
};

// The translation of a dialable address on a line: a LINETRANSLATEOUTPUT that starts at 296 bytes and
// grows to what the service needs. Null with the TAPI error in *result when the service refuses.
std::shared_ptr<LINETRANSLATEOUTPUT> FetchTranslateOutput(CTapiLine* line, const char* address, DWORD card,
                                                          DWORD options, LONG* result);
