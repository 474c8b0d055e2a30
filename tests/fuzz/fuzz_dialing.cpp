// The dialing translation's texts: the address a host asks to translate, and the current location's
// and the calling card's texts that its rules are built from. Each input sets one location and one
// card, translates the address into a block of the size the input picks (the service must write
// nothing past it) and, when the block was big enough, reads the result back through the value object
// a host gets. The translation never throws, and a canonical address it takes carries a country code
// of at most three digits, which is its destination country.
// Input: u8 translate options, u8 card choice (bit 0: override with the card, bit 1: with an unknown
// one), u16 block size, u8 location country code, then nine texts each u8 length + bytes (city code,
// local access, long-distance access, toll prefix list, cancel call waiting, same-area rule,
// long-distance rule, international rule, address) and the rest appended to the address.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_com.h"
#include "tapi/Dialing.h"
#include "tapi/TapiLine.h"

namespace {

constexpr DWORD kApi = 0x00010004;
constexpr DWORD kCard = 3;

struct Service {
    HLINEAPP app = 0;
    DWORD devices = 0;
    Service() {
        LINEINITIALIZEEXPARAMS params{};
        params.dwTotalSize = sizeof(params);
        params.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
        DWORD version = 0x00020002;
        if (lineInitializeExA(&app, nullptr, nullptr, "fuzz", &devices, &version, &params) != 0 || devices == 0) app = 0;
    }
};

std::string Text(FuzzReader& in) {
    std::vector<uint8_t> bytes = in.Bytes(in.U8());
    return std::string(bytes.begin(), bytes.end());
}

// Reads a text getter of the value object and frees what it gave.
void ReadText(CAddressTranslationInfo& info, HRESULT (CAddressTranslationInfo::*getter)(BSTR*)) {
    BSTR text = nullptr;
    (info.*getter)(&text);
    SysFreeString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service service;
    if (!service.app) return 0;
    FuzzReader in(data, size);
    const DWORD options = in.U8() & 0x0F;
    const uint8_t cardChoice = in.U8();
    const DWORD total = std::max<DWORD>(12, in.U16());
    vtapi::Location here;
    here.id = 1;
    here.name = "Here";
    here.countryCode = in.U8();
    here.cityCode = Text(in);
    here.localAccessCode = Text(in);
    here.longDistanceAccessCode = Text(in);
    here.tollPrefixList = Text(in);
    here.cancelCallWaiting = Text(in);
    vtapi::CallingCard card;
    card.id = kCard;
    card.name = "Card";
    card.sameAreaRule = Text(in);
    card.longDistanceRule = Text(in);
    card.internationalRule = Text(in);
    std::string address = Text(in);
    const std::vector<uint8_t> rest = in.Rest();
    address.append(rest.begin(), rest.end());
    vtapi::SetLocations({here}, here.id);
    vtapi::SetCallingCards({card}, kCard);
    DWORD translateOptions = options;
    DWORD cardId = 0;
    if (cardChoice & 1) {
        translateOptions |= LINETRANSLATEOPTION_CARDOVERRIDE;
        cardId = (cardChoice & 2) ? kCard + 1 : kCard;
    }

    // Exactly total bytes: a write past them is the sanitizer's to see.
    std::vector<uint8_t> exact(total, 0);
    std::memcpy(exact.data(), &total, sizeof(total));
    auto* output = reinterpret_cast<LINETRANSLATEOUTPUT*>(exact.data());
    const LONG result = lineTranslateAddressA(service.app, 0, kApi, address.c_str(), cardId, translateOptions, output);
    if (result != 0 || total < sizeof(LINETRANSLATEOUTPUT) || output->dwNeededSize > total) return 0;
    if (!address.empty() && address[0] == '+') {
        // A canonical address taken: its country code is the one to three digits after the "+" (and
        // blanks), and the destination country is that code, never one cut from a longer number.
        size_t at = 1;
        while (at < address.size() && address[at] == ' ') ++at;
        std::string code;
        while (at < address.size() && address[at] >= '0' && address[at] <= '9') code += address[at++];
        if (code.empty() || code.size() > 3 || std::to_string(output->dwDestCountry) != code) __builtin_trap();
    }
    std::vector<uint64_t> aligned((total + 7) / 8, 0);
    std::memcpy(aligned.data(), exact.data(), total);
    CAddressTranslationInfo info;
    info.SetOutput(reinterpret_cast<const LINETRANSLATEOUTPUT*>(aligned.data()));
    LONG value = 0;
    info.get_TranslationResults(&value);
    info.get_DestinationCountryCode(&value);
    info.get_CurrentCountryCode(&value);
    ReadText(info, &CAddressTranslationInfo::get_DialableString);
    ReadText(info, &CAddressTranslationInfo::get_DisplayableString);
    return 0;
}
