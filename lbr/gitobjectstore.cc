/*
 * Finds, reads, writes and copies the git objects of one repository. GitObjectStore lists the
 * packs on first need and answers a lookup with a pack handle or else a loose one. LbrGraphLoose
 * inflates a blob and hashes it while delivering it, so a wrong size or id shows up as a read
 * error at the end. LbrGraphLooseWriter goes the other way: Open, Write, then Checkin, which
 * derives the id from the staged bytes and stores them. Failures travel in the caller's Error, and
 * a separate one takes close failures that must not replace it.
 */
#include "lbr/gitobjectstore.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "lbr/gitpack.h"
#include "lbr/msggit.h"
#include "support/digest.h"
#include "support/strops.h"
#include "sys/filesys.h"
#include "sys/zlstream.h"

// ---- ids, kinds and paths ---------------------------------------------------

void GraphSha::Fmt(StrBuf &out) const { Sha1::FmtHex(bytes, out); }

StrBuf ShaHex(const GraphSha &id) { return ShaHex(id.bytes); }

StrBuf ShaHex(const unsigned char *id) {
    StrBuf out;
    Sha1::FmtHex(id, out);
    return out;
}

bool GraphSha::FromHex(const StrPtr &hex) { return Sha1::FromHex(hex, bytes); }

const char *GitKindName(int kind) {
    static const char *const names[] = {"undefined", "commit", "tree",      "blob",
                                        "tag",       "future", "ofs-delta", "ref-delta"};
    return kind >= 0 && kind < 8 ? names[kind] : "ERROR";
}

namespace GitPaths {

bool IsHex(const char *p, int n) {
    for (int i = 0; i < n; ++i)
        if (!isxdigit((unsigned char)p[i])) return false;
    return true;
}

StrBuf Loose(const StrPtr &objectsDir, const StrPtr &hexId) {
    StrBuf p(objectsDir);
    p << "/";
    p.Append(hexId.Text(), 2);
    p << "/";
    p.Append(hexId.Text() + 2, hexId.Length() - 2);
    return p;
}

StrBuf Lfs(const StrPtr &objectsDir, const StrPtr &hexOid) {
    StrBuf p(objectsDir);
    p << "/lfs/";
    p.Append(hexOid.Text(), 2);
    p << "/";
    p.Append(hexOid.Text() + 2, 2);
    p << "/";
    p.Append(hexOid.Text() + 4, hexOid.Length() - 4);
    return p;
}

}   // namespace GitPaths

// The temporary file sits in the target's own directory so that GitRenameInto stays within one
// file system. The caller owns the result and has to open it.
FileSys *GitMakeTempBeside(const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> t(FileSys::Create(FST_BINARY));
    t->MkDir(path, e);
    if (e->Test()) return nullptr;
    t->MakeLocalTemp(path);
    return t.release();
}

void GitRenameInto(FileSys *temp, const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> dst(FileSys::Create(FST_BINARY));
    dst->Set(path);
    temp->Rename(dst.get(), e);
}

// Writes a loose object: header, then the rest of content (when given)
// or text, as one zlib stream in a temporary file renamed into place.
void GitWriteLoose(const StrPtr &path, const StrPtr &header, FileSys *content, const StrPtr &text, Error *e) {
    std::unique_ptr<FileSys> t(GitMakeTempBeside(path, e));
    if (!t) return;
    {
        DeflateFileWriter w(t.get());
        w.Start(e);
        if (e->Test()) return;
        w.Write(header.Text(), header.Length(), e);
        if (content) {
            std::vector<char> buf(4096);
            int n;
            while (!e->Test() && (n = content->Read(buf.data(), (int)buf.size(), e)) > 0) w.Write(buf.data(), n, e);
        } else if (!e->Test()) {
            w.Write(text.Text(), text.Length(), e);
        }
        // Leaving before Finish and the rename keeps a partly written object from getting the
        // final name.
        if (e->Test()) return;
        w.Finish(e);
    }
    if (e->Test()) return;
    GitRenameInto(t.get(), path, e);
}

namespace {

// Names in a directory; null without an error when it is not a directory.
std::unique_ptr<StrArray> List(const StrPtr &dir, Error *e) {
    std::unique_ptr<FileSys> d(FileSys::Create(FST_BINARY));
    d->Set(dir);
    // A missing directory gives null with no error, so callers treat it as empty.
    if (!(d->Stat() & FSF_DIRECTORY)) return nullptr;
    return d->ScanDir(e);
}

bool IsDir(const StrPtr &p) {
    std::unique_ptr<FileSys> d(FileSys::Create(FST_BINARY));
    d->Set(p);
    return (d->Stat() & FSF_DIRECTORY) != 0;
}

bool IsFile(const StrPtr &p) {
    std::unique_ptr<FileSys> d(FileSys::Create(FST_BINARY));
    d->Set(p);
    int s = d->Stat();
    return (s & FSF_EXISTS) && !(s & (FSF_DIRECTORY | FSF_SPECIAL));
}

StrBuf Join(const StrPtr &dir, const StrPtr &name) {
    StrBuf p(dir);
    p << "/" << name;
    return p;
}

// Copies a file to a temporary file beside dst, renamed into place.
void CopyInto(const StrPtr &src, const StrPtr &dst, Error *e) {
    std::unique_ptr<FileSys> s(FileSys::Create(FST_BINARY));
    s->Set(src);
    std::unique_ptr<FileSys> t(GitMakeTempBeside(dst, e));
    if (!t) return;
    FileSys::Copy(s.get(), t.get(), FPM_RW, e);
    if (e->Test()) return;
    GitRenameInto(t.get(), dst, e);
}

// Every file of every two-character directory below dir (depth levels
// of such directories), as path pairs relative to dir.
void TwoCharFiles(const StrPtr &dir, int depth, const StrPtr &rel, std::vector<StrBuf> &out, Error *e) {
    // Depth 1 serves loose objects and 2 serves LFS. With depth 1, "ab" is entered and its file
    // "12..." is added as "ab/12..."; files met above the last level are passed over.
    StrBuf here = rel.Length() ? Join(dir, rel) : StrBuf(dir);
    std::unique_ptr<StrArray> names = List(here, e);
    if (!names || e->Test()) return;
    for (int i = 0; i < names->Count() && !e->Test(); ++i) {
        const StrBuf &n = *names->Get(i);
        StrBuf r = rel.Length() ? Join(rel, n) : StrBuf(n);
        if (depth > 0) {
            // The two-character test keeps "pack" and "lfs" out of the loose object walk.
            if (n.Length() == 2 && IsDir(Join(here, n))) TwoCharFiles(dir, depth - 1, r, out, e);
        } else if (IsFile(Join(here, n))) {
            out.push_back(r);
        }
    }
}

}   // namespace

// ---- GitObjectStore -----------------------------------------------------------

GitPackRecord::GitPackRecord() = default;
GitPackRecord::~GitPackRecord() = default;

// Brings the accepted spellings to one form. "R/..." loses 4 characters and gains "/objects/pack";
// "R/objects" gains "/pack". Cutting the 5 characters of "/pack" then gives objectsDir, here
// "R/objects".
GitObjectStore::GitObjectStore(const StrPtr &path) {
    StrBuf p(path);
    if (p.EndsWith("/...")) p.SetLength(p.Length() - 4);
    if (!p.EndsWith("/objects/pack")) p << (p.EndsWith("/objects") ? "/pack" : "/objects/pack");
    packDir = p;
    objectsDir.Set(p.Text(), p.Length() - 5);
}

GitObjectStore::~GitObjectStore() = default;

StrBuf GitObjectStore::LfsDir() const {
    StrBuf p(objectsDir);
    p << "/lfs";
    return p;
}

// Lists the packs once per store, so a pack added afterwards is not seen. A listing error leaves
// packsScanned false and the next call tries again; a missing directory counts as scanned with no
// packs.
void GitObjectStore::ScanPacks(Error *e) {
    if (packsScanned) return;
    std::unique_ptr<StrArray> names = List(packDir, e);
    if (e->Test()) return;
    packsScanned = true;
    if (!names) return;
    // The records point at the index names inside the listing, so the store must keep it as long
    // as packs.
    listing = std::move(names);
    for (int i = 0; i < listing->Count(); ++i) {
        const StrBuf *n = listing->Get(i);
        if (!n->EndsWith(".idx")) continue;
        auto r = std::make_unique<GitPackRecord>();
        r->indexName = n;
        r->packName.Set(n->Text(), n->Length() - 3);
        r->packName << "pack";
        packs.push_back(std::move(r));
    }
}

// The index is opened on first use and kept for later lookups. One that fails to open is dropped,
// so r->index is either null or open, and a later call tries afresh.
bool GitObjectStore::OpenIndex(GitPackRecord *r, Error *e) {
    if (r->index) return true;
    auto idx = std::make_unique<GitPackIndex>(packDir, *r->indexName);
    idx->Open(e);
    if (e->Test()) return false;
    r->index = std::move(idx);
    return true;
}

bool GitObjectStore::OpenPack(GitPackRecord *r, Error *e) {
    if (r->pack) return true;
    auto p = std::make_unique<GitPackFile>(*this, r->packName);
    p->Open(e);
    if (e->Test()) return false;
    r->pack = std::move(p);
    return true;
}

// An id that no pack holds goes to LbrGraphLoose, which sets an error for anything but 40 hex
// digits. An unmatched prefix with onlyIfExists therefore gives null together with an error, not a
// plain null.
LbrGit *GitObjectStore::OpenObject(const StrPtr &id, Error *e, bool onlyIfExists, bool verify) {
    ScanPacks(e);
    if (e->Test()) return nullptr;
    int n = id.Length() / 2;
    if (n > GraphSha::Size) n = GraphSha::Size;
    if (n > 0 && GitPaths::IsHex(id.Text(), 2 * n)) {
        unsigned char key[GraphSha::Size] = {};
        StrOps::XtoO(id.Text(), key, n);
        for (auto &r : packs) {
            // An index that cannot be read ends the lookup with an error: the object might be
            // listed there, and going on could report it as absent.
            if (!OpenIndex(r.get(), e)) return nullptr;
            GitIndexEntry *en = r->index->Find(key, n);
            if (!en) continue;
            if (!OpenPack(r.get(), e)) {
                e->Set(MsgGit::PackMissing);
                return nullptr;
            }
            auto *h = new LbrGraphPack(r->index.get(), r->pack.get(), en);
            h->SetVerify(verify);
            return h;
        }
    }
    LbrGraphLoose *l = new LbrGraphLoose(objectsDir, id, e);
    // Without onlyIfExists the handle is returned even if there is no file; the caller learns of
    // that when opening it.
    if (onlyIfExists && !l->Exists()) {
        delete l;
        return nullptr;
    }
    return l;
}

void GitObjectStore::CopyTo(GitObjectStore &target, Error *e) {
    CopyPacksTo(target, e);
    if (e->Test()) return;
    CopyLooseTo(target, e);
    if (e->Test()) return;
    CopyLfsTo(target, e);
}

void GitObjectStore::CopyPacksTo(GitObjectStore &target, Error *e) {
    // A failed scan leaves packs empty, so the loop then does nothing and e carries the error.
    ScanPacks(e);
    // The pack goes before its index: a reader finds an index only once
    // its pack is whole.
    for (auto &r : packs) {
        CopyInto(Join(packDir, r->packName), Join(target.packDir, r->packName), e);
        if (e->Test()) return;
        CopyInto(Join(packDir, *r->indexName), Join(target.packDir, *r->indexName), e);
        if (e->Test()) return;
    }
}

void GitObjectStore::CopyLooseTo(GitObjectStore &target, Error *e) {
    std::vector<StrBuf> files;
    TwoCharFiles(objectsDir, 1, StrRef(""), files, e);
    for (size_t i = 0; i < files.size() && !e->Test(); ++i)
        CopyInto(Join(objectsDir, files[i]), Join(target.objectsDir, files[i]), e);
}

void GitObjectStore::CopyLfsTo(GitObjectStore &target, Error *e) {
    std::vector<StrBuf> files;
    StrBuf from = LfsDir(), to = target.LfsDir();
    TwoCharFiles(from, 2, StrRef(""), files, e);
    for (size_t i = 0; i < files.size() && !e->Test(); ++i) CopyInto(Join(from, files[i]), Join(to, files[i]), e);
}

void GitObjectStore::ListFiles(StrArray &out, Error *e) {
    ScanPacks(e);
    if (e->Test()) return;
    for (auto &r : packs) {
        out.Put(Join(packDir, r->packName));
        out.Put(Join(packDir, *r->indexName));
    }
    std::vector<StrBuf> files;
    TwoCharFiles(objectsDir, 1, StrRef(""), files, e);
    for (auto &f : files) out.Put(Join(objectsDir, f));
    if (e->Test()) return;
    // TwoCharFiles appends, and the loose paths must not be joined to the LFS directory.
    files.clear();
    StrBuf lfs = LfsDir();
    TwoCharFiles(lfs, 2, StrRef(""), files, e);
    for (auto &f : files) out.Put(Join(lfs, f));
}

void GitObjectStore::RemoveDirs(Error *e) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    // A directory that is not there is already removed.
    if (IsDir(packDir)) f->PurgeDir(packDir, e);
    if (e->Test()) return;
    if (IsDir(objectsDir)) f->PurgeDir(objectsDir, e);
}

// ---- LbrGit -------------------------------------------------------------------

void LbrGit::ReadAll(Error *e) {
    // If Open fails, scanned stays false and the next question about the content reads again.
    // LbrGraphLoose scans in its first Read; reading on to the end also checks size and id.
    Open(0, e);
    if (e->Test()) return;
    std::vector<char> buf((size_t)Lbr::BufferSize());
    while (Read(buf.data(), (int)buf.size(), e) > 0) {}
    Close(e);
}

// An empty result means no pointer or a failed read; e tells them apart. The reference is to a
// member and lasts as long as the handle.
const StrBuf &LbrGit::LfsOid(Error *e) {
    Scan(e);
    return lfsOid;
}

bool LbrGit::IsLfsPointer(Error *e) {
    Scan(e);
    return lfsOid.Length() > 0;
}

bool LbrGit::IsBinary(Error *e) {
    Scan(e);
    return binary;
}

// ---- LbrGraphLoose ------------------------------------------------------------

LbrGraphLoose::LbrGraphLoose(const StrPtr &od, const StrPtr &i, Error *e) : LbrGit(StrRef("")), objectsDir(od), id(i) {
    // Only 40 hex digits name a file: anything else could lead the path
    // out of the objects directory.
    if (id.Length() != 40 || !GitPaths::IsHex(id.Text(), 40)) {
        // fs stays null for such an id, which other methods test: Exists gives 0 and FileName
        // null.
        e->Set(MsgGit::BadBlobSha) << id;
        return;
    }
    // Read compares the computed lower-case digest with id as text, so an id given as "AB..." has
    // to be kept as "ab...".
    for (int k = 0; k < 40; ++k) id.Text()[k] = (char)tolower((unsigned char)id.Text()[k]);
    file = GitPaths::Loose(objectsDir, id);
    fs = FileSys::Create(FST_BINARY);
    fs->Set(file);
}

LbrGraphLoose::~LbrGraphLoose() {
    // The stream was given plain pointers to the inflater and the file, and the inflater one to
    // the file, so they go in that order; fs follows as a member.
    stream.reset();
    inflater.reset();
}

int LbrGraphLoose::Open(int mode, Error *e) {
    if (mode) {
        e->Set(MsgGit::ReadOnly);
        return isOpen = 0;
    }
    if (!fs) return isOpen = e->Test() ? 0 : 1;
    stream.reset();
    inflater.reset();
    fs->Open(FOM_READ, e);
    if (e->Test()) return isOpen = 0;
    // A failure of the first inflater goes to its own Error and does not fail Open: the other kind
    // is used over the same file instead.
    Error me;
    auto *mem = new ZLMemInflater(fs.get(), &me);
    if (me.Test()) {
        delete mem;
        inflater.reset(new ZLInflater(fs.get()));
    } else {
        inflater.reset(mem);
    }
    stream.reset(new ZFileStream(fs.get(), inflater.get(), 0, e));
    if (!e->Test()) ReadHeader(e);
    if (e->Test()) {
        Error ce;
        Close(&ce);
        return isOpen = 0;
    }
    return isOpen = 1;
}

// Accepts blobs alone: a loose tree or commit fails on its first letter. The size ends at a zero
// byte after at least one digit, so for "blob 12" and a zero byte v becomes 1, then 12.
void LbrGraphLoose::ReadHeader(Error *e) {
    static const char word[] = "blob ";
    for (int i = 0; i < 5; ++i) {
        int c = stream->GetChar(e);
        if (e->Test()) return;
        if (stream->AtEnd() || c != word[i]) {
            e->Set(MsgGit::BadObjectHeader) << id;
            return;
        }
    }
    // Eighteen digits reach at most 10^18 - 1, which also fits the signed size; a 19th digit is
    // refused.
    uint64_t v = 0;
    int digits = 0;
    for (;;) {
        int c = stream->GetChar(e);
        if (e->Test()) return;
        if (!stream->AtEnd() && c == 0 && digits) break;
        // Digits only, and no more than a 64-bit size holds.
        if (stream->AtEnd() || c < '0' || c > '9' || ++digits > 18) {
            e->Set(MsgGit::BadObjectHeader) << id;
            return;
        }
        v = v * 10 + (uint64_t)(c - '0');
    }
    size = (int64_t)v;
    delivered = 0;
    // The id is the digest of the header and the content.
    digest = std::make_unique<Sha1>();
    StrBuf head("blob ");
    head << size;
    head.Extend('\0');
    digest->Update(head);
}

// Hashes the content while delivering it, and checks size and id at the end. Pieces returned
// earlier are unproven until then, so a caller must read through without an error. digest also
// marks unfinished content: once it is gone, further calls return 0.
int LbrGraphLoose::Read(char *buffer, int n, Error *e) {
    if (!stream || !digest) return 0;
    int got = stream->AtEnd() ? 0 : stream->Read(buffer, n, e);
    if (e->Test()) return 0;
    if (!scanned) ScanContent(buffer, got);
    delivered += got;
    // With size 10 and n = 4 the reads give 4, 4 and 2, and the short third one ends the content.
    // With n = 5 the second read is full, so unless the stream reports its end, the probe below
    // has to find it.
    bool end = got < n || stream->AtEnd();
    if (!end && delivered == size) {
        // The size is reached: the stream must end here.
        char extra;
        end = stream->Read(&extra, 1, e) == 0;
        if (e->Test()) return 0;
        if (!end) ++delivered;
    }
    if (delivered > size || (end && delivered != size)) {
        e->Set(MsgGit::SizeMismatch) << id << StrNum(delivered) << StrNum(size);
        digest.reset();
        return 0;
    }
    digest->Update(buffer, got);
    if (end) {
        GraphSha actual;
        digest->Final(actual.bytes);
        digest.reset();
        StrBuf have;
        actual.Fmt(have);
        if (have != id) {
            e->Set(MsgGit::IdMismatch) << id << have;
            return 0;
        }
    }
    return got;
}

// size is kept, so Size still answers after closing; it is 0 until a header has been read.
void LbrGraphLoose::Close(Error *e) {
    stream.reset();
    inflater.reset();
    if (fs) fs->Close(e);
    isOpen = 0;
}

int LbrGraphLoose::Exists() { return fs && (fs->Stat() & FSF_EXISTS) ? 1 : 0; }

const char *LbrGraphLoose::FileName() { return fs ? fs->Path()->Text() : nullptr; }

void LbrGraphLoose::Write(const char *, int, Error *e) { e->Set(MsgGit::LooseBadOp) << "Write"; }
void LbrGraphLoose::Checkin(Error *e) { e->Set(MsgGit::LooseBadOp) << "Checkin"; }
void LbrGraphLoose::Delete(Error *e) { e->Set(MsgGit::LooseBadOp) << "Delete"; }
int LbrGraphLoose::ModTime(Error *e) {
    e->Set(MsgGit::LooseBadOp) << "ModTime";
    return 0;
}

// ---- LbrGraphLooseWriter ------------------------------------------------------

LbrGraphLooseWriter::LbrGraphLooseWriter(const StrPtr &od, int m)
    : Lbr(StrRef(""), StrRef("")), objectsDir(od), mode(m) {}

LbrGraphLooseWriter::~LbrGraphLooseWriter() = default;   // the staging file goes with temp

int LbrGraphLooseWriter::Open(int m, Error *e) {
    if (!m) {
        e->Set(MsgGit::WriteOnly);
        return isOpen = 0;
    }
    // Text keeps its bytes as given (0x4001: raw line ends).
    temp = FileSys::Create(mode == 2 || mode == 3 ? FST_BINARY : FST_TEXT | FST_L_RAW);
    // The final path depends on the hash of the whole content, which is not known yet, so the
    // bytes are staged in a temporary file first.
    temp->MakeGlobalTemp();
    temp->SetPerm(FPM_RW);
    temp->Open(FOM_WRITE, e);
    return isOpen = e->Test() ? 0 : 1;
}

void LbrGraphLooseWriter::Write(const char *data, int n, Error *e) {
    if (!temp) return;
    // "target" and its newline arrive as 7 bytes and 6 are kept. The cut is made on each call, so
    // a link target must come in a single Write.
    if (mode == 1) n = n > 0 ? n - 1 : 0;   // a link target without its newline
    if (n > 0) temp->Write(data, n, e);
}

// Open must come before this, as it makes temp. Closing temp first puts the staged bytes in the
// file that the store step opens again by its path.
void LbrGraphLooseWriter::Checkin(Error *e) {
    if (!temp || mode < 0 || mode > 3) {
        e->Set(MsgGit::WriterBadOp) << "Checkin";
        return;
    }
    temp->Close(e);
    if (e->Test()) return;
    if (mode < 3) {
        StoreBlob(e);
    } else {
        // StoreLfs sets the oid and size that WritePointer writes, and it goes first so that no
        // pointer is stored for content that failed.
        StoreLfs(e);
        if (!e->Test()) WritePointer(e);
    }
}

// Makes two passes: the hash covers "blob <size>", a zero byte and then the content, so the size
// must be known before hashing and the id before writing. For the content "hello" the header is
// "blob 5" plus the zero byte.
void LbrGraphLooseWriter::StoreBlob(Error *e) {
    std::unique_ptr<FileSys> in(FileSys::Create(FST_BINARY));
    in->Set(*temp->Path());
    in->Open(FOM_READ, e);
    if (e->Test()) return;
    contentSize = in->GetSize();
    StrBuf header("blob ");
    header << contentSize;
    header.Extend('\0');
    Sha1 sha;
    sha.Update(header);
    std::vector<char> buf(4096);
    int n;
    while ((n = in->Read(buf.data(), (int)buf.size(), e)) > 0) sha.Update(buf.data(), n);
    if (e->Test()) return;
    unsigned char digest[Sha1::Size];
    sha.Final(digest);
    blobId.Clear();
    Sha1::FmtHex(digest, blobId);
    StrBuf path = GitPaths::Loose(objectsDir, blobId);
    Error ce;
    // Equal content has an equal id, so the existing file is kept; blobId is already set for the
    // caller.
    if (FileSys::FileExists(path.Text())) {
        in->Close(&ce);
        return;
    }
    // The hashing pass left the file at its end, and GitWriteLoose reads on from the current
    // position.
    in->Seek(0, e);
    if (!e->Test()) GitWriteLoose(path, header, in.get(), StrRef(""), e);
    in->Close(&ce);
}

int LbrGraphLooseWriter::Read(char *, int, Error *e) {
    e->Set(MsgGit::WriterBadOp) << "Read";
    return -1;
}

int LbrGraphLooseWriter::ModTime(Error *e) {
    e->Set(MsgGit::WriterBadOp) << "ModTime";
    return 0;
}

void LbrGraphLooseWriter::Delete(Error *e) { e->Set(MsgGit::WriterBadOp) << "Delete"; }
