/*
 * Implements the shared-memory bus-driver handler. Command 3 maps each segment node of the
 * driver's tree to a shared-memory segment and stores its number from the module table g in the
 * node. Command 5 copies each variable between its segment and the application, and command 4
 * unmaps the segments and clears their node data. Node data in the database keeps only numbers and
 * never a host address. A segment node whose number names no open segment is skipped by Exchange,
 * so nothing is exchanged before Start.
 */
#include "iec/ext/q4drshm2.h"

#include <cstring>
#include <vector>

#include "iec/ext/q4ddkc.h"
#include "iec/ext/q4shm.h"
#include "iec/kernel/q4host.h"
#include "iec/kernel/q4types.h"

const char kQ4BusShm2Name[] = "Driver Q4BusShm2: Shared memory V9.1.0";

namespace {

enum Mode : u8 { kLinkOrCreate = 0, kLinkOnly = 1, kCreate = 2 };
enum ValueKind : u8 { kSigned = 0, kUnsigned = 1, kFloat = 2, kText = 3 };
enum Direction : u8 { kToVariable = 0, kToSegment = 1, kBothWays = 2 };

struct State {
    std::vector<Q4ShmSeg*> segments;  // by segment number - 1; null when closed
};
State g;

// Stores s in the first free table entry, else appends it, and returns its 1-based number, so 0 in
// node data can mean none; with entries [a, null, b] it fills index 1 and returns 2.
u32 Keep(Q4ShmSeg* s) {
    for (size_t i = 0; i < g.segments.size(); ++i)
        if (!g.segments[i]) {
            g.segments[i] = s;
            return static_cast<u32>(i + 1);
        }
    g.segments.push_back(s);
    return static_cast<u32>(g.segments.size());
}

// The number is the first u32 of the segment node's data; 0, a number past the table or a closed
// entry gives null.
Q4ShmSeg* SegmentOf(const u8* node) {
    const u32 n = GetLe32(node);
    return n >= 1 && n <= g.segments.size() ? g.segments[n - 1] : nullptr;
}

// Calls f(segment node) for every segment of the driver's buses.
template <class F>
void ForEachSegment(u8* db, u8* root, F&& f) {
    for (u8* bus = root; bus; bus = Q4DDKH_GetSibling(db, bus))
        for (u8* seg = Q4DDKH_GetChild(db, bus); seg; seg = Q4DDKH_GetSibling(db, seg))
            if (Q4DDKH_GetKind(db, seg) == kDdkDevice) f(seg);
}

template <class F>
void ForEachVariable(u8* db, u8* seg, F&& f) {
    for (u8* mod = Q4DDKH_GetChild(db, seg); mod; mod = Q4DDKH_GetSibling(db, mod))
        for (u8* var = Q4DDKH_GetChild(db, mod); var; var = Q4DDKH_GetSibling(db, var))
            if (Q4DDKH_GetKind(db, var) == kDdkVariable) f(var);
}

bool LengthFits(u8 kind, u16 len) {
    switch (kind) {
        case kSigned:
        case kUnsigned: return len == 1 || len == 2 || len == 4 || len == 8;
        case kFloat: return len == 4 || len == 8;
        case kText: return len >= 1;
        default: return false;
    }
}

struct VarDef {
    u32 offset = 0;
    u16 length = 0;
    u8 kind = 0, dir = 0;
};

// The variable's definition when it can be exchanged with a segment of
// segBytes bytes: inside the segment, a length its kind allows.
bool Exchangeable(u8* db, u8* var, u32 segBytes, VarDef* v) {
    u32 bytes = 0;
    const u8* p = Q4DDKH_GetProps(db, var, &bytes);
    if (!p || bytes < kShmVarPropBytes) return false;
    v->offset = GetLe32(p + kShmVarOffset);
    v->length = GetLe16(p + kShmVarLength);
    v->kind = p[kShmVarKind];
    v->dir = p[kShmVarDir];
    // The sum is taken in 64 bits so a large offset cannot wrap: offset 0xFFFFFFF0 with length 32
    // would give 16 in 32 bits and pass a 64-byte segment.
    return LengthFits(v->kind, v->length) && v->dir <= kBothWays &&
           static_cast<u64>(v->offset) + v->length <= segBytes;
}

void ToVariable(u8* db, u8* var, const u8* at, const VarDef& v) {
    u8 raw[8] = {};
    // raw starts zeroed and receives only length bytes, so a short unsigned value is
    // zero-extended: bytes 34 12 read as 0x1234.
    if (v.kind != kText) std::memcpy(raw, at, v.length);
    switch (v.kind) {
        case kSigned: {
            i64 x = 0;
            if (v.length == 1) x = static_cast<i8>(raw[0]);
            if (v.length == 2) x = static_cast<i16>(GetLe16(raw));
            if (v.length == 4) x = static_cast<i32>(GetLe32(raw));
            if (v.length == 8) x = static_cast<i64>(GetLe64(raw));
            Q4DDKH_WriteVarLint(db, var, x);
            break;
        }
        case kUnsigned: {
            u8 x[8];
            PutLe64(x, GetLe64(raw));
            Q4DDKH_WriteVarAny(db, var, kQ4TypeUlint, x);
            break;
        }
        case kFloat:
            if (v.length == 4) {
                Q4DDKH_WriteVarReal(db, var, GetLeFloat(raw));
            } else {
                double d = 0;
                const u64 bits = GetLe64(raw);
                std::memcpy(&d, &bits, sizeof d);
                Q4DDKH_WriteVarLreal(db, var, d);
            }
            break;
        case kText: {
            const char* text = reinterpret_cast<const char*>(at);
            // At most length - 1 characters are taken, so text with no NUL in the segment stays
            // within the variable's bytes.
            Q4DDKH_WriteVarString(db, var, text, static_cast<u32>(strnlen(text, v.length - 1u)));
            break;
        }
    }
}

void ToSegment(u8* db, u8* var, u8* at, const VarDef& v) {
    u8 raw[8] = {};
    switch (v.kind) {
        // Each value becomes a 64-bit little-endian image of which only the first length bytes go
        // out, which keeps the low bytes: -1 with length 2 writes FF FF.
        case kSigned: PutLe64(raw, static_cast<u64>(Q4DDKH_ReadVarLint(db, var))); break;
        case kUnsigned: Q4DDKH_ReadVarAny(db, var, kQ4TypeUlint, raw); break;
        case kFloat:
            if (v.length == 4) {
                PutLeFloat(raw, Q4DDKH_ReadVarReal(db, var));
            } else {
                const double d = Q4DDKH_ReadVarLreal(db, var);
                u64 bits = 0;
                std::memcpy(&bits, &d, sizeof bits);
                PutLe64(raw, bits);
            }
            break;
        case kText: {
            const char* text = Q4DDKH_ReadVarString(db, var);
            if (!text) return;
            const size_t n = strnlen(text, v.length - 1u);
            std::memcpy(at, text, n);
            at[n] = 0;
            return;
        }
    }
    std::memcpy(at, raw, v.length);
}

void Start(u8* db, u8* root) {
    Q4EVSTRACE("%s", kQ4BusShm2Name);
    ForEachSegment(db, root, [&](u8* seg) {
        u32 bytes = 0;
        const u8* p = Q4DDKH_GetProps(db, seg, &bytes);
        if (!p || bytes < kShmSegPropBytes || SegmentOf(seg)) return;
        // The extra zeroed byte keeps the name terminated when the whole name field is used.
        char name[kShmNameBytes + 1] = {};
        std::memcpy(name, p + kShmPropName, kShmNameBytes);
        const u32 size = GetLe32(p + kShmPropSize);
        Q4ShmSeg* s = nullptr;
        switch (p[kShmPropMode]) {
            case kLinkOrCreate:
                s = Q4Shm_Link(name, size);
                if (!s) s = Q4Shm_Create(name, size);
                break;
            case kLinkOnly: s = Q4Shm_Link(name, size); break;
            case kCreate: s = Q4Shm_Create(name, size); break;
            default: break;
        }
        // An unknown mode or a failed link or create leaves the node at number 0, so Exchange
        // skips it.
        if (!s) {
            Q4EVSTRACE("Cannot create or link to shared memory");
            return;
        }
        PutLe32(seg, Keep(s));
        PutLe32(seg + 4, 0);
        PutLe32(seg + 8, p[kShmPropLock] == 1 ? 1 : 0);
        // Variables are checked here only to trace a refused one once; Exchange checks them again
        // every cycle and skips them silently.
        ForEachVariable(db, seg, [&](u8* var) {
            VarDef v;
            if (!Exchangeable(db, var, Q4Shm_GetSize(s), &v))
                Q4EVSTRACE("Shared memory %s: a variable outside the segment is not exchanged", name);
        });
    });
}

// Zeroing all 12 bytes, mapped or not, lets a later Start map the segment again.
void Close(u8* db, u8* root) {
    ForEachSegment(db, root, [&](u8* seg) {
        const u32 n = GetLe32(seg);
        if (Q4ShmSeg* s = SegmentOf(seg)) {
            Q4Shm_Close(s);
            g.segments[n - 1] = nullptr;
        }
        std::memset(seg, 0, kShmSegNodeBytes);
    });
}

void Exchange(u8* db, u8* root) {
    ForEachSegment(db, root, [&](u8* seg) {
        Q4ShmSeg* s = SegmentOf(seg);
        if (!s) return;
        const bool lock = GetLe32(seg + 8) != 0;
        if (lock && !Q4Shm_Lock(s)) return;  // a busy segment waits for the next exchange
        u8* data = Q4Shm_GetData(s);
        ForEachVariable(db, seg, [&](u8* var) {
            VarDef v;
            if (!Exchangeable(db, var, Q4Shm_GetSize(s), &v)) return;
            u8* at = data + v.offset;
            u8* copy = var;  // the node's data: the bytes of the last exchange
            // copy is refreshed from the segment after every exchange, so changed means another
            // process altered the segment since then.
            const bool changed = std::memcmp(at, copy, v.length) != 0;
            // Direction 0 always reads the segment, 1 always writes it; 2 reads only a changed
            // segment, else writes the variable out, so an unchanged both-ways segment is written
            // every cycle.
            if (v.dir == kToVariable || (v.dir == kBothWays && changed)) {
                ToVariable(db, var, at, v);
            } else {
                ToSegment(db, var, at, v);
            }
            // Taken after the write so the application's own output does not count as a change
            // next time.
            std::memcpy(copy, at, v.length);
        });
        if (lock) Q4Shm_Unlock(s);
    });
}

}  // namespace

// Commands 1 and 2 return the node's data size: 12 for a segment, the length property for a
// variable so its data can hold the last-exchange copy, 0 when a variable's properties are shorter
// than 8 bytes.
int Q4BUSSHM2(int cmd, u16 /*bus*/, u8* db, u16 kind, u8* node, u32 arg, void* ext) {
    switch (cmd) {
        case kDdkCmdSize:
        case kDdkCmdBuild:
            if (kind == kDdkDevice) return kShmSegNodeBytes;
            if (kind == kDdkVariable && ext && arg >= kShmVarPropBytes)
                return GetLe16(static_cast<const u8*>(ext) + kShmVarLength);
            return 0;
        case kDdkCmdStart: Start(db, node); return 0;
        case kDdkCmdClose: Close(db, node); return 0;
        case kDdkCmdExchange: Exchange(db, node); return 0;
        case kDdkCmdName:
            if (ext) *static_cast<const char**>(ext) = kQ4BusShm2Name;
            return 0;
        default: return 0;
    }
}
