// TestClient: the protocol test client. It speaks the wire format of
// kit/wirepeer.h and plays the client side of the command protocol:
//
//   - "protocol" first (client level 83 unless set otherwise; "func" last),
//     sent once before the first command;
//   - Run(func, vars, args): one command with the per-command variables
//     ("client", "cwd", "os", "user", "host", "prog", "version"; defaults
//     overridable), then every received message is collected in order
//     until "release" (or "release2"): the transcript of the command;
//   - "flush1" is answered with "flush2" by the peer itself; the server's
//     "protocol" is kept;
//   - output is decoded as a client shows it (kit/clientmsg.h); tagged
//     records come from "client-FstatInfo", with the "client-FstatPartial"
//     messages before it merged in;
//   - with a sink set, the run streams instead: each received message is
//     handed to the sink once its handler ran, and nothing of the
//     transcript is kept (see sink below);
//   - every client request is answered by a handler from a table, one per
//     client function, doing what a client must: callbacks echo every
//     received variable but "func" and "data" and add their own results,
//     then invoke "confirm" (or "decline" when the client side failed);
//     file requests act on a real Workspace. Tests replace any handler (to
//     send a bad token, a wrong digest, to decline).
//
// A handler returns false only when the connection failed; what the client
// side could not do (a file not written, a digest mismatch) goes into the
// run's clientErrors and the request is declined.
//
// Not thread-safe: one test thread drives one client.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clientmsg.h"
#include "kit/wirepeer.h"
#include "kit/workspace.h"

namespace kit {

struct TaggedRecord {
    WireVars vars;
    const std::string *Get(std::string_view name) const;
    std::string Value(std::string_view name) const;   // empty when absent
};

// A revision streamed for the client's own diff ("client-OpenDiff",
// "client-WriteDiff", "client-CloseDiff").
struct DiffStream {
    std::string path, type, flags;   // "path", "type", "diffFlags" of the open
    std::string data;
    bool closed = false;
};

// What the server streamed for one content resolve under a handle: their
// bytes of a two-way choice ("client-OpenMerge2", "client-WriteMerge"), or
// the pieces of a three-way merge ("client-OpenMerge3", "client-WriteMerge"
// with "bits") rebuilt into the base, theirs, yours and the merged result;
// "forced" is the merged result with conflict markers of the client's own.
struct MergeStream {
    bool threeWay = false;
    std::string path, type;
    std::string base, theirs, yours, merged, forced;
    bool conflict = false;
    std::string conflictParts[3];   // base, theirs, yours of the conflict being read
};

enum class RunEnd {
    Released,   // "release" (or "release2") arrived
    Closed,     // the server closed the connection
    TimedOut,   // nothing came in time
    Broken,     // a damaged frame, or a send failed
};

struct RunResult {
    RunEnd end = RunEnd::Closed;
    std::string why;                       // when not released
    std::vector<WireMsg> sent;             // what this client sent, in order
    std::vector<WireMsg> received;         // every message received, in order
    std::vector<ClientMessage> messages;   // decoded errors and infos
    std::vector<TaggedRecord> records;
    std::vector<std::string> texts;          // "client-OutputText" data
    std::vector<std::string> forms;          // "client-OutputData" data
    std::string binary;                      // "client-OutputBinary" data
    std::vector<DiffStream> diffs;           // revisions streamed for a diff
    std::vector<DiffStream> matches;         // revisions streamed for move matching
    std::vector<std::string> clientErrors;   // what the client side failed to do
    std::vector<std::string> unhandled;      // requests no handler took
    size_t receivedCount = 0;                // messages received, kept or not

    bool Released() const { return end == RunEnd::Released; }
    // Received function names in order; flow-control messages ("flush1",
    // "compress1", "compress2") only when asked for.
    std::vector<std::string> Funcs(bool withFlow = false) const;
    const WireMsg *Find(std::string_view func, int nth = 0) const;
    int Count(std::string_view func) const;
    int WorstSeverity() const;
    // Every message's text, one per line.
    std::string AllText() const;
    // Is there a message whose text holds this?
    bool HasMessage(std::string_view text) const;
    // Why the run went as it did, for test failure output.
    std::string Describe() const;
};

const char *RunEndName(RunEnd e);

class TestClient {
public:
    using Handler = std::function<bool(TestClient &, const WireMsg &)>;

    TestClient();
    ~TestClient();
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    // Connections. Connect: loopback TCP. Spawn: runs a program whose
    // standard input and output are this client's socket (standard error
    // goes to errPath, or stays when empty); env entries "NAME=VALUE" are
    // added to the environment. SpawnServer: "q9d -r root -i" plus extras,
    // with TZ=UTC (program: another q9d).
    bool Connect(int port);
    bool Attach(int fd);
    bool Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               const std::string &errPath = "");
    bool SpawnServer(const std::string &root, const std::vector<std::string> &extraArgs = {},
                     const std::vector<std::string> &env = {}, const std::string &errPath = "",
                     const std::string &program = "");
    bool Connected() const { return peer != nullptr; }
    // Closes the connection: a spawned program sees end of input.
    void Hangup() { peer.reset(); }
    int ChildPid() const { return child; }
    // Exit status of the spawned program (as waitpid gives it), or -1 when
    // it has not exited in time.
    int WaitChild(int timeoutMs = 10000);

    // What is sent.
    void SetLevel(int level);   // the "client" protocol variable
    int Level() const { return level; }
    WireVars &ProtocolVars() { return protocolVars; }
    // Names the connection's socket buffers in the protocol message
    // ("sndbuf", "rcvbuf"), as a real client does: the server then keeps as
    // much in flight as they hold, instead of its smallest window. Values
    // already set stay. False when not connected through a socket.
    bool DeclareSocketBuffers();
    WireVars &CommandVars() { return commandVars; }
    void SetVar(const std::string &name, const std::string &value);
    void UnsetVar(const std::string &name);
    void SetTimeout(int ms) { timeoutMs = ms; }
    bool ProtocolSent() const { return protocolSent; }

    // The workspace the file requests act on (none: they fail).
    void SetWorkspace(const std::string &root, bool confine = true);
    Workspace *Ws() { return ws.get(); }

    bool SendProtocol();
    // One command: the per-command variables (overridden by vars), the
    // positional arguments, "func" last. "protocol" goes first when not
    // sent yet.
    RunResult Run(std::string_view func, const WireVars &vars = {}, const std::vector<std::string> &args = {});
    // Collects until "release" without sending anything first.
    RunResult Collect();
    // Sends one message as it is (recorded in the current run's "sent").
    bool Send(std::string_view func, const WireVars &vars = {}, const std::vector<std::string> &args = {});
    // "release2", then closes the connection.
    void End();

    // The server's "protocol" variables (empty until it came).
    const WireVars &ServerProtocol() const { return serverProtocol; }
    const std::string *ServerVar(std::string_view name) const;

    // Handlers. A function without one is recorded as unhandled.
    void SetHandler(const std::string &func, Handler h);
    static Handler DefaultHandler(const std::string &func);

    // Scripted answers.
    void QueueForm(const std::string &text) { forms.push_back(text); }   // for "client-InputData"
    // For "client-Prompt": what the user types at the prompt (its text
    // given), or nullopt at the end of input, which fails the command at
    // once. Default: the queued answers, in order. Passwords go out as a
    // client sends them (digest or scrambled, as the prompt asks).
    std::function<std::optional<std::string>(const std::string &prompt)> typed;
    // The same answers serve "client-ActionResolve": "at", "ay", "am", "s".
    void QueueAnswer(const std::string &text) { answers.push_back(text); }
    // For "client-EditData": the edited form, or nullopt to decline.
    std::function<std::optional<std::string>(const std::string &form)> editor;
    // For "client-Crypto": the "token" to answer with.
    std::function<std::string(const WireMsg &challenge)> cryptoToken;
    // Ignore rules of adds: true leaves the file out.
    std::function<bool(const std::string &path)> ignored;
    // Called with every message sent (out true) and received.
    std::function<void(bool out, const WireMsg &m)> trace;
    // Streaming: with a sink, every received message goes to it as it
    // comes (after its handler) and the run keeps neither what was sent
    // nor what was received, nor infos, tagged records, texts or forms:
    // only warnings and errors (for WorstSeverity, HasMessage and
    // Describe), client errors, the unhandled and receivedCount. Memory
    // then stays flat however long the output.
    std::function<void(const WireMsg &m)> sink;
    // Uploads: with "serverDigest" equal to the file's digest and
    // "revertUnchanged" offered, send no content, only the confirmation
    // with "status" "same".
    bool skipUnchanged = false;
    // Upload chunk size of "lbr-WriteFile".
    size_t chunkSize = 65536;
    // Parallel transfer: "client-ReceiveFiles" opens "peer" more
    // connections to the port this client connected to (a spawned "-i"
    // server has none: the request then fails), each a TestClient of the
    // same protocol and command variables and workspace root, and runs
    // "user-transmit" on each in its own thread; when one fails and the
    // request names a "confirm", that goes back on this connection.
    // transmitSetup adjusts each of them (its number given) before it
    // connects; the transmit runs of the current command are kept (with a
    // sink set, as streamed runs).
    std::function<void(TestClient &, int)> transmitSetup;
    std::vector<RunResult> &Transmits() { return transmits; }
    int Port() const { return port; }

    // For handlers.
    WirePeer &Peer() { return *peer; }
    RunResult &Current() { return current; }
    void ClientError(const std::string &why) { current.clientErrors.push_back(why); }
    // Every received variable but the excluded ones (default "func" and
    // "data"): the generic echo of a callback.
    static WireVars Echo(const WireMsg &m, const std::set<std::string> &except = {"func", "data"});
    static void Put(WireVars &vars, const std::string &name, const std::string &value);
    static void Remove(WireVars &vars, const std::string &name);
    // Invokes "confirm" (with extra variables over the echo) when ok, else
    // "decline" when the request names one.
    bool Answer(const WireMsg &request, bool ok, const WireVars &extra = {});
    // Client-side failure of a delivery handle, answered at its "client-Ack".
    void FailHandle(const std::string &handle, const std::string &why);
    bool HandleFailed(const std::string &handle) const { return failedHandles.count(handle) != 0; }
    void ClearHandle(const std::string &handle) { failedHandles.erase(handle); }
    std::optional<std::string> NextForm();
    std::optional<std::string> NextAnswer();
    // The old password typed in this command (keys the new ones of passwd).
    std::string &OldPassword() { return oldPassword; }
    // The content dialogue's stream under a handle (made on first use),
    // and its end.
    MergeStream &Merge(const std::string &handle) { return merges[handle]; }
    void EndMerge(const std::string &handle) { merges.erase(handle); }

private:
    void Reset();
    RunResult Loop();
    void Take(const WireMsg &m);
    void FlushPartial();

    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Workspace> ws;
    int port = 0;
    std::vector<RunResult> transmits;
    int child = -1;
    int level = 83;
    int timeoutMs = 60000;   // generous: a loaded machine may be slow, never wrong
    bool protocolSent = false;
    WireVars protocolVars;
    WireVars commandVars;
    WireVars serverProtocol;
    std::map<std::string, Handler> handlers;
    std::set<std::string> failedHandles;
    std::deque<std::string> forms;
    std::deque<std::string> answers;
    std::string oldPassword;
    std::map<std::string, MergeStream> merges;
    RunResult current;
    WireVars partial;
    bool havePartial = false;
    bool lastReleased = false;
    std::string lastFunc;   // of the latest received message
};

// The process environment with "NAME=VALUE" entries put over it.
std::vector<std::string> MergedEnvironment(const std::vector<std::string> &overrides);
// The q9d program of this build ($Q9D when set).
std::string DefaultServerProgram();

}   // namespace kit
