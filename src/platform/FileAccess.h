#pragma once

#include <QByteArray>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

// Files the program keeps in its own folder, which other users may be able to write to. Paths
// are the kernel's bytes, whatever their encoding. Every function reports a failure as an error
// code (errno values; std::errc::invalid_argument for "not a regular file") and never throws.
namespace platform {

// Follows a symbolic link at `path`, and links it leads to, only where the kernel's own guard
// for shared folders (fs.protected_symlinks) would: the link belongs to us or to the folder's
// owner, or its folder is not both sticky and writable by everyone. `path` becomes the final
// name (which may not exist); a link that must not be followed gives permission_denied.
std::error_code followPermittedLinks(QByteArray& path);

struct FileContent {
    bool missing = false;   // nothing at the path: not an error
    std::error_code error;  // there, but not a regular file we can read within the limit
    std::string bytes;
};

// The whole content of the regular file at `path`, at most `limit` bytes: read to its end, so
// files that report no size (/proc) come whole too. Never blocks on a FIFO or device, and follows
// links as followPermittedLinks does. As the kernel's guard for regular files in shared folders
// (fs.protected_regular) would, a file in a sticky folder open to all that is neither ours nor
// the folder owner's gives permission_denied: someone else put it there. Saving over such a file
// and moving it aside are refused the same way.
FileContent readRegularFile(QByteArray path, std::size_t limit);

// Saves `content` as the file at `path` (following links as above). Where the folder lets us,
// the file is replaced through a temporary file beside it and a rename, so a crash or a full
// disk leaves the old file or the new one, whole. The replaced file's owner, group and
// permission bits are kept (the group's bits are cleared when its group cannot be kept, as we
// are not in it); a new file gets the folder's owner when we may give it away (we run as root in
// someone else's folder), so a run as root never locks the folder's owner out of their own
// settings. A file that exists but is not a regular file, or that we may not write, is left
// alone and reported. Where the folder refuses us a temporary but the file itself may be
// written, the file is overwritten in place instead (overwriteInPlace()). Temporaries that an
// earlier, interrupted save left there (our own naming, regular files we own) are removed.
// Content larger than the process's file size limit is refused before anything is written.
std::error_code replaceOrOverwrite(QByteArray path, std::string_view content);

// Which file a status names.
struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// Writes `content` over the file `name` in the open folder `folder`, which must still be the
// file `expected` when it is opened (else std::errc::invalid_argument, and nothing is written):
// for a file we may write in a folder we may not, where no temporary can be made beside it. The
// space the content needs is taken first, beyond the file's end without moving it, so a full
// disk or the file size limit fails the save before any old byte is overwritten, and a save
// killed there leaves the file as it was. Then the content, the end cut off, and the disk
// flushed; the file's owner and mode stay. A save killed while it writes can leave the file part
// written: there is no other way to save it.
std::error_code overwriteInPlace(int folder, const QByteArray& name, std::string_view content, FileIdentity expected);

// The name an interrupted save may leave behind: "." + file name + ".save-" + 6 letters or digits.
bool isSaveTemporaryName(std::string_view entry, std::string_view fileName);

// Renames whatever is at `path` (file, folder, link) to the first of "<path>.bak",
// "<path>.bak2" … "<path>.bak99" that is free, never replacing anything.
std::error_code moveAside(const QByteArray& path);

}  // namespace platform
