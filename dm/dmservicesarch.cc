// DmServices: librarian files to archive paths, and the archive objects of
// revisions in every kind of depot.
#include <cstring>
#include <memory>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmservices.h"
#include "dm/forms/msgdmdepot.h"
#include "dm/msgdmcontent.h"
#include "dm/remote/dmremote.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "lbr/lbrfile.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/digest.h"
#include "support/strops.h"
#include "sys/filesys.h"
#include "sys/pathsys.h"

namespace {

// OpenRevArchive branches on DK_REMOTE and DK_GRAPH alone; a depot with another type value opens
// its archive through MakeLbr.
enum { DK_LOCAL = 0, DK_REMOTE = 1, DK_STREAM = 3, DK_GRAPH = 7 };

}   // namespace

// A librarian file names a place inside its depot only: no "." or ".."
// component and no NUL, so no mapping can lead out of the depot's archive
// directory.
bool DmPlainDepotPath(const StrPtr &path) {
    const char *p = path.Text();
    const int n = path.Length();
    // A leading "//" is skipped, so the first component checked is the depot name.
    int start = IsDepotSyntax(path) ? 2 : 0;
    // The loop runs one step past the end so that the last component, which has no slash after it,
    // is checked too. With "//depot/../x", start moves from 2 to 8 at the slash at 7, and the
    // slash at 10 closes a two-character ".." and refuses the path.
    for (int i = start; i <= n; i++) {
        if (i < n && p[i] == '\0') return false;
        if (i < n && p[i] != '/') continue;
        int len = i - start;
        if ((len == 1 && p[start] == '.') || (len == 2 && p[start] == '.' && p[start + 1] == '.')) return false;
        start = i + 1;
    }
    return true;
}

// True for a relative map that cannot climb out of the directory it is joined to. An empty map is
// refused along with absolute ones. Both slash kinds separate components here, so "a\..\b" is
// refused just as "a/../b" is.
bool DmDepotMapInsideRoot(const StrPtr &map) {
    const int n = map.Length();
    const char *t = map.Text();
    if (!n || t[0] == '/' || t[0] == '\\' || memchr(t, '\0', (size_t)n)) return false;
    if (n > 1 && t[1] == ':') return false;   // a drive letter
    // Every component but the trailing "..." is checked.
    int start = 0;
    for (int i = 0; i <= n; i++) {
        if (i < n && t[i] != '/' && t[i] != '\\') continue;
        // The test wants exactly two dots, so the closing "..." of a map such as "depot/..." has
        // length 3 and passes.
        if (i - start == 2 && t[start] == '.' && t[start + 1] == '.') return false;
        start = i + 1;
    }
    return true;
}

// Maps a librarian file to its archive path, still without the depot root. A miss in the current
// map is retried once after a reload. When this returns false, out may already hold a translated
// path, so callers must go by the result and not by out.
bool DmServices::TranslateArchive(const StrPtr &lbrFile, StrBuf &out, Error *e) {
    if (!DmPlainDepotPath(lbrFile)) {
        e->Set(MsgDmContent::BadArchivePath) << lbrFile;
        return false;
    }
    // A depot row replayed from a journal or a checkpoint never passed the
    // depot form: its map is held to the form's rule here, where it makes
    // archive paths.
    auto inside = [&]() {
        const DmrDepot *d = FindDepot(lbrFile);
        if (!d || DmDepotMapInsideRoot(d->DPmap)) return true;
        e->Set(MsgDmDepot::MapOutsideRoot) << d->DPmap;
        return false;
    };
    ViewMap *m = ArchiveMap();
    if (m && m->Translate(LHS, lbrFile, out)) return inside();
    // A depot made since the handler started shows after a reload.
    LoadDepotMaps(e);
    if (e->Test()) return false;
    // Fetched anew after the reload, because the pointer taken before it belongs to the earlier
    // state of the maps.
    m = ArchiveMap();
    if (m && m->Translate(LHS, lbrFile, out)) return inside();
    e->Set(MsgDmContent::CantMapArchive) << lbrFile;
    return false;
}

// Puts the configured depot root before a relative path. An absolute path, or an empty root
// setting, leaves the path as it is. The name check comes after the join because the root's length
// counts as well.
bool DmServices::ApplyDepotRoot(StrBuf &path, Error *e) {
    if (path.Length() && path[0] == '/') return true;
    if (config.depotRoot.IsEmpty()) return true;
    std::unique_ptr<PathSys> local = PathSys::Create();
    local->SetLocal(config.depotRoot, path);
    path.Set(*local);
    DmvValidateName(path, VN_LENGTH_ONLY, e);
    return !e->Test();
}

bool DmServices::MapArchive(const StrPtr &lbrFile, StrBuf &out, Error *e) {
    if (!TranslateArchive(lbrFile, out, e)) return false;
    ApplyDepotRoot(out, e);
    // Tests e rather than the result of ApplyDepotRoot, which can return true early without
    // looking at e.
    return !e->Test();
}

// The caller owns the returned object; null means a step failed. The order matters: the path is
// translated, then lowercased, then joined to the root, so folding changes the mapped part and
// leaves the configured root in its own case.
Lbr *DmServices::MakeLbr(const StrPtr &lbrFile, const StrPtr &lbrRev, int lbrType, Error *e) {
    StrBuf path;
    if (!TranslateArchive(lbrFile, path, e)) return nullptr;
    const bool fold = StrPtr::CaseFolding() == 1;
    if (fold) StrOps::Lower(path);
    if (!ApplyDepotRoot(path, e)) return nullptr;
    // Only the low four bits of the type choose the archive kind; 0x43, for example, gives 3. The
    // librarian file goes in with its case unchanged, next to the folded path.
    Lbr *l = Lbr::Create(lbrType & 0xf, lbrFile, path, lbrRev, e).release();
    if (l && fold) l->SetFoldCase(1);
    return l;
}

// The depot is found from the revision's depot file, but what is opened is its archive file,
// REafile, at REarev. The two can name different places. The caller owns the result.
Lbr *DmServices::OpenRevArchive(const DmrRev &rev, Error *e) {
    ViewMap *m = DepotMap();
    ViewMapEntry *line = m ? m->Check(LHS, rev.REdfile) : nullptr;
    if (!line) {
        // The reload has an error of its own, so a failed reload is reported to the caller as a
        // file that is not in the depot map.
        Error reload;
        LoadDepotMaps(&reload);
        m = DepotMap();
        line = !reload.Test() && m ? m->Check(LHS, rev.REdfile) : nullptr;
    }
    if (!line) {
        e->Set(MsgDmContent::NotInDepotMap) << rev.REdfile;
        return nullptr;
    }
    // Line i of the depot map and row i of Depots() describe the same depot. Code that builds or
    // reorders one must do the same to the other, or files would open in the wrong depot.
    const int index = m->LineOf(line);
    const DmrDepot *d = (const DmrDepot *)Depots()->Get(index);
    if (!d) {
        e->Set(MsgDmContent::NotInDepotMap) << rev.REdfile;
        return nullptr;
    }
    if (d->DPtype == DK_REMOTE) {
        int n = 0;
        // RemoteServerAt numbers the remote depots alone, so the remote rows before this one are
        // counted. With types local, remote, stream, remote, the depot at index 3 gets server 1.
        // RevPipeByDepot numbers them the same way.
        for (int i = 0; i < index; i++)
            if (((const DmrDepot *)Depots()->Get(i))->DPtype == DK_REMOTE) n++;
        StrBuf remotePath;
        ViewMap::TranslateLine(line, LHS, rev.REdfile, remotePath);
        RemoteServer *server = RemoteServerAt(n);
        if (!server) {
            e->Set(MsgDmContent::NoRemoteServer) << d->DPname;
            return nullptr;
        }
        return new DmRemoteLbr(server, StrNum(rev.REatype & 0xf), rev.REafile, rev.REarev, remotePath);
    }
    if (d->DPtype == DK_GRAPH) return OpenGraphPackArchive(rev.REafile, e);
    return MakeLbr(rev.REafile, rev.REarev, rev.REatype, e);
}

// Checks the type of the depot that holds lbrFile, which need not be the one the caller matched. A
// null result for a depot that is not a graph depot comes without a new error, so test the pointer
// as well as e.
Lbr *DmServices::OpenGraphPackArchive(const StrPtr &lbrFile, Error *e) {
    StrBuf path;
    if (!MapArchive(lbrFile, path, e)) return nullptr;
    const DmrDepot *d = FindDepot(lbrFile);
    if (!d || d->DPtype != DK_GRAPH) return nullptr;
    return Lbr::Create(9, lbrFile, path, StrRef(""), e).release();
}

// Splits the digest into directories: "abcdef" under repository path R becomes
// R/objects/lfs/ab/cd/ef before mapping. The length tests keep a short digest from being read past
// its end: "abc" gives "ab/c/". If mapping fails, NoGraphDepot is set after the mapping's own
// error.
bool DmServices::LfsObjectPath(const StrPtr &repoPath, const StrPtr &digest, StrBuf &out, Error *e) {
    StrBuf lfs(repoPath);
    lfs.Append("/objects/lfs/");
    const char *d = digest.Text();
    const int n = digest.Length();
    lfs.Append(d, n < 2 ? n : 2);
    lfs.Append("/");
    if (n > 2) lfs.Append(d + 2, n < 4 ? n - 2 : 2);
    lfs.Append("/");
    if (n > 4) lfs.Append(d + 4, n - 4);
    if (MapArchive(lfs, out, e)) return true;
    e->Set(MsgDmContent::NoGraphDepot) << StripGitSuffix(repoPath);
    return false;
}

Lbr *DmServices::OpenLfsObject(const StrPtr &repoPath, const StrPtr &digest, Error *e) {
    StrBuf path;
    if (!LfsObjectPath(repoPath, digest, path, e)) return nullptr;
    return Lbr::Create(9, path, path, StrRef(""), e).release();
}

// Matches whole type values, so an extra bit gives -1. Except for 0x40000, the values come in
// pairs that differ by 0x20000 and share a result, such as 0x10001 and 0x30001, which both give 3.
int DmServices::GitObjectKind(int type) {
    switch (type) {
    case 0:
    case 0x20000: return 0;
    case 0x10001:
    case 0x30001: return 3;
    case 0x10003:
    case 0x30003: return 2;
    case 0x40000: return 1;
    default: return -1;
    }
}

void DmServices::RepoPackDir(const StrPtr &archivePath, StrBuf &out) {
    out.Set(archivePath);
    out.Append("/objects/pack");
}

// The suffix is appended even if setting the name failed, so out is of use only while e is clear.
void DmServices::RepoNamePackDir(const StrPtr &repoName, StrBuf &out, Error *e) {
    DmvSetRepoName(out, repoName, e);
    out.Append("/objects/pack");
}

// Finds the repository whose map line matches path, picks the object store for its pack directory
// and opens the object named by id. Three sources are tried in turn: the store as it stands, a new
// store if the directory has changed, and the fetch callback if one is set.
Lbr *DmServices::OpenGraphBlob(const DbArray *repos, ViewMap *repoMap, const StrPtr &path, const unsigned char *id,
                               Error *e) {
    ViewMapEntry *line = repoMap ? repoMap->Check(LHS, path) : nullptr;
    const int which = line ? repoMap->LineOf(line) : -1;
    // Line numbers of repoMap index repos, so the two must be built together; the range check
    // covers a map with more lines than there are rows.
    if (!line || !repos || which >= repos->Count()) {
        e->Set(MsgDmContent::NotInDepotMap) << path;
        return nullptr;
    }
    StrBuf pack(((const DmrRepo *)repos->Get(which))->RPrepo), mapped;
    pack.Append("/objects/pack");
    if (!MapArchive(pack, mapped, e)) return nullptr;
    // Found by directory: the caller's repositories may differ from one
    // command to the next on a connection.
    DmServicesState *s = State();
    int slot = -1;
    for (size_t i = 0; i < s->repoStores.size() && slot < 0; i++)
        if (s->repoStores[i]->PackDir() == mapped) slot = (int)i;
    // A pack added or removed changes the directory's time.
    auto dirTime = [&]() {
        std::unique_ptr<FileSys> d(FileSys::Create(FST_BINARY));
        d->Set(mapped);
        return d->StatModTimeNs();
    };
    if (slot < 0) {
        // repoStores and storeDirTimes run in parallel and must grow together, since a slot
        // indexes both.
        s->repoStores.push_back(std::make_unique<GitObjectStore>(mapped));
        s->storeDirTimes.push_back(dirTime());
        slot = (int)s->repoStores.size() - 1;
    }
    if (s->currentStore >= 0 && s->currentStore != slot) {
        // Only the last repository used keeps its packs open.
        StrBuf dir(s->repoStores[(size_t)s->currentStore]->PackDir());
        s->repoStores[(size_t)s->currentStore] = std::make_unique<GitObjectStore>(dir);
    }
    s->currentStore = slot;
    currentRepo = which;
    StrBuf hex;
    Sha1::FmtHex(id, hex);
    auto open = [&]() -> Lbr * {
        // A miss here is not final, so its error stays local and the caller's e remains clear for
        // the later attempts.
        Error find;
        Lbr *blob = s->repoStores[(size_t)slot]->OpenObject(hex, &find, true);
        if (find.Test()) {
            delete blob;
            blob = nullptr;
        }
        return blob;
    };
    // A pack that came after the store listed its directory: list it
    // again in a new store.
    auto openRelisted = [&]() -> Lbr * {
        const int64_t now = dirTime();
        if (now == s->storeDirTimes[(size_t)slot]) return nullptr;
        // The replaced store is moved to retiredStores, not destroyed, so objects opened from it
        // earlier do not lose it here.
        s->retiredStores.push_back(std::move(s->repoStores[(size_t)slot]));
        s->repoStores[(size_t)slot] = std::make_unique<GitObjectStore>(mapped);
        // Keeps the time read before the new store was made, so a later change to the directory
        // still shows as a difference.
        s->storeDirTimes[(size_t)slot] = now;
        return open();
    };
    Lbr *blob = open();
    if (!blob) blob = openRelisted();
    if (!blob && graphFetchCallback) {
        // A replica's pull may not have brought it yet: its master has it.
        const StrPtr &repo = ((const DmrRepo *)repos->Get(which))->RPrepo;
        if (graphFetchCallback(graphFetchContext, repo, hex, e)) {
            blob = open();
            // Packs brought by the fetch change the directory's time, and that is what lets
            // openRelisted list them after the plain open misses.
            if (!blob) blob = openRelisted();
        }
    }
    if (!blob) e->Set(MsgDmContent::BlobNotFound) << hex;
    return blob;
}

// --- The lazy-copy archive map ------------------------------------------------

ViewMap *Dm::GetArchMap(int peek, Error *e) {
    // The returned map has AMafile on the left and AMdfile on the right, and belongs to the
    // caller. Null means that locking or reading failed.
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_ARCHMAP, DbLockSet::ReadMode(peek));
    if (!ls.Lock(e)) return nullptr;
    auto map = std::make_unique<ViewMap>();
    DbCursor c(t);
    DmrArchMap row;
    while (c.Next(&row, e)) map->Insert(row.AMafile, row.AMdfile);
    if (e->Test()) return nullptr;
    // Inserting puts each line in front: restore the table's order.
    map->Reverse();
    return map.release();
}

// Stores the lines with their sides swapped: the right half becomes AMafile and the left AMdfile.
// The map passed in therefore runs the opposite way to the one GetArchMap returns. Rows are only
// put, so rows in the table that the map lacks stay there.
void Dm::PutArchMap(ViewMap *map, Error *e) {
    if (!map) return;
    DbArray rows(*GetSchemas().archMap);
    for (int i = 0; i < map->Count(); i++) {
        ViewMapEntry *line = map->GetEntry(i);
        DmrArchMap *r = (DmrArchMap *)rows.New(nullptr);
        r->AMafile.Set(line->Half(RHS).Text());
        r->AMdfile.Set(line->Half(LHS).Text());
    }
    const DbRecord *key = GetTableKeys()[TBL_ARCHMAP];
    // Sorting brings rows with equal keys together, which Uniq relies on to drop the repeats. All
    // this is done before the write lock is taken.
    rows.Sort(key);
    rows.Uniq(key);
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_ARCHMAP, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (int i = 0; i < rows.Count() && !e->Test(); i++) t->Put(rows.Get(i), e);
}
