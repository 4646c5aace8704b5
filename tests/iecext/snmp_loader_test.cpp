// The SNMP loader: an agent library built by CMake against the public header,
// copied into the runtime's folder of a fresh root, is loaded and started,
// and asks the runtime its items through the kept answer function.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "iec/ext/q4rtsnmp.h"
#include "iec/kernel/q4vmcode.h"
#include "iec/kernel/q4vmdb.h"
#include "platform/root.h"
#include "testsupport/iec_image_builder.h"
#include "testsupport/iecvm_db.h"
#include "testsupport/temp_root.h"

namespace {

// The loaded agent's own exports, reached through a second reference to the
// library the loader opened (which also keeps it mapped after unloading).
struct Agent {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so after a failed load lib
    // stays null. The extra reference keeps the library mapped after Q4RT_UnloadSnmp, so calls can
    // still be read.
    explicit Agent(const std::string& path) : lib(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        if (!lib) return;
        calls = reinterpret_cast<const char* (*)()>(dlsym(lib, "TestSnmp_Calls"));
        clear = reinterpret_cast<void (*)()>(dlsym(lib, "TestSnmp_Clear"));
        ask = reinterpret_cast<int (*)(int, int, char*)>(dlsym(lib, "TestSnmp_Ask"));
    }
    ~Agent() {
        if (lib) dlclose(lib);
    }
    // The answer and its text ("-" when the agent holds no answer function).
    std::string Ask(int instance, int item) {
        // Starts as "?", so an answer that leaves the text untouched reads, for example, "0:?".
        char text[Q4SNMP_TEXT_BYTES] = "?";
        int r = ask(instance, item, text);
        return r < 0 ? "-" : std::to_string(r) + ":" + text;
    }
    void* lib;
    const char* (*calls)() = nullptr;
    void (*clear)() = nullptr;
    int (*ask)(int, int, char*) = nullptr;
};

class SnmpLoader : public ::testing::Test {
protected:
    // Unloads the agent and clears the runtime's database, so the next test starts with neither.
    void TearDown() override {
        Q4RT_UnloadSnmp();
        Q4RT_SetDB(nullptr);
    }
    // The library's place inside the fresh root, where the loader looks for it.
    std::string LibPath() { return Root_HostPath(kQ4SnmpFile); }
    void Install(const char* built) {
        std::filesystem::create_directories(std::filesystem::path(LibPath()).parent_path());
        std::filesystem::copy_file(built, LibPath(), std::filesystem::copy_options::overwrite_existing);
    }
    int Load(int instance, const char* folder, std::string* printed) {
        // Captures what the loader prints to stdout for the checks.
        testing::internal::CaptureStdout();
        int r = Q4RT_LoadSnmp(instance, folder);
        *printed = testing::internal::GetCapturedStdout();
        return r;
    }
    TempRoot root_;
};

TEST_F(SnmpLoader, WithoutAUsableLibraryItPrintsWhyAndAnswersZero) {
    std::string printed;
    EXPECT_EQ(Load(3, "/mnt/cfg/mib", &printed), 0) << "no file";
    // rfind at position 0 checks that the output starts with this text, including its leading
    // newline.
    EXPECT_EQ(printed.rfind("\nLoading Q4snmp lib failed:", 0), 0u) << printed;
    EXPECT_NE(printed.find(LibPath()), std::string::npos) << printed;
    char text[Q4SNMP_TEXT_BYTES];
    // With no agent loaded, the answer function returns 0.
    EXPECT_EQ(cbFunc(3, 1, text), 0) << "no agent, no answers";

    struct Case {
        const char* what;
        const char* built;
        std::string bytes;
        const char* why;
    };
    // One case is a file the dynamic loader rejects, the other a library without the stop export.
    // The printed reason must name each failure.
    const Case cases[] = {
        {"not an object", nullptr, "plain text, not a library", "not a shared object for this host"},
        {"no stop function", PLC_Q4SNMP_TEST_NOSTOP, "", "Q4SNMP_StopAgent"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(LibPath());
        if (c.built) Install(c.built);
        else {
            std::filesystem::create_directories(std::filesystem::path(LibPath()).parent_path());
            std::FILE* f = std::fopen(LibPath().c_str(), "wb");
            std::fputs(c.bytes.c_str(), f);
            std::fclose(f);
        }
        EXPECT_EQ(Load(3, "/mnt/cfg/mib", &printed), 0) << c.what;
        EXPECT_EQ(printed.rfind("\nLoading Q4snmp lib failed:", 0), 0u) << c.what << printed;
        EXPECT_NE(printed.find(c.why), std::string::npos) << c.what << printed;
        EXPECT_EQ(printed.back(), '\n') << c.what;
        EXPECT_EQ(cbFunc(3, 1, text), 0) << c.what;
    }
    // Returns 1 even though nothing is loaded.
    EXPECT_EQ(Q4RT_UnloadSnmp(), 1) << "nothing loaded";
}

TEST_F(SnmpLoader, TheStartedAgentAsksItsItems) {
    Install(PLC_Q4SNMP_TEST_LIB);
    std::string printed;
    ASSERT_EQ(Load(7, "/mnt/cfg/mib", &printed), 1);
    EXPECT_EQ(printed, "");
    Agent agent(LibPath());
    ASSERT_NE(agent.lib, nullptr);
    // The agent records the folder before its start with instance 7.
    EXPECT_STREQ(agent.calls(), "folder /mnt/cfg/mib;start 7 0;");

    // Without an application.
    const char* none[] = {"1:0", "1:0", "1:0", "1:0", "1:0", "1:", "1:"};
    // Without a database, items 1 to 5 answer 0 and items 6 and 7 answer an empty text.
    for (int item = 1; item <= 7; ++item) EXPECT_EQ(agent.Ask(7, item), none[item - 1]) << item;

    IecImageBuilder b;
    b.AppName("PUMPSTATION0123").Program(TicAssembler().Op("END").Finish());
    IecVmDb db(b.Build());
    ASSERT_EQ(db.Result(), 0);
    Q4RT_SetDB(db.Db());
    u8* st = Q4VM_Status(db.Db());
    // Values past 31 bits print as the unsigned numbers they are.
    PutLe32(st + kVmStLastCycle, 12345);
    PutLe32(st + kVmStMaxCycle, 0xFFFFFFFFu);
    PutLe32(st + kVmStOverflows, 0x80000001u);
    PutLe32(st + kVmStCycleCount, 4000000000u);
    // Items 3 and 4 show the stored value divided by 1000: 12345 gives 12 and 0xFFFFFFFF gives
    // 4294967. Item 2 is checked in the state table below.
    const char* app[] = {"1:1", nullptr, "1:12", "1:4294967", "1:2147483649", "1:PUMPSTATION0123", "1:4000000000"};
    for (int item = 1; item <= 7; ++item) {
        if (app[item - 1]) EXPECT_EQ(agent.Ask(7, item), app[item - 1]) << item;
    }

    struct State {
        u16 flags;
        const char* answer;
    };
    // Item 2 takes the first flag present in the order running 1, stopped 2, halted 3, and
    // otherwise answers 4, whether or not the locked flag is set.
    const State states[] = {
        {kVmFlagRunning | kVmFlagStopped | kVmFlagHalted, "1:1"},
        {kVmFlagStopped | kVmFlagHalted, "1:2"},
        {kVmFlagHalted | kVmFlagLocked, "1:3"},
        {kVmFlagLocked, "1:4"},
        {0, "1:4"},
    };
    for (const State& s : states) {
        PutLe16(st + kQ4StFlags, s.flags);
        EXPECT_EQ(agent.Ask(7, 2), s.answer) << s.flags;
    }

    // Only the started instance, only items 1-7.
    for (auto [instance, item] : {std::pair{6, 1}, {8, 2}, {7, 0}, {7, 8}, {7, -1}})
        EXPECT_EQ(agent.Ask(instance, item), "0:?") << instance << " " << item;

    // Unloading stops the agent; loading again starts it anew.
    agent.clear();
    // The call record was cleared just before, so only what unloading calls remains in it.
    EXPECT_EQ(Q4RT_UnloadSnmp(), 1);
    EXPECT_STREQ(agent.calls(), "stop;");
    char text[Q4SNMP_TEXT_BYTES] = "?";
    EXPECT_EQ(cbFunc(7, 1, text), 0) << "a stopped agent gets no answers";
    // A null folder is accepted. The new agent answers for instance 9, with the database set
    // earlier still in place.
    ASSERT_EQ(Load(9, nullptr, &printed), 1);
    EXPECT_EQ(cbFunc(9, 1, text), 1);
}

}  // namespace
