// RCS archive files as the server reads and writes them.
//
// Format note: an RCS file is a header of phrases ("head", "branch",
// "access", "symbols", "locks", "strict", "comment", "expand"), one delta
// header per revision (number, "date", "author", "state", "branches",
// "next"), "desc" and a string, then one delta text per revision (number,
// "log" string, "text" string). Strings are "@"-delimited with "@@" for an
// "@" of the text. The newest trunk revision holds its whole text; older
// trunk revisions hold reverse deltas, branch revisions forward deltas.
//
// Parsing copies no revision text: a text is a chunk (offset and length)
// of the mapped archive, and the generator copies chunks from the old file
// into the new one. An archive is never rewritten in place: the new file is
// written beside it and renamed over it at commit.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"
#include "sys/filesys.h"
#include "sys/readfile.h"

// Bytes of one file, mapped (or read whole when the file cannot be mapped).
class LbrFlushBatch;
struct LbrRenamed;

class RcsSource {
public:
    // Maps the file; false with the error set when it cannot be read.
    // An archive is mapped guarded (another process may cut it while it
    // is read): whoever hands on or writes what was read of it asks
    // CutShort first. The source must then be opened, read and let go
    // in one thread.
    bool Open(FileSys *f, Error *e, bool guarded = false);
    // Whether the guarded file was cut since the open, with the cut in e.
    bool CutShort(Error *e) const { return map.CutShort(e); }
    // CutShort where something read failed: a failure of the zeros read
    // in a cut's place gives way to the cut itself.
    bool Cut(Error *e) const;
    // Bytes held elsewhere (they must outlive the source).
    void SetMemory(const char *p, int64_t n) {
        data = p;
        size = n;
    }
    // Bytes the source keeps.
    void SetOwned(std::vector<char> bytes) {
        copy = std::move(bytes);
        data = copy.empty() ? "" : copy.data();
        size = (int64_t)copy.size();
    }
    const char *Data() const { return data; }
    int64_t Size() const { return size; }
    // The file mapped, as its descriptor was when opened; null for bytes
    // held in memory.
    const struct stat *Opened() const { return map.Opened(); }
    // Lets the file go (its mapping and descriptor): the chunks that point
    // here have no bytes until Open maps the same file again.
    void Release() {
        map.Close();
        std::vector<char>().swap(copy);
        data = "";
        size = 0;
    }

private:
    MappedFile map;
    std::vector<char> copy;
    const char *data = "";
    int64_t size = 0;
};

struct RcsChunk {
    enum { AsIs = 0, AsIsFromFile = 1, AtQuoted = 2 };
    const RcsSource *src = nullptr;   // null: no text
    int64_t offset = 0;
    int64_t length = 0;
    int quoting = AsIs;
    const char *Bytes() const { return src ? src->Data() + offset : ""; }
};

struct RcsListNode {
    StrBuf name;
    StrBuf rev;
};

struct RcsRevision {
    size_t at = 0;   // place in the archive's list (RcsArchive keeps it)
    bool removed = false;
    uint32_t hash = 0;
    StrBuf name;
    StrBuf date;
    StrBuf author;
    StrBuf state;
    std::vector<RcsListNode> branches;
    StrBuf next;
    RcsChunk log;
    RcsChunk text;
    bool hasText = false;
};

// Where RcsGenerate put each string of the archive in what it wrote: the
// archive can then be read from that file, as a parse of it would read
// it, without the parse.
struct RcsLayout {
    struct At {
        int64_t offset = 0, length = 0;
        bool doubled = false;   // an "@" of the text went out as "@@"
    };
    bool whole = true;   // every revision went out, and every byte
    int64_t size = 0;    // of what was written
    At comment, expand, desc;
    std::vector<At> logs, texts;   // by index in the archive's revisions
};

class RcsArchive {
public:
    RcsArchive() = default;
    RcsArchive(const RcsArchive &) = delete;
    RcsArchive &operator=(const RcsArchive &) = delete;

    // Parses the mapped archive; with a target trunk revision at or below
    // the head, stops after that revision's delta text.
    void Parse(const RcsSource *src, const char *target, Error *e);
    RcsRevision *Find(const StrPtr &number, Error *e);
    RcsRevision *Next(RcsRevision *r, Error *e);
    // A new revision after `after`, or at the end, or at the front.
    RcsRevision *AddRevision(const StrPtr &number, bool atEnd, RcsRevision *after);
    // Keeps a source alive as long as the archive (for new chunks).
    const RcsSource *Adopt(std::unique_ptr<RcsSource> s);
    // Every string from then on a place in the file RcsGenerate wrote of
    // this archive (layout), in no source yet, as a parse of that file
    // would give it; no other source is kept. False, nothing changed,
    // when the layout is not whole.
    bool Rehome(const RcsLayout &layout);
    // Every string read from src, the file Rehome's layout is of.
    void Rebind(const RcsSource *src);

    static uint32_t Hash(const StrPtr &number);

    StrBuf head;
    StrBuf branch;
    std::vector<RcsListNode> access, symbols, locks;
    bool strict = false;
    RcsChunk comment;
    RcsChunk expand;
    bool hasExpand = false;
    RcsChunk desc;
    // In file order. A deque: a run's new heads go in at the front, which
    // a vector pays for with a move of every revision already here.
    std::deque<std::unique_ptr<RcsRevision>> revisions;
    int changes = 0;

private:
    // Look-ups far from the last revision found go through an index by
    // number, made on the first such look-up. A number held by more than
    // one revision (a damaged archive) is looked for round the list, as
    // ever, so that the same entry is found.
    struct Indexed {
        RcsRevision *r;
        bool several;
    };
    void Index(RcsRevision *r);
    size_t lastFound = 0;
    bool indexed = false;
    bool placesStale = false;   // a revision went in before others
    std::unordered_map<std::string_view, Indexed> index;
    std::vector<std::unique_ptr<RcsSource>> sources;
};

// Writes the archive in the format above. With textOpen, the last
// revision's text is left open after its "@": the caller writes the text
// ("@" doubled) and then "@\n".
void RcsGenerate(FileSys *target, RcsArchive &archive, Error *e, bool textOpen = false);
// The same, noting in layout where each string went.
void RcsGenerate(FileSys *target, RcsArchive &archive, RcsLayout *layout, Error *e);

// The RCS file object: the archive ",v" file, its mapping and the
// replacement being written.
class RcsVfile {
public:
    // NoTemp: a writer that brings its new copy (AdoptTemp).
    enum { Read = 1, Write = 2, Writable = 4, Remove = 8, NoTemp = 16 };

    ~RcsVfile();
    void Open(const StrPtr &path, int flags, int foldCase, Error *e);
    // The archive file Open names for path: ",v" added, its case folded
    // when foldCase is set.
    static void ArchiveName(const StrPtr &path, int foldCase, StrBuf &out);
    // Without a batch the new copy is flushed, renamed over the archive
    // and its directory flushed before Commit returns; with one, the
    // batch does that (and holds the lock until then).
    void Commit(Error *e);
    // Set before Open.
    void SetBatch(LbrFlushBatch *b) { batch = b; }
    // Filled in with the archive as it stands once the new copy replaced
    // it (set before Commit).
    void SetRenamed(std::shared_ptr<LbrRenamed> r) { renamed = std::move(r); }
    // writeBack: a descriptor of the closed copy (or -1) the batch starts
    // its write-back on; it is closed either way.
    void AdoptTemp(std::unique_ptr<FileSys> t, int writeBack = -1);

    // The new copy as Commit left it (device, inode, size, modification
    // time: what the archive is once the copy replaced it); false when
    // Commit wrote none, or was not given SetRenamed.
    bool Written(struct stat &st) const {
        st = written;
        return haveWritten;
    }

    FileSys *File() { return file.get(); }
    FileSys *Temp() { return temp.get(); }
    const RcsSource *Map() const { return map.get(); }
    RcsSource *Source() { return map.get(); }
    void SetFlag(int f) { flags |= f; }
    std::unique_ptr<RcsSource> TakeMap() { return std::move(map); }

private:
    // Writers of one archive take turns (see LockArchive in the source).
    bool LockArchive(const StrBuf &name, Error *e);
    void Unlock();

    std::unique_ptr<FileSys> file;
    std::unique_ptr<FileSys> temp;
    std::unique_ptr<RcsSource> map;
    int lockFd = -1;
    int adoptedWriteBack = -1;
    int flags = 0;
    LbrFlushBatch *batch = nullptr;
    std::shared_ptr<LbrRenamed> renamed;
    StrBuf lockDir;            // the directory locked for a new archive
    bool noDir = false;        // LockArchive found no directory to lock
    bool handedOver = false;   // the new copy went to a batch
    struct stat written = {};
    bool haveWritten = false;
    bool foundUnfolded = false;
    StrBuf originalName;
};

// RcsVfile::Open then, when an archive was mapped, RcsArchive::Parse.
void RcsOpen(RcsVfile &vf, RcsArchive &archive, const StrPtr &path, const char *target, int flags, int foldCase,
             Error *e);
