/*
 * Launches the firmware executable as a child through fork and execve. Its environment is the
 * parent's plus per-process overrides, its output is appended to a log file, and its working
 * directory is a fresh temporary folder. Each object tracks one pid and its wait status, and the
 * child is reaped through waitpid in WaitExit, HasExited or the destructor. WaitUntil polls every
 * 5 ms and underlies the waits for output, exit and watchdog passes. FirmwareFirstStart and
 * WaitMainLoopPasses build on these pieces.
 */
#include "testsupport/firmware_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/board.h"
#include "testsupport/temp_root.h"

bool FirmwareFirstStart(std::string* output, int timeoutMs) {
    FirmwareProcess first;
    if (!first.Start()) return false;
    bool ok = first.WaitForOutput("main loop running", timeoutMs);
    first.Signal(SIGTERM);
    ok = first.WaitExit(timeoutMs) && ok;
    if (output) *output = first.Output();
    return ok;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    // waited counts sleeps only, not the time spent in the condition; timeoutMs 30 gives checks at
    // 0, 5, … 30, seven in all with six sleeps.
    for (int waited = 0;; waited += 5) {
        if (condition()) return true;
        if (waited >= timeoutMs) return false;
        usleep(5000);
    }
}

namespace {

std::string MakeTempDir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    // mkdtemp replaces the XXXXXX in place; on failure the caller gets an empty path.
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
}

}  // namespace

FirmwareProcess::FirmwareProcess() {
    workDir_ = MakeTempDir("plcfw-cwd-");
    logDir_ = MakeTempDir("plcfw-log-");
    // The output file lives in logDir_, not in workDir_, so the working folder stays empty for
    // WorkDirEntries.
    outPath_ = logDir_ + "/output.txt";
}

FirmwareProcess::~FirmwareProcess() {
    // A child that was never reaped is killed and reaped here, so no process outlives the object.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
    std::filesystem::remove_all(logDir_, ec);
}

void FirmwareProcess::SetEnv(const std::string& name, const std::string& value) {
    // An earlier value for the same name is replaced, so each name appears once in env_.
    for (auto& e : env_)
        if (e.first == name) {
            e.second = value;
            return;
        }
    env_.emplace_back(name, value);
}

bool FirmwareProcess::Start(const std::vector<std::string>& args) {
    // exited_ is set only by WaitExit or HasExited, so a second Start is refused until the earlier
    // child has been seen to end.
    if (pid_ > 0 && !exited_) return false;
    exited_ = false;
    status_ = 0;
    std::vector<std::string> words = {PLC_FIRMWARE_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words, which stays alive across the fork, so execve in the child reads
    // valid strings.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child's environment is made here: after the fork only
    // async-signal-safe calls are allowed.
    std::vector<std::string> envWords;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string word = *e;
        bool replaced = false;
        // Any override drops the inherited variable of that name, even one with an empty value;
        // skipping empty values below is what removes a variable.
        for (const auto& [name, value] : env_) replaced = replaced || word.rfind(name + "=", 0) == 0;
        if (!replaced) envWords.push_back(word);
    }
    for (const auto& [name, value] : env_)
        if (!value.empty()) envWords.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& w : envWords) envp.push_back(w.data());
    envp.push_back(nullptr);
    std::string nsPath = netns_.empty() ? std::string() : "/var/run/netns/" + netns_;
    // Everything the child needs, including nsPath, is built before fork, so the child only makes
    // system calls.
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!nsPath.empty()) {
            int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            // Exit code 126 marks a namespace failure; 127 marks a failure to open the output
            // file, to chdir or to execve. Both show through ExitCode.
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
            close(ns);
        }
        int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out < 0 || chdir(workDir_.c_str()) != 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(out);
        // With standard input closed, the firmware cannot wait on terminal input.
        close(STDIN_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    // On a clock the test drives, the controller counts as busy from now
    // until it first waits, so no advance runs ahead of its start.
    std::string root;
    for (const auto& [name, value] : env_)
        if (name == "PLC_ROOT") root = value;
    // The scope selects the child's PLC_ROOT, empty when none was set, while the board clock is
    // consulted and marked busy for the new pid.
    RootScope scope(root);
    if (Board_ClockDriven()) Board_ClockNoteBusy(static_cast<u32>(pid));
    return true;
}

void FirmwareProcess::Signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

bool FirmwareProcess::WaitExit(int timeoutMs) {
    if (pid_ <= 0) return false;
    if (exited_) return true;
    bool done = WaitUntil(
        [&] {
            pid_t r = waitpid(pid_, &status_, WNOHANG);
            // With WNOHANG, waitpid returns the pid only once the child has ended, and it then
            // fills status_.
            return r == pid_;
        },
        timeoutMs);
    if (!done) {
        // On time-out the child is killed and reaped with a blocking wait, so exited_ is true even
        // though false is returned.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    exited_ = true;
    return done;
}

bool FirmwareProcess::HasExited() {
    if (pid_ <= 0) return false;
    // A single non-blocking look; the result sticks in exited_ once seen.
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
}

int FirmwareProcess::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
int FirmwareProcess::TermSignal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::string FirmwareProcess::Output() const {
    std::ifstream in(outPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FirmwareProcess::WaitForOutput(const std::string& text, int timeoutMs) {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
}

std::vector<std::string> FirmwareProcess::WorkDirEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(workDir_, ec)) names.push_back(e.path().filename());
    return names;
}

std::vector<pid_t> FirmwareProcess::Children() const {
    std::vector<pid_t> out;
    // The kernel's children list for the main thread; the result is empty when the file cannot be
    // read.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
}

bool WaitMainLoopPasses(int n, int timeoutMs) {
    BoardWatchdog w;
    Board_GetWatchdog(&w);
    u64 last = w.lastKeepAliveNs;
    int seen = 0;
    return WaitUntil(
        [&] {
            Board_GetWatchdog(&w);
            // Each change seen between two 5 ms polls counts as one pass, however many keep-alives
            // fell between them.
            if (w.lastKeepAliveNs != last) {
                last = w.lastKeepAliveNs;
                ++seen;
            }
            return seen >= n;
        },
        timeoutMs);
}
