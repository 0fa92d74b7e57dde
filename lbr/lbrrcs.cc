#include "lbr/lbrrcs.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <utility>

#include "lbr/msglbr.h"
#include "lbr/sidebyside.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/tunables.h"

bool LbrRcsTexts::Load(const StrPtr &f, int fold, const std::vector<StrBuf> &wanted, Error *e, bool heldOnly) {
    file.Set(f);
    foldCase = fold;
    revs = wanted;
    vfile = std::make_unique<RcsVfile>();
    archive = std::make_unique<RcsArchive>();
    RcsOpen(*vfile, *archive, file, nullptr, RcsVfile::Read, foldCase, e);
    if (!e->Test() && !vfile->Map()) e->Set(MsgLbr::OpenFail) << file << StrRef(revs.empty() ? "" : revs[0].Text());
    if (e->Test()) {
        archive.reset();
        vfile.reset();
        return false;
    }
    ckout = std::make_unique<RcsCkout>(archive.get());
    walked.clear();
    if (!heldOnly) {
        ckout->CheckoutMany(revs);
        return true;
    }
    std::unordered_set<std::string> held;
    for (const auto &r : archive->revisions) held.emplace(r->name.Text(), (size_t)r->name.Length());
    std::vector<StrBuf> walk;
    for (const StrBuf &r : revs) {
        const bool here = held.count(std::string(r.Text(), (size_t)r.Length())) > 0;
        walked.push_back(here ? (int)walk.size() : -1);
        if (here) walk.push_back(r);
    }
    ckout->CheckoutMany(walk);
    return true;
}

bool LbrRcsTexts::Select(int i, Error *e) {
    if (walked.empty()) return ckout->Select((size_t)i, e);
    if (walked[(size_t)i] < 0) {
        e->Set(MsgLbr::NoSuchRev) << revs[(size_t)i];
        return false;
    }
    return ckout->Select((size_t)walked[(size_t)i], e);
}

int LbrRcsTexts::Find(const StrPtr &f, int fold, const StrPtr &rev) const {
    if (!ckout || fold != foldCase || f != file) return -1;
    if (indexed) {
        auto it = index.find(std::string_view(rev.Text(), (size_t)rev.Length()));
        return it == index.end() ? -1 : it->second;
    }
    for (size_t i = 0; i < revs.size(); ++i)
        if (revs[i] == rev) return (int)i;
    return -1;
}

bool LbrRcsBatchTexts::Use(Lbr *lbr) {
    auto *rcs = dynamic_cast<LbrRcs *>(lbr);
    if (!rcs) return false;
    bool made = false;
    if (!tried) {
        tried = true;
        auto t = std::make_shared<LbrRcsTexts>();
        // An archive that cannot be read fails each row's own open.
        Error le;
        if (t->Load(rcs->File(), rcs->FoldCase(), revs, &le, heldOnly)) {
            texts = t;
            made = true;
        }
    }
    if (texts) rcs->UseTexts(texts);
    return made;
}

LbrRcs::~LbrRcs() {
    FreeRead();
    DropWriteBack();
}

void LbrRcs::DropWriteBack() {
    if (streamWriteBack >= 0) close(streamWriteBack);
    streamWriteBack = -1;
}

void LbrRcs::FreeRead() {
    fromTexts = false;
    ckout.reset();
    archive.reset();
    vfile.reset();
}

int LbrRcs::Open(int mode, Error *e) {
    if (!mode) {
        if (Tunables::Get(DT_LBR) >= 1) DebugPrintf("LbrRcs Open: %s %s\n", file.Text(), rev.Text());
        FreeRead();
        const int i = texts ? texts->Find(file, foldCase, rev) : -1;
        if (i >= 0) {
            fromTexts = texts->Select(i, e);
            if (texts->Source() && texts->Source()->Cut(e)) fromTexts = false;
            if (e->Test()) e->Set(MsgLbr::OpenFail) << file << rev;
            return isOpen = fromTexts ? 1 : 0;
        }
        vfile = std::make_unique<RcsVfile>();
        archive = std::make_unique<RcsArchive>();
        RcsOpen(*vfile, *archive, file, rev.Text(), RcsVfile::Read, foldCase, e);
        if (!e->Test()) {
            ckout = std::make_unique<RcsCkout>(archive.get());
            ckout->Checkout(rev.Length() ? rev.Text() : nullptr, e);
        }
        if (vfile->Map()) vfile->Map()->Cut(e);
        if (e->Test()) {
            e->Set(MsgLbr::OpenFail) << file << rev;
            FreeRead();
        }
        return isOpen = e->Test() ? 0 : 1;
    }
    if ((noStream || !OpenStream(e)) && !e->Test()) NewTemp();
    return isOpen = e->Test() ? 0 : 1;
}

bool LbrRcs::OpenStream(Error *e) {
    const char *dot = strchr(rev.Text(), '.');
    if (!dot || dot == rev.Text() || !dot[1] || strchr(dot + 1, '.')) return false;
    StrBuf archiveName(file);
    archiveName << ",v";
    if (!notThere && FileSys::FileExists(archiveName.Text())) return false;
    if (foldCase) {
        // The archive goes under the folded name; one under the name as
        // given (not folded) is an archive already there.
        std::unique_ptr<FileSys> folded = FileSys::Create(FST_BINARY);
        folded->Set(archiveName);
        folded->FoldPathCase();
        if (!(*folded->Path() == archiveName)) {
            archiveName.Set(*folded->Path());
            if (!notThere && FileSys::FileExists(archiveName.Text())) return false;
        }
    }
    // What the check-in would write for the archive's one revision, up to
    // its text.
    RcsArchive a;
    RcsRevision *r = a.AddRevision(rev, false, nullptr);
    a.head.Set(rev);
    RcsDateFormat(r->date, modTime ? modTime : (int64_t)::time(nullptr));
    r->author.Set("q9");
    r->state.Set("Exp");
    // The directories are made only when the new file cannot be; a new
    // file is writable already (0666 less umask).
    stream = FileSys::Create(0x1001);
    stream->MakeLocalTemp(archiveName, true);
    streamBuffer = FileSys::BufferSize();
    stream->Open(FOM_WRITE, e);
    if (e->Test()) {
        e->Clear();
        stream->MkDir(archiveName, e);
        if (!e->Test()) stream->Open(FOM_WRITE, e);
    }
    if (!e->Test()) RcsGenerate(stream.get(), a, e, true);
    if (e->Test()) {
        e->Clear();
        stream.reset();
        return false;
    }
    return true;
}

// A streamed copy up to this size goes to the file in one write at the
// close, its head and end with its text.
constexpr int64_t StreamJoined = 16 << 10;

void LbrRcs::Write(const char *data, int length, Error *e) {
    if (temp) temp->Write(data, length, e);
    if (!stream) return;
    const char *p = data, *end = data + length;
    if (length > 0) {
        const int64_t need = stream->Tell() + length + std::count(p, end, '@') + 2;
        if (need > streamBuffer && need <= StreamJoined) stream->SetBufferSize(streamBuffer = (int)need);
    }
    // The text as the archive quotes it: every "@" doubled.
    while (p < end && !e->Test()) {
        const char *at = (const char *)memchr(p, '@', (size_t)(end - p));
        const char *stop = at ? at + 1 : end;
        stream->Write(p, (int)(stop - p), e);
        if (at && !e->Test()) stream->Write("@", 1, e);
        p = stop;
    }
}

// Room made at once for texts up to this size.
constexpr int64_t ExpectedBound = 1 << 20;

void LbrRcs::NewTemp() {
    temp = std::make_unique<RcsSpool>();
    temp->SetName(file);
    if (expected <= ExpectedBound) temp->Reserve(expected);
}

void LbrRcs::Unstream(Error *e) {
    auto src = std::make_unique<RcsSource>();
    RcsArchive a;
    if (src->Open(stream.get(), e)) a.Parse(src.get(), rev.Text(), e);
    RcsCkout co(&a);
    if (!e->Test()) co.Checkout(rev.Text(), e);
    NewTemp();
    char buf[8192];
    int n;
    while (!e->Test() && (n = co.Read(buf, sizeof buf)) > 0) temp->Write(buf, n, e);
    if (!e->Test()) temp->Close(e);
    src.reset();
    stream.reset();
    DropWriteBack();
}

// The pieces read lie anywhere in the archive, so each read asks
// whether it was cut: the page that holds a cut's new end reads as zeros
// past it without a fault, which only the file's size tells.
int LbrRcs::Read(char *buffer, int size, Error *e) {
    const int n = fromTexts ? texts->Read(buffer, size) : ckout ? ckout->Read(buffer, size) : 0;
    const RcsSource *src = fromTexts ? texts->Source() : vfile ? vfile->Map() : nullptr;
    return src && src->CutShort(e) ? 0 : n;
}

void LbrRcs::Close(Error *e) {
    if (temp) temp->Close(e);
    if (stream && stream->GetFd() >= 0) {
        stream->Write("@\n", 2, e);
        // The check-in's batch starts the copy's write-back on this
        // descriptor rather than open the file again.
        DropWriteBack();
        if (e->Test()) stream->Close(e);
        else streamWriteBack = stream->CloseKeepingFd(e);
    }
    isOpen = 0;
    FreeRead();
}

int LbrRcs::Exists() {
    Error e;
    RcsVfile vf;
    RcsArchive a;
    vf.Open(file, RcsVfile::Read, foldCase, &e);
    if (e.Test() || !vf.Map()) return 0;
    a.Parse(vf.Map(), rev.Text(), &e);
    if (e.Test()) return 1;
    RcsCkout co(&a);
    co.Checkout(rev.Length() ? rev.Text() : nullptr, &e);
    return e.Test() ? 0 : 1;
}

void LbrRcs::Checkin(Error *e) { CheckinInto(nullptr, e); }

void LbrRcs::CheckinInto(LbrFlushBatch *batch, Error *e) {
    if (Tunables::Get(DT_LBR) >= 1) DebugPrintf("RcsCkin: %s %s\n", file.Text(), rev.Text());
    if (stream) {
        RcsVfile vf;
        RcsArchive a;
        vf.SetBatch(batch);
        RcsOpen(vf, a, file, nullptr, RcsVfile::Read | RcsVfile::Write | RcsVfile::Writable | RcsVfile::NoTemp,
                foldCase, e);
        if (e->Test()) return;
        if (!vf.Map()) {
            vf.AdoptTemp(std::move(stream), std::exchange(streamWriteBack, -1));
            vf.Commit(e);
            // A new archive: what was kept is of another.
            if (kept) kept->Clear();
            return;
        }
    }
    if (kept) {
        CheckinRun({this}, batch, kept, e);
        return;
    }
    if (stream) Unstream(e);
    if (!temp || e->Test()) return;
    RcsVfile vf;
    RcsArchive a;
    vf.SetBatch(batch);
    RcsOpen(vf, a, file, nullptr, RcsVfile::Read | RcsVfile::Write | RcsVfile::Writable, foldCase, e);
    if (e->Test()) return;
    RcsChunk emptyLog;
    RcsCheckin(a, *temp, rev, emptyLog, StrRef("q9"), StrRef("Exp"), modTime, e);
    if (e->Test() && vf.Map()) vf.Map()->Cut(e);
    if (e->Test()) return;
    RcsGenerate(vf.Temp(), a, e);
    if (!e->Test()) vf.Commit(e);
}

namespace {

// The revisions as they are to go in: trunk revisions by their numbers,
// each then the new head or next to where the last one went, where the
// transfer table's key order (1.1, 1.10, 1.100, 1.2 ...) puts most of
// them far below the head, and each check-in would walk down the history
// to its place. Any other number keeps the order given; byNumber says
// which it was.
std::vector<LbrRcs *> CheckinOrder(const std::vector<LbrRcs *> &revs, bool &byNumber) {
    byNumber = false;
    std::vector<std::pair<std::pair<long, long>, LbrRcs *>> keyed;
    for (LbrRcs *l : revs) {
        long major = 0, minor = 0;
        if (!PlainTrunk(l->Rev(), major, minor)) return revs;
        keyed.push_back({{major, minor}, l});
    }
    byNumber = true;
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<LbrRcs *> out;
    for (const auto &k : keyed) out.push_back(k.second);
    return out;
}

}   // namespace

void LbrRcsKeptTexts::Clear() {
    archive.Clear();
    copy.Clear();
    placed.reset();
    parsed.reset();
    parsedSize = 0;
    names.clear();
    texts.clear();
    bytes = 0;
}

namespace {

// The same file, unchanged: the rename into place moves only the change
// time, so this compares the copy as written with the file placed.
bool SameWrite(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The same with the change time: a file rewritten in place with its
// modification time put back is another.
bool SameFile(const struct stat &a, const struct stat &b) {
    return SameWrite(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}   // namespace

bool LbrRcsKeptTexts::Placed(const struct stat &st) const {
    return placed && placed->done && SameWrite(placed->st, id) && SameFile(st, placed->st);
}

bool LbrRcsKeptTexts::Current(const StrPtr &path, const struct stat *st) const {
    return archive.Length() && archive == path && st && Placed(*st);
}

bool LbrRcsKeptTexts::Absent(const LbrRcs &l) const {
    if (archive.IsEmpty() || l.Rev().IsEmpty()) return false;
    StrBuf path;
    RcsVfile::ArchiveName(l.File(), l.FoldCase(), path);
    if (!(path == archive) || names.count(std::string(l.Rev().Text(), (size_t)l.Rev().Length()))) return false;
    struct stat st;
    if (placed && placed->done) return stat(path.Text(), &st) == 0 && Placed(st);
    // Not renamed yet: the copy as it was written.
    return copy.Length() && stat(copy.Text(), &st) == 0 && SameFile(st, id);
}

std::shared_ptr<RcsSpool> LbrRcsKeptTexts::Text(const StrPtr &rev) const {
    auto it = texts.find(std::string(rev.Text(), (size_t)rev.Length()));
    return it == texts.end() ? nullptr : it->second.first;
}

void LbrRcsKeptTexts::Add(const StrPtr &rev, std::shared_ptr<RcsSpool> text) {
    // A text not kept drops the one before it: the archive no longer has
    // that one.
    const std::string key(rev.Text(), (size_t)rev.Length());
    if (auto it = texts.find(key); it != texts.end()) {
        bytes -= it->second.second;
        texts.erase(it);
    }
    if (!text || !text->InMemory() || bytes + text->Size() > Bound) return;
    const int64_t size = text->Size();
    bytes += size;
    texts.emplace(key, std::make_pair(std::move(text), size));
}

void LbrRcs::CheckinMany(const std::vector<LbrRcs *> &given, LbrFlushBatch *batch, Error *e) {
    CheckinMany(given, batch, nullptr, e);
}

void LbrRcs::CheckinMany(const std::vector<LbrRcs *> &given, LbrFlushBatch *batch, LbrRcsKeptTexts *kept, Error *e) {
    if (given.empty()) return;
    if (Tunables::Get(DT_LBR) >= 1)
        DebugPrintf("RcsCkin: %s %d revisions from %s\n", given[0]->file.Text(), (int)given.size(),
                    given[0]->rev.Text());
    CheckinRun(given, batch, kept, e);
}

void LbrRcs::CheckinRun(const std::vector<LbrRcs *> &given, LbrFlushBatch *batch, LbrRcsKeptTexts *kept, Error *e) {
    bool byNumber;
    const std::vector<LbrRcs *> revs = CheckinOrder(given, byNumber);
    LbrRcs *first = given[0];
    for (LbrRcs *l : revs) {
        if (l->stream) l->Unstream(e);
        if (e->Test()) return;
    }
    RcsVfile vf;
    vf.SetBatch(batch);
    vf.Open(first->file, RcsVfile::Read | RcsVfile::Write | RcsVfile::Writable, first->foldCase, e);
    if (e->Test()) {
        if (kept) kept->Clear();
        return;
    }
    // The archive's path as it is written (its case folded), and whether
    // what was kept is of the very file mapped: the archive kept is then
    // what a parse of it would give.
    const StrBuf path(*vf.File()->Path());
    const bool current = kept && vf.Map() && kept->Current(path, vf.Map()->Opened());
    if (kept && !current) kept->Clear();
    std::unique_ptr<RcsArchive> held;
    if (current && kept->parsed && vf.Map()->Size() == kept->parsedSize) {
        // Its strings are where that run wrote them, in the file mapped.
        held = std::move(kept->parsed);
        held->Rebind(vf.Map());
    } else {
        held = std::make_unique<RcsArchive>();
        if (vf.Map()) held->Parse(vf.Map(), nullptr, e);
        if (e->Test() && vf.Map()) vf.Map()->Cut(e);
        if (e->Test()) {
            if (kept) kept->Clear();
            return;
        }
    }
    RcsArchive &a = *held;
    RcsChunk emptyLog;
    RcsKnownTexts known;
    // The revisions already here that the new ones go in next to, read in
    // one walk: each new one between two older ones would otherwise walk
    // down from the head for them. A revision here keeps its text while
    // others go in around it; one checked in again replaces its own.
    // Trunk revisions go in by their numbers: each walk to a place, from
    // the highest down, begins where the one above it stopped, and each
    // check-in at the revision above its place, which the revisions going
    // in before it (all below) leave where it was.
    std::vector<RcsRevision *> around, above(revs.size(), nullptr);
    RcsRevision *from = nullptr;
    for (size_t i = revs.size(); i-- > 0;) {
        LbrRcs *l = revs[i];
        RcsLocation loc;
        Error le;
        if (!l->temp || !RcsLocate(a, l->rev, from, loc, &le)) continue;
        for (RcsRevision *x : {loc.prev, loc.following})
            if (x) around.push_back(x);
        if (byNumber && !loc.onBranch && loc.prev) from = above[i] = loc.prev;
    }
    std::reverse(around.begin(), around.end());
    std::vector<RcsRevision *> walk;
    for (RcsRevision *x : around) {
        std::shared_ptr<RcsSpool> t = kept ? kept->Text(x->name) : nullptr;
        if (t) known.Know(x, t);
        else walk.push_back(x);
    }
    if (!walk.empty()) known.WalkFor(a, walk);
    for (size_t i = 0; i < revs.size(); i++) {
        LbrRcs *l = revs[i];
        // As one check-in: a revision never written adds nothing.
        if (!l->temp) continue;
        RcsCheckin(a, *l->temp, l->rev, emptyLog, StrRef("q9"), StrRef("Exp"), l->modTime, &known, above[i], e);
        if (e->Test() && vf.Map()) vf.Map()->Cut(e);
        if (e->Test()) {
            if (kept) kept->Clear();
            return;
        }
    }
    // With kept, where each string went: the next run reads the archive
    // from the file written.
    RcsLayout layout;
    if (known.Settle(a, e)) RcsGenerate(vf.Temp(), a, kept ? &layout : nullptr, e);
    // The neighbours' texts read for the run, made now: the walk's pieces
    // lie in the archive as it was, which Commit lets go.
    // A neighbour that went in again is kept as its new text, which known
    // only borrows.
    std::vector<std::pair<RcsRevision *, std::shared_ptr<RcsSpool>>> read;
    if (kept && !e->Test()) {
        std::unordered_set<std::string> ran;
        for (LbrRcs *l : revs)
            if (l->temp) ran.emplace(l->rev.Text(), (size_t)l->rev.Length());
        for (RcsRevision *x : around)
            if (!ran.count(std::string(x->name.Text(), (size_t)x->name.Length()))) read.emplace_back(x, known.Find(x));
    }
    // The new copy's own name: it may wait there in the batch.
    const StrBuf copy(vf.Temp() ? StrRef(*vf.Temp()->Path()) : StrRef(""));
    auto placed = std::make_shared<LbrRenamed>();
    vf.SetRenamed(placed);
    if (!e->Test()) vf.Commit(e);
    if (!kept) return;
    struct stat written;
    if (e->Test() || !vf.Written(written)) {
        kept->Clear();
        return;
    }
    // A revision that went in under another spelling of a number here
    // ("1.020" for 1.20) would be kept by a name the archive does not use,
    // the text kept under its own name left stale: nothing is kept then.
    // Highest first, the archive's own order: each look-up starts where
    // the one before stopped, where in ascending order each went round
    // the whole list.
    for (auto it = revs.rbegin(); it != revs.rend(); ++it) {
        LbrRcs *l = *it;
        Error ignore;
        if (l->temp && !a.Find(l->rev, &ignore)) {
            kept->Clear();
            return;
        }
    }
    // What the archive now holds: its revisions, the new texts, then the
    // neighbours' read for them.
    kept->archive.Set(path);
    kept->copy.Set(copy);
    kept->id = written;
    kept->placed = placed;
    if (current) {
        for (LbrRcs *l : revs)
            if (l->temp) kept->names.emplace(l->rev.Text(), (size_t)l->rev.Length());
    } else {
        for (const auto &r : a.revisions)
            if (!r->removed) kept->names.emplace(r->name.Text(), (size_t)r->name.Length());
    }
    // The archive: its strings then lie at their places in the file
    // written, and in nothing the run let go (the mapped file, the run's
    // deltas and texts).
    if (a.Rehome(layout)) {
        kept->parsed = std::move(held);
        kept->parsedSize = layout.size;
    }
    for (LbrRcs *l : revs)
        if (l->temp) kept->Add(l->rev, std::shared_ptr<RcsSpool>(std::move(l->temp)));
    for (auto &[x, text] : read)
        if (!kept->Text(x->name)) kept->Add(x->name, text);
}

void LbrRcs::WrittenDigests(const std::vector<LbrRcs *> &revs, std::vector<StrBuf> &out, std::vector<Error> &unread) {
    out.assign(revs.size(), StrBuf());
    unread.assign(revs.size(), Error());
    auto digest = [](const char *p, int64_t n, StrBuf &hex) {
        MD5 md5;
        for (constexpr int64_t piece = 1 << 30; n > 0; p += piece, n -= piece) md5.Update(p, (int)std::min(n, piece));
        md5.Final(hex);
    };
    // Each text touches nothing shared, whether in memory or in a file of
    // its own read back: side by side, those in files too (a long run of
    // large texts got theirs one after another).
    std::vector<size_t> texts;
    for (size_t i = 0; i < revs.size(); i++)
        if (!revs[i]->stream) texts.push_back(i);
    auto one = [&](size_t k) {
        const size_t i = texts[k];
        const RcsSpool *t = revs[i]->temp.get();
        if (!t || t->InMemory()) {
            digest(t ? t->Data() : "", t ? t->Size() : 0, out[i]);
            return;
        }
        RcsSource src;
        if (revs[i]->temp->Source(src, &unread[i])) digest(src.Data(), src.Size(), out[i]);
    };
    const size_t threads = DigestThreadsFor(texts.size());
    if (threads > 1) {
        SideBySide(texts.size(), threads, one);
    } else {
        for (size_t k = 0; k < texts.size(); k++) one(k);
    }
}

int LbrRcs::ModTime(Error *e) {
    RcsArchive *held = fromTexts ? texts->Archive() : archive.get();
    if (!held) return 0;
    Error ignore;
    RcsRevision *r = held->Find(rev, &ignore);
    (void)e;
    return r ? (int)RcsDateParse(r->date.Text()) : 0;
}

void LbrRcs::Delete(Error *e) {
    if (Tunables::Get(DT_LBR) >= 1) DebugPrintf("RcsDelete: %s %s\n", file.Text(), rev.Text());
    RcsVfile vf;
    RcsArchive a;
    RcsOpen(vf, a, file, nullptr, RcsVfile::Read | RcsVfile::Write | RcsVfile::Writable, foldCase, e);
    if (e->Test()) return;
    bool gone = RcsDelete(a, rev, e);
    if (e->Test()) return;
    if (gone) vf.SetFlag(RcsVfile::Remove);
    else RcsGenerate(vf.Temp(), a, e);
    if (!e->Test()) vf.Commit(e);
}

const char *LbrRcs::FileName() {
    if (!nameCache) {
        Error e;
        nameCache = std::make_unique<RcsVfile>();
        nameCache->Open(file, 0, foldCase, &e);
        if (e.Test()) {
            nameCache.reset();
            return nullptr;
        }
    }
    nameText.Set(*nameCache->File()->Path());
    return nameText.Text();
}
