#include "tapi/Dialing.h"

#include <cstring>
#include <mutex>
#include <new>

#include "control/VersionInfo.h"
#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_text.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"

namespace {

constexpr DWORD kTranslateOutputTrySize = 296;

// The text of a block as a new BSTR; null when its size field is 0.
HRESULT BlockText(const void* block, DWORD size, DWORD offset, BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (size == 0 || !block) return S_OK;
    const std::u16string wide = Utf8ToUtf16(TapiBlockText(block, size, offset));
    *value = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return S_OK;
}

HRESULT Number(DWORD field, LONG* value) {
    if (!value) return E_POINTER;
    *value = static_cast<LONG>(field);
    return S_OK;
}

// Copies the fixed entry at offset when it lies within what the block holds.
template <class Entry>
bool ReadEntry(const void* block, DWORD offset, Entry* entry) {
    const BYTE* bytes = TapiBlockBytes(block, sizeof(Entry), offset);
    if (!bytes) return false;
    std::memcpy(entry, bytes, sizeof(Entry));
    return true;
}

void ReleaseItem(IMyIUnknown* item) {
    if (item && item->Release() == 0) item->Destroy();
}

// Fills a value collection from the entries of the capabilities' list: one item per entry that lies
// within the block, the item whose id equals currentId first.
template <class Item, class Entry>
DWORD FillFromCaps(std::vector<Item*>& elements, const std::shared_ptr<const LINETRANSLATECAPS>& caps, DWORD count,
                   DWORD listOffset, DWORD currentId, DWORD Entry::*idField, const char* failureText) {
    for (DWORD i = 0; i < count; ++i) {
        const uint64_t offset = static_cast<uint64_t>(listOffset) + static_cast<uint64_t>(i) * sizeof(Entry);
        if (offset > 0xFFFFFFFFu) break;
        Item* item = new (std::nothrow) Item();
        if (!item) {
            MessageBoxA(nullptr, failureText, GetModuleDescription(), MB_ICONHAND);
            return 1;
        }
        item->AddRef();
        if (!item->Attach(caps, static_cast<DWORD>(offset))) {
            ReleaseItem(item);
            break;
        }
        if (item->Entry().*idField == currentId)
            elements.insert(elements.begin(), item);
        else
            elements.push_back(item);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The connection's caches

std::shared_ptr<const LINETRANSLATECAPS> CTapiConnection::GetTranslateCaps(DWORD apiVersion, bool refresh) {
    {
        std::lock_guard<std::mutex> guard(m_dialingLock);
        if (!refresh && m_translateCaps) return m_translateCaps;
        if (refresh) m_translateCaps.reset();
    }
    const HLINEAPP app = m_lineApp.load();
    std::shared_ptr<LINETRANSLATECAPS> block = FetchTapiBlock<LINETRANSLATECAPS>(
        sizeof(LINETRANSLATECAPS), 2, LINEERR_STRUCTURETOOSMALL,
        [&](LINETRANSLATECAPS* caps) { return lineGetTranslateCapsA(app, apiVersion, caps); });
    if (!block) return nullptr;
    std::lock_guard<std::mutex> guard(m_dialingLock);
    m_translateCaps = block;
    return m_translateCaps;
}

std::shared_ptr<const LINECOUNTRYLIST> CTapiConnection::GetCountryEntry() {
    {
        std::lock_guard<std::mutex> guard(m_dialingLock);
        if (m_countryList) return m_countryList;
    }
    std::shared_ptr<LINECOUNTRYLIST> block = FetchTapiBlock<LINECOUNTRYLIST>(
        sizeof(LINECOUNTRYLIST), 2, LINEERR_STRUCTURETOOSMALL,
        [](LINECOUNTRYLIST* list) { return lineGetCountryA(0, kDialingApiVersion, list); });
    // A list without countries is not kept, so that the next call asks again.
    if (!block || block->dwNumCountries == 0) return nullptr;
    std::lock_guard<std::mutex> guard(m_dialingLock);
    m_countryList = block;
    return m_countryList;
}

LONG CTapiConnection::SetCurrentLocation(DWORD locationId) {
    return lineSetCurrentLocation(m_lineApp.load(), locationId);
}

void CTapiConnection::FreeDialingData() {
    std::shared_ptr<const LINETRANSLATECAPS> caps;
    std::shared_ptr<const LINECOUNTRYLIST> countries;
    {
        std::lock_guard<std::mutex> guard(m_dialingLock);
        caps.swap(m_translateCaps);
        countries.swap(m_countryList);
    }
}

// ---------------------------------------------------------------------------------------------------
// Locations

bool CLocationInfo::Attach(std::shared_ptr<const LINETRANSLATECAPS> caps, DWORD entryOffset) {
    if (!caps || !ReadEntry(caps.get(), entryOffset, &m_entry)) return false;
    m_caps = std::move(caps);
    return true;
}

HRESULT CLocationInfo::get_Name(BSTR* value) { return get_LocationName(value); }
HRESULT CLocationInfo::get_CancelCallWaitingCode(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwCancelCallWaitingSize, m_entry.dwCancelCallWaitingOffset, value);
}
HRESULT CLocationInfo::get_TollPrefixList(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwTollPrefixListSize, m_entry.dwTollPrefixListOffset, value);
}
HRESULT CLocationInfo::get_LongDistanceAccessCode(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwLongDistanceAccessCodeSize, m_entry.dwLongDistanceAccessCodeOffset,
                     value);
}
HRESULT CLocationInfo::get_LocalAccessCode(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwLocalAccessCodeSize, m_entry.dwLocalAccessCodeOffset, value);
}
HRESULT CLocationInfo::get_CityCode(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwCityCodeSize, m_entry.dwCityCodeOffset, value);
}
HRESULT CLocationInfo::get_LocationName(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwLocationNameSize, m_entry.dwLocationNameOffset, value);
}
HRESULT CLocationInfo::get_PreferredCardID(LONG* value) { return Number(m_entry.dwPreferredCardID, value); }
HRESULT CLocationInfo::get_Options(LONG* value) { return Number(m_entry.dwOptions, value); }
HRESULT CLocationInfo::get_CountryID(LONG* value) { return Number(m_entry.dwCountryID, value); }
HRESULT CLocationInfo::get_CountryCode(LONG* value) { return Number(m_entry.dwCountryCode, value); }
HRESULT CLocationInfo::get_PermanentLocationID(LONG* value) { return Number(m_entry.dwPermanentLocationID, value); }

std::string CLocationInfo::LocationName() const {
    return TapiBlockText(m_caps.get(), m_entry.dwLocationNameSize, m_entry.dwLocationNameOffset);
}
std::string CLocationInfo::CityCode() const {
    return TapiBlockText(m_caps.get(), m_entry.dwCityCodeSize, m_entry.dwCityCodeOffset);
}

// ---------------------------------------------------------------------------------------------------
// Calling cards

bool CCallingCard::Attach(std::shared_ptr<const LINETRANSLATECAPS> caps, DWORD entryOffset) {
    if (!caps || !ReadEntry(caps.get(), entryOffset, &m_entry)) return false;
    m_caps = std::move(caps);
    return true;
}

HRESULT CCallingCard::get_InternationalDialingRule(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwInternationalRuleSize, m_entry.dwInternationalRuleOffset, value);
}
HRESULT CCallingCard::get_LongDistanceDialingRule(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwLongDistanceRuleSize, m_entry.dwLongDistanceRuleOffset, value);
}
HRESULT CCallingCard::get_SameAreaDialingRule(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwSameAreaRuleSize, m_entry.dwSameAreaRuleOffset, value);
}
HRESULT CCallingCard::get_CardName(BSTR* value) {
    return BlockText(m_caps.get(), m_entry.dwCardNameSize, m_entry.dwCardNameOffset, value);
}
HRESULT CCallingCard::get_Options(LONG* value) { return Number(m_entry.dwOptions, value); }
HRESULT CCallingCard::get_NumberOfDigits(LONG* value) { return Number(m_entry.dwCardNumberDigits, value); }
HRESULT CCallingCard::get_PermanentCardID(LONG* value) { return Number(m_entry.dwPermanentCardID, value); }
HRESULT CCallingCard::get_Name(BSTR* value) { return get_CardName(value); }

std::string CCallingCard::CardName() const {
    return TapiBlockText(m_caps.get(), m_entry.dwCardNameSize, m_entry.dwCardNameOffset);
}

// ---------------------------------------------------------------------------------------------------
// The collections

CEnumLocation::~CEnumLocation() { Clear(); }

DWORD CEnumLocation::Init() {
    std::shared_ptr<const LINETRANSLATECAPS> caps =
        CTapiConnection::TapiConn.GetTranslateCaps(kDialingApiVersion, false);
    if (!caps) return 0xFFFFFFFFu;
    const DWORD fit = caps->dwLocationListSize / sizeof(LINELOCATIONENTRY);
    return FillFromCaps(m_elements, caps, std::min(caps->dwNumLocations, fit), caps->dwLocationListOffset,
                        caps->dwCurrentLocationID, &LINELOCATIONENTRY::dwPermanentLocationID,
                        "Unable to create the instance of ILocationInfo!");
}

HRESULT CEnumLocation::Refresh() {
    Clear();
    CTapiConnection::TapiConn.GetTranslateCaps(kDialingApiVersion, true);
    Init();
    return S_OK;
}

void CEnumLocation::Clear() {
    std::vector<CLocationInfo*> items;
    items.swap(m_elements);
    for (CLocationInfo* item : items) ReleaseItem(item);
}

CEnumCallingCard::~CEnumCallingCard() { Clear(); }

DWORD CEnumCallingCard::Init() {
    std::shared_ptr<const LINETRANSLATECAPS> caps =
        CTapiConnection::TapiConn.GetTranslateCaps(kDialingApiVersion, false);
    if (!caps) return 0xFFFFFFFFu;
    const DWORD fit = caps->dwCardListSize / sizeof(LINECARDENTRY);
    return FillFromCaps(m_elements, caps, std::min(caps->dwNumCards, fit), caps->dwCardListOffset,
                        caps->dwCurrentPreferredCardID, &LINECARDENTRY::dwPermanentCardID,
                        "Unable to create the instance of ICallingCard!");
}

void CEnumCallingCard::Clear() {
    std::vector<CCallingCard*> items;
    items.swap(m_elements);
    for (CCallingCard* item : items) ReleaseItem(item);
}

// ---------------------------------------------------------------------------------------------------
// Address translation

void CAddressTranslationInfo::SetOutput(const LINETRANSLATEOUTPUT* block) {
    m_output.reset();
    if (!block) return;
    const DWORD used = TapiBlockFilled(block);
    std::shared_ptr<LINETRANSLATEOUTPUT> copy = AllocTapiBlock<LINETRANSLATEOUTPUT>(used);
    if (!copy) return;
    std::memcpy(copy.get(), block, used);
    copy->dwTotalSize = used;
    copy->dwUsedSize = used;
    m_output = std::move(copy);
}

HRESULT CAddressTranslationInfo::get_TranslationResults(LONG* value) {
    return Number(m_output ? m_output->dwTranslateResults : 0, value);
}
HRESULT CAddressTranslationInfo::get_DestinationCountryCode(LONG* value) {
    return Number(m_output ? m_output->dwDestCountry : 0, value);
}
HRESULT CAddressTranslationInfo::get_CurrentCountryCode(LONG* value) {
    return Number(m_output ? m_output->dwCurrentCountry : 0, value);
}
HRESULT CAddressTranslationInfo::get_DisplayableString(BSTR* value) {
    if (!m_output) return BlockText(nullptr, 0, 0, value);
    return BlockText(m_output.get(), m_output->dwDisplayableStringSize, m_output->dwDisplayableStringOffset, value);
}
HRESULT CAddressTranslationInfo::get_DialableString(BSTR* value) {
    if (!m_output) return BlockText(nullptr, 0, 0, value);
    return BlockText(m_output.get(), m_output->dwDialableStringSize, m_output->dwDialableStringOffset, value);
}

std::string CAddressTranslationInfo::DialableString() const {
    if (!m_output) return std::string();
    return TapiBlockText(m_output.get(), m_output->dwDialableStringSize, m_output->dwDialableStringOffset);
}
std::string CAddressTranslationInfo::DisplayableString() const {
    if (!m_output) return std::string();
    return TapiBlockText(m_output.get(), m_output->dwDisplayableStringSize, m_output->dwDisplayableStringOffset);
}

std::shared_ptr<LINETRANSLATEOUTPUT> FetchTranslateOutput(CTapiLine* line, const char* address, DWORD card,
                                                          DWORD options, LONG* result) {
    if (result) *result = LINEERR_INVALPOINTER;
    if (!line || !address) return nullptr;
    return FetchTapiBlock<LINETRANSLATEOUTPUT>(
        kTranslateOutputTrySize, 0, LINEERR_STRUCTURETOOSMALL,
        [&](LINETRANSLATEOUTPUT* out) { return line->TranslateAddress(address, card, options, out); }, result);
}
