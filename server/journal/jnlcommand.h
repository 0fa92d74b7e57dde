// The offline entries of the journal engine: the "-j" modes with their
// triggers and log rotation, and "-c" (a command run while every table is
// locked for writing).
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Options;
class Rh;
class ServerSettings;

// With a request handler the "journal-rotate" (after the engine released
// its locks) and "journal-rotate-lock" (under them) triggers of the
// server id, the cluster id or "any" run; without one, none. After a
// successful rotation the structured logs rotate too, unless the tunable
// "dm.rotatelogwithjnl" is 0.
int RunJournalCommandWith(const StrPtr *journal, ServerSettings *settings, const StrPtr &mode, const Options *opts,
                          const StrPtr &root, int argc, const StrPtr *argv, Error *e, Rh *rh, int coordinated,
                          int quiet);

// The command's exit status, or 0 when the locks could not be taken (e
// then holds why).
int RunLockedCommandLine(const StrPtr &command, Error *e);

// "-m": each argument an RCS archive (named without ",v") whose history
// goes to standard output as metadata records; a failure is logged with
// "%file%: metadata dump failed" and the next argument follows.
void DumpArchiveMetadata(int argc, const StrPtr *argv, Error *e);
