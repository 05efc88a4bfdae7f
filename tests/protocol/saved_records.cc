// Writes what each request record's Save produces, for protoc_decode.sh to read back with
// protoc. For every case, in the folder given as the one argument:
//   <MESSAGE>.<case>.bin       the bytes Save wrote
//   <MESSAGE>.<case>.expected  protoc's text form of the values the record was given
// and one line "<MESSAGE> <case>" in "manifest". Exits 0 when every file was written.

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "protocol/leak_repair_records.h"

namespace {

// One output case: message and name together form the file stem and the manifest line, so each
// pair in kCases must be distinct or a later case truncates the earlier one's files and the
// manifest lists it twice.
struct Case {
  const char* message;
  const char* name;
  // Builds the record to save; every case hands it back as a unique_ptr to INDATA_HEADER, the type
  // main calls Save on.
  std::function<std::unique_ptr<INDATA_HEADER>()> make;
  // Text written verbatim as the .expected file, with its trailing newline.
  const char* expected;
};

const Case kCases[] = {
    {"INDATA_HEADER", "exam",
     [] {
       auto r = std::make_unique<INDATA_HEADER>();
       r->eType = LeakRepair::LEAKREPAIRTYPE_EXAM;
       return r;
     },
     "eType: LEAKREPAIRTYPE_EXAM\n"},
    {"INDATA_HEADER", "constructed", [] { return std::make_unique<INDATA_HEADER>(); },
     "eType: LEAKREPAIRTYPE_UNKNOWN\n"},
    {"INDATA_SETWINDOWSUPDATESTATE", "start",
     [] {
       auto r = std::make_unique<INDATA_SETWINDOWSUPDATESTATE>();
       r->bStart = 1;
       // Returning the base pointer explicitly gives this lambda the return type that
       // std::function in Case holds.
       return std::unique_ptr<INDATA_HEADER>(std::move(r));
     },
     "Header {\n  eType: LEAKREPAIRTYPE_UNKNOWN\n}\nbStart: 1\n"},
    {"INDATA_SETWINDOWSUPDATESTATE", "main_stop",
     [] {
       auto r = std::make_unique<INDATA_SETWINDOWSUPDATESTATE>();
       // Only eType is set, yet the expected text lists "bStart: 0", so this case requires Save to
       // write bStart even at its zero value.
       r->eType = LeakRepair::LEAKREPAIRTYPE_MAIN;
       return std::unique_ptr<INDATA_HEADER>(std::move(r));
     },
     "Header {\n  eType: LEAKREPAIRTYPE_MAIN\n}\nbStart: 0\n"},
    {"INDATA_SETPREDOWNLOAD", "constructed", [] { return std::make_unique<INDATA_SETPREDOWNLOAD>(); },
     "Header {\n  eType: LEAKREPAIRTYPE_UNKNOWN\n}\nbPreDownload: 0\ndwPreDownloadNumber: 0\n"},
    {"INDATA_SETPREDOWNLOAD", "start_max",
     [] {
       auto r = std::make_unique<INDATA_SETPREDOWNLOAD>();
       r->eType = LeakRepair::LEAKREPAIRTYPE_START;
       r->bPreDownload = 1;
       // Largest uint32; the expected text gives it as 4294967295, so the value must reach the
       // bytes unsigned.
       r->dwPreDownloadNumber = 0xFFFFFFFFu;
       return std::unique_ptr<INDATA_HEADER>(std::move(r));
     },
     "Header {\n  eType: LEAKREPAIRTYPE_START\n}\nbPreDownload: 1\ndwPreDownloadNumber: 4294967295\n"},
};

// Truncates any earlier file; a failed open, write or close leaves the stream failed, so false
// covers all three. A size of 0 writes an empty file.
bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  return !out.fail();
}

}  // namespace

int main(int argc, char** argv) {
  // Usage errors exit with 2, write failures with 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // The manifest is opened before any case, so a folder that cannot be written stops the run
  // before any .bin appears.
  std::ofstream manifest(folder + "/manifest", std::ios::binary | std::ios::trunc);
  if (!manifest) {
    std::fprintf(stderr, "cannot write %s/manifest\n", folder.c_str());
    return 1;
  }
  for (const Case& c : kCases) {
    // For folder "out" and the "exam" case this gives "out/INDATA_HEADER.exam".
    const std::string stem = folder + "/" + c.message + "." + c.name;
    std::unique_ptr<INDATA_HEADER> record = c.make();
    win32::BYTE* data = nullptr;
    win32::DWORD size = 0;
    // Save hands back a buffer and its length; the loop owns the buffer afterwards and frees it
    // with delete[].
    record->Save(&data, &size);
    // Short-circuit order: a null buffer skips both writes, and .expected is written only after
    // .bin succeeded. The length comes from char_traits, so no terminator is written.
    const bool ok = data != nullptr && WriteFile(stem + ".bin", data, size) &&
                    WriteFile(stem + ".expected", c.expected, std::char_traits<char>::length(c.expected));
    // Freed before the failure check so the buffer is released on both paths.
    delete[] data;
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", stem.c_str());
      return 1;
    }
    // A case is listed only after both its files were written.
    manifest << c.message << ' ' << c.name << '\n';
  }
  manifest.close();
  // Closing flushes the buffered manifest lines; a failed flush shows here as a nonzero exit.
  return manifest.fail() ? 1 : 0;
}
