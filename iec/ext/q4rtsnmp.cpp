/*
 * Loads the agent library only after Q4Bdll_CheckFile accepts it, resolves its three entry points,
 * records the library, stop function and instance, then hands over the folder and starts the agent
 * with cbFunc as its answer function. cbFunc runs on the agent's thread and reads the shared state
 * through atomics. The database it reads is set separately through Q4RT_SetDB. Unloading stops the
 * agent before the library is closed.
 */
#include "iec/ext/q4rtsnmp.h"

#include <dlfcn.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "iec/ext/q4bdll.h"
#include "iec/kernel/q4vmcode.h"
#include "iec/kernel/q4vmdb.h"
#include "platform/root.h"

namespace {

using FolderFn = int (*)(const char*);
using StartFn = int (*)(int, Q4SnmpAnswer, void*);
using StopFn = int (*)();

struct State {
    void* lib = nullptr;
    StopFn stop = nullptr;
    // Read by the agent's own thread through cbFunc.
    std::atomic<bool> started{false};
    std::atomic<int> instance{0};
    std::atomic<u8*> db{nullptr};
};
State g;

// The name field spans from its offset up to the cycle-time field.
constexpr u32 kNameBytes = kQ4StCycleTime - kQ4StName;

int Failed(const std::string& why) {
    std::printf("\nLoading Q4snmp lib failed:%s\n", why.c_str());
    std::fflush(stdout);
    return 0;
}

const char* CheckText(int result) {
    return result == kBdllUnreadable ? "cannot read the file" : "not a shared object for this host";
}

void Number(char* text, u32 v) { std::snprintf(text, Q4SNMP_TEXT_BYTES, "%" PRIu32, v); }

// The first matching flag wins: running before stopped before halted; no flag gives "4".
const char* VmState(u16 flags) {
    if (flags & kVmFlagRunning) return "1";
    if (flags & kVmFlagStopped) return "2";
    if (flags & kVmFlagHalted) return "3";
    return "4";
}

}  // namespace

int Q4RT_LoadSnmp(int instance, const char* folder) {
    Q4RT_UnloadSnmp();
    const std::string path = Root_HostPath(kQ4SnmpFile);
    const int check = Q4Bdll_CheckFile(path.c_str());
    if (check != kBdllImageOk) return Failed(path + ": " + CheckText(check));
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return Failed(dlerror());
    // Clears any pending error so that the dlerror after the lookups reports only a lookup
    // failure.
    dlerror();
    auto setFolder = reinterpret_cast<FolderFn>(dlsym(lib, "Q4SNMP_SetFolderMIB"));
    auto start = reinterpret_cast<StartFn>(dlsym(lib, "Q4SNMP_StartAgent"));
    auto stop = reinterpret_cast<StopFn>(dlsym(lib, "Q4SNMP_StopAgent"));
    if (!setFolder || !start || !stop) {
        const char* why = dlerror();
        std::string text = why ? why : "a function of the agent is missing";
        dlclose(lib);
        return Failed(text);
    }
    g.lib = lib;
    g.stop = stop;
    g.instance.store(instance);
    // Set before start, so questions the agent asks while starting are already answered.
    g.started.store(true);
    setFolder(folder ? folder : "");
    start(instance, cbFunc, nullptr);
    return 1;
}

int Q4RT_UnloadSnmp() {
    if (!g.lib) return 1;
    // The agent is stopped while its code is still mapped; dlclose comes only after.
    g.stop();
    g.started.store(false);
    dlclose(g.lib);
    g.lib = nullptr;
    g.stop = nullptr;
    return 1;
}

void Q4RT_SetDB(u8* db) { g.db.store(db); }

int cbFunc(int instance, int item, char* text) {
    // Only items 1 to 7 of the started instance are answered.
    if (!text || !g.started.load() || instance != g.instance.load() || item < 1 || item > 7) return 0;
    u8* db = g.db.load();
    u8* st = db ? Q4VM_Status(db) : nullptr;
    // Without a database or status, items 1 to 5 answer "0" and items 6 and 7 answer an empty
    // text.
    if (!st) {
        std::strcpy(text, item <= 5 ? "0" : "");
        return 1;
    }
    switch (item) {
        case 1: std::strcpy(text, "1"); break;
        case 2: std::strcpy(text, VmState(GetLe16(st + kQ4StFlags))); break;
        // The stored value is divided by 1000, so 25000 becomes "25".
        case 3: Number(text, GetLe32(st + kVmStLastCycle) / 1000u); break;
        case 4: Number(text, GetLe32(st + kVmStMaxCycle) / 1000u); break;
        case 5: Number(text, GetLe32(st + kVmStOverflows)); break;
        case 6: {
            const char* name = reinterpret_cast<const char*>(st + kQ4StName);
            // At most kNameBytes - 1 characters are copied, so an unterminated name still ends
            // within its field.
            const size_t n = strnlen(name, kNameBytes - 1);
            std::memcpy(text, name, n);
            text[n] = 0;
            break;
        }
        default: Number(text, GetLe32(st + kVmStCycleCount)); break;
    }
    return 1;
}
