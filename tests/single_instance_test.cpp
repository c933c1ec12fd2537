// One program per user: a second claim in the same folder hands over to the first and does not run.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "shell/single_instance.hpp"

namespace {

using Role = shell::SingleInstance::Role;

TEST(SingleInstance, ASecondStartAsksTheFirstToShowAndStepsAside) {
  auto dir = std::filesystem::temp_directory_path() / "zdv-single";
  std::filesystem::remove_all(dir);
  std::atomic<int> shown{0};
  Role role;
  std::string note;
  auto first = shell::SingleInstance::claim(dir, [&] { ++shown; }, role, note);
  ASSERT_TRUE(first);
  EXPECT_EQ(role, Role::primary);
  EXPECT_TRUE(note.empty()) << note;
  EXPECT_EQ(std::filesystem::status(dir / "instance.sock").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      first->poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Role second_role;
  auto second = shell::SingleInstance::claim(dir, [] {}, second_role, note);
  EXPECT_FALSE(second);
  EXPECT_EQ(second_role, Role::secondary);
  EXPECT_TRUE(note.empty()) << note;
  done = true;
  server.join();
  EXPECT_EQ(shown.load(), 1);

  // once the first is gone (a crash leaves its socket behind), the next start runs
  first.reset();
  auto third = shell::SingleInstance::claim(dir, [] {}, role, note);
  ASSERT_TRUE(third);
  EXPECT_EQ(role, Role::primary);
  third.reset();
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, AFolderThatCannotBeMadeRunsAlone) {
  auto file = std::filesystem::temp_directory_path() / "zdv-single-file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  Role role;
  std::string note;
  auto r = shell::SingleInstance::claim(file / "sub", [] {}, role, note);
  EXPECT_FALSE(r);
  EXPECT_EQ(role, Role::alone);
  EXPECT_FALSE(note.empty());
  std::filesystem::remove(file);
}

}  // namespace
