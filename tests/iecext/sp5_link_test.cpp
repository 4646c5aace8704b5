// The runtimes' serial link over a pseudo-terminal pair: a master on one end
// and a slave on the other, both through the runtime's borrowed serial port,
// stepped by hand with the VM time; files land in the runtime's folder of a
// fresh root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "iec/ext/q4sp5fl.h"
#include "iec/ext/q4sp5ftm.h"
#include "iec/ext/q4sp5fts.h"
#include "iec/ext/q4sp5tlm.h"
#include "iec/ext/q4sp5tls.h"
#include "iec/kernel/q4file.h"
#include "iec/kernel/q4link.h"
#include "platform/fileio.h"
#include "platform/root.h"
#include "testsupport/temp_root.h"

namespace {

using Bytes = std::vector<u8>;

// The two ports the runtime can borrow are the two ends of one pty pair:
// MJ1 (register 290 = 0) the master's end, MJ3 (10) the slave's.
struct PtyPorts {
    static int mj1, mj3;
    static int Descriptor(int which) { return which == kQ4PortMJ1 ? mj1 : which == kQ4PortMJ3 ? mj3 : -1; }
    static u32 Host() { return 0; }
    static void HandBack(int) {}
};
int PtyPorts::mj1 = -1, PtyPorts::mj3 = -1;

constexpr u16 kStation = 0x0102;

class Sp5 : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = q4LinkPeers;
        savedSelect_ = SR_Get(163);
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(::openpty(&line_, &far_, nullptr, &raw, nullptr), 0);
        for (int fd : {line_, far_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        PtyPorts::mj1 = line_;
        PtyPorts::mj3 = far_;
        q4LinkPeers.descriptor = PtyPorts::Descriptor;
        q4LinkPeers.hostCode = PtyPorts::Host;
        q4LinkPeers.handBack = PtyPorts::HandBack;
    }
    void TearDown() override {
        ::close(line_);
        ::close(far_);
        q4LinkPeers = saved_;
        SR_Put(163, savedSelect_);
    }
    // Opens through the runtime's serial port: the master's end or the
    // slave's.
    template <typename F>
    void AtMasterEnd(F open) {
        SR_Put(163, 0);
        ASSERT_EQ(open(), 1);
    }
    template <typename F>
    void AtSlaveEnd(F open) {
        SR_Put(163, 10);
        ASSERT_EQ(open(), 1);
    }
    // Raw bytes onto the line towards the slave's end.
    void Line(const Bytes& b) { ASSERT_EQ(::write(line_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Steps until done() holds; false when it never does. The VM time moves
    // on by one ms in a step only once the line is quiet (the pty hands bytes
    // over a little later than they were written), so that a time-out means
    // a missing answer, not a slow machine. A test that leaves bytes unread
    // on purpose lets the time run (watch false).
    bool Run(const std::function<bool()>& done, u32 steps = 20000, bool watch = true) {
        for (u32 k = 0, busy = 0; k < steps && busy < 100000;) {
            if (done()) return true;
            if (watch && Readable(2)) {
                ++busy;
                continue;
            }
            busy = 0;
            ++k;
            ++now_;
        }
        return false;
    }
    bool Readable(int waitMs) {
        pollfd p[2] = {{line_, POLLIN, 0}, {far_, POLLIN, 0}};
        return ::poll(p, 2, waitMs) > 0;
    }
    // Throws away what is still on the line either way.
    void Drain() {
        u8 b[256];
        while (Readable(5))
            for (int fd : {line_, far_})
                while (::read(fd, b, sizeof b) > 0) {}
    }
    TempRoot root_;
    Q4LinkPeers saved_;
    u16 savedSelect_ = 0;
    int line_ = -1, far_ = -1;
    u32 now_ = 5000;
};

Bytes Frame(const Q4SP5Header& h, const Bytes& data) {
    Bytes f(kSP5MaxFrame);
    f.resize(Q4SP5_BuildFrame(h, data.data(), f.data()));
    return f;
}

Q4SP5Header Header(u8 kind, u8 sequence, u16 length, u16 station = kStation) {
    Q4SP5Header h;
    h.station = station;
    h.kind = kind;
    h.sequence = sequence;
    h.message = 1;
    h.length = length;
    return h;
}

Bytes Pattern(u32 n, u8 seed) {
    Bytes b(n);
    for (u32 k = 0; k < n; ++k) b[k] = static_cast<u8>(k * 31 + seed + k / 251);
    return b;
}

}  // namespace

TEST(Sp5Codec, FrameLayoutAndCrc) {
    // CRC-16/MODBUS check value: "123456789" gives 0x4B37, whatever the cut
    // between header and data.
    const u8* digits = reinterpret_cast<const u8*>("123456789");
    EXPECT_EQ(Q4SP5_FrameCrc(digits, digits + 8, 1), 0x4B37);

    Q4SP5Header h;
    h.station = 0x1234;
    h.kind = 'S';
    h.sequence = 7;
    h.message = 9;
    h.segment = 0x82;
    h.length = 1;
    const Bytes f = Frame(h, {'9'});
    const Bytes expected = {'S', 'P', '5', 0x12, 0x34, 'S', 7, 9, 0x82, 0x00, 0x01, '9'};
    ASSERT_EQ(f.size(), expected.size() + 3);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + expected.size()), expected);
    const u16 crc = Q4SP5_FrameCrc(&f[3], &f[11], 1);
    EXPECT_EQ(f[12], crc >> 8);
    EXPECT_EQ(f[13], crc & 0xFF);
    EXPECT_EQ(f[14], ']');

    h.length = kSP5MaxData + 1;
    u8 out[kSP5MaxFrame];
    EXPECT_EQ(Q4SP5_BuildFrame(h, digits, out), 0u);
}

TEST_F(Sp5, ReceiverFindsTheNextGoodFrame) {
    const Bytes good = Frame(Header('Q', 3, 4), {'g', 'o', 'o', 'd'});
    Bytes badCrc = Frame(Header('Q', 4, 3), {'b', 'a', 'd'});
    badCrc[12] ^= 0xFF;
    Bytes tooLong = {'S', 'P', '5'};
    u8 header[8];
    Q4SP5_PutHeader(Header('Q', 5, kSP5MaxData + 1), header);
    tooLong.insert(tooLong.end(), header, header + 8);
    Bytes badEnd = Frame(Header('Q', 6, 2), {'x', 'y'});
    badEnd.back() = '>';
    // An outer header that announces 100 bytes, with a whole frame inside.
    Bytes outer = {'S', 'P', '5'};
    Q4SP5_PutHeader(Header('Q', 7, 100), header);
    outer.insert(outer.end(), header, header + 8);
    outer.insert(outer.end(), {'z', 'z'});

    struct Case {
        const char* what;
        Bytes before;
        bool crcGood;  // of the frame delivered
    } cases[] = {
        {"noise and a broken start", {'x', 'S', 'S', 'P', 'X', 'S', 'P'}, true},
        {"a frame announcing 1,025 bytes", tooLong, true},
        {"a frame whose last byte is not ]", badEnd, true},
        {"an outer frame hiding the good one", outer, true},
    };
    Q4SP5Frame f;
    AtSlaveEnd([&] { return Q4SP5Frm_Open(&f, "19200,N,8,1"); });
    Q4SP5Header h;
    u8 data[kSP5MaxData];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes line = c.before;
        line.insert(line.end(), good.begin(), good.end());
        Line(line);
        ASSERT_TRUE(Run([&] { return Q4SP5Frm_Receive(&f, &h, data, 0) == 1; }, 50));
        EXPECT_EQ(h.sequence, 3);
        EXPECT_EQ(std::string(data, data + h.length), "good");
        EXPECT_EQ(Q4SP5Frm_CheckCRC(&f, &h, data), 1);
        EXPECT_FALSE(Run([&] { return Q4SP5Frm_Receive(&f, &h, data, 0) == 1; }, 5));  // nothing more
    }
    // A frame with a broken CRC comes up, and is known as such.
    Line(badCrc);
    ASSERT_TRUE(Run([&] { return Q4SP5Frm_Receive(&f, &h, data, 0) == 1; }, 50));
    EXPECT_EQ(h.sequence, 4);
    EXPECT_EQ(Q4SP5Frm_CheckCRC(&f, &h, data), 0);
    Q4SP5Frm_Close(&f);
}

TEST_F(Sp5, MessagesOfEveryLengthGoInSegments) {
    // Each row: a master that segments or not, the request's length; the
    // slave answers with the request reversed and one byte more, so that
    // the answers cross the segment size too.
    struct Case {
        bool segmented;
        u32 length;
        u8 lastRequestSegment;  // segment byte of the request's last frame
    } cases[] = {
        {true, 1, 0},      {true, 239, 0},     {true, 240, 0},     {true, 241, 0x82},
        {true, 480, 0x82}, {true, 481, 0x83},  {true, 1023, 0x85}, {true, 1024, 0x85},
        {false, 1024, 0},  {false, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.segmented ? "S " : "Q ") << c.length);
        auto master = std::make_unique<Q4SP5Tlm>();
        auto slave = std::make_unique<Q4SP5Tls>();
        AtMasterEnd([&] { return Q4SP5Tlm_Open(master.get(), c.segmented ? kSP5TlmSegmented : 0, "", 200, 3); });
        AtSlaveEnd([&] { return Q4SP5Tls_Open(slave.get(), 0, kStation, ""); });
        const Bytes request = Pattern(c.length, static_cast<u8>(c.length));
        Bytes answer(request.rbegin(), request.rend());
        if (answer.size() < kSP5MaxData) answer.push_back(0xEE);
        ASSERT_EQ(Q4SP5Tlm_Send(master.get(), kStation, c.length, request.data(), now_), 1);
        Bytes got(kSP5MaxData), answered(kSP5MaxData);
        int deliveries = 0, n = -1, status = -1;
        Q4SP5Header slaveHeader, masterHeader;
        ASSERT_TRUE(Run([&] {
            const int r = Q4SP5Tls_Listen(slave.get(), kSP5MaxData, got.data(), &slaveHeader);
            if (r > 0) {
                ++deliveries;
                EXPECT_EQ(Bytes(got.begin(), got.begin() + r), request);
                EXPECT_EQ(slaveHeader.segment, c.lastRequestSegment);
                EXPECT_EQ(Q4SP5Tls_Send(slave.get(), static_cast<u32>(answer.size()), answer.data()), 1);
            }
            n = Q4SP5Tlm_GetAnswer(master.get(), kSP5MaxData, answered.data(), &masterHeader, now_, &status);
            return n >= 0;
        }));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(deliveries, 1);
        ASSERT_EQ(n, static_cast<int>(answer.size()));
        EXPECT_EQ(Bytes(answered.begin(), answered.begin() + n), answer);
        const bool answerSegmented = c.segmented && answer.size() > kSP5Segment;
        EXPECT_EQ((masterHeader.segment & kSP5LastSegment) != 0, answerSegmented);
        EXPECT_EQ(master->link.mismatched, 0u);
        Q4SP5Tlm_Close(master.get());
        Q4SP5Tls_Close(slave.get());
        Drain();
    }
}

TEST_F(Sp5, RepeatedRequestGetsTheStoredAnswerAndBadCrcGetsQuestionMark) {
    Q4SP5Frame peer;
    Q4SP5Tls slave;
    AtMasterEnd([&] { return Q4SP5Frm_Open(&peer, ""); });
    AtSlaveEnd([&] { return Q4SP5Tls_Open(&slave, 0, kStation, ""); });
    u8 buf[kSP5MaxData], data[kSP5MaxData];
    Q4SP5Header h, a;
    int deliveries = 0;
    // Steps the slave until its answer is back on the line.
    auto answerOnLine = [&] {
        bool got = false;
        Run([&] {
            deliveries += Q4SP5Tls_Listen(&slave, sizeof buf, buf, &h) > 0;
            return got = Q4SP5Frm_Receive(&peer, &a, data, 0) == 1;
        }, 50);
        return got;
    };

    const Bytes ping = Frame(Header('Q', 7, 4), {'p', 'i', 'n', 'g'});
    Line(ping);
    ASSERT_TRUE(Run([&] { return Q4SP5Tls_Listen(&slave, sizeof buf, buf, &h) == 4; }, 50));
    deliveries = 1;
    ASSERT_EQ(Q4SP5Tls_Send(&slave, 4, reinterpret_cast<const u8*>("pong")), 1);
    ASSERT_TRUE(answerOnLine());
    EXPECT_EQ(a.kind, 'A');
    EXPECT_EQ(a.sequence, 7);
    EXPECT_EQ(std::string(data, data + a.length), "pong");

    // The same request again: answered from the store, not delivered.
    Line(ping);
    ASSERT_TRUE(answerOnLine());
    EXPECT_EQ(a.sequence, 7);
    EXPECT_EQ(std::string(data, data + a.length), "pong");
    EXPECT_EQ(deliveries, 1);

    // A broken CRC gets "?" and no data; the sequence number stays free, so
    // the good request with it is delivered.
    Bytes broken = Frame(Header('Q', 8, 4), {'n', 'e', 'x', 't'});
    broken[11] ^= 0x20;
    Line(broken);
    ASSERT_TRUE(answerOnLine());
    EXPECT_EQ(a.kind, '?');
    EXPECT_EQ(a.sequence, 8);
    EXPECT_EQ(a.length, 0);
    EXPECT_EQ(Q4SP5Frm_CheckCRC(&peer, &a, data), 1);
    EXPECT_EQ(deliveries, 1);

    // Requests to another station, or a broadcast without the open flag,
    // go unanswered.
    Line(Frame(Header('Q', 9, 1, 0x0103), {'x'}));
    Line(Frame(Header('Q', 10, 1, 0x8000), {'x'}));
    Line(Frame(Header('Q', 8, 4), {'n', 'e', 'x', 't'}));
    ASSERT_TRUE(Run([&] { return Q4SP5Tls_Listen(&slave, sizeof buf, buf, &h) == 4; }, 50));
    EXPECT_EQ(h.sequence, 8);
    Q4SP5Tls_DontSend(&slave);
    EXPECT_FALSE(answerOnLine());
}

TEST_F(Sp5, MasterRetriesAndTheSlaveCarriesOutOnce) {
    Q4SP5Tlm master;
    Q4SP5Tls slave;
    AtMasterEnd([&] { return Q4SP5Tlm_Open(&master, 0, "", 100, 3); });
    AtSlaveEnd([&] { return Q4SP5Tls_Open(&slave, 0, kStation, ""); });
    u8 buf[kSP5MaxData];
    int status = -1, n = -1;
    // The slave sleeps through the first time-out: the master sends again
    // with the same sequence number.
    ASSERT_EQ(Q4SP5Tlm_Send(&master, kStation, 3, reinterpret_cast<const u8*>("abc"), now_), 1);
    ASSERT_FALSE(Run([&] { return Q4SP5Tlm_GetAnswer(&master, sizeof buf, buf, nullptr, now_, &status) >= 0; }, 150, false));
    EXPECT_EQ(master.link.tried, 2);
    int deliveries = 0;
    ASSERT_TRUE(Run([&] {
        Q4SP5Header h;
        if (Q4SP5Tls_Listen(&slave, sizeof buf, buf, &h) > 0) {
            ++deliveries;
            Q4SP5Tls_Send(&slave, 2, reinterpret_cast<const u8*>("ok"));
        }
        return (n = Q4SP5Tlm_GetAnswer(&master, sizeof buf, buf, nullptr, now_, &status)) >= 0;
    }));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::string(buf, buf + n), "ok");
    // Let the slave answer the repeat too: still one delivery, and the
    // master's next exchange skips the late copy.
    Run([&] {
        Q4SP5Header h;
        deliveries += Q4SP5Tls_Listen(&slave, sizeof buf, buf, &h) > 0;
        return false;
    }, 20);
    EXPECT_EQ(deliveries, 1);

    // No slave at all: the exchange ends without answer after three tries.
    ASSERT_EQ(Q4SP5Tlm_Send(&master, 0x0999, 1, reinterpret_cast<const u8*>("z"), now_), 1);
    const u32 start = now_;
    ASSERT_TRUE(Run([&] { return (n = Q4SP5Tlm_GetAnswer(&master, sizeof buf, buf, nullptr, now_, &status)) >= 0; },
                    1000, false));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(n, 0);
    EXPECT_GE(now_ - start, 300u);
    EXPECT_GE(master.link.mismatched, 1u);
}

namespace {

class Sp5Files : public Sp5 {
protected:
    void SetUp() override {
        Sp5::SetUp();
        AtMasterEnd([&] { return Q4SP5Ftlm_Open(master.get(), kSP5TlmSegmented, "", 200, 3); });
        AtSlaveEnd([&] { return Q4SP5Ftls_Open(slave.get(), &slaveTransfer, "secret", 0, kStation, ""); });
    }
    // Runs the transfer or message; its return and status. stop() may end
    // the run early (false then).
    bool Finish(int* n, int* status, const std::function<bool()>& stop = [] { return false; }) {
        u8 buf[kSP5MaxData];
        return Run([&] {
            Q4SP5Header h;
            const int r = Q4SP5Ftls_Listen(slave.get(), sizeof buf, buf, &h);
            if (r > 0) Q4SP5Ftls_Send(slave.get(), static_cast<u32>(r), buf);  // others: echoed
            if (stop()) return true;
            *n = Q4SP5Ftlm_GetAnswer(master.get(), sizeof answer, answer, nullptr, now_, status);
            return *n >= 0;
        });
    }
    void Store(const std::string& name, const Bytes& b) { ASSERT_TRUE(File_WriteAtomic(Root_HostPath(name), b.data(), b.size())); }
    Bytes Stored(const std::string& name) {
        Bytes b;
        File_ReadAll(Root_HostPath(name), b, 1u << 20);
        return b;
    }
    bool Exists(const std::string& name) { return std::filesystem::exists(Root_HostPath(name)); }
    // One file-transfer message through the link; the slave's status byte.
    int Command(u8 command, const std::string& name, const Bytes& args, const char* password = "secret") {
        Bytes q = {'F', '5', command};
        char pw[8] = {};
        std::memcpy(pw, password, std::min<size_t>(std::strlen(password), sizeof pw));
        q.insert(q.end(), pw, pw + 8);
        q.push_back(static_cast<u8>(name.size()));
        q.insert(q.end(), name.begin(), name.end());
        q.insert(q.end(), args.begin(), args.end());
        if (Q4SP5Ftlm_Send(master.get(), kStation, static_cast<u32>(q.size()), q.data(), now_) != 1) return -1;
        int n = -1, status = -1;
        if (!Finish(&n, &status) || status != 1 || n < 4 || answer[2] != command) return -1;
        return answer[3];
    }

    std::unique_ptr<Q4SP5Ftlm> master = std::make_unique<Q4SP5Ftlm>();
    std::unique_ptr<Q4SP5Ftls> slave = std::make_unique<Q4SP5Ftls>();
    Q4SP5FtsTransfer slaveTransfer;
    Q4SP5FtmTransfer transfer;
    u8 answer[kSP5MaxData];
};

Bytes Be(std::initializer_list<std::pair<u32, int>> fields) {
    Bytes b;
    for (auto [v, width] : fields)
        for (int k = width - 1; k >= 0; --k) b.push_back(static_cast<u8>(v >> (8 * k)));
    return b;
}

}  // namespace

TEST_F(Sp5Files, WriteInterruptedAfterThreeBlocksResumesAtTheFourth) {
    const Bytes file = Pattern(4500, 1);
    Bytes changed = file;
    changed[10] ^= 1;
    // The same file resumes behind the three blocks; one whose start changed
    // meanwhile starts over.
    struct Case {
        const char* what;
        Bytes second;
        u32 resumedAt;
    } cases[] = {{"same file", file, 3000}, {"changed file", changed, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store("out.bin", file);
        int n = -1, status = -1;
        ASSERT_EQ(Q4SP5Ftlm_SendFile(master.get(), &transfer, "out.bin", "in.bin", "secret", kStation, now_), 1);
        ASSERT_TRUE(Finish(&n, &status, [&] { return Q4File_GetSize(kSP5FtWriteTemp) == 3000; }));
        Q4SP5Ftlm_AbortRequest(master.get());
        EXPECT_FALSE(Exists("in.bin"));

        Store("out.bin", c.second);
        ASSERT_EQ(Q4SP5Ftlm_SendFile(master.get(), &transfer, "out.bin", "in.bin", "secret", kStation, now_), 1);
        ASSERT_TRUE(Finish(&n, &status));
        EXPECT_EQ(status, kSP5FtDone);
        EXPECT_EQ(transfer.resumedAt, c.resumedAt);
        EXPECT_EQ(Stored("in.bin"), c.second);
        EXPECT_FALSE(Exists(kSP5FtWriteTemp));
        std::filesystem::remove(Root_HostPath("in.bin"));
    }
}

TEST_F(Sp5Files, ReadRoundTripChecksSizeAndCrc) {
    const Bytes file = Pattern(2500, 9);
    Store("remote.bin", file);
    struct Case {
        const char* what;
        Bytes local;  // what the local file holds before
        bool exists;
        u32 resumedAt;
    } cases[] = {
        {"no local file", {}, false, 0},
        {"the first 1,000 bytes", Bytes(file.begin(), file.begin() + 1000), true, 1000},
        {"other bytes", Pattern(1000, 77), true, 0},
        {"a longer file", Pattern(3000, 9), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(Root_HostPath("local.bin"));
        if (c.exists) Store("local.bin", c.local);
        int n = -1, status = -1;
        ASSERT_EQ(Q4SP5Ftlm_RcvFile(master.get(), &transfer, "local.bin", "remote.bin", "secret", kStation, now_), 1);
        ASSERT_TRUE(Finish(&n, &status));
        EXPECT_EQ(status, kSP5FtDone);
        EXPECT_EQ(transfer.resumedAt, c.resumedAt);
        EXPECT_EQ(Stored("local.bin"), file);
        EXPECT_FALSE(Exists(kSP5FtReadTemp));
    }
    // A missing remote file ends the transfer with the slave's file error.
    int n = -1, status = -1;
    ASSERT_EQ(Q4SP5Ftlm_RcvFile(master.get(), &transfer, "local.bin", "nothing.bin", "secret", kStation, now_), 1);
    ASSERT_TRUE(Finish(&n, &status));
    EXPECT_EQ(status, kSP5FtFileError);
    // A wrong password, with the slave's status.
    ASSERT_EQ(Q4SP5Ftlm_RcvFile(master.get(), &transfer, "local.bin", "remote.bin", "guess", kStation, now_), 1);
    ASSERT_TRUE(Finish(&n, &status));
    EXPECT_EQ(status, kSP5FtWrongPassword);
}

TEST_F(Sp5Files, SlaveChecksEveryRequest) {
    Store("r.bin", Pattern(100, 3));
    const Bytes ten = Pattern(10, 5);
    auto block = [&](u32 pos, const Bytes& data) {
        Bytes a = Be({{pos, 4}, {static_cast<u32>(data.size()), 2}});
        a.insert(a.end(), data.begin(), data.end());
        return a;
    };
    // In order: each row's state follows from the rows before.
    struct Row {
        const char* what;
        u8 command;
        std::string name;
        Bytes args;
        int status;
        const char* password = "secret";
    } rows[] = {
        {"wrong password", kSP5FtStartWrite, "w.bin", {}, kSP5FtWrongPassword, "secreT"},
        {"block with no write", kSP5FtWriteBlock, "", block(0, ten), kSP5FtNoTransfer},
        {"end read with no read", kSP5FtEndRead, "r.bin", {}, kSP5FtNoTransfer},
        {"unknown command", 9, "w.bin", {}, kSP5FtNoTransfer},
        {"start write", kSP5FtStartWrite, "w.bin", {}, kSP5FtDone},
        {"first block", kSP5FtWriteBlock, "", block(0, ten), kSP5FtDone},
        {"block behind a gap", kSP5FtWriteBlock, "", block(20, ten), kSP5FtRange},
        {"block repeated", kSP5FtWriteBlock, "", block(0 + 5, ten), kSP5FtRange},
        {"block with a short length", kSP5FtWriteBlock, "", Be({{10, 4}, {11, 2}, {0, 2}}), kSP5FtRange},
        {"block of 1,001 bytes", kSP5FtWriteBlock, "", block(10, Bytes(1001, 1)), kSP5FtRange},
        {"next block", kSP5FtWriteBlock, "", block(10, ten), kSP5FtDone},
        {"end write for another name", kSP5FtEndWrite, "x.bin", Be({{20, 4}, {0, 4}}), kSP5FtNoTransfer},
        {"end write with a wrong CRC", kSP5FtEndWrite, "w.bin", Be({{20, 4}, {1234, 4}}), kSP5FtFileError},
        {"start read of a missing file", kSP5FtStartRead, "none.bin", Be({{0, 4}}), kSP5FtFileError},
        {"start read", kSP5FtStartRead, "r.bin", Be({{0, 4}}), kSP5FtDone},
        {"read block past the end", kSP5FtReadBlock, "", Be({{91, 4}, {10, 2}}), kSP5FtRange},
        {"read block to the end", kSP5FtReadBlock, "", Be({{90, 4}, {10, 2}}), kSP5FtDone},
        {"read block too large", kSP5FtReadBlock, "", Be({{0, 4}, {1001, 2}}), kSP5FtRange},
        {"start write of a transfer file", kSP5FtStartWrite, kSP5FtReadTemp, {}, kSP5FtFileError},
        {"end read", kSP5FtEndRead, "r.bin", {}, kSP5FtDone},
        {"read block after the end", kSP5FtReadBlock, "", Be({{0, 4}, {1, 2}}), kSP5FtNoTransfer},
    };
    for (const Row& r : rows) EXPECT_EQ(Command(r.command, r.name, r.args, r.password), r.status) << r.what;
    EXPECT_EQ(Stored(kSP5FtWriteTemp).size(), 20u);

    // A name length reaching past the message is refused, not read beyond.
    Bytes q = {'F', '5', kSP5FtStartWrite, 's', 'e', 'c', 'r', 'e', 't', 0, 0, 40, 'a'};
    int n = -1, status = -1;
    ASSERT_EQ(Q4SP5Ftlm_Send(master.get(), kStation, static_cast<u32>(q.size()), q.data(), now_), 1);
    ASSERT_TRUE(Finish(&n, &status));
    ASSERT_GE(n, 4);
    EXPECT_EQ(answer[3], kSP5FtNoTransfer);

    // Other messages go to the slave's owner (who echoes them here).
    ASSERT_EQ(Q4SP5Ftlm_Send(master.get(), kStation, 5, reinterpret_cast<const u8*>("hello"), now_), 1);
    ASSERT_TRUE(Finish(&n, &status));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::string(answer, answer + n), "hello");
}

TEST_F(Sp5Files, NamesStayInsideTheRuntimeFolder) {
    Store("src.bin", Pattern(50, 4));
    ASSERT_TRUE(std::filesystem::create_directories(Root_HostPath("sub")));
    struct Case {
        const char* remote;
        const char* landsAs;  // inside the runtime's folder
    } cases[] = {
        {"../../escape.bin", "escape.bin"},
        {"/etc/abs.bin", "etc/abs.bin"},
        {"sub/../../up.bin", "up.bin"},
        {"..\\..\\back.bin", "back.bin"},
        {"sub/in.bin", "sub/in.bin"},
    };
    std::filesystem::create_directories(Root_HostPath("etc"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        int n = -1, status = -1;
        ASSERT_EQ(Q4SP5Ftlm_SendFile(master.get(), &transfer, "src.bin", c.remote, "secret", kStation, now_), 1);
        ASSERT_TRUE(Finish(&n, &status));
        EXPECT_EQ(status, kSP5FtDone);
        EXPECT_EQ(Stored(c.landsAs), Stored("src.bin"));
    }
    // Nothing reached the root outside the runtime's folder.
    for (const char* outside : {"/escape.bin", "/up.bin", "/back.bin", "/etc/abs.bin"})
        EXPECT_FALSE(std::filesystem::exists(root_.Dir() + outside)) << outside;
    // The transfer's own files are no names to write to.
    int n = -1, status = -1;
    ASSERT_EQ(Q4SP5Ftlm_SendFile(master.get(), &transfer, "src.bin", kSP5FtWriteTemp, "secret", kStation, now_), 1);
    ASSERT_TRUE(Finish(&n, &status));
    EXPECT_EQ(status, kSP5FtFileError);
}
