/*
 * Turns a change of text into row changes in one index table: the table is chosen and locked, both
 * texts are split into word lists, the words they share are dropped, and the rest are put or
 * deleted one at a time. The two Dm methods forward to it. The lock set lives until Update
 * returns, so its writes happen under one lock.
 */
#include "dm/dmwords.h"

#include "db/btree.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmwordlist.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// An over-long word fails its put with the key-size error; it is simply
// not indexed.
void ForgiveKeySize(Error *e) {
    // Clearing this one error lets the loops in Update go on to the next word; another error stays
    // set and ends them.
    if (e->Test() && e->CheckId(MsgBt::KeyTooBig)) e->Clear();
}

}   // namespace

int DmWordIndex::Update(Dm &dm, char type, const StrPtr *added, const StrPtr *removed, int attr, const StrPtr &value,
                        int keyValue, Error *e) {
    const bool job = type == 'j';
    const int tableNo = job ? (keyValue ? TBL_UXTEXT : TBL_IXTEXT) : TBL_IXTEXTHX;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(tableNo, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;

    WordList add, del;
    if (added) add.Split(*added);
    if (removed) del.Split(*removed);
    if (added && removed) WordList::DropCommon(add, del);

    // Attribute and value are the same for the whole call, so they are filled in once here and
    // just the word changes.
    DmrIxText row;
    DmrIxTextHx hrow;
    row.ITattr = hrow.IHattr = attr;
    row.ITvalue.Set(value);
    hrow.IHvalue.Set(value);
    hrow.IHtype = (uint8_t)type;
    auto one = [&](const StrPtr &word, bool put) {
        const void *r;
        if (job) {
            row.ITword.Set(word);
            r = &row;
        } else {
            hrow.IHword.Set(word);
            r = &hrow;
        }
        if (put) t->Put(r, e);
        else t->Delete(r, e);
        ForgiveKeySize(e);
    };
    for (int i = 0; i < add.Count() && !e->Test(); i++) one(add.Word(i), true);
    for (int i = 0; i < del.Count() && !e->Test(); i++) one(del.Word(i), false);
    return add.Count() + del.Count();
}

int Dm::UpdateIndex(char type, const StrPtr *added, const StrPtr *removed, int attr, const StrPtr &value, int keyValue,
                    Error *e) {
    return DmWordIndex::Update(*this, type, added, removed, attr, value, keyValue, e);
}

int Dm::UpdateJobIndex(const StrPtr *added, const StrPtr *removed, int attr, const StrPtr &value, int keyValue,
                       Error *e) {
    return DmWordIndex::UpdateJob(*this, added, removed, attr, value, keyValue, e);
}
