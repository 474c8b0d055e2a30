// Dialing information of the virtual telephony service (locations, calling cards, countries, address
// translation) and assisted telephony (make-call requests and their recipients).
#include <algorithm>
#include <cctype>

#include "platform/telephony/vt_service.h"
#include "platform/win32/win32_text.h"

using namespace vt;

namespace {

struct Country {
    DWORD code;
    const char* name;
    const char* sameArea;
    const char* longDistance;
    const char* international;
};

// Country id = country code here. Ascending, so that dwNextCountryID walks the list.
const Country kCountries[] = {
    {1, "United States of America", "G", "1FG", "011EFG"},
    {33, "France", "G", "0FG", "00EFG"},
    {44, "United Kingdom", "G", "0FG", "00EFG"},
    {49, "Germany", "G", "0FG", "00EFG"},
    {61, "Australia", "G", "0FG", "0011EFG"},
    {81, "Japan", "G", "0FG", "010EFG"},
    {86, "China", "G", "0FG", "00EFG"},
    {91, "India", "G", "0FG", "00EFG"},
};

const Country* FindCountry(DWORD code) {
    for (const auto& c : kCountries)
        if (c.code == code) return &c;
    return nullptr;
}

// Collects the texts of a block behind its entries; offsets count from the start of the block.
class TextArea {
public:
    explicit TextArea(size_t start) : next_(start) {}
    // Returns the offset of the text (with its NUL); size 0 and offset 0 for an empty text.
    void Add(const std::string& text, DWORD* size, DWORD* offset) {
        if (text.empty()) {
            *size = *offset = 0;
            return;
        }
        *size = (DWORD)text.size() + 1;
        *offset = (DWORD)next_;
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        next_ += text.size() + 1;
    }
    const std::vector<BYTE>& Bytes() const { return bytes_; }

private:
    size_t next_;
    std::vector<BYTE> bytes_;
};

// Writes a whole block (fixed part included in image) when it fits; otherwise only the header fields
// with dwNeededSize and the counts of the fixed part (lists left at size and offset 0).
LONG EmitWhole(void* dst, std::vector<BYTE> image, const std::vector<BYTE>& shortHeader) {
    DWORD total;
    std::memcpy(&total, dst, 4);
    if (total < shortHeader.size()) return LINEERR_STRUCTURETOOSMALL;
    DWORD needed = (DWORD)image.size();
    if (total < needed) {
        std::vector<BYTE> h = shortHeader;
        DWORD used = (DWORD)h.size();
        std::memcpy(h.data(), &total, 4);
        std::memcpy(h.data() + 4, &needed, 4);
        std::memcpy(h.data() + 8, &used, 4);
        std::memcpy(dst, h.data(), h.size());
        return 0;
    }
    std::memcpy(image.data(), &total, 4);
    std::memcpy(image.data() + 4, &needed, 4);
    std::memcpy(image.data() + 8, &needed, 4);
    std::memcpy(dst, image.data(), image.size());
    return 0;
}

template <typename T>
void Append(std::vector<BYTE>& out, const T& value, size_t size = sizeof(T)) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    out.insert(out.end(), p, p + size);
}

const vtapi::Location* CurrentLocation(const Service& s) {
    for (const auto& l : s.locations)
        if (l.id == s.currentLocation) return &l;
    return s.locations.empty() ? nullptr : &s.locations.front();
}

// Expands a dialing rule: E = country code, F = area code, G = local number; other characters stay.
std::string ApplyRule(const std::string& rule, const std::string& country, const std::string& area,
                      const std::string& number) {
    std::string out;
    for (char c : rule) {
        if (c == 'E' || c == 'e')
            out += country;
        else if (c == 'F' || c == 'f')
            out += area;
        else if (c == 'G' || c == 'g')
            out += number;
        else if (c != 'H' && c != 'h')  // no card numbers are kept
            out += c;
    }
    return out;
}

// A local number whose first three digits are in the location's toll prefix list (",800,900,") is dialed
// as a long-distance call within the area.
bool InTollList(const std::string& list, const std::string& number) {
    if (list.empty() || number.size() < 3) return false;
    return ("," + list + ",").find("," + number.substr(0, 3) + ",") != std::string::npos;
}

// The results that the dialing modifiers of a dialable string add.
DWORD ModifierResults(const std::string& dialable) {
    DWORD results = 0;
    for (char c : dialable) {
        if (c == '$') results |= LINETRANSLATERESULT_DIALBILLING;
        if (c == '@') results |= LINETRANSLATERESULT_DIALQUIET;
        if (c == 'W' || c == 'w') results |= LINETRANSLATERESULT_DIALDIALTONE;
        if (c == '?') results |= LINETRANSLATERESULT_DIALPROMPT;
    }
    return results;
}

// A country code as telephony numbers carry it: one to three digits, the first not 0 (the codes of the
// country list are of that form). Anything else, a code too long to be one included, is no country code.
bool CountryCodeOf(const std::string& digits, DWORD* code) {
    if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
    DWORD value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + DWORD(c - '0');
    }
    *code = value;
    return true;
}

std::string Digits(const std::string& s) {
    std::string out;
    for (char c : s)
        if (std::isdigit((unsigned char)c) || c == '*' || c == '#') out += c;
    return out;
}

}  // namespace

// ---- Translate capabilities and locations ---------------------------------------------------------------

LONG lineGetTranslateCapsA(HLINEAPP hLineApp, DWORD dwAPIVersion, LPLINETRANSLATECAPS lpTranslateCaps) {
    Txn t;
    if (auto force = TakeForce("lineGetTranslateCapsA")) return force->result;
    if (hLineApp && !FindApp(hLineApp, Kind::Line)) return LINEERR_INVALAPPHANDLE;
    if (!KnownApi(dwAPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
    if (!lpTranslateCaps) return LINEERR_INVALPOINTER;
    const bool full = dwAPIVersion >= 0x00010004u;
    const size_t locSize = full ? sizeof(LINELOCATIONENTRY) : offsetof(LINELOCATIONENTRY, dwLocalAccessCodeSize);
    const size_t cardSize = full ? sizeof(LINECARDENTRY) : offsetof(LINECARDENTRY, dwCardNumberDigits);
    LINETRANSLATECAPS caps{};
    caps.dwNumLocations = (DWORD)t.s.locations.size();
    caps.dwLocationListSize = (DWORD)(locSize * t.s.locations.size());
    caps.dwLocationListOffset = sizeof caps;
    caps.dwCurrentLocationID = t.s.currentLocation;
    caps.dwNumCards = (DWORD)t.s.cards.size();
    caps.dwCardListSize = (DWORD)(cardSize * t.s.cards.size());
    caps.dwCardListOffset = caps.dwLocationListOffset + caps.dwLocationListSize;
    caps.dwCurrentPreferredCardID = t.s.preferredCard;
    TextArea texts(caps.dwCardListOffset + caps.dwCardListSize);
    std::vector<BYTE> entries;
    for (const auto& l : t.s.locations) {
        LINELOCATIONENTRY e{};
        e.dwPermanentLocationID = l.id;
        texts.Add(l.name, &e.dwLocationNameSize, &e.dwLocationNameOffset);
        e.dwCountryCode = l.countryCode;
        texts.Add(l.cityCode, &e.dwCityCodeSize, &e.dwCityCodeOffset);
        e.dwPreferredCardID = l.preferredCardId;
        if (full) {
            texts.Add(l.localAccessCode, &e.dwLocalAccessCodeSize, &e.dwLocalAccessCodeOffset);
            texts.Add(l.longDistanceAccessCode, &e.dwLongDistanceAccessCodeSize, &e.dwLongDistanceAccessCodeOffset);
            texts.Add(l.tollPrefixList, &e.dwTollPrefixListSize, &e.dwTollPrefixListOffset);
            e.dwCountryID = l.countryCode;
            e.dwOptions = l.options;
            texts.Add(l.cancelCallWaiting, &e.dwCancelCallWaitingSize, &e.dwCancelCallWaitingOffset);
        }
        Append(entries, e, locSize);
    }
    for (const auto& c : t.s.cards) {
        LINECARDENTRY e{};
        e.dwPermanentCardID = c.id;
        texts.Add(c.name, &e.dwCardNameSize, &e.dwCardNameOffset);
        if (full) {
            e.dwCardNumberDigits = c.numberDigits;
            texts.Add(c.sameAreaRule, &e.dwSameAreaRuleSize, &e.dwSameAreaRuleOffset);
            texts.Add(c.longDistanceRule, &e.dwLongDistanceRuleSize, &e.dwLongDistanceRuleOffset);
            texts.Add(c.internationalRule, &e.dwInternationalRuleSize, &e.dwInternationalRuleOffset);
            e.dwOptions = c.options;
        }
        Append(entries, e, cardSize);
    }
    std::vector<BYTE> image;
    Append(image, caps);
    image.insert(image.end(), entries.begin(), entries.end());
    image.insert(image.end(), texts.Bytes().begin(), texts.Bytes().end());
    LINETRANSLATECAPS header = caps;
    header.dwLocationListSize = header.dwLocationListOffset = 0;
    header.dwCardListSize = header.dwCardListOffset = 0;
    std::vector<BYTE> shortHeader;
    Append(shortHeader, header);
    return EmitWhole(lpTranslateCaps, image, shortHeader);
}

LONG lineSetCurrentLocation(HLINEAPP hLineApp, DWORD dwLocation) {
    Txn t;
    if (auto force = TakeForce("lineSetCurrentLocation")) return force->result;
    if (!FindApp(hLineApp, Kind::Line)) return LINEERR_INVALAPPHANDLE;
    bool known = false;
    for (const auto& l : t.s.locations) known |= l.id == dwLocation;
    if (!known) return LINEERR_INVALLOCATION;
    if (t.s.currentLocation != dwLocation) {
        t.s.currentLocation = dwLocation;
        for (auto& [key, line] : t.s.lines) LineDevState(line, LINEDEVSTATE_TRANSLATECHANGE, 0, 0);
    }
    return 0;
}

LONG lineGetCountryA(DWORD dwCountryID, DWORD dwAPIVersion, LPLINECOUNTRYLIST lpLineCountryList) {
    Txn t;
    if (auto force = TakeForce("lineGetCountryA")) return force->result;
    if (!KnownApi(dwAPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
    if (!lpLineCountryList) return LINEERR_INVALPOINTER;
    std::vector<const Country*> list;
    for (const auto& c : kCountries)
        if (dwCountryID == 0 || c.code == dwCountryID) list.push_back(&c);
    if (list.empty()) return LINEERR_INVALCOUNTRYCODE;
    LINECOUNTRYLIST head{};
    head.dwNumCountries = (DWORD)list.size();
    head.dwCountryListSize = (DWORD)(list.size() * sizeof(LINECOUNTRYENTRY));
    head.dwCountryListOffset = sizeof head;
    TextArea texts(head.dwCountryListOffset + head.dwCountryListSize);
    std::vector<BYTE> entries;
    for (size_t i = 0; i < list.size(); ++i) {
        const Country& c = *list[i];
        LINECOUNTRYENTRY e{};
        e.dwCountryID = c.code;
        e.dwCountryCode = c.code;
        e.dwNextCountryID = (dwCountryID == 0 && i + 1 < list.size()) ? list[i + 1]->code : 0;
        texts.Add(c.name, &e.dwCountryNameSize, &e.dwCountryNameOffset);
        texts.Add(c.sameArea, &e.dwSameAreaRuleSize, &e.dwSameAreaRuleOffset);
        texts.Add(c.longDistance, &e.dwLongDistanceRuleSize, &e.dwLongDistanceRuleOffset);
        texts.Add(c.international, &e.dwInternationalRuleSize, &e.dwInternationalRuleOffset);
        Append(entries, e);
    }
    std::vector<BYTE> image;
    Append(image, head);
    image.insert(image.end(), entries.begin(), entries.end());
    image.insert(image.end(), texts.Bytes().begin(), texts.Bytes().end());
    LINECOUNTRYLIST header = head;
    header.dwCountryListSize = header.dwCountryListOffset = 0;
    std::vector<BYTE> shortHeader;
    Append(shortHeader, header);
    return EmitWhole(lpLineCountryList, image, shortHeader);
}

LONG lineTranslateAddressA(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAPIVersion, LPCSTR lpszAddressIn,
                           DWORD dwCard, DWORD dwTranslateOptions, LPLINETRANSLATEOUTPUT lpTranslateOutput) {
    Txn t;
    auto force = TakeForce("lineTranslateAddressA", true);
    if (force && force->result != LINEERR_STRUCTURETOOSMALL && force->type == Force::Type::Result)
        return force->result;
    LONG err;
    if (!LineOfApp(hLineApp, dwDeviceID, &err)) return err;
    if (!KnownApi(dwAPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
    if (!lpszAddressIn || !lpTranslateOutput) return LINEERR_INVALPOINTER;
    // A card named by the caller dials by its own rules (where it has them) instead of the country's.
    const vtapi::CallingCard* card = nullptr;
    if (dwTranslateOptions & LINETRANSLATEOPTION_CARDOVERRIDE) {
        for (const auto& c : t.s.cards)
            if (c.id == dwCard) card = &c;
        if (!card) return LINEERR_INVALCARD;
    }
    const vtapi::Location* here = CurrentLocation(t.s);
    DWORD hereCountry = here ? here->countryCode : 1;
    std::string in = lpszAddressIn, dialable = in, displayable = in;
    DWORD results = 0, dest = hereCountry;
    if (!in.empty() && in[0] == '+') {
        // Canonical: +Country [(Area)] Number [| subaddress]
        std::string body = in.substr(1), sub;
        if (auto bar = body.find('|'); bar != std::string::npos) {
            sub = body.substr(bar);
            body = body.substr(0, bar);
        }
        size_t i = 0;
        while (i < body.size() && body[i] == ' ') ++i;
        size_t start = i;
        while (i < body.size() && std::isdigit((unsigned char)body[i])) ++i;
        std::string country = body.substr(start, i - start), area;
        if (auto open = body.find('(', i); open != std::string::npos) {
            auto close = body.find(')', open);
            if (close == std::string::npos) return LINEERR_INVALADDRESS;
            area = Digits(body.substr(open + 1, close - open - 1));
            i = close + 1;
        }
        std::string number = Digits(body.substr(i));
        if (number.empty() || !CountryCodeOf(country, &dest)) return LINEERR_INVALADDRESS;
        results = LINETRANSLATERESULT_CANONICAL;
        const Country* countryRules = FindCountry(hereCountry);
        const std::string sameAreaRule =
            card && !card->sameAreaRule.empty() ? card->sameAreaRule : (countryRules ? countryRules->sameArea : "G");
        const std::string longDistanceRule = card && !card->longDistanceRule.empty()
                                                 ? card->longDistanceRule
                                                 : (countryRules ? countryRules->longDistance : "1FG");
        const std::string internationalRule = card && !card->internationalRule.empty()
                                                  ? card->internationalRule
                                                  : (countryRules ? countryRules->international : "011EFG");
        std::string prefix;
        if (here && (dwTranslateOptions & LINETRANSLATEOPTION_CANCELCALLWAITING)) prefix = here->cancelCallWaiting;
        bool sameArea = here && area == Digits(here->cityCode);
        const bool local = dest == hereCountry && !(dwTranslateOptions & LINETRANSLATEOPTION_FORCELD) &&
                           (sameArea || area.empty() || (dwTranslateOptions & LINETRANSLATEOPTION_FORCELOCAL));
        const bool toll = local && here && InTollList(here->tollPrefixList, number);
        if (local && here && !here->tollPrefixList.empty())
            results |= toll ? LINETRANSLATERESULT_INTOLLLIST : LINETRANSLATERESULT_NOTINTOLLLIST;
        if (local && !toll) {
            results |= LINETRANSLATERESULT_LOCAL;
            dialable = prefix + (here ? here->localAccessCode : "") + ApplyRule(sameAreaRule, country, area, number);
        } else if (dest == hereCountry) {
            results |= LINETRANSLATERESULT_LONGDISTANCE;
            if (toll && area.empty()) area = Digits(here->cityCode);
            dialable = prefix + (here ? here->longDistanceAccessCode : "") +
                       ApplyRule(longDistanceRule, country, area, number);
        } else {
            results |= LINETRANSLATERESULT_INTERNATIONAL;
            dialable = prefix + (here ? here->longDistanceAccessCode : "") +
                       ApplyRule(internationalRule, country, area, number);
        }
        dialable += sub;
        results |= ModifierResults(dialable);
        displayable = dialable;
    }
    LINETRANSLATEOUTPUT out{};
    out.dwCurrentCountry = hereCountry;
    out.dwDestCountry = dest;
    out.dwTranslateResults = results;
    Block b(&out, sizeof out, sizeof out);
    b.Text(offsetof(LINETRANSLATEOUTPUT, dwDialableStringSize), offsetof(LINETRANSLATEOUTPUT, dwDialableStringOffset),
           dialable);
    b.Text(offsetof(LINETRANSLATEOUTPUT, dwDisplayableStringSize),
           offsetof(LINETRANSLATEOUTPUT, dwDisplayableStringOffset), displayable);
    return b.Emit(lpTranslateOutput, LINEERR_STRUCTURETOOSMALL, force);
}

LONG lineTranslateDialogA(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAPIVersion, HWND, LPCSTR) {
    Txn t;
    if (auto force = TakeForce("lineTranslateDialogA")) return force->result;
    LONG err;
    if (!LineOfApp(hLineApp, dwDeviceID, &err)) return err;
    if (!KnownApi(dwAPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
    return 0;  // headless: as if the user confirmed the dialog unchanged
}

// ---- Assisted telephony -------------------------------------------------------------------------------------

namespace vt {

std::shared_ptr<App> Recipient() {
    std::shared_ptr<App> best;
    for (auto& [h, app] : S().apps)
        if (app->alive && app->kind == Kind::Line && app->recipient &&
            (!best || app->recipientOrder < best->recipientOrder))
            best = app;
    return best;
}

LONG PostRequest(const MakeCallRequest& request) {
    if (request.dest.empty()) return TAPIERR_INVALDESTADDRESS;
    auto app = Recipient();
    if (!app) return TAPIERR_NOREQUESTRECIPIENT;
    S().requests.push_back(request);
    Msg msg;
    msg.message = LINE_REQUEST;
    msg.instance = app->recipientInstance;
    msg.p1 = LINEREQUESTMODE_MAKECALL;
    Queue(*app, msg);
    return 0;
}

}  // namespace vt

LONG lineRegisterRequestRecipient(HLINEAPP hLineApp, DWORD dwRegistrationInstance, DWORD dwRequestMode,
                                  DWORD bEnable) {
    Txn t;
    if (auto force = TakeForce("lineRegisterRequestRecipient")) return force->result;
    auto app = FindApp(hLineApp, Kind::Line);
    if (!app) return LINEERR_INVALAPPHANDLE;
    if (dwRequestMode & ~(LINEREQUESTMODE_MAKECALL | LINEREQUESTMODE_MEDIACALL) || dwRequestMode == 0)
        return LINEERR_INVALREQUESTMODE;
    if (!(dwRequestMode & LINEREQUESTMODE_MAKECALL)) return LINEERR_OPERATIONUNAVAIL;
    if (bEnable) {
        app->recipient = true;
        app->recipientInstance = dwRegistrationInstance;
        app->recipientOrder = t.s.nextOrder++;
        if (!t.s.requests.empty() && Recipient() == app) {
            Msg msg;
            msg.message = LINE_REQUEST;
            msg.instance = dwRegistrationInstance;
            msg.p1 = LINEREQUESTMODE_MAKECALL;
            Queue(*app, msg);
        }
    } else {
        app->recipient = false;
    }
    return 0;
}

namespace {

LONG TakeRequest(const char* function, HLINEAPP hLineApp, DWORD dwRequestMode, LPVOID buffer,
                 MakeCallRequest* out) {
    if (auto force = TakeForce(function)) return force->result;
    auto app = FindApp(hLineApp, Kind::Line);
    if (!app) return LINEERR_INVALAPPHANDLE;
    if (dwRequestMode != LINEREQUESTMODE_MAKECALL) return LINEERR_INVALREQUESTMODE;
    if (!app->recipient) return LINEERR_NOTREGISTERED;
    if (!buffer) return LINEERR_INVALPOINTER;
    if (S().requests.empty()) return LINEERR_NOREQUEST;
    *out = S().requests.front();
    S().requests.pop_front();
    return 0;
}

template <typename C>
void CopyText(C* dst, size_t capacity, const std::basic_string<C>& text) {
    size_t n = std::min(text.size(), capacity - 1);
    std::copy(text.begin(), text.begin() + n, dst);
    std::fill(dst + n, dst + capacity, C(0));
}

}  // namespace

LONG lineGetRequestA(HLINEAPP hLineApp, DWORD dwRequestMode, LPVOID lpRequestBuffer) {
    Txn t;
    MakeCallRequest r;
    if (LONG e = TakeRequest("lineGetRequestA", hLineApp, dwRequestMode, lpRequestBuffer, &r)) return e;
    auto* out = static_cast<LINEREQMAKECALL*>(lpRequestBuffer);
    CopyText(out->szDestAddress, TAPIMAXDESTADDRESSSIZE, r.dest);
    CopyText(out->szAppName, TAPIMAXAPPNAMESIZE, r.app);
    CopyText(out->szCalledParty, TAPIMAXCALLEDPARTYSIZE, r.called);
    CopyText(out->szComment, TAPIMAXCOMMENTSIZE, r.comment);
    return 0;
}

LONG lineGetRequestW(HLINEAPP hLineApp, DWORD dwRequestMode, LPVOID lpRequestBuffer) {
    Txn t;
    MakeCallRequest r;
    if (LONG e = TakeRequest("lineGetRequestW", hLineApp, dwRequestMode, lpRequestBuffer, &r)) return e;
    auto* out = static_cast<LINEREQMAKECALLW*>(lpRequestBuffer);
    CopyText(out->szDestAddress, TAPIMAXDESTADDRESSSIZE, Utf8ToUtf16(r.dest));
    CopyText(out->szAppName, TAPIMAXAPPNAMESIZE, Utf8ToUtf16(r.app));
    CopyText(out->szCalledParty, TAPIMAXCALLEDPARTYSIZE, Utf8ToUtf16(r.called));
    CopyText(out->szComment, TAPIMAXCOMMENTSIZE, Utf8ToUtf16(r.comment));
    return 0;
}

LONG tapiRequestMakeCallA(LPCSTR lpszDestAddress, LPCSTR lpszAppName, LPCSTR lpszCalledParty, LPCSTR lpszComment) {
    Txn t;
    if (auto force = TakeForce("tapiRequestMakeCallA")) return force->result;
    if (!lpszDestAddress) return TAPIERR_INVALDESTADDRESS;
    return PostRequest({Str(lpszDestAddress), Str(lpszAppName), Str(lpszCalledParty), Str(lpszComment)});
}
