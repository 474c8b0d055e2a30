// The public phone object: one per telephony phone device per registered control.
#pragma once

#include "control/MyIUnknown.h"
#include "tapi/TapiPhone.h"

class CTAPIPhone : public IMyIUnknown, public CTapiPhone {};
