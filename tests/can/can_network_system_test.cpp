// Two real controllers with IEC applications on one stand-in CAN bus, on
// clocks the test drives: the first, made NMT master by its network table,
// reads an entry of the second's object dictionary with CANOPENSDOREAD; the
// second sends controller-network heartbeats with NETPUTHB, which a python3
// node of the bus sees at their identifiers and periods.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/plc_regs.h"
#include "io/canopen.h"
#include "io/canopen_table.h"
#include "platform/canbus.h"
#include "platform/fileio.h"
#include "testsupport/can_pair.h"
#include "testsupport/can_peer.h"
#include "testsupport/canopen_table_builder.h"
#include "testsupport/firmware_process.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/link_host.h"
#include "testsupport/net_config_builder.h"
#include "testsupport/peer_program.h"
#include "testsupport/reg_image.h"
#include "testsupport/shell.h"
#include "testsupport/temp_root.h"

namespace {

constexpr int kStartMs = 30000;
constexpr u8 kMasterId = 1, kSlaveId = 127;  // the second keeps the default node id
constexpr u32 kAQG1 = 1056;                  // location-table index of %AQG1
constexpr u32 kAqgBits = 0x400 + kRegAQG * 8;
constexpr u32 kMark = 0x1FFFFFFF;
// The heartbeats: node 40 I-heartbeats every 500 ms (period 501), node 41
// Q-heartbeats every 1000 ms.
constexpr u32 kIBeatId = 40 * 8 + 4, kQBeatId = 41 * 8 + 0;

// The reader: CANOPENSDOREAD of node 127's 0x1000:0, enabled in every
// cycle; a start refused while the node was not yet master (or not yet
// pre-operational) is tried again. Result words 0-7 show in %AQG1-8.
std::vector<u8> ReaderApp(RegLocTable* loc) {
    IecImageBuilder b;
    const u16 en = b.Var(kQ4TypeBool), one = b.Var(kQ4TypeBool, 1), hi = b.Var(kQ4TypeBool),
              lo = b.Var(kQ4TypeBool), retry = b.Var(kQ4TypeBool), first = b.Var(kQ4TypeBool, 1),
              no = b.Var(kQ4TypeBool);
    const u16 req = b.Array(kQ4TypeInt, 3), res = b.Array(kQ4TypeInt, 8);
    const u16 k1 = b.Var(kQ4TypeInt, 1), k254 = b.Var(kQ4TypeInt, 254);
    b.FbClass(1, "CANOPENSDOREAD");
    const u16 sdo = b.FbInstance(1, false);
    TicAssembler t;
    // The status starts idle (255): 0 would read as a transfer done.
    t.Op("JMPCN", {first, L("run")})
        .Op("LDK_INT", {res, 255})
        .Op("MOVE_BOOL", {first, no})
        .Label("run")
        .Op("LDK_INT", {req, kSlaveId})
        .Op("LDK_INT", {static_cast<u16>(req + 1), 0x1000})
        .Op("LDK_INT", {static_cast<u16>(req + 2), 0})
        .Op("MOVE_BOOL", {en, one})
        .Op("CALL_FB", {sdo, 5, en, req, 3, res, 8})
        .Op("GT_INT", {hi, res, k1})
        .Op("GT_INT", {lo, k254, res})
        .Op("AND_BOOL", {retry, hi, lo})
        .Op("JMPCN", {retry, L("end")})
        .Op("LDK_INT", {res, 255})
        .Label("end")
        .Op("END");
    b.Program(t.Finish());
    for (u32 k = 0; k < 8; ++k) loc->Bind(kAQG1 + k, IecVarRef(kRef16, static_cast<u16>(res + k)));
    return b.Build();
}

std::vector<u8> BeatingApp() {
    IecImageBuilder b;
    const u16 en = b.Var(kQ4TypeBool, 1), done1 = b.Var(kQ4TypeBool), done2 = b.Var(kQ4TypeBool);
    const u16 node1 = b.Var(kQ4TypeInt, kIBeatId / 8), period1 = b.Var(kQ4TypeInt, 501);
    const u16 node2 = b.Var(kQ4TypeInt, kQBeatId / 8), period2 = b.Var(kQ4TypeInt, 1000);
    const u16 err1 = b.Var(kQ4TypeInt), err2 = b.Var(kQ4TypeInt);
    b.FbClass(1, "NETPUTHB");
    const u16 i = b.FbInstance(1, false), q = b.FbInstance(1, false);
    TicAssembler t;
    t.Op("CALL_FB", {i, 5, en, node1, period1, done1, err1})
        .Op("CALL_FB", {q, 5, en, node2, period2, done2, err2})
        .Op("END");
    b.Program(t.Finish());
    return b.Build();
}

class CanNetworkSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.Init(root.Dir(), "-beat"));
        RegLocTable loc;
        const std::vector<u8> reader = ReaderApp(&loc);
        ASSERT_NO_FATAL_FAILURE(Prepare(0, reader, loc));
        ASSERT_NO_FATAL_FAILURE(Prepare(1, BeatingApp(), RegLocTable()));
        ASSERT_TRUE(masterPty.Open(root.Path("/dev/ttySP3")));
        ASSERT_TRUE(pair.Start()) << pair.Output();
        masterHost.emplace(masterPty.Master());
    }
    void TearDown() override { pair.Stop(); }

    // A first start writes the default blocks and register image; then run
    // mode (%SR5 = 2) and the application are stored.
    void Prepare(int k, const std::vector<u8>& app, const RegLocTable& loc) {
        std::string output;
        ASSERT_TRUE(pair.FirstStart(k, &output)) << output;
        const std::string dir = pair.Dir(k);
        ASSERT_TRUE(SetStoredRegisterWords(dir + "/mnt/cfg/autoreg.dta", {{2 * (127 + 5), 2}}));
        ASSERT_TRUE(IecStoreApp(dir + "/mnt/cfg/ladder.pgm", app, loc));
    }

    // Both clocks one step of 10 ms.
    bool Step() {
        if (!pair.Step(10)) return false;
        elapsedMs += 10;
        return true;
    }
    bool AdvanceUntil(const std::function<bool()>& condition, u64 maxMs) {
        for (u64 done = 0; !condition(); done += 10)
            if (done >= maxMs || !Step()) return false;
        return true;
    }
    // The reader's result words (%AQG1-8), over its programming link.
    std::vector<u16> Result() {
        LinkHost::Reply reply = masterHost->ReadRegs(kMasterId, kAqgBits, 128);
        std::vector<u16> w;
        if (!reply.frame || reply.data.size() != 16) return w;
        for (u32 k = 0; k < 8; ++k) w.push_back(GetLe16(&reply.data[2 * k]));
        return w;
    }

    TempRoot root;
    CanPair pair;
    FirmwareProcess& master = pair.Process(0);
    FirmwareProcess& slave = pair.Process(1);
    LinkPty masterPty;
    std::optional<LinkHost> masterHost;
    u64 elapsedMs = 0;
};

TEST_F(CanNetworkSystem, SdoReadAcrossTheBusAndHeartbeatsAtTheirPeriods) {
    // The reader becomes NMT master of a network without listed nodes.
    u8 node = 0;
    ASSERT_TRUE(masterHost->NodeId(&node));
    ASSERT_EQ(masterHost->Download(node, 23, CanOpenTableBuilder(kMasterId, 1).StartupFlags(kCoStartMaster).Build(), 64),
              0xA0);
    // status 0, length 4 (low byte of word 3), no abort code, the device type.
    std::vector<u16> result;
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            result = Result();
            return result.size() == 8 && result[0] == 0 && (result[3] & 0xFF) == 4;
        },
        10000))
        << master.Output() << slave.Output();
    EXPECT_EQ(result[1], 0);
    EXPECT_EQ(result[2], 0);
    EXPECT_EQ(result[4] | static_cast<u32>(result[5]) << 16, kCoDeviceType);

    // The heartbeats as a python3 node of the bus takes them; after each
    // step a marker frame tells which frames the step brought.
    PeerProgram listener(std::string("/usr/bin/python3 ") + PLC_SOURCE_DIR + "/tests/can/can_net_listener.py " +
                         std::to_string(pair.Bus()) + " 60");
    ASSERT_TRUE(listener.WaitReady());
    CanPeer marker(pair.Bus());
    ASSERT_TRUE(marker.Joined());
    std::map<u32, std::vector<u64>> seen;  // identifier -> step times (ms)
    std::string line;
    for (u32 step = 1; step <= 350; ++step) {
        ASSERT_TRUE(Step());
        CanFrame m;
        m.idWord = kCanEffFlag | kMark;
        m.length = 4;
        PutLe32(m.data, step);
        ASSERT_TRUE(marker.Send(m));
        const std::string want = "mark " + std::to_string(step);
        while (listener.Line(&line) && line != want) {
            unsigned id = 0;
            int rtr = -1, dlc = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "%X %d %d", &id, &rtr, &dlc), 3) << line;
            if (id != kIBeatId && id != kQBeatId) continue;
            EXPECT_EQ(rtr, 0);
            EXPECT_EQ(dlc, 0);
            seen[id].push_back(elapsedMs);
        }
        ASSERT_EQ(line, want);
    }
    CanFrame end;
    end.idWord = kCanEffFlag | kMark;
    end.length = 4;
    PutLe32(end.data, 0xFFFFFFFFu);
    ASSERT_TRUE(marker.Send(end));
    int status = -1;
    listener.Rest(&status);
    EXPECT_EQ(status, 0);

    for (auto [id, period] : {std::pair{kIBeatId, 500u}, std::pair{kQBeatId, 1000u}}) {
        SCOPED_TRACE(id);
        const std::vector<u64>& at = seen[id];
        ASSERT_GE(at.size(), 3500 / period - 1);
        ASSERT_LE(at.size(), 3500 / period + 1);
        // One heartbeat per period of the controller's clock. A frame the
        // application queued in a step may leave the transmit ring with the
        // next pass, so a step's marker can overtake it: each time is known
        // to one step.
        for (size_t k = 1; k < at.size(); ++k) {
            EXPECT_GE(at[k] - at[k - 1], period - 10) << k;
            EXPECT_LE(at[k] - at[k - 1], period + 20) << k;
        }
        EXPECT_GE(at.back() - at.front() + 10, (at.size() - 1) * period);
    }
}

}  // namespace
