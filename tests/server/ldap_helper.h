// A real OpenLDAP slapd for the LDAP tests, on loopback ports of its own:
// an mdb database loaded with slapadd, certificates made by openssl for
// 127.0.0.1 (so "localhost" is a wrong name), SASL DIGEST-MD5 against the
// entries' own passwords in the realm "example.com", and the "stats" log
// as the oracle of what was bound and searched.
//
//   Slapd d;
//   if (!d.Start()) GTEST_SKIP() << d.Why();
//
// Start fails (and a test skips) only when slapd is not installed; any
// other failure is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"

class Slapd {
public:
    Slapd() = default;
    ~Slapd();
    Slapd(const Slapd &) = delete;
    Slapd &operator=(const Slapd &) = delete;

    // Whether slapd is installed at all.
    static bool Installed();
    bool Start();
    // Stops slapd and waits for it; false when it had to be killed. slapd
    // logs a result after sending it, so only a stopped slapd's log is
    // sure to hold the result of every operation answered.
    bool Stop();
    const std::string &Why() const { return why; }

    int Port() const { return port; }         // ldap:// (and StartTLS)
    int SslPort() const { return sslPort; }   // ldaps://
    std::string CaFile() const { return dir.Path("ca.pem"); }
    // The "stats" log so far.
    std::string Log() const;
    // Lines of the log holding the text.
    int LogCount(const std::string &text) const;

    // An LDAP client tool (ldapadd, ldapmodify, ldapdelete, ldapsearch,
    // ldapwhoami) run as the directory's manager unless args bind
    // otherwise; its exit status, output in out.
    int Tool(const std::string &tool, const std::string &args, const std::string &ldif = "", std::string *out = nullptr,
             const std::string &env = "") const;
    int Add(const std::string &ldif) const { return Tool("ldapadd", "", ldif); }
    int Modify(const std::string &ldif) const { return Tool("ldapmodify", "", ldif); }
    int Delete(const std::string &dn) const { return Tool("ldapdelete", "'" + dn + "'"); }

    static constexpr const char *Base = "dc=example,dc=com";
    static constexpr const char *People = "ou=people,dc=example,dc=com";
    static constexpr const char *Reader = "cn=reader,dc=example,dc=com";
    static constexpr const char *ReaderPassword = "readerpw";

    // Configurations of the three bind methods against this directory.
    DmrLdap Simple(const std::string &name = "simple") const;
    DmrLdap Search(const std::string &name = "search") const;
    DmrLdap Sasl(const std::string &name = "sasl") const;

private:
    ScratchDir dir{"q9slapd"};
    int pid = -1;
    int port = 0, sslPort = 0;
    std::string why;
};

// db.ldap rows of a server root, written and read while no server runs.
void PutLdapRow(const std::string &root, const DmrLdap &row);
bool GetLdapRow(const std::string &root, const std::string &name, DmrLdap *row);
// A group's rows and its LDAP settings, written while no server runs.
void PutGroupRows(const std::string &root, const std::vector<DmrGroup> &rows, const DmrGroupX &groupx);
// "user:type" of each row of the group, in name order.
std::string GroupMembers(const std::string &root, const std::string &group);

// Declares a started Slapd named d; skips the test when slapd is not
// installed.
#define START_SLAPD(d)                                                                                 \
    Slapd d;                                                                                           \
    if (!Slapd::Installed())                                                                           \
        GTEST_SKIP() << "slapd is not installed (scripts/install-deps installs slapd and ldap-utils)"; \
    ASSERT_TRUE(d.Start())
