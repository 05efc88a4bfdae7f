// Folders the emulation keeps on the host for things Windows keeps elsewhere. Each has one
// documented default and one environment override (used by tests); see docs/platform.md.
#pragma once

#include <string>

namespace win32::detail {

// CSIDL_COMMON_DOCUMENTS. VELTO_PUBLIC_DOCUMENTS, else /var/tmp/velto/Public/Documents.
std::string PublicDocumentsFolder();
// Root of the registry store. VELTO_REGISTRY_DIR, else /var/tmp/velto/registry.
std::string RegistryFolder();
// Folder of the sockets behind named pipes. VELTO_PIPE_DIR, else /tmp/velto-pipes.
std::string PipeFolder();

// Creates `path` and its missing parents. Returns 0 or an errno value.
int MakeDirectories(const std::string& path, bool* created_last);

}  // namespace win32::detail
