// DmServices: free space of the file systems a command writes to.
#include <memory>

#include "db/dbarray.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmservices.h"
#include "dm/msgdmcontent.h"
#include "lbr/lbr.h"
#include "support/strarray.h"
#include "support/strops.h"
#include "sys/filesys.h"

namespace {

// Values compared with DPtype. The loops below skip only DK_REMOTE, so a depot of any other kind
// is measured even if it is not named here, while FirstLocalDepot accepts just the other two.
enum { DK_REMOTE = 1, DK_LOCAL = 0, DK_STREAM = 3 };

// Ties a name that FileSystemPath understands to the flag bit that asks for its check and to the
// index of its limit in config.minimums.
struct FsName {
    const char *name;
    int bit;
    int minimum;
};
// CheckDiskSpace walks this table in order and stops at the first failure, so the order decides
// which low file system gets reported. A name added here also needs a branch in FileSystemPath, or
// it would be looked up as a depot.
const FsName fileSystems[] = {
    // clang-format off
    {"Q9ROOT", DmServices::FS_ROOT, DmServicesConfig::MIN_ROOT},
    {"Q9JOURNAL", DmServices::FS_JOURNAL, DmServicesConfig::MIN_JOURNAL},
    {"Q9LOG", DmServices::FS_LOG, DmServicesConfig::MIN_LOG},
    {"TEMP", DmServices::FS_TEMP, DmServicesConfig::MIN_TEMP},
    // clang-format on
};

}   // namespace

// The fixed names are tested first, so they win over a depot of the same name. False means that no
// path came out, for instance because the configured journal name is empty.
bool DmServices::FileSystemPath(StrBuf &out, const StrPtr &name, Error *) {
    out.Clear();
    if (name == "Q9ROOT") {
        out.Set(".");   // the server runs in its root
    } else if (name == "Q9JOURNAL") {
        out.Set(config.journal);
    } else if (name == "Q9LOG") {
        out.Set(config.log);
    } else if (name == "TEMP") {
        // The object is created only to learn which path a temporary file would get.
        std::unique_ptr<FileSys> f(FileSys::Create(FST_EMPTY));
        f->MakeGlobalTemp();
        out.Set(*f->Path());
    } else if (name == "journalPrefix") {
        out.Set(config.journalPrefix);
    } else {
        // A depot: where one of its archive files would go.
        StrBuf file("//");
        file.Append(name);
        file.Append("/diskspace");
        // A depot that yields no archive path is not an error for the caller: its own name then
        // serves as the path.
        Error quiet;
        std::unique_ptr<Lbr> l(MakeLbr(file, StrRef("1.1"), 0, &quiet));
        if (l && !quiet.Test()) out.Set(l->File());
        else out.Set(name);
    }
    return !out.IsEmpty();
}

// False means that there is no usable figure. On either outcome e comes back clear, including an
// error it held before the call, so callers can go on to the next file system.
bool DmServices::GetDiskSpace(DiskSpaceInfo &info, const StrPtr &name, Error *e) {
    StrBuf path;
    if (!FileSystemPath(path, name, e)) {
        e->Clear();
        return false;
    }
    // Kept apart from e so that the outcome of the measurement can still be tested after e is
    // cleared.
    Error m;
    if (config.measure) config.measure(path, &info, &m);
    else FileSys::GetDiskSpace(path, &info, &m);
    // A file system that cannot be measured is simply not checked.
    e->Clear();
    if (m.Test() || info.fsType == "ramfs") return false;
    // A negative figure counts as a full disk and so falls below any positive minimum.
    if (info.freeBytes < 0) info.freeBytes = 0;
    return true;
}

// A minimum of 0 switches off both tests, the estimate included. Percentages must have been
// resolved before, because a negative minimum can never exceed the free space. With 300 MB free, a
// minimum of 250 MB and an estimate of 1 GB, the first test passes and the second sets
// LowDiskEstimate. Free space equal to the limit is enough.
void DmServices::CheckFileSystem(int flags, int bit, int64_t estimate, const StrPtr &name, int64_t minimum, Error *e) {
    if (!(flags & bit) || minimum == 0) return;
    DiskSpaceInfo info;
    if (!GetDiskSpace(info, name, e)) return;
    StrBuf free, need;
    if (info.freeBytes < minimum) {
        StrOps::FmtSize(free, info.freeBytes, 1024);
        StrOps::FmtSize(need, minimum, 1024);
        e->Set(MsgDmContent::LowDiskSpace) << name << free << need;
    } else if (info.freeBytes < estimate) {
        StrOps::FmtSize(free, info.freeBytes, 1024);
        StrOps::FmtSize(need, estimate, 1024);
        e->Set(MsgDmContent::LowDiskEstimate) << name << free << need;
    }
}

// The whole estimate is held against each flagged file system, not shared out among them, and the
// first failure ends the check.
void DmServices::CheckDiskSpace(int flags, int64_t estimate, Error *e) {
    for (const FsName &f : fileSystems) {
        CheckFileSystem(flags, f.bit, estimate, StrRef(f.name), config.minimums[f.minimum], e);
        if (e->Test()) return;
    }
    if (!(flags & FS_DEPOTS)) return;
    DbArray *rows = Depots();
    for (int i = 0; rows && i < rows->Count(); i++) {
        const DmrDepot *d = (const DmrDepot *)rows->Get(i);
        if (d->DPtype == DK_REMOTE) continue;
        CheckFileSystem(flags, FS_DEPOTS, estimate, d->DPname, config.minimums[DmServicesConfig::MIN_DEPOT], e);
        if (e->Test()) return;
    }
}

// A negative setting is a percentage of the total size: -10 on a 500 GB file system becomes 50 GB.
// The result is not negative, so a second call leaves it alone. A file system that cannot be
// measured gets 0, which turns its check off.
void DmServices::ResolvePercent(const StrPtr &name, int64_t &setting, Error *e) {
    if (setting >= 0) return;
    DiskSpaceInfo info;
    // Floating point keeps the product of size and percentage from overflowing int64_t before the
    // division.
    const long double pct = (long double)-setting;
    setting = GetDiskSpace(info, name, e) ? (int64_t)((long double)info.totalBytes * pct / 100.0L) : 0;
}

void DmServices::ResolvePercentMinimums(Error *e) {
    for (const FsName &f : fileSystems) ResolvePercent(StrRef(f.name), config.minimums[f.minimum], e);
    int64_t &depot = config.minimums[DmServicesConfig::MIN_DEPOT];
    if (depot >= 0) return;
    // The depot minimum is a share of the smallest depot file system: the
    // one that fills first.
    int64_t smallest = -1;
    DbArray *rows = Depots();
    for (int i = 0; rows && i < rows->Count(); i++) {
        const DmrDepot *d = (const DmrDepot *)rows->Get(i);
        if (d->DPtype == DK_REMOTE) continue;
        DiskSpaceInfo info;
        if (GetDiskSpace(info, d->DPname, e) && (smallest < 0 || info.totalBytes < smallest))
            smallest = info.totalBytes;
    }
    const long double pct = (long double)-depot;
    depot = smallest < 0 ? 0 : (int64_t)((long double)smallest * pct / 100.0L);
}

// Lists names that FileSystemPath can resolve. The journal prefix is added by hand because it has
// no minimum and so no row in the table.
void DmServices::ListFileSystems(StrArray &names) {
    for (const FsName &f : fileSystems) names.Put(StrRef(f.name));
    names.Put(StrRef("journalPrefix"));
    DbArray *rows = Depots();
    for (int i = 0; rows && i < rows->Count(); i++) {
        const DmrDepot *d = (const DmrDepot *)rows->Get(i);
        if (d->DPtype != DK_REMOTE) names.Put(d->DPname);
    }
}

// Takes the first match in the order of Depots(); out is left untouched when there is none.
bool DmServices::FirstLocalDepot(StrBuf &out) {
    DbArray *rows = Depots();
    for (int i = 0; rows && i < rows->Count(); i++) {
        const DmrDepot *d = (const DmrDepot *)rows->Get(i);
        if (d->DPtype == DK_LOCAL || d->DPtype == DK_STREAM) {
            out.Set(d->DPname);
            return true;
        }
    }
    return false;
}
