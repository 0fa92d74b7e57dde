// diff2 pairs the graph files of its two arguments on the right side's
// names; diff joins a workspace's have rows, opened files and the graph
// files it would sync.
#include "dmc/graph/dmdiffgraph.h"

#include <algorithm>
#include <cstring>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/graph/dmsyncgraph.h"
#include "dmc/reports/dmdiffmsg.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "support/datetime.h"
#include "support/digest.h"

namespace {

const StrRef kEmpty("");

// The graph files of every repository of the client that the bundle's
// argument and protections admit.
void LoadGraphFiles(DmFileArgs &args, std::vector<DmpGraphRev> &out, Error *e) {
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller ? (const StrPtr &)caller->client.DOname : (const StrPtr &)kEmpty;
    ViewMap *limit = args.ClientSyntax() ? args.LimitMap() : args.LimitLHS();
    std::unique_ptr<DbPipe> chain(new DmGraphPipe(args.GetDm(), args, client, nullptr, DmGraphRepoPipe::AllRepos, e));
    if (e->Test()) return;
    // Each wrapper takes the pipe before it through release(), so chain holds the outermost one
    // and nothing here frees an inner pipe.
    chain = std::make_unique<DmPipeAccess>(chain.release(), args.AccessMap(), limit);
    if (limit) chain = std::make_unique<DbPipeMapCheck>(chain.release(), "REdfile", limit, LHS);
    DbArray rows(GraphRevLayout());
    // A failed Fetch ends the loop just as the last row does, and rows read before it are still
    // appended, so the caller has to test e before using out.
    void *row = rows.NewRecord();
    while (!e->Test() && chain->Fetch(row, e)) rows.Put(row, e);
    rows.FreeRecord(row);
    for (int i = 0; i < rows.Count(); i++) out.push_back(*(const DmpGraphRev *)rows.Get(i));
}

// A blob id is a SHA-1 digest, 20 raw bytes that may hold zeros, where a string compare would stop
// short.
bool SameId(const unsigned char *a, const unsigned char *b) { return !memcmp(a, b, 20); }

// Plain byte order, case-sensitive. The sorts and the merge below go by it, and both inputs of the
// merge have to be in this one order.
int Compare(const StrPtr &a, const StrPtr &b) { return strcmp(a.Text(), b.Text()); }

StrBuf Date(int32_t t) {
    char buf[64];
    DateTime::FmtUtcZone(t, buf);
    return StrBuf(buf);
}

}   // namespace

// Seven digits end half way through the fourth byte: bytes 12 34 56 78 give "#1234567". Different
// blobs can share this text, so it is for display and SameId decides equality.
StrBuf GraphBlobRev(const unsigned char *id) {
    StrBuf hex, out("#");
    Sha1::FmtHex(id, hex);
    out.Append(hex.Text(), 7);
    return out;
}

// --- diff -------------------------------------------------------------------------

DmDiffGraphData::DmDiffGraphData(DmFileArgs &args, int mode, Error *e) {
    // Three lists are read in full, then joined in memory and cut down to what mode asks for. With
    // no dm or no caller there is no workspace to read: rows stays empty and e is left as it was.
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    if (!dm || !caller) return;
    DmGraphHave have(args, e);
    if (e->Test()) return;
    std::vector<DmpGraphRev> files;
    {
        DmGraphPipe pipe(dm, args, caller->client.DOname, nullptr, DmGraphRepoPipe::HaveStart, e);
        if (e->Test()) return;
        // files gets copies, since the array is reached through pipe, which is gone at the end of
        // this block.
        DbArray &all = pipe.Rows();
        for (int i = 0; i < all.Count(); i++) files.push_back(*(const DmpGraphRev *)all.Get(i));
    }
    std::vector<DmrWorkingG> opened;
    {
        // The block bounds the lock set to this read. The pipe is opened on the set before Lock
        // and, being declared after it, is destroyed before it.
        DbLockSet ls(dm->Env(), caller);
        std::unique_ptr<DbPipe> work(DmOpenWorkingPipe(ls, args, 0, 1, TBL_WORKINGG));
        if (!ls.Lock(e)) return;
        DmrWorkingG w;
        while (work->Fetch(&w, e)) {
            opened.push_back(w);
            w = DmrWorkingG();
        }
        // Fetch can also stop on an error; without this test a short list would pass for the
        // whole.
        if (e->Test()) return;
    }
    // The full join of have and opened rows on the workspace path.
    std::vector<DmpDiffGraph> joined;
    DbArray &haves = have.Rows();
    for (int i = 0; i < haves.Count(); i++) {
        DmpDiffGraph r;
        r.have = *(const DmpGraphHave *)haves.Get(i);
        r.which = DmpDiffGraph::HasHave;
        joined.push_back(std::move(r));
    }
    std::sort(joined.begin(), joined.end(),
              [](const DmpDiffGraph &a, const DmpDiffGraph &b) { return Compare(a.have.HAcfile, b.have.HAcfile) < 0; });
    for (const DmrWorkingG &w : opened) {
        auto at = std::lower_bound(joined.begin(), joined.end(), w.WOcfile, [](const DmpDiffGraph &a, const StrBuf &k) {
            return (a.which & DmpDiffGraph::HasHave) && Compare(a.have.HAcfile, k) < 0;
        });
        if (at != joined.end() && (at->which & DmpDiffGraph::HasHave) && at->have.HAcfile == w.WOcfile) {
            at->work = w;
            at->which |= DmpDiffGraph::HasOpened;
            continue;
        }
        DmpDiffGraph r;
        r.work = w;
        r.which = DmpDiffGraph::HasOpened;
        joined.insert(at, std::move(r));
    }
    // Each probes the repository's files on its depot path.
    std::sort(files.begin(), files.end(),
              [](const DmpGraphRev &a, const DmpGraphRev &b) { return Compare(a.REdfile, b.REdfile) < 0; });
    for (DmpDiffGraph &r : joined) {
        // The have row's depot path wins when a row has both. dfile refers into r, so it can't be
        // used once r is moved away.
        const StrBuf &dfile = (r.which & DmpDiffGraph::HasHave) ? r.have.HAdfile : r.work.WOdfile;
        auto at = std::lower_bound(files.begin(), files.end(), dfile,
                                   [](const DmpGraphRev &a, const StrBuf &k) { return Compare(a.REdfile, k) < 0; });
        // A row without a repository file is dropped in either mode, so a newly added file that no
        // repository holds yet gives no diff row.
        if (at == files.end() || !(at->REdfile == dfile)) continue;
        r.file = *at;
        // which is now 5 for have and file, 6 for opened and file, 7 for all three.
        r.which |= DmpDiffGraph::HasFile;
        const bool isOpened = r.which & DmpDiffGraph::HasOpened;
        if (mode == Opened) {
            if (isOpened && r.work.WOaction != ActDelete) rows.push_back(std::move(r));
        } else if (!isOpened && (r.which & DmpDiffGraph::HasHave)) {
            // The type lookup gets its own Error, so its failure neither ends the loop nor reaches
            // the caller. The row is kept either way, and Type() then reads whatever r.file holds.
            Error dropped;
            args.GraphFileType(nullptr, &r.file, nullptr, nullptr, &dropped);
            rows.push_back(std::move(r));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const DmpDiffGraph &a, const DmpDiffGraph &b) {
        return Compare(a.ClientFile(), b.ClientFile()) < 0;
    });
}

DmDiffGraphData::~DmDiffGraphData() = default;

// One pass: the cursor never goes back, and null means the end. The pointer stays good as long as
// the object does, because rows doesn't change after the constructor.
const DmpDiffGraph *DmDiffGraphData::Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }

void DmDiffGraphData::Header(const DmpDiffGraph &row, const StrPtr &localPath, Error *e) const {
    const StrBuf &dfile = (row.which & DmpDiffGraph::HasOpened) ? row.work.WOdfile : row.file.REdfile;
    e->Set(MsgDmDiffGraph::Header) << dfile << localPath;
}

void DmDiffGraphData::CheckEmpty(const StrPtr *arg, Error *e) const {
    // Looks at rows, not at the cursor, so the answer is the same before and after the rows are
    // handed out.
    if (rows.empty()) DmNoRowsError(e, nullptr, 0, MsgSyncGraph::UpToDate, arg, nullptr);
}

// --- diff2 ------------------------------------------------------------------------

DmDiff2GraphData::DmDiff2GraphData(DmFileArgs &left, DmFileArgs &right, bool skip, bool none, bool empty, Error *e)
    : skipIdentical(skip), noneFlag(none), emptyMessage(empty) {
    // relate turns a left name into the right side's name. Null without an error means there is no
    // relation, and the object is left with no rows.
    std::unique_ptr<ViewMap> relate(left.RelateMap(right, 0, 0, e));
    if (e->Test() || !relate) return;
    std::unique_ptr<ViewMap> reverse(relate->Swap());
    std::vector<DmpGraphRev> lefts, rights;
    LoadGraphFiles(left, lefts, e);
    if (e->Test()) return;
    LoadGraphFiles(right, rights, e);
    if (e->Test()) return;
    // Left files under the right side's names; right files the relation
    // reaches.
    std::vector<DmpDiff2Graph> ls;
    for (const DmpGraphRev &r : lefts) {
        DmpDiff2Graph p;
        // Left files the relation doesn't map take no part in the comparison, not even as
        // LeftOnly.
        if (!relate->Translate(LHS, r.REdfile, p.D2file)) continue;
        p.left = r;
        ls.push_back(std::move(p));
    }
    std::vector<const DmpGraphRev *> rs;
    for (const DmpGraphRev &r : rights) {
        StrBuf back;
        // Only whether the name maps back counts; the name itself is dropped. The pointers lead
        // into rights, which must not grow from here on.
        if (reverse->Translate(LHS, r.REdfile, back)) rs.push_back(&r);
    }
    std::stable_sort(ls.begin(), ls.end(),
                     [](const DmpDiff2Graph &a, const DmpDiff2Graph &b) { return Compare(a.D2file, b.D2file) < 0; });
    std::stable_sort(rs.begin(), rs.end(),
                     [](const DmpGraphRev *a, const DmpGraphRev *b) { return Compare(a->REdfile, b->REdfile) < 0; });
    // Merge of two sorted lists. Left names a, c and right names b, c give a as LeftOnly, b as
    // RightOnly and c as a pair. When two left files map to one right name, the first takes the
    // right file and the second ends up LeftOnly.
    size_t i = 0, j = 0;
    while (i < ls.size() || j < rs.size()) {
        // An exhausted side counts as greater, so the other drains and neither list is read past
        // its end.
        const int order = i == ls.size() ? 1 : j == rs.size() ? -1 : Compare(ls[i].D2file, rs[j]->REdfile);
        if (order < 0) {
            ls[i].status = DmpDiff2Graph::LeftOnly;
            rows.push_back(std::move(ls[i++]));
            continue;
        }
        if (order > 0) {
            DmpDiff2Graph p;
            p.right = *rs[j++];
            p.status = DmpDiff2Graph::RightOnly;
            rows.push_back(std::move(p));
            continue;
        }
        DmpDiff2Graph p = std::move(ls[i++]);
        p.right = *rs[j++];
        // Content alone decides: a pair with equal blobs and different file types is Identical. It
        // is counted before the skip, so IdenticalCount includes pairs that Next doesn't return.
        if (SameId(p.left.REbsha, p.right.REbsha)) {
            p.status = DmpDiff2Graph::Identical;
            identical++;
            if (skipIdentical) continue;
        } else {
            p.status = DmpDiff2Graph::Content;
        }
        rows.push_back(std::move(p));
    }
}

DmDiff2GraphData::~DmDiff2GraphData() = default;

const DmpDiff2Graph *DmDiff2GraphData::Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }

void DmDiff2GraphData::Header(const DmpDiff2Graph &row, bool typeLevel, Error *e) const {
    switch (row.status) {
    case DmpDiff2Graph::LeftOnly:
        e->Set(MsgDmDiff::LeftOnly) << row.left.REdfile << GraphBlobRev(row.left.REbsha);
        return;
    case DmpDiff2Graph::RightOnly:
        e->Set(noneFlag ? MsgDmDiff::RightOnly : MsgDmDiff::RightOnlyOld)
            << row.right.REdfile << GraphBlobRev(row.right.REbsha);
        return;
    default:
        e->Set(row.status == DmpDiff2Graph::Identical ? MsgDmDiff::PairIdentical : MsgDmDiff::PairContent)
            << row.left.REdfile << GraphBlobRev(row.left.REbsha) << DmvFileType::Fmt(row.left.REtype, typeLevel)
            << row.right.REdfile << GraphBlobRev(row.right.REbsha) << DmvFileType::Fmt(row.right.REtype, typeLevel);
    }
}

void DmDiff2GraphData::UnifiedHeader(const DmpDiff2Graph &row, bool unified, Error *e) const {
    // For a one-sided row e is left untouched, so the caller gets no header.
    if (row.status == DmpDiff2Graph::LeftOnly || row.status == DmpDiff2Graph::RightOnly) return;
    if (unified)
        e->Set(MsgDmDiff::UnifiedHeader) << row.left.REdfile << Date(row.left.REdate) << row.right.REdfile
                                         << Date(row.right.REdate);
    else
        e->Set(MsgDmDiff::BinaryDiffer) << row.left.REdfile << GraphBlobRev(row.left.REbsha) << row.right.REdfile
                                        << GraphBlobRev(row.right.REbsha);
}

void DmDiff2GraphData::CheckEmpty(const StrPtr &leftArg, const StrPtr &rightArg, Error *e) const {
    if (!rows.empty()) return;
    // Skipped pairs count as no rows: with skipIdentical, three equal pairs leave identical at 3
    // and rows empty, and this line is still reached.
    DmNoRowsError(e, nullptr, 0, emptyMessage ? MsgDmDiff::NoDiffering : MsgDmDiff::NoFilesToDiff, &leftArg, &rightArg);
}
