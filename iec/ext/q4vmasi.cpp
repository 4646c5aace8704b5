/*
 * Links the Asi configuration in the code image to the VM database. ReadCfg checks the
 * configuration in the code image, and Build lays out the database's kDbAsi area: a header copied
 * from the configuration with the area's reserve counts, one image per reserved master, and one
 * binding per reserved variable. Each binding holds database offsets of its image byte and
 * variable data, a mask, a lock reference and a kind. Open and HotStart build the area and then
 * start the masters. Exchange copies output variables into the images, calls Q4Asi_Exchange and
 * copies inputs back, while Close zeroes the outputs and exchanges once more. Offsets are stored
 * instead of pointers, and ViewOf checks them again, because the area may come back from a
 * hot-restart image.
 */
#include "iec/ext/q4vmasi.h"

#include <bit>
#include <cstring>

#include "iec/ext/q4asi.h"
#include "iec/kernel/q4tools.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmdb.h"

namespace {

// The configuration as read from the code image.
struct Cfg {
    u32 at = 0;  // 0: the code carries none
    u16 masters = 0, vars = 0, reserveMasters = 0, reserveVars = 0;
    u32 flags = 0;
    // Offset of the first variable definition, just past the master blocks.
    u32 varsAt = 0;
};

// Example: 2 masters and 10 variables need kAsiArBytes + 2 * kAsiMiBytes + 10 * kAsiBdBytes.
u32 AreaNeed(u32 masters, u32 vars) { return kAsiArBytes + kAsiMiBytes * masters + kAsiBdBytes * vars; }

// A data selector is a 4-bit mask, 1 to 15, within a slave's nibble.
bool DataSelector(u8 s) { return s >= 1 && s <= 0x0F; }
// A status selector numbers one of 16 status bits.
bool StatusSelector(u8 s) { return s >= 1 && s <= 16; }
// A list selector is exactly one of five bits; Build turns it into a list index with countr_zero.
bool ListSelector(u8 s) { return s == 1 || s == 2 || s == 4 || s == 8 || s == 16; }

// Definitions of variables in the kDbCtSegment area are longer, holding the offset in that area.
u32 DefBytes(u8 flags) { return flags & kAsiVarInCt ? kAsiVdCtBytes : kAsiVdBytes; }

// Reads and checks the whole configuration: 0 (cfg->at 0 when there is
// none) or 39.
int ReadCfg(const Q4Code& c, Cfg* cfg) {
    *cfg = Cfg{};
    const u32 at = Q4VMCode_AsiConfig(c);
    if (at == 0) return kVmOk;
    if (!Q4Code_InRange(c, at, kAsiCfgBytes)) return kVmErrAsi;
    cfg->at = at;
    cfg->masters = Q4Code_U16(c, at + kAsiCfgMasters);
    cfg->vars = Q4Code_U16(c, at + kAsiCfgVars);
    cfg->reserveMasters = Q4Code_U16(c, at + kAsiCfgReserveMasters);
    cfg->reserveVars = Q4Code_U16(c, at + kAsiCfgReserveVars);
    cfg->flags = Q4Code_U32(c, at + kAsiCfgFlags);
    // The area is sized from the reserve: more than it holds would be built
    // past its end.
    if (cfg->masters > cfg->reserveMasters || cfg->vars > cfg->reserveVars) return kVmErrAsi;
    const u64 blocks = u64{kAsiMasterBlockBytes} * cfg->masters;
    // The master blocks must lie in the code; the variable definitions follow them.
    if (!Q4Code_InRange(c, at + kAsiCfgBytes, static_cast<u32>(blocks))) return kVmErrAsi;
    cfg->varsAt = at + kAsiCfgBytes + static_cast<u32>(blocks);
    u32 p = cfg->varsAt;
    for (u32 v = 0; v < cfg->vars; ++v) {
        // The short form is checked first so the flags can be read, then the full length those
        // flags select.
        if (!Q4Code_InRange(c, p, kAsiVdBytes)) return kVmErrAsi;
        const u8* d = c.data + p;
        const u8 flags = d[kAsiVdFlags], sel = d[kAsiVdSelector];
        if (!Q4Code_InRange(c, p, DefBytes(flags))) return kVmErrAsi;
        // The master index must be below the configured count, and the address at most 31.
        if (d[kAsiVdMaster] >= cfg->masters || d[kAsiVdAddress] > 31) return kVmErrAsi;
        const bool selOk = (flags & kAsiVarStatus)      ? StatusSelector(sel)
                           : (flags & kAsiVarSlaveList) ? ListSelector(sel)
                                                        : DataSelector(sel);
        if (!selOk) return kVmErrAsi;
        p += DefBytes(flags);
    }
    return kVmOk;
}

u8* Area(u8* db, u32* bytes) {
    u8* a = Q4VM_AreaPtr(db, kDbAsi, bytes);
    // An area smaller than the header counts as none.
    return a && *bytes >= kAsiArBytes ? a : nullptr;
}

u32 Off(const u8* db, const u8* p) { return static_cast<u32>(p - db); }

// The variable types the images carry, and their width in the database.
u32 Width(u16 base) {
    switch (base) {
        case kQ4TypeBool:
        case kQ4TypeSint:
        case kQ4TypeUsint: return 1;
        case kQ4TypeInt:
        case kQ4TypeUint: return 2;
        case kQ4TypeDint:
        case kQ4TypeUdint:
        case kQ4TypeTime: return 4;
        default: return 0;
    }
}

// Data, lock byte and lock mask of a definition's variable; data 0 when the
// type has no image form or the variable is not there.
void Link(u8* db, const u8* def, u8* b) {
    const u16 type = GetLe16(def + kAsiVdType), index = GetLe16(def + kAsiVdIndex);
    // The low 7 bits give the base type, and kQ4TypeExternal marks an external variable.
    const u16 base = static_cast<u16>(type & 0x7F);
    const u32 width = Width(base);
    if (width == 0) return;
    if (def[kAsiVdFlags] & kAsiVarInCt) {
        u32 bytes = 0;
        u8* ct = Q4VM_AreaPtr(db, kDbCtSegment, &bytes);
        const u64 off = GetLe32(def + kAsiVdCtOffset);
        // Only the data offset is set for such a variable, and only when its width fits the area;
        // it gets no lock.
        if (ct && off + width <= bytes) PutLe32(b + kAsiBdData, Off(db, ct + off));
        return;
    }
    u8* data = (type & kQ4TypeExternal) ? Q4Tools_External(db, base, index)
                                        : Q4Tools_GetAnyParam(db, base, index, nullptr, nullptr);
    if (!data) return;
    PutLe32(b + kAsiBdData, Off(db, data));
    if (u8* lock = Q4Tools_Element(db, kDbLockFlags, index)) {
        PutLe32(b + kAsiBdLock, Off(db, lock));
        // The lock bit is kQ4LockExternal for an external variable, and otherwise the type's own
        // lock bit.
        b[kAsiBdLockMask] = (type & kQ4TypeExternal) ? u8{kQ4LockExternal} : Q4Type_LockBit(base);
    }
}

// Builds and links the images and bindings of cfg in an area that reserves
// the given counts. 0 or 39.
int Build(const Q4Code& c, u8* db, const Cfg& cfg, u16 reserveMasters, u16 reserveVars) {
    u32 bytes = 0;
    u8* area = Area(db, &bytes);
    // Besides the counts, the area must hold the full reserve, not only the configured part.
    if (!area || cfg.masters > reserveMasters || cfg.vars > reserveVars ||
        AreaNeed(reserveMasters, reserveVars) > bytes)
        return kVmErrAsi;
    // The header starts as a copy of the configuration's head, with the reserve counts overwritten
    // by the area's.
    std::memcpy(area, c.data + cfg.at, kAsiCfgBytes);
    PutLe16(area + kAsiCfgReserveMasters, reserveMasters);
    PutLe16(area + kAsiCfgReserveVars, reserveVars);
    // Images and bindings are placed by reserve counts, so the layout does not depend on how many
    // are in use.
    u8* images = area + kAsiArBytes;
    u8* bindings = images + kAsiMiBytes * reserveMasters;
    PutLe32(area + kAsiArImages, Off(db, images));
    PutLe32(area + kAsiArBindings, Off(db, bindings));
    for (u32 m = 0; m < cfg.masters; ++m) {
        u8* mi = images + kAsiMiBytes * m;
        // The kept field survives the reset of the image, so its value carries over a rebuild.
        const u32 kept = GetLe32(mi + kAsiMiKept);
        std::memset(mi, 0, kAsiMiBytes);
        PutLe32(mi + kAsiMiBlock, cfg.at + kAsiCfgBytes + kAsiMasterBlockBytes * m);
        PutLe32(mi + kAsiMiKept, kept);
    }
    u32 p = cfg.varsAt;
    for (u32 v = 0; v < cfg.vars; ++v) {
        const u8* d = c.data + p;
        u8* b = bindings + kAsiBdBytes * v;
        // The binding is zeroed so that fields Link does not fill stay 0.
        std::memset(b, 0, kAsiBdBytes);
        PutLe32(b + kAsiBdDef, p);
        const u8 flags = d[kAsiVdFlags], sel = d[kAsiVdSelector], addr = d[kAsiVdAddress];
        u8* mi = images + kAsiMiBytes * d[kAsiVdMaster];
        u8* image = nullptr;
        u8 mask = 0, kind = 0;
        if (flags & kAsiVarStatus) {
            // Example: selector 10 uses the second status byte, bit 1; selectors 1 to 8 use the
            // first byte.
            image = mi + kAsiMiStatus + (sel > 8 ? 1 : 0);
            mask = static_cast<u8>(1u << ((sel - 1) & 7));
            kind = kAsiBindStatus;
        } else if (flags & kAsiVarSlaveList) {
            // Example: list selector 4 gives list 2, and address 13 gives byte 1 of that list, bit
            // 5.
            const u32 list = static_cast<u32>(std::countr_zero(static_cast<unsigned>(sel)));
            image = mi + kAsiMiSlaveLists + kAsiSlaveListBytes * list + addr / 8;
            mask = static_cast<u8>(1u << (addr & 7));
            kind = kAsiBindSlaveList;
        } else {
            const bool out = flags & kAsiVarOutput, inv = flags & kAsiVarInverted;
            // Each byte holds two slaves, the even address in the low nibble and the odd in the
            // high. Example: address 5 with selector 0x03 gives byte 2 and mask 0x30.
            image = mi + (out ? kAsiMiOutputs : kAsiMiInputs) + addr / 2;
            mask = static_cast<u8>(addr & 1 ? sel << 4 : sel);
            kind = out ? (inv ? kAsiBindInvOutput : kAsiBindOutput) : (inv ? kAsiBindInvInput : kAsiBindInput);
        }
        PutLe32(b + kAsiBdImage, Off(db, image));
        b[kAsiBdType] = static_cast<u8>(GetLe16(d + kAsiVdType));
        b[kAsiBdMask] = mask;
        b[kAsiBdKind] = kind;
        const bool output = kind == kAsiBindOutput || kind == kAsiBindInvOutput;
        const u32 first = output ? kAsiMiOutFirst : kAsiMiInFirst, count = output ? kAsiMiOutCount : kAsiMiInCount;
        // For each master, the first binding index and the count are kept apart for outputs and
        // for all other kinds.
        if (GetLe16(mi + count) == 0) PutLe16(mi + first, static_cast<u16>(v));
        PutLe16(mi + count, static_cast<u16>(GetLe16(mi + count) + 1));
        Link(db, d, b);
        p += DefBytes(flags);
    }
    return kVmOk;
}

// Opens the master layer when it is not, then applies (when asked) and reads
// the configuration.
int StartMasters(u8* db, u32 flags) {
    u32 bytes = 0;
    u8* area = Area(db, &bytes);
    // The master layer is initialised only when its hardware is not open; an error from that is
    // returned.
    if (!Q4Asi_IsHWOpen())
        if (int rc = Q4Asi_Init(area)) return rc;
    if (flags & kAsiCfgApply) Q4Asi_ApplyConfig(area);
    Q4Asi_ReadConfig(area);
    return kVmOk;
}

void ClearHeader(u8* db) {
    u32 bytes = 0;
    // A zeroed header shows 0 masters, so ViewOf rejects the area and the calls that use it do
    // nothing.
    if (u8* area = Area(db, &bytes)) std::memset(area, 0, kAsiArBytes);
}

// The images and bindings of an area, checked against the database before
// use: the area may come back from a hot-restart image.
struct View {
    u8* area = nullptr;
    u16 masters = 0, vars = 0;
    u8* images = nullptr;
    u8* bindings = nullptr;
};

View ViewOf(u8* db) {
    View v;
    u32 bytes = 0;
    u8* area = Area(db, &bytes);
    if (!area) return v;
    const u16 masters = GetLe16(area + kAsiCfgMasters), vars = GetLe16(area + kAsiCfgVars);
    const u16 resM = GetLe16(area + kAsiCfgReserveMasters), resV = GetLe16(area + kAsiCfgReserveVars);
    // Counts must fit the reserves and the reserves the area; 0 masters means no usable area.
    if (masters == 0 || masters > resM || vars > resV || AreaNeed(resM, resV) > bytes) return v;
    const u32 at = Off(db, area);
    // The stored offsets must match the layout Build writes for this area.
    if (GetLe32(area + kAsiArImages) != at + kAsiArBytes ||
        GetLe32(area + kAsiArBindings) != at + kAsiArBytes + kAsiMiBytes * resM)
        return v;
    v.area = area;
    v.masters = masters;
    v.vars = vars;
    v.images = area + kAsiArBytes;
    v.bindings = v.images + kAsiMiBytes * resM;
    return v;
}

// A database offset that holds width bytes, or none.
u8* At(u8* db, u32 total, u32 off, u32 width) {
    // The offset must lie past the descriptor block, with width bytes before total.
    return off >= kVmDbDescriptorBlockBytes && u64{off} + width <= total ? db + off : nullptr;
}

void Store(u8* data, u16 base, u32 value) {
    switch (Width(base)) {
        // A BOOL is stored as 0 or 1.
        case 1: data[0] = base == kQ4TypeBool ? (value != 0) : static_cast<u8>(value); break;
        case 2: PutLe16(data, static_cast<u16>(value)); break;
        case 4: PutLe32(data, value); break;
        default: break;
    }
}

}  // namespace

int Q4VMAsi_CheckConfig(const Q4Code& c) {
    Cfg cfg;
    return ReadCfg(c, &cfg);
}

u32 Q4VMAsi_GetSizing(const Q4Code& c) {
    Cfg cfg;
    // Without a valid configuration only the header is sized, which leaves ClearHeader room.
    if (ReadCfg(c, &cfg) != kVmOk || cfg.at == 0) return kAsiArBytes;
    return AreaNeed(cfg.reserveMasters, cfg.reserveVars);
}

int Q4VMAsi_Open(const Q4Code& c, u8* db) {
    Cfg cfg;
    // An invalid configuration fails the open before the database is touched.
    if (int rc = ReadCfg(c, &cfg)) return rc;
    if (cfg.at == 0) {
        ClearHeader(db);
        return kVmOk;
    }
    if (int rc = Build(c, db, cfg, cfg.reserveMasters, cfg.reserveVars)) return rc;
    return StartMasters(db, cfg.flags);
}

int Q4VMAsi_CanHotStart(const Q4Code& c, u8* db) {
    Cfg cfg;
    if (ReadCfg(c, &cfg) != kVmOk) return kVmErrAsi;
    u32 bytes = 0;
    u8* area = Area(db, &bytes);
    if (cfg.at == 0 || !area) return kVmOk;
    // The master count must stay the same, and the variables must fit the reserve of the kept
    // area.
    if (cfg.masters != GetLe16(area + kAsiCfgMasters) || cfg.vars > GetLe16(area + kAsiCfgReserveVars))
        return kVmErrAsi;
    return kVmOk;
}

int Q4VMAsi_HotStart(const Q4Code& c, u8* db) {
    if (int rc = Q4VMAsi_CanHotStart(c, db)) return rc;
    Cfg cfg;
    // The result is not checked, since CanHotStart has just read the same configuration without
    // error.
    ReadCfg(c, &cfg);
    u32 bytes = 0;
    u8* area = Area(db, &bytes);
    if (cfg.at == 0 || !area) {
        ClearHeader(db);
        return kVmOk;
    }
    // The rebuild uses the reserves the area already carries, so its layout matches the space
    // allocated earlier.
    const u16 resM = GetLe16(area + kAsiCfgReserveMasters), resV = GetLe16(area + kAsiCfgReserveVars);
    if (int rc = Build(c, db, cfg, resM, resV)) return rc;
    return StartMasters(db, cfg.flags);
}

void Q4VMAsi_Exchange(u8* db) {
    const View v = ViewOf(db);
    if (!v.area) return;
    const u32 total = Q4VM_GetTotalDBSize(db);
    struct Bound {
        u8* b;
        u8* image;
        u8* data;
        u16 base;
    };
    // Each binding is resolved from its stored offsets, and each offset is checked against the
    // database size.
    auto bound = [&](u32 n) {
        u8* b = v.bindings + kAsiBdBytes * n;
        const u16 base = static_cast<u16>(b[kAsiBdType] & 0x7F);
        const u32 width = Width(base);
        u8* image = At(db, total, GetLe32(b + kAsiBdImage), 1);
        u8* data = width ? At(db, total, GetLe32(b + kAsiBdData), width) : nullptr;
        return Bound{b, image, data, base};
    };
    for (u32 n = 0; n < v.vars; ++n) {
        const Bound x = bound(n);
        const u8 kind = x.b[kAsiBdKind], mask = x.b[kAsiBdMask];
        // The first pass handles only outputs whose image and data both resolve.
        if ((kind != kAsiBindOutput && kind != kAsiBindInvOutput) || !x.image || !x.data) continue;
        // Every type the images carry is little-endian: its low byte comes first.
        const u8 value = x.data[0];
        // A nibble output takes the low 4 bits of the value into the low or high half of its byte;
        // any other mask is a single bit.
        if (mask == 0x0F) {
            *x.image = static_cast<u8>((*x.image & 0xF0) | (value & 0x0F));
        } else if (mask == 0xF0) {
            *x.image = static_cast<u8>((*x.image & 0x0F) | ((value & 0x0F) << 4));
        } else {
            // An inverted output sets its bit when the variable is zero.
            const bool on = kind == kAsiBindOutput ? value != 0 : value == 0;
            *x.image = static_cast<u8>(on ? *x.image | mask : *x.image & ~mask);
        }
    }
    Q4Asi_Exchange(v.area);
    for (u32 n = 0; n < v.vars; ++n) {
        const Bound x = bound(n);
        const u8 kind = x.b[kAsiBdKind], mask = x.b[kAsiBdMask];
        // Kind 0 marks an unused binding; outputs were handled before the exchange.
        if (kind == 0 || kind == kAsiBindOutput || kind == kAsiBindInvOutput || !x.image || !x.data) continue;
        const u8* lock = At(db, total, GetLe32(x.b + kAsiBdLock), 1);
        // A variable whose lock bit is set keeps its value.
        if (lock && (*lock & x.b[kAsiBdLockMask])) continue;
        const u8 img = *x.image;
        u32 value;
        // Example: image 0xA5 with mask 0xF0 stores 0x0A, and with mask 0x0F stores 0x05.
        if (kind == kAsiBindStatus || kind == kAsiBindSlaveList) value = (img & mask) != 0;
        else if (mask == 0x0F) value = img & 0x0F;
        else if (mask == 0xF0) value = img >> 4;
        else value = kind == kAsiBindInput ? (img & mask) != 0 : (img & mask) == 0;
        Store(x.data, x.base, value);
    }
}

void Q4VMAsi_Close(u8* db) {
    const View v = ViewOf(db);
    if (v.area) {
        for (u32 m = 0; m < v.masters; ++m)
            std::memset(v.images + kAsiMiBytes * m + kAsiMiOutputs, 0, kAsiNibbleBytes);
        Q4Asi_Exchange(v.area);
    }
    // Q4Asi_Exit runs even when the area is not usable.
    Q4Asi_Exit();
}

void Q4VMAsi_GetMasterProfiles(u8* db, u16 master, u8* out) {
    // Masters are numbered from 1; an unknown master, or no usable area, leaves all bytes 0xFF.
    std::memset(out, 0xFF, kAsiProfileBytes);
    const View v = ViewOf(db);
    if (!v.area || master == 0 || master > v.masters) return;
    std::memcpy(out, v.images + kAsiMiBytes * (master - 1u) + kAsiMiProfiles, kAsiProfileBytes);
}

// Returns null when the area is not usable.
u8* Q4VMAsi_Context(u8* db) { return ViewOf(db).area; }
