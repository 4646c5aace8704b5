// Damaged AS-i configurations of a code image: edits of a configuration
// whose variables use every binding kind, then images filled from the input
// as a master would fill them, exchanges, an on-line change to the damaged
// configuration, and the close. Nothing may read outside the image or write
// outside the database.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iec/ext/q4vmasi.h"
#include "iec/kernel/q4vmcode.h"
#include "iec/kernel/q4vmdb.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/iecvm_db.h"

namespace {

struct Seed {
    std::vector<u8> image;
    u32 cfg = 0;  // offset of the AS-i configuration
};

const Seed& GetSeed() {
    static const Seed seed = [] {
        IecImageBuilder b;
        const u16 x = b.Var(kQ4TypeBool), s = b.Var(kQ4TypeSint), i = b.Var(kQ4TypeInt), d = b.Var(kQ4TypeDint),
                  t = b.Var(kQ4TypeTime), r = b.Real(0);
        const u16 ext = b.External(kQ4TypeDint, d, "EXT");
        b.CtSegment(16, 16);
        IecImageBuilder::AsiSetup a;
        a.masters = 2, a.reserveMasters = 3, a.reserveVars = 12, a.flags = 1;
        a.vars = {{kQ4TypeBool, x, 0, 0, 0x01, 0x02},       {kQ4TypeSint, s, 1, 1, 0x0F, 0x12},
                  {kQ4TypeInt, i, 0, 2, 0x0F, 0},           {kQ4TypeDint, d, 1, 31, 0x08, 0x10},
                  {kQ4TypeTime, t, 0, 5, 16, 0x04},         {kQ4TypeBool, x, 1, 0, 12, 0x08},
                  {kQ4TypeReal, r, 0, 3, 0x0F, 0x02},       {kQ4TypeDint | 0x80, ext, 1, 7, 0x0F, 0},
                  {kQ4TypeUsint, 0, 0, 9, 0x0F, 0x82, 14}};
        Seed out;
        out.image = b.Asi(a).Build();
        out.cfg = Q4VMCode_AsiConfig(Q4Code{out.image.data(), static_cast<u32>(out.image.size())});
        return out;
    }();
    return seed;
}

std::vector<u8> Edited(const Seed& seed, const uint8_t* data, size_t size, size_t* k) {
    std::vector<u8> img = seed.image;
    // data[*k] edits as (u16 offset, byte) triples over the configuration,
    // which runs from its header to near the end of the image.
    const u32 span = static_cast<u32>(img.size()) - seed.cfg;
    // An input used up by the first image edits nothing in the second.
    const u32 edits = *k < size ? data[(*k)++] % 16 : 0;
    for (u32 e = 0; e < edits && *k + 2 < size; ++e, *k += 3)
        img[seed.cfg + (data[*k] | (data[*k + 1] << 8)) % span] = data[*k + 2];
    return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    const Seed& seed = GetSeed();
    size_t k = 0;
    IecVmDb db(Edited(seed, data, size, &k));
    if (db.Result() != 0) return 0;
    std::vector<u8> change = Edited(seed, data, size, &k);
    u32 bytes = 0;
    u8* area = Q4VM_AreaPtr(db.Db(), kDbAsi, &bytes);
    // The rest: chunks written over the area's images, each followed by an
    // exchange (the area header is left to the runtime).
    for (; k + 4 <= size && area && bytes > kAsiArBytes; k += 4) {
        const u32 at = kAsiArBytes + (data[k] | (data[k + 1] << 8)) % (bytes - kAsiArBytes);
        area[at] = data[k + 2];
        Q4VMAsi_Exchange(db.Db());
        if (data[k + 3] & 1) {
            const Q4Code code{change.data(), static_cast<u32>(change.size())};
            if (Q4VMAsi_CanHotStart(code, db.Db()) == 0) Q4VMAsi_HotStart(code, db.Db());
        }
    }
    u8 out[kAsiProfileBytes];
    Q4VMAsi_GetMasterProfiles(db.Db(), 2, out);
    Q4VMAsi_Close(db.Db());
    return 0;
}
