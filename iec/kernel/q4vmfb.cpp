/*
 * Registers function-block classes and instances inside a database. Block handlers come from
 * compile-time tables, a standard list and a PFB list, where each name maps to the handler its
 * family row declares or to NotAvailable, plus the blocks enumerated through Q4Bdll. Q4VMFbl_List
 * walks these sources in that order, and Apply performs one mode per handler: counting, writing a
 * class record, summing data sizes, or finding a handle. Databases store handlers as indices into
 * a process-wide vector, so records hold no function pointers. Q4VMFbl_Link writes the class
 * records and class data first; Q4VMFbl_InitInstances then binds each code instance to its class,
 * and the remaining functions send lifecycle commands to the bound instances.
 */
#include "iec/kernel/q4vmfb.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "iec/blocks/q4ctlrows.h"
#include "iec/ext/q4barray.h"
#include "iec/ext/q4bdll.h"
#include "iec/ext/q4mbfb.h"
#include "iec/ext/q4txb.h"
#include "iec/ext/q4vmcan.h"
#include "iec/ext/q4xml.h"
#include "iec/kernel/q4fbbuffer.h"
#include "iec/kernel/q4fbclock.h"
#include "iec/kernel/q4fbcsv.h"
#include "iec/kernel/q4fblogic.h"
#include "iec/kernel/q4fbpid.h"
#include "iec/kernel/q4fbserio.h"
#include "iec/kernel/q4fbsignal.h"
#include "iec/kernel/q4fbtimer.h"
#include "iec/kernel/q4tools.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmdb.h"
#include "iec/kernel/q4vmprg.h"
#include "iec/kernel/q4vmstr.h"

namespace {

// Blocks whose handlers are not part of this build yet: known by name, no
// data, and executing one stops the application with a trace, so that a
// program never silently runs without the block it calls.
int NotAvailable(int command, u8* db, u8*, u8*, const u16*) {
    // Only kFbExecute does anything; size, init and every other command report 0.
    if (command != kFbExecute || !db) return 0;
    if (u8* st = Q4VM_Status(db)) {
        // The message is printed once, when the stop request is first set.
        if (!(GetLe16(st + kQ4StFlags) & kVmFlagStopRequest))
            std::printf("Function block not available in this runtime\n");
        PutLe16(st + kQ4StFlags, static_cast<u16>(GetLe16(st + kQ4StFlags) | kVmFlagStopRequest));
    }
    return 0;
}

// Slots 0 and 1 hold the two null handlers before any lookup adds more.
std::vector<Q4FbHandler>& Handlers() {
    static std::vector<Q4FbHandler> h{Q4VMFbl_null, Q4VMFCust_null};
    return h;
}

// Entries are only appended, so an index once handed out keeps naming the same handler for the
// life of the process.
u32 HandleOf(Q4FbHandler f) {
    std::vector<Q4FbHandler>& h = Handlers();
    for (u32 k = 0; k < h.size(); ++k)
        if (h[k] == f) return k;
    h.push_back(f);
    return static_cast<u32>(h.size() - 1);
}

// Zero and negative sizes give 0; for example, 13 becomes 16.
u32 Round8(int v) { return v <= 0 ? 0 : (static_cast<u32>(v) + 7u) & ~7u; }

// Returns null when n is outside the allocation or when the record would pass the bytes of the
// area.
u8* Rec(u8* db, u32 area, u32 n, u32 size) {
    u32 bytes = 0;
    u8* a = Q4VM_AreaPtr(db, area, &bytes);
    VmDbDesc d = Q4VM_GetDesc(db, area);
    if (!a || n >= d.allocated || (n + 1) * size > bytes) return nullptr;
    return a + n * size;
}

// Sets boundary and used together.
void SetUsed(u8* db, u32 area, u16 used) {
    VmDbDesc d = Q4VM_GetDesc(db, area);
    d.boundary = d.used = used;
    Q4VM_PutDesc(db, area, d);
}

// Compares at most 16 characters; a null name never matches.
bool NameIs(const char* a, const char* b) { return a && b && std::strncmp(a, b, 16) == 0; }

// One handler of a list walk; true when the mode reports a match.
bool Apply(int mode, void* record, const char* name, Q4FbHandler h) {
    switch (mode) {
        case 1: ++*static_cast<u16*>(record); return false;
        case 2: {
            u8* db = static_cast<u8*>(record);
            VmDbDesc d = Q4VM_GetDesc(db, kDbFbClasses);
            u8* r = Rec(db, kDbFbClasses, d.used, kFbcBytes);
            if (!r) return false;
            std::memset(r, 0, kFbcBytes);
            // The record was zeroed and at most 15 characters are copied, so the name stays
            // terminated.
            std::strncpy(reinterpret_cast<char*>(r), name, 15);
            PutLe32(r + kFbcClassSize, Round8(h(kFbClassSize, nullptr, nullptr, nullptr, nullptr)));
            PutLe32(r + kFbcInstSize, Round8(h(kFbInstanceSize, nullptr, nullptr, nullptr, nullptr)));
            PutLe32(r + kFbcHandler, HandleOf(h));
            PutLe16(r + kFbcFlags, 1);
            SetUsed(db, kDbFbClasses, static_cast<u16>(d.used + 1));
            return false;
        }
        case 4: static_cast<Q4FbSearch*>(record)->total += Round8(h(kFbClassSize, nullptr, nullptr, nullptr, nullptr)); return false;
        case 6: {
            auto* s = static_cast<Q4FbSearch*>(record);
            bool found = s->classNumber ? (static_cast<u32>(h(kFbClassId, nullptr, nullptr, nullptr, nullptr)) & 0xFFFF) == s->classNumber
                                        : NameIs(name, s->name);
            if (found) s->total += Round8(h(kFbInstanceSize, nullptr, nullptr, nullptr, nullptr));
            return found;
        }
        case 7: {
            auto* s = static_cast<Q4FbSearch*>(record);
            if (!NameIs(name, s->name)) return false;
            s->handle = HandleOf(h);
            return true;
        }
        default: return false;
    }
}

}  // namespace

// Answers kFbAnyType with 1 and every other command with 0.
int Q4VMFbl_null(int command, u8*, u8*, u8*, const u16*) { return command == kFbAnyType ? 1 : 0; }

int Q4VMFCust_null(int command, u8* db, u8*, u8*, const u16* ops) {
    if (command == kFbAnyType) return 1;
    if (command != kFbExecute || !ops) return 0;
    // ops[-1] holds a count n, and ops[n-1] and ops[n] give the index and the type of the value to
    // clear. For example, n of 3 reads the index from ops[2] and the type from ops[3]. A string is
    // emptied; any other value has its bytes zeroed.
    u16 n = ops[-1];
    if (n == 0) return 0;
    u16 index = ops[n - 1], type = ops[n];
    if (Q4Type_Class(type) == kQ4ClassString) {
        if (u8* s = Q4Tools_String(db, index)) Q4Str_Empty(s);
    } else if (u8* p = Q4Tools_GetAnyParam(db, type, index, nullptr, nullptr)) {
        std::memset(p, 0, Q4Type_Size(type));
    }
    return 0;
}

// A handle past the table resolves to Q4VMFbl_null.
Q4FbHandler Q4VMFbl_HandlerAt(u32 handle) {
    std::vector<Q4FbHandler>& h = Handlers();
    return handle < h.size() ? h[handle] : Q4VMFbl_null;
}

namespace {

// The names of the standard list and of the controller's block table, in the
// order that gives each its number in the code image format (never moved).
constexpr const char* kStdNames[kStdBlockCount] = {
    "R_TRIG", "F_TRIG", "RS", "SR", "CMP", "SEMA", "TON", "TOF", "TP",
    "BLINK", "STACKINT", "SERIO", "SERIO_B", "AVERAGE", "HYSTER", "LIM_ALRM",
    "INTEGRAL", "DERIVATE", "SIG_GEN", "RAMP", "CURVELIN", "SURFLIN", "UNPACK8",
    "TOFR", "TPR", "PLS", "FLIPFLOP", "BLINKA", "DTAT", "DTCURDATETIME", "DTEVERY",
    "FIFO", "LIFO", "ALARM_M", "ALARM_A", "LOGFILECSV", "TMU", "TMUSEC", "TMD",
    "MBSLAVEUDP", "MBSLAVEUDPEX", "MBSLAVERTU", "MBSLAVERTUEX", "MBSLAVERTUEXD", "SIGPLAY",
    "ISFCSTEP", "ISFCINITSTEP", "AVERAGEL", "HYSTERACC", "CANRCVMSG", "MBMASTERTCP",
    "MBMASTERRTU", "MBSLAVETCP", "MBSLAVETCPEX",
};

// The position in this list is the id used by Q4Blocks_GetName and Q4Blocks_GetProc.
constexpr const char* kPfbNames[kPfbCount] = {
    "TXBMANAGER", "TXBAPPEND", "TXBAPPENDLINE", "TXBAPPENDTXB", "TXBAPPENDEOL", "TXBCLEAR",
    "TXBCOPY", "TXBFREE", "TXBGETDATA", "TXBLASTERROR", "TXBGETLENGTH", "TXBGETLINE",
    "TXBGETSTRING", "TXBNEW", "TXBNEWSTRING", "TXBREADFILE", "TXBREWIND", "TXBSETDATA",
    "TXBSETSTRING", "TXBWRITEFILE", "TXBANSITOUTF8", "TXBUTF8TOANSI", "TXBSENDTCP", "TXBRCVTCP",
    "XMLMANAGER", "XMLADDCHILD", "XMLCHECKTAGNAME", "XMLFIRSTCHILD", "XMLFREEDOC", "XMLLASTERROR",
    "XMLGETSYBVALUE", "XMLGETTAGATTRIB", "XMLGETTAGCONT", "XMLGETTAGCONTT", "XMLGETTAGNAME",
    "XMLNEWDOC", "XMLNEXTCHILD", "XMLPARSEDOCFILE", "XMLPARSEDOCTXB", "XMLSETSYBVALUE",
    "XMLSETTAGATTRIB", "XMLSETTAGCONT", "XMLSETTAGCONTT", "XMLWRITEDOCFILE", "XMLWRITEDOCTXB",
    "XMLGETPARENT", "HMINEWMENU", "HMINEWMENUITEM", "HMIDELMENU", "HMIRENAMEMENU", "HMIMENU",
    "ARCOUNT", "ARFIND", "ARFILL", "ARMIN", "ARMAX", "ARSORT",
    "PID", "CTUR", "CTDR", "CTUDR",
    "CANOPENGETLOCID", "CANOPENGETSTATE", "CANOPENSETNMT", "CANOPENSDOREAD", "CANOPENSDOWRITE",
    "CANOPENRCEMC", "CANOPENRCEMCDEV", "LIM", "COPY_CF", "READ_CF", "READ_CF2", "WRITE_CF",
    "WRITE_CF2", "DELETE_CF", "SETPID", "SETPIDMAN", "GETPIDMAN", "PID_IND", "PID_IND_AUTO",
    "PID_ISA_AUTO", "PID_ISA", "SAVERCPBYSTR", "SAVERCPBYINDEX", "SAVERCPBYSTR2", "LOADRCPBYSTR",
    "LOADRCPBYINDEX", "LOADRCPBYSTR2", "RENAME_CF", "OPENCOMMREG", "OPENCOMM", "CLOSECOMM",
    "SENDCOMM", "RCVCOMM", "CHANGESCREEN", "FORCESCREEN", "SCALEINT", "SCALEREAL", "SETCLK",
    "BITCLEAR", "BITSET", "BITTEST", "ALARM", "MODBUSDOREQUEST", "MODBUSMAPSLAVE",
    "MODBUSMAPEXTEND", "OLDUSERSMASTER", "KEYPRESS", "NETPUTHB", "NETGETHB", "NETGETWORD",
    "NETPUTWORD", "NETPUTWORDEX", "NETGETREMOTEI", "NETPUTLOCALQ", "NETGETREMOTEAI",
    "NETPUTLOCALAQ", "GPRSCONNECT", "GPRSCONNECTS", "MODEMSENDINIT", "MODEMAUTODIAL",
    "MODEMAUTOANSWER", "DAYSOFMONTH", "DAYSOFWEEK", "MONTHSOFYEAR", "STARTENDYEAR", "TIMEOFDAY",
    "FILL", "MULTIROT", "MULTISHIFT", "MVB", "ASCIITODINT", "ASCIITOINT", "ASCIITOREAL",
    "CMPSTRINGCONST", "CMPSTRINGVAR", "DINTTOASCII", "INTTOASCII", "REALTOASCII", "SETSTRING",
    "STRINGLEN", "STRINGLENA", "DEGTORAD", "RADTODEG", "TOF100MS", "TOF100MS32", "TOF10MS",
    "TOF10MS32", "TOF1MS", "TOF1MS32", "TOF1S", "TOF1S32", "TON100MS", "TON100MS32",
    "TON10MS", "TON10MS32", "TON1MS", "TON1MS32", "TON1S", "TON1S32", "TONR100MS",
    "TONR100MS32", "TONR10MS", "TONR10MS32", "TONR1MS", "TONR1MS32", "TONR1S", "TONR1S32",
    "SETPID_R", "PID_IND_R", "SETPIDMAN_R", "PID_IND_AUTO_R", "PID_ISA_R", "PID_ISA_AUTO_R",
    "SETCANID", "TEXTTABLE", "STRINGCONCAT", "CHARASCIICODE", "DELETECHARS", "INSERTCHARS",
    "ASCIITOHEX", "HEXTOASCII", "CRC16", "STRINGFIND", "STRINGREPLACE", "STRINGLEFT",
    "STRINGMID", "STRINGRIGHT", "SUNPOS", "ABS", "SHL", "SHR", "ROL", "ROR",
    "NOT_MASK", "AND_MASK", "OR_MASK", "XOR_MASK", "SEL", "MOD", "SQRT", "CTU", "CTD",
};

// Each family of blocks declares the handlers of its blocks by name in its
// own module (a constexpr array of Q4BlockEntry); the tables are assembled
// from the name lists and the families' rows at compile time. A block no
// family serves yet is known by name and not available.
constexpr std::span<const Q4BlockEntry> kFamilies[] = {
    kQ4FbLogicRows, kQ4FbTimerRows, kQ4FbClockRows, kQ4FbSignalRows, kQ4FbBufferRows,
    kQ4FbSerioRows, kQ4FbCsvRows,   kQ4FbPidRows,   kQ4MbFbRows,
    kQ4CtlPanelRows, kQ4CtlTimerRows, kQ4CtlAnyMathRows, kQ4CtlCounterRows, kQ4CtlMoveRows,
    kQ4CtlStringRows, kQ4CtlPidRows, kQ4CtlCommRows, kQ4CtlFileRows, kQ4CtlModbusRows,
    kQ4CtlCanOpenRows, kQ4CtlNetRows,
    kQ4BArrayRows, kQ4VmCanRows, kQ4TxbRows, kQ4XmlRows,
};

// Checks full string equality during constant evaluation; both pointers must be non-null.
constexpr bool SameName(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

// The first row with the name wins; RowsValid ensures that only one row can claim it.
constexpr Q4FbHandler HandlerOf(const char* name) {
    for (std::span<const Q4BlockEntry> f : kFamilies)
        for (const Q4BlockEntry& e : f)
            if (SameName(e.name, name)) return e.handler;
    return NotAvailable;
}

// True when every family row names a block of one of the lists and no block
// is claimed twice; and no name is listed twice.
constexpr bool RowsValid() {
    // Runs at compile time: first no repeated names within either list, then each family row must
    // be named in a list and claimed by exactly one row.
    for (u32 i = 0; i < kPfbCount; ++i)
        for (u32 k = i + 1; k < kPfbCount; ++k)
            if (SameName(kPfbNames[i], kPfbNames[k])) return false;
    for (u32 i = 0; i < kStdBlockCount; ++i)
        for (u32 k = i + 1; k < kStdBlockCount; ++k)
            if (SameName(kStdNames[i], kStdNames[k])) return false;
    for (std::span<const Q4BlockEntry> f : kFamilies)
        for (const Q4BlockEntry& e : f) {
            // A row without a name is refused, since SameName cannot take null.
            if (e.name == nullptr) return false;
            int listed = 0, claimed = 0;
            for (const char* n : kPfbNames) listed += SameName(n, e.name) ? 1 : 0;
            for (const char* n : kStdNames) listed += SameName(n, e.name) ? 1 : 0;
            for (std::span<const Q4BlockEntry> g : kFamilies)
                for (const Q4BlockEntry& o : g) claimed += SameName(o.name, e.name) ? 1 : 0;
            if (listed == 0 || claimed != 1) return false;
        }
    return true;
}
// Any overlap or unknown name stops the build.
static_assert(RowsValid(), "block rows overlap, repeat a name or name a block of neither list");

constexpr std::array<Q4BlockEntry, kStdBlockCount> MakeStd() {
    std::array<Q4BlockEntry, kStdBlockCount> t{};
    for (u32 i = 0; i < kStdBlockCount; ++i) t[i] = Q4BlockEntry{kStdNames[i], HandlerOf(kStdNames[i])};
    return t;
}

// The extra entry with a null handler ends the id walk of Q4Blocks_GetNextID.
constexpr std::array<Q4BlockEntry, kPfbCount + 1> MakePfb() {
    std::array<Q4BlockEntry, kPfbCount + 1> t{};
    for (u32 i = 0; i < kPfbCount; ++i) t[i] = Q4BlockEntry{kPfbNames[i], HandlerOf(kPfbNames[i])};
    t[kPfbCount] = Q4BlockEntry{nullptr, nullptr};
    return t;
}

}  // namespace

// Filled once from the constexpr builders; the name order fixes each entry's position.
const std::array<Q4BlockEntry, kStdBlockCount> kQ4StdBlocks = MakeStd();
const std::array<Q4BlockEntry, kPfbCount + 1> PFB = MakePfb();

std::span<const std::span<const Q4BlockEntry>> Q4VMFbl_Families() { return kFamilies; }

// Ids start at 0 and the first call always reports more.
int Q4Blocks_GetFirstID(u32* id) {
    *id = 0;
    return 1;
}
int Q4Blocks_GetNextID(u32* id) {
    ++*id;
    // Stops at the terminating entry, whose handler is null.
    return *id <= kPfbCount && PFB[*id].handler ? 1 : 0;
}
const char* Q4Blocks_GetName(u32 id) { return id <= kPfbCount ? PFB[id].name : nullptr; }
Q4FbHandler Q4Blocks_GetProc(u32 id) { return id <= kPfbCount ? PFB[id].handler : nullptr; }

// With standard set, only kQ4StdBlocks is walked; otherwise PFB is walked and then the Q4Bdll
// blocks. The result is 0 when Apply reported a match, else 1, so the counting and summing modes
// always return 1.
int Q4VMFbl_List(int mode, void* record, int standard) {
    if (standard) {
        for (const Q4BlockEntry& e : kQ4StdBlocks)
            if (e.name && e.handler && Apply(mode, record, e.name, e.handler)) return 0;
        return 1;
    }
    u32 id = 0;
    for (int more = Q4Blocks_GetFirstID(&id); more; more = Q4Blocks_GetNextID(&id))
        if (Q4Blocks_GetName(id) && Q4Blocks_GetProc(id) && Apply(mode, record, Q4Blocks_GetName(id), Q4Blocks_GetProc(id)))
            return 0;
    if (Q4Bdll_StartEnumerate()) {
        for (int more = Q4Bdll_GetFirstID(&id); more; more = Q4Bdll_GetNextID(&id)) {
            const char* name = Q4Bdll_GetName(id);
            Q4FbHandler h = name ? Q4Bdll_GetProc(id) : nullptr;
            if (h && Apply(mode, record, name, h)) {
                // Enumeration is also stopped when a match ends the walk early.
                Q4Bdll_StopEnumerate();
                return 0;
            }
        }
        Q4Bdll_StopEnumerate();
    }
    return 1;
}

// Counts both walks, the same walks Q4VMFbl_Link uses to write class records, so the area sized
// from this count holds all of them.
u16 Q4VMFbl_GetNbClass() {
    u16 n = 0;
    Q4VMFbl_List(1, &n, 1);
    Q4VMFbl_List(1, &n, 0);
    return n;
}

u32 Q4VMFbl_GetClassDataSize() {
    Q4FbSearch s;
    Q4VMFbl_List(4, &s, 1);
    Q4VMFbl_List(4, &s, 0);
    return s.total;
}

// A standard instance is looked up by class id. Any other instance is looked up by the name of the
// code class with the same number, and one whose class is not found adds 0. The walk ends at the
// first instance that cannot be read.
u32 Q4VMFbl_GetInstanceDataSizeExact(const Q4Code& c) {
    u32 total = 0;
    for (u16 i = 0; i < Q4VMCode_GetInstanceCount(c); ++i) {
        Q4InstanceEntry e{};
        if (!Q4VMCode_GetInstance(c, i, &e)) break;
        Q4FbSearch s;
        if (e.standard) {
            s.classNumber = e.classNumber;
            Q4VMFbl_List(6, &s, 1);
        } else {
            for (u16 k = 0; k < Q4VMCode_GetClassCount(c); ++k) {
                Q4ClassEntry ce{};
                if (Q4VMCode_GetClass(c, k, &ce) && ce.classNumber == e.classNumber) {
                    std::memcpy(s.name, ce.name, 15);
                    Q4VMFbl_List(6, &s, 0);
                    break;
                }
            }
        }
        total += s.total;
    }
    return total;
}

// Takes the larger of the exact sum and the size the code asks for.
u32 Q4VMFbl_GetInstanceDataSize(const Q4Code& c) {
    u32 exact = Q4VMFbl_GetInstanceDataSizeExact(c), wished = Q4VMCode_GetWishedFBIRawSize(c);
    return exact > wished ? exact : wished;
}

int Q4VMFbl_Link(const Q4Code& c, u8* db) {
    // The class records are rebuilt from scratch, standard blocks first.
    SetUsed(db, kDbFbClasses, 0);
    Q4VMFbl_List(2, db, 1);
    Q4VMFbl_List(2, db, 0);
    u16 n = Q4VM_GetDesc(db, kDbFbClasses).used;
    for (u16 k = 0; k < Q4VMCode_GetClassCount(c); ++k) {
        Q4ClassEntry ce{};
        if (!Q4VMCode_GetClass(c, k, &ce)) break;
        bool found = false;
        for (u16 r = 0; r < n && !found; ++r) {
            u8* rec = Rec(db, kDbFbClasses, r, kFbcBytes);
            // A code class is bound to the record with its name. An unmatched class that the code
            // uses is logged as unresolved.
            if (NameIs(reinterpret_cast<char*>(rec), ce.name)) {
                PutLe16(rec + kFbcCodeClass, ce.classNumber);
                found = true;
            }
        }
        if (!found && ce.useCount) Q4VMLog_RegisterUnresolved(db, ce.name);
    }
    u32 bytes = 0;
    u8* area = Q4VM_AreaPtr(db, kDbClassData, &bytes);
    // Class data is laid out back to back. A class that does not fit gets offset 0 and null data,
    // but its size still advances the cursor. Offsets are stored relative to db.
    u32 at = 0;
    for (u16 r = 0; r < n; ++r) {
        u8* rec = Rec(db, kDbFbClasses, r, kFbcBytes);
        u32 size = GetLe32(rec + kFbcClassSize);
        u8* data = nullptr;
        if (size && area && at + size <= bytes) data = area + at;
        PutLe32(rec + kFbcClassData, data ? static_cast<u32>(data - db) : 0);
        at += size;
        // Each class handler receives kFbClassInit with its data or null.
        Q4VMFbl_HandlerAt(GetLe32(rec + kFbcHandler))(kFbClassInit, db, data, nullptr, nullptr);
    }
    return 0;
}

int Q4VMFbl_InitInstances(const Q4Code& c, u8* db, int init) {
    // Instance records start at index 1 and slot 0 stays unused, so used is the instance count
    // plus 1.
    SetUsed(db, kDbFbInstances, 0);
    u32 bytes = 0;
    u8* area = Q4VM_AreaPtr(db, kDbInstanceData, &bytes);
    u32 at = 0;
    u32 names = Q4VMCode_GetInstanceNames(c);
    u16 classes = Q4VM_GetDesc(db, kDbFbClasses).used;
    u16 n = 0;
    for (u16 i = 0; i < Q4VMCode_GetInstanceCount(c); ++i) {
        Q4InstanceEntry e{};
        // A class number of 0 ends the instance list.
        if (!Q4VMCode_GetInstance(c, i, &e) || e.classNumber == 0) break;
        u8* rec = Rec(db, kDbFbInstances, n + 1u, kFbiBytes);
        if (!rec) break;
        std::memset(rec, 0, kFbiBytes);
        u8* cls = nullptr;
        u16 ci = 0;
        for (u16 r = 0; r < classes && !cls; ++r) {
            u8* cr = Rec(db, kDbFbClasses, r, kFbcBytes);
            // Binds to the first class record carrying the code's class number.
            if (GetLe16(cr + kFbcCodeClass) == e.classNumber) cls = cr, ci = r;
        }
        const char* name = nullptr;
        // Instance names are consecutive NUL-terminated texts in the code image; the cursor
        // advances past each one.
        if (names && Q4Code_TextLen(c, names) > 0) name = reinterpret_cast<const char*>(c.data + names);
        u32 size = cls ? GetLe32(cls + kFbcInstSize) : 0;
        u8* data = area && at + size <= bytes ? area + at : nullptr;
        PutLe32(rec + kFbiInstData, data && size ? static_cast<u32>(data - db) : 0);
        // An instance is bound only when its class was found and its data fits or is not needed.
        // Otherwise it gets the null handle and a stop request, so the application is loaded but
        // does not run.
        if (cls && (size == 0 || data)) {
            PutLe16(rec + kFbiClass, ci);
            PutLe16(rec + kFbiFlags, GetLe16(cls + kFbcFlags));
            PutLe32(rec + kFbiHandler, GetLe32(cls + kFbcHandler));
            PutLe32(rec + kFbiClassData, GetLe32(cls + kFbcClassData));
            PutLe32(rec + kFbiCodeWord, e.codeWord);
            Q4FbHandler h = Q4VMFbl_HandlerAt(GetLe32(cls + kFbcHandler));
            u8* cd = GetLe32(cls + kFbcClassData) ? db + GetLe32(cls + kFbcClassData) : nullptr;
            u8* id = size ? data : nullptr;
            // A rebuild (init 0) leaves the instance data as it is; the name
            // (a text of the new code) and the keep-alive wish are given again.
            if (init) h(kFbInstanceInit, db, cd, id, nullptr);
            if (name) {
                const char* cursor = name;
                // The name is passed as a pointer to a text cursor in the ops argument.
                h(kFbInstanceName, db, cd, id, reinterpret_cast<const u16*>(&cursor));
            }
            if (h(kFbWantsKeepAlive, db, cd, id, nullptr))
                PutLe16(rec + kFbiFlags, static_cast<u16>(GetLe16(rec + kFbiFlags) | kFbiKeepAlive));
            // Only bound instances consume instance-data bytes.
            at += size;
        } else {
            PutLe32(rec + kFbiHandler, kFbHandleNull);
            if (u8* st = Q4VM_Status(db))
                PutLe16(st + kQ4StFlags, static_cast<u16>(GetLe16(st + kQ4StFlags) | kVmFlagStopRequest));
        }
        ++n;
        SetUsed(db, kDbFbInstances, static_cast<u16>(n + 1));
        if (name) names += static_cast<u32>(std::strlen(name)) + 1;
    }
    return 0;
}

int Q4VMFbl_InitCustomFunctions(const Q4Code& c, u8* db) {
    SetUsed(db, kDbCustomFunctions, 0);
    u16 cap = Q4VM_GetDesc(db, kDbCustomFunctions).allocated;
    u16 count = Q4VMCode_GetCustomFuncCount(c);
    // With cap of 1 or less there is no room beyond the unused slot 0.
    if (count == 0 || cap <= 1) return 0;
    u16 n = 0;
    for (u16 k = 0; k < count && n + 1u < cap; ++k) {
        // Sized for a 16-character name plus its terminator.
        char name[17] = {};
        if (!Q4VMCode_GetCustomFunc(c, k, name)) break;
        u8* rec = Rec(db, kDbCustomFunctions, n + 1u, kCfBytes);
        if (!rec) break;
        std::memset(rec, 0, kCfBytes);
        std::memcpy(rec, name, 15);
        Q4FbSearch s;
        std::memcpy(s.name, name, 15);
        // Only non-standard blocks are searched. An unresolved function gets the custom null
        // handle, is logged, and requests a stop.
        if (Q4VMFbl_List(7, &s, 0) == 0) {
            PutLe32(rec + kCfHandler, s.handle);
            PutLe16(rec + kCfResolved, 1);
        } else {
            PutLe32(rec + kCfHandler, kFbHandleCustNull);
            Q4VMLog_RegisterUnresolved(db, name);
            if (u8* st = Q4VM_Status(db))
                PutLe16(st + kQ4StFlags, static_cast<u16>(GetLe16(st + kQ4StFlags) | kVmFlagStopRequest));
        }
        ++n;
        SetUsed(db, kDbCustomFunctions, static_cast<u16>(n + 1));
    }
    return 0;
}

// Valid indices run from 1 to used − 1.
u8* Q4VMFbl_Instance(u8* db, u16 n) {
    if (n == 0 || n >= Q4VM_GetDesc(db, kDbFbInstances).used) return nullptr;
    return Rec(db, kDbFbInstances, n, kFbiBytes);
}

u8* Q4VMFbl_CustomFunction(u8* db, u16 n) {
    if (n == 0 || n >= Q4VM_GetDesc(db, kDbCustomFunctions).used) return nullptr;
    return Rec(db, kDbCustomFunctions, n, kCfBytes);
}

namespace {
// An offset of 0 is passed to the handler as a null data pointer.
void Command(u8* db, u8* rec, int cmd) {
    u32 cd = GetLe32(rec + kFbiClassData), id = GetLe32(rec + kFbiInstData);
    Q4VMFbl_HandlerAt(GetLe32(rec + kFbiHandler))(cmd, db, cd ? db + cd : nullptr, id ? db + id : nullptr, nullptr);
}
u16 InstanceCount(u8* db) {
    u16 used = Q4VM_GetDesc(db, kDbFbInstances).used;
    return used ? static_cast<u16>(used - 1) : 0;
}
}  // namespace

// Instances up to kept get a hot init, and later ones a full init. For example, kept 3 with 5
// instances gives hot init to 1–3 and full init to 4–5.
void Q4VMFbl_InitNewInstances(u8* db, u16 kept) {
    for (u16 n = 1; n <= InstanceCount(db); ++n)
        if (u8* r = Q4VMFbl_Instance(db, n)) Command(db, r, n <= kept ? kFbHotInit : kFbInstanceInit);
}

void Q4VMFbl_KeepAlive(u8* db) {
    for (u16 n = 1; n <= InstanceCount(db); ++n) {
        u8* r = Q4VMFbl_Instance(db, n);
        // Only instances whose handler asked for keep-alive during InitInstances receive the
        // command.
        if (r && (GetLe16(r + kFbiFlags) & kFbiKeepAlive)) Command(db, r, kFbKeepAlive);
    }
}

// All instances end first, then every class in record order.
void Q4VMFbl_ShutDown(u8* db) {
    for (u16 n = 1; n <= InstanceCount(db); ++n)
        if (u8* r = Q4VMFbl_Instance(db, n)) Command(db, r, kFbInstanceEnd);
    u16 classes = Q4VM_GetDesc(db, kDbFbClasses).used;
    for (u16 k = 0; k < classes; ++k) {
        u8* r = Rec(db, kDbFbClasses, k, kFbcBytes);
        if (!r) break;
        u32 cd = GetLe32(r + kFbcClassData);
        Q4VMFbl_HandlerAt(GetLe32(r + kFbcHandler))(kFbClassEnd, db, cd ? db + cd : nullptr, nullptr, nullptr);
    }
}

// Counts the bound instances of the first class record with this name; an unknown name gives 0.
u16 Q4VMFbl_GetInstanceCount(u8* db, const char* name) {
    u16 classes = Q4VM_GetDesc(db, kDbFbClasses).used, count = 0;
    for (u16 k = 0; k < classes; ++k) {
        u8* r = Rec(db, kDbFbClasses, k, kFbcBytes);
        if (!r || !NameIs(reinterpret_cast<char*>(r), name)) continue;
        for (u16 n = 1; n <= InstanceCount(db); ++n) {
            u8* i = Q4VMFbl_Instance(db, n);
            if (i && GetLe16(i + kFbiClass) == k && GetLe32(i + kFbiHandler) != kFbHandleNull) ++count;
        }
        break;
    }
    return count;
}
