// Socket layer over loopback: packets, listener sharing, peer close, connect,
// partial sends, multicast, the registry limit and ping.
#include "platform/nx_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/root.h"
#include "testsupport/firmware_process.h"
#include "testsupport/loopback.h"
#include "testsupport/temp_root.h"

namespace {

constexpr u32 kLoop = 0x7F000001;

class NxTest : public ::testing::Test {
protected:
    void SetUp() override {
        Root_Init();
        // Resetting the socket layer before and after each test keeps registrations from one test
        // from showing up in Nx_RegisteredCount or in the listeners of the next.
        Nx_Reset();
        // The area is sized so that a pool of 1520-byte payloads comes out at exactly 200 packets,
        // which the first test checks.
        area_.resize(312800);
        _nx_packet_pool_create(&pool_, "Packet Pool", 1520, area_.data(), static_cast<u32>(area_.size()));
        ip_.index = 0;
        ip_.name = "eth0";
        ip_.pool = &pool_;
        ip_.address = kLoop;
    }
    void TearDown() override { Nx_Reset(); }

    // A free loopback port.
    static u32 FreePort() { return static_cast<u32>(FreeLoopbackPort()); }
    // A failed allocation here is reported with EXPECT rather than ASSERT, because gtest's ASSERT
    // macros cannot return a value from a non-void helper. A caller may then receive nullptr.
    NxPacket* Packet(const std::vector<u8>& bytes) {
        NxPacket* p = nullptr;
        EXPECT_EQ(_nx_packet_allocate(&pool_, &p, 0, 0), NX_SUCCESS);
        EXPECT_EQ(_nx_packet_data_append(p, bytes.data(), static_cast<u32>(bytes.size()), &pool_, 0), NX_SUCCESS);
        return p;
    }
    // Runs the poll until the condition holds (bounded).
    template <class F>
    bool Poll(F done) {
        // Each round runs one Ethernet thread step and then idles for 1. After at most 2000 rounds
        // the condition is read once more, so the caller learns whether it finally held.
        for (int i = 0; i < 2000 && !done(); ++i) {
            EnetThread();
            Nx_IdleWait(1);
        }
        return done();
    }

    TempRoot root_;
    std::vector<u8> area_;
    NxPacketPool pool_;
    NxIp ip_;
};

TEST_F(NxTest, PoolHoldsTwoHundredPacketsAndAppendsStayInside) {
    EXPECT_EQ(pool_.count, 200u);
    std::vector<NxPacket*> taken;
    NxPacket* p = nullptr;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(_nx_packet_allocate(&pool_, &p, 0, 0), NX_SUCCESS);
        taken.push_back(p);
    }
    // The 201st allocation fails and also clears the out-pointer rather than leaving the last
    // packet in it.
    EXPECT_EQ(_nx_packet_allocate(&pool_, &p, 0, 0), NX_FAILURE);
    EXPECT_EQ(p, nullptr);
    for (NxPacket* t : taken) _nx_packet_release(t);
    EXPECT_EQ(Nx_PoolFree(&pool_), 200u);

    // An append that would pass the payload end copies nothing.
    ASSERT_EQ(_nx_packet_allocate(&pool_, &p, 0, 0), NX_SUCCESS);
    // The vector has one spare byte, but only 1520 are appended. That fills the payload exactly,
    // so any further byte must overflow.
    std::vector<u8> big(1521, 0x55);
    EXPECT_EQ(_nx_packet_data_append(p, big.data(), 1520, &pool_, 0), NX_SUCCESS);
    // A one-byte append to a full packet is refused whole, so the length stays at 1520.
    EXPECT_EQ(_nx_packet_data_append(p, big.data(), 1, &pool_, 0), NX_FAILURE);
    EXPECT_EQ(p->length, 1520u);
    // The neighbour's payload was not touched.
    NxPacket* next = nullptr;
    ASSERT_EQ(_nx_packet_allocate(&pool_, &next, 0, 0), NX_SUCCESS);
    // The next allocation sits beside the full packet. A 0x55 here would mean the refused append
    // had spilled into it.
    EXPECT_NE(next->payloadStart[0], 0x55);
    _nx_packet_release(p);
    // Appending to a packet that was just released is refused.
    EXPECT_EQ(_nx_packet_data_append(p, big.data(), 1, &pool_, 0), NX_FAILURE);  // released
}

TEST_F(NxTest, SharedListenerPeerCloseAndSendAfterwards) {
    u32 port = FreePort();
    // The callbacks are captureless lambdas, so they can only reach function-local statics. The
    // statics are zeroed on each run.
    static int disconnects;
    static int listens;
    disconnects = listens = 0;
    NxTcpSocket a, b;
    ASSERT_EQ(_nx_tcp_socket_create(&ip_, &a, "a", 0, 0, 128, 1024, nullptr,
                                    [](NxTcpSocket*) { ++disconnects; }),
              NX_SUCCESS);
    ASSERT_EQ(_nx_tcp_socket_create(&ip_, &b, "b", 0, 0, 128, 1024, nullptr, nullptr), NX_SUCCESS);
    // The socket API adds Root_PortOffset to the ports it is given. Subtracting it here makes the
    // listener bind the free port itself.
    ASSERT_EQ(_nx_tcp_server_socket_listen(&ip_, port - Root_PortOffset(), &a, 0,
                                           [](NxTcpSocket*, u32) { ++listens; }),
              NX_SUCCESS);
    ASSERT_EQ(_nx_tcp_server_socket_relisten(&ip_, port - Root_PortOffset(), &b), NX_SUCCESS);
    // A relisten on the same port shares the first socket's descriptor instead of binding a second
    // one.
    EXPECT_EQ(a.fd, b.fd);

    int peer = ConnectLoopback(static_cast<int>(port));
    ASSERT_GE(peer, 0);
    // One incoming connection fires the listen callback of every sharer, so the wait is for two
    // calls.
    ASSERT_TRUE(Poll([&] { return listens >= 2; }));  // both sharers are told
    EXPECT_EQ(_nx_tcp_server_socket_accept(&a, 0), NX_IN_PROGRESS);
    // Only the first accept gets the connection. The second sharer finds nothing left to take.
    EXPECT_EQ(_nx_tcp_server_socket_accept(&b, 0), NX_FAILURE);  // the first took it
    EXPECT_EQ(a.state, NX_TCP_ESTABLISHED);

    close(peer);
    ASSERT_TRUE(Poll([&] { return a.state == NX_TCP_PEER_CLOSED; }));
    // One more step runs before the count is read, and the disconnect callback must have fired
    // exactly once.
    EnetThread();
    EXPECT_EQ(disconnects, 1);
    NxPacket* p = Packet({1, 2, 3});
    // Sending on a socket the peer has closed fails, yet the packet is still released, so the
    // caller must not release it again.
    EXPECT_EQ(_nx_tcp_socket_send(&a, p, 0), NX_NOT_CONNECTED);
    EXPECT_EQ(p->state, kNxPacketFree);  // released all the same

    // A packet that is not allocated stays with the caller.
    EXPECT_EQ(_nx_tcp_socket_send(&a, p, 0), NX_INVALID_PACKET);

    // Deleting one sharer keeps the listener; deleting the last closes it.
    _nx_tcp_socket_delete(&a);
    // With one sharer deleted, the port still accepts connections.
    int again = ConnectLoopback(static_cast<int>(port));
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    _nx_tcp_socket_delete(&b);
    // Deleting the last sharer closes the listener, so a fresh connect is refused.
    EXPECT_LT(ConnectLoopback(static_cast<int>(port)), 0);
}

TEST_F(NxTest, ConnectIsEstablishedOnlyWhenItCompletes) {
    u32 port = FreePort();
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The plain server binds the offset port because the client connect below adds the offset to
    // the port it is given.
    sa.sin_port = htons(static_cast<u16>(port + Root_PortOffset()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    listen(server, 4);
    NxTcpSocket c;
    ASSERT_EQ(_nx_tcp_socket_create(&ip_, &c, "client", 0, 0, 128, 1024, nullptr, nullptr), NX_SUCCESS);
    ASSERT_EQ(_nx_tcp_client_socket_bind(&c, 0, 0), NX_SUCCESS);
    // With a non-zero wait the connect may finish at once or report that it is in progress. In
    // either case the state must not read as established before the handshake completes.
    u32 r = _nx_tcp_client_socket_connect(&c, kLoop, port, 100);  // a non-zero wait
    if (r == NX_IN_PROGRESS) {
        EXPECT_EQ(c.state, NX_TCP_CONNECTING);
        EXPECT_TRUE(Poll([&] { return c.state == NX_TCP_ESTABLISHED; }));
    } else {
        EXPECT_EQ(r, NX_SUCCESS);
    }
    EXPECT_EQ(c.state, NX_TCP_ESTABLISHED);
    _nx_tcp_socket_delete(&c);
    close(server);
}

// Sent at once, and held for the end of a step: a service that sends until
// the connection is full meets the kernel's limit either way.
TEST_F(NxTest, PartialSendIsCompletedInOrder) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "at once");
        u32 port = FreePort();
        NxTcpSocket srv;
        // The variable is static so that the captureless accept callback can record which socket
        // it accepted.
        static NxTcpSocket* accepted;
        accepted = nullptr;
        ASSERT_EQ(_nx_tcp_socket_create(&ip_, &srv, "srv", 0, 0, 128, 1024, nullptr, nullptr), NX_SUCCESS);
        ASSERT_EQ(_nx_tcp_server_socket_listen(&ip_, port - Root_PortOffset(), &srv, 0,
                                               [](NxTcpSocket* s, u32) {
                                                   if (_nx_tcp_server_socket_accept(s, 0) == NX_IN_PROGRESS)
                                                       accepted = s;
                                               }),
                  NX_SUCCESS);
        int peer = ConnectLoopback(static_cast<int>(port));
        ASSERT_GE(peer, 0);
        // The small receive and send buffers make the kernel refuse further data after a few
        // chunks, well inside the 2000-chunk bound.
        int small = 4096;
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(Poll([&] { return accepted != nullptr; }));
        setsockopt(srv.connFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

        // Send until the kernel refuses more; every accepted byte must arrive.
        u32 sentBytes = 0;
        // The counter wraps at 256, so the stream carries byte i equal to i mod 256. For example,
        // byte 1400 is 120.
        u8 seq = 0;
        bool refused = false;
        if (hold) Nx_HoldSends();
        for (int i = 0; i < 2000 && !refused; ++i) {
            std::vector<u8> chunk(1400);
            for (u8& b : chunk) b = seq++;
            NxPacket* p = Packet(chunk);
            u32 r = _nx_tcp_socket_send(&srv, p, 0);
            if (r == NX_SUCCESS) {
                sentBytes += 1400;
            } else {
                // A full kernel buffer is reported as a full transmit queue. Only chunks that
                // returned success count as sent.
                EXPECT_EQ(r, NX_TX_QUEUE_DEPTH);
                seq = static_cast<u8>(seq - 1400);  // not taken
                refused = true;
            }
        }
        // In the held mode, the sends queued during the span go out only here.
        if (hold) Nx_TransmitHeld();
        ASSERT_TRUE(refused);
        std::vector<u8> got;
        // The loop keeps stepping the Ethernet thread while it drains the peer, so bytes the
        // kernel refused earlier can be written as space frees up.
        for (int i = 0; i < 4000 && got.size() < sentBytes; ++i) {
            EnetThread();
            u8 buf[65536];
            pollfd pf{peer, POLLIN, 0};
            if (poll(&pf, 1, 2) > 0) {
                ssize_t n = recv(peer, buf, sizeof buf, 0);
                if (n > 0) got.insert(got.end(), buf, buf + n);
            }
        }
        ASSERT_EQ(got.size(), sentBytes);
        for (u32 i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], static_cast<u8>(i)) << "byte " << i;
        close(peer);
        _nx_tcp_socket_delete(&srv);
    }
}

TEST_F(NxTest, HeldSendsLeaveTogetherInOrderAndBeforeAClose) {
    // This is the real bound port. The client connect below subtracts the offset because the API
    // adds it back.
    const int port = static_cast<int>(FreePort() + Root_PortOffset());
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u16>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    listen(server, 16);
    // Enough connections for the sends to be spread over the helpers.
    constexpr int kConnections = 6;
    NxTcpSocket c[kConnections];
    int peer[kConnections];
    for (int i = 0; i < kConnections; ++i) {
        ASSERT_EQ(_nx_tcp_socket_create(&ip_, &c[i], "client", 0, 0, 128, 1024, nullptr, nullptr), NX_SUCCESS);
        ASSERT_EQ(_nx_tcp_client_socket_bind(&c[i], 0, 0), NX_SUCCESS);
        // The zero-wait connect returns immediately. Establishment is then waited for by polling.
        _nx_tcp_client_socket_connect(&c[i], kLoop, static_cast<u32>(port) - Root_PortOffset(), 0);
        ASSERT_TRUE(Poll([&] { return c[i].state == NX_TCP_ESTABLISHED; }));
        peer[i] = accept(server, nullptr, nullptr);
        ASSERT_GE(peer[i], 0);
    }
    // Each message is two bytes: a letter followed by the connection digit, so text('b', 3) is
    // "b3".
    auto text = [](char what, int i) { return std::vector<u8>{static_cast<u8>(what), static_cast<u8>('0' + i)}; };
    // All a peer has, up to n bytes, or until it closes.
    auto read = [](int fd, size_t n) {
        std::string got;
        char buf[64];
        pollfd pf{fd, POLLIN, 0};
        // Reading stops at n bytes, after a 2000 ms poll that sees nothing, or when recv reports
        // close or error.
        while (got.size() < n && poll(&pf, 1, 2000) > 0) {
            ssize_t k = recv(fd, buf, sizeof buf, 0);
            if (k <= 0) break;
            got.append(buf, static_cast<size_t>(k));
        }
        return got;
    };

    // While sends are held, each send returns success, but nothing reaches any peer until
    // Nx_TransmitHeld.
    Nx_HoldSends();
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_EQ(_nx_tcp_socket_send(&c[i], Packet(text('a', i)), 0), NX_SUCCESS);
        EXPECT_EQ(_nx_tcp_socket_send(&c[i], Packet(text('b', i)), 0), NX_SUCCESS);
    }
    for (int i = 0; i < kConnections; ++i) {
        pollfd pf{peer[i], POLLIN, 0};
        EXPECT_EQ(poll(&pf, 1, 0), 0) << "held, connection " << i;
    }
    // A connection closed while its bytes are held sends them first.
    _nx_tcp_socket_delete(&c[0]);
    EXPECT_EQ(read(peer[0], 100), "a0b0");
    Nx_TransmitHeld();
    for (int i = 1; i < kConnections; ++i) EXPECT_EQ(read(peer[i], 4), "a" + std::to_string(i) + "b" + std::to_string(i));

    // Outside a held span a send leaves at once.
    EXPECT_EQ(_nx_tcp_socket_send(&c[1], Packet(text('c', 1)), 0), NX_SUCCESS);
    EXPECT_EQ(read(peer[1], 2), "c1");
    for (int i = 0; i < kConnections; ++i) {
        _nx_tcp_socket_delete(&c[i]);
        close(peer[i]);
    }
    close(server);
}

TEST_F(NxTest, FailedMulticastJoinIsReportedAndTheSocketStaysUsable) {
    NxUdpSocket u;
    ASSERT_EQ(_nx_udp_socket_create(&ip_, &u, "udp", 0, 0, 64, 5), NX_SUCCESS);
    ASSERT_EQ(_nx_udp_socket_bind(&u, 0, 0), NX_SUCCESS);
    EXPECT_EQ(_nx_igmp_multicast_join(&ip_, 0x0A000001, &u), NX_FAILURE);  // not a group address
    EXPECT_EQ(ip_.groupCount, 0u);
    // The failed join leaves the socket's descriptor open, and the send that follows still
    // succeeds.
    EXPECT_GE(u.fd, 0);
    NxPacket* p = Packet({1, 2});
    EXPECT_EQ(_nx_udp_socket_send(&u, p, kLoop, 9), NX_SUCCESS);
    _nx_udp_socket_delete(&u);
}

TEST_F(NxTest, FullRegistryRefusesInsteadOfLeavingASocketUnpolled) {
    u32 port = FreePort();
    // One more socket than the registry has slots is allocated. These sockets are registered only
    // through listen and relisten.
    auto sockets = std::make_unique<NxTcpSocket[]>(kNxRegistrySlots + 1);
    ASSERT_EQ(_nx_tcp_server_socket_listen(&ip_, port - Root_PortOffset(), &sockets[0], 0,
                                           [](NxTcpSocket*, u32) {}),
              NX_SUCCESS);
    // Slot 0 went to the listen call above, so the loop fills slots 1 to kNxRegistrySlots minus 1.
    for (u32 i = 1; i < kNxRegistrySlots; ++i)
        ASSERT_EQ(_nx_tcp_server_socket_relisten(&ip_, port - Root_PortOffset(), &sockets[i]), NX_SUCCESS) << i;
    EXPECT_EQ(Nx_RegisteredCount(), kNxRegistrySlots);
    // The relisten that would exceed the registry is refused outright, and its socket stays
    // closed, rather than being set up without being polled.
    EXPECT_EQ(_nx_tcp_server_socket_relisten(&ip_, port - Root_PortOffset(), &sockets[kNxRegistrySlots]),
              NX_FAILURE);
    EXPECT_EQ(sockets[kNxRegistrySlots].state, NX_TCP_CLOSED);
    // Unlistening the port drops every sharer, which empties the registry.
    _nx_tcp_server_socket_unlisten(&ip_, port - Root_PortOffset());
    EXPECT_EQ(Nx_RegisteredCount(), 0u);
}

TEST_F(NxTest, PingReplyIsHandedOverStillAllocated) {
    // An ICMP socket needs raw-socket permission, so without it the test is skipped rather than
    // failed.
    if (_nx_icmp_enable(&ip_) != NX_SUCCESS) GTEST_SKIP() << "raw sockets are not allowed here";
    // The first call only sends the echo request and reports that it is in progress.
    ASSERT_EQ(_nx_icmp_ping(&ip_, kLoop, nullptr, 0, nullptr, 1000), NX_IN_PROGRESS);
    NxPacket* answer = nullptr;
    // Until the echo has come back over loopback (the bound is only a guard).
    u32 r = NX_FAILURE;
    // Repeating the same ping call collects the reply once it has arrived. The assignment keeps
    // the last result for the checks that follow.
    EXPECT_TRUE(WaitUntil([&] { return (r = _nx_icmp_ping(&ip_, kLoop, nullptr, 0, &answer, 100000)) == NX_SUCCESS; }, 20000));
    ASSERT_EQ(r, NX_SUCCESS);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->state, kNxPacketAllocated);
    EXPECT_GT(answer->length, 0u);
    // The high nibble of the first byte is the IP version, which is 4 for an IPv4 header.
    EXPECT_EQ(answer->payloadStart[0] >> 4, 4);  // an IPv4 header, readable after the call
    _nx_packet_release(answer);
    close(ip_.icmpFd);
}

}  // namespace
