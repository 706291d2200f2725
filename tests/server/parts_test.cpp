// The server's helpers: configuration, static file paths, codes, TURN
// credentials, password hashes and limits (the database: store_test.cpp).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "server/codes.h"
#include "server/config.h"
#include "server/crypto_util.h"
#include "server/first_start.h"
#include "server/limits.h"
#include "server/static_files.h"
#include "server/store.h"

namespace fs = std::filesystem;

namespace {

// Gives a test its own folder on disk and removes it with everything inside when the object leaves
// scope, also when an ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the six X's, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ravo-server-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // An ofstream does not create missing folders, so the parents come first. The temporary stream
  // closes at the end of its statement, so the text is on disk when Write returns.
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
  }
};

}  // namespace

// The folder passed as second argument is put in front of relative file paths only: a.pem becomes
// /etc/ravo/a.pem, while /k.pem stays as it is.
TEST(ServerConfig, ParsesValuesAndRejectsMistakes) {
  auto ok = ParseServerConfig(
      "# comment\nport = 4000\ncert = a.pem\nkey = /k.pem\nstun = stun:s:3478\nturn = turn:t:3478\n"
      "turn_secret = x\ncode_ttl = 30\n",
      "/etc/ravo");
  ASSERT_TRUE(ok.config) << ok.error;
  EXPECT_EQ(ok.config->port, 4000);
  EXPECT_EQ(ok.config->certFile, "/etc/ravo/a.pem");
  EXPECT_EQ(ok.config->keyFile, "/k.pem");
  EXPECT_EQ(ok.config->codeTtlSeconds, 30);
  EXPECT_EQ(ok.config->turnUrls.size(), 1u);
  EXPECT_TRUE(ok.config->postgresql.empty());
  // A connection string is no path: nothing is put in front of it.
  auto pg = ParseServerConfig("postgresql = host=db dbname=ravo user=ravo\n", "/etc/ravo");
  ASSERT_TRUE(pg.config) << pg.error;
  EXPECT_EQ(pg.config->postgresql, "host=db dbname=ravo user=ravo");

  const char* base = "cert = a\nkey = b\n";
  struct Case {
    std::string text;
    std::string error;
  } bad[] = {
      {"port = 70000\n", "line 3: port"},
      {"port = 12ab\n", "line 3: port"},
      {"colour = blue\n", "unknown key"},
      {"just words\n", "key = value"},
      {"stun = turn:x\n", "stun:"},
      {"turn = turn:x\n", "turn_secret"},
      {"postgresql =\n", "connection string"},
  };
  for (const auto& c : bad) {
    auto r = ParseServerConfig(base + c.text, "");
    EXPECT_FALSE(r.config) << c.text;
    // Only a fragment of the message is compared, so the wording around it may change. A missing
    // fragment gives npos.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << " -> " << r.error;
  }
  // Neither cert nor key: the server makes its own; one without the other is a mistake.
  auto none = ParseServerConfig("port = 1\n", "");
  ASSERT_TRUE(none.config) << none.error;
  EXPECT_TRUE(none.config->certFile.empty() && none.config->keyFile.empty());
  for (const char* half : {"cert = a.pem\n", "key = a.key\n"}) {
    auto r = ParseServerConfig(half, "");
    EXPECT_FALSE(r.config) << half;
    EXPECT_NE(r.error.find("go together"), std::string::npos) << r.error;
  }
}

// Query and fragment are cut off, and a path ending in a slash gets index.html. Escapes count in
// decoded form: %2e%2e is refused like "..", and %00 and %5c as the NUL and backslash they stand
// for. Broken escapes such as %zz or %2 refuse the whole path.
TEST(StaticFiles, RequestPathsStayBelowTheRoot) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/", "index.html"},
      {"/app.js?v=3", "app.js"},
      {"/js/main.mjs#x", "js/main.mjs"},
      {"/css/", "css/index.html"},
      {"/%D9%81.html", "\xD9\x81.html"},
      {"/../etc/passwd", nullptr},
      {"/a/../../b", nullptr},
      {"/%2e%2e/secret", nullptr},
      {"/.git/config", nullptr},
      {"/a//b", nullptr},
      {"/a%00b", nullptr},
      {"/a%5cb", nullptr},
      {"/a%zz", nullptr},
      {"/a%2", nullptr},
      {"relative", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CleanRequestPath(c.target);
    if (c.path)
      EXPECT_EQ(got.value_or("<refused>"), c.path) << c.target;
    else
      EXPECT_FALSE(got) << c.target << " -> " << got.value_or("");
  }
}

TEST(StaticFiles, ServesFilesButNoLinkOrFileOutside) {
  // Both folders are made directly under /tmp, which makes them siblings; the relative link below
  // depends on that.
  TempDir outside, root;
  outside.Write("secret.txt", "secret");
  root.Write("index.html", "<p>console</p>");
  root.Write("js/app.js", "export{}");
  root.Write("img/logo.PNG", "png");
  root.Write("js/inner.js", "inner");
  fs::create_symlink(outside.path / "secret.txt", root.path / "leak.txt");
  // A relative link resolves from the folder that holds it: from root/js, the first ".." is root
  // and the second is /tmp, and from there the path enters the other folder.
  fs::create_symlink("../../" + outside.path.filename().string() + "/secret.txt", root.path / "js/rel.txt");
  // This link stays inside the root and must still be served, so refusing all links would fail the
  // test.
  fs::create_symlink("inner.js", root.path / "js/alias.js");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test instead of giving 403.
  mkfifo((root.path / "fifo").c_str(), 0600);

  StaticFiles files(root.path.string());
  ASSERT_TRUE(files.Ok());
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<p>console</p>"},
      {"/js/app.js", 200, "text/javascript; charset=utf-8", "export{}"},
      {"/img/logo.PNG", 200, "image/png", "png"},
      {"/js/alias.js", 200, "text/javascript; charset=utf-8", "inner"},
      {"/js", 404, "", ""},  // a folder without index.html
      {"/leak.txt", 403, "", ""},
      {"/js/rel.txt", 403, "", ""},
      {"/fifo", 403, "", ""},
      {"/missing.js", 404, "", ""},
      {"/../secret.txt", 400, "", ""},
  };
  for (const auto& c : cases) {
    StaticFile f = files.Get(c.target);
    EXPECT_EQ(f.status, c.status) << c.target;
    // For every status but 200 the table expects both type and body to be empty. The logo.PNG case
    // shows that the extension's case does not matter.
    EXPECT_EQ(f.contentType, c.type) << c.target;
    EXPECT_EQ(f.body, c.body) << c.target;
  }
  // With an empty root, even the index page is a 404.
  EXPECT_EQ(StaticFiles("").Get("/").status, 404);
}

// Spaces and dashes are dropped and exactly nine digits must remain, so eight, ten or a trailing
// letter are refused.
TEST(Codes, TypedCodesAndTurnCredentials) {
  EXPECT_EQ(NormaliseCode("123 456 789").value_or(""), "123456789");
  EXPECT_EQ(NormaliseCode("123-456-789").value_or(""), "123456789");
  EXPECT_FALSE(NormaliseCode("12345678"));
  EXPECT_FALSE(NormaliseCode("1234567890"));
  EXPECT_FALSE(NormaliseCode("12345678a"));
  EXPECT_FALSE(NormaliseCode("١٢٣٤٥٦٧٨٩"));  // Persian digits are not typed into the console's field as such

  CodeBook book;
  auto a = book.Allocate(1);
  ASSERT_TRUE(a);
  // The fallback 0 differs from the owner 1, so a code without an owner fails the comparison.
  EXPECT_EQ(book.Owner(a->code).value_or(0), 1u);
  book.Release(a->code);
  EXPECT_FALSE(book.Owner(a->code));

  // Known answer: base64(HMAC-SHA1("north", "1767000000:s1")).
  auto e = TurnCredentials({"turn:t:3478"}, "north", "s1", 1767000000);
  // The username is the given time and the name joined by a colon. The credential is computed over
  // that text, so a change to either part changes both.
  EXPECT_EQ(e.username, "1767000000:s1");
  EXPECT_EQ(e.credential, "cvcN00bX2XKGTMm2kfM06/YqO1c=");
}

TEST(Passwords, ScryptHashesVerifyAndDiffer) {
  auto h1 = HashPassword("correct horse");
  auto h2 = HashPassword("correct horse");
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(*h1, *h2);  // salted
  // rfind with position 0 can match only at the start, which makes this a prefix check. The
  // parameters are stored in the hash, so changing them for new hashes breaks this line.
  EXPECT_EQ(h1->rfind("scrypt$15$8$1$", 0), 0u);
  EXPECT_TRUE(VerifyPassword("correct horse", *h1));
  EXPECT_FALSE(VerifyPassword("correct horsE", *h1));
  // A string without the scrypt prefix must fail, even though the password stands in it in clear.
  EXPECT_FALSE(VerifyPassword("correct horse", "plain$correct horse"));
  EXPECT_FALSE(VerifyPassword("x", "scrypt$40$8$1$AAAA$AAAA"));  // absurd cost is refused, not run
}

TEST(Limits, BucketsRefillAndLocksExpire) {
  // The bucket holds three tokens and gains one a second, with times in milliseconds. Three of ten
  // calls at time 0 pass; at 500 only half a token is back, so "a" is refused, and at 1600 there
  // is more than one. "b" has a bucket of its own.
  RateLimiter r(1.0, 3);
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += r.Allow("a", 0);
  EXPECT_EQ(allowed, 3);
  EXPECT_TRUE(r.Allow("b", 0));
  EXPECT_FALSE(r.Allow("a", 500));
  EXPECT_TRUE(r.Allow("a", 1600));

  // Three failures within 60 seconds lock a key for 100 seconds. Times go in as milliseconds but
  // LockedFor answers in seconds: locked at 2000, the key is free at 2000 + 100 * 1000 = 102000.
  FailureLock lock(3, 60, 100);
  lock.Fail("x", 0);
  lock.Fail("x", 1000);
  EXPECT_EQ(lock.LockedFor("x", 1000), 0);
  lock.Fail("x", 2000);
  EXPECT_EQ(lock.LockedFor("x", 2000), 100);
  EXPECT_EQ(lock.LockedFor("x", 102000), 0);
  // Failures spread beyond the window do not add up.
  lock.Fail("y", 0);
  lock.Fail("y", 1000);
  // At 70000 the two earlier failures are 70 and 69 seconds old, both outside the 60-second
  // window, so only this one counts.
  lock.Fail("y", 70000);
  EXPECT_EQ(lock.LockedFor("y", 70000), 0);
}

namespace {

// Returns null when the file cannot be opened or holds no PEM certificate, so callers check before
// use. The certificate is parsed into memory and outlives the BIO, which is freed on return.
std::unique_ptr<X509, decltype(&X509_free)> ReadCert(const fs::path& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  return {bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free};
}

// Verifies `cert` for `host` with `cert` itself as the only trust anchor, as
// an agent given it as its CaFile does.
bool TrustedFor(X509* cert, const char* host) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // Declared after the store so that it is destroyed first, since the context refers to the store.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // The store takes its own reference to the certificate, so the caller keeps ownership of cert.
  if (!store || !ctx || X509_STORE_add_cert(store.get(), cert) != 1) return false;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) return false;
  // The parameters belong to the context and must not be freed here. They are fetched after the
  // init call, which sets them up.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An address is checked against the IP entries, a name against the DNS ones.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) X509_VERIFY_PARAM_set1_host(param, host, 0);
  // Without a purpose, a certificate whose extensions rule out TLS server use could still pass.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace

TEST(FirstStart, SelfSignedCertificateMadeOnceTrustedForLocalNames) {
  TempDir dir;
  // No database is created; the path only tells which folder the certificate and key go into.
  const std::string db = (dir.path / "ravo-server.db").string();
  SelfSigned first;
  std::string error;
  ASSERT_TRUE(EnsureSelfSignedCertificate(db, first, error)) << error;
  EXPECT_TRUE(first.made);
  EXPECT_EQ(first.certFile, (dir.path / "self-signed.pem").string());
  // 32 bytes as two hex digits each, with one separator between neighbours: 95 characters.
  EXPECT_EQ(first.fingerprint.size(), 32u * 3 - 1);
  // Compared for equality, so one extra bit for group or others on the private key fails the test.
  EXPECT_EQ(fs::status(first.keyFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto cert = ReadCert(first.certFile);
  ASSERT_TRUE(cert);
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(TrustedFor(cert.get(), host)) << host;
  for (const char* host : {"other.example", "10.0.0.1"}) EXPECT_FALSE(TrustedFor(cert.get(), host)) << host;
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_file(first.keyFile.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // Later starts keep it: the agents trust this very certificate.
  SelfSigned again;
  ASSERT_TRUE(EnsureSelfSignedCertificate(db, again, error)) << error;
  EXPECT_FALSE(again.made);
  EXPECT_EQ(again.fingerprint, first.fingerprint);

  // A link in the key's place is replaced, never written through.
  fs::remove(first.keyFile);
  // The link dangles on purpose: writing through it would create "elsewhere", which the exists
  // check below would then find.
  fs::create_symlink(dir.path / "elsewhere", first.keyFile);
  SelfSigned relinked;
  ASSERT_TRUE(EnsureSelfSignedCertificate(db, relinked, error)) << error;
  EXPECT_TRUE(relinked.made);
  EXPECT_NE(relinked.fingerprint, first.fingerprint);
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
  // symlink_status does not follow links, so a link left in the key's place would not count as a
  // regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(first.keyFile)));
}

// Run as root, the server and its admin command take the data folder's
// owner as their identity (for good: root cannot come back); a folder of
// root's changes nothing.
TEST(FirstStart, RootBecomesTheDataFolderOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  TempDir dir;
  fs::create_directories(dir.path / "root-owned");
  // chown changes this folder alone and not what is in it, so root-owned keeps uid 0 for the
  // second case.
  ASSERT_EQ(::chown(dir.path.c_str(), 65534, 65534), 0);
  const struct {
    fs::path db;
    uid_t uid;
  } cases[] = {{dir.path / "ravo-server.db", 65534}, {dir.path / "root-owned" / "ravo-server.db", 0}};
  for (const auto& c : cases) {
    // The change of identity cannot be undone, so each case runs in a child and the test process
    // stays root for the next case and the cleanup.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      bool ok = BecomeOwnerOfDataFolder(c.db.string(), error) && geteuid() == c.uid && getuid() == c.uid;
      // Going back to uid 0 must fail, which shows that the saved uid was given up too and not
      // just the effective one.
      if (c.uid != 0) ok = ok && getegid() == 65534 && ::setuid(0) != 0;
      // The child reports through its exit status alone. _exit skips the exit handlers and buffers
      // inherited from the test process, and the child never gets to TempDir's destructor, which
      // would delete the folder under the parent.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because the exit code means nothing if a signal ended the child; a
    // crash therefore counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.db;
  }
}
