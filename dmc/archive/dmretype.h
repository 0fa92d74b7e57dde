// DmRetypeData: the revisions one argument of retype changes, as pairs of
// the row as it is and as it will be. The list is read under one lock set
// before anything is changed; applying it is the command's.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbLockSet;
class DbPipe;
class DmFileArgs;
class DmServices;

struct DmRetypeElement {
    DmrRev oldRow;
    DmrRev newRow;
    int copy = 0;     // copy the old archive into the new row's first
    int remove = 0;   // delete the old archive after the new row is written
    int spec = 0;     // a spec-depot file: the row goes to db.revsx
};

class DmRetypeData {
public:
    // The type form: each revision's file type merged with type.
    DmRetypeData(DmServices *services, DmFileArgs &args, int type, Error *e);
    // The librarian form (form is Librarian): each archive's storage form,
    // copied once per lazy-copy group; spec-depot archives move into or
    // out of the bucket layout.
    enum Form { Librarian };
    DmRetypeData(Form form, DmServices *services, DmFileArgs &args, int type, Error *e);
    ~DmRetypeData();
    DmRetypeData(const DmRetypeData &) = delete;
    DmRetypeData &operator=(const DmRetypeData &) = delete;

    DmRetypeElement *Next();
    // "%depotFile%%depotRev% - %oldType% now %newType%"; the librarian
    // types when the file type stays.
    static void Report(const DmRetypeElement &el, bool newForms, Error *e);
    // With no element: the chain's own reason, else "no file(s) to retype".
    void NoFiles(const StrPtr &arg, Error *e);

    // The librarian file of a spec-depot file under buckets buckets (0:
    // flat); the path itself for other spec kinds.
    static void SpecArchivePath(const StrPtr &depotFile, const StrPtr &suffix, int buckets, StrBuf &out);
    static StrRef SpecSuffix(DmServices *services);
    // The librarian type of the librarian form.
    static int LbrType(int old, int type);

private:
    size_t cursor = 0;
    std::unique_ptr<DbLockSet> ls;   // before the pipe, which reads through it
    std::unique_ptr<DbPipe> access;
    std::unique_ptr<DbPipe> lazy;
    std::vector<DmRetypeElement> elements;
    const ErrorId *mapEmpty = nullptr;
};

// Refuses an argument that reaches files of an active task stream, with
// the command's action ("retype", "duplicate") in the message.
void DmRefuseTaskStreams(DmFileArgs &args, const char *action, Error *e);
