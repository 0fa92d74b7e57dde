// The integration history graph of one integration pair: files, their
// revisions, and the edges that record that a revision took a range of
// revisions of another file, loaded lazily from the integration history
// (db.integed rows) and the pending resolve records (db.resolve rows).
// The engine derives its own revision, file and queue classes from these.
#pragma once

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/vararray.h"

class DbPipe;
class DmIntegFile;
class DmIntegRev;

// One integration into a revision, kept on the target revision.
struct IntegEdge {
    enum Kind { Merge = 12, Branch = 2, Copy = 4, Add = 13, Moved = 14, Ignored = 6, Undid = 22 };

    DmIntegFile *file = nullptr;   // the source
    int start = 0, end = 0;        // start < rev <= end; 0 from the beginning
    IntegEdge *next = nullptr;     // the revision's next edge, newest first
    int kind = Merge;
    DmIntegRev *startRev = nullptr;   // the source revision numbered start
};

class DmIntegRev {
public:
    enum Flag { RevReplaced = 1, RevPure = 2, RevDeleted = 4, RevMovedAway = 8, RevMoveTarget = 0x10, RevUndo = 0x20 };

    DmIntegRev(DmIntegFile *f, int n) : rev(n), file(f) {}
    virtual ~DmIntegRev();
    DmIntegRev(const DmIntegRev &) = delete;
    DmIntegRev &operator=(const DmIntegRev &) = delete;

    virtual void MarkPure() { flags |= RevPure; }
    virtual void ClearPure() { flags &= ~RevPure; }
    virtual void MarkMoveTarget() { flags |= RevMoveTarget; }
    virtual void MarkUndo() { flags |= RevUndo; }
    // A new unlinked edge of kind 12.
    virtual IntegEdge *NewEdge(DmIntegFile *from, int start, int end);

    // The edge from (from, start, end), made and linked in front when
    // missing; an edge of kind notKind is never the one found.
    IntegEdge *Edge(DmIntegFile *from, int start, int end, int notKind = -1);
    IntegEdge *FindEdge(DmIntegFile *from, int start, int end, int notKind = -1) const;
    int EdgeCount() const;

    bool Is(int flag) const { return flags & flag; }
    void Mark(int flag) { flags |= flag; }
    // "pcdmu" with "-" for each flag not set.
    void Letters(char out[6]) const;

    int rev;
    int change = 0;
    DmIntegFile *file;
    IntegEdge *edges = nullptr;
    DmIntegRev *movedTo = nullptr;
    DmIntegRev *movedFrom = nullptr;
    int flags = 0;
};

class DmIntegFile {
public:
    explicit DmIntegFile(const StrPtr &n) { name.Set(n); }
    virtual ~DmIntegFile();
    DmIntegFile(const DmIntegFile &) = delete;
    DmIntegFile &operator=(const DmIntegFile &) = delete;

    virtual DmIntegRev *NewRev(int n) { return new DmIntegRev(this, n); }

    // Revision n, made with every revision below it as needed; null for
    // n of 0 or less.
    DmIntegRev *GetRev(int n);
    // Revision n when it exists (nothing is made).
    DmIntegRev *Rev(int n) const { return static_cast<DmIntegRev *>(revs.Get(n - 1)); }
    DmIntegRev *Prev(const DmIntegRev *r) const { return Rev(r->rev - 1); }
    DmIntegRev *Next(const DmIntegRev *r) const { return r->rev < revCount ? Rev(r->rev + 1) : nullptr; }
    // The pending revision, added on first use.
    DmIntegRev *PendingRev();

    // A null pipe asks whether any pipe loaded the file.
    bool IsLoadedBy(const DbPipe *pipe) const;
    // A third pipe is not remembered.
    void MarkLoadedBy(const DbPipe *pipe);

    StrBuf name;
    int revCount = 0;
    int pendingRev = 0;
    int weight = 0;
    const DbPipe *loadedBy[2] = {nullptr, nullptr};

private:
    VarArray revs;
};

class DmIntegFileQ {
public:
    DmIntegFileQ(int copyAsMerge, int ignoreAsEdit, int singleLineage);
    virtual ~DmIntegFileQ();
    DmIntegFileQ(const DmIntegFileQ &) = delete;
    DmIntegFileQ &operator=(const DmIntegFileQ &) = delete;

    virtual DmIntegFile *NewFile(const StrPtr &name) { return new DmIntegFile(name); }

    DmIntegFile *FindOrAddFile(const StrPtr &name);
    int Count() const { return files.Count(); }
    DmIntegFile *File(int i) const { return static_cast<DmIntegFile *>(files.Get(i)); }

    // Each returns the number of rows used and stops at a pipe error.
    // The history pipe is probed by target file (rows of the
    // db.integed layout), the pending pipe by client file (db.resolve).
    int LoadHistory(DbPipe *pipe, DmIntegFile *file, Error *e);
    int LoadHistoryAs(DbPipe *pipe, DmIntegFile *file, const StrPtr &otherName, Error *e);
    int LoadPending(DbPipe *pipe, DmIntegFile *file, const StrPtr &clientName, Error *e);
    // One history row stored under t; other is the row's other file.
    void AddRecord(DmIntegFile *t, const DmrInteged &row, DmIntegFile *other, int change, int pending);

    DmIntegFile *PickFileToLoad(const DbPipe *pipe) const;

    // Trace names, valid for six further calls.
    const char *RevName(const DmIntegRev *rev);
    StrRef FileSuffix(const DmIntegFile *file);

    int LineageStart(const DmIntegRev *rev) const;
    int LatestReplacement(const DmIntegRev *rev) const;
    int PrevDeletion(const DmIntegRev *rev) const;
    DmIntegRev *CopySource(const DmIntegRev *rev, int force) const;

    int copyAsMerge, ignoreAsEdit, singleLineage;
    int copySourceRev = 0, copyTargetRev = 0;

private:
    enum Mode { History, HistoryAs, Pending };
    int Load(DbPipe *pipe, DmIntegFile *file, const StrPtr &key, Mode mode, const StrPtr *otherName, Error *e);
    int PrefixLen();

    VarArray files;
    StrBuf names[6];
    int nameNext = 0;
    int prefixLen = 0, prefixFiles = -1;
};
