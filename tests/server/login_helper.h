// A server root for the authentication tests: users with passwords,
// methods and tickets, "auth" triggers that are /bin/sh scripts, and the
// client side of the prompts (password, second-factor code) as a client
// computes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "tests/server/gate_helper.h"

struct AuthTrig {
    std::string name;
    int type;
    std::string path;   // "auth" for authentication triggers
    std::string action;
};

class AuthServer : public GateServer {
public:
    // A user row as the user form writes it; auth 0x10 asks for a second
    // factor.
    // With a ticket secret (32 hex digits) the user holds a valid ticket
    // for all hosts: the client's K is MD5(secret).
    void PutAuthUser(const std::string &name, const std::string &password, int auth = 0, int type = 0,
                     const std::string &ticketSecret = "");
    void PutTriggers(const std::vector<AuthTrig> &lines);
    void PutTicketRow(const DmrTicket &row);
    // The user in a group with this ticket timeout (-1 unlimited).
    void PutGroupTimeout(const std::string &group, const std::string &user, int timeout);
    void PutUserRow(DmrUser &row);
    // An executable /bin/sh script in the root; its path.
    std::string Script(const std::string &name, const std::string &body);

    bool User(const std::string &name, DmrUser *row);
    std::vector<DmrTicket> Tickets(const std::string &user);
    // The one ticket row of the user (a test failure when not exactly one).
    DmrTicket OnlyTicket(const std::string &user);

    // A client that answers the gate's challenge with the password.
    std::unique_ptr<kit::TestClient> LoggedClient(const std::string &user, const std::string &password, int level = 83);
    // A client that answers the gate's challenge with a ticket K.
    std::unique_ptr<kit::TestClient> TicketClient(const std::string &user, const std::string &ticket, int level = 83);
};

// The authentication entries (type 16) of a csv structured log: user,
// host, method, result and reason of each, in order.
struct AuthEntry {
    std::string user, host, method, result, reason;
};
std::vector<AuthEntry> AuthEntries(const std::string &csv);

// MD5 of the texts in order, upper-case hex.
std::string Md5Text(const std::string &a, const std::string &b = "", const std::string &c = "");
// The proof of a ticket K for a challenge.
std::string TicketProof(const std::string &challenge, const std::string &ticket);
// What a client does with a password prompt: the proof of the password
// for the prompt's "digest" (the bare MD5 of the password below level 56),
// or the password scrambled under its "mangle".
std::string PasswordAnswer(const WireMsg &prompt, const std::string &user, const std::string &password);
// The ticket K a client keeps from "client-SetPassword": "data", combined
// with the password's key when the server enciphered it ("digest").
std::string RecoverTicket(const WireMsg &setPassword, const std::string &password);
// Answers password prompts with the password and keeps the tickets the
// server hands over.
void AnswerLogin(kit::TestClient &c, const std::string &user, const std::string &password,
                 std::vector<WireMsg> *prompts = nullptr, std::vector<std::string> *tickets = nullptr);

// The text a prompt shows: "data" up to level 82, the marshalled message
// from 83 on.
std::string PromptText(const WireMsg &m);
// The client's answer to a prompt with "mangle": the text scrambled under
// MD5(mangle, user).
std::string ScrambleForPrompt(const std::string &text, const std::string &mangle, const std::string &user);
// Answers every "client-Prompt" with what the function gives (nullopt:
// decline); the prompts seen are recorded.
void AnswerPrompts(kit::TestClient &c, std::function<std::optional<std::string>(const WireMsg &)> answer,
                   std::vector<WireMsg> *seen = nullptr);
