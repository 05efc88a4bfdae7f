/*
 * Reads and writes the LeakRepair engine's two XML files, the catalogue and the state. ReadFile
 * loads the raw bytes under a size cap and tells a missing file apart from a failed read.
 * ParseDocument then turns those bytes into a TinyXML document. ReadCatalogue skips an entry that
 * breaks its rules and logs a line, while ReadState rejects the whole file if any one element is
 * not understood. WriteState writes a complete document to a ".new" file and renames it over the
 * old one, and SetCorruptStateAside moves an unreadable state out of the way first.
 */
#include "suite/kernel_service/leak_updates.h"

#include <tinyxml.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "common/tinyxml_input.h"
#include "suite/log/log.h"

namespace kernel {
namespace leak {
namespace {

// Neither file is ever this large; a larger one is not read into memory.
constexpr std::uintmax_t kMaxFileBytes = 16 * 1024 * 1024;

// Either separator, as everywhere in the suite: '\\' is taken as '/' (which Windows takes too).
std::filesystem::path PathOf(vt::WString path) {
  // The path is taken by value so its separators can be rewritten in place, e.g. "a\\b.xml"
  // becomes "a/b.xml".
  for (vt::WChar& c : path) {
    if (c == '\\') c = '/';
  }
  return std::filesystem::path(path);
}

enum class FileRead { kRead, kMissing, kFailed };

FileRead ReadFile(const vt::WString& path, std::string* bytes, std::string* reason) {
  std::error_code error;
  const std::filesystem::path file = PathOf(path);
  // Only "no such file" counts as missing; every other error, such as access denied, is a failed
  // read with a reason.
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return FileRead::kMissing;
    *reason = "cannot read " + vt::Utf16ToUtf8(path) + ": " + error.message();
    return FileRead::kFailed;
  }
  // The cap is checked before the buffer is sized, so an oversized file never causes an
  // allocation.
  if (size > kMaxFileBytes) {
    *reason = vt::Utf16ToUtf8(path) + " is " + std::to_string(size) + " bytes: too large";
    return FileRead::kFailed;
  }
  std::ifstream in(file, std::ios::binary);
  // The buffer is sized to the reported size. A file that shrank after file_size makes the read
  // come up short, and the stream state turns that into kFailed.
  bytes->assign(static_cast<size_t>(size), '\0');
  if (!in || !in.read(&(*bytes)[0], static_cast<std::streamsize>(size))) {
    *reason = "cannot read " + vt::Utf16ToUtf8(path);
    return FileRead::kFailed;
  }
  return FileRead::kRead;
}

// Decimal digits only, within 32 bits.
bool ParseNumber(const char* text, uint32_t* value) {
  if (text == nullptr || *text == 0) return false;
  uint64_t number = 0;
  for (const char* c = text; *c != 0; ++c) {
    // No sign, space or empty text is accepted. A digit string with leading zeros such as "007"
    // reads as 7.
    if (*c < '0' || *c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(*c - '0');
    // The bound is checked after each digit, so the running value never exceeds 10 × 0xFFFFFFFF +
    // 9 and cannot wrap in 64 bits. "4294967295" passes and "4294967296" fails on its last digit.
    if (number > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

// The engine writes dates as printable ASCII (YYYY-MM-DD). Other bytes are not understood: the
// XML library writes some of them (a malformed UTF-8 byte before the closing quote) into a file
// it cannot read back, and the whole state would be lost at the next read.
bool IsPlainText(const std::string& text) {
  for (char c : text) {
    // Bytes of 0x80 and above fail whether char is signed (they are negative, below 0x20) or
    // unsigned (they are above 0x7E). An empty string passes.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string TextOf(const TiXmlElement& element, const char* name) {
  const char* value = element.Attribute(name);
  return value != nullptr ? value : std::string();
}

bool ParseDocument(const std::string& bytes, const vt::WString& path, TiXmlDocument* document, std::string* reason) {
  // Parse reads a C string, so the text it sees ends at the first zero byte, whether that byte is
  // embedded in the file or comes from the padding.
  const std::string padded = bytes + std::string(vt::kTinyXmlZeroPadding, '\0');
  document->Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (!document->Error()) return true;
  *reason = vt::Utf16ToUtf8(path) + " is not well-formed XML: " + document->ErrorDesc() + " (row " +
            std::to_string(document->ErrorRow()) + ")";
  return false;
}

// One catalogue entry; false, with `reason`, when it breaks a rule.
bool ReadEntry(const TiXmlElement& update, UpdateEntry* entry, std::string* reason) {
  // A missing id attribute gives nullptr, which ParseNumber rejects. Together with the zero check
  // this limits ids to 1 through 4294967295.
  if (!ParseNumber(update.Attribute("id"), &entry->id) || entry->id == 0) {
    *reason = "its id \"" + TextOf(update, "id") + "\" is not a number from 1 to 4294967295";
    return false;
  }
  entry->name = TextOf(update, "name");
  entry->bulletin = TextOf(update, "bulletin");
  entry->title = TextOf(update, "title");
  entry->published = TextOf(update, "published");
  const std::string severity = TextOf(update, "severity");
  // The comparisons are case-sensitive, so "Serious" is rejected rather than taken as the default.
  if (severity.empty() || severity == "serious") {
    entry->level = LeakRepair::HOTFIXLEVEL_SERIOUS;
  } else if (severity == "important") {
    entry->level = LeakRepair::HOTFIXLEVEL_IMPORTANT;
  } else if (severity == "optional") {
    entry->level = LeakRepair::HOTFIXLEVEL_OPTIONAL;
  } else {
    *reason = "its severity \"" + severity + "\" is none of serious, important, optional";
    return false;
  }
  // An absent size leaves the default of 0. A size that is present but unparsable rejects the
  // entry.
  if (update.Attribute("size") != nullptr && !ParseNumber(update.Attribute("size"), &entry->size)) {
    *reason = "its size \"" + TextOf(update, "size") + "\" is not a number of bytes within 32 bits";
    return false;
  }
  const std::string installed = TextOf(update, "installed");
  if (installed == "true") {
    entry->installed = true;
  } else if (installed.empty() || installed == "false") {
    entry->installed = false;
  } else {
    *reason = "its installed \"" + installed + "\" is neither true nor false";
    return false;
  }
  // A null result, for an element with no text, gives an empty description.
  const char* description = update.GetText();
  entry->description = description != nullptr ? description : std::string();
  return true;
}

}  // namespace

bool ReadCatalogue(const vt::WString& path, std::vector<UpdateEntry>* entries, std::string* reason) {
  // Every failure below returns before the first push, so a false result always leaves `entries`
  // empty.
  entries->clear();
  std::string bytes;
  switch (ReadFile(path, &bytes, reason)) {
    case FileRead::kMissing:
      *reason = "the catalogue " + vt::Utf16ToUtf8(path) + " does not exist";
      return false;
    case FileRead::kFailed:
      return false;
    case FileRead::kRead:
      break;
  }
  TiXmlDocument document;
  if (!ParseDocument(bytes, path, &document, reason)) return false;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "updates") {
    *reason = vt::Utf16ToUtf8(path) + " is no catalogue: its root element is not <updates>";
    return false;
  }
  // The first entry with a given id is kept, and any later one with the same id is skipped.
  std::set<uint32_t> seen;
  int position = 0;
  for (const TiXmlElement* update = root->FirstChildElement(); update != nullptr;
       update = update->NextSiblingElement()) {
    ++position;
    UpdateEntry entry;
    std::string why;
    if (update->ValueStr() != "update") {
      why = "it is <" + update->ValueStr() + ">, not <update>";
    } else if (ReadEntry(*update, &entry, &why) && !seen.insert(entry.id).second) {
      why = "its id " + std::to_string(entry.id) + " is listed before";
    }
    // A skipped entry does not fail the read. An <updates> element with no valid children gives
    // true and an empty list.
    if (!why.empty()) {
      WriteLog("leak::ReadCatalogue", __LINE__, 4, TEXT("[TidewellSvc] LeakRepair: entry %d of %s skipped: %S"),
               position, path.c_str(), why.c_str());
      continue;
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

StateRead ReadState(const vt::WString& path, EngineState* state, std::string* reason) {
  *state = EngineState();
  std::string bytes;
  switch (ReadFile(path, &bytes, reason)) {
    case FileRead::kMissing:
      return StateRead::kMissing;
    case FileRead::kFailed:
      return StateRead::kCorrupt;
    case FileRead::kRead:
      break;
  }
  TiXmlDocument document;
  if (!ParseDocument(bytes, path, &document, reason)) return StateRead::kCorrupt;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "leakrepair-state") {
    *reason = vt::Utf16ToUtf8(path) + " is no state file: its root element is not <leakrepair-state>";
    return StateRead::kCorrupt;
  }
  EngineState read;
  // Each repeated element overwrites the earlier value. For <installed>, a repeated id keeps the
  // last date.
  for (const TiXmlElement* item = root->FirstChildElement(); item != nullptr; item = item->NextSiblingElement()) {
    bool good = false;
    if (item->ValueStr() == "installed") {
      uint32_t id = 0;
      const std::string date = TextOf(*item, "date");
      // An absent date reads as empty and still passes IsPlainText.
      good = ParseNumber(item->Attribute("id"), &id) && id != 0 && IsPlainText(date);
      if (good) read.installed[id] = date;
    } else if (item->ValueStr() == "windows-update") {
      good = ParseNumber(item->Attribute("start"), &read.windowsUpdateStart);
      read.hasWindowsUpdate = good;
    } else if (item->ValueStr() == "predownload") {
      good = ParseNumber(item->Attribute("enable"), &read.preDownload) &&
             ParseNumber(item->Attribute("number"), &read.preDownloadNumber);
      read.hasPreDownload = good;
    }
    // An element with an unknown name also lands here, so one unexpected tag makes the whole file
    // corrupt.
    if (!good) {
      *reason = vt::Utf16ToUtf8(path) + ": <" + item->ValueStr() + "> at row " + std::to_string(item->Row()) +
                " is not understood";
      return StateRead::kCorrupt;
    }
  }
  *state = std::move(read);
  return StateRead::kRead;
}

bool WriteState(const vt::WString& path, const EngineState& state, std::string* reason) {
  TiXmlDocument document;
  // LinkEndChild hands each node to its parent, which is why the raw `new` objects are never
  // deleted here.
  document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement("leakrepair-state");
  document.LinkEndChild(root);
  for (const auto& installed : state.installed) {
    auto* item = new TiXmlElement("installed");
    item->SetAttribute("id", std::to_string(installed.first));
    item->SetAttribute("date", installed.second);
    root->LinkEndChild(item);
  }
  if (state.hasWindowsUpdate) {
    auto* item = new TiXmlElement("windows-update");
    item->SetAttribute("start", std::to_string(state.windowsUpdateStart));
    root->LinkEndChild(item);
  }
  if (state.hasPreDownload) {
    auto* item = new TiXmlElement("predownload");
    item->SetAttribute("enable", std::to_string(state.preDownload));
    item->SetAttribute("number", std::to_string(state.preDownloadNumber));
    root->LinkEndChild(item);
  }
  TiXmlPrinter printer;
  document.Accept(&printer);

  // A new file renamed over the old one: a reader, or a service stopped half-way, sees the
  // old state or the new one.
  const std::filesystem::path file = PathOf(path);
  // The suffix is appended to the whole name, e.g. "state.xml" becomes "state.xml.new".
  std::filesystem::path temporary = file;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << printer.Str();
    out.close();
    // The check comes after close so that an error while flushing buffered output is caught too.
    if (!out) {
      *reason = "cannot write " + temporary.u8string();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  // rename replaces the existing target. If it fails, the old file is left as it was.
  std::filesystem::rename(temporary, file, error);
  if (error) {
    *reason = "cannot replace " + file.u8string() + ": " + error.message();
    // The error from remove overwrites `error` but is not used, since the reason has already been
    // set.
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

bool SetCorruptStateAside(const vt::WString& path, std::string* reason) {
  const std::filesystem::path file = PathOf(path);
  std::filesystem::path aside = file;
  // The aside file is named like "state.xml.corrupt", and renaming onto it replaces any earlier
  // one.
  aside += ".corrupt";
  std::error_code error;
  std::filesystem::rename(file, aside, error);
  if (!error) return true;
  *reason = "cannot move " + file.u8string() + " aside: " + error.message();
  return false;
}

std::string Today() {
  win32::SYSTEMTIME now{};
  win32::GetLocalTime(&now);
  char text[32];  // room for any WORD values, whatever the clock says
  // The year is zero-padded to four digits and the month and day to two, so a normal clock gives
  // ten characters.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(now.wYear), static_cast<unsigned>(now.wMonth),
                static_cast<unsigned>(now.wDay));
  return text;
}

}  // namespace leak
}  // namespace kernel
