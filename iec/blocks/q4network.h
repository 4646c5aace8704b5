// The controller network on CAN port 0: a simple exchange of global data
// between controllers, and the blocks that reach it from the IEC application
// (NETPUTHB, NETGETHB, NETGETWORD, NETPUTWORD, NETPUTWORDEX, NETGETREMOTEI,
// NETGETREMOTEAI, NETPUTLOCALQ, NETPUTLOCALAQ).
//
// This module owns the network global data: one record per node number
// 0-127 with the time stamps of the last I- and Q-heartbeat this controller
// sent for the node, and the node's digital (%QG-type, 4 words) and analog
// (%AQG-type, 32 words) global words with a valid bit per word. The data
// live as long as the process; loading an application does not clear them.
//
// Frames go out on port 0 with identifier node x 8 + k: k = 0 Q-heartbeat
// (data) or digital request (remote), k = 3 analog request (remote), k = 4
// I-heartbeat; none carries data. Nothing here receives frames: a node's
// words are readable only where this controller stored them itself.
//
// The get and put blocks never move more words than the application's
// array holds: a count beyond it is refused, the block then does nothing.
#pragma once

#include "iec/kernel/q4vmfb.h"
#include "platform/bytes.h"
#include "platform/neighbour.h"

constexpr u32 kNetNodes = 128;
constexpr u32 kNetDigitalWords = 4;
constexpr u32 kNetAnalogWords = 32;
// Count bit of the queue functions: check only, store nothing.
constexpr u16 kNetCheckOnly = 0x8000;
// Frame kinds (identifier node x 8 + kind).
constexpr u32 kNetFrameQHeartbeat = 0, kNetFrameDigitalRequest = 0, kNetFrameAnalogRequest = 3,
              kNetFrameIHeartbeat = 4;

// One node record of the network global data (kept in memory only).
struct NetNode {
    u32 iHeartbeat = 0;  // counter reading of the last I-heartbeat sent, 0 = none
    u32 qHeartbeat = 0;  // of the last Q-heartbeat sent, 0 = none (a reading of 0 is kept as 0xFFFFFFFF)
    u32 digitalValid = 0;  // bit k: digital word k holds data
    u16 digital[kNetDigitalWords] = {};
    u32 analogValid = 0;  // bit k: analog word k holds data
    u16 analog[kNetAnalogWords] = {};
};

// Mask of a run of n words from word 0 (n = 0..32).
extern const u32 Net_WordCountMask[33];

// What the network reaches below the IEC runtime: the CAN port's transmit
// ring. Filled by core/wiring.cpp.
struct Q4NetPeers {
    // Queues one frame without data on port 0: 1, or 0 when the ring is full.
    int (*queueFrame)(u32 id, u8 remote) = nullptr;
};
extern Q4NetPeers q4NetPeers;
void Q4NetPeers_Check(NeighbourCheck& check);

// Settings from the controller network's initialisation record: this
// controller's first node number (%SR29), how many it owns (%SR61) and the
// counter's tick in microseconds. Own nodes are first .. first + count - 1.
void Q4Net_Init(u16 firstNode, u16 nodeCount, u32 tickUs);
// Empties every node record and the settings (start-up, tests).
void Q4Net_Reset();
// The record of a node, none above 127.
const NetNode* Net_Data(u32 node);

// Network functions; 1 on success, 0 when refused. Word data are
// little-endian 16-bit words as the application's arrays hold them.
int Q4Net_QueQG(u32 node, u32 start, const u8* source, u16 count);
int Q4Net_QueAQG(u32 node, u32 start, const u8* source, u16 count);
int Q4Net_GetQG(u32 node, u32 start, u8* destination, u32 count);
int Q4Net_GetAQG(u32 node, u32 start, u8* destination, u32 count);
int Q4Net_ReqQG(u32 node);
int Q4Net_ReqAQG(u32 node);
int Q4Net_PutIHB(u32 node, u16 periodMs);
int Q4Net_PutQHB(u32 node, u16 periodMs);
int Q4Net_GetQHB(u32 node, u16 timeoutMs);
int Q4Net_PutIG(u32 node, u32 start, const u8* source, u16 count);
int Q4Net_PutAIG(u32 node, u32 start, const u8* source, u16 count);

// Kind of global data a variable holds, from its symbol in the variable
// map: "AI" 1, "AIG" 3, "AQ" 3, "AQG" 4, "QG" 5, "IG" 6, "I" 7, "Q" 8; 0 for
// any other symbol, none, or a type that is not 8, 16, 32 or 64 bits wide.
u16 Q4Net_CheckPLCIndex(u8* db, u16 type, u16 operand, u16 count);

int Q4Ctl_NetPutHb(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_NetGetHb(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_NetGetWord(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_NetPutWord(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_NetPutWordEx(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_NetGetRemoteI(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_NetGetRemoteAI(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_NetPutLocalQ(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_NetPutLocalAQ(int command, u8* db, u8* classData, u8* inst, const u16* ops);

inline constexpr Q4BlockEntry kQ4CtlNetRows[] = {
    {"NETPUTHB", Q4Ctl_NetPutHb},           {"NETGETHB", Q4Ctl_NetGetHb},
    {"NETGETWORD", Q4Ctl_NetGetWord},       {"NETPUTWORD", Q4Ctl_NetPutWord},
    {"NETPUTWORDEX", Q4Ctl_NetPutWordEx},   {"NETGETREMOTEI", Q4Ctl_NetGetRemoteI},
    {"NETGETREMOTEAI", Q4Ctl_NetGetRemoteAI}, {"NETPUTLOCALQ", Q4Ctl_NetPutLocalQ},
    {"NETPUTLOCALAQ", Q4Ctl_NetPutLocalAQ},
};
