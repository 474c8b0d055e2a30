// The value, view and collection classes: live collections over the engine's device arrays, memory
// clips, dialing locations, countries, calling cards and text-to-speech engine modes, and the control's
// members that hand them out.
//
// A view holds one reference on its native object for as long as the host holds the view, so a clip
// removed from its list or a location list given up never leaves a view pointing at freed memory.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "managed/Binding.h"
#include "managed/Views.h"
#include "media/MemoryBuffer.h"
#include "media/WaveFormat.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "objects/TAPIPhone.h"
#include "platform/win32/win32_text.h"
#include "speech/EngineModes.h"
#include "tapi/Dialing.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"

namespace Vesmor {
namespace detail {
namespace {

// Release reports the count that remains and frees nothing here; whoever brings it to zero has to
// call Destroy. Null is ignored, so callers may pass a field that was never set or is already
// cleared.
void Let(IMyIUnknown* object) {
    if (object && object->Release() == 0) object->Destroy();
}

// Takes ownership of the string: it is freed here, so a caller must not use it afterwards. The
// length comes from SysStringLen rather than from a terminator, so embedded zero characters
// survive, and null gives an empty string.
std::string FromBstr(BSTR text) {
    std::string out;
    if (text) out = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
    SysFreeString(text);
    return out;
}

// Silent getters of the views.
template <class N, class F>
std::string BText(void* native, F get) {
    // Starts as null because the getter's result is dropped: a getter that writes nothing then
    // reads as an empty string.
    BSTR text = nullptr;
    (static_cast<N*>(native)->*get)(&text);
    return FromBstr(text);
}
template <class N, class F>
int32_t Long(void* native, F get) {
    // The same rule for numbers: a getter that writes nothing reads as 0, which the host cannot
    // tell from a real 0.
    LONG value = 0;
    (static_cast<N*>(native)->*get)(&value);
    return value;
}

// One reference on an owned native list while a member runs; throws once the owner is disposed.
template <class N>
class ListPin {
public:
    // The field comes in by reference so that it is read under the lock, not before it. The lock
    // covers just the read and the AddRef; after that Dispose may empty the field at once while
    // the pinned list stays alive until the pin goes.
    ListPin(std::mutex& lock, void* const& native) {
        std::lock_guard<std::mutex> guard(lock);
        // Thrown before the AddRef. A constructor that throws gets no destructor call, so no
        // reference may be held at this point.
        if (!native) throw ObjectDisposedException("The object is disposed", E_FAIL);
        m_list = static_cast<N*>(native);
        m_list->AddRef();
    }
    // Each pin owes exactly one release, so a copy would release twice. The Pin helpers below can
    // still return one by value, because the returned temporary is built directly in the caller's
    // variable.
    ListPin(const ListPin&) = delete;
    ListPin& operator=(const ListPin&) = delete;
    // If the owner was disposed while the member ran, this is the last reference and the list is
    // destroyed here, on the member's thread.
    ~ListPin() { Let(m_list); }
    N* operator->() const { return m_list; }
    N* Get() const { return m_list; }

private:
    N* m_list = nullptr;
};

}  // namespace

// The one place that reads and writes the native fields of the public classes, so the conversions
// to and from void* and the reference counting stay together.
struct Values {
    // Makes a view with its own reference; null gives a null view. The view is allocated before
    // the AddRef, so an allocation that throws leaves the native count unchanged. The matching
    // release is in the destructor of each view class.
    template <class View, class N>
    static std::shared_ptr<View> Over(N* native) {
        if (!native) return nullptr;
        std::shared_ptr<View> view(new View());
        native->AddRef();
        // Converted to IMyIUnknown before the type is lost in void*, because Release casts back to
        // exactly that type.
        view->m_native = static_cast<IMyIUnknown*>(native);
        return view;
    }
    static CTapiObjArrayView* View(const TAPIObjectList& list) { return static_cast<CTapiObjArrayView*>(list.m_view); }
    static int Kind(const TAPIObjectList& list) { return list.m_kind; }
    static void* List(const TAPIObjectList& list) { return list.m_list; }
    // m_list and m_view are two base pointers to the same native object, and m_list alone carries
    // the reference. Both are cleared together, since m_view would dangle once the reference is
    // gone.
    static void Forget(TAPIObjectList& list) {
        Let(static_cast<IMyIUnknown*>(list.m_list));
        list.m_list = nullptr;
        list.m_view = nullptr;
    }
    static void* Native(const MemoryBuffer& clip) { return clip.m_native; }
    static void*& Native(MemoryBuffers& clips) { return clips.m_native; }
    // Returns a reference to the field, not its value, so that ListPin can take the lock first and
    // read it afterwards.
    static void* const& Native(const MemoryBuffers& clips) { return clips.m_native; }
    static std::mutex& Lock(const MemoryBuffers& clips) { return clips.m_lock; }
    static void*& Native(EnumLocationInfo& locations) { return locations.m_native; }
    static void* const& Native(const EnumLocationInfo& locations) { return locations.m_native; }
    static std::mutex& Lock(const EnumLocationInfo& locations) { return locations.m_lock; }
    static void SetCountries(EnumLocationInfo& locations, ViewArray<CountryEntry> countries) {
        locations.m_countries = std::move(countries);
    }
    static std::shared_ptr<CountryEntry> Country(std::string name, int32_t code) {
        std::shared_ptr<CountryEntry> entry(new CountryEntry());
        entry->m_name = std::move(name);
        entry->m_code = code;
        return entry;
    }
    // Clears the caller's field as well, so a second call on the same field finds null and does
    // nothing.
    static void Release(void*& native) {
        Let(static_cast<IMyIUnknown*>(native));
        native = nullptr;
    }
};

// ---- live collections

template <class Coll, class Elem, class Native, class Make>
std::shared_ptr<Coll> Binding::BuildList(Native* native, int kind, const std::shared_ptr<Engine>& engine, Make make) {
    if (!native) return nullptr;
    auto list = std::make_shared<Coll>();
    // A reference of the collection's own; the caller keeps the one it came with. It is stored at
    // once, so if make throws further down, the collection's destructor gives it back.
    native->AddRef();
    list->m_list = static_cast<IMyIUnknown*>(native);
    list->m_view = static_cast<CTapiObjArrayView*>(native);
    list->m_kind = kind;
    list->m_engine = engine;
    // The count is asked again on every round because the native list is live and may shrink while
    // wrappers are made.
    for (ULONG i = 0; i < native->GetCount(); ++i) {
        Elem* element = nullptr;
        if (FAILED(native->get_Item(i, &element)) || !element) continue;
        // Holding the wrappers here keeps them alive for WrapperAt, which looks them up by handle
        // and makes none itself. Skipped elements leave no gap, so positions in m_made need not
        // match positions in the native list.
        if (std::shared_ptr<TAPIObject> made = make(element)) list->m_made.push_back(std::move(made));
    }
    return list;
}

std::shared_ptr<EnumTAPILine> Binding::NewLines(CTAPILines* lines, const std::shared_ptr<Engine>& engine) {
    return BuildList<EnumTAPILine, CLine>(lines, COLLECTION_LINES, engine,
                                          [&](CLine* line) { return NewLine(line, engine); });
}

std::shared_ptr<EnumTAPIPhone> Binding::NewPhones(CTAPIPhones* phones, const std::shared_ptr<Engine>& engine) {
    return BuildList<EnumTAPIPhone, CTAPIPhone>(phones, COLLECTION_PHONES, engine,
                                                [&](CTAPIPhone* phone) { return NewPhone(phone, engine); });
}

std::shared_ptr<EnumTAPIAddress> Binding::NewAddresses(CEnumTAPIAddress* addresses,
                                                       const std::shared_ptr<Engine>& engine) {
    return BuildList<EnumTAPIAddress, CTAPIAddress>(addresses, COLLECTION_ADDRESSES, engine, [&](CTAPIAddress* address) {
        // An address that already has a wrapper keeps it, so the host sees the same object through
        // every list that holds the address.
        std::shared_ptr<TAPIAddress> one = GetAddress(address);
        return one ? one : NewAddress(address, engine);
    });
}

namespace {
// The wrapper of a call of a list: the one it has or a new one. The call is taken through the registry
// of live calls, so one that goes meanwhile is skipped, never touched.
std::shared_ptr<TAPIObject> WrapCall(CCall* element, const std::shared_ptr<Engine>& engine) {
    CCall* held = AcquireCallObject(element);
    if (!held) return nullptr;
    // An existing wrapper is preferred, so a call the host already knows is not wrapped twice.
    std::shared_ptr<TAPICall> wrapper = Binding::GetCall(held);
    if (!wrapper) wrapper = Binding::NewCall(held, engine);
    // Pairs with AcquireCallObject. It comes last because the call must stay alive until its
    // wrapper has been found or made.
    CLine::ReleaseCall(held);
    return wrapper;
}
}  // namespace

std::shared_ptr<TAPICalls> Binding::NewCalls(CTAPICalls* calls, const std::shared_ptr<Engine>& engine) {
    return BuildList<TAPICalls, CCall>(calls, COLLECTION_CALLS, engine,
                                       [&](CCall* call) { return WrapCall(call, engine); });
}

// Differs from NewCalls in the native list type alone; the host gets the same collection class and
// kind. WrapperNamed has no name to read for this kind, so a search by name in either list finds
// nothing.
std::shared_ptr<TAPICalls> Binding::NewRelatedCalls(CConfRelatedCalls* calls, const std::shared_ptr<Engine>& engine) {
    return BuildList<TAPICalls, CCall>(calls, COLLECTION_CALLS, engine,
                                       [&](CCall* call) { return WrapCall(call, engine); });
}

}  // namespace detail

using detail::Binding;
using detail::Check;
using detail::Values;

TAPIObjectList::~TAPIObjectList() { Values::Forget(*this); }

// Counts the native list as it is now, not the wrappers made at the start. A missing view or a
// failed count reads as 0.
int32_t TAPIObjectList::Length() const {
    size_t count = 0;
    const CTapiObjArrayView* view = Values::View(*this);
    return view && view->ViewedCount(count) ? static_cast<int32_t>(count) : 0;
}

// Goes from position to device handle to wrapper. Null can mean a position out of range or an
// element that has no wrapper, so callers that must tell these apart check the range first, as
// CurrentAt does.
std::shared_ptr<TAPIObject> TAPIObjectList::WrapperAt(int64_t index) const {
    const CTapiObjArrayView* view = Values::View(*this);
    DWORD handle = 0;
    if (!view || index < 0 || !view->ViewedHandleAt(static_cast<size_t>(index), handle)) return nullptr;
    return Binding::LookupHandle(handle);
}

// With three elements, -1 and 3 throw while 0 to 2 pass. A valid position can still give null when
// the element there has no wrapper, or when the list shrinks between the two calls.
std::shared_ptr<TAPIObject> TAPIObjectList::CurrentAt(int64_t index) const {
    if (index < 0 || index >= Length()) throw ArgumentException("The enumeration has no current element", E_INVALIDARG);
    return WrapperAt(index);
}

std::shared_ptr<TAPIObject> TAPIObjectList::WrapperNamed(const char* name) const {
    if (!name) throw VesmorException("The name is null", E_FAIL);
    const int kind = Values::Kind(*this);
    const std::string_view wanted(name);
    // The length is taken once. If the list shrinks during the search, the positions past its end
    // give null and are skipped; elements added meanwhile are not searched.
    for (int64_t i = 0, n = Length(); i < n; ++i) {
        // An element without a wrapper has nothing to give; only a wrapped one is read (its reference
        // keeps it alive while its name is compared).
        std::shared_ptr<TAPIObject> wrapper = WrapperAt(i);
        if (!wrapper) continue;
        std::string own;
        try {
            // The pin lasts to the end of the try block, so the name is copied into own while the
            // object is held and compared after it has been let go.
            detail::Pin pin(*wrapper);
            if (kind == COLLECTION_LINES) own = detail::As<CLine>(pin)->GetLineName();
            else if (kind == COLLECTION_PHONES) own = detail::As<CTAPIPhone>(pin)->GetPhoneName();
            else if (kind == COLLECTION_ADDRESSES) detail::As<CTAPIAddress>(pin)->get_DeviceName(own);
            else continue;
        } catch (const ObjectDisposedException&) {
            continue;  // disposed meanwhile
        }
        // An exact comparison, case included. When several elements share a name, the first in
        // list order wins.
        if (own == wanted) return wrapper;
    }
    return nullptr;
}

// ---- memory clips

namespace {
// Undoes the conversion made in Over step by step: void* back to IMyIUnknown, then down to the
// clip. Going straight from void* to the clip would skip any pointer adjustment between the two.
CMemoryBuffer* Clip(const MemoryBuffer& view) {
    return static_cast<CMemoryBuffer*>(static_cast<IMyIUnknown*>(Values::Native(view)));
}
using ClipsPin = detail::ListPin<CEnumMemoryBuffers>;
ClipsPin PinClips(const MemoryBuffers& clips) { return ClipsPin(Values::Lock(clips), Values::Native(clips)); }
}  // namespace

MemoryBuffer::~MemoryBuffer() { Values::Release(m_native); }

std::string MemoryBuffer::Name() const {
    std::string value;
    Check(Clip(*this)->get_Name(&value), Clip(*this));
    return value;
}
std::string MemoryBuffer::ID() const {
    std::string value;
    Check(Clip(*this)->get_ID(&value), Clip(*this));
    return value;
}
std::string MemoryBuffer::FileName() const {
    std::string value;
    Check(Clip(*this)->get_FileName(&value), Clip(*this));
    return value;
}
int32_t MemoryBuffer::Size() const {
    DWORD size = 0;
    Clip(*this)->get_Size(&size);
    return static_cast<int32_t>(size);
}
void MemoryBuffer::Init(const std::string& ID) { Check(Clip(*this)->Init(ID.c_str()), Clip(*this)); }
void MemoryBuffer::LoadNewFile(const std::string& FileName) {
    Check(Clip(*this)->LoadNewFile(FileName.c_str()), Clip(*this));
}
void MemoryBuffer::Clear() { Clip(*this)->Clear(); }

MemoryBuffers::MemoryBuffers() {
    CEnumMemoryBuffers* list = new (std::nothrow) CEnumMemoryBuffers();
    if (!list) return;
    list->AddRef();
    m_native = static_cast<IMyIUnknown*>(list);
}

MemoryBuffers::~MemoryBuffers() { Dispose(); }

// The swap under the lock lets one caller take the pointer; a second or concurrent Dispose gets
// null and returns. Clearing and releasing run outside the lock, so other members are not held up
// and throw as disposed right away.
void MemoryBuffers::Dispose() {
    void* native = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::swap(native, m_native);
    }
    if (!native) return;
    auto* list = static_cast<CEnumMemoryBuffers*>(static_cast<IMyIUnknown*>(native));
    // Emptied explicitly because a member still running may have the list pinned, and the release
    // below would then not end it.
    list->ClearAll();
    Values::Release(native);
}

bool MemoryBuffers::IsDisposed() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_native == nullptr;
}

std::string MemoryBuffers::RootDirectory() const {
    ClipsPin list = PinClips(*this);
    std::string root;
    Check(list->get_RootDirectory(&root), list.Get());
    return root;
}
void MemoryBuffers::RootDirectory(const std::string& value) {
    ClipsPin list = PinClips(*this);
    Check(list->set_RootDirectory(value.c_str()), list.Get());
}
// Empty data is passed as a null pointer with size 0, since data() of an empty vector need not be
// null.
void MemoryBuffers::AddNew(const std::string& ID, const std::vector<uint8_t>& RawData) {
    ClipsPin list = PinClips(*this);
    // The native list reads the image during the call only.
    list->AddNewFromMemory(ID.c_str(), RawData.empty() ? nullptr : RawData.data(), static_cast<DWORD>(RawData.size()));
}
void MemoryBuffers::AddNew(const std::string& ID, const std::string& FileName) {
    ClipsPin list = PinClips(*this);
    // Negative values are failures by the HRESULT convention; positive ones such as S_FALSE count
    // as success and pass silently.
    const HRESULT result = list->AddNew(ID.c_str(), FileName.c_str());
    if (result < 0) detail::Throw(result, "");
}
void MemoryBuffers::DeleteItem(const std::string& ID) {
    ClipsPin list = PinClips(*this);
    const HRESULT result = list->DeleteItem(ID.c_str());
    if (result < 0) detail::Throw(result, "");
}
void MemoryBuffers::LoadFromList(const std::string& TextList) {
    ClipsPin list = PinClips(*this);
    const HRESULT result = list->LoadFromList(TextList.c_str());
    if (result < 0) detail::Throw(result, "");
}
// The temporary pin lives until the end of the full expression, so the list is held for the whole
// native call. Count relies on the same rule.
void MemoryBuffers::ClearAll() { PinClips(*this)->ClearAll(); }
int32_t MemoryBuffers::Count() const { return PinClips(*this)->GetCount(); }
std::shared_ptr<MemoryBuffer> MemoryBuffers::Item(int32_t index) const {
    ClipsPin list = PinClips(*this);
    if (index < 0 || index >= list->GetCount()) return nullptr;
    // The view takes its own reference while the list is still pinned, so the clip cannot go in
    // between.
    return Values::Over<MemoryBuffer>(list->Item(index));
}
std::shared_ptr<MemoryBuffer> MemoryBuffers::Item(const std::string& ID) const {
    ClipsPin list = PinClips(*this);
    const LONG index = list->IndexOf(ID.c_str());
    // A negative index means the ID was not found. The upper bound is checked too, because another
    // thread may remove clips between IndexOf and Item.
    if (index < 0 || index >= list->GetCount()) return nullptr;
    return Values::Over<MemoryBuffer>(list->Item(index));
}

bool TAPICall::PlayMemoryBuffer(const std::shared_ptr<MemoryBuffer>& MemBuffer) {
    detail::Pin pin(*this);
    VARIANT_BOOL_T started = 0;
    // A null buffer is passed on as a null clip instead of being rejected here. The caller's
    // shared pointer keeps a real clip alive through the call.
    CMemoryBuffer* clip = MemBuffer ? Clip(*MemBuffer) : nullptr;
    detail::As<CCall>(pin)->PlayMemoryBuffer(clip, &started);
    // Compared with zero, not with 1, because the true value of a VARIANT_BOOL is -1.
    return started != 0;
}

// ---- dialing information

namespace {
CLocationInfo* Location(void* native) { return static_cast<CLocationInfo*>(static_cast<IMyIUnknown*>(native)); }
using LocationsPin = detail::ListPin<CEnumLocation>;
LocationsPin PinLocations(const EnumLocationInfo& list) { return LocationsPin(Values::Lock(list), Values::Native(list)); }

// The countries of the service's list in list order (entries 44 bytes apart from the list's offset);
// null without a list or countries.
ViewArray<CountryEntry> ReadCountries() {
    // The shared pointer keeps the block alive while entries and names are read from it, even if
    // the connection replaces its list meanwhile.
    std::shared_ptr<const LINECOUNTRYLIST> list = CTapiConnection::TapiConn.GetCountryEntry();
    if (!list || list->dwNumCountries == 0) return nullptr;
    auto countries = std::make_shared<std::vector<std::shared_ptr<CountryEntry>>>();
    for (DWORD i = 0; i < list->dwNumCountries; ++i) {
        // Computed in 64 bits so that a large count or offset cannot wrap. With a list offset of
        // 100, entry 2 starts at 100 + 2 * 44 = 188.
        const uint64_t offset = uint64_t{list->dwCountryListOffset} + uint64_t{i} * sizeof(LINECOUNTRYENTRY);
        // Offsets in the block are 32 bits wide, and the cast below would wrap a larger one to a
        // wrong place. Later entries lie further on still, so the loop ends instead of skipping.
        if (offset > 0xFFFFFFFFu) break;
        const BYTE* bytes = TapiBlockBytes(list.get(), sizeof(LINECOUNTRYENTRY), static_cast<DWORD>(offset));
        if (!bytes) break;  // an entry outside the block is not made
        // Copied out rather than read in place, because the bytes at this offset need not be
        // aligned for the structure.
        LINECOUNTRYENTRY entry;
        std::memcpy(&entry, bytes, sizeof entry);
        // The name offset counts from the start of the whole block, not from the entry, so the
        // list pointer is passed again.
        countries->push_back(Values::Country(TapiBlockText(list.get(), entry.dwCountryNameSize, entry.dwCountryNameOffset),
                                             static_cast<int32_t>(entry.dwCountryCode)));
    }
    return countries;
}
}  // namespace

LocationInfo::~LocationInfo() { Values::Release(m_native); }
std::string LocationInfo::LocationName() const { return detail::BText<CLocationInfo>(m_native, &CLocationInfo::get_LocationName); }
std::string LocationInfo::CancelCallWaitingCode() const {
    return detail::BText<CLocationInfo>(m_native, &CLocationInfo::get_CancelCallWaitingCode);
}
std::string LocationInfo::LocalAccessCode() const {
    return detail::BText<CLocationInfo>(m_native, &CLocationInfo::get_LocalAccessCode);
}
std::string LocationInfo::LongDistanceAccessCode() const {
    return detail::BText<CLocationInfo>(m_native, &CLocationInfo::get_LongDistanceAccessCode);
}
std::string LocationInfo::TollPrefixList() const {
    return detail::BText<CLocationInfo>(m_native, &CLocationInfo::get_TollPrefixList);
}
int32_t LocationInfo::CountryCode() const { return detail::Long<CLocationInfo>(m_native, &CLocationInfo::get_CountryCode); }
int32_t LocationInfo::Options() const { return detail::Long<CLocationInfo>(m_native, &CLocationInfo::get_Options); }
int32_t LocationInfo::PermanentLocationID() const {
    return detail::Long<CLocationInfo>(m_native, &CLocationInfo::get_PermanentLocationID);
}
int32_t LocationInfo::PreferredCardID() const {
    return detail::Long<CLocationInfo>(m_native, &CLocationInfo::get_PreferredCardID);
}
std::string LocationInfo::CityCode() const { return Location(m_native)->CityCode(); }
// This is the dwCountryID of the location's entry; the identifier of the location itself comes
// from PermanentLocationID.
int32_t LocationInfo::ID() const { return static_cast<int32_t>(Location(m_native)->Entry().dwCountryID); }

EnumLocationInfo::EnumLocationInfo() {
    if (CEnumLocation* list = new (std::nothrow) CEnumLocation()) {
        // Referenced before Init, so a reference taken and given back during Init cannot be the
        // last one.
        list->AddRef();
        list->Init();
        m_native = static_cast<IMyIUnknown*>(list);
    }
    // The countries are read once, apart from the location list. Dispose does not touch them, so
    // they outlast it.
    m_countries = ReadCountries();
}

EnumLocationInfo::~EnumLocationInfo() { Dispose(); }

// Works as in MemoryBuffers, but nothing is emptied explicitly: a member that has the list pinned
// keeps reading it whole until its pin ends.
void EnumLocationInfo::Dispose() {
    void* native = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::swap(native, m_native);
    }
    Values::Release(native);  // gives up its reference on every location
}

// A disposed list reads as empty.
int32_t EnumLocationInfo::Length() const {
    try {
        return static_cast<int32_t>(PinLocations(*this)->GetCount());
    } catch (const ObjectDisposedException&) {
        return 0;
    }
}

std::shared_ptr<LocationInfo> EnumLocationInfo::Item(int32_t index) const {
    try {
        LocationsPin list = PinLocations(*this);
        // The negative test has to come before the cast, which would turn -1 into a huge unsigned
        // value.
        if (index < 0 || static_cast<size_t>(index) >= list->GetCount()) return nullptr;
        return Values::Over<LocationInfo>(list->GetAt(static_cast<size_t>(index)));
    } catch (const ObjectDisposedException&) {
        return nullptr;
    }
}

CallingCard::~CallingCard() { Values::Release(m_native); }
std::string CallingCard::Name() const { return detail::BText<CCallingCard>(m_native, &CCallingCard::get_Name); }
std::string CallingCard::CardName() const { return detail::BText<CCallingCard>(m_native, &CCallingCard::get_CardName); }
std::string CallingCard::SameAreaDialingRule() const {
    return detail::BText<CCallingCard>(m_native, &CCallingCard::get_SameAreaDialingRule);
}
std::string CallingCard::LongDistanceDialingRule() const {
    return detail::BText<CCallingCard>(m_native, &CCallingCard::get_LongDistanceDialingRule);
}
std::string CallingCard::InternationalDialingRule() const {
    return detail::BText<CCallingCard>(m_native, &CCallingCard::get_InternationalDialingRule);
}
int32_t CallingCard::NumberOfDigits() const { return detail::Long<CCallingCard>(m_native, &CCallingCard::get_NumberOfDigits); }
int32_t CallingCard::Options() const { return detail::Long<CCallingCard>(m_native, &CCallingCard::get_Options); }
int32_t CallingCard::PermanentCardID() const {
    return detail::Long<CCallingCard>(m_native, &CCallingCard::get_PermanentCardID);
}

// ---- text-to-speech engine modes

TTSEngineModeInfo::~TTSEngineModeInfo() { Values::Release(m_native); }
// Pastes the property name into the native getter's name: Speaker becomes Speaker() over
// get_Speaker. A property can be listed below when both sides use the same name and the class
// declares it.
#define VESMOR_MODE_TEXT(NAME) \
    std::string TTSEngineModeInfo::NAME() const { return detail::BText<CTTSEngineModeInfo>(m_native, &CTTSEngineModeInfo::get_##NAME); }
#define VESMOR_MODE_LONG(NAME) \
    int32_t TTSEngineModeInfo::NAME() const { return detail::Long<CTTSEngineModeInfo>(m_native, &CTTSEngineModeInfo::get_##NAME); }
VESMOR_MODE_TEXT(Name)
VESMOR_MODE_TEXT(ModeName)
VESMOR_MODE_TEXT(ModeGUID)
VESMOR_MODE_TEXT(EngineGUID)
VESMOR_MODE_TEXT(ProductName)
VESMOR_MODE_TEXT(ManufacturerName)
VESMOR_MODE_TEXT(Language)
VESMOR_MODE_TEXT(Speaker)
VESMOR_MODE_TEXT(Style)
VESMOR_MODE_LONG(Age)
VESMOR_MODE_LONG(API_Type)
VESMOR_MODE_LONG(EngineFeatures)
VESMOR_MODE_LONG(Features)
VESMOR_MODE_LONG(Gender)
VESMOR_MODE_LONG(Interfaces)
VESMOR_MODE_LONG(LanguageID)
#undef VESMOR_MODE_TEXT
#undef VESMOR_MODE_LONG

// ---- the control's members over these classes

namespace {
// One view per element of a native value list, in order; the list's reference is given back.
template <class View, class List>
ViewArray<View> ViewsOf(List* list) {
    // Without a list the result is an empty array, not null. The callers below cache by testing
    // for null, so an empty answer is remembered and not asked for again.
    auto views = std::make_shared<std::vector<std::shared_ptr<View>>>();
    if (!list) return views;
    for (size_t i = 0; i < list->GetCount(); ++i)
        if (auto view = Values::Over<View>(list->GetAt(i))) views->push_back(std::move(view));
    // Given back after the loop, when every view has its own reference; releasing earlier could
    // destroy the elements with the list.
    detail::Let(list);
    return views;
}
}  // namespace

// Returns one shared object for as long as m_locations holds it. If the host disposes that object,
// later calls still return it, and it reads as empty.
std::shared_ptr<EnumLocationInfo> VesmorCtl::LocationInfos() {
    Binding::Control(*this);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_locations) return m_locations;
    }
    // Built without the lock, so the lock is not held during the native calls. Two threads may
    // both get here; the first to store wins and the other returns the stored one.
    auto made = std::make_shared<EnumLocationInfo>();
    std::lock_guard<std::mutex> guard(m_lock);
    // An unused made is destroyed after the guard, since it was declared earlier, so its native
    // release also runs outside the lock.
    if (!m_locations) m_locations = std::move(made);
    return m_locations;
}

ViewArray<CallingCard> VesmorCtl::CallingCards() {
    CVesmor* native = Binding::Control(*this);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_callingCards) return m_callingCards;
    }
    // Stays null if the getter gives nothing, which ViewsOf turns into an empty array. Unlike the
    // device collections, this array is a snapshot and does not follow later changes.
    CEnumCallingCard* cards = nullptr;
    native->get_CallingCards(&cards);
    ViewArray<CallingCard> made = ViewsOf<CallingCard>(cards);
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_callingCards) m_callingCards = std::move(made);
    return m_callingCards;
}

ViewArray<TTSEngineModeInfo> VesmorCtl::TTS_EngineModes() {
    CVesmor* native = Binding::Control(*this);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_engineModes) return m_engineModes;
    }
    CEnumTTSEngineModeInfo* modes = nullptr;
    native->get_TTS_EngineModes(&modes);
    // Cached in the same way as the calling cards: read once without the lock, stored by the first
    // thread to finish, then shared by later callers.
    ViewArray<TTSEngineModeInfo> made = ViewsOf<TTSEngineModeInfo>(modes);
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_engineModes) m_engineModes = std::move(made);
    return m_engineModes;
}

bool VesmorCtl::SpeakTest(const std::string& Text) {
    // Starts at zero, so a call that sets nothing reports false.
    int16_t spoken = 0;
    Binding::Control(*this)->SpeakTest(Text.c_str(), &spoken);
    return spoken != 0;
}

std::shared_ptr<WaveFormat> VesmorCtl::GetWaveFormat(const std::string& WaveFileName) {
    CVesmor* native = Binding::Control(*this);
    const std::u16string wide = Utf8ToUtf16(WaveFileName);
    // The native call takes a BSTR, so the UTF-8 name is converted and copied into one. The length
    // is passed explicitly, and the string stays ours, which is why it is freed right after the
    // call.
    BSTR name = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()), static_cast<UINT>(wide.size()));
    CWaveFormat* format = nullptr;
    native->GetWaveFormat(name, &format);
    SysFreeString(name);
    return detail::Views::NewWaveFormat(format);  // null for none
}

}  // namespace Vesmor
