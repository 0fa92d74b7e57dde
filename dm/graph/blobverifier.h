// BlobVerifier: the blobs a set of commits (or one object) reaches in a
// repository, each checked in the repository's object store: that it
// exists, that its content still hashes to its id, and for a Git LFS
// pointer that the LFS object exists and hashes to the pointer's id.
// The set is the one an outgoing pack would hold (SendPackWriter's
// selection, nothing written): of a commitish, of one object, or of
// every reference but the workspaces' heads and haves.
#pragma once

#include <memory>

#include "lbr/gitgraph.h"
#include "support/hashmap.h"

class Dm;
class DmCaller;
class DmCommitish;
class DmServices;
class GitObjectStore;
class LbrGit;
class SendPackWriter;

class BlobVerifier {
public:
    enum Result { Ok = 0, Missing = 1, Damaged = 2, End = 3 };

    // Every reference ("%repo% is empty." as a warning without any).
    BlobVerifier(Dm *dm, DmServices *services, DmCaller *caller, const StrPtr &repo, Error *e);
    // The commitish stays the caller's; tipOnly: the newest include's
    // tree only.
    BlobVerifier(Dm *dm, DmServices *services, DmCaller *caller, const StrPtr &repo, DmCommitish *commitish,
                 bool tipOnly, Error *e);
    BlobVerifier(Dm *dm, DmServices *services, DmCaller *caller, const StrPtr &repo, const GraphSha &id, Error *e);
    ~BlobVerifier();
    BlobVerifier(const BlobVerifier &) = delete;
    BlobVerifier &operator=(const BlobVerifier &) = delete;

    // The next check. An LFS pointer gives two in a row: the pointer
    // (lfs 0), then its LFS object (lfs 1). file: the archive file read
    // (the repository's name when there is none); the digests as lower-
    // case hex. store: the selection's when null.
    int NextBlob(GitObjectStore *store, StrBuf &file, int &lfs, StrBuf &expected, StrBuf &actual, Error *e);

    // Set after construction: existence only (nothing read), and LFS
    // pointers not followed.
    bool existenceOnly = false;
    bool skipLfs = false;

private:
    void Select(DmCommitish *commitish, bool tipOnly, Error *e);
    int CheckLfs(StrBuf &file, int &lfs, StrBuf &expected, StrBuf &actual, Error *e);

    Dm *dm;
    DmServices *services;
    DmCaller *caller;
    StrBuf repo;
    std::unique_ptr<SendPackWriter> writer;
    std::unique_ptr<DmCommitish> ownCommitish;
    std::unique_ptr<HashMap::Iterator> iterator;
    std::unique_ptr<LbrGit> pending;   // a pointer whose LFS object is next
};
