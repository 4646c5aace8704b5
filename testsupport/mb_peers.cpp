/*
 * Helpers that run outside peer programs while the controller's board clock moves, and that lend
 * one end of a socat pty pair to the IEC runtime as its serial port. LentPty's constructor points
 * the three q4LinkPeers callbacks at file-local functions that hand out the open pty descriptor
 * for port MJ1. Its destructor closes the descriptor, resets the link and reconnects the wiring.
 */
#include "testsupport/mb_peers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/plc_regs.h"
#include "core/wiring.h"
#include "iec/kernel/q4link.h"
#include "testsupport/board_clock.h"

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string RunPeerOnClock(BoardClock& clock, const std::string& command, const std::string& out, int maxMs) {
    // Removing the old file first keeps an EXIT line left by an earlier run from ending the wait
    // at once.
    std::remove(out.c_str());
    PeerProcess p;
    if (!p.Start("", "(" + command + ") >" + out + " 2>&1; echo EXIT $? >>" + out)) return "<not started>";
    // The wait is counted in controller time; the output is returned whether or not EXIT arrived.
    clock.AdvanceUntil([&] { return ReadTextFile(out).find("EXIT") != std::string::npos; }, static_cast<u64>(maxMs));
    return ReadTextFile(out);
}

bool PollUntil(const std::function<bool()>& done, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (done()) return true;
        // A poll with no descriptors only sleeps about 2 ms.
        poll(nullptr, 0, 2);
    }
    return false;
}

namespace {

int g_lent = -1;
// Only port MJ1 gets the lent descriptor; any other port sees -1.
int Descriptor(int which) { return which == kQ4PortMJ1 ? g_lent : -1; }
u32 Host() { return 0; }
void HandBack(int) {}

}  // namespace

LentPty::LentPty(const std::string& dir) : dir_(dir) {
    Q4Link_Reset();
    if (!socat_.Start("", "exec socat pty,raw,echo=0,link=" + dir + "/plc pty,raw,echo=0,link=" + dir +
                              "/peer 2>/dev/null"))
        return;
    // socat creates its links after it starts, so opening dir/plc before both links exist would
    // fail.
    if (!PollUntil([&] { return access((dir + "/plc").c_str(), F_OK) == 0 && access((dir + "/peer").c_str(), F_OK) == 0; }))
        return;
    fd_ = open((dir + "/plc").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    g_lent = fd_;
    q4LinkPeers.descriptor = Descriptor;
    q4LinkPeers.hostCode = Host;
    q4LinkPeers.handBack = HandBack;
    // Setting system register 163 to 0 lends the port to the runtime.
    SR_Put(163, 0);
}

LentPty::~LentPty() {
    if (fd_ >= 0) close(fd_);
    g_lent = -1;
    Q4Link_Reset();
    Wiring_Connect();
}
