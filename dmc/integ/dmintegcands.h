// DmIntegCandidates: the candidate stage of an integration, shared by the
// integrate procedure and the reports that ask what an integration would
// carry (interchanges, istat). For a copy both sides' heads are read into
// arrays, each under locks of its own, and joined by DmIntegCopy;
// otherwise the source revisions within the limits go through the view to
// DmIntegBranch, one candidate per target file. Either way the chain hands
// out DmpBranchOut rows, which the engines take as they are.
#pragma once

#include <memory>

#include "support/error.h"

class DbArray;
class DbLockSet;
class DbPipe;
class DmFileArgs;
class DmIntegCopy;
class ViewMap;

class DmIntegCandidates {
public:
    // view: the source's depot paths onto the target's (borrowed).
    DmIntegCandidates(DmFileArgs &source, DmFileArgs &limits, DmFileArgs &target, ViewMap *view);
    ~DmIntegCandidates();
    DmIntegCandidates(const DmIntegCandidates &) = delete;
    DmIntegCandidates &operator=(const DmIntegCandidates &) = delete;

    // Copy: the source heads (with the limits) through the view and the
    // target heads through it reversed; the flags are DmOpenAccessPipe's.
    bool OpenCopy(int sourceFlags, int targetFlags, int force, int keepTargets, Error *e);
    // Otherwise: the source revisions under ls, which the caller locks.
    bool OpenBranch(DbLockSet &ls, int sourceFlags, int allRevisions);

    // The chain (the caller owns it); the head arrays stay here and must
    // outlive it.
    DbPipe *TakeChain() { return chain.release(); }
    DmIntegCopy *Copy() const { return copy; }

private:
    DmFileArgs &source, &limits, &target;
    ViewMap *view;
    std::unique_ptr<DbArray> sourceHeads, targetHeads;
    std::unique_ptr<DbPipe> chain;
    DmIntegCopy *copy = nullptr;
};
