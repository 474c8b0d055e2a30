// Names of the telephony bit masks that log entries spell out, one name per bit from bit 0 upward.
// Every table ends with a null entry, as FlagNamesText and FirstFlagName expect.
#pragma once

// Media modes, as the open log lines name them (bit 0 has an empty name).
extern const char* const kMediaModeNames[];
// LINEDEVSTATE_ bits.
extern const char* const kLineDevStateNames[];
// LINECALLINFOSTATE_ bits.
extern const char* const kCallInfoStateNames[];
// LINECONNECTEDMODE_ bits.
extern const char* const kConnectedModeNames[];
// LINEBUSYMODE_ bits.
extern const char* const kBusyModeNames[];
// LINEDIALTONEMODE_ bits.
extern const char* const kDialToneModeNames[];
// LINEOFFERINGMODE_ bits.
extern const char* const kOfferingModeNames[];
// LINEDISCONNECTMODE_ bits.
extern const char* const kDisconnectModeNames[];
// LINESPECIALINFO_ bits.
extern const char* const kSpecialInfoNames[];
// LINEDIGITMODE_ bits.
extern const char* const kDigitModeNames[];
