// The voice modem engine's private messages to an AT-command line's hidden window. wParam is 0 in
// every one; "send" messages are delivered synchronously (their lParam text is valid during the call),
// the others are posted.
#pragma once

#include "platform/win32/win32_msg.h"

enum : UINT {
    WM_MODEM_ERROR = 1124,        // send: the error text
    WM_MODEM_NODIALTONE = 1126,   // post: 5
    WM_MODEM_RING = 1127,         // post: the ring count
    WM_MODEM_CONNECT = 1128,      // post: 0 connected, -1 failed
    WM_MODEM_DTMF = 1129,         // post: the digit character
    WM_MODEM_BUSY = 1130,         // post: 0
    WM_MODEM_SILENCE = 1131,      // post: 1 quiet, 0 silence
    WM_MODEM_HANGUP = 1133,       // post: 0 ok, -1 failed
    WM_MODEM_NOCARRIER = 1134,    // post: 4
    WM_MODEM_MEDIA = 1135,        // post: 32 fax calling tone, 16 data calling tone
    WM_MODEM_RINGBACK = 1136,     // post: 0
    WM_MODEM_DIALTONE = 1137,     // post: 0
    WM_MODEM_DIGITSDONE = 1138,   // post: 0 all sent, -1 a digit command failed
    WM_MODEM_CALLERID = 1139,     // send: 0 (the receiver reads the caller-ID fields)
    WM_MODEM_NOTIFY = 1140,       // send: a text
    WM_MODEM_RESPONSE = 1141,     // post: the length of the response line
};
