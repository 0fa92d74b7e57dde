// DmCommitish: what a graph reference, a commit id or a commit expression
// of a graph repository names. The graph-depot code makes them
// (Dm::CommitishOfRef); file arguments only ask what they hold.
#pragma once

#include "support/error.h"

class DmGraphCommit;

class DmCommitish {
public:
    virtual ~DmCommitish() = default;
    // The text named a commit id rather than a reference.
    virtual bool NamesSha() const = 0;
    // The first commit id named (20 bytes), or null.
    virtual const unsigned char *FirstSha() const = 0;
    // The commit of that id, resolved on the first call; null when the
    // repository does not hold it.
    virtual const DmGraphCommit *Commit(Error *e) = 0;
    // It holds a list of references.
    virtual bool HasRefs() const = 0;
    // Exactly one reference, whose flag word is 0.
    virtual bool SingleRef() const = 0;
};
