/*
 * Decides which files of one argument can be opened for add, edit or delete, and builds the row,
 * status and warning of each. The constructor merges the workspace's have and opened rows by depot
 * file under one set of read locks, then takes each file through Build, CheckLocks and
 * CheckAttributes, where a later step can turn an open into a refusal. New files of an add enter
 * through AddNewFile, called by the constructor or by AddFoundFile. TakeExclusiveLocks has to run
 * before results are reported, because it settles the reservations CheckLocks left waiting. The
 * message methods turn a finished result into text.
 */
#include "dmc/files/dmopen.h"

#include <cstring>
#include <map>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmworkrows.h"
#include "dm/forms/dmdepotmgr.h"
#include "dm/msgdm.h"
#include "dm/msgdm16.h"
#include "dmc/files/msgdmopen.h"
#include "dmc/submit/dmnameclash.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"

namespace {

// The exclusive-open bit of a file type. CheckLocks tests it on the row's own type,
// TypeMapExclusive on the type the typemap would give.
constexpr int TypeExclusive = 0x40;

// Rows by normalised opened action (add, edit, delete, branch, integrate,
// import, purge); columns by the command's action.
constexpr int OpenedTable[7][3] = {
    {37, 0, 0}, {0, 37, 0}, {0, 0, 37}, {38, 38, 0}, {0, 39, 0}, {38, 38, 0}, {0, 0, 0},
};
// Rows: head revision live, deleted.
constexpr int HaveTable[2][3] = {{5, 31, 33}, {29, 31, 33}};
// Same axes as HaveTable. Build drops a warning equal to the status, so an add over a live head (5
// and 5) reports one message, while an edit over a deleted head (31 and 6) is reported with a
// warning besides. 31, 33 and 36 match no case in WarningMessage and print nothing.
constexpr int WarningTable[2][3] = {{5, 31, 36}, {29, 6, 7}};

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// The head (highest) revision row of a depot file. A task stream's
// workspace (task: its table, taskMap: the stream's paths) also reads the
// revisions the stream keeps apart.
bool HeadRev(DbTable *t, DbTable *task, ViewMap *taskMap, const StrPtr &dfile, DmrRev &out, Error *e) {
    bool found = false;
    // The stream's own table is read only for paths the task map covers; other files have just the
    // common table.
    bool own = task && taskMap && taskMap->Check(LHS, dfile);
    for (DbTable *table : {t, own ? task : nullptr}) {
        if (!table) continue;
        for (const DmrRev &r : DmRowsUnder(table, dfile, &DmrRev::REdfile, e)) {
            // The first row is taken whatever its number. After that only a higher revision
            // replaces it, so on a tie between the two tables the common table, read first, wins.
            if (!found || r.RErev > out.RErev) out = r;
            found = true;
        }
    }
    // A failed read also gives false, with out perhaps already filled, so callers test e before
    // they take false as "no revision".
    return found && !e->Test();
}

}   // namespace

namespace {

// Exclusive opens are coordinated across servers on an edge server and on
// a commit server; a standalone server keeps them in db.locks alone.
bool Coordinates(DmServices *s) {
    return s && (s->ServerServices() & (DmServices::SVC_LOCAL_OPENS | DmServices::SVC_DISTRIBUTED_MASTER));
}

// A reservation of a workspace of this server (bound to none) that has no
// open of the file: a crash came between the reservation and the open.
bool Orphaned(DbTable *domains, DbTable *locks, const DmrExcl &x, Error *e) {
    // Without the domain table, as on an edge server, nothing can be judged orphaned and the
    // reservation stands.
    if (!domains) return false;
    DmrDomain d;
    d.DOname.Set(x.EXclient);
    // A missing workspace, a read error and a workspace bound to a server all count as a live
    // holder. Only an unbound workspace of this server can be checked against the locks table
    // here.
    if (!domains->Get(&d, e) || e->Test() || !d.DOserverid.IsEmpty()) return false;
    DmrLocks l;
    l.LOdfile.Set(x.EXdfile);
    l.LOclient.Set(x.EXclient);
    return !locks->Get(&l, e) && !e->Test();
}

}   // namespace

// Folds the two halves of a move onto add and delete, so that moves share the rows of the tables
// above. Other actions pass unchanged; a command's action must come out as 0, 1 or 2 to be a valid
// column.
int DmOpenData::Normal(DmAction action) {
    if (action == ActMoveDelete) return ActDelete;
    if (action == ActMoveAdd) return ActAdd;
    return action;
}

DmOpenData::DmOpenData(DmFileArgs &fileArgs, const DmOpenSettings &settings, Error *e) : args(fileArgs), set(settings) {
    DmCaller *caller = args.Caller();
    client.Set(caller->ClientName());
    user.Set(caller->user.USuser);
    ViewMap *limit = args.LimitMap();
    // An add whose argument is a pattern: the tables cannot name files that are still unknown to
    // the server, so these come one at a time through AddFoundFile, and the constructor skips its
    // own AddNewFile.
    if (set.action == ActAdd && !set.downgrade && limit && limit->Count() && !limit->FirstLineIsLiteral())
        traverse = true;

    Dm *dm = args.GetDm();
    // Loaded just for the commands that may need a type from it. ApplyTypeMap and TypeMapExclusive
    // both read a null map as "no typemap".
    if (set.action == ActAdd || (set.fileType & DmvFileType::KindMask) == DmvFileType::Automatic) {
        typeMap.reset(dm->GetView(StrRef("typemap"), e));
        if (e->Test()) return;
        e->Clear();
    }
    // Every table is requested before the one Lock call, so that have, opened, lock and revision
    // rows are read in a single consistent state. The optional tables stay null where they do not
    // apply, and the checks that use them test for that.
    DbLockSet ls(dm->Env());
    DbTable *ht = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    lockTable = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    revTable = ls.GetDb(TBL_REV, DbLockSet::READ);
    taskTable = dm->RevtxMap() ? ls.GetDb(TBL_REVTX, DbLockSet::READ) : nullptr;
    // Attributes block an open on an edge server only; elsewhere the null table makes
    // CheckAttributes return at once.
    if (args.Services() && args.Services()->IsEdgeServer()) traitsTable = ls.GetDb(TBL_TRAITS, DbLockSet::READ);
    if (Coordinates(args.Services()) || set.remote) exclTable = ls.GetDb(TBL_EXCL, DbLockSet::READ);
    if (exclTable && !args.Services()->IsEdgeServer()) domainTable = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    // Have and opened rows of the argument, merged by depot file. Files
    // the workspace still has under the view's have lines (a stream that
    // dropped them) are read too: they are refused with "must sync first".
    struct Pair {
        // Pointers into the haves and works vectors below, which must not grow once merging has
        // begun.
        const DmrHave *have = nullptr;
        const DmrWorking *work = nullptr;
        // The have row lies outside the argument's view and was found through the have lines
        // alone. Its revision is not looked up, which sends it to the refusal branch.
        bool haveLineOnly = false;
    };
    StrBuf prefix;
    prefix << "//" << client << "/";
    ViewMap *haveMap = args.HavemapLines() ? args.HaveMaps() : nullptr;
    // The have map is preferred for the scan because it can reach files the view has dropped. The
    // view filter is applied afterwards, row by row.
    ViewMap *scanMap = haveMap && haveMap->Count() ? haveMap : limit;
    std::vector<DmrHave> haves;
    std::vector<DmrWorking> works;
    if (scanMap && scanMap->Count()) {
        StrBuf scan;
        DmClientScanPrefix(*scanMap, prefix, scan);
        haves = DmRowsWithPrefix(ht, &DmrHave::HAcfile, scan, e);
        if (!e->Test()) works = DmRowsWithPrefix(wt, &DmrWorking::WOcfile, scan, e);
    }
    if (e->Test()) return;
    std::unique_ptr<std::vector<DmrWorking>> allWorks;
    std::map<std::string, Pair> merged;
    ViewMap *list = set.listMap;
    DmServices *services = args.Services();
    for (const DmrHave &h : haves) {
        if (list && !list->Check(1, h.HAcfile)) continue;
        bool inView = limit->Check(1, h.HAcfile) != nullptr;
        // Only a stream's dropped files have a refusal of their own; other
        // files outside the view are not the argument's.
        if (!inView &&
            !(haveMap && haveMap->Check(1, h.HAcfile) && services && services->DepotType(h.HAdfile) == DDT_STREAM))
            continue;
        // The depot path is the key because it is what joins a have row to an opened row and to
        // the revisions. The ordered map also puts the results in depot path order. If two have
        // rows name the same depot file, the later one replaces the earlier.
        Pair &p = merged[std::string(h.HAdfile.Text(), h.HAdfile.Length())];
        p.have = &h;
        p.haveLineOnly = !inView;
    }
    // With a list, only listed files the workspace has are opened.
    for (const DmrWorking &w : works)
        if (Same(w.WOclient, client) && limit->Check(1, w.WOcfile) && (!list || list->Check(1, w.WOcfile))) {
            std::string key(w.WOdfile.Text(), w.WOdfile.Length());
            if (list && !merged.count(key)) continue;
            // An opened file without a have row, such as an add not yet submitted, gets a Pair of
            // its own here.
            merged[key].work = &w;
        }

    for (auto &[dfile, p] : merged) {
        DmrRev rev;
        // The revisions are those of the argument's view.
        bool hasRev = !p.haveLineOnly &&
                      HeadRev(revTable, taskTable, dm->RevtxMap(), StrRef(dfile.data(), (int)dfile.size()), rev, e);
        if (e->Test()) return;
        // Bit 1 is had, bit 2 opened, bit 4 has a revision. A synced file that is not opened gives
        // 5, the same file opened gives 7, and an add never submitted gives 2. Build chooses its
        // table by this value.
        int mask = (p.have ? 1 : 0) | (p.work ? 2 : 0) | (hasRev ? 4 : 0);
        // -1 means no refusal, as Build takes zero or more for one.
        int refusal = -1;
        if (!hasRev && p.have) {
            // The depot kind is asked first, so that a file of another kind of depot gets a
            // refusal of its own instead of ending the whole argument with the error below.
            int type = services ? services->DepotType(p.have->HAdfile) : DDT_LOCAL;
            if (type != DDT_LOCAL && type != DDT_STREAM) {
                refusal = DmOpenResult::NotLocalDepot;
            } else if (type == DDT_STREAM && p.haveLineOnly) {
                refusal = DmOpenResult::NotMapped;
            } else {
                // A have row without its revision: the workspace is out
                // of step with the depot.
                const ErrorId &id = set.action == ActAdd ? MsgDmOpen::NoRevAdd : MsgDmOpen::NoRev;
                e->Set(id) << p.have->HAdfile;
                // One such row fails the whole argument: the files already decided are dropped
                // too, so nothing is opened in part.
                results.clear();
                return;
            }
        } else if (mask == 5) {
            // DepotOrViewRefusal says "none" with 0, which Build would read as a refusal, so only
            // a non-zero answer is passed on. Files already opened (mask 7) are not asked again.
            int r = DepotOrViewRefusal(p.have->HAdfile, p.have->HAcfile, false);
            if (r) refusal = r;
        }
        // add -d of the added half of a move: its other half goes back
        // to a plain delete.
        const DmrWorking *partner = nullptr;
        if (refusal < 0 && mask == 2 && set.downgrade && set.action == ActAdd && p.work->WOaction == ActMoveAdd &&
            Same(p.work->WOuser, user)) {
            // The other half may lie outside the argument's rows.
            if (!allWorks) {
                // Read at most once for the argument, and kept outside the loop's inner blocks
                // because partner points into it until the second result is built.
                allWorks =
                    std::make_unique<std::vector<DmrWorking>>(DmRowsWithPrefix(wt, &DmrWorking::WOcfile, prefix, e));
                if (e->Test()) return;
            }
            for (const DmrWorking &o : *allWorks)
                if (DmrWorking::IsMovePair(*p.work, o)) partner = &o;
        }
        DmOpenResult r;
        Build(r, p.have, p.work, hasRev ? &rev : nullptr, mask, partner != nullptr, refusal);
        // A negative status means the file has no path in the workspace, so there is nothing to
        // report.
        if (r.status < 0) continue;
        // Locks come before attributes. CheckAttributes looks only at statuses that still open the
        // file, so a refusal set by CheckLocks is not overwritten.
        CheckLocks(r, e);
        if (!e->Test()) CheckAttributes(r, e);
        if (e->Test()) return;
        results.push_back(std::move(r));
        if (partner) {
            // The other half follows directly after the first. Build clears WOmfile on the added
            // half and this clears it on the deleted one, so that neither row still names the
            // other as its partner in a move.
            DmOpenResult d;
            d.row = *partner;
            d.row.WOmfile.Clear();
            d.row.WOaction = ActDelete;
            d.status = DmOpenResult::ReDeleted;
            d.warning = DmOpenResult::Deleted;
            d.workAction = partner->WOaction;
            results.push_back(std::move(d));
        }
    }
    // -v opens for delete files the workspace never had.
    if (set.action == ActDelete && set.virtualDelete && limit && limit->Count()) {
        // Only an argument that names a single depot file qualifies: the first line must be a
        // plain include without wildcards. A file already merged was handled above, and a deleted
        // head leaves nothing to delete.
        ViewMapEntry *line = limit->GetEntry(0);
        if (line && line->Type() == MapInclude && !line->Half(0).HasWild()) {
            const StrPtr &dfile = line->Half(0).Text();
            DmrRev rev;
            if (!merged.count(std::string(dfile.Text(), dfile.Length())) &&
                HeadRev(revTable, taskTable, dm->RevtxMap(), dfile, rev, e) && !DmActionDeletes(rev.REaction)) {
                DmOpenResult r;
                // Mask 4, a revision with neither a have nor an opened row, leads Build to its
                // virtual open.
                Build(r, nullptr, nullptr, &rev, 4);
                CheckLocks(r, e);
                if (!e->Test()) CheckAttributes(r, e);
                results.push_back(std::move(r));
            }
        }
    }
    if (e->Test()) return;
    // Still under the constructor's locks, which AddNewFile needs for its lock and revision reads.
    if (results.empty() && set.action == ActAdd && !traverse) AddNewFile(args, e);
    // The typemap's type goes in after the lock checks, which therefore see the type as it was
    // before. That is why CheckLocks consults TypeMapExclusive itself.
    for (DmOpenResult &r : results) ApplyTypeMap(r);
    // AddFoundFile may later be handed these same files; AddNewFile skips the client paths listed
    // here, so that no file gets two results.
    if (traverse)
        for (const DmOpenResult &r : results) decided.insert(std::string(r.row.WOcfile.Text(), r.row.WOcfile.Length()));
}

// Returns the status that refuses the file, or 0 for none, the depot kind outranking the view
// mark. AddNewFile sets anyDepotKind because a new file could fall in a depot of any kind; for a
// file the workspace has, the kind is asked only when there is a spec depot.
int DmOpenData::DepotOrViewRefusal(const StrPtr &depotFile, const StrPtr &clientFile, bool anyDepotKind) {
    DmServices *services = args.Services();
    // Files of a spec depot have revisions of their own, and are the only
    // such files a workspace can have.
    if (services && (anyDepotKind || services->SpecDepot())) {
        int type = services->DepotType(depotFile);
        if (type != DDT_LOCAL && type != DDT_STREAM) return DmOpenResult::NotLocalDepot;
    }
    int mark = args.ReadOnlyMark(depotFile, clientFile, 0);
    if (mark == '@') return DmOpenResult::ChangeViewLimited;
    return mark ? DmOpenResult::AdditionallyMapped : 0;
}

// Picks status and warning first, then fills the row from the opened row, the have row or the
// revision alone. With revision 3 had, a live head at 5 and an edit, mask is 5, both tables give
// 31, the warning is dropped, WOhrev and WOwrev become 3 and outOfDate is set.
void DmOpenData::Build(DmOpenResult &r, const DmrHave *h, const DmrWorking *w, const DmrRev *rev, int mask,
                       bool downgradeMove, int refusal) {
    int col = Normal(set.action);
    bool deleted = rev && DmActionDeletes(rev->REaction);
    if (rev) {
        r.headAction = rev->REaction;
        r.headRev = rev->RErev;
    }
    if (refusal >= 0) {
        // A refused file skips the tables but still has its row filled below, since StatusMessage
        // takes the paths from it.
        r.status = r.warning = refusal;
    } else if (w) {
        int row = Normal(w->WOaction);
        // An opened action outside the table counts as 0. For example, a file opened for move/add
        // and named by an add uses row 0, column 0 and gives 37; one opened for edit gives 0.
        r.status = row >= 0 && row < 7 ? OpenedTable[row][col] : 0;
        // With no revision there is no head to warn about, so the warning equals the status and is
        // dropped below.
        r.warning = rev ? WarningTable[deleted][col] : r.status;
        // The table alone gives 0 for an add of an edited or integrated file. A downgrade lifts
        // that when the head is deleted and the workspace has no copy, so the file can only
        // continue as an add.
        if (set.downgrade && col == ActAdd && !h && deleted && (w->WOaction == ActEdit || w->WOaction == ActInteg)) {
            r.status = DmOpenResult::ReAdded;
            r.warning = DmOpenResult::Added;
        }
        if (downgradeMove) {
            r.status = DmOpenResult::ReAdded;
            r.warning = DmOpenResult::Added;
        }
    } else if (mask == 5) {
        r.status = HaveTable[deleted][col];
        r.warning = WarningTable[deleted][col];
    } else if (mask == 4) {
        r.status = DmOpenResult::Deleted;
        r.warning = 36;
        r.headAction = ActDelete;
    }
    // Equal codes would say the same thing twice.
    if (r.status == r.warning) r.warning = DmOpenResult::NoWarning;

    DmrWorking &o = r.row;
    switch (r.status) {
    case DmOpenResult::BadAction:
        o = *w;
        // The message names both actions, so the opened one moves to badAction and the row shows
        // the one asked for.
        r.badAction = w->WOaction;
        o.WOaction = set.action;
        return;
    case DmOpenResult::Current:
    case DmOpenResult::ReAdded:
    case DmOpenResult::ReEdited: {
        o = *w;
        if (r.status == DmOpenResult::ReAdded) o.WOaction = ActAdd;
        if (r.status == DmOpenResult::ReEdited) o.WOaction = ActEdit;
        // An add starts from no had revision, so WOhrev is cleared. From an edit or integrate the
        // working revision also moves to the head; from a move/add it stays as it was.
        if (o.WOaction == ActAdd && w->WOaction != ActAdd) {
            if (w->WOaction == ActEdit || w->WOaction == ActInteg) {
                o.WOhrev = 0;
                if (rev) o.WOwrev = rev->RErev;
            } else if (w->WOaction == ActMoveAdd) {
                o.WOhrev = 0;
            }
        }
        // An existing open is changed only if it matches the command. The first mismatch in this
        // order replaces the status, so one file gives one reason even when user, change and type
        // all differ.
        if (!Same(o.WOclient, client)) r.status = DmOpenResult::OtherClient;
        else if (!Same(o.WOuser, user)) r.status = DmOpenResult::OtherUser;
        else if (set.changeGiven && o.WOchange != set.change) r.status = DmOpenResult::OtherChange;
        else if (set.typeGiven && set.fileType != DmvFileType::Unset && o.WOtype != set.fileType)
            r.status = DmOpenResult::OtherType;
        o.WOtampered = 0;
        o.WOmfile.Clear();
        r.workAction = w->WOaction;
        return;
    }
    default: break;
    }

    // A new open.
    if (mask == 4) {
        StrBuf cfile;
        ViewMap *limit = args.LimitMap();
        if (!limit || !limit->Translate(0, rev->REdfile, cfile)) {
            r.status = -1;
            return;
        }
        o.WOcfile.Set(cfile);
        o.WOdfile.Set(rev->REdfile);
        o.WOhrev = 0;
        o.WOwrev = rev->RErev;
        o.WOvirtual = 1;
        o.WOctype = rev->REtype;
    } else {
        o.WOcfile.Set(h->HAcfile);
        o.WOdfile.Set(h->HAdfile);
        o.WOhrev = o.WOwrev = h->HArev;
        o.WOvirtual = 0;
        o.WOctype = h->HAtype;
        if (set.fileType != DmvFileType::Unset) DmvFileType::Merge(o.WOctype, set.fileType, set.typeMergeFlag);
    }
    // An add continues from the head instead of the had revision: with 3 had and 5 at the head,
    // WOhrev stays 3 and WOwrev becomes 5.
    if (r.status == DmOpenResult::Added && rev) o.WOwrev = rev->RErev;
    o.WOaction = set.action;
    o.WOmodtime = 0;
    o.WOchange = set.change;
    for (unsigned char &b : o.WOdigest) b = 0;
    // Minus one stands beside the zero time and digest as "not recorded", since 0 would be a real
    // file size.
    o.WOsize = -1;
    o.WOtraitlot = rev ? rev->REtraitlot : 0;
    o.WOtype = o.WOctype;
    if (set.fileType != DmvFileType::Unset) DmvFileType::Merge(o.WOtype, set.fileType, set.typeMergeFlag);
    o.WOclient.Set(client);
    o.WOuser.Set(user);
    o.WOislocked = 0;
    o.WOtampered = 0;
    o.WOmfile.Clear();
    // Bits 24 to 30 carry the charset, here taken over from the head revision; the low 24 bits
    // start at zero.
    o.WOstatus = rev ? (rev->REalazy & 0x7f000000) : 0;
    // A deleted head is not counted as out of date, as the warning table already covers it.
    r.outOfDate = rev && !deleted && h && h->HArev != rev->RErev;
    // The workspace's own revision carries the attributes and charset.
    if (!o.WOvirtual && h && rev && h->HArev != rev->RErev) {
        // Cleared before the lookup, so that the head's attributes are not pinned on an older
        // revision if the had one cannot be read. The charset from the head stays in that case.
        o.WOtraitlot = 0;
        DmrRev own;
        own.REdfile.Set(h->HAdfile);
        own.RErev = h->HArev;
        // A private error: a failed lookup loses the attributes but does not stop the open.
        Error ie;
        bool found = revTable->Get(&own, &ie);
        if (!found && taskTable && !ie.Test() && args.GetDm()->RevtxMap()->Check(LHS, own.REdfile))
            found = taskTable->Get(&own, &ie);
        if (found) {
            o.WOtraitlot = own.REtraitlot;
            o.WOstatus = (o.WOstatus & 0xffffff) | (own.REalazy & 0x7f000000);
        }
    }
    // A charset given with the command wins. Otherwise the default fills in only when the revision
    // recorded none. Charset 5 becomes 0x05000000, with the low 24 bits kept.
    if (r.status == DmOpenResult::Edited && (set.charsetGiven || (o.WOstatus & 0x7f000000) == 0))
        o.WOstatus = (o.WOstatus & 0xffffff) | ((set.charset & 0x7f) << 24);
}

DmOpenData::~DmOpenData() = default;

// The typemap's type for a file whose type is not known yet, or when the
// command asks for automatic detection.
void DmOpenData::ApplyTypeMap(DmOpenResult &r) {
    int t = r.row.WOtype;
    bool automatic = (set.fileType & DmvFileType::KindMask) == DmvFileType::Automatic;
    // A type already settled by the have row, the revision or the command is left alone unless
    // automatic detection was asked for.
    if (!typeMap || !(t == DmvFileType::Unset || automatic)) return;
    StrBuf text;
    if (!typeMap->Translate(0, r.row.WOdfile, text)) return;
    int mapped = DmvFileType::Unset;
    Error pe;
    DmvFileType::Parse(mapped, text, &pe);
    // Typemap text that does not parse leaves the row's type as it is and raises no error.
    if (pe.Test()) return;
    r.row.WOtype = mapped;
}

// Whether the typemap would give this file the exclusive bit. CheckLocks needs the answer while
// the row's own type may still be unset; no typemap, no matching line and unparsable text all mean
// no.
bool DmOpenData::TypeMapExclusive(const StrPtr &depotFile) {
    StrBuf text;
    if (!typeMap || !typeMap->Translate(0, depotFile, text)) return false;
    int mapped = DmvFileType::Unset;
    Error pe;
    DmvFileType::Parse(mapped, text, &pe);
    return !pe.Test() && mapped != DmvFileType::Unset && (mapped & TypeExclusive);
}

// Looks at new opens only. It collects the file's lock rows for the messages, refuses the file
// when they conflict with an exclusive type or with an open in this workspace, and on coordinating
// servers prepares the reservation that TakeExclusiveLocks asks for. An Added status returns
// before the reservation part, so adds never use exclTable.
void DmOpenData::CheckLocks(DmOpenResult &r, Error *e) {
    if (r.status != DmOpenResult::Added && r.status != DmOpenResult::Edited && r.status != DmOpenResult::Deleted)
        return;
    for (const DmrLocks &l : DmRowsUnder(lockTable, r.row.WOdfile, &DmrLocks::LOdfile, e)) {
        if (!Same(l.LOclient, client)) {
            // With the bypass, opens elsewhere neither refuse the file nor appear in its messages.
            if (set.bypassExclusive) continue;
            if (r.row.WOtype != DmvFileType::Unset && (r.row.WOtype & TypeExclusive))
                r.status = DmOpenResult::Exclusive;
            else if (DmActionAdds(l.LOaction) && TypeMapExclusive(r.row.WOdfile)) r.status = DmOpenResult::Exclusive;
        } else {
            r.status = DmOpenResult::OnThisClient;
        }
        // Kept even when the file can be opened, as the messages also tell who else has it.
        r.lockRows.push_back(l);
    }
    // Across servers an exclusive open is also a reservation in db.excl.
    if (!exclTable || r.status == DmOpenResult::OnThisClient || r.status == DmOpenResult::Exclusive ||
        r.status == DmOpenResult::Added || r.row.WOtype == DmvFileType::Unset || !(r.row.WOtype & TypeExclusive))
        return;
    DmrLocks holder;
    DmrLocks::SetFromWorking(holder, r.row);
    // With the lock bit off, LockMessage words this row as an open and not as a lock.
    holder.LOislocked = 0;
    DmrExcl x;
    x.EXdfile.Set(r.row.WOdfile);
    if (exclTable->Get(&x, e)) {
        if (set.bypassExclusive) return;
        // A reservation of this workspace and user is its own.
        bool other = !Same(x.EXclient, client) || !Same(x.EXuser, user);
        // An orphaned reservation is only passed over here, under read locks. TakeExclusiveLocks
        // checks it again and replaces it.
        if (other && !Orphaned(domainTable, lockTable, x, e)) {
            r.status = DmOpenResult::Exclusive;
            holder.LOclient.Set(x.EXclient);
            holder.LOuser.Set(x.EXuser);
        }
    }
    // A preview stops before anything is marked for reservation, so TakeExclusiveLocks finds
    // nothing to do for it.
    if (e->Test() || set.preview) return;
    // Index of the row about to be added: with two lock rows collected it is 2. TakeExclusiveLocks
    // erases that row when the reservation is granted, or writes the holder's name into it.
    r.placeholder = (int)r.lockRows.size();
    r.lockRows.push_back(holder);
    r.reserve = r.status != DmOpenResult::Exclusive;
}

// Settles each waiting reservation as a grant, listed in exclusiveFiles, or as an Exclusive
// refusal. It takes a lock set of its own, so the state the constructor saw may have changed and
// is read again. After an error, files granted before it remain in exclusiveFiles.
void DmOpenData::TakeExclusiveLocks(Error *e) {
    std::vector<StrBuf> files;
    for (const DmOpenResult &r : results)
        if (r.reserve) files.emplace_back(r.row.WOdfile);
    if (files.empty()) return;
    DmServices *services = args.Services();
    if (set.remote) {
        // The remote's server decides; what it grants is not kept here.
        services->GetRemoteExclusiveLocks(files, user, client, *set.remote, e);
        // The remote answers for the whole list: an error grants nothing, success grants every
        // waiting file.
        if (e->Test()) return;
        for (DmOpenResult &r : results) {
            if (!r.reserve) continue;
            r.reserve = false;
            exclusiveFiles.push_back(r.row.WOdfile);
            r.lockRows.erase(r.lockRows.begin() + r.placeholder);
            r.placeholder = -1;
        }
        return;
    }
    const bool edge = services->IsEdgeServer();
    // The commit server decides; its reservation reaches this server's
    // db.excl before it answers.
    if (edge) services->GetExclusiveLocks(files, user, client, e);
    if (e->Test()) return;
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env());
    // Off an edge the table is locked for writing across both the check and the Put, so two opens
    // cannot both find the file free. An edge only reads the reservation that has already arrived.
    DbTable *xt = ls.GetDb(TBL_EXCL, edge ? DbLockSet::READ : DbLockSet::WRITE);
    DbTable *dt = edge ? nullptr : ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    DbTable *lt = edge ? nullptr : ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (DmOpenResult &r : results) {
        if (!r.reserve) continue;
        // Cleared before the outcome is known, so that a second call does not ask again.
        r.reserve = false;
        DmrExcl x;
        x.EXdfile.Set(r.row.WOdfile);
        bool held = xt->Get(&x, e);
        if (e->Test()) return;
        // On an edge the bypass counts as granted even if no reservation row is found.
        bool granted = edge && set.bypassExclusive;
        // Repeated under the write lock, because the holder may have opened the file since the
        // constructor looked.
        if (held && !edge && Orphaned(dt, lt, x, e)) held = false;
        if (e->Test()) return;
        // A row found is a grant only if it names this workspace and user. On an edge, no row at
        // all means the file was not granted.
        if (!granted && held) {
            granted = Same(x.EXclient, client) && Same(x.EXuser, user);
        } else if (!granted && !edge) {
            x.EXclient.Set(client);
            x.EXuser.Set(user);
            xt->Put(&x, e);
            if (e->Test()) return;
            granted = true;
        }
        if (granted) {
            exclusiveFiles.push_back(r.row.WOdfile);
            // The file is ours, so the placeholder must not be reported as someone else's open.
            r.lockRows.erase(r.lockRows.begin() + r.placeholder);
            r.placeholder = -1;
            continue;
        }
        r.status = DmOpenResult::Exclusive;
        if (held) {
            // The winner may differ from whoever the constructor saw, so the name comes from the
            // row just read.
            r.lockRows[(size_t)r.placeholder].LOclient.Set(x.EXclient);
            r.lockRows[(size_t)r.placeholder].LOuser.Set(x.EXuser);
        }
    }
}

// Refuses files with attributes on an edge server. A file already refused, or one whose existing
// open stays as it is, is not looked at.
void DmOpenData::CheckAttributes(DmOpenResult &r, Error *e) {
    if (!traitsTable || !r.row.WOtraitlot) return;
    int s = r.status;
    if (s != DmOpenResult::Added && s != DmOpenResult::Edited && s != DmOpenResult::Deleted &&
        s != DmOpenResult::ReAdded && s != DmOpenResult::ReEdited)
        return;
    // The set's reference row (type 0) is no attribute.
    DmrTraits key, row;
    key.TTtraitlot = r.row.WOtraitlot;
    DbCursor c(traitsTable);
    // Starts at the first row of this attribute set. The rows of a set are read in sequence until
    // the set number changes.
    c.Position(&key);
    while (c.Next(&row, e) && !e->Test() && row.TTtraitlot == key.TTtraitlot) {
        if (row.TTtype != 0) {
            r.status = DmOpenResult::EdgeAttributes;
            return;
        }
        // Emptied before the next read, so that no field of the last row is carried over.
        row = DmrTraits();
    }
}

// Decides one file of a pattern add, with from holding that file's own argument. Each call takes
// and drops its own locks, so none are held between files. The members are cleared at the end
// because the tables belong to this call's lock set.
void DmOpenData::AddFoundFile(DmFileArgs &from, Error *e) {
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env());
    lockTable = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    revTable = ls.GetDb(TBL_REV, DbLockSet::READ);
    taskTable = dm->RevtxMap() ? ls.GetDb(TBL_REVTX, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return;
    AddNewFile(from, e);
    lockTable = revTable = taskTable = nullptr;
}

// Builds an add for a path that the tables did not turn up. The caller must hold the locks behind
// lockTable and revTable. Wildcards, excluded lines, paths without access and files already
// decided return without a result.
void DmOpenData::AddNewFile(DmFileArgs &from, Error *e) {
    ViewMap *limit = from.LimitMap();
    if (!limit || !limit->Count()) return;
    ViewMapEntry *line = limit->GetEntry(0);
    if (!line || line->Type() == MapExclude) return;
    const StrPtr &dfile = line->Half(0).Text();
    const StrPtr &cfile = line->Half(1).Text();
    if (line->Half(0).HasWild() || line->Half(1).HasWild()) return;
    // The open right on the depot side.
    if (ViewMap *access = from.AccessMap())
        if (!access->Check(0, dfile)) return;
    // A name that steps out of its directory or holds control characters
    // would reach other workspaces' disks and forge report lines.
    StrBuf checked(cfile);
    DmvValidateName(checked, VN_FILE_NAME, e);
    if (e->Test()) return;
    std::string key(cfile.Text(), (size_t)cfile.Length());
    if (decided.count(key)) return;
    // The view can give the depot side a different name from the client side, so each is checked
    // by itself.
    checked.Set(dfile);
    DmvValidateName(checked, VN_FILE_NAME, e);
    if (e->Test()) return;

    DmOpenResult r;
    DmrWorking &o = r.row;
    o.WOcfile.Set(cfile);
    o.WOdfile.Set(dfile);
    o.WOclient.Set(client);
    o.WOuser.Set(user);
    o.WOhrev = 0;
    // Revision 1 is for a file with no history; the head's number replaces it below when there is
    // one.
    o.WOwrev = 1;
    o.WOvirtual = 0;
    o.WOtype = o.WOctype = set.fileType;
    o.WOaction = set.action;
    o.WOchange = set.change;
    o.WOsize = -1;
    o.WOstatus = (set.charset & 0x7f) << 24;
    r.status = DmOpenResult::Added;
    r.warning = DmOpenResult::NoWarning;
    if (int refusal = DepotOrViewRefusal(dfile, cfile, true)) r.status = refusal;
    if (r.status == DmOpenResult::Added) {
        // Done only for a file that would still be opened, so an earlier refusal keeps its reason.
        DmNameClash names(revTable);
        r.clash = names.Check(dfile, r.clashWith, e);
        if (e->Test()) return;
        if (r.clash) r.status = DmOpenResult::NameClash;
    }
    CheckLocks(r, e);
    DmrRev rev;
    if (HeadRev(revTable, taskTable, args.GetDm()->RevtxMap(), dfile, rev, e)) {
        o.WOwrev = rev.RErev;
        r.headAction = rev.REaction;
        r.headRev = rev.RErev;
        // A live head outranks every status set so far. With revision 4 deleted at the head, the
        // add goes on with WOwrev 4; with 4 live, the file is Existing.
        if (!DmActionDeletes(rev.REaction)) r.status = DmOpenResult::Existing;
    }
    if (e->Test()) return;
    // Refused files are recorded too, so meeting the file again does not report it twice.
    decided.insert(key);
    // In a pattern add the constructor's own pass over the results is already over; for a single
    // file that pass still follows.
    if (traverse) ApplyTypeMap(r);
    results.push_back(std::move(r));
}

// Sets the one line that reports a file. Statuses without a case of their own, the new opens among
// them, fall to the default and read as opened.
void DmOpenData::StatusMessage(const DmOpenResult &r, int wordLevel, Error *msg) {
    const DmrWorking &w = r.row;
    const StrPtr &action = DmvFmtAction(w.WOaction, wordLevel);
    switch (r.status) {
    case DmOpenResult::BadAction:
        msg->Set(MsgDmOpen::BadAction) << w.WOdfile << action << DmvFmtAction(r.badAction, wordLevel);
        break;
    case DmOpenResult::OtherClient: msg->Set(MsgDmOpen::OtherClient) << w.WOdfile << w.WOclient; break;
    case DmOpenResult::OtherUser: msg->Set(MsgDmOpen::OtherUser) << w.WOdfile << w.WOuser; break;
    case DmOpenResult::OtherChange: {
        StrBuf change;
        // Change number 0 is the default change, which is named in words.
        if (w.WOchange) change << "change " << w.WOchange;
        else change.Set("default change");
        msg->Set(MsgDmOpen::OtherChange) << w.WOdfile << change;
        break;
    }
    case DmOpenResult::OtherType: msg->Set(MsgDmOpen::OtherType) << w.WOdfile << DmvFileType::Fmt(w.WOtype); break;
    case DmOpenResult::Existing: msg->Set(MsgDmOpen::Existing) << w.WOdfile << action; break;
    case DmOpenResult::OnThisClient: msg->Set(MsgDmOpen::OnThisClient) << w.WOdfile << action; break;
    case DmOpenResult::Exclusive: msg->Set(MsgDm::ExclusiveOpenedInfo) << w.WOdfile << action; break;
    case DmOpenResult::NotLocalDepot: msg->Set(MsgDmOpen::NotLocalDepot) << w.WOdfile << action; break;
    case DmOpenResult::ChangeViewLimited: msg->Set(MsgDmOpen::ChangeViewLimited) << w.WOcfile << action; break;
    case DmOpenResult::AdditionallyMapped: msg->Set(MsgDmOpen::AdditionallyMapped) << w.WOcfile << action; break;
    case DmOpenResult::NotMapped: msg->Set(MsgDmOpen::NotMapped) << w.WOcfile << w.WOdfile; break;
    case DmOpenResult::EdgeAttributes: msg->Set(MsgDm16::EdgePropagating) << w.WOdfile << action; break;
    case DmOpenResult::NameClash: DmNameClash::Message(r.clash, w.WOdfile, r.clashWith, msg); break;
    case DmOpenResult::Current: msg->Set(MsgDmOpen::Current) << w.WOdfile << FmtRevSpec(w.WOwrev) << action; break;
    case DmOpenResult::ReAdded:
    case DmOpenResult::ReEdited:
    case DmOpenResult::ReDeleted: msg->Set(MsgDmOpen::Reopened) << w.WOdfile << FmtRevSpec(w.WOwrev) << action; break;
    default: msg->Set(MsgDmOpen::Opened) << w.WOdfile << FmtRevSpec(w.WOwrev) << action; break;
    }
}

// Takes the codes of WarningTable, and returns false with msg untouched for codes that have no
// text. For a deleted head the wording follows how it went: moved, purged or plainly deleted.
bool DmOpenData::WarningMessage(const DmOpenResult &r, int wordLevel, Error *msg) {
    const StrPtr &action = DmvFmtAction(r.row.WOaction, wordLevel);
    switch (r.warning) {
    case 5:
    case 8: msg->Set(MsgDmOpen::WarnExisting) << r.row.WOdfile << action; return true;
    case 6:
    case 7:
    case 9: {
        const ErrorId &id = DmActionMoves(r.headAction) ? MsgDmOpen::WarnMoved
                            : r.headAction == ActPurge  ? MsgDmOpen::WarnPurged
                                                        : MsgDmOpen::WarnDeleted;
        msg->Set(id) << r.row.WOdfile << action;
        return true;
    }
    default: return false;
    }
}

void DmOpenData::LockMessage(const DmrLocks &l, Error *msg) {
    // Bit 0 is the local lock.
    msg->Set(l.LOislocked & 1 ? MsgDmOpen::LockedBy : MsgDmOpen::AlsoOpenedBy) << l.LOdfile << l.LOuser << l.LOclient;
}

// Warns when a file lies outside what the workspace's stream may submit to, and returns false when
// there is nothing to say. A workspace without a stream is warned only about files in stream
// depots.
bool DmOpenData::StreamWarning(const DmOpenResult &r, Error *msg) {
    const StrPtr &dfile = r.row.WOdfile;
    const StrPtr *stream = set.stream;
    if (!stream || stream->IsEmpty()) {
        DmServices *services = args.Services();
        if (!services || services->DepotType(dfile) != DDT_STREAM) return false;
        msg->Set(MsgDmOpen::NoStream) << dfile;
        return true;
    }
    // A stream at a change ("//s/main@5") has its path before the "@".
    const char *at = strchr(stream->Text(), '@');
    const StrRef path(stream->Text(), at ? (int)(at - stream->Text()) : stream->Length());
    // The character after the path must be a slash: "//s/main" covers "//s/main/f" but not
    // "//s/main2/f". The length test comes first to keep that index inside the string.
    if (dfile.Length() > path.Length() && !StrPtr::SCompareN(path, dfile) && dfile[path.Length()] == '/') return false;
    // The paths a submit from this stream may also write to.
    if (!streamMapBuilt) {
        // Set before the build, so a failed one is not retried for each file. The map then stays
        // null and the warning is given.
        streamMapBuilt = true;
        Error se;
        streamMap.reset(args.GetDm()->StreamAncestry(args.Caller()->client.DOstream, &se));
    }
    if (streamMap && streamMap->Check(0, dfile)) return false;
    msg->Set(MsgDmOpen::OtherStream) << dfile << *stream;
    return true;
}

// Fills the resolve record that ties a re-added file to the revision it was opened from; writing
// it is left to the caller. With WOhrev 3 and WOwrev 5, the source range is 0 to 3, the target
// range 5 to 5 and the base revision 3, all on the same depot file.
void DmOpenData::ReAddResolve(const DmOpenResult &r, DmrResolve &out) {
    out.RStfile.Set(r.row.WOcfile);
    out.RSffile.Set(r.row.WOdfile);
    out.RSsfrev = 0;
    out.RSefrev = r.row.WOhrev;
    out.RSstrev = out.RSetrev = r.row.WOwrev;
    out.RShow = HowAddFrom;
    out.RSstate = 2;
    out.RSbfile.Set(r.row.WOdfile);
    out.RSbrev = r.row.WOhrev;
}
