// The MQTT client in-process against Debian's mosquitto broker on loopback,
// with the tests' payload plug-in loaded from the table: registers published
// and written from received messages, status bits and counts, the receive
// slots' limits, queueing while the broker is away, the enable bit, a broker
// address moved in a register, TLS with client certificates and a password
// file, and a broker found by host name through dnsmasq.
//
// The client's time-outs run on the hand-advanced clock; the broker and the
// library's network thread run in host time, so the test waits for their
// events (bounded in passes) while it steps the client.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/root.h"
#include "remote/dnsClient.h"
#include "remote/mqtt.h"
#include "testsupport/loopback.h"
#include "testsupport/ladder_builder.h"
#include "testsupport/manual_clock.h"
#include "testsupport/mqtt_broker.h"
#include "testsupport/mqtt_table.h"
#include "testsupport/reg_fixture.h"
#include "testsupport/temp_root.h"

namespace {

// Status() reads bit fields counted from here: the two low bits, one connected bit per connection
// from bit 3, 32-bit words at 16 and 48, and words for connection 0 from 80 on.
constexpr u32 kStatus = lreg::R(900);
// Enable() writes a single bit here from a byte holding 0 or 1. The table built by Store() names
// this register, so clearing it reaches the running client.
constexpr u32 kEnable = lreg::R(950);  // bit 0

// Each test gets its own temporary root, register fixture, hand-advanced clock and broker object.
// SetUp clears client and DNS state before any table is stored, and TearDown resets the client
// again, so the next test starts with no connections.
class MqttClient : public ::testing::Test {
protected:
    void SetUp() override {
        Root_Init();
        Mqtt_Reset();
        Dns_Reset();
        // TearDown puts this system register back to 0.
        SR_Put(5, 2);
        image_ = MqttTestPluginImage();
        // Every Spec() carries this image, so an empty one would leave no connection able to load
        // its plug-in.
        ASSERT_FALSE(image_.empty());
        // Tests start enabled; only the publishing test clears the bit, and it does so explicitly.
        Enable(true);
    }
    void TearDown() override {
        Mqtt_Reset();
        SR_Put(5, 0);
    }

    MqttConnectionSpec Spec(u8 number = 0) {
        MqttConnectionSpec s;
        s.number = number;
        // Plug-in registers sit 100 apart per connection: connection 0 at R1, connection 1 at
        // R101.
        s.pluginBase = lreg::R(1 + 100 * number);
        // The live broker's port by default; the relay and DNS tests overwrite it.
        s.port = static_cast<u16>(broker_.Port());
        s.image = image_;
        return s;
    }
    // Storing again replaces the whole table, which the no-subscription test uses to change a
    // connection that is already live.
    void Store(const std::vector<MqttConnectionSpec>& specs) { MqttTable_Store(MqttTableBody(kStatus, kEnable, specs)); }
    void Enable(bool on) {
        const u8 b = on ? 1 : 0;
        PlcReg_Set(kEnable, &b, 1);
    }
    static u16 Reg(u32 n) {
        u16 v = 0;
        PlcReg_Get(&v, lreg::R(n), 16);
        return v;
    }
    static void SetReg(u32 n, u16 v) { PlcReg_Set(lreg::R(n), &v, 16); }
    // Offsets are in bits from kStatus, so Status(80 + 64, 32) reads the 32-bit word starting 144
    // bits in.
    static u32 Status(u32 bit, u32 bits) {
        u32 v = 0;
        PlcReg_Get(&v, kStatus + bit, bits);
        return v;
    }
    // Connection 0's bit is 3 and connection 1's is 4.
    static bool ConnectedBit(int i) { return Status(3 + static_cast<u32>(i), 1) != 0; }

    // Steps the client until cond holds; each pass waits for the callbacks'
    // signal a moment at most.
    static bool PumpUntil(const std::function<bool()>& cond, int passes = 20000) {
        // With the default 20000 passes and at most 2 ms of polling each, a wait gives up after
        // roughly 40 seconds of host time plus the client's own work.
        for (int i = 0; i < passes; ++i) {
            mqttStateLoop();
            if (cond()) return true;
            // The set is rebuilt each pass because sockets come and go as connections open, drop
            // and resolve names.
            std::vector<pollfd> fds;
            Mqtt_PollSet(fds);
            Dns_PollSet(fds);
            ::poll(fds.data(), fds.size(), 2);
        }
        return false;
    }
    // The callback has no captures, so it travels as a plain function pointer; the pointer and the
    // result travel through one context struct while Mqtt_WithLock holds connection i's lock.
    static u32 Locked(int i, u32 (*read)(const MqttConnectionState&)) {
        struct Ctx {
            u32 (*read)(const MqttConnectionState&);
            u32 value;
        } ctx{read, 0};
        Mqtt_WithLock(i, [](MqttConnectionState& c, void* p) {
            auto* x = static_cast<Ctx*>(p);
            x->value = x->read(c);
        }, &ctx);
        return ctx.value;
    }
    // Only the first subscription is checked; the flood test waits for the second one itself.
    static bool Subscribed(int i) {
        return Locked(i, [](const MqttConnectionState& c) { return u32{c.subscriptions[0].subscribed}; }) != 0;
    }
    static u32 Received(int i) {
        return Locked(i, [](const MqttConnectionState& c) { return c.receivedCount; });
    }
    // Both conditions are needed, because a message the broker gets before the subscription is in
    // place is not delivered.
    bool Ready(int i = 0) { return PumpUntil([i] { return ConnectedBit(i) && Subscribed(i); }); }

    TempRoot root_;
    RegFixture regs_;
    ManualClock clock_;
    MqttBroker broker_;
    std::vector<u8> image_;
};

TEST_F(MqttClient, PublishesRegistersAndWritesReceivedMessages) {
    ASSERT_TRUE(broker_.Start(root_.Dir()));
    MqttConnectionSpec s = Spec();
    s.version[0] = 3, s.version[1] = 1, s.version[2] = 0;  // MQTT 3.1
    s.clientId = "plc-one";
    Store({s});
    MqttSubscriber sub;
    ASSERT_TRUE(sub.Start(broker_, "plc/#", root_.Dir() + "/sub.txt"));
    ASSERT_TRUE(Ready());
    EXPECT_NE(broker_.Log().find("as plc-one (p1,"), std::string::npos) << broker_.Log();

    // The first value goes out before the register changes; changed before
    // that, the change would be the first value.
    ASSERT_TRUE(PumpUntil([&] { return sub.Has("plc/0/R1 0"); })) << sub.Text();
    SetReg(1, 1234);
    ASSERT_TRUE(PumpUntil([&] { return sub.Has("plc/0/R1 1234"); })) << sub.Text();
    // QoS 1 publish from the broker side, aimed at the subscription's topic.
    ASSERT_EQ(broker_.Publish("plc/0/s0/R5", "4321", "-q 1"), 0);
    ASSERT_TRUE(PumpUntil([] { return Reg(5) == 4321; }));
    // R100 ends at 1 after the single message; the flood test bounds it by the message count.
    EXPECT_EQ(Reg(100), 1);

    // Status: table bits, connected bit 3, counts of connection 0 and totals.
    ASSERT_TRUE(PumpUntil([] { return Status(80 + 32, 32) == 1; }));
    // Both low status bits must be set.
    EXPECT_EQ(Status(0, 8) & 3, 3u);
    EXPECT_GE(Status(80, 32), 2u);  // the first value and 1234
    // With a single connection the total at 16 equals connection 0's count at 80.
    EXPECT_EQ(Status(16, 32), Status(80, 32));
    // Total received, matching connection 0's word at 112.
    EXPECT_EQ(Status(48, 32), 1u);
    // Nothing is queued while the broker is reachable.
    EXPECT_EQ(Status(80 + 64, 32), 0u);

    // Clearing the enable bit disconnects, stops and destroys within a few passes.
    Enable(false);
    int passes = 0;
    // The counter includes the pass on which the condition first holds, so 10 bounds the passes,
    // counting that one.
    ASSERT_TRUE(PumpUntil([&] {
        ++passes;
        return Mqtt_Connection(0).client == nullptr && !ConnectedBit(0);
    }));
    EXPECT_LE(passes, 10);
    // The library's network loop has stopped as well, not just the socket.
    EXPECT_EQ(Mqtt_Connection(0).loopRunning, 0);
}

TEST_F(MqttClient, ReceiveSlotsDropWhatDoesNotFit) {
    ASSERT_TRUE(broker_.Start(root_.Dir()));
    Store({Spec()});
    ASSERT_TRUE(Ready());
    SetReg(99, 1);  // the plug-in leaves the slots alone
    // 4096 bytes: too big for a slot's payload, so slot 0 keeps the topic and is marked too long.
    const std::string big(4096, 'b');
    ASSERT_EQ(broker_.Publish("plc/0/s0/big", big, "-q 1"), 0);
    ASSERT_EQ(broker_.Publish("plc/0/s0/" + std::string(291, 't'), "long topic", "-q 1"), 0);  // 300 characters
    // Eight small messages after the big one: slot 0 is already taken, so only R1..R7 find room.
    for (int k = 1; k <= 8; ++k) ASSERT_EQ(broker_.Publish("plc/0/s0/R" + std::to_string(k), std::to_string(k), "-q 1"), 0);
    // The count includes the dropped messages: 1 big + 1 long topic + 8 small = 10.
    ASSERT_TRUE(PumpUntil([] { return Received(0) == 10; }));

    struct Slots {
        u32 used;
        u8 flags[8];
        std::string topics[8];
        u32 lengths[8];
        bool bigCleared;
    } seen{};
    // The block is copied out under the lock because the callbacks fill it on the network thread.
    Mqtt_WithLock(0, [](MqttConnectionState& c, void* p) {
        auto* s = static_cast<Slots*>(p);
        const MqttReceiveBlock& b = c.receive[0];
        s->used = b.used;
        for (int k = 0; k < 8; ++k) {
            s->flags[k] = b.slots[k].flag;
            s->topics[k] = b.slots[k].topic;
            s->lengths[k] = b.slots[k].payloadLength;
        }
        // Checks the first and the last byte of slot 0's payload.
        s->bigCleared = b.slots[0].payload[0] == 0 && b.slots[0].payload[4095] == 0;
    }, &seen);
    EXPECT_EQ(seen.used, 8u);
    EXPECT_EQ(seen.flags[0], kMqttSlotTooLong);  // 4,096 bytes: topic kept, payload cleared
    EXPECT_EQ(seen.topics[0], "plc/0/s0/big");
    EXPECT_TRUE(seen.bigCleared);
    // The long topic was dropped; R1..R7 took slots 1..7 and R8, a ninth
    // message for a full block, was dropped.
    for (int k = 1; k < 8; ++k) {
        EXPECT_EQ(seen.flags[k], kMqttSlotStored);
        EXPECT_EQ(seen.topics[k], "plc/0/s0/R" + std::to_string(k));
        EXPECT_EQ(seen.lengths[k], 1u);
    }
    // Once the plug-in reads again, the slots are written to registers and
    // new messages are stored.
    SetReg(99, 0);
    ASSERT_TRUE(PumpUntil([] { return Reg(7) == 7; }));
    // R8 was dropped, so its register was never written.
    EXPECT_EQ(Reg(8), 0);
    ASSERT_EQ(broker_.Publish("plc/0/s0/R8", "88", "-q 1"), 0);
    ASSERT_TRUE(PumpUntil([] { return Reg(8) == 88; }));
}

TEST_F(MqttClient, AMessageWithNoSubscriptionToHoldItIsDropped) {
    ASSERT_TRUE(broker_.Start(root_.Dir()));
    MqttConnectionSpec s = Spec();
    Store({s});
    ASSERT_TRUE(Ready());
    // The broker keeps the subscription while the table now names none.
    s.subscriptions = 0;
    // Same connection, now naming no subscriptions.
    Store({s});
    ASSERT_TRUE(PumpUntil([] { return Mqtt_Connection(0).subscriptionCount == 0; }));
    ASSERT_EQ(broker_.Publish("plc/0/s0/R5", "9", "-q 1"), 0);
    // The message still counts as received even though nothing can hold it.
    ASSERT_TRUE(PumpUntil([] { return Received(0) == 1; }));
    // Both the used count of block 0 and the block index stay 0, so nothing was stored.
    EXPECT_EQ(Locked(0, [](const MqttConnectionState& c) { return c.receive[0].used + c.currentBlock; }), 0u);
    EXPECT_EQ(Reg(5), 0);
}

TEST_F(MqttClient, PublishEntriesOverTheirFieldsAreRefused) {
    ASSERT_TRUE(broker_.Start(root_.Dir()));
    Store({Spec()});
    MqttSubscriber sub;
    ASSERT_TRUE(sub.Start(broker_, "t/#", root_.Dir() + "/sub.txt"));
    ASSERT_TRUE(Ready());
    // Entries are filled directly in the live state before any pumping, from the test thread.
    MqttConnectionState& c = Mqtt_Connection(0);
    auto prepare = [](MqttPublishEntry& e, const char* topic, u32 length) {
        std::snprintf(e.topic, sizeof e.topic, "%s", topic);
        // The whole payload field is filled so that only payloadLength decides what goes out.
        std::memset(e.payload, 'p', sizeof e.payload);
        e.payloadLength = length;
        e.qos = 1;
        e.state = kMqttEntryReady;
    };
    // Entry 100 asks for 10000 bytes; the test expects it to be closed without being sent.
    prepare(c.publish[100], "t/huge", 10000);
    prepare(c.publish[101], "", 4);
    // Entry 102 is 4096 bytes long, and the test expects it to go out in full.
    prepare(c.publish[102], "t/full", 4096);
    // Seeing t/full shows the client has passed over the entries at least once, so the other two
    // can be judged.
    ASSERT_TRUE(PumpUntil([&] { return sub.Text().find("t/full ") != std::string::npos; })) << sub.Text();
    EXPECT_EQ(c.publish[100].state, kMqttEntryDone);
    EXPECT_EQ(sub.Text().find("t/huge"), std::string::npos);
    EXPECT_EQ(c.publish[101].state, kMqttEntryReady);  // an empty topic is never published
}

TEST_F(MqttClient, QosOneEntriesQueuedWhileTheBrokerIsAwayArriveLater) {
    ASSERT_TRUE(broker_.Start(root_.Dir()));
    // The controller reaches the broker through a relay the test can cut, so
    // the subscriber stays connected throughout.
    const int relayPort = FreeLoopbackPort();
    PeerProcess relay;
    // exec makes socat the process that Stop() ends; fork gives each connection its own child.
    const std::string relayCmd = "exec socat TCP-LISTEN:" + std::to_string(relayPort) +
                                 ",bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:" + std::to_string(broker_.Port());
    ASSERT_TRUE(relay.Start("", relayCmd));
    // Waits up to about 5 seconds for the relay to accept.
    for (int i = 0; i < 500 && !TcpAccepts("127.0.0.1", relayPort); ++i) SleepHostMs(10);
    MqttConnectionSpec s = Spec();
    s.port = static_cast<u16>(relayPort);
    Store({s});
    MqttSubscriber sub;
    ASSERT_TRUE(sub.Start(broker_, "plc/#", root_.Dir() + "/sub.txt"));
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(PumpUntil([&] { return sub.Has("plc/0/R1 0"); }));

    relay.Stop();  // its children end with it: the connection drops
    ASSERT_TRUE(PumpUntil([] { return !ConnectedBit(0); }));
    for (u16 v : {71, 72, 73}) {
        SetReg(1, v);
        // Each change while disconnected adds one to the word at 144: 71 gives 1, 72 gives 2, 73
        // gives 3.
        ASSERT_TRUE(PumpUntil([&] { return Status(80 + 64, 32) == static_cast<u32>(v - 70); }));
    }
    EXPECT_FALSE(sub.Has("plc/0/R1 71"));

    // Same port as before, so the client reconnects without any table change.
    ASSERT_TRUE(relay.Start("", relayCmd));
    // The test waits for 73, the last value, and then checks that 71 and 72 arrived too.
    ASSERT_TRUE(PumpUntil([&] { return sub.Has("plc/0/R1 73"); }, 20000)) << sub.Text();
    EXPECT_TRUE(sub.Has("plc/0/R1 71"));
    EXPECT_TRUE(sub.Has("plc/0/R1 72"));
    // Once connected again, the queued count drains back to 0.
    ASSERT_TRUE(PumpUntil([] { return ConnectedBit(0) && Status(80 + 64, 32) == 0; }));
}

TEST_F(MqttClient, BrokerAddressMovedInARegister) {
    ASSERT_TRUE(broker_.Start(root_.Dir(), "127.0.0.1"));
    MqttBroker second;
    // Same port on a second loopback address, so only the address in R500 tells the two brokers
    // apart.
    ASSERT_TRUE(second.Start(root_.Dir(), "127.0.0.2", broker_.Port()));
    MqttConnectionSpec s = Spec();
    // Form 3 takes the broker's IPv4 address from the register named in address.
    s.addressForm = 3;
    s.address = lreg::R(500);
    Store({s});
    auto point = [](u32 ip) {
        u8 raw[4];
        // Little-endian, so 0x7F000001 is 127.0.0.1.
        PutLe32(raw, ip);
        PlcReg_Set(lreg::R(500), raw, 32);
    };
    point(0x7F000001);
    ASSERT_TRUE(Ready());
    ASSERT_EQ(broker_.Publish("plc/0/s0/R5", "1", "-q 1"), 0);
    ASSERT_TRUE(PumpUntil([] { return Reg(5) == 1; }));

    point(0x7F000002);
    // Moving the address drops the current connection before the client connects to the new one.
    ASSERT_TRUE(PumpUntil([] { return !ConnectedBit(0); }));
    ASSERT_TRUE(Ready());
    EXPECT_STREQ(Mqtt_Connection(0).address, "127.0.0.2");
    ASSERT_EQ(second.Publish("plc/0/s0/R5", "2", "-q 1"), 0);
    ASSERT_TRUE(PumpUntil([] { return Reg(5) == 2; }));
}

TEST_F(MqttClient, AConnectionWithoutItsImageDoesNotStopTheNext) {
    ASSERT_TRUE(broker_.Start(root_.Dir()));
    MqttConnectionSpec a = Spec(0), b = Spec(1);
    // Connection 0 has no plug-in image; connection 1 must still come up.
    a.noImage = true;
    Store({a, b});
    ASSERT_TRUE(Ready(1));
    EXPECT_EQ(Mqtt_Connection(0).plugin.loaded, 0);
    EXPECT_FALSE(ConnectedBit(0));
}

// Many messages while the plug-in reads the slots in every scan: run under
// ThreadSanitizer (PLC_TSAN) this shows the callbacks and the scan apart.
TEST_F(MqttClient, FloodWhileThePlugInReads) {
    ASSERT_TRUE(broker_.Start(root_.Dir()));
    MqttConnectionSpec s = Spec();
    // A second subscription, whose topic s1 the flood uses.
    s.subscriptions = 2;
    Store({s});
    ASSERT_TRUE(Ready());
    ASSERT_TRUE(PumpUntil([] {
        return Locked(0, [](const MqttConnectionState& c) { return u32{c.subscriptions[1].subscribed}; }) != 0;
    }));
    const std::string lines = root_.Dir() + "/lines.txt";
    {
        std::ofstream f(lines);
        // 500 lines, one message each with mosquitto_pub -l.
        for (int k = 0; k < 500; ++k) f << k << "\n";
    }
    PeerProcess flood;
    ASSERT_TRUE(flood.Start("", "exec mosquitto_pub " + broker_.Target() + " -q 1 -t plc/0/s1/n -l < " + lines));
    ASSERT_TRUE(PumpUntil([] { return Received(0) >= 500; }, 20000));
    ASSERT_TRUE(PumpUntil([] { return Reg(100) > 0; }));
    // The plug-in count can't exceed the number of messages sent.
    EXPECT_LE(Reg(100), 500);
}

TEST_F(MqttClient, TlsWithClientCertificatesAndAPasswordFile) {
    const std::string d = root_.Dir() + "/pki";
    const std::string script =
        "set -e; mkdir -p " + d + "; cd " + d +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null"
        "; printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext 2>/dev/null"
        "; openssl req -newkey rsa:2048 -passout pass:keypass -keyout client.key -out client.csr -subj /CN=plc "
        "2>/dev/null"
        "; openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 "
        "2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -keyout sub.key -out sub.csr -subj /CN=sub 2>/dev/null"
        "; openssl x509 -req -in sub.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out sub.pem -days 2 2>/dev/null"
        "; mosquitto_passwd -b -c passwd plcuser plcpass; mosquitto_passwd -b passwd subuser subpass";
    ASSERT_EQ(std::system(script.c_str()), 0);
    auto read = [&](const std::string& f) {
        std::vector<u8> v;
        // Reads the file contents, capped at 1 MiB.
        EXPECT_TRUE(File_ReadAll(d + "/" + f, v, 1 << 20));
        return std::string(v.begin(), v.end());
    };
    // The broker demands both a client certificate and a password, so the client needs all of its
    // credentials to connect.
    ASSERT_TRUE(broker_.Start(root_.Dir(), "127.0.0.1", 0,
                              "cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                                  "/server.key\nrequire_certificate true\npassword_file " + d + "/passwd\n"));
    MqttConnectionSpec s = Spec();
    s.tls = true;
    s.certData = 2;
    // The CA, certificate and key are passed as PEM contents, not as paths.
    s.ca = read("ca.pem");
    s.cert = read("client.pem");
    s.key = read("client.key");
    // Must match the passphrase that the script used for client.key.
    s.keyPass = "keypass";
    s.user = "plcuser";
    s.password = "plcpass";
    Store({s});
    // The subscriber and the extra publish use their own certificate and user, under the same CA.
    const std::string subTls = "--cafile " + d + "/ca.pem --cert " + d + "/sub.pem --key " + d +
                               "/sub.key -u subuser -P subpass";
    MqttSubscriber sub;
    ASSERT_TRUE(sub.Start(broker_, "plc/#", root_.Dir() + "/sub.txt", subTls));
    ASSERT_TRUE(Ready());
    SetReg(1, 555);
    ASSERT_TRUE(PumpUntil([&] { return sub.Has("plc/0/R1 555"); })) << sub.Text();
    ASSERT_EQ(broker_.Publish("plc/0/s0/R5", "66", "-q 1 " + subTls), 0);
    ASSERT_TRUE(PumpUntil([] { return Reg(5) == 66; }));
}

TEST_F(MqttClient, BrokerNamedByHostNameThroughDnsmasq) {
    NetNamespacePair ns;
    ASSERT_TRUE(ns.Create("10.9.0.1/24")) << ns.Error();
    ns.CtlIp("addr add 10.9.0.2/24 dev eth0");
    ns.CtlIp("link set eth0 up");
    const std::string pidFile = root_.Dir() + "/dnsmasq.pid";
    int st = -1;
    // --local=/test/ keeps .test names local to this server, so missing.test gets a not-found
    // answer instead of being forwarded.
    const std::string out = ns.InPeer("dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=10.9.0.1 "
                                      "--user=root --pid-file=" + pidFile +
                                          " --local=/test/ --host-record=broker.test,10.9.0.1 2>&1",
                                      &st);
    ASSERT_EQ(st, 0) << out;
    // The client's resolver reads resolv.conf under the temporary root, which here names only
    // dnsmasq.
    ASSERT_TRUE(File_WriteAtomic(root_.Path("/etc/resolv.conf"), "nameserver 10.9.0.1\n", 20));
    ASSERT_TRUE(broker_.Start(root_.Dir(), "10.9.0.1", 1883, "", ns.Peer()));
    // A name the server does not know is not tried at "0.0.0.0", where a
    // broker of the controller's own machine listens.
    MqttBroker local;
    ASSERT_TRUE(local.Start(root_.Dir(), "127.0.0.1", 1883, "", ns.Controller()));
    MqttConnectionSpec s = Spec(), unknown = Spec(1);
    // Form 2 takes the broker from a host name.
    s.addressForm = unknown.addressForm = 2;
    s.host = "broker.test";
    unknown.host = "missing.test";
    s.port = unknown.port = 1883;
    Store({s, unknown});
    {
        // The client's thread and sockets must start inside the controller namespace to reach
        // 10.9.0.1.
        NetNamespaceStay stay(ns.Controller());
        ASSERT_TRUE(stay.Entered());
        ASSERT_TRUE(Ready());
        EXPECT_STREQ(Mqtt_Connection(0).address, "10.9.0.1");
        // 300 passes give the unknown name time to fail; the result is ignored.
        PumpUntil([] { return false; }, 300);
        EXPECT_FALSE(ConnectedBit(1));
        EXPECT_STREQ(Mqtt_Connection(1).address, "0.0.0.0");
        Mqtt_Reset();  // the client's thread and sockets end inside
    }
    std::vector<u8> pid;
    // dnsmasq runs on its own, so it is stopped through its pid file.
    if (File_ReadAll(pidFile, pid, 64)) ::kill(std::atoi(std::string(pid.begin(), pid.end()).c_str()), SIGTERM);
}

}  // namespace
