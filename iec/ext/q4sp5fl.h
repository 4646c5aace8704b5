// Frame layer of the SP5 serial link between runtimes: one frame on the line
// is "SP5", an 8-byte header, 0 to 1,024 data bytes, the CRC-16/MODBUS of
// header and data (most significant byte first) and "]". The port is the
// runtime's borrowed serial port; sending and receiving never wait: each call
// moves what the port takes or has, and says when a whole frame is through.
//
// The header codec and the CRC here serve every layer above (datalink,
// transport, file transfer), so the wire layout is written down once.
#pragma once

#include "platform/bytes.h"

constexpr u32 kSP5HeaderSize = 8;
constexpr u32 kSP5MaxData = 1024;
// "SP5" + header + data + CRC + "]".
constexpr u32 kSP5MaxFrame = 3 + kSP5HeaderSize + kSP5MaxData + 2 + 1;

// Kinds of frame (header byte 2).
enum : u8 {
    kSP5KindSegmenting = 'S',  // request of a transport that may segment answers
    kSP5KindPlain = 'Q',       // request of a transport that does not
    kSP5KindNext = 'N',        // request for the next answer segment
    kSP5KindAnswer = 'A',
    kSP5KindRefused = 'p',     // answer refusing a segment
    kSP5KindBadCrc = '?',      // answer to a request whose CRC failed
};
// Segment byte: bit 7 marks the last segment, the rest numbers it from 1;
// 0 is an unsegmented message.
constexpr u8 kSP5LastSegment = 0x80;

// The header as the layers use it; its wire form is Q4SP5_PutHeader's.
struct Q4SP5Header {
    u16 station = 0;  // the slave's address
    u8 kind = 0;
    u8 sequence = 0;  // datalink sequence number, 1-255
    u8 message = 0;   // transport message number, 1-255
    u8 segment = 0;
    u16 length = 0;   // data bytes in this frame
};

// Wire form: station (MSB first), kind, sequence, message, segment, length
// (MSB first).
void Q4SP5_PutHeader(const Q4SP5Header& h, u8* out);
Q4SP5Header Q4SP5_GetHeader(const u8* in);
// CRC-16/MODBUS over the encoded header and the data.
u16 Q4SP5_FrameCrc(const u8* header, const u8* data, u32 length);
// The whole frame into out (kSP5MaxFrame bytes); its size, 0 when the header
// announces more than kSP5MaxData bytes.
u32 Q4SP5_BuildFrame(const Q4SP5Header& h, const u8* data, u8* out);

struct Q4SP5Frame {
    int port = -1;
    // Frame going out and how much of it the port took.
    u8 tx[kSP5MaxFrame];
    u32 txLength = 0;
    u32 txSent = 0;
    // Bytes of the frame coming in, from "SP5" on.
    u8 rx[kSP5MaxFrame];
    u32 rxCount = 0;
    u32 rxNeed = 0;  // bytes the frame has when complete (0: not known yet)
    // The last whole frame's header and CRC as received.
    u8 rxHeader[kSP5HeaderSize];
    u16 rxCrc = 0;
};

// Borrows the runtime's serial port; the result of Q4Serial_Open.
int Q4SP5Frm_Open(Q4SP5Frame* f, const char* settings);
void Q4SP5Frm_Close(Q4SP5Frame* f);
// restart != 0 begins the frame of h and data; later calls with restart 0
// go on sending it. 1 when the whole frame went out, 0 while some is left,
// -1 when the header announces more than kSP5MaxData bytes.
int Q4SP5Frm_Send(Q4SP5Frame* f, const Q4SP5Header* h, const u8* data, int restart);
// restart != 0 drops a frame partly received. 1 when a whole frame arrived:
// its header in h, its data in data (room for kSP5MaxData bytes). The CRC is
// not judged here (Q4SP5Frm_CheckCRC), so that a peer can be told.
int Q4SP5Frm_Receive(Q4SP5Frame* f, Q4SP5Header* h, u8* data, int restart);
// 1 when the CRC received with the last frame matches its header and data.
int Q4SP5Frm_CheckCRC(const Q4SP5Frame* f, const Q4SP5Header* h, const u8* data);
