// What the tool asks of the operating system: the command line and the
// console, the input file, memory for large images, the CPUs, and putting
// the output on disk safely. One implementation per system, chosen by the
// build, in one file per concern beside its twin (console_posix.cpp and
// console_windows.cpp; paths_, input_, memory_, output_, replace_);
// nothing outside this folder includes a system header. Paths and text are
// UTF-8 here; the Windows implementation widens them at each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace obsnip::platform {

// A system error code: errno on POSIX, GetLastError() on Windows; 0 is none.
using SystemError = int;

// What a read returns when the file ended before the bytes asked for.
constexpr SystemError EndOfFile = -1;
// What the run fails with when the input may have changed before it was
// done with its bytes: the hold on it (holdOffWriters) ran out, or, where
// there was none, its state (stateOf) or the file its path names differs
// from what it was before it was read.
constexpr SystemError InputChanged = -2;
// What expandWildcards fails with when no file matches the pattern.
constexpr SystemError NoMatch = -3;
// What readWholeFile fails with when the file holds more than it may read.
constexpr SystemError TooLarge = -4;
// What a replaceFile writer returns to give the output up for a reason it
// keeps itself.
constexpr SystemError WriteAbandoned = -5;
// What opening an input fails with when the path names no regular file (a
// FIFO, a device, a socket): such a file is never read, since a FIFO
// without a writer would wait forever.
constexpr SystemError NotRegularFile = -6;
// What taking an input fails with when another program has it open for
// writing: its bytes may be half written, so none is read.
constexpr SystemError OpenForWriting = -7;

// The system's own words for an error, without a final period or line break
// ("No such file or directory", "Access is denied"); for EndOfFile, that the
// file ended early; for InputChanged, that it was changed; for NoMatch, that
// no file matches; for TooLarge, that the file is too large; for
// OpenForWriting, that another program has it open for writing.
std::string errorText(SystemError error);

// The arguments of the process, the program name first, as UTF-8.
std::vector<std::string> commandLine(int argc, char** argv);

// Writes text to standard output. "\n" ends a line; on Windows it is written
// as CR LF, and text reaches a console as UTF-16, a pipe or file as UTF-8.
void writeOut(std::string_view text);
// Pushes out what writeOut holds back (POSIX buffers standard output).
void flushOut();
// Writes text to standard error, unbuffered, as writeOut does.
void writeErr(std::string_view text);

// True exactly when `path` names an existing entry that is not a directory.
// When its attributes can be read they decide; when they cannot because the
// entry or a folder on its path does not exist or the name is not a valid
// path, false; for any other reason (a file held locked, access denied) a
// directory search for it decides.
bool isExistingFile(const std::string& path);

// The paths one argument of the many-file forms names. On Windows, where no
// shell expands wildcards, an argument with `*` or `?` in its last component
// is a pattern, expanded as Microsoft's tools expand theirs: the files of
// that folder whose names match it (`*` any run of characters, `?` exactly
// one, letters in either case; a final ".*" also matches a name without an
// extension), sorted by name as NTFS orders them, each with the folder part
// as it was typed. Folders, and files marked hidden or system, which cmd's
// `dir` and `for` leave out too, are not listed; nor is a name that only
// the file's short 8.3 name matches. No match fails with NoMatch; a folder
// part that cannot be searched, with what failed. An argument without
// wildcards in its last component is the one path as given, unlooked at.
// On POSIX the shell has expanded what the user meant it to, so the
// argument alone, unchanged.
std::vector<std::string> expandWildcards(const std::string& argument, SystemError& failure);

// Which file an open file is, told apart from every other file on the
// system at the same moment: on POSIX its device and inode, on Windows its
// volume's serial number and its file index. Both 0 when the system does not
// say (a pipe on Windows).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
    bool known() const { return device != 0 || index != 0; }
    bool operator==(const FileIdentity&) const = default;
};

// Reads the file at `path` (a response file) to its end into `bytes`, in
// order, so that a pipe or FIFO works as well as a file; more than `limit`
// bytes fail with TooLarge. 0, or what failed.
SystemError readWholeFile(const std::string& path, size_t limit, std::string& bytes,
                          FileIdentity& identity);
// Which file `path` names (following symbolic links), or nothing when
// there is none or the system does not say.
std::optional<FileIdentity> identityOf(const std::string& path);

// Whether `path` names a directory (following symbolic links).
bool isDirectory(const std::string& path);

// The size of the file `path` names (following symbolic links), or
// nothing when it cannot be told.
std::optional<uint64_t> fileSize(const std::string& path);

// The last part of a path, after its last separator ('/', and on Windows
// also '\\' and a drive's ':').
std::string_view fileNameOf(std::string_view path);
// `name` in the folder `dir`.
std::string pathIn(const std::string& dir, std::string_view name);

// An open file, as the system names it; NoFile when none.
using NativeFile = intptr_t;
constexpr NativeFile NoFile = -1;

// The input, opened for reading only. On Windows it is shared for reading
// and deleting but not for writing: no other program can open it for
// writing while it is open, and one that already has it open so makes the
// open fail with OpenForWriting.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // 0, NotRegularFile, or what failed. Never waits for another program
    // (a FIFO's writer).
    SystemError open(const std::string& path);
    // The file's size now; 0 or what failed.
    SystemError size(uint64_t& bytes) const;
    // Lets go of the file (also done on destruction).
    void close();
    NativeFile native() const { return file_; }

  private:
    NativeFile file_ = NoFile;
};

// Reads exactly `size` bytes at `offset` of `file` (the file position does
// not matter and is not relied on). 0, EndOfFile, or what failed.
SystemError readAt(NativeFile file, uint8_t* into, size_t size, uint64_t offset);

// What holdOffWriters found.
enum class Hold : uint8_t {
    // No other program can change the file's bytes until it is closed: on
    // Linux a read lease (one that opens it for writing or truncates it
    // waits, for as long as the system lets a holder keep it:
    // lease-break-time, 45 s by default); on Windows the open itself keeps
    // writers out.
    Held,
    // Another program has the file open for writing: nothing held, and the
    // file is not to be read.
    WriterOpen,
    // The system grants no hold here (not the file's owner nor privileged,
    // a file system without leases, another POSIX system): nothing changed.
    NotHeld,
};

// Holds other programs off writing `file` (an InputFile) until it is
// closed, where the system grants it; see Hold.
Hold holdOffWriters(NativeFile file);
// Whether the hold holdOffWriters granted still stands: when it does after
// the last use of the file's bytes, no other program changed them since the
// hold began.
bool writersStillHeldOff(NativeFile file);
// With false, from then on holdOffWriters answers NotHeld, as on a file
// system without leases; true gives back the system's answers. For tests of
// what a run without a hold checks.
void grantHolds(bool grant);

// What an open file is and was last changed: which file, its size, and its
// modification and change times in nanoseconds (on Windows the last write
// and change times). Equal states before and after a use of the file's
// bytes say no other program wrote it meanwhile, as far as the system's
// clock tells.
struct FileState {
    FileIdentity identity;
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const FileState&) const = default;
};
// The state of `file` now; 0 or what failed.
SystemError stateOf(NativeFile file, FileState& state);

// Maps bytes [offset, offset + size) of `file` read-only at `at`, over part
// of a mapPages buffer (populateMappedPages brings them in): the bytes stay
// in the system's cache of the file, neither copied nor given fresh memory. `at` and
// `offset` are multiples of pageSize(). Only for a file held off writers,
// since the mapping shows what the file holds. True when mapped; false
// leaves the buffer as it was.
bool mapFileInto(NativeFile file, uint64_t offset, uint8_t* at, size_t size);
// Gives [at, at + size) of a mapFileInto mapping back to its buffer as
// untouched memory: the file's pages leave the process (and its resident
// size) again.
void unmapFileFrom(uint8_t* at, size_t size);
size_t pageSize();

// Zeroed memory for a large buffer, straight from the system, in huge pages
// where the system has them; null when it is refused. releasePages takes
// back what mapPages gave, with its size.
uint8_t* mapPages(size_t size);
void releasePages(uint8_t* pages, size_t size);

// Brings the pages of [pages, pages + size) of a mapPages buffer in, ready to
// be written, in one step on the calling thread: a buffer that many threads
// then write would otherwise be faulted in page by page by all of them at
// once, and each fault takes locks that the others wait for (and, on a
// virtual machine, exits to the host). Advice: memory stays valid if it fails.
void populatePages(uint8_t* pages, size_t size);

// The same for pages of a mapFileInto mapping, to be read: the system's
// cached pages of the file mapped in one step, not a fault at a time.
void populateMappedPages(const uint8_t* pages, size_t size);

// The CPUs this process may run on (at least 1).
unsigned availableCpus();

// Runs `start`, which starts threads, such that the threads it starts never
// take the signals that interrupt the run: those must reach the thread that
// knows whether a temporary output file exists.
void startThreadsQuietly(const std::function<void()>& start);

// One block of bytes to write.
struct OutputBytes {
    const uint8_t* data;
    size_t size;
};

// Writes the blocks, in order, at the current position of `file`; 0 or what
// failed. `blocks` may be changed.
SystemError writeBlocks(NativeFile file, std::vector<OutputBytes>& blocks);

// Tells the system that `file`, empty and just made, will be `size` bytes,
// so the space is allocated in one step: a file system that otherwise
// allocates at write-back (ext4) flushes a file it has not allocated yet
// when it is renamed over another one, and the rename would wait for that.
// The file is `size` bytes long afterwards, zeros, and is written from its
// start. 0, or that there is no room (the write would fail the same way);
// a file system or device that cannot do it is left alone.
SystemError reserveFileSpace(NativeFile file, uint64_t size);

// Copies `size` bytes at `offset` of `from` to the current end of `to`,
// without reading them into the process where the system can. 0,
// EndOfFile, or what failed.
SystemError copyFileRange(NativeFile from, uint64_t offset, uint64_t size, NativeFile to);

// Whether raw data may be copied into `file` at given offsets on another
// thread while the caller works on (copyFileRangeAt, seekTo): a regular
// file on POSIX. Elsewhere (a device or pipe, which has no offsets; Windows,
// where the copy goes through the process's memory) the output is written
// in order.
bool copiesAlongside(NativeFile file);

// Copies `size` bytes at `offset` of `from` to `toOffset` of `to`, as
// copyFileRange does, leaving the position of `to` alone. 0, EndOfFile, or
// what failed.
SystemError copyFileRangeAt(NativeFile from, uint64_t offset, uint64_t size, NativeFile to,
                            uint64_t toOffset);

// Moves the position of `file`, where writeBlocks writes next, to `offset`.
SystemError seekTo(NativeFile file, uint64_t offset);

// Whether replaceFile makes the new bytes reach the disk before they are put
// over the target: the output that replaces its own input is the only copy
// of what it holds; any other output can be made again by the build.
enum class Durability : uint8_t { Rebuildable, OnlyCopy };

// Replaces (or creates) the file at `path` with what `write` puts into the
// file it is given (it returns 0, EndOfFile or what failed): written to a new
// file in the target's own folder, closed, then put over the target in one
// step, so the target holds its old bytes or the new ones, never a part. With
// Durability::OnlyCopy the new file is flushed to the disk (fsync,
// FlushFileBuffers) before it goes over the target; otherwise it is left to
// the system to write back. On failure the new file is removed and what
// failed is returned; 0 on success. A directory in the way fails. Several
// threads may replace files at once, each its own.
//
// POSIX: on Linux the new file is made unnamed (O_TMPFILE) and named only
// once complete: a new target is linked at its path, a replacement gets a
// temporary name `.NAME.obsnip-XXXXXX` just for the rename over the target;
// elsewhere, or on a file system without unnamed files, it is written under
// that temporary name. A symbolic link at `path` is followed and stays; a
// replaced file keeps its permission bits (and, for root, its owner); a
// device or FIFO is written to, not replaced. Windows: the new file is
// written under the temporary name; a read-only target fails; a target held
// by another program is retried for a moment before the replace fails; a
// device (NUL) is written to.
//
// `release`, when given, runs once the new file is complete and before it
// is put over the target: the run lets go of its input there, since Windows
// replaces no file that is still open.
SystemError replaceFile(const std::string& path,
                        const std::function<SystemError(NativeFile)>& write,
                        const std::function<void()>& release = {},
                        Durability durability = Durability::Rebuildable);

// From now on an interruption (SIGINT, SIGTERM, SIGHUP; Ctrl+C, Ctrl+Break,
// closing the console) removes a temporary that replaceFile is writing
// before the process ends.
void installInterruptCleanup();

} // namespace obsnip::platform
