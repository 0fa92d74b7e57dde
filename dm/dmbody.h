// Spec-body text tables: the field texts of body-based forms, one row per
// (form key, field code).
//
// Jobs (type 'j') keep their current text in db.bodtext. Other types are
// versioned: the head in db.bodtexthx; a form open in a client keeps its
// open fields (fields whose definition has open mode isolate or
// propagate) in db.bodtextwx for that client until submitted or reverted;
// each submitted version of the open fields goes to db.bodtextcx under its
// change. Non-open fields live only in the head.
//
// Callers pass and get field texts as DbArrays in the db.bodtext layout
// (DmrBodText: key, field code, bulk flag, text); arrays passed for writing
// are sorted by field code. A field whose bulk value is non-zero is never
// word-indexed.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class Dm;
class Spec;
struct DmrBodResolve;

// Makes the form definition of a body-based type (the caller owns it), or
// fails; only streams ('s') have one. The form managers supply it.
using DmBodySpecMaker = Spec *(*)(Dm &dm, char type, Error *e);

struct DmBodies {
    // Set once at start-up. Without a maker every type fails with
    // "Unknown DmxSpec type" where a definition is needed.
    static void SetSpecMaker(DmBodySpecMaker maker);
    // The definition of the type through the maker.
    static Spec *LoadSpec(Dm &dm, char type, Error *e);

    // Appends the form's rows: the head's, and with a client its open
    // version (in place of the head's open fields), or with a change every
    // submitted version at or below it, newest first (a reader takes the
    // first row of each field).
    static void GetBody(Dm &dm, char type, const StrPtr &key, DbArray &out, Error *e, const StrPtr *client = nullptr,
                        int change = 0);
    // Replaces the form's fields: oldRows as they were read, newRows as
    // they are to be (either may be null). With a client, open fields go
    // only to its open version (and such rows are marked bulk so that the
    // index leaves them alone); without one, open fields of a versioned
    // type are also recorded under the next change. Keeps the word index.
    static void PutBody(Dm &dm, char type, DbArray *oldRows, DbArray *newRows, Error *e, const StrPtr *client = nullptr,
                        int workChange = 0);
    // Copies the head's open fields into the client's open version.
    static void OpenBody(Dm &dm, char type, const StrPtr &client, const StrPtr &key, int workChange, Error *e);
    // Deletes the client's open version.
    static void RevertBody(Dm &dm, char type, const StrPtr &client, const StrPtr &key, Error *e);
    // Makes the client's open version the head and the version of change.
    static void SubmitBody(Dm &dm, char type, const StrPtr &client, const StrPtr &key, int change, Error *e);
    // Moves the client's open version to another work change.
    static void ReopenBody(Dm &dm, char type, const StrPtr &client, const StrPtr &key, int workChange, Error *e);
    // The work change of the client's open version, 0 when none.
    static int GetBodyWorkChange(Dm &dm, char type, const StrPtr &key, const StrPtr &client, Error *e);
    // The change of the newest submitted version, 0 when none.
    static int GetBodyChange(Dm &dm, char type, const StrPtr &key, Error *e);

    static void PutBodResolve(Dm &dm, const DmrBodResolve &row, Error *e);
    static void DelBodResolve(Dm &dm, const DmrBodResolve &row, Error *e);
};
