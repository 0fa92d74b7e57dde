/*
 * Runs a trial integration and turns the revisions it would bring into a list of changes. The
 * constructor relates source to target by a view, feeds the candidates through an engine, joins
 * the result to source and target revisions, and sorts by change number. One loop then cuts the
 * sorted stream into groups and looks up the change record of each. All of this happens in the
 * constructor under one lock set; the other methods serve or format the stored result, reading at
 * most a full description from the database.
 */
#include "dmc/integ/dminterchanges.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/dmpipechanges.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/integ/dmintegcands.h"
#include "dmc/integ/dmintegpipe.h"
#include "dmc/integ/dmintegpipe2.h"
#include "dmc/integ/dmintegpipe3.h"
#include "dmc/integ/msgdmistat.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpiperestrict.h"
#include "schema/dbpipesort.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"

DmInterchangesData::DmInterchangesData(DmFileArgs &a, DmFileArgs &limits, DmFileArgs &b,
                                       const DmInterchangesRequest &req, Error *e)
    : showTime(req.showTime) {
    dm = b.GetDm();
    services = b.Services();

    if (req.branch || req.stream) {
        ViewMap *second = nullptr;
        viewMap.reset(DmSetupIntegView(a, b, req.branch, req.stream, req.parent, req.forward, req.reverse, 0, 0, 0,
                                       nullptr, e, &second));
        secondMap.reset(second);
    } else {
        viewMap.reset(a.RelateMap(b, 0, 0, e));
    }
    if (e->Test()) return;
    if (!viewMap) {
        e->Set(MsgFileArgs::RelateMapEmpty);
        return;
    }

    DmIntegCandidates cands(a, limits, b, viewMap.get());
    // Copy candidates are opened before the lock set exists, while branch candidates are opened on
    // the lock set itself, hence the two separate places.
    if (req.copy && !cands.OpenCopy(DMA_NO_MAPCHECK, 0, 0, 0, e)) return;

    DbLockSet ls(dm->Env(), a.Caller());
    DbPipe *history = new DbPipeDb(&ls, TBL_INTEGED, DbLockSet::PEEK, 1);
    int probeFlags = DMA_PEEK | DMA_NO_PROTECT | DMA_NO_REMOTE_SPEC;
    if (req.taskTarget) {
        // An order holds five columns at most; the sixth key column
        // rarely tells two records apart.
        history = new DbPipeMerge(history, new DbPipeDb(&ls, TBL_INTEGTX, DbLockSet::PEEK, 1),
                                  "INtfile,INffile,INsfrev,INefrev,INstrev", 0);
        probeFlags |= DMA_ALL_REVTX;
    }
    if (!req.copy && !cands.OpenBranch(ls, DMA_PEEK | DMA_NO_MAPCHECK, 0)) {
        // No engine has taken history over yet, so this exit must free it.
        delete history;
        return;
    }
    DbPipe *upstream = cands.TakeChain();
    // A copy or a task target gets engine 3 even when engine3 is 0. A copy also passes 0 as its
    // change limit, which leaves the limit to the fetch loop below.
    DbPipe *engine;
    // Engine 3 splits each range into the runs of revisions that bring
    // the target something, so a change whose lines the target already
    // holds is not listed although later ones are.
    if (req.copy || req.engine3 || req.taskTarget)
        engine = new DmIntegPipe3(upstream, history, nullptr, nullptr, secondMap ? secondMap.get() : viewMap.get(),
                                  nullptr, 1, 0, 0, 1, req.copy, req.copy ? 0 : req.changeLimit, -1, a.Caller());
    else engine = new DmIntegPipe2(upstream, history, nullptr, 1, 0, req.changeLimit);

    b.CopyMaxCommitChange(a);
    auto *targets = new DbPipeProbe(*engine->Layout(), DmOpenAccessPipe(ls, b, b, nullptr, probeFlags, DMK_NOLIMITS),
                                    "RStfile/REdfile");
    DbPipe *sourceRevs =
        DmOpenAccessPipe(ls, b, b, nullptr, DMA_PEEK | DMA_NO_PROTECT | DMA_NO_REMOTE_SPEC, DMK_NOLIMITS);
    // The join borrows the probe: it goes after the chain.
    std::unique_ptr<DbPipe> ownTargets(targets);
    // The grouping loop compares a row only with the one before it, so it depends on this sort:
    // unsorted rows would list a change once for each separate run.
    std::unique_ptr<DbPipe> chain(
        new DbPipeSort(new DmPipeChanges3(b, engine, sourceRevs, targets, "RSffile/REdfile", &streamName), "REchange",
                       (DbKeepAlive *)b.Caller()));

    DmrChange key;
    key.CHuser.Set(req.user);
    // Finds the change record of a source revision. A user filter makes the lookup miss for other
    // users' changes. key is declared earlier and so outlives the restriction that points to it.
    DbPipe *lookup =
        new DbPipeProbe(*GetSchemas().rev, new DbPipeDb(&ls, TBL_CHANGE, DbLockSet::PEEK, 1), "REchange/CHchange");
    if (!req.user.IsEmpty()) lookup = new DbPipeRestrict(lookup, &key, "CHuser");
    std::unique_ptr<DbPipe> changeLookup(lookup);

    if (!ls.Lock(e)) return;
    DmrRev rev;
    int previous = -1, i = 0;
    bool held = false;
    Change pendingChange;
    // Ends the open group, if there is one, with an exclusive bound. With files, two revisions of
    // change 100 and one of change 105 give [0,2) and [2,3).
    auto close = [&](int at) {
        if (!held) return;
        pendingChange.end = at;
        changes.push_back(pendingChange);
        held = false;
    };
    while (chain->Fetch(&rev, e)) {
        // The history is cut at the limit, and so are the changes listed.
        if (req.changeLimit && rev.REchange > req.changeLimit) {
            rev = DmrRev();
            continue;
        }
        // With files, positions count stored revisions; without, they count the rows that passed
        // the limit, those of filtered changes included. Two rows of another user's change
        // followed by one wanted row give [0,1) with files and [2,3) without.
        const int at = req.files ? (int)revisions.size() : i;
        if (rev.REchange != previous) {
            close(at);
            previous = rev.REchange;
            changeLookup->Probe(&rev);
            pendingChange = Change();
            // When the lookup misses, held stays false, so none of the rows of this change are
            // stored and no group is added.
            if (changeLookup->Fetch(&pendingChange.row, e)) {
                held = true;
                pendingChange.first = at;
            }
            if (e->Test()) break;
        }
        if (req.files && held) revisions.push_back(rev);
        i++;
        rev = DmrRev();
    }
    // The last group has no following change to close it.
    close(req.files ? (int)revisions.size() : i);
    // The chain is local to the constructor, so its reason has to be picked up here for NoRows.
    if (changes.empty()) reason = chain->Reason(0);
    ls.UnlockAll();
}

DmInterchangesData::~DmInterchangesData() = default;

const DmInterchangesData::Change *DmInterchangesData::Next() {
    if (next >= (int)changes.size()) return nullptr;
    return &changes[(size_t)next++];
}

StrBuf DmInterchangesData::Description(const Change &c, int longForm) const {
    StrBuf out;
    if (longForm) {
        DmrDesc desc;
        desc.DEkey = c.row.CHkey;
        // A failed read is kept in a local Error and never reaches the caller, who gets the short
        // description instead.
        Error de;
        if (dm->GetDesc(desc, 0, &de) && !de.Test()) {
            out.Set(desc.DEdesc);
            return out;
        }
    }
    out.Set(c.row.CHdesc);
    return out;
}

void DmInterchangesData::Format(const Change &c, int longForm, Error *e) const {
    StrBuf desc;
    if (longForm) {
        desc << "\n\n";
        desc.AppendIndented(Description(c, 1));
    } else {
        // The one-line form cuts the text to 32 and quotes it.
        desc << " '" << DmvShortenDesc(c.row.CHdesc, 32) << "'";
    }
    e->Set(MsgDmIstat::ChangeLine) << FmtChangeTitle(c.row.CHchange)
                                   << (showTime ? DmvFmtDate(c.row.CHdate) : DmvFmtDateDay(c.row.CHdate))
                                   << c.row.CHuser << c.row.CHclient << desc;
}

void DmInterchangesData::FormatRevision(int i, int actionLevel, Error *e) const {
    const DmrRev &r = Revision(i);
    e->Set(MsgDmIstat::RevisionLine) << r.REdfile << FmtRevSpec(r.RErev) << DmvFmtAction(r.REaction, actionLevel);
}

void DmInterchangesData::NoRows(const StrPtr &source, const StrPtr &target, Error *e) const {
    if (!changes.empty()) return;
    DmNoRowsError(e, nullptr, 0, reason ? *reason : MsgDmIstat::AllIntegrated, &source, &target);
}
