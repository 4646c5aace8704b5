#include "iec/blocks/q4canopenfb.h"

#include <initializer_list>

#include "iec/blocks/q4fbctl.h"
#include "iec/ext/q4canopen.h"
#include "iec/kernel/q4tools.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmdb.h"

namespace {

// A parameter record of up to eight references, and the area they lie in.
struct Record {
    Q4CanOpenArea area;
    u8 bytes[8 * 4] = {};
    bool ok = false;
};

// References of the given variables, as byte offsets into the database;
// not ok when one of them is missing.
Record Build(u8* db, std::initializer_list<const u8*> refs, u32 dataBytes = 0xFFFFFFFFu) {
    Record r;
    r.area = {db, Q4VM_GetTotalDBSize(db), dataBytes};
    u32 k = 0;
    for (const u8* p : refs) {
        if (!p || p < db || k >= 8) return r;
        const u32 offset = static_cast<u32>(p - db);
        PutLe16(r.bytes + 4 * k, static_cast<u16>(offset >> 16));
        PutLe16(r.bytes + 4 * k + 2, static_cast<u16>(offset));
        ++k;
    }
    r.ok = true;
    return r;
}

u8* Int(u8* db, u16 index) { return Q4Tools_Element(db, kDbData16, index); }

// An INT array operand (index, element count) of at least `least` elements.
struct IntArray {
    u8* data = nullptr;
    u32 count = 0;
    u8* Word(u32 k) const { return data + 2 * k; }
};
IntArray Array(u8* db, const u16* ops, u16 k, u32 least) {
    IntArray a;
    if (ops[k + 1] < least) return a;
    a.data = Q4Fb_Array(db, kQ4TypeInt, ops[k], ops[k + 1]);
    a.count = a.data ? ops[k + 1] : 0;
    return a;
}

}  // namespace

// execute (in/out); out node id. Instance data: 2 bytes, not used.
int Q4Ctl_CanOpenGetLocId(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 2, inst, ops, 2, [&] {
        if (!Q4Fb_Bool(db, ops[0]) || !q4CanOpenPeers.getNodeId) return;
        Q4Ctl_PutInt(db, ops[1], static_cast<i16>(q4CanOpenPeers.getNodeId()));
        Q4Fb_PutBool(db, ops[0], false);
    });
}

// execute (in/out), node; out state.
int Q4Ctl_CanOpenGetState(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 3, [&] {
        if (!Q4Fb_Bool(db, ops[0]) || !q4CanOpenPeers.getState) return;
        Record r = Build(db, {Int(db, ops[1]), Int(db, ops[2])});
        if (!r.ok) return;
        q4CanOpenPeers.getState(r.area, r.bytes);
        Q4Fb_PutBool(db, ops[0], false);
    });
}

// enable (in/out), parameters (node, command)+n, status.
int Q4Ctl_CanOpenSetNmt(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 4, [&] {
        IntArray p = Array(db, ops, 1, 2);
        if (!p.data || !q4CanOpenPeers.setNmtState) return;
        Record r = Build(db, {p.Word(0), p.Word(1), Int(db, ops[3])});
        if (!r.ok) return;
        Q4Fb_PutBool(db, ops[0], q4CanOpenPeers.setNmtState(r.area, r.bytes, Q4Fb_Bool(db, ops[0])) != 0);
    });
}

// enable (in/out), request (node, index, subindex)+n, result (status, abort
// code in words 1-2, length, data from word 4)+n.
int Q4Ctl_CanOpenSdoRead(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 5, [&] {
        IntArray q = Array(db, ops, 1, 3), s = Array(db, ops, 3, 5);
        if (!q.data || !s.data || !q4CanOpenPeers.sdoRead) return;
        Record r = Build(db, {q.Word(0), q.Word(1), q.Word(2), s.Word(0), s.Word(1), s.Word(2), s.Word(3), s.Word(4)},
                         2 * (s.count - 4));
        if (!r.ok) return;
        Q4Fb_PutBool(db, ops[0], q4CanOpenPeers.sdoRead(r.area, r.bytes, Q4Fb_Bool(db, ops[0])) != 0);
    });
}

// enable (in/out), request (node, index, subindex, status, abort code in
// words 4-5)+n, data (length in word 1, data from word 2)+n.
int Q4Ctl_CanOpenSdoWrite(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 5, [&] {
        IntArray q = Array(db, ops, 1, 6), d = Array(db, ops, 3, 3);
        if (!q.data || !d.data || !q4CanOpenPeers.sdoWrite) return;
        Record r = Build(db, {q.Word(0), q.Word(1), q.Word(2), q.Word(3), q.Word(4), d.Word(0), d.Word(1), d.Word(2)},
                         2 * (d.count - 2));
        if (!r.ok) return;
        Q4Fb_PutBool(db, ops[0], q4CanOpenPeers.sdoWrite(r.area, r.bytes, Q4Fb_Bool(db, ops[0])) != 0);
    });
}

// enable, node, result (status, the 8 emergency bytes in words 1-4)+n. The
// entry gives no result: enable stays as it is.
int Q4Ctl_CanOpenRcEmcDev(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 4, [&] {
        IntArray s = Array(db, ops, 2, 5);
        if (!s.data || !q4CanOpenPeers.recEmergency) return;
        Record r = Build(db, {Int(db, ops[1]), s.Word(0), s.Word(1)});
        if (r.ok) q4CanOpenPeers.recEmergency(r.area, r.bytes, Q4Fb_Bool(db, ops[0]));
    });
}

// enable, result (status, the emergency data from word 1)+n.
int Q4Ctl_CanOpenRcEmc(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 3, [&] {
        IntArray s = Array(db, ops, 1, 6);
        if (!s.data || !q4CanOpenPeers.recEmergencyAny) return;
        Record r = Build(db, {s.Word(0), s.Word(1)});
        if (r.ok) q4CanOpenPeers.recEmergencyAny(r.area, r.bytes, Q4Fb_Bool(db, ops[0]));
    });
}
