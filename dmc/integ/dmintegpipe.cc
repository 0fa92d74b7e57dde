/*
 * Feeds integration candidates to an engine and hands out the rows that result. DmIntegBranch
 * folds the source revisions that map to one target into a single candidate, while DmIntegCopy
 * joins source heads with target heads and passes on the pairs that need a copy or delete.
 * DmIntegPipe reads candidates from upstream, lets IntegratePair judge each, and returns queued
 * extra rows before it reads again. Rows travel as raw memory, so the constructors check layout
 * sizes against the structs.
 */
#include "dmc/integ/dmintegpipe.h"

#include "db/dbarray.h"
#include "dm/pipes/dmpipeclient.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpiperestrict.h"
#include "schema/vocabactions.h"
#include "support/tunables.h"

#include "dmc/submit/dmsubmitint.h"
#include "map/mappipes.h"
#include "map/pipejoin.h"
#include "map/viewmap.h"
#include "schema/dbpipesort.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"

using namespace DmSubmitInt;

namespace {

// The order here has to be that of DmpBranchOut's members: CheckSize is given only the total size
// and cannot notice two swapped fields.
void BranchOutLayout(DbRecord &own) {
    own.Append(*GetSchemas().resolve);
    own.AddRecord(*GetSchemas().rev);
    own.PlaceField(DmvTypeRev::Get(), "birthRev");
    own.PlaceField(DmvTypeInt::Get(), "noMoveAdd");
    own.PlaceField(DmvTypeRev::Get(), "targetRev");
    own.PlaceField(DmvTypeInt::Get(), "contentMatch");
    own.SetTrace("DmpBranchOut");
    own.CheckSize((int)sizeof(DmpBranchOut), "DmpBranchOut");
}

// The source heads translated into target names, sorted by them, fully
// joined with the target heads.
DbPipeJoin *CopyJoin(DbPipe *source, DbPipe *target, ViewMap *view) {
    DbPipe *trans = new DbPipeMapTrans(source, "REdfile", view, LHS, "D2file", nullptr, nullptr, false);
    // Translation can change the order: a view taking a to z and b to c turns a, b into z, c. The
    // source is sorted again so that both sides of the join run in target name order.
    DbPipe *sorted = new DbPipeSort(trans, "D2file");
    return new DbPipeJoin(sorted, target, "D2file/REdfile", DbPipeJoin::JK_FULL);
}

bool BirthAction(DmAction a) {
    return a == ActAdd || a == ActBranch || a == ActImport || a == ActPurge || a == ActMoveAdd;
}

}   // namespace

DmIntegBranch::DmIntegBranch(DbPipe *source, ViewMap *view, int noBirth, int all, int *maxChangeOut)
    : DbPipeThru(new DbPipeMapTrans(source, "REdfile", view, LHS, "tfile", nullptr, nullptr, false)),
      noDefaultBirth(noBirth),
      allRevisions(all),
      maxChange(maxChangeOut) {
    upstream->Layout()->CheckSize((int)sizeof(DmpRevTarget), "DmpRevTarget");
    BranchOutLayout(own);
    layout = &own;
}

DmIntegBranch::~DmIntegBranch() = default;

// Reads one row ahead: a row for another target stays in the member for the next call. State 0
// means nothing read yet, 1 a waiting first row, 2 a group being gathered and 3 the end of input.
// Rows of one target must arrive together, highest revision first, since the first supplies the
// range's end and out.rev.
int DmIntegBranch::Fetch(void *row, Error *e) {
    if (state == 3) return 0;
    if (state == 0) {
        in = DmpRevTarget();
        if (!upstream->Fetch(&in, e)) {
            state = 3;
            return 0;
        }
        state = 1;
    }
    // A file the view maps onto itself is no candidate.
    while (Same(in.tfile, in.rev.REdfile)) {
        in = DmpRevTarget();
        if (!upstream->Fetch(&in, e)) {
            state = 3;
            return 0;
        }
    }
    DmpBranchOut &out = *static_cast<DmpBranchOut *>(row);
    out = DmpBranchOut();
    DmrResolve &r = out.resolve;
    r.RStfile.Set(in.tfile);
    r.RSffile.Set(in.rev.REdfile);
    r.RSsfrev = in.rev.RErev - 1;
    r.RSefrev = in.rev.RErev;
    r.RShow = HowIgnored;
    r.RSstate = 1;
    r.RSbfile.Set(r.RSffile);
    out.birthRev = 0;
    out.noMoveAdd = noDefaultBirth ? 0 : 1;
    out.rev = in.rev;
    if (maxChange && in.rev.REchange > *maxChange) *maxChange = in.rev.REchange;
    state = 2;
    int last = in.rev.RErev;
    for (;;) {
        const int rev = in.rev.RErev;
        // Rows 7 edit, 6 edit, 5 add, 4 delete give the range 4 to 7 with base and birth 5; row 4
        // changes nothing, as a birth is known. With allRevisions it still lowers the range start
        // and base to 3, while birthRev stays 5.
        if (out.birthRev <= 0 || allRevisions) {
            r.RSsfrev = r.RSbrev = rev - 1;
            if (BirthAction(in.rev.REaction)) {
                if (out.birthRev <= 0) out.birthRev = rev;
                r.RSbrev = rev;
            }
        }
        if (in.rev.REaction == ActMoveAdd) out.noMoveAdd = 0;
        last = rev;
        in = DmpRevTarget();
        if (!upstream->Fetch(&in, e)) {
            state = 3;
            break;
        }
        if (!Same(in.tfile, r.RStfile)) {
            state = 1;
            break;
        }
    }
    if (e->Test()) return 0;
    // With no birth among the rows, the last one read stands in for it; noDefaultBirth leaves
    // birthRev at 0 instead.
    if (!noDefaultBirth && out.birthRev <= 0) out.birthRev = r.RSbrev = last;
    ++rows;
    return 1;
}

DmIntegCopy::DmIntegCopy(DbPipe *source, DbPipe *target, ViewMap *view, int forceCopy, int keep)
    : DbPipeThru(CopyJoin(source, target, view)),
      join(static_cast<DbPipeJoin *>(upstream)),
      map(view),
      force(forceCopy),
      keepTargets(keep) {
    upstream->Layout()->CheckSize((int)sizeof(DmpCopyJoin), "DmpCopyJoin");
    BranchOutLayout(own);
    layout = &own;
}

DmIntegCopy::~DmIntegCopy() = default;

int DmIntegCopy::Fetch(void *row, Error *e) {
    for (;;) {
        joined = DmpCopyJoin();
        if (!upstream->Fetch(&joined, e)) return 0;
        // Which describes the row just fetched: bit 1 for a source, bit 4 for a target.
        const int which = join->Which();
        const bool hasSource = which & 1, hasTarget = which & 4;
        const DmrRev &s = joined.source, &t = joined.target;
        if (hasSource) {
            // Counted before the filters below, so skipped sources are included.
            sourceCount++;
            if (s.REalazy & 2) flaggedCount++;
        }
        // Dropped are deleted sources without a target, targets without a source that are deleted
        // or to be kept, and pairs of equal content. force lets equal content and plain deletions
        // through, but not a move delete without a target.
        if (hasSource && !hasTarget) {
            if (s.REaction == ActMoveDelete || (DmActionDeletes(s.REaction) && !force)) continue;
        } else if (!hasSource) {
            if (DmActionDeletes(t.REaction) || keepTargets) continue;
        } else if (DmrRev::SameContent(s, t) && !force) {
            continue;
        }
        DmpBranchOut &out = *static_cast<DmpBranchOut *>(row);
        out = DmpBranchOut();
        DmrResolve &r = out.resolve;
        if (!hasTarget) {
            r.RStfile.Set(joined.d2file);
            lastTarget = DmrRev();
            out.targetRev = 0;
        } else {
            r.RStfile.Set(t.REdfile);
            lastTarget = t;
            out.targetRev = t.RErev;
        }
        // A target with no source becomes a delete: the source name comes from translating the
        // target back through the view, and revision 0 stands for the absent source.
        if (!hasSource) {
            StrBuf from;
            if (map) map->Translate(RHS, t.REdfile, from);
            r.RSffile.Set(from);
            r.RSefrev = 0;
            out.rev.REdfile.Set(from);
            out.rev.RErev = 0;
            out.rev.REaction = ActDelete;
            out.rev.REtype = t.REtype;
            out.rev.REtraitlot = 0;
        } else {
            r.RSffile.Set(s.REdfile);
            r.RSefrev = s.RErev;
            out.rev = s;
        }
        out.contentMatch = 0;
        // Value 3 is reached only with force, since equal pairs are otherwise dropped above. A
        // differing type or trait lot leaves 0 even when the content is equal.
        if (hasSource && hasTarget && s.REtype == t.REtype && s.REtraitlot == t.REtraitlot) {
            if (DmrRev::SameContent(s, t)) out.contentMatch = 3;
            else if (t.REaction == ActImport || t.REaction == ActBranch || t.REaction == ActInteg) out.contentMatch = 2;
            else out.contentMatch = 1;
        }
        r.RShow = HowCopyFrom;
        r.RSsfrev = r.RSstrev = r.RSetrev = 0;
        r.RSstate = 2;
        r.RSbfile.Set(r.RSffile);
        out.birthRev = out.noMoveAdd = 0;
        ++rows;
        return 1;
    }
}

DmIntegPipe::DmIntegPipe(DbPipe *up, DbPipe *history, DbPipe *resolves, int indirectCredit, int baseSearch, int limit,
                         int tweakBits)
    : DbPipeThru(up),
      indirect(indirectCredit),
      findBase(baseSearch),
      changeLimit(limit),
      tweaks(tweakBits < 0 ? Tunables::Get(TN_DM_INTEG_TWEAKS) : tweakBits) {
    // Set before the restrict pipes below are given the key's address. With a limit of 0 none are
    // made and the history is read without a change limit.
    changeKey.INchange = changeLimit;
    if (history) {
        history->Layout()->CheckSize((int)sizeof(DmrInteged), "IntegCredit");
        integByTarget = new DbPipeProbe(*history->Layout(), history, "INtfile");
        integByPair = new DbPipeProbe(*history->Layout(), new DbPipeShare(history), "INtfile,INffile");
        if (changeLimit) {
            integByTarget = new DbPipeRestrict(integByTarget, &changeKey, "INchange=l");
            integByPair = new DbPipeRestrict(integByPair, &changeKey, "INchange=l");
        }
        integByTarget = new DmPipeResolveHow(integByTarget);
        integByPair = new DmPipeResolveHow(integByPair);
    }
    if (resolves) {
        resolves->Layout()->CheckSize((int)sizeof(DmrResolve), "DmrResolve");
        resolveByTarget = new DmPipeResolveHow(new DbPipeProbe(*resolves->Layout(), resolves, "RStfile"));
        withPending = history != nullptr;
    }
    // The engines' input: candidates with debit names when they see
    // pending records too (that layout is the caller's), else candidates
    // or resolve rows.
    if (history && !resolves) layout->CheckSize((int)sizeof(DmpBranchOut), "DmpBranchOut");
    else if (!history) layout->CheckSize((int)sizeof(DmrResolve), "DmrResolve");
    pending = std::make_unique<DbArray>(*layout);
}

DmIntegPipe::~DmIntegPipe() {
    // The pair reader only shares the history pipe the target reader owns.
    delete integByPair;
    delete integByTarget;
    delete resolveByTarget;
}

int DmIntegPipe::Fetch(void *row, Error *e) {
    if (pendingNext < pending->Count()) {
        layout->CopyRecord(row, pending->Get(pendingNext++));
        if (pendingNext >= pending->Count()) ClearPending();
        ++rows;
        return 1;
    }
    layout->SetLowest(row);
    for (;;) {
        if (!upstream->Fetch(row, e)) return 0;
        if (IntegratePair(row, e)) break;
        // A refused candidate is dropped along with the rows it queued, and reading goes on; here
        // a warning is already enough to end it.
        if (e->GetSeverity() >= E_WARN) return 0;
        layout->SetLowest(row);
        ClearPending();
    }
    ++rows;
    return 1;
}

// Without a resolve pipe the answer is 0, whatever upstream would say.
int DmIntegPipe::InMemory(Error *e) {
    if (!resolveByTarget) return 0;
    return upstream->InMemory(e) && resolveByTarget->InMemory(e);
}

void DmIntegPipe::AddPending(const void *row) { pending->New(row); }

void DmIntegPipe::ClearPending() {
    pending->Clear();
    pendingNext = 0;
}

int DmIntegPipe::PendingCount() const { return pending->Count(); }
