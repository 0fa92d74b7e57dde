/*
 * Builds submitted history row by row, and reads the server's state back for comparison. Change,
 * File, Integ and Fix each fill a record once and store it, or a row derived from it, in the
 * related tables, so that those tables agree. Dump gives the state as table rows and Files gives
 * it as raw bytes, so a test can take either before and after an operation and compare the two.
 */
#include "tests/dmc/rewrite_helper.h"

#include <dirent.h>

#include <cstring>

#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"

void RewriteBed::Change(int number, int key, const char *user, const char *client, int status, const char *identity) {
    DmrChange c;
    c.CHchange = number;
    c.CHkey = key;
    c.CHclient.Set(client);
    c.CHuser.Set(user);
    // Dates rise with the change number: change 12 gets 1700000012.
    c.CHdate = 1700000000 + number;
    c.CHstatus = (uint8_t)status;
    c.CHdesc.Set("work\n");
    c.CHroot.Set("//depot/...");
    c.CHidentity.Set(identity);
    DmPutRow(*dm, TBL_CHANGE, &c);
    // A status with its low bit clear, such as 0, also puts the row in TBL_CHANGEX; status 1
    // leaves it in TBL_CHANGE alone.
    if (!(status & 1)) DmPutRow(*dm, TBL_CHANGEX, &c);
    // An empty identity gets no index row. The pointer itself must not be null, since it is read
    // here.
    if (*identity) {
        DmrChangeIdx x;
        x.CDidentity.Set(identity);
        x.CDchange = number;
        DmPutRow(*dm, TBL_CHANGEIDX, &x);
    }
    // The description is filed under key, not number: a change created as 5 and submitted as 7 has
    // its text under 5.
    DmrDesc d;
    d.DEkey = key;
    d.DEdesc.Set("work\n");
    DmPutRow(*dm, TBL_DESC, &d);
}
DmrRev RewriteBed::File(const char *dfile, int rev, DmAction action, int change) {
    DmrRev r = Rev(dfile, rev, action, 0, nullptr, nullptr, 0, change);
    DmrRevCx x;
    // The second row is derived from the returned revision, so the two cannot disagree.
    DmrRevCx::SetFromRev(x, r);
    DmPutRow(*dm, TBL_REVCX, &x);
    return r;
}
void RewriteBed::Integ(const char *target, const char *source, int sfrev, int efrev, int strev, int etrev,
                       DmIntegHow how, DmIntegHow reverseHow, int change, bool both) {
    DmrInteged i;
    i.INtfile.Set(target);
    i.INffile.Set(source);
    i.INsfrev = sfrev;
    i.INefrev = efrev;
    i.INstrev = strev;
    i.INetrev = etrev;
    i.INhow = how;
    i.INchange = change;
    DmPutRow(*dm, TBL_INTEGED, &i);
    if (!both) return;
    DmrInteged r;
    DmrInteged::Reverse(r, i);
    // Set after Reverse has filled the row, so the caller's reverseHow is the value stored.
    r.INhow = reverseHow;
    DmPutRow(*dm, TBL_INTEGED, &r);
}
void RewriteBed::Have(const char *cfile, const char *dfile, int rev) {
    DmrHave h = kit::HaveRow(cfile, dfile, rev);
    DmPutRow(*dm, TBL_HAVE, &h);
}
void RewriteBed::Fix(const char *job, int change) {
    DmrFix f;
    f.FXjob.Set(job);
    f.FXchange = change;
    f.FXstatus.Set("closed");
    f.FXclient.Set("ws");
    f.FXuser.Set("alice");
    DmPutRow(*dm, TBL_FIX, &f);
    DmPutRow(*dm, TBL_FIXREV, &f);
}

// If the directory cannot be opened the map is empty, so a comparison of two results also needs
// one of them to be known as nonempty.
std::map<std::string, std::string> RewriteBed::Files() {
    std::map<std::string, std::string> out;
    DIR *d = opendir(root.dir.c_str());
    while (dirent *ent = d ? readdir(d) : nullptr)
        if (!strncmp(ent->d_name, "db.", 3) || !strcmp(ent->d_name, "journal"))
            out[ent->d_name] = DmFileText(root.dir + "/" + ent->d_name);
    if (d) closedir(d);
    return out;
}

std::map<int, std::vector<std::string>> RewriteBed::Dump(const std::vector<int> &tables) {
    std::map<int, std::vector<std::string>> d;
    // A table without rows still gets an entry, so two dumps of the same list have the same keys.
    for (int t : tables) d[t] = DmTableRows(*dm, t);
    return d;
}
