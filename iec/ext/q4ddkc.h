// The bus-driver kit: bus drivers that an application declares (code
// extension entry 7: a list of driver names, each with a node-tree
// definition) are looked up by name to handler functions, get their node tree
// in the VM database (area 39) and are called at build, every cycle and at
// close. The Q4DDKH service functions let a handler walk its tree and read
// and write the application's variables that the tree's variable nodes name.
//
// This runtime carries no handlers: the lookup answers none for every name,
// so a declared driver leaves the application loaded but not running, with
// the driver's name in the VM's list of unresolved items.
//
// Area 39 lies in the database, which is written to a file byte for byte, so
// it holds no host addresses: handlers are numbers in a table of this module
// (1-based, 0 = none), definitions and names are byte offsets in the code
// image, nodes are database offsets of their data areas (0 = none).
//   +0 u16 driver count, +2 u16 flags (1: the drivers were started), +4 0
//   per driver 16 bytes: u32 handler, u32 name, u32 root node, u16 bus, u16 0
//   then per node a 16-byte header {u32 parent, u32 first child, u32 next
//   sibling, u32 definition} followed by its data area (the size that the
//   handler asks for, rounded up to a multiple of 8).
// Handlers and the service functions address a node by its data area.
//
// The list and the trees come with a download: every record is checked
// against the image, and sizing and build walk them with one reader, so the
// tree always fits the area that sizing reserved.
#pragma once

#include "platform/bytes.h"
#include "iec/kernel/q4vmcode.h"

// Bus-driver list entry (20 bytes) and node-tree definition records.
constexpr u32 kDdkEntryBytes = 20, kDdkEntryName = 4, kDdkNameBytes = 16;
constexpr u32 kDdkRecSize = 0, kDdkRecKind = 2, kDdkRecBus = 4, kDdkRecType = 8, kDdkRecIndex = 10,
              kDdkRecCtOffset = 12;
enum Q4DdkKind : u16 { kDdkBus = 1, kDdkDevice = 2, kDdkModule = 3, kDdkVariable = 4 };
// Area 39.
constexpr u32 kDdkAreaHeader = 8, kDdkSlotBytes = 16, kDdkNodeHeader = 16;
constexpr u32 kDdkAreaCount = 0, kDdkAreaFlags = 2;
constexpr u16 kDdkStarted = 0x0001;
constexpr u32 kDdkSlotHandler = 0, kDdkSlotName = 4, kDdkSlotRoot = 8, kDdkSlotBus = 12;
constexpr u32 kDdkNodeParent = 0, kDdkNodeChild = 4, kDdkNodeSibling = 8, kDdkNodeDef = 12;

// Handler commands.
enum Q4DdkCommand : int {
    kDdkCmdSize = 1,      // data size of a node (no database, no node)
    kDdkCmdBuild = 2,     // build a node
    kDdkCmdStart = 3,     // start after the tree is built; non-zero = failure
    kDdkCmdClose = 4,
    kDdkCmdExchange = 5,  // argument = VM time in ms
    kDdkCmdName = 6,      // store a pointer to the driver's name text at *ext
};

// A handler: (command, bus number, VM database, node kind, node data,
// argument, ext) -> result. For commands 1 and 2 ext points at the
// definition's properties and the argument is their byte count; for 3, 4 and
// 5 the node is the driver's root node.
using Q4DdkHandler = int (*)(int cmd, u16 bus, u8* db, u16 kind, u8* node, u32 arg, void* ext);
using Q4DdkLookup = Q4DdkHandler (*)(const char* name);

// --- Called by the VM ----------------------------------------------------------
// Bytes for area 39: 0 without drivers; else 8 + 16 per driver + per node 16
// and its data size rounded to 8 (a driver without handler adds 16 only).
u32 Q4DDKC_GetSize(const Q4Code& code);
// 1 when the drivers of the new code need more than area 39 holds.
int Q4DDKC_CanBuildHot(u8* db, const Q4Code& code);
// 0, or the start failure of a driver (every driver closed again), or 47
// when the area cannot hold the tree. A driver without handler sets status
// flag 0x4000, registers its name as unresolved and answers 0 at once.
int Q4DDKC_Build(u8* db, const Q4Code& code);
// A running tree is closed before the new one is built over it: whether the
// driver list changed or not, a rebuild must not leave handlers' resources
// (open segments) behind.
int Q4DDKC_BuildHot(u8* db, const Q4Code& code);
void Q4DDKC_Exchange(u8* db, u32 now);
// Command 4 to every started driver; nothing when none was started.
void Q4DDKC_Close(u8* db);
void Q4DDKC_OpenLinks();
void Q4DDKC_CloseLinks();

// --- Handler lookup --------------------------------------------------------------
void Q4DDKC_IpInit();
void Q4DDKC_IpExit();
// None for every name: this runtime carries no bus-driver handlers.
Q4DdkHandler Q4DDKC_IpGetHandler(const char* name);
int Q4DDKC_GetHandlerProc();
int DDKC_NULL();
// The lookup that sizing and build use (null: Q4DDKC_IpGetHandler). Tests
// and tools that bring their own handlers set it; the runtime never does.
void Q4DDKC_SetLookup(Q4DdkLookup lookup);

// --- Services for handlers ---------------------------------------------------------
// A node is the address of its data area; none (null) at the tree's ends and
// for an address that is no node of the database.
const u8* Q4DDKH_GetDef(u8* db, u8* node);
u8* Q4DDKH_GetParent(u8* db, u8* node);
u8* Q4DDKH_GetChild(u8* db, u8* node);
u8* Q4DDKH_GetSibling(u8* db, u8* node);
// The definition's properties (kinds 1 and 4 from +16, 2 and 3 from +8) and
// their byte count; none for other kinds.
const u8* Q4DDKH_GetProps(u8* db, u8* node, u32* bytes = nullptr);
// Kind of the node's definition, 0 for none.
u16 Q4DDKH_GetKind(u8* db, u8* node);
// Root node of the driver of that name (exact comparison), or none.
u8* Q4DDKH_FindBus(u8* db, const char* name);
// The variable of a kind-4 node: in the structure segment when its offset is
// non-zero (no lock there), else in the typed table by type and index; lock
// receives its lock flag. None when the node is no variable or the variable
// does not lie inside the database.
u8* Q4DDKH_GetDataPtr(u8* db, u8* node, int* lock);
u8* Q4DDKH_GetVsiPtr(u8* db, u8* node);

// Reads convert the variable to the type asked (0 when the node is no
// variable of a numeric type).
int Q4DDKH_ReadVarBool(u8* db, u8* node);
i32 Q4DDKH_ReadVarLong(u8* db, u8* node);
u32 Q4DDKH_ReadVarDword(u8* db, u8* node);
float Q4DDKH_ReadVarReal(u8* db, u8* node);
i64 Q4DDKH_ReadVarLint(u8* db, u8* node);
double Q4DDKH_ReadVarLreal(u8* db, u8* node);
// The STRING variable's text (NUL-terminated), none for other nodes.
const char* Q4DDKH_ReadVarString(u8* db, u8* node);
// 1 and the value converted to type in out (8 bytes, cleared first); 0 for
// STRING, an unknown type or no variable.
int Q4DDKH_ReadVarAny(u8* db, u8* node, u16 type, void* out);

// Writes convert the value into the variable unless it is locked; 1 when
// written.
int Q4DDKH_WriteVarBool(u8* db, u8* node, int value);
int Q4DDKH_WriteVarLong(u8* db, u8* node, i32 value);
int Q4DDKH_WriteVarDword(u8* db, u8* node, u32 value);
int Q4DDKH_WriteVarReal(u8* db, u8* node, float value);
int Q4DDKH_WriteVarLint(u8* db, u8* node, i64 value);
int Q4DDKH_WriteVarLreal(u8* db, u8* node, double value);
// value holds a value of type (not STRING).
int Q4DDKH_WriteVarAny(u8* db, u8* node, u16 type, const void* value);
// min(capacity, length) characters, the length byte and a NUL.
int Q4DDKH_WriteVarString(u8* db, u8* node, const char* text, u32 length);
