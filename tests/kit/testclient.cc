/*
 * Plays the client side of the wire protocol for tests. A run sends the protocol variables once
 * per connection, then a command, and a receive loop records each message before a handler, looked
 * up by the message's name, acts on the workspace and answers. Handlers share the client's state:
 * the result of the current run, the workspace, the scripted answers and forms, and the set of
 * handles that failed. A file delivery spans several messages, so a failure is remembered under
 * its handle and decides between confirm and decline at the end. The connection must exist before
 * a run, either to a loopback port or to a spawned child over a socket pair.
 */
#include "kit/testclient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kit/reconcileside.h"
#include "support/error.h"
#include "support/mangle.h"

// POSIX leaves it to the program to declare this variable; MergedEnvironment walks it up to its
// null entry.
extern char **environ;

namespace kit {

namespace {

// An absent variable and an empty one both come back as "". Where presence alone carries meaning
// ("commit", "noclobber", "rmdir"), the handlers test m.Get instead.
std::string Val(const WireMsg &m, const char *name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}

// Flow control messages need no handler. Loop does not list them as unhandled, and Funcs leaves
// them out unless asked for them.
bool IsFlow(const std::string &f) { return f == "flush1" || f == "compress1" || f == "compress2"; }

// Accepts a whole decimal string only: "12" passes, while "" and "12x" fail, and so does a number
// out of range, through errno. Empty input leaves *v untouched, so callers that ignore the result
// set a default beforehand.
bool ParseLL(const std::string &s, long long *v) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtoll sets errno on failure but does not reset it on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    *v = strtoll(s.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// For messages that Take has already recorded, or that need no reply. Returning true keeps the
// loop running; false would end the run as broken.
bool Quiet(TestClient &, const WireMsg &) { return true; }

// Reports how the earlier steps on a handle went. The failure mark is read before it is cleared,
// and the clearing lets the server use the same handle name again without inheriting the old
// failure.
bool ClientAck(TestClient &c, const WireMsg &m) {
    std::string h = Val(m, "handle");
    bool ok = !c.HandleFailed(h);
    c.ClearHandle(h);
    return c.Answer(m, ok);
}

// Begins a delivery under a handle. A failure is not answered here: FailHandle marks the handle,
// ClientWriteFile then drops its data, and ClientCloseFile or ClientAck sends the decline. The
// result is true either way, so the run goes on to that answer.
bool ClientOpenFile(TestClient &c, const WireMsg &m) {
    std::string h = Val(m, "handle");
    c.ClearHandle(h);
    DeliveryInfo d;
    d.path = Val(m, "path");
    d.perms = Val(m, "perms");
    d.type = Val(m, "type");
    d.digest = Val(m, "digest");
    d.noClobber = m.Get("noclobber") != nullptr;
    long long t;
    if (m.Get("time") && ParseLL(Val(m, "time"), &t)) d.modTime = t;
    // This text is reported only when there is no workspace; otherwise Open is called and has the
    // chance to replace it. The handlers below use the same pattern.
    std::string why = "no workspace for " + d.path;
    if (!c.Ws() || !c.Ws()->Open(h, d, &why)) c.FailHandle(h, why);
    return true;
}

bool ClientWriteFile(TestClient &c, const WireMsg &m) {
    std::string h = Val(m, "handle");
    // After a failed step the remaining pieces are dropped without a word, so a file of many
    // pieces yields one client error and not one for each piece.
    if (c.HandleFailed(h)) return true;
    std::string why = "no workspace";
    if (!c.Ws() || !c.Ws()->Write(h, Val(m, "data"), &why)) c.FailHandle(h, why);
    return true;
}

// Ends a delivery and gives the only answer for it. The close may carry a last piece of data,
// which is written first, and any failure since the open turns the answer into a decline.
bool ClientCloseFile(TestClient &c, const WireMsg &m) {
    std::string h = Val(m, "handle");
    bool ok = !c.HandleFailed(h) && c.Ws();
    std::string why;
    if (ok && !Val(m, "data").empty() && !c.Ws()->Write(h, Val(m, "data"), &why)) {
        c.FailHandle(h, why);
        ok = false;
    }
    // The handle is closed even when the delivery failed, since it would otherwise stay open in
    // the workspace. The commit flag is then false, as it also is when the server sent no
    // "commit".
    if (c.Ws() && c.Ws()->HasHandle(h)) {
        bool commit = ok && m.Get("commit");
        if (!c.Ws()->Close(h, commit, &why)) {
            c.FailHandle(h, why);
            ok = false;
        }
    }
    return c.Answer(m, ok);
}

// Has one message for the whole job, so it clears the old mark, acts and answers at once. A
// failure also stays marked on the handle, so a later client-Ack for it declines too.
bool ClientDeleteFile(TestClient &c, const WireMsg &m) {
    std::string h = Val(m, "handle");
    c.ClearHandle(h);
    const std::string *rmdir = m.Get("rmdir");
    std::string why = "no workspace";
    // The mere presence of "rmdir" sets the first flag; the second is set only for the value
    // "preserveCWD".
    bool ok = c.Ws() && c.Ws()->Delete(Val(m, "path"), rmdir != nullptr, rmdir && *rmdir == "preserveCWD",
                                       m.Get("noclobber") != nullptr, &why);
    if (!ok) c.FailHandle(h, why);
    return c.Answer(m, ok);
}

bool ClientChmodFile(TestClient &c, const WireMsg &m) {
    std::string why = "no workspace";
    bool ok = c.Ws() && c.Ws()->Chmod(Val(m, "path"), Val(m, "perms"), Val(m, "type"), &why);
    // No handle is involved, so the failure is recorded as a client error alone and leaves no mark
    // for later messages.
    if (!ok) c.ClientError(why);
    return c.Answer(m, ok);
}

// The server has changed the file's character set: the file is rewritten
// from "charset1" to "charset2".
bool ClientConvertFile(TestClient &c, const WireMsg &m) {
    std::string why = "no workspace";
    bool ok = c.Ws() && c.Ws()->Convert(Val(m, "path"), Val(m, "charset1"), Val(m, "charset2"), Val(m, "perms"), &why);
    if (!ok) c.ClientError(why);
    return c.Answer(m, ok);
}

// The workspace file moves from "path" to "path2" ("force": over the file
// there); only a move done on disk is confirmed.
bool ClientMoveFile(TestClient &c, const WireMsg &m) {
    std::string why = "no workspace";
    // A failed move sends nothing at all, not even a decline the request may name; the recorded
    // client error is its only trace.
    if (!c.Ws() ||
        !c.Ws()->Move(Val(m, "path"), Val(m, "path2"), m.Get("rmdir") != nullptr, m.Get("force") != nullptr, &why)) {
        c.ClientError(why);
        return true;
    }
    return c.Answer(m, true);
}

// The action dialogue: the next queued answer, as a user types it ("at",
// "ay", "am" or "s"; skip when none is left). A preview asks nothing.
bool ClientActionResolve(TestClient &c, const WireMsg &m) {
    // Returning before NextAnswer matters: a preview must not use up an answer the test queued for
    // the real resolve.
    if (m.Get("preview")) return true;
    const std::string typed = c.NextAnswer().value_or("s");
    // Text other than the three known answers counts as a skip, so a mistyped script gives
    // "rOptSkip" and no error.
    const std::string option = typed == "at"   ? "rOptTheirs"
                               : typed == "ay" ? "rOptYours"
                               : typed == "am" ? "rOptMerge"
                                               : "rOptSkip";
    return c.Answer(m, true, {{"rUserResult", option}});
}

// Answers a question about one file, and what the request carries picks the question. "digest" is
// looked at first, then "do", then the type variables, so a request with both "digest" and "type"
// is a comparison. A request with only "type" is confirmed with its own variables and nothing
// added.
bool ClientCheckFile(TestClient &c, const WireMsg &m) {
    std::string path = Val(m, "path");
    // An ignored file gets no answer. That needs both the server's "ignore" and a predicate set by
    // the test.
    if (c.ignored && m.Get("ignore") && c.ignored(path)) return true;
    if (!c.Ws()) {
        c.ClientError("no workspace for " + path);
        return c.Answer(m, false);
    }
    WireVars extra;
    std::string why;
    if (m.Get("digest")) {
        // A file the workspace no longer holds is reported missing, as a
        // real client does.
        struct stat st;
        // lstat does not follow links, so a symlink whose target is gone still counts as present.
        // Errors other than ENOENT fall through to the read below, which reports them.
        if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return c.Answer(m, true, {{"status", "missing"}});
        std::string bytes;
        long long mt;
        // A "digestType" digest is over the bytes as the workspace holds
        // them (no line-end conversion).
        const std::string digestType = Val(m, "digestType");
        if (!c.Ws()->ReadForUpload(path, digestType.empty() ? Val(m, "type") : "", &bytes, &mt, &why)) {
            c.ClientError(why);
            return c.Answer(m, false);
        }
        // A file that differs exists: the answers are "same", "exists" and
        // "missing".
        extra.emplace_back("status", SameDigest(DigestHex(bytes, digestType), Val(m, "digest")) ? "same" : "exists");
    } else if (m.Get("do")) {
        // A listing that needs no content: whether the file is there.
        struct stat st;
        // Here any lstat failure counts as missing, not just ENOENT.
        bool there = lstat(path.c_str(), &st) == 0;
        extra.emplace_back("status", there ? "exists" : "missing");
    } else if (m.Get("forceType") && !m.Get("type")) {
        // A forced type is the file's type, not detected.
        extra.emplace_back("type", Val(m, "forceType"));
    } else if (!m.Get("type")) {
        // Both limits stay 0 when the server sent none, because ParseLL leaves them alone on empty
        // input.
        long long maxText = 0, scan = 0;
        ParseLL(Val(m, "fileSize"), &maxText);
        ParseLL(Val(m, "scanSize"), &scan);
        std::string type;
        if (!c.Ws()->DetectType(path, maxText, scan, &type, &why)) {
            c.ClientError(why);
            return c.Answer(m, false);
        }
        extra.emplace_back("type", type);
    }
    return c.Answer(m, true, extra);
}

// The revision a diff compares with comes in three steps; the run keeps
// it for the test to compare.
bool ClientOpenDiff(TestClient &c, const WireMsg &m) {
    DiffStream d;
    d.path = Val(m, "path");
    d.type = Val(m, "type");
    d.flags = Val(m, "diffFlags");
    // Appending makes this stream the last one, and the write and close handlers work on the last
    // one only. Diffs therefore come one after another, not interleaved.
    c.Current().diffs.push_back(d);
    return true;
}

bool ClientWriteDiff(TestClient &c, const WireMsg &m) {
    auto &diffs = c.Current().diffs;
    // A closed stream counts as none, so stray data cannot be added to a finished diff. The error
    // is recorded and the run continues.
    if (diffs.empty() || diffs.back().closed) {
        c.ClientError("diff data without an open");
        return true;
    }
    diffs.back().data += Val(m, "data");
    return true;
}

bool ClientCloseDiff(TestClient &c, const WireMsg &m) {
    auto &diffs = c.Current().diffs;
    if (diffs.empty() || diffs.back().closed) c.ClientError("diff close without an open");
    else {
        // The close may bring the final piece, so it is added before the stream is marked closed.
        diffs.back().data += Val(m, "data");
        diffs.back().closed = true;
    }
    return true;
}

// --- The content dialogue of resolve ------------------------------------

bool ClientOpenMerge(TestClient &c, const WireMsg &m, bool threeWay) {
    const std::string h = Val(m, "handle");
    // Ending a merge under this handle first keeps the pieces of an earlier one out of the new
    // stream.
    c.EndMerge(h);
    MergeStream &s = c.Merge(h);
    s.threeWay = threeWay;
    s.path = Val(m, "path");
    s.type = Val(m, "type");
    return true;
}

bool ClientOpenMerge2(TestClient &c, const WireMsg &m) { return ClientOpenMerge(c, m, false); }
bool ClientOpenMerge3(TestClient &c, const WireMsg &m) { return ClientOpenMerge(c, m, true); }

// A conflict's three parts, once read, go into the forced result between
// markers.
void EndConflict(MergeStream &s) {
    // The parts are indexed base, theirs, yours, the order of the piece bits 1, 2 and 4. With
    // "a\n", "b\n" and "c\n" pending, forced gains ">>>> ORIGINAL\na\n==== THEIRS\nb\n====
    // YOURS\nc\n<<<<\n".
    std::string *p = s.conflictParts;
    // With nothing pending no markers are written, which lets TakePiece call this before every
    // ordinary piece.
    if (p[0].empty() && p[1].empty() && p[2].empty()) return;
    s.forced += ">>>> ORIGINAL\n" + p[0] + "==== THEIRS\n" + p[1] + "==== YOURS\n" + p[2] + "<<<<\n";
    for (int i = 0; i < 3; i++) p[i].clear();
}

// Piece bits: 1 base, 2 theirs, 4 yours, 8 merged, 16 conflict.
void TakePiece(MergeStream &s, int bits, const std::string &data) {
    // An ordinary piece ends a pending conflict, and the conflict has to be written out before the
    // piece is added or forced would lose the file's order. Bits 15 (1+2+4+8) put a common piece
    // into all three sides and both results.
    if (!(bits & 16)) EndConflict(s);
    if (bits & 1) s.base += data;
    if (bits & 2) s.theirs += data;
    if (bits & 4) s.yours += data;
    // A conflict piece goes to its side and to the pending parts, never to merged. Bits 18 (16+2)
    // add to theirs and conflictParts[1]. Further conflict pieces collect there until an ordinary
    // one, or the close, writes them out.
    if (bits & 16) {
        s.conflict = true;
        for (int i = 0; i < 3; i++)
            if (bits & (1 << i)) s.conflictParts[i] += data;
        return;
    }
    if (bits & 8) {
        s.merged += data;
        s.forced += data;
    }
}

bool ClientWriteMerge(TestClient &c, const WireMsg &m) {
    MergeStream &s = c.Merge(Val(m, "handle"));
    if (s.threeWay) {
        // Missing bits leave 0, so the piece is reported and added to no side.
        long long bits = 0;
        if (!ParseLL(Val(m, "bits"), &bits)) c.ClientError("merge piece without bits");
        TakePiece(s, (int)bits, Val(m, "data"));
    } else {
        // A two-way merge sends only their revision; yours is read from disk at the close, and the
        // base is known only by its digest.
        s.theirs += Val(m, "data");
    }
    return true;
}

// Decides as a client does by "mergeAuto", writes the chosen bytes with
// "mergePerms" and confirms with "mergeHow" and their digest; declines when
// nothing can be taken without asking.
bool ClientCloseMerge(TestClient &c, const WireMsg &m) {
    const std::string h = Val(m, "handle");
    // The stream is copied before EndMerge drops it, since the rest of the function still needs
    // it.
    MergeStream s = c.Merge(h);
    c.EndMerge(h);
    // In a two-way merge the close may carry the last piece of theirs. A three-way piece comes
    // with bits through ClientWriteMerge.
    s.theirs += s.threeWay ? "" : Val(m, "data");
    // A conflict at the very end of the file has no later piece to write it out, so it is done
    // here.
    EndConflict(s);
    if (s.path.empty()) s.path = Val(m, "path");
    WireVars echo = TestClient::Echo(m);
    const std::string confirm = Val(m, "mergeConfirm"), decline = Val(m, "mergeDecline");
    // An empty reason means nothing could be chosen, which is no client error. The result is false
    // only when sending the decline fails; a request without a decline counts as handled.
    auto refuse = [&](const std::string &why) {
        if (!why.empty()) c.ClientError(why);
        return decline.empty() || c.Send(decline, echo);
    };
    std::string yours, why;
    long long mt = 0;
    // Yours is taken from the workspace file and not from the streamed pieces, so the digest
    // confirmed later is that of the content on disk when yours is kept.
    if (!c.Ws() || !c.Ws()->ReadForUpload(s.path, s.type, &yours, &mt, &why)) return refuse(why);
    std::string how;
    const std::string mode = Val(m, "mergeAuto");
    if (!m.Get("mergeAuto")) {
        // Without "mergeAuto" the server has already chosen. If it sent no "mergeHow" either, how
        // stays empty and the merge is declined.
        how = Val(m, "mergeHow");
    } else if (mode == "auto" || mode == "safe" || mode == "force") {
        // Two-way: "digest" is the base's.
        const bool yoursIsBase = s.threeWay ? s.yours == s.base : Md5Hex(yours) == Val(m, "digest");
        // Example: only theirs changed, so yours equals the base and "theirs" is taken. If both
        // changed without conflict, "auto" takes "merged" in a three-way merge, while "safe" finds
        // nothing and declines. If neither changed, the first test wins and gives "theirs".
        const bool theirsIsBase = s.threeWay ? s.theirs == s.base : Md5Hex(s.theirs) == Val(m, "digest");
        // Force on a three-way merge does not look at who changed what; with a conflict the result
        // is the text with markers. On a two-way merge force has no merged text and chooses as
        // "safe" does.
        if (mode == "force" && s.threeWay) how = "merged";
        else if (yoursIsBase) how = "theirs";
        else if (theirsIsBase) how = "yours";
        else if (mode == "auto" && s.threeWay && !s.conflict) how = "merged";
    }
    if (how.empty()) return refuse("");
    std::string bytes = how == "theirs" ? s.theirs : how == "merged" ? (s.conflict ? s.forced : s.merged) : yours;
    const std::string perms = Val(m, "mergePerms");
    // Keeping yours needs no write, since the file already holds those bytes; at most its
    // permissions change below.
    if (how != "yours") {
        DeliveryInfo d;
        d.path = s.path;
        d.perms = perms;
        d.type = s.type;
        // The prefix keeps this write apart from a delivery that ClientOpenFile may have under the
        // plain handle name.
        const std::string handle = "merge:" + h;
        if (!c.Ws()->Open(handle, d, &why) || !c.Ws()->Write(handle, bytes, &why) || !c.Ws()->Close(handle, true, &why))
            return refuse(why);
    } else if (!perms.empty() && !c.Ws()->Chmod(s.path, perms, s.type, &why)) {
        return refuse(why);
    }
    TestClient::Put(echo, "mergeHow", how);
    // The digest covers the chosen bytes, whichever side they came from, and replaces the "digest"
    // echoed from the request.
    TestClient::Put(echo, "digest", Md5Hex(bytes));
    return confirm.empty() || c.Send(confirm, echo);
}

// Uploads one file: read it, set its permissions, then either confirm at once because the content
// is not needed, or send the open message, the data in pieces and the confirmation. The server
// names the open, write and confirm messages in the request.
bool ClientSendFile(TestClient &c, const WireMsg &m) {
    std::string bytes, why = "no workspace";
    long long mt = 0;
    if (!c.Ws() || !c.Ws()->ReadForUpload(Val(m, "path"), Val(m, "type"), &bytes, &mt, &why)) {
        c.ClientError(why);
        return c.Answer(m, false);
    }
    // The file leaves the workspace's writable state with the submit, as a
    // real client sets it: "perms" says how it stays once sent.
    if (const std::string *perms = m.Get("perms"); perms && !perms->empty())
        if (!c.Ws()->Chmod(Val(m, "path"), *perms, Val(m, "type"), &why)) c.ClientError(why);
    WireVars base = TestClient::Echo(m);
    // A graph submit names the git blob id of the content; a link's
    // target travels with a newline, as the archive expects.
    const bool graph = Val(m, "confirm") == "dm-SubmitFileGraph";
    // The blob id is taken before the newline is added, the size and MD5 after it. For a link to
    // "a/b" the id covers 3 bytes, while fileSize says 4.
    const std::string blobId = graph ? DigestHex(bytes, "GitText") : "";
    if (graph && Val(m, "type").find("symlink") != std::string::npos) bytes += "\n";
    std::string size = std::to_string(bytes.size());
    std::string digest = Md5Hex(bytes);
    // The archive already holds the content ("pendingDigest" equal to the
    // file's, or the digest check waived): only the confirmation goes.
    bool held = m.Get("skipDigestCheck") || (m.Get("pendingDigest") && Val(m, "pendingDigest") == digest);
    // Two ways to send no content: the archive has it, or the file is unchanged and both the
    // server ("revertUnchanged") and the test (skipUnchanged) allow the shortcut. Both confirm
    // with status "same".
    if (held || (c.skipUnchanged && m.Get("revertUnchanged") && Val(m, "serverDigest") == digest))
        return c.Answer(m, true,
                        {{"digest", digest}, {"time", FormatDate(mt)}, {"fileSize", size}, {"status", "same"}});
    std::string open = Val(m, "open"), write = Val(m, "write");
    if (!open.empty()) {
        WireVars v = base;
        TestClient::Put(v, "time", FormatDate(mt));
        TestClient::Put(v, "fileSize", size);
        if (!c.Send(open, v)) return false;
    }
    // With a chunkSize of 4, 10 bytes go as pieces of 4, 4 and 2; an empty file sends none.
    // chunkSize must be above 0, because the loop advances by it. The pieces carry only the handle
    // and data, not the echoed request.
    if (!write.empty())
        for (size_t at = 0; at < bytes.size(); at += c.chunkSize)
            if (!c.Send(write, {{"handle", Val(m, "handle")}, {"data", bytes.substr(at, c.chunkSize)}})) return false;
    if (graph) return c.Answer(m, true, {{"sha", blobId}, {"time", FormatDate(mt)}, {"fileSize", size}});
    return c.Answer(m, true, {{"digest", digest}, {"time", FormatDate(mt)}, {"fileSize", size}});
}

// Opens the number of extra connections the server asks for and runs "user-transmit" on each in
// its own thread. The results go to Transmits() for the test. This handler itself sends the
// confirm only when something failed.
bool ClientReceiveFiles(TestClient &c, const WireMsg &m) {
    long long peers = 0;
    ParseLL(Val(m, "peer"), &peers);
    std::vector<std::string> args = {"-t", Val(m, "token"), "-b", Val(m, "blockCount")};
    if (m.Get("scanSize")) args.insert(args.end(), {"-s", Val(m, "scanSize")});
    if (m.Get("clientSend")) args.push_back("-r");
    bool failed = false;
    // The extra connections need a port to dial. Spawn sets it to 0, so a client talking to a
    // child over a socket pair ends up here, as does a "peer" count that is missing or below 1.
    if (!c.Port() || peers < 1) {
        c.ClientError("no address for the transmit connections");
        failed = true;
    }
    std::vector<std::unique_ptr<TestClient>> clients;
    // All connections are made on this thread before any run starts, so one refusal stops the loop
    // and no thread is launched.
    for (int i = 0; !failed && i < peers; i++) {
        auto t = std::make_unique<TestClient>();
        t->SetLevel(c.Level());
        t->ProtocolVars() = c.ProtocolVars();
        t->CommandVars() = c.CommandVars();
        if (c.Ws()) t->SetWorkspace(c.Ws()->Root());
        t->skipUnchanged = c.skipUnchanged;
        t->chunkSize = c.chunkSize;
        // A streaming client keeps nothing of its transmit runs either.
        if (c.sink) t->sink = [](const WireMsg &) {};
        // The hook runs after the settings are copied, so a test can override them for one
        // connection, and before Connect, so its changes apply from the first message.
        if (c.transmitSetup) c.transmitSetup(*t, i);
        if (!t->Connect(c.Port())) {
            c.ClientError("transmit connection refused");
            failed = true;
        }
        clients.push_back(std::move(t));
    }
    // Sized before the threads start and not resized while they run, so each thread writes its own
    // element without a lock.
    std::vector<RunResult> runs(clients.size());
    if (!failed) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < clients.size(); i++)
            threads.emplace_back([&, i] { runs[i] = clients[i]->Run("user-transmit", {}, args); });
        // Joining is what makes the results below complete, and the threads hold references to
        // locals of this function.
        for (auto &t : threads) t.join();
    }
    for (RunResult &r : runs) {
        if (!r.Released() || r.WorstSeverity() >= 3 || !r.clientErrors.empty()) failed = true;
        c.Transmits().push_back(std::move(r));
    }
    const std::string confirm = Val(m, "confirm");
    if (failed && !confirm.empty()) return c.Send(confirm, TestClient::Echo(m));
    return true;
}

bool ClientInputData(TestClient &c, const WireMsg &m) {
    std::optional<std::string> form = c.NextForm();
    // A missing form is recorded, yet the confirm still goes out with empty data, so the server
    // gets its answer and the run can end normally.
    if (!form) c.ClientError("no form text scripted for " + Val(m, "confirm"));
    return c.Answer(m, true, {{"data", form ? *form : ""}});
}

bool ClientEditData(TestClient &c, const WireMsg &m) {
    std::string form = Val(m, "data");
    // Without a "confirm" the form is only being shown: it is kept for the test, or dropped when a
    // sink is set.
    if (Val(m, "confirm").empty()) {
        if (!c.sink) c.Current().forms.push_back(form);
        return true;
    }
    // Without an editor the form goes back unchanged. An editor that returns no value stands for a
    // user who gave up, and declines.
    std::optional<std::string> edited = c.editor ? c.editor(form) : std::optional<std::string>(form);
    if (!edited) return c.Answer(m, false);
    WireVars extra{{"data", *edited}};
    // "same" is added only when the server asked for the comparison, and the edited text is sent
    // all the same.
    if (m.Get("compare") && *edited == form) extra.emplace_back("compare", "same");
    return c.Answer(m, true, extra);
}

// The parts are joined with no separator, so ("ab", "c") and ("a", "bc") give the same digest.
std::string Md5Of(const std::string &a, const std::string &b = "", const std::string &c = "") {
    return Md5Hex(a + b + c);
}

std::string Scrambled(const std::string &text, const std::string &key) {
    Mangle mg;
    StrBuf out;
    Error e;
    mg.ScrambleText(StrRef(text.c_str()), StrRef(key.c_str()), out, &e);
    // A scrambling error shows only as an empty result.
    return e.Test() ? std::string() : std::string(out.Text(), (size_t)out.Length());
}

// A password as a client answers a login or passwd prompt: scrambled for
// a "mangle" challenge, else its digest, mixed with a "digest" challenge.
std::string PasswordProof(const WireMsg &m, const std::string &user, const std::string &password,
                          const std::string &keyedBy) {
    // The scrambling key is the digest of challenge and user, and with keyedBy also of that
    // password's own digest, so the new password can be read only with the old one.
    if (const std::string *mangle = m.Get("mangle"))
        return Scrambled(password, keyedBy.empty() ? Md5Of(*mangle, user) : Md5Of(*mangle, user, Md5Of(keyedBy)));
    // Example: with digest "X" the proof is MD5(MD5(password) + "X"); without a challenge it is
    // MD5(password) alone.
    const std::string *digest = m.Get("digest");
    return digest && !digest->empty() ? Md5Of(Md5Of(password), *digest) : Md5Of(password);
}

// Answers a prompt as a typing user would. Login and password changes send a proof, and prompts
// with another confirm send the text as typed.
bool ClientPrompt(TestClient &c, const WireMsg &m) {
    const std::string *fmt = m.Get("fmt0");
    const std::string text = fmt ? ExpandFormat(*fmt, m.vars) : Val(m, "data");
    // A typed callback replaces the answer queue entirely; the queue is not consulted when the
    // callback returns nothing.
    std::optional<std::string> in = c.typed ? c.typed(text) : c.NextAnswer();
    if (!in) {
        c.ClientError("end of input at the prompt \"" + text + "\"");
        // Returning false ends the run as broken, unlike most script gaps here, which are recorded
        // and passed over.
        return false;
    }
    const std::string confirm = Val(m, "confirm"), user = Val(m, "user");
    if (confirm == "dm-Login") return c.Answer(m, true, {{"data", PasswordProof(m, user, *in, "")}});
    if (confirm != "dm-Passwd") return c.Answer(m, true, {{"data", *in}});
    // The old password's prompt leaves its check (0x02) to the next turn.
    const bool old = (atoi(Val(m, "state").c_str()) & 0x02) != 0;
    std::string proof = PasswordProof(m, user, *in, old ? "" : c.OldPassword());
    // Remembered for the following prompts of the same run, whose proofs are keyed by it. Reset
    // clears it, so it does not reach the next command.
    if (old) c.OldPassword() = *in;
    return c.Answer(m, true, {{"data", proof}});
}

// "ping" measures the round trip: each message is answered with the
// echo, and the payload the server asked for (at most what it allows).
bool ClientPing(TestClient &c, const WireMsg &m) {
    const std::string *size = m.Get("fileSize");
    // A "fileSize" of "5" gives "bbbbb", "250000" is cut to 100000 bytes, and a missing or
    // non-numeric one gives an empty payload.
    const size_t n = size ? std::min<size_t>(strtoul(size->c_str(), nullptr, 10), 100000) : 0;
    return c.Answer(m, true, {{"data", std::string(n, 'b')}});
}

// Sends the token alone, without echoing the request, and uses the message "crypto" when no
// confirm is named. Without a cryptoToken callback the token is empty.
bool ClientCrypto(TestClient &c, const WireMsg &m) {
    std::string confirm = Val(m, "confirm");
    return c.Send(confirm.empty() ? "crypto" : confirm, {{"token", c.cryptoToken ? c.cryptoToken(m) : ""}});
}

}   // namespace

// Returns the first match, or null when the name is absent. The pointer leads into the record and
// lasts only as long as the record is unchanged.
const std::string *TaggedRecord::Get(std::string_view name) const {
    for (const auto &v : vars)
        if (v.first == name) return &v.second;
    return nullptr;
}

std::string TaggedRecord::Value(std::string_view name) const {
    const std::string *v = Get(name);
    return v ? *v : std::string();
}

const char *RunEndName(RunEnd e) {
    switch (e) {
    case RunEnd::Released: return "released";
    case RunEnd::Closed: return "closed";
    case RunEnd::TimedOut: return "timed out";
    case RunEnd::Broken: return "broken";
    }
    return "?";
}

// Names in the order received. They come from the stored messages, which a client with a sink does
// not keep, so the list is then empty.
std::vector<std::string> RunResult::Funcs(bool withFlow) const {
    std::vector<std::string> f;
    for (const auto &m : received)
        if (withFlow || !IsFlow(m.func)) f.push_back(m.func);
    return f;
}

// nth counts from 0 and drops only on a name that matches, because && skips the decrement
// otherwise: nth 1 gives the second message of that name. Null means there were not enough of
// them.
const WireMsg *RunResult::Find(std::string_view func, int nth) const {
    for (const auto &m : received)
        if (m.func == func && nth-- == 0) return &m;
    return nullptr;
}

int RunResult::Count(std::string_view func) const {
    int n = 0;
    for (const auto &m : received) n += m.func == func;
    return n;
}

// Without messages the result is 0, the same as for messages that are all of severity 0.
int RunResult::WorstSeverity() const {
    int w = 0;
    for (const auto &m : messages) w = std::max(w, m.severity);
    return w;
}

std::string RunResult::AllText() const {
    std::string t;
    for (const auto &m : messages) {
        if (!t.empty()) t += '\n';
        t += m.Text();
    }
    return t;
}

// Looks for the text inside one message at a time; text that runs across two messages is found
// only through AllText.
bool RunResult::HasMessage(std::string_view text) const {
    for (const auto &m : messages)
        if (m.Text().find(text) != std::string::npos) return true;
    return false;
}

// Gathers the whole course of a run in one text for a failed assertion: how it ended, the messages
// received with flow control included, then errors and unhandled names.
std::string RunResult::Describe() const {
    std::string d = std::string("run ") + RunEndName(end);
    if (!why.empty()) d += " (" + why + ")";
    d += "; received:";
    for (const auto &f : Funcs(true)) d += " " + f;
    for (const auto &m : messages) d += "\n  [" + std::string(m.SeverityWord()) + "] " + m.Text();
    for (const auto &e : clientErrors) d += "\n  client: " + e;
    for (const auto &u : unhandled) d += "\n  unhandled: " + u;
    return d;
}

TestClient::TestClient() {
    // "client" means two things: here it is the protocol level, in commandVars the workspace name.
    // SetLevel changes only this one.
    protocolVars = {{"client", std::to_string(level)}};
    commandVars = {{"client", "t-ws"},    {"cwd", "/"},       {"os", "UNIX"},    {"user", "tester"},
                   {"host", "localhost"}, {"prog", "q9test"}, {"version", "1.0"}};
    // Each client has its own copy of the handlers, so SetHandler affects one object. A name
    // listed here must also be in DefaultHandler's table, because an empty handler would be stored
    // otherwise and throw when Loop calls it.
    for (const char *f :
         {"client-Message", "client-OutputInfo", "client-HandleError", "client-OutputError", "client-ErrorPause",
          // clang-format off
          "client-OutputText", "client-OutputData", "client-OutputBinary", "client-FstatInfo", "client-FstatPartial",
          "client-Progress", "client-Ack", "client-OpenFile", "client-WriteFile", "client-CloseFile",
          "client-DeleteFile", "client-ChmodFile", "client-ConvertFile", "client-CheckFile", "client-SendFile", "client-InputData",
          "client-OpenDiff", "client-WriteDiff", "client-CloseDiff",
          "client-OpenMerge2", "client-OpenMerge3", "client-WriteMerge", "client-CloseMerge",
          // clang-format on
          "client-EditData", "client-Crypto", "client-Prompt", "client-Ping", "client-SetPassword", "client-MoveFile",
          "client-ReceiveFiles", "client-ReconcileEdit", "client-ReconcileAdd", "client-ReconcileFlush",
          "client-ExactMatch", "client-OpenMatch", "client-WriteMatch", "client-CloseMatch", "client-AckMatch",
          "client-ActionResolve"})
        handlers[f] = DefaultHandler(f);
}

TestClient::~TestClient() {
    // The peer goes before the wait, so the child is not waited for while this object still holds
    // the connection.
    peer.reset();
    // The test for child > 0 also guards the kill below: with -1 it would signal every process the
    // user may signal. The waitpid afterwards reaps the killed child, so no zombie is left.
    if (child > 0 && WaitChild(5000) < 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

// The table is built once on first use. An unknown name gives an empty Handler, which SetHandler
// takes as a request to remove the entry.
TestClient::Handler TestClient::DefaultHandler(const std::string &func) {
    static const std::map<std::string, Handler> table = {
        // clang-format off
        {"client-Message", Quiet},          {"client-OutputInfo", Quiet},     {"client-HandleError", Quiet},
        {"client-OutputError", Quiet},      {"client-ErrorPause", Quiet},     {"client-OutputText", Quiet},
        {"client-OutputData", Quiet},       {"client-OutputBinary", Quiet},   {"client-FstatInfo", Quiet},
        {"client-FstatPartial", Quiet},     {"client-Progress", Quiet},       {"client-Ack", ClientAck},
        {"client-OpenFile", ClientOpenFile}, {"client-WriteFile", ClientWriteFile},
        {"client-CloseFile", ClientCloseFile}, {"client-DeleteFile", ClientDeleteFile},
        {"client-ChmodFile", ClientChmodFile}, {"client-CheckFile", ClientCheckFile},
        {"client-ConvertFile", ClientConvertFile},
        {"client-SendFile", ClientSendFile}, {"client-InputData", ClientInputData},
        {"client-ReceiveFiles", ClientReceiveFiles},
        {"client-EditData", ClientEditData}, {"client-Crypto", ClientCrypto},
        {"client-Prompt", ClientPrompt},
        {"client-Ping", ClientPing},
        // A ticket is kept by the caller (a test reads it from the run).
        {"client-SetPassword", Quiet},
        {"client-MoveFile", ClientMoveFile},
        {"client-OpenDiff", ClientOpenDiff}, {"client-WriteDiff", ClientWriteDiff},
        {"client-CloseDiff", ClientCloseDiff},
        {"client-OpenMerge2", ClientOpenMerge2}, {"client-OpenMerge3", ClientOpenMerge3},
        {"client-WriteMerge", ClientWriteMerge}, {"client-CloseMerge", ClientCloseMerge},
        {"client-ReconcileEdit", ClientReconcileEdit}, {"client-ReconcileAdd", ClientReconcileAdd},
        {"client-ReconcileFlush", ClientReconcileFlush}, {"client-ExactMatch", ClientExactMatch},
        {"client-OpenMatch", ClientOpenMatch}, {"client-WriteMatch", ClientWriteMatch},
        {"client-CloseMatch", ClientCloseMatch}, {"client-AckMatch", ClientAckMatch},
        {"client-ActionResolve", ClientActionResolve},
        // clang-format on
    };
    auto it = table.find(func);
    return it == table.end() ? Handler() : it->second;
}

// An empty handler removes the entry, after which Loop lists such messages as unhandled and sends
// no answer to them.
void TestClient::SetHandler(const std::string &func, Handler h) {
    if (h) handlers[func] = std::move(h);
    else handlers.erase(func);
}

bool TestClient::Attach(int fd) {
    // A failed connect arrives here as a negative descriptor and leaves an existing peer as it
    // was.
    if (fd < 0) return false;
    peer = std::make_unique<WirePeer>(fd);
    // A new connection has seen no protocol message yet, so the next Run sends it again.
    protocolSent = false;
    return true;
}

// Adds the socket's real buffer sizes to the protocol variables. It needs a connection and must
// come before the first Run on it, since the protocol message is sent just once per connection.
bool TestClient::DeclareSocketBuffers() {
    if (!peer) return false;
    int snd = 0, rcv = 0;
    socklen_t n = sizeof(snd);
    if (getsockopt(peer->Fd(), SOL_SOCKET, SO_SNDBUF, &snd, &n) != 0) return false;
    // getsockopt writes the length back, so it is set again for the second call.
    n = sizeof(rcv);
    if (getsockopt(peer->Fd(), SOL_SOCKET, SO_RCVBUF, &rcv, &n) != 0 || snd <= 0 || rcv <= 0) return false;
    // A size that the test has put in itself is kept, not overwritten.
    auto has = [&](const char *name) {
        for (const auto &v : protocolVars)
            if (v.first == name) return true;
        return false;
    };
    if (!has("sndbuf")) protocolVars.emplace_back("sndbuf", std::to_string(snd));
    if (!has("rcvbuf")) protocolVars.emplace_back("rcvbuf", std::to_string(rcv));
    return true;
}

bool TestClient::Connect(int to) {
    // Kept for ClientReceiveFiles, which dials the same port for its transmit connections.
    port = to;
    return Attach(wire::ConnectLoopback(to));
}

// Starts a program with one end of a socket pair as its standard input and output and attaches to
// the other end. The true result does not mean the program could be executed: a failed execve
// shows only as a closed connection and exit status 127.
bool TestClient::Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &errPath) {
    if (argv.empty()) return false;
    port = 0;
    int sv[2];
    // With SOCK_CLOEXEC neither original descriptor survives the exec. If the child kept a copy of
    // this side's end, it would never see end of file when this side closes.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) return false;
    // Everything the child needs is built before the fork.
    std::vector<std::string> envs = MergedEnvironment(env);
    std::vector<char *> cargv, cenv;
    // execve takes pointers to non-const char but does not change the strings. It does not search
    // PATH either, so argv[0] has to be a path.
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto &e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int errFd = errPath.empty() ? -1 : open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        if (errFd >= 0) close(errFd);
        return false;
    }
    if (pid == 0) {
        // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2
        // stay open in the new program.
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        if (errFd >= 0) dup2(errFd, 2);
        execve(cargv[0], cargv.data(), cenv.data());
        // _exit skips the exit handlers and stream buffers inherited from the test process, which
        // must not run twice.
        _exit(127);
    }
    // The parent's copy of the child's end must go, or a read here would not see end of file once
    // the child exits.
    close(sv[1]);
    if (errFd >= 0) close(errFd);
    child = pid;
    return Attach(sv[0]);
}

bool TestClient::SpawnServer(const std::string &root, const std::vector<std::string> &extraArgs,
                             const std::vector<std::string> &env, const std::string &errPath,
                             const std::string &program) {
    std::vector<std::string> argv = {program.empty() ? DefaultServerProgram() : program, "-r", root, "-i"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // TZ comes first so that a TZ in env wins: MergedEnvironment keeps the later of two equal
    // names.
    std::vector<std::string> e = {"TZ=UTC"};
    e.insert(e.end(), env.begin(), env.end());
    return Spawn(argv, e, errPath);
}

// Polls every 10 ms and returns the raw waitpid status, or -1 for no child, an error or a timeout.
// After a timeout child stays set, so the caller can wait again or kill it; after success it is
// cleared, so the pid is not used twice.
int TestClient::WaitChild(int ms) {
    if (child <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        int st;
        pid_t r = waitpid(child, &st, WNOHANG);
        if (r == child) {
            child = -1;
            return st;
        }
        if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TestClient::SetLevel(int l) {
    // The member and the protocol variable change together. The server learns of it only with the
    // next protocol message, so the level has to be set before the first Run on a connection.
    level = l;
    Put(protocolVars, "client", std::to_string(l));
}

void TestClient::SetVar(const std::string &name, const std::string &value) { Put(commandVars, name, value); }

void TestClient::UnsetVar(const std::string &name) { Remove(commandVars, name); }

void TestClient::SetWorkspace(const std::string &root, bool confine) {
    ws = std::make_unique<Workspace>(root, confine);
    // "cwd" follows the workspace root, so commands run as if typed there; a test that wants
    // another directory sets it afterwards.
    SetVar("cwd", ws->Root());
}

const std::string *TestClient::ServerVar(std::string_view name) const {
    for (const auto &v : serverProtocol)
        if (v.first == name) return &v.second;
    return nullptr;
}

// Replaces the first entry of that name in its place, or appends a new one, so the order of the
// other variables does not change.
void TestClient::Put(WireVars &vars, const std::string &name, const std::string &value) {
    for (auto &v : vars)
        if (v.first == name) {
            v.second = value;
            return;
        }
    vars.emplace_back(name, value);
}

void TestClient::Remove(WireVars &vars, const std::string &name) {
    // Removes every entry of the name; erase returns the next position, so no entry is skipped.
    for (auto it = vars.begin(); it != vars.end();) it = it->first == name ? vars.erase(it) : it + 1;
}

// Copies the named variables in their order. Positional arguments, which have an empty name, are
// left out.
WireVars TestClient::Echo(const WireMsg &m, const std::set<std::string> &except) {
    WireVars v;
    for (const auto &x : m.vars)
        if (!x.first.empty() && !except.count(x.first)) v.push_back(x);
    return v;
}

// Sends the request's variables back under the name it gives for success or failure, with extra
// replacing entries of the same name. A request that names no such message needs no reply, and
// that counts as success.
bool TestClient::Answer(const WireMsg &request, bool ok, const WireVars &extra) {
    std::string to = Val(request, ok ? "confirm" : "decline");
    if (to.empty()) return true;
    WireVars v = Echo(request);
    for (const auto &x : extra) Put(v, x.first, x.second);
    return Send(to, v);
}

// Marks the handle for the later messages of the delivery and records the reason in the run's
// result.
void TestClient::FailHandle(const std::string &handle, const std::string &why) {
    failedHandles.insert(handle);
    ClientError(why);
}

std::optional<std::string> TestClient::NextAnswer() {
    // An exhausted queue gives no value, which callers can tell from a queued empty answer.
    if (answers.empty()) return std::nullopt;
    std::string a = answers.front();
    answers.pop_front();
    return a;
}

std::optional<std::string> TestClient::NextForm() {
    if (forms.empty()) return std::nullopt;
    std::string f = forms.front();
    forms.pop_front();
    return f;
}

bool TestClient::Send(std::string_view func, const WireVars &vars, const std::vector<std::string> &args) {
    if (!peer) return false;
    // The copy is only for the record and the trace; with a sink and no trace it is not built, so
    // a long streaming run does not grow in memory.
    if (!sink || trace) {
        WireMsg m;
        for (const auto &a : args) m.vars.emplace_back("", a);
        for (const auto &v : vars) m.vars.push_back(v);
        m.vars.emplace_back("func", std::string(func));
        m.func = std::string(func);
        if (trace) trace(true, m);
        if (!sink) current.sent.push_back(std::move(m));
    }
    return peer->Send(func, vars, args);
}

bool TestClient::SendProtocol() {
    protocolSent = true;
    return Send("protocol", protocolVars);
}

// Clears what belongs to a single run. Queued answers and forms stay, as a test sets them before
// Run, and so does lastReleased, which Loop needs to recognize a late "release2" of the command
// before.
void TestClient::Reset() {
    if (ws) ws->ForgetLookups();
    current = RunResult();
    transmits.clear();
    lastFunc.clear();
    oldPassword.clear();
    partial.clear();
    havePartial = false;
}

void TestClient::FlushPartial() {
    // The flag, not the content, tells whether a record was begun, so a record without variables
    // still counts.
    if (!havePartial) return;
    current.records.push_back(TaggedRecord{partial});
    partial.clear();
    havePartial = false;
}

// Sorts a message into the run's result before its handler sees it. With a sink only messages of
// severity 2 and up and decoding errors are kept.
void TestClient::Take(const WireMsg &m) {
    if (m.func == "protocol") {
        serverProtocol = Echo(m, {"func"});
        return;
    }
    if (sink) {
        // Infos are the sink's alone: their code tells them without reading
        // the rest.
        const std::string *code = m.func == "client-Message" ? m.Get("code0") : nullptr;
        // The top four bits of the code hold the severity: 268435456 >> 28 is 1 and is passed
        // over, 536870912 >> 28 is 2 and is decoded below.
        if (code && m.Get("fmt0") && (strtoul(code->c_str(), nullptr, 10) >> 28) < 2) return;
        ClientMessage cm;
        std::string why;
        if (DecodeOutput(m, &cm, &why)) {
            if (cm.severity >= 2) current.messages.push_back(std::move(cm));
        } else if (m.func == "client-Message" || m.func == "client-HandleError") {
            current.clientErrors.push_back("cannot read " + m.func + ": " + why);
        }
        return;
    }
    // One record may come in parts: each client-FstatPartial adds its variables, and the
    // client-FstatInfo adds the last ones and completes it. Two partials and one info thus give
    // one record.
    if (m.func == "client-FstatPartial" || m.func == "client-FstatInfo") {
        for (const auto &v : Echo(m, {"func"})) partial.push_back(v);
        havePartial = true;
        if (m.func == "client-FstatInfo") FlushPartial();
        return;
    }
    const std::string *data = m.Get("data");
    if (m.func == "client-OutputText") current.texts.push_back(data ? *data : "");
    else if (m.func == "client-OutputData") current.forms.push_back(data ? *data : "");
    else if (m.func == "client-OutputBinary") current.binary += data ? *data : "";
    ClientMessage cm;
    std::string why;
    if (DecodeOutput(m, &cm, &why)) current.messages.push_back(cm);
    else if (m.func == "client-Message" || m.func == "client-HandleError")
        current.clientErrors.push_back("cannot read " + m.func + ": " + why);
}

// Receives a run without sending a command, for when the test has sent its own messages.
RunResult TestClient::Collect() {
    Reset();
    return Loop();
}

// Receives until a release, an error or a handler's failure. For each message the order is record,
// trace, Take, handler, sink, so a handler finds the message already in the result.
RunResult TestClient::Loop() {
    if (peer) peer->KeepTranscript(!sink);
    while (peer) {
        WireMsg m;
        if (!peer->Receive(&m, timeoutMs)) {
            const std::string &e = peer->LastError();
            current.why = e;
            // A closed connection is told from the other errors first. The error text is used
            // before ClearError, since e refers to the peer's own string.
            current.end = peer->AtEnd() ? RunEnd::Closed : e == "timed out" ? RunEnd::TimedOut : RunEnd::Broken;
            peer->ClearError();
            break;
        }
        if (!sink) current.received.push_back(m);
        current.receivedCount++;
        lastFunc = m.func;
        if (trace) trace(false, m);
        // A "release2" right after a "release" belongs to the command before.
        if (m.func == "release2" && current.receivedCount == 1 && lastReleased) continue;
        if (m.func == "release" || m.func == "release2") {
            current.end = RunEnd::Released;
            break;
        }
        Take(m);
        auto it = handlers.find(m.func);
        if (it != handlers.end()) {
            if (!it->second(*this, m)) {
                current.end = RunEnd::Broken;
                // The peer's error is added when there is one, which tells a failed send from a
                // handler that gave up by itself.
                current.why = "answering " + m.func + (peer->LastError().empty() ? "" : ": " + peer->LastError());
                break;
            }
        } else if (m.func != "protocol" && m.func != "flush2" && !IsFlow(m.func)) {
            current.unhandled.push_back(m.func);
        }
        if (sink) sink(m);
    }
    if (!peer) {
        current.end = RunEnd::Broken;
        current.why = "not connected";
    }
    // A run may end in the middle of a record; the part received is still handed to the test.
    FlushPartial();
    // Only "release" may be followed by a "release2" that belongs to the same command, so a run
    // that ended with "release2" does not set this.
    lastReleased = current.end == RunEnd::Released && current.receivedCount && lastFunc == "release";
    return std::move(current);
}

RunResult TestClient::Run(std::string_view func, const WireVars &vars, const std::vector<std::string> &args) {
    Reset();
    // A copy, so the variables given for this call override the client's without changing them for
    // later runs.
    WireVars all = commandVars;
    for (const auto &v : vars) Put(all, v.first, v.second);
    // The protocol message goes before the first command of a connection and is skipped on later
    // ones. The chain stops at the first failure, so no command follows a protocol message that
    // could not be sent.
    if (!(peer && (protocolSent || SendProtocol()) && Send(func, all, args))) {
        current.end = RunEnd::Broken;
        current.why = peer ? "send: " + peer->LastError() : "not connected";
        return current;
    }
    return Loop();
}

void TestClient::End() {
    if (!peer) return;
    // Says goodbye before closing; the result of the send does not matter, as the connection is
    // closed in either case.
    peer->Send("release2");
    peer->Close();
}

// Builds a child's environment: inherited entries that no override names, then the overrides.
// Names are compared with their "=", so an override of "TZ=" leaves "TZDIR=" alone.
std::vector<std::string> MergedEnvironment(const std::vector<std::string> &overrides) {
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string s(*e);
        bool replaced = false;
        for (const auto &o : overrides)
            if (s.substr(0, s.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
        if (!replaced) envs.push_back(s);
    }
    // Of two overrides of one name the later holds (getenv takes the first).
    for (size_t i = 0; i < overrides.size(); ++i) {
        // Example: for "TZ=UTC" followed by "TZ=CET", the first finds a later "TZ=" and is
        // dropped, and only "TZ=CET" is added.
        const std::string name = overrides[i].substr(0, overrides[i].find('=') + 1);
        bool later = false;
        for (size_t k = i + 1; k < overrides.size() && !later; ++k)
            later = overrides[k].substr(0, overrides[k].find('=') + 1) == name;
        if (!later) envs.push_back(overrides[i]);
    }
    return envs;
}

std::string DefaultServerProgram() {
    const char *e = getenv("Q9D");
    // A non-empty Q9D in the environment wins over the built program, so the same tests can run
    // against another server binary.
    if (e && *e) return e;
#ifdef Q9_BINARY_DIR
    return std::string(Q9_BINARY_DIR) + "/q9d";
#else
    return "q9d";
#endif
}

}   // namespace kit
