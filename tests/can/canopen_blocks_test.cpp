// The IEC CANopen blocks on the CANopen node (node 5, a slave): the records
// they hand the node's entries reach the right words of their operands, and
// no transfer runs past the end of a block's array.
#include <gtest/gtest.h>

#include <vector>

#include "core/wiring.h"
#include "iec/blocks/q4canopenfb.h"
#include "io/canopen_entries.h"
#include "io/canopen_sdo.h"
#include "tests/can/canopen_fixture.h"
#include "tests/iecfb/fb_fixture.h"

namespace {

constexpr u16 kSentinel = 0x5A5A;

class CanOpenBlocks : public CanOpenTest {
protected:
    void SetUp() override {
        CanOpenTest::SetUp();
        CoEntries_Reset();
        Wiring_Connect();
        Init();
        Scan();
    }
    static IecImageBuilder Builder() {
        IecImageBuilder b;
        req = b.Array(kQ4TypeInt, 6);
        res = b.Array(kQ4TypeInt, 8);
        shortRes = b.Array(kQ4TypeInt, 5);
        after = b.Var(kQ4TypeInt, kSentinel);  // lies right behind shortRes
        data = b.Array(kQ4TypeInt, 3);
        behind = b.Var(kQ4TypeInt, kSentinel);
        node = b.Var(kQ4TypeInt);
        out = b.Var(kQ4TypeInt);
        return b;
    }
    void Set(u16 i, i32 v) { PutLe16(f.Vm().Data16(i), static_cast<u16>(v)); }
    u16 Get(u16 i) { return GetLe16(f.Vm().Data16(i)); }
    void Fill(u16 first, std::vector<i32> v) {
        for (size_t k = 0; k < v.size(); ++k) Set(static_cast<u16>(first + k), v[k]);
    }
    std::vector<u16> Words(u16 first, u16 n) {
        std::vector<u16> v;
        for (u16 k = 0; k < n; ++k) v.push_back(Get(static_cast<u16>(first + k)));
        return v;
    }
    bool Run(Q4FbHandler h, std::vector<u16> ops, bool enable = true) {
        f.SetB(f.B(0), enable);
        ops.insert(ops.begin(), f.B(0));
        f.Exec(h, nullptr, ops);
        return f.GetB(f.B(0));
    }

    static inline u16 req = 0, res = 0, shortRes = 0, after = 0, data = 0, behind = 0, node = 0, out = 0;
    FbDb f{Builder()};
};

TEST_F(CanOpenBlocks, NodeIdAndStateAreWrittenWhenAskedFor) {
    u8 inst[8] = {};
    Set(out, -1);
    EXPECT_FALSE(Run(Q4Ctl_CanOpenGetLocId, {out}, false));
    EXPECT_EQ(Get(out), 0xFFFF);
    f.SetB(f.B(0), true);
    f.Exec(Q4Ctl_CanOpenGetLocId, inst, {f.B(0), out});
    EXPECT_EQ(Get(out), 5);
    EXPECT_FALSE(f.GetB(f.B(0)));
    EXPECT_EQ(Q4Ctl_CanOpenGetLocId(kFbInstanceSize, f.Db(), nullptr, nullptr, nullptr), 2);

    Set(node, 0);
    EXPECT_FALSE(Run(Q4Ctl_CanOpenGetState, {node, out}));
    EXPECT_EQ(Get(out), kNmtPreOperational);
}

TEST_F(CanOpenBlocks, EmergencyReceptionWaitsForAValidNode) {
    struct Case {
        i32 node;
        u16 status;
    } cases[] = {{5, kCoBlockBusy}, {0, kCoBlockBadNode}, {128, kCoBlockBadNode}, {127, kCoBlockBusy}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        Set(node, c.node);
        Fill(res, {kCoBlockIdle, 1, 2, 3, 4});
        Run(Q4Ctl_CanOpenRcEmcDev, {node, res, 8});
        EXPECT_EQ(Get(res), c.status);
        EXPECT_EQ(Words(res + 1, 4), (std::vector<u16>{1, 2, 3, 4}));
        Run(Q4Ctl_CanOpenRcEmcDev, {node, res, 8}, false);  // disarmed
        EXPECT_EQ(Get(res), kCoBlockIdle);
    }
    // Any node; a result array without room for the data is left alone.
    Set(res, kCoBlockIdle);
    Run(Q4Ctl_CanOpenRcEmc, {res, 5});
    EXPECT_EQ(Get(res), kCoBlockIdle);
    Run(Q4Ctl_CanOpenRcEmc, {res, 6});
    EXPECT_EQ(Get(res), kCoBlockBusy);
}

TEST_F(CanOpenBlocks, SdoReadFillsTheResultArrayWithinItsLength) {
    Fill(req, {0, 0x1000, 0});
    Fill(res, {kCoBlockIdle, -1, -1, -1, -1, -1, -1, -1});
    EXPECT_TRUE(Run(Q4Ctl_CanOpenSdoRead, {req, 6, res, 8}));
    // status, abort code (words 1-2), length (low byte), data.
    EXPECT_EQ(Words(res, 8), (std::vector<u16>{kCoBlockDone, 0, 0, 0xFF04, 0x0195, 0, 0xFFFF, 0xFFFF}));

    // Two data bytes of room: the four-byte answer is not stored and the
    // read is reported refused, not done.
    Fill(shortRes, {kCoBlockIdle, -1, -1, -1, -1});
    Run(Q4Ctl_CanOpenSdoRead, {req, 6, shortRes, 5});
    EXPECT_EQ(Words(shortRes, 5), (std::vector<u16>{kCoBlockRefused, 0, 0, 0xFF00, 0xFFFF}));
    EXPECT_EQ(Get(after), kSentinel);
    // Arrays shorter than the record: the block does nothing.
    Fill(res, {kCoBlockIdle});
    Run(Q4Ctl_CanOpenSdoRead, {req, 2, res, 8});
    Run(Q4Ctl_CanOpenSdoRead, {req, 6, res, 4});
    EXPECT_EQ(Get(res), kCoBlockIdle);
}

TEST_F(CanOpenBlocks, SdoWriteTakesItsDataFromTheDataArray) {
    // Heartbeat time 300 ms into this node's dictionary.
    Fill(req, {0, 0x1017, 0, kCoBlockIdle, -1, -1});
    Fill(data, {0, 2, 300});
    EXPECT_TRUE(Run(Q4Ctl_CanOpenSdoWrite, {req, 6, data, 3}));
    EXPECT_EQ(Words(req + 3, 3), (std::vector<u16>{kCoBlockDone, 0, 0}));
    u8 hb[8] = {};
    u16 length = 0;
    ASSERT_EQ(CANOpenODAccess(0x1017, 0, false, hb, &length), 0u);
    EXPECT_EQ(GetLe16(hb), 300);
    // Four bytes asked from one data word: refused, nothing read beyond.
    Fill(req, {0, 0x1017, 0, kCoBlockIdle});
    Fill(data, {0, 4, 500});
    EXPECT_FALSE(Run(Q4Ctl_CanOpenSdoWrite, {req, 6, data, 3}));
    EXPECT_EQ(Get(req + 3), kCoBlockRefused);
    ASSERT_EQ(CANOpenODAccess(0x1017, 0, false, hb, &length), 0u);
    EXPECT_EQ(GetLe16(hb), 300);
    // The abort code needs a sixth request word.
    Set(req + 3, kCoBlockIdle);
    Fill(data, {0, 2, 500});
    Run(Q4Ctl_CanOpenSdoWrite, {req, 5, data, 3});
    EXPECT_EQ(Get(req + 3), kCoBlockIdle);
}

TEST_F(CanOpenBlocks, NmtCommandsOfASlaveAreRefused) {
    Fill(req, {0, kNmtStart});
    Set(out, kCoBlockIdle);
    EXPECT_TRUE(Run(Q4Ctl_CanOpenSetNmt, {req, 2, out}));
    EXPECT_EQ(Get(out), kCoBlockNotMaster);
    Set(out, kCoBlockIdle);
    Run(Q4Ctl_CanOpenSetNmt, {req, 1, out});
    EXPECT_EQ(Get(out), kCoBlockIdle);
}

}  // namespace
