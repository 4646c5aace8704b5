/*
 * Runs a Modbus station on each of the two serial ports, as master or slave, with RTU, ASCII or
 * TCP-style framing. TCP-style frames travel over the same port or over the modem's data socket.
 * ModbusExecute is called once per step: it drops the transmit flag once the driver has drained,
 * then runs SlaveStep or MasterStep. Both steps pull received bytes through Receive into
 * MOD_RxMachine, which builds a frame byte by byte in the engine and hands each complete frame to
 * the request or response processor that MOD_IecForms selects. Outgoing frames leave through
 * MOD_SendException or MOD_SendRequest, which frame and queue all bytes in one call. All state
 * lives in one file-scope record: two port control blocks indexed by port number, plus a single
 * TCP state whose flags name the one port that uses TCP framing.
 */
#include "link/modbus.h"

#include <algorithm>
#include <cstring>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "iec/blocks/q4EnumQuilletVariables.h"
#include "iec/kernel/q4host.h"
#include "link/modapi.h"
#include "link/modem.h"
#include "link/vcomm.h"
#include "platform/fpga.h"

namespace {

// Framing states. Reception and transmission share the word; one is
// active at a time.
enum : u16 {
    kRtuFirst = 0,  // next byte is the address
    kRtuFunction,   // next byte is the function code
    kRtuData,       // further bytes
    kRtuDiscard,    // an over-long frame: bytes are dropped until its end
    kAsciiWait = 10,  // waiting for ':'
    kAsciiHigh,       // high hex digit of a byte
    kAsciiLow,        // low hex digit
    kAsciiLf,         // CR seen, LF expected
    kTransmit = 20,   // a frame is being handed to the driver
};

// The TCP state is shared, so only the port named in its flags (bits 3-4) frames TCP-style; the
// other port keeps serial framing.
struct State {
    ModPcb pcb[2];
    ModbusTcpState tcp;
    bool initialised = false;
};
State g;

constexpr u32 kTicksPerTenth = 1000;  // the free-running counter counts 100 us
// Bounds one Receive call, so a driver that keeps delivering bytes cannot hold a step
// indefinitely.
constexpr u32 kMaxEventsPerStep = 4096;

void Saturate(u16& c) {
    // The counter sticks at 0xFFFF instead of wrapping back to 0.
    if (c != 0xFFFF) ++c;
}

// A null configuration pointer reads as 0 and swallows writes, so a port without a control or
// status word still runs.
u16 Read16(const u8* p) { return p != nullptr ? GetLe16(p) : 0; }
void Write16(u8* p, u16 v) {
    if (p != nullptr) PutLe16(p, v);
}

// Low nibble of the port's protocol mode byte; 0 when the driver has no mode bytes.
u8 Nibble(u32 port) { return Vcomm_Drv[port].mode != nullptr ? Vcomm_Drv[port].mode[kSomProto] & 0x0F : 0; }

// Bit 0 switches TCP framing on and bits 3-4 hold its port, as MOD_TCPInit packs them.
bool TcpOn(const ModPcb& p) { return (g.tcp.flags & 1) && ((g.tcp.flags >> 3) & 3) == p.e.port; }

bool SocketConnected(const ModPcb& p) {
    // Bytes come from the socket only when TCP is on for this port, the modem sits on its data
    // socket, all three hooks exist and IsModemSocketActive(0) returns 0; otherwise the serial
    // driver is used.
    return TcpOn(p) && Modem_OnDataSocket(p.e.port) && talkPeers.IsModemSocketActive != nullptr &&
           talkPeers.ModemCheckRecv != nullptr && talkPeers.ModemDataRecv != nullptr &&
           talkPeers.IsModemSocketActive(0) == 0;
}

void FrameError(ModEngine& e) {
    // Besides counting, the error is left in result for the step to report, and index returns to 0
    // so the next frame starts at the buffer's beginning.
    Saturate(e.counters[kCntCommError]);
    e.result |= kModFrameError;
    e.index = 0;
}

// Time-out accounting in whole tenths of a second; the 32-bit difference
// of the counter does not wrap between steps however long they are apart.
void RestartTimeout(ModPortState& s) {
    // Elapsed counts whole tenths since this restart; Expired adds to it lazily.
    s.elapsed = 0;
    s.stamp = FPGA_GetFrt();
}
bool Expired(ModPcb& p) {
    // A time-out of 0 never expires.
    if (p.cfg.timeout == 0) return false;
    if (p.s.elapsed < p.cfg.timeout) {
        const u32 now = FPGA_GetFrt();
        const u32 d = now - p.s.stamp;
        // Only whole tenths are added, and the stamp moves back by the remainder so fractions
        // carry into the next check. Example: d = 2500 ticks adds 2 to elapsed and sets stamp =
        // now - 500. Once elapsed reaches the time-out, it stops growing.
        if (d >= kTicksPerTenth) {
            p.s.elapsed += d / kTicksPerTenth;
            p.s.stamp = now - d % kTicksPerTenth;
        }
    }
    return p.s.elapsed >= p.cfg.timeout;
}

u16 ReceiveIdle(const ModEngine& e) { return (e.mode & kModAscii) ? kAsciiWait : kRtuFirst; }

void MOD_Init(ModPcb& p, int port) {
    ModEngine& e = p.e;
    // Clears the engine. The port is ASCII unless its protocol nibble is RTU, and address 0 makes
    // it a master.
    e = ModEngine{};
    e.port = static_cast<u16>(port);
    e.ownAddress = p.cfg.address;
    e.station = static_cast<u8>(p.cfg.address);
    if (Nibble(static_cast<u32>(port)) != kProtoRtu) e.mode |= kModAscii;
    if (p.cfg.address == 0) e.mode |= kModMaster;
    e.state = ReceiveIdle(e);
}

void Process(ModPcb& p) {
    const bool iec = MOD_IecForms();
    // A master processes responses and a slave processes requests; IEC forms pick the Q4 handlers.
    if (p.e.mode & kModMaster) {
        if (iec) Q4_MOD_RspProcess(p);
        else MOD_RspProcess(p);
    } else {
        if (iec) Q4_MOD_ReqProcess(p);
        else MOD_ReqProcess(p);
    }
}

void Store(ModPcb& p, u8 c) {
    ModEngine& e = p.e;
    // The byte is stored before the check. When a frame reaches the limit, the error is counted
    // and the rest is skipped: serial ASCII waits for the next ':', and RTU or TCP drops bytes
    // until the end-of-frame event.
    const u32 limit = TcpOn(p) ? kModTcpLimit : kModRtuLimit;
    e.frame[e.index++] = c;
    if (e.index >= limit) {
        FrameError(e);
        e.state = (e.mode & kModAscii) && !TcpOn(p) ? kAsciiWait : kRtuDiscard;
    }
}

// Only uppercase hex digits decode; any other character counts as 0, and the LRC check is what
// then rejects the frame.
u8 HexValue(u8 c) {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
    return 0;
}

void AsciiByte(ModPcb& p, u16 event) {
    ModEngine& e = p.e;
    // An end-of-frame event from the driver only resets ASCII reception; no error is counted.
    if (event == kModEndOfFrame) {
        e.index = 0;
        e.state = kAsciiWait;
        return;
    }
    const u8 c = static_cast<u8>(event);
    // A ':' restarts the frame at any point, and it counts an error if a frame was already in
    // progress.
    if (c == ':') {
        if (e.state != kAsciiWait) FrameError(e);
        e.index = 0;
        e.lrc = 0;
        e.state = kAsciiHigh;
        return;
    }
    switch (e.state) {
        case kAsciiHigh:
        case kAsciiLow:
            if (c == '\r') {
                e.state = kAsciiLf;
            } else if (e.state == kAsciiHigh) {
                e.digit = static_cast<u8>(HexValue(c) << 4);
                e.state = kAsciiLow;
            } else {
                const u8 b = static_cast<u8>(e.digit | HexValue(c));
                // Every decoded byte, the received LRC included, is added to lrc, so a good frame
                // sums to 0.
                e.lrc = static_cast<u8>(e.lrc + b);
                e.state = kAsciiHigh;
                Store(p, b);
            }
            return;
        case kAsciiLf:
            e.state = kAsciiWait;
            // A line without address, function and LRC is no frame; an
            // empty one (a stray CR LF) is dropped without a count.
            if (c == '\n' && e.index == 0) return;
            // At least address, function and LRC are needed; length drops the LRC byte. Example: 6
            // data bytes plus the LRC give index 7 and length 6.
            if (c == '\n' && e.lrc == 0 && e.index >= 3) {
                e.length = static_cast<u16>(e.index - 1);
                e.index = 0;
                Process(p);
            } else {
                FrameError(e);
            }
            return;
        default:
            return;  // waiting for ':'
    }
}

// The 6-byte header holds a big-endian transaction id, a protocol id (not checked), and a length
// counting the bytes after it. At least unit id and function must follow, so fewer than 8 bytes is
// an error.
void TcpFrameEnd(ModPcb& p) {
    ModEngine& e = p.e;
    const u32 n = e.index;
    if (n < 8) return FrameError(e);
    const u16 tid = GetBe16(e.frame);
    // Flag value 2 marks a request of ours awaiting its reply. A matching id clears it and
    // advances the id for the next request, and a different id while waiting is an error. Without
    // a pending request, the incoming id is adopted so the reply echoes it.
    if (tid == g.tcp.transaction) {
        if (g.tcp.flags & 2) {
            g.tcp.flags &= static_cast<u8>(~2);
            ++g.tcp.transaction;
        }
    } else if (g.tcp.flags & 2) {
        return FrameError(e);
    } else {
        g.tcp.transaction = tid;
    }
    const u16 len = GetBe16(e.frame + 4);
    // Example: 12 received bytes need a length field of 6.
    if (len != n - 6) return FrameError(e);
    // Dropping the header lets the processors see the unit id first, as they see the address in
    // RTU.
    std::memmove(e.frame, e.frame + 6, len);
    e.length = len;
    e.index = 0;
    Process(p);
}

void RtuByte(ModPcb& p, u16 event) {
    ModEngine& e = p.e;
    if (event == kModEndOfFrame) {
        const u16 was = e.state;
        e.state = kRtuFirst;
        // An over-long frame was already counted when it overflowed; its end only resets
        // reception.
        if (was == kRtuDiscard) {
            e.index = 0;
            return;
        }
        if (TcpOn(p)) return TcpFrameEnd(p);
        const u32 n = e.index;
        // The minimum frame is address, function and two CRC bytes.
        if (n < 4) return FrameError(e);
        // The running CRC covers every byte but the last two, which carry the CRC low byte first.
        if (e.crc == (e.frame[n - 2] | e.frame[n - 1] << 8)) {
            e.length = static_cast<u16>(n - 2);
        } else {
            // When the whole frame fails its CRC, a frame whose expected shape already closed with
            // a good CRC earlier is kept, and the trailing bytes are dropped. Both the request and
            // the response shape are tried; if both match, the response's length wins. expected
            // holds the index of the last CRC byte, so length = expected - 1.
            bool found = false;
            for (int k = 0; k < 2; ++k)
                if (e.match[k] && e.expected[k] > 0 && static_cast<u32>(e.expected[k]) < n) {
                    e.length = static_cast<u16>(e.expected[k] - 1);
                    found = true;
                }
            if (!found) return FrameError(e);
        }
        e.index = 0;
        Process(p);
        return;
    }
    const u8 c = static_cast<u8>(event);
    switch (e.state) {
        case kRtuFirst:
            // A new frame starts here: CRC seed, no shape matched yet.
            e.crc = 0xFFFF;
            e.match[0] = e.match[1] = 0;
            e.index = 0;
            Store(p, c);
            // Store may have switched to discarding, which must not be overwritten.
            if (e.state == kRtuFirst) e.state = kRtuFunction;
            return;
        case kRtuFunction:
            // The function code fixes the expected request and response shapes that the data bytes
            // are checked against.
            ExpectedSize(c, &e.expected[0], &e.expected[1]);
            Store(p, c);
            if (e.state == kRtuFunction) e.state = kRtuData;
            return;
        case kRtuData: {
            const u32 i = e.index;  // at least 2 here
            // The CRC lags two bytes behind, so at each byte it can test whether the previous byte
            // and this one form the CRC of everything before them.
            e.crc = crc16_next(&e.frame[i - 2], 1, e.crc);
            for (int k = 0; k < 2; ++k) {
                if (e.expected[k] < 0) {
                    // A negative expected value counts down to the byte-count byte. When it was
                    // -1, that byte's value fixes the frame end: index + count + 2. Example: a
                    // function 3 response with count 4 at index 2 expects its last CRC byte at
                    // index 8.
                    const bool last = e.expected[k] == -1;
                    ++e.expected[k];
                    if (last) e.expected[k] = c + static_cast<int>(i) + 2;
                }
                if (e.expected[k] == static_cast<int>(i) && e.crc == (e.frame[i - 1] | c << 8)) e.match[k] = 1;
            }
            Store(p, c);
            return;
        }
        default:
            return;  // kRtuDiscard
    }
}

// Reception: every byte the driver (or the modem socket) holds, and its
// frame-end event.
void Receive(ModPcb& p, bool restartOnByte) {
    // CheckRx returning 1 means a byte is waiting and 255 means the end of a frame; anything else
    // ends the step. A master restarts its time-out on every byte, so its time-out measures
    // silence on the line.
    const u32 port = p.e.port;
    const bool socket = SocketConnected(p);
    const VcommDriver& d = Vcomm_Drv[port];
    if (!socket && (d.CheckRx == nullptr || d.GetRx == nullptr)) return;
    for (u32 k = 0; k < kMaxEventsPerStep; ++k) {
        const int c = socket ? talkPeers.ModemCheckRecv(0) : d.CheckRx(port);
        if (c == 1) {
            const int b = socket ? talkPeers.ModemDataRecv(0) : d.GetRx(port);
            if (restartOnByte) RestartTimeout(p.s);
            MOD_RxMachine(p, static_cast<u8>(b));
        } else if (c == 255) {
            MOD_RxMachine(p, kModEndOfFrame);
        } else {
            break;
        }
    }
}

void PutFrameBytes(u32 port, const u8* bytes, u32 n) {
    const VcommDriver& d = Vcomm_Drv[port];
    if (d.PutTx == nullptr) return;
    for (u32 i = 0; i < n; ++i) d.PutTx(port, bytes[i]);
    // RtuTx is called after all bytes are queued, to close the frame.
    if (d.RtuTx != nullptr) d.RtuTx(port);
}

// The transmit machine, run to its end in one go: the bytes of the frame
// with their framing go to the driver, closed by RtuTx.
void Transmit(ModPcb& p) {
    // Only the engine's first length bytes are sent; callers keep that length within
    // kModFrameBytes - 6.
    ModEngine& e = p.e;
    const u32 port = e.port;
    const u32 n = e.length;
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Flag value 4 is set only while a TCP frame is being sent. A Transmit entered during that
    // time skips the header and uses serial framing.
    if (TcpOn(p) && !(g.tcp.flags & 4)) {
        u8 out[6 + kModFrameBytes];
        // The header carries the current transaction id (the received one for a slave, our pending
        // one for a master), the protocol id and the PDU length.
        PutBe16(out, g.tcp.transaction);
        PutBe16(out + 2, g.tcp.protocol);
        PutBe16(out + 4, static_cast<u16>(n));
        std::memcpy(out + 6, e.frame, n);
        g.tcp.flags |= 4;
        if (Modem_OnDataSocket(static_cast<int>(port)) && talkPeers.IsModemSocketActive != nullptr &&
            talkPeers.ModemDataSend != nullptr && talkPeers.IsModemSocketActive(0) == 0)
            talkPeers.ModemDataSend(0, out, n + 6, 1);
        else
            PutFrameBytes(port, out, n + 6);
        g.tcp.flags &= static_cast<u8>(~4);
        return;
    }
    if (!(e.mode & kModAscii)) {
        u8 out[kModFrameBytes + 2];
        std::memcpy(out, e.frame, n);
        // The CRC is appended low byte first.
        const u16 crc = crc16(e.frame, n);
        out[n] = static_cast<u8>(crc);
        out[n + 1] = static_cast<u8>(crc >> 8);
        PutFrameBytes(port, out, n + 2);
        return;
    }
    u8 out[2 * kModFrameBytes + 6];
    u32 k = 0;
    u8 sum = 0;
    out[k++] = ':';
    for (u32 i = 0; i < n; ++i) {
        sum = static_cast<u8>(sum + e.frame[i]);
        out[k++] = static_cast<u8>(kHex[e.frame[i] >> 4]);
        out[k++] = static_cast<u8>(kHex[e.frame[i] & 15]);
    }
    // The LRC is the two's complement of the byte sum. Example: bytes 01 03 sum to 4, giving LRC
    // FC and ":0103FC" followed by CR LF.
    const u8 lrc = static_cast<u8>(0 - sum);
    out[k++] = static_cast<u8>(kHex[lrc >> 4]);
    out[k++] = static_cast<u8>(kHex[lrc & 15]);
    out[k++] = '\r';
    out[k++] = '\n';
    PutFrameBytes(port, out, k);
}

// --- station steps -----------------------------------------------------------

// Where a slave's transmit request takes its frame and how many bytes lie
// there: the IEC slave's frame variable, looked up in the running
// application now, or the data area in register memory. 0 when neither
// holds anything.
u32 TransmitSource(const ModPcb& p, const u8** source) {
    // With no frame reference, the byte count runs from the source to the end of register memory;
    // it is 0 when the source lies outside register memory. Otherwise it is the variable's span,
    // capped at frameBytes.
    if (p.cfg.frameRef == 0) return MOD_RegBytesFrom(*source, 0);
    u8* data = nullptr;
    u32 bytes = 0;
    *source = nullptr;
    if (!MOD_IecForms() || QuilletVmDbSpan(p.cfg.frameRef, &data, &bytes) != 1 || data == nullptr) return 0;
    *source = data;
    return std::min(bytes, p.cfg.frameBytes);
}

void SlaveStep(ModPcb& p) {
    ModPortState& s = p.s;
    // A nonzero control word asks the slave to send that many bytes of its own frame; only its
    // first nonzero step acts. Status 0x200 means the count is too large, 0x400 means still
    // transmitting, 0x100 means the frame went out, and clearing control clears all three.
    u16 status = Read16(p.cfg.status);
    const u16 control = Read16(p.cfg.control);
    if (!s.requestSeen && control != 0) {
        s.requestSeen = 1;
        const u8* source = p.cfg.data;
        const u32 room = TransmitSource(p, &source);
        if (control >= 256 || control > room) {
            status |= 0x200;
        } else if (s.transmitting) {
            status |= 0x400;
        } else {
            // Status is stored before the send and reread after, so later bits build on the stored
            // word.
            Write16(p.cfg.status, status);
            MOD_SendException(p, source, control);
            status = Read16(p.cfg.status);
        }
    } else if (s.requestSeen) {
        if (control == 0) {
            s.requestSeen = 0;
            status &= static_cast<u16>(~0x700);
        } else if (!s.transmitting && !(status & 0x600)) {
            status |= 0x100;
        }
    }
    Write16(p.cfg.status, status);
    // A pending forward sends the frame held in the engine as it stands.
    if (s.forward) {
        s.forward = 0;
        MOD_SendException(p, nullptr, p.e.length);
    }
    Receive(p, false);
    status = Read16(p.cfg.status);
    // These bits are rebuilt each step: 0x01 time-out, 0x80 a frame error since the last step (the
    // flag is consumed), and 0x10/0x20/0x40 from line status bits 0-2.
    status &= static_cast<u16>(~0xF1);
    if (Expired(p)) status |= 0x01;
    if (p.e.result & kModFrameError) {
        p.e.result &= static_cast<u16>(~kModFrameError);
        status |= 0x80;
    }
    const VcommDriver& d = Vcomm_Drv[p.e.port];
    const int line = d.StatusRx != nullptr ? d.StatusRx(p.e.port, 1) : 0;
    if (line & 1) status |= 0x10;
    if (line & 2) status |= 0x20;
    if (line & 4) status |= 0x40;
    Write16(p.cfg.status, status);
}

// The trigger mask is set only for a master in ModbusInit.
bool Triggered(const ModPcb& p) { return (Read16(p.cfg.control) & p.s.triggerMask) != 0; }

// True when the request just sent goes to every station: nobody answers it.
bool Broadcast(const ModPcb& p) {
    const u16 slave = GetLe16(p.e.request);
    const u16 function = GetLe16(p.e.request + 2);
    // Slave 0 means every station, except with function 65.
    return slave == 0 && function != 65;
}

// A master cycles Idle, Queued, Waiting, Done. While it is past Idle, dropping the trigger bit
// returns it to Idle with status 0. It returns 1 for every known state and 0 otherwise.
int MasterStep(ModPcb& p) {
    ModPortState& s = p.s;
    const VcommDriver& d = Vcomm_Drv[p.e.port];
    const u32 port = p.e.port;
    const u16 control = Read16(p.cfg.control);
    const u16 last = s.lastTrigger;
    s.lastTrigger = control;
    switch (s.station) {
        case kStIdle: {
            if (!Triggered(p)) return 1;
            // Stale input is flushed and the receiver restarted before a new request.
            if (d.FlushRx != nullptr) d.FlushRx(port);
            p.e.state = ReceiveIdle(p.e);
            p.e.index = 0;
            int error = 0;
            bool sent = true;
            // Classic forms build a request on every trigger. IEC forms build one only when
            // control rises from 0 to exactly 1; otherwise nothing is sent, but the station still
            // moves on.
            if (!MOD_IecForms()) error = MOD_ReqBuild(p);
            else if (control == 1 && last == 0) error = Q4_MOD_ReqBuild(p);
            else sent = false;
            s.broadcast = sent && error == 0 && Broadcast(p);
            if (error != 0) {
                // A build error is reported as the error code with bit value 2 set.
                Write16(p.cfg.status, static_cast<u16>(error | 2));
                s.station = kStDone;
                return 1;
            }
            s.lineError = 0;
            // Line status is read once here and its value discarded, so only line errors after the
            // request count.
            if (d.StatusRx != nullptr) d.StatusRx(port, 1);
            s.station = kStQueued;
            return 1;
        }
        case kStQueued:
            if (!Triggered(p)) {
                if (s.transmitting && d.FlushTx != nullptr) d.FlushTx(port);
                Write16(p.cfg.status, 0);
                s.station = kStIdle;
                return 1;
            }
            if (s.transmitting) return 1;
            // The time-out starts when the driver has finished sending.
            RestartTimeout(s);
            if (s.broadcast) {
                // Sent to every station; nobody answers, so it is done.
                Write16(p.cfg.status, 1);
                s.station = kStDone;
                return 1;
            }
            s.station = kStWaiting;
            [[fallthrough]];
        case kStWaiting: {
            if (!Triggered(p)) {
                Write16(p.cfg.status, 0);
                s.station = kStIdle;
                return 1;
            }
            // The first line error is latched as 0x200, and it takes precedence over the result or
            // the time-out.
            if (d.StatusRx != nullptr && d.StatusRx(port, 0) != 0 && s.lineError == 0) s.lineError = 0x200;
            Receive(p, true);
            const u16 r = p.e.result;
            if (r != 0) {
                u16 status = static_cast<u16>(r | 2);
                if (s.lineError) status = static_cast<u16>(s.lineError | 2);
                else if (r & kModAccepted) status = 1;
                Write16(p.cfg.status, status);
                s.station = kStDone;
            } else if (Expired(p)) {
                Write16(p.cfg.status, s.lineError ? static_cast<u16>(s.lineError | 2) : kModTimeoutStatus);
                s.station = kStDone;
            }
            return 1;
        }
        case kStDone:
            if (!Triggered(p)) {
                Write16(p.cfg.status, 0);
                s.station = kStIdle;
            }
            return 1;
        default:
            return 0;
    }
}

}  // namespace

// ----------------------------------------------------------------------------

void ExpectedSize(u8 function, int* request, int* response) {
    // Values are the index of the last CRC byte of an RTU frame. A negative value -k means the
    // k-th byte after the function code is a byte count that sets the end. Example: function 5
    // expects 8 bytes, so index 7.
    switch (function) {
        case 1: case 2: case 3: case 4: *request = 7; *response = -1; return;
        case 5: case 6: case 8: *request = 7; *response = 7; return;
        case 7: case 65: *request = 3; *response = 4; return;
        case 15: case 16: *request = -5; *response = 7; return;
        case 22: *request = 9; *response = 9; return;
        case 23: *request = -9; *response = -1; return;
        default: *request = 4; *response = 4; return;
    }
}

void MOD_RxMachine(ModPcb& p, u16 byte) {
    // Serial ASCII decodes hex; TCP frames use byte framing whatever the mode.
    if ((p.e.mode & kModAscii) && !TcpOn(p)) AsciiByte(p, byte);
    else RtuByte(p, byte);
}

void MOD_SendException(ModPcb& p, const u8* source, u32 length) {
    ModEngine& e = p.e;
    // The limit leaves room for the TCP header; a longer frame is dropped without a count.
    if (length > kModFrameBytes - 6) return;
    // memmove allows a source that overlaps the frame buffer.
    if (source != nullptr && source != e.frame) std::memmove(e.frame, source, length);
    e.length = static_cast<u16>(length);
    e.index = 0;
    const VcommDriver& d = Vcomm_Drv[e.port];
    if (d.FlushTx != nullptr) d.FlushTx(e.port);
    // transmitting is 1 while the frame is queued and 255 once queued; ModbusExecute resets it to
    // 0 when CountTx reports the driver empty.
    p.s.transmitting = 1;
    e.state = kTransmit;
    Transmit(p);
    e.state = ReceiveIdle(e);
    p.s.transmitting = 255;
}

void MOD_SendRequest(ModPcb& p, u32 length) {
    // Clearing result makes MasterStep wait for a fresh response; in TCP, the flag makes the
    // reply's transaction id checked.
    p.e.result = 0;
    if (TcpOn(p)) g.tcp.flags |= 2;
    MOD_SendException(p, nullptr, length);
}

int ModbusInit(int port, const TalkModbusConfig& config) {
    if (port < 0 || port > 1) return 0;
    ModPcb& p = g.pcb[port];
    p.cfg = config;
    p.s = ModPortState{};
    // Only a master gets a trigger mask; only the low four bits of triggerBit are used, e.g. 3
    // gives 0x0008.
    if (config.address == 0) p.s.triggerMask = static_cast<u16>(1u << (config.triggerBit & 15));
    // The IEC workbench's debug link keeps its port: no framing is set up.
    if (MOD_IecForms() && Nibble(static_cast<u32>(port)) == kProtoWorkbench) {
        // The engine is left as it is apart from its port number.
        p.e.port = static_cast<u16>(port);
    } else {
        // The programming software took back the port the application had
        // borrowed: the port speaks the application's protocol again.
        u8* mode = Vcomm_Drv[port].mode;
        if (MOD_IecForms() && q4runtime_modbusinit == 1 && mode != nullptr) {
            q4runtime_modbusinit = 0;
            // Only the protocol nibble is restored from q4protocol; the high nibble of the mode
            // byte is kept.
            mode[kSomProto] = static_cast<u8>((mode[kSomProto] & 0xF0) | (q4protocol & 0x0F));
        }
        MOD_Init(p, port);
    }
    p.s.station = config.address == 0 ? kStIdle : kStSlave;
    RestartTimeout(p.s);
    Write16(config.status, 0);
    g.initialised = true;
    return 1;
}

int ModbusExecute(int port) {
    if (port < 0 || port > 1) return 0;
    ModPcb& p = g.pcb[port];
    const VcommDriver& d = Vcomm_Drv[port];
    // Without CountTx, the driver is taken as drained.
    if (p.s.transmitting == 255 && (d.CountTx == nullptr || d.CountTx(static_cast<u32>(port)) == 0))
        p.s.transmitting = 0;
    if (p.s.station == kStSlave) {
        SlaveStep(p);
        return 1;
    }
    return MasterStep(p);
}

int ModbusStop(int port) {
    if (port < 0 || port > 1) return 0;
    // Only the status word is cleared; the engine and station state stay as they are.
    Write16(g.pcb[port].cfg.status, 0);
    return 1;
}

void MOD_TCPInit(int on, int port) {
    if (port < 0 || port > 1) return;
    if (on) {
        // Turning TCP on clears the pending and sending flags and the protocol id; the transaction
        // id carries over.
        g.tcp.flags = static_cast<u8>(1 | (port & 3) << 3);
        g.tcp.protocol = 0;
    } else {
        g.tcp.flags = 0;
    }
}

// Masking maps any int onto port 0 or 1.
ModPcb& MOD_Pcb(int port) { return g.pcb[port & 1]; }
const ModbusTcpState& MOD_TcpState() { return g.tcp; }
bool MOD_Initialised() { return g.initialised; }
bool MOD_IecForms() { return QuilletRuntime != 0 && quillet_variables_enumerateded != 0; }

u32 MOD_RegBytesFrom(const u8* p, u32 fallback) {
    // The result is the bytes from p to the end of register memory. A pointer outside it gives
    // fallback, and null gives 0.
    if (p >= plc_reg && p < plc_reg + kPlcRegBytes) return static_cast<u32>(plc_reg + kPlcRegBytes - p);
    return p == nullptr ? 0 : fallback;
}

// Clears both ports, the TCP state and the initialised flag.
void MOD_Reset() { g = State{}; }
