// The steps of levels 19 to 27, the commit-server conversions and the view
// and archive-map writers the steps share.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/ident/dmldap.h"
#include "dm/msgdm.h"
#include "dm/upgrade/dmupgrade.h"
#include "dm/upgrade/dmupgradeint.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbvtypes.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/strarray.h"
#include "sys/filesys.h"

namespace {

// Finishes the climb through the levels, adds the two conversions for a commit server and holds
// the writers of have-map views and the archive map that earlier levels call too. The steps work
// on database tables, and three of them also on the disk: tiny.db is rewritten through a temporary
// file, LDAP files are read into db.ldap and then removed, and repository archives are renamed to
// match their new names. Paths start from the root or the archive mapping in DmUpgradeEnv. Data is
// put in its new place before the old copy goes, and blocks end lock sets before a helper that
// needs its own.
StrBuf Padded12(int32_t v) {
    char b[32];
    snprintf(b, sizeof b, "%012d", v);
    return StrBuf(b);
}

// Adds a slash only where one is missing: "/srv" and "/srv/" both give "/srv/ldap" for "ldap". An
// empty root gives the bare name, a path relative to the working directory.
StrBuf InRoot(const StrPtr &root, const char *name) {
    StrBuf p(root);
    if (!p.IsEmpty() && !p.EndsWith("/")) p.Extend('/');
    p.Append(name);
    return p;
}

// Gives a new object at each call, owned by the caller, so two objects may stand for one path, as
// tiny and temp do in DmFixTiny.
std::unique_ptr<FileSys> File(const StrPtr &path) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(path);
    return f;
}

}   // namespace

// --- Views and archive map -------------------------------------------------------

void DmUpgradeRebuildHaveMap(Dm &dm, const StrPtr &client, Error *e) {
    // The map covers the client's whole tree, so the new have map is built for all of its files
    // and not for a part.
    StrBuf root;
    root << "//" << client << "/...";
    ViewMap clientMap;
    clientMap.Insert(root, root);
    ViewMap have;
    dm.BuildHaveMap(clientMap, nullptr, have, e);
    if (e->Test()) return;

    // The stored view as it is, without its old have-map lines, then the
    // new ones.
    DbArray rows(*GetSchemas().view), changeRows(*GetSchemas().view), plain(*GetSchemas().view);
    dm.ViewRows(client, dm.ViewTable(), rows, e, &changeRows);
    if (e->Test()) return;
    // Old have-map lines are dropped here, so a repeated run replaces them instead of adding a
    // second set. The client's other view lines are carried over.
    for (int i = 0; i < rows.Count(); ++i)
        if (((const DmrView *)rows.Get(i))->VImapflag != MapHave) plain.New(rows.Get(i));
    Dm::MapToViewRows(have, plain);
    dm.PutView(client, plain, e, &changeRows);
}

// Only adds rows; DmBuildArchmap empties the table beforehand. The left half of an entry is the
// archive file and the right half the depot file.
void DmUpgradePutArchMap(Dm &dm, ViewMap &map, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *archmap = ls.GetDb(TBL_ARCHMAP, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The table's key orders and folds duplicates.
    for (ViewMapEntry *l = map.Head(); l; l = l->Next()) {
        DmrArchMap row;
        row.AMafile = l->Half(LHS).Text();
        row.AMdfile = l->Half(RHS).Text();
        archmap->Put(&row, e);
        if (e->Test()) return;
    }
}

// --- Levels 19 and 20 ------------------------------------------------------------

void DmMoveBodyDate(Dm &dm, DmUpgradeEnv &, Error *e) {
    // A retired table that no older server made holds nothing; it is not
    // locked then (a lock on every table leaves the retired ones out).
    DbTable *bodDate = dm.Env()->GetTable(TBL_BODDATE, e);
    DbTable *ixDate = dm.Env()->GetTable(TBL_IXDATE, e);
    if (e->Test()) return;
    // A table that is null or not open counts as empty. The two are judged apart, so a database
    // with only one of them still has that one moved.
    const bool bodRows = bodDate && bodDate->IsOpen(), ixRows = ixDate && ixDate->IsOpen();
    if (!bodRows && !ixRows) return;
    DbLockSet ls(dm.Env());
    if (bodRows) ls.GetDb(TBL_BODDATE, DbLockSet::READ);
    if (ixRows) ls.GetDb(TBL_IXDATE, DbLockSet::READ);
    DbTable *bodText = ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
    DbTable *ixText = ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    if (bodRows) {
        DbCursor c(bodDate);
        DmrBodDate d;
        while (c.Next(&d, e)) {
            DmrBodText t;
            t.BTkey = d.BDkey;
            t.BTattr = d.BDattr;
            t.BTbulk = 0;
            // The date becomes text of fixed width, padded with zeros: 1234567 is stored as
            // "000001234567". For dates that are not negative, text order is then the same as
            // number order.
            t.BTtext = Padded12(d.BDdate);
            bodText->Put(&t, e);
            if (e->Test()) return;
        }
        if (e->Test()) return;
    }
    if (ixRows) {
        DbCursor c(ixDate);
        DmrIxDate d;
        while (c.Next(&d, e)) {
            DmrIxText t;
            t.ITword = Padded12(d.IDdate);
            t.ITattr = d.IDattr;
            t.ITvalue = d.IDvalue;
            ixText->Put(&t, e);
            if (e->Test()) return;
        }
        if (e->Test()) return;
    }
    ls.Release(TBL_BODDATE);
    ls.Release(TBL_IXDATE);
}

// Runs as a level of its own, so the tables go only after the level that copies them has been
// passed. If the first removal fails, the second is not tried.
void DmRemoveBodyDate(Dm &dm, DmUpgradeEnv &, Error *e) {
    DmUpgradeRemoveTable(dm, TBL_BODDATE, e);
    if (!e->Test()) DmUpgradeRemoveTable(dm, TBL_IXDATE, e);
}

// --- Level 21 --------------------------------------------------------------------

void DmAddConfig(Dm &dm, DmUpgradeEnv &, Error *e) {
    static const char *const names[] = {"minClient", "minClientMessage", "monitor", "security", "unicode"};
    DbLockSet ls(dm.Env());
    DbTable *config = ls.GetDb(TBL_CONFIG, DbLockSet::WRITE);
    DbTable *counters = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const char *n : names) {
        StrBuf name(n);
        // The lookup, the new row and the delete all use the name as it stands after this call.
        DmvValidateName(name, VN_BLANK_TO_UNDERSCORE, e);
        if (e->Test()) return;
        DmrCounter counter;
        counter.COname.Set(name);
        // A zero result has two meanings: with e set the read failed, and with e clear the counter
        // is not there. The second is normal, also on a repeated run, where counters already moved
        // are passed over.
        if (!counters->Get(&counter, e)) {
            if (e->Test()) return;
            continue;
        }
        DmrConfig row;
        // The setting is stored under the name "any" and keeps its value: a counter monitor with
        // value 1 becomes the row any, monitor, 1.
        row.CFsname.Set("any");
        row.CFname.Set(name);
        row.CFvalue.Set(counter.COvalue);
        config->Put(&row, e);
        if (e->Test()) return;
        // The row was found a moment ago under the same write lock, so a delete that finds nothing
        // is reported as an error and not ignored.
        if (!counters->Delete(&counter, e) && !e->Test()) e->Set(MsgDm::NoSuchCounter) << name;
        if (e->Test()) { return; }
    }
}

// --- Level 22 --------------------------------------------------------------------

namespace {

// Both layouts read and write this one struct, so rows go from the old table to the new one
// without a conversion step. The column names in oldCols match its fields.
struct TinyRow {
    StrBuf DBkey;
    StrBuf DBvalue;
};

}   // namespace

void DmFixTiny(Dm &, DmUpgradeEnv &env, Error *e) {
    const StrBuf path = InRoot(env.Root(), "tiny.db");
    std::unique_ptr<FileSys> tiny = File(path);
    if (!(tiny->Stat() & FSF_EXISTS)) return;

    // The old layout held the value as text; the new one as bytes.
    static const DbColumnDecl oldCols[] = {
        {"DBkey", DbvTypeKey::Get(), 1},
        {"DBvalue", DbvTypeKey::Get(), 1},
    };
    // Built on the first call and kept for the life of the process, as is the key below.
    static const DbSchema *oldLayout = new DbSchema(2, oldCols, 0, 0);
    static const DbRecordDb *oldKey = new DbRecordDb(*oldLayout, (int)sizeof(TinyRow), "DBkey");
    const DbTableDesc *now = GetTinyDesc();

    std::unique_ptr<FileSys> temp = File(path);
    temp->MakeLocalTemp(path);
    {
        // The block ends the life of both tables before the rename, so neither still has its file
        // in use when the new one takes the old name.
        DbTable in(path.Text(), oldKey, oldLayout);
        DbTable out(temp->Path()->Text(), now->key, now->layout);
        in.Open(1, e);
        if (!e->Test()) in.Lock(DbTable::READ, true, e);
        if (!e->Test()) out.Open(0, e);
        if (!e->Test()) out.Lock(DbTable::WRITE, true, e);
        if (!e->Test()) {
            DbCursor c(&in);
            TinyRow row;
            while (c.Next(&row, e)) {
                out.Put(&row, e);
                if (e->Test()) break;
            }
        }
        // Flushed while e can still stop the step: a write error found here keeps the rename from
        // happening.
        if (!e->Test()) out.Flush(e);
        Error unlock;
        // An unlock error on the new table counts only if nothing failed before, so the first
        // error is the one reported. On the old table, which was only read, it is ignored.
        out.Lock(DbTable::NONE, true, e->Test() ? &unlock : e);
        in.Lock(DbTable::NONE, true, &unlock);
    }
    // On any failure the temporary file goes with its object and tiny.db
    // stays as it was.
    if (e->Test()) return;
    temp->Rename(tiny.get(), e);
    if (!e->Test()) temp->Chmod(FPM_RW, e);
}

// --- Level 23 --------------------------------------------------------------------

namespace {

// 0 no directory, 1 a directory (now 0700), -1 failed.
int CheckLdapDir(const StrPtr &dir, Error *e) {
    std::unique_ptr<FileSys> d = File(dir);
    int st = d->Stat();
    if (!(st & FSF_EXISTS)) return 0;
    // Something other than a directory under this name is a failure, not the same as having no
    // directory.
    if (!(st & FSF_DIRECTORY)) {
        e->Set(MsgDmUpgrade::LdapDirPerms);
        return -1;
    }
    // The mode is changed only when it differs. A failed change gives -1, so no file is read from
    // a directory that others may enter.
    if (!d->HasOnlyPerm(FPM_RWXO)) d->Chmod(FPM_RWXO, e);
    return e->Test() ? -1 : 1;
}

void PutLdap(Dm &dm, const DmrLdap &row, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *ldap = ls.GetDb(TBL_LDAP, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrLdap stored;
    stored.LDname = row.LDname;
    int found = ldap->Get(&stored, e);
    if (e->Test()) return;
    if (found) {
        // Packed forms are compared, so all stored columns count. An equal row is not written
        // again, which is the case when an earlier run stored the row but could not remove its
        // file.
        StrBuf a, b;
        ldap->Layout()->Pack(&stored, a);
        ldap->Layout()->Pack(&row, b);
        if (a == b) return;
    }
    ldap->Put(&row, e);
}

}   // namespace

void DmMoveLdapSpecs(Dm &dm, DmUpgradeEnv &env, Error *e) {
    static const StrRef suffix(".q9s");
    const StrBuf dir = InRoot(env.Root(), "ldap");
    // Both 0 and -1 end the step: without a directory there is nothing to move, and on failure e
    // is already set.
    if (CheckLdapDir(dir, e) <= 0) return;
    std::unique_ptr<FileSys> d = File(dir);
    std::unique_ptr<StrArray> names(d->ScanDir(e));
    if (!names) return;

    // Keeps each row with the file it came from, as the file is removed only after its row is
    // stored.
    struct Loaded {
        StrBuf file;
        DmrLdap row;
    };
    std::vector<std::unique_ptr<Loaded>> loaded;
    for (int i = 0; i < names->Count(); ++i) {
        const StrBuf &n = *names->Get(i);
        // The length test leaves out a file whose whole name is the suffix, which would give an
        // empty configuration name.
        if (n.Length() <= suffix.Length() || !n.EndsWith(".q9s")) continue;
        auto l = std::make_unique<Loaded>();
        StrBuf conf(n.Text(), n.Length() - suffix.Length());
        l->file << dir << "/" << n;
        // All files are loaded before the first is stored, so removing files does not disturb the
        // listing. One that does not load is passed over without setting e.
        if (!env.LoadLdapSpec(l->file, conf, l->row)) continue;
        loaded.push_back(std::move(l));
    }
    for (auto &l : loaded) {
        DmLdapValidateName(l->row.LDname, e);
        if (e->Test()) return;
        PutLdap(dm, l->row, e);
        if (e->Test()) return;
        // Looks again before each removal. If the directory is no longer usable, the step ends
        // with the row stored and its file still in place.
        if (CheckLdapDir(dir, e) < 0) return;
        // A file left behind may hold a password in the clear: the move
        // has not succeeded.
        File(l->file)->Unlink(e);
        if (e->Test()) {
            e->Set(MsgDmLdap::CannotRemoveFile) << l->file;
            return;
        }
    }
}

// --- Level 24 --------------------------------------------------------------------

void DmSplitTemplate(Dm &dm, DmUpgradeEnv &, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *tmpl = ls.GetDb(TBL_TEMPLATE, DbLockSet::WRITE);
    DbTable *shelved = ls.GetDb(TBL_TEMPLATESX, DbLockSet::WRITE);
    DbTable *workspace = ls.GetDb(TBL_TEMPLATEWX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbCursor c(tmpl);
    DmrTemplate t;
    while (c.Next(&t, e)) {
        const StrPtr &name = t.TVname;
        int shelf = 0;
        const char *rest = nullptr;
        // For "//123/main", first is "123" and rest is "/main", so the row goes to shelf 123 under
        // the name "/main". For "//123" there is no second slash, and the whole name is kept.
        if (name.Length() > 2 && name[0] == '/' && name[1] == '/') {
            const char *p = name.Text() + 2;
            const char *slash = strchr(p, '/');
            StrBuf first(p, slash ? (int)(slash - p) : (int)strlen(p));
            // A first part that is not a change number is no error: shelf goes back to 0 and the
            // name is tried as a workspace name.
            Error ignored;
            DmvParseChange(shelf, first, &ignored);
            if (ignored.Test()) shelf = 0;
            rest = slash;
        }
        const char *at = strchr(name.Text(), '@');
        if (shelf > 0) {
            DmrTemplateSx s;
            s.TSshelf = shelf;
            if (name.Length() <= 3 || !rest) s.TSname = name;
            else s.TSname.Set(rest);
            s.TSseq = t.TVseq;
            s.TSwchange = t.TVchange;
            s.TSparent = t.TVparent;
            s.TStype = t.TVtype;
            s.TSpath = t.TVpath;
            s.TSvfile = t.TVvfile;
            s.TSdfile = t.TVdfile;
            s.TScmap = t.TVcmap;
            shelved->Put(&s, e);
        } else if (at) {
            DmrTemplateWx w;
            // Cut at the first '@': "main@ws" gives the client "ws" and the name "main". A name
            // that has a shelf number as well never gets here.
            w.TWclient.Set(at + 1);
            DmvValidateName(w.TWclient, VN_BLANK_TO_UNDERSCORE, e);
            if (e->Test()) return;
            w.TWname.Set(name.Text(), (int)(at - name.Text()));
            w.TWseq = t.TVseq;
            w.TWwchange = t.TVchange;
            w.TWparent = t.TVparent;
            w.TWtype = t.TVtype;
            w.TWpath = t.TVpath;
            w.TWvfile = t.TVvfile;
            w.TWdfile = t.TVdfile;
            w.TWcmap = t.TVcmap;
            workspace->Put(&w, e);
        } else {
            // A name of neither kind stays in db.template. This jumps over the delete below, which
            // would otherwise lose the row.
            continue;
        }
        if (e->Test()) return;
        tmpl->Delete(&t, e);
        if (e->Test()) return;
    }
}

// --- Level 25 --------------------------------------------------------------------

void DmInitializeGraphDepot(Dm &dm, DmUpgradeEnv &env, Error *e) {
    {
        DbLockSet ls(dm.Env());
        DbTable *depot = ls.GetDb(TBL_DEPOT, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DmrDepot d;
        d.DPname.Set("repo");
        // A depot named "repo" of whatever type ends the step, so its map and description are left
        // alone. The block ends the read lock before DmPutDefaultDepot asks for a write lock.
        if (depot->Get(&d, e) || e->Test()) return;
    }
    DmPutDefaultDepot(dm, env, "repo", 7, "Default graph depot", e);
}

// --- Level 26 --------------------------------------------------------------------

namespace {

// Renames the archive directory of a repository from its name without
// ".git" to its new name, when only the old one exists.
void RenameRepoArchive(Dm &dm, DmUpgradeEnv &env, const StrPtr &repo, Error *e) {
    StrBuf from, to;
    if (!env.MapArchive(dm, StripGitSuffix(repo), from, e) || !env.MapArchive(dm, repo, to, e)) return;
    std::unique_ptr<FileSys> oldDir = File(from), newDir = File(to);
    // If the old directory is missing or the new one is there, nothing is done, so existing
    // archives are not overwritten and a finished rename is not tried again.
    if (!(oldDir->Stat() & FSF_EXISTS) || (newDir->Stat() & FSF_EXISTS)) return;
    oldDir->Rename(newDir.get(), e);
    if (e->Test()) { e->Set(MsgDmUpgrade::RepoRenameFailed) << to; }
}

// Rows whose first column names a repository get the name with ".git";
// for db.graphperm only names that are no wildcard pattern.
// The new names of the repositories go to renamed, for their archives.
void RenameRepos(DbLockSet &ls, int table, std::vector<StrBuf> &renamed, Error *e) {
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    const DbSchema *layout = t->Layout();
    // In db.graphperm the repository name is not the first column, so it is looked up by field
    // name.
    const int column = table == TBL_GRAPHPERM ? layout->FindField("GPrepo") : 0;
    DbArray changed(*layout);
    std::vector<StrBuf> newNames;
    void *row = layout->NewRecord();
    DbCursor c(t);
    while (c.Next(row, e)) {
        const StrBuf &name = *(StrBuf *)layout->Value(row, column);
        if (table == TBL_GRAPHPERM) {
            MapPattern p;
            p.Set(name);
            if (p.HasWild()) continue;
        }
        StrBuf withGit;
        DmvSetRepoName(withGit, name, e);
        if (e->Test()) break;
        // Names that already have the suffix come out unchanged and are left out, so a second run
        // finds nothing to do in a converted table.
        if (withGit == name) continue;
        changed.Put(row, e);
        // Runs in step with changed: entry i here is the new name for row i there.
        newNames.push_back(withGit);
        if (e->Test()) break;
    }
    layout->FreeRecord(row);
    if (e->Test()) return;
    for (int i = 0; i < changed.Count(); ++i) {
        // The new row is written before the old one goes.
        void *old = changed.Get(i);
        void *moved = layout->NewRecord();
        // A full copy is renamed, because the old row is still needed unchanged to find the record
        // to delete.
        layout->CopyRecord(moved, old);
        ((StrBuf *)layout->Value(moved, column))->Set(newNames[(size_t)i]);
        t->Put(moved, e);
        layout->FreeRecord(moved);
        if (!e->Test()) t->Delete(old, e);
        if (e->Test()) return;
    }
    // Names from the permission table are not passed on, so a grant alone never leads to an
    // archive rename.
    if (table == TBL_GRAPHPERM) return;
    for (size_t i = 0; i < newNames.size(); ++i)
        if (!i || newNames[i] != newNames[i - 1]) renamed.push_back(newNames[i]);
}

// Both callers write through here: one with a single repository name, the other with a "/..."
// pattern that covers a whole depot.
void PutOwnerGrant(DbTable *perm, const StrPtr &depot, const StrPtr &repo, const StrPtr &user, Error *e) {
    DmrGraphPerm g;
    g.GPname = depot;
    g.GPrepo = repo;
    g.GPref.Set("*");
    g.GPtype = 4;
    g.GPuser = user;
    g.GPperm = 256;
    perm->Put(&g, e);
}

}   // namespace

void DmPerformUpgrade171(Dm &dm, DmUpgradeEnv &env, Error *e) {
    static const int tables[] = {TBL_REPO, TBL_REFHIST, TBL_REF, TBL_GRAPHPERM};
    std::vector<StrBuf> renamed;
    {
        DbLockSet ls(dm.Env());
        // All four tables are locked together, so no one reads a state where a repository has its
        // new name in one table and the old name in another.
        for (int t : tables) ls.GetDb(t, DbLockSet::WRITE);
        if (!ls.Lock(e)) return;
        for (int t : tables) {
            RenameRepos(ls, t, renamed, e);
            if (e->Test()) return;
        }
    }
    // The archive paths come from the depot table, which orders before
    // the graph tables: the renames wait until those are let go.
    for (size_t i = 0; i < renamed.size(); ++i) {
        bool seen = false;
        // RenameRepos drops only neighbouring repeats within one table. The same repository may
        // come from up to three tables, and this search lets each name through once.
        for (size_t j = 0; j < i && !seen; ++j) seen = renamed[j] == renamed[i];
        if (seen) continue;
        RenameRepoArchive(dm, env, renamed[i], e);
        if (e->Test()) return;
    }
    {
        DbLockSet ls(dm.Env());
        DbTable *depot = ls.GetDb(TBL_DEPOT, DbLockSet::READ);
        DbTable *domain = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
        DbTable *repo = ls.GetDb(TBL_REPO, DbLockSet::READ);
        DbTable *perm = ls.GetDb(TBL_GRAPHPERM, DbLockSet::WRITE);
        if (!ls.Lock(e)) return;
        DbCursor rc(repo);
        DmrRepo r;
        while (rc.Next(&r, e)) {
            if (r.RPowner.IsEmpty()) continue;
            StrBuf depotName;
            GetDepotName(r.RPrepo, depotName);
            // Under the name renamed above: the permission check compares
            // whole repository names.
            PutOwnerGrant(perm, depotName, r.RPrepo, r.RPowner, e);
            if (e->Test()) return;
        }
        if (e->Test()) return;
        DbCursor dc(depot);
        DmrDepot d;
        while (dc.Next(&d, e)) {
            if (d.DPtype != 7) continue;
            DmrDomain o;
            o.DOname = d.DPname;
            // A depot without a domain row has no owner to give rights to and is passed over; only
            // a real read error ends the step.
            if (!domain->Get(&o, e)) {
                if (e->Test()) return;
                continue;
            }
            if (o.DOowner.IsEmpty()) continue;
            StrBuf all;
            all << "//" << d.DPname << "/...";
            PutOwnerGrant(perm, d.DPname, all, o.DOowner, e);
            if (e->Test()) return;
        }
        if (e->Test()) return;
    }
    // Done last, after the block above has let its locks go, and so only if every rename and grant
    // succeeded.
    DmUpgradeRemoveTable(dm, TBL_REPOVIEW, e);
}

// Needs no work, yet it has a named row in the table, so it counts as a step that is run and not
// as an empty level.
void DmPerformUpgrade172(Dm &, DmUpgradeEnv &, Error *) {}

// --- Commit-server conversions ---------------------------------------------------

void DmBuildExclusiveLocks(Dm &dm, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *excl = ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbCursor c(working);
    DmrWorking w;
    while (c.Next(&w, e)) {
        if (!(w.WOtype & 0x40)) continue;
        const DmAction a = w.WOaction;
        if (a == 0 || a == 3 || a == 8 || a == 5) continue;
        // db.excl is not emptied first: rows already there stay, and a row with the same key is
        // replaced.
        DmrExcl x;
        DmrExcl::SetFromWorking(x, w);
        excl->Put(&x, e);
        if (e->Test()) return;
    }
}

void DmPromoteShelves(Dm &dm, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *change = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *changex = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbArray promoted(*changex->Layout());
    DbCursor c(changex);
    DmrChange row;
    while (c.Next(&row, e)) {
        if (!(row.CHstatus & 0x02)) continue;
        // A status of 0x02 becomes 0x12. The bit is set before either put, so the copies in
        // db.change and db.changex agree.
        row.CHstatus |= 0x10;
        change->Put(&row, e);
        // db.changex is under the cursor, so its own rows are gathered here and written back after
        // the scan, while db.change can be written at once.
        if (!e->Test()) promoted.Put(&row, e);
        if (e->Test()) return;
    }
    if (e->Test()) return;
    for (int i = 0; i < promoted.Count(); ++i) {
        changex->Put(promoted.Get(i), e);
        if (e->Test()) return;
    }
}
