// One tone of a call's software tone list, as the tone monitor of a recording reads it: a node of a
// singly linked list the call owns, appended at the tail.
#pragma once

#include <cstdint>

struct MonitorToneEntry {
    uint32_t AppSpecific = 0;   // unique in the list; reported when the tone is found
    uint32_t MinPeriodOn = 0;   // ms the tone must last at least
    uint32_t MinPeriodOff = 0;  // ms of pause between repetitions
    double MaxAmpdB = 0.0;
    double MinAmpdB = 0.0;
    int32_t Frequency1 = 0;     // Hz; 0 = no frequency, negative = must be absent
    int32_t Frequency2 = 0;
    int32_t Frequency3 = 0;
    int32_t Frequency4 = 0;
    float Tolerance = 0.06f;    // the monitor's fixed relative frequency tolerance
    MonitorToneEntry* next = nullptr;
};
