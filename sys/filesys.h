// FileSys: one file of the platform, addressed by a path and made only by
// FileSys::Create from a file type code. Every operation that can fail
// takes an Error and reports "%operation%: %arg%: %errmsg%" with the
// system's text (operations "open", "read", "write", "close", "fsync",
// "unlink", "rename", "chmod", "mkdir", "truncate", "utimes", "readlink",
// "symlink", "opendir", "statvfs", "statfs").
//
// A FileSys object is used by one thread at a time. The shutdown cleanup
// list is process-wide and safe to walk from a signal handler.
//
// File type code: the kind in the low six bits, modifiers above it.
//   kinds   0x01 text, 0x02 binary, 0x06 symlink, 0x07 resource fork,
//           0x0B empty, 0x0C unicode, 0x0E UTF-16, 0x0F UTF-8,
//           0x11 append under lock
//   0x40    fsync when closed after writing
//   0x100   executable
//   0x200   AppleSingle form
//   0x400, 0x800  gzip storage (both the same here)
//   0x1000-0x4000 line-end form, the field (type >> 12) & 7:
//           0 local, 1 "\n", 2 "\r", 3 "\r\n", 4 raw
//
// How the kinds behave on this system (decided once):
// - text kinds (1, 12, 14, 15, 17) keep the bytes they are given; the
//   server stores Unicode content as the client sent it, so kinds 12, 14
//   and 15 are text files here. Line ends are translated only for the
//   forms 2 ("\n" <-> "\r") and 3 ("\n" <-> "\r\n"); the local form and
//   the forms 1 and 4 are byte-exact (git ids hash what 0x4001 writes).
// - binary kinds (2, 7) and the AppleSingle modifier keep bytes as given:
//   no resource forks exist on this system.
// - 6: writing stores the link target; Close makes the symbolic link;
//   reading gives the target text.
// - 11: reads nothing, writes are dropped.
// - 17: opened for writing it appends; each write is one write() under an
//   exclusive flock, and a writer whose file was renamed away reopens the
//   path first, so every write lands whole in one file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"

enum FileSysType {
    FST_TEXT = 0x0001,
    FST_BINARY = 0x0002,
    FST_SYMLINK = 0x0006,
    FST_RESOURCE = 0x0007,
    FST_EMPTY = 0x000B,
    FST_UNICODE = 0x000C,
    FST_UTF16 = 0x000E,
    FST_UTF8 = 0x000F,
    FST_ATEXT = 0x0011,
    FST_MASK = 0x003F,

    FST_M_SYNC = 0x0040,
    FST_M_EXEC = 0x0100,
    FST_M_APPLE = 0x0200,
    FST_M_COMP = 0x0400,
    FST_M_GZIP = 0x0800,
    FST_M_COMPRESSED = 0x0C00,

    FST_L_LOCAL = 0x0000,
    FST_L_LF = 0x1000,
    FST_L_CR = 0x2000,
    FST_L_CRLF = 0x3000,
    FST_L_RAW = 0x4000,
    FST_L_MASK = 0x7000,

    FST_GZIP = 0x0802,
    FST_EXECUTABLE = 0x0102,
};

enum FileOpenMode {
    FOM_READ = 0,
    FOM_WRITE = 1,    // create or empty (append for kind 17)
    FOM_APPEND = 2,   // create or append
};

enum FileStatFlags {
    FSF_EXISTS = 0x01,
    FSF_WRITEABLE = 0x02,
    FSF_DIRECTORY = 0x04,
    FSF_SYMLINK = 0x08,
    FSF_SPECIAL = 0x10,   // not a regular file
    FSF_EXECUTABLE = 0x20,
    FSF_EMPTY = 0x40,
};

// Permission codes. 0 is "read-only": the write bits 0222 removed.
enum FilePerm {
    FPM_RO = 0,     // 0444 (0555 for executable types)
    FPM_RW = 1,     // 0666 (0777 for executable types)
    FPM_ROO = 2,    // 0400
    FPM_RXO = 3,    // 0500
    FPM_RWO = 4,    // 0600
    FPM_RWXO = 5,   // 0700
};

enum LockFdMode {
    LOCKF_UN = 0,
    LOCKF_SH = 1,
    LOCKF_EX = 2,
    LOCKF_SH_NB = 3,
    LOCKF_EX_NB = 4,
};

struct DiskSpaceInfo {
    int64_t blockSize = 0;
    int64_t totalBytes = 0;
    int64_t usedBytes = 0;
    int64_t freeBytes = 0;
    int pctUsed = 0;
    StrBuf fsType;
};

class FileSys {
public:
    // A new file object for the type code.
    static std::unique_ptr<FileSys> Create(int type);
    // Tests may route Create through a hook (set once, before any worker
    // starts); null restores the plain factory.
    using CreateHook = FileSys *(*)(int type);
    static void SetCreateHook(CreateHook h);
    // The plain factory, bypassing the hook.
    static std::unique_ptr<FileSys> CreatePlain(int type);

    virtual ~FileSys();
    FileSys(const FileSys &) = delete;
    FileSys &operator=(const FileSys &) = delete;

    // ---- virtual operations ------------------------------------------
    virtual void SetBufferSize(int) {}
    // With the tunable "filesys.cachehint" set, pages are dropped from the
    // system cache at close.
    virtual void SetCacheHint() { cacheHint = true; }
    virtual void Set(const StrPtr &p);
    virtual StrPtr *Path() { return &path; }
    virtual void Open(int mode, Error *e) = 0;
    virtual void Write(const char *buf, int len, Error *e) = 0;
    // Tests: the next write to the descriptor lands only its first bytes
    // and then fails with the system error err, as a full disk makes it;
    // landed (when set) runs once those bytes are in the file, before the
    // write reports.
    virtual void TearNextWrite(int bytes, int err, std::function<void()> landed) {
        (void)bytes;
        (void)err;
        (void)landed;
    }
    // Told, under the appenders' lock, every cut of an append-locked file
    // in place (a write that failed part-way taken back out): whoever
    // keeps how much of the file is durable lowers it to size.
    using CutNotice = void (*)(const StrPtr &path, int64_t size);
    virtual void SetCutNotice(CutNotice notice) { cutNotice = notice; }
    // Bytes read; 0 at the end.
    virtual int Read(char *buf, int len, Error *e) = 0;
    // Applies a stored modification time and permission; fsyncs when the
    // type asks. A delete-on-close file keeps its descriptor.
    virtual void Close(Error *e) = 0;
    // Close, with a descriptor of the file handed to the caller to close
    // (or -1): a file's own descriptor where it has one to give, saving
    // a copy of it and a second close.
    virtual int CloseKeepingFd(Error *e);
    // Stat flags of the path; 0 when missing.
    virtual int Stat() = 0;
    // Modification time in seconds; 0 when missing.
    virtual int64_t StatModTime() = 0;
    // The same with nanoseconds (seconds * 1e9 + ns); 0 when missing.
    virtual int64_t StatModTimeNs() = 0;
    virtual void Truncate(Error *e) = 0;
    // Removes the file; reports "unlink" only when given an Error.
    virtual void Unlink(Error *e = nullptr) = 0;
    // Renames onto the target's path (replacing that file); this object
    // then names the target path and is no longer removed at destruction.
    virtual void Rename(FileSys *target, Error *e) = 0;
    // The same only while nothing has the target's name: false, with
    // nothing changed, when a file is there (renameat2's RENAME_NOREPLACE;
    // link and unlink where the file system lacks it).
    virtual bool RenameNoReplace(FileSys *target, Error *e);
    virtual void Chmod(int perm, Error *e) = 0;
    // Sets access and modification times (seconds) now.
    virtual void SetUTimes(int64_t atime, int64_t mtime, Error *e) = 0;
    virtual void Fsync(Error *e) = 0;
    // Makes the names in the path's directory durable (files made,
    // renamed into it or removed there): "fsync" of the directory.
    virtual void SyncDirectory(Error *e);
    // Makes everything written on the file system holding the path
    // durable, data and names, with one flush of the system ("syncfs").
    virtual void SyncFileSystem(Error *e);
    // Size of the open file, else of the path; -1 when unknown.
    virtual int64_t GetSize() = 0;
    virtual void Seek(int64_t offset, Error *e) = 0;
    virtual int64_t Tell() = 0;
    // The descriptor of the open file, or -1.
    virtual int GetFd() { return -1; }
    // Moves whenever the object takes another descriptor (an open, or an
    // append that found its path naming a new file): while it and GetFd
    // stay the same, the descriptor names the same file. 0: not kept.
    virtual uint64_t DescriptorTakes() { return 0; }
    // True for files whose content comes from the object itself (views of
    // text in memory) rather than from its path; readers then read it
    // through Read.
    virtual bool ContentInObject() const { return false; }
    // True when the permission bits equal the code's exactly.
    virtual bool HasOnlyPerm(int perm);
    // Names (not paths) of the entries of the directory this object
    // names, sorted, without "." and ".."; null with the Error set on
    // failure.
    virtual std::unique_ptr<StrArray> ScanDir(Error *e);
    // Creates the missing directories above the path (0777 less umask);
    // existing ones are fine.
    virtual void MkDir(const StrPtr &p, Error *e);
    // Removes the directory and everything below it.
    virtual void PurgeDir(const StrPtr &dir, Error *e);
    // One line without its "\n": 1 for a whole line, -1 for a last line
    // without a line end, 0 at the end with nothing read. With line
    // limits on, a line longer than the buffer size gives LINE_TOO_LONG
    // (its first buffer-size bytes in line); lines are unlimited otherwise.
    virtual int ReadLine(StrBuf *line, Error *e);
    enum { LINE_TOO_LONG = -2 };
    void LimitLines(bool on) { limitLines = on; }

    // ---- helpers over the virtual ones -------------------------------
    void MkDir(Error *e) { MkDir(path, e); }
    // Opens, reads everything into out, closes.
    void ReadFile(StrBuf *out, Error *e);
    // MD5 of the content as 32 upper-case hex digits.
    // The path becomes a new temporary name beside the given path, or in
    // TEMP, else TMP, else /tmp: "tmp.<pid>.<n>", up to 10 tries for an
    // unused name. A temporary file is removed at destruction and by the
    // shutdown cleanup unless it was renamed into place. opened: the
    // caller makes the file with Open(FOM_WRITE), whose exclusive create
    // takes the next name when one is in use, so no name is looked at
    // first.
    void MakeLocalTemp(const StrPtr &near, bool opened = false);
    void MakeGlobalTemp();
    // A marked file keeps its descriptor through Close and is closed and
    // removed when the object is destroyed or the process shuts down.
    virtual void SetDeleteOnClose();
    virtual void ClearDeleteOnClose();
    bool IsDeleteOnClose() const { return deleteOnClose || isTemp; }
    // Stored permission and modification time, applied at Close after
    // writing. Without a stored permission the file keeps the mode it was
    // created with (0666 or 0777 for executable types, less umask).
    void SetPerm(int perm) { storedPerm = perm; }
    void SetModTime(int64_t t) { storedMtime = t; }
    // Lower-cases the path (ASCII; Unicode-aware for a Unicode set).
    void FoldPathCase();
    // Converts the path for the file's character set (none: unchanged).
    void TranslatePath(Error *e);
    void SetCharSet(int cs) { charset = cs; }
    int GetCharSet() const { return charset; }
    int GetType() const { return type; }

    // ---- statics -----------------------------------------------------
    static bool FileExists(const char *p);
    // The tunable "filesys.bufsize" (default 4096).
    static int BufferSize();
    // The tunable "filesys.cachehint".
    static bool CacheHintTunable();
    // Copies source's content into target opened for writing; mode is
    // the permission code given to the target.
    static void Copy(FileSys *source, FileSys *target, int mode, Error *e);
    static const char *OsName() { return "UNIX"; }
    static bool IsRelative(const StrPtr &p) { return p.Length() == 0 || p.Text()[0] != '/'; }
    // flock by mode (LockFdMode); 0 on success, negative otherwise.
    static int LockFd(int fd, int mode);
    // Moves descriptors 0-2 above 2, pointing the old number at /dev/null.
    static int AvoidStdFd(int fd);
    static void GetDiskSpace(const StrPtr &p, DiskSpaceInfo *info, Error *e);
    // Type code for a file's content: 11 empty, 1 text, 2 binary, 14 for
    // a UTF-16 mark, 15 for UTF-8 with a mark, 6 for a symbolic link; the
    // executable modifier when the owner may execute it. 0 when missing.
    static int CheckType(const StrPtr &p);
    int CheckType() { return CheckType(path); }
    // The same for content in memory (no executable modifier): only the
    // first CheckTypeBytes bytes are looked at, as a file's are.
    static constexpr int CheckTypeBytes = 8192;
    static int CheckType(const char *data, int n);
    // Permission bits of a code for a type (before umask).
    static int PermBits(int perm, int type);

    // ---- shutdown cleanup list ---------------------------------------
    // Removes every registered file of this process. Async-signal-safe:
    // the signal layer calls it on SIGTERM/SIGINT before exiting.
    static void CleanupRegistered();
    // Number of files registered by this process (for tests).
    static int RegisteredCount();

protected:
    explicit FileSys(int type);
    void Register();
    void Register(pid_t me);
    void Unregister();
    void RemoveOnDestroy();   // for subclasses' destructors

    int type;
    int charset = 0;
    StrBuf path;
    bool deleteOnClose = false;
    bool isTemp = false;
    bool tempFresh = false;   // a temporary name not yet created
    bool cacheHint = false;
    bool limitLines = false;
    int storedPerm = -1;
    int64_t storedMtime = 0;
    int cleanupSlot = -1;
    CutNotice cutNotice = nullptr;
};

// Messages of the platform's file layer.
struct MsgFile {
    // clang-format off
    static constexpr ErrorId TempFailed = {ErrorOf(MsgGroup::Sys, 1, E_FAILED, EV_FAULT, 1), "Unable to create a temporary file name beside %path%."};
    static constexpr ErrorId NotOpen = {ErrorOf(MsgGroup::Sys, 2, E_FAILED, EV_FAULT, 1), "File %path% is not open."};
    static constexpr ErrorId WrongMode = {ErrorOf(MsgGroup::Sys, 3, E_FAILED, EV_FAULT, 1), "File %path% is not open for that operation."};
    static constexpr ErrorId BadGzip = {ErrorOf(MsgGroup::Sys, 4, E_FAILED, EV_FAULT, 2), "inflate returned error: for file %file%, inflate returned %retCode%."};
    static constexpr ErrorId DeflateFail = {ErrorOf(MsgGroup::Sys, 5, E_FAILED, EV_FAULT, 2), "deflate returned error: for file %file%, deflate returned %retCode%."};
    static constexpr ErrorId CantSeek = {ErrorOf(MsgGroup::Sys, 6, E_FAILED, EV_FAULT, 1), "File %path% cannot seek in compressed or translated content."};
    // clang-format on
};
