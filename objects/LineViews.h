// Name tables of the line's descriptive capability getters, one name per bit from bit 0 (null-terminated,
// for FlagNamesText). The address-capability sentences end with CR LF, so that a text of them is one
// sentence a line.
#pragma once

extern const char* const kBearerModeNames[];
extern const char* const kAddressSharingNames[];
extern const char* const kAddressFeatureNames[];
extern const char* const kCallFeatureNames[];
extern const char* const kLineFeatureNames[];
extern const char* const kCallStateNames[];
extern const char* const kAddressCapFlagSentences[];
