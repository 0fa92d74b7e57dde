#include "dm/graph/graphsendpack.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphwalker.h"
#include "dm/graph/msggraphdata.h"
#include "lbr/gitobjectstore.h"
#include "lbr/gitpack.h"
#include "lbr/msggit.h"
#include "schema/graphvocab.h"

namespace {

struct ShaHash {
    size_t operator()(const GraphSha &s) const {
        size_t h;
        memcpy(&h, s.bytes, sizeof(h));
        return h;
    }
};

// The ids a walk has taken: a whole fetch asks about every entry of every
// tree, so one probe of a flat table rather than a bucket and a pair.
class TakenIds {
public:
    explicit TakenIds(size_t expected) {
        size_t n = 1 << 12;
        while (n < 2 * expected) n <<= 1;
        slots.resize(n);
    }
    bool Has(const GraphSha &id) const { return slots[Probe(id)].used; }
    // True when the id is new (now taken).
    bool Take(const GraphSha &id) {
        Slot &s = slots[Probe(id)];
        if (s.used) return false;
        s.id = id;
        s.used = true;
        if (++count * 2 > slots.size()) Grow();
        return true;
    }

private:
    struct Slot {
        GraphSha id;
        bool used = false;
    };
    size_t Probe(const GraphSha &id) const {
        const size_t mask = slots.size() - 1;
        size_t i = ShaHash()(id) & mask;
        while (slots[i].used && memcmp(slots[i].id.bytes, id.bytes, GraphSha::Size)) i = (i + 1) & mask;
        return i;
    }
    void Grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        for (const Slot &s : old)
            if (s.used) slots[Probe(s.id)] = s;
    }
    std::vector<Slot> slots;
    size_t count = 0;
};

}   // namespace

SendPackWriter::SendPackWriter(Dm *d, DmServices *s, DmCaller *c, const StrPtr &r, FileSys *out)
    : PackFileWriter(out), dm(d), services(s), caller(c), repo(r) {}

SendPackWriter::~SendPackWriter() = default;

PackEntry *SendPackWriter::FindEntry(const GraphSha &id) { return map ? (PackEntry *)map->Get(id.bytes) : nullptr; }

std::unique_ptr<HashMap::Iterator> SendPackWriter::MakeIterator() const {
    if (!map) return nullptr;
    return std::make_unique<HashMap::Iterator>(*map);
}

bool SendPackWriter::OpenStore(Error *e) {
    if (!cache && !(cache = dm->GetGraphCache(e))) return false;
    // Every object of the pack goes through this map, often tens of
    // thousands: short chains keep each look-up a few comparisons.
    if (!map) map = std::make_unique<HashMap>(65536);
    if (store) return true;
    StrBuf pack, mapped;
    DmServices::RepoNamePackDir(repo, pack, e);
    if (e->Test() || !services->MapArchive(pack, mapped, e)) return false;
    store = std::make_unique<GitObjectStore>(mapped);
    return true;
}

int SendPackWriter::Add(int type, const GraphSha &id, Error *e, bool fresh) {
    if (!fresh && map->Get(id.bytes)) return 0;
    // A full map refuses: say so rather than drop the object.
    if (map->Count() >= limit) {
        e->Set(MsgGraphData::PackTooMany) << limit;
        return -1;
    }
    PackEntry &en = entries.emplace_back();
    en.type = type;
    en.id = id;
    if (!map->Insert(id.bytes, &en)) {
        entries.pop_back();
        e->Set(MsgGraphData::PackTooMany) << limit;
        return -1;
    }
    return 1;
}

void SendPackWriter::Compute(DmCommitish *commitish, GraphWalker *walker, Error *e) {
    if (!OpenStore(e)) return;
    // Commits and their trees. With nothing excluded the walker's order
    // and bookkeeping buy nothing: every commit reached goes.
    const bool whole = !commitish->ExcludeCount() && walker->ListsAll();
    if (whole) AddReachable(commitish, e);
    while (!whole && !e->Test()) {
        GraphCommit *c = walker->Next(e);
        if (!c || e->Test()) break;
        const int added = Add(GK_COMMIT, c->Id(), e);
        if (added < 0) return;
        if (!added) {
            e->Set(MsgGraphData::PackCommitPresent) << c->IdHex();
            return;
        }
        GraphSha tree;
        if (!c->TreeId(tree, e)) return;
        GraphTreeNode *root = cache->GetTree(tree, e);
        if (e->Test()) return;
        AddTree(nullptr, nullptr, 0, root, e);
    }
    if (e->Test()) return;

    // The tags passed while peeling, in id order, each once.
    struct Less {
        bool operator()(const GraphSha &a, const GraphSha &b) const { return memcmp(a.bytes, b.bytes, 20) < 0; }
    };
    std::set<GraphSha, Less> tags;
    for (int i = 0; const GraphSha *t = commitish->GetPeeledTag(i); ++i) tags.insert(*t);
    for (const GraphSha &t : tags) {
        FollowTag(t, e);
        if (e->Test()) return;
    }

    // Objects named directly.
    for (int i = 0; !e->Test(); ++i) {
        const GraphSha *id = commitish->GetNonCommit(i, e);
        if (!id || e->Test()) break;
        ComputeObject(*id, e);
    }
    if (!e->Test()) RemoveExcluded(walker, e);
}

const StrPtr *SendPackWriter::Body(const GraphSha &id, int type, Error *e) {
    int kind = 0;
    // A pack that cannot give it (gone, damaged) leaves the row to answer.
    Error read;
    const StrPtr *body = store->ReadPacked(id, &kind, &read);
    if (body && kind == type) return body;
    DmrObject *row = cache->GetRecord(id, type == GK_COMMIT ? 1 : 2, e);
    return row && !e->Test() ? &row->OBdata : nullptr;
}

namespace {

// Whether the tree entry [entry, end) is also in the earlier tree at
// [q, qEnd), walked in step: q moves past the earlier entries that sort
// before it. Entries are "<mode> <name>\0<20-byte id>"; names compare
// as bytes, which can only miss a match, never make one.
bool SameAsBefore(const char *entry, const char *end, const char *&q, const char *qEnd) {
    const size_t n = (size_t)(end - entry);
    // Most entries are the earlier tree's next one, byte for byte (equal
    // bytes up to the id make the same entry).
    if ((size_t)(qEnd - q) >= n && !memcmp(q, entry, n)) {
        q += n;
        return true;
    }
    const char *name = (const char *)memchr(entry, ' ', n) + 1;
    const size_t nameLength = strlen(name);
    while (q < qEnd) {
        const char *qBlank = (const char *)memchr(q, ' ', (size_t)(qEnd - q));
        const char *qNul = qBlank ? (const char *)memchr(qBlank, 0, (size_t)(qEnd - qBlank)) : nullptr;
        if (!qNul || qEnd - qNul - 1 < GraphSha::Size) {
            q = qEnd;
            return false;
        }
        const char *qNext = qNul + 1 + GraphSha::Size;
        const size_t qNameLength = (size_t)(qNul - qBlank - 1);
        const int c = memcmp(qBlank + 1, name, std::min(qNameLength, nameLength));
        if (c < 0 || (!c && qNameLength < nameLength)) {
            q = qNext;   // gone since, or before it
            continue;
        }
        if (c > 0 || qNameLength > nameLength) return false;   // new here
        const bool same = (size_t)(qNext - q) == n && !memcmp(q, entry, n);
        q = qNext;
        return same;
    }
    return false;
}

// How many bytes a and b begin with alike, of the first n.
size_t CommonPrefix(const char *a, const char *b, size_t n) {
    size_t i = 0;
    for (uint64_t x, y; i + 8 <= n; i += 8) {
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

}   // namespace

void SendPackWriter::AddReachable(DmCommitish *commitish, Error *e) {
    std::vector<GraphSha> commits;
    for (int i = commitish->IncludeCount() - 1; i >= 0; --i) commits.push_back(*commitish->GetInclude(i));
    struct Step {
        GraphSha id, parent;
        int index;
        std::string path;   // of the tree in its commit ("" the root)
    };
    // The tree last walked at each path: an entry the next tree there has
    // too, byte for byte, was taken with it (or is a submodule), so only
    // what differs is looked up. Bounded: beyond it, trees are looked up
    // whole.
    std::unordered_map<std::string, StrBuf> last;
    constexpr size_t lastPaths = 4096;
    std::vector<Step> trees;
    int listed = 0;
    // Everything in the map is taken already (nothing, from a fresh
    // writer); what the walk adds goes to both.
    TakenIds taken((size_t)map->Count());
    {
        HashMap::Iterator it(*map);
        const unsigned char *k;
        void *v;
        while (it.Next(k, v)) taken.Take(((PackEntry *)v)->id);
    }
    auto take = [&](int type, const GraphSha &id) { return taken.Take(id) ? Add(type, id, e, true) : 0; };
    std::vector<GraphSha> parents;
    if (caller) caller->CheckLimit(DbKeepAlive::Termination, 0, e);
    while (!commits.empty() && !e->Test()) {
        const GraphSha id = commits.back();
        commits.pop_back();
        if (taken.Has(id)) continue;
        // What is no stored commit is not walked (as the walker skips it).
        const StrPtr *body = Body(id, GK_COMMIT, e);
        if (!body || e->Test()) continue;
        if (take(GK_COMMIT, id) < 0) return;
        if (caller && ++listed % 10 == 0) {
            caller->CheckLimit(DbKeepAlive::Results, listed, e);
            caller->CheckLimit(DbKeepAlive::Termination, listed, e);
            if (e->Test()) return;
        }
        // A commit the walker would refuse fails here too.
        GraphSha tree;
        if (!GraphCommit::ReadLinks(id, *body, tree, parents, e)) return;
        // First parent on top: the main line is walked first.
        for (size_t i = parents.size(); i-- > 0;) commits.push_back(parents[i]);

        // The commit's trees, depth first; a tree already taken was
        // walked with everything below it.
        if (!taken.Has(tree)) trees.push_back({tree, GraphSha(), -1, std::string()});
        while (!trees.empty() && !e->Test()) {
            const Step s = std::move(trees.back());
            trees.pop_back();
            const StrPtr *t = Body(s.id, GK_TREE, e);
            if (e->Test()) return;
            if (!t) {
                StrBuf up, down;
                if (s.index >= 0) {
                    s.parent.Fmt(up);
                    s.id.Fmt(down);
                }
                e->Set(MsgGraphData::PackNoChild) << up << (s.index < 0 ? 0 : s.index) << down;
                return;
            }
            if (s.index < 0 && take(GK_TREE, s.id) < 0) return;
            // The body may be the pack's scratch: take what is needed now.
            const char *p = t->Text();
            const int size = t->Length();
            auto held = last.find(s.path);
            if (held == last.end() && last.size() < lastPaths) held = last.emplace(s.path, StrBuf()).first;
            const char *q = held != last.end() ? held->second.Text() : nullptr;
            const char *qEnd = q ? q + held->second.Length() : nullptr;
            // Entries inside the bytes both trees begin with are the same
            // entries; past a difference, a rest equal to the earlier
            // tree's rest is all the same too. Each such comparison ends
            // at the next difference, so a tree is read about once.
            const char *qStart = q;
            const size_t common = q ? CommonPrefix(p, q, std::min((size_t)size, (size_t)(qEnd - q))) : 0;
            bool differed = false;
            int pos = 0;
            for (int index = 0; pos < size; ++index) {
                if (differed && qEnd - q == size - pos) {
                    if (!memcmp(p + pos, q, (size_t)(size - pos))) break;
                    differed = false;
                }
                const char *entry = p + pos;
                const char *blank = (const char *)memchr(entry, ' ', (size_t)(size - pos));
                const char *nul = blank ? (const char *)memchr(blank, 0, (size_t)(p + size - blank)) : nullptr;
                if (!nul || p + size - nul - 1 < GraphSha::Size) {
                    StrBuf hex;
                    s.id.Fmt(hex);
                    e->Set(!blank ? MsgGraphData::TreeEofMode
                           : !nul ? MsgGraphData::TreeEofName
                                  : MsgGraphData::TreeEofSha)
                        << hex << (int64_t)size;
                    return;
                }
                const char *next = nul + 1 + GraphSha::Size;
                pos = (int)(next - p);
                if ((size_t)pos <= common) {
                    q = qStart + pos;
                    continue;
                }
                if (q && SameAsBefore(entry, next, q, qEnd)) continue;
                differed = q != nullptr;
                int mode = 0;
                TreeModeParseOctal(mode, StrRef(entry, (int)(blank - entry)));
                if (TreeModeIsModule(mode)) continue;   // submodule commits never go
                GraphSha child;
                child.Set((const unsigned char *)nul + 1);
                const bool isTree = TreeModeIsTree(mode);
                const int added = take(isTree ? GK_TREE : GK_BLOB, child);
                if (added < 0) return;
                if (added && isTree)
                    trees.push_back(
                        {child, s.id, index, s.path + "/" + std::string(blank + 1, (size_t)(nul - blank - 1))});
            }
            if (held != last.end()) held->second.Set(p, size);
        }
    }
}

void SendPackWriter::FollowTag(const GraphSha &start, Error *e) {
    // A tag of a tag of ...: each newly added tag's target in turn.
    GraphSha id = start;
    for (;;) {
        DmrObject *row = cache->GetAnyRecord(id, e);
        if (e->Test() || !row || row->OBtype != GOT_TAG) return;
        if (Add(GK_TAG, id, e) <= 0) return;
        GraphTag tag(row);
        GraphSha target;
        tag.TargetId(target, e);
        const StrBuf &type = tag.TypeName(e);
        if (e->Test()) return;
        if (type == "tag") {
            id = target;
            continue;
        }
        if (type == "blob") {
            Add(GK_BLOB, target, e);
        } else if (type == "tree") {
            if (!map->Get(target.bytes)) {
                GraphTreeNode *node = cache->GetTree(target, e);
                if (!e->Test()) AddTree(nullptr, nullptr, 0, node, e);
            }
        }
        // A commit target is an include: the walk lists it.
        return;
    }
}

void SendPackWriter::ComputeObject(const GraphSha &id, Error *e) {
    if (!OpenStore(e)) return;
    DmrObject *row = cache->GetAnyRecord(id, e);
    if (e->Test()) return;
    if (row) {
        if (row->OBtype == GOT_COMMIT) {
            e->Set(MsgGraphData::PackCommitObject);
            return;
        }
        if (row->OBtype == GOT_TREE) {
            if (map->Get(id.bytes)) return;
            GraphTreeNode *node = cache->GetTree(id, e);
            if (!e->Test()) AddTree(nullptr, nullptr, 0, node, e);
        } else if (row->OBtype == GOT_TAG) {
            FollowTag(id, e);
        }
        return;
    }
    Error find;
    std::unique_ptr<LbrGit> blob(store->OpenObject(ShaHex(id), &find, true));
    if (blob && !find.Test()) Add(GK_BLOB, id, e);
}

void SendPackWriter::AddTree(GraphTreeNode *parent, const GraphTreeEntry *entry, int index, GraphTreeNode *node,
                             Error *e) {
    if (e->Test()) return;
    if (!node) {
        StrBuf p, c;
        if (parent) parent->Id().Fmt(p);
        if (entry) entry->id.Fmt(c);
        e->Set(MsgGraphData::PackNoChild) << p << index << c;
        return;
    }
    // Depth-first over an explicit stack: a deep tree does not exhaust
    // the thread's stack.
    struct Step {
        GraphTreeNode *node;
        int next;
    };
    if (Add(node->IsBlob() ? GK_BLOB : GK_TREE, node->Id(), e) <= 0) return;
    if (node->IsBlob()) return;
    std::vector<Step> stack{{node, 0}};
    while (!stack.empty() && !e->Test()) {
        Step &s = stack.back();
        if (s.next >= s.node->Count()) {
            stack.pop_back();
            continue;
        }
        const int i = s.next++;
        GraphTreeEntry *en = s.node->Entry(i);
        if (en->mode == TM_MODULE) continue;   // submodule commits never go
        GraphTreeNode *child = en->node;
        if (!child) {
            StrBuf p, c;
            s.node->Id().Fmt(p);
            en->id.Fmt(c);
            e->Set(MsgGraphData::PackNoChild) << p << i << c;
            return;
        }
        const int added = Add(child->IsBlob() ? GK_BLOB : GK_TREE, child->Id(), e);
        if (added < 0) return;
        if (added && !child->IsBlob()) stack.push_back({child, 0});
    }
}

void SendPackWriter::Remove(const GraphSha &id) { map->Remove(id.bytes); }

void SendPackWriter::RemoveExcluded(GraphWalker *walker, Error *e) {
    std::unordered_set<GraphSha, ShaHash> seen;
    while (const GraphSha *x = walker->NextExclude()) {
        Error lookup;
        GraphCommit *c = cache->GetCommit(*x, &lookup);
        if (!c) continue;
        Remove(c->Id());
        GraphSha tree;
        if (!c->TreeId(tree, e)) return;
        GraphTreeNode *root = cache->GetTree(tree, e);
        if (e->Test()) return;
        if (!root) continue;
        std::vector<GraphTreeNode *> stack{root};
        while (!stack.empty()) {
            GraphTreeNode *n = stack.back();
            stack.pop_back();
            if (!seen.insert(n->Id()).second) continue;
            Remove(n->Id());
            for (int i = 0; i < n->Count(); ++i) {
                GraphTreeEntry *en = n->Entry(i);
                if (en->mode != TM_MODULE && en->node) stack.push_back(en->node);
            }
        }
    }
}

bool SendPackWriter::WriteEntry(PackEntry *entry, Error *e) {
    if (entry->type == GK_BLOB) {
        std::unique_ptr<LbrGit> blob(store->OpenObject(ShaHex(entry->id), e, true));
        if (!blob || e->Test()) return false;
        WriteWhole(blob.get(), entry, e);
        return !e->Test();
    }
    const int kind = entry->type == GK_COMMIT ? 1 : entry->type == GK_TREE ? 2 : 3;
    DmrObject *row = cache->GetRecord(entry->id, kind, e);
    if (!row || e->Test()) {
        e->Set(MsgGit::PackObjectMissing) << ShaHex(entry->id);
        return false;
    }
    WriteBody(entry, row->OBdata, e);
    return !e->Test();
}

int SendPackWriter::WriteObjects(Error *e) {
    if (!map || !store) return 0;
    const int expected = ObjectCount();
    int n = store->CopyPackedObjects(*map, this, caller, e);
    HashMap::Iterator it(*map);
    const unsigned char *k;
    void *v;
    while (!e->Test() && n < expected && it.Next(k, v)) {
        auto *en = (PackEntry *)v;
        if (!IsUnwritten(en)) continue;
        if (!WriteEntry(en, e)) continue;
        ++n;
        if (caller && n % 10 == 0) caller->CheckLimit(DbKeepAlive::Results, n, e);
    }
    return n;
}
