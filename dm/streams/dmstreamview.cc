// The views of stream workspaces: the hierarchy walked, every stream's
// lines fed to the generator, and the result kept as the client's saved
// view, served again while no stream of its chain changed its view since.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/forms/dmdomainmgrint.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/graph/dmrefs.h"
#include "dm/msgdm16.h"
#include "dm/msgfileargs.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamgen.h"
#include "dm/streams/msgdmstream.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// Parent value of a stream at the top of its hierarchy; the walks below stop on it, and also on a
// stream that names itself as its parent.
const StrRef kNone("none");
constexpr int kImportPlus = 7;

// Splits "//s/main@120" into "//s/main" and 120. Without an "@", or when what follows reads as 0,
// change keeps the caller's value.
void SplitSpec(const StrPtr &spec, StrBuf &stream, int &change) {
    const char *at = strchr(spec.Text(), '@');
    if (!at) {
        stream.Set(spec);
        return;
    }
    stream.Set(spec.Text(), (int)(at - spec.Text()));
    int c = atoi(at + 1);
    if (c) change = c;
}

// Returns the entries back to front, from the chain's last entry to its head. The pointers still
// belong to the map and must not outlive it.
std::vector<ViewMapEntry *> Lines(const ViewMap &m) {
    std::vector<ViewMapEntry *> v;
    for (ViewMapEntry *l = m.Head(); l; l = l->Next()) v.push_back(l);
    return std::vector<ViewMapEntry *>(v.rbegin(), v.rend());
}

void ToRows(const ViewMap &m, DbArray &rows, int flag) {
    for (ViewMapEntry *l : Lines(m))
        DomainRows::Add(rows, flag < 0 ? (int)l->Type() : flag, l->Half(LHS).Text(), l->Half(RHS).Text());
}

// A stream of the chain from stream; a missing one is named as the stream
// itself (first) or as a gap in the hierarchy.
bool ChainStream(Dm &dm, const StrPtr &cur, const StrPtr &stream, bool first, DmrStream &row, Error *e) {
    // False without an error means that the record doesn't exist, which is worded here; a real
    // read error passes through unchanged.
    if (dm.GetStream(cur, row, 0, e)) return true;
    if (e->Test()) return false;
    if (first) e->Set(MsgDm16::NoSuchDomain) << "Stream" << cur;
    else e->Set(MsgDmStream::MissingInHierarchy) << cur << stream;
    return false;
}

// Bit 1: the view maps classic depots, bit 2 graph depots.
int Kinds(Dm &dm, ViewMap &view, Error *e) {
    // Remembers the bit per depot name, so a view with many lines in one depot reads its record
    // once. Lines in a classic and a graph depot give 1 | 2 = 3, and a depot without a record
    // counts as classic.
    std::map<std::string, int> seen;
    int kinds = 0;
    for (ViewMapEntry *l : Lines(view)) {
        if (l->Type() == MapExclude) continue;
        const char *p = l->Half(LHS).Text().Text();
        if (strncmp(p, "//", 2)) continue;
        const char *end = strchr(p + 2, '/');
        std::string depot(p + 2, end ? (size_t)(end - p - 2) : strlen(p + 2));
        auto it = seen.find(depot);
        if (it == seen.end()) {
            DmrDepot d;
            int bit = 1;
            if (dm.GetDepot(StrRef(depot.c_str()), d, 0, e) && d.DPtype == 7) bit = 2;
            if (e->Test()) return kinds;
            it = seen.emplace(depot, bit).first;
        }
        kinds |= it->second;
    }
    return kinds;
}

// False also covers a failed read, so the caller has to test e before relying on the answer.
bool InGraphDepot(Dm &dm, const StrPtr &path, Error *e) {
    StrBuf depot;
    if (!GetDepotName(path, depot)) return false;
    DmrDepot d;
    return dm.GetDepot(depot, d, 0, e) && d.DPtype == 7;
}

}   // namespace

// Replaces a map already held with a single line that maps the stream's files onto themselves.
void Dm::SetTaskStream(const StrPtr &stream) {
    taskStream.Set(stream);
    delete taskStreamMap;
    taskStreamMap = new ViewMap;
    StrBuf paths(stream);
    paths << "/...";
    taskStreamMap->Insert(paths, paths);
}

void Dm::ClearTaskStream() {
    if (!taskStreamMap) return;
    taskStream.Clear();
    delete taskStreamMap;
    taskStreamMap = nullptr;
}

// Returns the client's saved view when viewDate is later than the newest STpreview of the chain.
// Null without an error tells StreamView to generate. With no viewDate nothing is served and the
// walk ends at the parent, but the streams met are still checked for existence and, on request,
// for being unloaded.
ViewMap *Dm::CachedStreamView(const StrPtr &client, const StrPtr &stream, const int *viewDate, int checkUnloaded,
                              Error *e, ViewMap *revisionMap) {
    Dm &dm = *this;
    StrBuf cur(stream);
    int newest = 0;
    DmrStream row;
    for (int count = 0, first = 1;; first = 0) {
        if (!ChainStream(dm, cur, stream, first, row, e)) return nullptr;
        if (checkUnloaded && row.STtype == ST_UNLOADED_TASK) {
            e->Set(MsgDomainMgr::UnloadedStreamClient) << client << cur;
            return nullptr;
        }
        // Set ahead of the freshness test, so the task stream is known whether the saved view is
        // served or found stale.
        if (first && viewDate && (row.STtype == ST_TASK || row.STtype == ST_UNLOADED_TASK)) SetTaskStream(cur);
        if (row.STpreview > newest) newest = row.STpreview;
        if (row.STparent == kNone || (!viewDate && !first) || !row.STparent.SCompare(cur)) break;
        if (++count > DmStreams::MaxSteps) {
            e->Set(MsgDmStream::EndlessLoop);
            return nullptr;
        }
        cur.Set(row.STparent);
    }
    if (!viewDate) return nullptr;
    // Strictly later: with viewDate 500 and a newest date of 500 the view counts as stale, since
    // equal dates don't show which came first.
    const bool fresh = *viewDate > newest;
    if (Tunables::Get(DT_VIEWGEN) >= 1)
        DebugPrintf("%s @%s <%s> (%d vs %d).\n", stream.Text(), client.Text(), fresh ? "cache" : "stale", *viewDate,
                    newest);
    if (!fresh) return nullptr;
    return dm.GetView(client, e, revisionMap);
}

// Walks from the stream to its top, feeding template lines to the generator, then saves the
// outcome if viewDate is given and the spec is neither opened nor shelved. A shelf takes the
// stream name from its own rows and ignores streamSpec. The returned map belongs to the caller;
// after a late error it can be non-null, so e decides, not the pointer.
ViewMap *Dm::StreamView(const StrPtr &client, const StrPtr &streamSpec, const int *viewDate, int change, int shelf,
                        int *changed, int checkUnloaded, const StrPtr *openedClient, Error *e, ViewMap *revisionMap,
                        int *kinds) {
    Dm &dm = *this;
    if (changed) *changed = 0;
    StrBuf stream;
    DbArray shelved(*GetSchemas().template_);
    if (shelf) {
        DmrStream rec;
        dm.GetShelvedStreamTemplate(shelf, &shelved, e, &rec);
        if (e->Test()) return nullptr;
        stream.Set(rec.STstream);
        change = 0;
    } else {
        SplitSpec(streamSpec, stream, change);
    }
    // An opened spec is combined with the newest committed templates of its ancestors, so a change
    // number from streamSpec is dropped.
    if (openedClient) change = 0;

    // Views of opened and shelved specs are not saved below, so the saved view can't stand in for
    // them.
    if (!openedClient && !shelf) {
        ViewMap *cached = CachedStreamView(client, stream, viewDate, checkUnloaded, e, revisionMap);
        if (e->Test()) return nullptr;
        if (cached) {
            if (kinds) *kinds = Kinds(dm, *cached, e);
            return cached;
        }
    }

    StreamViewGen gen;
    std::vector<std::vector<std::pair<StrBuf, StrBuf>>> revisions;
    StrBuf cur(stream);
    DmrStream row;
    for (int count = 0, first = 1;; first = 0) {
        if (!dm.GetStream(cur, row, 0, e)) {
            if (!e->Test()) e->Set(MsgDmStream::MissingInHierarchy) << cur << stream;
            return nullptr;
        }
        if (checkUnloaded && row.STtype == ST_UNLOADED_TASK) {
            e->Set(MsgDomainMgr::UnloadedStreamClient) << client << cur;
            return nullptr;
        }
        DbArray rows(*GetSchemas().template_);
        // Opened or shelved rows replace the template of the starting stream; its ancestors come
        // from committed templates, which must exist when change is 0.
        if (first && openedClient) dm.GetOpenedStreamTemplate(*openedClient, cur, &rows, e, nullptr);
        else if (first && shelf) rows.CopyFrom(shelved);
        else dm.GetStreamTemplate(cur, rows, change, change == 0, e);
        if (e->Test()) return nullptr;
        StrBuf parent(row.STparent);
        revisions.emplace_back();
        for (int i = 0; i < rows.Count(); i++) {
            const DmrTemplate *t = (const DmrTemplate *)rows.Get(i);
            // The parent recorded with the template version wins over the stream record's, so a
            // view at an old change follows the hierarchy as it was then.
            if (t->TVparent.Length() && t->TVparent.SCompare(parent)) parent.Set(t->TVparent);
            int type = t->TVpath == kImportPlus ? SPT_IMPORT : t->TVpath;
            StrBuf depotPath(t->TVdfile), repoPath;
            if (t->TVpath == SPT_IMPORT && t->TVcmap.Length() && InGraphDepot(dm, t->TVdfile, e)) {
                // The files of a graph repository are named without its
                // ".git"; the revision line names the repository.
                repoPath = GraphRepoOfPath(t->TVdfile);
                depotPath.Clear();
                // With repository "//g/r.git" and line path "//g/r.git/src/...", the part after
                // the repository's length is "/src/...", which gives "//g/r/src/...". With no
                // repository found, depotPath stays empty for the check below.
                if (repoPath.Length()) depotPath << StripGitSuffix(repoPath) << (t->TVdfile.Text() + repoPath.Length());
                constexpr int opts = VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC;
                DmvValidateName(repoPath, opts, e);
                if (!e->Test()) DmvValidateName(depotPath, opts, e);
            }
            if (e->Test()) return nullptr;
            gen.AddLine(cur, parent, t->TVtype == ST_VIRTUAL, type, t->TVvfile, depotPath, e);
            if ((t->TVpath == SPT_IMPORT || t->TVpath == kImportPlus) && t->TVcmap.Length()) {
                const StrBuf &path = repoPath.Length() ? repoPath : t->TVdfile;
                StrBuf rev;
                // The revision goes in front of the path: "@12" and "//d/lib/..." give
                // "@12//d/lib/...".
                rev << t->TVcmap << path;
                revisions.back().emplace_back(StrBuf(path), rev);
            }
        }
        if (parent == kNone || !parent.SCompare(cur)) break;
        // Parents recorded with old templates could loop; walks elsewhere
        // stop at the same bound.
        if (++count > DmStreams::MaxSteps) {
            e->Set(MsgDmStream::EndlessLoop);
            return nullptr;
        }
        cur.Set(parent);
    }
    // Inserted from the topmost stream down, so the starting stream's lines go in last.
    if (revisionMap)
        for (size_t s = revisions.size(); s-- > 0;)
            for (auto &p : revisions[s]) revisionMap->Insert(p.first, p.second);

    ViewMap *view = gen.ClientView(client, e);
    if (e->Test()) return view;
    int k = kinds || viewDate ? Kinds(dm, *view, e) : 0;
    if (kinds) *kinds = k;
    if (e->Test() || !viewDate || openedClient || shelf) return view;

    DbArray rows(*GetSchemas().view), revRows(*GetSchemas().view), haveRows(*GetSchemas().view);
    ToRows(*view, rows, -1);
    if (revisionMap) ToRows(*revisionMap, revRows, MapVariant);
    // haveRows is handed over to be filled for the case that nothing gets saved; the loop after
    // the save adds its rows to the returned view either way.
    bool differs = dm.ViewDiffers(client, rows, e, &haveRows, &revRows);
    if (e->Test()) return view;
    if (Tunables::Get(DT_VIEWGEN) >= 1)
        DebugPrintf("%s @%s <regenerated/%s>\n", stream.Text(), client.Text(),
                    differs ? "different, view saved, with havemaps" : "identical, not saved");
    if (differs) {
        if (changed) *changed = 1;
        dm.SaveHaveViews(client, rows, nullptr, e);
        if (e->Test()) return view;
        // Files synced under the old view stay mapped until the next sync:
        // the have map of what the client has and has opened follows the
        // new view.
        StrBuf root;
        root << "//" << client << "/...";
        ViewMap clientMap, have;
        clientMap.Insert(root, root);
        dm.BuildHaveMap(clientMap, &client, have, e);
        if (e->Test()) return view;
        haveRows.Clear();
        Dm::MapToViewRows(have, haveRows);
        for (int i = 0; i < haveRows.Count(); i++) rows.New(haveRows.Get(i));
        // Stored with the generated rows first and the have rows after them; an error in the steps
        // before leaves this write undone.
        dm.PutView(client, rows, e, &revRows);
    }
    for (int i = 0; i < haveRows.Count(); i++) {
        const DmrView *h = (const DmrView *)haveRows.Get(i);
        view->Insert(h->VIdfile, h->VIvfile, MapHave);
    }
    if (e->Test()) return view;
    DmrDomain d;
    if (dm.GetDomain('c', client, d, 0, e)) dm.TouchDomain(d, &k, e);
    return view;
}

// Feeds the chain's lines to the generator for a branch view. A given parent replaces the recorded
// one for the first step, so the walk goes on through that parent's own ancestors. Unlike
// StreamView it reads the newest templates and refuses unloaded task streams without being asked.
ViewMap *Dm::StreamBranchView(const StrPtr &stream, const StrPtr *parent, int allPaths, Error *e) {
    Dm &dm = *this;
    StreamViewGen gen;
    StrBuf cur(stream);
    DmrStream row;
    bool parentSeen = false;
    for (int count = 0, first = 1;; first = 0) {
        if (!ChainStream(dm, cur, stream, first, row, e)) return nullptr;
        if (row.STtype == ST_UNLOADED_TASK) {
            e->Set(MsgFileArgs::Unloaded) << "Stream" << cur;
            return nullptr;
        }
        if (first) {
            if (parent) row.STparent.Set(*parent);
            else if (row.STparent == kNone) {
                e->Set(MsgDmStream::NoParent) << stream;
                return nullptr;
            }
        } else if (parent && !cur.SCompare(*parent)) {
            parentSeen = true;
        }
        DbArray rows(*GetSchemas().template_);
        dm.GetStreamTemplate(cur, rows, 0, true, e);
        if (e->Test()) return nullptr;
        for (int i = 0; i < rows.Count(); i++) {
            const DmrTemplate *t = (const DmrTemplate *)rows.Get(i);
            int type = t->TVpath == kImportPlus ? SPT_IMPORT : t->TVpath;
            gen.AddLine(cur, row.STparent, t->TVtype == ST_VIRTUAL, type, t->TVvfile, t->TVdfile, e);
        }
        if (++count > DmStreams::MaxSteps) {
            e->Set(MsgDmStream::EndlessLoop);
            return nullptr;
        }
        if (row.STparent == kNone || !row.STparent.SCompare(cur)) break;
        cur.Set(row.STparent);
    }
    // A given parent is met on the second step of the walk, so this catches a parent of "none" or
    // the stream itself, where the walk ends on the first.
    if (parent && !parentSeen) {
        e->Set(MsgDm16::NoSuchDomain) << "Parent" << *parent;
        return nullptr;
    }
    return gen.BranchView(e, allPaths != 0);
}

// Collects the kImportPlus lines of the stream and its ancestors, with their depot paths mapped
// onto themselves. The caller owns the result, which is empty when there are no such lines.
ViewMap *Dm::StreamAncestry(const StrPtr &streamSpec, Error *e) {
    Dm &dm = *this;
    StrBuf stream;
    int change = 0;
    SplitSpec(streamSpec, stream, change);
    auto map = std::make_unique<ViewMap>();
    StrBuf cur(stream);
    DmrStream row;
    for (int count = 0;;) {
        if (!dm.GetStream(cur, row, 0, e)) {
            if (!e->Test()) e->Set(MsgDmStream::MissingInHierarchy) << cur << stream;
            return nullptr;
        }
        DbArray rows(*GetSchemas().template_);
        dm.GetStreamTemplate(cur, rows, change, change == 0, e);
        if (e->Test()) return nullptr;
        StrBuf parent(row.STparent);
        for (int i = 0; i < rows.Count(); i++) {
            const DmrTemplate *t = (const DmrTemplate *)rows.Get(i);
            if (t->TVparent.Length() && t->TVparent.SCompare(parent)) parent.Set(t->TVparent);
            if (t->TVpath != kImportPlus) continue;
            if (t->TVdfile.Length()) {
                map->Insert(t->TVdfile, t->TVdfile);
                continue;
            }
            DmrStream base;
            StrBuf path;
            // Without a depot path the files lie in a stream: with base "//s/main" and view path
            // "lib/..." the line is "//s/main/lib/...". The walked stream itself is used when no
            // base is found.
            if (dm.ResolveVirtualStream(parent, base, e)) path << base.STstream;
            else path << cur;
            if (e->Test()) return nullptr;
            path << "/" << t->TVvfile;
            map->Insert(path, path);
        }
        if (parent == kNone || !parent.SCompare(cur)) break;
        if (++count > DmStreams::MaxSteps) {
            e->Set(MsgDmStream::EndlessLoop);
            return nullptr;
        }
        cur.Set(parent);
    }
    return map.release();
}

ViewMap *Dm::ClientStreamView(const StrPtr &client, const StrPtr &streamSpec, const int *viewDate, int checkUnloaded,
                              const StrPtr *openedClient, Error *e, ViewMap *revisionMap, int *kinds) {
    return StreamView(client, streamSpec, viewDate, 0, 0, nullptr, checkUnloaded, openedClient, e, revisionMap, kinds);
}

// Runs StreamView for its saving and discards the map. The revision map is passed though not read
// here, since without it the comparison and the save would get no revision rows.
int Dm::RefreshStreamView(const StrPtr &client, const StrPtr &streamSpec, const int *viewDate, Error *e) {
    ViewMap revisions;
    int changed = 0;
    delete StreamView(client, streamSpec, viewDate, 0, 0, &changed, 0, nullptr, e, &revisions, nullptr);
    return changed;
}

// Fills rows with a domain's view: stored rows when the field isn't a "//" path, otherwise
// generated ones. For kind 'c' number is a change, for the rest it is the flag for all paths. On
// failure no generated rows are added.
void Dm::DomainStreamView(char kind, const StrPtr &name, const StrPtr &streamField, const StrPtr *parent,
                          const int *viewDate, int number, const StrPtr *openedClient, DbArray &rows, Error *e,
                          DbArray *extraRows, int *kinds) {
    if (strncmp(streamField.Text(), "//", 2)) {
        ViewRows(name, ViewTable(), rows, e, extraRows);
        return;
    }
    // Read as 0, which means the newest change for a client and a cleared flag for a branch view.
    if (number == -2) number = 0;
    ViewMap revisions;
    std::unique_ptr<ViewMap> view(
        kind == 'c' ? StreamView(name, streamField, viewDate, number, 0, nullptr, 0, openedClient, e, &revisions, kinds)
                    : StreamBranchView(streamField, parent, number, e));
    if (!view || e->Test()) return;
    ToRows(*view, rows, -1);
    if (extraRows) ToRows(revisions, *extraRows, MapVariant);
}
