// The step table, the level counter and the steps of levels 0 to 18.
#include "dm/upgrade/dmupgrade.h"
#include "dm/ident/dmldap.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/upgrade/dmupgradeint.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipesort.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"
#include "support/datetime.h"

namespace {

// Takes a server database up one level at a time: a table pairs each level with a function, and
// the counter "upgrade" in db.counters holds the level reached. The step functions share no memory
// and pass data on through the database tables, so order matters: DmMoveSpecDepot, for one, also
// deletes from the head tables that levels 7 and 10 build. Where a step changes rows of the table
// it is scanning, it gathers them in a DbArray and puts them after the scan. Where it calls a
// helper with a lock set of its own, it first lets its own locks go.
const StrRef upgradeCounter("upgrade");
// Where ManglePasswords keeps how far it got: the stored value it is about
// to write, a blank and the user's name.
const StrRef passwordProgress("upgrade.passwords");
// Must equal the index of DmManglePasswords in the table below, since the step compares the stored
// level with it. A database at level 6 still needs the step; one at 7 or above has had it.
constexpr int passwordLevel = 6;

// A row's index is the level it starts from, so the empty rows have to stay. Without the one at
// index 9, DmBuildDelRev would move down to 9, and a database stored at level 10 would never run
// it. A row too many does not compile; a row too few leaves a null row at the end.
const DmUpgradeStep steps[DmUpgradeTopLevel] = {
    // clang-format off
    {"SplitInteg", DmSplitInteg, "2001.1: splitting db.integ into db.integed/db.resolve."},
    {"SplitHave", DmSplitHave, "2001.1: splitting db.have into db.have and db.label."},
    {"SplitChange", DmSplitChange, "2002.1: splitting pending db.change into db.changex."},
    {"TempObjRevUpdate", DmTempObjRevUpdate, "2002.2: upgrading tempobj filetype in db.rev."},
    {"TempObjWorkingUpdate", DmTempObjWorkingUpdate, "2002.2: upgrading tempobj filetype in db.working."},
    {"IntializeDepotDepot", DmIntializeDepotDepot, "2003.1: initialize default depot."},
    {"ManglePasswords", DmManglePasswords, "2003.2: upgrading db.user."},
    {"BuildHeadRev", DmBuildHeadRev, "2005.1: building db.revhx (headrev) table."},
    {"BuildLocks", DmBuildLocks, "2005.1: building db.locks from db.working."},
    {nullptr, nullptr, nullptr},
    {"BuildDelRev", DmBuildDelRev, "2005.2: building db.revdx (delrev) table."},
    {nullptr, nullptr, nullptr},
    {"MoveSpecDepot", DmMoveSpecDepot, "2005.2: moving spec depot entries into db.revsx."},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {"BuildHaveMaps", DmBuildHaveMaps, "2007.3: (re)building haveMap from db.have/db.working."},
    {"BuildArchmap", DmBuildArchmap, "2007.3: (re)building db.archmap (lazy-copy map) table."},
    {"RemoveArchiveTable", DmRemoveArchiveTable, "2007.3: removing old db.archive."},
    {"BuildCommonPath", DmBuildCommonPath, "2008.1: upgrading db.change."},
    {"MoveBodyDate", DmMoveBodyDate, "2009.2: moving db.boddate/db.ixdate into db.bodtext/db.ixtext."},
    {"RemoveBodyDate", DmRemoveBodyDate, "2009.2: removing db.boddate/db.ixdate."},
    {"AddConfig", DmAddConfig, "2010.2: adding db.config."},
    {"FixTiny", DmFixTiny, "2011.1: upgrading tiny.db."},
    {"MoveLdapSpecs", DmMoveLdapSpecs, "2015.2: move ldap specs into db.ldap"},
    {"SplitTemplate", DmSplitTemplate, "2016.1: create db.templatesx and db.templatewx."},
    {"InitializeGraphDepot", DmInitializeGraphDepot, "2016.2: initialize graph depot."},
    {"PerformUpgrade171", DmPerformUpgrade171, "2017.1: perform upgrades on GraphDepot data required for 2017.1."},
    {"PerformUpgrade172", DmPerformUpgrade172, "2017.2: perform upgrade checks required for 2017.2."},
    // clang-format on
};

// Storage kinds 4 and 6 were the temporary objects: full copy (1) and
// compressed copy (3) with only the head's content kept (0x80).
bool TempObjType(int32_t type) {
    int kind = type & 0x0F;
    return kind == 4 || kind == 6;
}

// Replaces the low four bits, keeps the others and adds 0x80: 0x104 becomes 0x181 and 0x106
// becomes 0x183. The result has kind 1 or 3, which TempObjType no longer matches, so a converted
// row is not converted twice. Callers test with TempObjType first, because a kind other than 4
// ends up as 3.
int32_t RecodeTempObj(int32_t type) {
    int kind = type & 0x0F;
    return (type & ~0x0F) | (kind == 4 ? 1 : 3) | 0x80;
}

// Leading digits only; a value too large for an int counts as past any level.
int ParseLevel(const StrPtr &text) {
    int64_t v = 0;
    for (int i = 0; i < text.Length(); ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        // Tested after each digit, so v is at most INT_MAX before the next multiplication and the
        // 64-bit value cannot overflow, however long the text. "28" gives 28, "12abc" gives 12,
        // and "" or "-3" gives 0.
        if (v > INT_MAX) return INT_MAX;
    }
    return (int)v;
}

}   // namespace

// --- Environment -----------------------------------------------------------------

DmUpgradeEnv::DmUpgradeEnv(const StrPtr &r, ServerSettings *s) : rootDir(r), archiveDir(r), serverSettings(s) {}

DmUpgradeEnv::~DmUpgradeEnv() = default;

int64_t DmUpgradeEnv::Now() { return DateTime::Now(); }

bool DmUpgradeEnv::MapArchive(Dm &dm, const StrPtr &depotPath, StrBuf &path, Error *e) {
    // The data-manager services' mapping, with the archive root as the
    // depot root of relative maps.
    DmServicesConfig config;
    config.depotRoot.Set(archiveDir);
    DmServices services(&dm, serverSettings, config, e);
    // The constructor above reports through e as well, so that is tested before the mapping is
    // tried.
    return !e->Test() && services.MapArchive(depotPath, path, e);
}

bool DmUpgradeEnv::LoadLdapSpec(const StrPtr &path, const StrPtr &name, DmrLdap &row) {
    // A file that does not read or parse stays where it is.
    Error ignored;
    // The reason for a failure is dropped and only the false result gets out, so DmMoveLdapSpecs
    // goes on with the next file.
    return DmLdapConfLoad(path, name, row, &ignored);
}

// --- Table and level -------------------------------------------------------------

const DmUpgradeStep *DmUpgradeSteps() { return steps; }

// A missing counter and a failed read both give 0, so a caller has to test e to tell them apart.
// The lock is gone on return; the level is not held still for the caller.
int DmUpgradeLevel(Dm &dm, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DmrCounter row;
    row.COname.Set(upgradeCounter);
    if (!t->Get(&row, e)) return 0;
    return ParseLevel(row.COvalue);
}

// Replaces whatever value is stored. Nothing here checks that the level rises or stays within the
// table.
void DmSetUpgradeLevel(Dm &dm, int level, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrCounter row;
    row.COname.Set(upgradeCounter);
    row.COvalue.Set(StrNum(level));
    t->Put(&row, e);
}

void DmUpgradePassedPasswords(Dm &dm, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrCounter row;
    row.COname.Set(passwordProgress);
    const bool journalMissing = t->JournalMissingDeletes();
    // A database whose password step changed no row has no such record. The setting belongs to the
    // table object and outlives this call, so it is switched off for this one delete and then put
    // back.
    t->SetJournalMissingDeletes(false);
    t->Delete(&row, e);
    t->SetJournalMissingDeletes(journalMissing);
}

// Works on a table known only by number, so the row buffer comes from the table's own layout. The
// lock ends with the call: a caller that refills the table locks it again.
void DmEmptyTable(Dm &dm, int table, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!t || !ls.Lock(e)) return;
    const DbSchema *layout = t->Layout();
    void *row = layout->NewRecord();
    DbCursor c(t);
    while (c.Next(row, e)) {
        t->Delete(row, e);
        // Leaves the loop rather than the function, so that the record below is freed after a
        // failure too.
        if (e->Test()) break;
    }
    layout->FreeRecord(row);
}

// --- Level 0 ---------------------------------------------------------------------

void DmSplitInteg(Dm &dm, DmUpgradeEnv &, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *integ = ls.GetDb(TBL_INTEG, DbLockSet::WRITE);
    DbTable *integed = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
    DbTable *resolve = ls.GetDb(TBL_RESOLVE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbCursor c(integ);
    DmrInteg in;
    while (c.Next(&in, e)) {
        // INcomm decides where a row goes: set, it is finished history for db.integed; clear, it
        // still belongs to pending work in db.resolve.
        if (in.INcomm) {
            DmrInteged out;
            out.INtfile = in.INtfile;
            out.INffile = in.INffile;
            out.INsfrev = in.INsfrev;
            out.INefrev = in.INefrev;
            // The single target revision becomes a range that starts one below it: INtrev 5 is
            // stored as 4 to 5.
            out.INstrev = in.INtrev - 1;
            out.INetrev = in.INtrev;
            out.INhow = in.INhow;
            out.INchange = in.INchange;
            integed->Put(&out, e);
        } else {
            DmrResolve out;
            out.RStfile = in.INtfile;
            out.RSffile = in.INffile;
            out.RSsfrev = in.INsfrev;
            out.RSefrev = in.INefrev;
            out.RShow = in.INhow;
            out.RSstate = in.INres ? 2 : 1;
            // The base is filled from the source side, the source file at the start of its range.
            // With INsfrev 3, the base is INffile at 3.
            out.RSbfile = in.INffile;
            out.RSbrev = in.INsfrev;
            resolve->Put(&out, e);
        }
        if (e->Test()) return;
        integ->Delete(&in, e);
        if (e->Test()) return;
    }
}

// --- Level 1 ---------------------------------------------------------------------

void DmSplitHave(Dm &dm, DmUpgradeEnv &, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *domain = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    DbTable *have = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
    DbTable *label = ls.GetDb(TBL_LABEL, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbCursor c(domain);
    DmrDomain d;
    while (c.Next(&d, e)) {
        if (d.DOtype != 'l') continue;
        StrBuf path;
        // Label rows are told from client rows by the first part of HAcfile alone: label "rel1"
        // owns the rows under "//rel1/...".
        path << "//" << d.DOname << "/...";
        ViewMap map;
        map.Insert(path, path);
        DbPipeMapCheck rows(new DbPipeMapScan(new DbPipeDb(&ls, TBL_HAVE, DbLockSet::WRITE, 0), "HAcfile", &map, LHS),
                            "HAcfile", &map, LHS);
        DmrHave h;
        while (rows.Fetch(&h, e)) {
            DmrLabel l;
            // The label name takes the place of the client path; only the depot file and the
            // revision carry over from the old row.
            l.LAname = d.DOname;
            l.LAfile = h.HAdfile;
            l.LArev = h.HArev;
            label->Put(&l, e);
            if (e->Test()) return;
            have->Delete(&h, e);
            if (e->Test()) return;
        }
        if (e->Test()) return;
    }
}

// --- Level 2 ---------------------------------------------------------------------

void DmSplitChange(Dm &dm, DmUpgradeEnv &, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *change = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    DbTable *changex = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbCursor c(change);
    DmrChange row;
    while (c.Next(&row, e)) {
        // Rows with the lowest status bit set are passed over. The others are copied and stay in
        // db.change as well, which is why a read lock is enough there.
        if (row.CHstatus & 1) continue;
        changex->Put(&row, e);
        if (e->Test()) return;
    }
}

// --- Levels 3 and 4 --------------------------------------------------------------

void DmTempObjRevUpdate(Dm &dm, DmUpgradeEnv &, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // db.rev is under the cursor, so its changed rows wait here until the scan is over. db.revcx
    // is not being read and gets its rows at once.
    DbArray kept(*rev->Layout());
    DbCursor c(rev);
    DmrRev r;
    StrBuf file;
    bool any = false, headDeleted = false;
    while (c.Next(&r, e)) {
        // Revisions come newest first, so the first row of a file is its head.
        const bool head = !any || StrPtr::SCompare(r.REdfile, file) != 0;
        if (head) {
            file.Set(r.REdfile);
            headDeleted = false;
            any = true;
        }
        // This test must come after the head test. If other kinds were skipped earlier, the first
        // temporary revision below an ordinary head would be taken for the head itself.
        if (!TempObjType(r.REtype)) continue;
        r.REtype = RecodeTempObj(r.REtype);
        if (head) {
            if (DmActionDeletes(r.REaction)) headDeleted = true;
            kept.Put(&r, e);
        } else if (!DmActionDeletes(r.REaction)) {
            // The newest content below a deleted head stays; the rest goes.
            if (!headDeleted) r.REaction = ActPurge;
            // Take temporary revisions 5 (a delete), 4 and 3 (both edits). Revision 4 keeps its
            // action and clears the flag, so 3 becomes ActPurge. Under a live head at 5, both 4
            // and 3 become ActPurge. Deleted revisions below the head are not gathered, so their
            // rows stay as stored.
            headDeleted = false;
            kept.Put(&r, e);
            DmrRevCx x;
            DmrRevCx::SetFromRev(x, r);
            if (!e->Test()) revcx->Put(&x, e);
        }
        if (e->Test()) return;
    }
    if (e->Test()) return;
    for (int i = 0; i < kept.Count(); ++i) {
        rev->Put(kept.Get(i), e);
        if (e->Test()) return;
    }
}

void DmTempObjWorkingUpdate(Dm &dm, DmUpgradeEnv &, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbArray kept(*working->Layout());
    DbCursor c(working);
    DmrWorking w;
    while (c.Next(&w, e)) {
        if (!TempObjType(w.WOtype)) continue;
        // Only the type changes. A converted row fails the test above, so a run that stopped
        // midway can be repeated.
        w.WOtype = RecodeTempObj(w.WOtype);
        kept.Put(&w, e);
        if (e->Test()) return;
    }
    if (e->Test()) return;
    for (int i = 0; i < kept.Count(); ++i) {
        working->Put(kept.Get(i), e);
        if (e->Test()) return;
    }
}

// --- Level 5 ---------------------------------------------------------------------

namespace {

// Whether the table has a row whose column lies under the map.
bool AnyUnder(DbLockSet &ls, int table, const char *column, ViewMap &map, Error *e) {
    // A single fetch answers the question, so a large table is not read to its end once a row is
    // found. The table must already be locked in the caller's lock set.
    DbPipeMapCheck rows(new DbPipeMapScan(new DbPipeDb(&ls, table, DbLockSet::READ, 0), column, &map, LHS), column,
                        &map, LHS);
    const DbRecord *layout = rows.Layout();
    void *row = layout->NewRecord();
    int found = rows.Fetch(row, e);
    layout->FreeRecord(row);
    // A failed fetch also gives false, so callers test e before they take false to mean that there
    // are no rows.
    return found && !e->Test();
}

}   // namespace

void DmPutDefaultDepot(Dm &dm, DmUpgradeEnv &env, const char *name, int type, const char *desc, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *depot = ls.GetDb(TBL_DEPOT, DbLockSet::WRITE);
    DbTable *domain = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrDepot d;
    d.DPname.Set(name);
    d.DPtype = type;
    // The map is relative, so the archives lie below the archive root: the name "depot" gives
    // "depot/...".
    d.DPmap << name << "/...";
    depot->Put(&d, e);
    if (e->Test()) return;
    DmrDomain o;
    o.DOname.Set(name);
    o.DOtype = 'd';
    o.DOdesc.Set(desc);
    o.DOupdate = o.DOaccess = (int32_t)env.Now();
    domain->Put(&o, e);
}

// There are three outcomes. An existing depot of this name ends the step. A database without
// depots gets the default one straight away. One with other depots gets it only if db.rev or
// db.locks has a file under it; otherwise the matching view lines are deleted instead.
void DmIntializeDepotDepot(Dm &dm, DmUpgradeEnv &env, Error *e) {
    const StrRef name("depot");
    StrBuf under("//depot/...");
    {
        DbLockSet ls(dm.Env());
        DbTable *depot = ls.GetDb(TBL_DEPOT, DbLockSet::WRITE);
        ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
        DbTable *view = ls.GetDb(TBL_VIEW, DbLockSet::WRITE);
        // AnyUnder reads db.locks and db.rev through this same lock set, so both have to be named
        // before Lock.
        ls.GetDb(TBL_LOCKS, DbLockSet::READ);
        ls.GetDb(TBL_REV, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        int others = 0;
        DbCursor c(depot);
        DmrDepot d;
        while (c.Next(&d, e)) {
            if (!StrPtr::SCompare(d.DPname, name)) return;
            ++others;
        }
        if (e->Test()) return;
        if (others) {
            ViewMap map;
            map.Insert(under, under);
            bool files = AnyUnder(ls, TBL_REV, "REdfile", map, e) || AnyUnder(ls, TBL_LOCKS, "LOdfile", map, e);
            if (e->Test()) return;
            if (!files) {
                // Without its files there is no default depot to make, and
                // no view line may point at one.
                DbCursor vc(view);
                DmrView v;
                while (vc.Next(&v, e)) {
                    // SCompare gives 0 for equal strings, so a nonzero result means another path,
                    // and that line is kept.
                    if (StrPtr::SCompare(v.VIdfile, under)) continue;
                    view->Delete(&v, e);
                    if (e->Test()) return;
                }
                return;
            }
        }
    }
    // The block above has let its locks go by now; DmPutDefaultDepot write-locks db.depot and
    // db.domain itself.
    DmPutDefaultDepot(dm, env, "depot", 0, "Default depot", e);
}

// --- Level 6 ---------------------------------------------------------------------

// A password is scrambled once only. A database past this level has been
// through the step already (by whichever server took it there), so a run
// by name leaves it alone. Within a run, each row's new value is recorded
// in db.counters before the row is written; a run that starts again skips
// every user up to the recorded one, and that one when its stored value
// is the recorded value, so no interrupted or repeated run can scramble a
// value twice.
void DmManglePasswords(Dm &dm, DmUpgradeEnv &, Error *e) {
    // The level is read before the lock set exists, because DmUpgradeLevel locks db.counters on
    // its own. On failure it gives 0, which is not past the level, hence the separate test of e.
    if (DmUpgradeLevel(dm, e) > passwordLevel || e->Test()) return;
    DbLockSet ls(dm.Env());
    DbTable *counters = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    DbTable *user = ls.GetDb(TBL_USER, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    DmrCounter progress;
    progress.COname.Set(passwordProgress);
    const bool resumed = counters->Get(&progress, e);
    if (e->Test()) return;
    DmrUser done;
    StrBuf doneValue;
    if (resumed) {
        const StrPtr &v = progress.COvalue;
        // The value takes indexes 0 to 31, the blank is at 32 and the name starts at 33, so 34 is
        // the length with a name of one character. Any other shape ends the step before a password
        // is touched.
        if (v.Length() < 34 || v[32] != ' ') {
            e->Set(MsgDmUpgrade::BadProgress) << passwordProgress;
            return;
        }
        doneValue.Set(v.Text(), 32);
        done.USuser.Set(v.Text() + 33, v.Length() - 33);
    }

    DbArray changed(*user->Layout());
    DbCursor c(user);
    // Starts at the recorded user rather than after it, because the record may have been written
    // without the row that belongs to it.
    if (resumed) c.Position(&done);
    StrBuf doneKey, rowKey;
    if (resumed) user->PackKey(&done, doneKey);
    DmrUser u;
    while (c.Next(&u, e)) {
        if (u.USpassword.IsEmpty() || u.USpassword == DmvPassword::MaskText) continue;
        if (resumed) {
            user->PackKey(&u, rowKey);
            // Packed keys are compared so that names match by the rules of the table's own key. If
            // the recorded user's row holds a different value, the earlier run stopped between the
            // two puts below, and the row is converted now.
            if (!user->Key()->ComparePacked(rowKey, doneKey) && u.USpassword == doneValue) continue;
        }
        StrBuf stored;
        DmvPassword::Set(stored, u.USpassword, u.USuser);
        u.USpassword.Set(stored);
        changed.Put(&u, e);
        if (e->Test()) return;
    }
    if (e->Test()) return;

    for (int i = 0; i < changed.Count(); ++i) {
        DmrUser &row = *(DmrUser *)changed.Get(i);
        progress.COvalue.Clear();
        progress.COvalue << row.USpassword << " " << row.USuser;
        // With the two puts the other way round, a stop between them would leave a scrambled value
        // that no record marks, and the next run would scramble it again.
        counters->Put(&progress, e);
        if (e->Test()) return;
        user->Put(&row, e);
        if (e->Test()) return;
    }
}

// --- Levels 7, 8 and 10 ----------------------------------------------------------

namespace {

// The head revision of every depot file into target, when its action is
// deleted-like (wantDeleted) or not.
void BuildHeads(Dm &dm, int target, bool wantDeleted, Error *e) {
    // Emptying the table first keeps a rerun from leaving rows of files whose head has changed
    // since.
    DmEmptyTable(dm, target, e);
    if (e->Test()) return;
    DbLockSet ls(dm.Env());
    DbTable *out = ls.GetDb(target, DbLockSet::WRITE);
    // Made before Lock, since db.rev enters the lock set only through this pipe. DbPipeUniq lets
    // one row through for each REdfile, the first, and with the newest revision first that is the
    // head.
    DbPipeUniq heads(new DbPipeDb(&ls, TBL_REV, DbLockSet::READ, 0), "REdfile");
    if (!ls.Lock(e)) return;
    DmrRev r;
    while (heads.Fetch(&r, e)) {
        if (DmActionDeletes(r.REaction) != wantDeleted) continue;
        out->Put(&r, e);
        if (e->Test()) return;
    }
}

}   // namespace

void DmBuildHeadRev(Dm &dm, DmUpgradeEnv &, Error *e) { BuildHeads(dm, TBL_REVHX, false, e); }

void DmBuildDelRev(Dm &dm, DmUpgradeEnv &, Error *e) { BuildHeads(dm, TBL_REVDX, true, e); }

void DmBuildLocks(Dm &dm, DmUpgradeEnv &, Error *e) {
    // The table is rebuilt from nothing, so lock rows of files that are no longer open do not
    // survive.
    DmEmptyTable(dm, TBL_LOCKS, e);
    if (e->Test()) return;
    DbLockSet ls(dm.Env());
    DbTable *locks = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbCursor c(working);
    DmrWorking w;
    while (c.Next(&w, e)) {
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        locks->Put(&l, e);
        if (e->Test()) return;
    }
}

// --- Level 12 --------------------------------------------------------------------

void DmMoveSpecDepot(Dm &dm, DmUpgradeEnv &, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *depot = ls.GetDb(TBL_DEPOT, DbLockSet::READ);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *revhx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    DbTable *revdx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    DbTable *revsx = ls.GetDb(TBL_REVSX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbCursor c(depot);
    DmrDepot d;
    bool found = false;
    while (!found && c.Next(&d, e)) found = d.DPtype == 2;
    // After the loop, d still holds the row that ended it. Only the first depot of type 2 in key
    // order is moved.
    if (!found || e->Test()) return;

    StrBuf under;
    under << "//" << d.DPname << "/...";
    ViewMap map;
    map.Insert(under, under);
    // Most files have no row in the index tables: those deletes find
    // nothing and need not be journalled.
    const bool hxMissing = revhx->JournalMissingDeletes(), dxMissing = revdx->JournalMissingDeletes();
    // The loop below ends by break and not by return, so these settings are put back after a
    // failure too.
    revhx->SetJournalMissingDeletes(false);
    revdx->SetJournalMissingDeletes(false);
    DbPipeMapCheck rows(new DbPipeMapScan(new DbPipeDb(&ls, TBL_REV, DbLockSet::WRITE, 0), "REdfile", &map, LHS),
                        "REdfile", &map, LHS);
    DmrRev r;
    while (rows.Fetch(&r, e)) {
        // The copy first, so that a failure loses no revision.
        revsx->Put(&r, e);
        if (!e->Test()) rev->Delete(&r, e);
        if (!e->Test()) revhx->Delete(&r, e);
        if (!e->Test()) revdx->Delete(&r, e);
        if (e->Test()) break;
    }
    revhx->SetJournalMissingDeletes(hxMissing);
    revdx->SetJournalMissingDeletes(dxMissing);
}

// --- Level 15 --------------------------------------------------------------------

void DmBuildHaveMaps(Dm &dm, DmUpgradeEnv &, Error *e) {
    std::vector<StrBuf> clients;
    {
        // The names are gathered first, so that db.domain is no longer locked here while each
        // client's view is rebuilt.
        DbLockSet ls(dm.Env());
        DbTable *domain = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DbCursor c(domain);
        DmrDomain d;
        while (c.Next(&d, e))
            if (d.DOtype == 'c') clients.emplace_back(d.DOname);
        if (e->Test()) return;
    }
    for (const StrBuf &name : clients) {
        DmUpgradeRebuildHaveMap(dm, name, e);
        if (e->Test()) return;
    }
}

// --- Level 16 --------------------------------------------------------------------

void DmBuildArchmap(Dm &dm, DmUpgradeEnv &, Error *e) {
    DmEmptyTable(dm, TBL_ARCHMAP, e);
    if (e->Test()) return;
    // Archive files are on the left and depot files on the right, the order in which
    // DmUpgradePutArchMap reads the halves. The lock on db.rev ends with the block, before that
    // function locks db.archmap.
    ViewMap map;
    {
        DbLockSet ls(dm.Env());
        DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DbCursor c(rev);
        DmrRev r;
        while (c.Next(&r, e))
            if (r.REalazy & 1) map.InsertPathPair(r.REafile, r.REdfile, MapInclude);
        if (e->Test()) return;
    }
    DmUpgradePutArchMap(dm, map, e);
}

// --- Level 17 --------------------------------------------------------------------

void DmUpgradeRemoveTable(Dm &dm, int table, Error *e) {
    DbTable *t = dm.Env()->GetTable(table, e);
    if (t && !e->Test()) t->Remove(e);
}

void DmRemoveArchiveTable(Dm &dm, DmUpgradeEnv &, Error *e) { DmUpgradeRemoveTable(dm, TBL_ARCHIVE, e); }

// --- Level 18 --------------------------------------------------------------------

void DmBuildCommonPath(Dm &dm, DmUpgradeEnv &, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    DbTable *change = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    StrBuf path;
    int flag = 0, current = 0;
    bool open = false;
    auto finish = [&]() {
        path.Append(flag ? "..." : "*");
        DmrChange ch;
        ch.CHchange = current;
        // A change without a row in db.change gets no path. The reset below happens either way, or
        // the next change would start from this one's prefix.
        if (change->Get(&ch, e)) {
            ch.CHroot.Set(path);
            change->Put(&ch, e);
        }
        path.Clear();
        flag = 0;
    };
    DbCursor c(revcx);
    DmrRevCx x;
    while (c.Next(&x, e)) {
        // A new number closes the group before it, which relies on the rows of one change standing
        // together in db.revcx. The flag open keeps the first row from closing a group that never
        // began.
        if (open && x.RXchange != current) {
            finish();
            if (e->Test()) return;
        }
        current = x.RXchange;
        open = true;
        path.CommonPath(flag, x.RXdfile);
    }
    // No later row closes the last group, so it is closed here; an empty db.revcx has none.
    if (open && !e->Test()) finish();
}
