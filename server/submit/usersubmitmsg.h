// Messages of the submit command, its transfer and commit callbacks.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the texts that the submit and transmit commands put into an Error, each a compile-time
// constant of a code and a format string. ErrorOf takes the message group, a number, the severity,
// a generic category and the argument count. That count equals the number of %name% placeholders
// in the text, so Renamed, with %change% and %newChange%, says 2. Text between %' and '% is
// literal syntax and holds no placeholder. The numbers do not follow the order of declaration, so
// a new entry's number cannot be found by counting on from its neighbour.
struct MsgUserSubmit {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 300, E_FAILED, EV_USAGE, 0),
        "Usage: %'submit [ -i -s -r -f option --noretransfer option ] [ -c changelist# | -e shelvedChange# | "
        "-d description ] [file]'%"};
    // Covers the -c form alone. Like UsageE and UsageD it lists just what goes with its own
    // option, while Usage shows the three forms as alternatives.
    static constexpr ErrorId UsageC = {ErrorOf(MsgGroup::Server, 301, E_FAILED, EV_USAGE, 0),
        "Usage: %'submit [ -r -f option --noretransfer 0 | 1 ] -c changelist#'%"};
    static constexpr ErrorId UsageE = {ErrorOf(MsgGroup::Server, 302, E_FAILED, EV_USAGE, 0),
        "Usage: %'submit -e shelvedChange#'%"};
    static constexpr ErrorId UsageD = {ErrorOf(MsgGroup::Server, 303, E_FAILED, EV_USAGE, 0),
        "Usage: %'submit [ -r -f option ] -d description [ file ]\n'%"};
    static constexpr ErrorId Submitting = {ErrorOf(MsgGroup::Server, 304, E_INFO, EV_NONE, 1),
        "Submitting change %change%."};
    static constexpr ErrorId Submitted = {ErrorOf(MsgGroup::Server, 305, E_INFO, EV_NONE, 1),
        "%change% submitted."};
    static constexpr ErrorId Renamed = {ErrorOf(MsgGroup::Server, 306, E_INFO, EV_NONE, 2),
        "%change% renamed %newChange% and submitted."};
    // Takes the number of the change to retry. For change 12 the tail reads 'q9 submit -c 12': the
    // outer quotes are part of the sentence, and the blank before %change% stands outside the
    // literal part.
    static constexpr ErrorId Aborted = {ErrorOf(MsgGroup::Server, 1013, E_FAILED, EV_NONE, 1),
        "Submit aborted -- fix problems then use '%'q9 submit -c'% %change%'."};
    // The words "problems above" make sense only after the individual errors have been reported.
    // Aborted and ValidationFailed have no such reference and can stand alone.
    static constexpr ErrorId Failed = {ErrorOf(MsgGroup::Server, 308, E_FAILED, EV_NONE, 1),
        "Submit failed -- fix problems above then use '%'q9 submit -c'% %change%'."};
    static constexpr ErrorId NoDefaultFiles = {ErrorOf(MsgGroup::Server, 309, E_FAILED, EV_EMPTY, 0),
        "No files to submit from the default changelist."};
    static constexpr ErrorId NoFiles = {ErrorOf(MsgGroup::Server, 310, E_FAILED, EV_EMPTY, 0),
        "No files to submit."};
    // userTransmit sets this after its batch flush, when errors are recorded for the handle of the
    // files it took from the client and no other error is pending. It names no file, so the
    // details have to come from earlier messages.
    static constexpr ErrorId NotTransferred = {ErrorOf(MsgGroup::Server, 311, E_FAILED, EV_CLIENT, 0),
        "Some file(s) could not be transferred from client."};
    // userTransmit hands this to its option parser, so it answers options that do not parse. The
    // parser also accepts -b, -p, -r and -s, which the text leaves out.
    static constexpr ErrorId TransmitUsage = {ErrorOf(MsgGroup::Server, 485, E_FAILED, EV_USAGE, 0),
        "Usage: %'transmit -t taskid'%"};
    // Needs both digests besides the file name, and the client's comes before the server's.
    // Swapping them would still format, but would blame the wrong side.
    static constexpr ErrorId Corrupted = {ErrorOf(MsgGroup::Server, 312, E_FAILED, EV_CLIENT, 3),
        "%clientFile% corrupted during transfer %clientDigest% vs %serverDigest%"};
    static constexpr ErrorId FilesChanged = {ErrorOf(MsgGroup::Server, 313, E_FAILED, EV_NONE, 0),
        "Files newly opened or reverted during submission."};
    // No separator stands between file and revision, so the revision argument must bring its own:
    // "edit", "//depot/a" and "#3" give "edit //depot/a#3". UnchangedReverted and UnchangedMoved
    // join theirs in the same way.
    static constexpr ErrorId Action = {ErrorOf(MsgGroup::Server, 314, E_INFO, EV_NONE, 3),
        "%action% %depotFile%%depotRev%"};
    // Needs two names, the file being added and then the one it collides with. CollidesDir takes
    // one, because its text does not name the directory.
    static constexpr ErrorId CollidesFile = {ErrorOf(MsgGroup::Server, 315, E_FAILED, EV_NONE, 2),
        "Cannot add file '%depotFile%', filename collides with an existing file '%depotFile2%'."};
    static constexpr ErrorId CollidesDir = {ErrorOf(MsgGroup::Server, 316, E_FAILED, EV_NONE, 1),
        "Cannot add file '%depotFile%', filename collides with an existing directory path in the depot."};
    // Informational although it tells of a conflict: it describes one file, while CouldntLock is
    // the E_FAILED message about locking. Code that must stop the submit cannot rely on the
    // severity of this line.
    static constexpr ErrorId LockedBy = {ErrorOf(MsgGroup::Server, 317, E_INFO, EV_NONE, 3),
        "%depotFile% - already locked by %user%@%client%"};
    static constexpr ErrorId OutOfDate = {ErrorOf(MsgGroup::Server, 318, E_FAILED, EV_NONE, 0),
        "Out of date files must be resolved or reverted."};
    // Also a line about one file at info severity; OutOfDate and MergesPending are the messages
    // that carry a failure.
    static constexpr ErrorId MustResolve = {ErrorOf(MsgGroup::Server, 319, E_INFO, EV_NONE, 1),
        "%depotFile% - must %'resolve'% before submitting"};
    static constexpr ErrorId FormNotYet = {ErrorOf(MsgGroup::Server, 1012, E_FAILED, EV_NOTYET, 0),
        "Submitting through the change form is not available yet; use -d or -c."};
    static constexpr ErrorId NewerClient = {ErrorOf(MsgGroup::Server, 322, E_FAILED, EV_UPGRADE, 0),
        "You must use newer client software in order to enable bypass of file transfers."};
    static constexpr ErrorId Tampered = {ErrorOf(MsgGroup::Server, 323, E_FAILED, EV_NONE, 1),
        "%clientFile% tampered with after resolve - edit or revert."};
    static constexpr ErrorId CounterMax = {ErrorOf(MsgGroup::Server, 324, E_WARN, EV_NONE, 3),
        "Warning: '%counterName%' counter is now %counterValue%, maximum allowed is %counterMax%"};
    static constexpr ErrorId Locking = {ErrorOf(MsgGroup::Server, 325, E_INFO, EV_NONE, 1),
        "Locking %unlockedCount% files ..."};
    static constexpr ErrorId NotOpenedHere = {ErrorOf(MsgGroup::Server, 326, E_FAILED, EV_ILLEGAL, 1),
        "%depotFile% is not opened in this change."};
    static constexpr ErrorId AddOfExisting = {ErrorOf(MsgGroup::Server, 327, E_INFO, EV_NONE, 2),
        "%depotFile% - %action% of added file; must %'revert'%"};
    static constexpr ErrorId ChangeOfDeleted = {ErrorOf(MsgGroup::Server, 328, E_INFO, EV_NONE, 2),
        "%depotFile% - %action% of deleted file; must %'revert'%"};
    static constexpr ErrorId AlreadySubmitted = {ErrorOf(MsgGroup::Server, 329, E_FAILED, EV_CONTEXT, 1),
        "Change %change% is already committed."};
    static constexpr ErrorId UnknownChange = {ErrorOf(MsgGroup::Server, 330, E_FAILED, EV_UNKNOWN, 1),
        "Change %change% unknown."};
    // A warning, because the text says the file is already submitted. Raising it to E_FAILED would
    // present a finished submit as one to be repeated.
    static constexpr ErrorId RefreshFailed = {ErrorOf(MsgGroup::Server, 331, E_WARN, EV_NONE, 1),
        "%depotFile% - submitted, but its workspace copy could not be refreshed."};
    static constexpr ErrorId UnchangedReverted = {ErrorOf(MsgGroup::Server, 1010, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - unchanged, reverted"};
    static constexpr ErrorId UnchangedMoved = {ErrorOf(MsgGroup::Server, 333, E_INFO, EV_NONE, 2),
        "%depotFile%%depotRev% - unchanged, moved to default changelist"};
    static constexpr ErrorId ValidationFailed = {ErrorOf(MsgGroup::Server, 334, E_FAILED, EV_NONE, 1),
        "Submit validation failed -- fix problems then use '%'q9 submit -c'% %change%'."};
    static constexpr ErrorId CouldntLock = {ErrorOf(MsgGroup::Server, 464, E_FAILED, EV_NONE, 0),
        "File(s) couldn't be locked."};
    static constexpr ErrorId MergesPending = {ErrorOf(MsgGroup::Server, 465, E_FAILED, EV_NONE, 0),
        "Merges still pending -- use '%'resolve'%' to merge files."};
    static constexpr ErrorId NoncurrentStream = {ErrorOf(MsgGroup::Server, 466, E_FAILED, EV_USAGE, 1),
        "Can't submit from a noncurrent stream client '%stream%'."};
    static constexpr ErrorId OwnerSubmit = {ErrorOf(MsgGroup::Server, 467, E_FAILED, EV_PROTECT, 2),
        "Currently only user '%user%' can submit to stream '%stream%'."};
    static constexpr ErrorId BecameUnlocked = {ErrorOf(MsgGroup::Server, 468, E_FAILED, EV_NONE, 1),
        "%depotFile% became unlocked!"};
    static constexpr ErrorId JustLocked = {ErrorOf(MsgGroup::Server, 469, E_FAILED, EV_NONE, 3),
        "%depotFile% was just locked by %user% on %client%!"};
    // The opposite of NoShelvedFiles: one refuses a change because it has shelved files, the other
    // because it has none. Both take the change number, so mixing them up would compile and
    // mislead the user.
    static constexpr ErrorId HasShelvedFiles = {ErrorOf(MsgGroup::Server, 70, E_FAILED, EV_CONTEXT, 1),
        "Change %change% has shelved files --  cannot submit."};
    static constexpr ErrorId NoShelvedFiles = {ErrorOf(MsgGroup::Server, 86, E_FAILED, EV_CONTEXT, 1),
        "Change %change% does not have shelved files --  cannot submit."};
    // Counterpart of Aborted for a shelved change. The retry hint has to name -e here, and FailedE
    // differs from Failed in the same way.
    static constexpr ErrorId AbortedE = {ErrorOf(MsgGroup::Server, 87, E_FAILED, EV_NONE, 1),
        "Submit aborted -- fix problems then use '%'q9 submit -e'% %change%'."};
    static constexpr ErrorId FailedE = {ErrorOf(MsgGroup::Server, 88, E_FAILED, EV_NONE, 1),
        "Submit failed -- fix problems above then use '%'q9 submit -e'% %change%'."};
    static constexpr ErrorId EdgeRefused = {ErrorOf(MsgGroup::Server, 89, E_FAILED, EV_NOTYET, 1),
        "Edge Server submit from '%client%' is refused. This server has not been configured as a Commit Server, "
        "and will not accept such requests. To accept such requests, please use the '%'q9 server'%' and "
        "'%'q9 serverid'%' commands to configure the Commit Server behaviors."};
    // The blank after -c lies inside the literal part, so %change% follows it directly: 12 gives
    // 'q9 submit -c 12'. The second argument ends the sentence and is a separate value.
    static constexpr ErrorId UseSubmitC = {ErrorOf(MsgGroup::Server, 335, E_INFO, EV_NONE, 2),
        "Use '%'q9 submit -c '%%change%' to submit file(s) in pending %newChange%."};
    static constexpr ErrorId ResumeResubmit = {ErrorOf(MsgGroup::Server, 788, E_INFO, EV_NONE, 0),
        "After resolving merge conflicts, run resubmit with the '-R' flag to resume the resubmit process."};
    static constexpr ErrorId UnsubmittedPending = {ErrorOf(MsgGroup::Server, 789, E_FAILED, EV_NOTYET, 0),
        "Submit is not allowed with unsubmitted changes pending. Use the resubmit command to resolve merge "
        "conflicts and resubmit or delete all unsubmitted changes prior to initiating a submit operation."};
    static constexpr ErrorId IdentityNeedsServerId = {ErrorOf(MsgGroup::Server, 1023, E_FAILED, EV_NOTYET, 0),
        "The change could not be submitted, because this server has no serverid, but the "
        "%'submit.identity=serverid'% configuration requires that a serverid be used."};
    // An edge server's submit, in the replication group.
    static constexpr ErrorId LockedOnCommit = {ErrorOf(MsgGroup::Replica, 551, E_INFO, EV_NONE, 0),
        "File(s) couldn't be locked because they are locked by a workspace on the Commit Server."};
    // A failure of the usage category, unlike the informational LockedOnCommit beside it. Both are
    // numbered in the Replica group, apart from the Server numbers above.
    static constexpr ErrorId ParallelNeedsAddress = {ErrorOf(MsgGroup::Replica, 552, E_FAILED, EV_USAGE, 0),
        "Parallel submit requires 'ExternalAddress' field in edge server spec to be set --  cannot submit."};
    // clang-format on
};
