/*
 * Provides two pull-style pipes that turn source revisions into integration candidates, one row
 * per Fetch until it returns 0. The branch pipe maps revisions to target names and folds each run
 * with the same target into one row. The copy pipe joins mapped source heads with target heads and
 * passes on the pairs that need work. Both write the same row type, whose layout is built once per
 * pipe.
 */
#include "dmc/dmintegpipe.h"

#include "dmc/dmsubmitint.h"
#include "map/mappipes.h"
#include "map/pipejoin.h"
#include "map/viewmap.h"
#include "schema/dbpipesort.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"

using namespace DmSubmitInt;

namespace {

// The fields must match the members of DmpBranchOut, because Fetch writes through a cast of the
// raw row pointer. CheckSize is given only the total size, so it cannot notice two int fields
// exchanged.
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
    // Translation can change the order of names, so the source is sorted again before the join.
    // The target is not sorted here and must already arrive in REdfile order.
    DbPipe *sorted = new DbPipeSort(trans, "D2file");
    return new DbPipeJoin(sorted, target, "D2file/REdfile", DbPipeJoin::JK_FULL);
}

// Actions at which a file's history can begin; the branch pipe takes the first one it meets as the
// birth revision.
bool BirthAction(int a) { return a == ActAdd || a == ActBranch || a == ActImport || a == ActPurge || a == ActMoveAdd; }

}  // namespace

DmIntegBranch::DmIntegBranch(DbPipe *source, ViewMap *view, int noBirth, int all, int *maxChangeOut)
    : DbPipeThru(new DbPipeMapTrans(source, "REdfile", view, LHS, "tfile", nullptr, nullptr, false)),
      noDefaultBirth(noBirth), allRevisions(all), maxChange(maxChangeOut) {
    upstream->Layout()->CheckSize((int)sizeof(DmpRevTarget), "DmpRevTarget");
    BranchOutLayout(own);
    layout = &own;
}

DmIntegBranch::~DmIntegBranch() = default;

// State 0 means nothing is read yet, 1 that the next file's first revision waits in the member in,
// 2 that a run is being folded, 3 that the input is used up. Revisions must arrive grouped by
// target, newest first. For edits 5 and 4, an add at 3 and an edit at 2, the row gets RSefrev 5,
// RSsfrev 2 and birthRev 3. With allRevisions, revision 2 also counts and RSsfrev drops to 1.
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
    r.RShow = 6;
    r.RSstate = 1;
    r.RSbfile.Set(r.RSffile);
    out.birthRev = 0;
    out.noMoveAdd = noDefaultBirth ? 0 : 1;
    out.rev = in.rev;
    // Only the first revision of each run is compared, which is the highest one given newest-first
    // input.
    if (maxChange && in.rev.REchange > *maxChange) *maxChange = in.rev.REchange;
    state = 2;
    int last = in.rev.RErev;
    for (;;) {
        const int rev = in.rev.RErev;
        if (out.birthRev <= 0 || allRevisions) {
            r.RSsfrev = r.RSbrev = rev - 1;
            if (BirthAction(in.rev.REaction)) {
                if (out.birthRev <= 0) out.birthRev = rev;
                r.RSbrev = rev;
            }
        }
        // Checked for each revision of the run, even those below the birth revision.
        if (in.rev.REaction == ActMoveAdd) out.noMoveAdd = 0;
        last = rev;
        in = DmpRevTarget();
        if (!upstream->Fetch(&in, e)) {
            // The input has ended but the current row is complete and still returned; the next
            // call gives 0.
            state = 3;
            break;
        }
        if (!Same(in.tfile, r.RStfile)) {
            // The row just read belongs to the next target and stays in the member, so the next
            // call starts from it without reading.
            state = 1;
            break;
        }
    }
    if (e->Test()) return 0;
    // With no birth action in the run, the lowest revision seen stands in: edits 5 and 4 give
    // birthRev 4. With noDefaultBirth it stays 0.
    if (!noDefaultBirth && out.birthRev <= 0) out.birthRev = r.RSbrev = last;
    ++rows;
    return 1;
}

// The cast is valid because CopyJoin returns a DbPipeJoin, which the base class holds as upstream.
DmIntegCopy::DmIntegCopy(DbPipe *source, DbPipe *target, ViewMap *view, int forceCopy, int keep)
    : DbPipeThru(CopyJoin(source, target, view)), join(static_cast<DbPipeJoin *>(upstream)), map(view),
      force(forceCopy), keepTargets(keep) {
    upstream->Layout()->CheckSize((int)sizeof(DmpCopyJoin), "DmpCopyJoin");
    BranchOutLayout(own);
    layout = &own;
}

DmIntegCopy::~DmIntegCopy() = default;

// Loops until a joined pair needs work. Unless forced, pairs with equal content and deleted
// sources without a target are skipped. A target without a source becomes a delete, unless it is
// already deleted or targets are to be kept.
int DmIntegCopy::Fetch(void *row, Error *e) {
    for (;;) {
        joined = DmpCopyJoin();
        if (!upstream->Fetch(&joined, e)) return 0;
        // Bit 1 marks a source row and bit 4 a target row, so 5 means both sides matched.
        const int which = join->Which();
        const bool hasSource = which & 1, hasTarget = which & 4;
        const DmrRev &s = joined.source, &t = joined.target;
        if (hasSource) {
            // Counted before the filters, so sources skipped below are included.
            sourceCount++;
            if (s.REalazy & 2) flaggedCount++;
        }
        if (hasSource && !hasTarget) {
            // Force brings through an ordinary deleted source, but not a move-delete.
            if (s.REaction == ActMoveDelete || (DeleteLike(s.REaction) && !force)) continue;
        } else if (!hasSource) {
            if (DeleteLike(t.REaction) || keepTargets) continue;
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
        if (!hasSource) {
            // There is no source row to name the file, so the target name is mapped back through
            // the view and a delete at revision 0 is made up for it.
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
        // Stays 0 when a side is missing or type or traits differ. Otherwise 3 means equal
        // content, 2 that the target head came from an import, branch or integration, and 1
        // anything else. A 3 occurs only with force, since equal pairs are otherwise skipped
        // above.
        if (hasSource && hasTarget && s.REtype == t.REtype && s.REtraitlot == t.REtraitlot) {
            if (DmrRev::SameContent(s, t))
                out.contentMatch = 3;
            else if (t.REaction == ActImport || t.REaction == ActBranch || t.REaction == ActInteg)
                out.contentMatch = 2;
            else
                out.contentMatch = 1;
        }
        r.RShow = 4;
        r.RSsfrev = r.RSstrev = r.RSetrev = 0;
        r.RSstate = 2;
        r.RSbfile.Set(r.RSffile);
        out.birthRev = out.noMoveAdd = 0;
        ++rows;
        return 1;
    }
}
