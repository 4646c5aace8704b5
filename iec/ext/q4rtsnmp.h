// The SNMP loader: loads the agent library "libq4snmp.so" from the runtime's
// folder of the controller's root (public interface: iec/ext/q4snmplib.h),
// starts its agent for one instance and answers the agent's questions about
// the IEC application: its state, cycle times, overflows, name and cycles.
// A file that is not a whole shared object for this host is never handed to
// the dynamic loader.
#pragma once

#include "iec/ext/q4snmplib.h"
#include "platform/bytes.h"

// The firmware path of the library (relative: the runtime's folder).
constexpr const char* kQ4SnmpFile = Q4SNMP_LIBRARY_FILE;

// Loads the library (after unloading a loaded one), hands it the folder and
// starts its agent for the instance: 1; 0 when there is no usable library
// ("\nLoading Q4snmp lib failed:<why>\n" printed then).
int Q4RT_LoadSnmp(int instance, const char* folder);
// Stops the agent and closes the library; 1 (also when nothing was loaded).
int Q4RT_UnloadSnmp();
// The VM database the answers read (null: no application). The owner of the
// database sets null before it frees it.
void Q4RT_SetDB(u8* db);
// The agent's question: 1 with the item's text in text (Q4SNMP_TEXT_BYTES
// bytes), 0 for another instance, an unknown item or no loaded agent.
extern "C" int cbFunc(int instance, int item, char* text);
