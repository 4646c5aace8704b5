/*
 * Maps a firmware file API for drives A:, B: and Z: onto host files. Each name a file or folder
 * call acts on passes through CfDriveChk: it prepends the media's current folder, picks the drive
 * by its letter, mounts it through MountDrive, rejects ".." steps and maps the rest below the
 * drive's mount point with FAT-like case matching. The calls then act on the resolved host path
 * and translate errno into kFx status codes. BackTsk writes the free space of both removable
 * drives to kFxSpaceFile once a second for _fxe_media_space_available to read back. The Fx_ calls
 * at the end create and remove the device node and sysfs entry that MountDrive looks for, and
 * Fx_Reset returns the module to its start state.
 */
#include "platform/fx_api.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cmdrun.h"
#include "platform/fileio.h"
#include "platform/root.h"
#include "platform/rtclock.h"

// One row per drive, indexed A: 0, B: 1, Z: 2; MountDrive fills mounted, device and mountPoint,
// and Fx_Reset clears them.
MntDriveRow MntDrive[3];
MntDriveRow* MntDrivePtr1 = nullptr;
MntDriveRow* MntDrivePtr2 = nullptr;
// The first field is the drive index; OpenStream, the listing calls and _fxe_media_space_available
// use it to pick the drive or the slot of g_dirPathLength.
FxMedia Cf_Media{0, nullptr, nullptr, 0, 0, 0, {}};
FxMedia Cf_Media2{1, nullptr, nullptr, 0, 0, 0, {}};
FxMedia Cf_Media3{2, nullptr, nullptr, 0, 0, 0, {}};
// Set to 1 while the free-space file is read or a mounted drive is checked; callers that find it
// set skip the check (MountDrive), fail (_fxe_media_space_available) or skip the round
// (BackTsk_WriteOnce).
u8 FileMutex = 0;

namespace {

// Indexed by drive number; a block device whose name contains "mmcblk" gets partition suffix "p1",
// one containing "sd" gets "1", so mmcblk0 gives /dev/mmcblk0p1.
const char* const kMountPoints[3] = {"/mnt/USB0", "/mnt/USB1", "/mnt/cfg"};
const char* const kBlockPattern[2] = {"mmcblk", "sd"};
const char* const kPartition[2] = {"p1", "1"};
// Length of the firmware-side path of the open enumeration, per drive.
size_t g_dirPathLength[3];

// Truncates to cap - 1 bytes and always terminates; cap must be at least 1.
void CopyText(char* dst, size_t cap, const std::string& src) {
    size_t n = std::min(src.size(), cap - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool HasParentStep(const std::string& path) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find_first_of("/\\", i);
        if (j == std::string::npos) j = path.size();
        if (path.compare(i, j - i, "..") == 0 && j - i == 2) return true;
        i = j + 1;
    }
    return false;
}

// Walks the components below the mount point as a FAT volume would: a
// component that does not exist as written takes the name of an entry that
// differs only in case. A symbolic link anywhere below the mount point could
// lead out of the drive: false then.
bool WalkBelowMount(const std::string& mountHost, std::string* host) {
    // A host path no longer than the mount point is the drive root and is left as it is.
    if (host->size() <= mountHost.size()) return true;
    std::string out = mountHost;
    // Starts past the mount point and its slash; out grows one component at a time from the mount
    // point.
    size_t i = mountHost.size() + 1;
    bool exists = true;
    while (i <= host->size()) {
        size_t j = host->find('/', i);
        if (j == std::string::npos) j = host->size();
        std::string comp = host->substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        std::string next = out + "/" + comp;
        // After a missing component the rest is appended as written without lookups, so a name
        // still to be created below an existing folder maps too.
        if (exists) {
            struct stat st;
            if (lstat(next.c_str(), &st) != 0) {
                exists = false;
                // Case-insensitive lookup: a component "Data" where the host holds only "data"
                // becomes "data" and the walk goes on; only the first matching entry is taken.
                if (DIR* d = opendir(out.c_str())) {
                    while (struct dirent* e = readdir(d)) {
                        if (strcasecmp(e->d_name, comp.c_str()) == 0) {
                            next = out + "/" + e->d_name;
                            exists = lstat(next.c_str(), &st) == 0;
                            break;
                        }
                    }
                    closedir(d);
                }
            }
            // lstat does not follow links, so a link component, found directly or through the case
            // match, ends the walk.
            if (exists && S_ISLNK(st.st_mode)) return false;
        }
        out = next;
    }
    *host = out;
    return true;
}

// Drive letters map to indices A: 0, B: 1, Z: 2; any other letter makes CfDriveChk answer
// kFxMediaInvalid.
int DriveOfLetter(char c) {
    switch (c) {
        case 'A':
        case 'a':
            return 0;
        case 'B':
        case 'b':
            return 1;
        case 'Z':
        case 'z':
            return 2;
        default:
            return -1;
    }
}

// firmware is the path as the firmware sees it and host the walked host path; for drive 0 the root
// "/mnt/USB0/" is ten characters, one more than the mount point, which is what IsDriveRoot
// compares.
struct Resolved {
    int drive = 0;
    std::string firmware;  // mount point, "/", rest
    std::string host;
    // The drive's root itself: a mount point is busy and is never removed
    // or renamed.
    bool IsDriveRoot() const { return firmware.size() == std::strlen(kMountPoints[drive]) + 1; }
};

// Builds the full name, selects the drive by its letter, mounts it and maps
// the rest below the mount point.
u32 CfDriveChk(const FxMedia* media, const char* name, Resolved* out, bool alwaysRelative = false) {
    if (name == nullptr) return kFxInvalidName;
    std::string full = name;
    // A name without any slash, or every name when alwaysRelative is set, is taken relative to
    // currentDir: with currentDir "B:/logs/" the name "a.txt" becomes "B:/logs/a.txt".
    if (alwaysRelative || full.find_first_of("/\\") == std::string::npos) full = std::string(media->currentDir) + full;
    int drive = 0;
    std::string rest = full;
    // Without a drive letter the name is on drive 0 (A:).
    if (full.size() >= 2 && full[1] == ':') {
        drive = DriveOfLetter(full[0]);
        if (drive < 0) return kFxMediaInvalid;
        rest = full.substr(2);
    }
    // Runs on every lookup; MountDrive also rechecks a drive already mounted and fails when its
    // medium stopped answering.
    if (!MountDrive(drive, nullptr)) return kFxMediaInvalid;
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // Checked on the rest after backslashes became slashes, so neither separator can carry a ".."
    // step out of the drive.
    if (HasParentStep(rest)) return kFxInvalidName;
    // Leading slashes are dropped so mount point and rest are joined by exactly one slash; an
    // empty or all-slash rest yields the drive root.
    size_t skip = rest.find_first_not_of('/');
    rest = skip == std::string::npos ? std::string() : rest.substr(skip);
    out->drive = drive;
    out->firmware = std::string(kMountPoints[drive]) + "/" + rest;
    // kFxMaxPath bounds the firmware-side path, mount point included.
    if (out->firmware.size() > kFxMaxPath) return kFxInvalidName;
    out->host = Root_HostPath(out->firmware);
    // The walk may swap components for differently cased host names, so host can differ from
    // Root_HostPath(firmware) in case.
    if (!WalkBelowMount(Root_HostPath(kMountPoints[drive]), &out->host)) return kFxInvalidName;
    return kFxSuccess;
}

// The medium answers a status query: its device node is there and it is in
// the mount table.
bool DeviceAnswers(int drive) {
    // Z: answers when its mount point is a folder; A: and B: need their device node and an entry
    // in the mount table.
    if (drive == 2) {
        struct stat st;
        return stat(Root_HostPath(kMountPoints[2]).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    struct stat st;
    if (stat(Root_HostPath(MntDrive[drive].device).c_str(), &st) != 0) return false;
    return SysCmd_IsMounted(kMountPoints[drive]);
}

void CancelIntervalTimer() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// Takes the lowest name in sort order among /sys/block entries that contain the drive's pattern,
// e.g. mmcblk0 before mmcblk1; empty when none match or the folder cannot be read.
std::string FirstBlockDevice(int drive) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(Root_HostPath("/sys/block"), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.find(kBlockPattern[drive]) != std::string::npos) names.push_back(n);
    }
    if (names.empty()) return "";
    std::sort(names.begin(), names.end());
    return names.front();
}

bool HostOpensForReading(const std::string& hostPath) {
    // O_NONBLOCK keeps the probe from waiting on a device node or FIFO; the descriptor is only
    // opened and closed.
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool OpensForReading(const std::string& firmwarePath) { return HostOpensForReading(Root_HostPath(firmwarePath)); }

// A missing entry while creating means a missing folder in the path, hence an invalid name rather
// than not found.
u32 OpenErrno(int e, bool create) {
    switch (e) {
        case ENOENT:
            return create ? kFxInvalidName : kFxNotFound;
        case EFAULT:
            return kFxInvalidName;
        case ENFILE:
            return kFxTooManyFiles;
        default:
            return kFxIoError;
    }
}

u32 FileIoErrno(int e) {
    switch (e) {
        case EBADF:
            return kFxNotOpen;
        case EISDIR:
            return kFxNotAFile;
        default:
            return kFxIoError;
    }
}

// Host mode bits stand for FAT attributes: no owner write means read-only, no group read means
// system; ModeOf goes back, read-only giving 0444, system 0700 whatever else is set, and neither
// 0774.
u32 AttributesOf(const struct stat& st) {
    u32 a = S_ISDIR(st.st_mode) ? kFxDirectory : 0;
    if (!(st.st_mode & S_IWUSR)) a |= kFxReadOnly;
    if (!(st.st_mode & S_IRGRP)) a |= kFxSystem;
    return a;
}

mode_t ModeOf(u32 attributes) {
    mode_t mode = (attributes & kFxReadOnly) ? 0444 : 0774;
    if (attributes & kFxSystem) mode = 0700;
    return mode;
}

void FillInfo(const struct stat& st, u32* attributes, u32* size, u32* year, u32* month, u32* day, u32* hour,
              u32* minute, u32* second) {
    if (attributes) *attributes = AttributesOf(st);
    if (size) *size = static_cast<u32>(st.st_size);
    time_t t = st.st_mtime;
    struct tm tmv{};
    // Modification time in the host's local time zone; any output pointer may be null.
    localtime_r(&t, &tmv);
    if (year) *year = static_cast<u32>(tmv.tm_year + 1900);
    if (month) *month = static_cast<u32>(tmv.tm_mon + 1);
    if (day) *day = static_cast<u32>(tmv.tm_mday);
    if (hour) *hour = static_cast<u32>(tmv.tm_hour);
    if (minute) *minute = static_cast<u32>(tmv.tm_min);
    if (second) *second = static_cast<u32>(tmv.tm_sec);
}

void CloseStream(FxMedia* media) {
    if (media->dirStream) closedir(media->dirStream);
    media->dirStream = nullptr;
}

// CfDriveChk with an empty name resolves currentDir itself; the firmware path length is kept per
// drive so that the next-entry call can bound each entry's full name.
u32 OpenStream(FxMedia* media) {
    Resolved r;
    u32 st = CfDriveChk(media, "", &r);
    if (st != kFxSuccess) return st;
    DIR* d = opendir(r.host.c_str());
    if (!d) {
        if (errno == ENOENT) return kFxNotFound;
        if (errno == ENOTDIR) return kFxNotDirectory;
        return kFxIoError;
    }
    media->dirStream = d;
    // Drive indices above 2 share slot 2.
    g_dirPathLength[std::min<u32>(media->drive, 2)] = r.firmware.size();
    return kFxSuccess;
}

}  // namespace

// Any drive other than 1 or 2 gets A:'s media.
FxMedia* Fx_MediaOf(u32 drive) {
    if (drive == 1) return &Cf_Media2;
    if (drive == 2) return &Cf_Media3;
    return &Cf_Media;
}

// ---------------------------------------------------------------- files

u32 _fxe_file_open(FxMedia* media, FxFile* file, const char* name, u32 openType) {
    if (!file) return kFxInvalidName;
    // Reusing an open record closes its previous descriptor first.
    if (file->open) _fxe_file_close(file);
    Resolved r;
    u32 st = CfDriveChk(media, name, &r);
    if (st != kFxSuccess) return st;
    // No O_CREAT: the file must already exist (see _fxe_file_create); O_NOFOLLOW refuses a link as
    // the last component, and any open type other than read, read-write and truncate appends.
    int flags = O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    if (openType == kFxOpenRead)
        flags |= O_RDONLY;
    else if (openType == kFxOpenReadWrite)
        flags |= O_RDWR;
    else if (openType == kFxOpenTruncate)
        flags |= O_RDWR | O_TRUNC;
    else
        flags |= O_RDWR | O_APPEND;
    int fd = open(r.host.c_str(), flags);
    if (fd < 0) return OpenErrno(errno, false);
    // A record with fd 0 counts as closed, since read, write and seek refuse fd <= 0, so a
    // descriptor that got 0 is moved.
    fd = File_NotZero(fd);
    if (fd < 0) return kFxIoError;
    struct stat sb;
    u32 size = fstat(fd, &sb) == 0 ? static_cast<u32>(sb.st_size) : 0;
    file->open = 1;
    file->fd = fd;
    file->size = size;
    // sizeAtOpen keeps the size at open while size follows later writes and truncation.
    file->sizeAtOpen = size;
    return kFxSuccess;
}

u32 _fxe_file_create(FxMedia* media, const char* name) {
    Resolved r;
    u32 st = CfDriveChk(media, name, &r);
    if (st != kFxSuccess) return st;
    // On the card every file shows the mount's umask (group may read); the
    // folder keeps the mode it is created with, so it is created readable
    // by the group and does not look like a system file.
    int fd = open(r.host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0664);
    if (fd < 0) return OpenErrno(errno, true);
    // Create only makes the entry; the descriptor is closed and the file must be opened
    // separately.
    close(fd);
    return kFxSuccess;
}

u32 _fxe_file_read(FxFile* file, void* buffer, u32 size, u32* actual) {
    if (actual) *actual = 0;
    if (!file || !file->open || file->fd <= 0) return kFxNotOpen;
    ssize_t n;
    do {
        n = read(file->fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FileIoErrno(errno);
    if (actual) *actual = static_cast<u32>(n);
    // A read of zero bytes is end of file, with *actual 0.
    return n == 0 ? kFxEndOfFile : kFxSuccess;
}

u32 _fxe_file_write(FxFile* file, const void* data, u32 size) {
    if (!file || !file->open || file->fd <= 0) return kFxNotOpen;
    const u8* p = static_cast<const u8*>(data);
    u32 done = 0;
    u32 status = kFxSuccess;
    // Writes until all size bytes are taken; a failing or zero write stops, and what was written
    // stays in the file.
    while (done < size) {
        ssize_t n = write(file->fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            status = FileIoErrno(errno);
            break;
        }
        if (n == 0) {
            status = kFxIoError;
            break;
        }
        done += static_cast<u32>(n);
    }
    struct stat sb;
    // Size and time stamps are updated even when the write stopped part way; the stamps take the
    // real-time clock's time when it answers.
    if (fstat(file->fd, &sb) == 0) file->size = static_cast<u32>(sb.st_size);
    set_mtime(file, kMtimeAccess | kMtimeModify);
    return status;
}

u32 _fxe_file_seek(FxFile* file, u32 offset) {
    if (!file || !file->open || file->fd <= 0) return kFxNotOpen;
    if (lseek(file->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return FileIoErrno(errno);
    return kFxSuccess;
}

u32 _fxe_file_relative_seek(FxFile* file, u32 offset, u32 from) {
    if (!file || !file->open || file->fd <= 0) return kFxNotOpen;
    // from 0 is the start, 1 the end, anything else the current position; offset is read as
    // signed, so 0xFFFFFFF6 from 2 moves ten bytes back.
    int whence = from == 0 ? SEEK_SET : from == 1 ? SEEK_END : SEEK_CUR;
    if (lseek(file->fd, static_cast<off_t>(static_cast<i32>(offset)), whence) < 0) return FileIoErrno(errno);
    return kFxSuccess;
}

u32 _fxe_file_close(FxFile* file) {
    if (!file) return kFxSuccess;
    if (file->open && file->fd > 0) {
        // An interrupted close still counts as closed; any other failure leaves the record open.
        if (close(file->fd) != 0 && errno != EINTR) return kFxNotOpen;
    }
    file->open = 0;
    file->fd = 0;
    return kFxSuccess;
}

u32 _fxe_file_truncate(FxFile* file, u32 size) {
    if (!file || !file->open || file->fd <= 0) return kFxNotOpen;
    // size takes the new length only after ftruncate succeeds.
    if (ftruncate(file->fd, static_cast<off_t>(size)) != 0) return errno == EBADF ? kFxNotOpen : kFxIoError;
    file->size = size;
    return kFxSuccess;
}

// A name resolved on its drive for removal; a drive's own root is never
// removed.
static u32 ResolveRemovable(FxMedia* media, const char* name, Resolved* r) {
    u32 st = CfDriveChk(media, name, r);
    if (st != kFxSuccess) return st;
    return r->IsDriveRoot() ? kFxIoError : kFxSuccess;
}

u32 _fxe_file_delete(FxMedia* media, const char* name) {
    Resolved r;
    if (u32 st = ResolveRemovable(media, name, &r); st != kFxSuccess) return st;
    if (unlink(r.host.c_str()) == 0) return kFxSuccess;
    switch (errno) {
        case EFAULT:
            return kFxInvalidName;
        case ENOENT:
            return kFxNotFound;
        case EISDIR:
            return kFxNotAFile;
        default:
            return kFxIoError;
    }
}

// Both names of a rename resolved on their drives; a drive's own root is
// never renamed nor renamed onto.
static u32 ResolveRename(FxMedia* media, const char* oldName, const char* newName, Resolved* from, Resolved* to) {
    u32 st = CfDriveChk(media, oldName, from);
    if (st != kFxSuccess) return st;
    st = CfDriveChk(media, newName, to);
    if (st != kFxSuccess) return st;
    return (from->IsDriveRoot() || to->IsDriveRoot()) ? kFxIoError : kFxSuccess;
}

u32 _fxe_file_rename(FxMedia* media, const char* oldName, const char* newName) {
    Resolved from, to;
    if (u32 st = ResolveRename(media, oldName, newName, &from, &to); st != kFxSuccess) return st;
    // The source must open for reading and the target must not, so rename cannot silently replace
    // a readable entry.
    if (!HostOpensForReading(from.host)) return kFxInvalidName;
    if (HostOpensForReading(to.host)) return kFxAlreadyExists;
    if (rename(from.host.c_str(), to.host.c_str()) != 0)
        return (errno == EEXIST || errno == ENOTEMPTY) ? kFxDirNotEmpty : kFxIoError;
    // The renamed entry is stamped by its host path, links not followed.
    set_mtime(to.host.c_str(), kMtimeByName | kMtimeAccess | kMtimeModify);
    return kFxSuccess;
}

// Attributes of a name on its drive (when asked for); sb gets what the host
// says about the entry.
static u32 ReadAttributes(FxMedia* media, const char* name, u32* attributes, struct stat* sb) {
    Resolved r;
    u32 st = CfDriveChk(media, name, &r);
    if (st != kFxSuccess) return st;
    // Any stat failure is reported as an invalid name.
    if (stat(r.host.c_str(), sb) != 0) return kFxInvalidName;
    if (attributes) *attributes = AttributesOf(*sb);
    return kFxSuccess;
}

u32 _fxe_file_attributes_read(FxMedia* media, const char* name, u32* attributes) {
    struct stat sb;
    if (u32 st = ReadAttributes(media, name, attributes, &sb); st != kFxSuccess) return st;
    // A folder is refused here as not a file, though its attributes have already been written out.
    return S_ISDIR(sb.st_mode) ? kFxNotAFile : kFxSuccess;
}

u32 _fxe_file_attributes_set(FxMedia* media, const char* name, u32 attributes) {
    Resolved r;
    u32 st = CfDriveChk(media, name, &r);
    if (st != kFxSuccess) return st;
    return chmod(r.host.c_str(), ModeOf(attributes)) == 0 ? kFxSuccess : kFxInvalidAttr;
}

// ---------------------------------------------------------------- directories

u32 _fxe_directory_create(FxMedia* media, const char* name) {
    Resolved r;
    u32 st = CfDriveChk(media, name, &r);
    if (st != kFxSuccess) return st;
    // Created 0775, so the group may read it and AttributesOf does not show it as a system folder.
    if (mkdir(r.host.c_str(), 0775) == 0) return kFxSuccess;
    switch (errno) {
        case EFAULT:
            return kFxInvalidName;
        case EEXIST:
            return kFxAlreadyExists;
        case EROFS:
            return kFxWriteProtect;
        case EINTR:
            return kFxSuccess;
        default:
            return kFxIoError;
    }
}

u32 _fxe_directory_delete(FxMedia* media, const char* name) {
    Resolved r;
    if (u32 st = ResolveRemovable(media, name, &r); st != kFxSuccess) return st;
    if (rmdir(r.host.c_str()) == 0) return kFxSuccess;
    switch (errno) {
        case EFAULT:
            return kFxInvalidName;
        case EROFS:
            return kFxWriteProtect;
        case ENOTEMPTY:
        case EEXIST:
            return kFxDirNotEmpty;
        case ENOTDIR:
            return kFxNotDirectory;
        default:
            return kFxIoError;
    }
}

u32 _fxe_directory_rename(FxMedia* media, const char* oldName, const char* newName) {
    Resolved from, to;
    if (u32 st = ResolveRename(media, oldName, newName, &from, &to); st != kFxSuccess) return st;
    if (rename(from.host.c_str(), to.host.c_str()) == 0) return kFxSuccess;
    // Unlike the file rename, the target is not probed first; the host rename decides.
    return (errno == EEXIST || errno == ENOTEMPTY) ? kFxDirNotEmpty : kFxIoError;
}

u32 _fxe_directory_name_test(FxMedia* media, const char* name) {
    Resolved r;
    u32 st = CfDriveChk(media, name, &r);
    if (st != kFxSuccess) return st;
    DIR* d = opendir(r.host.c_str());
    if (d) {
        closedir(d);
        return kFxSuccess;
    }
    if (errno == ENOENT) return kFxNotFound;
    if (errno == ENOTDIR) return kFxNotDirectory;
    return kFxIoError;
}

u32 _fxe_directory_attributes_read(FxMedia* media, const char* name, u32* attributes) {
    struct stat sb;
    return ReadAttributes(media, name, attributes, &sb);
}

u32 _fxe_directory_attributes_set(FxMedia* media, const char* name, u32 attributes) {
    Resolved r;
    u32 st = CfDriveChk(media, name, &r);
    if (st != kFxSuccess) return st;
    if (chmod(r.host.c_str(), ModeOf(attributes)) == 0) return kFxSuccess;
    switch (errno) {
        case EINVAL:
            return kFxInvalidAttr;
        case ENOENT:
            return kFxInvalidName;
        case ENOTDIR:
            return kFxNotDirectory;
        default:
            return kFxIoError;  // a refused change is never reported as success
    }
}

u32 _fxe_directory_information_get(FxMedia* media, const char* name, u32* attributes, u32* size, u32* year,
                                   u32* month, u32* day, u32* hour, u32* minute, u32* second) {
    Resolved r;
    // alwaysRelative: even a name with slashes is taken below currentDir.
    u32 st = CfDriveChk(media, name, &r, true);
    if (st != kFxSuccess) return st;
    struct stat sb;
    // Any stat failure counts as not found.
    if (stat(r.host.c_str(), &sb) != 0) return kFxNotFound;
    FillInfo(sb, attributes, size, year, month, day, hour, minute, second);
    return kFxSuccess;
}

u32 _fxe_directory_first_full_entry_find(FxMedia* media, char* nameOut, u32* attributes, u32* size, u32* year,
                                         u32* month, u32* day, u32* hour, u32* minute, u32* second) {
    // The first entry restarts the listing: an open enumeration is closed and the current folder
    // reopened.
    CloseStream(media);
    u32 st = OpenStream(media);
    if (st != kFxSuccess) return st;
    return _fxe_directory_next_full_entry_find(media, nameOut, attributes, size, year, month, day, hour, minute,
                                               second);
}

u32 _fxe_directory_next_full_entry_find(FxMedia* media, char* nameOut, u32* attributes, u32* size, u32* year,
                                        u32* month, u32* day, u32* hour, u32* minute, u32* second) {
    // Without an open stream a listing starts implicitly; failing to start it ends the listing.
    if (!media->dirStream && OpenStream(media) != kFxSuccess) return kFxNoMoreEntries;
    // errno is cleared because readdir returns null both at the end and on error; only EBADF is
    // reported as an error.
    errno = 0;
    struct dirent* e = readdir(media->dirStream);
    if (!e) {
        bool invalid = errno == EBADF;
        CloseStream(media);
        return invalid ? kFxNotDirectory : kFxNoMoreEntries;
    }
    size_t nameLen = std::strlen(e->d_name);
    // An entry whose full firmware path (folder path, slash, name) would exceed kFxMaxPath, or
    // whose name exceeds 255 bytes, is refused, and the stream has already moved past it.
    if (g_dirPathLength[std::min<u32>(media->drive, 2)] + 1 + nameLen >= kFxMaxPath + 1 || nameLen > 255)
        return kFxInvalidName;
    // nameOut must hold nameLen + 1 bytes, at most 256.
    if (nameOut) std::memcpy(nameOut, e->d_name, nameLen + 1);
    struct stat sb;
    // An entry that cannot be stated still returns its name, the other outputs left as they were.
    if (fstatat(dirfd(media->dirStream), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return kFxSuccess;
    FillInfo(sb, attributes, size, year, month, day, hour, minute, second);
    return kFxSuccess;
}

u32 _fxe_directory_local_path_set(FxMedia* media, FxLocalPath* record, const char* path) {
    if (!path) return kFxInvalidName;
    std::string cur = media->currentDir;
    std::string p = path;
    // A leading slash replaces the current folder (a lone slash clears it), a drive letter
    // replaces it, anything else is appended: "logs" after "A:/data/" gives "A:/data/logs/".
    if (!p.empty() && (p[0] == '/' || p[0] == '\\')) {
        cur = p.size() == 1 ? std::string() : p;
    } else if (p.size() >= 2 && p[1] == ':') {
        cur = p;
    } else {
        cur += p;
    }
    // The trailing separator lets CfDriveChk prepend currentDir to a bare name directly.
    if (!cur.empty() && cur.back() != '/' && cur.back() != '\\') cur += '/';
    if (cur.size() > kFxMaxPath || HasParentStep(cur)) return kFxInvalidName;
    CopyText(media->currentDir, sizeof media->currentDir, cur);
    // The record gets a copy and becomes the media's local path, which restore can put back later.
    if (record) {
        CopyText(record->path, sizeof record->path, cur);
        media->localPath = record;
    }
    return kFxSuccess;
}

u32 _fxe_directory_local_path_get(FxMedia* media, char* textOut) {
    if (textOut) CopyText(textOut, kFxMaxPath + 1, media->currentDir);
    return kFxSuccess;
}

u32 _fxe_directory_local_path_restore(FxMedia* media, FxLocalPath* record) {
    media->localPath = record;
    // strnlen bounds the read when the record's text has no terminator within kFxMaxPath.
    if (record)
        CopyText(media->currentDir, sizeof media->currentDir,
                 std::string(record->path, strnlen(record->path, kFxMaxPath)));
    else
        media->currentDir[0] = '\0';
    return kFxSuccess;
}

// ---------------------------------------------------------------- media

u32 _fxe_media_space_available(FxMedia* media, u32* freeKb) {
    if (freeKb) *freeKb = 0;
    // Also refreshes the mount; for A: and B: the figures come from the file BackTsk writes, not
    // from the volume.
    if (!MountDrive(static_cast<int>(media->drive), nullptr)) return kFxMediaInvalid;
    u64 freeBlocks = 0, total = 0, blockSize = 0;
    if (media->drive == 2) {
        struct statvfs v;
        if (statvfs(Root_HostPath(kMountPoints[2]).c_str(), &v) != 0) return kFxIoError;
        freeBlocks = v.f_bfree;
        total = v.f_blocks;
        blockSize = v.f_bsize;
    } else {
        if (FileMutex) return kFxIoError;
        FileMutex = 1;
        u8 buf[24];
        int fd = open(Root_HostPath(kFxSpaceFile).c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
        if (fd >= 0) close(fd);
        FileMutex = 0;
        if (n != static_cast<ssize_t>(sizeof buf)) return kFxIoError;
        // Layout written by BackTsk_WriteOnce: free blocks, total blocks, block size as
        // little-endian 32-bit words, A: at offset 0 and B: at 12.
        const u8* p = buf + (media->drive == 1 ? 12 : 0);
        freeBlocks = GetLe32(p);
        total = GetLe32(p + 4);
        blockSize = GetLe32(p + 8);
    }
    // With 4096-byte blocks kbPerBlock is 4, so 1000 free blocks report 4000 kB; a block size
    // under 1024 gives 0.
    media->kbPerBlock = static_cast<u32>(blockSize / 1024);
    media->totalBlocks = static_cast<u32>(total);
    media->spaceKnown = 1;
    if (freeKb) *freeKb = static_cast<u32>(freeBlocks * media->kbPerBlock);
    // A volume reporting no blocks fails, though its fields are already stored.
    return total != 0 ? kFxSuccess : kFxIoError;
}

u32 _fxe_media_flush(FxMedia*) { return kFxSuccess; }

// Stops the real-time interval timer before unmounting; answers 0 on success and 0xFF after a
// message on stderr.
int UnmountDrive(const char* mountPoint) {
    CancelIntervalTimer();
    if (SysCmd_MarkUnmounted(mountPoint)) return 0;
    std::fputs("umount2\n", stderr);
    return 0xFF;
}

int MountDrive(int drive, char* mountPointOut) {
    if (drive < 0 || drive > 2) return 0;
    MntDriveRow& row = MntDrive[drive];
    auto success = [&]() {
        if (mountPointOut) CopyText(mountPointOut, sizeof row.mountPoint, row.mountPoint);
        return 1;
    };
    // A drive marked mounted is trusted while FileMutex is set, otherwise rechecked; one that
    // stopped answering is marked unmounted, A: and B: are unmounted, and the call fails.
    if (row.mounted) {
        if (FileMutex) return success();
        FileMutex = 1;
        bool ok = DeviceAnswers(drive);
        FileMutex = 0;
        if (ok) return success();
        row.mounted = 0;
        if (drive != 2) UnmountDrive(row.mountPoint);
        return 0;
    }
    // Z: is not mounted here: it counts as mounted once its mount point exists as a folder.
    if (drive == 2) {
        if (!DeviceAnswers(2)) return 0;
        CopyText(row.device, sizeof row.device, "/dev/ubi0_2");
        CopyText(row.mountPoint, sizeof row.mountPoint, kMountPoints[2]);
        row.mounted = 1;
        Cf_Media3.drive = 2;
        return success();
    }
    MntDrivePtr1 = &MntDrive[0];
    MntDrivePtr2 = &MntDrive[1];
    CopyText(row.mountPoint, sizeof row.mountPoint, kMountPoints[drive]);
    std::string block = FirstBlockDevice(drive);
    if (block.empty()) return 0;
    // Releases any earlier mount at this point before mounting the new device.
    UnmountDrive(row.mountPoint);
    std::string device = "/dev/" + block + kPartition[drive];
    // Partition 1 is tried first, then the whole device for media without a partition table.
    if (!OpensForReading(device)) {
        device = "/dev/" + block;
        if (!OpensForReading(device)) return 0;
    }
    // A device path that would not fit row.device fails instead of being cut.
    if (device.size() >= sizeof row.device) return 0;
    CopyText(row.device, sizeof row.device, device);
    bool mounted = SysCmd_MarkMounted(device.c_str(), row.mountPoint, "vfat");
    // B: is done once the vfat mount succeeds; A: is always mounted again with the ftp group, and
    // a failed mount of either drive falls to the shell commands below.
    if (mounted && drive == 1) {
        row.mounted = 1;
        return success();
    }
    // The card is mounted again through the shell so that the user of the
    // FTP daemon may write it; a busy mount point is remounted likewise.
    if (mounted) SysCmd_Run("umount /mnt/USB0");
    CancelIntervalTimer();
    std::string cmd;
    if (drive == 0)
        cmd = "mount -o umask=002,gid=$(id -g ftp| awk '{print $1}') " + device + " " + row.mountPoint;
    else
        cmd = "mount -t vfat -o umask=002 " + device + " " + row.mountPoint;
    SysCmd_Run(cmd.c_str());
    // The read-write remount follows either shell mount; the row is marked mounted whatever the
    // commands return.
    SysCmd_Run(("mount -o remount,rw " + device + " " + row.mountPoint).c_str());
    row.mounted = 1;
    return success();
}

// 3 when the drive mounts, 0 otherwise.
int Cf_Check(int drive) { return MountDrive(drive, nullptr) ? 3 : 0; }

int Cf_Format(FxMedia* media, int drive) {
    (void)media;
    if (drive < 0 || drive > 2 || !MountDrive(drive, nullptr)) return 0;
    // The internal volume holds the program and the configuration: it is
    // never formatted through this call.
    if (drive == 2) return 2;
    MntDriveRow& row = MntDrive[drive];
    // Marked unmounted first so that the MountDrive at the end goes through a full mount of the
    // formatted device.
    row.mounted = 0;
    UnmountDrive(row.mountPoint);
    // The board pauses two seconds here for its card controller; a folder
    // needs no pause.
    std::string cmd = std::string("mkfs.vfat -I ") + row.device + " > /dev/shm/a";
    SysCmd_Run(cmd.c_str());
    // 3 after a successful remount; 2 both for Z: and when the remount fails.
    return MountDrive(drive, nullptr) ? 3 : 2;
}

void Cf_Init() {}

void set_mtime(const void* target, u32 flags) {
    if (!target) return;
    // SIGALRM is blocked only around the clock read, then the previous mask is restored.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    RTCTime now{};
    RtcGet(&now);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[1] = times[0];
    // A clock year of 0 leaves both stamps at the host's current time; otherwise only the stamps
    // selected by flags take the clock's time.
    if (now.year != 0) {
        struct tm tmv{};
        tmv.tm_sec = now.second;
        tmv.tm_min = now.minute;
        tmv.tm_hour = now.hour;
        tmv.tm_mday = now.day;
        tmv.tm_mon = now.month - 1;
        tmv.tm_year = now.year - 1900;
        // tm_isdst -1 lets mktime work out daylight saving from the local zone.
        tmv.tm_isdst = -1;
        time_t t = mktime(&tmv);
        if (t != static_cast<time_t>(-1)) {
            if (flags & kMtimeAccess) times[0] = {t, 0};
            if (flags & kMtimeModify) times[1] = {t, 0};
        }
    }
    // With kMtimeByName target is a host path; otherwise it is an FxFile, stamped only while it
    // holds a descriptor.
    if (flags & kMtimeByName) {
        utimensat(AT_FDCWD, static_cast<const char*>(target), times, AT_SYMLINK_NOFOLLOW);
    } else {
        const FxFile* f = static_cast<const FxFile*>(target);
        if (f->open && f->fd > 0) futimens(f->fd, times);
    }
}

// ---------------------------------------------------------------- free-space child

void BackTsk_WriteOnce() {
    // Skipped while a reader holds FileMutex; if A:'s volume cannot be queried nothing is written
    // this round.
    if (FileMutex) return;
    struct statvfs vfs;
    if (statvfs(Root_HostPath("/mnt/USB0").c_str(), &vfs) != 0) return;
    u8 out[24];
    PutLe32(out + 0, static_cast<u32>(vfs.f_bfree));
    PutLe32(out + 4, static_cast<u32>(vfs.f_blocks));
    PutLe32(out + 8, static_cast<u32>(vfs.f_bsize));
    // B: keeps A:'s values when its query fails.
    statvfs(Root_HostPath("/mnt/USB1").c_str(), &vfs);
    PutLe32(out + 12, static_cast<u32>(vfs.f_bfree));
    PutLe32(out + 16, static_cast<u32>(vfs.f_blocks));
    PutLe32(out + 20, static_cast<u32>(vfs.f_bsize));
    // Written aside and renamed over the old file, so that a reader sees the
    // old or the new 24 bytes, never a half-written file.
    std::string path = Root_HostPath(kFxSpaceFile);
    std::string tmp = path + ".tmp";
    // Mode 0600 and a .tmp name beside the target; a short write removes it and the old file
    // stays.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    bool ok = write(fd, out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fd);
    if (ok)
        rename(tmp.c_str(), path.c_str());
    else
        unlink(tmp.c_str());
}

// Runs forever, one refresh a second.
void BackTsk() {
    for (;;) {
        BackTsk_WriteOnce();
        sleep(1);
    }
}

// ---------------------------------------------------------------- simulated media

namespace {
const char* const kSimBlock[2] = {"/sys/block/mmcblk0", "/sys/block/sda"};
const char* const kSimDevice[2] = {"/dev/mmcblk0p1", "/dev/sda1"};
}  // namespace

// Creates the sysfs entry, device node and mount point that FirstBlockDevice and OpensForReading
// look for, so MountDrive finds a medium; A: and B: only.
bool Fx_InsertMedium(int drive) {
    if (drive != 0 && drive != 1) return false;
    std::error_code ec;
    std::filesystem::create_directories(Root_HostPath(kSimBlock[drive]), ec);
    std::filesystem::create_directories(Root_HostPath("/dev"), ec);
    std::filesystem::create_directories(Root_HostPath(kMountPoints[drive]), ec);
    int fd = open(Root_HostPath(kSimDevice[drive]).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Without the node DeviceAnswers fails, so the next MountDrive on a mounted drive marks it
// unmounted.
bool Fx_RemoveMedium(int drive) {
    if (drive != 0 && drive != 1) return false;
    std::error_code ec;
    std::filesystem::remove_all(Root_HostPath(kSimBlock[drive]), ec);
    std::filesystem::remove(Root_HostPath(kSimDevice[drive]), ec);
    return true;
}

bool Fx_MediumPresent(int drive) {
    if (drive != 0 && drive != 1) return false;
    struct stat st;
    return stat(Root_HostPath(kSimDevice[drive]).c_str(), &st) == 0;
}

// Closes any listing and returns each media, drive row and path length to its start state, each
// media keeping its drive index.
void Fx_Reset() {
    FxMedia* all[3] = {&Cf_Media, &Cf_Media2, &Cf_Media3};
    for (u32 i = 0; i < 3; ++i) {
        CloseStream(all[i]);
        *all[i] = FxMedia{};
        all[i]->drive = i;
        MntDrive[i] = MntDriveRow{};
        g_dirPathLength[i] = 0;
    }
    MntDrivePtr1 = nullptr;
    MntDrivePtr2 = nullptr;
    FileMutex = 0;
}
