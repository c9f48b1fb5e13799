// base: plain file descriptors on both systems (the C runtime's on Windows, opened through wide
// paths and never inherited by child processes), for code that streams files or hands a
// descriptor to a C library.
#pragma once

#include <cstddef>
#include <filesystem>

namespace lodestel::fdio {

// Each returns -1 with errno set on failure, as the POSIX calls do.
int OpenRead(const std::filesystem::path& path);
// Created exclusively (fails when it exists), owner-only where modes exist, readable and
// writable.
int CreateExclusive(const std::filesystem::path& path);
long Read(int fd, void* buf, std::size_t n);
long Write(int fd, const void* buf, std::size_t n);
// Flushes the file's data to stable storage.
int Sync(int fd);
int Close(int fd);
// A second descriptor for the same open file, not inherited by children.
int Dup(int fd);
// Moves to the start of the file; 0 on success.
int Rewind(int fd);

}  // namespace lodestel::fdio
