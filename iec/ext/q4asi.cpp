/*
 * An empty AS-i master layer: every function ignores its arguments, the status calls answer 0 and
 * the void calls do nothing.
 */
#include "iec/ext/q4asi.h"

int Q4Asi_Init(u8*) { return 0; }
int Q4Asi_IsHWOpen() { return 0; }
void Q4Asi_Exit() {}
void Q4Asi_Exchange(u8*) {}
void Q4Asi_ReadConfig(u8*) {}
void Q4Asi_ApplyConfig(u8*) {}

int Q4Asi_StorePI(void*, u16) { return 0; }
int Q4Asi_ReadPI(void*, u16, u16) { return 0; }
int Q4Asi_SendParameter(void*, u16, u16, u8) { return 0; }
int Q4Asi_WritePP(void*, u16, u16, u8) { return 0; }
int Q4Asi_ReadPP(void*, u16, u16) { return 0; }
