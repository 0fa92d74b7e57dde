// GraphPermCheck: one command's questions about one graph repository:
// may the acting user read it, write references or files, create or
// delete it or its references, force-push, administer it. The rules are
// DmCheckRepoPermission's; here the command's identity is bound to the
// repository and the repeated answers are cached.
//
// A command may act for another user (a "-u" option, the pushing user):
// that user's rights are asked only when the caller is privileged on the
// repository (owns its depot or the repository, holds "admin" there, or
// has super on "//..."). For any other caller every question answers no,
// so naming an owner lends none of the owner's rights.
#pragma once

#include <memory>

#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DmServices;
class ViewMap;

class GraphPermCheck {
public:
    enum Bits {
        Read = 1,
        WriteRef = 2,
        WriteAll = 4,
        CreateRepo = 8,
        DeleteRepo = 16,
        CreateRef = 32,
        DeleteRef = 64,
        ForcePush = 128,
        Admin = 256,
    };

    GraphPermCheck(Dm *dm, DmServices *services, DmCaller *caller, const StrPtr &repo, const StrPtr &actingUser,
                   Error *e);
    ~GraphPermCheck();
    GraphPermCheck(const GraphPermCheck &) = delete;
    GraphPermCheck &operator=(const GraphPermCheck &) = delete;

    // A refusal sets no error; the command words it.
    bool Check(int bit, const StrPtr *ref, Error *e);
    bool CanRead(Error *e) { return Check(Read, nullptr, e); }
    bool CanWriteRef(const StrPtr &ref, Error *e) { return Check(WriteRef, &ref, e); }
    bool CanCreateRepo(Error *e) { return Check(CreateRepo, nullptr, e); }
    bool CanDeleteRepo(Error *e) { return Check(DeleteRepo, nullptr, e); }
    bool CanCreateRef(const StrPtr &ref, Error *e) { return Check(CreateRef, &ref, e); }
    bool CanDeleteRef(const StrPtr &ref, Error *e) { return Check(DeleteRef, &ref, e); }
    bool CanForcePush(const StrPtr &ref, Error *e) { return Check(ForcePush, &ref, e); }
    bool CheckAdmin(Error *e) { return Check(Admin, nullptr, e); }

    // The caller's own admin right (a failure counts as none); cached.
    bool IsAdmin();
    // "write-all" on the repository; cached.
    bool CanWriteAll(Error *e);
    // "write-ref" but not "write-all" on the reference.
    bool IsWriteRefOnly(const StrPtr &ref, Error *e);
    // The acting user's "=write" protections, built once.
    void BuildWriteMaps();
    bool CanWritePath(const StrPtr &path);
    // Every path writable (at once with "write-all"); the first that is
    // not is reported.
    bool CanImportFiles(const StrArray &paths, Error *e);

    // Acting for another user without being privileged: every answer no.
    bool Proxy() const { return proxy; }

private:
    Dm *dm;
    DmServices *services;
    DmCaller *caller;
    StrBuf repo, user, acting;
    int admin = -1;   // -1 not asked yet
    int writeAll = -1;
    std::unique_ptr<ViewMap> writeMap;
    int mapState = 0;   // 0 not built, 1 built, 2 failed
    bool proxy = false;
};
