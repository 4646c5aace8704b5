/*
 * Builds area 39 of the VM database from the bus driver definitions in the code image and drives
 * the drivers' handlers. The area holds a header, one slot per driver (handler number, bus, name
 * offset, root node), then one node per tree record: a header of parent, child, sibling and
 * definition offsets, followed by a data area sized by the handler. Q4DDKC_Build fills the area
 * and starts the handlers; Exchange and Close reach them only while the started flag is set.
 * Handlers use the Q4DDKH services, which accept only node starts inside the area.
 */
#include "iec/ext/q4ddkc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "iec/kernel/q4tools.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmcnv.h"
#include "iec/kernel/q4vmdb.h"
#include "iec/kernel/q4vmmap.h"
#include "iec/kernel/q4vmprg.h"

namespace {

// A node's data area is at most this large: the handler's answer is cut to
// it, so that no definition can make sizing overflow.
constexpr u32 kMaxNodeData = 0xFFFF;

struct State {
    Q4DdkLookup lookup = nullptr;
    // Handlers met by a lookup; area 39 keeps their numbers (index + 1).
    std::vector<Q4DdkHandler> handlers;
};
// Process-wide: the handler list only grows here, so a handler keeps its number across builds.
State g;

// Rounds up to a multiple of 8: 13 gives 16 and 16 stays 16. Node data sizes pass through it, and
// NodeHeader accepts nodes only at multiples of 8 from the first node.
u32 Round8(u32 n) { return (n + 7u) & ~7u; }

Q4DdkHandler Lookup(const char* name) { return g.lookup ? g.lookup(name) : Q4DDKC_IpGetHandler(name); }

// Numbers start at 1, so 0 in a slot means no handler. With A and B listed, B gives 2, and a new C
// is appended and gives 3.
u32 HandlerNumber(Q4DdkHandler h) {
    auto it = std::find(g.handlers.begin(), g.handlers.end(), h);
    if (it == g.handlers.end()) {
        g.handlers.push_back(h);
        return static_cast<u32>(g.handlers.size());
    }
    return static_cast<u32>(it - g.handlers.begin()) + 1;
}

Q4DdkHandler HandlerOf(u32 number) {
    return number >= 1 && number <= g.handlers.size() ? g.handlers[number - 1] : nullptr;
}

// --- Definitions in the code image -------------------------------------------------

struct Rec {
    u32 off = 0;
    u16 size = 0, kind = 0, bus = 0;
    u32 props = 0, propBytes = 0;
};

// Properties begin 16 bytes into bus and variable records and 8 bytes into device and module
// records; other kinds have none.
u32 PropsAt(u16 kind) {
    switch (kind) {
        case kDdkBus:
        case kDdkVariable: return 16;
        case kDdkDevice:
        case kDdkModule: return 8;
        default: return 0;
    }
}

// The record at off; false at the end of the tree (size 0) and for a record
// that does not fit the image or is too short for its kind, which ends the
// tree as well.
bool ReadRec(const Q4Code& c, u32 off, Rec* r) {
    if (!Q4Code_InRange(c, off, 4)) return false;
    r->off = off;
    r->size = Q4Code_U16(c, off + kDdkRecSize);
    r->kind = Q4Code_U16(c, off + kDdkRecKind);
    const u32 at = PropsAt(r->kind);
    // A size below 4 or below the properties' offset ends the tree, which also keeps the walk
    // advancing by at least 4 bytes per record. Example: a variable record of 24 bytes has 8
    // property bytes from off + 16, while one of 12 bytes ends the tree.
    if (r->size < std::max<u32>(at, 4) || !Q4Code_InRange(c, off, r->size)) return false;
    r->props = off + at;
    r->propBytes = at ? r->size - at : 0;
    return true;
}

// Calls f(record, parent) for every record of the tree that becomes a node,
// in order; parent is the sequence number of the parent node, -1 at the
// root level. Kind 1 hangs at the root, each lower kind below the last node
// of the kind above it; records without such a parent and records of other
// kinds are skipped. f answers false to stop the walk.
template <class F>
void WalkTree(const Q4Code& c, u32 tree, F&& f) {
    // last[k] is the sequence number of the newest node of kind k, or -1 when no such node has
    // been placed since the last node above it.
    int last[5] = {-1, -1, -1, -1, -1};
    int seq = 0;
    u16 bus = 0;
    Rec r;
    for (u32 off = tree; ReadRec(c, off, &r); off += r.size) {
        if (r.kind < kDdkBus || r.kind > kDdkVariable) continue;
        if (r.kind == kDdkBus) bus = Q4Code_U16(c, r.off + kDdkRecBus);
        r.bus = bus;
        // The parent is the newest node of the kind just above. Example with kinds 1, 2 and 4 in a
        // row: the kind-4 record looks at last[3], which placing the kind-2 node reset to -1, so
        // it is skipped.
        const int parent = r.kind == kDdkBus ? -1 : last[r.kind - 1];
        if (r.kind != kDdkBus && parent < 0) continue;
        if (!f(r, parent)) return;
        // Sequence numbers count nodes only, so they index BuildTree's per-node vectors. Lower
        // kinds are reset so that later records hang below this node only.
        last[r.kind] = seq++;
        for (int k = r.kind + 1; k < 5; ++k) last[k] = -1;
    }
}

struct Driver {
    u32 entry = 0;  // offset of the list entry
    u32 tree = 0;
    // One byte more than the stored name and zero-initialised, so the copied name always ends in a
    // NUL.
    char name[kDdkNameBytes + 1] = {};
};

// The drivers of the list, in order (the list ends at an offset of 0 or at
// the end of the image).
std::vector<Driver> Drivers(const Q4Code& c) {
    std::vector<Driver> out;
    const u32 list = Q4VMCode_GetBusDrv(c);
    if (!list) return out;
    // At most 0xFFFF drivers are taken, because the area keeps their count in 16 bits.
    for (u32 at = list; Q4Code_InRange(c, at, kDdkEntryBytes) && out.size() < 0xFFFF; at += kDdkEntryBytes) {
        Driver d;
        d.entry = at;
        d.tree = Q4Code_U32(c, at);
        if (d.tree == 0) break;
        std::memcpy(d.name, c.data + at + kDdkEntryName, kDdkNameBytes);
        out.push_back(d);
    }
    return out;
}

u32 NodeSize(Q4DdkHandler h, const Q4Code& c, const Rec& r) {
    // The size request carries no database and no node, only the record's bus, kind and
    // properties. Answers are clamped to 0..0xFFFF and then rounded: -3 gives 0, 13 gives 16, and
    // 0x10005 gives 0x10000.
    const int n = h(kDdkCmdSize, r.bus, nullptr, r.kind, nullptr, r.propBytes, const_cast<u8*>(c.data + r.props));
    return Round8(static_cast<u32>(std::clamp<int>(n, 0, static_cast<int>(kMaxNodeData))));
}

u64 SizeOf(const Q4Code& c) {
    const std::vector<Driver> drivers = Drivers(c);
    if (drivers.empty()) return 0;
    // Summed in 64 bits: the header, a slot for every driver, and a node header plus data for
    // every node. A driver without a handler adds its slot only.
    u64 total = kDdkAreaHeader;
    for (const Driver& d : drivers) {
        total += kDdkSlotBytes;
        const Q4DdkHandler h = Lookup(d.name);
        if (!h) continue;
        WalkTree(c, d.tree, [&](const Rec& r, int) {
            total += kDdkNodeHeader + NodeSize(h, c, r);
            return true;
        });
    }
    return total;
}

// --- Area 39 ----------------------------------------------------------------------

u8* Area(u8* db, u32* bytes) {
    u8* a = Q4VM_AreaPtr(db, kDbBusDrivers, bytes);
    return a && *bytes >= kDdkAreaHeader ? a : nullptr;
}

u16 DriverCount(const u8* area, u32 bytes) {
    const u16 n = GetLe16(area + kDdkAreaCount);
    // A count whose slots would not fit the area reads as 0, so no slot outside the area is
    // visited.
    return kDdkAreaHeader + static_cast<u64>(n) * kDdkSlotBytes <= bytes ? n : 0;
}

// The header of a node given by its data area, or none when the address is
// no node start inside the area.
u8* NodeHeader(u8* db, const u8* node) {
    u32 bytes = 0;
    u8* area = node ? Area(db, &bytes) : nullptr;
    if (!area) return nullptr;
    const u32 first = kDdkAreaHeader + DriverCount(area, bytes) * kDdkSlotBytes;
    // The node must leave room for its header after the slots and must not start past the area's
    // end. Its header must sit a multiple of 8 bytes after the first node header.
    if (node < area + first + kDdkNodeHeader || node > area + bytes) return nullptr;
    const u32 at = static_cast<u32>(node - area) - kDdkNodeHeader;
    return (at - first) % 8 == 0 ? area + at : nullptr;
}

u8* NodeAt(u8* db, u32 offset) {
    if (offset == 0) return nullptr;
    u8* node = db + offset;
    return NodeHeader(db, node) ? node : nullptr;
}

template <class F>
void ForEachStarted(u8* db, F&& f) {
    u32 bytes = 0;
    u8* area = Area(db, &bytes);
    // Nothing happens unless Build set the started flag. Slots whose number is not in the handler
    // list are skipped, and a root that is not a node is passed as null.
    if (!area || !(GetLe16(area + kDdkAreaFlags) & kDdkStarted)) return;
    const u16 n = DriverCount(area, bytes);
    for (u16 i = 0; i < n; ++i) {
        u8* slot = area + kDdkAreaHeader + kDdkSlotBytes * i;
        if (Q4DdkHandler h = HandlerOf(GetLe32(slot + kDdkSlotHandler)))
            f(h, GetLe16(slot + kDdkSlotBus), NodeAt(db, GetLe32(slot + kDdkSlotRoot)));
    }
}

void SetUnresolved(u8* db, const char* name) {
    if (u8* st = Q4VM_Status(db)) PutLe16(st + kQ4StFlags, static_cast<u16>(GetLe16(st + kQ4StFlags) | kVmFlagStopRequest));
    Q4VMLog_RegisterUnresolved(db, name);
}

// Builds the tree of one driver after the cursor; false when the area cannot
// hold it.
bool BuildTree(u8* db, const Q4Code& c, u8* area, u32 bytes, u32* cursor, u8* slot, const Driver& d, Q4DdkHandler h) {
    const u32 base = static_cast<u32>(area - db);
    // nodes[seq] is the database offset of node seq's data and lastChild[seq] that of its newest
    // child; lastRoot is the newest root-level node. An offset of 0 means none.
    std::vector<u32> nodes, lastChild;  // by sequence number
    u32 lastRoot = 0;
    bool fits = true, first = true;
    WalkTree(c, d.tree, [&](const Rec& r, int parent) {
        const u32 size = NodeSize(h, c, r);
        // Each accepted node keeps the cursor within bytes, so this difference cannot wrap. A node
        // that does not fit stops the walk and fails the build.
        if (bytes - *cursor < kDdkNodeHeader + size) return fits = false;
        u8* hdr = area + *cursor;
        std::memset(hdr, 0, kDdkNodeHeader + size);
        const u32 node = base + *cursor + kDdkNodeHeader;
        PutLe32(hdr + kDdkNodeParent, parent < 0 ? 0 : nodes[static_cast<size_t>(parent)]);
        PutLe32(hdr + kDdkNodeDef, r.off);
        // The first root goes into the slot and a first child into its parent's child link; every
        // later node goes into the sibling link of the node before it.
        u32& prev = parent < 0 ? lastRoot : lastChild[static_cast<size_t>(parent)];
        if (prev) {
            PutLe32(db + prev - kDdkNodeHeader + kDdkNodeSibling, node);
        } else if (parent < 0) {
            PutLe32(slot + kDdkSlotRoot, node);
        } else {
            PutLe32(db + nodes[static_cast<size_t>(parent)] - kDdkNodeHeader + kDdkNodeChild, node);
        }
        prev = node;
        if (r.kind == kDdkBus && first) {
            PutLe16(slot + kDdkSlotBus, r.bus);
            first = false;
        }
        nodes.push_back(node);
        lastChild.push_back(0);
        *cursor += kDdkNodeHeader + size;
        // The build call comes after the node is zeroed and linked, so the handler sees its parent
        // and earlier siblings.
        h(kDdkCmdBuild, r.bus, db, r.kind, db + node, r.propBytes, const_cast<u8*>(c.data + r.props));
        return true;
    });
    return fits;
}

// The typed view of a variable node: its data, type and lock flag.
struct Var {
    u8* p = nullptr;
    u16 type = 0;
    int lock = 0;
};

Var VarOf(u8* db, u8* node) {
    Var v;
    const u8* def = Q4DDKH_GetDef(db, node);
    if (!def || GetLe16(def + kDdkRecKind) != kDdkVariable) return v;
    v.type = GetLe16(def + kDdkRecType);
    v.p = Q4DDKH_GetDataPtr(db, node, &v.lock);
    return v;
}

bool ReadAs(u8* db, u8* node, u16 type, void* out) {
    const Var v = VarOf(db, node);
    if (!v.p || v.type == kQ4TypeString) return false;
    Q4VMCnv_ConvBin(out, v.p, type, v.type);
    return true;
}

int WriteAs(u8* db, u8* node, u16 type, const void* value) {
    const Var v = VarOf(db, node);
    if (!v.p || v.lock || v.type == kQ4TypeString) return 0;
    Q4VMCnv_ConvBin(v.p, value, v.type, type);
    return 1;
}

bool Numeric(u16 type) {
    const Q4TypeInfo* t = (type & kQ4TypeExternal) ? nullptr : Q4Type_Info(type);
    return t && t->storage != kQ4ClassComplex && t->storage != kQ4ClassString;
}

}  // namespace

// --- Called by the VM ------------------------------------------------------------

u32 Q4DDKC_GetSize(const Q4Code& c) {
    const u64 n = SizeOf(c);
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n);
}

int Q4DDKC_CanBuildHot(u8* db, const Q4Code& c) {
    u32 bytes = 0;
    Q4VM_AreaPtr(db, kDbBusDrivers, &bytes);
    // Answers 1 when the code needs a larger area than the current one, and 0 when its drivers
    // fit.
    return SizeOf(c) > bytes ? 1 : 0;
}

int Q4DDKC_Build(u8* db, const Q4Code& c) {
    u32 bytes = 0;
    u8* area = Area(db, &bytes);
    // Clearing the whole area first drops the started flag and every slot of a previous build.
    if (area) std::memset(area, 0, bytes);
    const std::vector<Driver> drivers = Drivers(c);
    if (drivers.empty()) return kVmOk;
    const u64 slots = kDdkAreaHeader + static_cast<u64>(drivers.size()) * kDdkSlotBytes;
    if (!area || slots > bytes) return kVmErrBusDrivers;
    PutLe16(area + kDdkAreaCount, static_cast<u16>(drivers.size()));
    std::vector<Q4DdkHandler> handlers;
    // Every handler is looked up before any slot or node is written. The first missing one stops
    // the build with the count set but no started flag, so Exchange and Close reach no handler.
    for (const Driver& d : drivers) {
        Q4DdkHandler h = Lookup(d.name);
        if (!h) {
            // Not an error of the build: the application loads and does not
            // run, and the workbench shows the name among unresolved items.
            SetUnresolved(db, d.name);
            return kVmOk;
        }
        handlers.push_back(h);
    }
    u32 cursor = static_cast<u32>(slots);
    for (size_t i = 0; i < drivers.size(); ++i) {
        u8* slot = area + kDdkAreaHeader + kDdkSlotBytes * i;
        PutLe32(slot + kDdkSlotHandler, HandlerNumber(handlers[i]));
        PutLe32(slot + kDdkSlotName, drivers[i].entry + kDdkEntryName);
        if (!BuildTree(db, c, area, bytes, &cursor, slot, drivers[i], handlers[i])) return kVmErrBusDrivers;
    }
    PutLe16(area + kDdkAreaFlags, kDdkStarted);
    int failure = 0;
    ForEachStarted(db, [&](Q4DdkHandler h, u16 bus, u8* root) {
        // Handlers start in slot order. The first non-zero answer skips the remaining starts,
        // closes every slot and becomes the result.
        if (!failure) failure = h(kDdkCmdStart, bus, db, 0, root, 0, nullptr);
    });
    if (failure) Q4DDKC_Close(db);
    return failure;
}

int Q4DDKC_BuildHot(u8* db, const Q4Code& c) {
    // The running handlers must be closed first: Build clears the area, after which Close would
    // find no started slot.
    Q4DDKC_Close(db);
    return Q4DDKC_Build(db, c);
}

void Q4DDKC_Exchange(u8* db, u32 now) {
    ForEachStarted(db, [&](Q4DdkHandler h, u16 bus, u8* root) { h(kDdkCmdExchange, bus, db, 0, root, now, nullptr); });
}

void Q4DDKC_Close(u8* db) {
    ForEachStarted(db, [&](Q4DdkHandler h, u16 bus, u8* root) { h(kDdkCmdClose, bus, db, 0, root, 0, nullptr); });
    u32 bytes = 0;
    // Clearing the flag makes later Exchange and Close calls do nothing until the next build.
    if (u8* area = Area(db, &bytes)) PutLe16(area + kDdkAreaFlags, 0);
}

void Q4DDKC_OpenLinks() { Q4DDKC_IpInit(); }
void Q4DDKC_CloseLinks() { Q4DDKC_IpExit(); }

// --- Handler lookup ------------------------------------------------------------------

void Q4DDKC_IpInit() {}
void Q4DDKC_IpExit() {}
Q4DdkHandler Q4DDKC_IpGetHandler(const char*) { return nullptr; }
int Q4DDKC_GetHandlerProc() { return 0; }
int DDKC_NULL() { return 0; }
void Q4DDKC_SetLookup(Q4DdkLookup lookup) { g.lookup = lookup; }

// --- Services for handlers ----------------------------------------------------------

const u8* Q4DDKH_GetDef(u8* db, u8* node) {
    const u8* hdr = NodeHeader(db, node);
    if (!hdr) return nullptr;
    // The definition is read again from the database's current code image and must still read as a
    // record.
    const Q4Code& c = Q4VM_CodeOf(db);
    const u32 off = GetLe32(hdr + kDdkNodeDef);
    Rec r;
    return ReadRec(c, off, &r) ? c.data + off : nullptr;
}

u8* Q4DDKH_GetParent(u8* db, u8* node) {
    const u8* hdr = NodeHeader(db, node);
    return hdr ? NodeAt(db, GetLe32(hdr + kDdkNodeParent)) : nullptr;
}

u8* Q4DDKH_GetChild(u8* db, u8* node) {
    const u8* hdr = NodeHeader(db, node);
    return hdr ? NodeAt(db, GetLe32(hdr + kDdkNodeChild)) : nullptr;
}

u8* Q4DDKH_GetSibling(u8* db, u8* node) {
    const u8* hdr = NodeHeader(db, node);
    return hdr ? NodeAt(db, GetLe32(hdr + kDdkNodeSibling)) : nullptr;
}

u16 Q4DDKH_GetKind(u8* db, u8* node) {
    const u8* def = Q4DDKH_GetDef(db, node);
    return def ? GetLe16(def + kDdkRecKind) : 0;
}

const u8* Q4DDKH_GetProps(u8* db, u8* node, u32* bytes) {
    const u8* def = Q4DDKH_GetDef(db, node);
    const u32 at = def ? PropsAt(GetLe16(def + kDdkRecKind)) : 0;
    if (!at) return nullptr;
    if (bytes) *bytes = GetLe16(def + kDdkRecSize) - at;
    return def + at;
}

u8* Q4DDKH_FindBus(u8* db, const char* name) {
    u32 bytes = 0;
    u8* area = name ? Area(db, &bytes) : nullptr;
    if (!area) return nullptr;
    const Q4Code& c = Q4VM_CodeOf(db);
    const u16 n = DriverCount(area, bytes);
    for (u16 i = 0; i < n; ++i) {
        const u8* slot = area + kDdkAreaHeader + kDdkSlotBytes * i;
        const u32 at = GetLe32(slot + kDdkSlotName);
        // Name offsets outside the code image are skipped; names compare on at most kDdkNameBytes
        // bytes through a NUL-terminated copy.
        if (!Q4Code_InRange(c, at, kDdkNameBytes)) continue;
        char own[kDdkNameBytes + 1] = {};
        std::memcpy(own, c.data + at, kDdkNameBytes);
        if (std::strcmp(own, name) == 0) return NodeAt(db, GetLe32(slot + kDdkSlotRoot));
    }
    return nullptr;
}

u8* Q4DDKH_GetDataPtr(u8* db, u8* node, int* lock) {
    const u8* def = Q4DDKH_GetDef(db, node);
    if (lock) *lock = 0;
    if (!def || GetLe16(def + kDdkRecKind) != kDdkVariable) return nullptr;
    const u16 type = GetLe16(def + kDdkRecType);
    const u32 ctOff = GetLe32(def + kDdkRecCtOffset);
    // An offset of 0 means the variable is reached through Q4Tools_GetAnyParam by its type and
    // index.
    if (ctOff == 0) return Q4Tools_GetAnyParam(db, type, GetLe16(def + kDdkRecIndex), lock, nullptr);
    const Q4TypeInfo* t = (type & kQ4TypeExternal) ? nullptr : Q4Type_Info(type);
    u32 bytes = 0;
    u8* ct = Q4VM_AreaPtr(db, kDbCtSegment, &bytes);
    if (!t || t->storage == kQ4ClassComplex || !ct || ctOff >= bytes) return nullptr;
    // A STRING in the structure segment is a whole VM string record:
    // capacity, length, text and its NUL.
    const u64 need = t->storage == kQ4ClassString ? 3u + (bytes - ctOff >= 1 ? ct[ctOff] : 0u) : t->size;
    return ctOff + need <= bytes ? ct + ctOff : nullptr;
}

u8* Q4DDKH_GetVsiPtr(u8* db, u8* node) {
    u8* p = Q4DDKH_GetDataPtr(db, node, nullptr);
    return p ? Q4Map_GetVSIByData(db, p) : nullptr;
}

int Q4DDKH_ReadVarBool(u8* db, u8* node) {
    u8 v = 0;
    return ReadAs(db, node, kQ4TypeBool, &v) && v ? 1 : 0;
}

i32 Q4DDKH_ReadVarLong(u8* db, u8* node) {
    u8 v[4] = {};
    // A failed read leaves the zeroed buffer, so the Read functions answer 0 for a node they
    // cannot read.
    ReadAs(db, node, kQ4TypeDint, v);
    return static_cast<i32>(GetLe32(v));
}

u32 Q4DDKH_ReadVarDword(u8* db, u8* node) {
    u8 v[4] = {};
    ReadAs(db, node, kQ4TypeUdint, v);
    return GetLe32(v);
}

float Q4DDKH_ReadVarReal(u8* db, u8* node) {
    u8 v[4] = {};
    ReadAs(db, node, kQ4TypeReal, v);
    return GetLeFloat(v);
}

i64 Q4DDKH_ReadVarLint(u8* db, u8* node) {
    u8 v[8] = {};
    ReadAs(db, node, kQ4TypeLint, v);
    return static_cast<i64>(GetLe64(v));
}

double Q4DDKH_ReadVarLreal(u8* db, u8* node) {
    u8 v[8] = {};
    ReadAs(db, node, kQ4TypeLreal, v);
    double d = 0;
    const u64 bits = GetLe64(v);
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

const char* Q4DDKH_ReadVarString(u8* db, u8* node) {
    const Var v = VarOf(db, node);
    return v.p && v.type == kQ4TypeString ? reinterpret_cast<const char*>(v.p + 2) : nullptr;
}

int Q4DDKH_ReadVarAny(u8* db, u8* node, u16 type, void* out) {
    if (!out) return 0;
    // Eight bytes of out are cleared first, so out must hold at least 8 bytes whatever the type.
    std::memset(out, 0, 8);
    return Numeric(type) && ReadAs(db, node, type, out) ? 1 : 0;
}

int Q4DDKH_WriteVarBool(u8* db, u8* node, int value) {
    const u8 v = value ? 1 : 0;
    return WriteAs(db, node, kQ4TypeBool, &v);
}

int Q4DDKH_WriteVarLong(u8* db, u8* node, i32 value) {
    u8 v[4];
    PutLe32(v, static_cast<u32>(value));
    return WriteAs(db, node, kQ4TypeDint, v);
}

int Q4DDKH_WriteVarDword(u8* db, u8* node, u32 value) {
    u8 v[4];
    PutLe32(v, value);
    return WriteAs(db, node, kQ4TypeUdint, v);
}

int Q4DDKH_WriteVarReal(u8* db, u8* node, float value) {
    u8 v[4];
    PutLeFloat(v, value);
    return WriteAs(db, node, kQ4TypeReal, v);
}

int Q4DDKH_WriteVarLint(u8* db, u8* node, i64 value) {
    u8 v[8];
    PutLe64(v, static_cast<u64>(value));
    return WriteAs(db, node, kQ4TypeLint, v);
}

int Q4DDKH_WriteVarLreal(u8* db, u8* node, double value) {
    u64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    u8 v[8];
    PutLe64(v, bits);
    return WriteAs(db, node, kQ4TypeLreal, v);
}

int Q4DDKH_WriteVarAny(u8* db, u8* node, u16 type, const void* value) {
    return value && Numeric(type) ? WriteAs(db, node, type, value) : 0;
}

int Q4DDKH_WriteVarString(u8* db, u8* node, const char* text, u32 length) {
    const Var v = VarOf(db, node);
    // Null text is accepted only with length 0, which empties the string.
    if (!v.p || v.lock || v.type != kQ4TypeString || (!text && length)) return 0;
    // The text is cut to the capacity: with capacity 5 and length 8, 5 bytes are stored, the
    // length byte becomes 5 and a NUL goes to p[7]. memmove allows text that lies inside the
    // variable itself.
    const u32 n = std::min<u32>(v.p[0], length);
    if (n) std::memmove(v.p + 2, text, n);
    v.p[1] = static_cast<u8>(n);
    v.p[2 + n] = 0;
    return 1;
}
