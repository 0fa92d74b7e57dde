// References of graph repositories (db.ref): a repository's branches,
// remotes, tags and other "refs/" names, and per client its head (type 3,
// the branch it is on as RFsymref) and its have (type 4, the commit it
// has). The single-row operations are Dm members (dm/dm.h); here are the
// list of a repository's references, the show-ref output of one, and the
// check of a name that comes from outside.
#pragma once

#include "db/dbarray.h"
#include "schema/dmrrows.h"

class Dm;
class StrDict;

// A snapshot of db.ref rows in key order (repository, type, name): of one
// repository (of one type when given), or of one type in every
// repository, or every row.
class DmReferenceList {
public:
    DmReferenceList(Dm *dm, const StrPtr *repo, const StrPtr *typeName, Error *e);
    DmReferenceList(const DmReferenceList &) = delete;
    DmReferenceList &operator=(const DmReferenceList &) = delete;

    DmrReference *Next() { return (DmrReference *)rows.Get(next++); }
    int Count() const { return rows.Count(); }

private:
    int next = 0;
    DbArray rows;
    DmrReference key;
};

// One info message: "%depot% %client% %sha%" for heads (the branch as
// text) and haves, "%depot% %sha% %name%" for the others.
void ReferenceMessage(const DmrReference &row, Error *e);
// The tagged form, with the kind of the object named and, for a commit,
// its author and committer date.
void ReferenceTag(StrDict *out, const DmrReference &row, Dm *dm, Error *e);

// Checks a name from outside; a name without "/" is completed with the
// default prefix when one is given. The reference type (0 branch, 1
// remote, 2 tag, 5 ref), or 6 with the reason in e.
int ValidateReferenceName(StrBuf &name, const StrPtr &defaultPrefix, Error *e);

// A depot path cut after its first ".git" (the repository it lies in),
// empty when it has none.
StrBuf GraphRepoOfPath(const StrPtr &path);
