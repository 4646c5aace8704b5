// System test of the controller's own file, serial-port and Modbus blocks in
// an IEC application of the real executable, on the controller's clock
// driven by the test. One application holds every block; the test chooses
// what runs by writing the phase register %AQG1 over the programming link
// and reads the outcomes back the same way:
//   1-3   WRITE_CF / READ_CF on A: (two writers contend, a name with "..")
//   10    OPENCOMM, RCVCOMM, SENDCOMM echo four bytes to a peer (raw bytes)
//   11    MODBUSMAPSLAVE answers mbpoll
//   12    MODBUSMAPEXTEND answers mbpoll and sends its extra variable
//   13/14 MODBUSDOREQUEST polls a pymodbus slave (14 holds the trigger low)
// Phase 0 between the serial phases closes the port (CLOSECOMM) and lets
// every open and Modbus block see its enable fall, so that the next one
// starts on its rising edge.
// Serial port 1 is one end of a socat pty pair; the programming port is a
// pty of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "platform/fx_api.h"
#include "testsupport/board_clock.h"
#include "testsupport/firmware_process.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/link_host.h"
#include "testsupport/mb_peers.h"
#include "testsupport/net_namespace.h"
#include "testsupport/reg_image.h"
#include "testsupport/socat_pair.h"
#include "testsupport/temp_root.h"

namespace {

constexpr int kStartMs = 30000;
constexpr u32 kSR5 = 2 * (127 + 5);
constexpr u32 kAQG1 = 1056;  // location-table index of %AQG1

// Registers %AQG1... (1-based) that the application binds.
enum Reg : u16 {
    kPhase = 1,
    kWrite1 = 2,  // low words of the file blocks' DINT status
    kWrite2,
    kRead,
    kBadName,
    kBack = 6,      // ten values READ_CF took from the file
    kMasterStatus = 16,
    kMasterData = 17,  // data[1..3] of the master
    kExtendStatus = 20,
};

constexpr const char* kCsv = "970,977,984,991,998,1005,1012,1019,1026,1033\r\n";

std::vector<u8> App(RegLocTable* loc) {
    IecImageBuilder b;
    auto ints = [&](std::initializer_list<u16> values) {
        u16 first = 0;
        bool any = false;
        for (u16 v : values) {
            const u16 i = b.Var(kQ4TypeInt, v);
            if (!any) first = i, any = true;
        }
        return first;
    };
    auto dint = [&](u32 v) { return b.Var(kQ4TypeDint, v); };
    const u16 phase = b.Var(kQ4TypeInt);
    u16 c[15];
    for (u16 k = 0; k < 15; ++k) c[k] = b.Var(kQ4TypeInt, k);
    u16 en[15];
    for (u16 k = 0; k < 15; ++k) en[k] = b.Var(kQ4TypeBool);
    const u16 gate = b.Var(kQ4TypeBool), serial = b.Var(kQ4TypeBool), masterOn = b.Var(kQ4TypeBool);

    // Files.
    const u16 data = ints({970, 977, 984, 991, 998, 1005, 1012, 1019, 1026, 1033});
    const u16 back = b.Array(kQ4TypeInt, 10);
    const u16 ten = b.Var(kQ4TypeInt, 10), on = b.Var(kQ4TypeBool, 1);
    const u16 replace = dint(3), decimalInt = dint(5), csv = dint(1), perLine = dint(0);
    const u16 regsCsv = b.String(32, "A:/REGS.CSV"), twoCsv = b.String(32, "A:/TWO.CSV"),
              escape = b.String(32, "A:/../../ESC.CSV");
    const u16 st1 = dint(0), st2 = dint(0), stRead = dint(0), stBad = dint(0);

    // Serial port 1, 9600 8N1; protocol 2 (raw bytes) in phase 10, else 3
    // (Modbus RTU).
    const u16 port = dint(1), baud = dint(9600), zeroD = dint(0), eight = dint(8), one = dint(1), protocol = dint(3);
    const u16 opened = b.Var(kQ4TypeBool), closed = b.Var(kQ4TypeBool), got = b.Var(kQ4TypeBool);
    const u16 bytes = b.Array(kQ4TypeUsint, 8), four = b.Var(kQ4TypeInt, 4), rcvProgress = b.Var(kQ4TypeInt),
              sndProgress = b.Var(kQ4TypeInt);

    // Modbus.
    const u16 di = b.Array(kQ4TypeUsint, 8), co = b.Array(kQ4TypeUsint, 8);
    const u16 ir = ints({300, 301, 302, 303}), hr = b.Array(kQ4TypeInt, 4), hrExt = b.Array(kQ4TypeInt, 4);
    const u16 slave7 = b.Var(kQ4TypeInt, 7), slave8 = b.Var(kQ4TypeInt, 8), noTimeout = b.Var(kQ4TypeInt, 0),
              twoSeconds = b.Var(kQ4TypeInt, 20);
    const u16 selector = b.Var(kQ4TypeInt), extra = ints({0x0201, 0x0403, 0x0605});
    const u16 request = ints({5, 3, 1, 3, 0, 1});  // unit 5, holding registers 1-3 into data[1..3]
    const u16 mdata = b.Array(kQ4TypeInt, 4);
    const u16 slaveStatus = b.Var(kQ4TypeInt), extendStatus = b.Var(kQ4TypeInt), masterStatus = b.Var(kQ4TypeInt);

    const char* names[] = {"WRITE_CF",       "READ_CF",         "OPENCOMM",        "RCVCOMM",  "SENDCOMM",
                           "MODBUSMAPSLAVE", "MODBUSMAPEXTEND", "MODBUSDOREQUEST", "CLOSECOMM"};
    for (u16 k = 0; k < 9; ++k) b.FbClass(static_cast<u16>(k + 1), names[k]);
    const u16 w1 = b.FbInstance(1, false), w2 = b.FbInstance(1, false), bad = b.FbInstance(1, false),
              rd = b.FbInstance(2, false), open = b.FbInstance(3, false), rcv = b.FbInstance(4, false),
              snd = b.FbInstance(5, false), map = b.FbInstance(6, false), ext = b.FbInstance(7, false),
              master = b.FbInstance(8, false), close = b.FbInstance(9, false);

    TicAssembler t;
    for (u16 k : {0, 1, 2, 3, 10, 11, 12, 13, 14}) t.Op("EQ_INT", {en[k], phase, c[k]});
    auto write = [&](u16 inst, u16 enable, u16 name, u16 status) {
        t.Op("CALL_FB", {inst, 12, kQ4TypeInt, enable, replace, decimalInt, name, data, 10, ten, ten, csv, on, status});
    };
    write(w1, en[1], regsCsv, st1);
    write(w2, en[1], twoCsv, st2);
    t.Op("CALL_FB", {rd, 10, kQ4TypeInt, en[2], decimalInt, regsCsv, perLine, ten, back, 10, csv, stRead});
    write(bad, en[3], escape, stBad);

    // Phase 0 gives the port back to the programming link: an owner of
    // the port may not switch from raw bytes to Modbus directly.
    t.Op("CALL_FB", {close, 3, en[0], port, closed})
        .Op("GE_INT", {serial, phase, c[10]})
        .Op("LDK_DINT", {protocol, 0, 3})
        .Op("JMPCN", {en[10], L("modbusProtocol")})
        .Op("LDK_DINT", {protocol, 0, 2})
        .Label("modbusProtocol")
        .Op("CALL_FB", {open, 10, serial, port, baud, zeroD, eight, one, zeroD, protocol, zeroD, opened})
        .Op("AND_BOOL", {gate, en[10], opened})
        .Op("CALL_FB", {rcv, 6, gate, port, four, bytes, 8, rcvProgress})
        .Op("EQ_INT", {got, rcvProgress, four})
        .Op("CALL_FB", {snd, 6, got, port, four, bytes, 8, sndProgress});

    // A Modbus block runs in its phase and sees its enable fall in phase 0.
    t.Op("OR_BOOL", {gate, en[11], en[0]})
        .Op("JMPCN", {gate, L("not11")})
        .Op("CALL_FB", {map, 14, kQ4TypeInt, en[11], port, slave7, noTimeout, di, 8, co, 8, ir, 4, hr, 4, slaveStatus})
        .Label("not11")
        .Op("OR_BOOL", {gate, en[12], en[0]})
        .Op("JMPCN", {gate, L("not12")})
        .Op("CALL_FB", {ext, 17, kQ4TypeInt, en[12], port, slave8, noTimeout, selector, extra, 3, di, 8, co, 8, ir, 4,
                        hrExt, 4, extendStatus})
        .Op("MOVE_INT", {selector, hrExt})  // a write of holding register 0 sets the selector
        .Label("not12")
        .Op("OR_BOOL", {masterOn, en[13], en[14]})
        .Op("OR_BOOL", {gate, masterOn, en[0]})
        .Op("JMPCN", {gate, L("end")})
        .Op("CALL_FB", {master, 10, kQ4TypeInt, masterOn, port, twoSeconds, en[13], request, 6, mdata, 4, masterStatus})
        .Label("end")
        .Op("END");
    b.Program(t.Finish());

    auto bind = [&](u16 reg, u32 cls, u16 var) { loc->Bind(kAQG1 + reg - 1, IecVarRef(cls, var)); };
    bind(kPhase, kRef16, phase);
    bind(kWrite1, kRef32, st1);
    bind(kWrite2, kRef32, st2);
    bind(kRead, kRef32, stRead);
    bind(kBadName, kRef32, stBad);
    for (u16 k = 0; k < 10; ++k) bind(static_cast<u16>(kBack + k), kRef16, static_cast<u16>(back + k));
    bind(kMasterStatus, kRef16, masterStatus);
    for (u16 k = 0; k < 3; ++k) bind(static_cast<u16>(kMasterData + k), kRef16, static_cast<u16>(mdata + 1 + k));
    bind(kExtendStatus, kRef16, extendStatus);

    return b.Build();
}

class IecCtlBlocksSystem : public ::testing::Test {
protected:
    void SetUp() override {
        std::string output;
        ASSERT_TRUE(FirmwareFirstStart(&output)) << output;
        RegLocTable loc;
        ASSERT_TRUE(IecStoreApp(root.Path("/mnt/cfg/ladder.pgm"), App(&loc), loc));
        ASSERT_TRUE(SetStoredRegisterWords(root.Path("/mnt/cfg/autoreg.dta"), {{kSR5, 2}}));  // run mode
        ASSERT_TRUE(Fx_InsertMedium(0));
        ASSERT_TRUE(link.Open(root.Path("/dev/ttySP3")));
        pty = std::make_unique<SocatPair>(root.Path("/dev/ttySP4"), root.Path("/tmp/peer"));
        ASSERT_TRUE(pty->Ready()) << "socat is missing";
        clock.emplace();
        ASSERT_TRUE(fw.Start());
        ASSERT_TRUE(clock->AdvanceToOutput(fw, "main loop running")) << fw.Output();
        ASSERT_TRUE(clock->Advance(200));
        host = std::make_unique<LinkHost>(link.Master(), 0, [&] { clock->Advance(1, 1); });
        ASSERT_TRUE(host->NodeId(&node));
    }
    void TearDown() override {
        host.reset();
        if (fw.Running()) {
            fw.Signal(SIGTERM);
            if (clock) clock->AdvanceToExit(fw);
            fw.WaitExit(kStartMs);
        }
    }
    static constexpr u32 Address(u16 reg) { return 0x400 + 8u * (kRegAQG + 2u * (reg - 1u)); }
    u16 Get(u16 reg) {
        LinkHost::Reply r = host->ReadRegs(node, Address(reg), 16);
        EXPECT_TRUE(r.frame && r.data.size() == 2) << reg;
        return r.data.size() == 2 ? GetLe16(r.data.data()) : 0xDEAD;
    }
    void Phase(u16 phase) {
        ASSERT_EQ(host->WriteRegs(node, Address(kPhase), 16, {static_cast<u8>(phase), 0}), 0xA0) << phase;
        ASSERT_TRUE(clock->Advance(100));
    }
    // Runs a peer command while the controller's clock moves; its output.
    std::string Peer(const std::string& command) {
        return RunPeerOnClock(*clock, command, root.Path("/tmp/peer.out"));
    }
    std::string Mbpoll(int slave, const std::string& args) {
        return Peer("mbpoll -m rtu -b 9600 -P none -1 -o 3 -a " + std::to_string(slave) + " " + args);
    }
    std::string PeerPath() { return " " + root.Path("/tmp/peer"); }

    TempRoot root;
    LinkPty link;
    std::unique_ptr<SocatPair> pty;
    std::optional<BoardClock> clock;
    FirmwareProcess fw;
    std::unique_ptr<LinkHost> host;
    u8 node = 0;
};

std::string Hex(std::vector<u8> frame, bool crc = true) {
    if (crc) {
        const u16 c = crc16(frame.data(), static_cast<u32>(frame.size()));
        frame.push_back(static_cast<u8>(c));
        frame.push_back(static_cast<u8>(c >> 8));
    }
    std::string s;
    char b[3];
    for (u8 v : frame) std::snprintf(b, sizeof b, "%02x", v), s += b;
    return s;
}

TEST_F(IecCtlBlocksSystem, RegistersToACsvFileAndBack) {
    // Both writers enabled in one scan: the first owns the channel, the
    // second reports -3 for as long as the first stays enabled.
    Phase(1);
    const std::string file = root.Path("/mnt/USB0/REGS.CSV");
    ASSERT_TRUE(clock->AdvanceUntil([&] { return ReadTextFile(file) == kCsv; }, 20000)) << ReadTextFile(file);
    ASSERT_TRUE(clock->Advance(200));
    EXPECT_EQ(Get(kWrite1), 0);  // completion 0; the count is in the high word
    EXPECT_EQ(Get(kWrite2), 0xFFFD);
    EXPECT_FALSE(std::filesystem::exists(root.Path("/mnt/USB0/TWO.CSV")));

    Phase(2);
    ASSERT_TRUE(clock->AdvanceUntil([&] { return Get(kBack) == 970; }, 20000));
    for (u16 k = 0; k < 10; ++k) EXPECT_EQ(Get(static_cast<u16>(kBack + k)), 970 + 7 * k) << k;
    EXPECT_EQ(Get(kRead), 0);

    // A name that climbs out of the drive ends with an error; nothing is
    // written anywhere.
    Phase(3);
    ASSERT_TRUE(clock->AdvanceUntil(
        [&] {
            const u16 s = Get(kBadName);
            return s != 0 && s != 0xFFFE;
        },
        20000));
    for (const char* p : {"/mnt/ESC.CSV", "/ESC.CSV", "/mnt/USB0/ESC.CSV"})
        EXPECT_FALSE(std::filesystem::exists(root.Path(p))) << p;
    EXPECT_FALSE(fw.HasExited());
}

TEST_F(IecCtlBlocksSystem, SerialPortAndModbusBlocksWithRealPeers) {
    // Four bytes in, the same four out.
    Phase(10);
    {
        int peer = ::open(root.Path("/tmp/peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(::write(peer, "ping", 4), 4);
        std::string echo;
        EXPECT_TRUE(clock->AdvanceUntil(
            [&] {
                char b[16];
                const ssize_t n = ::read(peer, b, sizeof b);
                if (n > 0) echo.append(b, static_cast<size_t>(n));
                return echo.size() >= 4;
            },
            10000));
        EXPECT_EQ(echo, "ping");
        ::close(peer);
    }

    // The slave map, to mbpoll: input registers, a write of two holding
    // registers read back, a range beyond the map refused.
    Phase(0);
    Phase(11);
    std::string out = Mbpoll(7, "-t 3 -r 1 -c 4" + PeerPath());
    EXPECT_NE(out.find("[1]: \t300"), std::string::npos) << out;
    EXPECT_NE(out.find("[4]: \t303"), std::string::npos) << out;
    out = Mbpoll(7, "-t 4 -r 1" + PeerPath() + " 55 66");
    ASSERT_NE(out.find("EXIT 0"), std::string::npos) << out;
    out = Mbpoll(7, "-t 4 -r 1 -c 2" + PeerPath());
    EXPECT_NE(out.find("[1]: \t55"), std::string::npos) << out;
    EXPECT_NE(out.find("[2]: \t66"), std::string::npos) << out;
    out = Mbpoll(7, "-t 4 -r 4 -c 2" + PeerPath());
    EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;

    // The extended slave serves its map too; holding register 0 becomes its
    // selector, and the selector's six bytes of the extra variable go out
    // as one frame between the two answers.
    Phase(0);
    Phase(12);
    out = Mbpoll(8, "-t 3 -r 2 -c 2" + PeerPath());
    EXPECT_NE(out.find("[2]: \t301"), std::string::npos) << out;
    EXPECT_NE(out.find("[3]: \t302"), std::string::npos) << out;
    out = Peer("exec /usr/bin/python3 '" + std::string(PLC_SOURCE_DIR) + "/tests/system/serial_modbus_peer.py' transmit" +
               PeerPath());
    EXPECT_NE(out.find("ANSWER " + Hex({8, 6, 0, 0, 0, 6})), std::string::npos) << out;
    EXPECT_NE(out.find("RAW " + Hex({1, 2, 3, 4, 5, 6})), std::string::npos) << out;
    EXPECT_NE(out.find("ANSWER0 " + Hex({8, 6, 0, 0, 0, 0})), std::string::npos) << out;
    EXPECT_EQ(Get(kExtendStatus) & 0x700, 0);

    // The master polls a pymodbus slave; it asks again while python is
    // still starting (a time-out shows 0x102 meanwhile).
    Phase(0);
    PeerProcess slave;
    ASSERT_TRUE(slave.Start("", "exec /usr/bin/python3 '" + std::string(PLC_SOURCE_DIR) +
                                    "/tests/system/serial_modbus_peer.py' server" + PeerPath() + " >" +
                                    root.Path("/tmp/server.out") + " 2>&1"));
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        Phase(14);
        Phase(13);
        ASSERT_TRUE(clock->AdvanceUntil([&] { return Get(kMasterStatus) != 0; }, 10000));
        answered = Get(kMasterStatus) == 1;
    }
    ASSERT_TRUE(answered) << Get(kMasterStatus) << ReadTextFile(root.Path("/tmp/server.out"));
    for (u16 k = 0; k < 3; ++k) EXPECT_EQ(Get(static_cast<u16>(kMasterData + k)), 101 + k) << k;
    EXPECT_FALSE(fw.HasExited());
}

}  // namespace
