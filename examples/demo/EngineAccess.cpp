// Engine and test-interface calls of the demo host (see EngineAccess.h).

#include "examples/demo/EngineAccess.h"

#include "objects/Line.h"

namespace demo {

bool CancelForwarding(Vesmor::TAPILine& line, int32_t addressID) {
    auto* native = static_cast<CLine*>(line.Line());
    return native && native->Forward(static_cast<DWORD>(addressID), nullptr, 0, nullptr, nullptr) == 0;
}

}  // namespace demo
