// A connected call between line 1001 and line 1002 of the virtual telephony service, for the speech
// tests: `outgoing` on the caller, `incoming` on the called line, both given back at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/LineFixture.h"
#include "objects/Call.h"

namespace speechtest {

class ConnectedCallTest : public ::testing::Test, public linetest::LineFixture {
protected:
    void SetUp() override { Start(false); }
    void TearDown() override {
        for (CCall* c : {outgoing, incoming})
            if (c) CLine::ReleaseCall(c);
        outgoing = incoming = nullptr;
        Stop();
    }
    CLine* LineOfNumber(const std::string& number) {
        for (CLine* line : Lines())
            if (line->GetName().find("(" + number + ")") != std::string::npos) return line;
        return nullptr;
    }
    void Connect() {
        CLine* caller = LineOfNumber("1001");
        CLine* callee = LineOfNumber("1002");
        ASSERT_NE(caller, nullptr);
        ASSERT_NE(callee, nullptr);
        VARIANT_BOOL_T opened = 0;
        ASSERT_EQ(caller->Open(&opened), S_OK);
        ASSERT_EQ(callee->Open(&opened), S_OK);
        ASSERT_EQ(caller->MakeCall("1002", &outgoing), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return (incoming = callee->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
        VARIANT_BOOL_T answered = 0;
        ASSERT_EQ(incoming->Answer(&answered), S_OK);
        ASSERT_TRUE(PumpUntil([&] {
            return incoming->GetCallState() == LINECALLSTATE_CONNECTED && outgoing->GetCallState() == LINECALLSTATE_CONNECTED;
        }));
    }

    CCall* outgoing = nullptr;
    CCall* incoming = nullptr;
};

}  // namespace speechtest
