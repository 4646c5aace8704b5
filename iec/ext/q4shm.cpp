/*
 * Named shared-memory segments are kept as files under the root's /dev/shm. Each segment is a
 * header (magic, version, data size, a process-shared robust mutex) followed by the data. Create
 * builds the file under a temporary name and renames it into place, so a Link never sees a
 * half-made header. Link checks the header and the file size before mapping. Lock and Unlock use
 * the header mutex across processes, and Close unlinks only the file its own Create made.
 */
#include "iec/ext/q4shm.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/root.h"

// dev and ino identify the mapped file, so Close can tell whether the name still points at it.
struct Q4ShmSeg {
    int fd = -1;
    u8* map = nullptr;
    u32 size = 0;  // data bytes
    bool creator = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
};

namespace {

constexpr char kMagic[4] = {'Q', '4', 'S', 'M'};
constexpr u32 kVersion = 1;
// Byte offsets in the header; the data starts at kShmHeaderBytes.
constexpr u32 kHdrVersion = 4, kHdrSize = 8, kHdrMutex = 16;
static_assert(kHdrMutex + sizeof(pthread_mutex_t) <= kShmHeaderBytes);

pthread_mutex_t* MutexOf(Q4ShmSeg* s) { return reinterpret_cast<pthread_mutex_t*>(s->map + kHdrMutex); }

std::string PathOf(const char* name) {
    // A leading slash is dropped, so "/x" and "x" name the same file.
    if (name[0] == '/') ++name;
    return Root_HostPath(std::string("/dev/shm/") + name);
}

Q4ShmSeg* Map(int fd, u32 size, bool creator, const std::string& path) {
    void* m = mmap(nullptr, kShmHeaderBytes + static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return nullptr;
    struct stat st {};
    fstat(fd, &st);
    auto* s = new Q4ShmSeg;
    s->fd = fd;
    s->map = static_cast<u8*>(m);
    s->size = size;
    s->creator = creator;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->path = path;
    return s;
}

}  // namespace

bool Q4Shm_ValidName(const char* name) {
    if (!name) return false;
    const size_t n = strnlen(name, kShmNameBytes);
    // A length of kShmNameBytes means no terminator was found within the limit, so the name is
    // rejected.
    if (n == kShmNameBytes) return false;
    const char* base = name[0] == '/' ? name + 1 : name;
    // Rejects empty names, slashes, "." and "..", so the path stays directly inside /dev/shm.
    return *base && !std::strchr(base, '/') && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0;
}

Q4ShmSeg* Q4Shm_Create(const char* name, u32 size) {
    if (!Q4Shm_ValidName(name)) return nullptr;
    const std::string path = PathOf(name);
    mkdir(Root_HostPath("/dev/shm").c_str(), 0755);
    // The temporary name carries the process id, so two creators of one name do not share a
    // temporary file.
    const std::string tmp = path + ".new." + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    // The file starts as zeros: a fresh segment needs no fill.
    Q4ShmSeg* s = ftruncate(fd, static_cast<off_t>(kShmHeaderBytes) + size) == 0 ? Map(fd, size, true, path) : nullptr;
    if (!s) {
        close(fd);
        unlink(tmp.c_str());
        return nullptr;
    }
    std::memcpy(s->map, kMagic, 4);
    PutLe32(s->map + kHdrVersion, kVersion);
    PutLe32(s->map + kHdrSize, size);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(MutexOf(s), &a);
    pthread_mutexattr_destroy(&a);
    // On failure, creator is cleared so Close does not unlink the live path, which may belong to
    // another segment; only the temporary file is removed.
    if (rc != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        s->creator = false;
        Q4Shm_Close(s);
        unlink(tmp.c_str());
        return nullptr;
    }
    return s;
}

// The size argument is ignored; the mapping uses the size recorded in the header.
Q4ShmSeg* Q4Shm_Link(const char* name, u32 /*size*/) {
    if (!Q4Shm_ValidName(name)) return nullptr;
    const std::string path = PathOf(name);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st {};
    u8 hdr[kHdrMutex] = {};
    // Only a whole segment: its header and as many data bytes as it says,
    // so that no access through the mapping can fall beyond the file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || pread(fd, hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr) ||
        std::memcmp(hdr, kMagic, 4) != 0 || GetLe32(hdr + kHdrVersion) != kVersion ||
        static_cast<u64>(st.st_size) < kShmHeaderBytes + static_cast<u64>(GetLe32(hdr + kHdrSize))) {
        close(fd);
        return nullptr;
    }
    Q4ShmSeg* s = Map(fd, GetLe32(hdr + kHdrSize), false, path);
    if (!s) close(fd);
    return s;
}

void Q4Shm_Close(Q4ShmSeg* s) {
    if (!s) return;
    if (s->creator) {
        // Only the file this segment created: a newer segment that replaced
        // it under the same name stays.
        struct stat st {};
        if (stat(s->path.c_str(), &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino) unlink(s->path.c_str());
    }
    munmap(s->map, kShmHeaderBytes + static_cast<size_t>(s->size));
    close(s->fd);
    delete s;
}

int Q4Shm_Lock(Q4ShmSeg* s) {
    if (!s) return 0;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // Waits at most 20 ms, carrying into seconds: 990000000 ns plus 20000000 gives 10000000 ns and
    // one more second.
    until.tv_nsec += 20'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
    }
    int rc = pthread_mutex_clocklock(MutexOf(s), CLOCK_MONOTONIC, &until);
    // When the previous holder died while holding the lock, the mutex is marked consistent and the
    // lock counts as taken. A timeout or other error returns 0.
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(MutexOf(s));
    return rc == 0 ? 1 : 0;
}

void Q4Shm_Unlock(Q4ShmSeg* s) {
    if (s) pthread_mutex_unlock(MutexOf(s));
}

// A null segment gives null data and size 0.
u8* Q4Shm_GetData(Q4ShmSeg* s) { return s ? s->map + kShmHeaderBytes : nullptr; }
u32 Q4Shm_GetSize(const Q4ShmSeg* s) { return s ? s->size : 0; }
