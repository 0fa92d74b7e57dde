// Links a sync must not deliver below.
#include "dmc/files/dmsynclinks.h"

#include <cstring>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/vocabfiletype.h"

// Two spellings that SCompare finds equal share one entry in known, which the default string order
// would not ensure.
bool DmSyncLinks::Less::operator()(const std::string &a, const std::string &b) const {
    return StrPtr::SCompare(a.c_str(), b.c_str()) < 0;
}

bool DmSyncLinks::IsLinkType(int fileType) { return (fileType & DmvFileType::KindMask) == 0x40000; }

void DmSyncLinks::Delivered(const StrPtr &cfile, bool isLink) {
    known[std::string(cfile.Text(), (size_t)cfile.Length())] = isLink;
}

bool DmSyncLinks::Below(const StrPtr &cfile, StrBuf &link, Error *e) {
    // The directories below "//client/", from the top down.
    const char *t = cfile.Text();
    // For "//ws/a/b/f.txt" this finds the slash after ws; the loop then yields "//ws/a" and
    // "//ws/a/b", and the file's own name is not tested.
    const char *slash = cfile.Length() > 2 ? strchr(t + 2, '/') : nullptr;
    std::vector<std::string> unknown;
    while (slash && (slash = strchr(slash + 1, '/'))) {
        std::string dir(t, (size_t)(slash - t));
        auto it = known.find(dir);
        if (it == known.end()) {
            // Unknown directories wait until the cached ones are checked, so a known link gives
            // the answer without a lock.
            unknown.push_back(std::move(dir));
            continue;
        }
        if (it->second) {
            link.Set(StrRef(it->first.c_str(), (int)it->first.size()));
            return true;
        }
    }
    if (unknown.empty()) return false;
    DbLockSet ls(dm->Env());
    DbTable *ht = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    bool found = false;
    // The loop runs on after the first link so that, barring an error, later calls find all these
    // directories in known; link keeps the topmost one found here.
    for (std::string &dir : unknown) {
        DmrHave h;
        h.HAcfile.Set(StrRef(dir.c_str(), (int)dir.size()));
        const bool isLink = ht->Get(&h, e) && IsLinkType(h.HAtype);
        if (e->Test()) return false;
        if (isLink && !found) {
            link.Set(h.HAcfile);
            found = true;
        }
        known[std::move(dir)] = isLink;
    }
    return found;
}
