// The CANopen blocks of the controller's library: this controller's node id
// (CANOPENGETLOCID), another node's NMT state (CANOPENGETSTATE), NMT commands
// (CANOPENSETNMT), SDO uploads and downloads (CANOPENSDOREAD,
// CANOPENSDOWRITE) and emergency reception (CANOPENRCEMCDEV, CANOPENRCEMC).
//
// They are thin adapters: each fills the parameter record of the CANopen
// node's IEC entry with references to its operands and to words of its INT
// arrays (byte offsets into the application's database, high half first)
// and hands it over with the enable input; the node reports through the
// status words. An array shorter than the block needs leaves the block
// without effect, and an SDO transfer never reads or writes past the end of
// its data array.
#pragma once

#include "iec/kernel/q4vmfb.h"
#include "platform/bytes.h"

int Q4Ctl_CanOpenGetLocId(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_CanOpenGetState(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_CanOpenSetNmt(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_CanOpenSdoRead(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_CanOpenSdoWrite(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_CanOpenRcEmcDev(int command, u8* db, u8* classData, u8* inst, const u16* ops);
int Q4Ctl_CanOpenRcEmc(int command, u8* db, u8* classData, u8* inst, const u16* ops);

inline constexpr Q4BlockEntry kQ4CtlCanOpenRows[] = {
    {"CANOPENGETLOCID", Q4Ctl_CanOpenGetLocId}, {"CANOPENGETSTATE", Q4Ctl_CanOpenGetState},
    {"CANOPENSETNMT", Q4Ctl_CanOpenSetNmt},     {"CANOPENSDOREAD", Q4Ctl_CanOpenSdoRead},
    {"CANOPENSDOWRITE", Q4Ctl_CanOpenSdoWrite}, {"CANOPENRCEMCDEV", Q4Ctl_CanOpenRcEmcDev},
    {"CANOPENRCEMC", Q4Ctl_CanOpenRcEmc},
};
