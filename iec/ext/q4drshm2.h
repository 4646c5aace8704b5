// The shared-memory bus driver "Q4BusShm2": a bus-driver handler that
// exchanges the application's variables with named shared-memory segments
// (see q4shm). The bus-driver lookup of this runtime resolves no name, so no
// application reaches it; it serves whoever brings it in as a handler.
//
// Its tree: bus (kind 1) > segment (kind 2) > module (kind 3) > variable
// (kind 4). Properties of a segment: name (64 bytes, NUL-terminated), u32
// size, u8 mode (0 link or else create, 1 link only, 2 create), u8 lock flag
// (1: each exchange holds the segment's lock). Of a variable: u32 byte offset
// in the segment, u16 length, u8 kind of value (0 signed integer of 1, 2, 4
// or 8 bytes; 1 unsigned integer of those lengths; 2 floating point of 4 or
// 8 bytes; 3 NUL-terminated text of at most length - 1 characters), u8
// direction (0 segment to variable, 1 variable to segment, 2 both ways: the
// side that changed since the last exchange wins, the segment when both did).
// Numbers in the segment are little-endian, the byte order of this host and
// of the processes that share the segment with it.
//
// Node data: a segment keeps u32 segment number (in this module's table,
// 0 = none), u32 0, u32 lock flag; a variable keeps a copy of its segment
// bytes at the last exchange. A variable that does not lie inside its
// segment, or whose length does not fit its kind, is refused: it is never
// exchanged.
#pragma once

#include "platform/bytes.h"

// Segment and variable properties.
constexpr u32 kShmPropName = 0, kShmPropSize = 64, kShmPropMode = 68, kShmPropLock = 69, kShmSegPropBytes = 70;
constexpr u32 kShmVarOffset = 0, kShmVarLength = 4, kShmVarKind = 6, kShmVarDir = 7, kShmVarPropBytes = 8;
constexpr u32 kShmSegNodeBytes = 12;

extern const char kQ4BusShm2Name[];

// The handler (see Q4DdkHandler): commands 1 and 2 answer 12 for a segment,
// the variable's length for a variable, 0 otherwise; 3 starts (maps every
// segment), 4 closes, 5 exchanges, 6 stores kQ4BusShm2Name at *ext.
int Q4BUSSHM2(int cmd, u16 bus, u8* db, u16 kind, u8* node, u32 arg, void* ext);
