// Opened stream specs: a client's private copy of its stream's view
// fields (template rows in db.templatewx, open body fields in
// db.bodtextwx, the flag CLIENT_STREAM_OPEN in its domain row), opened,
// reverted, committed as the stream's next spec, shelved into a change
// and unshelved from one. The stream is always the client's own.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class EntityLocks;

struct DmOpenedStreams {
    // Opening an open spec does nothing; task streams are refused.
    static void Open(Dm &dm, const StrPtr &client, EntityLocks *locks, Error *e);
    static void Revert(Dm &dm, const StrPtr &client, EntityLocks *locks, Error *e);
    // change 0 becomes maxCommitChange + 1, handed back.
    static void Submit(Dm &dm, const StrPtr &client, int &change, Error *e);
    static void SubmitShelved(Dm &dm, int shelf, int &change, Error *e);
    static void Shelve(Dm &dm, const StrPtr &client, int shelf, Error *e);
    // 1 when the shelved spec is (now) the client's opened copy.
    static int Unshelve(Dm &dm, const StrPtr &client, int shelf, EntityLocks *locks, Error *e);
    // 1 when the client's spec is open with field resolves pending.
    static int HasResolve(Dm &dm, const StrPtr &client, Error *e);
    // "stream[@change]" names an unloaded stream.
    static int IsUnloaded(Dm &dm, const StrPtr &text, Error *e);
};
