// Messages of the import engine (bundle reading, record checks, conflict
// analysis).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Compile-time table of the ids and texts with which an import refuses, stops or reports. Each
// entry pairs an ErrorOf code (group, number, severity, generic class, parameter count) with a
// text whose %name% parts are filled in when it is raised. The count has to match the distinct
// names in the text: NoContext has six names and says 6. Numbers are unique within MsgGroup::Dvcs,
// a group MsgDmZip also draws on, and they do not follow the order of the lines, since 133, 134
// and 139 stand between 111 and 112. Check both structs before taking a new number.
struct MsgDmUnzip {
    // clang-format off
    static constexpr ErrorId BadFormat = {ErrorOf(MsgGroup::Dvcs, 100, E_FAILED, EV_FAULT, 1),
        "Invalid zipfile format: %details%."};
    static constexpr ErrorId UnknownDepot = {ErrorOf(MsgGroup::Dvcs, 101, E_FAILED, EV_CONTEXT, 1),
        "Cannot import '%depotFile%' because it is in an unknown depot."};
    static constexpr ErrorId ReadOnlyDepot = {ErrorOf(MsgGroup::Dvcs, 102, E_FAILED, EV_CONTEXT, 1),
        "Cannot import '%depotFile%' because this is a read-only depot."};
    static constexpr ErrorId Protected = {ErrorOf(MsgGroup::Dvcs, 103, E_FAILED, EV_CONTEXT, 1),
        "Cannot import '%depotFile%' - protected namespace - access denied"};
    // File and revision are joined with nothing between them, so the revision value has to bring
    // its own separator: "//depot/a" and "#3" read as "//depot/a#3". The other texts that join the
    // two rely on the same rule.
    static constexpr ErrorId TaskStream = {ErrorOf(MsgGroup::Dvcs, 104, E_FAILED, EV_USAGE, 3),
        "File %depotFile%%depotRev% cannot be imported. This version of the server does not support copying changes from a remote server into the task stream %streamName%. Exclude the task stream's files from the remote map, or map them to an alternate destination, or delete the task stream from the destination server, and retry the operation."};
    static constexpr ErrorId ShelveFiles = {ErrorOf(MsgGroup::Dvcs, 105, E_FAILED, EV_ADMIN, 1),
        "Shelve file limit exceeded (over %maxFiles%)."};
    // The limit is filled in under the name maxFiles, as in ShelveFiles, though the sentence here
    // speaks of a file's size. Code that sets the parameter by name must use that name.
    static constexpr ErrorId ShelveSize = {ErrorOf(MsgGroup::Dvcs, 106, E_FAILED, EV_ADMIN, 2),
        "%clientFile% size greater than shelve allows (max %maxFiles%)."};
    static constexpr ErrorId IdentityUsed = {ErrorOf(MsgGroup::Dvcs, 107, E_FAILED, EV_USAGE, 3),
        "%change% may not be given identity %identity% because that identity has already been used by %existingChange%."};
    // Three parameters describe the imported revision and three the one it would go over; both
    // digests are shown so that the reader can tell the contents apart.
    static constexpr ErrorId NoContext = {ErrorOf(MsgGroup::Dvcs, 108, E_FAILED, EV_USAGE, 6),
        "Cannot import %importFile%%importRev% (%importDigest%) over %depotFile%%depotRev% (%digest%)"};
    static constexpr ErrorId NotCommon = {ErrorOf(MsgGroup::Dvcs, 109, E_FAILED, EV_USAGE, 2),
        "Cannot import %depotFile%%depotRev% because it is not common to both file histories."};
    static constexpr ErrorId Conflict = {ErrorOf(MsgGroup::Dvcs, 110, E_FAILED, EV_USAGE, 4),
        "Conflict: %change% %depotFile%%depotRev% (%action%)."};
    // Concerns the form of the archive path alone. ArchiveOfAnother is for a path that belongs to
    // a different depot file, and ArchiveOutsideWrite for one beyond the user's write access, so
    // the choice among them tells the reader which rule was broken.
    static constexpr ErrorId BadName = {ErrorOf(MsgGroup::Dvcs, 111, E_FAILED, EV_ILLEGAL, 2),
        "Cannot import '%depotFile%': the bundle names the archive '%lbrFile%', which is no plain depot path."};
    static constexpr ErrorId ArchiveOfAnother = {ErrorOf(MsgGroup::Dvcs, 133, E_FAILED, EV_ILLEGAL, 2),
        "Cannot import '%depotFile%': the bundle names the archive '%lbrFile%', which belongs to another depot file."};
    static constexpr ErrorId ArchiveDigest = {ErrorOf(MsgGroup::Dvcs, 134, E_FAILED, EV_ILLEGAL, 3),
        "Cannot import %depotFile%%depotRev%: its archive in the bundle does not match the revision's digest %digest%."};
    // Here bytes is the length found and size the length claimed: an archive of 90 bytes for a
    // revision listed with 100 gives "holds 90 bytes, not the 100".
    static constexpr ErrorId ArchiveSize = {ErrorOf(MsgGroup::Dvcs, 139, E_FAILED, EV_ILLEGAL, 4),
        "Cannot import %depotFile%%depotRev%: its archive holds %bytes% bytes, not the %size% the bundle gives as its size."};
    static constexpr ErrorId LockedBy = {ErrorOf(MsgGroup::Dvcs, 112, E_FAILED, EV_USAGE, 3),
        "%depotFile% - locked by %user%@%client%"};
    static constexpr ErrorId NotAllFiles = {ErrorOf(MsgGroup::Dvcs, 113, E_FAILED, EV_USAGE, 1),
        "Cannot import revisions. Not all files could be %action%."};
    static constexpr ErrorId Concurrent = {ErrorOf(MsgGroup::Dvcs, 114, E_FAILED, EV_USAGE, 2),
        "Conflict: A concurrent modification to %depotFile%%depotRev% occurred during this push/fetch/unzip operation, causing the import step to be halted."};
    // Severity is E_FATAL because the two servers disagree about which archive belongs to an
    // index; this is no condition the user can correct by changing arguments, hence the class
    // EV_FAULT.
    static constexpr ErrorId UnexpectedArchive = {ErrorOf(MsgGroup::Dvcs, 115, E_FATAL, EV_FAULT, 4),
        "Partner server sent an unexpected archive! For index %index%, the supplied archive was %lbrFile% %lbrRev%, but our archive decision was %decision%."};
    // E_FATAL, while ChangeWasPresent reports an existing change as an ordinary result with
    // E_INFO. The two are not interchangeable: Error::Test() is true for this one and false for
    // the other. RevisionPresent and FileWasPresent, and IntegPresent and IntegWasPresent, form
    // the same kind of pair.
    static constexpr ErrorId ChangePresent = {ErrorOf(MsgGroup::Dvcs, 116, E_FATAL, EV_FAULT, 1),
        "An attempt was made to import %change% into this server, but a change record for that change is already present!"};
    static constexpr ErrorId RevisionPresent = {ErrorOf(MsgGroup::Dvcs, 117, E_FATAL, EV_FAULT, 2),
        "An attempt was made to import %depotFile%%depotRev% into this server, but a revision record for that revision is already present!"};
    static constexpr ErrorId BadLbrRev = {ErrorOf(MsgGroup::Dvcs, 118, E_FAILED, EV_USAGE, 1),
        "Invalid revision number '%rev%'."};
    static constexpr ErrorId IntegPresent = {ErrorOf(MsgGroup::Dvcs, 119, E_FATAL, EV_FAULT, 4),
        "An attempt was made to import integration %toFile% %how% %fromFile% %fromRevRange% into this server, but an integration record for that integration is already present!"};
    static constexpr ErrorId ShelfOdd = {ErrorOf(MsgGroup::Dvcs, 120, E_FAILED, EV_FAULT, 0),
        "Shelf metadata odd, bailing"};
    static constexpr ErrorId ChangeWasPresent = {ErrorOf(MsgGroup::Dvcs, 121, E_INFO, EV_NONE, 1),
        "Change %change% was already present in the target repository."};
    // Worded as a condition, so it fits a run that only reports. ChangeImportedAs is the statement
    // of a finished import and gives both numbers, for example change 12 imported as change 40.
    static constexpr ErrorId ChangeWouldImport = {ErrorOf(MsgGroup::Dvcs, 122, E_INFO, EV_NONE, 1),
        "Change %change% would be imported to the target repository."};
    static constexpr ErrorId ChangeImportedAs = {ErrorOf(MsgGroup::Dvcs, 123, E_INFO, EV_NONE, 2),
        "Change %change% imported as change %finalChange%."};
    static constexpr ErrorId FileWasPresent = {ErrorOf(MsgGroup::Dvcs, 124, E_INFO, EV_NONE, 2),
        "File %depotFile%%depotRev% was already present in the target repository."};
    static constexpr ErrorId FileImportedAs = {ErrorOf(MsgGroup::Dvcs, 125, E_INFO, EV_NONE, 3),
        "File %depotFile%%depotRev% imported as %targetRev%."};
    // Informational: an integration whose revision is missing is left out and reported, and this
    // message by itself does not count as a failure.
    static constexpr ErrorId IntegIgnored = {ErrorOf(MsgGroup::Dvcs, 126, E_INFO, EV_NONE, 2),
        "Integration from %fromFile% to %toFile% ignored due to missing revision."};
    static constexpr ErrorId IntegWasPresent = {ErrorOf(MsgGroup::Dvcs, 127, E_INFO, EV_NONE, 2),
        "Integration from %fromFile% to %toFile% was already present in the target repository."};
    static constexpr ErrorId IntegImported = {ErrorOf(MsgGroup::Dvcs, 128, E_INFO, EV_NONE, 2),
        "Integration imported from %fromFile% to %toFile%."};
    static constexpr ErrorId NoArchiveEntry = {ErrorOf(MsgGroup::Dvcs, 129, E_FAILED, EV_USAGE, 1),
        "Input zip file does not contain an archive entry for %archiveEntry%."};
    // The marks %' and '% enclose literal text, not a parameter, so the count stays 0.
    static constexpr ErrorId UnzipUsage = {ErrorOf(MsgGroup::Dvcs, 130, E_FAILED, EV_USAGE, 0),
        "Usage: %'unzip [ -f -n -A -I -v -u user ] -i zipfile'%"};
    static constexpr ErrorId ArchiveOutsideWrite = {ErrorOf(MsgGroup::Dvcs, 131, E_FAILED, EV_PROTECT, 2),
        "Cannot import '%depotFile%': its archive '%lbrFile%' lies outside the paths you may write."};
    static constexpr ErrorId RetainedRevExists = {ErrorOf(MsgGroup::Dvcs, 132, E_FAILED, EV_USAGE, 3),
        "Cannot import '%depotFile%': archive revision %lbrRev% of '%lbrFile%' already exists here."};
    // The limit is given in bytes, and entry names the rows that passed it. The class EV_TOOBIG
    // sets this apart from the refusals that concern a single file.
    static constexpr ErrorId RowsPastLimit = {ErrorOf(MsgGroup::Dvcs, 253, E_FAILED, EV_TOOBIG, 2),
        "Cannot import the bundle: its rows (%entry%) pass %limit% bytes, the most cmd.memory.limit lets a command hold."};
    // clang-format on
};
