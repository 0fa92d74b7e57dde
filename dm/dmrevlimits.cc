// The revision-limit stages of a revision plan (DmOpenRevPipe): one
// restriction or join per specifier, each with the message that explains
// an empty result. See dm/pipes/dmpiperev.h for the join rules.
#include <string>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmrevspec.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpiperestrict.h"
#include "schema/dbvtypes.h"
#include "schema/dmrrows.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"

namespace {

using Op = DmRevLimit::Op;

// Restrictions by kind and operator (the row against the entry's key).
const char *const kRevSpec[] = {"RErev", "RErev=g", "RErev=G", "RErev=l", "RErev=L"};
// All these tables are indexed by OpIndex, so their five entries must stay in the same operator
// order.
const char *const kChangeSpec[] = {"REchange", "REchange=g", "REchange=G", "REchange=l", "REchange=L"};
const char *const kDateSpec[] = {"REdate", "REdate=g", "REdate=G", "REdate=l", "REdate=L"};
// Pair tests of the joins (the limit row's revision against the revision).
const char *const kLabelSpec[] = {"LArev/RErev", "LArev/RErev=l", "LArev/RErev=L", "LArev/RErev=g", "LArev/RErev=G"};
// The join tables mirror the letters of the restrictions because the limit row stands on the left
// of the test: index 1 is "RErev=g" in a restriction and "RErev=l" here. One column name is
// enough, as both sides are revision rows.
const char *const kNestedSpec[] = {"RErev", "RErev=l", "RErev=L", "RErev=g", "RErev=G"};
const char *const kListSpec[] = {"LLrev/RErev", "LLrev/RErev=l", "LLrev/RErev=L", "LLrev/RErev=g", "LLrev/RErev=G"};
const char *const kHaveSpec[] = {"HArev/RErev", "HArev/RErev=l", "HArev/RErev=L", "HArev/RErev=g", "HArev/RErev=G"};

}   // namespace

// For revisions and labels LE and LT share the "below" message. For changes and dates only LT
// does, and LE gets the same text as EQ, since "at change 10" already includes what came before.
// Null means the kind has no message.
const ErrorId *DmRevLimitReason(int kind, int op) {
    const bool above = op == DmRevLimit::GE || op == DmRevLimit::GT;
    const bool below = op == DmRevLimit::LE || op == DmRevLimit::LT;
    switch (kind) {
    case DmRevLimit::Revision:
        return above ? &MsgDmPipe::AboveRevision : below ? &MsgDmPipe::BelowRevision : &MsgDmPipe::AtRevision;
    case DmRevLimit::Change:
    case DmRevLimit::Pending:
        return above ? &MsgDmPipe::AboveChange : op == DmRevLimit::LT ? &MsgDmPipe::BelowChange : &MsgDmPipe::AtChange;
    case DmRevLimit::Shelved:
    case DmRevLimit::Promoted: return &MsgDmPipe::AtChange;
    case DmRevLimit::Date:
        return above ? &MsgDmPipe::AfterDate : op == DmRevLimit::LT ? &MsgDmPipe::BeforeDate : &MsgDmPipe::AsOfDate;
    case DmRevLimit::Label:
    case DmRevLimit::AutoLabel:
    case DmRevLimit::RevList:
    case DmRevLimit::TempLabel:
    case DmRevLimit::ReloadLabel:
    case DmRevLimit::Client:
        return above ? &MsgDmPipe::AboveLabel : below ? &MsgDmPipe::BelowLabel : &MsgDmPipe::NotInLabel;
    case DmRevLimit::Have:
        return above ? &MsgDmPipe::AboveClient : below ? &MsgDmPipe::BelowClient : &MsgDmPipe::NotOnClient;
    case DmRevLimit::Action: return &MsgDmPipe::WithAction;
    default: return nullptr;
    }
}

namespace {

const ErrorId *ReasonOf(int kind, int op) { return DmRevLimitReason(kind, op); }

// An operator outside 0 to 4 falls back to entry 0, which keeps every table lookup within its five
// entries.
int OpIndex(const DmRevLimit *l) { return l->op >= 0 && l->op <= 4 ? l->op : 0; }

// A single-file argument: one line naming one path, not in a remote depot.
bool SingleFile(DmFileArgs &args, ViewMap *map) {
    // A null map or one with several lines counts as not single, which only selects another join
    // kind. Without services the depot type cannot be asked, and the path is accepted.
    if (!map || map->Count() != 1) return false;
    const StrPtr &left = map->GetEntry(0)->Half(LHS).Text();
    const char *t = left.Text();
    if (strstr(t, "...") || strstr(t, "%%") || strchr(t, '*')) return false;
    return !args.Services() || args.Services()->DepotType(left) != 1;
}

// The layout of explicit revision lists and temporary label rows.
DbRecord ListLayout() {
    DbRecord layout;
    layout.PlaceField(DmvTypeFile::Get(), "LLfile");
    layout.PlaceField(DmvTypeRev::Get(), "LLrev");
    return layout;
}

// A pipe over borrowed list rows, ordered by file.
DbPipe *ListRows(DbArray *rows, DbKeepAlive *ka) {
    // A missing list becomes an empty one with the same columns, so the join still finds LLfile
    // and LLrev.
    if (!rows) return new DbPipeArray(new DbArray(ListLayout()), DbPipeArray::Owned);
    DbPipe *p = new DbPipeArray(rows, DbPipeArray::Borrowed);
    const bool byFile =
        rows->Sorted() && rows->SortOrder().Count() && rows->SortOrder().Field(0).name == StrRef("LLfile");
    // The join needs its rows by file, so a sort is added unless the array is already sorted with
    // LLfile as first field.
    return byFile ? p : new DbPipeSort(p, "LLfile", ka);
}

// The source that replaces the plan for a shelved change.
DbPipe *ShelvedSource(DbLockSet &ls, DmFileArgs &args, DmRevLimit *l, const char *key, const char *order,
                      const DmAccessColumns &cols) {
    DbPipe *w = DmOpenTablePipe(ls, TBL_WORKINGX, nullptr, 0);
    w = new DbPipeMapScan(w, "WOcfile", l->map.get(), LHS);
    DmrWorking unlocked;
    // With no workingKey a default row supplies the WOislocked value to compare. That row is local
    // while the pipe outlives this call, so the stage has to hold its own copy.
    w = new DmPipeRestrictCopy(w, l->workingKey ? (const void *)l->workingKey.get() : &unlocked, "WOislocked");
    // Scanned by client file but joined by depot file, hence the new order.
    w = new DbPipeSort(w, "WOdfile", ls.KeepAlive());
    // A shelf read from another server is in memory, sorted by the key.
    DbPipe *revs = DmOpenTablePipe(ls, TBL_REVSH, "REdfile,RErev,REtype,REaction,REchange", 0);
    DbPipe *p =
        new DbPipeJoin(w, revs, "WOdfile/REdfile,WOhrev/RErev=d,WOtype/REtype,WOaction/REaction,WOchange/REchange",
                       DbPipeJoin::JK_SUBST);
    p = DmAddTransAndChangeMap(p, args, order, cols);
    DmServices *s = args.Services();
    // A distributed master also reads the change's rows in TBL_REVPX. Both inputs are brought to
    // the same order first, because the merge compares them by key.
    if (s && (s->ServerServices() & DmServices::SVC_DISTRIBUTED_MASTER)) {
        DbPipe *px = new DmPipeRestrictCopy(new DbPipeDb(&ls, TBL_REVPX, DbLockSet::READ, 0), &l->revKey, "REchange");
        px = DmAddTransAndChangeMap(px, args, order, cols);
        p = new DbPipeMerge(p, px, key, 1);
    }
    return p;
}

}   // namespace

// Takes over p and returns the pipe to use in its place. The first pass settles where rows come
// from, the second stacks a stage for each limit, and the end reduces to one revision per file if
// no limit has done so.
DbPipe *DmOpenRevPipe(DbPipe *p, DbLockSet &ls, DmFileArgs &args, DmLimitRev &limits, ViewMap *map, int flags, int kind,
                      const DmAccessColumns &cols) {
    // Read from the layout now, since the first pass may delete p. With a trans column present,
    // rows are told apart by file and that column, otherwise by file alone.
    const bool hasTrans = cols.trans && p->Layout()->LookupField(StrRef(cols.trans)) >= 0;
    const std::string key = hasTrans ? std::string("REdfile,") + cols.trans : std::string("REdfile");
    const std::string order = key + ",RErev";
    // Stays true while a head selection is still owed; a stage that already leaves one revision
    // per file clears it.
    bool finalSelection = kind == DMK_HEAD || kind == DMK_LIVEHEAD;
    int joinKind = SingleFile(args, map) ? DbPipeJoin::JK_SUBST3 : DbPipeJoin::JK_SUBST2;
    DbKeepAlive *ka = ls.KeepAlive();

    // First pass: head selections and the sources that replace the plan.
    for (int i = 0; i < limits.Count(); ++i) {
        DmRevLimit *l = limits.Get(i);
        switch (l->kind) {
        case DmRevLimit::Head:
            if (l->op == DmRevLimit::EQ || l->op == DmRevLimit::GE) {
                p = new DbPipeUniq(p, key.c_str());
                finalSelection = false;
            }
            break;
        case DmRevLimit::Pending:
            // The plan is thrown away and replaced by the change's own rows. This must happen
            // before the second pass, or the stages built there would be deleted with it.
            delete p;
            p = new DmPipeRestrictCopy(new DbPipeDb(&ls, TBL_REVPX, DbLockSet::READ, 0), &l->revKey, "REchange");
            p->SetEmptyReason(ReasonOf(l->kind, l->op));
            p = DmAddTransAndChangeMap(p, args, order.c_str(), cols);
            break;
        case DmRevLimit::Shelved:
        case DmRevLimit::Promoted:
            delete p;
            p = new DmPipeCount(ShelvedSource(ls, args, l, key.c_str(), order.c_str(), cols));
            p->SetEmptyReason(ReasonOf(l->kind, l->op));
            break;
        default: break;
        }
    }

    // Second pass: one stage per limit, in order.
    for (int i = 0; i < limits.Count(); ++i) {
        DmRevLimit *l = limits.Get(i);
        const int op = OpIndex(l);
        const ErrorId *reason = ReasonOf(l->kind, l->op);
        switch (l->kind) {
        case DmRevLimit::Revision:
        case DmRevLimit::Change:
        case DmRevLimit::Date:
        case DmRevLimit::Action: {
            // Revision 0 or change 0 with EQ or LE, such as "#0", is known in advance to select no
            // ordinary revision, so the input is wrapped before the restriction.
            const bool emptyAnyway = (op == DmRevLimit::EQ || op == DmRevLimit::LE) &&
                                     ((l->kind == DmRevLimit::Revision && l->revKey.RErev <= 0) ||
                                      (l->kind == DmRevLimit::Change && l->revKey.REchange == 0));
            if (emptyAnyway) p = new DbPipeDrip(p);
            const char *spec = l->kind == DmRevLimit::Revision ? kRevSpec[op]
                               : l->kind == DmRevLimit::Change ? kChangeSpec[op]
                               : l->kind == DmRevLimit::Date   ? kDateSpec[op]
                                                               : "REaction";
            p = new DmPipeRestrictCopy(p, &l->revKey, spec);
            p->SetEmptyReason(reason);
            break;
        }
        case DmRevLimit::Label: {
            DbPipe *lp = new DbPipeDb(&ls, TBL_LABEL, DbLockSet::ReadMode(flags & DMA_PEEK_LABEL), 0);
            DmrLabel none;
            // Without a labelKey the probe uses a blank label row, so it looks for an empty label
            // name.
            lp = new DbPipeProbe(*GetSchemas().label, lp, "LAname",
                                 l->labelKey ? (const void *)l->labelKey.get() : &none);
            p = new DmPipeLimitJoin(lp, p, "LAfile/REdfile", joinKind, kLabelSpec[op], reason);
            // joinKind carries over to the next limit: the first join uses the kind picked for the
            // argument, and later ones the kind set by the join before them.
            joinKind = DbPipeJoin::JK_SUBST2A;
            break;
        }
        case DmRevLimit::AutoLabel: {
            DbPipe *nested;
            if (l->nested) {
                // An automatic label is itself a set of limits, so it is opened as a head
                // selection of its own and joined by file and revision. Protections are left out
                // of this inner plan, and only the peek flags are handed down.
                nested = DmOpenAccessPipe(ls, args, *l->nested, l->map.get(), nullptr,
                                          DMA_NO_PROTECT | (flags & DMA_PEEK), DMK_HEAD);
            } else {
                nested = new DmPipeEmpty(GetSchemas().rev);
            }
            p = new DmPipeLimitJoin(nested, p, "REdfile", joinKind, kNestedSpec[op], reason);
            joinKind = DbPipeJoin::JK_SUBST;
            break;
        }
        case DmRevLimit::RevList:
        case DmRevLimit::TempLabel:
        case DmRevLimit::ReloadLabel: {
            // An explicit revision list belongs to the arguments, label rows to the limit; both
            // have the same columns from here on.
            DbArray *rows = l->kind == DmRevLimit::RevList ? args.RevList() : l->labelRows;
            p = new DmPipeLimitJoin(ListRows(rows, ka), p, "LLfile/REdfile", joinKind, kListSpec[op], reason);
            joinKind = DbPipeJoin::JK_SUBST2A;
            break;
        }
        case DmRevLimit::Client: {
            DbPipe *hp = new DbPipeDb(&ls, l->haveTable ? l->haveTable : TBL_HAVE, DbLockSet::READ, 0);
            // Have rows are selected by client path through the right side of the map, but the
            // join matches depot files, so they are sorted again by HAdfile.
            hp = new DbPipeMapScan(hp, "HAcfile", l->map.get(), RHS);
            hp = new DbPipeMapCheck(hp, "HAcfile", l->map.get(), RHS);
            hp = new DbPipeSort(hp, "HAdfile,HAcfile", ka);
            p = new DmPipeLimitJoin(hp, p, "HAdfile/REdfile", joinKind, kHaveSpec[op], reason);
            joinKind = DbPipeJoin::JK_SUBST;
            break;
        }
        case DmRevLimit::Have: {
            DbPipe *hp = DmOpenHavePipe(ls, args, 0, (flags & DMA_PEEK_HAVE) ? 1 : 0);
            hp = new DbPipeSort(hp, "HAdfile,HAcfile", ka);
            p = new DmPipeLimitJoin(hp, p, "HAdfile/REdfile", joinKind, kHaveSpec[op], reason);
            joinKind = DbPipeJoin::JK_SUBST;
            break;
        }
        default: break;
        }
        const bool onePerFile = l->kind == DmRevLimit::Revision || l->kind == DmRevLimit::Label ||
                                l->kind == DmRevLimit::Client || l->kind == DmRevLimit::Have;
        // Only EQ pins a file to one revision. With LE on revision 2, revisions 1 and 2 both pass,
        // and the final selection must still pick one.
        if (onePerFile && l->op == DmRevLimit::EQ) finalSelection = false;
    }

    if (finalSelection) p = new DbPipeUniq(p, key.c_str());
    // Comes after the reduction to one row per file: a file whose selected revision is a delete
    // drops out, instead of showing an older live revision.
    if (kind == DMK_LIVEHEAD) p = new DbPipeSelect(p, new UndeletedRev);
    return p;
}
