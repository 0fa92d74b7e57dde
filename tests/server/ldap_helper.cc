/*
 * Runs a private slapd on the loopback address for the LDAP tests, and reads and writes the
 * matching configuration and group rows of a server root. Start makes certificates, a
 * configuration and a loaded database in a scratch directory, then forks slapd and waits until
 * both its plain and its TLS port listen. The rows from Simple, Search and Sasl and the commands
 * of Tool use the port chosen there, so they are of use only after Start has succeeded. The row
 * functions at the end need no slapd: each opens its own data manager on the root for the length
 * of the call.
 */
#include "tests/server/ldap_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/ident/dmldap.h"
#include "kit/errortext.h"
#include "kit/serverproc.h"
#include "schema/schemas.h"

namespace {

const char Slapd_[] = "/usr/sbin/slapd";
const char Slapadd[] = "/usr/sbin/slapadd";

// Three people (alice has a mail and a given name), a search identity, a
// group naming alice and bob by uid and one naming carol and bob by DN.
const char Data[] = R"(dn: dc=example,dc=com
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,dc=example,dc=com
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=example,dc=com
objectClass: organizationalUnit
ou: groups

dn: cn=reader,dc=example,dc=com
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: reader
userPassword: readerpw

dn: uid=alice,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
uid: alice
cn: Alice Smith
givenName: Alice
sn: Smith
mail: alice@example.com
userPassword: alicepw

dn: uid=bob,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
uid: bob
cn: Bob Jones
sn: Jones
userPassword: bobpw

dn: uid=carol,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
uid: carol
cn: Carol King
sn: King
mail: carol@example.com
userPassword: carolpw

dn: cn=devs,ou=groups,dc=example,dc=com
objectClass: posixGroup
cn: devs
gidNumber: 1000
memberUid: alice
memberUid: bob

dn: cn=ops,ou=groups,dc=example,dc=com
objectClass: groupOfNames
cn: ops
member: uid=carol,ou=people,dc=example,dc=com
member: uid=bob,ou=people,dc=example,dc=com
)";

std::string Quote(const std::string &s) { return "'" + s + "'"; }

// Set once this process has talked to a directory.
std::atomic<bool> usedDirectory{false};

}   // namespace

bool Slapd::Installed() { return access(Slapd_, X_OK) == 0 && access(Slapadd, X_OK) == 0; }

Slapd::~Slapd() { Stop(); }

// Returns true if slapd was not running or ended within about 30 seconds of SIGTERM (3000 waits of
// 10 ms), and false if it had to be killed. waitpid gives 0 only while the child still runs, so r
// is 0 after the loop just when time ran out.
bool Slapd::Stop() {
    if (pid <= 0) return true;
    kill(pid, SIGTERM);
    int st;
    pid_t r = 0;
    // A loaded machine may take a while to wind slapd's threads down.
    for (int i = 0; i < 3000 && (r = waitpid(pid, &st, WNOHANG)) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool exited = r != 0;
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    // Forgetting the pid makes a later Stop, such as the destructor's, do nothing instead of
    // signalling a number the system may have given to another process.
    pid = -1;
    return exited;
}

// A machine without slapd is reported through why and a false result, with no test failure
// recorded. Each later failure is recorded with ADD_FAILURE before the false result.
bool Slapd::Start() {
    if (!Installed()) {
        why = "slapd is not installed (scripts/install-deps installs slapd and ldap-utils)";
        return false;
    }
    usedDirectory = true;
    const std::string d = dir.Dir();
    // Elliptic-curve keys: quick to make.
    std::string cmd = "cd " + Quote(d) +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' 2>/dev/null"
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1' 2>/dev/null"
                      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                      " -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null && mkdir db";
    std::string out;
    if (RunShell(cmd + " 2>&1", &out) != 0) {
        ADD_FAILURE() << "certificates: " << out;
        return false;
    }
    std::ostringstream conf;
    // authz-regexp turns a SASL identity into a directory entry:
    // uid=alice,cn=example.com,cn=digest-md5,cn=auth becomes
    // uid=alice,ou=people,dc=example,dc=com. An anonymous client may use a password to bind but
    // not read it, and apart from passwords the entries are readable without binding.
    conf << "include /etc/ldap/schema/core.schema\n"
            "include /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\n"
            "include /etc/ldap/schema/nis.schema\n"
            "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n"
         << "pidfile " << d << "/slapd.pid\n"
         << "TLSCACertificateFile " << d << "/ca.pem\n"
         << "TLSCertificateFile " << d << "/srv.pem\n"
         << "TLSCertificateKeyFile " << d << "/srv.key\n"
         << "sasl-auxprops slapd\n"
            "sasl-realm example.com\n"
            "authz-regexp uid=([^,]*),cn=example.com,cn=digest-md5,cn=auth uid=$1,ou=people,dc=example,dc=com\n"
            "database mdb\n"
            "maxsize 10485760\n"
            "suffix dc=example,dc=com\n"
            "rootdn cn=admin,dc=example,dc=com\n"
            "rootpw adminpw\n"
         << "directory " << d << "/db\n"
         << "access to attrs=userPassword by self read by anonymous auth by * none\n"
            "access to * by * read\n";
    dir.Write("slapd.conf", conf.str());
    dir.Write("data.ldif", Data);
    if (RunShell(std::string(Slapadd) + " -f " + Quote(d + "/slapd.conf") + " -l " + Quote(d + "/data.ldif") + " 2>&1",
                 &out) != 0) {
        ADD_FAILURE() << "slapadd: " << out;
        return false;
    }
    const std::string log = d + "/slapd.log";
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = kit::FreePort();
        // Both ports are picked before slapd binds either, so the second choice could repeat the
        // first and is drawn again until it differs.
        do sslPort = kit::FreePort();
        while (sslPort == port);
        const std::string urls =
            "ldap://127.0.0.1:" + std::to_string(port) + "/ ldaps://127.0.0.1:" + std::to_string(sslPort) + "/";
        // Nothing allocates between the fork and the exec: a lock another
        // thread of this process held would stay held in the child.
        const std::string confPath = d + "/slapd.conf";
        pid = fork();
        if (pid == 0) {
            // O_TRUNC starts the log afresh on each attempt, so the port check that ends an
            // attempt judges its own output and not that of the one before.
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            // -d 256: the "stats" log on standard error, in the foreground.
            execl(Slapd_, Slapd_, "-f", confPath.c_str(), "-h", urls.c_str(), "-d", "256", (char *)nullptr);
            // Reached only if execl fails. _exit skips the exit handlers and stream flushing that
            // the child inherited from the test process.
            _exit(127);
        }
        // Generous: a loaded machine may start slapd slowly.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // There are three ways out. Both ports listening returns true; the child's exit sets pid
        // to -1 and leads to the port check below; the deadline leaves pid positive, which is a
        // failure with no further attempt.
        while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
            if (kit::ListensOn(pid, port) && kit::ListensOn(pid, sslPort)) return true;
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) pid = -1;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid > 0) {
            Stop();
            ADD_FAILURE() << "slapd did not listen: " << ReadFileBytes(log);
            return false;
        }
        // Another program may have taken a port between its choice and
        // slapd's bind: try new ones.
        if (!kit::PortTaken(ReadFileBytes(log))) break;
    }
    ADD_FAILURE() << "slapd exited: " << ReadFileBytes(log);
    return false;
}

std::string Slapd::Log() const { return dir.Read("slapd.log"); }

// Counts lines that contain the text, so two matches on one line count once.
int Slapd::LogCount(const std::string &text) const {
    std::istringstream in(Log());
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// Runs an LDAP client tool against the plain port and returns its exit status. It binds as the
// administrator unless args brings its own identity with -D or a SASL mechanism with -Y.
// LDAPNOINIT keeps the user's and the system's LDAP settings out of the result, and env adds
// further assignments in front of the tool. A non-empty ldif is written to input.ldif, replacing
// that of an earlier call, and passed with -f.
int Slapd::Tool(const std::string &tool, const std::string &args, const std::string &ldif, std::string *out,
                const std::string &env) const {
    std::string cmd = "LDAPNOINIT=1 " + env + " " + tool + " -H ldap://127.0.0.1:" + std::to_string(port);
    if (args.find(" -D ") == std::string::npos && args.rfind("-D ", 0) != 0 && args.find("-Y ") == std::string::npos)
        cmd += " -x -D cn=admin,dc=example,dc=com -w adminpw";
    cmd += " " + args;
    if (!ldif.empty()) cmd += " -f " + Quote(dir.Write("input.ldif", ldif));
    std::string o;
    const int rc = RunShell(cmd + " 2>&1", &o);
    if (out) *out = o;
    return rc;
}

namespace {

DmrLdap Conf(const std::string &name, int port, int type) {
    DmrLdap c;
    c.LDname.Set(name.c_str());
    c.LDhost.Set("127.0.0.1");
    c.LDport = port;
    c.LDssl = 0;
    c.LDtype = type;
    c.LDscope = 1;
    c.LDgrpscope = 1;
    return c;
}

}   // namespace

DmrLdap Slapd::Simple(const std::string &name) const {
    DmrLdap c = Conf(name, port, LDB_SIMPLE);
    c.LDpattern.Set("uid=%user%,ou=people,dc=example,dc=com");
    return c;
}

DmrLdap Slapd::Search(const std::string &name) const {
    DmrLdap c = Conf(name, port, LDB_SEARCH);
    c.LDbasedn.Set(People);
    c.LDfilter.Set("(&(objectClass=inetOrgPerson)(uid=%user%))");
    c.LDbinddn.Set(Reader);
    Error e;
    // The scrambling takes the row's name as well as the password, so the name has to be in place
    // by now; Conf has set it.
    DmLdapScramblePassword(c.LDname, StrRef(ReaderPassword), c.LDbindpass, &e);
    return c;
}

DmrLdap Slapd::Sasl(const std::string &name) const {
    DmrLdap c = Conf(name, port, LDB_SASL);
    // Has to equal the sasl-realm in the slapd.conf that Start writes.
    c.LDrealm.Set("example.com");
    return c;
}

void PutLdapRow(const std::string &root, const DmrLdap &row) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    DmPutLdap(&dm, row, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

bool GetLdapRow(const std::string &root, const std::string &name, DmrLdap *row) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    const bool found = DmGetLdap(&dm, StrRef(name.c_str()), *row, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return found;
}

void PutGroupRows(const std::string &root, const std::vector<DmrGroup> &rows, const DmrGroupX &groupx) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DbArray a(*GetSchemas().group);
    for (const DmrGroup &r : rows) a.New(&r);
    Error e;
    dm.PutGroup(nullptr, &a, &groupx, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Gives the members as user:type, sorted and joined by spaces, in the form alice:0 bob:0, so a
// test can compare one string whatever order the rows come in. A group without rows gives an empty
// string.
std::string GroupMembers(const std::string &root, const std::string &group) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DbArray a(*GetSchemas().group);
    Error e;
    dm.GetGroup(StrRef(group.c_str()), a, nullptr, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> out;
    for (int i = 0; i < a.Count(); i++) {
        const DmrGroup *r = (const DmrGroup *)a.Get(i);
        out.push_back(std::string(r->GRuser.Text()) + ":" + std::to_string(r->GRtype));
    }
    std::sort(out.begin(), out.end());
    std::string s;
    for (auto &x : out) s += (s.empty() ? "" : " ") + x;
    return s;
}

// Cyrus SASL's DIGEST-MD5 module keeps the cipher it fetches from libcrypto
// for every session and never frees it, and fast stack unwinding ends
// inside libcrypto: told to the leak checker (which reads this at the leak
// check, at exit) only in processes that ran an LDAP test.
extern "C" const char *__lsan_default_suppressions() {
    return usedDirectory ? "leak:libdigestmd5.so\nleak:libsasl2.so\nleak:libcrypto.so\n" : "";
}
