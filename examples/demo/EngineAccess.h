// The few things the scenarios do that the public classes do not offer: playing the far side through
// the virtual telephony service's test interface (a phone's hook switch, the simulated modem's
// transcript) and ending an address's forwarding. Every engine or platform call of the demo host
// lives behind these functions, in EngineAccess.cpp; everything else uses the public classes only.
#pragma once

#include <cstdint>

#include <Vesmor/Vesmor.h>

namespace demo {

// Ends the forwarding of the line's address (the line forwards it with no list); false when refused.
bool CancelForwarding(Vesmor::TAPILine& line, int32_t addressID);

}  // namespace demo
