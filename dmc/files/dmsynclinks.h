// The symbolic links of one workspace as a sync leaves them: those of its
// have list, then those the sync itself delivers or removes. A file below
// one of them must not reach the client, which would write through the
// link, outside the workspace's root.
#pragma once

#include <map>
#include <string>

#include "support/error.h"
#include "support/strbuf.h"

class Dm;

class DmSyncLinks {
public:
    explicit DmSyncLinks(Dm *d) : dm(d) {}

    // A link among the directories of cfile ("//client/..."),
    // in link; false when none is.
    bool Below(const StrPtr &cfile, StrBuf &link, Error *e);
    // cfile was delivered as a link, as another file, or removed.
    void Delivered(const StrPtr &cfile, bool isLink);

    static bool IsLinkType(int fileType);

private:
    struct Less {
        bool operator()(const std::string &a, const std::string &b) const;
    };
    Dm *dm;
    std::map<std::string, bool, Less> known;   // directory -> is a link
};
