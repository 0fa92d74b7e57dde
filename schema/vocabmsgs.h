// Messages of the column vocabularies. The word-table and
// option-word messages shared with the domain mechanisms are MsgSchema's.
#pragma once

#include "support/error.h"

struct MsgVocab {
    // Numbers, revisions, limits, digests.
    // clang-format off
    static constexpr ErrorId InvalidSeq = {ErrorOf(MsgGroup::Schema, 1, E_FAILED, EV_USAGE, 1), "Invalid sequence number '%seq%'."};
    static constexpr ErrorId InvalidRev = {ErrorOf(MsgGroup::Schema, 2, E_FAILED, EV_USAGE, 1), "Invalid revision number '%rev%'."};
    static constexpr ErrorId InvalidMax = {ErrorOf(MsgGroup::Schema, 3, E_FAILED, EV_USAGE, 1), "Invalid maximum value '%value%'."};
    static constexpr ErrorId InvalidDigest = {ErrorOf(MsgGroup::Schema, 4, E_FAILED, EV_USAGE, 1), "Invalid digest string '%digest%'."};

    // Names and paths.
    static constexpr ErrorId IdTooLong = {ErrorOf(MsgGroup::Schema, 20, E_FAILED, EV_USAGE, 0), "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8."};
    static constexpr ErrorId IdLeadingDash = {ErrorOf(MsgGroup::Schema, 21, E_FAILED, EV_USAGE, 1), "Initial dash character not allowed in '%id%'."};
    static constexpr ErrorId IdEmpty = {ErrorOf(MsgGroup::Schema, 22, E_FAILED, EV_USAGE, 0), "Empty identifier not allowed."};
    static constexpr ErrorId IdNonPrintable = {ErrorOf(MsgGroup::Schema, 23, E_FAILED, EV_USAGE, 1), "Non-printable characters not allowed in '%id%'."};
    static constexpr ErrorId IdRevChars = {ErrorOf(MsgGroup::Schema, 24, E_FAILED, EV_USAGE, 1), "Revision chars (@, #) not allowed in '%id%'."};
    static constexpr ErrorId IdSlashes = {ErrorOf(MsgGroup::Schema, 25, E_FAILED, EV_USAGE, 1), "Slashes (/) not allowed in '%id%'."};
    static constexpr ErrorId IdNullDir = {ErrorOf(MsgGroup::Schema, 26, E_FAILED, EV_USAGE, 1), "Null directory (//) not allowed in '%id%'."};
    static constexpr ErrorId IdRelative = {ErrorOf(MsgGroup::Schema, 27, E_FAILED, EV_USAGE, 1), "Relative paths (., ..) not allowed in '%id%'."};
    static constexpr ErrorId IdWildcards = {ErrorOf(MsgGroup::Schema, 28, E_FAILED, EV_USAGE, 1), "Wildcards (*, %%%%x, ...) not allowed in '%id%'."};
    static constexpr ErrorId IdPercent = {ErrorOf(MsgGroup::Schema, 29, E_FAILED, EV_USAGE, 1), "Percent character not allowed in '%id%'."};
    static constexpr ErrorId IdCommas = {ErrorOf(MsgGroup::Schema, 30, E_FAILED, EV_USAGE, 1), "Commas (,) not allowed in '%id%'."};
    static constexpr ErrorId IdNumeric = {ErrorOf(MsgGroup::Schema, 31, E_FAILED, EV_USAGE, 1), "Purely numeric name not allowed - '%id%'."};
    static constexpr ErrorId IdEmbeddedNul = {ErrorOf(MsgGroup::Schema, 32, E_FAILED, EV_USAGE, 1), "Embedded null bytes not allowed - '%id%'."};
    static constexpr ErrorId StreamBegin = {ErrorOf(MsgGroup::Schema, 33, E_FAILED, EV_USAGE, 1), "Stream '%stream%' must begin with '%'//'%'."};
    static constexpr ErrorId StreamFormat = {ErrorOf(MsgGroup::Schema, 34, E_FAILED, EV_USAGE, 1), "Stream '%stream%' is not the correct format of '//depotname/string'"};
    static constexpr ErrorId StreamFullPath = {ErrorOf(MsgGroup::Schema, 35, E_FAILED, EV_USAGE, 0), "Must specify a full stream path if not currently using a stream client."};
    static constexpr ErrorId AddWildcards = {ErrorOf(MsgGroup::Schema, 36, E_FAILED, EV_USAGE, 0), "Can't add filenames with wildcards [@#%*] in them.\nUse -f option to force add."};
    static constexpr ErrorId NameWildcards = {ErrorOf(MsgGroup::Schema, 37, E_FAILED, EV_USAGE, 1), "The file named '%filename%' contains wildcards [@#%*]."};
    static constexpr ErrorId IllegalEscape = {ErrorOf(MsgGroup::Schema, 38, E_FAILED, EV_USAGE, 0), "Target file has illegal escape sequence [%xx]."};
    static constexpr ErrorId RepoName = {ErrorOf(MsgGroup::Schema, 39, E_FAILED, EV_USAGE, 1), "Repo name '%repo%' invalid. Specify name as //depot/repo/name."};
    static constexpr ErrorId TooManyRoots = {ErrorOf(MsgGroup::Schema, 40, E_FAILED, EV_USAGE, 0), "Too many client root alternatives -- only 2 allowed."};

    // File types.
    static constexpr ErrorId BadFileType = {ErrorOf(MsgGroup::Schema, 60, E_FAILED, EV_USAGE, 1), "Invalid file type '%type%'; see '%'q9 help filetypes'%'."};
    static constexpr ErrorId BadFileTypeMod = {ErrorOf(MsgGroup::Schema, 61, E_FAILED, EV_USAGE, 1), "Invalid file type modifier on '%arg%'; see '%'q9 help filetypes'%'."};
    static constexpr ErrorId OneStorageMod = {ErrorOf(MsgGroup::Schema, 62, E_FAILED, EV_USAGE, 1), "Only one storage modifier +C +D +F or +S allowed on '%arg%'."};
    static constexpr ErrorId BadVersionCount = {ErrorOf(MsgGroup::Schema, 63, E_FAILED, EV_USAGE, 1), "Bad version count '+S%count%', only values 1-10,16,32,64,128,256,512 allowed."};
    static constexpr ErrorId DisallowedMod = {ErrorOf(MsgGroup::Schema, 64, E_FAILED, EV_USAGE, 2), "Disallowed modifier (%option%) on '%arg%'; see '%'q9 help filetypes'%'."};
    static constexpr ErrorId PartialType = {ErrorOf(MsgGroup::Schema, 65, E_FAILED, EV_USAGE, 0), "A partial file type is not allowed here."};
    static constexpr ErrorId AutoType = {ErrorOf(MsgGroup::Schema, 66, E_FAILED, EV_USAGE, 0), "Automatic type detection is not allowed here."};

    // Servers and releases.
    static constexpr ErrorId NoRelease = {ErrorOf(MsgGroup::Schema, 80, E_FAILED, EV_USAGE, 1), "There was no Varnholt release named '%release%'."};
    static constexpr ErrorId NewerRelease = {ErrorOf(MsgGroup::Schema, 81, E_FAILED, EV_USAGE, 0), "You may not set %'minClient'% to a release newer than your client."};

    // Users, LDAP and keys.
    static constexpr ErrorId PortRange = {ErrorOf(MsgGroup::Schema, 100, E_FAILED, EV_USAGE, 0), "Port numbers must be in the range 1 to 65535."};
    static constexpr ErrorId PubKeyBad = {ErrorOf(MsgGroup::Schema, 101, E_FAILED, EV_USAGE, 0), "pubkey failed - error with public key!"};
    static constexpr ErrorId PubKeyTooLong = {ErrorOf(MsgGroup::Schema, 102, E_FAILED, EV_USAGE, 0), "pubkey failed - too long!"};
    // clang-format on
};

// Adds a message with its arguments and makes the error own them.
template <typename... Args>
inline void VocabReport(Error *e, const ErrorId &id, const Args &...args) {
    e->Set(id);
    ((*e << args), ...);
}
