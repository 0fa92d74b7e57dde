// Depot deletion and the content checks behind it and behind a forced
// type change.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/forms/dmdepotmgr.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/forms/msgdmdepot.h"
#include "dm/msgdm16.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// Whether a table keyed first by a path holds a row under the prefix.
template <typename Row>
bool AnyUnder(DbTable *t, StrBuf Row::*field, const StrPtr &prefix, Error *e) {
    // The callback returns false to stop the scan at the first row, as one is enough. A failed
    // scan also gives false, so callers must test e before they read it as "none".
    bool any = false;
    DmScanPrefix(
        t, field, prefix,
        [&any](Row &) {
            any = true;
            return false;
        },
        e);
    return any && !e->Test();
}

void DepotPrefix(const StrPtr &name, StrBuf &out) {
    // The closing slash keeps neighbours apart: "//main/" does not match the paths of a depot
    // "main2".
    out.Set("//");
    out.Append(name);
    out.Append("/");
}

// Subdirectories alone do not count as files: a tree of empty directories returns false. The walk
// ends at the first file found.
bool ScanForFiles(const std::string &path, int depth) {
    // A loop of links or a very deep tree is not walked for ever: such a
    // directory counts as holding files.
    if (depth > 256) return true;
    DIR *dir = opendir(path.c_str());
    if (!dir) return false;
    bool found = false;
    while (!found) {
        struct dirent *ent = readdir(dir);
        if (!ent) break;
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
        std::string child = path + "/" + ent->d_name;
        struct stat st;
        // lstat does not follow links, so a link counts as a file even when it points to a
        // directory. An entry that cannot be examined counts as a file too.
        if (lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            found = true;
            break;
        }
        found = ScanForFiles(child, depth + 1);
    }
    closedir(dir);
    return found;
}

}   // namespace

bool DepotMgr::DirHasFiles(const StrPtr &p) const {
    // As the archive paths are made: folded first, then under the root.
    StrBuf folded(p);
    if (StrPtr::CaseFolding() == 1) StrOps::Lower(folded);
    std::string path(folded.Text(), (size_t)folded.Length());
    // With the root "/data" the path "main" becomes "/data/main". An absolute path is used as it
    // is.
    if (!path.empty() && path[0] != '/' && !in.depotRoot.IsEmpty())
        path = std::string(in.depotRoot.Text()) + "/" + path;
    struct stat st;
    // stat follows links here, so the depot's directory may itself be a link. A directory that
    // does not exist yet holds no files.
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    return ScanForFiles(path, 0);
}

bool DepotMgr::ArchiveDirEmpty(const DmrDepot &row) const {
    const StrPtr &m = row.DPmap;
    const int n = m.Length();
    // Five characters is one more than MapWildcardOk asks for, so at least one is left as the
    // directory once "/..." is cut off: "main/..." gives "main".
    if (n < 5 || strcmp(m.Text() + n - 3, "...") || (m[n - 4] != '/' && m[n - 4] != '\\')) return false;
    return !DirHasFiles(StrRef(m.Text(), n - 4));
}

bool DepotMgr::HasRevisions(const StrPtr &depot, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    StrBuf prefix;
    DepotPrefix(depot, prefix);
    return AnyUnder(t, &DmrRev::REdfile, prefix, e);
}

// Opens its own lock set, released on return. False can also mean that the lock or the scan
// failed, so callers test e afterwards.
bool DepotMgr::HasStreams(const StrPtr &depot, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_STREAM, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    StrBuf prefix;
    DepotPrefix(depot, prefix);
    return AnyUnder(t, &DmrStream::STstream, prefix, e);
}

// True means a complete scan that found nothing. A failed lock or scan returns false with that
// error, not with the repositories message.
bool DepotMgr::CheckNoRepos(const StrPtr &depot, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REPO, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    StrBuf prefix;
    DepotPrefix(depot, prefix);
    bool any = AnyUnder(t, &DmrRepo::RPrepo, prefix, e);
    if (e->Test()) return false;
    if (!any) return true;
    StrBuf wild;
    MakeDepotWild(wild, depot);
    e->Set(MsgDmDepot::ReposNotEmpty) << depot << wild;
    return false;
}

void DepotMgr::DropGraphPerm(const StrPtr &depot, DbTable *t, Error *e) {
    DmrGraphPerm pos;
    // SetLowest must come before the fixed fields. GPuser is left at its lowest, so the cursor
    // lands on the entry whoever its user is, which Save needs when the owner has changed.
    t->Key()->SetLowest(&pos);
    pos.GPname.Set(depot);
    MakeDepotWild(pos.GPrepo, depot);
    pos.GPref.Set("*");
    pos.GPtype = 4;
    DbCursor cur(t);
    cur.Position(&pos);
    DmrGraphPerm r;
    if (!cur.Next(&r, e) || e->Test()) return;
    // Next gives the first row from the position on, which may belong to another depot or
    // reference. Unless these four fields match there is no entry to drop, and that is no error.
    if (StrPtr::SCompare(r.GPname, pos.GPname) || StrPtr::SCompare(r.GPrepo, pos.GPrepo) || !(r.GPref == pos.GPref) ||
        r.GPtype != 4)
        return;
    t->Delete(&r, e);
}

int DepotMgr::Delete(const StrPtr *formName, bool force, Error *e) {
    const StrPtr &asked = formName ? *formName : StrRef::Null();
    // One lock set from the first read to the last delete: no revision,
    // lock, stream or view row of the depot can appear in between.
    DbLockSet ls(dm->Env());
    // Tables whose handle is not kept are locked for the dm calls and content checks below, which
    // reach them on their own.
    ls.GetDb(TBL_DEPOT, DbLockSet::WRITE);
    ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    DbTable *locks = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    ls.GetDb(dm->ViewTable(), DbLockSet::WRITE);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *revbx = ls.GetDb(TBL_REVBX, DbLockSet::READ);
    DbTable *revsx = ls.GetDb(TBL_REVSX, DbLockSet::READ);
    ls.GetDb(TBL_STREAM, DbLockSet::READ);
    ls.GetDb(TBL_REPO, DbLockSet::READ);
    ls.GetDb(TBL_GROUP, DbLockSet::READ);
    DbTable *perm = ls.GetDb(TBL_GRAPHPERM, DbLockSet::WRITE);
    if (Tunables::Get(TN_INDEX_DOMAIN_OWNER)) ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;

    DmrDomain dom;
    if (!dm->GetDomain('d', asked, dom, 1, e)) return 0;
    DmrDepot row;
    if (!dm->GetDepot(dom.DOname, row, 1, e)) return 0;
    // From here on the stored name is used, not the spelling that was asked for, so prefixes and
    // messages match the rows.
    const StrPtr &dname = row.DPname;

    // On a server with SvcDistributedMaster an unload depot needs force to be deleted.
    if (row.DPtype == DDT_UNLOAD && (in.serverServices & SvcDistributedMaster) && !force) {
        e->Set(MsgDmDepot::CommitUnload) << dname;
        return 0;
    }
    if (row.DPtype == DDT_GRAPH && !CheckNoRepos(dname, e)) return 0;

    StrBuf prefix;
    DepotPrefix(dname, prefix);
    // Each further table is scanned only if nothing was found and no error is set. Force does not
    // skip this: a depot with rows in any of the four tables is refused.
    bool used = AnyUnder(rev, &DmrRev::REdfile, prefix, e);
    if (!used && !e->Test()) used = AnyUnder(revbx, &DmrRev::REdfile, prefix, e);
    if (!used && !e->Test()) used = AnyUnder(revsx, &DmrRev::REdfile, prefix, e);
    if (!used && !e->Test()) used = AnyUnder(locks, &DmrLocks::LOdfile, prefix, e);
    if (e->Test()) return 0;
    if (used) {
        e->Set(MsgDmDepot::NotEmpty) << dname;
        return 0;
    }

    // Force skips just this scan of the directory, and the files found there are not removed. A
    // remote depot is not scanned.
    if (!force && row.DPtype != DDT_REMOTE && !ArchiveDirEmpty(row)) {
        e->Set(row.DPtype == DDT_UNLOAD ? MsgDmDepot::UnloadNotEmpty : MsgDmDepot::ArchiveNotEmpty) << dname;
        return 0;
    }
    // Streams block the deletion even with force. A failed check returns false here and is caught
    // by the error test that follows.
    if (row.DPtype == DDT_STREAM && HasStreams(dname, e)) {
        e->Set(MsgDmDepot::StreamsLocation) << dname;
        return 0;
    }
    if (e->Test()) return 0;
    if (row.DPtype == DDT_GRAPH) {
        DropGraphPerm(dname, perm, e);
        if (e->Test()) return 0;
    }
    // Deletion starts after all checks have passed, and each step stops at an error. The domain
    // row goes last, and it is the row the lookup at the top starts from.
    dm->DelView(dname, e);
    if (e->Test()) return 0;
    dm->DelDepot(row, e);
    if (e->Test()) return 0;
    dm->DelDomain(dom, e);
    if (e->Test()) return 0;
    e->Set(MsgDomainMgr::Deleted) << "Depot" << dname;
    return 1;
}
