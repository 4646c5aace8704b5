// The AS-i master hardware layer beneath the runtime's AS-i images. No AS-i
// master is attached to this controller, so the layer is empty: it opens
// without error, reports itself closed, exchanges nothing, and the master
// services of the application's AS-i functions (permanent parameters,
// parameter image, parameter sends) answer 0. The area handed in is the AS-i
// area of the VM database (see q4vmasi.h); nothing here reads or writes it.
#pragma once

#include "platform/bytes.h"

// 0: the master layer is open.
int Q4Asi_Init(u8* area);
// 1 while a master layer is open; never here.
int Q4Asi_IsHWOpen();
void Q4Asi_Exit();
// One exchange of the masters' input and output nibbles.
void Q4Asi_Exchange(u8* area);
// The masters' configuration and profiles into the area; sent to the masters.
void Q4Asi_ReadConfig(u8* area);
void Q4Asi_ApplyConfig(u8* area);

// Master services of the application's AS-i functions.
int Q4Asi_StorePI(void* context, u16 master);
int Q4Asi_ReadPI(void* context, u16 master, u16 slave);
int Q4Asi_SendParameter(void* context, u16 master, u16 slave, u8 value);
int Q4Asi_WritePP(void* context, u16 master, u16 slave, u8 value);
int Q4Asi_ReadPP(void* context, u16 master, u16 slave);
