// A call from line 1 to line 2, answered and connected, for the scenarios that need one call with
// both ends in hand. Events reach the pair through Observe (called from the scenario's listener).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "DemoHost.h"

namespace demo {

class CallPair {
public:
    CallPair(unsigned callerIndex = 0, unsigned calledIndex = 1) : m_callerIndex(callerIndex), m_calledIndex(calledIndex) {}
    // Events of other pairs' calls are told apart by line: an offering counts when it is on this
    // pair's called line.
    void Observe(const Event& e) {
        switch (e.number) {
        case ev::OnOffering: {
            std::lock_guard<std::mutex> guard(m_lock);
            if (e.call && m_calledLine && e.call->LineOwner() == m_calledLine) m_answer = e.call;
            break;
        }
        case ev::OnRing:
            if (e.call && e.call == Callee()) ++m_ring;
            break;
        case ev::OnConnected:
            if (Ours(e.call)) ++m_connected;
            break;
        case ev::OnDisConnected:
            if (Ours(e.call)) ++m_disconnected;
            break;
        case ev::OnEndCall: {
            std::lock_guard<std::mutex> guard(m_lock);
            if (e.line && (e.line == m_callerLine || e.line == m_calledLine)) ++m_endCall;
            break;
        }
        default: break;
        }
    }
    // 0 once line 1's call (Caller) and line 2's (Callee) are connected; else 1 after Fail.
    int Connect() {
        std::shared_ptr<Vesmor::TAPILine> callerLine = LineAt(m_callerIndex), calledLine = LineAt(m_calledIndex);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_callerLine = callerLine;
            m_calledLine = calledLine;
        }
        if (!callerLine || !calledLine) return Fail("the scenario needs two lines");
        if (!callerLine->Open()) return Fail("line 1 did not open");
        if (!calledLine->Open()) return Fail("line 2 did not open");
        std::shared_ptr<Vesmor::TAPICall> caller = callerLine->MakeCall(AddressOf(calledLine));
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_caller = caller;
        }
        if (!caller) return Fail("the call was not placed");
        if (!PumpUntil([this] { return Callee() && m_ring.load() > 0; }, 5000))
            return Fail("line 2 was not offered the call");
        if (!Callee()->Answer()) return Fail("line 2 could not answer");
        if (!PumpUntil([this] { return m_connected.load() >= 2; }, 5000)) return Fail("the call did not connect");
        return 0;
    }
    std::shared_ptr<Vesmor::TAPICall> Caller() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_caller;
    }
    std::shared_ptr<Vesmor::TAPICall> Callee() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_answer;
    }
    // Hangs up both ends, closes the lines and disposes the pair's calls.
    void Finish() {
        if (std::shared_ptr<Vesmor::TAPICall> caller = Caller()) {
            caller->Drop();
            if (PumpUntil([this] { return m_disconnected.load() >= 2; }, 5000) && Callee()) Callee()->Drop();
            PumpUntil([this] { return m_endCall.load() >= 2; }, 5000);
            caller->Dispose();
        }
        // Events fire while the lines close: nothing here is called under the pair's lock.
        std::shared_ptr<Vesmor::TAPILine> callerLine, calledLine;
        std::shared_ptr<Vesmor::TAPICall> callee;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            callerLine = std::move(m_callerLine);
            calledLine = std::move(m_calledLine);
            callee = std::move(m_answer);
            m_caller.reset();
        }
        if (callerLine) callerLine->Close();
        if (calledLine) calledLine->Close();
        if (callee) callee->Dispose();
    }

private:
    bool Ours(const std::shared_ptr<Vesmor::TAPICall>& call) const {
        std::lock_guard<std::mutex> guard(m_lock);
        return call && (call == m_caller || call == m_answer);
    }

    unsigned m_callerIndex, m_calledIndex;
    mutable std::mutex m_lock;
    std::shared_ptr<Vesmor::TAPILine> m_callerLine, m_calledLine;
    std::shared_ptr<Vesmor::TAPICall> m_caller, m_answer;
    std::atomic<int> m_ring{0}, m_connected{0}, m_disconnected{0}, m_endCall{0};
};

}  // namespace demo
