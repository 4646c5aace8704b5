// Two real controllers on one stand-in CAN bus, each in a root and on a port
// offset of its own, on clocks the test drives. The first runs in the test's
// root, the second in a folder beside it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "testsupport/board_clock.h"
#include "testsupport/firmware_process.h"

class CanPair {
public:
    // Leases a free bus and two port offsets and makes the second root
    // (`firstRoot` + suffix); false when any of them cannot be had.
    bool Init(const std::string& firstRoot, const std::string& suffix);
    // A first start of controller k (0 or 1) in its root writes its default
    // blocks and register image; *output has its output when it fails.
    bool FirstStart(int k, std::string* output);
    // Both controllers started on their driven clocks, until both run their
    // main loop.
    bool Start();
    // Both clocks by ms milliseconds, each while its controller lives.
    bool Step(u64 ms);
    // Steps of stepMs until the condition holds; false after maxMs.
    bool AdvanceUntil(const std::function<bool()>& condition, u64 maxMs, u64 stepMs = 10);
    // Both ended (terminated on the driven clock, killed after a guard time)
    // and the second root removed.
    void Stop();

    static bool Alive(FirmwareProcess& p) { return p.Running() && !p.HasExited(); }
    FirmwareProcess& Process(int k) { return k == 0 ? first_ : second_; }
    BoardClock& Clock(int k) { return k == 0 ? *clock0_ : *clock1_; }
    const std::string& Dir(int k) const { return k == 0 ? dir0_ : dir1_; }
    int Bus() const { return bus_; }
    std::string Output() const { return first_.Output() + second_.Output(); }

private:
    void Environment(FirmwareProcess& p, int k) const;

    std::string dir0_, dir1_;
    int bus_ = 0;
    int offsets_[2] = {0, 0};
    FirmwareProcess first_, second_;
    std::optional<BoardClock> clock0_, clock1_;
};
