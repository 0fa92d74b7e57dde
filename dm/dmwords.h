// The word indexes: one row per (word, attribute, value) in db.ixtext
// (jobs), db.uxtext (the key-value form of the index command) and
// db.ixtexthx (other form types, keyed by a leading type letter), so that
// searches find rows by the words of a text field without scanning.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;

struct DmWordIndex {
    // Adds the words of `added` and removes those of `removed` for one
    // (attribute, value) in one lock set; either text may be null. Words in
    // both texts are neither removed nor rewritten; words too long for a
    // key are left out silently. Type 'j' writes db.uxtext when keyValue
    // is set, else db.ixtext; any other type writes db.ixtexthx. Returns
    // the number of words written plus the number removed (0 when the lock
    // failed).
    static int Update(Dm &dm, char type, const StrPtr *added, const StrPtr *removed, int attr, const StrPtr &value,
                      int keyValue, Error *e);
    // Update with type 'j'.
    static int UpdateJob(Dm &dm, const StrPtr *added, const StrPtr *removed, int attr, const StrPtr &value,
                         int keyValue, Error *e) {
        return Update(dm, 'j', added, removed, attr, value, keyValue, e);
    }
};
