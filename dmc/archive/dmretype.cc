/*
 * Plans a retype without carrying it out: rows are read through an access pipe, compared with what
 * the new type would make of them, and those that differ are kept as old and new pairs. One
 * constructor works on the file type, the other on the archive's type and path, with the rows
 * grouped by archive. Both refuse task-stream files first and unlock once the rows are read, so
 * Next and Report need only the stored list. NoFiles may still ask the access pipe, which
 * therefore lives as long as the object.
 */
#include "dmc/archive/dmretype.h"

#include <algorithm>
#include <cstring>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipelazy.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/archive/msgdmarchive.h"
#include "dmc/archive/msgdmretype.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "support/tunables.h"

namespace {
constexpr int DEPOT_SPEC = 2;
}

DmRetypeData::DmRetypeData(DmServices *services, DmFileArgs &args, int type, Error *e) {
    DmRefuseTaskStreams(args, "retype", e);
    if (e->Test()) return;
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    ls = std::make_unique<DbLockSet>(args.GetDm()->Env(), args.Caller());
    access.reset(DmOpenAccessPipe(*ls, args, args, map, 0, DMK_ALL));
    // The pipe is opened before Lock so that its tables are part of what is locked; a failed Lock
    // leaves the list empty.
    if (!access || !ls->Lock(e)) return;
    DmrRev r;
    while (access->Fetch(&r, e)) {
        int merged = r.REtype;
        // Merge changes its first argument in place, so it works on a copy; a revision whose type
        // comes out the same gets no element.
        DmvFileType::Merge(merged, type, true);
        if (merged != r.REtype) {
            DmRetypeElement el;
            el.oldRow = r;
            el.newRow = r;
            el.newRow.REtype = merged;
            el.spec = services && services->DepotType(r.REdfile) == DEPOT_SPEC;
            elements.push_back(std::move(el));
        }
        r = DmrRev();
    }
    ls->UnlockAll();
}

DmRetypeData::DmRetypeData(Form, DmServices *services, DmFileArgs &args, int type, Error *e) {
    DmRefuseTaskStreams(args, "retype", e);
    if (e->Test()) return;
    int buckets = (int)Tunables::Get(TN_SPEC_HASHBUCKETS);
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    ls = std::make_unique<DbLockSet>(args.GetDm()->Env(), args.Caller());
    access.reset(DmOpenAccessPipe(*ls, args, args, map, 0, DMK_ALL));
    if (!access) return;
    lazy.reset(new DmPipeLazy(*ls, args.GetDm(), 0, e));
    if (e->Test() || !ls->Lock(e)) return;
    // By archive file and revision, so that the rows of one archive
    // revision follow each other. Sorted here, not by a sorting stage:
    // that would release db.rev, which the lazy-copy lookup reads after.
    std::vector<DmrRev> rows;
    DmrRev r;
    while (access->Fetch(&r, e)) {
        if (!DmActionDeletes(r.REaction)) rows.push_back(r);
        r = DmrRev();
    }
    // Revisions are compared as text, which puts 1.10 before 1.9. That is enough here, since equal
    // pairs only have to be neighbours.
    std::stable_sort(rows.begin(), rows.end(), [](const DmrRev &a, const DmrRev &b) {
        int c = StrPtr::SCompare(a.REafile, b.REafile);
        return c ? c < 0 : StrPtr::SCompare(a.REarev, b.REarev) < 0;
    });
    DmrRev previous;
    bool havePrevious = false;
    for (const DmrRev &row : rows) {
        if (e->Test()) break;
        int t = LbrType(row.REatype, type);
        bool spec = services && services->DepotType(row.REdfile) == DEPOT_SPEC;
        StrBuf path(row.REafile);
        if (spec) SpecArchivePath(row.REdfile, SpecSuffix(services), buckets, path);
        bool moves = StrPtr::SCompare(path, row.REafile) != 0;
        if (t == row.REatype && !moves) continue;
        // The group of this archive revision was already planned from an earlier row. The previous
        // row is set only past the test above, so a row that needs no change does not hide a later
        // one of the same archive.
        if (havePrevious && !StrPtr::SCompare(row.REafile, previous.REafile) &&
            !StrPtr::SCompare(row.REarev, previous.REarev))
            continue;
        previous = row;
        havePrevious = true;
        if (spec) {
            DmRetypeElement el;
            el.oldRow = row;
            el.newRow = row;
            el.newRow.REatype = t;
            el.newRow.REafile.Set(path);
            el.copy = el.remove = el.spec = 1;
            elements.push_back(std::move(el));
            continue;
        }
        // The first row of the group carries copy and the last carries remove, so the old archive
        // stays until the last row that uses it is written. Three rows get copy 1, 0, 0 and remove
        // 0, 0, 1; a single row gets both.
        lazy->Position(&row);
        size_t first = elements.size();
        DmrRev user;
        while (lazy->Fetch(&user, e)) {
            DmRetypeElement el;
            el.oldRow = user;
            el.newRow = user;
            el.newRow.REatype = t;
            el.copy = elements.size() == first;
            elements.push_back(std::move(el));
            user = DmrRev();
        }
        if (e->Test()) break;
        if (elements.size() > first) elements.back().remove = 1;
    }
    ls->UnlockAll();
}

DmRetypeData::~DmRetypeData() {
    lazy.reset();
    access.reset();
}

int DmRetypeData::LbrType(int old, int type) {
    int merged = old;
    DmvFileType::Merge(merged, type, true);
    // The three masks do not overlap and together cover all 32 bits, so each bit comes from one
    // side only. With old 0x20231 and merged 0x11045 the result is 0x21235: 0x1005 from merged,
    // 0x20000 and 0x230 from old.
    return (merged & (int)0xfe80f00f) | (old & 0x17f0000) | (old & 0xff0);
}

StrRef DmRetypeData::SpecSuffix(DmServices *services) {
    const DmrDepot *d = services ? services->SpecDepot() : nullptr;
    return d && !d->DPextra.IsEmpty() ? StrRef(d->DPextra) : StrRef(".q9s");
}

void DmRetypeData::SpecArchivePath(const StrPtr &depotFile, const StrPtr &suffix, int buckets, StrBuf &out) {
    out.Set(depotFile);
    const char *p = depotFile.Text();
    int n = depotFile.Length(), slashes = 0, i = 0;
    for (; i < n && slashes < 3; i++)
        if (p[i] == '/') slashes++;
    if (slashes < 3) return;
    static const char *const kinds[] = {"job/", "label/", "client/", "branch/"};
    for (const char *k : kinds) {
        int kl = (int)strlen(k);
        // At least one character must follow the kind, so a bare //spec/client/ keeps its path.
        if (n - i <= kl || strncmp(p + i, k, (size_t)kl)) continue;
        int nameAt = i + kl;
        StrRef name(p + nameAt, n - nameAt);
        if (buckets <= 0) return;
        // The bucket is that of the name without the depot's suffix, as
        // the form managers file it.
        int bare = name.Length();
        // The suffix is cut only from a name longer than it, so the hashed part is never empty.
        // With .q9s, ann.q9s is hashed as ann.
        if (bare > suffix.Length() &&
            !memcmp(name.Text() + bare - suffix.Length(), suffix.Text(), (size_t)suffix.Length()))
            bare -= suffix.Length();
        out.Set(StrRef(p, nameAt));
        // The unsigned modulus gives a bucket from 0 to buckets - 1, and the name keeps its
        // suffix: bucket 37 turns //spec/client/ann.q9s into //spec/client/37,d/ann.q9s.
        out << (int)(StrPtr::Hash(name.Text(), bare) % (uint32_t)buckets) << ",d/" << name;
        return;
    }
}

DmRetypeElement *DmRetypeData::Next() { return cursor < elements.size() ? &elements[cursor++] : nullptr; }

void DmRetypeData::Report(const DmRetypeElement &el, bool newForms, Error *e) {
    bool sameType = el.oldRow.REtype == el.newRow.REtype;
    int from = sameType ? el.oldRow.REatype : el.oldRow.REtype;
    int to = sameType ? el.newRow.REatype : el.newRow.REtype;
    StrBuf oldText(DmvFileType::Fmt(from, newForms));
    e->Set(MsgDmRetype::Line) << el.newRow.REdfile << FmtRevSpec(el.newRow.RErev) << oldText
                              << DmvFileType::Fmt(to, newForms);
}

void DmRetypeData::NoFiles(const StrPtr &arg, Error *e) {
    if (!elements.empty()) return;
    if (mapEmpty) {
        e->Set(*mapEmpty) << arg;
        return;
    }
    DmNoRowsError(e, access.get(), 0, MsgDmRetype::NoFiles, &arg, nullptr);
}

void DmRefuseTaskStreams(DmFileArgs &args, const char *action, Error *e) {
    ViewMap *map = args.ArgLimit();
    // An empty map is no error here; the constructors record its reason for NoFiles.
    if (!map || !map->Count()) return;
    DbLockSet locks(args.GetDm()->Env(), args.Caller());
    DbPipeMapCheck scan(new DbPipeMapScan(new DbPipeDb(&locks, TBL_REVTX, DbLockSet::READ, 0), "REdfile", map, LHS),
                        "REdfile", map, LHS);
    if (!locks.Lock(e)) return;
    DmrRev r;
    if (scan.Fetch(&r, e)) e->Set(MsgDmArchive::TaskStreamFile) << action << r.REdfile;
    locks.UnlockAll();
}
