// Two real executables on one stand-in CAN bus, both on clocks the test
// drives: a programming host on controller A's serial port works with
// controller B's registers through the CANopen tunnel.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "core/plc_regs.h"
#include "platform/fileio.h"
#include "testsupport/board_clock.h"
#include "testsupport/can_pair.h"
#include "testsupport/can_peer.h"
#include "testsupport/firmware_process.h"
#include "testsupport/link_host.h"
#include "testsupport/net_config_builder.h"
#include "testsupport/reg_image.h"
#include "testsupport/shell.h"
#include "testsupport/temp_root.h"

namespace {

constexpr int kGuardMs = 30000;
constexpr u8 kNodeA = 1, kNodeB = 2;
constexpr u32 kR1 = 0x8000;  // bit address of %R1
constexpr u32 kSrWord = 127;  // register word of SR0

class CanTunnelSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.Init(root.Dir(), "-b"));
        // A in stop mode; B in stop mode with %R1 = 0x1234.
        ASSERT_NO_FATAL_FAILURE(Prepare(0, {{kSrWord + 29, kNodeA}, {kSrWord + 5, 0}}));
        ASSERT_NO_FATAL_FAILURE(Prepare(1, {{kSrWord + 29, kNodeB}, {kSrWord + 5, 0}, {(kRegR / 2), 0x1234}}));
        ASSERT_TRUE(serial.Open(root.Path("/dev/ttySP3")));
        ASSERT_TRUE(pair.Start()) << pair.Output();
        host = std::make_unique<LinkHost>(serial.Master(), 0, [this] { Step(2); });
    }
    void TearDown() override { pair.Stop(); }
    static bool Alive(FirmwareProcess& p) { return CanPair::Alive(p); }
    // Stored blocks from a first start, then the register image.
    void Prepare(int k, const std::vector<std::pair<u32, u16>>& words) {
        std::string output;
        ASSERT_TRUE(pair.FirstStart(k, &output)) << output;
        const std::vector<u8> image = RunModeRegisterImage(words);
        ASSERT_TRUE(File_WriteAtomic(pair.Dir(k) + "/mnt/cfg/autoreg.dta", image.data(), image.size()));
    }
    // Both clocks by ms milliseconds (B's while it lives).
    bool Step(u64 ms) { return pair.Step(ms); }
    bool Advance(const std::function<bool()>& condition, u64 maxMs) { return pair.AdvanceUntil(condition, maxMs); }

    TempRoot root;
    CanPair pair;
    FirmwareProcess& a = pair.Process(0);
    FirmwareProcess& b = pair.Process(1);
    LinkPty serial;
    std::unique_ptr<LinkHost> host;
};

TEST_F(CanTunnelSystem, HostOnControllerAReadsAndWritesControllerBsRegisters) {
    u8 node = 0;
    ASSERT_TRUE(host->NodeId(&node)) << a.Output();
    ASSERT_EQ(node, kNodeA);
    // A register read of node B, relayed through the tunnel.
    LinkHost::Reply r = host->ReadRegs(kNodeB, kR1, 16, kGuardMs);
    ASSERT_TRUE(r.frame) << a.Output() << b.Output();
    EXPECT_EQ(r.data, (std::vector<u8>{0x34, 0x12}));
    // A write on B, then both registers read back in one frame longer than
    // one segment.
    ASSERT_EQ(host->WriteRegs(kNodeB, kR1 + 16, 16, {0x78, 0x56}, kGuardMs), 0xA0);
    r = host->ReadRegs(kNodeB, kR1, 32, kGuardMs);
    ASSERT_TRUE(r.frame);
    EXPECT_EQ(r.data, (std::vector<u8>{0x34, 0x12, 0x78, 0x56}));
    // A's own registers are untouched.
    r = host->ReadRegs(kNodeA, kR1, 32, kGuardMs);
    ASSERT_TRUE(r.frame);
    EXPECT_EQ(r.data, (std::vector<u8>{0, 0, 0, 0}));
}

}  // namespace
