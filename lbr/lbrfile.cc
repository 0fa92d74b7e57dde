/*
 * Maps each kind to a path and a file type, and lets LbrFile do the reading and writing. A writing
 * Open moves the archive to target and points fs at a temporary file beside it, so Write and Close
 * work on the new file. A non-null target therefore means a write not yet checked in. CheckinInto
 * passes both files to a flush batch, which does the rename, and leaves the handle naming the
 * archive again.
 */
#include "lbr/lbrfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "lbr/lbrflush.h"
#include "lbr/msglbr.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// Join("a/b", ",d", "1.3", ".gz") gives "a/b,d/1.3.gz"; an empty name drops the slash as well, as
// in "a/b,t".
StrBuf Join(const StrPtr &dir, const char *suffix, const StrPtr &name, const char *ext) {
    StrBuf p(dir);
    p << suffix;
    if (name.Length()) p << "/" << name;
    p << ext;
    return p;
}

}   // namespace

void LbrRemoveEmptyParents(const StrPtr &path) {
    StrBuf p(path);
    for (;;) {
        const char *s = strrchr(p.Text(), '/');
        if (!s || s == p.Text()) return;
        p.SetLength((int)(s - p.Text()));
        // rmdir refuses a directory that still holds something, and that refusal is what ends the
        // climb.
        if (rmdir(p.Text()) != 0) return;
    }
}

LbrFile::LbrFile(const StrPtr &f, const StrPtr &r, const StrPtr &path, int ftype) : Lbr(f, r) {
    fs = FileSys::Create(ftype).release();
    fs->Set(path);
}

// Close has cleared the temporary's delete-on-close mark, so it must be unlinked here; one still
// marked is left to remove itself.
LbrFile::~LbrFile() {
    // A write closed but never checked in leaves no stray temporary file.
    if (target && fs && !fs->IsDeleteOnClose()) fs->Unlink();
    if (writeBack >= 0) close(writeBack);
    delete fs;
    delete target;
}

int LbrFile::Open(int mode, Error *e) {
    if (Tunables::Get(DT_LBR) >= 1) DebugPrintf("LbrFile Open: %s %s\n", file.Text(), rev.Text());
    StrBuf saved;
    if (foldCase) {
        saved.Set(*fs->Path());
        fs->FoldPathCase();
    }
    if (mode) fs->MkDir(e);
    if (e->Test()) return isOpen = 0;
    if (!mode) {
        fs->SetCacheHint();
    } else if (!fs->IsDeleteOnClose()) {
        // Only a file not marked delete-on-close gets a target. One so marked is written in place,
        // and its check-in does nothing.
        target = fs;
        fs = FileSys::Create(target->GetType()).release();
        fs->MakeLocalTemp(*target->Path());
    }
    fs->SetPerm(FPM_RW);
    fs->Open(mode ? FOM_WRITE : FOM_READ, e);
    // A reader makes the directories it finds missing; a writer makes them
    // again, since a replica's failed fetch removes the empty ones it made
    // and can do so between this writer's making and its open.
    if (e->Test()) {
        e->Clear();
        fs->MkDir(e);
        e->Clear();
        fs->Open(mode ? FOM_WRITE : FOM_READ, e);
    }
    if (e->Test()) {
        // The original spelling is tried only when no file has the folded one, so a folded file
        // that exists but cannot be opened keeps its own error.
        if (!mode && foldCase && saved.Length() && !FileSys::FileExists(fs->Path()->Text())) {
            e->Clear();
            fs->Set(saved);
            fs->Open(FOM_READ, e);
        }
    }
    if (e->Test()) { e->Set(MsgLbr::OpenFail) << file << rev; }
    return isOpen = e->Test() ? 0 : 1;
}

void LbrFile::Write(const char *data, int length, Error *e) { fs->Write(data, length, e); }

int LbrFile::Read(char *buffer, int size, Error *e) { return fs->Read(buffer, size, e); }

void LbrFile::Close(Error *e) {
    if (target) {
        // Without this the close below would remove the new file before its check-in. The
        // descriptor has to be duplicated before that close too.
        fs->ClearDeleteOnClose();
        // The check-in's batch starts the new file's write-back on this
        // descriptor rather than open the file again.
        if (writeBack < 0 && fs->GetFd() >= 0) writeBack = fcntl(fs->GetFd(), F_DUPFD_CLOEXEC, 3);
    }
    fs->Close(e);
    isOpen = 0;
}

int LbrFile::Exists() {
    if (!foldCase) return (fs->Stat() & FSF_EXISTS) ? 1 : 0;
    StrBuf kept(*fs->Path());
    fs->FoldPathCase();
    bool folded = fs->Stat() & FSF_EXISTS;
    // The path goes back before the second look, so the handle leaves with the spelling it came
    // with.
    fs->Set(kept);
    if (folded) return 1;
    return (fs->Stat() & FSF_EXISTS) ? 1 : 0;
}

void LbrFile::SetModTime(int t) { fs->SetModTime(t); }

void LbrFile::Checkin(Error *e) {
    LbrFlushBatch one;
    CheckinInto(&one, e);
    if (!e->Test()) one.Flush(e);
}

void LbrFile::CheckinInto(LbrFlushBatch *batch, Error *e) {
    if (!target) return;
    // The batch renames the new file; this handle then names the archive.
    std::unique_ptr<FileSys> temp(fs), archive(target);
    // The new handle on the archive must be made before archive is moved into the batch.
    fs = FileSys::Create(archive->GetType()).release();
    fs->Set(*archive->Path());
    target = nullptr;
    // The batch now owns the descriptor and closes it; the exchange leaves -1 so that the
    // destructor does not close it again.
    batch->Add(std::move(temp), std::move(archive), -1, StrRef(), StrRef(), e, std::exchange(writeBack, -1));
}

int LbrFile::ModTime(Error *) { return (int)fs->StatModTime(); }

void LbrFile::Delete(Error *e) {
    // Falls back to the folded path only when nothing exists under the present spelling.
    if (foldCase && !(fs->Stat() & FSF_EXISTS)) fs->FoldPathCase();
    fs->Unlink(e);
    LbrRemoveEmptyParents(*fs->Path());
}

const char *LbrFile::FileName() { return fs ? fs->Path()->Text() : nullptr; }

LbrBinary::LbrBinary(const StrPtr &f, const StrPtr &r) : LbrFile(f, r, Join(f, ",d", r, ""), FST_BINARY) {}
LbrCompress::LbrCompress(const StrPtr &f, const StrPtr &r) : LbrFile(f, r, Join(f, ",d", r, ".gz"), FST_GZIP) {}
LbrTempobj::LbrTempobj(const StrPtr &f, const StrPtr &r) : LbrFile(f, r, Join(f, ",t", StrRef(), ""), FST_BINARY) {
    Error ignored;
    if (fs->Stat() & FSF_EXISTS) fs->Chmod(FPM_RW, &ignored);
}
LbrCompTempobj::LbrCompTempobj(const StrPtr &f, const StrPtr &r)
    : LbrFile(f, r, Join(f, ".gz", StrRef(), ""), FST_GZIP) {}
// Same path as LbrCompress, but opened as binary, so Read returns the gzip bytes themselves.
LbrUncompress::LbrUncompress(const StrPtr &f, const StrPtr &r) : LbrFile(f, r, Join(f, ",d", r, ".gz"), FST_BINARY) {}
LbrGraphPackRaw::LbrGraphPackRaw(const StrPtr &f, const StrPtr &r) : LbrFile(f, r, f, FST_BINARY) {}

LbrTemp::LbrTemp(int binary) : LbrFile(StrRef(), StrRef(), StrRef(), binary ? FST_BINARY : FST_TEXT) {
    fs->MakeGlobalTemp();
    // The path is known only once the temporary name is made; messages that print file then show
    // it.
    file.Set(*fs->Path());
}

int LbrPurged::Open(int, Error *e) {
    e->Set(MsgLbr::Purged) << rev << file;
    return isOpen = 0;
}
