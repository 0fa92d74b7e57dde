// RhSpecForm: the spec depot archive and the form triggers of one form
// manager.
//
// A saved form is kept as a revision of its spec depot file
//     //<spec depot>/<form type>[/<name>]<suffix>
// (the name without leading "/" and one trailing "/..."); its archive file
// is the same with the name encoded ("%" and "/" as %XX) and, when the
// tunable "spec.hashbuckets" is not 0, under a bucket directory "<n>,d"
// where n is the hash of the encoded name modulo the tunable. Retype and
// unload find archives by this same rule.
//
// Form triggers ("form-out", "form-in", "form-save", "form-commit",
// "form-delete") get the form text in a private temporary file (mode 0600,
// an unpredictable name, removed afterwards) named by "formfile"; a new
// password in a user form never reaches it.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DmSpecMgr;
class JobMgr;
class Rh;
class StrDict;
struct DmrRev;

// Trigger types of the form triggers.
enum {
    RST_FORM_IN = 3,
    RST_FORM_OUT = 4,
    RST_FORM_SAVE = 5,
    RST_FORM_DELETE = 6,
    RST_FORM_COMMIT = 7,
    RST_FIX_ADD = 11,
    RST_FIX_DELETE = 12,
};

class RhSpecForm {
public:
    RhSpecForm(Rh *r, DmSpecMgr *m) : rh(r), mgr(m) {}

    // Runs the triggers of the type defined for the manager's form type;
    // for "form-in" and "form-out" the text becomes what they left in the
    // file. text null: an empty form text.
    void RunFormTrigger(int type, const StrPtr *formName, const StrPtr *action, StrBuf *text, Error *e);
    // Whether any trigger of the type is defined for the form type.
    bool HasFormTrigger(int type, Error *e);
    // 1 when a revision with an archive file was written (also when the
    // archive write then failed: e says so); 0 when nothing was archived
    // or a deletion (text null) was recorded.
    int ArchiveSpec(const StrPtr &formName, const StrPtr *text, Error *e);
    // Purges the revisions beyond the "+S" count of the new row's type.
    void PurgeSpecRevs(const DmrRev &newRev, Error *e);
    // Archives every job the job manager touched and runs "form-commit"
    // for each; stops at the first archive failure.
    void ArchiveJobs(JobMgr *jobs, Error *e);

    // The depot path and the archive path of a form (empty name: the form
    // type's own file); buckets 0 means none.
    static void DepotPath(const StrPtr &depot, const StrPtr &type, const StrPtr &formName, const StrPtr &suffix,
                          StrBuf &out);
    static void ArchivePath(const StrPtr &depot, const StrPtr &type, const StrPtr &formName, const StrPtr &suffix,
                            int buckets, StrBuf &out);

private:
    Rh *rh;
    DmSpecMgr *mgr;
};
