// Concurrent submits of one text file through a listening q9d: in each
// round every workspace edits the file at the same head and all submit
// together behind a barrier. Exactly one wins a round; afterwards every
// acknowledged revision prints as its submitter wrote it, its stored
// digest is that content's MD5, and the RCS archive (read with GNU rlog)
// holds no revision the revision table lacks.
#pragma once

// Runs the race; failures are gtest failures of the caller's test.
void RunSubmitRace(int workspaces, int rounds);
