#include "iec/ext/q4ios.h"

namespace {

// The links to an I/O system's input and output drivers; none is ever
// attached.
struct State {
    void* inputDriver = nullptr;
    void* outputDriver = nullptr;
};
State g;

}  // namespace

u32 Q4Ios_GetMemorySizing(const Q4Code&) { return 0; }
int Q4Ios_Open(const Q4Code&, u8*) { return 0; }
int Q4Ios_CanHotRestart(const Q4Code&, u8*) { return 0; }

int Q4Ios_HotRestart(const Q4Code&, u8*) {
    g = State{};
    return 0;
}

int Q4Ios_Exchange(u8*) { return 0; }

int Q4Ios_Close(u8*) {
    g = State{};
    return 0;
}
