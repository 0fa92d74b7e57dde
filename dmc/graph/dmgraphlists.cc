/*
 * Gathers what dirs, files and fstat show of the client's graph repositories. The constructors do
 * the loading, after which Next steps through the stored rows and CheckEmpty reports a selection
 * that gave none. Files come through a chain of pipes that applies the protections and the
 * argument's limit; fstat uses the same loader, then joins the files with the have rows and the
 * opened rows by client path. FindChange stands apart and searches the graph index for the commit
 * behind one file row.
 */
#include "dmc/graph/dmgraphlists.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphobjects.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/mappipes.h"
#include "schema/dbpipesort.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

const StrRef kEmpty("");

// The argument's side of the query: the limit map for a client path,
// else the depot-side limit; a folded copy with caseFold.
ViewMap *ArgumentMap(DmFileArgs &args, int caseFold, std::unique_ptr<ViewMap> &copy) {
    ViewMap *m = args.ClientSyntax() ? args.LimitMap() : args.LimitLHS();
    if (!m || !caseFold) return m;
    // Folding is set on a copy so that the bundle's own map keeps its case mode. The caller's copy
    // must outlive the use of the returned pointer; without caseFold the pointer is the bundle's
    // map.
    copy = std::make_unique<ViewMap>(*m);
    copy->SetCaseMode(1);
    return copy.get();
}

// The graph files of the client's repositories that the argument and
// the protections admit, in depot order.
void LoadFiles(DmFileArgs &args, ViewMap *limit, int max, DbArray &out, Error *e) {
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller ? (const StrPtr &)caller->client.DOname : (const StrPtr &)kEmpty;
    DbPipe *p = new DmGraphPipe(args.GetDm(), args, client, nullptr, DmGraphRepoPipe::AllRepos, e);
    std::unique_ptr<DbPipe> chain(p);
    if (e->Test()) return;
    // Each stage is given the previous one through release(), so chain gives up its pointer before
    // it is assigned the new stage.
    chain = std::make_unique<DmPipeAccess>(chain.release(), args.AccessMap(), limit);
    // A null limit adds no check, so the protections alone decide then.
    if (limit) chain = std::make_unique<DbPipeMapCheck>(chain.release(), "REdfile", limit, LHS);
    // One record serves all fetches and is freed after the loop, also when an error ended it. The
    // maximum is tested before Fetch: with max 2 the loop ends after the second Put without
    // fetching a third row, and max 0 sets no limit.
    void *row = out.NewRecord();
    while (!e->Test() && (!max || out.Count() < max) && chain->Fetch(row, e)) out.Put(row, e);
    out.FreeRecord(row);
}

}   // namespace

// --- dirs -------------------------------------------------------------------------

DmDirsGraphData::DmDirsGraphData(DmFileArgs &args, const StrPtr &arg, int caseFold, Error *e) {
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller ? (const StrPtr &)caller->client.DOname : (const StrPtr &)kEmpty;
    DmGraphDirsPipe pipe(args.GetDm(), args, client, DmGraphRepoPipe::AllRepos, e);
    if (e->Test()) return;
    StrBuf clientText;
    if (caller && !caller->LocalToClientPath(arg, clientText, e)) return;
    if (!caller) clientText.Set(arg);
    if (e->Test()) return;
    StrBuf clientPrefix("//");
    clientPrefix << client << "/";
    // The prefix ends in a slash so that a longer client name does not match: for client "ws" it
    // is "//ws/", which accepts "//ws/src" but not "//ws2/src".
    const bool clientArg = caller && caller->HasClient() && clientText.Length() >= clientPrefix.Length() &&
                           !strncmp(clientText.Text(), clientPrefix.Text(), (size_t)clientPrefix.Length());
    std::unique_ptr<ViewMap> argMap = std::make_unique<ViewMap>();
    if (!clientArg) {
        argMap->Insert(arg, arg);
        if (caseFold) argMap->SetCaseMode(1);
    } else {
        // A directory is listed when a file right below it maps under the
        // argument.
        StrBuf pattern(clientText);
        pattern << "/*";
        ViewMap one;
        one.SetCaseMode(1);
        one.Insert(pattern, pattern);
        // Without a client view no directory can map under a client path, so the list stays empty.
        if (!args.ClientMap()) return;
        argMap.reset(ViewMap::Join(*args.ClientMap(), RHS, one, RHS));
        if (caseFold) argMap->SetCaseMode(1);
    }
    StrBuf last;
    bool first = true;
    void *row = pipe.Rows().NewRecord();
    while (pipe.Fetch(row, e)) {
        const StrBuf &dir = *(const StrBuf *)pipe.Rows().Value(row, 0);
        // Drops only repeats that follow each other, so it depends on the pipe giving equal
        // directories together. The first flag is needed because last starts out empty and could
        // equal a first value.
        if (!first && dir == last) continue;
        first = false;
        last.Set(dir);
        StrBuf probe(dir);
        if (clientArg) probe << "/a";
        if (argMap->Check(LHS, probe)) dirs.push_back(dir);
    }
    pipe.Rows().FreeRecord(row);
}

DmDirsGraphData::~DmDirsGraphData() = default;

// The pointer leads into the object's own vector and is valid as long as the object lives; null
// marks the end.
const StrBuf *DmDirsGraphData::Next() { return cursor < dirs.size() ? &dirs[cursor++] : nullptr; }

void DmDirsGraphData::Report(const StrPtr &dir, Error *e) { e->Set(MsgGraphLists::Dir) << dir; }

void DmDirsGraphData::CheckEmpty(const StrPtr &arg, Error *e) {
    if (dirs.empty()) DmNoRowsError(e, nullptr, 0, MsgDmPipe::NoSuchFile, &arg, nullptr);
}

// --- files ------------------------------------------------------------------------

DmFilesGraphData::DmFilesGraphData(DmFileArgs &args, int max, int caseFold, Error *e) {
    rows = std::make_unique<DbArray>(GraphRevLayout());
    // Holds the folded map, if one is made, until LoadFiles is done with it.
    std::unique_ptr<ViewMap> folded;
    LoadFiles(args, ArgumentMap(args, caseFold, folded), max, *rows, e);
}

DmFilesGraphData::~DmFilesGraphData() = default;

const DmpGraphRev *DmFilesGraphData::Next() { return (const DmpGraphRev *)rows->Get(cursor++); }

void DmFilesGraphData::Report(const DmpGraphRev &row, Error *e) { e->Set(MsgGraphLists::File) << row.REdfile; }

void DmFilesGraphData::CheckEmpty(const StrPtr &arg, Error *e) {
    if (!rows->Count()) DmNoRowsError(e, nullptr, 0, MsgDmPipe::NoSuchFile, &arg, nullptr);
}

// --- fstat ------------------------------------------------------------------------

DmFstatGraphData::DmFstatGraphData(DmFileArgs &a, int max, Error *e) : args(a) {
    DbArray files(GraphRevLayout());
    std::unique_ptr<ViewMap> none;
    // Loads without a maximum, because a have row whose file had been cut off would look like one
    // missing from the repository. The maximum is applied to the joined rows instead.
    LoadFiles(args, ArgumentMap(args, 0, none), 0, files, e);
    if (e->Test()) return;
    DmGraphHave have(args, e);
    if (e->Test()) return;
    std::vector<DmrWorkingG> opened;
    if (Dm *dm = args.GetDm()) {
        DbLockSet ls(dm->Env(), args.Caller());
        // The pipe is opened on the lock set before Lock, so that its table is part of what gets
        // locked.
        std::unique_ptr<DbPipe> work(DmOpenWorkingPipe(ls, args, 0, 1, TBL_WORKINGG));
        if (ls.Lock(e)) {
            DmrWorkingG w;
            while (work->Fetch(&w, e)) {
                opened.push_back(w);
                w = DmrWorkingG();
            }
        }
        if (e->Test()) return;
    }

    // The full join on the client path; files the view does not map stand
    // alone.
    std::map<std::string, size_t> byClient;
    std::vector<DmFstatGraphRow> joined;
    // Finds or adds the row for a client path. The map keeps indexes, since growing the vector
    // moves its rows; for the same reason a returned reference is good only until the next call.
    // An empty path is never entered in the map.
    auto slotFor = [&](const StrPtr &cfile) -> DmFstatGraphRow & {
        if (!cfile.IsEmpty()) {
            auto it = byClient.find(cfile.Text());
            if (it != byClient.end()) return joined[it->second];
            byClient[cfile.Text()] = joined.size();
        }
        joined.emplace_back();
        joined.back().cfile.Set(cfile);
        return joined.back();
    };
    ViewMap *limit = args.LimitMap();
    for (int i = 0; i < files.Count(); i++) {
        const DmpGraphRev &f = *(const DmpGraphRev *)files.Get(i);
        StrBuf cfile;
        ViewMapEntry *line = limit ? limit->Translate(LHS, f.REdfile, cfile) : nullptr;
        // An empty path makes slotFor add a separate row, so text left in cfile must not remain.
        if (!line) cfile.Clear();
        DmFstatGraphRow &r = slotFor(cfile);
        files.CopyRecord(&r.file, &f);
        r.mflag = line ? (int)line->Type() : 0;
        r.inRepo = 1;
    }
    // A have row whose path no file took gets a row of its own with inRepo 0. If two have rows
    // share a path, the later one overwrites the earlier.
    for (int i = 0; i < have.Rows().Count(); i++) {
        const DmpGraphHave &h = *(const DmpGraphHave *)have.Rows().Get(i);
        DmFstatGraphRow &r = slotFor(h.HAcfile);
        have.Rows().CopyRecord(&r.have, &h);
        r.inHave = 1;
    }
    for (const DmrWorkingG &w : opened) {
        DmFstatGraphRow &r = slotFor(w.WOcfile);
        r.work = w;
        r.opened = 1;
    }
    // Sorts by client path, then depot path, then index. The newline sorts before printable
    // characters, so "//ws/a" comes before "//ws/a.c"; rows with no client path come first.
    std::vector<std::pair<std::string, size_t>> order;
    for (size_t i = 0; i < joined.size(); i++)
        order.emplace_back(std::string(joined[i].cfile.Text()) + '\n' + joined[i].file.REdfile.Text(), i);
    std::sort(order.begin(), order.end());

    for (const auto &o : order) {
        if (max && (int)rows.size() >= max) break;
        DmFstatGraphRow r = joined[o.second];
        // The number is a sum of 1 for in the repository, 2 for have and 4 for opened: 5 is a file
        // that is opened and in the repository but not had.
        if (Tunables::Get(DT_GRAPH) >= 3)
            DebugPrintf(DT_GRAPH, "graph fstat %d: %s\n", r.inRepo | r.inHave << 1 | r.opened << 2, r.cfile.Text());
        if (!r.inRepo) {
            r.file = DmpGraphRev();
            // A row missing from the repository borrows its file columns from the opened row, or
            // else from the have row. The slot stays -1 when no client repository matches the
            // opened row, and the search below runs while it is negative.
            r.file.RErslot = -1;
            if (r.opened) {
                r.file.REdfile.Set(r.work.WOdfile);
                r.cfile.Set(r.work.WOcfile);
                DbArray *repos = args.ClientRepos();
                for (int k = 0; repos && k < repos->Count() && r.file.RErslot < 0; k++)
                    if (((const DmrRepo *)repos->Get(k))->RPrepo == r.work.WOrepo) r.file.RErslot = k;
                memcpy(r.file.REbsha, r.work.WObsha, sizeof r.file.REbsha);
            } else if (r.inHave) {
                r.file.REdfile.Set(r.have.HAdfile);
                r.cfile.Set(r.have.HAcfile);
                r.file.RErslot = r.have.HArslot;
                memcpy(r.file.REbsha, r.have.HAbsha, sizeof r.file.REbsha);
            }
        }
        if (!r.inHave) {
            r.have = DmpGraphHave();
            // Slot 0 is a real repository, so a missing have row needs -1 to be told from it.
            r.have.HArslot = -1;
        }
        if (!r.opened) r.work = DmrWorkingG();
        rows.push_back(r);
    }
}

DmFstatGraphData::~DmFstatGraphData() = default;

const DmFstatGraphRow *DmFstatGraphData::Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }

void DmFstatGraphData::CheckEmpty(const StrPtr &arg, Error *e) {
    if (rows.empty()) DmNoRowsError(e, nullptr, 0, MsgDmPipe::NoSuchFile, &arg, nullptr);
}

void DmFstatGraphData::FindChange(DmFileArgs &args, const DmpGraphRev &row, const DmrRepo &repo, StrBuf &commit,
                                  StrBuf &desc) {
    Dm *dm = args.GetDm();
    // Length of the repository name without its ".git": "//a/b.git" gives 9 - 4 = 5, so
    // "//a/b/src/x.c" is looked up in the index as "/src/x.c".
    const int skip = repo.RPrepo.Length() - 4;
    if (!dm || skip < 0 || row.REdfile.Length() < skip) return;
    // Errors stay in this local object; the caller sees a failure only as unchanged outputs.
    Error e;
    DmrGraphIndex found;
    bool have = false;
    {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_GRAPHINDEX, DbLockSet::PEEK);
        if (!ls.Lock(&e)) return;
        DbCursor c(t);
        DmrGraphIndex pos;
        // The remaining key columns start at their lowest, so the cursor begins at the file's
        // first index row. The scan ends when the repository or name changes, and the first row
        // with the same blob wins.
        t->Key()->SetLowest(&pos);
        pos.GIid = repo.RPid;
        pos.GIname.Set(row.REdfile.Text() + skip);
        c.Position(&pos);
        DmrGraphIndex r;
        while (c.Next(&r, &e) && r.GIid == pos.GIid && r.GIname == pos.GIname) {
            if (!memcmp(r.GIblobsha, row.REbsha, sizeof r.GIblobsha)) {
                found = r;
                have = true;
                break;
            }
            r = DmrGraphIndex();
        }
    }
    if (!have || e.Test()) return;
    GraphSha id;
    id.Set(found.GIcommitsha);
    GraphCommit *gc = dm->GetCommit(&id, &e);
    StrBuf text;
    if (gc) gc->Description(text, &e);
    // Both outputs are written only after this last test, so an error leaves them as they were. If
    // there is no commit object, commit is still set and desc is kept.
    if (e.Test()) return;
    commit.Clear();
    id.Fmt(commit);
    if (gc) desc.Set(text);
}
