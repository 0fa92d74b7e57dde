// PathSys: a path in one operating system's syntax. The object is the
// path text itself (a StrBuf); the operations set it from a directory and
// a name, from a canonical path under a root, or cut it to its parent.
//
// Canonical paths are "/"-separated and relative to a root ("a/b/c").
// Syntaxes (the factory's table; names compare ignoring case):
//   "UNIX", "Linux", "Darwin", "MACOSX", "Cygwin"   "/" separated
//   "NT", "NT386", "NTX64", "Windows"               "\" separated, drive
//       letters "C:" and shares "\\host\share"; "/" read as "\";
//       components compare ignoring case
//   "Mac", "MACOS"   classic ":" separated ("Disk:dir:file"; a leading
//       ":" is relative)
//   "vms", "VMS"     "dev:[dir.sub]file"
// "." and ".." are resolved in every syntax; ".." never climbs above the
// root of an absolute path.
#pragma once

#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class PathSys : public StrBuf {
public:
    // The local syntax.
    static std::unique_ptr<PathSys> Create();
    // The syntax of an OS name; null with "Don't know how to translate
    // paths for OS '%arg%'!" for a name outside the table.
    static std::unique_ptr<PathSys> Create(const StrPtr &os, Error *e);

    virtual ~PathSys() = default;

    using StrBuf::operator=;
    using StrBuf::Set;

    // The path of name under dir; an absolute name replaces dir. "." and
    // ".." are resolved.
    virtual void SetLocal(const StrPtr &dir, const StrPtr &name) = 0;
    // The local path of a canonical path under root.
    virtual void SetCanon(const StrPtr &root, const StrPtr &canon) = 0;
    // When the path equals root or lies below it at a component boundary:
    // true, with the canonical relative part in rel (empty when equal).
    virtual bool GetCanon(const StrPtr &root, StrBuf &rel) = 0;
    bool IsUnder(const StrPtr &root) {
        StrBuf r;
        return GetCanon(root, r);
    }
    // Cuts the last component off, giving it in last when asked. False
    // when nothing is left to cut (empty path or a bare root). A single
    // relative component leaves the path empty.
    virtual bool ToParent(StrBuf *last = nullptr) = 0;
    // Resolves "." and ".." and doubled separators in place.
    virtual void Normalise() = 0;
    // True when the path does not depend on a current directory.
    virtual bool IsAbsolute() const = 0;

protected:
    PathSys() = default;
};

struct MsgPath {
    // clang-format off
    static constexpr ErrorId UnknownOs = {ErrorOf(MsgGroup::Sys, 20, E_FAILED, EV_USAGE, 1), "Don't know how to translate paths for OS '%arg%'!"};
    // clang-format on
};
