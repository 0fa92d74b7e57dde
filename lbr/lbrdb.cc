/*
 * Keeps a revision's content in memory between the handle's calls and touches the table only in a
 * reading Open, in Checkin and in Delete. A reading Open copies the whole row into content, which
 * Read hands out in pieces after the lock is gone. A writing Open only empties content; Write
 * gathers into it and Checkin stores it under key.
 */
#include "lbr/lbrdb.h"

#include <cstring>

#include "db/table.h"
#include "lbr/msglbr.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// A row of "tiny.db": DBkey (key text), DBvalue (octets).
struct TinyRow {
    StrBuf key;
    StrBuf value;
};

class TinyTable {
public:
    TinyTable() {
        const DbTableDesc *d = GetTinyDesc();
        // TinyRow has to match the layout that describes the table; the static makes this check
        // run once, when the first table is built.
        static const bool sized = (d->layout->CheckSize((int)sizeof(TinyRow), "tiny.db"), true);
        (void)sized;
        table = std::make_unique<DbTable>(d->name, d->key, d->layout);
    }
    DbTable *operator->() { return table.get(); }

private:
    std::unique_ptr<DbTable> table;
};

}   // namespace

LbrDb::LbrDb(const StrPtr &f, const StrPtr &r) : Lbr(f, r) { MakeKey(); }

void LbrDb::MakeKey() {
    key.Set(file);
    key.Extend('/');
    key.Append(rev);
}

int LbrDb::Open(int mode, Error *e) {
    if (Tunables::Get(StrRef("lbr")) >= 1) DebugPrintf("LbrDbOpen: %s %s\n", file.Text(), rev.Text());
    // The key stays folded from here on, so a Checkin after a writing Open stores under the
    // lower-case spelling.
    if (foldCase) StrOps::Lower(key);
    readPos = 0;
    if (mode) {
        content.Clear();
        isOpen = !e->Test();
        return isOpen;
    }
    TinyTable t;
    TinyRow row;
    int found = 0;
    t->Open(1, e);   // a missing file reads as an empty table
    if (!e->Test() && t->IsOpen() && t->Lock(DbTable::READ, true, e)) {
        row.key.Set(key);
        found = t->Get(&row, e);
        // Finds a row stored under its original spelling; key then keeps that spelling for a later
        // Delete.
        if (!found && foldCase && !e->Test()) {
            MakeKey();
            row.key.Set(key);
            found = t->Get(&row, e);
        }
        // The unlock reports into its own Error, so it cannot change the outcome of the lookup.
        Error ue;
        t->Lock(DbTable::NONE, true, &ue);
    }
    if (e->Test()) return 0;
    if (!found) {
        e->Set(MsgLbr::CheckoutFail) << key;
        return 0;
    }
    content.Set(row.value);
    isOpen = 1;
    return 1;
}

// With 10 bytes held, 8 already read and a size of 4, this gives 2 and then 0.
int LbrDb::Read(char *buf, int size, Error *) {
    int n = content.Length() - readPos;
    if (n > size) n = size;
    if (n <= 0) return 0;
    memcpy(buf, content.Text() + readPos, (size_t)n);
    readPos += n;
    return n;
}

void LbrDb::Checkin(Error *e) {
    TinyTable t;
    t->Open(0, e);
    if (e->Test() || !t->Lock(DbTable::WRITE, true, e)) return;
    TinyRow row;
    row.key.Set(key);
    row.value.Set(content);
    t->Put(&row, e);
    Error ue;
    t->Lock(DbTable::NONE, true, &ue);
}

void LbrDb::Delete(Error *e) {
    content.Clear();
    TinyTable t;
    t->Open(0, e);
    if (e->Test() || !t->Lock(DbTable::WRITE, true, e)) return;
    TinyRow row;
    row.key.Set(key);
    int gone = t->Delete(&row, e);
    // Open tries the folded key first; here the key goes as it stands, then folded.
    if (!gone && foldCase && !e->Test()) {
        StrOps::Lower(key);
        row.key.Set(key);
        t->Delete(&row, e);
    }
    Error ue;
    t->Lock(DbTable::NONE, true, &ue);
}
