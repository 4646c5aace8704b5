/* The interface between the IEC runtime and an SNMP agent library.
 *
 * The agent is a shared object built for this host and placed in the
 * runtime's folder of the controller's root as "libq4snmp.so" (the root's
 * run/ folder). The runtime loads it on request (every symbol bound at
 * once) and looks up three exports by name:
 *
 *   int Q4SNMP_SetFolderMIB(const char* folder);
 *       called first, with the folder the runtime was given for the
 *       agent's MIB files;
 *   int Q4SNMP_StartAgent(int instance, Q4SnmpAnswer answer, void* context);
 *       starts the agent for the instance; the agent asks the runtime its
 *       items through answer; context is reserved (the runtime passes NULL);
 *   int Q4SNMP_StopAgent(void);
 *       stops the agent before the library is closed; answer must not be
 *       called after it returns.
 * Their answers are not used. A library lacking one of them is not used.
 *
 * answer (instance, item, text): writes the item's value as NUL-terminated
 * text into text (which must hold Q4SNMP_TEXT_BYTES bytes) and answers 1,
 * or answers 0 for an instance other than the started one or an item it
 * does not know. Items, without an application then with one:
 *   1  "0", then "1"
 *   2  "0", then the application's state: "1" running, "2" stopped,
 *      "3" halted, "4" none of these
 *   3  "0", then the last cycle time in milliseconds
 *   4  "0", then the longest cycle time in milliseconds
 *   5  "0", then the count of cycles longer than the programmed cycle time
 *   6  "", then the application's name
 *   7  "", then the count of cycles run
 * Numbers are unsigned decimal text.
 *
 * This header is C and plain C++.
 */
#ifndef PLC_Q4SNMPLIB_H
#define PLC_Q4SNMPLIB_H

#ifdef __cplusplus
extern "C" {
#endif

#define Q4SNMP_LIBRARY_FILE "libq4snmp.so"
#define Q4SNMP_TEXT_BYTES 32

typedef int (*Q4SnmpAnswer)(int instance, int item, char* text);

/* What the library exports (declared here for its author). */
int Q4SNMP_SetFolderMIB(const char* folder);
int Q4SNMP_StartAgent(int instance, Q4SnmpAnswer answer, void* context);
int Q4SNMP_StopAgent(void);

#ifdef __cplusplus
}
#endif

#endif
