// The shared-memory bus driver against a second process that maps the same
// segment: variables travel in each direction, a segment that is linked to
// keeps its creator's bytes, variables outside their segment are refused,
// and the segment is a private file below the root that its creator removes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "iec/ext/q4ddkc.h"
#include "iec/ext/q4drshm2.h"
#include "iec/ext/q4shm.h"
#include "iec/kernel/q4types.h"
#include "iec/kernel/q4vmcyc.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/iecvm_db.h"
#include "testsupport/temp_root.h"

namespace {

// A second process that creates or links a segment and reads and writes its
// bytes on request (one fixed-size message each way).
class Peer {
public:
    // One request or reply, always moved whole with a single write and read. The reply echoes the
    // request, with ok set and, for R, with data filled.
    struct Msg {
        char op = 0;  // C create, L link, W write, R read, D close
        char name[32] = {};
        u32 off = 0, len = 0;
        // Holds at most 32 bytes per W or R, so callers of Write and Read keep n at or below that.
        u8 data[32] = {};
        int ok = 0;
    };

    // Forks the server. The child keeps the read end of down and the write end of up, and the
    // parent keeps the opposite ends, so each side reads end of file once the other closes its
    // end.
    Peer() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            Serve(down[0], up[1]);
            // _exit skips the exit handlers and static destructors the child inherited from the
            // test runner.
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    // Closing to_ first makes the child's read return 0, so it leaves Serve and exits; waiting
    // before closing would block forever.
    ~Peer() {
        close(to_);
        close(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    // op C creates and op L links, and the size travels in len. name starts zero-filled, so
    // copying at most 31 characters keeps it terminated.
    bool Open(char op, const char* name, u32 size) {
        Msg m;
        m.op = op;
        std::strncpy(m.name, name, sizeof m.name - 1);
        m.len = size;
        return Ask(m).ok != 0;
    }
    void Write(u32 off, const void* p, u32 n) {
        Msg m;
        m.op = 'W', m.off = off, m.len = n;
        std::memcpy(m.data, p, n);
        EXPECT_TRUE(Ask(m).ok);
    }
    std::vector<u8> Read(u32 off, u32 n) {
        Msg m;
        m.op = 'R', m.off = off, m.len = n;
        Msg r = Ask(m);
        EXPECT_TRUE(r.ok);
        return std::vector<u8>(r.data, r.data + n);
    }
    void Close() {
        Msg m;
        m.op = 'D';
        Ask(m);
    }

private:
    // On a short write or read the failure is recorded and r keeps its defaults, so ok is 0 and
    // the caller's own check fails too.
    Msg Ask(const Msg& m) {
        Msg r;
        if (write(to_, &m, sizeof m) != static_cast<ssize_t>(sizeof m) ||
            read(from_, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            ADD_FAILURE() << "peer gone";
        return r;
    }
    // Serves requests in order until the parent closes the pipe. A W or R answers ok 0 without a
    // segment, when len exceeds the 32-byte buffer, when off+len passes the segment's size, or
    // when the lock fails. Unknown ops also answer ok 0.
    static void Serve(int in, int out) {
        Q4ShmSeg* seg = nullptr;
        Msg m;
        while (read(in, &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
            Msg r = m;
            r.ok = 0;
            if (m.op == 'C' || m.op == 'L') {
                seg = m.op == 'C' ? Q4Shm_Create(m.name, m.len) : Q4Shm_Link(m.name, m.len);
                r.ok = seg != nullptr;
            } else if (seg && (m.op == 'W' || m.op == 'R') && m.len <= sizeof m.data &&
                       m.off + m.len <= Q4Shm_GetSize(seg) && Q4Shm_Lock(seg)) {
                u8* at = Q4Shm_GetData(seg) + m.off;
                if (m.op == 'W') std::memcpy(at, m.data, m.len);
                else std::memcpy(r.data, at, m.len);
                Q4Shm_Unlock(seg);
                r.ok = 1;
            } else if (m.op == 'D') {
                Q4Shm_Close(seg);
                seg = nullptr;
                r.ok = 1;
            }
            if (write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) break;
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// Builds a device's property block: the name at offset 0, cut so the zero-filled block keeps a
// NUL, then a little-endian 32-bit size and one byte each for mode and lock. In these tests, mode
// 1 only links, mode 2 creates, and mode 0 linked to the peer's existing segment.
std::vector<u8> SegProps(const char* name, u32 size, u8 mode, u8 lock) {
    std::vector<u8> p(kShmSegPropBytes, 0);
    std::strncpy(reinterpret_cast<char*>(p.data()), name, kShmNameBytes - 1);
    PutLe32(&p[kShmPropSize], size);
    p[kShmPropMode] = mode;
    p[kShmPropLock] = lock;
    return p;
}

// Per-variable properties: byte offset in the segment, length in bytes, kind and direction. As the
// first test's expectations show, direction 0 copies segment to variable, 1 copies variable to
// segment, and 2 works both ways.
std::vector<u8> VarProps(u32 off, u16 len, u8 kind, u8 dir) {
    std::vector<u8> p(kShmVarPropBytes, 0);
    PutLe32(&p[kShmVarOffset], off);
    PutLe16(&p[kShmVarLength], len);
    p[kShmVarKind] = kind;
    p[kShmVarDir] = dir;
    return p;
}

// Resolves only the bus name "SHM" to the driver; every other name gets no handler.
Q4DdkHandler ShmLookup(const char* name) { return std::strcmp(name, "SHM") == 0 ? Q4BUSSHM2 : nullptr; }

class ShmDriver : public ::testing::Test {
protected:
    // Installed for each test and removed afterwards, so images built elsewhere do not find this
    // driver.
    ShmDriver() { Q4DDKC_SetLookup(ShmLookup); }
    ~ShmDriver() override { Q4DDKC_SetLookup(nullptr); }
    TempRoot root_;
};

u32 U32(const std::vector<u8>& b) { return GetLe32(b.data()); }

TEST_F(ShmDriver, VariablesTravelBothWaysWithAProcessThatCreatedTheSegment) {
    Peer peer;
    // The peer creates the 64-byte segment before the image is built, so the driver finds it and
    // links to it.
    ASSERT_TRUE(peer.Open('C', "plant", 64));
    const u8 dint[4] = {0x40, 0xE2, 0x01, 0x00};  // 123456
    const u8 fence[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const u16 fiveHundred = 500;
    peer.Write(0, dint, 4);
    // Six bytes, so the NUL after "hello" lands in the segment as well.
    peer.Write(16, "hello", 6);
    // Written in the host's byte order into the two bytes that u maps.
    peer.Write(32, &fiveHundred, 2);
    // Bytes 56 to 63 guard the end. far maps bytes 60 to 67, which runs past the 64 bytes, so
    // refusing it must leave the guard untouched.
    peer.Write(56, fence, 8);

    IecImageBuilder b;
    const u16 a = b.Var(kQ4TypeDint), r = b.Real(2.5f), u = b.Var(kQ4TypeUdint), l = b.Lreal(1.5);
    // far and odd start at 42 and 43, so a refused variable shows up as keeping its initial value.
    const u16 s = b.String(10), t = b.String(10, "abcdefgh"), far = b.Var(kQ4TypeDint, 42), odd = b.Var(kQ4TypeDint, 43);
    b.BusDriver("SHM", BusTree({{kDdkBus},
                                {kDdkDevice, 0, 0, 0, 0, SegProps("plant", 64, 0, 1)},
                                {kDdkModule},
                                {kDdkVariable, 0, kQ4TypeDint, a, 0, VarProps(0, 4, 0, 0)},
                                {kDdkVariable, 0, kQ4TypeReal, r, 0, VarProps(8, 4, 2, 1)},
                                {kDdkVariable, 0, kQ4TypeString, s, 0, VarProps(16, 8, 3, 0)},
                                {kDdkVariable, 0, kQ4TypeString, t, 0, VarProps(24, 6, 3, 1)},
                                {kDdkVariable, 0, kQ4TypeUdint, u, 0, VarProps(32, 2, 1, 2)},
                                {kDdkVariable, 0, kQ4TypeLreal, l, 0, VarProps(40, 8, 2, 2)},
                                {kDdkVariable, 0, kQ4TypeDint, far, 0, VarProps(60, 8, 0, 1)},
                                {kDdkVariable, 0, kQ4TypeDint, odd, 0, VarProps(0, 3, 0, 0)}}));
    b.Program(TicAssembler().Op("END").Finish());
    IecVmDb db(b.Build());
    ASSERT_EQ(db.Result(), 0);
    // Building the image opened the driver, yet the peer's bytes survive; a segment the driver
    // itself creates starts zeroed instead.
    EXPECT_EQ(U32(peer.Read(0, 4)), 123456u) << "linking keeps the creator's bytes";

    // The first exchange applies each variable's direction once.
    Q4VM_FullIOExchangeEx(db.Db(), 100);
    EXPECT_EQ(GetLe32(db.Data32(a)), 123456u) << "segment to variable";
    // The characters begin two bytes into the string's storage.
    EXPECT_STREQ(reinterpret_cast<const char*>(db.String(s) + 2), "hello");
    EXPECT_EQ(GetLeFloat(peer.Read(8, 4).data()), 2.5f) << "variable to segment";
    const std::vector<u8> text = peer.Read(24, 6);
    // The 6-byte field receives five characters of "abcdefgh" and a terminating NUL.
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "abcde") << "length - 1 characters and a NUL";
    // u was 0 and the segment held 500, so the side that changed, the segment, wins.
    EXPECT_EQ(GetLe32(db.Data32(u)), 500u) << "both ways: the segment changed";
    double d = 0;
    std::memcpy(&d, peer.Read(40, 8).data(), 8);
    EXPECT_EQ(d, 1.5) << "both ways: nothing changed in the segment, the variable goes out";
    EXPECT_EQ(peer.Read(56, 8), std::vector<u8>(fence, fence + 8)) << "a variable beyond the segment is refused";
    EXPECT_EQ(GetLe32(db.Data32(far)), 42u);
    EXPECT_EQ(GetLe32(db.Data32(odd)), 43u) << "a length its kind does not have";

    // Both-ways variables follow whichever side changed.
    const u16 changed = 777;
    peer.Write(32, &changed, 2);
    Q4VM_FullIOExchangeEx(db.Db(), 200);
    EXPECT_EQ(GetLe32(db.Data32(u)), 777u);
    // Writing u on the variable side sends it out on the next exchange. a copies from the segment
    // only, so it is overwritten again.
    PutLe32(db.Data32(u), 9);
    PutLe32(db.Data32(a), 5);
    Q4VM_FullIOExchangeEx(db.Db(), 300);
    // Only u's two mapped bytes are written, with 9 in the low byte.
    EXPECT_EQ(peer.Read(32, 2), (std::vector<u8>{9, 0}));
    EXPECT_EQ(GetLe32(db.Data32(a)), 123456u) << "segment to variable every exchange";
    EXPECT_EQ(U32(peer.Read(0, 4)), 123456u);

    // The driver that only linked leaves the segment to its creator.
    const std::string file = root_.Path("/dev/shm/plant");
    // The segment file lives under the temp root's /dev/shm, and the driver that only linked
    // leaves it in place when closed.
    Q4DDKC_Close(db.Db());
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    peer.Close();
    // Closing the peer, which created the segment, removes the file.
    EXPECT_NE(stat(file.c_str(), &st), 0);
}

TEST_F(ShmDriver, ACreatedSegmentIsAPrivateFileBelowTheRootThatItsCreatorRemoves) {
    IecImageBuilder b;
    // x holds -5 and copies variable to segment at offset 8. y's device only links, to a segment
    // that does not exist, and z's name tries to leave the segment folder.
    const u16 x = b.Var(kQ4TypeLint, static_cast<u64>(-5)), y = b.Var(kQ4TypeDint, 8), z = b.Var(kQ4TypeDint, 9);
    b.BusDriver("SHM", BusTree({{kDdkBus},
                                {kDdkDevice, 0, 0, 0, 0, SegProps("/h60cell", 16, 2, 0)},
                                {kDdkModule},
                                {kDdkVariable, 0, kQ4TypeLint, x, 0, VarProps(8, 8, 0, 1)},
                                {kDdkDevice, 0, 0, 0, 0, SegProps("h60absent", 16, 1, 1)},
                                {kDdkModule},
                                {kDdkVariable, 0, kQ4TypeDint, y, 0, VarProps(0, 4, 0, 0)},
                                {kDdkDevice, 0, 0, 0, 0, SegProps("../cfg", 16, 2, 1)},
                                {kDdkModule},
                                {kDdkVariable, 0, kQ4TypeDint, z, 0, VarProps(0, 4, 0, 1)}}));
    b.Program(TicAssembler().Op("END").Finish());
    IecVmDb db(b.Build());
    ASSERT_EQ(db.Result(), 0);
    // The leading slash in "/h60cell" still yields the file h60cell in the root's /dev/shm, and
    // the peer links to it by that bare name.
    const std::string file = root_.Path("/dev/shm/h60cell");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Owner read and write only. The size is a header of kShmHeaderBytes ahead of the 16 data
    // bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kShmHeaderBytes + 16));
    EXPECT_NE(stat("/dev/shm/h60cell", &st), 0) << "nothing in the host's /dev/shm";
    EXPECT_NE(stat(root_.Path("/dev/shm/h60absent").c_str(), &st), 0) << "link only creates nothing";
    EXPECT_NE(stat(root_.Path("/dev/cfg").c_str(), &st), 0) << "a name is one file name";

    Q4VM_FullIOExchangeEx(db.Db(), 10);
    // y keeps its initial 8 because its device has no segment.
    EXPECT_EQ(GetLe32(db.Data32(y)), 8u) << "no segment, no exchange";
    Peer peer;
    ASSERT_TRUE(peer.Open('L', "h60cell", 16));
    // The exchange wrote x's starting value into bytes 8 to 15.
    EXPECT_EQ(peer.Read(8, 8), (std::vector<u8>{0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(peer.Read(0, 8), std::vector<u8>(8, 0)) << "a new segment starts zeroed";

    Q4DDKC_Close(db.Db());
    EXPECT_NE(stat(file.c_str(), &st), 0) << "the creator removes the segment";
    // Removing the file does not unmap it, so the peer's mapping still shows the last bytes
    // written.
    EXPECT_EQ(peer.Read(8, 1), std::vector<u8>{0xFB}) << "a process still mapping it keeps its bytes";
}

}  // namespace
