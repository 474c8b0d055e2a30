/*
 * Drives the logging of a CVesmor control and checks both of its outputs: the log file in a
 * scratch directory and the events that reach the registered callback. A test usually writes
 * entries with WriteLog, closes the log and reads the file back, or looks at what EventRecorder
 * collected. The recorder is one shared instance, so it is cleared before each test and again
 * between the steps of a test. The rotation tests instead watch file sizes and the appearance of
 * the .backup file while the log is open.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "EventRecorder.h"
#include "TestFiles.h"
#include "control/Vesmor.h"

namespace {

// Gives each test a control with an open log. TearDown runs before the members are destroyed, so
// the control is gone before the scratch directory object and the path string are.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventRecorder::Instance().Clear();
        control = new CVesmor();
        // The callback is registered before the log is opened, so events fired while opening are
        // recorded too.
        control->SetCallBack(&EventRecorder::Callback);
        logPath = dir.File("vesmor.log");
        control->set_LogFile(logPath.c_str());
        ASSERT_EQ(control->OpenLogFile(), S_OK);
    }
    void TearDown() override {
        // The control is a raw pointer owned by the fixture; it is shut down first and then ends
        // itself through Destroy instead of delete.
        control->Uninitialize();
        control->Destroy();
    }

    ScratchDir dir;
    std::string logPath;
    CVesmor* control = nullptr;
};

TEST_F(LogTest, EntryFormatWithTimeStampPrefixAndCode) {
    // The five entries cover the optional parts. Code 0 adds nothing, while any other code here,
    // the negative one included, is appended as "(code:n)". A null line name gives no prefix, but
    // an empty one still gives "Line:'' ".
    control->WriteLog(LOG_DEBUG, 0, nullptr, "plain %d", 1);
    control->WriteLog(LOG_DEBUG, 109, nullptr, "with code");
    control->WriteLog(LOG_DEBUG, 0, "", "empty line name");
    control->WriteLog(LOG_DEBUG, 0, "Line #1", "named");
    control->WriteLog(LOG_DEBUG, -5, nullptr, "negative");
    control->CloseLogFile();

    // Every line: "yyyy-mm-dd hh:mm:ss.mmm--\t", the text, CR LF.
    std::string all = ReadWholeFile(logPath);
    // In this pattern a d stands for one digit and every other character for itself. It is 26
    // characters long, so the text of an entry starts at offset 26.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd--\t";
    int entries = 0;
    for (size_t start = 0; start < all.size(); ++entries) {
        // Stops the test before the loop below could index past the end of a cut-off last entry.
        ASSERT_GE(all.size() - start, shape.size());
        for (size_t i = 0; i < shape.size(); ++i) {
            char c = all[start + i];
            if (shape[i] == 'd')
                EXPECT_TRUE(c >= '0' && c <= '9') << all.substr(start, shape.size());
            else
                EXPECT_EQ(c, shape[i]) << all.substr(start, shape.size());
        }
        size_t end = all.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        // The first LF after the entry's start must be the one of its CR LF pair, so a bare LF
        // inside the entry would fail here.
        EXPECT_EQ(all.find('\n', start), end + 1);
        start = end + 2;
    }
    EXPECT_EQ(entries, 5);

    // LogLines returns the entries without the time stamp, which was checked above.
    std::vector<std::string> lines = LogLines(logPath);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "plain 1");
    EXPECT_EQ(lines[1], "with code(code:109)");
    EXPECT_EQ(lines[2], "Line:'' \tempty line name");
    EXPECT_EQ(lines[3], "Line:'Line #1' \tnamed");
    EXPECT_EQ(lines[4], "negative(code:-5)");
}

TEST_F(LogTest, MessagesComeFromTheStringTableByCode) {
    // With a null format the message is looked up by the code, and the code is still appended. A
    // table message can itself be a format: 115 takes the file name from the arguments that
    // follow.
    control->WriteLog(LOG_DEBUG, 153, nullptr, nullptr);
    control->WriteLog(LOG_DEBUG, 190, nullptr, nullptr);  // not in the table: empty message
    control->WriteLog(LOG_DEBUG, 0, nullptr, nullptr);    // neither format nor code: empty entry
    control->WriteLog(LOG_DEBUG, 115, nullptr, nullptr, "a.wav");
    control->CloseLogFile();
    std::vector<std::string> lines = LogLines(logPath);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "already in initialized state.(code:153)");
    EXPECT_EQ(lines[1], "(code:190)");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "File 'a.wav' NOT exist(code:115)");
}

TEST_F(LogTest, OutsideTextsAreNeverFormats) {
    // Only the format parameter may be interpreted. If the line's name or the finished text were
    // formatted a second time, their %s and %n would ask for arguments that were not passed.
    control->WriteLog(LOG_ERROR, 0, "%s%n%s", "%s", "%d%n");
    control->CloseLogFile();
    std::vector<std::string> lines = LogLines(logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Line:'%s%n%s' \t%d%n");
}

TEST_F(LogTest, LongEntriesAreCutAt2047Characters) {
    std::string big(5000, 'x');
    // The limit covers the prefix and the text but not the time stamp. "Line:'L' " with its tab
    // takes 10 characters, so 2037 of the 5000 x remain.
    control->WriteLog(LOG_DEBUG, 0, "L", "%s", big.c_str());
    control->CloseLogFile();
    std::vector<std::string> lines = LogLines(logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 2047u);
}

TEST_F(LogTest, EntriesAreCutTheSameWhereverTheLimitFalls) {
    // The limit inside the line's name, at its end, inside the text; a plain text and a formatted one.
    struct Case {
        size_t nameLength, textLength;
    };
    // The prefix adds 9 characters to the name. A name of 2040 is cut after its closing quote (6 +
    // 2040 + 1 = 2047) and one of 2039 loses just the tab. With a name of 100, 109 + 1940 = 2049
    // cuts two characters of the text. Without a name, 2046 and 2047 both fit whole.
    const Case cases[] = {{3000, 10}, {2040, 10}, {2039, 10}, {100, 1940}, {100, 1941}, {0, 2046}, {0, 2047}};
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const std::string name(c.nameLength, 'n');
        const std::string text(c.textLength, 't');
        const char* line = c.nameLength ? name.c_str() : nullptr;
        control->WriteLog(LOG_DEBUG, 0, line, "%s", text.c_str());
        // The same text again, but with its last character supplied by %c, so that it has to go
        // through real formatting and still be cut at the same place.
        control->WriteLog(LOG_DEBUG, 0, line, "%s%c", text.substr(1).c_str(), 't');
        const std::string whole = (line ? "Line:'" + name + "' \t" : std::string()) + text;
        // The expectation is built whole and then cut, so it does not depend on which part the
        // limit falls in.
        expected.push_back(whole.substr(0, 2047));
    }
    control->CloseLogFile();
    std::vector<std::string> lines = LogLines(logPath);
    ASSERT_EQ(lines.size(), 2 * expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[2 * i], expected[i]) << "case " << i;
        EXPECT_EQ(lines[2 * i + 1], expected[i]) << "case " << i << ", formatted";
    }
}

TEST_F(LogTest, LevelsDecideTheEvents) {
    auto& rec = EventRecorder::Instance();
    control->set_DebugLevel(LOG_TRACE);
    // An info entry fires its own event first and OnDebug after it. The code travels in the
    // event's first number and is not added to the event's text.
    control->WriteLog(LOG_INFO, 7, nullptr, "info text");
    auto events = rec.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].number, EVT_OnInfo);
    EXPECT_EQ(events[0].a, 7u);
    EXPECT_EQ(events[0].text, "info text");
    EXPECT_EQ(events[1].number, EVT_OnDebug);
    EXPECT_EQ(events[1].text, "info text");

    rec.Clear();
    // The debug level filters OnDebug only: of these three entries just the error gets through to
    // it, while OnInfo still fires at this level. The warning has no event of its own, which
    // leaves three events in total.
    control->set_DebugLevel(LOG_ERROR);
    control->WriteLog(LOG_WARN, 0, nullptr, "warn");
    control->WriteLog(LOG_INFO, 0, nullptr, "info");
    control->WriteLog(LOG_ERROR, 3, nullptr, "error");
    events = rec.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].number, EVT_OnInfo);
    EXPECT_EQ(events[1].number, EVT_OnError);
    EXPECT_EQ(events[1].text, "error");
    EXPECT_EQ(events[2].number, EVT_OnDebug);
    EXPECT_EQ(events[2].text, "error");

    rec.Clear();
    // A level of -1 lets even a trace entry through to OnDebug.
    control->set_DebugLevel(static_cast<log_level_t>(-1));
    control->WriteLog(LOG_TRACE, 0, nullptr, "trace");
    EXPECT_EQ(rec.Of(EVT_OnDebug).size(), 1u);
}

TEST_F(LogTest, ErrorEntriesKeepTheLastError) {
    // The kept error text includes the line prefix but not the code, which is read separately.
    control->WriteLog(LOG_ERROR, 42, "L", "first");
    LONG code = 0;
    std::string text;
    control->get_ErrCode(&code);
    control->get_ErrString(text);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(text, "Line:'L' \tfirst");

    // The error-text lookup keeps the TAPI code; message 122 leaves it in place.
    char name[64];
    // The lookup does two things: it writes the error's name into the buffer and stores the code
    // that the next entry must not replace with 122.
    control->LineErrorText(static_cast<LONG>(0x8000001C), name, sizeof(name));
    control->WriteLog(LOG_ERROR, 122, nullptr, nullptr, "Answer()", name);
    control->get_ErrCode(&code);
    control->get_ErrString(text);
    // 0x8000001C is negative as a LONG, so both sides are compared as unsigned values.
    EXPECT_EQ(static_cast<DWORD>(code), 0x8000001Cu);
    EXPECT_EQ(text, "Answer() method failed, TAPI Error Code=ERR_INVALCALLSTATE");

    // Code 0 is stored like any other, so an error entry without a code replaces the TAPI code
    // kept before.
    control->WriteLog(LOG_ERROR, 0, nullptr, "zero");
    control->get_ErrCode(&code);
    EXPECT_EQ(code, 0);
}

TEST_F(LogTest, MaxSizeSetterRules) {
    LONG size = 0;
    control->get_LogFileMaxSize(&size);
    EXPECT_EQ(size, 10485760);
    // A positive size that is too small is accepted with S_OK but changes nothing, so the default
    // of 10 * 1024 * 1024 stays. A negative one is refused with E_INVALIDARG. 0 is a valid setting
    // and turns rotation off.
    EXPECT_EQ(control->set_LogFileMaxSize(5000), S_OK);
    control->get_LogFileMaxSize(&size);
    EXPECT_EQ(size, 10485760);
    EXPECT_EQ(control->set_LogFileMaxSize(-1), E_INVALIDARG);
    EXPECT_EQ(control->set_LogFileMaxSize(0), S_OK);
    control->get_LogFileMaxSize(&size);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(control->set_LogFileMaxSize(8192), S_OK);
    control->get_LogFileMaxSize(&size);
    EXPECT_EQ(size, 8192);
}

TEST_F(LogTest, RotationMovesTheFileToItsBackup) {
    std::string backup = logPath + ".backup";
    {
        // A backup from an earlier run must be replaced by the rotation, not kept or appended to.
        std::ofstream old(backup);
        old << "an older backup\n";
    }
    control->set_LogFileMaxSize(8192);
    std::string filler(100, 'y');
    int written = 0;
    // Runs until the backup no longer holds the old text. An entry takes 26 + 105 + 2 = 133 bytes,
    // so the 62nd crosses the threshold: 61 * 133 = 8113 and 62 * 133 = 8246.
    while (!std::filesystem::exists(backup) || ReadWholeFile(backup) == "an older backup\n") {
        control->WriteLog(LOG_DEBUG, 0, nullptr, "%04d %s", written, filler.c_str());
        ASSERT_LT(++written, 200);
    }
    control->WriteLog(LOG_DEBUG, 0, nullptr, "after rotation");
    control->CloseLogFile();

    std::vector<std::string> old = LogLines(backup);
    ASSERT_FALSE(old.empty());
    char crossing[16];
    // The counter was raised after the last write, so the entry that caused the rotation carries
    // the number written - 1.
    std::snprintf(crossing, sizeof(crossing), "%04d", written - 1);
    EXPECT_EQ(old.back().substr(0, 4), crossing);
    EXPECT_GT(std::filesystem::file_size(backup), 8192u);
    std::vector<std::string> fresh = LogLines(logPath);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0], "after rotation");
}

TEST_F(LogTest, RotationHappensWhenTheFileOnDiskCrossesTheThreshold) {
    // The writer keeps the file's size itself: what was in the file before it was opened, and every line
    // end as the two bytes it takes on disk, count. Each entry that does not rotate leaves the file at
    // most at the threshold; the one that rotates is the last of the backup, and a new file starts.
    struct Case {
        size_t existing;     // bytes in the file before the log opens it
        const char* format;  // the entries' text
        LONG code;
    } cases[] = {
        {0, "%04d plain entry ......................................................", 0},
        {8000, "%04d after what was there", 0},
        {0, "\n\n%04d three lines in one entry\n", 0},
        {100, "%04d with a code", 109},
    };
    const std::string backup = logPath + ".backup";
    control->set_LogFileMaxSize(8192);
    for (const Case& c : cases) {
        control->CloseLogFile();
        std::filesystem::remove(backup);
        {
            // Binary mode keeps the number of existing bytes exact. The log is closed while its
            // file is replaced and then opened again, so that it has to take in the size it finds.
            std::ofstream out(logPath, std::ios::binary | std::ios::trunc);
            out << std::string(c.existing, 'x');
        }
        ASSERT_EQ(control->OpenLogFile(), S_OK);
        // The second round starts from the empty file the first rotation left, so it fails if the
        // size kept by the writer is not started again from 0.
        for (int rotation = 0; rotation < 2; ++rotation) {
            // The backup's existence is the signal that an entry rotated the file, so the previous
            // one has to go first.
            std::filesystem::remove(backup);
            // For the second case an entry takes 26 + 25 + 2 = 53 bytes: from 8000 the file grows
            // to 8053, 8106 and 8159, and the fourth entry crosses at 8212.
            for (int entry = 0;; ++entry) {
                ASSERT_LT(entry, 1000) << c.format;
                const uintmax_t before = std::filesystem::file_size(logPath);
                control->WriteLog(LOG_DEBUG, c.code, nullptr, c.format, entry);
                if (std::filesystem::exists(backup)) {
                    EXPECT_LE(before, 8192u) << c.format;
                    EXPECT_GT(std::filesystem::file_size(backup), 8192u) << c.format;
                    EXPECT_EQ(std::filesystem::file_size(logPath), 0u) << c.format;
                    if (rotation == 0) {
                        EXPECT_EQ(ReadWholeFile(backup).substr(0, c.existing), std::string(c.existing, 'x'));
                    }
                    break;
                }
                EXPECT_LE(std::filesystem::file_size(logPath), 8192u) << c.format << " entry " << entry;
            }
        }
    }
}

TEST_F(LogTest, LongTextIsWrittenWholeAsOneEntry) {
    // A finished text longer than an entry (as the system report writes) keeps all of its lines.
    std::string report = "=== head ===";
    for (int i = 0; i < 300; ++i) report += "\n#  device no." + std::to_string(i) + " = some name";
    EXPECT_EQ(control->WriteLogFile(report.c_str(), 0), S_OK);
    control->WriteLog(LOG_DEBUG, 0, nullptr, "next");
    control->CloseLogFile();
    std::vector<std::string> lines = LogLines(logPath);
    ASSERT_EQ(lines.size(), 302u);
    EXPECT_EQ(lines[0], "=== head ===");
    EXPECT_EQ(lines[300], "#  device no.299 = some name");
    EXPECT_EQ(lines[301], "next");
}

TEST_F(LogTest, NoRotationAtMaxSizeZero) {
    control->set_LogFileMaxSize(0);
    std::string filler(1000, 'z');
    // Each entry takes 26 + 1000 + 2 = 1028 bytes, so the file ends at 20560 bytes with nothing
    // moved away.
    for (int i = 0; i < 20; ++i) control->WriteLog(LOG_DEBUG, 0, nullptr, "%s", filler.c_str());
    control->CloseLogFile();
    EXPECT_FALSE(std::filesystem::exists(logPath + ".backup"));
    EXPECT_GT(std::filesystem::file_size(logPath), 20000u);
}

TEST_F(LogTest, EmptyLogFileClosesTheLog) {
    control->WriteLog(LOG_DEBUG, 0, nullptr, "before");
    // An empty name closes the log and forgets the wanted file, but entries keep firing their
    // events.
    control->set_LogFile("");
    EXPECT_FALSE(control->IsLogFileOpen());
    EventRecorder::Instance().Clear();
    control->WriteLog(LOG_INFO, 0, nullptr, "only events");
    EXPECT_EQ(EventRecorder::Instance().Of(EVT_OnInfo).size(), 1u);
    EXPECT_EQ(LogLines(logPath), std::vector<std::string>{"before"});
    EXPECT_EQ(control->OpenLogFile(), S_OK);  // nothing wanted: success without a file
    EXPECT_FALSE(control->IsLogFileOpen());
    // Writing directly to a log that is not open returns 1, not a failure HRESULT.
    EXPECT_EQ(control->WriteLogFile("x", 0), 1);
}

TEST_F(LogTest, ChangingTheLogFileReopensAtOnce) {
    std::string second = dir.File("second.log");
    // The log is open at this point, so the new name takes effect without another OpenLogFile.
    control->set_LogFile(second.c_str());
    EXPECT_TRUE(control->IsLogFileOpen());
    control->WriteLog(LOG_DEBUG, 0, nullptr, "goes to the second");
    control->set_LogFile(nullptr);  // ignored
    control->CloseLogFile();
    EXPECT_EQ(LogLines(second), std::vector<std::string>{"goes to the second"});
}

TEST_F(LogTest, UnopenableFileIsReportedThroughOnDebug) {
    // The log is closed first, so that setting the bad name does not already try to reopen it; the
    // attempt under test is the explicit OpenLogFile.
    control->set_LogFile("");
    std::string bad = dir.File("no/such/folder/x.log");
    control->set_LogFile(bad.c_str());
    EventRecorder::Instance().Clear();
    EXPECT_EQ(control->OpenLogFile(), E_FAIL);
    auto debug = EventRecorder::Instance().Of(EVT_OnDebug);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].text, "Can't open log file (" + bad + ") for saving (2).");
    EXPECT_EQ(control->WriteLogFile("x", 0), 1);
}

// A handler that logs again from inside an event must not change what the outer entry still fires.
CVesmor* g_nestingControl = nullptr;
// The callback is a plain function, so it reaches the control through the global pointer. The
// nested entry is an info entry and raises no OnError, which keeps this from recursing without
// end.
void NestingCallback(int32_t number, void* object, uint64_t a, int64_t b) {
    EventRecorder::Callback(number, object, a, b);
    if (number == EVT_OnError) g_nestingControl->WriteLog(LOG_INFO, 0, nullptr, "nested entry");
}

TEST_F(LogTest, NestedLoggingKeepsEachEventsText) {
    g_nestingControl = control;
    control->SetCallBack(&NestingCallback);
    control->WriteLog(LOG_ERROR, 1, nullptr, "outer entry");
    auto debug = EventRecorder::Instance().Of(EVT_OnDebug);
    // The nested entry is written while the outer one is still firing OnError, so its OnDebug
    // comes first. The outer OnDebug must then still carry its own text, which a buffer shared
    // between the two calls would have lost.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0].text, "nested entry");
    EXPECT_EQ(debug[1].text, "outer entry");
    // The plain recorder is put back so that nothing logged during TearDown runs through the
    // nesting callback.
    control->SetCallBack(&EventRecorder::Callback);
}

}  // namespace
