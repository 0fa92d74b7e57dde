/*
 * Works out, for one candidate at a time, which source revisions have already reached the target,
 * by following integration and pending records from file to file. IntegratePair drops the previous
 * pair's state and runs CreditPass, which fills a set of credited ranges and a list of chains. The
 * chains narrow the row, CopyPoint may raise its start, and BaseSearch climbs the same chains to
 * pick a base. Records are read when an edge first needs them. A context keeps its ranges and its
 * place in the queue, so later walks go on from earlier ones.
 */
#include "dmc/integ/dmintegpipe2.h"

#include "db/dbarray.h"
#include "dmc/integ/dmhow.h"
#include "dmc/integ/msgdminteg.h"
#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

int Level() { return Tunables::Get(DT_DMC); }

const char *How(DmIntegHow how) { return DmvFmtIntegHow(how, 999).Text(); }
const char *Rev(int rev) { return FmtRevSpec(rev).Text(); }
const char *Range(int lo, int hi) { return FmtRevRangeSpec(lo, hi).Text(); }

// The ranges of a credit row as the how algebra reads them.
DmrInteged Ranges(const DmrResolve &r) {
    DmrInteged i;
    i.INsfrev = r.RSsfrev;
    i.INefrev = r.RSefrev;
    i.INstrev = r.RSstrev;
    i.INetrev = r.RSetrev;
    i.INhow = r.RShow;
    return i;
}

// The source revisions a record of this how stands for, from its range
// (lo, hi]: Merge and Ignore ones are (lo, hi] and may be left out by
// the walk's mode; Whole is (0, hi], Plain (lo, hi], Before (0, lo].
enum Span { NoSpan, Merge, Whole, Ignore, Plain, Before };

// lo and hi are rewritten in place, so callers pass copies. A record of (4, 7] stays (4, 7] for a
// merge, becomes (0, 7] for a copy and (0, 4] for a Before one. A how without a case, such as
// HowEditInto, earns no credit.
Span SpanOf(DmIntegHow how, int &lo, int &hi) {
    switch (how) {
    case HowMergeFrom:
    case HowMergeInto:
    case HowEditFrom: return Merge;
    case HowBranchFrom:
    case HowBranchInto:
    case HowCopyFrom:
    case HowCopyInto:
    case HowAddFrom:
    case HowMovedFrom:
    case HowBranchFrom2:
    case HowMovedFromUndid: lo = 0; return Whole;
    case HowIgnored:
    case HowIgnoredBy:
    case HowUndid:
    case HowUndoneBy: return Ignore;
    case HowDeleteFrom:
    case HowDeleteInto: return Plain;
    case HowAddInto:
    case HowMovedInto:
    case HowDeleteInto2:
    case HowMovedIntoUndone:
        hi = lo;
        lo = 0;
        return Before;
    default: return NoSpan;
    }
}

bool NoCreditBack(DmIntegHow how) {
    return how == HowEditInto || how == HowAddInto || how == HowMovedInto || how == HowDeleteInto2;
}

}   // namespace

DmIntegPipe2::DmIntegPipe2(DbPipe *up, DbPipe *history, DbPipe *resolves, int indirectCredit, int baseSearch, int limit)
    : DmIntegPipe(up, history, resolves, indirectCredit, baseSearch, limit, 0) {
    // Each record read is stored as a Credit, so the resolve fields come first and the four
    // integers follow in the struct's order. CheckSize is given only the struct's size, so that
    // order has to be kept by hand.
    creditLayout.Append(*GetSchemas().resolve);
    creditLayout.PlaceField(DmvTypeInt::Get(), "rowIndex");
    creditLayout.PlaceField(DmvTypeInt::Get(), "ownNode");
    creditLayout.PlaceField(DmvTypeInt::Get(), "sourceNode");
    creditLayout.PlaceField(DmvTypeInt::Get(), "used");
    creditLayout.SetTrace("IntegCreditRow");
    creditLayout.CheckSize((int)sizeof(Credit), "IntegCreditRow");
    credits = std::make_unique<DbArray>(creditLayout);
    SetEmptyReason(&MsgDmInteg::AllIntegrated);
}

DmIntegPipe2::~DmIntegPipe2() = default;

// The contexts in the nodes and the entries of chain point into links, and rows name nodes by
// index, so none of the four may outlive the others.
void DmIntegPipe2::Clear() {
    credits->Clear();
    files.clear();
    chain.clear();
    links.clear();
}

int DmIntegPipe2::FindOrAddFile(const StrPtr &name) {
    for (size_t i = 0; i < files.size(); i++)
        if (files[i]->name.Length() == name.Length() && !StrPtr::SCompare(files[i]->name, name)) return (int)i;
    files.push_back(std::make_unique<Node>());
    files.back()->name.Set(name);
    return (int)files.size() - 1;
}

DmIntegPipe2::Link *DmIntegPipe2::NewLink() {
    links.push_back(std::make_unique<Link>());
    return links.back().get();
}

// Starts a chain without a record: row stays -1, and the loops that climb the parents stop there.
DmIntegPipe2::Link *DmIntegPipe2::RootEdge(int node, int kind) {
    Link *l = NewLink();
    l->node = node;
    l->kind = kind;
    return l;
}

// Leaves ranges, edges and sameAs as they are, so a context that has been walked must be replaced
// by a fresh one before it is started again.
void DmIntegPipe2::Start(Context &c, int target, int own, int mode, int minRev) {
    c.next = 0;
    c.mode = mode;
    c.target = target;
    c.own = own;
    c.minRev = minRev;
}

int DmIntegPipe2::IntegratePair(void *row, Error *e) {
    DmrResolve &x = *static_cast<DmrResolve *>(row);
    // Rows carry a birth revision only when history is read (the frame
    // checks the layout).
    int *birthRev = integByTarget ? &static_cast<DmpBranchOut *>(row)->birthRev : nullptr;
    if (Level() >= 3)
        DebugPrintf("start debit %s %s%s\n", x.RStfile.Text(), x.RSffile.Text(), Range(x.RSsfrev, x.RSefrev));

    Clear();
    const int c = FindOrAddFile(x.RStfile);
    const int s = FindOrAddFile(x.RSffile);
    const int d = integByTarget && resolveByTarget ? FindOrAddFile(static_cast<DmpIntegDebit *>(row)->debitFile) : -1;

    Context &toTarget = files[(size_t)s]->towardTarget;
    Start(toTarget, c, s, 0, x.RSsfrev);
    // When history is read, the first root takes only the records between this target and source,
    // which may settle the whole range. The second then reads all the target's records, to go on
    // to other files.
    toTarget.edges.push_back(RootEdge(c, 1));
    toTarget.edges.push_back(RootEdge(c, 2));
    if (d >= 0) toTarget.edges.push_back(RootEdge(d, 7));
    // Revisions up to the row's start count as held from the outset: for a row of (3, 8] the walk
    // is done once 4 to 8 are credited without a gap.
    toTarget.ranges.Add(0, x.RSsfrev);

    if (CreditPass(toTarget, x.RSefrev, &chain, e)) return 0;

    // Narrow the range to what the chains did not cover.
    CreditRanges covered;
    covered.Add(0, x.RSsfrev);
    int targetEnd = 0;
    for (Link *g : chain) {
        const DmrResolve &r = Row(g->row).r;
        int lo = r.RSsfrev, hi = r.RSefrev;
        // Merged revisions are credited, not narrowed away.
        const Span span = SpanOf(g->how, lo, hi);
        if (span != NoSpan && span != Merge) covered.Add(lo, hi);
        if (!NoCreditBack(g->reverseHow)) {
            // origin is the record the chain began with at a root, so its RSetrev is a revision on
            // the target's side however long the chain is. Chains beginning at 2 and 5 give 5;
            // none gives 0.
            const int t = Row(g->origin).r.RSetrev;
            if (t > targetEnd) targetEnd = t;
        }
    }
    x.RSstrev = x.RSetrev = targetEnd;
    // The start comes from the walk's ranges, which include merges, and the end from covered,
    // which leaves them out. A merged revision can so move the start up but does not cut the end.
    x.RSsfrev = toTarget.ranges.CreditedThrough();
    x.RSefrev = covered.RangeStart(x.RSefrev);

    // What is left ends before the birth revision, as with birth 6 and end 5, so there is no
    // candidate.
    if (birthRev && *birthRev > x.RSefrev) return 0;
    if (const int point = CopyPoint(x, s, c, e); point > x.RSsfrev)
        // Past a copy point, revisions credited before it count too.
        x.RSsfrev = toTarget.ranges.CoveredFrom(point);
    if (x.RSsfrev >= x.RSefrev) return 0;
    if (!findBase) return 1;

    // BaseSearch asks only about the target and files named in the chains, and their nodes exist
    // by now; nodes added later need no start. The source's towardTarget is skipped because it
    // still holds the first walk, which BaseSearch carries on.
    for (size_t i = 0; i < files.size(); i++) {
        const int n = (int)i;
        Node &node = *files[i];
        if (n != c && n != s && n != d) {
            Start(node.towardTarget, c, n, 0, 0);
            node.towardTarget.edges.push_back(RootEdge(c, 3));
            if (d >= 0) node.towardTarget.edges.push_back(RootEdge(d, 7));
        }
        if (n != d && n != s) {
            // Mode 2 leaves ignored and undone records out on the way to the source, while walks
            // toward the target count them.
            Start(node.towardSource, s, n, 2, 0);
            node.towardSource.edges.push_back(RootEdge(s, 3));
        }
    }
    BaseSearch(chain, x, birthRev, c, e);
    return 1;
}

// Example with need 3: l's record copied revision 3 of one file as revision 2 of a second, and its
// parent copied revision 2 of the second as revision 5 of a third. The 2s meet, so 5 equals 3. Had
// the parent taken revision 4, the chain would fail.
bool DmIntegPipe2::SameAs(const Link *l, int need) const {
    if (DmHow::ClassOf(l->how) != DmHow::Copy || DmHow::IsInto(l->how) || Row(l->row).r.RSefrev != need) return false;
    // Each copy must be of the very revision the next one made.
    for (; l->parent && l->parent->row >= 0; l = l->parent)
        if (Row(l->parent->row).r.RSefrev != Row(l->row).r.RSetrev) return false;
    return true;
}

int DmIntegPipe2::CopyPoint(const DmrResolve &x, int s, int c, Error *e) {
    if (!integByTarget) return x.RSsfrev;
    Link *own = RootEdge(s, 3);
    LoadEdge(own, s, e);
    if (e->GetSeverity() >= E_WARN) return x.RSsfrev;
    // The newest copy: it replaced everything before it.
    int best = -1;
    for (int i = own->first; i < own->end; i++) {
        const DmrResolve &r = Row(i).r;
        const int from = Row(i).sourceNode;
        if ((r.RShow != HowBranchFrom && r.RShow != HowCopyFrom) || from == s || from == c) continue;
        if (r.RSetrev <= x.RSsfrev || r.RSetrev > x.RSefrev) continue;
        // Only the newest copy is tried. With a row of (2, 9] and copies that made source
        // revisions 4 and 7, 7 is tested; if the target has no equal of it, the row's start is
        // returned without a look at 4.
        if (best < 0 || r.RSetrev > Row(best).r.RSetrev) best = i;
    }
    if (best < 0) return x.RSsfrev;
    const Credit &copy = Row(best);
    Context &held = files[(size_t)copy.sourceNode]->towardTarget;
    Start(held, c, copy.sourceNode, 0, 0);
    held.sameAs = true;
    held.edges.push_back(RootEdge(c, 3));
    const int credited = CreditPass(held, copy.r.RSefrev, nullptr, e);
    // The base search walks this context afresh.
    held = Context();
    if (!credited) return x.RSsfrev;
    if (Level() >= 3)
        DebugPrintf("copy %s%s of %s%s equals a target revision\n", x.RSffile.Text(), Rev(copy.r.RSetrev),
                    copy.r.RSffile.Text(), Rev(copy.r.RSefrev));
    return copy.r.RSetrev;
}

void DmIntegPipe2::LoadEdge(Link *edge, int own, Error *e) {
    // An edge is resolved once. After that first and end fix its rows, even when the node is read
    // again from another pipe and its own range moves on.
    if (edge->node == -1) return;
    Node &n = *files[(size_t)edge->node];
    // Reads only when the edge asks for a bit the node lacks. A node read by pair has loaded 1; an
    // edge of kind 2 gives 2 & ~1 = 2, so it is read again by target and loaded becomes 3. Later
    // edges of kind 3 reuse those rows.
    if (edge->kind & ~n.loaded) {
        n.loaded = edge->kind | 1;
        n.first = credits->Count();
        // Without a history pipe, edges of whatever kind read the pending records. Otherwise bit 4
        // outranks bit 2, and bit 1 alone probes by pair.
        DbPipe *pipe = !integByTarget || (n.loaded & 4) ? resolveByTarget
                       : (n.loaded & 2)                 ? integByTarget
                                                        : integByPair;
        if (pipe) {
            probeKey.RStfile.Set(n.name);
            probeKey.RSffile.Set(files[(size_t)own]->name);
            pipe->Probe(&probeKey);
            DbPipe::FetchAll(pipe, credits.get(), e);
            // Nodes may be added below; n stays valid (nodes are held by
            // pointer).
            for (int i = n.first; i < credits->Count(); i++) {
                Credit &r = Row(i);
                r.rowIndex = i;
                r.ownNode = edge->node;
                r.sourceNode = FindOrAddFile(r.r.RSffile);
                r.used = 0;
            }
            if (pipe == resolveByTarget && credits->Count() > n.first)
                SetEmptyReason(&MsgDmInteg::AllIntegratedPending);
        }
        n.end = credits->Count();
    }
    edge->first = n.first;
    edge->end = n.end;
    edge->node = -1;
}

// Joins a record to the chain that led to its file and works out what the chain as a whole amounts
// to. On 0 the record cannot continue the chain and the link, partly filled, must not be used.
int DmIntegPipe2::LinkRow(Link *l, Link *parent, int row) {
    const Credit &r = Row(row);
    l->row = l->origin = row;
    l->parent = parent;
    l->how = r.r.RShow;
    l->reverseHow = DmIntegHowReverse(r.r.RShow);
    l->stopped = 0;
    l->kind = 3;
    l->node = r.sourceNode;
    if (parent->row < 0) return 1;

    const Credit &q = Row(parent->row);
    // If the parent made revision 5 of a file from this one, a record that took that same revision
    // 5 the other way would only send the chain back.
    if (q.ownNode == r.sourceNode && q.r.RSetrev == r.r.RSefrev) return 0;
    // Once a chain has taken an into record, only into records may follow.
    if (DmHow::IsInto(q.r.RShow) && !DmHow::IsInto(r.r.RShow)) return 0;
    const int code = DmHow::OverlapCode(Ranges(q.r), Ranges(r.r));
    // stopped is handed down: after one code below 3 the rest of the chain refuses codes 6 and 7,
    // which pass otherwise. Code 0 sets it by itself and is refused at once.
    l->stopped = parent->stopped || code < 3;
    if (l->stopped && (code == 0 || code == 6 || code == 7)) return 0;
    const DmIntegHow how = DmHow::CombineHow(code, parent->how, l->how);
    l->reverseHow = DmHow::CombineReverseHow(code, parent->reverseHow, l->reverseHow);
    l->how = how;
    if (!NoCreditBack(l->how) && (r.r.RShow == HowBranchInto || r.r.RShow == HowCopyInto)) {
        // A branch or copy into a file this chain already passed through
        // at an earlier revision gives no credit.
        for (const Link *up = parent; up && up->row >= 0; up = up->parent)
            if (Row(up->row).ownNode == r.sourceNode) {
                // If the chain went through the file at revision 3 and this record took its
                // revision 5, 3 < 5 and the how becomes HowEditInto, which has no span. The link
                // stays usable for going further.
                if (Row(up->row).r.RSetrev < r.r.RSefrev) l->how = HowEditInto;
                break;
            }
    }
    l->origin = parent->origin;
    return 1;
}

// Returns 1 once credit reaches need without a gap. 0 means that the queue ran out or that a load
// raised a warning or worse; only e tells these apart. next stays at the edge where the walk
// stopped, so a later call with a higher need resumes there.
int DmIntegPipe2::CreditPass(Context &c, int need, std::vector<Link *> *chainOut, Error *e) {
    const int level = Level();
    if (level >= 4) DebugPrintf("credit %d-%d need %s\n", c.target, c.own, Rev(need));
    if (c.ranges.CreditedThrough() >= need) return 1;
    const int maxact = Tunables::Get(TN_DM_INTEG_MAXACT);
    // The queue grows while it is walked, hence the index. New edges go to the end, so nearer
    // files are read before farther ones.
    for (; c.next < c.edges.size(); c.next++) {
        Link *edge = c.edges[c.next];
        // In the first walk a record that led nowhere is marked used, and other chains that arrive
        // at it do not expand it again. Walks without chainOut ignore the mark.
        if (chainOut && edge->row >= 0 && Row(edge->row).used) continue;
        LoadEdge(edge, c.own, e);
        if (e->GetSeverity() >= E_WARN) return 0;
        bool took = false;
        if (edge->kind & 1) {
            for (int i = edge->end - 1; i >= edge->first; i--) {
                const Credit &r = Row(i);
                if (r.sourceNode != c.own || r.r.RSefrev < c.minRev) continue;
                Link *l = NewLink();
                if (!LinkRow(l, edge, i)) continue;
                took = true;
                int lo = r.r.RSsfrev, hi = r.r.RSefrev;
                const Span span = SpanOf(l->how, lo, hi);
                if (c.sameAs) {
                    if (SameAs(l, need)) return 1;
                    continue;
                }
                const bool credit =
                    span != NoSpan && !(span == Merge && c.mode == 1) && !(span == Ignore && c.mode == 2);
                const int applied = credit ? c.ranges.Add(lo, hi) : 0;
                if (level >= (applied ? 4 : 5)) {
                    DebugPrintf("credit %s %s (%s)\n", applied ? "applied" : "skipped", Range(lo, hi), How(l->how));
                    if (level >= 5) DumpChain(l);
                }
                if (c.ranges.CreditedThrough() >= need) {
                    if (level >= 4) DebugPrintf("credit done all\n");
                    return 1;
                }
                if (chainOut) {
                    Link *copy = NewLink();
                    *copy = *l;
                    chainOut->push_back(copy);
                }
            }
        }
        if (indirect && (edge->kind & 2)) {
            for (int i = edge->end - 1; i >= edge->first; i--) {
                const Credit &r = Row(i);
                if (chainOut && r.used) continue;
                // Records from the source count as credit and are not expanded, and a step back to
                // the target would only make a loop.
                if (r.sourceNode == c.target || r.sourceNode == c.own) continue;
                Link *l = NewLink();
                if (!LinkRow(l, edge, i)) continue;
                // Bounds the work: above this size no more edges are queued, but those already
                // there are still walked.
                if ((int)c.edges.size() > maxact) break;
                c.edges.push_back(l);
                took = true;
            }
        }
        if (chainOut && !took && edge->kind == 3 && edge->row >= 0) Row(edge->row).used = 1;
    }
    if (level >= 4) {
        StrBuf t;
        c.ranges.Dump(t);
        DebugPrintf("credit done %s\n", t.Text());
    }
    return 0;
}

void DmIntegPipe2::BaseSearch(std::vector<Link *> &path, DmrResolve &x, int *birthRev, int target, Error *e) {
    const int level = Level();
    int best = -999999, bestLink = -1, bestRev = 0;
    StrBuf bestFile;
    for (size_t k = 0; k < path.size(); k++) {
        Link *link = path[k];
        const DmrResolve &top = Row(link->row).r;
        const int originEnd = Row(link->origin).r.RSetrev;
        // Adds the revisions at both ends of the chain: source 6 and target 4 give 10, which beats
        // 7 and 2. A tie keeps the earlier chain, and best rises only when a base is found.
        const int reach = top.RSefrev + originEnd;
        if (level >= (reach > best ? 4 : 5)) {
            DebugPrintf("base %d search reach %d (%s;%s)\n", (int)k, reach, Rev(top.RSefrev), Rev(originEnd));
            DumpChain(link);
        }
        if (reach <= best) continue;
        if (x.RSefrev < top.RSefrev) {
            if (level >= 4) DebugPrintf("base skipped %s > %s\n", Rev(top.RSefrev), Rev(x.RSefrev));
            continue;
        }
        StrBuf file;
        int cand = 0;
        bool found = false;
        auto attempt = [&] {
            if (level >= 4) DebugPrintf("base %d attempt %s%s\n", (int)k, file.Text(), Rev(cand));
        };
        for (Link *l = link; l && l->row >= 0 && !found; l = l->parent) {
            const Credit &r = Row(l->row);
            file.Set(r.r.RSffile);
            // The step before left cand at the revision it made in this file. If that was 4 and
            // this record took the file up to 6, 4 stays; if only up to 3, 3 is used.
            if (l == link || r.r.RSefrev < cand) cand = r.r.RSefrev;
            Node &src = *files[(size_t)r.sourceNode];
            if (l == link) {
                attempt();
                if (CreditPass(src.towardTarget, cand, nullptr, e)) {
                    found = true;
                    break;
                }
            }
            if (birthRev && *birthRev > 0) {
                if (l != link) {
                    attempt();
                    // A file between the two serves as base only if its revisions up to cand have
                    // reached both sides.
                    if (CreditPass(src.towardTarget, cand, nullptr, e) &&
                        CreditPass(src.towardSource, cand, nullptr, e)) {
                        found = true;
                        break;
                    }
                }
                file.Set(r.r.RStfile);
                cand = r.r.RSetrev;
                if (r.ownNode == target) {
                    attempt();
                    // This is a revision of the target itself, so only the way to the source has
                    // to be checked.
                    if (CreditPass(files[(size_t)target]->towardSource, cand, nullptr, e)) {
                        found = true;
                        break;
                    }
                }
            }
        }
        if (found) {
            best = reach;
            bestLink = (int)k;
            bestFile.Set(file);
            bestRev = cand;
            if (level >= 4) DebugPrintf("base %d possible %s%s\n", (int)k, file.Text(), Rev(cand));
        }
    }
    // Without a base the row keeps what it came with, birth revision included.
    if (bestLink < 0) return;
    x.RSbfile.Set(bestFile);
    x.RSbrev = bestRev;
    if (birthRev) *birthRev = 0;
    if (level >= 3) {
        const Link *l = path[(size_t)bestLink];
        DebugPrintf("base %d found %s%s reach %d (%s;%s)\n", bestLink, x.RSbfile.Text(), Rev(x.RSbrev), best,
                    Rev(Row(l->row).r.RSefrev), Rev(Row(l->origin).r.RSetrev));
        if (level >= 4) DumpChain(l);
    }
}

void DmIntegPipe2::DumpChain(const Link *l) {
    for (; l && l->row >= 0; l = l->parent) {
        const Credit &r = Row(l->row);
        StrBuf line;
        line.Append("... ");
        line.Append(r.rowIndex);
        line << " " << r.r.RStfile << FmtRevRangeSpec(r.r.RSstrev, r.r.RSetrev) << " ";
        line << DmvFmtIntegHow(r.r.RShow, 999) << " " << r.r.RSffile << FmtRevRangeSpec(r.r.RSsfrev, r.r.RSefrev);
        line << " (" << DmvFmtIntegHow(l->how, 999) << ",";
        line << DmvFmtIntegHow(l->reverseHow, 999) << ")\n";
        DebugPrintf("%s", line.Text());
    }
}
