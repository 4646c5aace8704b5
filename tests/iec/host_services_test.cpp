/*
 * Tests the host services the IEC runtime calls: files kept under a temporary root, clock stamps
 * and strings read from a manual clock and the controller's zone register, serial access borrowed
 * from the programming link through q4LinkPeers, and TCP and UDP sockets over loopback. Link
 * state, registers and the clock are process-wide, so each fixture resets them in setup and again
 * in teardown. HostSerial swaps the link's peer callbacks for FakeLink's static functions, and
 * Wiring_Connect puts the real ones back afterwards. Receives and accepts return at once when
 * nothing is pending, so the socket tests poll, with a 2 s bound, before reading.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/plc_regs.h"
#include "core/wiring.h"
#include "iec/ext/q4csser.h"
#include "iec/kernel/q4file.h"
#include "iec/kernel/q4link.h"
#include "iec/kernel/q4rtclk.h"
#include "iec/kernel/q4serial.h"
#include "iec/kernel/q4socket.h"
#include "platform/rtcdev.h"
#include "platform/rtclock.h"
#include "testsupport/manual_clock.h"
#include "testsupport/temp_root.h"

namespace {

// Reads the whole file in binary so embedded bytes compare exactly; a missing file fails the
// stream and yields an empty result.
std::string Slurp(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets TZ for the test's life.
class ScopedTz {
public:
    // Remembers whether TZ was set and its old value, then calls tzset so the C library's
    // local-time conversion uses the new zone at once.
    explicit ScopedTz(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Puts back the old value, or removes TZ if it was unset, and calls tzset again so later tests
    // see the original zone.
    ~ScopedTz() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

// Runtime paths land under the TempRoot, as root.Path shows; mode 1 opens for writing, and mode 0
// (used below) opens for reading.
TEST(HostFiles, PathsStayInsideTheRoot) {
    TempRoot root;
    Q4FileHandle f = Q4File_Open("/mnt/cfg/q4.ret", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Q4File_Write(f, "abcd", 4), 1);
    EXPECT_EQ(Q4File_Close(f), 1);
    EXPECT_EQ(Slurp(root.Path("/mnt/cfg/q4.ret")), "abcd");
    EXPECT_EQ(Q4File_GetSize("/mnt/cfg/q4.ret"), 4u);
    // The three ".." steps would rise above the top, but the path still resolves to the same
    // q4.ret inside the root.
    EXPECT_EQ(Q4File_Exist("/mnt/cfg/../../../mnt/cfg/q4.ret"), 1);  // ".." cannot climb out
    EXPECT_EQ(Q4File_Exist("/mnt/cfg/none"), 0);
    EXPECT_EQ(Q4File_GetSize("/mnt/cfg/none"), 0u);
    // A null handle gives failure values: close and read return 0, and Eof returns 1, so a
    // read-until-eof loop stops.
    EXPECT_EQ(Q4File_Close(nullptr), 0);
    EXPECT_EQ(Q4File_Read(nullptr, nullptr, 0), 0);
    EXPECT_EQ(Q4File_Eof(nullptr), 1);

    // Append, copy (not a multiple of the 64-byte piece), rename, delete.
    std::string big(130, 'x');
    // A relative name lands at the top of the root, next to mnt.
    Q4FileHandle a = Q4File_OpenAppend("q4info.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Q4File_Write(a, big.data(), 130), 1);
    Q4File_Close(a);
    EXPECT_TRUE(std::filesystem::exists(root.Path("q4info.txt")));
    // 130 bytes are copied as 64 + 64 + 2, so the short last piece must be written too.
    EXPECT_EQ(Q4File_Copy("q4info.txt", "/mnt/cfg/copy.txt"), 1);
    EXPECT_EQ(Slurp(root.Path("/mnt/cfg/copy.txt")), big);
    EXPECT_EQ(Q4File_Copy("missing", "/mnt/cfg/x"), 0);
    EXPECT_EQ(Q4File_Rename("/mnt/cfg/copy.txt", "/mnt/cfg/moved.txt"), 1);
    EXPECT_EQ(Q4File_Delete("/mnt/cfg/moved.txt"), 1);
    // The file is already gone, so the second delete reports 0.
    EXPECT_EQ(Q4File_Delete("/mnt/cfg/moved.txt"), 0);
}

TEST(HostFiles, LinesAndSeeks) {
    TempRoot root;
    {
        std::ofstream out(root.Path("/mnt/cfg/lines.txt"), std::ios::binary);
        // Gives four lines: "first", a line with a NUL in the middle, 300 'L's, and "last" with no
        // newline.
        out << "first\n" << std::string("se\0co", 5) << "nd\n" << std::string(300, 'L') << "\nlast";
    }
    Q4FileHandle f = Q4File_Open("/mnt/cfg/lines.txt", 0);
    ASSERT_NE(f, nullptr);
    char buf[400];
    struct Step {
        u32 size;
        std::string want;
    } steps[] = {
        {100, "first"},
        {100, "second"},            // the NUL is dropped
        {400, std::string(255, 'L')},  // at most 255 characters
        {400, std::string(45, 'L')},
        {2, "la"},                  // size characters
        {100, "st"},                // last line without a newline
        {100, ""},                  // at the end
    };
    // Each call returns the number of characters stored; the 300-character line comes back as 255
    // and then the remaining 45, and a size of 2 leaves "st" for the next call.
    for (const Step& s : steps) {
        int n = Q4File_ReadLine(f, buf, s.size);
        EXPECT_EQ(n, static_cast<int>(s.want.size()));
        EXPECT_EQ(std::string(buf), s.want);
    }
    EXPECT_EQ(Q4File_Eof(f), 1);
    // Offset 1 from origin 0 moves the position back into the file and clears the end flag.
    EXPECT_EQ(Q4File_Fseek(f, 0, 1), 1);
    EXPECT_EQ(Q4File_Eof(f), 0);
    // Origin 2 with -4 puts the position four bytes before the end, so the tail read gets exactly
    // "last".
    EXPECT_EQ(Q4File_Fseek(f, 2, -4), 1);
    char tail[5] = {};
    // Ten one-byte items are asked for, but only four remain, so 4 is returned.
    EXPECT_EQ(Q4File_Fread(f, 1, 10, tail), 4u);
    EXPECT_STREQ(tail, "last");
    // A position five bytes before the start is refused with 0.
    EXPECT_EQ(Q4File_Fseek(f, 0, -5), 0);
    Q4File_Close(f);

    Q4FileHandle w = Q4File_Open("/mnt/cfg/w.txt", 1);
    EXPECT_EQ(Q4File_WriteLine(w, "one"), 1);
    EXPECT_EQ(Q4File_Fflush(w), 1);
    Q4File_Close(w);
    // WriteLine adds the newline itself.
    EXPECT_EQ(Slurp(root.Path("/mnt/cfg/w.txt")), "one\n");
}

// The runtime's clock is the controller's: a fresh root (the clock device
// shows host time) and clear zone registers.
class HostClock : public ::testing::Test {
protected:
    // Clears zone registers 18 and 19, marks the clock device present and resets the clock so a
    // time set in one test does not carry into the next.
    HostClock() {
        ESR_Put(18, 0);
        ESR_Put(19, 0);
        RtcDev_SetMissing(false);
        Rtc_Reset();
    }
    ~HostClock() override {
        ESR_Put(18, 0);
        Rtc_Reset();
    }
    TempRoot root_;
};

TEST_F(HostClock, StampsOfOneReading) {
    ScopedTz tz("UTC");
    ManualClock clock;  // 2021-03-05 12:00:00 UTC, a Friday
    // The manual clock starts at noon UTC, so the time stamp is 12 × 3,600,000 = 43,200,000 ms
    // after midnight.
    EXPECT_EQ(Q4RtClk_GetCurDateStamp(), 0x07E50305u);
    EXPECT_EQ(Q4RtClk_GetCurTimeStamp(), 43200000u);
    // Advancing 12 h less 1 ms reaches the day's last millisecond, 86,399,999; one more
    // millisecond rolls the date stamp's low byte from 05 to 06 and the time to 0.
    clock.AdvanceMs(12u * 3600000u - 1);
    EXPECT_EQ(Q4RtClk_GetCurTimeStamp(), 86399999u);
    clock.AdvanceMs(1);
    u32 date = 0, time = 1, dst = 9;
    // A first argument of 1 asks for local time and 0 for UTC, as the zone test shows; here, with
    // TZ at UTC and a zero zone register, both agree.
    Q4RtClk_GetCurDateTimeStamp(1, &date, &time, &dst);
    EXPECT_EQ(date, 0x07E50306u);
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(dst, 0u);
    Q4RtClk_GetCurDateTimeStamp(0, nullptr, nullptr, nullptr);  // outputs may be omitted

    char buf[16];
    struct Case {
        int kind;
        const char* want;
    } cases[] = {{1, "00:00:00"}, {2, "Saturday"}, {0, "2021/03/06"}};
    for (const Case& k : cases) {
        EXPECT_EQ(Q4RtClk_GetString(k.kind, buf, sizeof buf), static_cast<int>(std::strlen(k.want)));
        EXPECT_STREQ(buf, k.want);
    }
    // A 5-byte buffer holds four characters plus the terminator, so 4 is returned.
    EXPECT_EQ(Q4RtClk_GetString(0, buf, 5), 4);  // cut to the buffer
}

TEST_F(HostClock, LocalTimeFollowsTheZone) {
    ScopedTz tz("UTC");
    ManualClock clock;  // 12:00 UTC = 07:00 local
    // The controller's zone five hours west of UTC, its clock set to local
    // time as RTCSET sets it.
    ESR_Put(18, static_cast<u16>(-300));
    RTCTime seven{0, 0, 7, 5, 3, 2021, 0};
    ASSERT_EQ(RtcSet(&seven), 1);
    u32 local = 0, utc = 0;
    // Local time reads 7 h = 25,200,000 ms; UTC adds back the 300 minutes of the zone register,
    // giving 12 h = 43,200,000 ms.
    Q4RtClk_GetCurDateTimeStamp(1, nullptr, &local, nullptr);
    Q4RtClk_GetCurDateTimeStamp(0, nullptr, &utc, nullptr);
    EXPECT_EQ(local, 7u * 3600000u);
    EXPECT_EQ(utc, 12u * 3600000u);
}

namespace {

// The programming link as the serial host layer sees it: descriptors of a
// socket pair stand in for the ports.
struct FakeLink {
    // These statics are what q4LinkPeers calls during the test. Descriptor maps the MJ1 and USB
    // port codes to socket ends and gives -1 for anything else.
    static int mj1, usb;
    static u32 host;
    static int handBacks, lastSerialHost;
    static int Descriptor(int which) { return which == kQ4PortMJ1 ? mj1 : which == kQ4PortUSB ? usb : -1; }
    static u32 Host() { return host; }
    // Counts each hand-back and keeps the serial host code it was given, for the tests to check.
    static void HandBack(int serialHost) {
        ++handBacks;
        lastSerialHost = serialHost;
    }
};
// -1 means no descriptor, or no hand-back seen yet.
int FakeLink::mj1 = -1, FakeLink::usb = -1, FakeLink::handBacks = 0, FakeLink::lastSerialHost = -1;
u32 FakeLink::host = 0;

class HostSerial : public ::testing::Test {
protected:
    // The link is reset before the fakes are installed; element 0 of each socket pair plays the
    // port and element 1 the far side. new_serial_packet and register 163 are cleared because an
    // earlier test may have left them set.
    void SetUp() override {
        Q4Link_Reset();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, port_), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, usb_), 0);
        FakeLink::mj1 = port_[0];
        FakeLink::usb = usb_[0];
        FakeLink::host = 0;
        FakeLink::handBacks = 0;
        q4LinkPeers.descriptor = FakeLink::Descriptor;
        q4LinkPeers.hostCode = FakeLink::Host;
        q4LinkPeers.handBack = FakeLink::HandBack;
        new_serial_packet = 0;
        SR_Put(163, 0);
    }
    void TearDown() override {
        // Closes all four ends, then Wiring_Connect restores the peers that SetUp replaced.
        for (int fd : {port_[0], port_[1], usb_[0], usb_[1]}) ::close(fd);
        Q4Link_Reset();
        Wiring_Connect();
        SR_Put(163, 0);
    }
    // Bytes written to port_[1] become readable on port_[0], the runtime's side.
    void Peer(const std::string& s) { ASSERT_EQ(::write(port_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    int port_[2], usb_[2];
};

}  // namespace

TEST_F(HostSerial, BorrowsThePortThatTheRegisterSelects) {
    int h;
    Q4Serial_Initialize(&h);
    // With register 163 at 5, Open still returns 1 but no port is borrowed: the handle stays -1
    // and receives return 0.
    SR_Put(163, 5);
    EXPECT_EQ(Q4Serial_Open(&h, "ignored"), 1);
    EXPECT_EQ(h, -1);
    u8 buf[8];
    EXPECT_EQ(Q4Serial_Receive(&h, 8, buf), 0u);

    SR_Put(163, 0);
    Q4Serial_Open(&h, nullptr);
    EXPECT_EQ(h, port_[0]);
    EXPECT_EQ(Q4Serial_Send(&h, 3, reinterpret_cast<const u8*>("abc")), 3u);
    char got[4] = {};
    EXPECT_EQ(::read(port_[1], got, 3), 3);
    EXPECT_STREQ(got, "abc");

    // Close only resets the handle to -1; the write below shows the descriptor itself stays open.
    Q4Serial_Close(&h);
    EXPECT_EQ(h, -1);
    // The descriptor stays open for its owner.
    EXPECT_EQ(::write(port_[0], "x", 1), 1);

    FakeLink::host = 3;
    Q4Serial_Open(&h, nullptr);
    EXPECT_EQ(h, usb_[0]);
}

TEST_F(HostSerial, ReceivesWithoutWaitingAndHandsThePortBack) {
    int h = -1;
    Q4Serial_Open(&h, nullptr);
    u8 buf[16];
    EXPECT_EQ(Q4Serial_Receive(&h, 16, buf), 0u);  // nothing pending

    // A frame beginning with these bytes sets q4_rcv, and the next plain bytes clear it again.
    Peer(std::string("Q4\x00\x05", 4));
    EXPECT_EQ(Q4Serial_Receive(&h, 16, buf), 4u);
    EXPECT_EQ(q4_rcv, 1);
    Peer("xy");
    EXPECT_EQ(Q4Serial_Receive(&h, 16, buf), 2u);
    EXPECT_EQ(q4_rcv, 0);

    // A new frame: a 4-byte read waits until 4 bytes are there.
    new_serial_packet = 1;
    Peer("ab");
    // With new_serial_packet set, a 4-byte receive returns 0 until all four bytes have arrived,
    // then clears the flag.
    EXPECT_EQ(Q4Serial_Receive(&h, 4, buf), 0u);
    Peer("cd");
    EXPECT_EQ(Q4Serial_Receive(&h, 4, buf), 4u);
    EXPECT_EQ(new_serial_packet, 0);

    IsCommMode_Tovra = 0;
    // These bytes make the receive give the port back: the handle drops to -1, IsCommMode_Tovra
    // becomes 1 and handBack is called once with serial host 1.
    Peer("ZJ\x01\x02");
    EXPECT_EQ(Q4Serial_Receive(&h, 16, buf), 0u);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(IsCommMode_Tovra, 1);
    EXPECT_EQ(q4_rcv, 0);
    EXPECT_EQ(FakeLink::handBacks, 1);
    EXPECT_EQ(FakeLink::lastSerialHost, 1);
}

namespace {

// Returns the port actually bound, needed when a socket was bound to port 0 and the system chose
// one.
u16 LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// True only when poll reports the one descriptor readable within 2000 ms.
bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

// Waits first because Q4Socket_Receive returns at once; a timeout shows up as a 0 from the
// receive.
u32 ReceiveWhenReady(int fd, char* buf, u32 size, int* broken) {
    WaitReadable(fd);
    return Q4Socket_Receive(fd, size, buf, broken);
}

}  // namespace

TEST(HostSockets, TcpLinkOverLoopback) {
    Q4Link_Reset();
    int listener = -1;
    // Port 0 lets the system pick a port; the backlog is 8.
    ASSERT_EQ(Q4Socket_CreateListeningSocket(0, 8, &listener), 0);
    u16 port = LocalPort(listener);
    EXPECT_EQ(Q4Socket_Accept(listener), -1);  // nothing pending

    int client = -1, pending = -1;
    // The connect may still be in progress, so the test waits for POLLOUT before
    // CheckPendingConnect returns 0 for a finished connection.
    ASSERT_EQ(Q4Socket_CreateConnectedSocket("127.0.0.1", port, &client, &pending), 0);
    ASSERT_TRUE(WaitReadable(listener));
    int server = Q4Socket_Accept(listener);
    ASSERT_GE(server, 0);
    int broken = -1;
    pollfd p{client, POLLOUT, 0};
    ::poll(&p, 1, 2000);
    EXPECT_EQ(Q4Socket_CheckPendingConnect(client, &broken), 0);

    EXPECT_EQ(Q4Socket_Send(client, 7, "Q4hello", &broken), 7u);
    EXPECT_EQ(broken, 0);
    char buf[32];
    EXPECT_EQ(ReceiveWhenReady(server, buf, sizeof buf, &broken), 7u);
    // With nothing queued, the receive returns 0 and leaves broken at 0, unlike the closed peer
    // further down.
    EXPECT_EQ(Q4Socket_Receive(server, sizeof buf, buf, &broken), 0u);  // nothing more
    EXPECT_EQ(broken, 0);

    // Any bytes are data on a runtime socket, also those the programming
    // software begins its frames with: only the workbench link looks at them.
    IsCommMode_Tovra = 0;
    q4_rcv = 0;
    Q4Socket_Send(client, 4, "ZJ\x01\x02", &broken);
    EXPECT_EQ(ReceiveWhenReady(server, buf, sizeof buf, &broken), 4u);
    EXPECT_EQ(std::string(buf, 4), std::string("ZJ\x01\x02", 4));
    EXPECT_EQ(IsCommMode_Tovra, 0);
    EXPECT_EQ(q4_rcv, 0);

    // The peer closes: the next receive reports the link broken.
    ::close(client);
    // After the peer's close, the receive also gives 0 bytes, but broken becomes 1.
    EXPECT_EQ(ReceiveWhenReady(server, buf, sizeof buf, &broken), 0u);
    EXPECT_EQ(broken, 1);
    Q4Socket_CloseSocket(server);
    Q4Socket_CloseSocket(listener);
    // Descriptor 0 counts as no socket, so nothing is closed and 0 is returned.
    EXPECT_EQ(Q4Socket_CloseSocket(0), 0);
    Q4Link_Reset();
}

// Started with descriptor 0 closed, the runtime's sockets still never take
// it: a socket 0 is "none" to the close, so a listener there would hold its
// port for good and the next listen on it would fail.
TEST(HostSockets, DescriptorZeroIsNeverHandedOut) {
    // Keeps a copy of stdin so dup2 can restore it at the end; closing 0 makes it the lowest free
    // descriptor.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    int listener = -1;
    ASSERT_EQ(Q4Socket_CreateListeningSocket(0, 8, &listener), 0);
    EXPECT_NE(listener, 0);
    const u16 port = LocalPort(listener);
    int client = -1, pending = -1;
    ASSERT_EQ(Q4Socket_CreateConnectedSocket("127.0.0.1", port, &client, &pending), 0);
    EXPECT_NE(client, 0);
    ASSERT_TRUE(WaitReadable(listener));
    const int server = Q4Socket_Accept(listener);
    EXPECT_GT(server, 0);
    Q4Socket_CloseSocket(server);
    Q4Socket_CloseSocket(client);
    Q4Socket_CloseSocket(listener);
    int again = -1;
    // Listening on the same port succeeds only if the earlier listener really released it.
    EXPECT_EQ(Q4Socket_CreateListeningSocket(port, 8, &again), 0) << "the port was not freed";
    Q4Socket_CloseSocket(again);
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
}

TEST(HostSockets, RefusedConnectionIsBrokenNotSent) {
    // A port nobody listens on: a loopback connect is refused at once or soon.
    int probe = -1;
    ASSERT_EQ(Q4Socket_CreateListeningSocket(0, 1, &probe), 0);
    u16 port = LocalPort(probe);
    Q4Socket_CloseSocket(probe);
    int sock = -1, pending = 0;
    // A connect refused at once returns nonzero with sock at -1, and the test ends there.
    if (Q4Socket_CreateConnectedSocket("127.0.0.1", port, &sock, &pending) != 0) {
        EXPECT_EQ(sock, -1);
        return;
    }
    pollfd p{sock, POLLOUT, 0};
    ::poll(&p, 1, 2000);
    int broken = 0;
    // A send on a refused connection returns 0 bytes and sets broken.
    EXPECT_EQ(Q4Socket_Send(sock, 3, "abc", &broken), 0u);
    EXPECT_EQ(broken, 1);
    Q4Socket_CloseSocket(sock);
    // An unparsable address returns 1 and leaves sock at -1.
    EXPECT_EQ(Q4Socket_CreateConnectedSocket("not an address", 1, &sock, &pending), 1);
    EXPECT_EQ(sock, -1);
}

TEST(HostSockets, UdpDatagramsAndAddresses) {
    Q4PeerAddr a;
    // A port after the colon overrides the default 502; without one, the default is used.
    Q4Socket_UdpAddrMake(&a, "1.2.3.4:1502", 502);
    EXPECT_EQ(ntohs(a.sin_port), 1502);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x01020304u);
    Q4Socket_UdpAddrMake(&a, "10.0.0.1", 502);
    EXPECT_EQ(ntohs(a.sin_port), 502);
    EXPECT_EQ(a.sin_family, AF_INET);

    int rx = -1, tx = -1;
    ASSERT_EQ(Q4Socket_UdpCreateOn(0, "127.0.0.1", &tx), 0);
    // Find a free port, then bind the receiver to it.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
    // The probe socket only finds a free port; it is closed so rx can bind to that port.
    u16 port = LocalPort(probe);
    ::close(probe);
    ASSERT_EQ(Q4Socket_UdpCreate(port, &rx), 0);
    EXPECT_EQ(Q4Socket_AcceptBroadcast(rx), 0);
    char buf[16];
    Q4PeerAddr from{};
    EXPECT_EQ(Q4Socket_UdpRecvFrom(rx, buf, sizeof buf, &from), 0u);  // nothing waiting
    Q4PeerAddr to;
    Q4Socket_UdpAddrMake(&to, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    EXPECT_EQ(Q4Socket_UdpSendTo(tx, &to, "ping", 4), 0);
    ASSERT_TRUE(WaitReadable(rx));
    EXPECT_EQ(Q4Socket_UdpRecvFrom(rx, buf, sizeof buf, &from), 4u);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // from holds the sender's address, so the reply goes back to tx.
    EXPECT_EQ(Q4Socket_UdpSendTo(rx, &from, "pong", 4), 0);  // answer to the sender
    ASSERT_TRUE(WaitReadable(tx));
    // A null from is accepted when the sender's address is not wanted.
    EXPECT_EQ(Q4Socket_UdpRecvFrom(tx, buf, sizeof buf, nullptr), 4u);
    EXPECT_EQ(Q4Socket_UdpRecvFrom(-1, buf, sizeof buf, &from), 0u);
    // An invalid descriptor makes receive return 0 and send return 1, while a successful send
    // returns 0.
    EXPECT_EQ(Q4Socket_UdpSendTo(-1, &to, "x", 1), 1);
    Q4Socket_CloseSocket(rx);
    Q4Socket_CloseSocket(tx);
}
