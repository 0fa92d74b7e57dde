// A calling server known to the server it calls, as the remote-call gate
// asks: the caller's spec (its id and services) names its service user
// "svc-<id>", a user of type service with a ticket valid on every host.
// The rows go into both roots before the servers start (a replica holds
// the same rows as its master, so dumps of the two still compare); the
// caller's settings name the user and its ticket file, which gets the
// ticket for the called server's address once that is known.
#pragma once

#include <string>

// The spec and user rows in targetRoot and callerRoot, and the caller's
// "serviceUser" and "Q9TICKETS" settings (no caller root: the caller is
// the test client). services: a server type's name.
void PutServiceUser(const std::string &targetRoot, const std::string &callerRoot, const std::string &callerId,
                    const char *services);
// A spec alone: id, the services of a server type, the service user.
void PutServerSpec(const std::string &root, const std::string &id, const char *services, const std::string &user);
// The caller's ticket for the server at address ("host:port"), added to
// those it holds.
void WriteServiceTicket(const std::string &callerRoot, const std::string &callerId, const std::string &address);
// The service user's name and the ticket (K) it proves itself with.
std::string ServiceUserOf(const std::string &callerId);
std::string ServiceTicketOf(const std::string &callerId);

namespace kit {
class TestClient;
}
// The test client as that server: its "serverID", its service user, and
// the ticket's answer to the challenge.
void CallAsServer(kit::TestClient &client, const std::string &callerId);
