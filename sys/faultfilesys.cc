/*
 * Puts a real file object behind a double whose chosen calls fail, tear or fall short, and keeps
 * the books a simulated crash needs. FaultFileSys counts a call in the shared FaultPlan and, when
 * its number comes up, reports the planned error in place of the real result; otherwise it
 * forwards the call and tells the plan what became durable or changed its name. The plan keeps,
 * under one mutex, the durable length by path and a list of names still waiting for a sync, oldest
 * first. Crash unwinds that list from its end and then cuts files to their durable lengths.
 */
#include "sys/faultfilesys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

// ---- FaultPlan ----------------------------------------------------------------

void FaultPlan::SetDurable(const std::string &path, int64_t len) {
    std::lock_guard<std::mutex> g(mu);
    durable[path] = len;
}

void FaultPlan::Forget(const std::string &path) {
    std::lock_guard<std::mutex> g(mu);
    durable.erase(path);
}

void FaultPlan::Moved(const std::string &from, const std::string &to) {
    std::lock_guard<std::mutex> g(mu);
    auto it = durable.find(from);
    if (it == durable.end()) return;
    durable[to] = it->second;
    durable.erase(from);
}

int64_t FaultPlan::DurableLength(const std::string &path) {
    std::lock_guard<std::mutex> g(mu);
    auto it = durable.find(path);
    return it == durable.end() ? -1 : it->second;
}

void FaultPlan::Replacing(const std::string &from, const std::string &to, bool held) {
    // Without namesNeedSync a rename counts as durable at once, so there is nothing to keep for an
    // undo.
    if (!namesNeedSync) return;
    Name r;
    r.from = from;
    r.to = to;
    std::lock_guard<std::mutex> g(mu);
    // When held is false, or the target cannot be opened, existed stays false; Crash then gives
    // the source its name back and recreates no target.
    if (FILE *f = held ? fopen(to.c_str(), "rb") : nullptr) {
        r.existed = true;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.bytes.append(buf, n);
        fclose(f);
        // The target's durable length is saved now because Moved will put the source's length in
        // its place.
        auto it = durable.find(to);
        r.durableLen = it == durable.end() ? -1 : it->second;
    }
    namesPending.push_back(std::move(r));
}

void FaultPlan::NotReplaced(const std::string &from, const std::string &to) {
    std::lock_guard<std::mutex> g(mu);
    // Searching from the newest entry takes back the record Replacing just added, even when an
    // earlier rename of the same pair is still pending.
    for (auto r = namesPending.rbegin(); r != namesPending.rend(); ++r) {
        if (r->from != from || r->to != to) continue;
        // erase needs a forward iterator, and std::next(r).base() points at the element r refers
        // to; for the last element that is end() - 1.
        namesPending.erase(std::next(r).base());
        return;
    }
}

void FaultPlan::Making(const std::string &path, bool dir) {
    if (!namesNeedSync || !madeNamesNeedSync) return;
    // from stays empty, which is how Crash tells a made file or directory from a rename.
    Name m;
    m.to = path;
    m.dir = dir;
    std::lock_guard<std::mutex> g(mu);
    namesPending.push_back(std::move(m));
}

namespace {

std::string ParentOf(const std::string &p) {
    // "a/b" gives "a", "/a" gives "/" and "a" gives ".".
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

void RemoveTree(const std::string &p) {
    std::string cmd = "rm -rf '" + p + "'";
    if (system(cmd.c_str()) != 0) {
        // Nothing more a simulated crash can do for it.
    }
}

}   // namespace

void FaultPlan::NamesSynced(const std::string &dir) {
    std::lock_guard<std::mutex> g(mu);
    // A directory sync covers the names directly in it: syncing "d" settles "d/x", while "d/e/y"
    // stays pending.
    std::vector<Name> kept;
    for (auto &r : namesPending)
        if (ParentOf(r.to) != dir) kept.push_back(std::move(r));
    namesPending.swap(kept);
}

void FaultPlan::AllSynced() {
    std::lock_guard<std::mutex> g(mu);
    namesPending.clear();
    // Every tracked file's present size becomes its durable length; a path that stat cannot find
    // keeps its old number.
    for (auto &d : durable) {
        struct stat sb;
        if (stat(d.first.c_str(), &sb) == 0) d.second = (int64_t)sb.st_size;
    }
}

void FaultPlan::Crash(bool keepNames) {
    std::lock_guard<std::mutex> g(mu);
    if (keepNames) namesPending.clear();
    // Newest first, so chains unwind: after a to b and b to c, c becomes b again before b becomes
    // a.
    for (auto r = namesPending.rbegin(); r != namesPending.rend(); ++r) {
        if (r->from.empty()) {
            // A file or directory made: gone, with everything under it.
            if (r->dir) RemoveTree(r->to);
            else unlink(r->to.c_str());
            for (auto it = durable.begin(); it != durable.end();) {
                // The added "/" keeps neighbours out: undoing "d" drops the record of "d/f" but
                // not that of "d2".
                const bool under = it->first == r->to || it->first.rfind(r->to + "/", 0) == 0;
                it = under ? durable.erase(it) : std::next(it);
            }
            continue;
        }
        // A rename: the source has its name back...
        auto moved = durable.find(r->to);
        const int64_t len = moved == durable.end() ? -1 : moved->second;
        if (rename(r->to.c_str(), r->from.c_str()) == 0 && len >= 0) durable[r->from] = len;
        // ...and the target what it held.
        if (!r->existed) {
            durable.erase(r->to);
            continue;
        }
        // The rename back took the target's file away, so the target is written anew from the
        // saved bytes.
        if (FILE *f = fopen(r->to.c_str(), "wb")) {
            fwrite(r->bytes.data(), 1, r->bytes.size(), f);
            fclose(f);
        }
        if (r->durableLen >= 0) durable[r->to] = r->durableLen;
        else durable.erase(r->to);
    }
    namesPending.clear();
    // Cutting waits until the names are undone, because the lengths are kept by the restored
    // paths. A file of 160 bytes with durable length 100 is cut to 100; a shorter file is never
    // extended.
    for (auto &d : durable) {
        struct stat sb;
        if (stat(d.first.c_str(), &sb) == 0 && sb.st_size > d.second &&
            truncate(d.first.c_str(), (off_t)d.second) < 0) {
            // Nothing more a simulated crash can do for this file.
        }
    }
}

// ---- FaultFileSys ---------------------------------------------------------------

namespace {
std::atomic<FaultPlan *> installed{nullptr};

FileSys *CreateFault(int type) { return new FaultFileSys(type, installed.load()); }
}   // namespace

void FaultFileSys::Install(FaultPlan *plan) {
    // The plan is stored before the hook is set, because CreateFault takes a type code alone and
    // finds the plan here.
    installed.store(plan);
    FileSys::SetCreateHook(plan ? CreateFault : nullptr);
}

// The inner object comes from CreatePlain; asking Create would run the hook again and wrap doubles
// without end.
FaultFileSys::FaultFileSys(int fileType, FaultPlan *p)
    : FileSys(fileType), inner(FileSys::CreatePlain(fileType)), plan(p) {}

FaultFileSys::~FaultFileSys() {
    inner.reset();
    RemoveOnDestroy();   // a temporary name given to the double
}

bool FaultFileSys::Hits(std::atomic<int> &counter, std::atomic<int> &at) {
    // The count goes up even when no fault is planned. With at set to 3, the third call alone hits
    // and the fourth passes again.
    int n = ++counter;
    int want = at.load();
    return want > 0 && n == want;
}

void FaultFileSys::Set(const StrPtr &p) {
    inner->Set(p);
    path.Set(p);
}

void FaultFileSys::Open(int m, Error *e) {
    if (plan->beforeOpen) plan->beforeOpen(inner->Path()->Text());
    if (Hits(plan->opens, plan->failOpenAt)) {
        e->Sys("open", inner->Path()->Text(), plan->otherErrno);
        return;
    }
    struct stat sb;
    // Newness is looked up before the open, which may create the file itself.
    const bool isNew = m != FOM_READ && lstat(inner->Path()->Text(), &sb) != 0;
    inner->Open(m, e);
    if (e->Test()) return;
    mode = m;
    if (m == FOM_READ) return;
    if (isNew) plan->Making(Name(), false);
    // What is on disk now counts as durable; new writes are not until synced.
    int64_t size = inner->GetSize();
    // A first sight of a path records its present size, so appending to 500 bytes and crashing
    // before a sync leaves 500. FOM_WRITE records 0, except for append-locked files, which that
    // mode does not empty.
    if (plan->DurableLength(Name()) < 0 || m == FOM_WRITE)
        plan->SetDurable(Name(), m == FOM_WRITE && (type & FST_MASK) != FST_ATEXT ? 0 : (size < 0 ? 0 : size));
}

void FaultFileSys::Write(const char *buf, int len, Error *e) {
    if (Hits(plan->writes, plan->failWriteAt)) {
        e->Sys("write", inner->Path()->Text(), plan->writeErrno);
        return;
    }
    // Hits has already counted this call, so the counter is only compared here and not advanced
    // again.
    if (plan->tearWriteAt.load() > 0 && plan->writes.load() == plan->tearWriteAt.load()) {
        if ((type & FST_MASK) == FST_ATEXT) {
            // The system tears the write under the file's own append, which
            // must then leave no part of it behind.
            inner->TearNextWrite(len / 2, plan->writeErrno, plan->whileTorn);
            inner->Write(buf, len, e);
            return;
        }
        inner->Write(buf, len / 2, e);
        Error fe;
        inner->Fsync(&fe);   // the torn half reaches the disk
        if (!e->Test()) e->Sys("write", inner->Path()->Text(), plan->writeErrno);
        return;
    }
    inner->Write(buf, len, e);
}

int FaultFileSys::Read(char *buf, int len, Error *e) {
    if (Hits(plan->reads, plan->failReadAt)) {
        e->Sys("read", inner->Path()->Text(), plan->otherErrno);
        return 0;
    }
    int max = plan->maxRead.load();
    // With maxRead 10 a request for 64 bytes gets at most 10, so callers have to cope with short
    // reads.
    if (max > 0 && len > max) len = max;
    return inner->Read(buf, len, e);
}

void FaultFileSys::Close(Error *e) {
    // Permissions and time were stored on the double, but it is the inner object that applies them
    // as it closes.
    if (storedPerm >= 0) inner->SetPerm(storedPerm);
    if (storedMtime) inner->SetModTime(storedMtime);
    bool synced = mode != FOM_READ && (type & FST_M_SYNC);
    if (synced && Hits(plan->fsyncs, plan->failFsyncAt)) {
        Error ce;
        // The inner file is still closed, so no descriptor is left behind; its own error gives way
        // to the planned one, and the durable length stays as it was.
        inner->Close(&ce);
        e->Sys("fsync", inner->Path()->Text(), plan->otherErrno);
        mode = -1;
        return;
    }
    inner->Close(e);
    if (synced && !e->Test()) plan->SetDurable(Name(), inner->GetSize());
    mode = -1;
}

void FaultFileSys::Fsync(Error *e) {
    if (Hits(plan->fsyncs, plan->failFsyncAt)) {
        e->Sys("fsync", inner->Path()->Text(), plan->otherErrno);
        return;
    }
    inner->Fsync(e);
    if (!e->Test()) plan->SetDurable(Name(), inner->GetSize());
}

void FaultFileSys::SyncDirectory(Error *e) {
    // File, directory and file-system syncs share one counter, so failFsyncAt numbers them
    // together.
    if (Hits(plan->fsyncs, plan->failFsyncAt)) {
        e->Sys("fsync", inner->Path()->Text(), plan->otherErrno);
        return;
    }
    inner->SyncDirectory(e);
    std::string p = Name();
    size_t slash = p.rfind('/');
    if (!e->Test()) plan->NamesSynced(slash == std::string::npos ? "." : p.substr(0, slash));
}

void FaultFileSys::SyncFileSystem(Error *e) {
    if (Hits(plan->fsyncs, plan->failFsyncAt)) {
        e->Sys("fsync", inner->Path()->Text(), plan->otherErrno);
        return;
    }
    inner->SyncFileSystem(e);
    if (!e->Test()) plan->AllSynced();
}

void FaultFileSys::Truncate(Error *e) {
    if (Hits(plan->truncates, plan->failTruncateAt)) {
        e->Sys("truncate", inner->Path()->Text(), plan->otherErrno);
        return;
    }
    inner->Truncate(e);
    if (!e->Test()) plan->SetDurable(Name(), 0);
}

void FaultFileSys::Unlink(Error *e) {
    inner->Unlink(e);
    plan->Forget(Name());
}

void FaultFileSys::Rename(FileSys *target, Error *e) {
    if (Hits(plan->renames, plan->failRenameAt)) {
        e->Sys("rename", inner->Path()->Text(), plan->otherErrno);
        return;
    }
    std::string from = Name();
    const std::string to(target->Path()->Text());
    // What the target held is read before the rename takes it.
    plan->Replacing(from, to);
    // The inner object gets the target's inner object when the target is a double too.
    FaultFileSys *ft = dynamic_cast<FaultFileSys *>(target);
    inner->Rename(ft ? ft->inner.get() : target, e);
    if (e->Test()) {
        // Without this, a later crash would undo a rename that never happened.
        plan->NotReplaced(from, to);
        return;
    }
    path.Set(*inner->Path());
    FileSys::ClearDeleteOnClose();
    plan->Moved(from, Name());
}

bool FaultFileSys::RenameNoReplace(FileSys *target, Error *e) {
    if (Hits(plan->renames, plan->failRenameAt)) {
        e->Sys("rename", inner->Path()->Text(), plan->otherErrno);
        return false;
    }
    // The plan hears only of a rename the system made: a crash must not
    // undo one that was refused or failed. Made, it replaced nothing, so
    // there is nothing of the target to read first.
    const std::string from = Name(), to(target->Path()->Text());
    FaultFileSys *ft = dynamic_cast<FaultFileSys *>(target);
    if (!inner->RenameNoReplace(ft ? ft->inner.get() : target, e)) return false;
    plan->Replacing(from, to, false);
    path.Set(*inner->Path());
    FileSys::ClearDeleteOnClose();
    plan->Moved(from, Name());
    return true;
}

void FaultFileSys::MkDir(const StrPtr &p, Error *e) {
    // The directories the call will make, from the top.
    std::vector<std::string> made;
    std::string s(p.Text(), (size_t)p.Length());
    struct stat sb;
    // Climbs until a directory exists: for "a/b/c/f" with only "a" there, made becomes "a/b",
    // "a/b/c". Crash, going backwards, then removes the deepest first.
    for (std::string d = ParentOf(s); d != "/" && d != "." && stat(d.c_str(), &sb) != 0; d = ParentOf(d))
        made.insert(made.begin(), d);
    // Recorded before the inner call, which may sync parent directories through doubles of its own
    // and so settle these names again.
    for (const std::string &d : made) plan->Making(d, true);
    inner->MkDir(p, e);
}
