// The entry and link checks of pushed trees.
#include "dm/graph/graphtreecheck.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "dm/graph/graphcache.h"
#include "dm/graph/graphobjects.h"
#include "lbr/gitobjectstore.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "support/tunables.h"

namespace {

// The name as a message may show it: control bytes and quotes escaped,
// so that a hostile name cannot forge report lines.
StrBuf Shown(const StrPtr &name) {
    StrBuf out;
    for (int i = 0; i < name.Length(); i++) {
        const unsigned char c = (unsigned char)name.Text()[i];
        // The backslash is escaped too, so a name that really holds the characters \x0a cannot
        // pass for an escaped newline. Bytes from 0x80 up go through unchanged.
        if (c >= 0x20 && c != 0x7f && c != '\\' && c != '\'') {
            out.Append((const char *)&c, 1);
            continue;
        }
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        out.Append(esc);
    }
    return out;
}

}   // namespace

GraphTreeCheck::GraphTreeCheck(GraphCache *c, GitObjectStore *s)
    : cache(c), store(s), maxDepth(Tunables::Get(TN_DM_GRAPH_MAXTREEDEPTH)) {}

// Refuses names that would not stay a plain entry of their directory: empty, . and .., anything
// with a slash or control byte, and .git in any case, since a file system that ignores case takes
// .GIT for the same directory. .github passes, because the length must be 4.
bool GraphTreeCheck::SoundName(const StrPtr &name) {
    const int n = name.Length();
    const char *t = name.Text();
    if (!n || (n == 1 && t[0] == '.') || (n == 2 && t[0] == '.' && t[1] == '.')) return false;
    if (n == 4 && t[0] == '.' && !strncasecmp(t + 1, "git", 3)) return false;
    for (int i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)t[i];
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

namespace {

// The length is given because raw id bytes may include zeros.
std::string Key(const GraphSha &id) { return std::string((const char *)id.bytes, GraphSha::Size); }

}   // namespace

bool GraphTreeCheck::CheckPath(const StrPtr &depotFile, const StrPtr &below, Error *e) {
    const char *t = below.Text();
    const int n = below.Length();
    // The bound includes n so that an empty part at the end is seen: for a/b/ the third round
    // starts at 4, equal to n, and refuses the empty name. For a/b the position ends at 4, past n
    // of 3.
    for (int at = 0; at <= n;) {
        const char *slash = (const char *)memchr(t + at, '/', (size_t)(n - at));
        const int len = slash ? (int)(slash - t) - at : n - at;
        const StrRef part(t + at, len);
        if (!SoundName(part)) {
            e->Set(MsgGraphTreeCheck::BadPathName) << depotFile << Shown(part);
            return false;
        }
        at += len + 1;
    }
    return true;
}

bool GraphTreeCheck::CheckEntries(const DmrObject &tree, Error *e) {
    GraphTreeNode node(const_cast<DmrObject *>(&tree), nullptr, e);
    if (e->Test()) return false;
    // Comparing neighbours would not find every duplicate: in git's order foo.c sorts between a
    // file foo and a directory foo.
    std::set<std::string> names;
    for (int i = 0; i < node.Count(); ++i) {
        const StrBuf &name = node.Entry(i)->name;
        StrBuf hex;
        node.Id().Fmt(hex);
        if (!SoundName(name)) {
            e->Set(MsgGraphTreeCheck::BadEntryName) << hex << Shown(name);
            return false;
        }
        if (!names.insert(std::string(name.Text(), (size_t)name.Length())).second) {
            e->Set(MsgGraphTreeCheck::DuplicateEntry) << hex << Shown(name);
            return false;
        }
    }
    return true;
}

// Returns how many levels the target rises above the link's own directory at its highest point, or
// -1 for an absolute target. For a/../../../b the depth runs 1, 0, -1, -2, -1, which gives 2. Only
// the text is judged; other links on the way are not followed.
int GraphTreeCheck::Climb(const StrPtr &target) {
    const char *t = target.Text();
    const int n = target.Length();
    if (n && t[0] == '/') return -1;
    int depth = 0, most = 0;
    for (int at = 0; at < n;) {
        const char *slash = (const char *)memchr(t + at, '/', (size_t)(n - at));
        const int len = slash ? (int)(slash - t) - at : n - at;
        if (len == 2 && t[at] == '.' && t[at + 1] == '.') {
            if (-(--depth) > most) most = -depth;
        } else if (len && !(len == 1 && t[at] == '.')) {
            depth++;
        }
        at += len + 1;
    }
    return most;
}

bool GraphTreeCheck::LinkTarget(const GraphSha &blob, StrBuf &out, Error *e) {
    out.Clear();
    // False with e clear means that there is no target to judge; the caller tells this from a
    // failed read by testing e.
    if (!store) return false;
    StrBuf hex;
    blob.Fmt(hex);
    Error find;
    std::unique_ptr<LbrGit> object(store->OpenObject(hex, &find, true));
    // A blob the push lacks is the whole-object check's to refuse.
    if (!object || find.Test() || !object->Open(0, e)) return false;
    char buf[4096];
    int got;
    while ((got = object->Read(buf, (int)sizeof buf, e)) > 0 && !e->Test()) {
        out.Append(buf, got);
        // No sound link is that long; the climb is judged on what came.
        if (out.Length() > 65536) break;
    }
    Error closing;
    object->Close(&closing);
    return !e->Test();
}

// Finds the link below root that climbs furthest out of it, and the height of the tree. Finished
// trees are kept in reached by id, measured from themselves, so a subtree used in many places or
// commits is walked once. False means too deep when *deep is set, otherwise an error in e.
bool GraphTreeCheck::TreeReach(const GraphSha &root, Reach &out, bool *deep, Error *e) {
    *deep = false;
    // Depth first over an explicit stack: a hostile tree may nest deeper
    // than the thread's stack would allow. It never grows past the limit:
    // a tree below that many others makes the root too deep.
    struct Frame {
        GraphSha id;
        std::unique_ptr<GraphTreeNode> node;
        int next = 0;
        Reach reach;
    };
    std::vector<Frame> stack;
    auto enter = [&](const GraphSha &id) {
        if ((int)stack.size() > maxDepth) {
            *deep = true;
            return false;
        }
        DmrObject *row = cache->GetTreeRecord(id, e);
        if (e->Test()) return false;
        Frame f;
        f.id = id;
        // A tree the cache does not have gets no node and is finished at once, as if empty.
        if (row) {
            if (!CheckEntries(*row, e)) return false;
            f.node = std::make_unique<GraphTreeNode>(row, nullptr, e);
            if (e->Test()) return false;
        }
        stack.push_back(std::move(f));
        return true;
    };
    // A tree at this position (1 the root) of the given height makes the
    // root at least this deep.
    auto tooDeep = [&](size_t position, int height) {
        *deep = (int64_t)position - 1 + height > maxDepth;
        return *deep;
    };
    if (auto it = reached.find(Key(root)); it != reached.end()) {
        out = it->second;
        return !tooDeep(1, out.height);
    }
    if (!enter(root)) return false;
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (!top.node || top.next >= top.node->Count()) {
            // Height counts the path parts below a tree. With a limit of 3, a/b/x passes, as b is
            // at position 3 with height 1 and 3 - 1 + 1 is 3; a/b/c/x gives 4 and is refused.
            if (tooDeep(stack.size(), top.reach.height)) return false;
            Reach done = std::move(top.reach);
            reached[Key(top.id)] = done;
            stack.pop_back();
            if (stack.empty()) {
                out = std::move(done);
                return true;
            }
            continue;
        }
        const GraphTreeEntry *en = top.node->Entry(top.next++);
        const std::string name(en->name.Text(), (size_t)en->name.Length());
        Reach r;
        int height = 1;
        if (TreeModeIsTree(en->mode)) {
            auto it = reached.find(Key(en->id));
            if (it == reached.end()) {
                // Come back to this entry once the subtree is known.
                top.next--;
                // Entering grows the stack and may move the frames, so next is stepped back before
                // it and top is not used after it.
                if (!enter(en->id)) return false;
                continue;
            }
            r = it->second;
            height = r.height + 1;
            // A known subtree may have been measured nearer to a root, so its depth is checked
            // again for this position.
            if (tooDeep(stack.size(), height)) return false;
            // One level further from where the link starts.
            if (r.climb > 0) r.climb--;
            // A link a/l to ../x climbs 1 from a and 0 from the root, so it stays inside; ../../x
            // still climbs 1 at the root. The path is extended only for a reach that replaces the
            // current one.
            if (r.climb > top.reach.climb) r.path = name + "/" + r.path;
        } else if (en->mode == TM_LINK) {
            StrBuf target;
            if (!LinkTarget(en->id, target, e)) {
                if (e->Test()) return false;
                top.reach.height = std::max(top.reach.height, height);
                continue;
            }
            r.climb = Climb(target);
            // An absolute target gets a climb so large that losing one per level cannot bring it
            // down to 0.
            if (r.climb < 0) r.climb = 1 << 30;
            r.path = name;
            r.target.assign(target.Text(), (size_t)target.Length());
        }
        top.reach.height = std::max(top.reach.height, height);
        if (r.climb > top.reach.climb) {
            // The height is the maximum over all entries, so it must survive taking over the reach
            // of a single one.
            const int keep = top.reach.height;
            top.reach = std::move(r);
            top.reach.height = keep;
        }
    }
    return true;
}

bool GraphTreeCheck::CheckCommit(const GraphSha &id, Error *e) {
    GraphCommit *commit = cache->GetCommit(id, e);
    // A commit the cache does not give passes here unless reading it failed.
    if (!commit || e->Test()) return !e->Test();
    GraphSha tree;
    if (!commit->TreeId(tree, e)) return false;
    Reach r;
    bool deep = false;
    if (!TreeReach(tree, r, &deep, e)) {
        if (deep && !e->Test()) {
            StrBuf t, c;
            tree.Fmt(t);
            id.Fmt(c);
            e->Set(MsgGraphTreeCheck::TooDeep) << t << c << StrNum((int64_t)maxDepth);
        }
        return false;
    }
    // The climb is now measured from the root tree, so anything above 0 points outside the
    // repository.
    if (r.climb <= 0) return true;
    StrBuf hex;
    id.Fmt(hex);
    e->Set(MsgGraphTreeCheck::OutwardLink) << Shown(StrRef(r.path.c_str(), (int)r.path.size())) << hex
                                           << Shown(StrRef(r.target.c_str(), (int)r.target.size()));
    return false;
}
