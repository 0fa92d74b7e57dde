/*
 * Plans a populate entirely in memory. The constructor settles one source-to-target map, keeps its
 * reverse, checks through the reverse that the target is empty, then walks the source revisions
 * and turns each accepted one into a row, and last works out the description. Each stage runs only
 * when the one before left no error, so the rows mean something only while the caller's Error is
 * clean. Nothing is written here: the commit takes the rows and calls CheckTargetEmpty again under
 * its own locks.
 */
#include "dmc/submit/dmpopulate.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dm/streams/dmstream.h"
#include "dmc/submit/dmnameclash.h"
#include "dmc/submit/msgdmpopulate.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"

namespace {

enum { DEPOT_LOCAL = 0, DEPOT_STREAM = 3, DEPOT_TANGENT = 6 };

// Archives that a new revision may share: plain RCS-like stores in a depot
// whose archives this server keeps.
bool CanShareArchive(DmServices &services, const DmrRev &src) {
    // The type is tested first: bit 0x80, or a low digit of 4 or 6, rules sharing out whatever the
    // depot, so 0x14 is refused and 0x13 goes on to the depot test. A deleted source never shares.
    const int low = src.REatype & 0xf;
    if ((src.REatype & 0x80) || low == 4 || low == 6) return false;
    const int t = services.DepotType(src.REdfile);
    return (t == DEPOT_LOCAL || t == DEPOT_STREAM || t == DEPOT_TANGENT) && !DmActionDeletes(src.REaction);
}

// text begins with prefix followed by "/" (under the case mode).
bool InsideStream(const StrPtr &stream, const StrPtr &file) {
    // The length test comes first so that the index stays inside the text. The slash test keeps a
    // stream from claiming a longer sibling: for "//ace/main" the file "//ace/mainline/a.c" has
    // "l" at offset 10 and is outside.
    return file.Length() > stream.Length() && file.Text()[stream.Length()] == '/' && !stream.SCompareN(file);
}

// Rows that create a deleted revision have no content to copy and are not checked for name
// clashes.
bool Shown(const DmpPopResult &r) { return !DmActionDeletes(r.target.REaction); }

}   // namespace

// An explicit map wins over a branch or stream, and the two file arguments are related to each
// other only when none of these is given. A map without lines returns early with no error and no
// rows, which is the case ReportNothing explains.
DmPopulateData::DmPopulateData(DmFileArgs &source, DmFileArgs &access, DmFileArgs &target, const DmPopulateRequest &req,
                               Error *e)
    : targetArgs(target), accessArgs(access) {
    if (req.map) {
        map = std::make_unique<ViewMap>(*req.map);
    } else if (req.branch || req.stream) {
        map.reset(DmSetupIntegView(source, target, req.branch, req.stream, req.parent, req.forward, req.reverse, 0, 0,
                                   0, nullptr, e, nullptr));
    } else {
        map.reset(source.RelateMap(target, 0, 0, e));
    }
    if (!map || e->Test()) return;
    // Must be set before CheckTargetEmpty, which takes a missing or empty reverse map as nothing
    // to check.
    reverse.reset(map->Swap());
    if (!map->Count()) return;
    CheckTargetEmpty(false, e);
    if (!e->Test()) Build(source, access, target, req, e);
    if (!e->Test()) Describe(source, target, req, e);
}

// Defined here because the header only forward declares DbPipe and ViewMap, and unique_ptr needs
// the complete types to delete them.
DmPopulateData::~DmPopulateData() = default;

// Cuts the stream's path out of a depot file and looks the stream up. With depot "ace" and depth
// 1, "//ace/main/src/a.c" starts at the slash at offset 5, moves to the one at offset 10 and
// yields "//ace/main". A path with too few components, such as "//ace/a.c", returns false without
// setting an error, so the caller has to supply the message.
bool DmPopulateData::StreamOf(DmFileArgs &target, const StrPtr &file, StrBuf &stream, Error *e) {
    StrBuf depot;
    int depth = target.Services()->StreamDepth(file, &depot);
    if (depth < 1) depth = 1;
    // "//depot" and then depth more components.
    const char *p = file.Text() + 2 + depot.Length();
    for (int i = 0; i < depth && *p == '/'; i++) {
        const char *slash = strchr(p + 1, '/');
        if (!slash) return false;
        p = slash;
    }
    stream.Set(file.Text(), (int)(p - file.Text()));
    DmrStream row;
    return target.GetDm()->GetStream(stream, row, 0, e);
}

// Fetches head revisions of the source and builds one row for each that passes the filters. Every
// table is named to the lock set before the single Lock call. The source row is reset before each
// further fetch so that no column of the previous revision stays behind.
void DmPopulateData::Build(DmFileArgs &source, DmFileArgs &access, DmFileArgs &target, const DmPopulateRequest &req,
                           Error *e) {
    DmServices &services = *target.Services();
    ViewMap *targetMap = target.ArgLimit();
    DbLockSet ls(target.GetDm()->Env(), target.Caller());
    chain.reset(DmOpenAccessPipe(ls, access, source, map.get(), 0, DMK_HEAD));
    // Stream targets are looked up while the revisions are locked.
    ls.GetDb(TBL_STREAM, DbLockSet::READ);
    DmNameClash names(ls.GetDb(TBL_REV, DbLockSet::READ));
    if (!chain || !ls.Lock(e)) return;

    StrBuf root, tfile;
    int rootFlag = 0;
    DmrRev src;
    while (chain->Fetch(&src, e) && !e->Test()) {
        // The limit counts accepted rows, not fetched ones, so skipped files use none of it.
        if (req.maxFiles > 0 && (int)rows.size() >= req.maxFiles) break;
        const bool deleted = DmActionDeletes(src.REaction);
        // Sources deleted by a move are dropped even when deleted files are wanted. The target
        // name is translated inside the condition, after the cheaper tests, and is valid only past
        // this point.
        if (src.REaction == ActMoveDelete || (deleted && !req.includeDeleted) ||
            (tfile.Clear(), !map->Translate(LHS, src.REdfile, tfile)) || (targetMap && !targetMap->Check(LHS, tfile))) {
            src = DmrRev();
            continue;
        }
        // Tangent depots can lend an archive but cannot receive files here. A refused target is
        // counted, not reported, and the walk goes on; the count matters when no row is left.
        const int depotType = services.DepotType(tfile);
        if (depotType != DEPOT_LOCAL && depotType != DEPOT_STREAM) {
            rejected++;
            src = DmrRev();
            continue;
        }
        // The first stream target fixes the stream with a lookup, and later ones are only compared
        // with its path. The counter therefore doubles as the sign that targetStream is set.
        if (depotType == DEPOT_STREAM) {
            if (!streamTargets++) {
                if (!StreamOf(target, tfile, targetStream, e)) {
                    if (!e->Test()) e->Set(MsgDmPopulate::NoTargetStream) << tfile;
                    break;
                }
            } else if (!InsideStream(targetStream, tfile)) {
                e->Set(MsgDmPopulate::MultipleStreams);
                break;
            }
        } else {
            otherTargets++;
        }
        if (streamTargets && otherTargets) {
            e->Set(MsgDmPopulate::MixedTargets);
            break;
        }

        DmpPopResult r;
        r.header.RStfile.Set(tfile);
        r.header.RSffile.Set(src.REdfile);
        // The record covers the source from 0 up to its head and the target from 0 to 1: a source
        // at revision 7 gives 0,7 and 0,1.
        r.header.RSsfrev = 0;
        r.header.RSefrev = src.RErev;
        r.header.RSstrev = 0;
        r.header.RSetrev = 1;
        r.header.RShow = deleted ? HowDeleteFrom : HowBranchFrom;
        DmrRev &t = r.target;
        t.REdfile.Set(tfile);
        t.RErev = 1;
        t.REtype = src.REtype;
        t.REaction = deleted ? ActDelete : ActBranch;
        t.REmodtime = src.REmodtime;
        memcpy(t.REdigest, src.REdigest, sizeof(t.REdigest));
        t.REsize = src.REsize;
        t.REtraitlot = src.REtraitlot;
        // Only bits 24 to 30 carry over, so the source's own lazy bit is dropped and set again
        // just when this row shares an archive: 0x05000001 becomes 0x05000000 first.
        t.REalazy = src.REalazy & 0x7f000000;
        t.REatype = src.REatype;
        if (CanShareArchive(services, src)) {
            t.REalazy |= LAZY;
            t.REafile.Set(src.REafile);
            t.REarev.Set(src.REarev);
        } else {
            t.REafile.Set(tfile);
            t.REarev.Set("1.1");
        }
        r.source = src;

        // CommonPath narrows root to what the targets share, and rootFlag later picks the wildcard
        // that closes it.
        root.CommonPath(rootFlag, tfile);
        if (!(t.REalazy & LAZY) && Shown(r)) needCopy++;
        rows.push_back(std::move(r));
        src = DmrRev();
        // A view can map a good source name onto one with "..", "." or
        // control characters; such a target must not become a revision.
        DmvValidateName(tfile, VN_FILE_NAME, e);
        // The row is already in the list when its name is refused, so after an error the list may
        // end with a bad row.
        if (e->Test() || (Shown(rows.back()) && names.Refuse(tfile, e))) break;
    }
    if (e->Test()) return;
    root.Append(rootFlag ? "..." : "*");
    DmCaller *caller = target.Caller();
    if (caller) {
        change.CHclient.Set(caller->ClientName());
        change.CHuser.Set(caller->user.USuser);
    }
    change.CHstatus = 1;
    change.CHroot.Set(root);
}

// Uses the caller's text unchanged, or else builds one from the two sides. A reversed stream is
// the target and its parent the source; unreversed with a parent given, the parent is the target.
// In the other cases the names come from the branch or the file arguments.
void DmPopulateData::Describe(DmFileArgs &source, DmFileArgs &target, const DmPopulateRequest &req, Error *e) {
    if (req.description) {
        description.Set(*req.description);
        return;
    }
    StrBuf to, from;
    if (req.stream && req.reverse) {
        to.Set(*req.stream);
        if (req.parent) from.Set(*req.parent);
    } else if (req.reverse || !req.parent) {
        // The left side of the last line of each argument's limit.
        auto lastLeft = [](ViewMap *m, StrBuf &out) {
            if (m && m->Count()) out.Set(m->GetEntry(m->Count() - 1)->Half(LHS).Text());
        };
        if (req.branch) to.Set(*req.branch);
        else lastLeft(target.LimitLHS() && target.LimitLHS()->Count() ? target.LimitLHS() : target.LimitMap(), to);
        lastLeft(source.LimitLHS() && source.LimitLHS()->Count() ? source.LimitLHS() : source.LimitMap(), from);
    } else {
        to.Set(*req.parent);
        if (req.stream) from.Set(*req.stream);
    }
    Error d;
    d.Set(MsgDmPopulate::Description) << to;
    // The source is added only when one was found, so the message has to read well with the target
    // alone.
    if (from.Length()) d << from;
    d.Fmt(description, Error::EF_PLAIN);
    (void)e;
}

// One fetched row is enough to fail. Its action is not looked at, so a deleted revision in the
// target counts as well.
void DmPopulateData::CheckTargetEmpty(bool taskStream, Error *e) {
    if (!reverse || !reverse->Count()) return;
    DbLockSet ls(targetArgs.GetDm()->Env(), targetArgs.Caller());
    std::unique_ptr<DbPipe> p;
    if (taskStream) {
        DbPipe *scan = new DbPipeDb(&ls, TBL_REVTX, DbLockSet::READ, 0);
        scan = new DbPipeMapScan(scan, "REdfile", reverse.get(), LHS);
        p.reset(new DbPipeMapCheck(scan, "REdfile", reverse.get(), LHS));
    } else {
        p.reset(DmOpenAccessPipe(ls, accessArgs, targetArgs, reverse.get(), 0, DMK_ALL));
    }
    if (!p || !ls.Lock(e)) return;
    DmrRev r;
    if (p->Fetch(&r, e) && !e->Test()) e->Set(MsgDmPopulate::TargetNotEmpty);
}

const DmpPopResult *DmPopulateData::NextRow() { return rowAt < rows.size() ? &rows[rowAt++] : nullptr; }

// Does nothing when there are rows. Refused depots are reported first, because then source files
// did match and "no such file" would mislead.
void DmPopulateData::ReportNothing(const StrPtr &sourceArg, const StrPtr &targetArg, Error *e) {
    if (!rows.empty()) return;
    if (rejected) {
        e->Set(MsgDmPopulate::LocalOnly) << targetArg << "branch";
        e->Set(MsgFileArgs::NoPermission) << targetArg;
        return;
    }
    // A view that kept nothing says which side it lost.
    if (map && !map->HasIncludes()) DmMapEmptyError(e, map.get(), MsgDmPipe::NoSuchFile, &sourceArg, &targetArg);
    else DmNoRowsError(e, chain.get(), 0, MsgDmPipe::NoSuchFile, &sourceArg, &targetArg);
}
