// Histories for the history-rewrite tests (unsubmit, tangent): submitted
// changes, their revisions with db.revcx and head rows, integration records
// both ways, have rows and fixes, written straight into the tables of the
// submit fixture's server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/dmc/submit_helper.h"

struct RewriteBed : SubmitFixture {
    RewriteBed() { Start("ws", "/home/ws"); }

    // A submitted change numbered number, created as key (status 0: pending).
    void Change(int number, int key, const char *user = "alice", const char *client = "ws", int status = 1,
                const char *identity = "");
    // A revision of a change, with its db.revcx row and the head index.
    DmrRev File(const char *dfile, int rev, DmAction action, int change);
    // An integration record and, with both, its reverse as submit writes it.
    void Integ(const char *target, const char *source, int sfrev, int efrev, int strev, int etrev, DmIntegHow how,
               DmIntegHow reverseHow, int change, bool both = true);
    void Have(const char *cfile, const char *dfile, int rev);
    void Fix(const char *job, int change);
    // The rows of each table, as text.
    std::map<int, std::vector<std::string>> Dump(const std::vector<int> &tables);
    // The bytes of every db.* file of the root, and of its journal.
    std::map<std::string, std::string> Files();
};
