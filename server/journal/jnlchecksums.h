// The checksums of journaldbchecksums, computed the same way by the
// master that writes the notes and by the replica that checks them.
#pragma once

#include "db/dbschema.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;

// One batch: the records from the first key on, at most size of them, and
// no further than the last key when one is given; keys are rows of the
// table's current layout (owned).
struct TableBatch {
    int table = 0;
    int size = 5000;
    int count = 0;
    bool found = false;
    int version = 0;
    const DbSchema *layout = nullptr;
    void *first = nullptr;
    void *last = nullptr;
    StrBuf digest;
    TableBatch() = default;
    TableBatch(const TableBatch &) = delete;
    TableBatch &operator=(const TableBatch &) = delete;
    ~TableBatch() {
        if (first) layout->FreeRecord(first);
        if (last) layout->FreeRecord(last);
    }
};

void TableBatchChecksum(Dm *dm, TableBatch &b, Error *e);
// The digest of a submitted change's revisions, in depot-file order, as
// the submit of the change tallied them.
bool ComputeChangeDigest(Dm *dm, const StrPtr &changeText, int &count, StrBuf &digest, Error *e);
// The table's rows in checkpoint form into the file (".gz" added when
// compressed; a relative name under root when given); the count written.
int UnloadTableToFile(Dm *dm, const StrPtr &table, const StrPtr &file, bool compressed, int version, Error *e,
                      const StrPtr *root = nullptr);
