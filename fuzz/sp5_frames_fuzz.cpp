// Bytes on the runtimes' serial link: a raw line into the slave's frame
// receiver, whole frames of any header and content into the transport and
// file-transfer slave (files in the runtime's folder of a private root), and
// answers of any content to a master that is fetching a file. Nothing may be
// read or written outside the frames, the messages or the files' buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/plc_regs.h"
#include "iec/ext/q4sp5fl.h"
#include "iec/ext/q4sp5ftm.h"
#include "iec/ext/q4sp5fts.h"
#include "iec/kernel/q4link.h"
#include "testsupport/fuzz_env.h"

namespace {

constexpr u16 kStation = 7;

int pair[2] = {-1, -1};
int Lent(int) { return pair[0]; }
u32 Host() { return 0; }
void HandBack(int) {}

void Check(bool ok) {
    if (!ok) std::abort();
}

// Writes what the socket takes; the rest is dropped.
void Line(const u8* data, size_t n) {
    while (n) {
        const ssize_t w = ::write(pair[1], data, n);
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void Serve(Q4SP5Ftls& slave) {
    u8 buf[kSP5MaxData];
    Q4SP5Header h;
    for (int k = 0; k < 64; ++k) {
        const int n = Q4SP5Ftls_Listen(&slave, sizeof buf, buf, &h);
        Check(n >= 0 && n <= static_cast<int>(kSP5MaxData));
        if (n == 0) break;
        // The owner answers every other request with its last bytes.
        Q4SP5Ftls_Send(&slave, static_cast<u32>(n) / 2, buf + n / 2);
    }
    FuzzEnv_Drain(pair[1]);
}

// The input cut into frames: a length byte, then header and data.
template <typename F>
void Frames(const u8* data, size_t size, F each) {
    for (size_t at = 0; at + 1 + kSP5HeaderSize <= size;) {
        size_t n = data[at++];
        Q4SP5Header h = Q4SP5_GetHeader(data + at);
        at += kSP5HeaderSize;
        if (n > size - at) n = size - at;
        h.length = static_cast<u16>(n);
        each(h, data + at);
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnv_Init("plc_sp5_frames_fuzz_");
    if (pair[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) std::abort();
    q4LinkPeers.descriptor = Lent;
    q4LinkPeers.hostCode = Host;
    q4LinkPeers.handBack = HandBack;
    SR_Put(163, 0);
    FuzzEnv_Drain(pair[0]);
    FuzzEnv_Drain(pair[1]);
    if (size == 0) return 0;
    const u8 mode = data[0] % 3;
    ++data;
    --size;
    static Q4SP5FtsTransfer transfer;
    auto slave = std::make_unique<Q4SP5Ftls>();
    u8 frame[kSP5MaxFrame];
    if (mode == 0) {
        Check(Q4SP5Ftls_Open(slave.get(), &transfer, "", kSP5DlsBroadcast, kStation, "") == 1);
        for (size_t at = 0; at < size; at += 512) {
            Line(data + at, size - at < 512 ? size - at : 512);
            Serve(*slave);
        }
        Q4SP5Ftls_Close(slave.get());
    } else if (mode == 1) {
        Check(Q4SP5Ftls_Open(slave.get(), &transfer, "", kSP5DlsBroadcast, kStation, "") == 1);
        Frames(data, size, [&](Q4SP5Header h, const u8* d) {
            h.station = kStation;
            Line(frame, Q4SP5_BuildFrame(h, d, frame));
            Serve(*slave);
        });
        Q4SP5Ftls_Close(slave.get());
    } else {
        // Answers that match the master's request by station, sequence and
        // message number, so that the transfer reads their contents.
        auto master = std::make_unique<Q4SP5Ftlm>();
        static Q4SP5FtmTransfer t;
        u32 now = 1000;
        Check(Q4SP5Ftlm_Open(master.get(), kSP5TlmSegmented, "", 50, 2) == 1);
        Check(Q4SP5Ftlm_RcvFile(master.get(), &t, "fz_local.bin", "fz_remote.bin", "", kStation, now) == 1);
        bool ended = false;
        Frames(data, size, [&](Q4SP5Header h, const u8* d) {
            if (ended) return;
            FuzzEnv_Drain(pair[1]);
            h.station = kStation;
            h.sequence = master->link.link.request.sequence;
            h.message = master->link.message;
            Line(frame, Q4SP5_BuildFrame(h, d, frame));
            u8 buf[kSP5MaxData];
            int status = -1;
            for (int k = 0; k < 4 && !ended; ++k) {
                const int n = Q4SP5Ftlm_GetAnswer(master.get(), sizeof buf, buf, nullptr, now++, &status);
                ended = n >= 0;
            }
        });
        Q4SP5Ftlm_Close(master.get());
    }
    return 0;
}
