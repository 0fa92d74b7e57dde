// FaultFileSys: a FileSys double for tests. It wraps the real file object
// of a type code and injects the faults a FaultPlan asks for: the Nth
// open, read, write, fsync, rename or truncate fails with the system error the plan
// names; the Nth write can be torn (its first half lands, then it fails;
// for an append-locked file the tear happens under the file's own append,
// which cuts it off again);
// reads can be cut short; and a simulated crash drops every write that
// was not synced and, when names need syncs, every name (a new file or
// directory, a rename) no sync of its directory made durable.
//
// Counting is over all files that share a plan (1 = the first call).
// Install routes FileSys::Create through the double for the whole process
// (tests only, before any worker starts).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/filesys.h"

class FaultPlan {
public:
    // Which call fails: 0 never.
    std::atomic<int> failOpenAt{0};
    std::atomic<int> failReadAt{0};
    std::atomic<int> failWriteAt{0};
    std::atomic<int> tearWriteAt{0};
    std::atomic<int> failFsyncAt{0};
    std::atomic<int> failRenameAt{0};
    std::atomic<int> failTruncateAt{0};
    // Run when a torn write's first half is in the file, before the write
    // reports (an append-locked file still holds its lock then).
    std::function<void()> whileTorn;
    // Run before each open, with the path (another process at work there).
    std::function<void(const std::string &)> beforeOpen;
    // When not 0, reads give at most this many bytes.
    std::atomic<int> maxRead{0};
    // The system errors reported.
    int writeErrno = 28;   // ENOSPC
    int otherErrno = 5;    // EIO

    // Calls so far.
    std::atomic<int> opens{0}, reads{0}, writes{0}, fsyncs{0}, renames{0}, truncates{0};

    // With namesNeedSync a rename is durable only once its directory or
    // its file system is synced; until then a crash undoes it: the source
    // has its name back and the target gets back what it held (or goes
    // when it was new). With madeNamesNeedSync too, the same holds for a
    // file or directory made: a crash takes it, with what it holds.
    bool namesNeedSync = false;
    bool madeNamesNeedSync = false;

    // Drops what no fsync made durable: each file written through the
    // plan is cut back to its durable length, after the names no sync
    // made durable are undone; with keepNames they stay (a system that
    // wrote its names out on its own, but not the files' data).
    void Crash(bool keepNames = false);
    // Durable length recorded for a path (-1 when none).
    int64_t DurableLength(const std::string &path);

    // Internal: length bookkeeping of the files.
    void SetDurable(const std::string &path, int64_t len);
    void Forget(const std::string &path);
    void Moved(const std::string &from, const std::string &to);
    // Before a rename from onto to (held: to may hold a file, read now);
    // after one that did not happen; before a file or directory is made;
    // after a sync of a directory or of all.
    void Replacing(const std::string &from, const std::string &to, bool held = true);
    void NotReplaced(const std::string &from, const std::string &to);
    void Making(const std::string &path, bool dir);
    void NamesSynced(const std::string &dir);
    void AllSynced();

private:
    // A name not yet durable: a rename (from set) or a file or directory
    // made.
    struct Name {
        std::string from, to;
        bool dir = false;
        bool existed = false;
        std::string bytes;         // what to held
        int64_t durableLen = -1;   // its durable length then (-1 none)
    };
    std::mutex mu;
    std::map<std::string, int64_t> durable;
    std::vector<Name> namesPending;
};

class FaultFileSys : public FileSys {
public:
    FaultFileSys(int type, FaultPlan *plan);
    ~FaultFileSys() override;

    // Routes FileSys::Create through doubles sharing plan; null undoes it.
    static void Install(FaultPlan *plan);

    void SetBufferSize(int n) override { inner->SetBufferSize(n); }
    void SetCacheHint() override { inner->SetCacheHint(); }
    void Set(const StrPtr &p) override;
    StrPtr *Path() override { return inner->Path(); }
    void Open(int mode, Error *e) override;
    void Write(const char *buf, int len, Error *e) override;
    void TearNextWrite(int bytes, int err, std::function<void()> landed) override {
        inner->TearNextWrite(bytes, err, std::move(landed));
    }
    void SetCutNotice(CutNotice notice) override { inner->SetCutNotice(notice); }
    int Read(char *buf, int len, Error *e) override;
    void Close(Error *e) override;
    int Stat() override { return inner->Stat(); }
    int64_t StatModTime() override { return inner->StatModTime(); }
    int64_t StatModTimeNs() override { return inner->StatModTimeNs(); }
    void Truncate(Error *e) override;
    void Unlink(Error *e = nullptr) override;
    void Rename(FileSys *target, Error *e) override;
    bool RenameNoReplace(FileSys *target, Error *e) override;
    void Chmod(int perm, Error *e) override { inner->Chmod(perm, e); }
    void SetUTimes(int64_t a, int64_t m, Error *e) override { inner->SetUTimes(a, m, e); }
    void Fsync(Error *e) override;
    void SyncDirectory(Error *e) override;
    void SyncFileSystem(Error *e) override;
    int64_t GetSize() override { return inner->GetSize(); }
    void Seek(int64_t offset, Error *e) override { inner->Seek(offset, e); }
    int64_t Tell() override { return inner->Tell(); }
    int GetFd() override { return inner->GetFd(); }
    uint64_t DescriptorTakes() override { return inner->DescriptorTakes(); }
    bool HasOnlyPerm(int perm) override { return inner->HasOnlyPerm(perm); }
    std::unique_ptr<StrArray> ScanDir(Error *e) override { return inner->ScanDir(e); }
    void MkDir(const StrPtr &p, Error *e) override;
    void PurgeDir(const StrPtr &d, Error *e) override { inner->PurgeDir(d, e); }

    void SetDeleteOnClose() override { inner->SetDeleteOnClose(); }
    void ClearDeleteOnClose() override {
        FileSys::ClearDeleteOnClose();
        inner->ClearDeleteOnClose();
    }

    FileSys *Inner() { return inner.get(); }

private:
    bool Hits(std::atomic<int> &counter, std::atomic<int> &at);
    std::string Name() { return std::string(inner->Path()->Text()); }

    std::unique_ptr<FileSys> inner;
    FaultPlan *plan;
    int mode = -1;
};
