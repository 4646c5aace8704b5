#include "iec/blocks/q4network.h"

#include <algorithm>
#include <cstring>

#include "core/plc_regs.h"
#include "iec/blocks/q4EnumQuilletVariables.h"
#include "iec/blocks/q4fbctl.h"
#include "iec/kernel/q4host.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmmap.h"
#include "platform/fpga.h"

Q4NetPeers q4NetPeers;

void Q4NetPeers_Check(NeighbourCheck& check) { NEIGHBOUR_REQUIRE(check, q4NetPeers, queueFrame); }

const u32 Net_WordCountMask[33] = {
    0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000F, 0x0000001F, 0x0000003F, 0x0000007F, 0x000000FF,
    0x000001FF, 0x000003FF, 0x000007FF, 0x00000FFF, 0x00001FFF, 0x00003FFF, 0x00007FFF, 0x0000FFFF, 0x0001FFFF,
    0x0003FFFF, 0x0007FFFF, 0x000FFFFF, 0x001FFFFF, 0x003FFFFF, 0x007FFFFF, 0x00FFFFFF, 0x01FFFFFF, 0x03FFFFFF,
    0x07FFFFFF, 0x0FFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF,
};

namespace {

struct State {
    NetNode node[kNetNodes];
    u16 firstNode = 0;
    u16 nodeCount = 0;
    u32 tickUs = 100;
};
State g;

bool OwnNode(u32 node) { return node >= g.firstNode && node - g.firstNode < g.nodeCount; }

// Ticks of the free-running counter in a number of milliseconds, in 32 bits
// (65,535 ms are 655,350 ticks).
u32 Ticks(u16 ms) { return static_cast<u32>(ms) * 1000u / (g.tickUs ? g.tickUs : 100u); }

// A counter reading to keep as a time stamp: 0 means none.
u32 Stamp() {
    const u32 now = FPGA_GetFrt();
    return now ? now : 0xFFFFFFFFu;
}

bool Queue(u32 node, u32 kind, bool remote) {
    return q4NetPeers.queueFrame && q4NetPeers.queueFrame(node * 8 + kind, remote ? 1 : 0) == 1;
}

// The words of one kind of a node record.
struct Words {
    u16* data;
    u32* valid;
    u32 size;
};
Words DigitalOf(NetNode& n) { return {n.digital, &n.digitalValid, kNetDigitalWords}; }
Words AnalogOf(NetNode& n) { return {n.analog, &n.analogValid, kNetAnalogWords}; }

int Que(u32 node, u32 start, const u8* source, u16 count, Words (*of)(NetNode&)) {
    const u32 n = count & ~kNetCheckOnly;
    if (!OwnNode(node) || node >= kNetNodes) return 0;
    Words w = of(g.node[node]);
    if (start > w.size || n > w.size - start) return 0;
    if (count & kNetCheckOnly) return 1;
    if (n && !source) return 0;
    for (u32 k = 0; k < n; ++k) w.data[start + k] = GetLe16(source + 2 * k);
    *w.valid |= Net_WordCountMask[n] << start;
    return 1;
}

int Get(u32 node, u32 start, u8* destination, u32 count, Words (*of)(NetNode&)) {
    if (node >= kNetNodes) return 0;
    Words w = of(g.node[node]);
    if (start > w.size || count > w.size - start) return 0;
    const u32 mask = Net_WordCountMask[count] << start;
    if ((*w.valid & mask) != mask) return 0;
    if (count && !destination) return 0;
    for (u32 k = 0; k < count; ++k) PutLe16(destination + 2 * k, w.data[start + k]);
    return 1;
}

// A heartbeat of a node unless the last one is younger than the period:
// 1 sent, 0 refused or the ring full, -1 too early.
int Heartbeat(u32 node, u16 periodMs, u32 NetNode::*stamp, u32 kind) {
    if (node >= kNetNodes) return 0;
    NetNode& n = g.node[node];
    if (n.*stamp != 0 && FPGA_GetFrt() - n.*stamp < Ticks(periodMs)) return -1;
    if (!Queue(node, kind, false)) return 0;
    n.*stamp = Stamp();
    return 1;
}

}  // namespace

void Q4Net_Init(u16 firstNode, u16 nodeCount, u32 tickUs) {
    g.firstNode = firstNode;
    g.nodeCount = nodeCount;
    g.tickUs = tickUs ? tickUs : 100;
}

void Q4Net_Reset() { g = State{}; }

const NetNode* Net_Data(u32 node) { return node < kNetNodes ? &g.node[node] : nullptr; }

int Q4Net_QueQG(u32 node, u32 start, const u8* source, u16 count) { return Que(node, start, source, count, DigitalOf); }
int Q4Net_QueAQG(u32 node, u32 start, const u8* source, u16 count) { return Que(node, start, source, count, AnalogOf); }
int Q4Net_GetQG(u32 node, u32 start, u8* destination, u32 count) { return Get(node, start, destination, count, DigitalOf); }
int Q4Net_GetAQG(u32 node, u32 start, u8* destination, u32 count) {
    return Get(node, start, destination, count, AnalogOf);
}

int Q4Net_ReqQG(u32 node) {
    if (node >= kNetNodes || !Queue(node, kNetFrameDigitalRequest, true)) return 0;
    if (!OwnNode(node)) g.node[node].digitalValid = 0;
    return 1;
}

int Q4Net_ReqAQG(u32 node) {
    if (node >= kNetNodes || !Queue(node, kNetFrameAnalogRequest, true)) return 0;
    g.node[node].analogValid = 0;
    return 1;
}

int Q4Net_PutIHB(u32 node, u16 periodMs) {
    return Heartbeat(node, periodMs, &NetNode::iHeartbeat, kNetFrameIHeartbeat) != 0 ? 1 : 0;
}

int Q4Net_PutQHB(u32 node, u16 periodMs) {
    const int r = Heartbeat(node, periodMs, &NetNode::qHeartbeat, kNetFrameQHeartbeat);
    if (r == 1) g.node[node].digitalValid = 0;
    return r == 1 ? 1 : 0;
}

int Q4Net_GetQHB(u32 node, u16 timeoutMs) {
    if (node >= kNetNodes || g.node[node].qHeartbeat == 0) return 0;
    if (FPGA_GetFrt() - g.node[node].qHeartbeat < Ticks(timeoutMs)) return 1;
    g.node[node].qHeartbeat = 0;
    return 0;
}

int Q4Net_PutIG(u32, u32, const u8*, u16) { return 0; }
int Q4Net_PutAIG(u32, u32, const u8*, u16) { return 0; }

u16 Q4Net_CheckPLCIndex(u8* db, u16 type, u16 operand, u16 count) {
    const Q4TypeInfo* t = (type & kQ4TypeExternal) ? nullptr : Q4Type_Info(type);
    if (!t || t->size == 0 || t->storage < kQ4ClassData8 || t->storage > kQ4ClassData64) return 0;
    const u8* data = Q4Fb_Array(db, type, operand, count ? count : 1);
    const char* symbol = data ? Q4Map_GetSymbol(db, Q4Map_GetByData(db, data)) : nullptr;
    if (!symbol) return 0;
    static const struct {
        const char* name;
        u16 kind;
    } kKinds[] = {{"AI", 1}, {"AIG", 3}, {"AQ", 3}, {"AQG", 4}, {"QG", 5}, {"IG", 6}, {"I", 7}, {"Q", 8}};
    for (const auto& k : kKinds)
        if (std::strcmp(symbol, k.name) == 0) return k.kind;
    return 0;
}

namespace {

// Instance data of NETGETWORD, NETPUTWORD and NETPUTWORDEX.
constexpr u32 kWordInstanceBytes = 4;
constexpr u32 kRequested = 0, kClassify = 1, kKind = 2;
// Kinds of global data.
constexpr u16 kKindAig = 3, kKindAqg = 4, kKindQg = 5, kKindIg = 6;
// The packing buffer of digital words: 64 bytes, 512 bits.
constexpr u32 kPackBytes = 64, kPackBits = 512;

// An array operand of the call's ANY type: its storage, element count and
// size in 16-bit words.
struct AnyArray {
    u8* data = nullptr;
    u32 count = 0;
    u32 words = 0;
};
AnyArray ArrayOf(u8* db, u16 type, u16 index, u16 count) {
    AnyArray a;
    const Q4TypeInfo* t = (type & kQ4TypeExternal) ? nullptr : Q4Type_Info(type);
    if (!t || t->size == 0 || count == 0) return a;
    a.data = Q4Fb_Array(db, type, index, count);
    if (!a.data) return a;
    a.count = count;
    a.words = count * t->size / 2;
    return a;
}

// Command 6 of the word blocks: classify again at the next execution, ask
// again for the node's words.
int WordBlockAnswer(int command, u8* inst) {
    if (command == kFbInstanceInit) {
        if (inst) {
            inst[kRequested] = 0;
            inst[kClassify] = 1;
        }
        return 0;
    }
    return Q4Ctl_Answer(command, kWordInstanceBytes);
}

u16 Classify(u8* db, u8* inst, u16 type, u16 index, u16 count, const char* trace) {
    if (inst[kClassify]) {
        const u16 kind = Q4Net_CheckPLCIndex(db, type, index, count);
        PutLe16(inst + kKind, kind);
        Q4EVSTRACE(trace, kind);
        inst[kClassify] = 0;
    }
    return GetLe16(inst + kKind);
}

u32 NodeOf(u8* db, u16 index) { return static_cast<u16>(Q4Ctl_Int(db, index)) & 0xFFu; }
// A node number as the application gives it; a negative one names no node.
u32 AnyNode(u8* db, u16 index) { return static_cast<u32>(static_cast<i32>(Q4Ctl_Int(db, index))); }
// A count word as the application gives it; negative: -1, refused.
i32 CountOf(u8* db, u16 index) { return Q4Ctl_Int(db, index); }
// First digital word of a bit start.
u32 DigitalStart(i32 start) { return static_cast<u32>(start / 16) & 0xFFu; }

// type, node, global variable+n, start, destination+n, count.
void GetWord(u8* db, u8* inst, const u16* ops) {
    const u16 type = ops[0];
    const u16 kind = Classify(db, inst, type, ops[2], ops[3], "NETGETW plc type %d.........\n");
    const u32 node = NodeOf(db, ops[1]);
    const i32 start = Q4Ctl_Int(db, ops[4]), count = CountOf(db, ops[7]);
    const bool analog = kind == kKindAig || kind == kKindAqg, digital = kind == kKindQg || kind == kKindIg;
    if (!analog && !digital) return;
    if (!inst[kRequested]) {
        inst[kRequested] = static_cast<u8>(analog ? Q4Net_ReqAQG(node) : Q4Net_ReqQG(node));
        return;
    }
    AnyArray dst = ArrayOf(db, type, ops[5], ops[6]);
    if (count < 0 || !dst.data) return;
    if (analog) {
        if (static_cast<u32>(count) > dst.words) return;
        Q4Net_GetAQG(node, static_cast<u32>(start) & 0xFFu, dst.data, static_cast<u32>(count));
        return;
    }
    u8 packed[kPackBytes] = {};
    if (static_cast<u32>(count) > kNetDigitalWords) return;
    if (!Q4Net_GetQG(node, DigitalStart(start), packed, static_cast<u32>(count))) return;
    Quillet_Bit_To_Byte(packed, dst.data, std::min({static_cast<u32>(count) * 16, dst.count, kPackBits}));
}

// Kind, node, start, the words to queue and where the previous-scan image
// of the kind holds them (NETPUTWORDEX only).
struct PutCall {
    u16 kind;
    u32 node;
    u32 start;
    const u8* words;
    u16 count;
};

// The previous-scan image of a kind's register area at a word, when count
// words from there lie inside it.
u8* OldImage(u16 kind, u32 start, u32 count) {
    u32 at = 0, words = 0;
    switch (kind) {
        case kKindAig: at = kRegAIG, words = 32; break;
        case kKindAqg: at = kRegAQG, words = 32; break;
        case kKindQg: at = kRegQG, words = 16; break;
        case kKindIg: at = kRegIG, words = 16; break;
        default: return nullptr;
    }
    if (start > words || count > words - start) return nullptr;
    return old_reg + at + 2 * start;
}

int Queue(const PutCall& c, u16 count) {
    switch (c.kind) {
        case kKindAqg: return Q4Net_QueAQG(c.node, c.start, c.words, count);
        case kKindQg: return Q4Net_QueQG(c.node, c.start, c.words, count);
        case kKindAig: return Q4Net_PutAIG(c.node, c.start, c.words, count);
        case kKindIg: return Q4Net_PutIG(c.node, c.start, c.words, count);
        default: return 0;
    }
}

// type, node, source+n, global variable+n, start, count [, send always].
// With a change test, unchanged data are only checked, not stored; stored
// data become the previous-scan image.
void PutWord(u8* db, u8* inst, const u16* ops, bool changeTest, const char* trace) {
    const u16 type = ops[0];
    const u16 kind = Classify(db, inst, type, ops[4], ops[5], trace);
    if (kind < kKindAig || kind > kKindIg) return;
    const i32 start = Q4Ctl_Int(db, ops[6]), count = CountOf(db, ops[7]);
    AnyArray src = ArrayOf(db, type, ops[2], ops[3]);
    if (count < 0 || !src.data) return;
    PutCall c{kind, NodeOf(db, ops[1]), 0, src.data, static_cast<u16>(count)};
    u8 packed[kPackBytes] = {};
    if (kind == kKindQg || kind == kKindIg) {
        if (static_cast<u32>(count) > kNetDigitalWords) return;
        Quillet_Byte_To_Bit(src.data, packed, std::min({static_cast<u32>(count) * 16, src.count, kPackBits}));
        c.start = DigitalStart(start);
        c.words = packed;
    } else {
        if (static_cast<u32>(count) > src.words) return;
        c.start = static_cast<u32>(start) & 0xFFu;
    }
    u8* old = changeTest ? OldImage(kind, c.start, c.count) : nullptr;
    u16 q = c.count;
    if (old && !Q4Fb_Bool(db, ops[8]) && std::memcmp(old, c.words, 2u * c.count) == 0) q |= kNetCheckOnly;
    if (Queue(c, q) == 1 && old) std::memcpy(old, c.words, 2u * c.count);
}

// (first not read), node, destination+n, count; or node, destination+n,
// count: the node's words from word 0.
void GetRemote(u8* db, u8* inst, const u16* ops, bool analog) {
    const u16 k = analog ? 0 : 1;
    const u32 node = AnyNode(db, ops[k]);
    if (!inst[0]) {
        inst[0] = static_cast<u8>(analog ? Q4Net_ReqAQG(node) : Q4Net_ReqQG(node));
        return;
    }
    Q4CtlArray dst = Q4Ctl_Array(db, kQ4TypeInt, ops, k + 1);
    const i32 count = CountOf(db, ops[k + 3]);
    if (count < 0 || static_cast<u32>(count) > dst.Count()) return;
    u8* data = count ? Q4Fb_Array(db, kQ4TypeInt, ops[k + 1], ops[k + 2]) : nullptr;
    if (analog)
        Q4Net_GetAQG(node, 0, data, static_cast<u32>(count));
    else
        Q4Net_GetQG(node, 0, data, static_cast<u32>(count));
    // A heartbeat older than 2 s is forgotten.
    Q4Net_GetQHB(node, 2000);
}

}  // namespace

// enable, node, period; out done, error. An odd period asks for
// I-heartbeats at most every period - 1 ms, an even one for Q-heartbeats.
int Q4Ctl_NetPutHb(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 5, [&] {
        bool done = false;
        if (Q4Fb_Bool(db, ops[0])) {
            const u32 node = AnyNode(db, ops[1]);
            const u16 period = static_cast<u16>(Q4Ctl_Int(db, ops[2]));
            done = (period & 1) ? Q4Net_PutIHB(node, static_cast<u16>(period - 1)) == 1 : Q4Net_PutQHB(node, period) == 1;
        }
        Q4Fb_PutBool(db, ops[3], done);
        Q4Ctl_PutInt(db, ops[4], 0);
    });
}

// enable, node, time-out; out alive, error.
int Q4Ctl_NetGetHb(int command, u8* db, u8*, u8* inst, const u16* ops) {
    if (command == kFbInstanceInit) {
        if (inst) inst[0] = 0;
        return 0;
    }
    return Q4Ctl_Run(command, 1, inst, ops, 5, [&] {
        const bool alive = Q4Fb_Bool(db, ops[0]) &&
                           Q4Net_GetQHB(AnyNode(db, ops[1]), static_cast<u16>(Q4Ctl_Int(db, ops[2]))) == 1;
        Q4Fb_PutBool(db, ops[3], alive);
        Q4Ctl_PutInt(db, ops[4], 0);
    });
}

int Q4Ctl_NetGetWord(int command, u8* db, u8*, u8* inst, const u16* ops) {
    if (command != kFbExecute) return WordBlockAnswer(command, inst);
    return Q4Ctl_Run(command, kWordInstanceBytes, inst, ops, 8, [&] { GetWord(db, inst, ops); });
}

int Q4Ctl_NetPutWord(int command, u8* db, u8*, u8* inst, const u16* ops) {
    if (command != kFbExecute) return WordBlockAnswer(command, inst);
    return Q4Ctl_Run(command, kWordInstanceBytes, inst, ops, 8,
                     [&] { PutWord(db, inst, ops, false, "NETPUTW plc type %dn"); });
}

int Q4Ctl_NetPutWordEx(int command, u8* db, u8*, u8* inst, const u16* ops) {
    if (command != kFbExecute) return WordBlockAnswer(command, inst);
    return Q4Ctl_Run(command, kWordInstanceBytes, inst, ops, 9,
                     [&] { PutWord(db, inst, ops, true, "NETPUTWEX plc type %dn"); });
}

int Q4Ctl_NetGetRemoteI(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 1, inst, ops, 5, [&] { GetRemote(db, inst, ops, false); });
}

int Q4Ctl_NetGetRemoteAI(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 1, inst, ops, 4, [&] { GetRemote(db, inst, ops, true); });
}

// type (BOOL or INT), node, source+n, count: this controller's Q-heartbeat,
// at most one a second.
int Q4Ctl_NetPutLocalQ(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 5, [&] {
        if (ops[0] != kQ4TypeBool && ops[0] != kQ4TypeInt) return;
        Q4Net_PutIG(AnyNode(db, ops[1]), 0, nullptr, 0);
        Q4Net_PutQHB(g.firstNode, 1000);
    });
}

// node, source+n, count.
int Q4Ctl_NetPutLocalAQ(int command, u8* db, u8*, u8* inst, const u16* ops) {
    return Q4Ctl_Run(command, 0, inst, ops, 4, [&] {
        Q4Net_PutAIG(AnyNode(db, ops[0]), 0, nullptr, 0);
        Q4Net_PutQHB(g.firstNode, 1000);
    });
}
