// The serial-port, modem and recipe blocks: the records they hand the TALK
// port functions (recorded by a stand-in) and the status they show.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/wiring.h"
#include "fb_fixture.h"
#include "iec/blocks/q4comm.h"

namespace {

// One call seen by a test peer: record is the pointer the block passed, bytes a copy taken during
// the call, enable the flag passed with it.
struct Call {
    char kind;  // 'o' open, 'c' close, 'm' modem
    const u8* record;
    std::vector<u8> bytes;
    int enable;
};
// The peers are captureless lambdas, so they reach the test only through these globals; the
// fixture resets them before each test.
std::vector<Call> g_calls;
// The value each peer returns to the block.
int g_answer = 1;
// The modem peer writes this into the record at offset 4 after taking its copy, so the block reads
// it back as its status out.
u16 g_modemStatus = 0;

// A database of eight consecutive INTs, an eight-element INT array and a string of capacity 80,
// alongside FbDb's own operands.
class CommDb : public FbDb {
public:
    // Builder is static, so it can run in the base initializer and set the indices before FbDb is
    // built from its image.
    CommDb() : FbDb(Builder()) {}
    u16 I(u16 k) const { return static_cast<u16>(i0_ + k); }
    u16 Arr() const { return arr_; }
    u16 S(u16 k) const { return static_cast<u16>(s0_ + k); }
    // INTs are stored little-endian as raw 16-bit words, so a negative value keeps its
    // two's-complement bits.
    void SetI(u16 i, i16 v) { PutLe16(Vm().Data16(i), static_cast<u16>(v)); }
    i16 GetI(u16 i) { return static_cast<i16>(GetLe16(Vm().Data16(i))); }
    // Writes only the length at byte 1 and the text from byte 2; the capacity of 80 is not checked
    // here, so callers keep their texts within it.
    void SetS(u16 s, const std::string& t) {
        u8* p = Vm().String(s);
        p[1] = static_cast<u8>(t.size());
        std::memcpy(p + 2, t.data(), t.size());
    }

private:
    static IecImageBuilder Builder() {
        IecImageBuilder b;
        i0_ = b.Var(kQ4TypeInt);
        for (int k = 1; k < 8; ++k) b.Var(kQ4TypeInt);
        arr_ = b.Array(kQ4TypeInt, 8);
        s0_ = b.String(80);
        return b;
    }
    // Static because Builder is; every CommDb construction rewrites them, and the image is built
    // the same way each time.
    static inline u16 i0_ = 0, arr_ = 0, s0_ = 0;
};

class CommBlocks : public ::testing::Test {
protected:
    // Q4Comm_Reset clears the module's state before the peers are installed, so nothing from an
    // earlier test carries over.
    CommBlocks() {
        Q4Comm_Reset();
        g_calls.clear();
        g_answer = 1;
        q4CommPeers.talkOpen = [](const u8* r, int e) {
            // Copies kTalkOpenBytes of the record during the call, so the test sees the contents
            // as they were then; the pointer is kept to check which port's record was passed.
            g_calls.push_back({'o', r, std::vector<u8>(r, r + kTalkOpenBytes), e});
            return g_answer;
        };
        q4CommPeers.talkClose = [](const u8* r, int e) {
            // Only the first two bytes of a close record are kept.
            g_calls.push_back({'c', r, std::vector<u8>(r, r + 2), e});
            return g_answer;
        };
        q4CommPeers.talkModem = [](u8* r, u32 n, int e) {
            // The copy is taken before the status is written, so bytes shows the status the block
            // sent in.
            g_calls.push_back({'m', r, std::vector<u8>(r, r + n), e});
            PutLe16(r + 4, g_modemStatus);
            return g_answer;
        };
    }
    ~CommBlocks() override { Wiring_Connect(); }
    // OPENCOMM with enable, port and the seven settings.
    void Open(bool enable, i32 port, std::vector<i32> s) {
        f_.SetB(f_.B(0), enable);
        f_.SetD(f_.D(0), port);
        std::vector<u16> ops = {f_.B(0), f_.D(0)};
        for (u16 k = 0; k < 7; ++k) {
            f_.SetD(f_.D(1 + k), s[k]);
            ops.push_back(f_.D(1 + k));
        }
        ops.push_back(f_.B(1));
        f_.Exec(Q4Ctl_OpenComm, nullptr, ops);
    }
    CommDb f_;
};

TEST_F(CommBlocks, OpenFillsThePortsRecordAndShowsTheAnswer) {
    struct Case {
        i32 baud, data, stop;
        std::vector<u8> record;
    };
    // The settings differ only in baud, data and stop, and the whole eight-byte record is compared
    // in each case.
    const Case cases[] = {
        {19200, 8, 1, {1, 0, 6, 2, 3, 0, 4, 0x53}},
        {7, 7, 2, {1, 0, 7, 2, 2, 1, 4, 0x53}},       // 7 passes through as a code
        {10400, 5, 9, {1, 0, 12, 2, 5, 9, 4, 0x53}},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        Open(true, 0x70001, {c.baud, 2, c.data, c.stop, 4, 0x13, 5});  // port: the low word
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].bytes, c.record) << c.baud;
        // The record handed over is port 1's own talk_open entry, not a copy.
        EXPECT_EQ(g_calls[0].record, talk_open[1]);
        // OPENCOMM also sets q4protocol; the register form below leaves it untouched.
        EXPECT_EQ(q4protocol, 3);
        // With the answer 1, the status output is TRUE.
        EXPECT_TRUE(f_.GetB(f_.B(1)));
    }
    // Enabled, an answer 0 leaves the status; disabled, 0 clears it.
    g_answer = 0;
    // The status keeps its earlier TRUE: enabled with the answer 0 does not clear it, disabled
    // with the answer 1 does not either; only disabled with 0 clears it.
    Open(true, 1, {9600, 0, 8, 1, 0, 3, 0});
    EXPECT_TRUE(f_.GetB(f_.B(1)));
    g_answer = 1;
    Open(false, 1, {9600, 0, 8, 1, 0, 3, 0});
    EXPECT_TRUE(f_.GetB(f_.B(1)));
    g_answer = 0;
    Open(false, 1, {9600, 0, 8, 1, 0, 3, 0});
    EXPECT_FALSE(f_.GetB(f_.B(1)));
    // The disabled call still reaches the port, passing enable as 0.
    EXPECT_EQ(g_calls.back().enable, 0);
    g_calls.clear();
    Open(true, 2, {9600, 0, 8, 1, 0, 3, 0});  // no port 2: not called
    EXPECT_TRUE(g_calls.empty());

    // CLOSECOMM takes enable, port 0 and its own status output B(2), and hands over port 0's
    // talk_close record.
    f_.SetB(f_.B(0), true);
    f_.SetD(f_.D(0), 0);
    g_answer = 1;
    f_.Exec(Q4Ctl_CloseComm, nullptr, {f_.B(0), f_.D(0), f_.B(2)});
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].record, talk_close[0]);
    EXPECT_TRUE(f_.GetB(f_.B(2)));
}

TEST_F(CommBlocks, OpenFromRegistersChecksItsCodesAndPresentsThePortsRecord) {
    // Eight accepted register values; the record checked below is built from them.
    const i16 good[8] = {1, 9, 0, 3, 1, 2, 0x14, 0x1F};
    for (u16 k = 0; k < 8; ++k) f_.SetI(static_cast<u16>(f_.Arr() + k), good[k]);
    f_.SetB(f_.B(0), true);
    f_.SetB(f_.B(1), true);
    f_.Exec(Q4Ctl_OpenCommReg, nullptr, {f_.B(0), f_.Arr(), 6, f_.B(1)});  // six elements: nothing
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(f_.GetB(f_.B(1)));
    // Words 3, 1 and 4 in turn get a value the block refuses: the status is cleared and no call is
    // made. The good value is restored before the next word is tried.
    for (auto [word, value] : {std::pair{3, 4}, {1, 13}, {4, 2}}) {
        f_.SetI(static_cast<u16>(f_.Arr() + word), static_cast<i16>(value));
        f_.SetB(f_.B(1), true);
        f_.Exec(Q4Ctl_OpenCommReg, nullptr, {f_.B(0), f_.Arr(), 8, f_.B(1)});
        EXPECT_FALSE(f_.GetB(f_.B(1))) << word;
        EXPECT_TRUE(g_calls.empty());
        f_.SetI(static_cast<u16>(f_.Arr() + word), good[word]);
    }
    f_.Exec(Q4Ctl_OpenCommReg, nullptr, {f_.B(0), f_.Arr(), 8, f_.B(1)});
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].record, talk_open[1]);  // the port's own record, as OPENCOMM
    // Bytes 2 to 6 carry registers 1 to 5 as given.
    EXPECT_EQ(g_calls[0].bytes, (std::vector<u8>{1, 0, 9, 0, 3, 1, 2, 0xF4}));
    EXPECT_EQ(q4protocol, 0);  // not set by the register form
    EXPECT_TRUE(f_.GetB(f_.B(1)));
}

TEST_F(CommBlocks, ModemRecordsHoldTheirTexts) {
    // Bytes 6 to 15 of a modem record, where each modem block puts its parameters.
    auto params = [](const Call& c) { return std::vector<u8>(c.bytes.begin() + 6, c.bytes.begin() + 16); };
    f_.SetB(f_.B(0), true);
    f_.SetD(f_.D(0), 1);
    f_.SetI(f_.I(0), 77);  // status in
    g_modemStatus = 5;
    f_.SetS(f_.S(0), "ATZ");
    f_.Exec(Q4Ctl_ModemSendInit, nullptr, {f_.B(0), f_.D(0), f_.S(0), f_.I(0)});
    ASSERT_EQ(g_calls.size(), 1u);
    // Offset 4 holds the status in, 77, which is where the peer writes 5 back.
    EXPECT_EQ(std::vector<u8>(g_calls[0].bytes.begin(), g_calls[0].bytes.begin() + 6), (std::vector<u8>{1, 0, 0, 0, 77, 0}));
    EXPECT_EQ(params(g_calls[0]), (std::vector<u8>{3, 0, 'A', 'T', 'Z', 0, 0, 0, 0, 0}));
    EXPECT_EQ(f_.GetI(f_.I(0)), 5);  // status out

    f_.SetS(f_.S(0), std::string(50, 'A'));  // one beyond the record
    f_.Exec(Q4Ctl_ModemSendInit, nullptr, {f_.B(0), f_.D(0), f_.S(0), f_.I(0)});
    // The 50-character text is refused without a call; 49 characters fit.
    EXPECT_EQ(g_calls.size(), 1u);
    f_.SetS(f_.S(0), std::string(49, 'A'));
    f_.Exec(Q4Ctl_ModemSendInit, nullptr, {f_.B(0), f_.D(0), f_.S(0), f_.I(0)});
    EXPECT_EQ(g_calls.size(), 2u);

    f_.SetI(f_.I(1), 0x100);
    f_.SetS(f_.S(0), "5551234");
    // AUTODIAL puts the INT 0x100 at bytes 6-7, then the length 7 and the number, which the
    // ten-byte window cuts after "123".
    f_.Exec(Q4Ctl_ModemAutoDial, nullptr, {f_.B(0), f_.D(0), f_.I(1), f_.S(0), f_.I(0)});
    EXPECT_EQ(params(g_calls.back()), (std::vector<u8>{0, 1, 7, 0, '5', '5', '5', '1', '2', '3'}));
    // Bytes 2-3 tell the blocks apart: 0 for SENDINIT, 1 here and 2 for AUTOANSWER below.
    EXPECT_EQ(GetLe16(g_calls.back().bytes.data() + 2), 1);
    f_.SetS(f_.S(0), std::string(30, '1'));
    // The 30-character text is accepted and sent.
    f_.Exec(Q4Ctl_GprsConnectS, nullptr, {f_.B(0), f_.D(0), f_.I(1), f_.S(0), f_.I(0)});
    EXPECT_EQ(g_calls.size(), 3u);

    // GPRSCONNECT: ten characters, fewer from a one-element array.
    f_.SetD(f_.D(5), 0x34333231);
    f_.SetD(f_.D(6), 0x38373635);
    f_.SetD(f_.D(7), 0x00003039);
    // As little-endian DINTs, D(5) to D(7) hold "1234", "5678" and "90" followed by two zero
    // bytes; with an array count of 3 the text is those ten characters and offset 8 holds 10.
    f_.Exec(Q4Ctl_GprsConnect, nullptr, {f_.B(0), f_.D(0), f_.I(1), f_.D(5), 3, f_.I(0)});
    EXPECT_EQ(std::string(g_calls.back().bytes.begin() + 10, g_calls.back().bytes.begin() + 20), "1234567890");
    EXPECT_EQ(GetLe16(g_calls.back().bytes.data() + 8), 10);
    // A count of 1 gives only the first DINT's four characters.
    f_.Exec(Q4Ctl_GprsConnect, nullptr, {f_.B(0), f_.D(0), f_.I(1), f_.D(5), 1, f_.I(0)});
    EXPECT_EQ(GetLe16(g_calls.back().bytes.data() + 8), 4);

    f_.SetD(f_.D(1), 40);
    // The input 40 is not copied unchanged: offset 6 holds 22.
    f_.Exec(Q4Ctl_ModemAutoAnswer, nullptr, {f_.B(0), f_.D(0), f_.D(1), f_.I(0)});
    EXPECT_EQ(GetLe16(g_calls.back().bytes.data() + 2), 2);
    EXPECT_EQ(GetLe16(g_calls.back().bytes.data() + 6), 22);
}

TEST_F(CommBlocks, RecipesAcceptAndDoNothing) {
    // Every entry of kQ4CtlCommRows answers 1 to the kFbAnyType query, even with null pointers.
    for (const Q4BlockEntry& e : kQ4CtlCommRows) EXPECT_EQ(e.handler(kFbAnyType, nullptr, nullptr, nullptr, nullptr), 1) << e.name;
    // RECIPE runs as a no-op returning 0 and asks for no instance bytes.
    EXPECT_EQ(Q4Ctl_Recipe(kFbExecute, f_.Db(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Q4Ctl_Recipe(kFbInstanceSize, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace

#include "iec/blocks/q4modbus.h"
#include "iec/kernel/q4vmdb.h"

namespace {

// One call to the Modbus peer: the first 34 bytes of its data record, its control word read
// little-endian, and the frame reference and byte count.
struct MbCall {
    int port;
    u16 address;
    std::vector<u8> data;
    u16 control;
    u32 frameRef, frameBytes;
};
std::vector<MbCall> g_mb;

class ModbusBlocks : public ::testing::Test {
protected:
    // Q4Modbus_Reset clears the module before the peer is installed; the peer always reports
    // status 0x1234 and returns 1.
    ModbusBlocks() {
        Q4Modbus_Reset();
        g_mb.clear();
        q4ModbusPeers.talkModbus = [](int port, u16 address, u16, u8* control, u8* data, u8* status, int, u32 frameRef,
                                      u32 frameBytes) {
            g_mb.push_back({port, address, std::vector<u8>(data, data + 34), GetLe16(control), frameRef, frameBytes});
            PutLe16(status, 0x1234);
            return 1;
        };
        // pDB points the module at this fixture's database and is cleared again when the test
        // ends.
        pDB = f_.Db();
    }
    ~ModbusBlocks() override {
        pDB = nullptr;
        Wiring_Connect();
    }
    CommDb f_;
};

TEST_F(ModbusBlocks, SlaveMapsAndMasterRequestsByType) {
    // Slave: DINT register arrays double the register sizes, width 2.
    f_.SetB(f_.B(0), true);
    f_.SetD(f_.D(0), 1);
    // Operands: type, enable, port, slave address I(0), I(1), then four array/count pairs (B(10)
    // and B(14) with counts 4 and 3, D(10) and D(12) with 2 and 5) and the status output I(2).
    std::vector<u16> ops = {kQ4TypeDint, f_.B(0), f_.D(0), f_.I(0), f_.I(1), f_.B(10), 4, f_.B(14), 3,
                            f_.D(10), 2, f_.D(12), 5, f_.I(2)};
    // Addresses 0 and 248 are refused; each try gets a throwaway zeroed instance.
    for (i16 address : {0, 248}) {
        f_.SetI(f_.I(0), address);
        f_.Exec(Q4Ctl_ModbusMapSlave, std::array<u8, 40>{}.data(), ops);
    }
    EXPECT_TRUE(g_mb.empty());
    f_.SetI(f_.I(0), 247);
    std::array<u8, 40> inst{};
    f_.Exec(Q4Ctl_ModbusMapSlave, inst.data(), ops);
    ASSERT_EQ(g_mb.size(), 1u);
    EXPECT_EQ(g_mb[0].address, 247);
    const std::vector<u8>& m = g_mb[0].data;
    // The B counts 4 and 3 pass through, while the DINT counts 2 and 5 are doubled to 4 and 10
    // registers.
    EXPECT_EQ(GetLe32(m.data() + 16), 4u);
    EXPECT_EQ(GetLe32(m.data() + 20), 3u);
    EXPECT_EQ(GetLe32(m.data() + 24), 4u);
    EXPECT_EQ(GetLe32(m.data() + 28), 10u);
    EXPECT_EQ(GetLe16(m.data() + 32), 2);
    // A variable reference: 0xC0000000, the width from bit 26 up (2 for DINT, 1 for INT below,
    // none for the B arrays) and the index in the low bits.
    EXPECT_EQ(GetLe32(m.data() + 8), 0xC0000000u | (2u << 26) | f_.D(10));
    // The slave map keeps only the low byte of the status 0x1234.
    EXPECT_EQ(f_.GetI(f_.I(2)), 0x34);  // the low byte of the map's status
    ops[0] = kQ4TypeLreal;  // another register type: nothing happens
    f_.Exec(Q4Ctl_ModbusMapSlave, inst.data(), ops);
    EXPECT_EQ(g_mb.size(), 1u);

    // OLDUSERSMASTER: bits from the byte array for function 1, registers
    // from the DINT array (count doubled) for function 3.
    const i16 req[6] = {9, 1, 100, 3, 0, 1};
    // Element 1 of the request words is the function and element 3 the count: 1 and 3 here.
    for (u16 k = 0; k < 6; ++k) f_.SetI(static_cast<u16>(f_.Arr() + k), req[k]);
    std::vector<u16> old = {kQ4TypeDint, f_.B(0), f_.D(0), f_.I(1), f_.B(1), f_.Arr(), 6, f_.B(10), 4,
                            f_.D(10), 3, f_.I(3)};
    std::array<u8, 24> mi{};
    f_.Exec(Q4Ctl_OldUsersMaster, mi.data(), old);
    ASSERT_EQ(g_mb.size(), 2u);
    const std::vector<u8>& r = g_mb[1].data;
    // Function 1 takes the bits from B(10): the count 3 goes out unchanged and the reference has
    // no width bits.
    EXPECT_EQ(GetLe16(r.data() + 2), 1);
    EXPECT_EQ(GetLe16(r.data() + 6), 3);
    EXPECT_EQ(GetLe32(r.data() + 8), 0xC0000000u | f_.B(10));
    EXPECT_EQ(GetLe16(r.data() + 12), 1);
    EXPECT_EQ(GetLe16(r.data() + 14), 0);
    // This block stores the whole status word, not just its low byte.
    EXPECT_EQ(f_.GetI(f_.I(3)), 0x1234);
    // Function 3 with count 2 reads into the DINT array, so the register count doubles to 4.
    f_.SetI(static_cast<u16>(f_.Arr() + 1), 3);
    f_.SetI(static_cast<u16>(f_.Arr() + 3), 2);
    f_.Exec(Q4Ctl_OldUsersMaster, mi.data(), old);
    ASSERT_EQ(g_mb.size(), 3u);
    EXPECT_EQ(GetLe16(g_mb[2].data.data() + 6), 4);   // two DINTs: four registers
    EXPECT_EQ(GetLe16(g_mb[2].data.data() + 14), 2);
    EXPECT_EQ(GetLe32(g_mb[2].data.data() + 8), 0xC0000000u | (2u << 26) | f_.D(10));
    f_.SetI(static_cast<u16>(f_.Arr() + 1), 9);  // no such function: nothing sent
    f_.Exec(Q4Ctl_OldUsersMaster, mi.data(), old);
    EXPECT_EQ(g_mb.size(), 3u);
}

// MODBUSMAPEXTEND serves the same map; its selector is the station's
// control word and its extra variable (by the block's type) the source of
// transmit requests; the status output is the whole status word.
TEST_F(ModbusBlocks, ExtendedSlaveHandsSelectorAndExtraVariableToTheStation) {
    f_.SetB(f_.B(0), true);
    f_.SetD(f_.D(0), 1);
    f_.SetI(f_.I(0), 9);
    std::vector<u16> ops = {kQ4TypeDint, f_.B(0), f_.D(0), f_.I(0), f_.I(1), f_.I(4), f_.D(20), 3, f_.B(10), 4,
                            f_.B(14), 3, f_.D(10), 2, f_.D(12), 5, f_.I(2)};
    std::array<u8, 42> inst{};
    // The instance size answer matches the 42-byte instance used here.
    EXPECT_EQ(Q4Ctl_ModbusMapExtend(kFbInstanceSize, nullptr, nullptr, nullptr, nullptr), 42);
    // Selectors 0 and 6 each produce a call, and the selector reaches the peer as its control
    // word.
    for (i16 selector : {0, 6}) {
        f_.SetI(f_.I(4), selector);
        f_.Exec(Q4Ctl_ModbusMapExtend, inst.data(), ops);
    }
    ASSERT_EQ(g_mb.size(), 2u);
    for (const MbCall& c : g_mb) {
        EXPECT_EQ(c.port, 1);
        EXPECT_EQ(c.address, 9);
        EXPECT_EQ(GetLe32(c.data.data() + 28), 10u);  // five DINT holding registers: ten registers
        EXPECT_EQ(GetLe16(c.data.data() + 32), 2);
        // The extra variable D(20), with count 3, is referenced with width 2 and 12 bytes: three
        // DINTs of 4 bytes each.
        EXPECT_EQ(c.frameRef, 0xC0000000u | (2u << 26) | f_.D(20));
        EXPECT_EQ(c.frameBytes, 12u);
    }
    EXPECT_EQ(g_mb[0].control, 0);
    EXPECT_EQ(g_mb[1].control, 6);
    EXPECT_EQ(f_.GetI(f_.I(2)), 0x1234);

    // An INT extra variable of count 0 is one INT; other types, a slave
    // address outside 1-247 or a port above 3: nothing happens.
    ops[0] = kQ4TypeInt, ops[6] = f_.I(6), ops[7] = 0, ops[12] = f_.I(8), ops[14] = f_.Arr();
    // Switched to INT: the extra variable becomes I(6) with count 0, and the two DINT array slots
    // become I(8) and the INT array.
    f_.Exec(Q4Ctl_ModbusMapExtend, inst.data(), ops);
    ASSERT_EQ(g_mb.size(), 3u);
    // Width bits of 1 mark an INT reference.
    EXPECT_EQ(g_mb[2].frameRef, 0xC0000000u | (1u << 26) | f_.I(6));
    EXPECT_EQ(g_mb[2].frameBytes, 2u);
    // A sentinel in the status output shows that the three refused runs below write nothing.
    f_.SetI(f_.I(2), 0x55);
    ops[0] = kQ4TypeUsint;
    f_.Exec(Q4Ctl_ModbusMapExtend, inst.data(), ops);
    ops[0] = kQ4TypeInt;
    f_.SetI(f_.I(0), 248);
    f_.Exec(Q4Ctl_ModbusMapExtend, inst.data(), ops);
    f_.SetI(f_.I(0), 9);
    f_.SetD(f_.D(0), 4);
    f_.Exec(Q4Ctl_ModbusMapExtend, inst.data(), ops);
    EXPECT_EQ(g_mb.size(), 3u);
    EXPECT_EQ(f_.GetI(f_.I(2)), 0x55);
}

}  // namespace
