// A call from line 1 to line 2, answered and connected, for the scenarios that need one call with
// both ends in hand. Events reach the pair through Observe (called from the scenario's listener).
#pragma once

#include <atomic>

#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "examples/demo/DemoHost.h"
#include "examples/demo/NativeBridge.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"

namespace demo {

class CallPair {
public:
    CallPair(unsigned callerIndex = 0, unsigned calledIndex = 1) : m_callerIndex(callerIndex), m_calledIndex(calledIndex) {}
    // Events of other pairs' calls are told apart by line: an offering counts when it is on this
    // pair's called line.
    void Observe(int32_t number, void* object) {
        switch (number) {
        case EVT_OnOffering:
            if (object && m_calledLine.load() && static_cast<CCall*>(object)->GetLine() == m_calledLine.load()) m_answer.store(static_cast<CCall*>(object));
            break;
        case EVT_OnRing:
            if (object == m_answer.load()) ++m_ring;
            break;
        case EVT_OnConnected:
            if (Ours(object)) ++m_connected;
            break;
        case EVT_OnDisConnected:
            if (Ours(object)) ++m_disconnected;
            break;
        case EVT_OnEndCall:
            if (object == m_callerLine || object == m_calledLine) ++m_endCall;
            break;
        default: break;
        }
    }
    // 0 once line 1's call (Caller) and line 2's (Callee) are connected; else 1 after Fail.
    int Connect(CVesmor* control) {
        if (FAILED(control->get_Lines(&m_lines)) || !m_lines) return Fail("no line collection");
        m_callerLine = LineAt(m_lines, m_callerIndex);
        m_calledLine = LineAt(m_lines, m_calledIndex);
        if (!m_callerLine || !m_calledLine) return Fail("the scenario needs two lines");
        VARIANT_BOOL_T opened = 0;
        if (FAILED(m_callerLine.load()->Open(&opened)) || !opened) return Fail("line 1 did not open");
        if (FAILED(m_calledLine.load()->Open(&opened)) || !opened) return Fail("line 2 did not open");
        CCall* caller = nullptr;
        m_callerLine.load()->MakeCall(AddressOf(m_calledLine.load()).c_str(), &caller);
        m_caller.store(caller);
        if (!caller) return Fail("the call was not placed");
        if (!PumpUntil([this] { return m_answer.load() && m_ring.load() > 0; }, 5000))
            return Fail("line 2 was not offered the call");
        VARIANT_BOOL_T answered = 0;
        m_answer.load()->Answer(&answered);
        if (!answered) return Fail("line 2 could not answer");
        if (!PumpUntil([this] { return m_connected.load() >= 2; }, 5000)) return Fail("the call did not connect");
        return 0;
    }
    CCall* Caller() const { return m_caller.load(); }
    CCall* Callee() const { return m_answer.load(); }
    // Hangs up both ends and closes the lines.
    void Finish() {
        if (CCall* caller = m_caller.load()) {
            caller->Drop();
            if (PumpUntil([this] { return m_disconnected.load() >= 2; }, 5000) && m_answer.load())
                m_answer.load()->Drop();
            PumpUntil([this] { return m_endCall.load() >= 2; }, 5000);
            CLine::ReleaseCall(caller);
            m_caller.store(nullptr);
        }
        VARIANT_BOOL_T closed = 0;
        if (m_callerLine) m_callerLine.load()->Close(&closed);
        if (m_calledLine) m_calledLine.load()->Close(&closed);
        if (m_lines && m_lines->Release() == 0) m_lines->Destroy();
        m_lines = nullptr;
    }

private:
    bool Ours(void* object) const { return object && (object == m_caller.load() || object == m_answer.load()); }

    unsigned m_callerIndex, m_calledIndex;
    CTAPILines* m_lines = nullptr;
    std::atomic<CLine*> m_callerLine{nullptr};
    std::atomic<CLine*> m_calledLine{nullptr};
    std::atomic<CCall*> m_caller{nullptr};
    std::atomic<CCall*> m_answer{nullptr};
    std::atomic<int> m_ring{0}, m_connected{0}, m_disconnected{0}, m_endCall{0};
};

}  // namespace demo
