// The runtime's AS-i images: turns the AS-i configuration that the compiler
// puts in the code image (code extension entry 3: masters, and variables
// bound to slave data nibbles and bits, to the masters' status bits and to
// their slave lists) into master images and variable bindings in the AS-i
// area of the VM database (area 31), and every VM cycle writes the output
// variables into the output images, lets the master layer (q4asi) exchange
// them, and reads the input images into the input variables.
//
// The area is sized from the counts the configuration reserves, so that an
// on-line change may add variables without moving the database; the records
// hold offsets, never host addresses: definitions and master blocks are byte
// offsets in the code image, variables, lock bytes, image bytes, the master
// images and the bindings are byte offsets in the database (0 = none).
//
// The configuration comes with a download and is checked whole before
// anything is sized or built: inside the image, no more masters or variables
// than it reserves, master numbers below the master count, slave addresses
// 0-31, and selectors that name a status bit (1-16), a slave list (1, 2, 4,
// 8 or 16) or bits of a data nibble (1-15). A configuration that fails is
// refused, and the application with it (error 39).
#pragma once

#include "platform/bytes.h"
#include "iec/kernel/q4vmcode.h"

// Configuration header (12 bytes), copied into the area header.
constexpr u32 kAsiCfgMasters = 0, kAsiCfgVars = 2, kAsiCfgReserveMasters = 4, kAsiCfgReserveVars = 6,
              kAsiCfgFlags = 8, kAsiCfgBytes = 12;
constexpr u32 kAsiCfgApply = 0x1;
// Per master a block read only by the master layer.
constexpr u32 kAsiMasterBlockBytes = 192;
// Variable definition: 8 bytes, 12 with the structure-segment offset.
constexpr u32 kAsiVdType = 0, kAsiVdIndex = 2, kAsiVdMaster = 4, kAsiVdAddress = 5, kAsiVdSelector = 6,
              kAsiVdFlags = 7, kAsiVdCtOffset = 8, kAsiVdBytes = 8, kAsiVdCtBytes = 12;
enum AsiVarFlag : u8 {
    kAsiVarOutput = 0x02,
    kAsiVarSlaveList = 0x04,
    kAsiVarStatus = 0x08,
    kAsiVarInverted = 0x10,
    kAsiVarInCt = 0x80,
};

// Area header: the configuration header, then the database offsets of the
// first master image and of the first binding.
constexpr u32 kAsiArImages = 12, kAsiArBindings = 16, kAsiArBytes = 20;
// Master image (412 bytes).
constexpr u32 kAsiMiBlock = 0, kAsiMiKept = 4, kAsiMiProfiles = 8, kAsiMiInputs = 264, kAsiMiOutputs = 296,
              kAsiMiUnused = 328, kAsiMiSlaveLists = 360, kAsiMiStatus = 400, kAsiMiInFirst = 402,
              kAsiMiInCount = 404, kAsiMiOutFirst = 406, kAsiMiOutCount = 408, kAsiMiBytes = 412;
constexpr u32 kAsiProfileBytes = 256, kAsiNibbleBytes = 32, kAsiSlaveListBytes = 8;
// Binding (20 bytes).
constexpr u32 kAsiBdDef = 0, kAsiBdData = 4, kAsiBdLock = 8, kAsiBdImage = 12, kAsiBdType = 16, kAsiBdMask = 17,
              kAsiBdLockMask = 18, kAsiBdKind = 19, kAsiBdBytes = 20;
static_assert(kAsiMiOutCount + 2 <= kAsiMiBytes && kAsiMiSlaveLists + 5 * kAsiSlaveListBytes == kAsiMiStatus);
static_assert(kAsiBdKind + 1 == kAsiBdBytes && kAsiArBindings + 4 == kAsiArBytes);
enum AsiBindingKind : u8 {
    kAsiBindInput = 1,
    kAsiBindOutput = 2,
    kAsiBindStatus = 3,
    kAsiBindSlaveList = 4,
    kAsiBindInvInput = 5,
    kAsiBindInvOutput = 6,
};

// 0, or 39 when the code's configuration is refused (none: 0).
int Q4VMAsi_CheckConfig(const Q4Code& code);
// Bytes of area 31: 20 + 412 x masters to reserve + 20 x variables to reserve
// (20 without configuration).
u32 Q4VMAsi_GetSizing(const Q4Code& code);

// Builds the images and bindings in the database's AS-i area and opens the
// master layer; without configuration the area header is cleared. 0 or 39.
int Q4VMAsi_Open(const Q4Code& code, u8* db);
// On-line change: 0 when there is no configuration or no area, or when the
// master count is unchanged and the variables fit those the area reserves;
// else 39.
int Q4VMAsi_CanHotStart(const Q4Code& code, u8* db);
// The same test, then the images and bindings rebuilt within the area's
// reserve. 0, 39 or the master layer's error.
int Q4VMAsi_HotStart(const Q4Code& code, u8* db);
// One cycle: outputs into the images, the master exchange, the images into
// the inputs.
void Q4VMAsi_Exchange(u8* db);
// Every master's outputs cleared and exchanged once more; the master layer
// closed.
void Q4VMAsi_Close(u8* db);
// The two 128-byte profile tables of master (from 1) into out[256]; 256
// bytes of 0xFF for master 0 or a master beyond the count.
void Q4VMAsi_GetMasterProfiles(u8* db, u16 master, u8* out);

// The AS-i area when it holds at least one master, else none: the context of
// the application's AS-i functions.
u8* Q4VMAsi_Context(u8* db);
