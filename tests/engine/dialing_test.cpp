#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "TestFiles.h"
#include "control/Vesmor.h"
#include "objects/Line.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_text.h"
#include "tapi/Dialing.h"
#include "tapi/TapiConnection.h"

namespace {

std::string Take(BSTR text) {
    std::string out = text ? Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))) : "<null>";
    SysFreeString(text);
    return out;
}

template <class T>
void Drop(T* object) {
    if (object && object->Release() == 0) object->Destroy();
}

vtapi::Location Place(DWORD id, const char* name, DWORD country, const char* city) {
    vtapi::Location l;
    l.id = id;
    l.name = name;
    l.countryCode = country;
    l.cityCode = city;
    return l;
}

class DialingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        CTapiConnection::TapiConn.FreeDialingData();
        control = new CVesmor();
        control->SetCallBack(&EventRecorder::Callback);
        control->set_LogFile(dir.File("dialing.log").c_str());
    }
    void TearDown() override {
        control->Uninitialize();
        control->Destroy();
        vtapi::ClearForcedResults();
        CTapiConnection::TapiConn.FreeDialingData();
        vtapi::Reset();
    }
    void Start() {
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(control->Initialize(&started), S_OK);
    }
    std::vector<LONG> LocationIds(CEnumLocation* list) {
        std::vector<LONG> ids;
        for (size_t i = 0; i < list->GetCount(); ++i) {
            LONG id = 0;
            list->GetAt(i)->get_PermanentLocationID(&id);
            ids.push_back(id);
        }
        return ids;
    }

    ScratchDir dir;
    CVesmor* control = nullptr;
};

TEST_F(DialingTest, TheCurrentLocationComesFirst) {
    const std::vector<vtapi::Location> places = {Place(1, "Home", 1, "425"), Place(2, "Office", 1, "206"),
                                                 Place(3, "Paris", 33, "1")};
    struct {
        DWORD current;
        std::vector<LONG> order;
    } cases[] = {{3, {3, 1, 2}}, {2, {2, 1, 3}}, {1, {1, 2, 3}}, {99, {1, 2, 3}}};
    for (auto& c : cases) {
        vtapi::SetLocations(places, c.current);
        CEnumLocation* list = new CEnumLocation();
        list->AddRef();
        EXPECT_EQ(list->Refresh(), S_OK);
        EXPECT_EQ(LocationIds(list), c.order) << c.current;
        Drop(list);
    }
}

TEST_F(DialingTest, LocationFieldsAndAnEmptyCityCode) {
    vtapi::Location paris = Place(7, "Paris", 33, "");
    paris.localAccessCode = "9,";
    paris.longDistanceAccessCode = "8,";
    paris.tollPrefixList = ",800,";
    paris.cancelCallWaiting = "*70,";
    paris.preferredCardId = 1;
    paris.options = LINELOCATIONOPTION_PULSEDIAL;
    vtapi::SetLocations({paris}, 7);
    CEnumLocation* list = nullptr;
    ASSERT_EQ(control->get_Locations(&list), S_OK);
    ASSERT_EQ(list->GetCount(), 1u);
    CLocationInfo* l = list->GetAt(0);
    BSTR text = reinterpret_cast<BSTR>(1);
    struct {
        HRESULT (CLocationInfo::*getter)(BSTR*);
        const char* value;
    } texts[] = {
        {&CLocationInfo::get_Name, "Paris"},
        {&CLocationInfo::get_LocationName, "Paris"},
        {&CLocationInfo::get_CityCode, "<null>"},
        {&CLocationInfo::get_LocalAccessCode, "9,"},
        {&CLocationInfo::get_LongDistanceAccessCode, "8,"},
        {&CLocationInfo::get_TollPrefixList, ",800,"},
        {&CLocationInfo::get_CancelCallWaitingCode, "*70,"},
    };
    for (auto& t : texts) {
        ASSERT_EQ((l->*t.getter)(&text), S_OK);
        EXPECT_EQ(Take(text), t.value);
    }
    struct {
        HRESULT (CLocationInfo::*getter)(LONG*);
        LONG value;
    } numbers[] = {
        {&CLocationInfo::get_PermanentLocationID, 7}, {&CLocationInfo::get_CountryCode, 33},
        {&CLocationInfo::get_CountryID, 33},          {&CLocationInfo::get_PreferredCardID, 1},
        {&CLocationInfo::get_Options, LINELOCATIONOPTION_PULSEDIAL},
    };
    for (auto& n : numbers) {
        LONG value = -5;
        ASSERT_EQ((l->*n.getter)(&value), S_OK);
        EXPECT_EQ(value, n.value);
    }
    EXPECT_EQ(l->get_CityCode(nullptr), E_POINTER);

    // The control hands out its one list.
    CEnumLocation* again = nullptr;
    ASSERT_EQ(control->get_Locations(&again), S_OK);
    EXPECT_EQ(again, list);
    Drop(again);
    Drop(list);
}

TEST_F(DialingTest, CallingCardsWithThePreferredCardFirst) {
    CEnumCallingCard* cards = nullptr;
    ASSERT_EQ(control->get_CallingCards(&cards), S_OK);
    ASSERT_GE(cards->GetCount(), 1u);
    LONG id = -1;
    cards->GetAt(0)->get_PermanentCardID(&id);
    EXPECT_EQ(id, 0);  // the service's preferred card
    Drop(cards);
    control->Uninitialize();  // gives up the control's list

    vtapi::CallingCard a, b;
    a.id = 4;
    a.name = "Alpha";
    b.id = 5;
    b.name = "Bravo";
    b.numberDigits = 14;
    b.sameAreaRule = "G";
    b.longDistanceRule = "0FG";
    b.internationalRule = "00EFG";
    vtapi::SetCallingCards({a, b}, 5);
    CTapiConnection::TapiConn.FreeDialingData();
    ASSERT_EQ(control->get_CallingCards(&cards), S_OK);
    ASSERT_EQ(cards->GetCount(), 2u);
    CCallingCard* first = cards->GetAt(0);
    BSTR text = nullptr;
    first->get_Name(&text);
    EXPECT_EQ(Take(text), "Bravo");
    first->get_InternationalDialingRule(&text);
    EXPECT_EQ(Take(text), "00EFG");
    first->get_LongDistanceDialingRule(&text);
    EXPECT_EQ(Take(text), "0FG");
    LONG digits = 0;
    first->get_NumberOfDigits(&digits);
    EXPECT_EQ(digits, 14);
    cards->GetAt(1)->get_SameAreaDialingRule(&text);
    EXPECT_EQ(Take(text), "<null>");
    Drop(cards);
}

// Objects handed out before a refresh keep what they show.
TEST_F(DialingTest, ItemsOutliveARefreshAndAShutdown) {
    vtapi::SetLocations({Place(1, "Before", 1, "425")}, 1);
    Start();
    CEnumLocation* list = nullptr;
    ASSERT_EQ(control->get_Locations(&list), S_OK);
    CLocationInfo* kept = list->GetAt(0);
    kept->AddRef();

    vtapi::SetLocations({Place(2, "After", 44, "20"), Place(3, "Later", 49, "30")}, 3);
    EXPECT_EQ(list->Refresh(), S_OK);
    EXPECT_EQ(LocationIds(list), (std::vector<LONG>{3, 2}));
    control->Uninitialize();  // the last client: the connection lets its caches go
    BSTR text = nullptr;
    kept->get_LocationName(&text);
    EXPECT_EQ(Take(text), "Before");
    kept->get_CityCode(&text);
    EXPECT_EQ(Take(text), "425");
    Drop(kept);
    Drop(list);
}

TEST_F(DialingTest, Countries) {
    LONG count = 0;
    ASSERT_EQ(control->GetCountryCount(&count), S_OK);
    ASSERT_GT(count, 1);
    LONG france = -1;
    for (LONG i = 0; i < count && france < 0; ++i) {
        LONG code = 0;
        ASSERT_EQ(control->GetCountryCode(i, &code), S_OK);
        if (code == 33) france = i;
    }
    ASSERT_GE(france, 0);
    struct {
        LONG index;
        HRESULT result;
        const char* name;
    } cases[] = {
        {france, S_OK, "France (33)"},
        {-1, E_INVALIDARG, "<null>"},
        {count, E_INVALIDARG, "<null>"},
    };
    for (auto& c : cases) {
        BSTR name = reinterpret_cast<BSTR>(1);
        EXPECT_EQ(control->GetCountryName(c.index, &name), c.result) << c.index;
        EXPECT_EQ(Take(name), c.name) << c.index;
        LONG code = 0;
        EXPECT_EQ(control->GetCountryCode(c.index, &code), c.result) << c.index;
    }

    // Without a country list: no countries, every index refused; the next call asks again.
    CTapiConnection::TapiConn.FreeDialingData();
    vtapi::ForceResult("lineGetCountry", LINEERR_NOMEM);
    ASSERT_EQ(control->GetCountryCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(control->GetCountryCount(&count), S_OK);
    EXPECT_GT(count, 1);
}

TEST_F(DialingTest, CurrentLocation) {
    vtapi::SetLocations({Place(1, "Home", 1, "425"), Place(2, "Office", 1, "206")}, 1);
    // Before Initialize a chosen location is only remembered; Initialize applies it.
    EXPECT_EQ(control->set_CurrentLocationID(2), S_OK);
    Start();
    LONG id = -1;
    ASSERT_EQ(control->get_CurrentLocationID(&id), S_OK);
    EXPECT_EQ(id, 2);

    // Later choices go to the service at once; the cached capabilities still answer the old one.
    EXPECT_EQ(control->set_CurrentLocationID(1), S_OK);
    ASSERT_EQ(control->get_CurrentLocationID(&id), S_OK);
    EXPECT_EQ(id, 2);
    CEnumLocation* list = nullptr;
    ASSERT_EQ(control->get_Locations(&list), S_OK);
    list->Refresh();
    EXPECT_EQ(LocationIds(list), (std::vector<LONG>{1, 2}));
    ASSERT_EQ(control->get_CurrentLocationID(&id), S_OK);
    EXPECT_EQ(id, 1);
    Drop(list);

    // A location the service does not know is refused.
    EXPECT_EQ(control->set_CurrentLocationID(99), E_FAIL);

    // No capabilities at all: E_FAIL and the out value untouched.
    CTapiConnection::TapiConn.FreeDialingData();
    vtapi::ForceResult("lineGetTranslateCaps", LINEERR_OPERATIONFAILED);
    id = 1234;
    EXPECT_EQ(control->get_CurrentLocationID(&id), E_FAIL);
    EXPECT_EQ(id, 1234);
}

TEST_F(DialingTest, NoTranslateCapsGivesEmptyLists) {
    vtapi::ForceResult("lineGetTranslateCaps", LINEERR_OPERATIONFAILED, 2);
    CEnumLocation* locations = new CEnumLocation();
    locations->AddRef();
    EXPECT_EQ(locations->Init(), 0xFFFFFFFFu);
    EXPECT_EQ(locations->GetCount(), 0u);
    CEnumCallingCard* cards = nullptr;
    ASSERT_EQ(control->get_CallingCards(&cards), S_OK);
    EXPECT_EQ(cards->GetCount(), 0u);
    Drop(cards);
    Drop(locations);
}

TEST_F(DialingTest, AddressTranslation) {
    Start();
    CLine* line = nullptr;
    ASSERT_EQ(control->GetLineByDeviceID(0, &line), S_OK);
    ASSERT_NE(line, nullptr);
    struct {
        const char* in;
        const char* dialable;
        LONG results;
        LONG dest;
    } cases[] = {
        {"+1 (425) 555-1002", "5551002", LINETRANSLATERESULT_CANONICAL | LINETRANSLATERESULT_LOCAL, 1},
        {"+1 (206) 555-1002", "12065551002", LINETRANSLATERESULT_CANONICAL | LINETRANSLATERESULT_LONGDISTANCE, 1},
        {"+33 (1) 4000 1234", "01133140001234", LINETRANSLATERESULT_CANONICAL | LINETRANSLATERESULT_INTERNATIONAL,
         33},
        {"1002", "1002", 0, 1},
    };
    for (auto& c : cases) {
        LONG r = -1;
        std::shared_ptr<LINETRANSLATEOUTPUT> out = FetchTranslateOutput(line, c.in, 0, 0, &r);
        ASSERT_TRUE(out) << c.in << " " << r;
        CAddressTranslationInfo* info = new CAddressTranslationInfo();
        info->AddRef();
        info->SetOutput(out.get());
        out.reset();
        BSTR text = nullptr;
        info->get_DialableString(&text);
        EXPECT_EQ(Take(text), c.dialable) << c.in;
        LONG value = 0;
        info->get_TranslationResults(&value);
        EXPECT_EQ(value, c.results) << c.in;
        info->get_DestinationCountryCode(&value);
        EXPECT_EQ(value, c.dest) << c.in;
        info->get_CurrentCountryCode(&value);
        EXPECT_EQ(value, 1) << c.in;
        Drop(info);
    }
    LONG r = 0;
    EXPECT_FALSE(FetchTranslateOutput(line, "+", 0, 0, &r));
    EXPECT_EQ(r, LINEERR_INVALADDRESS);
    line->Release();
}

// A result block whose sizes and offsets point outside itself reads as empty, never past its end.
TEST(AddressTranslationInfo, OutOfRangeFieldsReadAsEmpty) {
    alignas(8) BYTE bytes[64] = {};
    auto* block = reinterpret_cast<LINETRANSLATEOUTPUT*>(bytes);
    block->dwTotalSize = sizeof(bytes);
    block->dwNeededSize = sizeof(bytes);
    block->dwUsedSize = 48;
    std::memcpy(bytes + 40, "12345678", 8);
    block->dwTranslateResults = 9;
    struct {
        DWORD size, offset, used;
        const char* dialable;
    } cases[] = {
        {8, 40, 48, "12345678"},
        {4, 40, 48, "1234"},
        {8, 44, 48, "<empty>"},         // runs past what was filled
        {8, 0xFFFFFFFC, 48, "<empty>"},  // wraps around
        {8, 40, 4096, "12345678"},      // dwUsedSize beyond dwTotalSize: the whole block counts
        {0, 40, 48, "<null>"},
    };
    for (auto& c : cases) {
        block->dwDialableStringSize = c.size;
        block->dwDialableStringOffset = c.offset;
        block->dwUsedSize = c.used;
        CAddressTranslationInfo* info = new CAddressTranslationInfo();
        info->AddRef();
        info->SetOutput(block);
        BSTR text = nullptr;
        info->get_DialableString(&text);
        std::string read = Take(text);
        EXPECT_EQ(read.empty() ? "<empty>" : read, c.dialable) << c.offset;
        LONG results = 0;
        info->get_TranslationResults(&results);
        EXPECT_EQ(results, 9);
        Drop(info);
    }
    CAddressTranslationInfo* none = new CAddressTranslationInfo();
    none->AddRef();
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(none->get_DisplayableString(&text), S_OK);
    EXPECT_EQ(text, nullptr);
    LONG value = 5;
    none->get_DestinationCountryCode(&value);
    EXPECT_EQ(value, 0);
    Drop(none);
}

}  // namespace
