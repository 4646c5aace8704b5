// The runtime's I/O-system hooks: where an I/O system declared by the
// application would be sized, opened, exchanged every cycle, rebuilt at an
// on-line change and closed. This controller carries no such I/O system:
// the hooks need no database room, allow every change and succeed without
// doing anything; the hot restart and the close drop the two driver links
// the module keeps (which nothing else uses).
#pragma once

#include "platform/bytes.h"
#include "iec/kernel/q4vmcode.h"

// Bytes of area 23 for the code: 0.
u32 Q4Ios_GetMemorySizing(const Q4Code& code);
// 0: opened.
int Q4Ios_Open(const Q4Code& code, u8* db);
// 0: the change is allowed.
int Q4Ios_CanHotRestart(const Q4Code& code, u8* db);
int Q4Ios_HotRestart(const Q4Code& code, u8* db);
// 0: nothing exchanged.
int Q4Ios_Exchange(u8* db);
int Q4Ios_Close(u8* db);
