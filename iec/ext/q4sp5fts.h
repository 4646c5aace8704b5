// File-transfer slave of the SP5 serial link, over its transport slave. It
// serves the "F5" file-transfer messages itself and hands every other
// request to its owner. Files live in the runtime's folder: a file being read
// is first copied to "sp5ftr.tmp" and sent from there in blocks; a file being
// written grows block by block in "sp5ftw.tmp", which survives an interrupted
// transfer so that the master can resume it, and replaces the named file only
// when its size and CRC match the master's at the end.
//
// Request: "F5", command, the 8-byte password, name length, name, then the
// command's arguments (all numbers most significant byte first):
//   1 start read   u32 n             answer: u32 size, u32 CRC of n bytes
//   2 start write                    answer: u32 size, u32 CRC of sp5ftw.tmp
//   3 end read                       answer: u32 size, u32 CRC of sp5ftr.tmp
//   4 end write    u32 size, u32 CRC answer: u32 size, u32 CRC of the file
//   5 read block   u32 pos, u16 len  answer: u16 len, the bytes
//   6 write block  u32 pos, u16 len, the bytes
// Answer: "F5", command, status, then the data above when the status is 0.
// A block is written only at the current end of sp5ftw.tmp (position 0
// starts it anew), so a repeated or out-of-order block cannot corrupt it.
// Names never leave the runtime's folder (the workbench file transfer's
// rules), and never name the transfer's own files or the block library.
#pragma once

#include "iec/ext/q4sp5tls.h"
#include "iec/kernel/q4file.h"

constexpr u32 kSP5FtBlock = 1000;
constexpr u32 kSP5FtPassword = 8;
constexpr u32 kSP5FtNameAt = 12;
constexpr u32 kSP5FtMaxName = 255;
constexpr const char* kSP5FtReadTemp = "sp5ftr.tmp";
constexpr const char* kSP5FtWriteTemp = "sp5ftw.tmp";

enum Q4SP5FtCommand : u8 {
    kSP5FtStartRead = 1,
    kSP5FtStartWrite = 2,
    kSP5FtEndRead = 3,
    kSP5FtEndWrite = 4,
    kSP5FtReadBlock = 5,
    kSP5FtWriteBlock = 6,
};

enum Q4SP5FtStatus : u8 {
    kSP5FtDone = 0,
    kSP5FtWrongPassword = 1,
    kSP5FtNoTransfer = 2,  // no matching transfer, unknown command or malformed request
    kSP5FtRange = 3,
    kSP5FtFileError = 4,
};

// 1 when the message is a file-transfer message ("F5" and a command byte).
int Q4SP5Ft_IsFileMessage(const u8* message, u32 length);

// The transfers in progress: firmware paths of the named files.
struct Q4SP5FtsTransfer {
    char reading[256] = {};
    char writing[256] = {};
};

struct Q4SP5Ftls {
    Q4SP5Tls link;
    Q4SP5FtsTransfer* transfer = nullptr;
    u8 password[kSP5FtPassword] = {};
    u8 request[kSP5MaxData];
    u8 answer[kSP5MaxData];
};

int Q4SP5Ftls_Open(Q4SP5Ftls* s, Q4SP5FtsTransfer* transfer, const char* password, u32 flags, u16 address,
                   const char* settings);
// Up to 8 characters, zero-padded; 0 (password kept) for a longer one.
int Q4SP5Ftls_SetPassword(Q4SP5Ftls* s, const char* password);
// Serves file-transfer requests; the length of another request (copied to
// buffer, its header in h) that the owner must answer, else 0. A request
// longer than size gets no answer.
int Q4SP5Ftls_Listen(Q4SP5Ftls* s, u32 size, u8* buffer, Q4SP5Header* h);
int Q4SP5Ftls_Send(Q4SP5Ftls* s, u32 length, const u8* data);
void Q4SP5Ftls_DontSend(Q4SP5Ftls* s);
void Q4SP5Ftls_Close(Q4SP5Ftls* s);

// The file-transfer answer to one request of n bytes: its length in answer
// (room for kSP5MaxData bytes). The part of the slave that touches files.
u32 Q4SP5Ftls_Serve(Q4SP5Ftls* s, const u8* request, u32 n, u8* answer);

// Running 32-bit file check: reflected polynomial 0xA000A001, no final
// inversion, started at 0xFFFFFFFF.
u32 Q4SP5Ftls_Crc(u32 crc, const void* data, u32 n);
// Check value of the file's first n bytes (firmware path); 0 when n is 0,
// the file cannot be opened or is shorter than n.
u32 Q4SP5Ftls_FileCrcUpTo(const char* path, u32 n);
// Advances an open file from its start to position by reading 32-byte
// pieces; 1 when the position was reached.
int Q4SP5Ftls_SeekTo(Q4FileHandle f, u32 position);
