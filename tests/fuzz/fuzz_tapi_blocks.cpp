// The variable-size TAPI structure readers: a provider of the input's making answers the fetch
// protocol (results, needed and used sizes, and the bytes it writes, never past dwTotalSize), then
// every size and offset pair of the block it settled on is read as a text, as bytes and as a name
// list, and the call-information party texts and the VARSTRING and call-list parts are read as the
// wrappers read them. Nothing may be read outside the block.
// The dialing information is read as its value objects read it: every location and card entry the
// list names (and one at an offset of the input's choosing), every text of each, and a translation
// result.
// Input: u8 structure, u8 call limit, then per call: u32 result, u32 needed size, u32 used size,
// u16 byte count and that many bytes (written from offset 12 on); for the dialing structures then a
// u32 entry offset.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tapi/Dialing.h"
#include "tapi/TapiLine.h"

namespace {

struct Provider {
    FuzzReader& in;
    // Fills one block as a provider would: only within the size the caller gave.
    LONG Answer(void* block) {
        DWORD total;
        std::memcpy(&total, block, sizeof(total));
        const LONG result = static_cast<LONG>(in.U32());
        const DWORD needed = in.U32();
        const DWORD used = in.U32();
        std::vector<uint8_t> bytes = in.Bytes(in.U16());
        if (total >= 12) {
            BYTE* b = static_cast<BYTE*>(block);
            std::memcpy(b + 4, &needed, 4);
            std::memcpy(b + 8, &used, 4);
            if (!bytes.empty()) std::memcpy(b + 12, bytes.data(), std::min<size_t>(bytes.size(), total - 12));
        }
        return result;
    }
};

// Every DWORD pair of the fixed part read as (size, offset).
template <class T>
void ReadPairs(const T* block) {
    const DWORD* words = reinterpret_cast<const DWORD*>(block);
    const size_t count = sizeof(T) / sizeof(DWORD);
    std::vector<std::string> names;
    for (size_t k = 3; k + 1 < count; ++k) {
        TapiBlockText(block, words[k], words[k + 1]);
        if (const BYTE* bytes = TapiBlockBytes(block, words[k], words[k + 1])) {
            volatile BYTE first = bytes[0];
            volatile BYTE last = bytes[words[k] - 1];
            (void)first;
            (void)last;
        }
        if (words[k] <= 4095) TapiBlockTextList(block, words[k], words[k + 1], names);
    }
}

template <class T>
void Fetch(FuzzReader& in, DWORD startSize, int calls) {
    Provider provider{in};
    LONG result = 0;
    std::shared_ptr<T> block = FetchTapiBlock<T>(
        startSize, calls, LINEERR_STRUCTURETOOSMALL, [&](T* b) { return provider.Answer(b); }, &result);
    if (!block) return;
    if (block->dwNeededSize > block->dwTotalSize) __builtin_trap();
    ReadPairs(block.get());
    if constexpr (std::is_same_v<T, LINECALLINFO>) {
        const LINECALLINFO& i = *block;
        TapiBlockText(block.get(), i.dwCallerIDNameSize, i.dwCallerIDNameOffset);
        TapiBlockText(block.get(), i.dwConnectedIDSize, i.dwConnectedIDOffset);
    }
    if constexpr (std::is_same_v<T, LINECALLLIST>) {
        const DWORD count = std::min<DWORD>(block->dwCallsNumEntries, block->dwCallsSize / sizeof(HCALL));
        if (const BYTE* bytes = TapiBlockBytes(block.get(), count * static_cast<DWORD>(sizeof(HCALL)),
                                               block->dwCallsOffset)) {
            for (DWORD i = 0; i < count; ++i) {
                HCALL member;
                std::memcpy(&member, bytes + i * sizeof(HCALL), sizeof(member));
            }
        }
    }
}

template <class Object, class Getter>
void ReadTexts(Object& object, std::initializer_list<Getter> getters) {
    for (Getter getter : getters) {
        BSTR text = nullptr;
        (object.*getter)(&text);
        SysFreeString(text);
    }
}

void ReadLocation(const std::shared_ptr<const LINETRANSLATECAPS>& caps, DWORD offset) {
    CLocationInfo location;
    if (!location.Attach(caps, offset)) return;
    ReadTexts(location, {&CLocationInfo::get_Name, &CLocationInfo::get_CancelCallWaitingCode,
                         &CLocationInfo::get_TollPrefixList, &CLocationInfo::get_LongDistanceAccessCode,
                         &CLocationInfo::get_LocalAccessCode, &CLocationInfo::get_CityCode,
                         &CLocationInfo::get_LocationName});
    location.LocationName();
    location.CityCode();
}

void ReadCard(const std::shared_ptr<const LINETRANSLATECAPS>& caps, DWORD offset) {
    CCallingCard card;
    if (!card.Attach(caps, offset)) return;
    ReadTexts(card, {&CCallingCard::get_InternationalDialingRule, &CCallingCard::get_LongDistanceDialingRule,
                     &CCallingCard::get_SameAreaDialingRule, &CCallingCard::get_CardName, &CCallingCard::get_Name});
    card.CardName();
}

void FetchDialing(FuzzReader& in, int calls) {
    Provider provider{in};
    std::shared_ptr<LINETRANSLATECAPS> block = FetchTapiBlock<LINETRANSLATECAPS>(
        1024, calls, LINEERR_STRUCTURETOOSMALL, [&](LINETRANSLATECAPS* b) { return provider.Answer(b); });
    if (!block) return;
    const DWORD extra = in.U32();
    std::shared_ptr<const LINETRANSLATECAPS> caps = block;
    for (DWORD i = 0; i < std::min<DWORD>(caps->dwNumLocations, 64); ++i)
        ReadLocation(caps, caps->dwLocationListOffset + i * static_cast<DWORD>(sizeof(LINELOCATIONENTRY)));
    for (DWORD i = 0; i < std::min<DWORD>(caps->dwNumCards, 64); ++i)
        ReadCard(caps, caps->dwCardListOffset + i * static_cast<DWORD>(sizeof(LINECARDENTRY)));
    ReadLocation(caps, extra);
    ReadCard(caps, extra);
}

void FetchTranslation(FuzzReader& in, int calls) {
    Provider provider{in};
    std::shared_ptr<LINETRANSLATEOUTPUT> block = FetchTapiBlock<LINETRANSLATEOUTPUT>(
        296, calls, LINEERR_STRUCTURETOOSMALL, [&](LINETRANSLATEOUTPUT* b) { return provider.Answer(b); });
    if (!block) return;
    CAddressTranslationInfo info;
    info.SetOutput(block.get());
    BSTR text = nullptr;
    info.get_DialableString(&text);
    SysFreeString(text);
    text = nullptr;
    info.get_DisplayableString(&text);
    SysFreeString(text);
    info.DialableString();
    info.DisplayableString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t structure = in.U8();
    const int calls = in.U8() % 8;
    switch (structure % 10) {
    case 0: Fetch<LINEDEVCAPS>(in, 2316, calls); break;
    case 1: Fetch<LINEDEVSTATUS>(in, 1112, calls); break;
    case 2: Fetch<LINEADDRESSCAPS>(in, 1252, calls); break;
    case 3: Fetch<LINECALLINFO>(in, 2372, calls); break;
    case 4: Fetch<LINECALLLIST>(in, 1048, calls); break;
    case 5: Fetch<PHONECAPS>(in, 1220, calls); break;
    case 6: Fetch<LINECALLSTATUS>(in, 1080, calls); break;
    case 7: {
        // A device-id answer: 1048 bytes allocated, 34 offered, as the wrappers ask.
        std::shared_ptr<VARSTRING> block = AllocTapiBlock<VARSTRING>(1048);
        if (!block) return 0;
        block->dwTotalSize = 34;
        Provider provider{in};
        if (provider.Answer(block.get()) != 0) return 0;
        if (block->dwStringSize >= sizeof(DWORD))
            if (const BYTE* bytes = TapiBlockBytes(block.get(), sizeof(DWORD), block->dwStringOffset)) {
                DWORD id;
                std::memcpy(&id, bytes, sizeof(id));
            }
        TapiBlockText(block.get(), block->dwStringSize, block->dwStringOffset);
        break;
    }
    case 8: FetchDialing(in, calls); break;
    case 9: FetchTranslation(in, calls); break;
    }
    return 0;
}
