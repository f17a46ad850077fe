// Putting the output on disk: the target changes only by a complete rename,
// keeps its permission bits and its symbolic links, and a failed write leaves
// every file as it was.
#include "coff_builder.h"
#include "output_support.h"
#include "run_binary.h"

#include "write/write.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace obsnip::test {
namespace {

namespace fs = std::filesystem;

// Differs in length and bytes from the {9} that the tests put in a file beforehand, so old and new
// contents cannot be confused.
const std::vector<uint8_t> Content = {1, 2, 3, 4, 5};

// Follows symbolic links, and masks off the file type so that only the permission, set-id and
// sticky bits are compared.
mode_t modeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(ReplaceFile, KeepsThePermissionBitsOfTheFileItReplaces) {
    TempDir dir;
    writeFile(dir / "out", {9});
    // Set explicitly because the umask would affect a mode given at creation. The execute bits
    // matter: a file merely created anew with 0666 would not have them.
    chmod((dir / "out").c_str(), 0751);
    ASSERT_EQ(replaceFile((dir / "out").string(), Content), 0);
    EXPECT_EQ(readFile(dir / "out"), Content);
    EXPECT_EQ(modeOf(dir / "out"), 0751u);
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

TEST(ReplaceFile, NewFilesGetTheUmask) {
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before the first assertion, which
    // could otherwise leave the test with it still changed.
    const mode_t old = umask(027);
    const int error = replaceFile((dir / "new").string(), Content);
    umask(old);
    ASSERT_EQ(error, 0);
    // 0666 with the bits of 027 cleared is 0640.
    EXPECT_EQ(modeOf(dir / "new"), 0640u);
}

TEST(ReplaceFile, FollowsSymbolicLinksAndKeepsThem) {
    TempDir dir;
    fs::create_directory(dir / "real");
    writeFile(dir / "real/target", {9});
    // Relative link targets are resolved from the directory of the link, not from the working
    // directory. The second link names a file that does not exist yet, and the write must create
    // it there.
    fs::create_symlink("real/target", dir / "link");
    fs::create_symlink("real/absent", dir / "dangling");
    ASSERT_EQ(replaceFile((dir / "link").string(), Content), 0);
    ASSERT_EQ(replaceFile((dir / "dangling").string(), Content), 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(readFile(dir / "real/target"), Content);
    EXPECT_EQ(readFile(dir / "real/absent"), Content);
}

TEST(ReplaceFile, FailsWithoutTouchingAnything) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    // A link to itself, so resolving it can never end and gives ELOOP.
    fs::create_symlink("loop", dir / "loop");
    const std::pair<fs::path, int> cases[] = {
        {dir / "sub", EISDIR}, {dir / "missing/out", ENOENT}, {dir / "loop", ELOOP}};
    for (const auto& [p, error] : cases) {
        // The result is the errno value itself, with 0 for success.
        EXPECT_EQ(replaceFile(p.string(), Content), error) << p;
    }
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

// The name a replacement takes for its rename, found taken: by a temporary a
// killed run left (no lock on it), it is removed and the name reused; by one
// a running program holds locked, it stays and the replacement takes a name
// of its own. Either way the target gets the new bytes and no other
// temporary stays.
TEST(ReplaceFile, TakesOverTheRenameNameOnlyFromAKilledRun) {
    for (const bool owned : {false, true}) {
        TempDir dir;
        if (!makesUnnamedFiles(dir.path()))
            GTEST_SKIP() << "this file system makes no unnamed files";
        writeFile(dir / "out.obj", {9});
        const fs::path left = dir / ".out.obj.obsnip-rename";
        writeFile(left, {7, 7});
        const int owner = owned ? open(left.c_str(), O_RDONLY) : -1;
        if (owned) {
            ASSERT_EQ(flock(owner, LOCK_EX), 0);
        }
        ASSERT_EQ(replaceFile((dir / "out.obj").string(), Content), 0) << owned;
        EXPECT_EQ(readFile(dir / "out.obj"), Content) << owned;
        EXPECT_EQ(fs::exists(left), owned);
        const std::vector<std::string> temporaries = leftoverTemporaries(dir.path());
        EXPECT_EQ(temporaries.size(), owned ? 1u : 0u) << owned;
        if (owned) {
            EXPECT_EQ(readFile(left), (std::vector<uint8_t>{7, 7}));
            close(owner);
        }
    }
}

// Running out of memory while the output is written leaves no temporary.
TEST(ReplaceFile, AWriteThatThrowsLeavesNothingBehind) {
    TempDir dir;
    writeFile(dir / "out", {9});
    // This overload takes a function that does the writing. Its exception must reach the caller,
    // but only after the temporary has been removed.
    EXPECT_THROW(
        replaceFile((dir / "out").string(),
                    [](platform::NativeFile) -> platform::SystemError { throw std::bad_alloc(); }),
        std::bad_alloc);
    EXPECT_EQ(readFile(dir / "out"), std::vector<uint8_t>{9});
    EXPECT_TRUE(leftoverTemporaries(dir.path()).empty());
}

TEST(ReplaceFile, SpecialFilesAreWrittenToNotReplaced) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::vector<uint8_t> received;
    // Opening a FIFO for writing blocks until a reader opens it, so the reading needs its own
    // thread. The join below must come before received is looked at.
    std::thread reader([&] { received = readFile(dir / "fifo"); });
    EXPECT_EQ(replaceFile((dir / "fifo").string(), Content), 0);
    reader.join();
    EXPECT_EQ(received, Content);
    struct stat st;
    // lstat looks at the name itself, which shows that no regular file was renamed over the FIFO.
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(replaceFile("/dev/null", Content), 0);
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A file system too small for the rewritten object: the in-place rewrite
// needs room for the temporary beside the original and must fail cleanly.
TEST(ReplaceFile, FullFileSystemLeavesTheInputWhole) {
    TempDir dir;
    const fs::path mnt = dir / "small";
    fs::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
    // Declared after the temporary directory and so destroyed before it: the mount is gone when
    // the directory is cleaned up, also when an assertion ends the test early.
    struct Unmount {
        fs::path p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};

    Object o;
    // The original takes more than 160 of the 256 KiB, which leaves under 96 KiB for a temporary
    // that has to hold the rewritten object.
    o.sections = {code(160 * 1024, {{0x10, 0}}), data(16)};
    o.symbols = {Symbol{"_compute_something", 0, 1}, Symbol{"initialization", 160 * 1024 - 16, 1},
                 Symbol{"Finalization", 160 * 1024 - 8, 1}};
    const std::vector<uint8_t> object = build(o).bytes;
    writeFile(mnt / "unit.obj", object);
    const CommandResult r = runObsnipBinary({(mnt / "unit.obj").string()});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.output, Banner + "\nError: Cannot write " + (mnt / "unit.obj").string() +
                            ": No space left on device!\n");
    EXPECT_EQ(readFile(mnt / "unit.obj"), object);
    // Looks inside the mount, since the temporary is made beside the file it is to replace.
    EXPECT_TRUE(leftoverTemporaries(mnt).empty());
}

} // namespace
} // namespace obsnip::test
