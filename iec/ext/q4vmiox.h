// Typed access to the channels of an I/O channel block: channel i of a block
// is variable first + i of the VM database table of the accessor's type
// (BOOL and SINT the 8-bit table, INT the 16-bit one, DINT and REAL the
// 32-bit one, LINT and LREAL the 64-bit one, strings the string table).
// A channel not below the block's count reads 0 (an empty text) and is not
// written; a write leaves a locked variable alone. The DINT and REAL
// accessors convert when the 32-bit variable is the other one of the two
// (the application's variable map says which index holds a REAL), the LINT
// and LREAL accessors likewise for 64-bit variables.
#pragma once

#include "platform/bytes.h"

// I/O channel block (4 bytes, little-endian): first variable index, number
// of channels.
constexpr u32 kIoxFirst = 0, kIoxCount = 2, kIoxBlockBytes = 4;

u8 Q4IOX_ReadChanBool(const u8* block, u8* db, u32 channel);
i8 Q4IOX_ReadChanSint(const u8* block, u8* db, u32 channel);
i16 Q4IOX_ReadChanInt(const u8* block, u8* db, u32 channel);
i32 Q4IOX_ReadChanDint(const u8* block, u8* db, u32 channel);
float Q4IOX_ReadChanReal(const u8* block, u8* db, u32 channel);
i64 Q4IOX_ReadChanLint(const u8* block, u8* db, u32 channel);
double Q4IOX_ReadChanLReal(const u8* block, u8* db, u32 channel);
// The string's length byte, followed by its text and NUL.
const u8* Q4IOX_ReadChanBinString(const u8* block, u8* db, u32 channel);
// The string's text, NUL-terminated in place.
const char* Q4IOX_ReadChanCString(const u8* block, u8* db, u32 channel);

void Q4IOX_WriteChanBool(const u8* block, u8* db, u32 channel, u8 value);
void Q4IOX_WriteChanSint(const u8* block, u8* db, u32 channel, i8 value);
void Q4IOX_WriteChanInt(const u8* block, u8* db, u32 channel, i16 value);
void Q4IOX_WriteChanDint(const u8* block, u8* db, u32 channel, i32 value);
void Q4IOX_WriteChanReal(const u8* block, u8* db, u32 channel, float value);
void Q4IOX_WriteChanLint(const u8* block, u8* db, u32 channel, i64 value);
void Q4IOX_WriteChanLReal(const u8* block, u8* db, u32 channel, double value);
// At most the string's capacity of the text is kept, ended by a NUL.
void Q4IOX_WriteChanCString(const u8* block, u8* db, u32 channel, const char* text);
// text: a length byte, then that many characters.
void Q4IOX_WriteChanBinString(const u8* block, u8* db, u32 channel, const u8* text);
