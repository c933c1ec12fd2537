// The private file-system helpers: folders that libraries filled with open modes are closed, and the
// program's file-creation mask is private while the programs it starts get the user's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "support/eventually.hpp"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void touch(const fs::path& p, unsigned mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// A tree as the web engine leaves it under the usual mask: folders 0755, files 0644, and a link out of it.
// Names of recordings: 36 characters, lowercase hex in groups of 8-4-4-4-12, version 4, the RFC variant,
// and no two alike.
TEST(Paths, RandomUuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = paths::random_uuid();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(Paths, APrivateTreeClosesWhatIsOpenAndFollowsNoLink) {
  const fs::path outside = fs::path(std::getenv("HOME")) / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  touch(outside / "shared.txt", 0644);

  const fs::path root = fs::path(std::getenv("HOME")) / ".cache" / "engine";
  fs::create_directories(root / "WebKitCache" / "Version 17" / "Blobs");
  for (auto d : {root, root / "WebKitCache", root / "WebKitCache" / "Version 17", root / "WebKitCache" / "Version 17" / "Blobs"})
    ::chmod(d.c_str(), 0755);
  touch(root / "hsts-storage.sqlite", 0644);
  touch(root / "WebKitCache" / "Version 17" / "salt", 0600);
  touch(root / "WebKitCache" / "Version 17" / "Blobs" / "blob", 0664);
  fs::create_directory_symlink(outside, root / "link");

  ASSERT_TRUE(paths::ensure_private_tree(root));
  for (auto d : {root, root / "WebKitCache", root / "WebKitCache" / "Version 17", root / "WebKitCache" / "Version 17" / "Blobs"})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  for (auto f : {root / "hsts-storage.sqlite", root / "WebKitCache" / "Version 17" / "salt",
                 root / "WebKitCache" / "Version 17" / "Blobs" / "blob"})
    EXPECT_EQ(mode_of(f), 0600u) << f;
  // what the link points at is not ours to change
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(outside / "shared.txt"), 0644u);

  // a missing folder is made private, with its missing parents
  const fs::path fresh = fs::path(std::getenv("HOME")) / "fresh" / "zandorvine";
  ASSERT_TRUE(paths::ensure_private_tree(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
  EXPECT_FALSE(paths::ensure_private_tree(root / "hsts-storage.sqlite" / "sub"));
}

// What the program makes is private; a program it starts (here a forked child) has the user's mask.
TEST(Paths, TheMaskIsPrivateAndTheUserKeepsTheirsForProgramsWeStart) {
  const mode_t user = ::umask(022);
  paths::restrict_umask();
  const fs::path dir = fs::path(std::getenv("HOME")) / "mask";
  fs::create_directories(dir);
  std::ofstream(dir / "ours") << "x";
  EXPECT_EQ(mode_of(dir / "ours"), 0600u);
  {
    const paths::UserUmask theirs;
    std::ofstream(dir / "theirs") << "x";
  }
  EXPECT_EQ(mode_of(dir / "theirs"), 0644u);
  std::ofstream(dir / "ours-again") << "x";
  EXPECT_EQ(mode_of(dir / "ours-again"), 0600u);

  pid_t child = ::fork();
  if (child == 0) {
    paths::apply_user_umask();
    std::FILE* f = std::fopen((dir / "child").c_str(), "w");
    _exit(f ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(mode_of(dir / "child"), 0644u);
  ::umask(user);
}

}  // namespace

namespace {

// Processes forked from one parent start with the same random numbers: two of them writing the same file
// at once must still each get a temporary file of their own (before, the second found the first's name
// taken and failed), and a temporary file left by a killed writer must not block the next one.
TEST(Paths, ForkedWritersEachGetTheirOwnTemporaryFile) {
  const fs::path dir = fs::path(getenv("HOME")) / "forked-writers";
  fs::create_directories(dir);
  const fs::path file = dir / "shared.json";
  ASSERT_TRUE(paths::write_file_atomic(file, "seed"));  // the parent's numbers are drawn from here on
  const std::string big(64 << 20, 'x');                // long enough that the two writes overlap
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(paths::write_file_atomic(file, big) ? 0 : 1);
    }
    children.push_back(child);
  }
  (void)!::write(go[1], "gg", 2);
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_EQ(fs::file_size(file), big.size());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

// ---- temporaries of killed writers ----------------------------------------------------------------

pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void age(const fs::path& p, std::time_t seconds) {
  const timespec t[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Only our own naming, only once its writer has ended (or is this process, not writing it now), and only
// once older than any write takes.
TEST(Paths, StaleTemporariesOfEndedWritersGoAndNothingElse) {
  const fs::path dir = fs::path(getenv("HOME")) / "stale";
  fs::create_directories(dir);
  const pid_t gone = ended_process();
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t alive = ::fork();
  if (alive == 0) {
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  struct Case {
    std::string name;
    std::time_t age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {fmt::format("config.json.{}.0123456789abcdef.tmp", gone), 3600, true},
      {fmt::format("index.json.{}.0123456789abcdef.tmp", gone), 3600, true},
      {fmt::format("{}.json.{}.fedcba9876543210.tmp", "0f8fad5b-d9cb-469f-a165-70867728950e", gone), 3600, true},
      {fmt::format("config.json.{}.0123456789abcdef.tmp", ::getpid()), 3600, true},  // a pid used again
      {fmt::format("config.json.{}.1123456789abcdef.tmp", gone), 60, false},        // young: may be under way
      {fmt::format("config.json.{}.2123456789abcdef.tmp", alive), 3600, false},     // its writer still runs
      {"notes.tmp", 3600, false},
      {fmt::format("config.json.{}.0123456789ABCDEF.tmp", gone), 3600, false},
      {fmt::format("config.json.{}.0123456789abcde.tmp", gone), 3600, false},
      {fmt::format(".{}.0123456789abcdef.tmp", gone), 3600, false},
      {fmt::format("config.json.x{}.0123456789abcdef.tmp", gone), 3600, false},
      {"config.json.corrupt-20260305T140709Z", 3600, false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "{}";
    age(dir / c.name, c.age);
  }
  // a link and a folder of that name are not ours to remove
  const std::string link = fmt::format("a.json.{}.0123456789abcdef.tmp", gone);
  fs::create_symlink(dir / "notes.tmp", dir / link);
  age(dir / link, 3600);
  const std::string folder = fmt::format("b.json.{}.0123456789abcdef.tmp", gone);
  fs::create_directory(dir / folder);
  age(dir / folder, 3600);

  EXPECT_EQ(paths::remove_stale_temporaries(dir), 4);
  const auto left = names_in(dir);
  for (const auto& c : cases) EXPECT_EQ(!left.contains(c.name), c.removed) << c.name;
  EXPECT_TRUE(left.contains(link));
  EXPECT_TRUE(left.contains(folder));

  (void)!::write(hold[1], "x", 1);
  ::waitpid(alive, nullptr, 0);
  ::close(hold[0]);
  ::close(hold[1]);
  fs::remove_all(dir);
}

// A writer killed in the middle of its write leaves its temporary behind; the next write into that folder
// removes it once it is older than a write takes (here: the file clock moved on).
TEST(Paths, TheNextWriteIntoAFolderSweepsWhatAKilledWriterLeft) {
  const fs::path dir = fs::path(getenv("HOME")) / "killed-writer";
  fs::create_directories(dir);
  const fs::path file = dir / "big.json";
  const std::string big(32 << 20, 'x');
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& n : names_in(dir))
      if (n.ends_with(".tmp")) out.push_back(n);
    return out;
  };
  // killed while a temporary of its exists: in the middle of a write (again, in the rare case that the
  // kill came just after a rename)
  for (int round = 0; round < 5 && temporaries().empty(); ++round) {
    const pid_t writer = ::fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
      for (;;) (void)paths::write_file_atomic(file, big);
    }
    EXPECT_TRUE(testing_support::eventually([&] { return !temporaries().empty(); }));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
  }
  ASSERT_EQ(temporaries().size(), 1u);

  // a folder written for the first time by this process after the kill, long after it
  static std::int64_t later = 0;
  later = (static_cast<std::int64_t>(::time(nullptr)) + 3600) * 1'000'000'000;
  paths::set_file_clock([] { return later; });
  ASSERT_TRUE(paths::write_file_atomic(dir / "other.json", "{}"));
  paths::set_file_clock(nullptr);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::exists(dir / "other.json"));
  fs::remove_all(dir);
}

}  // namespace
