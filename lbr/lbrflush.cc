#include "lbr/lbrflush.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "support/tunables.h"

namespace {

std::string DirOf(const StrPtr &path) {
    std::string p(path.Text(), (size_t)path.Length());
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

// One file of each file system the paths are on (a stat failure counts
// as a file system of its own: its flush then reports why).
template <class PathOf>
std::vector<FileSys *> OnePerDevice(size_t n, PathOf pathOf) {
    std::map<dev_t, FileSys *> seen;
    std::vector<FileSys *> out;
    for (size_t i = 0; i < n; i++) {
        FileSys *f = pathOf(i);
        struct stat sb;
        if (stat(f->Path()->Text(), &sb) != 0) {
            out.push_back(f);
            continue;
        }
        if (seen.emplace(sb.st_dev, f).second) out.push_back(f);
    }
    return out;
}

}   // namespace

LbrFlushBatch::~LbrFlushBatch() {
    Error e;
    Flush(&e);
}

void LbrFlushBatch::Add(std::unique_ptr<FileSys> temp, std::unique_ptr<FileSys> target, int lockFd,
                        const StrPtr &lockedDir, const StrPtr &alsoRemove, Error *e) {
    Entry en{std::move(temp), std::move(target), lockFd, StrBuf(alsoRemove)};
    if (failed.Test()) {
        Release(en);
        *e = failed;
        return;
    }
    waiting.insert(std::string(en.target->Path()->Text()));
    if (lockFd >= 0 && lockedDir.Length()) lockedDirs.insert(std::string(lockedDir.Text()));
    entries.push_back(std::move(en));
    if (entries.size() >= Limit) Flush(e);
}

void LbrFlushBatch::Release(Entry &en) {
    en.temp.reset();   // a temporary not renamed removes itself
    if (en.lockFd >= 0) close(en.lockFd);
    en.lockFd = -1;
}

void LbrFlushBatch::Flush(Error *e) {
    if (failed.Test()) {
        *e = failed;
        return;
    }
    if (entries.empty()) return;
    const bool sync = !Tunables::Get(TN_RCS_NOFSYNC);
    const bool few = entries.size() <= Few;
    size_t renamed = 0;

    // The new files' content first: a rename made durable before it could
    // leave an archive empty.
    if (sync && few) {
        for (size_t i = 0; i < entries.size() && !e->Test(); i++) {
            std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
            f->Set(*entries[i].temp->Path());
            f->Open(FOM_READ, e);
            if (!e->Test()) f->Fsync(e);
            Error ce;
            f->Close(&ce);
        }
    } else if (sync) {
        for (FileSys *f : OnePerDevice(entries.size(), [&](size_t i) { return entries[i].temp.get(); })) {
            f->SyncFileSystem(e);
            if (e->Test()) break;
        }
    }
    for (; renamed < entries.size() && !e->Test(); renamed++) {
        Entry &en = entries[renamed];
        en.temp->Rename(en.target.get(), e);
        if (e->Test()) break;
        if (en.alsoRemove.Length() && en.alsoRemove != *en.target->Path()) unlink(en.alsoRemove.Text());
    }
    // Then the names: until they are durable the archives may come back
    // without the revisions.
    if (sync && !e->Test()) {
        if (few) {
            std::set<std::string> dirs;
            for (Entry &en : entries) {
                if (!dirs.insert(DirOf(*en.target->Path())).second) continue;
                en.temp->SyncDirectory(e);
                if (e->Test()) break;
            }
        } else {
            for (FileSys *f : OnePerDevice(entries.size(), [&](size_t i) { return entries[i].temp.get(); })) {
                f->SyncFileSystem(e);
                if (e->Test()) break;
            }
        }
    }
    for (Entry &en : entries) Release(en);
    entries.clear();
    waiting.clear();
    lockedDirs.clear();
    if (e->Test()) failed = *e;
}
