// Remote depots: files whose revisions live on another server. A
// DmRemoteLbr reads one revision by having the other server send it into a
// temporary file; a DmRemotePipe feeds the rows of one of the other
// server's tables into a local query, in batches. Both go through the
// remote depot's RemoteServer, the call context that speaks the "rmt-"
// functions to the other server (it lives with the data manager; this
// layer only sees the interface below). Remote files are read-only.
//
// Servers above protocol level 7 answer a table request with every row
// from the key on. Older ones answer in portions: the pipe asks again from
// the last row it got, and that row comes back first in the next portion.
#pragma once

#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/table.h"
#include "lbr/lbr.h"
#include "schema/dbpipe.h"

class FileSys;

class RemoteServer {
public:
    virtual ~RemoteServer() = default;

    // Has the other server send one revision ("rmt-FileFetch") into
    // target, which it opens for writing, fills and closes. Failures end
    // with "Remote depot '%depot%' archive access failed.".
    virtual void FileFetch(const StrPtr &lbrFile, const StrPtr &lbrRev, const StrPtr &lbrType, const StrPtr &depotFile,
                           FileSys *target, Error *e) = 0;
    // Asks for rows of a table from the key on ("rmt-DbPipe") and places
    // them in batch (the table's current layout); the number placed, 0 on
    // failure. mapLines are the lines of the restricting view map, left to
    // right, in its text form (exclusions, "-" lines, are not sent); null
    // for none.
    virtual int DbPipe(const StrPtr &table, const DbTableDesc *desc, int remoteRange, int dirs,
                       const std::vector<StrBuf> *mapLines, const void *key, DbArray *batch, Error *e) = 0;
    // Learnt from the last DbPipe answer: the other server's protocol
    // level is above 7 (its answers are complete), and whether it ignores
    // the case of names.
    virtual bool AnswersComplete() const = 0;
    virtual bool IgnoresCase() const = 0;

    // Time and rows of the table requests, for the command's track report.
    virtual void ResetStats() {}
    virtual bool StatsExceed(int) const { return false; }
    virtual void AppendStats(int, StrBuf &) const {}
};

class DmRemoteLbr : public Lbr {
public:
    // lbrType is the revision's librarian type code (low four bits) in
    // decimal; the server is not owned.
    DmRemoteLbr(RemoteServer *server, const StrPtr &lbrType, const StrPtr &lbrFile, const StrPtr &lbrRev,
                const StrPtr &depotFile);
    ~DmRemoteLbr() override;

    int Open(int mode, Error *e) override;
    void Write(const char *, int, Error *) override {}
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int Exists() override { return 1; }
    void Checkin(Error *) override {}
    void Delete(Error *e) override;

    virtual const StrBuf &File() const { return lbrFile; }
    virtual const StrBuf &Rev() const { return lbrRev; }

private:
    StrBuf lbrFile, lbrRev, lbrType, depotFile;
    RemoteServer *server;
    FileSys *temp = nullptr;
};

class DmRemotePipe : public ::DbPipe {
public:
    // mapLines may be null (no map); they are copied. The server is not
    // owned.
    DmRemotePipe(RemoteServer *server, int remoteRange, int dirs, const std::vector<StrBuf> *mapLines,
                 const DbTableDesc *desc);
    ~DmRemotePipe() override;

    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Release() override {}
    int InMemory(Error *) override { return 0; }
    const ErrorId *Reason(int wanted) override { return wanted < rows ? nullptr : emptyReason; }

private:
    bool Ask(Error *e);

    RemoteServer *server;
    StrBuf table;
    const DbRecordDb *keyOrder;
    const DbTableDesc *desc;
    const DbSchema *layout0;
    int next = 0;
    bool positioned = false;
    bool valid = false;
    void *key;
    std::unique_ptr<DbArray> batch;
    int remoteRange;
    int dirs;
    bool hasMap = false;
    std::vector<StrBuf> map;
};
