/* The SNMP agent library of the tests, built for this host against the
 * public header only, as an agent author would, in two variants:
 *   TEST_SNMP_VARIANT 0  exports the three agent functions
 *   TEST_SNMP_VARIANT 1  lacks Q4SNMP_StopAgent
 * The agent records its calls as text ("folder <f>;start <instance>
 * <context: 0 or 1>;stop;") and keeps the runtime's answer function, so a
 * test can ask items through it as the agent would.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "iec/ext/q4snmplib.h"

#define EXPORT __attribute__((visibility("default")))

static char g_calls[512];
static Q4SnmpAnswer g_answer;
static int g_instance;

static void Note(const char* text) {
    size_t used = strlen(g_calls);
    snprintf(g_calls + used, sizeof g_calls - used, "%s;", text);
}

EXPORT int Q4SNMP_SetFolderMIB(const char* folder) {
    char line[300];
    snprintf(line, sizeof line, "folder %s", folder ? folder : "(null)");
    Note(line);
    return 1;
}

EXPORT int Q4SNMP_StartAgent(int instance, Q4SnmpAnswer answer, void* context) {
    char line[64];
    snprintf(line, sizeof line, "start %d %d", instance, context != NULL);
    Note(line);
    g_answer = answer;
    g_instance = instance;
    return 1;
}

#if TEST_SNMP_VARIANT == 0
EXPORT int Q4SNMP_StopAgent(void) {
    Note("stop");
    g_answer = NULL;
    return 1;
}
#endif

/* For the tests. */
EXPORT const char* TestSnmp_Calls(void) { return g_calls; }
EXPORT void TestSnmp_Clear(void) { g_calls[0] = 0; }
/* Asks through the kept answer function: its answer, or -1 without one. */
EXPORT int TestSnmp_Ask(int instance, int item, char* text) {
    return g_answer ? g_answer(instance, item, text) : -1;
}
EXPORT int TestSnmp_Instance(void) { return g_instance; }
