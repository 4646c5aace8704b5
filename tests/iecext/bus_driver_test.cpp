// The bus-driver kit: declared drivers without handler leave the application
// loaded but not running; with a handler brought in by the test, the tree
// that sizing reserved is built, walked, exchanged and closed, and the
// handler services read and write the variables its nodes name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iec/ext/q4ddkc.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmcyc.h"
#include "iec/kernel/q4vmdb.h"
#include "iec/kernel/q4vmhot.h"
#include "iec/kernel/q4vmprg.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/iecvm_db.h"

namespace {

// Reads the area's byte size from its descriptor in the database, so the tests can compare what
// the load reserved with what sizing computed from the code.
u32 AreaBytes(u8* db, u32 area) { return Q4VM_AreaBytes(Q4VM_GetDesc(db, area)); }

// Adds a DINT counter and a DINT constant 1, and a program that adds the constant to the counter
// and ends. The counter's index goes out through count, so a test can tell from its value whether
// the tasks ran at all.
std::vector<u8> Counting(IecImageBuilder& b, u16* count) {
    *count = b.Var(kQ4TypeDint);
    const u16 one = b.Var(kQ4TypeDint, 1);
    TicAssembler p;
    p.Op("ADD_DINT", {*count, *count, one}).Op("END");
    b.Program(p.Finish());
    return b.Build();
}

// Each of the n passes does the full I/O exchange and then one cycle, with times 1 to n. With a
// running program the counter ends at n; the plain image below expects 3 after three passes.
void RunCycles(IecVmDb& db, int n) {
    for (int k = 1; k <= n; ++k) {
        Q4VM_FullIOExchangeEx(db.Db(), static_cast<u32>(k));
        Q4VM_Cycle(db.Db(), static_cast<u32>(k));
    }
}

TEST(BusDrivers, DeclaredDriversLoadTheApplicationWithoutRunningIt) {
    IecImageBuilder b;
    // Both drivers share one tree: a bus, a device, a module and a DINT variable at index 1. The
    // 40 bytes expected next equal 8 plus 16 per driver, the driver figures of the handled test
    // below, so unresolved drivers add nothing for their nodes.
    const std::vector<u8> tree = BusTree({{kDdkBus, 1}, {kDdkDevice}, {kDdkModule}, {kDdkVariable, 0, kQ4TypeDint, 1}});
    b.BusDriver("DRVONE", tree).BusDriver("DRVTWO", tree);
    u16 count = 0;
    const std::vector<u8> image = Counting(b, &count);
    // Sizing reads only the code image; no database exists yet.
    EXPECT_EQ(Q4DDKC_GetSize(Q4Code{image.data(), static_cast<u32>(image.size())}), 40u);

    IecVmDb db(image);
    ASSERT_EQ(db.Result(), 0) << "an unresolved driver is no error of the build";
    EXPECT_EQ(AreaBytes(db.Db(), kDbBusDrivers), 40u);
    // This status flag bit is set here, where no driver resolves. It is clear in the handled test,
    // where the lookup finds the driver.
    EXPECT_TRUE(GetLe16(db.Status() + kQ4StFlags) & 0x4000);
    ASSERT_NE(Q4VMLog_GetUnresolved(db.Db(), 0), nullptr);
    EXPECT_STREQ(Q4VMLog_GetUnresolved(db.Db(), 0), "DRVONE");
    EXPECT_EQ(Q4VMLog_GetUnresolved(db.Db(), 1), nullptr) << "the build stops at the first unresolved name";
    RunCycles(db, 3);
    // The counter is still 0 after three passes, so a load with unresolved drivers reaches no
    // cycle.
    EXPECT_EQ(GetLe32(db.Data32(count)), 0u) << "the tasks never ran";

    // The same program without drivers is the control: no area, no unresolved name, the counter
    // counts, and Build has nothing to do.
    IecImageBuilder plain;
    const std::vector<u8> none = Counting(plain, &count);
    EXPECT_EQ(Q4DDKC_GetSize(Q4Code{none.data(), static_cast<u32>(none.size())}), 0u);
    IecVmDb runs(none);
    ASSERT_EQ(runs.Result(), 0);
    EXPECT_EQ(AreaBytes(runs.Db(), kDbBusDrivers), 0u);
    EXPECT_EQ(Q4VMLog_GetUnresolved(runs.Db(), 0), nullptr);
    RunCycles(runs, 3);
    EXPECT_EQ(GetLe32(runs.Data32(count)), 3u);
    EXPECT_EQ(Q4DDKC_Build(runs.Db(), runs.Code()), 0);
}

// A handler that records what the kit asks of it; data sizes by kind.
struct Call {
    int cmd;
    u16 bus, kind;
    u8* node;
    // For an exchange this carries the time given to Q4VM_FullIOExchangeEx; the handled test
    // expects 1234.
    u32 arg;
};
// Global because the kit calls a plain function pointer with no test object. The fixture clears it
// before each test.
std::vector<Call> calls;
// What the handler returns for the start command. Any nonzero value makes that start fail; one
// test sets 5.
int startResult = 0;

// For size and build the handler returns the data bytes for the node kind: bus 4, device 12,
// module 0, variable 9, and 0 above kind 4. Rounded to 8 these give 8, 16, 0 and 16, the figures
// in the expected sum below.
int TestHandler(int cmd, u16 bus, u8* db, u16 kind, u8* node, u32 arg, void*) {
    calls.push_back({cmd, bus, kind, node, arg});
    if (cmd == kDdkCmdSize || cmd == kDdkCmdBuild) {
        // Size calls must come without a database and build calls with one.
        EXPECT_EQ(db == nullptr, cmd == kDdkCmdSize);
        const int sizes[] = {0, 4, 12, 0, 9};
        return kind <= 4 ? sizes[kind] : 0;
    }
    return cmd == kDdkCmdStart ? startResult : 0;
}

// Only the exact name TESTBUS resolves; every other name stays unresolved.
Q4DdkHandler TestLookup(const char* name) { return std::strcmp(name, "TESTBUS") == 0 ? TestHandler : nullptr; }

// Installs the lookup for each test and removes it afterwards, so tests outside this fixture load
// with no handler.
class HandledDrivers : public ::testing::Test {
protected:
    HandledDrivers() {
        calls.clear();
        startResult = 0;
        Q4DDKC_SetLookup(TestLookup);
    }
    ~HandledDrivers() override { Q4DDKC_SetLookup(nullptr); }
    // Returns the node kinds of the recorded calls with this command, in call order, so a test can
    // check both count and order.
    std::vector<int> Commands(int cmd) const {
        std::vector<int> kinds;
        for (const Call& c : calls)
            if (c.cmd == cmd) kinds.push_back(c.kind);
        return kinds;
    }
};

TEST_F(HandledDrivers, TheTreeIsBuiltAsDefinedAndWalkedByTheServices) {
    IecImageBuilder b;
    const u16 x = b.Var(kQ4TypeDint), s = b.String(8);
    // Fields as used here: kind, bus number handed to the handler (3 comes back with the start
    // call), variable type, variable index, offset, and property bytes.
    b.BusDriver("TESTBUS", BusTree({
                               {kDdkVariable, 0, kQ4TypeDint, x},  // no module yet: skipped
                               {kDdkBus, 3, 0, 0, 0, {0xAA, 0xBB}},
                               {kDdkDevice, 0, 0, 0, 0, {1, 2, 3}},
                               {kDdkModule},
                               {kDdkVariable, 0, kQ4TypeDint, x, 0, {7}},
                               {kDdkVariable, 0, kQ4TypeString, s},
                               {kDdkDevice},
                               {kDdkBus, 4},
                               {kDdkModule},  // no device below the new bus: skipped
                           }));
    const std::vector<u8> image = b.Build();
    // 8 + 16 for the driver; nodes 16 + data rounded to 8: two buses (8),
    // two devices (16), a module (0), two variables (16).
    const u32 want = 8 + 16 + 2 * (16 + 8) + 2 * (16 + 16) + 16 + 2 * (16 + 16);
    EXPECT_EQ(Q4DDKC_GetSize(Q4Code{image.data(), static_cast<u32>(image.size())}), want);
    // Drops calls from the sizing above, so only calls made while loading the database are
    // checked.
    calls.clear();
    IecVmDb db(image);
    ASSERT_EQ(db.Result(), 0);
    u8* d = db.Db();
    EXPECT_EQ(AreaBytes(d, kDbBusDrivers), want);
    EXPECT_FALSE(GetLe16(db.Status() + kQ4StFlags) & 0x4000);
    // Kept nodes are built in definition order, depth first. The skipped variable and module get
    // no build call.
    EXPECT_EQ(Commands(kDdkCmdBuild), (std::vector<int>{1, 2, 3, 4, 4, 2, 1}));
    ASSERT_EQ(Commands(kDdkCmdStart).size(), 1u);

    u8* bus = Q4DDKH_FindBus(d, "TESTBUS");
    ASSERT_NE(bus, nullptr);
    // A prefix of the name does not match; the whole name must match.
    EXPECT_EQ(Q4DDKH_FindBus(d, "TESTBU"), nullptr);
    // The last call of the load is the single start.
    EXPECT_EQ(calls.back().node, bus) << "start gets the root node";
    EXPECT_EQ(calls.back().bus, 3);
    u32 n = 0;
    const u8* props = Q4DDKH_GetProps(d, bus, &n);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(props[0], 0xAA);
    EXPECT_EQ(Q4DDKH_GetParent(d, bus), nullptr);

    // GetChild gives the first node one level down. GetSibling gives the next node at the same
    // level, so the second bus is the root's sibling.
    u8* dev = Q4DDKH_GetChild(d, bus);
    u8* mod = Q4DDKH_GetChild(d, dev);
    u8* v1 = Q4DDKH_GetChild(d, mod);
    u8* v2 = Q4DDKH_GetSibling(d, v1);
    u8* dev2 = Q4DDKH_GetSibling(d, dev);
    u8* bus2 = Q4DDKH_GetSibling(d, bus);
    ASSERT_TRUE(dev && mod && v1 && v2 && dev2 && bus2);
    const std::vector<std::pair<u8*, u16>> kinds = {{bus, 1}, {dev, 2}, {mod, 3}, {v1, 4}, {v2, 4}, {dev2, 2}, {bus2, 1}};
    for (const auto& [node, kind] : kinds) EXPECT_EQ(Q4DDKH_GetKind(d, node), kind);
    EXPECT_EQ(Q4DDKH_GetProps(d, dev, &n)[2], 3);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(Q4DDKH_GetProps(d, v1, &n)[0], 7);
    EXPECT_EQ(Q4DDKH_GetParent(d, v2), mod);
    EXPECT_EQ(Q4DDKH_GetParent(d, dev2), bus);
    EXPECT_EQ(Q4DDKH_GetSibling(d, v2), nullptr);
    EXPECT_EQ(Q4DDKH_GetSibling(d, dev2), nullptr);
    EXPECT_EQ(Q4DDKH_GetSibling(d, bus2), nullptr);
    EXPECT_EQ(Q4DDKH_GetChild(d, bus2), nullptr) << "the module without device was skipped";
    EXPECT_EQ(Q4DDKH_GetChild(d, v1), nullptr);
    // A variable node's data pointer is the variable's own storage in the database.
    EXPECT_EQ(Q4DDKH_GetDataPtr(d, v1, nullptr), db.Data32(x));
    // Addresses that are no node start answer none.
    EXPECT_EQ(Q4DDKH_GetDef(d, v1 + 4), nullptr);
    EXPECT_EQ(Q4DDKH_GetDef(d, db.Data32(x)), nullptr);

    calls.clear();
    // One exchange calls the handler once, for the root, with the given time as its argument.
    Q4VM_FullIOExchangeEx(d, 1234);
    ASSERT_EQ(Commands(kDdkCmdExchange).size(), 1u);
    EXPECT_EQ(calls[0].arg, 1234u);
    EXPECT_EQ(calls[0].node, bus);
    // The second close sends no close command. After the close, an exchange no longer reaches the
    // handler.
    Q4DDKC_Close(d);
    Q4DDKC_Close(d);
    Q4VM_FullIOExchangeEx(d, 1235);
    EXPECT_EQ(Commands(kDdkCmdClose).size(), 1u) << "closed once, and no exchange after it";
    EXPECT_TRUE(Commands(kDdkCmdExchange).size() == 1u);
}

TEST_F(HandledDrivers, AStartFailureFailsTheBuildAndClosesEveryDriver) {
    IecImageBuilder b;
    b.Var(kQ4TypeDint);
    const std::vector<u8> tree = BusTree({{kDdkBus}});
    // Two drivers resolve to the same handler. Start fails on the first, so the second is never
    // started, yet both get a close.
    b.BusDriver("TESTBUS", tree).BusDriver("TESTBUS", tree);
    b.Program(TicAssembler().Op("END").Finish());
    startResult = 5;
    IecVmDb db(b.Build());
    EXPECT_EQ(db.Result(), kVmErrBusDrivers);
    EXPECT_EQ(Commands(kDdkCmdStart).size(), 1u) << "the first failure ends the start";
    EXPECT_EQ(Commands(kDdkCmdClose).size(), 2u);
}

TEST_F(HandledDrivers, AnOnlineChangeRebuildsTheTreeWhenItFitsTheArea) {
    // Builds the image with a bus, a device and a module. When grown, it adds a variable node
    // whose data does not fit the area the ungrown load reserved.
    auto image = [](bool grown) {
        IecImageBuilder b;
        const u16 x = b.Var(kQ4TypeDint);
        std::vector<BusNodeDef> nodes = {{kDdkBus}, {kDdkDevice}, {kDdkModule}};
        if (grown) nodes.push_back({kDdkVariable, 0, kQ4TypeDint, x});
        b.BusDriver("TESTBUS", BusTree(nodes));
        b.Program(TicAssembler().Op("END").Finish());
        return b.Build();
    };
    IecVmDb db(image(false));
    ASSERT_EQ(db.Result(), 0);
    const std::vector<u8> same = image(false), grown = image(true);
    const Q4Code sameCode{same.data(), static_cast<u32>(same.size())};
    EXPECT_EQ(Q4VM_CanHOTStart(Q4Code{grown.data(), static_cast<u32>(grown.size())}, db.Db()), kVmErrBusDrivers)
        << "a bigger tree than the area holds";
    ASSERT_EQ(Q4VM_CanHOTStart(sameCode, db.Db()), 0);
    calls.clear();
    // The online change closes the running tree, then builds and starts it again from the new
    // code.
    ASSERT_EQ(Q4VM_BuildHOT(sameCode, db.Db(), 10), 0);
    EXPECT_EQ(Commands(kDdkCmdClose).size(), 1u) << "the running tree is closed before the rebuild";
    EXPECT_EQ(Commands(kDdkCmdStart).size(), 1u);
    EXPECT_EQ(Q4DDKH_GetKind(db.Db(), Q4DDKH_FindBus(db.Db(), "TESTBUS")), kDdkBus) << "names resolve in the new code";
}

TEST_F(HandledDrivers, VariablesAreReadAndWrittenThroughTheirNodes) {
    IecImageBuilder b;
    const u16 bo = b.Var(kQ4TypeBool), si = b.Var(kQ4TypeSint), in = b.Var(kQ4TypeInt), di = b.Var(kQ4TypeDint),
              ud = b.Var(kQ4TypeUdint), tm = b.Var(kQ4TypeTime), li = b.Var(kQ4TypeLint), us = b.Var(kQ4TypeUsint);
    const u16 re = b.Real(0), lr = b.Lreal(0), st = b.String(5), locked = b.Var(kQ4TypeDint, 11);
    b.CtSegment(32, 32);
    std::vector<BusNodeDef> nodes = {{kDdkBus}, {kDdkDevice}, {kDdkModule}};
    const std::vector<std::pair<u16, u16>> vars = {{kQ4TypeBool, bo}, {kQ4TypeSint, si},  {kQ4TypeInt, in},
                                                   {kQ4TypeDint, di}, {kQ4TypeUdint, ud}, {kQ4TypeTime, tm},
                                                   {kQ4TypeLint, li}, {kQ4TypeUsint, us}, {kQ4TypeReal, re},
                                                   {kQ4TypeLreal, lr}, {kQ4TypeString, st}, {kQ4TypeDint, locked}};
    for (const auto& [type, index] : vars) nodes.push_back({kDdkVariable, 0, type, index});
    // Nodes with index 0 and an offset name a DINT inside the structure segment. Four bytes from
    // offset 30 would end at 34.
    nodes.push_back({kDdkVariable, 0, kQ4TypeDint, 0, 8});    // in the structure segment
    nodes.push_back({kDdkVariable, 0, kQ4TypeDint, 0, 30});   // would end beyond it
    b.BusDriver("TESTBUS", BusTree(nodes));
    b.Program(TicAssembler().Op("END").Finish());
    IecVmDb db(b.Build());
    ASSERT_EQ(db.Result(), 0);
    u8* d = db.Db();
    std::vector<u8*> node;
    // Walks bus, device and module to the first variable, then follows siblings; this finds the 12
    // typed variables and the 2 segment nodes.
    for (u8* v = Q4DDKH_GetChild(d, Q4DDKH_GetChild(d, Q4DDKH_GetChild(d, Q4DDKH_FindBus(d, "TESTBUS")))); v;
         v = Q4DDKH_GetSibling(d, v))
        node.push_back(v);
    ASSERT_EQ(node.size(), vars.size() + 2);
    *db.Lock(locked) |= kQ4LockData32;

    // Writes convert into the variable's type; reads convert out of it.
    struct Case {
        size_t node;
        i64 written;
        i64 readBack;
    };
    // Worked conversions: SINT 300 keeps 300 − 256 = 44; INT −40000 keeps −40000 + 65536 = 25536;
    // UDINT and USINT −1 read back as all ones; BOOL 5 reads back as 1.
    const Case cases[] = {{0, 5, 1},         {1, 300, 44},        {2, -40000, 25536}, {3, -7, -7},
                          {4, -1, 0xFFFFFFFF}, {5, 1500, 1500},   {6, -(1LL << 40), -(1LL << 40)},
                          {7, -1, 255},      {8, 3, 3},           {9, 1LL << 35, 1LL << 35}, {12, 99, 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        // Writes return 1 when stored and 0 when refused.
        EXPECT_EQ(Q4DDKH_WriteVarLint(d, node[c.node], c.written), 1);
        EXPECT_EQ(Q4DDKH_ReadVarLint(d, node[c.node]), c.readBack);
    }
    EXPECT_EQ(GetLe32(db.Data32(ud)), 0xFFFFFFFFu);
    EXPECT_EQ(Q4DDKH_ReadVarDword(d, node[4]), 0xFFFFFFFFu);
    EXPECT_EQ(Q4DDKH_ReadVarLong(d, node[3]), -7);
    // A nonzero DINT (−7) reads as true.
    EXPECT_EQ(Q4DDKH_ReadVarBool(d, node[3]), 1);
    EXPECT_EQ(Q4DDKH_WriteVarReal(d, node[8], 2.5f), 1);
    EXPECT_FLOAT_EQ(Q4DDKH_ReadVarReal(d, node[8]), 2.5f);
    EXPECT_EQ(Q4DDKH_ReadVarLong(d, node[8]), 2) << "REAL to DINT truncates";
    EXPECT_EQ(Q4DDKH_WriteVarLreal(d, node[9], -0.125), 1);
    EXPECT_DOUBLE_EQ(Q4DDKH_ReadVarLreal(d, node[9]), -0.125);
    EXPECT_EQ(Q4DDKH_WriteVarDword(d, node[3], 12), 1);
    EXPECT_EQ(Q4DDKH_WriteVarBool(d, node[0], 0), 1);
    EXPECT_EQ(Q4DDKH_ReadVarBool(d, node[0]), 0);
    EXPECT_EQ(GetLe32(db.Data32(di)), 12u);
    u8 ct[4];
    // Copies the four bytes at the first segment node's pointer.
    std::memcpy(ct, Q4DDKH_GetDataPtr(d, node[12], nullptr), 4);
    EXPECT_EQ(GetLe32(ct), 99u) << "the structure segment at offset 8";
    // The node past the segment has no data pointer, and writes through it are refused.
    EXPECT_EQ(Q4DDKH_GetDataPtr(d, node[13], nullptr), nullptr);
    EXPECT_EQ(Q4DDKH_WriteVarLint(d, node[13], 1), 0);

    u8 any[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(Q4DDKH_ReadVarAny(d, node[2], kQ4TypeUint, any), 1);
    EXPECT_EQ(GetLe64(any), 25536u) << "the 8-byte result is cleared first";
    // Writes 77, given as INT, into the SINT variable.
    PutLe16(any, 77);
    EXPECT_EQ(Q4DDKH_WriteVarAny(d, node[1], kQ4TypeInt, any), 1);
    EXPECT_EQ(*db.Data8(si), 77);
    EXPECT_EQ(Q4DDKH_ReadVarAny(d, node[10], kQ4TypeDint, any), 0) << "STRING variable";
    EXPECT_EQ(Q4DDKH_WriteVarAny(d, node[3], kQ4TypeString, any), 0) << "STRING value";
    EXPECT_EQ(Q4DDKH_ReadVarAny(d, Q4DDKH_FindBus(d, "TESTBUS"), kQ4TypeDint, any), 0) << "no variable";
    EXPECT_EQ(Q4DDKH_WriteVarLong(d, Q4DDKH_FindBus(d, "TESTBUS"), 1), 0);

    // A locked variable keeps its value.
    EXPECT_EQ(Q4DDKH_WriteVarLong(d, node[11], 5), 0);
    // Both write widths are refused on the locked variable, and storage keeps 11.
    EXPECT_EQ(Q4DDKH_WriteVarLint(d, node[11], 5), 0);
    EXPECT_EQ(GetLe32(db.Data32(locked)), 11u);
    EXPECT_EQ(Q4DDKH_ReadVarLong(d, node[11]), 11) << "reads still answer";

    // STRING: at most the capacity, the length byte and a NUL.
    EXPECT_EQ(Q4DDKH_WriteVarString(d, node[10], "abcdefgh", 8), 1);
    const u8* text = db.String(st);
    EXPECT_EQ(text[1], 5);
    EXPECT_STREQ(reinterpret_cast<const char*>(text + 2), "abcde");
    EXPECT_STREQ(Q4DDKH_ReadVarString(d, node[10]), "abcde");
    // A shorter write replaces the length, so nothing of "abcde" is left.
    EXPECT_EQ(Q4DDKH_WriteVarString(d, node[10], "xy", 2), 1);
    EXPECT_STREQ(Q4DDKH_ReadVarString(d, node[10]), "xy");
    EXPECT_EQ(Q4DDKH_WriteVarString(d, node[3], "1", 1), 0) << "not a STRING variable";
    EXPECT_EQ(Q4DDKH_ReadVarString(d, node[3]), nullptr);
    *db.Lock(st) |= kQ4LockString;
    // Once the string is locked, writes are refused and "xy" stays.
    EXPECT_EQ(Q4DDKH_WriteVarString(d, node[10], "zz", 2), 0);
    EXPECT_STREQ(Q4DDKH_ReadVarString(d, node[10]), "xy");
}

}  // namespace
