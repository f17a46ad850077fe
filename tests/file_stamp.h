// A file's inode and modification time, to tell a file left alone from one
// written again, and a way to age a file so that a rewrite shows (POSIX).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/time.h>

namespace obsnip::test {

struct Stamp {
    ino_t inode;
    struct timespec mtime;
};

inline Stamp stampOf(const std::filesystem::path& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim};
}

// An hour ago, so a rewrite would show.
inline void ageFile(const std::filesystem::path& p) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(utimes(p.c_str(), times), 0);
}

} // namespace obsnip::test
