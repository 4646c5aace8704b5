// The runtime log: lines queued by the runtime's traces, warnings and errors,
// written by the log thread's pass (run at once here, on a hand-advanced
// clock the thread never sees move) to q4.log in the runtime's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "iec/ext/q4log.h"
#include "iec/kernel/q4host.h"
#include "testsupport/manual_clock.h"
#include "testsupport/temp_root.h"

namespace {

// Each test gets a fresh temporary root and a manual clock. The log is one process-wide state, so
// TearDown closes it after every test, and the next test's Open can then succeed, since Open
// returns 0 while the log is open.
class RuntimeLog : public ::testing::Test {
protected:
    // The tests also call Close on a log that is already closed, and that second Close has no
    // effect.
    void TearDown() override { Q4LOG_Close(); }
    std::string LogPath() { return root_.Path("q4.log"); }
    std::string OldPath() { return root_.Path("q4.old.log"); }
    // Reads the whole file as bytes, so newlines and lengths compare exactly.
    static std::string Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Size and end of a large file, for failure messages.
    static std::string Tail(const std::string& path) {
        const std::string s = Read(path);
        // Keeps only the last 48 characters, or all of them when the text is shorter, so a file
        // near kQ4LogRotateBytes does not flood the failure output.
        return std::to_string(s.size()) + " bytes ending \"" + s.substr(s.size() < 48 ? 0 : s.size() - 48) + "\"";
    }
    // Splits on '\n' and drops the newline. A last line without one is still returned, and a
    // missing file gives an empty vector.
    static std::vector<std::string> Lines(const std::string& path) {
        std::vector<std::string> out;
        std::ifstream f(path);
        for (std::string l; std::getline(f, l);) out.push_back(l);
        return out;
    }
    TempRoot root_;
    // 2021-03-05 12:00:00 UTC; the controller's clock keeps no offset in a
    // fresh root.
    ManualClock clock_;
    // Every line starts with this stamp, then the clock's milliseconds, then " : [TAG] " and the
    // text. The tests append the milliseconds themselves.
    const std::string kStamp = "2021/03/05 12:00:00,";
};

// Before Open, Trace, Warn and Err queue nothing, and Flush and Close do nothing. No thread runs
// and no file appears.
TEST_F(RuntimeLog, NeverOpenedLogTakesNothing) {
    Q4LOG_Trace("pump started");
    Q4LOG_Warn("pump slow");
    Q4LOG_Err("pump failed");
    EXPECT_EQ(Q4LOG_Pending(), 0u);
    Q4LOG_Flush();
    Q4LOG_Close();
    EXPECT_EQ(Q4LOG_ThreadState(), kQ4LogStopped);
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(RuntimeLog, LinesAreStampedTaggedAndSelectedByTheFlags) {
    clock_.AdvanceMs(7);  // the milliseconds print without padding
    // With 7 ms advanced, each expected line is kStamp, then "7", then the tag.
    const std::string t = kStamp + "7 : [Q4TRACE] ", w = kStamp + "7 : [Q4WARNING] ", e = kStamp + "7 : [Q4ERROR] ";
    struct Case {
        u32 flags;
        std::vector<std::string> lines;
    };
    // kQ4LogTraces selects traces and warnings, and kQ4LogErrors selects errors. kQ4LogFile alone
    // opens the log but writes none of the three.
    const std::vector<Case> cases = {
        {kQ4LogFile | kQ4LogTraces, {t + "valve open", w + "valve slow"}},
        {kQ4LogFile | kQ4LogErrors, {e + "valve stuck"}},
        {kQ4LogFile | kQ4LogTraces | kQ4LogErrors, {t + "valve open", w + "valve slow", e + "valve stuck"}},
        {kQ4LogFile, {}},
    };
    for (const Case& c : cases) {
        // A reopened log appends to the existing file, so each case removes it first to see only
        // its own lines.
        std::filesystem::remove(LogPath());
        ASSERT_EQ(Q4LOG_Open(c.flags), 1) << c.flags;
        Q4LOG_Trace("valve open");
        Q4LOG_Warn("valve slow");
        Q4LOG_Err("valve stuck");
        Q4LOG_Flush();
        EXPECT_EQ(Lines(LogPath()), c.lines) << c.flags;
        // Closed inside the loop because Open refuses a log that is already open.
        Q4LOG_Close();
    }

    // Cut to 79 characters; a trailing newline and control characters do not
    // break the file's lines.
    std::filesystem::remove(LogPath());
    ASSERT_EQ(Q4LOG_Open(kQ4LogFile | kQ4LogTraces), 1);
    // The 79-character cut counts the stamp and tag too, so the 200 'x' keep only 79 minus the
    // prefix length.
    const std::string longText(200, 'x');
    Q4LOG_Trace(longText.c_str());
    Q4LOG_Trace("IOCTL error\n");
    Q4LOG_Trace("a\tb\nc");
    Q4EVSTRACE("Cannot bind %s", "CAN port");  // the runtime's trace reaches the log
    Q4LOG_Flush();
    // The trailing newline vanishes, and the tab and the inner newline each become one space, so
    // every message stays on a single file line.
    EXPECT_EQ(Lines(LogPath()), (std::vector<std::string>{(t + longText).substr(0, 79), t + "IOCTL error",
                                                          t + "a b c", t + "Cannot bind CAN port"}));
    EXPECT_EQ(Q4LOG_Open(kQ4LogFile), 0) << "already open";
}

TEST_F(RuntimeLog, SixteenLinesWaitForAPassAndMoreAreDropped) {
    ASSERT_EQ(Q4LOG_Open(kQ4LogFile | kQ4LogTraces | kQ4LogErrors), 1);
    for (int k = 1; k <= 17; ++k) Q4LOG_Err(("line " + std::to_string(k)).c_str());
    EXPECT_EQ(Q4LOG_Pending(), kQ4LogSlots);
    // Lines reach the file only in a pass, so before Flush the file is absent or empty.
    EXPECT_FALSE(std::filesystem::exists(LogPath()) && !Read(LogPath()).empty()) << "nothing written before a pass";
    Q4LOG_Flush();
    EXPECT_EQ(Q4LOG_Pending(), 0u);
    Q4LOG_Trace("line 18");
    Q4LOG_Flush();
    std::vector<std::string> lines = Lines(LogPath());
    ASSERT_EQ(lines.size(), 17u);
    // The clock is never advanced in this test, so the milliseconds print as 0.
    EXPECT_EQ(lines[15], kStamp + "0 : [Q4ERROR] line 16");
    EXPECT_EQ(lines[16], kStamp + "0 : [Q4TRACE] line 18") << "the pass freed the slots";
}

// The size check runs before each line is written. Once q4.log holds kQ4LogRotateBytes or more, it
// replaces q4.old.log, and the line starts a new q4.log.
TEST_F(RuntimeLog, FullFileBecomesTheOldOneBeforeTheNextLine) {
    const std::string one = kStamp + "0 : [Q4TRACE] one\n", two = kStamp + "0 : [Q4TRACE] two\n";
    // One byte below the limit, the first line is appended and pushes the file over. Exactly at
    // the limit, the first line already rotates.
    for (u32 size : {kQ4LogRotateBytes - 1, kQ4LogRotateBytes}) {
        // The runtime folder must exist before the ofstreams below can create files in it.
        std::filesystem::create_directories(root_.Path("."));
        const std::string full(size, 'a');
        std::ofstream(LogPath(), std::ios::binary | std::ios::trunc) << full;
        std::ofstream(OldPath(), std::ios::binary | std::ios::trunc) << "older";
        ASSERT_EQ(Q4LOG_Open(kQ4LogFile | kQ4LogTraces), 1);
        Q4LOG_Trace("one");
        Q4LOG_Flush();
        if (size < kQ4LogRotateBytes) {
            // Compared through EXPECT_TRUE so that a failure prints Tail rather than the whole
            // large file.
            EXPECT_TRUE(Read(LogPath()) == full + one) << "appended below the limit: " << Tail(LogPath());
            EXPECT_EQ(Read(OldPath()), "older");
            // Now over the limit: the next line starts a new file.
            Q4LOG_Trace("two");
            Q4LOG_Flush();
            // The earlier old file's "older" is replaced, not kept.
            EXPECT_TRUE(Read(OldPath()) == full + one) << Tail(OldPath());
            EXPECT_EQ(Read(LogPath()), two);
        } else {
            EXPECT_TRUE(Read(OldPath()) == full) << "rotated at the limit: " << Tail(OldPath());
            EXPECT_EQ(Read(LogPath()), one);
        }
        Q4LOG_Close();
    }
}

// Open starts the log thread. Close writes the queue to the file before stopping it, and
// afterwards no new lines are queued.
TEST_F(RuntimeLog, CloseWritesWhatIsPendingAndStopsTheThread) {
    ASSERT_EQ(Q4LOG_Open(kQ4LogFile | kQ4LogTraces), 1);
    EXPECT_EQ(Q4LOG_ThreadState(), kQ4LogRunning);
    Q4LOG_Trace("before exit");
    Q4LOG_Close();
    EXPECT_EQ(Q4LOG_ThreadState(), kQ4LogStopped);
    EXPECT_EQ(Lines(LogPath()), std::vector<std::string>{kStamp + "0 : [Q4TRACE] before exit"});
    Q4LOG_Trace("after exit");
    EXPECT_EQ(Q4LOG_Pending(), 0u);
    Q4LOG_Close();

    // Opened again, it appends; syslog alone writes no file.
    ASSERT_EQ(Q4LOG_Open(kQ4LogFile | kQ4LogTraces), 1);
    Q4LOG_Trace("again");
    Q4LOG_Close();
    // The "before exit" line stays and "again" is appended, written by Close without any Flush.
    EXPECT_EQ(Lines(LogPath()).size(), 2u);
    std::filesystem::remove(LogPath());
    // kQ4LogSyslog without kQ4LogFile opens successfully but creates no q4.log.
    ASSERT_EQ(Q4LOG_Open(kQ4LogSyslog | kQ4LogTraces | kQ4LogErrors), 1);
    Q4LOG_Err("syslog only");
    Q4LOG_Flush();
    Q4LOG_Close();
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

}  // namespace
