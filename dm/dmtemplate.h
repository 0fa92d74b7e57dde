// Stream templates: the path lines of stream specs, one committed version
// per stream and change (db.template), a client's opened copy
// (db.templatewx) and a shelved copy (db.templatesx). Lines travel as
// arrays of db.template rows; an opened or shelved row shows its base
// change as TVchange.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DbArray;
struct DmrStream;

struct DmTemplates {
    // Appends the lines as of change (0 or -2: the newest version).
    static void Get(Dm &dm, const StrPtr &stream, DbArray &rows, int change, bool required, Error *e);
    // The change of the newest version, 0 when none.
    static int NewestChange(Dm &dm, const StrPtr &stream, Error *e);
    // The larger of the newest version and the newest committed spec body.
    static int SpecChange(Dm &dm, const StrPtr &stream, Error *e);
    // Stores rows (changed in place) as the version at change; a shorter
    // version leaves no stale lines.
    static void Put(Dm &dm, const StrPtr &stream, int change, const StrPtr &parent, int type, DbArray &rows, Error *e);
    // Stores a new version at the next change, or over the newest version
    // when it is later.
    static void PutNew(Dm &dm, const StrPtr &stream, const StrPtr &parent, int type, DbArray &rows, Error *e);
    static void Delete(Dm &dm, const StrPtr &stream, Error *e);

    static void GetOpened(Dm &dm, const StrPtr &client, const StrPtr &stream, DbArray *rows, Error *e,
                          DmrStream *record);
    static void PutOpened(Dm &dm, const StrPtr &client, const StrPtr &stream, DbArray &rows, int baseChange,
                          Error *e, const DmrStream *override_);
    static void DeleteOpened(Dm &dm, const StrPtr &client, const StrPtr &stream, Error *e);

    // The number of shelved rows read.
    static int GetShelved(Dm &dm, int shelf, DbArray *rows, Error *e, DmrStream *record);
    static void PutShelved(Dm &dm, int shelf, const StrPtr &stream, DbArray &rows, Error *e);
    static void DeleteShelved(Dm &dm, int shelf, Error *e);

    // 1 when rows differ from the client's opened copy (client given) or
    // from the newest version.
    static int Changed(Dm &dm, const StrPtr &stream, const StrPtr *client, const StrPtr &parent, int type,
                       DbArray &rows, Error *e);
};
