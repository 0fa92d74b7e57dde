// The git object directory of one graph repository: loose objects, packs
// with version-2 indexes, and Git LFS contents.
//
// Layout under a repository directory R:
//   R/objects/xx/<38 hex>      loose object: one zlib stream of
//                              "<type> <size in decimal>\0<content>"
//   R/objects/pack/N.idx, N.pack
//   R/objects/lfs/aa/bb/<60 hex>  LFS content with SHA-256 aabb<60 hex>,
//                              stored uncompressed
//
// The store keeps no index of its own: every lookup tries the pack
// indexes in directory order first, then the loose file. New objects are
// written to a temporary file in their final directory and renamed into
// place, so an object file that exists is always whole.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/gitgraph.h"
#include "lbr/lbr.h"
#include "support/strarray.h"

class DbKeepAlive;
class FileSys;
class GitPackContents;
class GitPackIndex;
class GitPackFile;
class HashMap;
class ZLibInflater;
class ObjStream;
class Sha1;

// Object kinds as numbered inside packs; 8 is content without a header.
enum GitKind {
    GK_UNDEFINED = 0,
    GK_COMMIT = 1,
    GK_TREE = 2,
    GK_BLOB = 3,
    GK_TAG = 4,
    GK_FUTURE = 5,
    GK_OFS_DELTA = 6,
    GK_REF_DELTA = 7,
    GK_CONTENT = 8,
};
const char *GitKindName(int kind);

struct GitPackRecord {
    const StrBuf *indexName = nullptr;   // text of the store's listing
    StrBuf packName;                     // the index name with "pack" for "idx"
    std::unique_ptr<GitPackIndex> index;
    std::unique_ptr<GitPackFile> pack;
    std::unique_ptr<GitPackContents> contents;   // made by the first ReadPacked
    GitPackRecord();
    ~GitPackRecord();
};

class GitObjectStore {
public:
    // path: R, R/objects, R/objects/pack or R/... (touches no file).
    explicit GitObjectStore(const StrPtr &path);
    ~GitObjectStore();
    GitObjectStore(const GitObjectStore &) = delete;
    GitObjectStore &operator=(const GitObjectStore &) = delete;

    // A handle owned by the caller, or null. Fewer than 40 hex digits are
    // a prefix, looked up in the packs only. A pack handle uses the store's
    // index and pack file: it must not outlive the store, and handles of
    // one pack are read one after another (they share its inflater).
    // A loose object's content is always checked against its id; verify
    // checks a packed one's too (reading it through then fails on a
    // mismatch).
    LbrGit *OpenObject(const StrPtr &id, Error *e, bool onlyIfExists, bool verify = false);
    void ScanPacks(Error *e);
    // Copies every pack, loose object and LFS content into another store.
    void CopyTo(GitObjectStore &target, Error *e);
    void CopyPacksTo(GitObjectStore &target, Error *e);
    void CopyLooseTo(GitObjectStore &target, Error *e);
    void CopyLfsTo(GitObjectStore &target, Error *e);
    // Appends the path of every pack, index, loose and LFS file.
    void ListFiles(StrArray &out, Error *e);
    void RemoveDirs(Error *e);
    // Hands every object of wanted (id -> writer's value) that a pack
    // holds to the writer; the number handed over.
    int CopyPackedObjects(HashMap &wanted, PackWriter *writer, DbKeepAlive *keepAlive, Error *e);
    // The whole content and kind of an object a pack holds (deltas
    // resolved), valid until the next call; null when no pack has it.
    // Made for reading many objects in a row: contents of a pack's
    // entries are kept for the deltas read after them.
    const StrPtr *ReadPacked(const GraphSha &id, int *kind, Error *e);

    const StrBuf &PackDir() const { return packDir; }
    const StrBuf &ObjectsDir() const { return objectsDir; }
    StrBuf LfsDir() const;

private:
    bool OpenIndex(GitPackRecord *r, Error *e);
    bool OpenPack(GitPackRecord *r, Error *e);

    StrBuf packDir;
    StrBuf objectsDir;
    bool packsScanned = false;
    std::unique_ptr<StrArray> listing;
    std::vector<std::unique_ptr<GitPackRecord>> packs;
    StrBuf readBuffer;   // ReadPacked's content when read the ordinary way
};

// Base of the read handles: the content scan for binary content and LFS
// pointers, done on the first piece a handle delivers.
class LbrGit : public Lbr {
public:
    virtual int64_t Size() = 0;
    virtual bool HasBase() { return false; }
    virtual bool GetBase(GraphSha *) { return false; }
    virtual bool SetRaw() { return false; }
    virtual bool IsPacked() = 0;

    // Opens, reads through and closes (which also scans the content).
    void ReadAll(Error *e);
    const StrBuf &LfsOid(Error *e);
    bool IsLfsPointer(Error *e);
    bool IsBinary(Error *e);
    // The scan of the first piece read; later calls do nothing.
    void ScanContent(const char *bytes, int n);
    // Reads check the content against the object's id.
    void SetVerify(bool on) { verify = on; }

    // The pointer's version line, without its "\n".
    static const char *LfsVersionLine();

protected:
    explicit LbrGit(const StrPtr &f) : Lbr(f, StrRef("")) {}
    void Scan(Error *e) {
        if (!scanned) ReadAll(e);
    }

    StrBuf lfsOid;
    bool binary = false;
    bool scanned = false;
    bool verify = false;
};

// A loose blob, read through its zlib stream.
class LbrGraphLoose : public LbrGit {
public:
    LbrGraphLoose(const StrPtr &objectsDir, const StrPtr &id, Error *e);
    ~LbrGraphLoose() override;

    int Open(int mode, Error *e) override;
    void Write(const char *, int, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int Exists() override;
    void Checkin(Error *e) override;
    int ModTime(Error *e) override;
    void Delete(Error *e) override;
    const char *FileName() override;

    int64_t Size() override { return size; }
    bool IsPacked() override { return false; }

private:
    void ReadHeader(Error *e);

    StrBuf objectsDir;
    StrBuf id;
    std::unique_ptr<FileSys> fs;
    std::unique_ptr<ZLibInflater> inflater;
    std::unique_ptr<ObjStream> stream;
    int64_t size = 0;
    int64_t delivered = 0;
    std::unique_ptr<Sha1> digest;   // of the header and the content read
};

// Writes one new blob: the content is staged in a temporary file, then
// stored as a loose blob (modes 0-2) or as LFS content plus a loose blob
// of its pointer (mode 3).
//   mode 0 text, 1 symlink (each write drops its last byte), 2 binary,
//   3 LFS.
class LbrGraphLooseWriter : public Lbr {
public:
    LbrGraphLooseWriter(const StrPtr &objectsDir, int mode);
    ~LbrGraphLooseWriter() override;

    int Open(int mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *, int, Error *e) override;
    void Close(Error *) override { isOpen = 0; }
    int Exists() override { return 0; }
    void Checkin(Error *e) override;
    int ModTime(Error *e) override;
    void Delete(Error *e) override;

    virtual int64_t Size() { return 0; }
    void BlobId(StrBuf &out) const { out.Set(blobId); }
    const StrBuf &LfsOid() const { return lfsOid; }

    void StoreBlob(Error *e);
    void StoreLfs(Error *e);
    void WritePointer(Error *e);

private:
    StrBuf objectsDir;
    int mode;
    std::unique_ptr<FileSys> temp;
    StrBuf blobId;
    StrBuf lfsOid;
    int64_t contentSize = 0;
};

// Helpers shared by the store's files.
namespace GitPaths {
// objectsDir/xx/<38>
StrBuf Loose(const StrPtr &objectsDir, const StrPtr &hexId);
// objectsDir/lfs/aa/bb/<60>
StrBuf Lfs(const StrPtr &objectsDir, const StrPtr &hexOid);
// Are all n characters hex digits?
bool IsHex(const char *p, int n);
}   // namespace GitPaths

// New object files are written to a temporary file in their final
// directory (made when missing) and renamed into place when whole.
// MakeTempBeside gives the temporary file, not yet open (null on error).
FileSys *GitMakeTempBeside(const StrPtr &path, Error *e);
void GitRenameInto(FileSys *temp, const StrPtr &path, Error *e);
// Writes a loose object at path: header, then the rest of content (when
// given) or text, as one zlib stream.
void GitWriteLoose(const StrPtr &path, const StrPtr &header, FileSys *content, const StrPtr &text, Error *e);
