/*
 * Runs two firmware processes side by side on one CAN bus. Init fixes the second root, the bus and
 * two distinct port offsets and writes them into each process's environment. Start attaches a
 * BoardClock to each root and steps both clocks until both controllers print their main-loop line.
 * Step and AdvanceUntil move the clock of each live controller. Stop sends SIGTERM, keeps stepping
 * the clocks while the controllers end, then waits and removes the second root. Init must run
 * before Start, and Start must run before Step, which dereferences the clocks.
 */
#include "testsupport/can_pair.h"

#include <signal.h>
#include <stdlib.h>

#include "testsupport/can_peer.h"
#include "testsupport/net_config_builder.h"
#include "testsupport/shell.h"

namespace {

// kGuardMs bounds real waiting for output or exit; kStartMs bounds time on the driven clocks.
constexpr int kGuardMs = 30000;
constexpr u64 kStartMs = 20000;

}  // namespace

bool CanPair::Init(const std::string& firstRoot, const std::string& suffix) {
    dir0_ = firstRoot;
    dir1_ = firstRoot + suffix;
    if (system(("mkdir -p '" + dir1_ + "'").c_str()) != 0) return false;
    bus_ = CanTest_UseFreeBus();
    offsets_[0] = NetFreePortOffset(9000);
    // The second offset is leased again until it differs from the first, so the two controllers
    // never share ports.
    do offsets_[1] = NetFreePortOffset(9000);
    while (offsets_[1] == offsets_[0]);
    // The two long-lived processes get their variables here; FirstStart builds a separate process
    // with the same variables.
    Environment(first_, 0);
    Environment(second_, 1);
    // Only a failed mkdir returns early; a bus of 0 or an offset of 0 or less shows up here, after
    // both environments were already written.
    return bus_ != 0 && offsets_[0] > 0 && offsets_[1] > 0;
}

void CanPair::Environment(FirmwareProcess& p, int k) const {
    p.SetEnv("PLC_ROOT", Dir(k));
    p.SetEnv("PLC_PORT_OFFSET", std::to_string(offsets_[k]));
    p.SetEnv("PLC_CAN_BUS", std::to_string(bus_));
}

bool CanPair::FirstStart(int k, std::string* output) {
    FirmwareProcess first;
    Environment(first, k);
    if (!first.Start()) return false;
    bool ok = first.WaitForOutput("main loop running", kGuardMs);
    // SIGTERM is sent even when the line never appeared, so the process ends either way and ok
    // stays false.
    first.Signal(SIGTERM);
    ok = first.WaitExit(kGuardMs) && ok;
    if (output) *output = first.Output();
    return ok;
}

bool CanPair::Start() {
    clock0_.emplace(dir0_);
    clock1_.emplace(dir1_);
    if (!first_.Start() || !second_.Start()) return false;
    auto running = [](FirmwareProcess& p) { return p.Output().find("main loop running") != std::string::npos; };
    return AdvanceUntil([&] { return running(first_) && running(second_); }, kStartMs);
}

bool CanPair::Step(u64 ms) {
    // Only the clock of a live controller is advanced; when the first advance fails, the second
    // clock is not moved.
    if (Alive(first_) && !clock0_->Advance(ms, ms)) return false;
    if (Alive(second_) && !clock1_->Advance(ms, ms)) return false;
    return true;
}

bool CanPair::AdvanceUntil(const std::function<bool()>& condition, u64 maxMs, u64 stepMs) {
    // The condition is checked before each step, so a condition that already holds moves no clock;
    // maxMs 20000 with stepMs 10 allows 2000 steps before false.
    for (u64 done = 0; !condition(); done += stepMs)
        if (done >= maxMs || !Step(stepMs)) return false;
    return true;
}

void CanPair::Stop() {
    for (FirmwareProcess* p : {&first_, &second_})
        if (Alive(*p)) p->Signal(SIGTERM);
    // Once signalled, the controllers run on the driven clocks, so those clocks are stepped until
    // both have exited; without clocks, because Start never ran, this is skipped.
    if (clock0_ && clock1_) AdvanceUntil([&] { return !Alive(first_) && !Alive(second_); }, kStartMs);
    for (FirmwareProcess* p : {&first_, &second_})
        if (p->Running()) p->WaitExit(kGuardMs);
    unsetenv("PLC_CAN_BUS");
    if (!dir1_.empty()) Shell("rm -rf '" + dir1_ + "'");
}
