// Real q9d servers of one installation on loopback, each on a root of its
// own: rows put straight into a root before its server starts, the server
// id and services of its server spec, and clients that talk to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/gate_helper.h"
#include "tests/server/serviceuser_helper.h"

struct InstallationServer {
    GateServer g;
    kit::ServerProcess proc;
    std::string id;
    std::string serverType;

    void WithDm(const std::function<void(Dm &)> &f) const {
        Dm dm(GetTableList(), g.root.Dir().c_str(), nullptr, nullptr);
        f(dm);
    }
    void ServeAs(const char *serverId, const char *services) {
        id = serverId;
        serverType = services;
        g.root.Write("server.id", id + "\n");
        WithDm([&](Dm &dm) {
            DmrServer s;
            s.SVid.Set(serverId);
            int64_t mask = 0;
            Error e;
            DmvParseServerServices(mask, StrRef(services), &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            s.SVservices = mask;
            kit::PutRow(dm, TBL_SERVER, s);
        });
    }
    // This server calls target as its service user: its spec naming the
    // user, and the user, in both roots (before either starts).
    void CallsAs(InstallationServer &target) {
        PutServiceUser(target.g.root.Dir(), g.root.Dir(), id, serverType.c_str());
    }
    // Its ticket for target (once target listens).
    void TicketFor(const InstallationServer &target) { WriteServiceTicket(g.root.Dir(), id, target.Address()); }
    // Variables of the server's environment, as "NAME=value" (before it
    // starts).
    std::vector<std::string> env;
    void Start() { ASSERT_TRUE(proc.Start(g.root.Dir(), {"-L", g.root.Path("log")}, env)) << proc.Why(); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(proc.Port()); }
    std::unique_ptr<kit::TestClient> Client(const std::string &ws = "") {
        auto c = std::make_unique<kit::TestClient>();
        EXPECT_TRUE(c->Connect(proc.Port()));
        c->SetVar("user", "tester");
        if (!ws.empty()) c->SetVar("client", ws);
        return c;
    }
    template <class Row>
    std::vector<Row> Rows(int table) const {
        std::vector<Row> out;
        WithDm([&](Dm &dm) { out = kit::TableRows<Row>(dm, table); });
        return out;
    }
    // The server id a domain of that name is bound to here ("-" when none).
    std::string BoundTo(const std::string &name) const {
        for (const DmrDomain &d : Rows<DmrDomain>(TBL_DOMAIN))
            if (d.DOname.Text() == name) return d.DOserverid.Text();
        return "-";
    }
    bool HasChange(int n) const {
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == n) return true;
        return false;
    }
    std::string Log() const { return id + ":\n" + g.Log() + proc.Output() + "\n"; }
    // As an edge of commit (before it starts): its Q9TARGET, and either a
    // journal pull of its own or a state that says all of commit's journal
    // is applied, so that a journal wait here ends at once.
    void EdgeOf(const InstallationServer &commit, bool pulling) {
        if (!pulling) g.root.Write("state", "999999/0\n");
        std::vector<std::string> settings = {"Q9TARGET=" + commit.Address()};
        if (pulling)
            settings.insert(settings.end(),
                            {"startup.1=pull -i 1", "db.replication=readonly", "lbr.replication=ondemand"});
        for (const std::string &set : settings) {
            std::string out;
            ASSERT_EQ(
                RunShell(kit::DefaultServerProgram() + " -r " + g.root.Dir() + " -c 'set " + id + "#" + set + "' 2>&1",
                         &out),
                0)
                << out;
        }
    }
    // Waits (bounded) until this server's pull applied all of master's
    // journal.
    bool CaughtUpWith(const InstallationServer &master) const {
        for (int i = 0; i < 3000; i++) {
            struct stat st;
            if (stat(master.g.root.Path("journal").c_str(), &st) == 0 &&
                g.root.Read("state") == "0/" + std::to_string(st.st_size) + "\n")
                return true;
            usleep(10000);
        }
        return false;
    }
};
