// UnloadArchive: the unload file of one client, label or task stream.
//
// An unload file is a text journal stored in the unload depot's archive
// area: an opening note (type 13: the domain type letter's code, the name
// and the archive path), "pv" records of the domain's rows, and a closing
// note (type 14). It is kept as a full copy ("text+F") or a gzip copy
// ("text+C"), and db.revux holds its revision row (digest of the text,
// size as stored).
//
// Names for type letter t, name N and unload depot D:
//   depot file  //D/<kind>/E.ckp         E: N with "%" and "/" escaped
//   librarian   //D/<kind>/B,d/S.ckp     S: E, or for 100 characters and
//               more its first 75, "_" and the MD5 of E; B: the signed
//               byte sum of S modulo "spec.hashbuckets" (no bucket at 0)
//   archive     the librarian file's path, then ",d/1.0.gz" or ",d/1.0"
// <kind> is "client", "label" or "stream" (either case of c, l, s).
//
// Writing: Open (mode 1), WriteRecord for each row, Close, FillRev.
// Reading: AddTable for each table with its row buffer, SetArchive (or let
// Open compute the names), Open (mode 0), ReadRecord until it gives 0 or
// 3, Close. Removing: SetDepotFile into a row key, read db.revux,
// SetArchive, Unlink. The object takes no locks: callers hold them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DbJournalFile;
class DbRecord;
class DbTable;
class FileSys;
class Dm;
class DmServices;
struct DmrLabel;
struct DmrRev;

class UnloadArchive {
public:
    enum { READ = 0, WRITE = 1 };
    enum ReadResult { END = 0, ROW = 1, BAD = 3 };
    static constexpr int Unset = 0xffff;

    // capacity: the number of tables that may be registered for reading.
    explicit UnloadArchive(int capacity);
    ~UnloadArchive();
    UnloadArchive(const UnloadArchive &) = delete;
    UnloadArchive &operator=(const UnloadArchive &) = delete;

    // The depot file; with a row, also its key (every field lowest, depot
    // file, revision 0) for a db.revux lookup.
    void SetDepotFile(DmServices &services, char type, const StrPtr &name, DmrRev *row, Error *e);
    // The librarian file and archive path for a librarian type.
    void SetArchiveFile(DmServices &services, char type, const StrPtr &name, int lbrType, Error *e);
    // The names as a db.revux row records them.
    void SetArchive(DmServices &services, const DmrRev &row, Error *e);

    // 1 when open. Without names set, computes them ("text+C" when
    // compressing, else "text+F"); writing starts a new file with the
    // opening note, which replaces the stored one at Close (a write
    // abandoned or failed leaves the stored file as it was).
    int Open(DmServices &services, char type, const StrPtr &name, int mode, int compress, Error *e);
    // Writing beside the domain's file (unload -o): the notes still name
    // the domain's file, the data goes to a file of its own (the
    // librarian file with suffix) that the caller sends and removes, so a
    // file already stored, such as a client's backup, stays as it was.
    void WriteAside(DmServices &services, char type, const StrPtr &name, int compress, const StrPtr &suffix, Error *e);
    // One "pv" record; table is the name the table reports ("db.domain").
    void WriteRecord(const StrPtr &table, const DbRecord &layout, const void *row, Error *e);
    // Writing: the closing note, then the stored size and the digest.
    void Close(Error *e);
    // The db.revux row of the file.
    void FillRev(DmrRev &row) const;

    // Tables to read, each with the caller's row buffer (which must
    // outlive the reading). Past the capacity ignored.
    void AddTable(DbTable *table, void *row);
    // ROW with the table's name and its filled buffer; END at the end of
    // the file (or on an error); BAD for a record that is no row of a
    // registered table.
    int ReadRecord(StrBuf &table, void *&row, Error *e);
    DbTable *FindTable(const StrPtr &table) const;
    void *FindRecord(const StrPtr &table) const;

    // MD5 of the stored content (uncompressed), 32 upper-case hex digits.
    void Digest(DmServices &services, StrBuf &out, Error *e);
    // Size of the file as stored.
    int64_t Size(DmServices &services, Error *e);
    // 1 with the modification time when the archive file exists.
    int Exists(DmServices &services, char type, const StrPtr &name, int compress, int64_t &seconds, int64_t &nanos,
               Error *e);
    // Records the removal in the data manager's journal (replicas replay
    // it), then deletes the file; one already gone is not an error.
    void Unlink(Dm &dm, DmServices &services, Error *e);

    const StrBuf &DepotFile() const { return depotFile; }
    const StrBuf &LbrFile() const { return lbrFile; }
    const StrBuf &LbrRev() const { return lbrRev; }
    int LbrType() const { return lbrType; }
    const StrBuf &ArchivePath() const { return archivePath; }
    const unsigned char *DigestBytes() const { return digest; }
    int64_t StoredSize() const { return size; }

    // The librarian types of the two storage forms.
    static int TypeFor(int compress);

private:
    class Digester;

    bool Names(DmServices &services, char type, const StrPtr &name, int compress, Error *e);
    void SetArchivePath(DmServices &services, Error *e);
    bool Compressed() const { return (lbrType & 0xf) == 3; }

    std::unique_ptr<DbJournalFile> journal;
    std::unique_ptr<FileSys> temp;   // what a write goes to until Close
    StrBuf depotFile;
    StrBuf lbrFile;
    StrBuf lbrRev;
    int lbrType = Unset;
    StrBuf archivePath;
    StrBuf notedPath;   // the path the opening note names, when aside
    int mode = READ;
    std::unique_ptr<Digester> digester;
    unsigned char digest[16] = {};
    int64_t size = -1;
    int capacity;
    std::vector<DbTable *> tables;
    std::vector<void *> records;
};

// Removes the unload file of a domain (type letter and name) and its
// db.revux row; 0 when db.revux has none. No unload depot is an error.
int DmRemoveUnloadFile(Dm &dm, DmServices &services, char type, const StrPtr &name, Error *e);

// The file rows stored in a label's unload file, in the file's order;
// false (an error set) when the file cannot be read.
bool DmReadUnloadedLabel(Dm &dm, DmServices &services, const StrPtr &name, std::vector<DmrLabel> &out, Error *e);
