// The runtime's AS-i images: output variables written into the output
// nibbles and bits of their slave addresses, input, status and slave-list
// bindings read back from the images that a master would fill, damaged or
// oversized configurations refused, on-line changes kept inside the reserve,
// and an application without AS-i or I/O system untouched by the hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "iec/ext/q4ios.h"
#include "iec/ext/q4vmasi.h"
#include "iec/kernel/q4vmcyc.h"
#include "iec/kernel/q4vmdb.h"
#include "iec/kernel/q4vmsrv.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/iecvm_db.h"

namespace {

using AsiVar = IecImageBuilder::AsiVar;
using AsiSetup = IecImageBuilder::AsiSetup;

constexpr u8 kOut = kAsiVarOutput, kInv = kAsiVarInverted, kCt = kAsiVarInCt;

// The image of master m (from 0) in the database's AS-i area.
u8* Image(IecVmDb& vm, u32 m = 0) {
    u32 bytes = 0;
    u8* area = Q4VM_AreaPtr(vm.Db(), kDbAsi, &bytes);
    return area + kAsiArBytes + kAsiMiBytes * m;
}
std::vector<u8> Outputs(IecVmDb& vm) {
    const u8* o = Image(vm) + kAsiMiOutputs;
    return std::vector<u8>(o, o + kAsiNibbleBytes);
}

TEST(VmAsi, OutputImagesFollowTheVariables) {
    IecImageBuilder b;
    const u16 bit = b.Var(kQ4TypeBool), inv = b.Var(kQ4TypeBool), lo = b.Var(kQ4TypeUsint), hi = b.Var(kQ4TypeDint),
              high = b.Var(kQ4TypeInt), target = b.Var(kQ4TypeDint);
    const u16 ext = b.External(kQ4TypeDint, target, "EXT");
    b.CtSegment(16, 16);
    AsiSetup s;
    s.vars = {
        {kQ4TypeBool, bit, 0, 0, 0x01, kOut},                    // address 0: bit 0 of byte 0
        {kQ4TypeBool, inv, 0, 1, 0x04, kOut | kInv},             // address 1: bit 6 of byte 0
        {kQ4TypeUsint, lo, 0, 2, 0x0F, kOut},                    // address 2: low nibble of byte 1
        {kQ4TypeDint, hi, 0, 3, 0x0F, kOut},                     // address 3: high nibble of byte 1
        {kQ4TypeInt, high, 0, 31, 0x08, kOut},                   // address 31: bit 7 of byte 15
        {kQ4TypeDint | kQ4TypeExternal, ext, 0, 6, 0x0F, kOut},  // address 6: low nibble of byte 3
        {kQ4TypeUsint, 0, 0, 7, 0x0F, kOut | kCt, 5},            // address 7: high nibble of byte 3
    };
    IecVmDb vm(b.Asi(s).Build());
    ASSERT_EQ(vm.Result(), 0);
    u32 ctBytes = 0;
    u8* ct = Q4VM_AreaPtr(vm.Db(), kDbCtSegment, &ctBytes);
    ASSERT_NE(ct, nullptr);

    struct Row {
        u8 bit, inv, lo;
        u32 hi;
        u16 high;
        u32 ext;
        u8 ct;
        u8 byte0, byte1, byte3, byte15;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00, 0x00},  // inverted: FALSE sets its bit
        {1, 1, 0x1A, 0x2B, 0, 0x0C, 0x3D, 0x01, 0xBA, 0xDC, 0x00},
        // Only the low byte counts: 0x100 is 0 for a bit and a nibble.
        {1, 0, 0x05, 0x100, 0x0100, 0x100, 0x10, 0x41, 0x05, 0x00, 0x00},
        {0, 1, 0, 0x7, 2, 1, 0, 0x00, 0x70, 0x01, 0x80},
    };
    for (const Row& r : rows) {
        *vm.Data8(bit) = r.bit;
        *vm.Data8(inv) = r.inv;
        *vm.Data8(lo) = r.lo;
        PutLe32(vm.Data32(hi), r.hi);
        PutLe16(vm.Data16(high), r.high);
        PutLe32(vm.Data32(target), r.ext);
        ct[5] = r.ct;
        Q4VM_FullIOExchange(vm.Db());
        std::vector<u8> want(kAsiNibbleBytes, 0);
        want[0] = r.byte0, want[1] = r.byte1, want[3] = r.byte3, want[15] = r.byte15;
        EXPECT_EQ(Outputs(vm), want) << "row with bit " << int(r.bit) << " lo " << int(r.lo);
    }
    // An application with unresolved items exchanges nothing.
    u8* st = vm.Status();
    PutLe16(st + kQ4StFlags, static_cast<u16>(GetLe16(st + kQ4StFlags) | kVmFlagStopRequest));
    *vm.Data8(bit) = 1;
    Q4VM_FullIOExchange(vm.Db());
    EXPECT_EQ(Outputs(vm)[0] & 0x01, 0x00);
    // Closing clears every output.
    Q4VMAsi_Close(vm.Db());
    EXPECT_EQ(Outputs(vm), std::vector<u8>(kAsiNibbleBytes, 0));
}

TEST(VmAsi, InputBindingsReadTheImages) {
    IecImageBuilder b;
    const u16 in = b.Var(kQ4TypeBool, 1), inv = b.Var(kQ4TypeBool), nib = b.Var(kQ4TypeDint, 99),
              hiNib = b.Var(kQ4TypeUint, 99), st3 = b.Var(kQ4TypeBool, 1), st12 = b.Var(kQ4TypeSint, 1),
              list = b.Var(kQ4TypeUsint, 1), locked = b.Var(kQ4TypeInt, 7), t = b.Var(kQ4TypeTime, 5),
              extTarget = b.Var(kQ4TypeBool, 1);
    const u16 ext = b.External(kQ4TypeBool, extTarget, "EXTIN");
    AsiSetup s;
    s.vars = {
        {kQ4TypeBool, in, 0, 4, 0x02, 0},                     // bit 1 of input byte 2
        {kQ4TypeBool, inv, 0, 4, 0x04, kInv},                 // bit 2 of input byte 2, inverted
        {kQ4TypeDint, nib, 0, 8, 0x0F, 0},                    // low nibble of input byte 4
        {kQ4TypeUint, hiNib, 0, 9, 0x0F, 0},                  // high nibble of input byte 4
        {kQ4TypeBool, st3, 0, 0, 3, kAsiVarStatus},           // status bit 3: bit 2 of status byte 1
        {kQ4TypeSint, st12, 0, 0, 12, kAsiVarStatus},         // status bit 12: bit 3 of status byte 2
        {kQ4TypeUsint, list, 0, 9, 4, kAsiVarSlaveList},      // slave 9 of the third list
        {kQ4TypeInt, locked, 0, 8, 0x0F, 0},                  // locked: left alone
        {kQ4TypeTime, t, 0, 10, 0x0F, 0},                     // low nibble of input byte 5
        {kQ4TypeBool | kQ4TypeExternal, ext, 0, 11, 0x01, 0}, // bit 4 of input byte 5
    };
    IecVmDb vm(b.Asi(s).Build());
    ASSERT_EQ(vm.Result(), 0);
    *vm.Lock(locked) = kQ4LockData16;
    // No master fills the input images here: every input reads 0 (the
    // inverted one 1), the locked one keeps its value.
    Q4VMAsi_Exchange(vm.Db());
    EXPECT_EQ(*vm.Data8(in), 0);
    EXPECT_EQ(*vm.Data8(inv), 1);
    EXPECT_EQ(GetLe32(vm.Data32(nib)), 0u);
    EXPECT_EQ(GetLe16(vm.Data16(hiNib)), 0u);
    EXPECT_EQ(*vm.Data8(st3), 0);
    EXPECT_EQ(*vm.Data8(st12), 0);
    EXPECT_EQ(*vm.Data8(list), 0);
    EXPECT_EQ(*vm.Data8(extTarget), 0);
    EXPECT_EQ(GetLe16(vm.Data16(locked)), 7u);

    // What a master would report, put into the image by hand.
    u8* mi = Image(vm);
    mi[kAsiMiInputs + 2] = 0x02;
    mi[kAsiMiInputs + 4] = 0xC5;
    mi[kAsiMiInputs + 5] = 0x1E;
    mi[kAsiMiStatus] = 0x04;
    mi[kAsiMiStatus + 1] = 0x08;
    mi[kAsiMiSlaveLists + 2 * kAsiSlaveListBytes + 1] = 0x02;  // bit 9 of the third list
    Q4VMAsi_Exchange(vm.Db());
    EXPECT_EQ(*vm.Data8(in), 1);
    EXPECT_EQ(*vm.Data8(inv), 1);
    EXPECT_EQ(GetLe32(vm.Data32(nib)), 5u);
    EXPECT_EQ(GetLe16(vm.Data16(hiNib)), 0xCu);
    EXPECT_EQ(*vm.Data8(st3), 1);
    EXPECT_EQ(*vm.Data8(st12), 1);
    EXPECT_EQ(*vm.Data8(list), 1);
    EXPECT_EQ(GetLe32(vm.Time(t)), 0xEu);
    EXPECT_EQ(*vm.Data8(extTarget), 1);
    EXPECT_EQ(GetLe16(vm.Data16(locked)), 7u);
    mi[kAsiMiInputs + 2] = 0x04;
    mi[kAsiMiStatus] = 0x02;
    Q4VMAsi_Exchange(vm.Db());
    EXPECT_EQ(*vm.Data8(in), 0);
    EXPECT_EQ(*vm.Data8(inv), 0);
    EXPECT_EQ(*vm.Data8(st3), 0);
    // Inputs and outputs are counted per master.
    EXPECT_EQ(GetLe16(mi + kAsiMiInCount), 10u);
    EXPECT_EQ(GetLe16(mi + kAsiMiOutCount), 0u);
}

TEST(VmAsi, MasterProfilesBeyondTheMastersAreAllOnes) {
    IecImageBuilder b;
    AsiSetup s;
    s.masters = 2, s.reserveMasters = 3;
    IecVmDb vm(b.Asi(s).Build());
    ASSERT_EQ(vm.Result(), 0);
    std::memset(Image(vm, 1) + kAsiMiProfiles, 0x5A, kAsiProfileBytes);
    struct Row {
        u16 master;
        u8 fill;
    };
    for (const Row r : {Row{0, 0xFF}, Row{1, 0x00}, Row{2, 0x5A}, Row{3, 0xFF}, Row{0xFFFF, 0xFF}}) {
        std::vector<u8> out(kAsiProfileBytes, 0x11);
        Q4VMAsi_GetMasterProfiles(vm.Db(), r.master, out.data());
        EXPECT_EQ(out, std::vector<u8>(kAsiProfileBytes, r.fill)) << r.master;
    }
    // The workbench reads them as objects of kind 30.
    const u8 list[] = {1, 30, 0, 2};
    std::vector<u8> out(kVmSrvObjectRoom + 1);
    ASSERT_GT(Q4VM_ReadObjects(vm.Db(), list, sizeof list, out.data()), 0u);
    EXPECT_EQ(std::vector<u8>(out.begin() + 4, out.begin() + 4 + kAsiProfileBytes),
              std::vector<u8>(kAsiProfileBytes, 0x5A));
}

TEST(VmAsi, BadConfigurationsAreRefused) {
    struct Row {
        const char* what;
        AsiSetup setup;
        int result;
    };
    auto one = [](AsiVar v, u16 masters = 1, int reserveVars = -1) {
        AsiSetup s;
        s.masters = s.reserveMasters = masters;
        s.reserveVars = reserveVars;
        s.vars = {v};
        return s;
    };
    AsiSetup moreMasters;
    moreMasters.masters = 2, moreMasters.reserveMasters = 1;
    const Row rows[] = {
        {"good", one({kQ4TypeBool, 1, 1, 31, 0x0F, kOut}, 2), 0},
        {"more masters than reserved", moreMasters, kVmErrAsi},
        {"more variables than reserved", one({kQ4TypeBool, 1, 0, 0, 1, 0}, 1, 0), kVmErrAsi},
        {"master number", one({kQ4TypeBool, 1, 1, 0, 1, 0}), kVmErrAsi},
        {"slave address", one({kQ4TypeBool, 1, 0, 32, 1, 0}), kVmErrAsi},
        {"data selector 0", one({kQ4TypeBool, 1, 0, 0, 0, kOut}), kVmErrAsi},
        {"data selector 0x10", one({kQ4TypeBool, 1, 0, 0, 0x10, 0}), kVmErrAsi},
        {"status bit 0", one({kQ4TypeBool, 1, 0, 0, 0, kAsiVarStatus}), kVmErrAsi},
        {"status bit 17", one({kQ4TypeBool, 1, 0, 0, 17, kAsiVarStatus}), kVmErrAsi},
        {"status bit 16", one({kQ4TypeBool, 1, 0, 0, 16, kAsiVarStatus}), 0},
        {"slave list 3", one({kQ4TypeBool, 1, 0, 0, 3, kAsiVarSlaveList}), kVmErrAsi},
        {"slave list 16", one({kQ4TypeBool, 1, 0, 31, 16, kAsiVarSlaveList}), 0},
    };
    for (const Row& r : rows) {
        IecImageBuilder b;
        b.Var(kQ4TypeBool);
        IecVmDb vm(b.Asi(r.setup).Build());
        EXPECT_EQ(vm.Result(), r.result) << r.what;
    }
}

TEST(VmAsi, OnlineChangeStaysInsideTheReserve) {
    auto app = [](u16 masters, u16 vars) {
        IecImageBuilder b;
        AsiSetup s;
        s.masters = masters, s.reserveMasters = 2, s.reserveVars = 3;
        for (u16 k = 1; k <= 4; ++k) {
            const u16 v = b.Var(kQ4TypeBool, 1);
            if (k <= vars) s.vars.push_back({kQ4TypeBool, v, static_cast<u8>(masters - 1), static_cast<u8>(2 * k), 1, kOut});
        }
        if (vars > 3) s.reserveVars = vars;  // asks for more than the running area holds
        return b.Asi(s).Build();
    };
    IecVmDb vm(app(2, 1));
    ASSERT_EQ(vm.Result(), 0);
    struct Row {
        const char* what;
        std::vector<u8> code;
        int result;
    };
    std::vector<Row> rows;
    rows.push_back({"same masters, reserve filled", app(2, 3), 0});
    rows.push_back({"same masters, beyond the reserve", app(2, 4), kVmErrAsi});
    rows.push_back({"another master count", app(1, 1), kVmErrAsi});
    rows.push_back({"no configuration", IecImageBuilder().Build(), 0});
    for (const Row& r : rows) {
        const Q4Code code{r.code.data(), static_cast<u32>(r.code.size())};
        EXPECT_EQ(Q4VMAsi_CanHotStart(code, vm.Db()), r.result) << r.what;
    }
    // The change is built in the running area: three outputs of master 1.
    const Q4Code code{rows[0].code.data(), static_cast<u32>(rows[0].code.size())};
    ASSERT_EQ(Q4VMAsi_HotStart(code, vm.Db()), 0);
    EXPECT_EQ(GetLe16(Image(vm, 1) + kAsiMiOutCount), 3u);
    Q4VMAsi_Exchange(vm.Db());
    const u8* o = Image(vm, 1) + kAsiMiOutputs;
    EXPECT_EQ(std::vector<u8>(o, o + 4), (std::vector<u8>{0, 1, 1, 1}));
    const Q4Code bigger{rows[1].code.data(), static_cast<u32>(rows[1].code.size())};
    EXPECT_EQ(Q4VMAsi_HotStart(bigger, vm.Db()), kVmErrAsi);
}

TEST(VmAsi, WithoutAsiOrIoSystemEveryHookAnswersZero) {
    IecImageBuilder b;
    const u16 x = b.Var(kQ4TypeDint, 3);
    IecVmDb vm(b.Build());
    ASSERT_EQ(vm.Result(), 0);
    const Q4Code& c = vm.Code();
    u8* db = vm.Db();
    EXPECT_EQ(Q4Ios_GetMemorySizing(c), 0u);
    EXPECT_EQ(Q4VM_GetDesc(db, kDbIoSystem).rawSize, 0u);
    EXPECT_EQ(Q4VMAsi_GetSizing(c), kAsiArBytes);
    const int answers[] = {Q4Ios_Open(c, db),        Q4Ios_CanHotRestart(c, db), Q4Ios_Exchange(db),
                           Q4Ios_HotRestart(c, db),  Q4VMAsi_Open(c, db),        Q4VMAsi_CanHotStart(c, db),
                           Q4VMAsi_HotStart(c, db),  Q4Ios_Close(db)};
    for (int a : answers) EXPECT_EQ(a, 0);
    EXPECT_EQ(Q4VMAsi_Context(db), nullptr);
    Q4VMAsi_Exchange(db);
    Q4VM_FullIOExchange(db);
    Q4VMAsi_Close(db);
    EXPECT_EQ(GetLe32(vm.Data32(x)), 3u);
    std::vector<u8> out(kAsiProfileBytes);
    Q4VMAsi_GetMasterProfiles(db, 1, out.data());
    EXPECT_EQ(out, std::vector<u8>(kAsiProfileBytes, 0xFF));
}

}  // namespace
