// TLS: generated credentials, fingerprints checked against the openssl
// command line, handshakes with s_client and between our own ends, and
// the mismatches: a plain client at a TLS port and TLS at a plain port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "net/msgnet.h"
#include "net/netbuffer.h"
#include "net/netendpoint.h"
#include "net/netfdtransport.h"
#include "net/netssl.h"
#include "net/netsslcredentials.h"
#include "net_helper.h"

namespace {

class NetSsl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        creds = new TempDir;
        chmod(creds->path.c_str(), 0700);
        Error e;
        StrBuf out;
        RunSslCredentialsTool(1, &e, creds->path.c_str(), &out);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(std::string(out.Text()), "SSL private key and certificate generated in " + creds->path + ".\n");
    }
    static void TearDownTestSuite() {
        delete creds;
        creds = nullptr;
    }

    static std::string Dir() { return creds->path; }

    // A TLS listener on a free loopback port with the suite's credentials.
    std::unique_ptr<NetSslEndPoint> SslListener(const std::string &dir = Dir()) {
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef("ssl:127.0.0.1:0"), &e));
        NetSslEndPoint *s = dynamic_cast<NetSslEndPoint *>(ep.get());
        if (!s) return nullptr;
        ep.release();
        s->SetCredentialsDir(StrRef(dir.c_str()));
        s->Listen(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return std::unique_ptr<NetSslEndPoint>(s);
    }

    static TempDir *creds;
};

TempDir *NetSsl::creds = nullptr;

// The key and certificate of one directory in another, the key closed.
void CopyCredentials(const std::string &from, const std::string &to) {
    for (const char *f : {"/privatekey.txt", "/certificate.txt"}) {
        std::ifstream in(from + f, std::ios::binary);
        std::ofstream out(to + f, std::ios::binary);
        out << in.rdbuf();
    }
    chmod((to + "/privatekey.txt").c_str(), 0600);
}

std::string Upper(std::string s) {
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

TEST_F(NetSsl, GeneratedFilesAndFingerprintMatchOpensslCommandLine) {
    struct stat st;
    ASSERT_EQ(stat((Dir() + "/privatekey.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((Dir() + "/certificate.txt").c_str(), &st), 0);

    Error e;
    StrBuf out;
    RunSslCredentialsTool(2, &e, Dir().c_str(), &out);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    // The same digest from the command line: SHA-1 over the DER public key.
    std::string cli = RunOutput("openssl x509 -in '" + Dir() +
                                "/certificate.txt' -pubkey -noout"
                                " | openssl pkey -pubin -outform DER | openssl dgst -sha1 -c");
    size_t eq = cli.find("= ");
    ASSERT_NE(eq, std::string::npos) << cli;
    std::string fp = Upper(cli.substr(eq + 2, 59));
    EXPECT_EQ(std::string(out.Text()), "Fingerprint: " + fp + "\n");

    NetSslCredentials c;
    c.SetDir(StrRef(Dir().c_str()));
    c.Read(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    StrBuf exp;
    c.GetExpiration(exp);
    std::string cliEnd = RunOutput("openssl x509 -in '" + Dir() + "/certificate.txt' -noout -enddate");
    EXPECT_EQ("notAfter=" + std::string(exp.Text()) + "\n", cliEnd);

    // Generating again must not replace the key.
    RunSslCredentialsTool(1, &e, Dir().c_str(), &out);
    EXPECT_TRUE(e.CheckId(MsgNet::SslGenExists));
    e.Clear();
    RunSslCredentialsTool(3, &e, Dir().c_str(), &out);
    EXPECT_TRUE(e.CheckId(MsgNet::SslToolMode));
}

TEST_F(NetSsl, OpensslClientCompletesAHandshake) {
    std::unique_ptr<NetSslEndPoint> l = SslListener();
    ASSERT_TRUE(l);
    int port = l->GetListenPort();
    std::string got;
    Error se;
    std::thread server([&] {
        std::unique_ptr<NetTransport> t = l->Accept(&se);
        if (!t) return;
        t->DoHandshake(&se);
        char buf[5];
        if (!se.Test() && t->ReceiveAll(buf, 5, &se)) {
            got.assign(buf, 5);
            t->SendAll("pong\n", 5, &se);
        }
        t->Close();
    });
    std::string out = RunOutput(
        "printf 'ping\\n' | timeout 20 openssl s_client -brief -ign_eof"
        " -connect 127.0.0.1:" +
        std::to_string(port) + " 2>&1");
    server.join();
    EXPECT_FALSE(se.Test()) << ErrorText(se);
    EXPECT_EQ(got, "ping\n");
    EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
}

TEST_F(NetSsl, OurClientAndServerAgreeOnKeyAndCipher) {
    std::unique_ptr<NetSslEndPoint> l = SslListener();
    ASSERT_TRUE(l);
    Error se;
    StrBuf serverPeerFp;
    bool serverHasPeerFp = true;
    std::atomic<int> held{-1};
    std::thread server([&] {
        std::unique_ptr<NetTransport> t = l->Accept(&se);
        if (!t) return;
        t->DoHandshake(&se);
        serverHasPeerFp = t->GetPeerFingerprint(serverPeerFp);
        std::string big(3 << 20, 's');
        char buf[65536];
        // Reply with as much as comes in, then a large block of its own.
        int n = t->Receive(buf, sizeof(buf), &se);
        if (n > 0) t->SendAll(buf, n, &se);
        t->SendAll(big.data(), (int)big.size(), &se);
        // The socket stays open past the closing alert: its end of input
        // has not come yet when the client looks.
        held = dup(dynamic_cast<NetFdTransport &>(*t).GetReadFd());
        t->Close();
    });
    Error e;
    std::unique_ptr<NetEndPoint> c = EndPointTo("ssl:127.0.0.1:%d", *l, &e);
    ASSERT_TRUE(c->IsSsl());
    std::unique_ptr<NetTransport> t = c->Connect(&e);
    ASSERT_TRUE(t) << ErrorText(e);
    t->DoHandshake(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    StrBuf fp, want, cipher;
    ASSERT_TRUE(t->GetPeerFingerprint(fp));
    l->GetCredentials().GetFingerprint(want);
    EXPECT_STREQ(fp.Text(), want.Text());
    EXPECT_EQ(fp.Length(), 59);
    t->GetEncryptionType(cipher);
    EXPECT_EQ(std::string(cipher.Text()).rfind("TLSv1.", 0), 0u) << cipher.Text();
    StrBuf expiry;
    l->GetExpiration(expiry);
    EXPECT_FALSE(expiry.IsEmpty());

    ASSERT_TRUE(t->SendAll("hello", 5, &e));
    char buf[5];
    ASSERT_TRUE(t->ReceiveAll(buf, 5, &e));
    EXPECT_EQ(std::string(buf, 5), "hello");
    std::string big(3 << 20, '\0');
    ASSERT_TRUE(t->ReceiveAll(big.data(), (int)big.size(), &e)) << ErrorText(e);
    EXPECT_EQ(big, std::string(3 << 20, 's'));
    char c1;
    EXPECT_EQ(t->Receive(&c1, 1, &e), 0);   // the server's close is end of input
    server.join();
    EXPECT_FALSE(t->IsAlive());   // the alert ends it, not the socket's end
    if (held >= 0) close(held);
    EXPECT_FALSE(se.Test()) << ErrorText(se);
    EXPECT_FALSE(serverHasPeerFp);   // clients have no certificate
}

// Compressed links over TLS, both ends sending at once and one with a
// backlog: what a buffer moves without waiting (sends past a buffer's
// worth, input taken ahead for the inflate thread) goes through TLS too,
// never as raw bytes on the socket under it.
TEST_F(NetSsl, CompressedLinksWithABacklogStayInsideTls) {
    std::string text;
    for (int i = 0; text.size() < (8u << 20); i++)
        text +=
            "revision " + std::to_string(i * 7919 % 100003) + " of //depot/main/file" + std::to_string(i % 61) + ".c\n";
    std::unique_ptr<NetSslEndPoint> l = SslListener();
    ASSERT_TRUE(l);
    // Each end sends all of it compressed, then reads what the other sent.
    auto exchange = [&text](NetBuffer &b, Error *e) {
        b.SendCompressed(e);
        b.RecvCompressed(e);
        for (size_t at = 0; at < text.size() && !e->Test(); at += 4096)
            b.Send(text.data() + at, (int)std::min<size_t>(4096, text.size() - at), e);
        if (!e->Test()) b.Flush(e);
        std::string got(text.size(), '\0');
        if (!e->Test()) b.ReceiveAll(got.data(), (int)got.size(), e);
        return got == text;
    };
    Error se;
    bool serverGot = false;
    std::thread server([&] {
        std::unique_ptr<NetTransport> t = l->Accept(&se);
        if (!t) return;
        t->DoHandshake(&se);
        NetBuffer b(t.release());
        b.SetBacklog(16 << 20);
        serverGot = exchange(b, &se);
    });
    Error e;
    std::unique_ptr<NetEndPoint> c = EndPointTo("ssl:127.0.0.1:%d", *l, &e);
    std::unique_ptr<NetTransport> t = c->Connect(&e);
    ASSERT_TRUE(t) << ErrorText(e);
    t->DoHandshake(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    NetBuffer b(t.release());
    EXPECT_TRUE(exchange(b, &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    server.join();
    EXPECT_TRUE(serverGot);
    EXPECT_FALSE(se.Test()) << ErrorText(se);
}

TEST_F(NetSsl, WritingToAGonePeerIsAnErrorNotASignal) {
    // OpenSSL writes to the socket itself; a closed peer must not raise
    // SIGPIPE (whose default ends the process, and this test with it).
    std::unique_ptr<NetSslEndPoint> l = SslListener();
    ASSERT_TRUE(l);
    std::thread server([&] {
        Error se;
        std::unique_ptr<NetTransport> t = l->Accept(&se);
        if (t) t->DoHandshake(&se);
    });
    Error e;
    std::unique_ptr<NetEndPoint> c = EndPointTo("ssl:127.0.0.1:%d", *l, &e);
    std::unique_ptr<NetTransport> t = c->Connect(&e);
    ASSERT_TRUE(t);
    t->DoHandshake(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    server.join();
    std::string block(1 << 16, 'x');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; i++) failed = !t->SendAll(block.data(), (int)block.size(), &e);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(e.Test());
}

TEST_F(NetSsl, PlainClientAtTlsPortGetsTheTwoLines) {
    std::unique_ptr<NetSslEndPoint> l = SslListener();
    ASSERT_TRUE(l);
    Error e;
    std::unique_ptr<NetEndPoint> c = EndPointTo("tcp:127.0.0.1:%d", *l, &e);
    std::unique_ptr<NetTransport> client = c->Connect(&e);
    ASSERT_TRUE(client);
    // A plain client speaks first: a message header, whose first byte is
    // never a TLS record's.
    client->SendAll("\x0c\x0c\0\0\0protocol", 13, &e);

    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<NetTransport> t = l->Accept(&e);
    ASSERT_TRUE(t);
    Error he;
    t->DoHandshake(&he);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(he.Test());
    StrBuf text;
    he.Fmt(text, Error::EF_PLAIN);
    EXPECT_STREQ(text.Text(),
                 "Failed client connect, server using SSL.\n"
                 "Client must add SSL protocol prefix to Q9PORT.");

    // The connection stays usable in plain mode for telling the client.
    NetSslTransport *st = dynamic_cast<NetSslTransport *>(t.get());
    ASSERT_TRUE(st && st->IsPlainFallback());
    char head[13];
    ASSERT_TRUE(t->ReceiveAll(head, 13, &e));
    ASSERT_TRUE(t->SendAll(text.Text(), text.Length(), &e));
    t->Close();
    std::string got(text.Length(), '\0');
    ASSERT_TRUE(client->ReceiveAll(got.data(), (int)got.size(), &e));
    EXPECT_EQ(got, text.Text());
    char x;
    EXPECT_EQ(client->Receive(&x, 1, &e), 0);
}

TEST_F(NetSsl, TlsAtAPlainPortFailsWithoutHanging) {
    // What a plain server does with bytes it cannot read as a message:
    // close; answer in plain text; or say nothing at all.
    enum Behaviour { CloseAfterPeek, AnswerPlain, Silent };
    for (Behaviour b : {CloseAfterPeek, AnswerPlain, Silent}) {
        SCOPED_TRACE(b);
        std::unique_ptr<NetEndPoint> l = ListenOn("tcp:127.0.0.1:0");
        std::thread server([&] {
            Error se;
            std::unique_ptr<NetTransport> t = l->Accept(&se);
            if (!t) return;
            char c;
            t->Peek(&c, 1, &se);
            if (b == AnswerPlain) t->SendAll("\x05\x05\0\0\0hello", 10, &se);
            if (b == Silent) {
                char buf[4096];
                while (t->Receive(buf, sizeof(buf), &se) > 0) {}
            }
            t->Close();
        });
        Error e;
        std::unique_ptr<NetEndPoint> c = EndPointTo("ssl:127.0.0.1:%d", *l, &e);
        // Only the silent server needs the timeout; the others must be told
        // apart long before a generous one, however loaded the machine.
        ((NetSslEndPoint *)c.get())->SetHandshakeTimeout(b == Silent ? 700 : 30000);
        auto start = std::chrono::steady_clock::now();
        std::unique_ptr<NetTransport> t = c->Connect(&e);
        ASSERT_TRUE(t) << ErrorText(e);
        t->DoHandshake(&e);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_TRUE(e.Test());
        if (b == Silent) EXPECT_TRUE(e.CheckId(MsgNet::SslHandshakeTimeout)) << ErrorText(e);
        else EXPECT_TRUE(e.CheckId(MsgNet::SslNotSslServer)) << ErrorText(e);
        // Later use fails at once instead of waiting again.
        char x;
        EXPECT_EQ(t->Receive(&x, 1, &e), -1);
        t->Close();
        server.join();
    }
}

TEST_F(NetSsl, TricklingPeerCannotStretchTheHandshakeTimeout) {
    // A server that answers the hello one byte at a time, each well inside
    // the timeout: the timeout bounds the whole handshake, not each wait.
    std::unique_ptr<NetEndPoint> l = ListenOn("tcp:127.0.0.1:0");
    std::atomic<bool> quit{false};
    std::thread server([&] {
        Error se;
        std::unique_ptr<NetTransport> t = l->Accept(&se);
        if (!t) return;
        // A handshake record header announcing a long record, then filler.
        const char head[] = "\x16\x03\x03\x40\x00\x02";
        for (int i = 0; i < 40 && !quit; i++) {
            char c = i < 6 ? head[i] : 0;
            if (!t->SendAll(&c, 1, &se)) break;
            t->Flush(&se);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        t->Close();
    });
    Error e;
    std::unique_ptr<NetEndPoint> c = EndPointTo("ssl:127.0.0.1:%d", *l, &e);
    ((NetSslEndPoint *)c.get())->SetHandshakeTimeout(700);
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<NetTransport> t = c->Connect(&e);
    ASSERT_TRUE(t) << ErrorText(e);
    t->DoHandshake(&e);
    auto took = std::chrono::steady_clock::now() - start;
    quit = true;
    t->Close();
    server.join();
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_TRUE(e.CheckId(MsgNet::SslHandshakeTimeout)) << ErrorText(e);
}

TEST_F(NetSsl, CredentialsDirectoryMustBeClosedAndOwned) {
    TempDir open;
    CopyCredentials(Dir(), open.path);
    chmod(open.path.c_str(), 0755);
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef("ssl:127.0.0.1:0"), &e));
    ((NetSslEndPoint *)ep.get())->SetCredentialsDir(StrRef(open.path.c_str()));
    ep->Listen(&e);
    ASSERT_TRUE(e.Test());
    EXPECT_FALSE(ep->IsListening());
    StrBuf text;
    e.Fmt(text, Error::EF_PLAIN);
    EXPECT_EQ(std::string(text.Text()), "Listen ssl:127.0.0.1:0 failed.\nSSL credentials directory " + open.path +
                                            " must be closed to group and others (its mode is 755; use 700).");

    // Closed, it works.
    chmod(open.path.c_str(), 0700);
    e.Clear();
    ep->Listen(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    ep->Unlisten();

    if (geteuid() == 0) {
        ASSERT_EQ(chown(open.path.c_str(), 1, 1), 0);
        NetSslCredentials c;
        c.SetDir(StrRef(open.path.c_str()));
        c.Read(&e);
        EXPECT_TRUE(e.CheckId(MsgNet::SslDirOwner)) << ErrorText(e);
        ASSERT_EQ(chown(open.path.c_str(), 0, 0), 0);
    }
}

// The private key is refused as its directory is: open to group or others
// at any bit, or another user's. The certificate is public.
TEST_F(NetSsl, PrivateKeyMustBeClosedAndOwned) {
    struct Case {
        int mode;
        const char *shown;   // in the refusal; null: served
    } cases[] = {{0600, nullptr}, {0400, nullptr}, {0644, "644"}, {0640, "640"}, {0604, "604"}, {0620, "620"}};
    TempDir d;
    chmod(d.path.c_str(), 0700);
    CopyCredentials(Dir(), d.path);
    chmod((d.path + "/certificate.txt").c_str(), 0644);
    const std::string key = d.path + "/privatekey.txt";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        chmod(key.c_str(), (mode_t)c.mode);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef("ssl:127.0.0.1:0"), &e));
        ((NetSslEndPoint *)ep.get())->SetCredentialsDir(StrRef(d.path.c_str()));
        ep->Listen(&e);
        if (!c.shown) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_TRUE(ep->IsListening());
            ep->Unlisten();
            continue;
        }
        EXPECT_FALSE(ep->IsListening());
        StrBuf text;
        e.Fmt(text, Error::EF_PLAIN);
        EXPECT_EQ(std::string(text.Text()), "Listen ssl:127.0.0.1:0 failed.\nSSL private key " + key +
                                                " must be closed to group and others (its mode is " + c.shown +
                                                "; use 600).");
        // Nor is the fingerprint shown from it.
        Error te;
        StrBuf out;
        RunSslCredentialsTool(2, &te, d.path.c_str(), &out);
        EXPECT_TRUE(te.CheckId(MsgNet::SslKeyPerms)) << ErrorText(te);
        EXPECT_EQ(out.Length(), 0);
    }
    if (geteuid() == 0) {
        chmod(key.c_str(), 0600);
        ASSERT_EQ(chown(key.c_str(), 1, 1), 0);
        NetSslCredentials cr;
        cr.SetDir(StrRef(d.path.c_str()));
        Error e;
        cr.Read(&e);
        EXPECT_TRUE(e.CheckId(MsgNet::SslKeyOwner)) << ErrorText(e);
        EXPECT_FALSE(cr.IsLoaded());
    }
}

TEST_F(NetSsl, CredentialFaults) {
    struct Case {
        const char *name;
        const char *key;   // contents, or null to leave the file out
        bool otherCert;    // a certificate of a different key
        ErrorId id;
    } cases[] = {
        // clang-format off
        {"no key", nullptr, false, MsgNet::SslNoKey},
        {"garbage key", "not a key\n", false, MsgNet::SslNoKey},
        {"key and certificate apart", "", true, MsgNet::SslKeyMismatch},
        // clang-format on
    };
    TempDir other;
    chmod(other.path.c_str(), 0700);
    Error e;
    StrBuf said;
    RunSslCredentialsTool(1, &e, other.path.c_str(), &said);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        chmod(d.path.c_str(), 0700);
        std::ifstream key(Dir() + "/privatekey.txt", std::ios::binary);
        std::ifstream cert((c.otherCert ? other.path : Dir()) + "/certificate.txt", std::ios::binary);
        std::ofstream(d.path + "/certificate.txt", std::ios::binary) << cert.rdbuf();
        if (c.key && *c.key) std::ofstream(d.path + "/privatekey.txt") << c.key;
        else if (c.key) std::ofstream(d.path + "/privatekey.txt", std::ios::binary) << key.rdbuf();
        chmod((d.path + "/privatekey.txt").c_str(), 0600);
        NetSslCredentials cr;
        cr.SetDir(StrRef(d.path.c_str()));
        Error ce;
        cr.Read(&ce);
        EXPECT_TRUE(ce.CheckId(c.id)) << ErrorText(ce);
    }

    NetSslCredentials unset;
    unsetenv("Q9SSLDIR");
    unset.Read(&e);
    EXPECT_TRUE(e.CheckId(MsgNet::SslDirUnset));
}

// Writes a key and a self-signed certificate valid from `from` to `to`
// seconds from now, made here with OpenSSL directly.
void WriteDatedCredentials(const std::string &dir, long from, long to) {
    EVP_PKEY *k = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, k);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, (const unsigned char *)"t", -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, k, EVP_sha256());
    FILE *f = fopen((dir + "/privatekey.txt").c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    chmod((dir + "/privatekey.txt").c_str(), 0600);
    f = fopen((dir + "/certificate.txt").c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(k);
}

TEST_F(NetSsl, CertificateValidityPeriod) {
    struct Case {
        const char *name;
        long from, to;
        const ErrorId *want;
    } cases[] = {
        // clang-format off
        {"current", -3600, 3600, nullptr},
        {"expired", -7200, -3600, &MsgNet::SslCertExpired},
        {"not yet valid", 3600, 7200, &MsgNet::SslCertNotYet},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        chmod(d.path.c_str(), 0700);
        WriteDatedCredentials(d.path, c.from, c.to);
        Error e;
        NetSslCredentials cr;
        cr.SetDir(StrRef(d.path.c_str()));
        cr.Read(&e);
        if (c.want) {
            EXPECT_TRUE(e.CheckId(*c.want)) << ErrorText(e);
        } else {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        }
        // The fingerprint can be shown whatever the dates.
        Error te;
        StrBuf out;
        RunSslCredentialsTool(2, &te, d.path.c_str(), &out);
        EXPECT_FALSE(te.Test()) << ErrorText(te);
        EXPECT_EQ(out.Length(), (int)strlen("Fingerprint: \n") + 59);
    }
}

TEST_F(NetSsl, ConfigFileShapesTheCertificate) {
    TempDir d;
    chmod(d.path.c_str(), 0700);
    std::ofstream(d.path + "/config.txt") << "# settings\nCN = build.example.com\nO=Example\nEX = 10\n";
    Error e;
    StrBuf out;
    RunSslCredentialsTool(1, &e, d.path.c_str(), &out);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string subj = RunOutput("openssl x509 -in '" + d.path + "/certificate.txt' -noout -subject -nameopt compat");
    EXPECT_NE(subj.find("CN=build.example.com"), std::string::npos) << subj;
    EXPECT_NE(subj.find("O=Example"), std::string::npos) << subj;
    int st = 0;
    RunOutput("openssl x509 -in '" + d.path + "/certificate.txt' -noout -checkend 777600", &st);
    EXPECT_EQ(st, 0);   // valid 9 days from now
    RunOutput("openssl x509 -in '" + d.path + "/certificate.txt' -noout -checkend 950400", &st);
    EXPECT_NE(st, 0);   // but not 11

    TempDir bad;
    chmod(bad.path.c_str(), 0700);
    std::ofstream(bad.path + "/config.txt") << "CN = x\nEX = soon\n";
    RunSslCredentialsTool(1, &e, bad.path.c_str(), &out);
    StrBuf text;
    e.Fmt(text, Error::EF_PLAIN);
    EXPECT_EQ(std::string(text.Text()), "Bad line 2 in " + bad.path + "/config.txt: EX = soon");
    EXPECT_NE(access((bad.path + "/privatekey.txt").c_str(), F_OK), 0);
}

}   // namespace
