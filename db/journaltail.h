// The torn tail of a live journal. Writers append whole blocks, each ended
// by its transaction marker ("mx" or "ex"), under the file's lock; a power
// loss (or a journal cut at rest) can still leave the journal ending in a
// partial block: a record cut short, or records no marker ends. Nothing
// there was ever acknowledged (a commit returns only once its "ex" block
// is durable), but text appended after it would make the torn record part
// of the next one and stop every replay there. So before a server appends
// to its journal, a partial block at its end is cut off (under the lock,
// so a writer at work beside it loses nothing: its blocks are whole); the
// cut bytes are kept beside the journal, in the first free name of
// "<journal>.torn", "<journal>.torn.1", .... Blocks of transactions that
// never ended stay: a replay leaves them out.
//
// A journal damaged inside (text a tear cannot explain, followed by more
// transactions) is left as it is and reported.
#pragma once

#include <cstdint>
#include <functional>

#include "support/error.h"
#include "support/msggroups.h"

struct MsgJournalTail {
    // clang-format off
    static constexpr ErrorId Cut = {ErrorOf(MsgGroup::Db, 122, E_WARN, EV_FAULT, 5), "Journal %file% ended in a partial block: %bytes% byte(s) from line %line% (offset %offset%) cut off and kept in %kept%."};
    static constexpr ErrorId Damaged = {ErrorOf(MsgGroup::Db, 123, E_WARN, EV_FAULT, 2), "Journal %file% is damaged at line %line%, not at its end: left as it is."};
    static constexpr ErrorId StrayTrailer = {ErrorOf(MsgGroup::Db, 126, E_WARN, EV_FAULT, 2), "Journal %file% ended in the closing note of a rotation that did not turn over: the note, from offset %offset%, was cut off."};
    // A rotation cut short by its process's death, found at the next start or rotation (server/journal).
    static constexpr ErrorId RotationFinished = {ErrorOf(MsgGroup::Db, 135, E_WARN, EV_FAULT, 2), "Journal %file% was left by a rotation cut short: the rotation to %rotated% was finished."};
    // clang-format on
};

struct DbJournalTail {
    int64_t size = 0;       // the file's size
    int64_t whole = 0;      // where its last whole block ends
    int line = 1;           // the line that begins at whole
    bool markers = false;   // transaction markers seen at all
    bool damaged = false;   // a marker line after whole the quoting hides
};

// Scans a plain journal file. False (e set) when it cannot be read.
bool DbJournalFindTail(const StrPtr &name, DbJournalTail &tail, Error *e);

// Cuts the torn tail of the journal name (see above). Returns the bytes
// cut (0 when the journal ends whole, is missing or is left as it is);
// report gets a Cut or Damaged line. e is set when a cut was due and
// failed: the journal must not be appended to then.
int64_t DbJournalCutTornTail(const StrPtr &name, Error *report, Error *e);

// Cuts a journal trailer note that ends the live journal name alone in
// its block: a rotation makes its note durable before it renames the
// journal, and one cut short in between (a power loss before the rename
// was durable) leaves the note at the end of what is still the live
// journal, where the next text would follow a closing note. The caller
// holds db.counters, which a rotation holds from its counter's move to its
// end, so that no rotation is under way. Whether it cut; report gets a
// StrayTrailer line; e is set when the cut failed.
bool DbJournalCutStrayTrailer(const StrPtr &name, Error *report, Error *e);

// Where the lone trailer that ends the journal name (as above) begins; -1
// when it does not end in one or cannot be read. end, when given, is
// taken for the file's end.
int64_t DbJournalLoneTrailerAt(const StrPtr &name, int64_t end = -1);

// Cuts the journal trailer notes alone in their blocks that lie inside
// the live journal name, with blocks after them: a rotation's note whose
// turn never came, after which writers went on appending. Rewritten
// whole beside it ("<name>.mend", synced) and renamed over it under its
// writers' lock, so a writer waiting there appends to the new file; the
// caller holds db.counters, as above. Whether it cut; report gets a
// StrayTrailer line for each; e is set when it failed (the journal is as
// it was).
bool DbJournalCutInnerTrailers(const StrPtr &name, Error *report, Error *e);

// The same rewrite of the live journal name with its first bytes (a
// compressed rotation's copy of it, the rotated journal's text) replaced
// by head (the next journal's opening), when it is still more than bytes
// long. Whether it rewrote; e is set when it failed.
bool DbJournalReplaceStart(const StrPtr &name, int64_t bytes, const StrPtr &head, Error *e);

// Calls each with every block of the journal name that is one record
// line alone (the line, with its newline; the block's marker follows it),
// in file order, reading the whole file. False when it cannot be read.
bool DbJournalEachLoneRecord(const StrPtr &name, const std::function<void(const StrBuf &line)> &each);

// Cuts the live journal name back to size when it is expect bytes long
// (no writer appended since the caller looked), under its writers' lock,
// tells its shared sync state (journalsync.h) and makes the cut durable.
// Whether it cut; e is set when the cut failed.
bool DbJournalCutBack(const StrPtr &name, int64_t size, int64_t expect, Error *e);
