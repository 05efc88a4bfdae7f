// Whole-file reads and replacements on the host, for the emulation's own stores (INI files,
// the registry store).
#pragma once

#include <string>

namespace win32::detail {

// Reads the whole file into `bytes`. Returns 0 or an errno value (ENOENT for a missing file).
int ReadWholeFile(const std::string& path, std::string* bytes);

// Replaces the file's contents with `bytes` so that a concurrent reader, or one after a crash of
// the writer or of the machine, sees either the old or the new contents, never a mixture: the
// bytes go to a temporary file in the same folder, which is flushed to disk and then renamed
// over the file. A writer that dies leaves its temporary file (".<name>.velto-<pid>-<n>") and
// the old contents. An existing file keeps its permission bits, and a symbolic link is followed
// to the file it names. When the folder does not let us create the temporary file but the file
// itself is writable, the file is rewritten in place (that one write is not crash-safe).
// Returns 0 or an errno value (ENOENT when the folder is missing).
int ReplaceWholeFile(const std::string& path, const std::string& bytes);

}  // namespace win32::detail
