#include "lbr/lbrrcsreads.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "lbr/msglbr.h"

namespace {

// The first two numbers of a revision ("1.12", or the branch point of
// "1.12.1.3"); false for anything else.
bool FirstTwo(const StrPtr &rev, std::pair<long, long> &key) {
    const char *p = rev.Text();
    char *end = nullptr;
    if (*p < '0' || *p > '9') return false;
    key.first = strtol(p, &end, 10);
    if (*end != '.' || end[1] < '0' || end[1] > '9') return false;
    key.second = strtol(end + 1, &end, 10);
    return *end == 0 || *end == '.';
}

// The same file as when it was read: a check-in writes a new file and
// renames it over the archive, which another inode tells; a copy over it
// in place changes its times.
bool Same(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool Regular(const char *name, struct stat &st) { return stat(name, &st) == 0 && S_ISREG(st.st_mode); }

}   // namespace

void LbrRcsKeptReads::Clear() {
    texts.reset();
    spares = 0;
    path.Clear();
    lasting = released = false;
}

void LbrRcsKeptReads::EndRequest() {
    // The texts passed on the way are kept for the next request, and the
    // walk reads the archive, which is let go below.
    FinishWalk();
    // Reads add to what is kept (the places of the lines of texts read in
    // pieces): it must still fit.
    if (!lasting || (texts && texts->ckout && texts->ckout->HeldBytes() > bound)) return Clear();
    // The texts point into the archive by place, not by address: they
    // keep while the file is let go. Not while a handle still reads them.
    if (!texts || released || texts.use_count() > 1 || !texts->vfile || !texts->vfile->Source()) return;
    texts->vfile->Source()->Release();
    released = true;
}

bool LbrRcsKeptReads::Found(LbrRcs &rcs) {
    if (texts->Find(rcs.File(), rcs.FoldCase(), rcs.Rev()) >= 0) return true;
    // A revision passed on the way is known once the walk is done (of
    // another archive, none is).
    if (spares >= texts->revs.size() || texts->file != rcs.File() || texts->foldCase != rcs.FoldCase()) return false;
    FinishWalk();
    return texts->Find(rcs.File(), rcs.FoldCase(), rcs.Rev()) >= 0;
}

bool LbrRcsKeptReads::Remap() {
    if (!released) return true;
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(path);
    Error e;
    RcsSource *src = texts->vfile->Source();
    if (!src->Open(f.get(), &e, true) || !src->Opened() || !Same(id, *src->Opened())) return false;
    released = false;
    return true;
}

bool LbrRcsKeptReads::Load(LbrRcsTexts &t, const StrPtr &file, int foldCase, const std::vector<StrBuf> &wanted,
                           Error *e) {
    t.file.Set(file);
    t.foldCase = foldCase;
    // The revisions asked for once each, then the trunk revisions a walk
    // to the lowest of them passes (a branch revision's walk goes down
    // to its branch point).
    std::unordered_set<std::string> seen;
    std::pair<long, long> low{0, 0};
    bool haveLow = true, allTrunk = true;
    const StrBuf *lowest = nullptr;
    for (const StrBuf &w : wanted) {
        if (!seen.emplace(w.Text(), (size_t)w.Length()).second) continue;
        t.revs.push_back(w);
        std::pair<long, long> k;
        long major = 0, minor = 0;
        allTrunk = allTrunk && PlainTrunk(w, major, minor);
        if (!FirstTwo(w, k)) haveLow = false;
        else if (!lowest || k < low) {
            low = k;
            lowest = &w;
        }
    }
    const size_t required = t.revs.size();
    t.vfile = std::make_unique<RcsVfile>();
    t.archive = std::make_unique<RcsArchive>();
    // Trunk revisions only: the parse need go no further than the lowest.
    RcsOpen(*t.vfile, *t.archive, file, allTrunk && lowest ? lowest->Text() : nullptr, RcsVfile::Read, foldCase, e);
    if (!e->Test() && !t.vfile->Map()) e->Set(MsgLbr::OpenFail) << file << StrRef(lowest ? lowest->Text() : "");
    if (e->Test()) return false;
    if (haveLow && lowest) {
        Error ignore;
        RcsRevision *r = t.archive->Find(t.archive->head, &ignore);
        long major = 0, minor = 0;
        for (size_t steps = 0; r && steps < t.archive->revisions.size(); steps++) {
            if (!PlainTrunk(r->name, major, minor) || std::make_pair(major, minor) < low) break;
            if (seen.emplace(r->name.Text(), (size_t)r->name.Length()).second) t.revs.push_back(r->name);
            if (!r->next.Length()) break;
            r = t.archive->Next(r, &ignore);
        }
    }
    t.ckout = std::make_unique<RcsCkout>(t.archive.get());
    // The passed revisions take half the bound: the walk goes on below
    // them for those asked for. It goes only as far as each read needs,
    // so that a request that lists them as the walk meets them (newest
    // first) has its first texts sent while the walk goes on.
    t.ckout->StartMany(t.revs, required, bound / 2);
    // Those asked for are found whatever became of them (a failure is
    // theirs, as their own check-out's would be); the others only when
    // held, once the walk is done.
    t.indexed = true;
    for (size_t i = 0; i < required; i++)
        t.index.emplace(std::string(t.revs[i].Text(), (size_t)t.revs[i].Length()), (int)i);
    spares = required;
    return true;
}

void LbrRcsKeptReads::FinishWalk() {
    if (!texts || !texts->ckout) return;
    texts->ckout->FinishMany();
    LbrRcsTexts &t = *texts;
    for (size_t i = spares; i < t.revs.size(); i++)
        if (t.ckout->Holds(i)) t.index.emplace(std::string(t.revs[i].Text(), (size_t)t.revs[i].Length()), (int)i);
    spares = t.revs.size();
}

bool LbrRcsKeptReads::Use(Lbr *lbr, const std::vector<StrBuf> &wanted) {
    auto *rcs = dynamic_cast<LbrRcs *>(lbr);
    if (!rcs) return false;
    // The archive's path as RcsVfile names it (its case folded); the
    // rows of a request name the same archive in turn.
    if (!(named == rcs->File()) || namedFold != rcs->FoldCase() || named.IsEmpty()) {
        named.Set(rcs->File());
        namedFold = rcs->FoldCase();
        RcsVfile::ArchiveName(named, namedFold, archive);
    }
    const char *name = archive.Text();
    struct stat now;
    const bool found = Regular(name, now);
    if (texts && found && path == StrRef(name) && Same(id, now) && Found(*rcs) && Remap()) {
        rcs->UseTexts(texts);
        return true;
    }
    Clear();
    if (!found) return false;
    auto t = std::make_shared<LbrRcsTexts>();
    Error le;
    if (!Load(*t, rcs->File(), rcs->FoldCase(), wanted, &le)) return false;
    rcs->UseTexts(t);
    // Kept only when the file read is the one there before and after:
    // what changed meanwhile is read again.
    struct stat after;
    if (!Regular(name, after) || !Same(now, after)) return true;
    texts = std::move(t);
    path.Set(name);
    id = now;
    // Whether they fit is known when the walk is done (EndRequest).
    lasting = true;
    return true;
}
