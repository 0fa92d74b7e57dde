/*
 * Takes in the objects of one push, checks them and writes their rows to the database. ImportLoose
 * and ImportPack read objects, compare each id with the content and hand the rows to AddObject,
 * which keeps them in map. The chained cache puts that map in front of the stored objects, so
 * PeelToCommit and IsFastForward see both. CheckObjects follows the links between objects and
 * records a state for each imported one; StoreObjects leaves out those marked broken, so the check
 * has to run before it.
 */
#include "dm/graph/graphimport.h"

#include <cstring>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphpackobject.h"
#include "dm/graph/graphtreecheck.h"
#include "dm/graph/graphwalker.h"
#include "dm/graph/msggraphdata.h"
#include "dm/ident/msgdmident.h"
#include "lbr/gitobjectstore.h"
#include "lbr/gitpack.h"
#include "lbr/msggit.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/tunables.h"
#include "sys/filesys.h"
#include "sys/zlstream.h"

// An error ends the lookups early and leaves the flags at their defaults, so they mean something
// only while e is clear. For example, empty stays true when listing the references fails.
GraphImport::GraphImport(Dm *d, DmFileArgs *a, const StrPtr &depotName, const StrPtr &repoName, const StrPtr &ownerName,
                         Error *e)
    : dm(d), args(a), depot(depotName), repo(repoName), owner(ownerName) {
    cache = std::make_unique<ChainedGraphCache>(dm, map, e);
    if (e->Test()) return;
    repoExists = dm->GetRepo(repo, repoRow, 0, e) != 0;
    if (e->Test()) return;
    DmrDepot row;
    if (dm->GetDepot(depot, row, 0, e)) {
        if (row.DPtype != 7) {
            e->Set(MsgGraphData::NotGraphDepot) << depot;
            return;
        }
        depotIsGraph = true;
    }
    if (e->Test()) return;
    if (!repoExists) return;
    DmReferenceList refs(dm, &repo, nullptr, e);
    if (!e->Test() && refs.Next()) empty = false;
}

bool GraphImport::CreateRepo(const StrPtr *forkSource, Error *e) {
    // An existing repository is written again only to record a fork source, and the tunable is
    // asked only about a new one.
    if (repoExists && !forkSource) return true;
    if (!repoExists && Tunables::Get(TN_DM_REPO_NOAUTOCREATE)) {
        e->Set(MsgGraphData::NoAutoCreateRepo) << repo;
        return false;
    }
    if (!repoExists) {
        repoRow = DmrRepo();
        repoRow.RPrepo.Set(repo);
        repoRow.RPowner.Set(owner);
        repoRow.RPcreated = (int32_t)DateTime::Now();
        repoRow.RPoptions = 1;
        repoRow.RPdesc.Set("Automatically created by the initial push.\n");
    }
    if (forkSource) repoRow.RPforked.Set(*forkSource);
    dm->PutRepo(repoRow, e);
    if (e->Test()) return false;
    repoExists = true;
    return true;
}

GraphImport::~GraphImport() {
    // The cache's parsed objects point into the rows.
    cache.reset();
    commits.reset();
    // The map holds plain pointers, so the rows are freed by hand, after the cache and iterator
    // that use them are gone.
    HashMap::Iterator it(map);
    const unsigned char *key;
    void *value;
    while (it.Next(key, value)) delete (DmrObject *)value;
}

bool GraphImport::AddObject(DmrObject *row, Error *e) {
    // Ownership passes in at once: a duplicate or refused row is freed on return, and only a
    // successful insert releases it to the map. The caller must not use the row through its old
    // pointer unless it knows the insert happened.
    std::unique_ptr<DmrObject> owned(row);
    if (map.Get(row->OBsha)) return true;
    if (map.Count() >= mapLimit || !map.Insert(row->OBsha, row)) {
        e->Set(MsgGraphData::ImportMapFull) << StrNum(map.Count());
        return false;
    }
    owned.release();
    // Asked when the count reaches a multiple of ten, and not for duplicates. The row is already
    // in the map by then, so an error here does not leak it.
    if (map.Count() % 10 == 0 && args && args->Caller()) args->Caller()->CheckLimit(1, map.Count(), e);
    return !e->Test();
}

namespace {

constexpr const char *MaxObjectSetting = "dm.graph.maxobjectsize";

// The id of a blob read through: its content is not kept.
bool HashBlob(GitObjectReader *reader, GraphSha &out, Error *e) {
    StrBuf header;
    // The header carries the size the reader declares, and it is hashed before any content.
    // Content of another length therefore gives an id that fails the callers' comparison.
    header << "blob " << reader->Size();
    Sha1 sha;
    sha.Update(header.Text(), header.Length() + 1);
    char buf[16384];
    int n;
    while ((n = reader->Read(buf, (int)sizeof buf, e)) > 0) sha.Update(buf, n);
    if (e->Test()) return false;
    sha.Final(out.bytes);
    return true;
}

}   // namespace

bool GraphImport::ImportLoose(const GraphSha &id, const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> fs(FileSys::Create(FST_BINARY));
    fs->Set(path);
    fs->Open(FOM_READ, e);
    if (e->Test()) return false;
    ZLInflater inflater(fs.get());
    auto row = std::make_unique<DmrObject>();
    {
        // No id given: the reader's digest of the content is the id.
        GraphPackObject object(new GitObjectReader(new ZFileStream(fs.get(), &inflater, 0, e), 0, nullptr, 0, e));
        if (e->Test()) return false;
        // The header's size binds the content: a larger one is refused
        // before any of it is read.
        const int64_t limit = Tunables::Get(TN_DM_GRAPH_MAXOBJECTSIZE);
        // A limit of zero or less turns this check off.
        if (limit > 0 && object.Reader()->Size() > limit) {
            StrBuf hex;
            id.Fmt(hex);
            e->Set(MsgGit::ObjectTooLarge)
                << hex << StrNum(object.Reader()->Size()) << StrNum(limit) << MaxObjectSetting;
            return false;
        }
        const int kind = object.IsCommit() ? 0 : object.IsTree() ? 1 : object.IsTag() ? 2 : 3;
        if (kind == 3) {
            GraphSha got;
            if (!HashBlob(object.Reader(), got, e)) return false;
            memcpy(row->OBsha, got.bytes, GraphSha::Size);
            row->OBtype = 3;
        } else {
            object.ReadBody(*row, kind, e);
            if (e->Test()) return false;
        }
    }
    // The object and its stream ended with the block above, so nothing is still reading the file.
    // A failed close after a complete read is not held against the object: its error is dropped.
    Error closing;
    fs->Close(&closing);
    GraphSha got;
    got.Set(row->OBsha);
    if (!(got == id)) {
        StrBuf want, have;
        id.Fmt(want);
        got.Fmt(have);
        e->Set(MsgGraphData::LooseIdMismatch) << path << want << have;
        return false;
    }
    return AddObject(row.release(), e);
}

GraphCache *GraphImport::ObjectCache() const { return cache.get(); }

// Objects added before a failure stay in the map, so false means an incomplete import, not an
// empty one.
bool GraphImport::ImportPack(const StrPtr &indexPath, Error *e) {
    GitPackIndex index(indexPath);
    index.Open(e);
    if (e->Test()) return false;
    StrBuf packPath;
    // The pack has the index's name with another ending: "p.idx" loses three characters and
    // becomes "p.pack".
    packPath.Set(indexPath.Text(), indexPath.Length() > 3 ? indexPath.Length() - 3 : 0);
    packPath << "pack";
    GitPackFile pack(packPath);
    pack.Open(e);
    if (e->Test()) return false;
    // Sizes are the pack's word: every object, and every delta's result,
    // is held to the limit before its content is read or built.
    pack.SetObjectLimit(Tunables::Get(TN_DM_GRAPH_MAXOBJECTSIZE), MaxObjectSetting);
    // In pack order a delta's base has mostly just been read, and stays in
    // the pack's base cache; the index order would read chains anew.
    PackOffsetIndex &order = index.SortByOffset();
    for (int i = 0; i < order.Count(); ++i) {
        const GitIndexEntry *entry = order.At(i);
        // Tested before the object is opened, so one that was already imported is neither read nor
        // hashed again.
        if (Contains(entry->id)) continue;
        std::unique_ptr<GitObjectReader> reader(pack.OpenObject(entry, &index, nullptr, e));
        if (!reader || e->Test()) return false;
        auto row = std::make_unique<DmrObject>();
        const int k = reader->Kind();
        const int kind = k == GK_COMMIT ? 0 : k == GK_TREE ? 1 : k == GK_TAG ? 2 : 3;
        GraphSha got;
        if (kind == 3) {
            // A blob's content stays in the pack; only its id is checked.
            if (!HashBlob(reader.get(), got, e)) return false;
            row->OBtype = 3;
        } else {
            // The reader now belongs to object, and the unique_ptr is null from here on. The id is
            // then computed from the body that was read, and goes into OBsha only once it agrees
            // with the index.
            GraphPackObject object(reader.release());
            object.ReadBody(*row, kind, e);
            if (e->Test()) return false;
            GraphObjectId(kind, row->OBdata, got);
        }
        // The index is the client's word; the content is the object.
        if (!(got == entry->id)) {
            StrBuf want, have;
            entry->id.Fmt(want);
            got.Fmt(have);
            e->Set(MsgGraphData::PackIdMismatch) << indexPath << want << have;
            return false;
        }
        memcpy(row->OBsha, got.bytes, GraphSha::Size);
        if (!AddObject(row.release(), e)) return false;
    }
    return true;
}

// A commit gives its tree first and then its parents; a blob names nothing and gives an empty
// list. TreeId and Parents stop at the author line, so a malformed identity does not show up here.
bool GraphImport::Links(const DmrObject &row, std::vector<Link> &out, Error *e) {
    out.clear();
    if (row.OBtype == GOT_COMMIT) {
        GraphCommit commit(const_cast<DmrObject *>(&row));
        GraphSha tree;
        if (!commit.TreeId(tree, e)) return false;
        out.push_back({tree, Link::Row});
        const std::vector<GraphSha> *parents = commit.Parents(e);
        if (e->Test()) return false;
        if (parents)
            for (const GraphSha &p : *parents) out.push_back({p, Link::Row});
    } else if (row.OBtype == GOT_TREE) {
        GraphTreeNode tree(const_cast<DmrObject *>(&row), nullptr, e);
        if (e->Test()) return false;
        for (int i = 0; i < tree.Count(); ++i) {
            const GraphTreeEntry *en = tree.Entry(i);
            // A submodule's commit lives in another repository.
            if (en->mode == TM_MODULE) continue;
            out.push_back({en->id, en->mode == TM_TREE ? Link::Row : Link::Blob});
        }
    } else if (row.OBtype == GOT_TAG) {
        GraphTag tag(const_cast<DmrObject *>(&row));
        GraphSha target;
        tag.TargetId(target, e);
        if (e->Test()) return false;
        out.push_back({target, Link::Any});
    }
    return true;
}

bool GraphImport::Exists(GitObjectStore &store, const Link &link, Error *e) {
    // Stored commits and trees are whole; the store alone may hold a
    // commit or tree of a push that failed, not known to be.
    if (link.kind != Link::Blob && cache->Parent() && cache->Parent()->GetAnyRecord(link.id, e)) return true;
    // A Row link needs a database row, so the store is not asked about it; Blob and Any links go
    // on to the store.
    if (e->Test() || link.kind == Link::Row) return false;
    StrBuf hex;
    link.id.Fmt(hex);
    // A failing store lookup counts as not found. It marks the naming object broken but does not
    // stop the whole check, as an error in e would.
    Error find;
    return dm->GraphObjectExists(&store, repo, hex, 1, &find) && !find.Test();
}

namespace {
// The values start at 1 because Get gives null, read as 0, for an id that has no state yet.
enum { Visiting = 1, Whole = 2, Broken = 3 };
void *StateValue(int s) { return (void *)(intptr_t)s; }
int StateOf(const HashMap &m, const GraphSha &id) { return (int)(intptr_t)m.Get(id.bytes); }
}   // namespace

// Say commit C names tree T, and T names a blob found nowhere. C is entered, then T; the missing
// blob marks T's frame, T closes as Broken and marks C's frame, and C closes as Broken too.
// Another commit that names T later reads its state and does not walk it again.
bool GraphImport::CheckObjects(GitObjectStore &store, Error *e) {
    if (checked) return whole;
    struct Frame {
        GraphSha id;
        std::vector<Link> links;
        size_t next = 0;
        bool broken = false;
    };
    // Depth first, without recursion: a history's parent chain is as deep
    // as it is long.
    std::vector<Frame> stack;
    auto enter = [&](const GraphSha &id) {
        const DmrObject *row = (const DmrObject *)map.Get(id.bytes);
        Frame f;
        f.id = id;
        if (!Links(*row, f.links, e)) return false;
        // Marked before its links are followed, so an object still on the stack is not entered a
        // second time.
        states.Insert(id.bytes, StateValue(Visiting));
        stack.push_back(std::move(f));
        return true;
    };
    auto set = [&](const GraphSha &id, int state) {
        // The old state is removed first so that the insert does not meet an existing entry for
        // the same id.
        states.Remove(id.bytes);
        states.Insert(id.bytes, StateValue(state));
    };
    HashMap::Iterator it(map);
    const unsigned char *key;
    void *value;
    while (!e->Test() && it.Next(key, value)) {
        GraphSha start;
        start.Set(key);
        if (StateOf(states, start)) continue;
        if (!enter(start)) break;
        while (!stack.empty() && !e->Test()) {
            Frame &top = stack.back();
            if (top.next == top.links.size()) {
                // Copied out because top refers to the frame that pop_back destroys.
                const GraphSha done = top.id;
                const bool broken = top.broken;
                set(done, broken ? Broken : Whole);
                if (broken) whole = false;
                stack.pop_back();
                if (broken && !stack.empty()) stack.back().broken = true;
                continue;
            }
            const Link link = top.links[top.next++];
            if (Contains(link.id)) {
                const int state = StateOf(states, link.id);
                if (state == Broken) top.broken = true;
                else if (!state) enter(link.id);
                // Entering an object may move the frames as the stack grows, so top must not be
                // used after it. The result of enter can be ignored here: a failure sets e, which
                // ends both loops.
                continue;
            }
            if (!Exists(store, link, e) && !e->Test()) top.broken = true;
        }
    }
    if (e->Test()) return false;
    checked = true;
    return whole;
}

// Answers false until CheckObjects has run to its end, and StoreObjects would then leave nothing
// out as broken.
bool GraphImport::IsBroken(const GraphSha &id) const { return checked && StateOf(states, id) == Broken; }

// The first pass covers imported trees that no imported commit reaches; the second goes down from
// each commit. It uses the shared commit iterator, so a caller's own NextCommit loop cannot
// continue across this call.
bool GraphImport::CheckTrees(GitObjectStore &store, Error *e) {
    HashMap::Iterator it(map);
    const unsigned char *key;
    void *value;
    while (it.Next(key, value)) {
        const DmrObject *row = (const DmrObject *)value;
        if (row->OBtype == GOT_TREE && !GraphTreeCheck::CheckEntries(*row, e)) return false;
    }
    GraphTreeCheck check(cache.get(), &store);
    StartCommits();
    while (const DmrObject *row = NextCommit()) {
        GraphSha id;
        id.Set(row->OBsha);
        if (!check.CheckCommit(id, e)) {
            commits.reset();
            return false;
        }
    }
    return true;
}

void GraphImport::StartCommits() { commits = std::make_unique<HashMap::Iterator>(map); }

// Reaching the end drops the iterator, so further calls give null until StartCommits is called
// again.
const DmrObject *GraphImport::NextCommit() {
    if (!commits) return nullptr;
    const unsigned char *key;
    void *value;
    while (commits->Next(key, value)) {
        const DmrObject *row = (const DmrObject *)value;
        if (row->OBtype == GOT_COMMIT) return row;
    }
    commits.reset();
    return nullptr;
}

// A tag of a tag of a commit takes three rounds: two move on to the next target and the third
// finds the commit. Running out of the 64 rounds gives false without an error, and out is written
// only on success.
bool GraphImport::PeelToCommit(const GraphSha &id, GraphSha &out, Error *e) {
    GraphSha at = id;
    // Tags of tags end somewhere; a loop of ids cannot be made.
    for (int hops = 0; hops < 64; ++hops) {
        if (cache->GetCommit(at, e)) {
            out = at;
            return true;
        }
        if (e->Test()) return false;
        DmrObject *row = cache->GetAnyRecord(at, e);
        if (!row || e->Test() || row->OBtype != GOT_TAG) return false;
        GraphTag tag(row);
        tag.TargetId(at, e);
        if (e->Test()) return false;
    }
    return false;
}

// Both values are peeled, so tags are compared by the commits they lead to. An old value that
// leads to no commit gives false without a message of its own, unlike a new one.
bool GraphImport::IsFastForward(const StrPtr &ref, const GraphSha &newId, const GraphSha &oldId, Error *e) {
    if (newId == oldId) return true;
    GraphSha from, target;
    if (!PeelToCommit(newId, from, e)) {
        if (e->Test()) return false;
        StrBuf hex;
        newId.Fmt(hex);
        e->Set(MsgGraphData::RefNonExistent) << ref << hex;
        return false;
    }
    if (!PeelToCommit(oldId, target, e)) return false;
    // A stored commit's history is all stored: the commit-graph walker
    // answers.
    if (!Contains(from)) {
        DmCommitish tip(dm, from, e);
        if (e->Test()) return false;
        GraphWalker walker(dm, args ? args->Caller() : nullptr, &tip, 0, e);
        return walker.Query(target, e);
    }
    // Breadth first from the new commit through imported and stored
    // parents alike: a branch grown over several pushes is found whole.
    HashMap seen(4096);
    std::vector<GraphSha> queue{from};
    // A commit reached by several paths, as after a merge, is queued once. The value stored with
    // it is just a non-null marker.
    seen.Insert(from.bytes, this);
    for (size_t i = 0; i < queue.size(); ++i) {
        // Copied, since a push_back below may move the queue's elements.
        const GraphSha at = queue[i];
        if (at == target) return true;
        GraphCommit *c = cache->GetCommit(at, e);
        if (e->Test()) return false;
        // A commit the cache does not find ends its path, and the search goes on with the rest of
        // the queue.
        if (!c) continue;
        const std::vector<GraphSha> *parents = c->Parents(e);
        if (e->Test()) return false;
        if (!parents) continue;
        for (const GraphSha &p : *parents)
            if (seen.Insert(p.bytes, this)) queue.push_back(p);
    }
    return false;
}

// Rows already stored are passed over and not counted, so sending the same objects again adds
// nothing. Rows go in by map order, so a commit may be put before its tree; the one write lock is
// taken before the first of them.
void GraphImport::StoreObjects(Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_OBJECT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    HashMap::Iterator it(map);
    const unsigned char *key;
    void *value;
    while (!e->Test() && it.Next(key, value)) {
        const DmrObject &row = *(const DmrObject *)value;
        // Blob contents live in the archive files.
        if (row.OBtype == 3) continue;
        GraphSha id;
        id.Set(row.OBsha);
        if (IsBroken(id)) continue;
        DmrObject stored;
        memcpy(stored.OBsha, row.OBsha, sizeof stored.OBsha);
        if (t->Get(&stored, e) || e->Test()) continue;
        t->Put(&row, e);
        if (e->Test()) return;
        if (row.OBtype == 0) ++commitsAdded;
        ++objectsAdded;
    }
}

// The row is read afresh under the write lock instead of taken from repoRow, so changes made since
// the constructor ran are kept. With a source, both rows must be found before anything is written.
bool GraphImport::SetPushed(const StrPtr *source, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REPO, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    auto read = [&](const StrPtr &name, DmrRepo &row) {
        row.RPrepo.Set(name);
        if (t->Get(&row, e)) return true;
        if (!e->Test()) e->Set(MsgDmIdent::NoSuchRepo) << StripGitSuffix(name);
        return false;
    };
    DmrRepo row;
    if (!read(repo, row)) return false;
    if (source) {
        DmrRepo from;
        if (!read(*source, from)) return false;
        row.RPpushed = from.RPpushed;
    } else {
        row.RPpushed = (int32_t)DateTime::Now();
    }
    t->Put(&row, e);
    if (e->Test()) return false;
    // The copy in memory follows only after the put succeeded, so a failure leaves Repo() as it
    // was.
    repoRow = row;
    return true;
}
