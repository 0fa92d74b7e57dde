// Whether a new depot name can hold a file: none of its directories may
// be a file of the depot, and no file may lie below it as a directory.
// Every revision a sync can deliver counts, not only the heads: a
// workspace synced to an older revision of a symbolic link named as a
// directory would otherwise write below the link, outside its root.
#pragma once

#include <set>
#include <string>

#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class DbTable;

struct MsgDmNameClash {
    // clang-format off
    static constexpr ErrorId UnderFile = {ErrorOf(MsgGroup::Dm, 108, E_FAILED, EV_CONTEXT, 2),
        "Cannot create file '%depotFile%': its directory '%depotFile2%' is a file in the depot."};
    static constexpr ErrorId OverDirectory = {ErrorOf(MsgGroup::Dm, 109, E_FAILED, EV_CONTEXT, 1),
        "Cannot create file '%depotFile%': a directory of that name exists in the depot."};
    // clang-format on
};

// Checks names against db.rev (read-locked by the caller) and against the
// names checked before by the same object, so that one operation cannot
// make a file and a directory of one name either. Directories found free
// are remembered, so a run over many files of one tree probes each once.
class DmNameClash {
public:
    enum Kind { None = 0, UnderFile = 1, OverDirectory = 2 };

    explicit DmNameClash(DbTable *revs) : rev(revs) {}

    // The clash of dfile, with the file in the way in other for
    // UnderFile; a name that is free is remembered as taken.
    int Check(const StrPtr &dfile, StrBuf &other, Error *e);
    // As Check, with the clash's message set in e.
    bool Refuse(const StrPtr &dfile, Error *e);

    static void Message(int kind, const StrPtr &dfile, const StrPtr &other, Error *e);

private:
    struct Less {
        bool operator()(const std::string &a, const std::string &b) const;
    };
    bool HasFileRev(const StrPtr &name, Error *e);
    bool HasFileBelow(const StrPtr &name, Error *e);
    bool TakenBelow(const std::string &name) const;

    DbTable *rev;
    std::set<std::string, Less> taken;   // names of this operation
    std::set<std::string, Less> freeDirs;
};
