// The private file-system helpers: folders that libraries filled with open modes are closed, and the
// program's file-creation mask is private while the programs it starts get the user's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "paths.hpp"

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

}  // namespace
