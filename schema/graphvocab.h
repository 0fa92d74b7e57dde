// Coded columns of graph depots: the kind of a stored object, the type and
// last action of a reference, git tree modes, and how server file types map
// to tree modes and to the kind under which a file goes to git.
//
// Formatters return constant words or texts in the per-thread slots of
// schema/dmvwords.h.
#pragma once

#include <cstdint>

#include "schema/dmvwords.h"

struct MsgGraphVocab {
    // clang-format off
    static constexpr ErrorId RefTypeUnrecognized = {ErrorOf(MsgGroup::Schema, 130, E_FAILED, EV_USAGE, 1), "Reference type %refType% unrecognized."};
    static constexpr ErrorId FileTypeUnsupported = {ErrorOf(MsgGroup::Schema, 131, E_FAILED, EV_USAGE, 1), "File type %fileType% is not currently supported."};
    // clang-format on
};

// --- Object types ("objecttype") ---------------------------------------------
//
// db.object rows: 0 commit, 1 tree, 2 tag; 3 marks a row that holds no
// object (a cleared result row) and prints "NULL". Blobs are never stored
// as rows, so any other value prints "blob".
enum GraphObjectType { GOT_COMMIT = 0, GOT_TREE = 1, GOT_TAG = 2, GOT_NULL = 3 };

StrPtr &DmvFmtObjectType(int type);

// --- References ("referenceaction", "referencetype") -------------------------

enum RefAction { RA_CREATE = 0, RA_UPDATE = 1, RA_FORCE = 2, RA_DELETE = 3 };
enum RefType { RT_BRANCH = 0, RT_REMOTE = 1, RT_TAG = 2, RT_HEAD = 3, RT_HAVE = 4, RT_REF = 5 };

// Exact words; an unknown one reports "Invalid %type% '%arg%'." with
// "reference action" / "reference type" and stores 0.
void DmvParseRefAction(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtRefAction(int action);   // "invalid" out of range
void DmvParseRefType(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtRefType(int type);   // "invalid" out of range

// The type of a reference by its prefix: "refs/remotes/" remote,
// "refs/tags/" tag, "refs/heads/" branch, any other "refs/" ref. Any other
// name reports "Reference type %refType% unrecognized." and leaves the
// target unchanged.
void RefTypeOfName(int &target, const StrPtr &name, Error *e);

// --- Tree modes ("treemode") --------------------------------------------------
//
// Modes are written in octal in git trees.
enum TreeMode {
    TM_TREE = 040000,
    TM_FILE = 0100644,
    TM_EXEC = 0100755,
    TM_LINK = 0120000,
    TM_MODULE = 0160000,
};

// Every character counts as an octal digit (value minus '0'), unchecked.
void TreeModeParseOctal(int &target, const StrPtr &text);
// Octal digits, "-" before a negative value.
StrPtr &TreeModeFmtOctal(int mode);
bool TreeModeIsTree(int mode);
bool TreeModeIsModule(int mode);
// Neither a subtree nor a submodule.
bool TreeModeIsFile(int mode);

// --- File types in git --------------------------------------------------------

// text, ubinary, binary: 100644; xtext, uxbinary, xbinary: 100755; symlink:
// 120000. Any other depot file type code (modifiers included) reports "File
// type %fileType% is not currently supported." with the type's full text
// and leaves the target unchanged.
void TreeModeOfFileType(int &target, int fileType, Error *e);
// "GitText" for text, xtext and symlink; "GitBinary" for binary; "sha256"
// for ubinary; "unknown" for any other type.
const char *GitKindOfFileType(int fileType);
