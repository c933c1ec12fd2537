#pragma once
// File systems that really refuse a write, for tests that run as root (where a folder's mode refuses
// nothing): a read-only bind mount of a folder, and a small tmpfs that can be filled to the last page.
// The mounts are made in a mount namespace of the calling thread's own, so they never reach the rest of
// the machine and go with the test program. Each answers why it cannot be done, for a skip.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace testing_support {

// Puts the calling thread into a private mount namespace (once); the error says why it could not.
std::expected<void, std::string> private_mounts();

// Mounts `dir` read-only over itself; undone by unmount(dir).
std::expected<void, std::string> mount_read_only(const std::filesystem::path& dir);
// Mounts an empty tmpfs of `bytes` bytes on `dir` (which must exist); undone by unmount(dir).
std::expected<void, std::string> mount_small_tmpfs(const std::filesystem::path& dir, std::uint64_t bytes);
void unmount(const std::filesystem::path& dir);

// Fills the file system holding `dir` with the file `dir`/filler until a write fails for want of space,
// then gives back `leave` bytes (rounded up to whole pages). Answers the bytes now free.
std::expected<std::uint64_t, std::string> fill_up(const std::filesystem::path& dir, std::uint64_t leave);

}  // namespace testing_support
