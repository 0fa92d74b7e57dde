/*
 * Turns the db.depot rows into path maps, so that a depot path can be traced to its depot row, its
 * archive location or its remote server. LoadDepotMaps builds the maps, rows and server list in
 * local objects and hands them to the DmServicesState together at the end. The lookups for type,
 * stream and archive depot all go through FindDepot, so they need a successful load first.
 * Temporary labels sit in the same state but are not dropped when the depots are reloaded.
 */
#include "dm/dmdepotmaps.h"

#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmlabelcontents.h"
#include "dm/dmservices.h"
#include "dm/msgdm16.h"
#include "dm/remote/dmremote.h"
#include "lbr/gitobjectstore.h"
#include "schema/dbpipe.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"

namespace {

// Compared with the type stored in depot rows, so the numbers must not change. A type not listed,
// such as 4, is handled as a non-local depot with an archive map.
enum DepotKind { DK_LOCAL = 0, DK_REMOTE = 1, DK_SPEC = 2, DK_STREAM = 3, DK_UNLOAD = 5, DK_TANGENT = 6 };

// The test on depots matters after a load that stopped early: the spec depot's index may be set
// while there are no rows.
const DmrDepot *RowAt(const DmServicesState *s, int i) {
    return s && s->depots ? (const DmrDepot *)s->depots->Get(i) : nullptr;
}

}   // namespace

// Entries on one address hold the same pointer, so only the owner may delete it; otherwise it
// would be freed twice.
RemoteServerList::~RemoteServerList() {
    for (RemoteServerEntry &r : entries)
        if (r.owner) delete r.server;
}

// Each call appends exactly one entry, even for a shared address, so the position in entries
// follows the order of the calls; RemoteServerAt relies on that. Without a maker the entry has a
// null server, which the statistics methods skip.
void RemoteServerList::Add(const StrPtr &depotName, const StrPtr &address, int unicode, ServerSettings *settings,
                           Dm *dm, RemoteServerMaker maker) {
    RemoteServerEntry entry;
    entry.address.Set(address);
    for (const RemoteServerEntry &r : entries) {
        if (r.owner && r.address == address) {
            entry.server = r.server;
            entries.push_back(entry);
            return;
        }
    }
    entry.owner = 1;
    entry.server = maker ? maker(depotName, address, unicode, settings, dm) : nullptr;
    entries.push_back(entry);
}

// Defined here and not in the header, because the unique_ptr members need the full GitObjectStore
// type to destroy it and the header only declares that class.
DmServicesState::~DmServicesState() = default;

// Drops the depot data only; labels, trigger rows and object stores stay. Depot rows and maps
// handed out earlier must not be used after this.
void DmServicesState::ClearDepots() {
    archiveMap.reset();
    depotMap.reset();
    otherDepotsMap.reset();
    localDepotsMap.reset();
    depots.reset();
    specDepotView.reset();
    remoteServers.reset();
    specDepot = tangentDepot = -1;
    unloadDepot.Clear();
}

void DmServices::StateFree::operator()(DmServicesState *s) const { delete s; }

// Makes the state on first use. The const accessors do not call this; they test state themselves
// and answer null.
DmServicesState *DmServices::State() {
    if (!state) state.reset(new DmServicesState);
    return state.get();
}

// Clears the old data first, so a load that fails leaves no maps rather than outdated ones.
void DmServices::LoadDepotMaps(Error *e) {
    DmServicesState *s = State();
    s->ClearDepots();
    if (!dm || e->Test()) return;

    std::unique_ptr<DbPipe> list(dm->ListDepots(e));
    if (!list || e->Test()) return;
    std::unique_ptr<DbArray> rows(list->ToArray(e));
    if (!rows || e->Test()) return;

    auto archive = std::make_unique<ViewMap>();
    auto depotIndex = std::make_unique<ViewMap>();
    auto others = std::make_unique<ViewMap>();
    auto locals = std::make_unique<ViewMap>();
    auto remotes = std::make_unique<RemoteServerList>();
    for (int i = 0; i < rows->Count(); i++) {
        const DmrDepot &d = *(const DmrDepot *)rows->Get(i);
        StrBuf pattern;
        MakeDepotWild(pattern, d.DPname);
        // Every row puts exactly one line into depotIndex, because FindDepot uses a line number as
        // an index into depots. A remote depot maps to its DPmap and gets a server entry but no
        // archive line; any other depot maps to itself, and its DPmap goes into the archive map.
        if (d.DPtype == DK_REMOTE) {
            depotIndex->Insert(pattern, d.DPmap);
            remotes->Add(d.DPname, d.DPextra, config.unicode, settings, dm, config.remoteMaker);
        } else {
            depotIndex->Insert(pattern, pattern);
            archive->Insert(pattern, d.DPmap);
        }
        // Each depot lands in exactly one of these two maps, spec and remote depots among the
        // others.
        if (d.DPtype == DK_LOCAL || d.DPtype == DK_STREAM) locals->Insert(pattern, pattern);
        else others->Insert(pattern, pattern);

        switch (d.DPtype) {
        case DK_SPEC: {
            s->specDepot = i;
            s->specDepotView.reset(dm->GetView(d.DPname, e));
            if (e->Test()) return;
            if (s->specDepotView) s->specDepotView->ValidateSide(0, e);
            if (e->Test()) return;
            break;
        }
        case DK_UNLOAD: s->unloadDepot.Set(d.DPname); break;
        case DK_TANGENT: s->tangentDepot = i; break;
        default: break;
        }
    }
    depotIndex->Reverse();
    s->archiveMap = std::move(archive);
    s->depotMap = std::move(depotIndex);
    s->otherDepotsMap = std::move(others);
    s->localDepotsMap = std::move(locals);
    s->depots = std::move(rows);
    s->remoteServers = std::move(remotes);
}

// n counts remote depots only, in load order, and is not an index into depots: for the rows local,
// remote, remote, n = 0 is the second row.
RemoteServer *DmServices::RemoteServerAt(int n) const {
    if (!state || !state->remoteServers || n < 0 || n >= (int)state->remoteServers->entries.size()) return nullptr;
    return state->remoteServers->entries[(size_t)n].server;
}

// Only the owning entries: depots on one address share one connection.
void DmServices::ResetRemoteStats() {
    if (!state || !state->remoteServers) return;
    for (RemoteServerEntry &r : state->remoteServers->entries)
        if (r.owner && r.server) r.server->ResetStats();
}

bool DmServices::RemoteStatsExceed(int level) const {
    if (!state || !state->remoteServers) return false;
    for (const RemoteServerEntry &r : state->remoteServers->entries)
        if (r.owner && r.server && r.server->StatsExceed(level)) return true;
    return false;
}

void DmServices::AppendRemoteStats(int level, StrBuf &out) const {
    if (!state || !state->remoteServers) return;
    for (const RemoteServerEntry &r : state->remoteServers->entries)
        if (r.owner && r.server) r.server->AppendStats(level, out);
}

// A revision in a local or stream depot can have its archive under another path; then the depot of
// that archive path is the answer, and it may be of a different type or null. In all other cases
// it is the depot of the file itself.
const DmrDepot *DmServices::FindArchiveDepot(const DmrRev &rev) {
    const DmrDepot *d = FindDepot(rev.REdfile);
    if (d && (d->DPtype == DK_LOCAL || d->DPtype == DK_STREAM) && StrPtr::SCompare(rev.REafile, rev.REdfile))
        return FindDepot(rev.REafile);
    return d;
}

ViewMap *DmServices::DepotMap() const { return state ? state->depotMap.get() : nullptr; }
ViewMap *DmServices::ArchiveMap() const { return state ? state->archiveMap.get() : nullptr; }
ViewMap *DmServices::LocalDepotsMap() const { return state ? state->localDepotsMap.get() : nullptr; }
DbArray *DmServices::Depots() const { return state ? state->depots.get() : nullptr; }
const DmrDepot *DmServices::SpecDepot() const { return state ? RowAt(state.get(), state->specDepot) : nullptr; }
ViewMap *DmServices::SpecDepotView() const { return state ? state->specDepotView.get() : nullptr; }
const DmrDepot *DmServices::TangentDepot() const { return state ? RowAt(state.get(), state->tangentDepot) : nullptr; }

// The result is a reference, so the empty name has to be a static object that outlives the call.
const StrPtr &DmServices::UnloadDepot() const {
    static const StrBuf none;
    return state ? state->unloadDepot : none;
}

// Returns null when nothing is loaded or no depot matches. The row belongs to depots and lasts
// only until the next LoadDepotMaps.
const DmrDepot *DmServices::FindDepot(const StrPtr &path) {
    ViewMap *m = DepotMap();
    if (!m || !m->Count()) return nullptr;
    ViewMapEntry *line = m->Check(LHS, path);
    return line ? RowAt(state.get(), m->LineOf(line)) : nullptr;
}

// An unknown path is reported as local; use FindDepot where the difference matters.
int DmServices::DepotType(const StrPtr &path) {
    const DmrDepot *d = FindDepot(path);
    return d ? d->DPtype : DK_LOCAL;
}

// Returns 0 only when no depot matches. DPextra gives the depth if it is a plain number: "2" gives
// 2, while an empty, zero or non-numeric text gives 1.
int DmServices::StreamDepth(const StrPtr &path, StrBuf *depotName) {
    const DmrDepot *d = FindDepot(path);
    if (!d) return 0;
    if (depotName) depotName->Set(d->DPname);
    int depth = 0;
    const StrPtr &x = d->DPextra;
    // At most nine digits, so the sum fits an int.
    bool digits = x.Length() > 0 && x.Length() < 10;
    for (int i = 0; digits && i < x.Length(); i++) {
        if (x[i] < '0' || x[i] > '9') digits = false;
        else depth = depth * 10 + (x[i] - '0');
    }
    return digits && depth > 0 ? depth : 1;
}

// Cuts the path down to its stream: at depth 1, "//depot/main/file" gives "//depot/main" and
// returns 1. Returns 0 and leaves out alone if the path is not in a stream depot or is too short.
int DmServices::StreamFromPath(const StrPtr &path, StrBuf &out) {
    const DmrDepot *d = FindDepot(path);
    if (!d || d->DPtype != DK_STREAM) return 0;
    const int depth = StreamDepth(path, nullptr);
    // "//depot" then depth more components; something must follow them.
    const char *p = path.Text();
    const int n = path.Length();
    int slashes = 0, i = 2;
    for (; i < n; i++) {
        if (p[i] != '/') continue;
        if (++slashes == depth + 1) break;
    }
    // Refuses both a path without enough slashes and one that ends at the last slash:
    // "//depot/main" and "//depot/main/" each give 0 at depth 1.
    if (i >= n - 1) return 0;
    out.Set(StrRef(p, i));
    return depth;
}

LabelContents &DmServices::Labels() {
    DmServicesState *s = State();
    if (!s->labels) s->labels = std::make_unique<LabelContents>();
    return *s->labels;
}

// The label takes ownership of rows, so the caller must not delete it afterwards.
void DmServices::AddTemporaryLabel(const StrPtr &name, DbArray *rows) { Labels().Add(name).contents.reset(rows); }

void DmServices::DropTemporaryLabel(const StrPtr &name, Error *e) { Labels().Remove(name, e); }
