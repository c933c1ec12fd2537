// The updater against a real loopback version feed, with packages signed by key pairs that minisign
// (Debian's) makes for this run. Nothing here trusts the committed key.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/app_manifest.hpp"
#include "core/events.hpp"
#include "net/http.hpp"
#include "core/platform.hpp"
#include "core/timing.hpp"
#include "shell/updater.hpp"
#include "support/bombs.hpp"
#include "support/eventually.hpp"
#include "support/hostile_peer.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = shell::updater;
using nlohmann::json;
using testing_support::LoopbackServer;

// The processor as CMake knows it for this build (its name for the target system), in the feed's names: the
// updater's own name comes from the compiler, so the two must agree for the request to be right.
std::string build_arch() {
  // Held as a std::string so that the comparison below is of text and an unmatched name can be
  // returned as it is.
  const std::string cmake = ZDV_SYSTEM_PROCESSOR;
  // Left is a name a system may report, right the one the feed uses: "arm64" becomes "aarch64", so
  // HERE reads "linux-aarch64". The right-hand names are not listed on the left, so one lookup is
  // enough.
  const std::pair<std::string_view, std::string_view> aliases[] = {
      {"amd64", "x86_64"}, {"AMD64", "x86_64"}, {"arm64", "aarch64"}, {"ARM64", "aarch64"},
      {"i386", "i686"},    {"i486", "i686"},    {"i586", "i686"},     {"x86", "i686"},
      {"armv7l", "armv7"}, {"armhf", "armv7"},  {"ppc64el", "ppc64le"}};
  for (const auto& [from, to] : aliases)
    if (cmake == from) return std::string(to);
  // A name outside the table, such as "x86_64" or "riscv64", is taken to be in the feed's form
  // already and passes through unchanged.
  return cmake;
}
// Must stay above HERE: globals of one source file are initialised in the order they are written,
// and HERE is built from this string.
const std::string ARCH = build_arch();
const std::string HERE = "linux-" + ARCH;  // the feed's platform key for this build

// A file that is missing or unreadable comes back as an empty string, not as an exception, so a
// test notices it through the comparison that follows.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the content of an existing file but keeps its permission bits, so a test that cares
// about the mode sets it afterwards. The stream closes on return, so a minisign process started
// next sees all the bytes.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating zero that sodium writes: three input bytes give four
  // characters and room for five.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that terminator from the string. Base64 text holds no zero byte, so strlen finds the
  // true end; without this the text would end in a stray '\0' and compare unequal.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Goes through the shell with the output thrown away, so callers quote their paths. ASSERT_EQ
// needs a function that returns void and leaves just this one: after a failed command the test is
// marked failed, but the caller carries on.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A key pair made by minisign, and signatures of byte strings with it.
struct KeyPair {
  // Holds k.pub and k.sec, and also the scratch files msg and msg.sig that sign_text() overwrites
  // on each call. One pair must therefore not sign on two threads at once.
  fs::path dir;
  std::string pubkey_setting;  // Base64 of the public-key file, the description's form

  // Here -W makes a secret key without a password, since nobody is there to type one, and -f lets
  // minisign overwrite a pair left in the folder.
  static KeyPair make(const fs::path& dir) {
    fs::create_directories(dir);
    KeyPair k{dir, {}};
    run(fmt::format("minisign -G -W -f -p '{}' -s '{}'", (dir / "k.pub").string(), (dir / "k.sec").string()));
    // The whole public-key file is encoded, its comment line included, not just the key line.
    k.pubkey_setting = base64(read_file(dir / "k.pub"));
    return k;
  }

  // The signature file's text for these bytes.
  std::string sign_text(std::string_view bytes, bool legacy = false,
                        std::string_view comment = "timestamp:1 file:package") const {
    // minisign signs files, so the bytes go to disk first and the signature is read back from
    // there. With legacy set, -l signs the bytes themselves; otherwise a hash of them is signed,
    // which the reader reports as prehashed.
    write_file(dir / "msg", bytes);
    run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}'", legacy ? "-l" : "", (dir / "k.sec").string(),
                    (dir / "msg").string(), (dir / "msg.sig").string(), comment));
    return read_file(dir / "msg.sig");
  }
  // As the feed carries it.
  std::string sign(std::string_view bytes, bool legacy = false) const { return base64(sign_text(bytes, legacy)); }

  // Dereferences the result without looking at it, so it may be called only on a pair whose
  // pubkey_setting is readable, as one filled by make() is.
  up::PublicKey key() const { return *up::read_public_key(pubkey_setting); }
};

// Repeats a run of 23 values starting at the seed, so a cut or shifted package differs from the
// whole. From 'a' the run ends at 'w'; from 'q' it covers 113 to 135, which brings in bytes beyond
// ASCII as a real package would have.
std::string package_bytes(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i % 23);
  return s;
}

class Keys : public ::testing::Test {
 protected:
  // Runs once per suite, not per test, because making keys starts external processes. The suites
  // built on Feed, Packages and Plugin inherit it, so each of them gets fresh pairs in the same
  // folder.
  static void SetUpTestSuite() {
    // sodium_init() gives 0 the first time, 1 when it has already run and -1 on failure. Later
    // suites in the same process see the 1, so both 0 and 1 must pass.
    ASSERT_EQ(sodium_init() >= 0, true);
    // The process id keeps two test runs on one machine out of each other's folder.
    root = fs::temp_directory_path() / fmt::format("zdv-updater-keys-{}", ::getpid());
    trusted = new KeyPair(KeyPair::make(root / "trusted"));
    other = new KeyPair(KeyPair::make(root / "other"));
  }
  // The pointers are left as they are after the delete; the next suite's SetUpTestSuite() assigns
  // new ones before its tests use them.
  static void TearDownTestSuite() {
    delete trusted;
    delete other;
    // With an error code passed in, a folder that cannot be removed does not throw out of the
    // clean-up.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Static because the suite-wide set-up has no test object to store into. Tests share these and
  // treat the pairs as read-only, apart from the scratch files that signing writes.
  static inline fs::path root;
  static inline KeyPair* trusted = nullptr;
  static inline KeyPair* other = nullptr;
};

// ---- signatures ----------------------------------------------------------------------------------------

TEST_F(Keys, SignaturesOfTheTrustedKeyVerifyInBothForms) {
  const std::string data = package_bytes(200000);
  for (bool legacy : {false, true}) {
    // sign() gives the Base64 form the feed carries, while the last check of this loop hands over
    // the plain text: read_signature() has to accept both.
    auto sig = up::read_signature(trusted->sign(data, legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:package");
    EXPECT_TRUE(up::verify(trusted->key(), *sig, data)) << legacy;
    // The same bytes are checked from memory and from disk, since verify() and verify_file() are
    // separate entry points that must agree for either form.
    write_file(root / "data", data);
    EXPECT_TRUE(up::verify_file(trusted->key(), *sig, root / "data")) << legacy;
    // the signature file's plain text reads too
    EXPECT_TRUE(up::read_signature(trusted->sign_text(data, legacy)));
  }
}

TEST_F(Keys, WhatIsNotSignedByTheTrustedKeyIsRefused) {
  const std::string data = package_bytes(5000);
  const std::string good = trusted->sign_text(data);
  // Builds a signature text whose comment was changed after signing, "timestamp:1" becoming
  // "xtimestamp:1". The signature of the data is untouched, so only the check that covers the
  // comment can refuse it.
  auto altered_comment = [&] {
    std::string t = good;
    // The newline in the search matters: the first line's "untrusted comment: " also contains
    // "trusted comment: ", and without it the letter would land in the line that no signature
    // covers.
    auto at = t.find("\ntrusted comment: ") + std::string_view("\ntrusted comment: ").size();
    t.insert(at, "x");
    return t;
  }();
  // One way to go wrong per row. All the signature texts are well formed, so the refusal has to
  // come from verify() and not from reading them.
  struct Case {
    std::string name;
    std::string sig_text;
    std::string data;
    std::string error_part;
  } cases[] = {
      {"altered data", good, data + "!", "does not match the downloaded package"},
      {"truncated data", good, data.substr(0, 4000), "does not match the downloaded package"},
      {"legacy, altered data", trusted->sign_text(data, true), data.substr(1), "does not match the downloaded package"},
      {"another key", other->sign_text(data), data, "not with the trusted key " + up::key_id_text(trusted->key().key_id)},
      {"altered trusted comment", altered_comment, data, "trusted comment does not match"},
  };
  for (const auto& c : cases) {
    auto sig = up::read_signature(c.sig_text);
    ASSERT_TRUE(sig) << c.name << ": " << sig.error();
    auto r = up::verify(trusted->key(), *sig, c.data);
    ASSERT_FALSE(r) << c.name;
    // Looks for a part of the text, so the wording around it may change, but the reason for the
    // refusal must be the right one.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    // a file is judged as its bytes are
    write_file(root / "data", c.data);
    // Compares the whole result, error text included: both routes must refuse for the same reason,
    // not merely both refuse.
    EXPECT_EQ(up::verify_file(trusted->key(), *sig, root / "data"), r) << c.name;
  }
}

// The legacy form signs the file itself: a file is checked as it is read, never held whole. A package
// carrying the trusted key id (which is public) with a forged signature costs no memory however large.
TEST_F(Keys, ALegacySignatureIsCheckedWithoutHoldingTheFile) {
  // The signature is by the right key but over 5000 other bytes. The key id therefore matches, and
  // the check cannot stop there: it has to work through the big file before it can refuse.
  auto sig = up::read_signature(trusted->sign(package_bytes(5000), true));
  ASSERT_TRUE(sig) << sig.error();
  const fs::path big = root / "big";
  {
    // The inner block closes the stream, so all 64 MB are in the file before it is checked.
    // Writing one megabyte 64 times keeps the test's own memory small, which matters because
    // memory is what is measured.
    std::ofstream out(big, std::ios::binary);
    const std::string mb = package_bytes(1u << 20, 'b');
    for (int i = 0; i < 64; ++i) out.write(mb.data(), std::streamsize(mb.size()));
  }
  // Reads one figure from a line such as "VmHWM:    5120 kB": stol skips the blanks before the
  // number and stops at the unit, giving 5120. A key that is not there gives -1.
  auto kb = [](std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1L;
  };
  // The stream is a temporary, destroyed at the semicolon, so the write has reached the kernel
  // before the next line reads the peak. Writing 5 here resets the process's peak resident size to
  // its current size.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
  const long before = kb("VmHWM:");
  // Proves that the reset worked: peak and current size must now lie within 1 MB of each other.
  // With an old, higher peak still standing, growth below it would go unseen and the test would
  // pass for nothing.
  ASSERT_LT(before - kb("VmRSS:"), 1024) << "the peak could not be reset";
  auto r = up::verify_file(trusted->key(), *sig, big);
  const long grown = kb("VmHWM:") - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update's signature does not match the downloaded package");
  // The bound is 16 MB, a quarter of the file. Reading the file whole would raise the peak by
  // about 64 MB, while buffers and allocator noise fit well under it.
  EXPECT_LT(grown, 16 * 1024) << "KB more at the peak while checking a 64 MB file";
  fs::remove(big);
}

TEST_F(Keys, KeyIdIsReadAsMinisignShowsIt) {
  // the public-key file's comment names the id the way it is printed
  const std::string pub = read_file(trusted->dir / "k.pub");
  // The newline at the end of the searched text makes the id match to its last digit, so a
  // shortened id does not pass as the beginning of a longer one.
  EXPECT_NE(pub.find("public key " + up::key_id_text(trusted->key().key_id) + "\n"), std::string::npos) << pub;
}

TEST(Minisign, KeyIdTextIsHexadecimalWithoutLeadingZeros) {
  // one random key in 256 has a zero top byte: the id is then shorter, as minisign prints it
  const std::pair<std::array<std::uint8_t, 8>, std::string> cases[] = {
      {{0xBC, 0x96, 0x25, 0x43, 0x44, 0xD6, 0x4E, 0x00}, "4ED644432596BC"},
      {{0xBC, 0x96, 0x25, 0x43, 0x44, 0xD6, 0x4E, 0x0A}, "A4ED644432596BC"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FFFFFFFFFFFFFFFF"},
  };
  // The id is stored lowest byte first, so the text is made from the last byte back. In the second
  // row the last byte 0x0A gives "A", not "0A", and then 4E, D6 and so on down to BC.
  for (const auto& [id, text] : cases) EXPECT_EQ(up::key_id_text(id), text);
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefusedWithAReason) {
  // The rows fail at different depths: nothing at all, text that is not Base64, a file without a
  // key line, a key line of five bytes, and one of 42 bytes, the right length, that begins with
  // "EE" instead of "Ed".
  const std::string key_errors[] = {"", "not base64!", base64("untrusted comment: x\n"),
                                    base64("untrusted comment: x\n" + base64("Ed123") + "\n"),
                                    base64("comment\n" + base64(std::string(42, 'E')) + "\n")};
  for (const auto& k : key_errors) {
    auto r = up::read_public_key(k);
    ASSERT_FALSE(r) << k;
    // Only the start of the message is fixed, so the reason after it can be reworded without
    // touching this test.
    EXPECT_TRUE(r.error().starts_with("The update public key is invalid: ")) << r.error();
  }
  // A minisign signature line decodes to 74 bytes: two for the algorithm, eight for the key id and
  // 64 for the signature. The long rows keep that length, so it is the missing trusted comment
  // line or the unknown algorithm "Xx" that has to be noticed.
  const std::string sig_errors[] = {"", "untrusted comment: only one line",
                                    "untrusted comment: a\n" + base64(std::string(74, 'E')) + "\nno trusted\n" +
                                        base64(std::string(64, 'x')) + "\n",
                                    "untrusted comment: a\n" + base64("Xx" + std::string(72, 'E')) +
                                        "\ntrusted comment: t\n" + base64(std::string(64, 'x')) + "\n"};
  for (const auto& s : sig_errors) {
    auto r = up::read_signature(s);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(r.error().starts_with("The update signature is invalid: ")) << r.error();
  }
}

TEST(Minisign, TheCommittedKeySettingReads) {
  // whatever key ships, it must have the described form
  EXPECT_TRUE(up::read_public_key(app_manifest::manifest().updater.pubkey));
}

// ---- the version feed ----------------------------------------------------------------------------------

TEST(Endpoint, PlaceholdersAreFilledPlainAndPercentEncoded) {
  // Covers the four placeholders in one address. The package kind is filled as "appimage" and the
  // target as "linux", whatever processor the build is for.
  EXPECT_EQ(up::endpoint_url("https://x/api/version?current_version={{current_version}}&target={{target}}"
                             "&arch={{arch}}&kind={{bundle_type}}",
                             "2.7.1"),
            "https://x/api/version?current_version=2.7.1&target=linux&arch=" + ARCH + "&kind=appimage");
  // %7B and %7D are the encoded braces, a form a placeholder can take once an address has been
  // through a URL parser. They must be filled just as the plain ones are.
  EXPECT_EQ(up::endpoint_url("https://x/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D", "2.7.1"),
            "https://x/linux/" + ARCH + "/2.7.1");
  // The order is part of the contract, because the first key found in a release wins: on x86_64
  // that is "linux-x86_64-appimage", then "linux-x86_64".
  EXPECT_EQ(up::platform_keys(), (std::vector<std::string>{HERE + "-appimage", HERE}));
}

TEST(Endpoint, TheDescriptionsEndpointAsksTheServiceForThisPlatform) {
  const auto s = up::settings_of(app_manifest::manifest());
  ASSERT_EQ(s.endpoints.size(), 1u);
  // The version is spelled out here and in the expected address below, so both have to be changed
  // together with the manifest's version.
  EXPECT_EQ(s.current_version, "2.7.1");
  EXPECT_EQ(up::endpoint_url(s.endpoints[0], s.current_version),
            app_manifest::manifest().services.service_api +
                "/api/version?current_version=2.7.1&target=linux&arch=" + ARCH);
}

// A feed on loopback that answers with whatever the test sets.
class Feed : public Keys {
 protected:
  // The handler runs on a thread of the server, so everything it shares with the test body is read
  // and written under mu. It is registered before start(), so no request can arrive ahead of it.
  void SetUp() override {
    server.server().Get("/api/version", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      query = req.params;
      accept = req.get_header_value("Accept");
      res.status = status;
      // An empty body is left out altogether, which serves both a 204 and the case of a 200 with
      // nothing in it.
      if (!body.empty()) res.set_content(body, "application/json");
    });
    server.start();
    settings.endpoints = {server.url("/api/version?current_version={{current_version}}&target={{target}}&arch={{arch}}")};
    settings.pubkey = trusted->pubkey_setting;
    settings.current_version = "2.7.1";
  }
  // Status and body change under one lock, so a request cannot be answered with the new status and
  // the old body.
  void answer(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  // Gives the JSON text of a release. A null for platforms leaves the field out, which is not the
  // same to the reader as a field that is present but empty.
  static std::string release(std::string_view version, json platforms) {
    json j = {{"version", version}, {"notes", "Faster.\nSmaller."}, {"pub_date", "2025-03-01T10:00:00Z"}};
    if (!platforms.is_null()) j["platforms"] = platforms;
    return j.dump();
  }
  // A platforms object with this build's plain key alone. Names under .invalid are reserved and do
  // not resolve, so a default address cannot lead to a real host.
  static json here(std::string url = "https://example.invalid/p", std::string sig = "c2ln") {
    return {{HERE, {{"url", url}, {"signature", sig}}}};
  }

  LoopbackServer server;
  net::Http http;
  up::Settings settings;
  std::mutex mu;
  int status = 204;
  std::string body;
  std::multimap<std::string, std::string> query;
  std::string accept;
};

TEST_F(Feed, NoContentMeansNoUpdate) {
  answer(204, "");
  // Two layers come back: the outer one says whether the check worked, the inner one whether there
  // is an update. "No update" is thus a success with an empty inside, which is why r is true here
  // and *r is not.
  auto r = up::check(http, settings);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  // The handler filled query and accept on the server's thread, so they are read under the same
  // mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(query.find("current_version")->second, "2.7.1");
  EXPECT_EQ(query.find("target")->second, "linux");
  // the processor this program was built for, not a fixed one
  EXPECT_EQ(query.find("arch")->second, ARCH);
  // The first is what the compiler told the updater, the second what CMake told this test. A
  // difference means that the alias table or the updater's own naming is wrong for this processor.
  EXPECT_EQ(up::ARCH, ARCH);
  EXPECT_EQ(accept, "application/json");
}

TEST_F(Feed, ANewerVersionComesWithItsNotesDateAndPackage) {
  // The version is sent with a leading "v" and must come back without it, as "2.8.0".
  answer(200, release("v2.8.0", here("https://example.invalid/Zandorvine.AppImage", "U0lH")));
  auto r = up::check(http, settings);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "2.8.0");
  EXPECT_EQ((*r)->notes, "Faster.\nSmaller.");
  EXPECT_EQ((*r)->date, "2025-03-01T10:00:00Z");
  EXPECT_EQ((*r)->url, "https://example.invalid/Zandorvine.AppImage");
  EXPECT_EQ((*r)->signature, "U0lH");
}

TEST_F(Feed, OnlyAStrictlyGreaterVersionIsAnUpdate) {
  // The order is that of semantic versions: build data after "+" does not count, so 2.7.1+build.5
  // equals 2.7.1, and a pre-release comes before its release, so 2.7.1-rc.1 is older while
  // 2.7.2-beta is newer.
  const std::pair<std::string, bool> cases[] = {
      {"2.7.1", false}, {"v2.7.1", false}, {"vv2.7.1", false}, {"2.7.0", false},      {"2.7.1+build.5", false},
      {"2.7.2", true},  {"v2.8.0", true},  {"3.0.0-rc.1", true}, {"2.7.2-beta", true}, {"2.7.1-rc.1", false},
  };
  for (const auto& [version, newer] : cases) {
    answer(200, release(version, here()));
    auto r = up::check(http, settings);
    ASSERT_TRUE(r) << version << ": " << r.error();
    // The check itself must succeed for each row; an old version is an empty answer and not an
    // error.
    EXPECT_EQ(r->has_value(), newer) << version;
  }
}

TEST_F(Feed, ThePlatformKeysAreTriedMostSpecificFirst) {
  // Both keys fit this build and name different addresses, so the address that comes back tells
  // which key was used.
  json both = {{HERE, {{"url", "https://x/plain"}, {"signature", "a"}}},
               {HERE + "-appimage", {{"url", "https://x/appimage"}, {"signature", "b"}}}};
  answer(200, release("2.8.0", both));
  auto r = up::check(http, settings);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->url, "https://x/appimage");

  // without "platforms" the top-level package is used
  answer(200, json{{"version", "2.8.0"}, {"url", "https://x/top"}, {"signature", "c"}}.dump());
  r = up::check(http, settings);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->url, "https://x/top");
  // Absent fields are treated differently: missing notes become an empty text, while a missing
  // date stays absent.
  EXPECT_EQ((*r)->notes, "");
  EXPECT_FALSE((*r)->date);
}

TEST_F(Feed, AReleaseForOtherPlatformsOnlyFailsWithThePlatformsText) {
  // The version is newer, but its one package is for another system. That must be an error and not
  // "no update", and the message has to name the key that was looked for.
  answer(200, release("2.8.0", {{"darwin-aarch64", {{"url", "https://x/mac"}, {"signature", "s"}}}}));
  auto r = up::check(http, settings);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("response `platforms` object"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find(HERE), std::string::npos) << r.error();
}

TEST_F(Feed, AFailedStatusIsLoggedAndReportedAsNoValidRelease) {
  // Must exist before the check, since it gathers the lines logged while it is alive.
  testing_support::LogCapture log;
  // The body claims a newer version on purpose: with a failing status it must not be believed.
  answer(500, R"({"version":"9.0.0"})");
  auto r = up::check(http, settings);
  ASSERT_FALSE(r);
  // The caller gets one fixed text, and the detail about the status goes to the log, which the
  // lines below look at.
  EXPECT_EQ(r.error(), up::FETCH_FAILED);
  auto lines = log.lines_with("[updater]");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("update endpoint did not respond with a successful status code"), std::string::npos);
}

TEST_F(Feed, ABodyThatIsNoReleaseFailsWithTheReadingError) {
  // Each row pairs a body with a part of the expected message. In "{not json" the complaint is at
  // column 2, where a quoted key should start; an empty body fails at column 0, before any
  // character.
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "key must be a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"notes":"x"})", "missing field `version`"},
      {R"({"version":7})", "invalid type: integer `7`, expected a string"},
      {R"({"version":"2.8"})", "not a semantic version"},
      {R"({"version":"2.8.0","url":"https://x"})", "missing field `signature`"},
      {R"({"version":"2.8.0"})", "missing field `url`"},
      {R"({"version":"2.8.0","pub_date":"yesterday","url":"u","signature":"s"})", "expected an RFC 3339 date"},
      {R"({"version":"2.8.0","platforms":{")" + HERE + R"(":{"url":"u"}}})", "missing field `signature`"},
      {R"({"version":"2.8.0","platforms":[]})", "expected a map"},
  };
  // The name body hides the fixture's member of the same name inside this loop; answer() is what
  // copies the text into the member.
  for (const auto& [body, error] : cases) {
    answer(200, body);
    auto r = up::check(http, settings);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find(error), std::string::npos) << body << " -> " << r.error();
  }
}

TEST_F(Feed, AHundredThousandDigitsInTheDateAreRefusedNotACrash) {
  // a fraction this long once exhausted the stack of the date matcher, before any signature is looked at
  const std::string digits(100'000, '7');
  // The fraction has no zone after it, so a matcher must walk through all 100,000 digits before it
  // can say no. That makes the refusal the costly path.
  answer(200, json{{"version", "2.8.0"}, {"pub_date", "2025-03-01T10:00:00." + digits}, {"url", "u"}, {"signature", "s"}}
                  .dump());
  auto r = up::check(http, settings);
  ASSERT_FALSE(r);
  // The message is cut to 200 characters for the test's output, since an error that quotes the
  // date could be 100,000 characters long.
  EXPECT_NE(r.error().find("expected an RFC 3339 date and time"), std::string::npos) << r.error().substr(0, 200);

  // Digits alone, with no separator in the fifth place. This has to fail on the year and not after
  // running through the rest.
  answer(200, json{{"version", "2.8.0"}, {"pub_date", digits}, {"url", "u"}, {"signature", "s"}}.dump());
  r = up::check(http, settings);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("expected an RFC 3339 date and time"), std::string::npos) << r.error().substr(0, 200);

  // a long fraction with its zone is a date like any other
  answer(200, json{{"version", "2.8.0"}, {"pub_date", "2025-03-01T10:00:00." + digits + "Z"}, {"url", "u"},
                   {"signature", "s"}}
                  .dump());
  r = up::check(http, settings);
  ASSERT_TRUE(r) << r.error().substr(0, 200);
  ASSERT_TRUE(*r);
  // The date comes back at full length: "2025-03-01T10:00:00." is 20 characters and the closing Z
  // is one more, so 21 plus the digits, 100,021 in all.
  EXPECT_EQ((*r)->date->size(), 21 + digits.size());
}

TEST(FeedDates, WhatIsAcceptedAsTheReleaseDate) {
  // Calls the reader directly, without a server. The current version is below the 2.8.0 in the
  // body, so an accepted date yields a release whose date can be looked at.
  const auto current = app_manifest::parse_semver("2.7.1");
  ASSERT_TRUE(current);
  const std::pair<std::string_view, bool> cases[] = {
      {"2025-03-01T10:00:00Z", true},        {"2025-03-01t10:00:00z", true},
      {"2025-03-01 10:00:00Z", true},        {"2025-03-01T10:00:00.5Z", true},
      {"2025-03-01T10:00:00.123456+02:00", true},
      {"2025-03-01T10:00:00-11:30", true},
      {"9999-99-99T99:99:99Z", true},  // digits are counted, not checked as a calendar
      {"", false},                           {"yesterday", false},
      {"2025-03-01", false},                 {"2025-03-01T10:00:00", false},
      {"2025-03-01T10:00Z", false},          {"2025-3-01T10:00:00Z", false},
      {"02025-03-01T10:00:00Z", false},      {"2025-03-01X10:00:00Z", false},
      {"2025-03-01T10:00:00.Z", false},      {"2025-03-01T10:00:00,5Z", false},
      {"2025-03-01T10:00:00+0200", false},   {"2025-03-01T10:00:00+02", false},
      {"2025-03-01T10:00:00Z ", false},      {" 2025-03-01T10:00:00Z", false},
      {"2025-03-01T10:00:00ZZ", false},      {"2025-03-01T10:00:00+02:00Z", false},
      {"2025-03-01T1a:00:00Z", false},       {"\uff12025-03-01T10:00:00Z", false},  // a full-width digit
  };
  for (const auto& [date, accepted] : cases) {
    SCOPED_TRACE(date);
    // Put together by hand and not through the JSON library, so the date's bytes reach the reader
    // exactly as the table has them, the full-width digit included.
    const std::string body =
        R"({"version":"2.8.0","url":"u","signature":"s","pub_date":")" + std::string(date) + "\"}";
    auto r = up::read_release(body, *current);
    ASSERT_EQ(bool(r), accepted) << (r ? std::string() : r.error());
    // An accepted date is passed on as it was sent: a lower-case "t" and "z" or a blank between
    // date and time are not rewritten.
    if (accepted) EXPECT_EQ((*r)->date, date);
    else EXPECT_NE(r.error().find("expected an RFC 3339 date and time"), std::string::npos) << r.error();
  }
}

TEST_F(Feed, AnUnreachableFeedFailsWithTheTransportError) {
  settings.endpoints = {fmt::format("http://127.0.0.1:{}/api/version", testing_support::closed_port())};
  auto r = up::check(http, settings);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // A host that could not be reached keeps the transport's own message; the fixed text is for
  // hosts that answered with a failing status.
  EXPECT_NE(r.error(), up::FETCH_FAILED);
}

// ---- download and install ------------------------------------------------------------------------------

// A package host on loopback: "/pkg" with a Content-Length, "/chunked" without one, "/cut" that promises
// more than it sends and hangs up, "/missing" a 404.
class Packages : public Keys {
 protected:
  // Each test gets a folder named after itself below the suite's root, so files of one test cannot
  // make another pass or fail.
  void SetUp() override {
    dir = root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    package = package_bytes(300000, 'q');
    server.server().Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    server.server().Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      // Called again and again with the number of bytes sent so far. The 300,000 bytes go out in
      // seven pieces of 40,000 and one of 20,000, and then done() ends the body; no length is
      // announced beforehand.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= package.size()) {
          sink.done();
          return true;
        }
        const size_t n = std::min<size_t>(40000, package.size() - offset);
        sink.write(package.data() + offset, n);
        return true;
      });
    });
    server.server().Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends 150,000 of the 300,000 promised bytes. The
                                 // next comes with that offset, and returning false breaks the
                                 // connection, so the client sees a body shorter than its
                                 // Content-Length.
                                 if (offset > 0) return false;  // hang up after the first half
                                 sink.write(package.data(), package.size() / 2);
                                 return true;
                               });
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such package", "text/plain");
    });
    server.start();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Fills in a release by hand, as a check would have returned it, so that download and install
  // can be tested without a feed.
  up::Release release(std::string path, std::string sig) const {
    up::Release r;
    r.version = "2.8.0";
    r.url = server.url(path);
    r.signature = std::move(sig);
    return r;
  }

  // Progress reports in the order they came. They pile up over downloads, so a test that makes
  // several clears the list before each.
  std::vector<up::Progress> events;
  std::expected<void, std::string> fetch(const up::Release& r, const fs::path& dest) {
    return up::download(http, r, trusted->key(), dest, [this](const up::Progress& p) { events.push_back(p); });
  }
  // Adds up the chunk lengths. Started and finished reports count as 0, so after a whole download
  // the sum is the size of the package.
  std::uint64_t received() const {
    std::uint64_t n = 0;
    for (const auto& e : events) n += e.kind == up::Progress::Kind::progress ? e.chunk_length : 0;
    return n;
  }
  // Files in the folder other than the ones named.
  std::vector<std::string> others(std::initializer_list<std::string> known) const {
    // An empty answer shows that no temporary file was left beside the program. The order of a
    // directory listing is not fixed, so lists of more than one name should not be compared
    // directly.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      auto name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
  }

  LoopbackServer server;
  net::Http http;
  fs::path dir;
  std::string package;
};

TEST_F(Packages, ASignedPackageIsDownloadedWithItsLengthAndProgress) {
  const fs::path dest = dir / "download";
  auto ok = fetch(release("/pkg", trusted->sign(package)), dest);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(dest), package);
  // Three is the least there can be: the start, one piece of data and the end. How many pieces
  // there are depends on the network reads.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, up::Progress::Kind::started);
  EXPECT_EQ(events.front().content_length, package.size());
  EXPECT_EQ(events.back().kind, up::Progress::Kind::finished);
  EXPECT_EQ(received(), package.size());
  struct stat st{};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // While it lies on disk, the package may be read and written by its owner alone; the program's
  // own mode comes in at install.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Packages, ADownloadWithoutContentLengthStartsWithoutATotal) {
  const fs::path dest = dir / "download";
  // Signed in the legacy form, so this also takes a download without a known length through the
  // check of unhashed bytes.
  auto ok = fetch(release("/chunked", trusted->sign(package, true)), dest);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(dest), package);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, up::Progress::Kind::started);
  EXPECT_FALSE(events.front().content_length);
  EXPECT_EQ(received(), package.size());
}

TEST_F(Packages, AFailedDownloadLeavesNothingBehind) {
  // In the "truncated" row error_part is empty, which find() matches at position 0: any message
  // will do, since the words for a broken connection are the transport's. The fetched flag shows
  // that a signature by the wrong key, or one that cannot be read, is refused before a request is
  // made.
  struct Case {
    std::string name, path, sig, error_part;
    bool fetched;  // the package was asked for at all
  } cases[] = {
      {"bad signature", "/pkg", trusted->sign(package + "x"), "does not match the downloaded package", true},
      {"other key", "/pkg", other->sign(package), "not with the trusted key", false},
      {"truncated", "/cut", trusted->sign(package), "", true},
      {"status", "/missing", trusted->sign(package), "Download request failed with status: 404", true},
      {"garbled signature", "/pkg", "bm90IGEgc2lnbmF0dXJl", "The update signature is invalid", false},
  };
  for (const auto& c : cases) {
    // The count is compared before and after, because the server is shared by all the rows and its
    // counter keeps growing.
    const int before = server.requests();
    events.clear();
    auto ok = fetch(release(c.path, c.sig), dir / "download");
    ASSERT_FALSE(ok) << c.name;
    EXPECT_NE(ok.error().find(c.error_part), std::string::npos) << c.name << ": " << ok.error();
    EXPECT_FALSE(fs::exists(dir / "download")) << c.name;
    EXPECT_EQ(server.requests() > before, c.fetched) << c.name;
  }
}

// Peers that send more than a package: refused with a text that says so once the declared length or the
// limit is passed (a declared length over the limit before any of it is read), and nothing is left.
TEST_F(Packages, ADownloadLongerThanDeclaredOrThanTheLimitIsRefused) {
  // This is 8 MiB, or 8,388,608 bytes, and it is passed to download() as its last argument so that
  // the test need not send as much as the real limit would take.
  constexpr std::size_t limit = 8u << 20;
  // One megabyte is 0x100000 bytes, which is the "100000" in front of it in the chunked row. The
  // body of that row is one complete chunk, so sending it over and over stays a valid chunked
  // answer.
  const std::string mb(1u << 20, 'p');
  // The declared length is that of the packed bytes, while the unpacked ones are counted. About 64
  // KB is passed long before 8 MB, so this row ends with the message about the declared length and
  // not the one about the limit.
  const std::string bomb = testing_support::gzip_bomb();  // 64 MB in about 64 KB
  const std::string too_large = "the answer is larger than the 8 MB allowed";
  struct Case {
    const char* name;
    std::string head, body;
    bool endless;
    std::string error;
  } cases[] = {
      {"an endless body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", mb, true, too_large},
      {"an endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "100000\r\n" + mb + "\r\n",
       true, too_large},
      {"a declared length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", mb, true,
       too_large},
      {"a gzip bomb under a small declared length",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n", bomb,
       false, "The update is longer than the " + std::to_string(bomb.size()) + " bytes its server declared"},
  };
  for (const auto& c : cases) {
    bool once = false;
    // An endless row gives the same body at each call. The other gives it once: exchange() returns
    // false the first time and true after that, when an empty view says there is no more.
    testing_support::HostilePeer peer(c.head, [&]() -> std::string_view {
      if (!c.endless && std::exchange(once, true)) return {};
      return c.body;
    });
    events.clear();
    up::Release r = release("/", trusted->sign(package));
    // The path given to release() is a placeholder; the address is replaced by that of the peer
    // made for this row, which is not the fixture's server.
    r.url = peer.url("/package");
    const fs::path dest = dir / "download";
    auto ok = up::download(http, r, trusted->key(), dest, [this](const up::Progress& p) { events.push_back(p); }, {},
                           std::chrono::seconds(60), limit);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error(), c.error) << c.name;
    // Shows that the data was stopped at the limit as it came in, not counted up after it had all
    // been taken.
    EXPECT_LE(received(), limit) << c.name;
    EXPECT_FALSE(fs::exists(dest)) << c.name;
  }
}

TEST_F(Packages, InstallReplacesTheProgramWholeKeepingItsMode) {
  const fs::path program = dir / "Zandorvine.AppImage";
  // The program gets the mode 0751, which no default would produce, so finding it again after the
  // install proves that it was carried over.
  write_file(program, "old program");
  ::chmod(program.c_str(), 0751);
  const std::string sig_text = trusted->sign(package);
  ASSERT_TRUE(fetch(release("/pkg", sig_text), dir / "download"));

  // install() is given the signature and the key once more and checks the file itself; it does not
  // rely on the download having done so.
  auto ok = up::install(dir / "download", *up::read_signature(sig_text), trusted->key(), program);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(program), package);
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The wider mask takes in the set-id and sticky bits too, so an install that added one of them
  // would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The downloaded file is still allowed to be there: removing it is left to the caller, and the
  // plugin tests look at that.
  EXPECT_EQ(others({"Zandorvine.AppImage", "download"}), std::vector<std::string>{});
}

TEST_F(Packages, InstallThroughALinkReplacesTheFileItNames) {
  fs::create_directories(dir / "apps");
  const fs::path real = dir / "apps" / "Zandorvine.AppImage";
  write_file(real, "old program");
  fs::create_symlink(real, dir / "zandorvine");
  const std::string sig_text = trusted->sign(package);
  write_file(dir / "package", package);
  // The program is named by its link. Replacing that path directly would turn the link into a file
  // and leave the old program in apps, which the two checks below would notice.
  ASSERT_TRUE(up::install(dir / "package", *up::read_signature(sig_text), trusted->key(), dir / "zandorvine"));
  EXPECT_TRUE(fs::is_symlink(dir / "zandorvine"));
  EXPECT_EQ(read_file(real), package);
}

TEST_F(Packages, AProgramIsReplacedOnlyByWhatTheSignatureCovers) {
  const fs::path program = dir / "Zandorvine.AppImage";
  const std::string sig_text = trusted->sign(package);
  const auto sig = *up::read_signature(sig_text);
  // The first three rows leave cancelled empty, so the refusal has to come from the signature. The
  // last has a good package and signature, so that only the cancel can stop it.
  struct Case {
    std::string name;
    std::string package_on_disk;
    up::Signature sig;
    std::function<bool()> cancelled;
    std::string error_part;
  } cases[] = {
      // the downloaded file changed on disk after its download was verified
      {"altered after download", package.substr(0, package.size() - 1) + "!", sig, {}, "does not match"},
      {"half a package", package.substr(0, package.size() / 2), sig, {}, "does not match"},
      {"another key", package, *up::read_signature(other->sign(package)), {}, "not with the trusted key"},
      {"closed before the swap", package, sig, [] { return true; }, "The update was closed"},
  };
  for (const auto& c : cases) {
    // Written anew for each row, so a row that did replace the program could not hide behind the
    // one before it.
    write_file(program, "old program");
    write_file(dir / "package", c.package_on_disk);
    auto ok = up::install(dir / "package", c.sig, trusted->key(), program, c.cancelled);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_NE(ok.error().find(c.error_part), std::string::npos) << c.name << ": " << ok.error();
    // The content must be untouched, not just present: a program that was overwritten and then
    // rejected would fail here.
    EXPECT_EQ(read_file(program), "old program") << c.name;
    EXPECT_EQ(others({"Zandorvine.AppImage", "package"}), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(Packages, AFolderWhereTheProgramShouldBeIsLeftAlone) {
  fs::create_directories(dir / "prog");
  write_file(dir / "package", package);
  auto ok = up::install(dir / "package", *up::read_signature(trusted->sign(package)), trusted->key(), dir / "prog");
  ASSERT_FALSE(ok);
  EXPECT_TRUE(fs::is_directory(dir / "prog"));
  EXPECT_EQ(others({"prog", "package"}), std::vector<std::string>{});
}

// ---- the plugin commands -------------------------------------------------------------------------------

class Plugin : public Packages {
 protected:
  void SetUp() override {
    // Comes first because it makes dir and starts the package server, and the lines below need
    // both.
    Packages::SetUp();
    feed.server().Get("/api/version", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.status = 200;
      res.set_content(feed_body, "application/json");
    });
    feed.start();
    program = dir / "Zandorvine.AppImage";
    write_file(program, "old program");
    ::chmod(program.c_str(), 0755);
    set_release("/pkg", trusted->sign(package));

    up::Updater::Options o;
    o.settings.endpoints = {feed.url("/api/version?current_version={{current_version}}")};
    o.settings.pubkey = trusted->pubkey_setting;
    o.settings.current_version = "2.7.1";
    o.downloads = dir / "downloads";
    // Points at a file in the test's folder, so that an install cannot replace the test program
    // that is running.
    o.program = [this] { return std::optional<fs::path>(program); };
    // May be called from the thread a test downloads on, so the list is filled under the mutex.
    // The label says which window the event is for.
    o.emit = [this](std::string_view label, const json& payload) {
      std::lock_guard lock(mu);
      emitted.emplace_back(std::string(label), payload);
    };
    // Built here and not as a plain member, because its options need the feed's address and the
    // folder, which exist only after the lines above.
    updater.emplace(std::move(o));
  }

  void set_release(const std::string& path, const std::string& sig) { set_release_url(server.url(path), sig); }
  // Takes a whole address, for packages served by a host other than the fixture's own. The feed
  // serves the new text from the next request on.
  void set_release_url(const std::string& url, const std::string& sig) {
    std::lock_guard lock(mu);
    feed_body = json{{"version", "2.8.0"},
                     {"notes", "New."},
                     {"platforms", {{HERE, {{"url", url}, {"signature", sig}}}}}}
                    .dump();
  }

  // Stands for a page calling a plugin command. The defaults are the main window and the updater
  // plugin; closing an update goes to the "resources" plugin instead.
  std::expected<json, std::string> call(std::string_view command, json args = json::object(),
                                        std::string_view label = "main", std::string_view plugin = "updater") {
    return updater->command(label, plugin, command, args);
  }

  LoopbackServer feed;
  std::mutex mu;
  std::string feed_body;
  fs::path program;
  std::vector<std::pair<std::string, json>> emitted;
  // Declared last so that it is destroyed first, while the list, the mutex and the path that its
  // callbacks use are still there.
  std::optional<up::Updater> updater;
};

TEST_F(Plugin, CheckDownloadInstallAndClose) {
  auto found = call("check");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->is_object());
  EXPECT_EQ((*found)["version"], "2.8.0");
  EXPECT_EQ((*found)["currentVersion"], "2.7.1");
  EXPECT_EQ((*found)["notes"], "New.");
  EXPECT_TRUE((*found)["date"].is_null());
  // The number that stands for the found update in the later commands; it stays valid until the
  // update is closed.
  const json rid = (*found)["rid"];

  // installing before the package is there does nothing
  auto early = call("install", {{"rid", rid}});
  // There is an update with this number but no package yet, so the command must fail without
  // touching the program.
  ASSERT_FALSE(early);
  EXPECT_EQ(read_file(program), "old program");

  // The channel is picked by the page and comes back in each event, so the page can tell which
  // download an event belongs to.
  auto dl = call("download", {{"rid", rid}, {"channel", 7}});
  ASSERT_TRUE(dl) << dl.error();
  ASSERT_GE(emitted.size(), 3u);
  std::uint64_t sum = 0;
  for (const auto& [label, p] : emitted) {
    EXPECT_EQ(label, "main");
    EXPECT_EQ(p["channel"], 7);
    // Only these events carry a chunk length; the sum must reach the size of the package, as it
    // does for a direct download.
    if (p["event"] == "Progress") sum += p["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(emitted.front().second["event"], "Started");
  EXPECT_EQ(emitted.front().second["data"]["contentLength"], package.size());
  EXPECT_EQ(emitted.back().second["event"], "Finished");
  EXPECT_EQ(sum, package.size());
  EXPECT_EQ(read_file(program), "old program");  // downloading alone replaces nothing

  auto inst = call("install", {{"rid", rid}});
  ASSERT_TRUE(inst) << inst.error();
  EXPECT_EQ(read_file(program), package);
  // Once it is installed, the package is no longer needed, and the plugin clears it from its
  // folder.
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));

  EXPECT_TRUE(call("close", {{"rid", rid}}, "main", "resources"));
  auto gone = call("download", {{"rid", rid}});
  ASSERT_FALSE(gone);
  // After the close the number is unknown, and the message gives it back to the caller.
  EXPECT_EQ(gone.error(), fmt::format("resource id {} is invalid", rid.get<std::uint64_t>()));
}

TEST_F(Plugin, NoNewerReleaseAnswersNull) {
  {
    // The braces end the lock before the check is made. The feed's handler takes the same mutex,
    // so holding it through the call would leave both waiting.
    std::lock_guard lock(mu);
    feed_body = R"({"version":"v2.7.1","url":"u","signature":"s"})";
  }
  auto r = call("check");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // An answer without an update must not open an entry that the page would have no number to
  // close.
  EXPECT_EQ(updater->open_updates("main"), 0u);
}

TEST_F(Plugin, ABadPackageIsNeitherKeptNorInstalled) {
  // The feed is in order and the signature is by the right key, but over other bytes. The mismatch
  // can therefore show only once the package has arrived.
  set_release("/pkg", trusted->sign(package + "tampered"));
  auto found = call("check");
  ASSERT_TRUE(found && found->is_object());
  auto r = call("download_and_install", {{"rid", (*found)["rid"]}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(program), "old program");
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));
}

TEST_F(Plugin, UpdatesBelongToTheWindowThatFoundThem) {
  auto found = call("check");
  ASSERT_TRUE(found && found->is_object());
  const json rid = (*found)["rid"];
  // The number is right but the window is not: an update is looked up by both, so one window
  // cannot use or close what another found.
  EXPECT_FALSE(call("download", {{"rid", rid}}, "copilot"));
  EXPECT_FALSE(call("close", {{"rid", rid}}, "copilot", "resources"));
  // The refused close must have had no effect, so the update is still there for its owner.
  EXPECT_EQ(updater->open_updates("main"), 1u);

  // The number is sent as text. It is refused with a message and not converted, and that message
  // names the command and the key.
  auto bad = call("download", {{"rid", "1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid arguments for command plugin:updater|download: key rid must be a whole number");
}

TEST_F(Plugin, APageThatGoesAwayClosesItsUpdatesAndTheirFiles) {
  auto found = call("check");
  ASSERT_TRUE(found && found->is_object());
  const json rid = (*found)["rid"];
  ASSERT_TRUE(call("download", {{"rid", rid}}));
  EXPECT_FALSE(fs::is_empty(dir / "downloads"));
  // Another page going away must leave this window's updates alone; the check comes before the
  // main page goes, so the two effects can be told apart.
  updater->page_gone("overlay");
  EXPECT_EQ(updater->open_updates("main"), 1u);
  updater->page_gone("main");
  EXPECT_EQ(updater->open_updates("main"), 0u);
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));
  EXPECT_FALSE(call("install", {{"rid", rid}}));
  EXPECT_EQ(read_file(program), "old program");
}

TEST_F(Plugin, PackagesLeftByAnEarlierRunAreRemoved) {
  fs::create_directories(dir / "downloads");
  write_file(dir / "downloads" / "package-1-1", "stale");
  up::Updater::Options o;
  o.downloads = dir / "downloads";
  // Making the updater is enough: the constructor clears the folder before any command is given.
  up::Updater fresh(std::move(o));
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));
}

// A package host that sends its head, with the length of the body it is given (or the head it is given),
// and then the body's bytes as the test lets them go (send), until hang_up() (at the latest when it is
// destroyed, or after two minutes with nothing let go).
class PackageHost {
 public:
  // Without a head of its own it announces the full length of the body, however little of it a
  // test lets go. body_ is declared before peer_ and so is ready when its size is read here.
  explicit PackageHost(std::string body, std::optional<std::string> head = std::nullopt)
      : body_(std::move(body)),
        peer_(head ? *head
                   : fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                                 body_.size()),
              [this] { return more(); }) {}
  // Wakes a more() that is still waiting, so that the peer can end; otherwise its thread could sit
  // there for up to two minutes.
  ~PackageHost() { hang_up(); }
  std::string url() const { return peer_.url("/package"); }
  // Lets the next n bytes of the body go.
  void send(std::size_t n) {
    std::lock_guard lock(mu_);
    // Capped at the body's size, so a test may ask for more than is left in order to release the
    // rest. With 122,880 bytes let go, sending 300,000 more of a 300,000-byte body gives 300,000.
    let_go_ = std::min(let_go_ + n, body_.size());
    cv_.notify_all();
  }
  void hang_up() {
    std::lock_guard lock(mu_);
    hung_up_ = true;
    cv_.notify_all();
  }

 private:
  // Runs on the peer's thread and blocks until there is something new. After send(1000) it returns
  // bytes 0 to 999, and the next call waits again. Once the body is all sent it goes on waiting,
  // so the connection stays open and quiet until hang_up().
  std::string_view more() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(2), [this] { return hung_up_ || let_go_ > sent_; });
    // The end of the connection wins over bytes let go but not yet sent. The second condition is
    // the wait having run out with nothing new.
    if (hung_up_ || let_go_ == sent_) return {};
    const std::size_t from = sent_;
    sent_ = let_go_;
    // The view points into body_, which is const and lives as long as the host, so it stays good
    // after the lock is given up.
    return std::string_view(body_).substr(from, sent_ - from);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool hung_up_ = false;
  // Both counters are guarded by mu_ and keep to 0 <= sent_ <= let_go_ <= the size of the body;
  // the bytes between them are what the next more() returns.
  std::size_t let_go_ = 0;
  std::size_t sent_ = 0;
  const std::string body_;
  testing_support::HostilePeer peer_;  // last: its thread calls more()
};

// A download from a package host, on a thread of the test. finish() lets the host hang up, so a download
// that ignored what the test did still ends, and joins it.
class HostedDownload {
 public:
  HostedDownload(PackageHost& host, const fs::path& folder, std::function<std::expected<json, std::string>()> download)
      : host_(host), folder_(folder), thread_([this, download = std::move(download)] {
          // The download runs without the lock, which is taken just to store the result. Held for
          // longer, it would make ended() wait for the download instead of answering.
          auto r = download();
          std::lock_guard lock(mu_);
          result_ = std::move(r);
        }) {}
  ~HostedDownload() { finish(); }

  // The bytes of the partial package in the folder, or nothing while there is none.
  std::optional<std::uintmax_t> partial() const {
    // The file can vanish between being listed and being measured. With the error code this gives
    // a huge number and no exception, and no size that a test waits for is equal to it.
    std::error_code ec;
    // Takes the first entry it meets, so the folder must hold no other file while a download is
    // being watched.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
      return fs::file_size(it->path(), ec);
    return std::nullopt;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  // Can be called twice, by the test and then by the destructor: the second time there is nothing
  // to join and the stored result is given again. After the join no other thread touches the
  // result, so it needs no lock.
  std::expected<json, std::string> finish() {
    host_.hang_up();
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  PackageHost& host_;
  fs::path folder_;
  std::mutex mu_;
  std::optional<std::expected<json, std::string>> result_;
  std::thread thread_;  // last: it uses the rest
};

// Closing the update, or the page going away, ends a download whose host went quiet: the request is
// stopped, not left to its 30 minutes, and the partial package is removed.
TEST_F(Plugin, ClosingEndsAStalledDownloadAndRemovesThePartialPackage) {
  struct Case {
    const char* name;
    std::function<void(const json& rid)> close;
  } cases[] = {
      {"closed", [this](const json& rid) { EXPECT_TRUE(call("close", {{"rid", rid}}, "main", "resources")); }},
      {"page gone", [this](const json&) { updater->page_gone("main"); }},
  };
  for (const auto& c : cases) {
    // The bytes are not those that were signed, which does not matter: 1000 of the million arrive,
    // so the content is never judged. The signature still has to be readable and by the trusted
    // key, or the download would be refused before its request.
    PackageHost host(package_bytes(1'000'000));
    set_release_url(host.url(), trusted->sign(package));
    auto found = call("check");
    ASSERT_TRUE(found && found->is_object()) << c.name;
    const json rid = (*found)["rid"];
    HostedDownload d(host, dir / "downloads", [&] { return call("download", {{"rid", rid}, {"channel", 1}}); });
    host.send(1000);
    // Waits until the first bytes are on disk, so that the close meets a download under way and
    // not one that has yet to begin.
    ASSERT_TRUE(testing_support::eventually([&] { return d.partial() == 1000u; })) << c.name;
    c.close(rid);
    // Must be taken before finish(), which makes the host hang up and so would end the download in
    // any case. This value shows whether the close alone did it.
    const bool ended = testing_support::eventually([&] { return d.ended(); });
    auto r = d.finish();
    EXPECT_TRUE(ended) << c.name << ": the download went on after the close";
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "The update was closed") << c.name;
    EXPECT_TRUE(fs::is_empty(dir / "downloads")) << c.name;
  }
}

// A manual clock installed for the test's life.
struct OnTheClock {
  // The clock is lent by address, so this object has to outlive whatever uses it. The tests
  // declare it first, and a download still running is then joined before the clock goes.
  OnTheClock() { timing::install(&clock); }
  ~OnTheClock() { timing::install(nullptr); }
  // A copy would have a clock of its own that was never installed, and its destructor would take
  // the original's clock away.
  OnTheClock(const OnTheClock&) = delete;
  OnTheClock& operator=(const OnTheClock&) = delete;
  timing::ManualClock clock;
};

// A host that sends nothing more for 30 s ends the download with a text that says so; the partial package
// is removed. The limit is on the injectable clock.
TEST_F(Plugin, ADownloadThatReceivesNothingFor30SecondsFailsAndLeavesNothing) {
  OnTheClock on_the_clock;
  timing::ManualClock& clock = on_the_clock.clock;
  PackageHost host(package_bytes(1'000'000));
  set_release_url(host.url(), trusted->sign(package));
  auto found = call("check");
  ASSERT_TRUE(found && found->is_object());
  HostedDownload d(host, dir / "downloads",
                   [&] { return call("download", {{"rid", (*found)["rid"]}, {"channel", 1}}); });
  host.send(1000);
  ASSERT_TRUE(testing_support::eventually([&] { return d.partial() == 1000u; }));
  // the download's watch asleep until 30 s after the last byte: 29 s later it still is
  ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; }));
  // One second short of the limit. The watch must still be the one sleeper; had it woken early,
  // the download could have been ended too soon.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(clock.sleepers(), 1);
  // Brings the clock to exactly 30 s after the last byte, so the limit counts as reached at 30 and
  // not just after it.
  clock.advance(std::chrono::seconds(1));
  const bool ended = testing_support::eventually([&] { return d.ended(); });
  auto r = d.finish();
  EXPECT_TRUE(ended) << "the download went on after 30 s without a byte";
  ASSERT_FALSE(r);
  // Not the message of a broken connection: the host is still connected at this point, and the
  // text must give the silence as the reason.
  EXPECT_EQ(r.error(), "The download of the update stalled: nothing came for 30 s");
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));
}

// A host whose answer's head never ends, a header line or a 100 Continue every 10 s: 30 s after the request
// without a byte of the package the download ends, with a text that says the package never began (bytes
// did come), and leaves nothing. On the injectable clock.
TEST_F(Plugin, ADownloadWhoseHeadTricklesEndsSayingThePackageNeverBegan) {
  OnTheClock on_the_clock;
  timing::ManualClock& clock = on_the_clock.clock;
  struct Case {
    const char* name;
    std::string head;  // at once
    std::string line;  // then every 10 s
  } cases[] = {
      {"header lines", "HTTP/1.1 200 OK\r\n", "X-Pad: 1\r\n"},
      {"100 Continue", "", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string lines;
    // Four lines are made and three are let go, at 0, 10 and 20 s. One is left over, so the host
    // never comes to the end of its text while the clock runs.
    for (int i = 0; i < 4; ++i) lines += c.line;
    PackageHost host(lines, c.head);
    set_release_url(host.url(), trusted->sign(package));
    auto found = call("check");
    ASSERT_TRUE(found && found->is_object()) << c.name;
    HostedDownload d(host, dir / "downloads",
                     [&] { return call("download", {{"rid", (*found)["rid"]}, {"channel", 1}}); });
    host.send(c.line.size());
    // The watch has to be asleep before the clock moves. Advanced earlier, the time would be gone
    // before the watch began to count, and the 30 s would end later than the test expects.
    ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; })) << c.name;
    for (int i = 0; i < 2; ++i) {
      clock.advance(std::chrono::seconds(10));
      host.send(c.line.size());
    }
    // The third step, to 30 s. The last line came 10 s earlier, so a rule that looked only for
    // silence would let this go on.
    clock.advance(std::chrono::seconds(10));
    const bool ended = testing_support::eventually([&] { return d.ended(); });
    auto r = d.finish();
    EXPECT_TRUE(ended) << c.name << ": the download went on";
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "The download of the update stalled: its server did not begin to send it within 30 s") << c.name;
    EXPECT_TRUE(fs::is_empty(dir / "downloads")) << c.name;
  }
}

// A host that keeps sending, but less than the least rate (4 KB a second) over 30 s, ends the download with
// a text that says so, its partial package removed, although a byte came 10 s before; one that keeps that
// rate goes on past the 30 s and brings the package whole. On the injectable clock.
TEST_F(Plugin, ADownloadSlowerThanTheLeastRateFailsAndLeavesNothing) {
  OnTheClock on_the_clock;
  timing::ManualClock& clock = on_the_clock.clock;
  // 4096 times 30 is 122,880 bytes, and the rows below are set one byte either side of it.
  constexpr std::size_t due = 4096 * 30;  // what the first 30 s must bring
  struct Case {
    const char* name;
    // The two sums decide each row: 122,878 + 1 is 122,879, one byte short and so ended, while
    // 122,879 + 1 is 122,880, which just meets the rate and goes on.
    std::size_t first;   // at once
    std::size_t later;   // 20 s later
    bool goes_on;
  } cases[] = {
      {"a byte every 20 s", 1000, 1, false},
      {"a byte short of the rate", due - 2, 1, false},
      {"at the rate", due - 1, 1, true},
  };
  for (const auto& c : cases) {
    // Serves the very bytes that were signed, unlike the stalled hosts above, because the last row
    // has to arrive whole and pass its check.
    PackageHost host(package);
    set_release_url(host.url(), trusted->sign(package));
    auto found = call("check");
    ASSERT_TRUE(found && found->is_object()) << c.name;
    HostedDownload d(host, dir / "downloads",
                     [&] { return call("download", {{"rid", (*found)["rid"]}, {"channel", 1}}); });
    host.send(c.first);
    ASSERT_TRUE(testing_support::eventually([&] { return d.partial() == c.first; })) << c.name;
    ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; })) << c.name;
    clock.advance(std::chrono::seconds(20));
    host.send(c.later);
    // The late byte must be on disk before the clock moves on, or the row at the rate would be
    // judged one byte short.
    ASSERT_TRUE(testing_support::eventually([&] { return d.partial() == c.first + c.later; })) << c.name;
    // Now at 29 s, nine seconds after the late byte. At 30 s the host has been quiet for just 10,
    // so the rate alone can end the download, not the limit on silence.
    clock.advance(std::chrono::seconds(9));
    EXPECT_EQ(clock.sleepers(), 1) << c.name << ": the watch woke before its 30 s";
    clock.advance(std::chrono::seconds(1));
    if (c.goes_on) {
      // the watch looks, and sleeps again
      ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1 || d.ended(); })) << c.name;
      EXPECT_FALSE(d.ended()) << c.name << ": ended at the rate";
      // Asks for the package's full size, which is capped to what is left, so that the rest goes
      // out at once.
      host.send(package.size());
    }
    const bool ended = testing_support::eventually([&] { return d.ended(); });
    auto r = d.finish();
    EXPECT_TRUE(ended) << c.name << ": the download went on";
    if (c.goes_on) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "The download of the update was too slow: less than 4 KB a second for 30 s") << c.name;
    EXPECT_TRUE(fs::is_empty(dir / "downloads")) << c.name;
  }
}

// ---- the install flag ----------------------------------------------------------------------------------

TEST(InstallFlag, IsReleasedWhenTheMainPageGoesAway) {
  // as start-up hands the modules' gate to the shell
  up::set_update_gate({.installing = [] { return platform::update_installing(); },
                       .end_install = [] { return platform::end_update_install(); }});
  // The flag belongs to the whole process, so it must be free when this test starts, and the test
  // gives it back before it ends.
  ASSERT_TRUE(platform::begin_update_install());
  up::page_gone("overlay");  // only the main page may hold it
  EXPECT_TRUE(platform::update_installing());
  // An install and a capture exclude each other: while the flag is held, a capture may not begin.
  EXPECT_FALSE(platform::begin_capture());

  // The main page is the one that started the install, so without this release the flag would stay
  // set and captures would be refused from then on.
  up::page_gone("main");
  // released on a worker (the gate may be busy with a starting capture); wait for it
  for (int i = 0; i < 2000 && platform::update_installing(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(platform::update_installing());
  // Being able to begin a capture shows that the gate is really open again, not just that the flag
  // reads false.
  EXPECT_TRUE(platform::begin_capture());
}

TEST(Hooks, TheUpdaterAnswersItsOwnCommandsAndResourceClosing) {
  EXPECT_TRUE(up::handles("updater", "check"));
  EXPECT_TRUE(up::handles("updater", "download_and_install"));
  // Closing an update comes in under "resources", so the updater has to answer for that plugin as
  // well as its own.
  EXPECT_TRUE(up::handles("resources", "close"));
  EXPECT_FALSE(up::handles("process", "restart"));
  // The command's name is not enough: "close" belongs to the updater under "resources" and not
  // under "window".
  EXPECT_FALSE(up::handles("window", "close"));
}

TEST(Hooks, TheProgressEventIsInTheModulesEventsTable) {
  // the shell keeps its own name for it (it includes no module); the table must know it too
  const events::Event* e = events::find(up::PROGRESS_EVENT);
  ASSERT_NE(e, nullptr);
  // Compared with the constant of the table as well, so a rename on one side alone is caught here
  // and not by a page that gets no progress.
  EXPECT_EQ(e->name, events::UPDATER_DOWNLOAD_PROGRESS);
}

TEST(ProgramFile, NamesTheAppImageOrThisExecutable) {
  // Taken before the variable is set, as the answer to come back to when the variable is no use.
  auto own = up::program_file();
  ASSERT_TRUE(own);
  EXPECT_TRUE(fs::is_regular_file(*own));
  const fs::path image = fs::temp_directory_path() / fmt::format("zdv-appimage-{}", ::getpid());
  write_file(image, "x");
  ::setenv("APPIMAGE", image.c_str(), 1);
  // An absolute path to an existing file is taken over the running executable, since inside an
  // AppImage the image is the file to replace.
  EXPECT_EQ(up::program_file(), image);
  ::setenv("APPIMAGE", "relative/path", 1);
  // A relative path would depend on the working folder, so it is passed over and the executable's
  // own path is given again.
  EXPECT_EQ(up::program_file(), own);
  ::unsetenv("APPIMAGE");
  fs::remove(image);
}

}  // namespace
