/*
 * Reads journal records back as short text lines, changes server settings for one scope, and
 * builds protection and group rows. IdentFixture opens the journal when constructed, and Changes
 * keeps a running offset into the file, so successive calls return successive stretches of it.
 */
#include "ident_helper.h"

#include <sstream>

#include "support/tunables.h"

IdentFixture::IdentFixture() {
    Error e;
    dm->OpenJournal(Path("journal").c_str(), &e);
}

std::vector<std::string> IdentFixture::Changes() {
    Error e;
    dm->JournalFlush(&e);
    std::string text = DmFileText(Path("journal"));
    std::vector<std::string> out;
    std::istringstream in(text.substr(seen));
    seen = text.size();
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 yields 0 on a match, so a line is skipped when neither prefix fits.
        if (line.rfind("@pv@ ", 0) && line.rfind("@dv@ ", 0)) continue;
        // "@pv@ 3 @db.protect@ ..." gives "pv protect ..."
        std::string kind = line.substr(1, 2);
        size_t t = line.find("@db.");
        size_t end = line.find('@', t + 1);
        if (t == std::string::npos || end == std::string::npos) continue;
        out.push_back(kind + " " + line.substr(t + 4, end - t - 4) + line.substr(end + 1));
    }
    return out;
}

IdentTunable::IdentTunable(int r, int value) : row(r) { Tunables::SetValue(row, StrNum(value)); }
// The default returns here, not the value found on entry, so an inner scope on the same row also
// ends an outer one's setting.
IdentTunable::~IdentTunable() { Tunables::SetValue(row, StrNum(Tunables::Default(row))); }

IdentCaseMode::IdentCaseMode(int mode) : old(StrPtr::CaseFolding()) { StrPtr::SetCaseFolding(mode); }
IdentCaseMode::~IdentCaseMode() { StrPtr::SetCaseFolding(old); }

DmrProtect IdentProtect(int kind, const char *user, const char *host, int perm, const char *path, int exclude,
                        const char *subpath, int update) {
    DmrProtect r;
    r.PRgroup = kind;
    r.PRuser = user;
    r.PRhost = host;
    r.PRperm = perm;
    r.PRmapflag = exclude;
    r.PRdfile = path;
    r.PRsubpath = subpath;
    r.PRupdate = update;
    return r;
}

DmrGroup IdentGroup(const char *member, const char *group, int type) {
    DmrGroup g;
    g.GRuser = member;
    g.GRgroup = group;
    g.GRtype = type;
    return g;
}
