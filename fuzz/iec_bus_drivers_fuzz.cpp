// Damaged bus-driver lists and node trees of a code image: edits over the
// list and the trees, sized and built with a handler that takes its data
// sizes from the properties and, at every exchange, walks its tree through
// the kit's services and reads and writes every variable node. Nothing may
// read outside the image or write outside the database, and the tree must
// fit the area that sizing reserved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iec/ext/q4ddkc.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmcode.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/iecvm_db.h"

namespace {

struct Seed {
    std::vector<u8> image;
    u32 list = 0;
};

const Seed& GetSeed() {
    static const Seed seed = [] {
        IecImageBuilder b;
        const u16 d = b.Var(kQ4TypeDint), s = b.String(6), l = b.Lreal(0), x = b.Var(kQ4TypeBool);
        b.CtSegment(32, 32);
        b.BusDriver("FZA", BusTree({{kDdkBus, 1, 0, 0, 0, {8}},
                                    {kDdkDevice, 0, 0, 0, 0, {12, 1, 2}},
                                    {kDdkModule},
                                    {kDdkVariable, 0, kQ4TypeDint, d, 0, {4}},
                                    {kDdkVariable, 0, kQ4TypeString, s, 0, {9}},
                                    {kDdkVariable, 0, kQ4TypeDint, 0, 28, {4}},
                                    {kDdkBus, 2},
                                    {kDdkDevice},
                                    {kDdkModule},
                                    {kDdkVariable, 0, kQ4TypeLreal, l}}));
        b.BusDriver("FZB", BusTree({{kDdkBus}, {kDdkDevice}, {kDdkModule}, {kDdkVariable, 0, kQ4TypeBool, x, 0, {1}}}));
        b.Program(TicAssembler().Op("END").Finish());
        Seed out;
        out.image = b.Build();
        out.list = Q4VMCode_GetBusDrv(Q4Code{out.image.data(), static_cast<u32>(out.image.size())});
        return out;
    }();
    return seed;
}

void Walk(u8* db, u8* node, u32 now, int depth) {
    for (; node && depth < 8; node = Q4DDKH_GetSibling(db, node)) {
        Q4DDKH_GetParent(db, node);
        u32 bytes = 0;
        Q4DDKH_GetProps(db, node, &bytes);
        if (Q4DDKH_GetKind(db, node) == kDdkVariable) {
            u8 any[8];
            Q4DDKH_ReadVarAny(db, node, kQ4TypeLint, any);
            // Wraps as the variable would: the value read may be any LINT.
            Q4DDKH_WriteVarLint(db, node, static_cast<i64>(static_cast<u64>(Q4DDKH_ReadVarLint(db, node)) + now));
            Q4DDKH_WriteVarString(db, node, "fuzzing text", now % 13);
            Q4DDKH_ReadVarString(db, node);
            Q4DDKH_GetVsiPtr(db, node);
        }
        Walk(db, Q4DDKH_GetChild(db, node), now, depth + 1);
    }
}

int FuzzHandler(int cmd, u16, u8* db, u16, u8* node, u32 arg, void* ext) {
    switch (cmd) {
        case kDdkCmdSize:
        case kDdkCmdBuild: {
            const u8* props = static_cast<const u8*>(ext);
            return arg && props ? props[0] : 0;
        }
        case kDdkCmdExchange: Walk(db, node, arg, 0); return 0;
        default: return 0;
    }
}

Q4DdkHandler FuzzLookup(const char* name) { return std::strcmp(name, "FZB") == 0 ? nullptr : FuzzHandler; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1024) return 0;
    const Seed& seed = GetSeed();
    std::vector<u8> img = seed.image;
    // data[0]: with bit 0x80 the second driver resolves too; the low bits
    // count (u8 offset, byte) edits over the list and the trees.
    const u32 span = std::min<u32>(static_cast<u32>(img.size()) - seed.list, 256);
    size_t k = 2;
    for (u32 e = 0; e < (data[0] & 0x1Fu) && k + 1 < size; ++e, k += 2) img[seed.list + data[k] % span] = data[k + 1];
    Q4DDKC_SetLookup(data[0] & 0x80 ? [](const char*) -> Q4DdkHandler { return FuzzHandler; } : FuzzLookup);
    {
        IecVmDb db(img);
        if (db.Result() == 0) {
            for (u32 now = 1; now <= (data[1] & 3u) + 1; ++now) Q4DDKC_Exchange(db.Db(), now * 1000 + data[1]);
            Q4DDKH_FindBus(db.Db(), "FZA");
            Q4DDKC_Close(db.Db());
        }
    }
    Q4DDKC_SetLookup(nullptr);
    return 0;
}
