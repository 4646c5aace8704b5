// The controller's wiring of the system services, buttons, clock, firmware
// update, programming link and the IEC runtime's serial link: every required
// entry is filled, and one left out is named by the start-up check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wiring.h"
#include "iec/blocks/q4network.h"
#include "iec/ext/q4canopen.h"
#include "iec/kernel/q4link.h"
#include "link/linkpeers.h"
#include "platform/rtclock.h"
#include "platform/system.h"
#include "platform/touch.h"
#include "storage/cf_fw_load.h"

namespace {

// Checks that after Wiring_Connect, Wiring_Missing reports nothing, and that nulling any one of
// the listed function pointers makes Wiring_Missing report exactly that entry's name. The fixture
// connects before and after each test, so an entry cleared here does not carry into other tests.
// Each case clears one pointer, expects a one-name list, reconnects and expects an empty list
// again.
class PeersWiring : public ::testing::Test {
protected:
    void SetUp() override { Wiring_Connect(); }
    // Reconnecting here restores any pointer that a failed case left null.
    void TearDown() override { Wiring_Connect(); }
};

TEST_F(PeersWiring, EveryRequiredEntryIsFilledAndOneLeftOutIsNamed) {
    EXPECT_EQ(Wiring_Missing(), std::vector<std::string>{});
    struct Case {
        const char* entry;
        void (*leaveOut)();
    } cases[] = {
        {"linkPeers.IoCal", [] { linkPeers.IoCal = nullptr; }},
        {"linkPeers.EtnCheckRx", [] { linkPeers.EtnCheckRx = nullptr; }},
        {"linkPeers.CanPutBytes", [] { linkPeers.CanPutBytes = nullptr; }},
        {"linkPeers.SaveAndSetMACID", [] { linkPeers.SaveAndSetMACID = nullptr; }},
        {"q4LinkPeers.descriptor", [] { q4LinkPeers.descriptor = nullptr; }},
        {"q4LinkPeers.handBack", [] { q4LinkPeers.handBack = nullptr; }},
        {"q4CanOpenPeers.sdoWrite", [] { q4CanOpenPeers.sdoWrite = nullptr; }},
        {"q4NetPeers.queueFrame", [] { q4NetPeers.queueFrame = nullptr; }},
        {"sysPeers.mailboxPoll", [] { sysPeers.mailboxPoll = nullptr; }},
        {"sysPeers.netWrite", [] { sysPeers.netWrite = nullptr; }},
        {"touchPeers.update", [] { touchPeers.update = nullptr; }},
        {"rtcPeers.linkCommandRunning", [] { rtcPeers.linkCommandRunning = nullptr; }},
        {"fwUpdatePeers.restart", [] { fwUpdatePeers.restart = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        c.leaveOut();
        // The report must hold only the case's exact "table.member" text.
        EXPECT_EQ(Wiring_Missing(), std::vector<std::string>{c.entry});
        // Reconnecting before the next case keeps each case to one missing entry; without it, the
        // expected lists would grow from case to case.
        Wiring_Connect();
        EXPECT_EQ(Wiring_Missing(), std::vector<std::string>{});
    }
}

}  // namespace
