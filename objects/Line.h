// The public line object: one per telephony line device per registered control.
#pragma once

#include "control/InvisibleWindow.h"
#include "control/MyIUnknown.h"
#include "tapi/TapiLine.h"

class CLine : public InvisibleWindowSink, public IMyIUnknown, public CTapiLine {};
