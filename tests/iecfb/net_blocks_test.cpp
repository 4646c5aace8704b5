// The controller network's global data and its blocks: queueing and reading
// a node's words, requests and heartbeats on the hand-driven clock, the
// classification of global variables, and the frames on the CAN port's
// transmit ring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "core/wiring.h"
#include "fb_fixture.h"
#include "iec/blocks/q4network.h"
#include "io/candrv.h"
#include "platform/fpga.h"
#include "testsupport/manual_clock.h"

namespace {

// Q4Net_Init takes these as the first own node and the number of own nodes, so nodes 9 and 12
// belong to other controllers; every test re-initialises with the same pair.
constexpr u16 kFirst = 10, kOwned = 2;  // own nodes 10 and 11

// One record per frame the network hands to the queueFrame hook, kept in the order the calls were
// made.
struct Frame {
    u32 id;
    u8 remote;
    u32 ms;  // the test's clock when it was queued
};
// Every frame the hook accepted; the tests compare entry k against the k-th expected identifier
// and timestamp.
std::vector<Frame> g_frames;
// When set, the hook returns 0 as a full transmit ring would, and records nothing.
bool g_ringFull = false;
// Milliseconds on the test's own clock, moved only by Advance, so frame timestamps and the manual
// clock stay in step.
u32 g_ms = 0;

// Packs each 16-bit word little-endian into two bytes, the layout the Que and Get functions read
// and write; {0x1234} becomes the bytes 0x34, 0x12.
std::vector<u8> Words(std::vector<u16> w) {
    std::vector<u8> b(2 * w.size());
    for (size_t k = 0; k < w.size(); ++k) PutLe16(&b[2 * k], w[k]);
    return b;
}

class NetBlocks : public ::testing::Test {
protected:
    // The FPGA is reset before the network is initialised, and the recording hook is installed
    // after Q4Net_Init. The hook returns 1 for a frame it stored and 0 while g_ringFull is set.
    NetBlocks() {
        FPGA_Reset();
        Q4Net_Reset();
        Q4Net_Init(kFirst, kOwned, 100);
        g_frames.clear();
        g_ringFull = false;
        g_ms = 0;
        q4NetPeers.queueFrame = [](u32 id, u8 remote) {
            if (g_ringFull) return 0;
            g_frames.push_back({id, remote, g_ms});
            return 1;
        };
        FPGA_GetFrt();  // the counter starts at 0 here
    }
    // Wiring_Connect puts the real transmit path back in place of the hook, the path the CAN ring
    // test below relies on.
    ~NetBlocks() override {
        Q4Net_Reset();
        Wiring_Connect();
    }
    // Both clocks must move together; moving only one would leave the network's heartbeat ages and
    // the recorded frame stamps out of step.
    void Advance(u32 ms) {
        clock.AdvanceMs(ms);
        g_ms += ms;
    }
    ManualClock clock;
};

// A valid mask has bit k set when word k of the record holds a stored value; start 2 with count 2
// sets bits 2 and 3, giving 0b1100. The cases show digital records span 4 words and analog records
// 32. With kNetCheckOnly in the count, the bounds are still checked and reported but nothing is
// stored.
TEST_F(NetBlocks, QueueStoresOwnNodesWordsWithinTheirRecords) {
    const std::vector<u8> src = Words({0x1111, 0x2222, 0x3333, 0x4444});
    struct Case {
        bool analog;
        u32 node, start;
        u16 count;
        int result;
        u32 mask;  // the node's valid mask afterwards
    } cases[] = {
        {false, kFirst, 2, 2, 1, 0b1100},
        {false, kFirst, 3, 2, 0, 0},            // 3 + 2 > 4
        {false, kFirst, 0, 4, 1, 0b1111},
        {false, kFirst + kOwned, 0, 1, 0, 0},   // not an own node
        {false, kFirst - 1, 0, 1, 0, 0},
        {true, kFirst + 1, 30, 2, 1, 0xC0000000},
        {true, kFirst + 1, 31, 2, 0, 0},        // 31 + 2 > 32
        {true, kFirst + kOwned, 0, 1, 0, 0},
        {true, kFirst, 5, 1 | kNetCheckOnly, 1, 0},  // checked, nothing stored
        {true, kFirst, 31, 2 | kNetCheckOnly, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.analog << " node " << c.node << " start " << c.start << " count " << c.count);
        // Each case starts from empty masks; otherwise words stored by an earlier case would show
        // in this case's mask.
        Q4Net_Reset();
        Q4Net_Init(kFirst, kOwned, 100);
        EXPECT_EQ((c.analog ? Q4Net_QueAQG : Q4Net_QueQG)(c.node, c.start, src.data(), c.count), c.result);
        // Other controllers' nodes (kFirst - 1, kFirst + kOwned) still have a record, and its mask
        // stays 0 after a refused queue.
        const NetNode* n = Net_Data(c.node);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(c.analog ? n->analogValid : n->digitalValid, c.mask);
        // Source words 0 and 1 must land at start and start + 1; refused and check-only cases are
        // skipped because nothing was written.
        if (c.result == 1 && !(c.count & kNetCheckOnly)) {
            const u16* w = c.analog ? n->analog : n->digital;
            EXPECT_EQ(w[c.start], 0x1111);
            EXPECT_EQ(w[c.start + 1], 0x2222);
        }
    }
    // kNetNodes is one past the last record, so it has none.
    EXPECT_EQ(Net_Data(kNetNodes), nullptr);
}

// The setup stores analog words 0 to 2 and digital word 1 of kFirst. A Get returns 1 and copies
// only when every word from start to start + count - 1 is marked valid. Otherwise it returns 0 and
// leaves the destination untouched. A count of 0 asks for nothing, so it returns 1.
TEST_F(NetBlocks, GetCopiesOnlyWhenEveryRequestedWordIsValid) {
    ASSERT_EQ(Q4Net_QueAQG(kFirst, 0, Words({1, 2, 3}).data(), 3), 1);
    ASSERT_EQ(Q4Net_QueQG(kFirst, 1, Words({7}).data(), 1), 1);
    struct Case {
        bool analog;
        u32 node, start, count;
        int result;
        std::vector<u16> copied;  // the destination afterwards (0xEEEE untouched)
    } cases[] = {
        {true, kFirst, 0, 4, 0, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}},  // word 3 never stored
        {true, kFirst, 0, 3, 1, {1, 2, 3, 0xEEEE}},
        {true, kFirst, 1, 2, 1, {2, 3, 0xEEEE, 0xEEEE}},
        {true, kFirst, 31, 2, 0, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}},
        {false, kFirst, 1, 1, 1, {7, 0xEEEE, 0xEEEE, 0xEEEE}},
        {false, kFirst, 0, 2, 0, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}},
        {false, 128, 0, 0, 0, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}},  // bit 7
        {false, 20, 0, 0, 1, {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}},   // nothing asked, nothing missing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.analog << " node " << c.node << " " << c.start << "+" << c.count);
        // The 0xEEEE fill makes any word the Get did not write visible in the comparison.
        std::vector<u8> dst = Words({0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE});
        EXPECT_EQ((c.analog ? Q4Net_GetAQG : Q4Net_GetQG)(c.node, c.start, dst.data(), c.count), c.result);
        EXPECT_EQ(dst, Words(c.copied));
    }
}

// A digital request goes out with identifier node * 8 and an analog request with node * 8 + 3,
// both as remote frames. Nodes up to 127 are accepted; 128 and 200 are refused and send no frame.
TEST_F(NetBlocks, RequestsGoOutAsRemoteFramesAndForgetTheNodesWords) {
    // Node 20's words stored while it was ours, then the node moves on.
    Q4Net_Init(20, 1, 100);
    ASSERT_EQ(Q4Net_QueQG(20, 0, Words({1}).data(), 1), 1);
    ASSERT_EQ(Q4Net_QueAQG(20, 0, Words({1}).data(), 1), 1);
    // Re-initialising changes which nodes are own but keeps node 20's stored words, as the later
    // checks of its masks show.
    Q4Net_Init(kFirst, kOwned, 100);
    ASSERT_EQ(Q4Net_QueQG(kFirst, 0, Words({1}).data(), 1), 1);
    ASSERT_EQ(Q4Net_QueAQG(kFirst, 0, Words({1}).data(), 1), 1);

    EXPECT_EQ(Q4Net_ReqQG(20), 1);
    EXPECT_EQ(Q4Net_ReqQG(kFirst), 1);  // an own node keeps its digital words
    EXPECT_EQ(Q4Net_ReqAQG(kFirst), 1);  // but never its analog ones
    EXPECT_EQ(Q4Net_ReqAQG(127), 1);
    EXPECT_EQ(Q4Net_ReqQG(128), 0);
    EXPECT_EQ(Q4Net_ReqAQG(200), 0);
    ASSERT_EQ(g_frames.size(), 4u);
    // In numbers: 160, 80, 83 and 1019.
    const u32 ids[] = {20 * 8, kFirst * 8, kFirst * 8 + 3, 127 * 8 + 3};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(g_frames[k].id, ids[k]);
        EXPECT_EQ(g_frames[k].remote, 1);
    }
    // Only the kind that was requested is forgotten on node 20: its digital mask is cleared, and
    // its analog mask keeps the word stored earlier.
    EXPECT_EQ(Net_Data(20)->digitalValid, 0u);
    EXPECT_EQ(Net_Data(20)->analogValid, 1u);
    EXPECT_EQ(Net_Data(kFirst)->digitalValid, 1u);
    EXPECT_EQ(Net_Data(kFirst)->analogValid, 0u);
    // A full ring: nothing queued, nothing forgotten.
    g_ringFull = true;
    EXPECT_EQ(Q4Net_ReqAQG(20), 0);
    EXPECT_EQ(Net_Data(20)->analogValid, 1u);
    EXPECT_EQ(Q4Net_PutIHB(20, 100), 0);
    EXPECT_EQ(Q4Net_PutQHB(20, 100), 0);
    EXPECT_EQ(Net_Data(20)->iHeartbeat, 0u);
}

// NETPUTHB executed every 10 ms for 3.5 s from counter reading 0 (a stamp
// of 0 must not read as "never sent").
TEST_F(NetBlocks, NetPutHbPacesHeartbeatsOnTheCounter) {
    // In these cases an odd period gives identifier node * 8 + 4 and an even one node * 8. The gap
    // between sends is the period with its low bit cleared: 1001 sends every 1000 ms, so there are
    // 4 frames at 0, 1000, 2000 and 3000. A period of 251 sends every 250 ms, giving 15 frames.
    // Node 5 is not an own node, yet its heartbeats are still sent.
    struct Case {
        i16 period;
        u32 id;
        bool doneAlways;  // I-heartbeats report done between sends too
    } cases[] = {
        {1001, kFirst * 8 + 4, true},
        {1000, kFirst * 8 + 0, false},
        {251, 5 * 8 + 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        FPGA_Reset();
        Q4Net_Reset();
        Q4Net_Init(kFirst, kOwned, 100);
        FPGA_GetFrt();
        g_frames.clear();
        IecImageBuilder b;
        // The error variable starts at 7 so that each execution visibly writes 0 into it.
        const u16 n = b.Var(kQ4TypeInt, c.id / 8), period = b.Var(kQ4TypeInt, static_cast<u16>(c.period)),
                  error = b.Var(kQ4TypeInt, 7);
        FbDb db(b);
        // B(0) is the enable input and B(1) the done output of the block.
        db.SetB(db.B(0), true);
        u32 done = 0, executions = 0;
        // g_ms is not cleared between cases, so the frame stamps are compared relative to this
        // start.
        const u32 start = g_ms;
        for (u32 t = 0; t <= 3500; t += 10) {
            db.Exec(Q4Ctl_NetPutHb, nullptr, {db.B(0), n, period, db.B(1), error});
            ++executions;
            done += db.GetB(db.B(1));
            EXPECT_EQ(GetLe16(db.Vm().Data16(error)), 0);
            Advance(10);
        }
        // Clears the low bit of the period: 1001 gives 1000, 251 gives 250, and 1000 stays 1000.
        const u32 gap = (c.period & ~1) == c.period ? static_cast<u32>(c.period) : static_cast<u32>(c.period - 1);
        ASSERT_EQ(g_frames.size(), 3500 / gap + 1);
        for (size_t k = 0; k < g_frames.size(); ++k) {
            EXPECT_EQ(g_frames[k].id, c.id);
            EXPECT_EQ(g_frames[k].remote, 0);
            EXPECT_EQ(g_frames[k].ms - start, k * gap);
        }
        // 351 executions; for the even period, done is true only on the 4 executions that sent.
        EXPECT_EQ(done, c.doneAlways ? executions : g_frames.size());
        // Disabled: done 0, nothing sent.
        db.SetB(db.B(0), false);
        Advance(5000);
        const size_t before = g_frames.size();
        db.Exec(Q4Ctl_NetPutHb, nullptr, {db.B(0), n, period, db.B(1), error});
        EXPECT_FALSE(db.GetB(db.B(1)));
        EXPECT_EQ(g_frames.size(), before);
    }
}

// Q4Net_GetQHB(node, timeout) returns 1 while the time since the stamp is below the timeout; at
// exactly 10000 of 10000 ms the node is dead. 6554 ms is 65,540 ticks. Held in 16 bits that would
// become 4 ticks, and the node would wrongly read dead after 6000 ms.
TEST_F(NetBlocks, GetQhbHoldsLongTimeOutsWhole) {
    struct Case {
        u16 timeoutMs;
        u32 elapsedMs;
        int alive;
    } cases[] = {
        {6554, 6000, 1},  // 65,540 ticks: no wrap to 4
        {10000, 9999, 1},
        {10000, 10000, 0},
        {65535, 65000, 1},
        {2000, 1999, 1},
        {2000, 2001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeoutMs << " after " << c.elapsedMs);
        Q4Net_Reset();
        Q4Net_Init(kFirst, kOwned, 100);
        // Moves the clock off zero before the stamp is taken, since a zeroed stamp is how a
        // forgotten heartbeat is recorded.
        Advance(1);
        ASSERT_EQ(Q4Net_PutQHB(kFirst, 0), 1);
        Advance(c.elapsedMs);
        EXPECT_EQ(Q4Net_GetQHB(kFirst, c.timeoutMs), c.alive);
        // Found too old, the stamp is forgotten.
        EXPECT_EQ(Net_Data(kFirst)->qHeartbeat != 0, c.alive == 1);
    }
    // kFirst + 1 was never stamped, and 128 is past the node range; both read as dead.
    EXPECT_EQ(Q4Net_GetQHB(kFirst + 1, 1000), 0);  // never sent
    EXPECT_EQ(Q4Net_GetQHB(128, 1000), 0);

    // NETGETHB: alive while enabled and the stamp is young.
    IecImageBuilder b;
    const u16 node = b.Var(kQ4TypeInt, kFirst), timeout = b.Var(kQ4TypeInt, 7000), error = b.Var(kQ4TypeInt, 3);
    FbDb db(b);
    // Only byte 0 starts as 0xAA, so the init command's clearing of it is visible.
    u8 inst[8] = {0xAA};
    // The size command reports the instance size as 1, and the init command returns 0 and zeroes
    // byte 0.
    EXPECT_EQ(db.Cmd(Q4Ctl_NetGetHb, inst, kFbInstanceSize), 1);
    EXPECT_EQ(db.Cmd(Q4Ctl_NetGetHb, inst, kFbInstanceInit), 0);
    EXPECT_EQ(inst[0], 0);
    Q4Net_Reset();
    Q4Net_Init(kFirst, kOwned, 100);
    ASSERT_EQ(Q4Net_PutQHB(kFirst, 0), 1);
    // 6800 ms is below the 7000 ms timeout, so the stamp is young. Whether done is set depends
    // only on enable.
    Advance(6800);
    for (bool enable : {true, false}) {
        db.SetB(db.B(0), enable);
        db.Exec(Q4Ctl_NetGetHb, inst, {db.B(0), node, timeout, db.B(1), error});
        EXPECT_EQ(db.GetB(db.B(1)), enable);
        EXPECT_EQ(GetLe16(db.Vm().Data16(error)), 0);
    }
}

// The kind depends only on the exact symbol: "AQG" on a DINT array is still kind 4. Lower case, a
// suffix or an empty symbol all give 0, as do a STRING type and an index past the table.
TEST_F(NetBlocks, GlobalVariablesAreClassifiedByTheirSymbol) {
    IecImageBuilder b;
    struct Case {
        u16 type;
        const char* symbol;
        u16 kind;
        u16 index = 0;
    } cases[] = {
        {kQ4TypeInt, "AI", 1},   {kQ4TypeInt, "AIG", 3},  {kQ4TypeInt, "AQ", 3}, {kQ4TypeDint, "AQG", 4},
        {kQ4TypeBool, "QG", 5},  {kQ4TypeLreal, "IG", 6}, {kQ4TypeBool, "I", 7}, {kQ4TypeUsint, "Q", 8},
        {kQ4TypeInt, "AQG2", 0}, {kQ4TypeInt, "aqg", 0},  {kQ4TypeInt, "", 0},
    };
    // Array returns the index of the array's first element, and that index is what the
    // classification looks up.
    for (Case& c : cases) c.index = b.Array(c.type, 4, c.symbol);
    FbDb db(b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(Q4Net_CheckPLCIndex(db.Db(), c.type, c.index, 4), c.kind);
    }
    EXPECT_EQ(Q4Net_CheckPLCIndex(db.Db(), kQ4TypeString, 1, 1), 0);
    EXPECT_EQ(Q4Net_CheckPLCIndex(db.Db(), kQ4TypeInt, 999, 4), 0);
}

// The word blocks on this controller's own nodes, with their instance data
// initialised as at a cold start.
class NetWordBlocks : public NetBlocks {
protected:
    // The index members are declared before db, so their zero initialisers run first and Builder's
    // assignments survive. Each instance, the put ones included, is zeroed and then cold-started
    // through Q4Ctl_NetGetWord. node is set to the own node kFirst + 1, and old_reg, the previous
    // scan's image, is cleared.
    NetWordBlocks() : db(Builder()) {
        for (u8* i : {getA, putA, getD, putD, putEx}) {
            std::memset(i, 0, 8);
            db.Cmd(Q4Ctl_NetGetWord, i, kFbInstanceInit);
        }
        SetInt(node, kFirst + 1);
        std::memset(old_reg, 0, sizeof old_reg);
    }
    IecImageBuilder Builder() {
        IecImageBuilder b;
        // Only aqg and qg carry symbols, so only they classify as network globals; the other
        // arrays are unnamed and classify as kind 0.
        aqg = b.Array(kQ4TypeInt, 2, "AQG");
        qg = b.Array(kQ4TypeBool, 2, "QG");
        src = b.Array(kQ4TypeInt, 5);
        dst = b.Array(kQ4TypeInt, 5);
        bits = b.Array(kQ4TypeBool, 40);
        back = b.Array(kQ4TypeBool, 40);
        node = b.Var(kQ4TypeInt);
        start = b.Var(kQ4TypeInt);
        count = b.Var(kQ4TypeInt);
        return b;
    }
    void SetInt(u16 i, i16 v) { PutLe16(db.Vm().Data16(i), static_cast<u16>(v)); }
    i16 Int(u16 i) { return static_cast<i16>(GetLe16(db.Vm().Data16(i))); }
    std::vector<i16> Ints(u16 first, u16 n) {
        std::vector<i16> v;
        for (u16 k = 0; k < n; ++k) v.push_back(Int(first + k));
        return v;
    }
    // Operands: type, node, global array and its length, start, destination and its length, and
    // count. A put lists the source first and the global second.
    void GetAnalog() { db.Exec(Q4Ctl_NetGetWord, getA, {kQ4TypeInt, node, aqg, 2, start, dst, 5, count}); }
    void PutAnalog() { db.Exec(Q4Ctl_NetPutWord, putA, {kQ4TypeInt, node, src, 5, aqg, 2, start, count}); }
    // The same operands as PutAnalog plus an always flag, passed in B(0).
    void PutAnalogEx(bool always) {
        db.SetB(db.B(0), always);
        db.Exec(Q4Ctl_NetPutWordEx, putEx, {kQ4TypeInt, node, src, 5, aqg, 2, start, count, db.B(0)});
    }

    u16 aqg = 0, qg = 0, src = 0, dst = 0, bits = 0, back = 0, node = 0, start = 0, count = 0;
    FbDb db;
    u8 getA[8], putA[8], getD[8], putD[8], putEx[8];
};

// Count 4 from word 3 covers words 3 to 6, hence the mask 0b1111000. The first Get sends request
// (kFirst + 1) * 8 + 3 = 91 and reads nothing. After the Put, the second Get copies 100 to 103 and
// leaves dst[4] at 0.
TEST_F(NetWordBlocks, AnalogWordsMakeTheRoundTrip) {
    for (u16 k = 0; k < 5; ++k) SetInt(src + k, static_cast<i16>(100 + k));
    SetInt(start, 0x103);  // the low 8 bits: word 3
    SetInt(count, 4);
    GetAnalog();  // the first execution asks for the node's words (and forgets them)
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].id, (kFirst + 1) * 8u + 3);
    PutAnalog();
    EXPECT_EQ(Net_Data(kFirst + 1)->analogValid, 0b1111000u);
    GetAnalog();
    EXPECT_EQ(Ints(dst, 5), (std::vector<i16>{100, 101, 102, 103, 0}));
    EXPECT_EQ(g_frames.size(), 1u);  // asked once only

    // Counts beyond the application's arrays are refused: nothing moves.
    SetInt(count, 6);
    // Count 6 exceeds the 5 elements of src and dst, so every transfer is refused even after ten
    // valid words are queued. A count of -1 is refused as well, while a count of 5 then copies
    // words 0 to 4.
    for (u16 k = 0; k < 5; ++k) SetInt(src + k, 7), SetInt(dst + k, -1);
    PutAnalog();
    EXPECT_EQ(Net_Data(kFirst + 1)->analog[3], 100);
    ASSERT_EQ(Q4Net_QueAQG(kFirst + 1, 0, Words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).data(), 10), 1);
    SetInt(start, 0);
    GetAnalog();
    EXPECT_EQ(Ints(dst, 5), (std::vector<i16>{-1, -1, -1, -1, -1}));
    SetInt(count, -1);
    PutAnalog();
    GetAnalog();
    EXPECT_EQ(Ints(dst, 5), (std::vector<i16>{-1, -1, -1, -1, -1}));
    SetInt(count, 5);
    GetAnalog();
    EXPECT_EQ(Ints(dst, 5), (std::vector<i16>{1, 2, 3, 4, 5}));
}

// Start 16 selects bit 16, which is word 1, and count 2 covers words 1 and 2, hence the mask
// 0b0110. Word 2 takes source bits 16 to 31; the set ones, 18 to 30 in steps of 3, sit at bit
// positions 2, 5, 8, 11 and 14 of the word, which gives 0x4924.
TEST_F(NetWordBlocks, DigitalWordsArePackedAndUnpackedBitByBit) {
    for (u16 k = 0; k < 40; ++k) db.SetB(bits + k, k % 3 == 0);
    SetInt(start, 16);  // bit 16: word 1
    SetInt(count, 2);
    const std::vector<u16> put = {kQ4TypeBool, node, bits, 40, qg, 2, start, count};
    const std::vector<u16> get = {kQ4TypeBool, node, qg, 2, start, back, 20, count};
    db.Exec(Q4Ctl_NetPutWord, putD, put);
    const NetNode* n = Net_Data(kFirst + 1);
    EXPECT_EQ(n->digitalValid, 0b0110u);
    EXPECT_EQ(n->digital[1], 0x9249);  // bits 0, 3, 6 ... 15
    EXPECT_EQ(n->digital[2], 0x4924);  // bits 18, 21 ... 30 of the source (bits 32-39 are past count x 16)
    db.Exec(Q4Ctl_NetGetWord, getD, get);  // the request: an own node keeps its words
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].id, (kFirst + 1) * 8u);
    EXPECT_EQ(g_frames[0].remote, 1);
    db.Exec(Q4Ctl_NetGetWord, getD, get);
    // Unpacked into the 20 elements the destination has, never more.
    for (u16 k = 0; k < 40; ++k) EXPECT_EQ(db.GetB(back + k), k < 20 && k % 3 == 0) << k;
}

// old_reg offsets are in bytes, 2 per word, so +4 and +6 are image words 2 and 3. The block
// compares the source with that image: with always off, an unchanged value is only checked and
// nothing is stored.
TEST_F(NetWordBlocks, PutWordExStoresOnlyWhatChanged) {
    for (u16 k = 0; k < 5; ++k) SetInt(src + k, static_cast<i16>(k + 1));
    SetInt(start, 2);
    SetInt(count, 2);
    // The previous scan already held 1, 2 at %AQG3: checked, not stored.
    PutLe16(old_reg + kRegAQG + 4, 1);
    PutLe16(old_reg + kRegAQG + 6, 2);
    PutAnalogEx(false);
    EXPECT_EQ(Net_Data(kFirst + 1)->analogValid, 0u);
    // Always: stored.
    PutAnalogEx(true);
    EXPECT_EQ(Net_Data(kFirst + 1)->analogValid, 0b1100u);
    // Changed: stored, and the image follows.
    SetInt(src + 1, 9);
    // The reset clears the masks, so the following check shows what this put alone stored.
    Q4Net_Reset();
    Q4Net_Init(kFirst, kOwned, 100);
    PutAnalogEx(false);
    EXPECT_EQ(Net_Data(kFirst + 1)->analog[3], 9);
    EXPECT_EQ(GetLe16(old_reg + kRegAQG + 6), 9);
    // Another controller's node: refused, the image stays.
    SetInt(node, kFirst + kOwned);
    SetInt(src + 1, 10);
    PutAnalogEx(false);
    EXPECT_EQ(GetLe16(old_reg + kRegAQG + 6), 9);
}

// An instance that never received the init command does nothing. Neither does a global of kind 0.
// The size command reports 4 bytes, and the any-type query answers 1.
TEST_F(NetWordBlocks, WithoutColdStartOrWithOtherKindsNothingHappens) {
    SetInt(count, 1);
    u8 fresh[8] = {};
    db.Exec(Q4Ctl_NetGetWord, fresh, {kQ4TypeInt, node, aqg, 2, start, dst, 5, count});
    // An unnamed global variable is kind 0.
    db.Exec(Q4Ctl_NetGetWord, getA, {kQ4TypeInt, node, src, 5, start, dst, 5, count});
    EXPECT_TRUE(g_frames.empty());
    EXPECT_EQ(Q4Ctl_NetGetWord(kFbInstanceSize, db.Db(), nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(Q4Ctl_NetGetWord(kFbAnyType, db.Db(), nullptr, nullptr, nullptr), 1);
}

// Both remote blocks read from word 0 of the node. The first execution sends a request and sets
// instance byte 0 to 1, and later executions only read. The digital words arrive as INTs: 0xA5A5
// becomes -23131 and 0x5A5A becomes 23130. The analog request made the own node forget its analog
// words, so nothing is copied into dst.
TEST_F(NetWordBlocks, RemoteBlocksAskOnceThenReadFromWordZero) {
    ASSERT_EQ(Q4Net_QueAQG(kFirst, 0, Words({5, 6, 7}).data(), 3), 1);
    ASSERT_EQ(Q4Net_QueQG(kFirst, 0, Words({0xA5A5, 0x5A5A}).data(), 2), 1);
    SetInt(node, kFirst);
    u8 ai[8] = {}, di[8] = {};
    struct Case {
        Q4FbHandler h;
        u8* inst;
        std::vector<u16> ops;
        u32 id;
        std::vector<i16> read;
    } cases[] = {
        {Q4Ctl_NetGetRemoteI, di, {0, node, dst, 5, count}, kFirst * 8u, {-23131, 23130, -1, -1, -1}},
        {Q4Ctl_NetGetRemoteAI, ai, {node, dst, 5, count}, kFirst * 8u + 3, {-1, -1, -1, -1, -1}},
    };
    SetInt(count, 2);
    for (Case& c : cases) {
        g_frames.clear();
        for (u16 k = 0; k < 5; ++k) SetInt(dst + k, -1);
        db.Exec(c.h, c.inst, c.ops);
        ASSERT_EQ(g_frames.size(), 1u);
        EXPECT_EQ(g_frames[0].id, c.id);
        EXPECT_EQ(c.inst[0], 1);
        db.Exec(c.h, c.inst, c.ops);
        EXPECT_EQ(g_frames.size(), 1u);
        EXPECT_EQ(Ints(dst, 5), c.read);  // the analog request forgot the words
        SetInt(count, 6);  // more than the array: refused
        db.Exec(c.h, c.inst, c.ops);
        EXPECT_EQ(Ints(dst, 5), c.read);
        SetInt(count, 2);
    }
}

// After Wiring_Connect the network's frames land on port 0's transmit ring. The loop takes free
// entries until _Can_NextTx returns none, which leaves the ring full. Once the ring is flushed,
// one heartbeat fits again.
TEST_F(NetBlocks, FramesGoToTheCanPortsTransmitRing) {
    Wiring_Connect();
    Can_Reset();
    ASSERT_EQ(Q4Net_ReqAQG(9), 1);
    ASSERT_EQ(_Can_CountTx(0), 1);
    // Fill the ring: the network's frames are refused.
    while (CanMsg* m = _Can_NextTx(0)) _Can_PutTx(0, m);
    EXPECT_EQ(Q4Net_ReqQG(9), 0);
    EXPECT_EQ(Q4Net_PutIHB(9, 10), 0);
    EXPECT_EQ(Q4Net_PutQHB(9, 10), 0);
    _Can_FlushTx(0);
    ASSERT_EQ(Q4Net_PutIHB(9, 10), 1);
    ASSERT_EQ(_Can_CountTx(0), 1);
    Can_Reset();
}

}  // namespace
