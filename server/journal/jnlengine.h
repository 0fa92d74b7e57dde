// The journal and checkpoint engine behind every checkpoint, journal
// rotation, checkpoint dump, journal replay and journal verification:
// the "-j" modes of q9d, and the admin checkpoint and journal commands.
//
// Mode letters: "c" checkpoint then rotation, "j" rotation, "d" dump to a
// named file ("ds": with the sequential cursor), "r" replay ("rc", "rF"),
// "v" verification.
//
// A checkpoint or rotation that fails before the journal turned over
// leaves no trailer in the live journal and removes its unfinished
// checkpoint. The journal counter goes back to its old value while its
// move was in no durable journal text; once it was, a replica may have
// replayed it (replicas never lower the counter), so it stays and the
// live journal is turned over as the number this one would have taken by
// the next rotation, journal request or start.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DbEnv;
class Options;
class RhTrigger;
class ServerSettings;
class StrDict;

struct MsgJnl {
    // clang-format off
    static constexpr ErrorId UnknownFlag = {ErrorOf(MsgGroup::Server, 500, E_FAILED, EV_USAGE, 0),
        "Unknown journaling flag.  Try '%'c'%', '%'d'%', '%'j'%' or '%'r'%'."};
    static constexpr ErrorId BothZ = {ErrorOf(MsgGroup::Server, 501, E_FAILED, EV_USAGE, 0),
        "Must not use both '%'z'%' and '%'Z'%' flags"};
    static constexpr ErrorId ReplicaDirect = {ErrorOf(MsgGroup::Server, 502, E_FAILED, EV_USAGE, 0),
        "A replica may not be checkpointed directly using 'q9d -jc' or 'q9d -jj'. Use 'q9 admin checkpoint' to "
        "initiate a coordinated replica checkpoint."};
    static constexpr ErrorId NoDumpFile = {ErrorOf(MsgGroup::Server, 503, E_FAILED, EV_USAGE, 0),
        "Must specify dump file."};
    static constexpr ErrorId DumpIsTable = {ErrorOf(MsgGroup::Server, 504, E_FAILED, EV_USAGE, 1),
        "Cannot specify db name %dbname% as a dump file name."};
    static constexpr ErrorId NoFiles = {ErrorOf(MsgGroup::Server, 505, E_FAILED, EV_USAGE, 0),
        "Must specify checkpoint/journal files."};
    static constexpr ErrorId OutOfSequence = {ErrorOf(MsgGroup::Server, 506, E_FAILED, EV_ADMIN, 1),
        "%count% out of sequence journals were not replayed"};
    static constexpr ErrorId NewDatabase = {ErrorOf(MsgGroup::Server, 507, E_INFO, EV_NONE, 1),
        "Varnholt db files in '%root%' will be created if missing..."};
    static constexpr ErrorId Tracking = {ErrorOf(MsgGroup::Server, 508, E_INFO, EV_NONE, 2),
        "%command%\n%text%"};
    static constexpr ErrorId FileOutOfSequence = {ErrorOf(MsgGroup::Server, 510, E_WARN, EV_ADMIN, 1),
        "Journal %file% is out of sequence with the database: not replayed."};
    static constexpr ErrorId MetadataDumpFailed = {ErrorOf(MsgGroup::Server, 511, E_FAILED, EV_FAULT, 1),
        "%file%: metadata dump failed"};
    static constexpr ErrorId FileExists = {ErrorOf(MsgGroup::Server, 546, E_FAILED, EV_ADMIN, 1),
        "%file% exists already: a checkpoint or rotation does not write over it."};
    // What of a failed checkpoint or rotation stands, told with the cause.
    static constexpr ErrorId CheckpointNotMade = {ErrorOf(MsgGroup::Server, 547, E_FAILED, EV_ADMIN, 2),
        "Checkpoint %checkpoint% was not made and journal %journal% was not rotated: nothing of either was kept."};
    static constexpr ErrorId RotationNotMade = {ErrorOf(MsgGroup::Server, 548, E_FAILED, EV_ADMIN, 1),
        "Journal %journal% was not rotated: nothing of the rotation was kept."};
    static constexpr ErrorId CheckpointOnlyNotMade = {ErrorOf(MsgGroup::Server, 549, E_FAILED, EV_ADMIN, 1),
        "Checkpoint %checkpoint% was not made: nothing of it was kept."};
    static constexpr ErrorId CheckpointMade = {ErrorOf(MsgGroup::Server, 572, E_FAILED, EV_ADMIN, 2),
        "Checkpoint %checkpoint% and rotated journal %rotated% were made before the failure, and are kept."};
    static constexpr ErrorId RotationMade = {ErrorOf(MsgGroup::Server, 573, E_FAILED, EV_ADMIN, 2),
        "Journal %journal% was rotated to %rotated% before the failure, and the rotation is kept."};
    static constexpr ErrorId CheckpointOnlyMade = {ErrorOf(MsgGroup::Server, 574, E_FAILED, EV_ADMIN, 1),
        "Checkpoint %checkpoint% was made before the failure, and is kept."};
    static constexpr ErrorId CounterNotBack = {ErrorOf(MsgGroup::Server, 575, E_FAILED, EV_ADMIN, 1),
        "The journal counter could not be set back: it stays at %counter%, and the next rotation takes the number "
        "after it."};
    static constexpr ErrorId CounterKept = {ErrorOf(MsgGroup::Server, 576, E_FAILED, EV_ADMIN, 3),
        "The journal counter stays at %counter%: a replica may have taken its move. Journal %journal% is turned over "
        "as journal %number% by the next rotation or journal request, or at the next start."};
    static constexpr ErrorId DigestMismatch = {ErrorOf(MsgGroup::Server, 1, E_FAILED, EV_ADMIN, 3),
        "%file%: digest mismatch! Expected %expected%, actual %actual%: not replayed."};
    // clang-format on
};

// journal: the live journal's path, or null. argv: the words after the
// options (prefix, file names, table name). rotated is set to 1 after a
// successful rotation. triggers, when given, gets the variables
// "checkpoint" and "journal" and runs the "journal-rotate-lock" lines
// under the locks. 0 on success, the "-c" command's status, or the
// verification failure count; 1 whenever an error is left in e.
int RunJournalOperation(const StrPtr *journal, ServerSettings *settings, const StrPtr &mode, const Options *opts,
                        const StrPtr &root, int argc, const StrPtr *argv, int coordinated, int *rotated, int quiet,
                        RhTrigger *triggers, Error *e);

// At a server's start: a rotation of the live journal that its process's
// death cut short is finished, so that each journal's text is in one file:
// what it made whole under its rotated name is kept and the live journal
// emptied or put in place; a live journal that did not turn over is
// turned over as the number the counter was moved to (its closing note, if
// any, cut and written anew; its checkpoint removed). Logged.
void RecoverJournalRotation(const StrPtr &journal, ServerSettings *settings, const StrPtr &root, Error *e);

// The same for a server that runs on after a worker's rotation died, at
// each journal request: when the files show a rotation cut short and no
// rotation holds db.counters (one under way finishes itself), before any
// of the journal goes out. A replica or standby serves its journals as
// its pull and copy make them: nothing is done there. dm (the caller's,
// holding no table lock) reads the counter.
// wanted: the journal the request asks for (a first journal, which opens
// with nothing, is read whole only for a request of it that finds it under
// no name).
void FinishDeadRotation(Dm *dm, const StrPtr &journal, ServerSettings *settings, const StrPtr &root, int wanted,
                        Error *e);

// Whether a rotation to journal counter is under way or was cut short
// before it put the next journal in place: the opening it makes beside
// the live journal before it moves the counter names counter (a counter
// set by hand leaves none). The live journal then still holds the journal
// before counter, whatever the counter says.
bool RotationPending(const StrPtr &journal, int counter);

// Whether the live journal already opens as journal counter, its turn
// made whole (by the rotation, or by a start that finished a dead one).
bool TurnedTo(const StrPtr &journal, int counter);

// 1 when the counter "upgrade" is 0 (a database never initialised): then,
// unless quiet, the "will be created" line on standard output (and in the
// error log with alsoLog); 0 otherwise.
int NoteNewDatabase(int quiet, Dm *dm, const StrPtr &root, int alsoLog, Error *e);

// 8 with the counter "unicode" set, plus 1, 2 or 4 for the case mode.
int JournalNoteFlags(Dm *dm, Error *e);

// Prints "MD5 (base) = HEX" unless quiet; writes it as base + ".md5" when
// writtenPath is an existing regular file. Failures go to the error log.
void WriteDigestFile(const StrPtr &digest, const StrPtr &baseName, const StrPtr &writtenPath, int quiet);

// The counter "lastCheckpointAction": "SECONDS (DATE TIME ZONE) checkpoint
// ACTION"; "restored" uses the replayed checkpoint's time.
void SetLastCheckpointAction(Dm *dm, const char *action, Error *e);

// The table lists of a dump or replay: "-k"/"-K" lists (commas or blanks),
// or with two or more arguments the one table of the second argument.
void ParseTableLists(Dm *dm, const Options *opts, int argc, const StrPtr *argv, StrDict *include, StrDict *exclude,
                     StrDict **includeOut, StrDict **excludeOut, int *ckpFlags, Error *e);
