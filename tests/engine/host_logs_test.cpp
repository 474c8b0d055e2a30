// The files a host is left with: the AT log of a line in AT-command mode lies beside the control's log
// and goes with it (an empty LogFile turns both off); with VESMOR_DEBUG_STDERR set, standard error
// shows the log's entries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "LineFixture.h"
#include "modem/AtCmdCall.h"
#include "platform/telephony/vt_modem.h"

namespace {

using linetest::LineFixture;
using linetest::PumpFor;

class HostLogs : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        sim_ = vtmodem::ModemOfLine(5);
        ASSERT_TRUE(sim_);
        Events().Clear();
    }
    void TearDown() override {
        sim_.reset();
        EXPECT_TRUE(vtapi::Reset());
    }
    // Initialises a control with that LogFile, opens the modem line in AT-command mode until the modem
    // is set up, and closes it all again.
    void RunModemLine(const std::string& logFile) {
        control = new CVesmor();
        control->SetCallBack(&linetest::LineEventLog::Callback);
        control->set_LogFile(logFile.c_str());
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(S_OK, control->Initialize(&started));
        CLine* at = nullptr;
        for (CLine* l : Lines())
            if (l->GetName().find("Simulated Voice Modem") != std::string::npos) at = l;
        ASSERT_TRUE(at);
        EXPECT_EQ(S_OK, at->set_ATCommandMode(-1));
        VARIANT_BOOL_T opened = 0;
        EXPECT_EQ(S_OK, at->Open(&opened));
        EXPECT_NE(0, opened);
        EXPECT_TRUE(PumpUntil([&] { return at->GetATCall() && at->GetATCall()->GetState() == MODEM_STATE_IDLE; }, 5000));
        PumpFor(20);
        control->Uninitialize();
        control->Destroy();
        control = nullptr;
    }
    std::shared_ptr<vtmodem::SimulatedModem> sim_;
};

// The working folder of the test while it runs in it, and back.
class InFolder {
public:
    explicit InFolder(const std::string& folder) : m_before(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(m_before); }

private:
    std::filesystem::path m_before;
};

TEST_F(HostLogs, TheATLogLiesBesideTheControlsLogAndGoesWithIt) {
    ScratchDir work, logs;
    InFolder in(work.Path());
    ASSERT_NO_FATAL_FAILURE(RunModemLine(logs.File("host.log")));
    EXPECT_TRUE(std::filesystem::exists(logs.File("host.log")));
    EXPECT_GT(std::filesystem::file_size(logs.File("Vesmor_logAT.txt")), 0u);
    EXPECT_FALSE(std::filesystem::exists(work.File("Vesmor_logAT.txt")));  // nothing in the working folder

    ScratchDir quiet;
    InFolder inQuiet(quiet.Path());
    ASSERT_NO_FATAL_FAILURE(RunModemLine(""));  // no log: no AT log either
    EXPECT_TRUE(std::filesystem::is_empty(quiet.Path()));

    ScratchDir plain;
    InFolder inPlain(plain.Path());
    ASSERT_NO_FATAL_FAILURE(RunModemLine(".\\Vesmor_log.txt"));  // the default: both in the working folder
    EXPECT_TRUE(std::filesystem::exists(plain.File("Vesmor_log.txt")));
    EXPECT_TRUE(std::filesystem::exists(plain.File("Vesmor_logAT.txt")));
}

// Initialises a control without a log file; run as a child process by the test below.
TEST(HostLogsChild, InitialisesWithoutALogFile) {
    CVesmor* control = new CVesmor();
    control->set_LogFile("");
    VARIANT_BOOL_T started = 0;
    EXPECT_EQ(S_OK, control->Initialize(&started));
    control->Uninitialize();
    control->Destroy();
}

std::string ChildStderr(const std::string& environment) {
    const std::string command = environment + " /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=HostLogsChild.InitialisesWithoutALogFile 2>&1 >/dev/null";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "(no child)";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
    return out;
}

TEST(HostLogsStderr, ShowsTheLogsEntriesOnlyWhenTheHostAsks) {
    const std::string asked = ChildStderr("env VESMOR_DEBUG_STDERR=1");
    EXPECT_NE(asked.find("initialize successfully"), std::string::npos) << asked;
    EXPECT_NE(asked.find("--\t"), std::string::npos) << asked;  // as the log file has them, time stamp first
    EXPECT_EQ(ChildStderr("env -u VESMOR_DEBUG_STDERR"), "");
}

}  // namespace
