/*
 * Builds a stored register image from scratch, or patches one stored on the host, in the
 * controller's layout: an 8-byte header followed by the register memory. Both functions recompute
 * the header's CRC-16 over the memory.
 */
#include "testsupport/reg_image.h"

#include <algorithm>

#include "core/plc_regs.h"
#include "platform/fileio.h"

std::vector<u8> RunModeRegisterImage(const std::vector<std::pair<u32, u16>>& words) {
    std::vector<u8> regs(kPlcRegBytes, 0);
    // System register n sits at word 127+n, so SR5 is word 132, at byte 264.
    auto sr = [&regs](int n, u16 v) { PutLe16(&regs[2 * (127 + n)], v); };
    sr(5, 2);
    // SR25 and SR28 hold the CRC-16 of zero bytes.
    sr(25, crc16(nullptr, 0));
    sr(28, crc16(nullptr, 0));
    sr(29, 1);
    sr(61, 1);
    // The caller's pairs are written last, so they override these defaults; word indexes are not
    // range-checked.
    for (auto [word, value] : words) PutLe16(&regs[2 * word], value);
    std::vector<u8> image(8 + kPlcRegBytes);
    PutLe16(&image[0], crc16(regs.data(), kPlcRegBytes));
    PutLe32(&image[4], kPlcRegBytes);
    std::copy(regs.begin(), regs.end(), image.begin() + 8);
    return image;
}

bool SetStoredRegisterWords(const std::string& hostPath, const std::vector<std::pair<u32, u16>>& words) {
    std::vector<u8> image;
    if (!File_ReadAll(hostPath, image, 1u << 20) || image.size() < 8) return false;
    for (auto [at, value] : words) {
        // The offset needs 8 header bytes plus 2 value bytes inside the file.
        if (u64{at} + 10 > image.size()) return false;
        PutLe16(&image[8 + at], value);
    }
    PutLe16(&image[0], crc16(&image[8], static_cast<u32>(image.size() - 8)));
    return File_WriteAtomic(hostPath, image.data(), image.size());
}
