// The value, view and collection classes of the public class library: the live collections of lines,
// phones, addresses and calls; memory clips and their list; dialing locations, countries and calling
// cards; the text-to-speech engine modes.
//
// Rules these classes share:
//  - A live collection shows its native list as it is now: Length grows when the service adds a line.
//    Item gives the wrapper registered in that element (the newest one), null when the position is
//    not below Length or the element has no wrapper. A range-for or GetEnumerator has a cursor of its
//    own, so two loops over one collection never disturb each other.
//  - A view (MemoryBuffer, LocationInfo, CallingCard, TTSEngineModeInfo) keeps its native object alive
//    as long as the host holds the view; its getters never throw (0 or "" when the native side fails),
//    except where a member's comment says "throws".
//  - MemoryBuffers and EnumLocationInfo own the native list they create; Dispose (or destruction)
//    gives it up once and a second Dispose does nothing. After it the members of MemoryBuffers throw
//    ObjectDisposedException and EnumLocationInfo reads as empty.
#pragma once

// The public headers are C++17 (std::optional, std::any, inline variables): say so plainly, before the
// first use of it fails in a way that hides the reason.
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "Vesmor needs C++17 or newer"
#endif

#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "Vesmor/VesmorEnums.h"

namespace Vesmor {

class TAPIObject;
class TAPICall;
namespace detail {
class Engine;
struct Binding;
struct Values;
}  // namespace detail

// A fixed array of views, kept by its owner: the same array object on every read.
template <class T>
using ViewArray = std::shared_ptr<const std::vector<std::shared_ptr<T>>>;

// The part of the live collections that does not depend on the element type.
class TAPIObjectList {
public:
    TAPIObjectList(const TAPIObjectList&) = delete;
    TAPIObjectList& operator=(const TAPIObjectList&) = delete;
    // Gives the native list back.
    virtual ~TAPIObjectList();
    // Number of elements of the native list now.
    int32_t Length() const;
    // The same as Length.
    int32_t Count() const { return Length(); }

protected:
    TAPIObjectList() = default;
    // The wrapper registered in the element at index; null outside or when it has none.
    std::shared_ptr<TAPIObject> WrapperAt(int64_t index) const;
    // The wrapper of the first element of that name; null when none; throws VesmorException for null.
    std::shared_ptr<TAPIObject> WrapperNamed(const char* name) const;
    // As WrapperAt, but throws ArgumentException when index is outside the list.
    std::shared_ptr<TAPIObject> CurrentAt(int64_t index) const;

private:
    friend struct detail::Binding;
    friend struct detail::Values;
    void* m_list = nullptr;  // the native collection, one reference held
    void* m_view = nullptr;  // its view of the owner's array
    int m_kind = 0;          // which elements it holds
    std::shared_ptr<detail::Engine> m_engine;
    std::vector<std::shared_ptr<TAPIObject>> m_made;  // the wrappers made when it was built
};

// A live collection of wrappers (Lines, Phones, a line's Address and Calls). Item by position, by name
// (lines and phones: the exact, case-sensitive name; addresses: the device name), range-for.
template <class T>
class Enumeration : public TAPIObjectList {
public:
    // The wrapper at index (from 0), null when outside or the element has none.
    std::shared_ptr<T> Item(int32_t index) const { return Cast(WrapperAt(index)); }
    // The wrapper at index (from 0), null when outside or the element has none.
    std::shared_ptr<T> Item(uint32_t index) const { return Cast(WrapperAt(index)); }
    // The first element whose name equals name exactly; null when none (not for calls).
    template <class U = T, class = std::enable_if_t<!std::is_same_v<U, TAPICall>>>
    std::shared_ptr<T> Item(const std::string& name) const {
        return Cast(WrapperNamed(name.c_str()));
    }
    // As Item(name); throws VesmorException for a null name (not for calls).
    template <class U = T, class = std::enable_if_t<!std::is_same_v<U, TAPICall>>>
    std::shared_ptr<T> Item(const char* name) const {
        return Cast(WrapperNamed(name));
    }

    // A cursor of its own over the collection: Reset, MoveNext, Current.
    class Enumerator {
    public:
        // Before the first element.
        void Reset() { m_index = -1; }
        // Steps on; false when no element follows.
        bool MoveNext() {
            if (m_index + 1 >= m_owner->Length()) return false;
            ++m_index;
            return true;
        }
        // The wrapper at the cursor (null when it has none); ArgumentException outside the list.
        std::shared_ptr<T> Current() const { return Cast(m_owner->CurrentAt(m_index)); }

    private:
        friend class Enumeration;
        explicit Enumerator(const Enumeration* owner) : m_owner(owner) {}
        const Enumeration* m_owner;
        int64_t m_index = -1;
    };
    // A new cursor, before the first element.
    Enumerator GetEnumerator() const { return Enumerator(this); }

    // The iterator of a range-for: each element's wrapper in order, null for one that has none.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::shared_ptr<T>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::shared_ptr<T>;
        // The wrapper at this position.
        std::shared_ptr<T> operator*() const { return m_owner->Item(static_cast<int32_t>(m_index)); }
        // The next position.
        iterator& operator++() {
            ++m_index;
            return *this;
        }
        // Whether both are at the end (the list's length now) or at the same position.
        bool operator==(const iterator& other) const { return AtEnd() == other.AtEnd() && (AtEnd() || m_index == other.m_index); }
        // The opposite of ==.
        bool operator!=(const iterator& other) const { return !(*this == other); }

    private:
        friend class Enumeration;
        iterator(const Enumeration* owner, int64_t index) : m_owner(owner), m_index(index) {}
        bool AtEnd() const { return m_index < 0 || m_index >= m_owner->Length(); }
        const Enumeration* m_owner;
        int64_t m_index;  // -1 for the end
    };
    // Start of a loop.
    iterator begin() const { return iterator(this, 0); }
    // End of a loop.
    iterator end() const { return iterator(this, -1); }

private:
    static std::shared_ptr<T> Cast(std::shared_ptr<TAPIObject> wrapper) {
        return std::dynamic_pointer_cast<T>(std::move(wrapper));
    }
};

class TAPILine;
class TAPIPhone;
class TAPIAddress;
// The lines of a control.
using EnumTAPILine = Enumeration<TAPILine>;
// The addresses of a line.
using EnumTAPIAddress = Enumeration<TAPIAddress>;
// The phones of a control.
using EnumTAPIPhone = Enumeration<TAPIPhone>;
// The calls of a line, or the related calls of a conference.
using TAPICalls = Enumeration<TAPICall>;

// ---- Memory clips

// One memory clip of a MemoryBuffers list: audio kept in memory that TAPICall::PlayMemoryBuffer plays.
class MemoryBuffer {
public:
    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;
    // Lets the clip go (it stays while a list or a playing call holds it).
    ~MemoryBuffer();
    // The clip's identifier; throws when the native side fails.
    std::string Name() const;
    // The clip's identifier; throws when the native side fails.
    std::string ID() const;
    // The file the clip was last loaded from ("" for an image from memory); throws on failure.
    std::string FileName() const;
    // Bytes of audio the clip holds (0 on failure).
    int32_t Size() const;
    // Gives the clip a new identifier; throws on failure.
    void Init(const std::string& ID);
    // Appends the audio of a wave file of the clip's format; throws with the load error on failure.
    void LoadNewFile(const std::string& FileName);
    // Frees the clip's audio; the identifier and the file name stay.
    void Clear();
    // The native clip (what a call plays).
    void* GetMemoryBuffer() const { return m_native; }

private:
    friend struct detail::Values;
    MemoryBuffer() = default;
    void* m_native = nullptr;  // one reference held
};

// A list of memory clips keyed by a case-sensitive identifier; it owns its clips.
class MemoryBuffers {
public:
    // An empty list (relative file names resolve against RootDirectory).
    MemoryBuffers();
    MemoryBuffers(const MemoryBuffers&) = delete;
    MemoryBuffers& operator=(const MemoryBuffers&) = delete;
    // Disposes the list.
    ~MemoryBuffers();
    // Empties the list (every clip released once) and gives it up; a second call does nothing.
    void Dispose();
    // Whether Dispose has run (or the list could not be made).
    bool IsDisposed() const;
    // The folder relative file names resolve against; throws on failure.
    std::string RootDirectory() const;
    // Sets the folder ("/" is appended when missing); throws on failure.
    void RootDirectory(const std::string& value);
    // Adds a clip from a wave file image in memory (copied); nothing is added on failure (silent).
    void AddNew(const std::string& ID, const std::vector<uint8_t>& RawData);
    // Adds a clip from a wave file; throws (with the default message) on failure.
    void AddNew(const std::string& ID, const std::string& FileName);
    // Removes and frees the clip of that identifier; throws (default message) when there is none.
    void DeleteItem(const std::string& ID);
    // Adds the clips of "ID file" entries separated by CR, CR LF or "|"; throws at the first failure.
    void LoadFromList(const std::string& TextList);
    // Removes and frees every clip.
    void ClearAll();
    // Number of clips.
    int32_t Count() const;
    // A view of the clip at index (from 0), null outside.
    std::shared_ptr<MemoryBuffer> Item(int32_t index) const;
    // A view of the clip of that identifier (exact), null when there is none.
    std::shared_ptr<MemoryBuffer> Item(const std::string& ID) const;

private:
    friend struct detail::Values;
    mutable std::mutex m_lock;  // guards m_native only
    void* m_native = nullptr;   // the owned native list
};

// ---- Dialing information

// A country of the telephony service's country list.
class CountryEntry {
public:
    // The country's name.
    const std::string& CountryName() const { return m_name; }
    // The country's calling code.
    int32_t CountryCode() const { return m_code; }

private:
    friend struct detail::Values;
    CountryEntry() = default;
    std::string m_name;
    int32_t m_code = 0;
};

// A dialing location of the user (all getters silent).
class LocationInfo {
public:
    LocationInfo(const LocationInfo&) = delete;
    LocationInfo& operator=(const LocationInfo&) = delete;
    // Lets the location go.
    ~LocationInfo();
    // The location's name.
    std::string LocationName() const;
    // What is dialled to turn call waiting off.
    std::string CancelCallWaitingCode() const;
    // What is dialled for an outside line on local calls.
    std::string LocalAccessCode() const;
    // What is dialled for an outside line on long-distance calls.
    std::string LongDistanceAccessCode() const;
    // The local prefixes that are toll calls, comma-separated.
    std::string TollPrefixList() const;
    // The calling code of the location's country.
    int32_t CountryCode() const;
    // The location's option flags.
    int32_t Options() const;
    // The location's permanent identifier (what CurrentLocationID takes).
    int32_t PermanentLocationID() const;
    // The permanent identifier of the location's preferred calling card.
    int32_t PreferredCardID() const;
    // The location's area (city) code.
    std::string CityCode() const;
    // The identifier of the location's country.
    int32_t ID() const;
    // The location's name.
    std::string ToString() const { return LocationName(); }

private:
    friend struct detail::Values;
    LocationInfo() = default;
    void* m_native = nullptr;  // one reference held
};

// The user's dialing locations, read when it is made; owns its native list.
class EnumLocationInfo {
public:
    // Reads the locations and the country list.
    EnumLocationInfo();
    EnumLocationInfo(const EnumLocationInfo&) = delete;
    EnumLocationInfo& operator=(const EnumLocationInfo&) = delete;
    // Disposes the list.
    ~EnumLocationInfo();
    // Gives up the native list; a second call does nothing.
    void Dispose();
    // Number of locations (0 after Dispose).
    int32_t Length() const;
    // A view of the location at index (from 0), null outside.
    std::shared_ptr<LocationInfo> Item(int32_t index) const;
    // The service's countries in list order, null when it has none.
    ViewArray<CountryEntry> CountryEntries() const { return m_countries; }

    // A cursor of its own: Reset, MoveNext, Current (null before the first MoveNext).
    class Enumerator {
    public:
        // Before the first location.
        void Reset() { m_index = -1; }
        // Steps on; false when no location follows.
        bool MoveNext() {
            if (m_index + 1 >= m_owner->Length()) return false;
            ++m_index;
            return true;
        }
        // The location at the cursor, null outside.
        std::shared_ptr<LocationInfo> Current() const { return m_owner->Item(m_index); }

    private:
        friend class EnumLocationInfo;
        explicit Enumerator(const EnumLocationInfo* owner) : m_owner(owner) {}
        const EnumLocationInfo* m_owner;
        int32_t m_index = -1;
    };
    // A new cursor, before the first location.
    Enumerator GetEnumerator() const { return Enumerator(this); }

    // The iterator of a range-for over the locations.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::shared_ptr<LocationInfo>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::shared_ptr<LocationInfo>;
        // The location at this position.
        std::shared_ptr<LocationInfo> operator*() const { return m_owner->Item(m_index); }
        // The next position.
        iterator& operator++() {
            ++m_index;
            return *this;
        }
        // Whether both are at the same position.
        bool operator==(const iterator& other) const { return m_index == other.m_index; }
        // The opposite of ==.
        bool operator!=(const iterator& other) const { return m_index != other.m_index; }

    private:
        friend class EnumLocationInfo;
        iterator(const EnumLocationInfo* owner, int32_t index) : m_owner(owner), m_index(index) {}
        const EnumLocationInfo* m_owner;
        int32_t m_index;
    };
    // Start of a loop.
    iterator begin() const { return iterator(this, 0); }
    // End of a loop.
    iterator end() const { return iterator(this, Length()); }

private:
    friend struct detail::Values;
    mutable std::mutex m_lock;  // guards m_native only
    void* m_native = nullptr;   // the owned native list
    ViewArray<CountryEntry> m_countries;
};

// A calling card of the user (all getters silent).
class CallingCard {
public:
    CallingCard(const CallingCard&) = delete;
    CallingCard& operator=(const CallingCard&) = delete;
    // Lets the card go.
    ~CallingCard();
    // The card's name.
    std::string Name() const;
    // The card's name.
    std::string CardName() const;
    // The dialing rule of calls in the same area.
    std::string SameAreaDialingRule() const;
    // The dialing rule of long-distance calls.
    std::string LongDistanceDialingRule() const;
    // The dialing rule of international calls.
    std::string InternationalDialingRule() const;
    // Digits of the card number.
    int32_t NumberOfDigits() const;
    // The card's option flags.
    int32_t Options() const;
    // The card's permanent identifier.
    int32_t PermanentCardID() const;
    // The card's name.
    std::string ToString() const { return CardName(); }

private:
    friend struct detail::Values;
    CallingCard() = default;
    void* m_native = nullptr;  // one reference held
};

// ---- Speech

// One installed text-to-speech voice or mode (all getters silent).
class TTSEngineModeInfo {
public:
    TTSEngineModeInfo(const TTSEngineModeInfo&) = delete;
    TTSEngineModeInfo& operator=(const TTSEngineModeInfo&) = delete;
    // Lets the entry go.
    ~TTSEngineModeInfo();
    // The name TTS_Engine takes to choose this voice.
    std::string Name() const;
    // The mode's name.
    std::string ModeName() const;
    // The mode's identifier.
    std::string ModeGUID() const;
    // The engine's identifier.
    std::string EngineGUID() const;
    // The product's name.
    std::string ProductName() const;
    // The manufacturer's name.
    std::string ManufacturerName() const;
    // The language's name.
    std::string Language() const;
    // The speaker's name.
    std::string Speaker() const;
    // The speaking style.
    std::string Style() const;
    // The voice's age class.
    int32_t Age() const;
    // The speech interface the voice comes through (SPEECH_API).
    int32_t API_Type() const;
    // The engine's feature flags.
    int32_t EngineFeatures() const;
    // The mode's feature flags.
    int32_t Features() const;
    // The voice's gender.
    int32_t Gender() const;
    // The interfaces the engine offers, as flags.
    int32_t Interfaces() const;
    // The language identifier.
    int32_t LanguageID() const;

private:
    friend struct detail::Values;
    TTSEngineModeInfo() = default;
    void* m_native = nullptr;  // one reference held
};

}  // namespace Vesmor
