// The control's dialing operations: its location and calling-card lists, the countries and the current
// location, over the connection's dialing caches.
#include <cstdio>
#include <cstring>
#include <new>

#include "control/Vesmor.h"
#include "platform/win32/win32_text.h"
#include "tapi/Dialing.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"

namespace {

// Answers the host's questions about countries and dialing locations from blocks that the
// telephony connection caches, and hands out two enumerators made on first request. The country
// methods hold the cached list through a shared_ptr while they copy from it, and the two that take
// an index share one bounds check. The control keeps one reference to each enumerator until
// ReleaseDialingLists gives it back. The current location is read from the translate capabilities;
// setting it goes to the connection when that is up and otherwise only into m_currentLocationID.
template <class T>
void ReleaseList(T*& list) {
    if (!list) return;
    // Release only counts down; Destroy must follow when it reaches zero. While a caller still
    // holds a reference the object lives on, and the cleared pointer makes the next getter build a
    // new one.
    if (list->Release() == 0) list->Destroy();
    list = nullptr;
}

// The country entry at index, copied from the list when it lies within it.
bool CountryAt(const LINECOUNTRYLIST* list, LONG index, LINECOUNTRYENTRY* entry) {
    if (!list || index < 0 || static_cast<DWORD>(index) >= list->dwNumCountries) return false;
    // Worked out in 64 bits so that a large index cannot wrap round to a small offset that looks
    // valid. With 44-byte entries and a list starting at 100, index 2 lies at 100 + 88 = 188.
    const uint64_t offset =
        static_cast<uint64_t>(list->dwCountryListOffset) + static_cast<uint64_t>(index) * sizeof(LINECOUNTRYENTRY);
    if (offset > 0xFFFFFFFFu) return false;
    const BYTE* bytes = TapiBlockBytes(list, sizeof(LINECOUNTRYENTRY), static_cast<DWORD>(offset));
    if (!bytes) return false;
    std::memcpy(entry, bytes, sizeof(LINECOUNTRYENTRY));
    return true;
}

}  // namespace

HRESULT CVesmor::get_Locations(CEnumLocation** locations) {
    if (!locations) return E_POINTER;
    *locations = nullptr;
    if (!m_locations) {
        m_locations = new (std::nothrow) CEnumLocation();
        if (!m_locations) {
            LogDebug(0, nullptr, "Unable to create the IEnumLocation!");
            return E_NOINTERFACE;
        }
        // This reference is the control's own and keeps the list for later calls; the one added
        // after the block belongs to the caller, who must release it.
        m_locations->AddRef();
        m_locations->Init();
    }
    m_locations->AddRef();
    *locations = m_locations;
    return S_OK;
}

HRESULT CVesmor::get_CallingCards(CEnumCallingCard** cards) {
    if (!cards) return E_POINTER;
    *cards = nullptr;
    if (!m_callingCards) {
        m_callingCards = new (std::nothrow) CEnumCallingCard();
        if (!m_callingCards) {
            LogDebug(0, nullptr, "Unable to create the IEnumCallingCard!");
            return E_NOINTERFACE;
        }
        m_callingCards->AddRef();
        m_callingCards->Init();
    }
    m_callingCards->AddRef();
    *cards = m_callingCards;
    return S_OK;
}

void CVesmor::ReleaseDialingLists() {
    // Drops only the control's references, so enumerators already handed out stay usable by their
    // holders.
    ReleaseList(m_locations);
    ReleaseList(m_callingCards);
}

HRESULT CVesmor::GetCountryCount(LONG* count) {
    if (!count) return E_POINTER;
    // Having no country list is not an error here: the count is then 0 with S_OK, whereas the name
    // and code getters answer E_INVALIDARG.
    std::shared_ptr<const LINECOUNTRYLIST> list = CTapiConnection::TapiConn.GetCountryEntry();
    *count = list ? static_cast<LONG>(list->dwNumCountries) : 0;
    return S_OK;
}

HRESULT CVesmor::GetCountryName(LONG index, BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    std::shared_ptr<const LINECOUNTRYLIST> list = CTapiConnection::TapiConn.GetCountryEntry();
    LINECOUNTRYENTRY entry;
    if (!CountryAt(list.get(), index, &entry)) return E_INVALIDARG;
    // An entry without a name succeeds and leaves the string null, so callers must accept a null
    // BSTR.
    if (entry.dwCountryNameSize == 0) return S_OK;
    // The name's offset counts from the start of the list, not of the copied entry, so the list
    // must still be held here.
    const std::string country = TapiBlockText(list.get(), entry.dwCountryNameSize, entry.dwCountryNameOffset);
    char text[160];
    // A country "Germany" with code 49 becomes "Germany (49)".
    std::snprintf(text, sizeof(text), "%s (%d)", country.c_str(), static_cast<int>(entry.dwCountryCode));
    const std::u16string wide = Utf8ToUtf16(text);
    *name = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return S_OK;
}

HRESULT CVesmor::GetCountryCode(LONG index, LONG* code) {
    if (!code) return E_POINTER;
    std::shared_ptr<const LINECOUNTRYLIST> list = CTapiConnection::TapiConn.GetCountryEntry();
    LINECOUNTRYENTRY entry;
    if (!CountryAt(list.get(), index, &entry)) return E_INVALIDARG;
    *code = static_cast<LONG>(entry.dwCountryCode);
    return S_OK;
}

HRESULT CVesmor::get_CurrentLocationID(LONG* id) {
    if (!id) return E_POINTER;
    std::shared_ptr<const LINETRANSLATECAPS> caps =
        CTapiConnection::TapiConn.GetTranslateCaps(kDialingApiVersion, false);
    if (!caps) {
        // Without capabilities the remembered location is reset to -1 and the caller's variable is
        // left untouched.
        m_currentLocationID = -1;
        return E_FAIL;
    }
    m_currentLocationID = static_cast<LONG>(caps->dwCurrentLocationID);
    *id = m_currentLocationID;
    return S_OK;
}

HRESULT CVesmor::set_CurrentLocationID(LONG id) {
    CTapiConnection& connection = CTapiConnection::TapiConn;
    // A zero application handle means the connection is not up. The id is then accepted unchecked,
    // since there is nothing yet to check it against.
    if (connection.GetLineAppHandle() == 0) {
        m_currentLocationID = id;
        return S_OK;
    }
    const LONG result = connection.SetCurrentLocation(static_cast<DWORD>(id));
    if (result == 0) {
        // Stored only after the connection accepted it, so a refused id leaves the previous value
        // in place.
        m_currentLocationID = id;
        return S_OK;
    }
    // The refusal names the locations there are, so that the host sees what the property takes.
    std::string ids;
    if (std::shared_ptr<const LINETRANSLATECAPS> caps = connection.GetTranslateCaps(kDialingApiVersion, false)) {
        const BYTE* base = reinterpret_cast<const BYTE*>(caps.get());
        const DWORD count = caps->dwNumLocations;
        for (DWORD i = 0; i < count; ++i) {
            const DWORD at = caps->dwLocationListOffset + i * static_cast<DWORD>(sizeof(LINELOCATIONENTRY));
            // Stops at the first entry that would end beyond the used part of the block; the ids
            // gathered so far still go into the message.
            if (at + sizeof(LINELOCATIONENTRY) > caps->dwUsedSize) break;
            LINELOCATIONENTRY entry;
            std::memcpy(&entry, base + at, sizeof entry);
            // Locations 1 and 4 give "1, 4".
            ids += (ids.empty() ? "" : ", ") + std::to_string(entry.dwPermanentLocationID);
        }
    }
    char error[64] = "";
    LineErrorText(result, error, sizeof error);
    const std::string text = "CurrentLocationID must be the PermanentLocationID of a dialing location (" +
                             (ids.empty() ? std::string("none known") : ids) + "); " + std::to_string(id) +
                             " was refused (" + error + ").";
    // The caller gets E_FAIL whatever code the connection returned; that code survives only as
    // text inside the message.
    return SetErrMsg(E_FAIL, text.c_str());
}
