// What the request handler's content paths share: the librarian handle of
// uploads and merges, the grep request, and the configuration the
// handler's data-manager services take from its settings.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "support/digest.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class Lbr;
class LbrFlushBatch;
class Rh;
class RegexMatcher;
class ServerSettings;
struct DmrRev;
struct DmServicesConfig;

// DmServices' configuration from the handler's settings.
void RhServicesConfig(ServerSettings &settings, DmServicesConfig &out);

// The "dm-FaultFile" callback name, bound to the variables of a delivery
// that the proxy echoes and the fault acts on (revision, path, the row and
// callback of the acknowledgement): get gives each variable's value or null.
StrBuf RhFaultName(const std::function<const StrPtr *(const char *)> &get);

// A named upload target: an archive object opened for writing, a failed
// mark (the LastChance error flag) and, when content is verified, the
// running digest of the data written.
class LbrHandle : public LastChance {
public:
    explicit LbrHandle(Lbr *archive = nullptr) : lbr(archive) {}
    ~LbrHandle() override;
    // Null when the archive could not be opened (the handle is failed).
    Lbr *Archive() const { return lbr; }
    void SetArchive(Lbr *archive) { lbr = archive; }
    MD5 *Digest() const { return digest.get(); }
    void StartDigest() { digest = std::make_unique<MD5>(); }
    // Fails the handle, keeping the first reason (the system's, for a
    // full disk) for the message that reports the failure.
    void Fail(const Error &why) {
        if (!reason.Test()) reason = why;
        SetError();
    }
    const Error &Reason() const { return reason; }
    // The bytes written through the handle, and the most it takes (0: no
    // bound); past the bound the handle fails and writes no more.
    void Bound(int64_t most) { bound = most; }
    bool Take(int64_t bytes) {
        received += bytes;
        return !bound || received <= bound;
    }
    int64_t Received() const { return received; }

private:
    Error reason;
    int64_t received = 0;
    int64_t bound = 0;
    Lbr *lbr;
    std::unique_ptr<MD5> digest;
};

// Fails the upload target the request's "handle" names, with the reason
// its checkin reports; nothing when there is none.
void RhFailTransferHandle(Rh *rh, const Error &why);
// The upload target of "handle": the bytes it has taken (-1 when there is
// none), and the most it takes.
int64_t RhTransferHandleReceived(Rh *rh);
void RhBoundTransferHandle(Rh *rh, int64_t most);
// Rh::CloseTransferHandle whose check-in the batch makes durable (null:
// durable before it returns).
void RhCloseTransferHandle(Rh *rh, LbrFlushBatch *batch, Error *e);
// The token of a submit's "dm-Transfer" exchange covers the revision; a
// shelve's also the handle and "shelved" as the server sent them, so that
// a client cannot present a shelve as an edge submit. The check gives 0
// for a submit, 1 a shelve, 2 the shelve of an edge submit.
void RhShelveTransferBinding(const StrPtr &depotRec, const StrPtr &handle, const StrPtr &shelved, StrBuf &out);
int RhCheckTransferToken(Rh *rh, Error *e);

// A whole revision about to go out (print): when its digest is known,
// its type expands no keywords and "lbr.verify.out" is on, its archive's
// content is checked against the digest before any of it is sent. False
// with the damage in e (also written to the log). A revision small enough
// to hold is read only once: held then gives its content for sending in
// place of the caller's archive.
bool RhCheckedContent(Rh *rh, const DmrRev &rev, std::unique_ptr<Lbr> &held, Error *e);

// Whether the protections the command loaded give its caller the read
// right on depotPath: that right alone, since the client's view and a file
// argument's other maps are no part of what a revision's text may reach.
// False, e untouched, when they do not; e set when they cannot be read.
bool RhCallerMayRead(Rh *rh, const StrPtr &depotPath, Error *e);

// Removes the temporary files ("tmp.PID.N") that servers killed while
// writing an archive left in the local depots' archive directories: those
// modified before the time given whose process is gone. The count removed.
int RhSweepDepotTemps(ServerSettings *settings, int64_t before, Error *e);

// One grep command's request, and what carries from one revision to the
// next.
struct RhGrep {
    enum Output { LINES = 0, FILES_WITH_MATCH = 1, FILES_WITHOUT_MATCH = 2 };
    RegexMatcher *matcher = nullptr;   // the command's, compiled
    StrBuf pattern;                    // its text (an anchored one is matched once a line)
    int output = LINES;
    int lineNumbers = 0;
    int quiet = 0;   // no line-length warnings
    int before = 0, after = 0;
    int found = 0;     // some line matched
    int printed = 0;   // an earlier revision printed lines
};

// The before-context of one revision's scan.
struct RhGrepContext {
    struct Line {
        int number;
        StrBuf text;
    };
    std::deque<Line> ring;
    int lastPrinted = 0;
    int afterLeft = 0;
    bool separatorDue = false;
    bool separatorPending = false;
};
