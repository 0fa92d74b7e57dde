// The file-or-directory test of new depot names.
#include "dmc/submit/dmnameclash.h"

#include <cstring>

#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "schema/dmrrows.h"

// TakenBelow relies on this order: lower_bound must land on the first name that starts with the
// directory.
bool DmNameClash::Less::operator()(const std::string &a, const std::string &b) const {
    return StrPtr::SCompare(a.c_str(), b.c_str()) < 0;
}

bool DmNameClash::HasFileRev(const StrPtr &name, Error *e) {
    if (!rev) return false;
    DmrRev pos;
    rev->Key()->SetLowest(&pos);
    pos.REdfile.Set(name);
    DbCursor c(rev);
    c.Position(&pos);
    DmrRev r;
    // The scan starts at the lowest key of the name and ends when the name changes. One revision
    // that is not a delete is enough, even if the head is deleted.
    while (c.Next(&r, e)) {
        if (StrPtr::SCompare(r.REdfile, name)) return false;
        if (!DmActionDeletes(r.REaction)) return true;
        r = DmrRev();
    }
    return false;
}

bool DmNameClash::HasFileBelow(const StrPtr &name, Error *e) {
    if (!rev) return false;
    StrBuf dir(name);
    dir.Append("/");
    bool found = false;
    DmScanPrefix(
        rev, &DmrRev::REdfile, dir,
        [&found](DmrRev &r) {
            // Returning false ends the scan, so only deleted revisions let it go on.
            found = !DmActionDeletes(r.REaction);
            return !found;
        },
        e);
    return found && !e->Test();
}

bool DmNameClash::TakenBelow(const std::string &name) const {
    std::string dir = name + "/";
    auto it = taken.lower_bound(dir);
    return it != taken.end() && !StrPtr::SCompareN(StrRef(dir.c_str(), (int)dir.size()), StrRef(it->c_str()));
}

int DmNameClash::Check(const StrPtr &dfile, StrBuf &other, Error *e) {
    const std::string name(dfile.Text(), (size_t)dfile.Length());
    // Each directory below the depot's own name, from the top down.
    const char *t = dfile.Text();
    // For "//depot/a/b.c" this finds the slash after "depot"; the loop then tests "//depot/a" and
    // stops, as no further slash follows.
    const char *slash = dfile.Length() > 2 ? strchr(t + 2, '/') : nullptr;
    while (slash && (slash = strchr(slash + 1, '/'))) {
        std::string dir(t, (size_t)(slash - t));
        const StrRef d(dir.c_str(), (int)dir.size());
        // The taken names are asked again even for a directory found free, since a name accepted
        // in between may be that very directory.
        if (!taken.count(dir) && freeDirs.count(dir)) continue;
        if (taken.count(dir) || HasFileRev(d, e)) {
            if (e->Test()) return None;
            other.Set(d);
            return UnderFile;
        }
        if (e->Test()) return None;
        freeDirs.insert(std::move(dir));
    }
    if (TakenBelow(name)) return OverDirectory;
    if (HasFileBelow(dfile, e)) return OverDirectory;
    if (e->Test()) return None;
    // Only a name without clash or error is remembered, so a refused one does not block later
    // names.
    taken.insert(name);
    return None;
}

bool DmNameClash::Refuse(const StrPtr &dfile, Error *e) {
    StrBuf other;
    int kind = Check(dfile, other, e);
    // A failed read also refuses the name, because Check returns None then.
    if (e->Test()) return true;
    Message(kind, dfile, other, e);
    return kind != None;
}

void DmNameClash::Message(int kind, const StrPtr &dfile, const StrPtr &other, Error *e) {
    if (kind == UnderFile) e->Set(MsgDmNameClash::UnderFile) << dfile << other;
    else if (kind == OverDirectory) e->Set(MsgDmNameClash::OverDirectory) << dfile;
}
