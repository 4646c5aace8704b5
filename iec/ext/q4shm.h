// Named shared-memory segments that the shared-memory bus driver exchanges
// variables with, shared with other processes of the PC.
//
// A segment is a file "/dev/shm/<name>" below the controller's root, mapped
// shared by every process that links to it, so nothing lands in the host's
// own /dev/shm. Its first 64 bytes are a header that other processes rely on:
//   +0 "Q4SM", +4 u32 version 1, +8 u32 data size, +12 u32 0,
//   +16 a process-shared, robust mutex (the segment's lock),
// and the data follows from +64. The creator builds the file under a
// temporary name and renames it into place, so a process that links never
// sees a half-initialised header; the file is private to the user (0600) and
// the creator removes it at close.
#pragma once

#include "platform/bytes.h"

constexpr u32 kShmHeaderBytes = 64, kShmNameBytes = 64;

struct Q4ShmSeg;

// Segment names are one file name: at most 63 characters, an optional
// leading '/', no other '/', not "." or "..".
bool Q4Shm_ValidName(const char* name);

// A new segment of size bytes, zero-filled, with its lock. A segment of that
// name left behind (by a process that ended without closing) is replaced;
// processes still mapping the old one keep their bytes.
Q4ShmSeg* Q4Shm_Create(const char* name, u32 size);
// The existing segment as its creator left it: its bytes are not touched.
// The mapping covers the segment's own size, which may differ from size;
// Q4Shm_GetSize says what is mapped. None when there is no such segment.
Q4ShmSeg* Q4Shm_Link(const char* name, u32 size);
// Unmaps; the creator also removes the file (when it is still its own).
void Q4Shm_Close(Q4ShmSeg* seg);
// 1 when the lock was taken; it is waited for at most 20 ms, so that a peer
// that holds it cannot stall the controller's scan (0: try again next
// exchange). A holder that died leaves the lock to the next one.
int Q4Shm_Lock(Q4ShmSeg* seg);
void Q4Shm_Unlock(Q4ShmSeg* seg);
u8* Q4Shm_GetData(Q4ShmSeg* seg);
u32 Q4Shm_GetSize(const Q4ShmSeg* seg);
