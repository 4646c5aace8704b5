/*
 * Resolves a channel of an I/O block to its variable's element in the VM database and reads or
 * writes it with the accessor's type. Every accessor goes through Index, which maps channel i to
 * first + i; it answers 0 (none) for a missing block, a channel not below the count or an index
 * past 0xFFFF, and then reads yield 0 or an empty text and writes do nothing. Writes also test the
 * variable's lock byte for the accessor's lock bit. The 32- and 64-bit accessors ask the variable
 * map whether the index holds a REAL or LREAL and convert when the stored type is not the
 * accessor's.
 */
#include "iec/ext/q4vmiox.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "iec/kernel/q4tools.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmcnv.h"
#include "iec/kernel/q4vmdb.h"
#include "iec/kernel/q4vmmap.h"

namespace {

// The variable index of a channel, or 0 for a channel not below the count.
u16 Index(const u8* block, u32 channel) {
    // A null block counts as having no channels. Index 0 is the "none" answer, so variable 0 is
    // never reached through a channel.
    if (!block || channel >= GetLe16(block + kIoxCount)) return 0;
    // The sum is formed in 32 bits so that it can be range-checked: first 0xFFF0 with channel 0x20
    // gives 0x10010, which is answered as 0.
    const u32 index = GetLe16(block + kIoxFirst) + channel;
    return index <= 0xFFFF ? static_cast<u16>(index) : 0;
}

// The channel's element in its table, or none.
u8* Element(const u8* block, u8* db, u32 channel, u32 area) {
    const u16 index = Index(block, channel);
    return index ? Q4Tools_Element(db, area, index) : nullptr;
}

// True only when the variable's lock byte exists and has lockBit set; a channel whose lock byte is
// missing counts as unlocked.
bool Locked(const u8* block, u8* db, u32 channel, u8 lockBit) {
    const u8* lock = Q4Tools_Element(db, kDbLockFlags, Index(block, channel));
    return lock && (*lock & lockBit);
}

// The element to write: none when the channel is bad or its variable locked.
u8* Writable(const u8* block, u8* db, u32 channel, u32 area, u8 lockBit) {
    u8* p = Element(block, db, channel, area);
    return p && !Locked(block, db, channel, lockBit) ? p : nullptr;
}

// True when the application's variable map lists this index under the given type. The 32- and
// 64-bit accessors use it to tell a REAL from a DINT, or an LREAL from a LINT.
bool Marked(const u8* block, u8* db, u32 channel, u16 type) {
    return Q4Map_GetByIndex(db, type, Index(block, channel)) != nullptr;
}

// The string variable of the channel. Its layout, as used here: byte 0 is the capacity, byte 1 the
// current length, the text starts at byte 2, and a NUL follows the text.
u8* String(const u8* block, u8* db, u32 channel) {
    const u16 index = Index(block, channel);
    return index ? Q4Tools_String(db, index) : nullptr;
}

// The text is cut to the capacity in s[0], the length byte is set and a NUL is put after the text.
// memmove tolerates text that overlaps the variable's own buffer.
void PutString(u8* s, const u8* text, u32 length) {
    const u32 n = std::min<u32>(length, s[0]);
    std::memmove(s + 2, text, n);
    s[1] = static_cast<u8>(n);
    s[2 + n] = 0;
}

// The text given for a missing string channel: a zero length byte, then a NUL, so callers never
// receive null.
const u8 kEmpty[2] = {0, 0};

}  // namespace

u8 Q4IOX_ReadChanBool(const u8* block, u8* db, u32 channel) {
    const u8* p = Element(block, db, channel, kDbData8);
    return p && *p ? 1 : 0;
}

i8 Q4IOX_ReadChanSint(const u8* block, u8* db, u32 channel) {
    const u8* p = Element(block, db, channel, kDbData8);
    return p ? static_cast<i8>(*p) : 0;
}

i16 Q4IOX_ReadChanInt(const u8* block, u8* db, u32 channel) {
    const u8* p = Element(block, db, channel, kDbData16);
    return p ? static_cast<i16>(GetLe16(p)) : 0;
}

i32 Q4IOX_ReadChanDint(const u8* block, u8* db, u32 channel) {
    const u8* p = Element(block, db, channel, kDbData32);
    if (!p) return 0;
    // A REAL stored in the 32-bit slot is turned into a DINT through Q4VMCnv_RealToDint rather
    // than being reinterpreted bit for bit.
    if (Marked(block, db, channel, kQ4TypeReal)) return Q4VMCnv_RealToDint(std::bit_cast<float>(GetLe32(p)));
    return static_cast<i32>(GetLe32(p));
}

float Q4IOX_ReadChanReal(const u8* block, u8* db, u32 channel) {
    const u8* p = Element(block, db, channel, kDbData32);
    if (!p) return 0.0f;
    if (Marked(block, db, channel, kQ4TypeReal)) return std::bit_cast<float>(GetLe32(p));
    // A DINT variable read as REAL is taken as a signed integer first, so 0xFFFFFFFF reads as
    // -1.0f.
    return static_cast<float>(static_cast<i32>(GetLe32(p)));
}

i64 Q4IOX_ReadChanLint(const u8* block, u8* db, u32 channel) {
    const u8* p = Element(block, db, channel, kDbData64);
    if (!p) return 0;
    if (Marked(block, db, channel, kQ4TypeLreal)) return Q4VMCnv_RealToLint(std::bit_cast<double>(GetLe64(p)));
    return static_cast<i64>(GetLe64(p));
}

double Q4IOX_ReadChanLReal(const u8* block, u8* db, u32 channel) {
    const u8* p = Element(block, db, channel, kDbData64);
    if (!p) return 0.0;
    if (Marked(block, db, channel, kQ4TypeLreal)) return std::bit_cast<double>(GetLe64(p));
    return static_cast<double>(static_cast<i64>(GetLe64(p)));
}

const u8* Q4IOX_ReadChanBinString(const u8* block, u8* db, u32 channel) {
    const u8* s = String(block, db, channel);
    // s + 1 skips the capacity, so the caller sees the length byte followed by the text.
    return s ? s + 1 : kEmpty;
}

const char* Q4IOX_ReadChanCString(const u8* block, u8* db, u32 channel) {
    u8* s = String(block, db, channel);
    if (!s) return "";
    // A length beyond the capacity never reaches past the buffer.
    s[2 + std::min(s[0], s[1])] = 0;
    return reinterpret_cast<const char*>(s + 2);
}

void Q4IOX_WriteChanBool(const u8* block, u8* db, u32 channel, u8 value) {
    if (u8* p = Writable(block, db, channel, kDbData8, kQ4LockData8)) *p = value ? 1 : 0;
}

void Q4IOX_WriteChanSint(const u8* block, u8* db, u32 channel, i8 value) {
    if (u8* p = Writable(block, db, channel, kDbData8, kQ4LockData8)) *p = static_cast<u8>(value);
}

void Q4IOX_WriteChanInt(const u8* block, u8* db, u32 channel, i16 value) {
    if (u8* p = Writable(block, db, channel, kDbData16, kQ4LockData16)) PutLe16(p, static_cast<u16>(value));
}

void Q4IOX_WriteChanDint(const u8* block, u8* db, u32 channel, i32 value) {
    u8* p = Writable(block, db, channel, kDbData32, kQ4LockData32);
    if (!p) return;
    // On a REAL variable the integer is stored as a float's bit pattern, so 3 is written as 3.0f.
    if (Marked(block, db, channel, kQ4TypeReal)) PutLe32(p, std::bit_cast<u32>(static_cast<float>(value)));
    else PutLe32(p, static_cast<u32>(value));
}

void Q4IOX_WriteChanReal(const u8* block, u8* db, u32 channel, float value) {
    u8* p = Writable(block, db, channel, kDbData32, kQ4LockData32);
    if (!p) return;
    if (Marked(block, db, channel, kQ4TypeReal)) PutLe32(p, std::bit_cast<u32>(value));
    else PutLe32(p, static_cast<u32>(Q4VMCnv_RealToDint(value)));
}

void Q4IOX_WriteChanLint(const u8* block, u8* db, u32 channel, i64 value) {
    u8* p = Writable(block, db, channel, kDbData64, kQ4LockData64);
    if (!p) return;
    if (Marked(block, db, channel, kQ4TypeLreal)) PutLe64(p, std::bit_cast<u64>(static_cast<double>(value)));
    else PutLe64(p, static_cast<u64>(value));
}

void Q4IOX_WriteChanLReal(const u8* block, u8* db, u32 channel, double value) {
    u8* p = Writable(block, db, channel, kDbData64, kQ4LockData64);
    if (!p) return;
    if (Marked(block, db, channel, kQ4TypeLreal)) PutLe64(p, std::bit_cast<u64>(value));
    else PutLe64(p, static_cast<u64>(Q4VMCnv_RealToLint(value)));
}

void Q4IOX_WriteChanCString(const u8* block, u8* db, u32 channel, const char* text) {
    u8* s = String(block, db, channel);
    if (!s || !text || Locked(block, db, channel, kQ4LockString)) return;
    // strnlen stops at the capacity, so a longer or unterminated text is never read past what can
    // be kept.
    PutString(s, reinterpret_cast<const u8*>(text), static_cast<u32>(strnlen(text, s[0])));
}

void Q4IOX_WriteChanBinString(const u8* block, u8* db, u32 channel, const u8* text) {
    u8* s = String(block, db, channel);
    if (!s || !text || Locked(block, db, channel, kQ4LockString)) return;
    // text[0] is the length; PutString cuts it to the capacity.
    PutString(s, text + 1, text[0]);
}
