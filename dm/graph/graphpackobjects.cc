/*
 * Walks a commitish and writes the objects found as a pack into a temporary file. The writer first
 * computes the set of objects, then writes them, and each stage runs only if the one before it set
 * no error.
 */
#include "dm/graph/graphpackobjects.h"

#include <memory>

#include "dm/dmfileargs.h"
#include "dm/graph/graphsendpack.h"
#include "dm/graph/graphwalker.h"
#include "schema/vocabnames.h"
#include "sys/filesys.h"

GraphPackObjects::GraphPackObjects(Dm *d, DmServices *s, DmFileArgs *a, const StrPtr &arch, const StrPtr &r,
                                   DmCommitish *c, Error *e)
    : dm(d), services(s), args(a), repo(r), archive(arch), checkedArchive(arch), commitish(c) {
    DmvValidateName(checkedArchive, VN_BLANK_TO_UNDERSCORE | VN_NO_PATH_CHECK | VN_NO_POSITIONAL | VN_NO_COMMA, e);
}

GraphPackObjects::~GraphPackObjects() = default;

void GraphPackObjects::Write(StrBuf &path, StrBuf &name, Error *e) {
    DmCaller *caller = args ? args->Caller() : nullptr;
    GraphWalker walker(dm, caller, commitish, 0, e);
    // A walker that fails to start ends the write before a file exists, leaving path untouched.
    if (e->Test()) return;
    FileSys *file = FileSys::Create(FST_BINARY).release();
    file->SetDeleteOnClose();
    file->MakeGlobalTemp();
    // The file outlives the writer: the command streams it, then removes it.
    file->ClearDeleteOnClose();
    path.Set(*file->Path());
    SendPackWriter writer(dm, services, caller, repo, file);
    writer.Compute(commitish, &walker, e);
    if (e->Test()) return;
    writer.Write(e);
    // Taken even when the write failed, whereas name is set only on success.
    rawCopies = writer.RawCopies();
    if (!e->Test()) name.Set(writer.Name());
}
