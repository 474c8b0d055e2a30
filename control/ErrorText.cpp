/*
 * Finds names by position: an error code's low byte picks a slot in one of two constant tables,
 * while a mask's bits are walked in step with a name list the caller passes in. A code outside its
 * table's range comes back in hexadecimal, so an unknown code still shows up in a log. The
 * functions change no shared state and return strings of their own.
 */
#include "control/ErrorText.h"

#include <cstdio>
#include <cstring>

namespace {

// Indexed by the code's low byte minus 1; 0x80000004 and 0x80000031 have no name.
const char* const kLineErrors[] = {
    "ERR_ALLOCATED", "ERR_BADDEVICEID", "ERR_BEARERMODEUNAVAIL", "", "ERR_CALLUNAVAIL",
    "ERR_COMPLETIONOVERRUN", "ERR_CONFERENCEFULL", "ERR_DIALBILLING", "ERR_DIALDIALTONE", "ERR_DIALPROMPT",
    "ERR_DIALQUIET", "ERR_INCOMPATIBLEAPIVERSION", "ERR_INCOMPATIBLEEXTVERSION", "ERR_INIFILECORRUPT",
    "ERR_INUSE", "ERR_INVALADDRESS", "ERR_INVALADDRESSID", "ERR_INVALADDRESSMODE", "ERR_INVALADDRESSSTATE",
    "ERR_INVALAPPHANDLE", "ERR_INVALAPPNAME", "ERR_INVALBEARERMODE", "ERR_INVALCALLCOMPLMODE",
    "ERR_INVALCALLHANDLE", "ERR_INVALCALLPARAMS", "ERR_INVALCALLPRIVILEGE", "ERR_INVALCALLSELECT",
    "ERR_INVALCALLSTATE", "ERR_INVALCALLSTATELIST", "ERR_INVALCARD", "ERR_INVALCOMPLETIONID",
    "ERR_INVALCONFCALLHANDLE", "ERR_INVALCONSULTCALLHANDLE", "ERR_INVALCOUNTRYCODE", "ERR_INVALDEVICECLASS",
    "ERR_INVALDEVICEHANDLE", "ERR_INVALDIALPARAMS", "ERR_INVALDIGITLIST", "ERR_INVALDIGITMODE",
    "ERR_INVALDIGITS", "ERR_INVALEXTVERSION", "ERR_INVALGROUPID", "ERR_INVALLINEHANDLE", "ERR_INVALLINESTATE",
    "ERR_INVALLOCATION", "ERR_INVALMEDIALIST", "ERR_INVALMEDIAMODE", "ERR_INVALMESSAGEID", "",
    "ERR_INVALPARAM", "ERR_INVALPARKID", "ERR_INVALPARKMODE", "ERR_INVALPOINTER", "ERR_INVALPRIVSELECT",
    "ERR_INVALRATE", "ERR_INVALREQUESTMODE", "ERR_INVALTERMINALID", "ERR_INVALTERMINALMODE",
    "ERR_INVALTIMEOUT", "ERR_INVALTONE", "ERR_INVALTONELIST", "ERR_INVALTONEMODE", "ERR_INVALTRANSFERMODE",
    "ERR_LINEMAPPERFAILED", "ERR_NOCONFERENCE", "ERR_NODEVICE", "ERR_NODRIVER", "ERR_NOMEM", "ERR_NOREQUEST",
    "ERR_NOTOWNER", "ERR_NOTREGISTERED", "ERR_OPERATIONFAILED", "ERR_OPERATIONUNAVAIL", "ERR_RATEUNAVAIL",
    "ERR_RESOURCEUNAVAIL", "ERR_REQUESTOVERRUN", "ERR_STRUCTURETOOSMALL", "ERR_TARGETNOTFOUND",
    "ERR_TARGETSELF", "ERR_UNINITIALIZED", "ERR_USERUSERINFOTOOBIG", "ERR_REINIT", "ERR_ADDRESSBLOCKED",
    "ERR_BILLINGREJECTED", "ERR_INVALFEATURE", "ERR_NOMULTIPLEINSTANCE", "ERR_INVALAGENTID",
    "ERR_INVALAGENTGROUP", "ERR_INVALPASSWORD", "ERR_INVALAGENTSTATE", "ERR_INVALAGENTACTIVITY",
    "ERR_DIALVOICEDETECT", "ERR_USERCANCELLED", "ERR_INVALADDRESSTYPE", "ERR_INVALAGENTSESSIONSTATE",
    "ERR_DISCONNECTED", "ERR_SERVICE_NOT_RUNNING",
};

// Indexed by the code's low byte minus 1, one name per PHONEERR_ code from 0x90000001 to 0x90000023;
// 0x9000001E has no name.
const char* const kPhoneErrors[] = {
    "PHONEERR_ALLOCATED", "PHONEERR_BADDEVICEID", "PHONEERR_INCOMPATIBLEAPIVERSION",
    "PHONEERR_INCOMPATIBLEEXTVERSION", "PHONEERR_INIFILECORRUPT", "PHONEERR_INUSE", "PHONEERR_INVALAPPHANDLE",
    "PHONEERR_INVALAPPNAME", "PHONEERR_INVALBUTTONLAMPID", "PHONEERR_INVALBUTTONMODE",
    "PHONEERR_INVALBUTTONSTATE", "PHONEERR_INVALDATAID", "PHONEERR_INVALDEVICECLASS", "PHONEERR_INVALEXTVERSION",
    "PHONEERR_INVALHOOKSWITCHDEV", "PHONEERR_INVALHOOKSWITCHMODE", "PHONEERR_INVALLAMPMODE",
    "PHONEERR_INVALPARAM", "PHONEERR_INVALPHONEHANDLE", "PHONEERR_INVALPHONESTATE", "PHONEERR_INVALPOINTER",
    "PHONEERR_INVALPRIVILEGE", "PHONEERR_INVALRINGMODE", "PHONEERR_NODEVICE", "PHONEERR_NODRIVER",
    "PHONEERR_NOMEM", "PHONEERR_NOTOWNER", "PHONEERR_OPERATIONFAILED", "PHONEERR_OPERATIONUNAVAIL", nullptr,
    "PHONEERR_RESOURCEUNAVAIL", "PHONEERR_REQUESTOVERRUN", "PHONEERR_STRUCTURETOOSMALL",
    "PHONEERR_UNINITIALIZED", "PHONEERR_REINIT",
};
// Sets both the upper limit in PhoneErrorName and the table length checked below, so a new last
// code needs its name and this value changed together.
constexpr DWORD kLastPhoneError = 0x90000023u;

// 97 is 0x61, the low byte of the last code LineErrorName accepts. The array takes its length from
// its entries, so a dropped name, or two fused by a lost comma, stops the build here.
static_assert(sizeof(kLineErrors) / sizeof(kLineErrors[0]) == 97, "line error names");
static_assert(sizeof(kPhoneErrors) / sizeof(kPhoneErrors[0]) == (kLastPhoneError & 0xFFu), "phone error names");

std::string Hex(DWORD code) {
    char buffer[16];
    // Prefix, at most eight digits and the terminator need 11 of the 16 bytes. There is no zero
    // padding: 0x1F gives "0x1f".
    std::snprintf(buffer, sizeof(buffer), "0x%x", code);
    return buffer;
}

}  // namespace

std::string LineErrorName(DWORD code) {
    // The whole code is compared first, since the low byte alone would match other families too.
    // 0x80000005 takes slot 4, "ERR_CALLUNAVAIL".
    if (code >= 0x80000001u && code <= 0x80000061u) return kLineErrors[(code & 0xFFu) - 1];
    return Hex(code);
}

std::string PhoneErrorName(DWORD code) {
    if (code >= 0x90000001u && code <= kLastPhoneError) {
        const char* name = kPhoneErrors[(code & 0xFFu) - 1];
        // A std::string must not be built from a null pointer, so the null slot goes on to the
        // hexadecimal form.
        if (name) return name;
    }
    return Hex(code);
}

// Joins the names of the set bits, lowest first. Bits beyond the end of the list add nothing; a
// null list gives an empty text.
std::string FlagNamesText(DWORD mask, const char* const* names) {
    std::string text;
    if (!names) return text;
    for (const char* const* entry = names; *entry && mask; ++entry) {
        DWORD bit = mask & 1u;
        mask >>= 1;
        if (bit) {
            // A name holding a carriage return brings its own layout and goes in bare. The others
            // are padded on both sides, so mask 5 over A, B, C gives " A  C " with two spaces in
            // the middle.
            if (std::strchr(*entry, '\r')) {
                text += *entry;
            } else {
                text += ' ';
                text += *entry;
                text += ' ';
            }
        }
    }
    return text;
}

// Stops at the lowest set bit: mask 6 over A, B, C gives "B". Mask 0 gives "0", and a null list
// gives the mask in decimal.
std::string FirstFlagName(DWORD mask, const char* const* names) {
    if (names) {
        for (const char* const* entry = names; *entry; ++entry) {
            DWORD bit = mask & 1u;
            mask >>= 1;
            if (bit) return *entry;
        }
    }
    return std::to_string(mask);
}
