/*
 * Builds test images for the IEC runtime in memory. TicAssembler turns mnemonics or opcodes with
 * operands into 16-bit code words and records label references as fixups that Finish resolves.
 * IecAppRecord and IecStoreApp wrap code and a register location table into an application file.
 * IecImageBuilder collects declarations through chained setters: variables with initial values and
 * map records, programs, tasks, instances, tables and extension blocks. Build lays these out in
 * one byte vector. It reserves header space first, appends each section with alignment, and writes
 * the header and extension directory last, once every offset is known; it also refills layout_.
 */
#include "testsupport/iec_image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/plc_regs.h"
#include "iec/kernel/q4opcodes.h"
#include "platform/fileio.h"

// ---------------------------------------------------------------------------
// TIC assembler
// ---------------------------------------------------------------------------

std::vector<u16> TicText(const std::string& text) {
    // The first word holds the length and each character takes a word of its own; "AB" gives {2,
    // 'A', 'B'}.
    std::vector<u16> w{static_cast<u16>(text.size())};
    for (unsigned char ch : text) w.push_back(ch);
    return w;
}

TicAssembler& TicAssembler::Op(const char* mnemonic, std::vector<TicOperand> operands) {
    // Q4Op_Find returns 0 for a name it does not know; the test is marked failed and the assembler
    // is left unchanged so chaining can go on.
    u16 op = Q4Op_Find(mnemonic);
    if (op == 0) {
        ADD_FAILURE() << "unknown mnemonic " << mnemonic;
        return *this;
    }
    return Op(op, std::move(operands));
}

TicAssembler& TicAssembler::Op(u16 opcode, std::vector<TicOperand> operands) {
    const Q4OpInfo& info = Q4Op_Info(opcode);
    if (!info.name) {
        ADD_FAILURE() << "opcode " << opcode << " has no operation";
        return *this;
    }
    // Expected operands are the instruction's words minus the opcode word, plus the value of the
    // count operand when countAt (1-based) is set; words 3 and countAt 2 with that operand at 4
    // expect 2 + 4 = 6.
    size_t expect = info.words - 1u;
    if (info.countAt) {
        if (operands.size() < info.countAt) {
            ADD_FAILURE() << info.name << ": count operand missing";
            return *this;
        }
        expect += operands[info.countAt - 1].value;
    }
    // On a count mismatch nothing is emitted for this instruction.
    if (operands.size() != expect) {
        ADD_FAILURE() << info.name << ": " << operands.size() << " operands, expected " << expect;
        return *this;
    }
    size_t base = words_.size();
    words_.push_back(opcode);
    for (size_t i = 0; i < operands.size(); ++i) {
        const TicOperand& o = operands[i];
        words_.push_back(o.value);
        if (o.label.empty()) continue;
        // Fixed operands, at most six and within the instruction's words, take their kind from
        // info.ops; operands past them, in the counted tail, are treated as targets. Only
        // displacement operands are resolved relatively.
        Q4Operand kind = i < 6 && i + 1 < info.words ? info.ops[i] : kQ4OpndTarget;
        // The fixup keeps the word position of the operand: base plus the opcode word plus i.
        fixups_.push_back(Fixup{base + 1 + i, kind == kQ4OpndDisp, o.label});
    }
    return *this;
}

TicAssembler& TicAssembler::LoadString(u16 dst, const std::string& text, bool lockChecked) {
    std::vector<TicOperand> ops{dst};
    for (u16 w : TicText(text)) ops.emplace_back(w);
    return Op(lockChecked ? "LDK_STRING_L" : "LDK_STRING", std::move(ops));
}

TicAssembler& TicAssembler::Label(const std::string& name) {
    // A repeated label name keeps the last position.
    labels_[name] = Here();
    return *this;
}

TicAssembler& TicAssembler::Raw(std::vector<u16> words) {
    // Raw words skip the operand checks and take no fixups.
    words_.insert(words_.end(), words.begin(), words.end());
    return *this;
}

std::vector<u16> TicAssembler::Finish() const {
    std::vector<u16> out = words_;
    for (const Fixup& f : fixups_) {
        // Labels resolve only here, so forward references work; an unknown label fails the test
        // and leaves the operand's assembled value.
        auto it = labels_.find(f.label);
        if (it == labels_.end()) {
            ADD_FAILURE() << "unknown label " << f.label;
            continue;
        }
        i64 target = it->second;
        // A displacement is the label value minus the byte offset of the word after the operand;
        // label 20 with the operand at word 5 gives 20 - 12 = 8.
        i64 value = f.relative ? target - static_cast<i64>((f.at + 1) * 2) : target;
        // Truncation to 16 bits makes a backward displacement two's complement: label 4 at word 5
        // gives 4 - 12 = -8, stored as 0xFFF8.
        out[f.at] = static_cast<u16>(value);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Application record and register location table
// ---------------------------------------------------------------------------

std::vector<u8> RegLocTable::Bytes() const {
    // Each token becomes four little-endian bytes, in order.
    std::vector<u8> out(tokens_.size() * 4);
    for (size_t i = 0; i < tokens_.size(); ++i) PutLe32(&out[4 * i], tokens_[i]);
    return out;
}

bool IecStoreApp(const std::string& hostPath, const std::vector<u8>& code, const RegLocTable& table) {
    std::vector<u8> rec = IecAppRecord(code, table);
    // The record is padded to an even length before its CRC and length are taken.
    if (rec.size() % 2) rec.push_back(0);
    std::vector<u8> file(8);
    // The 8-byte file header holds the CRC16 at byte 0, zeros at bytes 2 and 3, and the record
    // length at byte 4.
    PutLe16(file.data(), crc16(rec.data(), static_cast<u32>(rec.size())));
    PutLe32(file.data() + 4, static_cast<u32>(rec.size()));
    file.insert(file.end(), rec.begin(), rec.end());
    return File_WriteAtomic(hostPath, file.data(), file.size());
}

std::vector<u8> IecAppRecord(const std::vector<u8>& code, const RegLocTable& table) {
    std::vector<u8> t = table.Bytes();
    // The record is a 16-byte zero-filled head, then the code, then the table bytes. The 4-byte
    // copy of "XTI" includes its terminating NUL, and the code length goes at byte 8.
    std::vector<u8> out(16 + code.size() + t.size(), 0);
    PutLe16(out.data(), 0x004A);
    std::memcpy(out.data() + 4, "XTI", 4);
    PutLe32(out.data() + 8, static_cast<u32>(code.size()));
    // The copy is skipped for empty code, whose data pointer need not be valid.
    if (!code.empty()) std::memcpy(out.data() + 16, code.data(), code.size());
    std::memcpy(out.data() + 16 + code.size(), t.data(), t.size());
    return out;
}

// ---------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------

namespace {

Q4InitClass ClassOf(u16 type) {
    // Type classes not listed here all fall into the string class.
    switch (Q4Type_Class(type)) {
        case kQ4ClassData8: return kQ4InitClsData8;
        case kQ4ClassData16: return kQ4InitClsData16;
        case kQ4ClassData32: return kQ4InitClsData32;
        case kQ4ClassData64: return kQ4InitClsData64;
        case kQ4ClassTime: return kQ4InitClsTime;
        default: return kQ4InitClsString;
    }
}

}  // namespace

IecImageBuilder::IecImageBuilder() = default;

IecImageBuilder& IecImageBuilder::AppName(std::string name) { appName_ = std::move(name); return *this; }
IecImageBuilder& IecImageBuilder::CycleTime(u32 us) { cycleTime_ = us; return *this; }
IecImageBuilder& IecImageBuilder::StartPaused(bool paused) { startPaused_ = paused ? 1 : 0; return *this; }
IecImageBuilder& IecImageBuilder::BuildStamp(u32 stamp) { buildStamp_ = stamp; return *this; }
IecImageBuilder& IecImageBuilder::SfcCrc(u32 crc) { sfcCrc_ = crc; return *this; }
IecImageBuilder& IecImageBuilder::LayoutStamp(u32 stamp) { layoutStamp_ = stamp; return *this; }
IecImageBuilder& IecImageBuilder::AppWords(u32 w16, u32 w20, u32 linked, u16 w34) {
    appW16_ = w16; appW20_ = w20; appLinked_ = linked; appW34_ = w34;
    return *this;
}
IecImageBuilder& IecImageBuilder::Version(std::string version) { version_ = std::move(version); return *this; }
IecImageBuilder& IecImageBuilder::FormatWord(u32 word) { format_ = word; return *this; }
IecImageBuilder& IecImageBuilder::InitOptions(u32 bits) { initOptions_ = bits; return *this; }

void IecImageBuilder::AddMap(u16 type, u16 index, u16 capacity, const VarOptions& opt) {
    // Only variables with a symbol, the publish flag or a tag of zero or more get a map record;
    // the others stay out of the map.
    if (opt.symbol.empty() && !opt.publish && opt.tag < 0) return;
    map_.push_back(MapRec{type, index, opt.dimension, capacity, opt.tag, opt.symbol, !opt.symbol.empty(), opt.profile,
                          false, 0, {}});
}

u16 IecImageBuilder::Var(u16 type, u64 initial, VarOptions opt) {
    Q4InitClass cls = ClassOf(type);
    // Pre-increment: the index is the class's declaration count after this declaration, so indexes
    // in a class run consecutively.
    u16 index = ++declared_[cls];
    u8 size = Q4Type_Size(type);
    // Zero initial values get no init record. A value is stored little-endian in the type's size,
    // so size 2 with 0x1234 gives {0x34, 0x12}.
    if (initial != 0 && cls != kQ4InitClsString) {
        std::vector<u8> bytes(size);
        for (u8 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(initial >> (8 * i));
        init_[cls].push_back(InitValue{index, bytes});
    }
    AddMap(type, index, 0, opt);
    return index;
}

u16 IecImageBuilder::Real(float initial, std::string symbol) {
    u32 bits;
    // The float's bit pattern is passed as the initial value, so 0.0f gets no init record.
    std::memcpy(&bits, &initial, 4);
    return Var(kQ4TypeReal, bits, Sym(std::move(symbol)));
}

u16 IecImageBuilder::Lreal(double initial, std::string symbol) {
    u64 bits;
    std::memcpy(&bits, &initial, 8);
    return Var(kQ4TypeLreal, bits, Sym(std::move(symbol)));
}

u16 IecImageBuilder::String(u8 capacity, std::string initial, VarOptions opt) {
    // Strings count in their own class; each capacity is appended to stringCaps_ in declaration
    // order, which Build writes as the capacity list.
    u16 index = ++declared_[kQ4InitClsString];
    stringCaps_.push_back(capacity);
    if (!initial.empty()) {
        // The initial text is stored length-prefixed: one byte of length, then its characters.
        std::vector<u8> bytes{static_cast<u8>(initial.size())};
        bytes.insert(bytes.end(), initial.begin(), initial.end());
        init_[kQ4InitClsString].push_back(InitValue{index, bytes});
    }
    AddMap(kQ4TypeString, index, capacity, opt);
    return index;
}

u16 IecImageBuilder::Array(u16 type, u16 count, std::string symbol) {
    u16 first = 0;
    for (u16 i = 0; i < count; ++i) {
        // Elements are declared unnamed, one by one, so they take consecutive indexes and only the
        // first is returned; a symbol adds one map record at that index with dimension count.
        u16 idx = type == kQ4TypeString ? String(0) : Var(type);
        if (i == 0) first = idx;
    }
    if (!symbol.empty()) {
        VarOptions opt = Sym(std::move(symbol));
        opt.dimension = count;
        AddMap(type, first, 0, opt);
    }
    return first;
}

u16 IecImageBuilder::External(u16 type, u16 index, std::string symbol) {
    xv_.emplace_back(type, index);
    // The slot is the 1-based position in xv_; its map record carries the external type bit and is
    // always published.
    u16 slot = static_cast<u16>(xv_.size());
    VarOptions opt = Sym(std::move(symbol));
    opt.publish = true;
    AddMap(static_cast<u16>(type | kQ4TypeExternal), slot, 0, opt);
    return slot;
}

IecImageBuilder& IecImageBuilder::Complex(u32 ctOffset, std::string typeName, std::string symbol) {
    // Complex records have no index and no tag (-1); their type name text is written by Build.
    map_.push_back(MapRec{kQ4TypeComplex, 0, 0, 0, -1, symbol, !symbol.empty(), {}, true, ctOffset, typeName});
    return *this;
}

IecImageBuilder& IecImageBuilder::CtTypes(std::vector<u8> bytes) {
    ctTypes_ = std::move(bytes);
    return *this;
}

IecImageBuilder& IecImageBuilder::Can(CanDefinition def) {
    can_ = std::move(def);
    return *this;
}

IecImageBuilder& IecImageBuilder::BusDriver(std::string name, std::vector<u8> tree) {
    busDrivers_.emplace_back(std::move(name), std::move(tree));
    return *this;
}

std::vector<u8> BusTree(const std::vector<BusNodeDef>& nodes) {
    std::vector<u8> out;
    for (const BusNodeDef& n : nodes) {
        // The head is 16 bytes for kinds 1 and 4, 8 for kinds 2 and 3 and 4 otherwise; the first
        // u16 is the head plus the property bytes.
        const u32 head = n.kind == 1 || n.kind == 4 ? 16 : n.kind == 2 || n.kind == 3 ? 8 : 4;
        const size_t at = out.size();
        out.resize(at + head);
        PutLe16(&out[at], static_cast<u16>(head + n.props.size()));
        PutLe16(&out[at + 2], n.kind);
        if (n.kind == 1) PutLe16(&out[at + 4], n.bus);
        if (n.kind == 4) {
            PutLe16(&out[at + 8], n.type);
            PutLe16(&out[at + 10], n.index);
            PutLe32(&out[at + 12], n.ctOffset);
        }
        out.insert(out.end(), n.props.begin(), n.props.end());
    }
    // Four zero bytes close the tree, reading as a node of length 0.
    out.resize(out.size() + 4, 0);
    return out;
}

IecImageBuilder& IecImageBuilder::ComplexOf(u32 ctOffset, u32 typeOffset, std::string symbol) {
    MapRec r{kQ4TypeComplex, 0, 0, 0, -1, symbol, !symbol.empty(), {}, true, ctOffset, {}};
    r.typeOffset = static_cast<i64>(typeOffset);
    map_.push_back(r);
    return *this;
}

IecImageBuilder& IecImageBuilder::Spare(Q4InitClass cls, u16 extra) { spare_[cls] = extra; return *this; }
IecImageBuilder& IecImageBuilder::UsedOverride(Q4InitClass cls, u16 used) { usedOverride_[cls] = used; return *this; }
IecImageBuilder& IecImageBuilder::StringBufferMinimum(u32 bytes) { stringMin_ = bytes; return *this; }
IecImageBuilder& IecImageBuilder::PinAllocation() {
    // Freezes the allocated counts at declared plus spare: pinning 3 data16 with spare 2 keeps 5
    // allocated even after more are declared, while the used count still follows the declarations.
    for (int k = 0; k < 6; ++k) pinned_[k] = declared_[k] + spare_[k];
    mapPinned_ = static_cast<int>(map_.size() + mapSpare_);
    instancesPinned_ = static_cast<int>(instances_.size());
    return *this;
}
IecImageBuilder& IecImageBuilder::ActiveTimers(u16 count) { activeTimers_ = count; return *this; }
IecImageBuilder& IecImageBuilder::MapVsi(bool on) { mapVsi_ = on; return *this; }
IecImageBuilder& IecImageBuilder::MapStamp(u32 stamp) { mapStamp_ = stamp; return *this; }
IecImageBuilder& IecImageBuilder::MapSpare(u16 entries) { mapSpare_ = entries; return *this; }
IecImageBuilder& IecImageBuilder::NoMap() { noMap_ = true; return *this; }
IecImageBuilder& IecImageBuilder::Retain(Q4InitClass cls, u16 first, u16 count) {
    retFirst_[cls] = first;
    retCount_[cls] = count;
    return *this;
}
IecImageBuilder& IecImageBuilder::RetainSignature(u32 signature) { retSig_ = signature; return *this; }
IecImageBuilder& IecImageBuilder::RetainCt(u32 offset, u32 size) {
    retCtOffset_ = offset;
    retCtSize_ = size;
    return *this;
}
IecImageBuilder& IecImageBuilder::FbClass(u16 classNumber, std::string name, u16 useCount) {
    classes_.emplace_back(classNumber, std::move(name));
    classUse_.push_back(useCount);
    return *this;
}
u16 IecImageBuilder::FbInstance(u16 classNumber, bool standard, u32 codeWord, std::string name) {
    instances_.push_back(Inst{classNumber, standard, codeWord, std::move(name)});
    return static_cast<u16>(instances_.size());
}
IecImageBuilder& IecImageBuilder::InstanceDataSize(u32 bytes) { instanceData_ = bytes; return *this; }
IecImageBuilder& IecImageBuilder::CustomFunction(std::string name) { customFuncs_.push_back(std::move(name)); return *this; }
IecImageBuilder& IecImageBuilder::ReplaceProgram(u16 program, std::vector<u16> code) {
    programs_.at(program - 1u).code = std::move(code);
    return *this;
}
u16 IecImageBuilder::Program(std::vector<u16> code, u16 kind) {
    programs_.push_back(Prog{std::move(code), kind});
    return static_cast<u16>(programs_.size());
}
IecImageBuilder& IecImageBuilder::CallStackSize(u16 perProgram) { callStack_ = perProgram; return *this; }
IecImageBuilder& IecImageBuilder::ProgramSlots(u32 slots) { return Ext(kQ4ExtProgSlots, slots); }
IecImageBuilder& IecImageBuilder::Task(std::string name, std::vector<u16> programs) {
    tasks_.push_back(TaskDef{std::move(name), std::move(programs)});
    return *this;
}
IecImageBuilder& IecImageBuilder::CtSegment(u32 allocated, u32 used) {
    ct_ = true;
    ctAlloc_ = allocated;
    ctUsed_ = used;
    return *this;
}
IecImageBuilder& IecImageBuilder::CtInit(u32 offset, std::vector<u8> bytes) {
    ctInit_.emplace_back(offset, std::move(bytes));
    return *this;
}
IecImageBuilder& IecImageBuilder::ExtLevel(u32 level) { extLevel_ = level; return *this; }
IecImageBuilder& IecImageBuilder::Ext(u32 entry, u32 value) {
    ext_[entry] = value;
    // The directory level is raised to the one this entry needs, so Build leaves room for it.
    extLevel_ = std::max(extLevel_, Q4VMCode_ExtLevel(entry));
    return *this;
}
IecImageBuilder& IecImageBuilder::StaticEvent(u8 type, u16 index, u16 id, std::vector<u8> hystPos,
                                              std::vector<u8> hystNeg, u32 ctOffset) {
    std::vector<u8>& e = staticEvents_;
    e.push_back(type);
    // The flag byte has 0x80 when a CT offset follows. Only hystPos's size is written; that one
    // size stands for both hysteresis fields (h + h bytes in Build's format comment).
    e.push_back(ctOffset ? 0x80 : 0);
    for (u16 v : {index, id, static_cast<u16>(hystPos.size())}) {
        e.push_back(static_cast<u8>(v));
        e.push_back(static_cast<u8>(v >> 8));
    }
    e.insert(e.end(), hystPos.begin(), hystPos.end());
    e.insert(e.end(), hystNeg.begin(), hystNeg.end());
    if (ctOffset)
        for (int k = 0; k < 4; ++k) e.push_back(static_cast<u8>(ctOffset >> (8 * k)));
    return *this;
}

IecImageBuilder& IecImageBuilder::BindConnection(std::string ip, u16 port, u16 flags, const std::vector<BindVar>& vars) {
    // Each connection records where its variables start in the shared bindVars_ list and how many
    // there are.
    bindCnx_.push_back({std::move(ip), port, flags, static_cast<u16>(bindVars_.size()), static_cast<u16>(vars.size())});
    bindVars_.insert(bindVars_.end(), vars.begin(), vars.end());
    return *this;
}

IecImageBuilder& IecImageBuilder::Password(u32 password) { return Ext(kQ4ExtPassword, password); }
IecImageBuilder& IecImageBuilder::HeapSize(i32 bytes) { return Ext(kQ4ExtHeapSize, static_cast<u32>(bytes)); }
IecImageBuilder& IecImageBuilder::StringTable(std::vector<std::string> texts) {
    std::vector<u8> b;
    for (const std::string& t : texts) {
        // Each text is NUL-terminated and the texts are concatenated.
        b.insert(b.end(), t.begin(), t.end());
        b.push_back(0);
    }
    stringTables_.push_back(std::move(b));
    return *this;
}
IecImageBuilder& IecImageBuilder::TextTable(u32 first, std::vector<std::optional<std::string>> texts) {
    const u32 n = static_cast<u32>(texts.size());
    // Head: first and last number, then one u32 per entry, holding the offset from the table
    // start. An absent text keeps 0. First 10 with {"a", none} gives head [10, 11], entry 0 at 16
    // with bytes 1, 'a'.
    std::vector<u8> b(8 + 4 * n, 0);
    PutLe32(&b[0], first);
    PutLe32(&b[4], first + n - 1);
    for (u32 i = 0; i < n; ++i) {
        if (!texts[i]) continue;
        PutLe32(&b[8 + 4 * i], static_cast<u32>(b.size()));
        b.push_back(static_cast<u8>(texts[i]->size()));
        b.insert(b.end(), texts[i]->begin(), texts[i]->end());
    }
    return StringTableBytes(std::move(b));
}
IecImageBuilder& IecImageBuilder::StringTableBytes(std::vector<u8> bytes) {
    stringTables_.push_back(std::move(bytes));
    return *this;
}
IecImageBuilder& IecImageBuilder::ModbusConfig(std::vector<u8> bytes) {
    modbus_ = std::move(bytes);
    return *this;
}

IecImageBuilder& IecImageBuilder::Asi(AsiSetup a) {
    const u16 vars = static_cast<u16>(a.vars.size());
    // A negative reserveVars reserves exactly the number of variables given.
    const u16 reserve = a.reserveVars < 0 ? vars : static_cast<u16>(a.reserveVars);
    std::vector<u8> b(12);
    PutLe16(b.data(), a.masters);
    PutLe16(b.data() + 2, vars);
    PutLe16(b.data() + 4, a.reserveMasters);
    PutLe16(b.data() + 6, reserve);
    PutLe32(b.data() + 8, a.flags);
    // Each master adds 192 bytes filled with its 1-based number.
    for (u16 m = 0; m < a.masters; ++m) b.insert(b.end(), 192, static_cast<u8>(m + 1));
    for (const AsiVar& v : a.vars) {
        const size_t at = b.size();
        // Entries take 8 bytes, or 12 when flag 0x80 adds the CT offset.
        b.resize(at + ((v.flags & 0x80) ? 12 : 8));
        PutLe16(&b[at], v.type);
        PutLe16(&b[at + 2], v.index);
        b[at + 4] = v.master;
        b[at + 5] = v.address;
        b[at + 6] = v.selector;
        b[at + 7] = v.flags;
        if (v.flags & 0x80) PutLe32(&b[at + 8], v.ctOffset);
    }
    asi_ = std::move(b);
    return *this;
}

IecImageBuilder& IecImageBuilder::Signal(std::vector<u8> bytes) {
    signals_.push_back(std::move(bytes));
    return *this;
}

IecImageBuilder& IecImageBuilder::SignalPoints(const std::vector<std::pair<u32, float>>& points) {
    // A u32 point count, then per point a u32 and the float's raw 4 bytes.
    std::vector<u8> b(4 + 8 * points.size());
    PutLe32(b.data(), static_cast<u32>(points.size()));
    for (size_t k = 0; k < points.size(); ++k) {
        PutLe32(b.data() + 4 + 8 * k, points[k].first);
        std::memcpy(b.data() + 8 + 8 * k, &points[k].second, 4);
    }
    return Signal(std::move(b));
}
IecImageBuilder& IecImageBuilder::VarList(const std::vector<VarListEntry>& entries) {
    // An 8-byte head with the entry count in its first u16, then 8-byte entries of type, index and
    // CT offset.
    std::vector<u8> b(8 + 8 * entries.size());
    PutLe16(b.data(), static_cast<u16>(entries.size()));
    for (size_t k = 0; k < entries.size(); ++k) {
        PutLe16(b.data() + 8 + 8 * k, entries[k].type);
        PutLe16(b.data() + 10 + 8 * k, entries[k].index);
        PutLe32(b.data() + 12 + 8 * k, entries[k].ctOffset);
    }
    return VarListBytes(std::move(b));
}
IecImageBuilder& IecImageBuilder::VarListBytes(std::vector<u8> bytes) {
    varLists_.push_back(std::move(bytes));
    return *this;
}
IecImageBuilder& IecImageBuilder::Recipe(u16 columns, const std::vector<RecipeVar>& vars) {
    recipes_.push_back({columns, vars});
    return *this;
}

// ---------------------------------------------------------------------------
// Emission
// ---------------------------------------------------------------------------

namespace {

// A little-endian byte writer. Zeros returns the offset of the space it reserved, so fields whose
// values are known only later can be patched through Put16 and Put32.
struct Out {
    std::vector<u8> b;
    u32 Here() const { return static_cast<u32>(b.size()); }
    void Align(u32 n) {
        while (b.size() % n) b.push_back(0);
    }
    u32 Zeros(u32 n) {
        u32 at = Here();
        b.resize(b.size() + n, 0);
        return at;
    }
    void U8(u8 v) { b.push_back(v); }
    void U16(u16 v) {
        u8 t[2];
        PutLe16(t, v);
        b.insert(b.end(), t, t + 2);
    }
    void U32(u32 v) {
        u8 t[4];
        PutLe32(t, v);
        b.insert(b.end(), t, t + 4);
    }
    void Bytes(const void* p, size_t n) {
        const u8* s = static_cast<const u8*>(p);
        b.insert(b.end(), s, s + n);
    }
    void Text(const std::string& s) {
        Bytes(s.data(), s.size());
        U8(0);
    }
    // Fixed truncates or zero-pads to n bytes; a text of n or more bytes gets no terminator.
    void Fixed(const std::string& s, u32 n) {
        u32 at = Zeros(n);
        std::memcpy(&b[at], s.data(), std::min<size_t>(s.size(), n));
    }
    void Put16(u32 at, u16 v) { PutLe16(&b[at], v); }
    void Put32(u32 at, u32 v) { PutLe32(&b[at], v); }
};

}  // namespace

std::vector<u8> IecImageBuilder::Build() const {
    Out o;
    // layout_ is rewritten on every call, so it always describes the last image built.
    layout_ = Layout{};
    u32* hdr = layout_.header;
    // The header is reserved as zeros; its words are gathered in layout_.header and written in at
    // the end, once every section offset is known.
    o.Zeros(kQ4HeaderBytes);
    hdr[kQ4HdrFormat] = format_;
    hdr[kQ4HdrLayoutStamp] = layoutStamp_;

    // Signature block.
    hdr[kQ4HdrSignature] = o.Here();
    // Fixed-width fields of 16 and 8 bytes, truncated or zero-padded.
    o.Fixed("Q4RTI", 16);
    o.Fixed(version_, 8);

    // Application block.
    hdr[kQ4HdrApplication] = o.Here();
    u32 app = o.Zeros(kQ4ApplicationBytes);
    // At most 15 name bytes are copied, so the 16th stays zero.
    std::memcpy(&o.b[app], appName_.data(), std::min<size_t>(appName_.size(), 15));
    o.Put32(app + 16, appW16_);
    o.Put32(app + 20, appW20_);
    o.Put32(app + 24, cycleTime_);
    o.Put32(app + 28, appLinked_);
    o.Put16(app + 32, startPaused_);
    o.Put16(app + 34, appW34_);
    o.Put32(app + 36, buildStamp_);
    o.Put32(app + 40, sfcCrc_);

    // Sizing block.
    hdr[kQ4HdrSizing] = o.Here();
    u32 sz = o.Zeros(kQ4SizingBytes);
    static constexpr u32 kSz[] = {kQ4SizeData8, kQ4SizeData16, kQ4SizeData32, kQ4SizeData64, kQ4SizeTime, kQ4SizeString};
    for (int k = 0; k < 6; ++k) {
        u16 c = declared_[k];
        // Per class, the allocated count (pinned, else declared plus spare), the used count
        // (override, else declared) and the declared count; 4 declared with spare 2 gives 6, 4, 4.
        o.Put16(sz + kSz[k], static_cast<u16>(pinned_[k] >= 0 ? pinned_[k] : c + spare_[k]));
        o.Put16(sz + kSz[k] + 2, usedOverride_[k] >= 0 ? static_cast<u16>(usedOverride_[k]) : c);
        o.Put16(sz + kSz[k] + 4, c);
    }
    // The timer count is stored minus one, so both 0 and 1 write 0.
    o.Put16(sz + kQ4SizeActiveTime, activeTimers_ ? static_cast<u16>(activeTimers_ - 1) : 0);
    o.Put16(sz + kQ4SizeXvAlloc, static_cast<u16>(xv_.size()));
    o.Put16(sz + kQ4SizeXvUsed, static_cast<u16>(xv_.size()));
    o.Put32(sz + kQ4SizeStringMin, stringMin_);

    // Initial-value directory (filled below).
    hdr[kQ4HdrInitDir] = o.Here();
    u32 idir = o.Zeros(kQ4InitDirBytes);
    o.Put32(idir + kQ4InitOptions, initOptions_);

    // Program count.
    hdr[kQ4HdrProgCount] = o.Here();
    o.U16(static_cast<u16>(programs_.size()));
    o.U16(callStack_);

    // Extension directory: level raised to what the features need.
    std::map<u32, u32> ext = ext_;
    u32 level = extLevel_;
    // The level becomes the highest one needed by any feature present; a retained CT size forces
    // at least level 11.
    auto need = [&](u32 entry) { level = std::max(level, Q4VMCode_ExtLevel(entry)); };
    if (ct_) need(kQ4ExtCtSegment);
    bool complex = std::any_of(map_.begin(), map_.end(), [](const MapRec& r) { return r.complex; });
    if (complex) need(kQ4ExtCtTypes);
    if (can_) need(kQ4ExtCan);
    if (!busDrivers_.empty()) need(kQ4ExtBusDrivers);
    if (!stringTables_.empty()) need(kQ4ExtStringTables);
    if (!signals_.empty()) need(kQ4ExtSignals);
    if (!modbus_.empty()) need(kQ4ExtModbus);
    if (!asi_.empty()) need(kQ4ExtAsi);
    if (!varLists_.empty()) need(kQ4ExtVarLists);
    if (!recipes_.empty()) need(kQ4ExtRecipes);
    if (!staticEvents_.empty()) need(kQ4ExtStaticEvents);
    if (!bindCnx_.empty()) need(kQ4ExtBindVars);
    bool names = std::any_of(instances_.begin(), instances_.end(), [](const Inst& i) { return !i.name.empty(); });
    if (names) need(kQ4ExtInstanceNames);
    if (retCtSize_) level = std::max<u32>(level, 11);
    hdr[kQ4HdrExtDir] = o.Here();
    // The directory holds the level word plus one u32 per entry that the level allows.
    u32 edir = o.Zeros(4 + 4 * Q4VMCode_ExtEntries(level));
    o.Put32(edir, level);

    // Custom functions and classes.
    o.Align(4);
    hdr[kQ4HdrCustomFuncs] = o.Here();
    // The count is written twice, in the two u16 fields of the head.
    o.U16(static_cast<u16>(customFuncs_.size()));
    o.U16(static_cast<u16>(customFuncs_.size()));
    for (const std::string& n : customFuncs_) {
        o.U32(0);
        o.Fixed(n, 16);
    }
    hdr[kQ4HdrClasses] = o.Here();
    o.U16(static_cast<u16>(classes_.size()));
    o.U16(static_cast<u16>(classes_.size()));
    for (size_t i = 0; i < classes_.size(); ++i) {
        o.U16(classes_[i].first);
        o.U16(classUse_[i]);
        o.Fixed(classes_[i].second, 16);
    }

    // Task chain, each record holding its program-number list.
    if (!tasks_.empty()) {
        // Without tasks the header word stays 0.
        hdr[kQ4HdrTasks] = o.Here();
        for (size_t i = 0; i < tasks_.size(); ++i) {
            // Each record holds a u16 offset to the next record (0 on the last), a u16 offset to
            // its program list, the NUL-terminated name aligned to 2, then the program numbers
            // ending in 0, aligned to 4. Name "T" with programs {1} gives list offset 6 and next
            // offset 12.
            u32 rec = o.Here();
            o.Zeros(4);
            o.Text(tasks_[i].name);
            o.Align(2);
            o.Put16(rec + 2, static_cast<u16>(o.Here() - rec));
            for (u16 p : tasks_[i].programs) o.U16(p);
            o.U16(0);
            o.Align(4);
            if (i + 1 < tasks_.size()) o.Put16(rec, static_cast<u16>(o.Here() - rec));
        }
    }

    // External variables.
    hdr[kQ4HdrExternals] = o.Here();
    for (auto [type, index] : xv_) {
        o.U16(type);
        o.U16(index);
    }
    // A zero u32 ends the external list.
    o.U32(0);

    // Function-block instances and their names.
    hdr[kQ4HdrInstances] = o.Here();
    u32 ib = o.Zeros(kQ4InstanceHeaderBytes);
    // The allocated count (pinned, else actual), the used count, and the instance data size at
    // +12.
    o.Put16(ib, static_cast<u16>(instancesPinned_ >= 0 ? instancesPinned_ : static_cast<int>(instances_.size())));
    o.Put16(ib + 2, static_cast<u16>(instances_.size()));
    o.Put32(ib + 12, instanceData_);
    for (const Inst& i : instances_) {
        o.U16(i.standard ? 1 : 0);
        o.U16(i.classNumber);
        o.U32(i.codeWord);
    }
    // A zeroed entry closes the instance list.
    o.Zeros(kQ4InstanceEntryBytes);
    if (names) {
        // The names follow the instances in declaration order; their offset goes into the
        // extension directory.
        ext[kQ4ExtInstanceNames] = o.Here();
        for (const Inst& i : instances_) o.Text(i.name);
        o.Align(4);
    }

    // Program table, then the code of every program.
    hdr[kQ4HdrProgTable] = o.Here();
    // The table has one zeroed entry beyond the programs, and each entry is filled as its code is
    // appended.
    u32 pt = o.Zeros(static_cast<u32>(kQ4ProgEntryBytes * (programs_.size() + 1)));
    for (size_t i = 0; i < programs_.size(); ++i) {
        u32 at = o.Here();
        for (u16 w : programs_[i].code) o.U16(w);
        o.Align(4);
        // layout_ keeps code offsets only for as many programs as it has room for.
        if (i < std::size(layout_.programCode)) layout_.programCode[i] = at;
        o.Put32(pt + static_cast<u32>(kQ4ProgEntryBytes * i), at);
        // The code length is stored in bytes.
        o.Put32(pt + static_cast<u32>(kQ4ProgEntryBytes * i) + 4, static_cast<u32>(programs_[i].code.size() * 2));
        o.Put16(pt + static_cast<u32>(kQ4ProgEntryBytes * i) + 8, programs_[i].kind);
    }

    // Initial values.
    static constexpr u32 kDirAt[] = {kQ4InitData8, kQ4InitData16, kQ4InitData32, kQ4InitData64, kQ4InitTime, kQ4InitStrings};
    for (int k = 0; k < 6; ++k) {
        o.Align(4);
        // Each class's list starts aligned to 4 and ends with a u16 index of 0. A string is index,
        // length-prefixed bytes and NUL, aligned to 2; data8 is index, byte and pad; data16 is
        // index and 2 bytes; wider values are index, a zero u16, then the value.
        o.Put32(idir + kDirAt[k], o.Here());
        for (const InitValue& v : init_[k]) {
            o.U16(v.index);
            if (k == kQ4InitClsString) {
                o.Bytes(v.bytes.data(), v.bytes.size());
                o.U8(0);
                o.Align(2);
            } else if (k == kQ4InitClsData8 || k == kQ4InitClsData16) {
                o.Bytes(v.bytes.data(), v.bytes.size());
                if (k == kQ4InitClsData8) o.U8(0);
            } else {
                o.U16(0);
                o.Bytes(v.bytes.data(), v.bytes.size());
            }
        }
        o.U16(0);
    }
    o.Put32(idir + kQ4InitStringCaps, o.Here());
    o.Bytes(stringCaps_.data(), stringCaps_.size());
    // A zero byte ends the capacity list.
    o.U8(0);
    o.Align(4);
    o.Put32(idir + kQ4InitVarTypes, o.Here());
    o.U32(0);
    o.Put32(idir + kQ4InitRetain, o.Here());
    u32 ret = o.Zeros(kQ4RetainRecordBytes);
    // kRetWord gives u16 word positions, so the byte offset is twice the word; data8 has its count
    // at byte 64 and its first index at 66.
    static constexpr u32 kRetWord[] = {32, 40, 34, 42, 36, 38};  // data8, data16, data32, data64, TIME, STRING
    for (int k = 0; k < 6; ++k) {
        o.Put16(ret + 2 * kRetWord[k], retCount_[k]);
        o.Put16(ret + 2 * kRetWord[k] + 2, retFirst_[k]);
    }
    o.Put32(ret + 88, retSig_);
    o.Put32(ret + 92, retCtSize_);
    o.Put32(ret + 96, retCtOffset_);

    // CT segment definition and complex-type definitions.
    if (ct_) {
        ext[kQ4ExtCtSegment] = o.Here();
        // Allocated and used sizes, then init entries of u8 length, u32 offset and the bytes; a
        // length of 0 ends them.
        o.U32(ctAlloc_);
        o.U32(ctUsed_);
        for (const auto& [off, bytes] : ctInit_) {
            o.U8(static_cast<u8>(bytes.size()));
            o.U32(off);
            o.Bytes(bytes.data(), bytes.size());
        }
        o.U8(0);
        o.Align(4);
    }
    std::vector<u32> typeNameAt(map_.size(), 0);
    if (complex) {
        u32 base = o.Here();
        ext[kQ4ExtCtTypes] = base;
        // Empty type bytes become 4 zero bytes, so a generated type name never sits at offset 0;
        // with none given, the first name lands at 4.
        if (ctTypes_.empty()) o.U32(0);
        o.Bytes(ctTypes_.data(), ctTypes_.size());
        for (size_t i = 0; i < map_.size(); ++i) {
            if (!map_[i].complex) continue;
            // ComplexOf records carry a given offset and add no name text.
            if (map_[i].typeOffset >= 0) {
                typeNameAt[i] = static_cast<u32>(map_[i].typeOffset);
                continue;
            }
            typeNameAt[i] = o.Here() - base;
            o.Text(map_[i].typeName);
        }
        o.Align(4);
    }

    // String tables and signals: u16 0, u16 count, u32 offsets at +4n.
    auto tables = [&](const std::vector<std::vector<u8>>& list, u32 entry) {
        if (list.empty()) return;
        u32 t = o.Here();
        ext[entry] = t;
        o.U16(0);
        o.U16(static_cast<u16>(list.size()));
        u32 slots = o.Zeros(static_cast<u32>(4 * list.size()));
        for (size_t i = 0; i < list.size(); ++i) {
            // Each slot is patched with the absolute image offset just before its body is
            // appended.
            o.Put32(slots + static_cast<u32>(4 * i), o.Here());
            o.Bytes(list[i].data(), list[i].size());
            o.Align(4);
        }
    };
    if (can_) {
        ext[kQ4ExtCan] = o.Here();
        // The CAN block is given its own image offset so that it can hold absolute offsets.
        const std::vector<u8> can = can_->Bytes(o.Here());
        o.Bytes(can.data(), can.size());
        o.Align(4);
    }
    // Bus drivers: entries {u32 offset of the tree, char name[16]}, ended by
    // an offset of 0; then the trees.
    if (!busDrivers_.empty()) {
        // One extra zeroed entry ends the list; a name takes up to 16 bytes and has no NUL when it
        // is 16 long.
        const u32 list = o.Zeros(static_cast<u32>(20 * (busDrivers_.size() + 1)));
        ext[kQ4ExtBusDrivers] = list;
        for (size_t i = 0; i < busDrivers_.size(); ++i) {
            const u32 entry = list + static_cast<u32>(20 * i);
            o.Put32(entry, o.Here());
            const std::string& name = busDrivers_[i].first;
            for (size_t k = 0; k < name.size() && k < 16; ++k) o.b[entry + 4 + k] = static_cast<u8>(name[k]);
            o.Bytes(busDrivers_[i].second.data(), busDrivers_[i].second.size());
            o.Align(4);
        }
    }
    tables(stringTables_, kQ4ExtStringTables);
    tables(signals_, kQ4ExtSignals);
    tables(varLists_, kQ4ExtVarLists);
    if (!modbus_.empty()) {
        ext[kQ4ExtModbus] = o.Here();
        o.Bytes(modbus_.data(), modbus_.size());
        o.Align(4);
    }
    if (!asi_.empty()) {
        ext[kQ4ExtAsi] = o.Here();
        o.Bytes(asi_.data(), asi_.size());
        o.Align(4);
    }

    // Recipes: a directory as the tables above; each recipe u16 variable
    // count, u16 column count, u32 offsets of its variable entries; an entry
    // u16 type, u16 index, u32 CT offset, then the values of every column.
    // Every offset counts from the start of the image.
    if (!recipes_.empty()) {
        u32 t = o.Here();
        ext[kQ4ExtRecipes] = t;
        o.U16(0);
        o.U16(static_cast<u16>(recipes_.size()));
        u32 slots = o.Zeros(static_cast<u32>(4 * recipes_.size()));
        for (size_t i = 0; i < recipes_.size(); ++i) {
            const auto& [columns, vars] = recipes_[i];
            o.Put32(slots + static_cast<u32>(4 * i), o.Here());
            o.U16(static_cast<u16>(vars.size()));
            o.U16(columns);
            u32 entries = o.Zeros(static_cast<u32>(4 * vars.size()));
            for (size_t k = 0; k < vars.size(); ++k) {
                const RecipeVar& v = vars[k];
                // Each variable entry starts aligned to 4.
                o.Align(4);
                o.Put32(entries + static_cast<u32>(4 * k), o.Here());
                o.U16(v.type);
                o.U16(v.index);
                o.U32(v.ctOffset);
                // The low 7 bits select the type. Strings write a length byte and the characters
                // for each column; other types write the first width bytes of each u64, in host
                // order.
                if ((v.type & 0x7F) == kQ4TypeString) {
                    for (const std::string& text : v.texts) {
                        u8 len = static_cast<u8>(text.size());
                        o.Bytes(&len, 1);
                        o.Bytes(reinterpret_cast<const u8*>(text.data()), text.size());
                    }
                } else {
                    const u32 width = Q4Type_Size(static_cast<u16>(v.type & 0x7F));
                    for (u64 value : v.values) o.Bytes(reinterpret_cast<const u8*>(&value), width);
                }
            }
            o.Align(4);
        }
    }

    // Public variables: type, flags (0x80: CT offset follows), index,
    // identifier, hysteresis size h, h + h bytes, [CT offset]; a zero type ends.
    if (!staticEvents_.empty()) {
        ext[kQ4ExtStaticEvents] = o.Here();
        o.Bytes(staticEvents_.data(), staticEvents_.size());
        // A zero type byte ends the list.
        o.U8(0);
        o.Align(4);
    }
    // Binding: connection records chained by the offset to the next, then
    // the variable list (6 bytes, + CT offset with role bit 0x80).
    if (!bindCnx_.empty()) {
        ext[kQ4ExtBindCnx] = o.Here();
        for (size_t i = 0; i < bindCnx_.size(); ++i) {
            const BindCnx& c = bindCnx_[i];
            u32 rec = o.Zeros(10);
            o.Put16(rec + 2, c.port);
            o.Put16(rec + 4, c.flags);
            o.Put16(rec + 6, c.first);
            o.Put16(rec + 8, c.count);
            o.Text(c.ip);
            o.Align(4);
            // Records chain through the offset to the next; the last keeps 0.
            if (i + 1 < bindCnx_.size()) o.Put16(rec, static_cast<u16>(o.Here() - rec));
        }
        ext[kQ4ExtBindVars] = o.Here();
        for (const BindVar& v : bindVars_) {
            o.U8(v.type);
            // The role byte gets 0x80 exactly when a CT offset follows.
            o.U8(static_cast<u8>(v.role | (v.ctOffset ? 0x80 : 0)));
            o.U16(v.index);
            o.U16(v.id);
            if (v.ctOffset) o.U32(v.ctOffset);
        }
        o.U8(0);
        o.Align(4);
    }

    // Variable map.
    if (!noMap_) {
        o.Align(4);
        hdr[kQ4HdrMap] = o.Here();
        u32 m = o.Zeros(16);
        // The 16-byte head holds its size, the allocated and used record counts, the VSI flag, the
        // stamp and a fixed word at +14.
        o.Put16(m, 16);
        o.Put16(m + 2, static_cast<u16>(mapPinned_ >= 0 ? mapPinned_ : static_cast<int>(map_.size() + mapSpare_)));
        o.Put16(m + 4, static_cast<u16>(map_.size()));
        o.Put16(m + 6, mapVsi_ ? 0x200 : 0);
        o.Put32(m + 8, mapStamp_);
        o.Put16(m + 14, 0x8000);
        for (size_t i = 0; i < map_.size(); ++i) {
            const MapRec& r = map_[i];
            // A 16-byte head, the symbol right after it, alignment to 4, then the extension: CT
            // offset and type-name offset for complex records, and 16 profile bytes. Symbol "X"
            // alone gives a 20-byte record with extension offset 0.
            u32 rec = o.Zeros(16);
            u16 flags = mapVsi_ ? 0x200 : 0;
            if (r.hasSymbol) {
                flags |= 0x01;
                o.Text(r.symbol);
            }
            o.Align(4);
            u16 extOff = static_cast<u16>(o.Here() - rec);
            if (r.complex) {
                flags |= 0x100;
                o.U32(r.ctOffset);
                o.U32(typeNameAt[i]);
            }
            if (!r.profile.empty()) {
                flags |= 0x08;
                o.Fixed(r.profile, 16);
            }
            if (r.tag >= 0) flags |= 0x02;
            o.Put16(rec, static_cast<u16>(o.Here() - rec));
            o.Put16(rec + 2, r.type);
            o.Put16(rec + 4, r.index);
            o.Put16(rec + 6, r.dimension);
            o.Put16(rec + 8, r.capacity);
            // The extension offset is written only when a complex part or a profile follows.
            o.Put16(rec + 10, (r.complex || !r.profile.empty()) ? extOff : 0);
            o.Put16(rec + 12, r.tag >= 0 ? static_cast<u16>(r.tag) : 0);
            o.Put16(rec + 14, flags);
        }
        // A zero u32 ends the map.
        o.U32(0);
    }

    // I/O definition.
    hdr[kQ4HdrIoDef] = o.Here();
    o.U32(0);

    for (const auto& [entry, value] : ext)
        if (entry >= 1 && entry <= Q4VMCode_ExtEntries(level)) o.Put32(edir + 4 * entry, value);
    // Last, the gathered header words fill the zeroed header at the start of the image.
    for (u32 w = 0; w < kQ4HdrWords; ++w) o.Put32(4 * w, hdr[w]);
    return o.b;
}
