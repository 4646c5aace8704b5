// The typed I/O channel accessors on channel blocks of a built database:
// every accessor on its table, the channel equal to the count read as 0 and
// never written, locked variables left alone, DINT/REAL and LINT/LREAL
// conversions by what the variable map says the index holds, and string
// writes bounded by the string's capacity.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iec/ext/q4vmiox.h"
#include "iec/kernel/q4types.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/iecvm_db.h"

namespace {

// A channel block of kIoxBlockBytes: the accessors take the first variable index from kIoxFirst
// and the channel count from kIoxCount, both written little-endian here; the other bytes are not
// set.
struct Block {
    u8 bytes[kIoxBlockBytes];
    Block(u16 first, u16 count) {
        PutLe16(bytes + kIoxFirst, first);
        PutLe16(bytes + kIoxCount, count);
    }
    // Hands over the raw bytes, so a test passes a block to an accessor as *c8.
    const u8* operator*() const { return bytes; }
};

// Two channels of each type, and one variable of each table after them
// that the channel equal to the count would reach.
class VmIox : public ::testing::Test {
protected:
    // Each table's variables are added in order, so the second of each pair sits at first + 1 and
    // the sentinel at first + 2, the index that channel 2 would reach with a count of 2.
    void SetUp() override {
        IecImageBuilder b;
        b8 = b.Var(kQ4TypeBool, 1);
        b.Var(kQ4TypeSint, 0xF6);  // -10
        // 0x55 is a sentinel that the writes at the count must leave unchanged.
        past8 = b.Var(kQ4TypeSint, 0x55);
        // 0x8000 is stored as raw bits and reads back as the INT -32768.
        i16 = b.Var(kQ4TypeInt, 0x8000);
        b.Var(kQ4TypeInt, 1234);
        past16 = b.Var(kQ4TypeInt, 0x55);
        d32 = b.Var(kQ4TypeDint, static_cast<u32>(-7));
        // The REAL sits at d32 + 1 in the same 32-bit table as the DINT, so one block covers both,
        // and the variable map decides which conversion an accessor applies.
        b.Real(2.75f, "R");
        past32 = b.Var(kQ4TypeDint, 0x55);
        // -5000000000 does not fit in 32 bits, so reading it back checks the whole 64-bit word.
        d64 = b.Var(kQ4TypeLint, static_cast<u64>(-5000000000LL));
        b.Lreal(-1.5e10, "LR");
        past64 = b.Var(kQ4TypeLint, 0x55);
        // Capacities 4 and 8 differ so the string tests can tell channel 0's bound from channel
        // 1's; "keep" fills its capacity of 4.
        str = b.String(4, "ab");
        b.String(8, "xyz");
        pastStr = b.String(4, "keep");
        vm = std::make_unique<IecVmDb>(b.Build());
        // An ASSERT here ends the test before any accessor runs on a rejected image.
        ASSERT_EQ(vm->Result(), 0);
    }
    u8* Db() { return vm->Db(); }
    u16 b8 = 0, past8 = 0, i16 = 0, past16 = 0, d32 = 0, past32 = 0, d64 = 0, past64 = 0, str = 0, pastStr = 0;
    std::unique_ptr<IecVmDb> vm;
};

TEST_F(VmIox, ReadsEveryTypeAndZeroAtTheCount) {
    // A count of 2 makes channels 0 and 1 valid in every table.
    const Block c8(b8, 2), c16(i16, 2), c32(d32, 2), c64(d64, 2), cs(str, 2);
    EXPECT_EQ(Q4IOX_ReadChanBool(*c8, Db(), 0), 1);
    EXPECT_EQ(Q4IOX_ReadChanBool(*c8, Db(), 1), 1);  // any non-zero byte is TRUE
    // The SINT byte 0xF6 is sign-extended to -10.
    EXPECT_EQ(Q4IOX_ReadChanSint(*c8, Db(), 1), -10);
    EXPECT_EQ(Q4IOX_ReadChanInt(*c16, Db(), 0), -32768);
    EXPECT_EQ(Q4IOX_ReadChanInt(*c16, Db(), 1), 1234);
    // DINT and REAL: each read as itself or converted.
    EXPECT_EQ(Q4IOX_ReadChanDint(*c32, Db(), 0), -7);
    // The DINT -7 read through the REAL accessor is converted, not reinterpreted, giving -7.0f.
    EXPECT_EQ(Q4IOX_ReadChanReal(*c32, Db(), 0), -7.0f);
    EXPECT_EQ(Q4IOX_ReadChanReal(*c32, Db(), 1), 2.75f);
    // The REAL 2.75 read as a DINT gives 2: the fraction is dropped.
    EXPECT_EQ(Q4IOX_ReadChanDint(*c32, Db(), 1), 2);
    EXPECT_EQ(Q4IOX_ReadChanLint(*c64, Db(), 0), -5000000000LL);
    // -5000000000 is exactly representable as a double, so exact equality holds.
    EXPECT_EQ(Q4IOX_ReadChanLReal(*c64, Db(), 0), -5e9);
    EXPECT_EQ(Q4IOX_ReadChanLReal(*c64, Db(), 1), -1.5e10);
    EXPECT_EQ(Q4IOX_ReadChanLint(*c64, Db(), 1), -15000000000LL);
    EXPECT_STREQ(Q4IOX_ReadChanCString(*cs, Db(), 1), "xyz");
    // A binary string starts with its length byte, then the characters: "ab" gives length 2.
    const u8* bin = Q4IOX_ReadChanBinString(*cs, Db(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bin + 1), bin[0]), "ab");

    // The channel equal to the count (whose variable exists) and beyond.
    for (u32 ch : {2u, 3u, 0xFFFFFFFFu}) {
        // Channel 2 equals the count, 3 is one past it and 0xFFFFFFFF is the largest u32; for
        // each, every accessor answers 0, 0.0, an empty C string or a zero length byte.
        EXPECT_EQ(Q4IOX_ReadChanBool(*c8, Db(), ch), 0) << ch;
        EXPECT_EQ(Q4IOX_ReadChanSint(*c8, Db(), ch), 0) << ch;
        EXPECT_EQ(Q4IOX_ReadChanInt(*c16, Db(), ch), 0) << ch;
        EXPECT_EQ(Q4IOX_ReadChanDint(*c32, Db(), ch), 0) << ch;
        EXPECT_EQ(Q4IOX_ReadChanReal(*c32, Db(), ch), 0.0f) << ch;
        EXPECT_EQ(Q4IOX_ReadChanLint(*c64, Db(), ch), 0) << ch;
        EXPECT_EQ(Q4IOX_ReadChanLReal(*c64, Db(), ch), 0.0) << ch;
        EXPECT_STREQ(Q4IOX_ReadChanCString(*cs, Db(), ch), "") << ch;
        EXPECT_EQ(Q4IOX_ReadChanBinString(*cs, Db(), ch)[0], 0) << ch;
    }
}

TEST_F(VmIox, WritesConvertAndStopAtTheCount) {
    const Block c8(b8, 2), c16(i16, 2), c32(d32, 2), c64(d64, 2);
    // A BOOL write of 7 stores 1, while SINT -3 and INT -2 land as their two's-complement bits
    // 0xFD and 0xFFFE.
    Q4IOX_WriteChanBool(*c8, Db(), 0, 7);
    Q4IOX_WriteChanSint(*c8, Db(), 1, -3);
    Q4IOX_WriteChanInt(*c16, Db(), 1, -2);
    EXPECT_EQ(*vm->Data8(b8), 1);
    EXPECT_EQ(*vm->Data8(b8 + 1), 0xFD);
    EXPECT_EQ(GetLe16(vm->Data16(i16 + 1)), 0xFFFEu);

    // One 32-bit write case; channel 0 holds the DINT and channel 1 the REAL, so each accessor is
    // tried on both kinds of variable.
    struct Row {
        const char* what;
        void (*write)(const u8*, u8*, u32);
        u32 channel;
        u32 bits32;  // expected bits of the 32-bit variable at the channel
    };
    // REAL -3.9 into the DINT gives -3, so the fraction is dropped toward zero; DINT 5 into the
    // REAL stores the bits of 5.0f.
    const Row rows32[] = {
        {"DINT into DINT", [](const u8* b, u8* d, u32 ch) { Q4IOX_WriteChanDint(b, d, ch, -9); }, 0,
         static_cast<u32>(-9)},
        {"REAL into DINT", [](const u8* b, u8* d, u32 ch) { Q4IOX_WriteChanReal(b, d, ch, -3.9f); }, 0,
         static_cast<u32>(-3)},
        {"DINT into REAL", [](const u8* b, u8* d, u32 ch) { Q4IOX_WriteChanDint(b, d, ch, 5); }, 1,
         std::bit_cast<u32>(5.0f)},
        {"REAL into REAL", [](const u8* b, u8* d, u32 ch) { Q4IOX_WriteChanReal(b, d, ch, 0.5f); }, 1,
         std::bit_cast<u32>(0.5f)},
    };
    for (const Row& r : rows32) {
        r.write(*c32, Db(), r.channel);
        // The raw little-endian word is compared, so a REAL stored as bits is checked exactly.
        EXPECT_EQ(GetLe32(vm->Data32(static_cast<u16>(d32 + r.channel))), r.bits32) << r.what;
    }
    // LINT 3 written to the LREAL channel stores the double 3.0, and LREAL -2.5e12 written to the
    // LINT channel below stores the integer.
    Q4IOX_WriteChanLint(*c64, Db(), 1, 3);
    EXPECT_EQ(GetLe64(vm->Data64(d64 + 1)), std::bit_cast<u64>(3.0));
    Q4IOX_WriteChanLReal(*c64, Db(), 0, -2.5e12);
    EXPECT_EQ(static_cast<i64>(GetLe64(vm->Data64(d64))), -2500000000000LL);
    Q4IOX_WriteChanLReal(*c64, Db(), 1, 0.25);
    EXPECT_EQ(GetLe64(vm->Data64(d64 + 1)), std::bit_cast<u64>(0.25));

    // The channel equal to the count writes nothing into the next variable.
    Q4IOX_WriteChanBool(*c8, Db(), 2, 0);
    Q4IOX_WriteChanSint(*c8, Db(), 2, 0);
    Q4IOX_WriteChanInt(*c16, Db(), 2, 0);
    Q4IOX_WriteChanDint(*c32, Db(), 2, 0);
    Q4IOX_WriteChanReal(*c32, Db(), 2, 0);
    Q4IOX_WriteChanLint(*c64, Db(), 2, 0);
    Q4IOX_WriteChanLReal(*c64, Db(), 2, 0);
    // This block also has count 2, so its channel 2 would reach pastStr.
    const Block cs(str, 2);
    Q4IOX_WriteChanCString(*cs, Db(), 2, "");
    // An empty binary string is just its length byte 0.
    const u8 empty[] = {0};
    Q4IOX_WriteChanBinString(*cs, Db(), 2, empty);
    // Each sentinel still holds 0x55 and the string after the pair still holds "keep", so no write
    // at the count reached the next variable.
    EXPECT_EQ(*vm->Data8(past8), 0x55);
    EXPECT_EQ(GetLe16(vm->Data16(past16)), 0x55u);
    EXPECT_EQ(GetLe32(vm->Data32(past32)), 0x55u);
    EXPECT_EQ(GetLe64(vm->Data64(past64)), 0x55u);
    // Adding 2 skips the string's two leading bytes: byte 1 holds the current length and the text
    // starts at byte 2.
    EXPECT_STREQ(reinterpret_cast<const char*>(vm->String(pastStr) + 2), "keep");
}

TEST_F(VmIox, LockedVariablesAreLeftAlone) {
    // One lock byte per index serves every table: only the table's own bit
    // holds the variable.
    const Block c8(b8, 1), c16(i16, 1), c32(d32, 1), c64(d64, 1), cs(str, 1);
    // A count of 1 is enough here, since only channel 0 is written.
    struct Row {
        u16 index;
        u8 bit;
    };
    // Sets only each table's own bit in the lock byte of its first variable.
    for (const Row r : {Row{b8, kQ4LockData8}, Row{i16, kQ4LockData16}, Row{d32, kQ4LockData32},
                        Row{d64, kQ4LockData64}, Row{str, kQ4LockString}})
        *vm->Lock(r.index) |= r.bit;
    // Every value written differs from the stored one, so an unchanged read proves the write was
    // refused; the REAL write targets the DINT at d32 and is held as well.
    Q4IOX_WriteChanBool(*c8, Db(), 0, 0);
    Q4IOX_WriteChanInt(*c16, Db(), 0, 1);
    Q4IOX_WriteChanDint(*c32, Db(), 0, 1);
    Q4IOX_WriteChanReal(*c32, Db(), 0, 1.0f);
    Q4IOX_WriteChanLint(*c64, Db(), 0, 1);
    Q4IOX_WriteChanLReal(*c64, Db(), 0, 1.0);
    Q4IOX_WriteChanCString(*cs, Db(), 0, "zz");
    EXPECT_EQ(*vm->Data8(b8), 1);
    EXPECT_EQ(GetLe16(vm->Data16(i16)), 0x8000u);
    EXPECT_EQ(static_cast<i32>(GetLe32(vm->Data32(d32))), -7);
    EXPECT_EQ(static_cast<i64>(GetLe64(vm->Data64(d64))), -5000000000LL);
    EXPECT_STREQ(Q4IOX_ReadChanCString(*cs, Db(), 0), "ab");
    // Another table's bit on the same index does not hold it.
    *vm->Lock(b8) = kQ4LockData16 | kQ4LockData32;
    // The lock byte now carries only other tables' bits, so this write goes through and clears the
    // 1.
    Q4IOX_WriteChanBool(*c8, Db(), 0, 0);
    EXPECT_EQ(*vm->Data8(b8), 0);
}

TEST_F(VmIox, StringWritesKeepToTheCapacity) {
    const Block cs(str, 2);
    struct Row {
        u32 channel;
        std::string text;
        bool binary;
        std::string want;
    };
    // Rows run in order on the same two strings: channel 0 has capacity 4 and channel 1 capacity
    // 8. Text past the capacity is cut, so 200 'q's become 8.
    const Row rows[] = {
        {0, "abcdefg", false, "abcd"},  // capacity 4
        {0, "", false, ""},
        {1, "12345678", true, "12345678"},
        {1, std::string(200, 'q'), true, "qqqqqqqq"},
        {0, "xy", true, "xy"},
    };
    for (const Row& r : rows) {
        if (r.binary) {
            // The binary source is a length byte followed by the characters; sizes here are at
            // most 200, so the length fits in a u8.
            std::vector<u8> bin(1 + r.text.size());
            bin[0] = static_cast<u8>(r.text.size());
            std::memcpy(bin.data() + 1, r.text.data(), r.text.size());
            Q4IOX_WriteChanBinString(*cs, Db(), r.channel, bin.data());
        } else {
            Q4IOX_WriteChanCString(*cs, Db(), r.channel, r.text.c_str());
        }
        // The destination is read straight from the database: byte 1 is its length and the text
        // follows from byte 2.
        const u8* s = vm->String(static_cast<u16>(str + r.channel));
        EXPECT_EQ(s[1], r.want.size()) << r.text;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 2)), r.want) << r.text;
    }
    // The 200-character write to channel 1 did not spill into the variable after it.
    EXPECT_STREQ(reinterpret_cast<const char*>(vm->String(pastStr) + 2), "keep");
}

}  // namespace
