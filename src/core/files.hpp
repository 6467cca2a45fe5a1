// File helpers: whole-file reads and the atomic, locked rewrite used for every shared file
// (Claude Code's settings and state files, the router configuration, the usage cache entries).
//
// What a rewrite guarantees:
// - Readers see the old or the new content, never a mixture: the new content goes to a temporary
//   file in the same directory, is flushed to disk and renamed over the target.
// - The temporary file never has looser permission bits than the file it replaces: it is created
//   with its final mode (the target's own bits, or the creation mode for a new file), so a writer
//   killed half-way never leaves a key in a file others can read.
// - Temporary files are named ".NAME.<writer's process id>.<random>.tmp". Every rewrite of NAME
//   removes those whose writer no longer runs, and those of the older ".NAME.<random>.tmp" form
//   once they are old enough that no writer can still be busy with them.
// - The replaced file keeps its permission bits, except that a content marked as holding a key
//   (Secrecy::holds_key) leaves the file readable and writable by its owner only; a target that
//   is a symbolic link has its link target replaced, and the link stays a link.
// - Only regular files are read or replaced. Every open is made without blocking and checked
//   against what was opened, so a FIFO, a socket or a device at the path (or at the end of a link
//   chain) never holds up the caller and is never renamed over: it is an error.
// - edit_file/edit_locked hold the file for the whole read-modify-write: a process-wide lock and
//   an advisory lock (flock) on ".NAME.lock" beside the link target, so other processes of this
//   program wait too. The lock file is never removed (removing it would let two writers lock two
//   different files). Before the rename the target is checked against what was read (same inode,
//   size, modification and change times, or still absent); a file that another program changed
//   meanwhile is read again and the edit redone, so such a writer loses nothing unless it
//   replaces the file in the microseconds between that check and the rename.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/result.hpp"

namespace tw::files {

namespace fs = std::filesystem;

// The error text for something other than a regular file, from its st_mode: a directory gives
// the system's own "Is a directory (os error 21)", anything else "not a regular file (a FIFO)"
// (or a socket, a character device, a block device).
std::string not_regular_text(mode_t mode);

// When something other than a regular file stands at path (symbolic links followed), the text
// above; nullopt for a regular file, for nothing at all, and when the path cannot be examined.
std::optional<std::string> not_regular(const fs::path& path);

// Opens path (symbolic links followed) only when it is a regular file. flags are open(2)'s
// (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...); O_CLOEXEC and O_NOCTTY are added, and the open
// is made with O_NONBLOCK, which is cleared again once the descriptor is known to be a regular
// file, so neither a FIFO without a partner nor a device ever blocks it. The caller owns the
// descriptor. Errors: the OS text with " (os error N)", or not_regular_text.
Result<int> open_regular(const fs::path& path, int flags, mode_t create_mode = 0644);

// Reads the whole file. Errors: the OS text with " (os error N)", or not_regular_text for a
// path that is not a regular file.
Result<std::string> read_all(const fs::path& path);

// Reads the whole file and checks that it is UTF-8.
// Invalid UTF-8 gives "stream did not contain valid UTF-8".
Result<std::string> read_utf8(const fs::path& path);

// A file as one read found it.
struct Snapshot {
    bool exists = false;                 // its metadata could be read (links followed)
    std::optional<std::string> content;  // its bytes, when it could be read
    int error = 0;                       // errno of the failed read when there is no content
                                         // (ENOENT for a missing file; EISDIR for a directory,
                                         // EINVAL for another kind that is not a regular file)
    mode_t refused_type = 0;             // the file type (S_IFMT bits) of something other than a
                                         // regular file found at the path, which was not read
};

// Why the snapshot has no content: not_regular_text for a path that is not a regular file,
// otherwise the OS text of its error.
std::string read_error_text(const Snapshot& snapshot);

// Reads the file into a Snapshot (no lock taken).
Snapshot read_snapshot(const fs::path& path);

// The snapshot's content when it is UTF-8; otherwise the error read_utf8 would give (the OS text
// of the failed read, or "stream did not contain valid UTF-8").
Result<std::string> utf8_content(const Snapshot& snapshot);

// Copies of files that a rewrite kept before dropping part of what they held.
struct KeptCopy {
    std::string original;  // the file as the caller named it
    std::string copy;      // where its old bytes now are
    std::string reason;    // why the rewrite drops part of them ("it is not a JSON object")
};

// Keeps the old bytes of a file of another program before a rewrite drops any of them: they go
// to the first of PATH.bak, PATH.bak.1, PATH.bak.2, ... that does not exist yet (an earlier copy
// is never overwritten), beside the path as named (a link's copy lies beside the link), readable
// and writable by the owner only (the bytes may hold a key), flushed to disk. Returns the copy's
// path. Error: "failed to keep a copy of PATH: CAUSE"; the caller then writes nothing.
Result<std::string> keep_copy(const std::filesystem::path& path, std::string_view bytes);

// The copies one command kept, for its answer and its log. An edit may run more than once (see
// edit_file): the same bytes of the same file are copied once.
class CopyKeeper {
public:
    // log_target: the log target of the Warn record written for each copy.
    explicit CopyKeeper(std::string_view log_target) : log_target_(log_target) {}

    // Keeps bytes (the content of path as read) unless this keeper already kept exactly them.
    Status keep(const std::filesystem::path& path, std::string_view bytes, const std::string& reason);

    // Keeps the file as an edit read it (current) when the edit drops part of it: drops names
    // what it drops; nothing is kept when drops is empty or the file had no content.
    Status keep_dropped(const std::filesystem::path& path, const Snapshot& current,
                        const std::vector<std::string>& drops);

    const std::vector<KeptCopy>& kept() const { return kept_; }

    // Text to add to a command's answer: "" when nothing was kept, otherwise for each copy
    // " (the previous content of PATH was kept in COPY: REASON)".
    std::string note() const;

private:
    std::string log_target_;
    std::vector<KeptCopy> kept_;
    std::vector<std::string> kept_bytes_;
};

// A process-wide lock for one file. Paths are resolved (symbolic links followed, made absolute)
// first, so two spellings of the same file share a lock. edit_file takes it (with the advisory
// file lock); on its own it only orders the threads of this process.
std::unique_lock<std::mutex> lock_path(const fs::path& path);

// Whether the content written holds a key (an API key, the router's key). Such a file ends
// readable and writable by its owner only: a new one is created 0600 (umask applied), an existing
// one loses every permission bit beyond 0600 (0644, 0666 or 0640 become 0600), and a stricter
// mode it had (0400, say) stays. A plain content keeps the bits of the file it replaces.
enum class Secrecy { plain, holds_key };

// Replaces the file's whole content as described above (temporary file with its final mode,
// flush, rename). A new file is created with create_mode (default 0644 masked by umask), or 0600
// when the content holds a key. A file the user made read-only is not replaced, nor is anything
// that is not a regular file. Takes no lock: a blind write. Read-modify-writes use edit_file or
// edit_locked.
Status replace_atomic(const fs::path& path, std::string_view content,
                      std::optional<mode_t> create_mode = std::nullopt, Secrecy secrecy = Secrecy::plain);

// How often edit_file reads and edits again when another program keeps changing the file.
inline constexpr int kEditAttempts = 10;

struct EditOptions {
    std::optional<mode_t> create_mode;  // as for replace_atomic
    Secrecy secrecy = Secrecy::plain;   // as for replace_atomic
    // When set: the path's parent directory is created with this mode (one level, umask
    // applied) if it is missing at the moment a new content is about to be written.
    std::optional<mode_t> directory_mode;
    // Put in front of the text of a failed write (the edit's own errors pass unchanged).
    std::string write_error_prefix;
};

// Read-modify-write under the process-wide and the advisory file lock: calls edit with the
// file's current state; an Error from edit is returned unchanged and nothing is written; nullopt
// leaves the file as it is; a new content replaces the file atomically. When the file was changed
// by someone not holding the lock between the read and the rename, edit is called again with the
// new state (so edit must be safe to call more than once); after kEditAttempts such rounds the
// write fails with "the file was changed by another program during each of 10 attempts to
// rewrite it".
using SnapshotEditor = std::function<Result<std::optional<std::string>>(const Snapshot&)>;
Status edit_file(const fs::path& path, const SnapshotEditor& edit, const EditOptions& options = {});

// edit_file for editors that only care about the content: edit gets the content, or nullopt when
// the file does not exist; any other read failure is returned as its OS text without calling it.
using Editor = std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>;
Status edit_locked(const fs::path& path, const Editor& edit,
                   std::optional<mode_t> create_mode = std::nullopt);

}  // namespace tw::files
