// The registry, kept in files under detail::RegistryFolder().
//
// On-disk layout: one UTF-8 text file per root key, named after it ("HKEY_LOCAL_MACHINE",
// "HKEY_CURRENT_USER"), and a lock file ".lock" beside them. A hive file reads:
//
//   velto-registry 1
//   key SOFTWARE
//   key SOFTWARE\Microsoft\Windows\CurrentVersion\WindowsUpdate\Auto Update
//   value 4 01000000 AUOptions
//
// A "key" line names a key by its path from the root, components joined by '\', spelled as
// they were created; every key has its own line, parents before children. The "value" lines
// after a key line are that key's values (lines before the first key line belong to the root):
// the type in decimal, the data in hexadecimal ("-" when empty), then the name, which runs to
// the end of the line ("@" for the default value). In paths and names '%', control characters
// and a leading '@' are written as %XX (UTF-8 bytes).
//
// Names compare without case. There is one view: KEY_WOW64_64KEY and KEY_WOW64_32KEY are
// accepted and change nothing. Readers read the file; writers hold an exclusive flock on the
// lock file (so writers in several processes take turns), read the file, change it and replace
// it whole (host_file.h), so a reader never sees half a change. Within the process one mutex
// serialises all of it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/case_fold.h"
#include "platform/posix/host_file.h"
#include "platform/posix/kernel.h"
#include "platform/posix/places.h"
#include "platform/posix/text_util.h"

namespace win32 {
namespace detail {
namespace {

constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;
constexpr char kHeader[] = "velto-registry 1";

std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// ---- escaping ------------------------------------------------------------------------------

std::string Escape(const std::u16string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::string utf8 = Utf16ToUtf8(text.data(), text.size());
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '%' || c < 0x20 || c == 0x7F || (i == 0 && c == '@')) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& text, std::u16string* out) {
  std::string utf8;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      utf8.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    utf8.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  *out = Utf8ToUtf16(utf8.data(), utf8.size());
  return true;
}

std::string ToHex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  if (bytes.empty()) return "-";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

bool FromHex(const std::string& hex, std::string* bytes) {
  bytes->clear();
  if (hex == "-") return true;
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// ---- the tree of one root ------------------------------------------------------------------

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::string data;
};

struct Key {
  std::u16string name;
  std::vector<Value> values;
  std::map<std::u16string, std::unique_ptr<Key>> children;  // by folded name

  Key* Child(const std::u16string& name) const {
    auto it = children.find(FoldCase(name));
    return it == children.end() ? nullptr : it->second.get();
  }
  Key* AddChild(const std::u16string& name) {
    auto& slot = children[FoldCase(name)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = name;
    }
    return slot.get();
  }
  Value* FindValue(const std::u16string& name) {
    for (Value& v : values) {
      if (EqualsIgnoreCase(v.name, name)) return &v;
    }
    return nullptr;
  }
};

enum Root { kLocalMachine = 0, kCurrentUser = 1 };

const char* RootFileName(Root root) {
  return root == kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

class Hive {
 public:
  // Returns 0 or an errno value; a missing file is an empty hive.
  int Load(Root root) {
    std::string bytes;
    const int err = ReadWholeFile(RegistryFolder() + "/" + RootFileName(root), &bytes);
    if (err == ENOENT) return 0;
    if (err != 0) return err;
    Parse(bytes);
    return 0;
  }

  int Save(Root root) const {
    std::string out = std::string(kHeader) + "\n";
    Write(root_, std::u16string(), &out);
    return ReplaceWholeFile(RegistryFolder() + "/" + RootFileName(root), out);
  }

  // A hive file with lines we do not understand is not rewritten, so that nothing in it is lost.
  bool damaged() const { return damaged_; }

  Key* Find(const std::vector<std::u16string>& path) {
    Key* key = &root_;
    for (const auto& part : path) {
      key = key->Child(part);
      if (key == nullptr) return nullptr;
    }
    return key;
  }
  Key* root() { return &root_; }

 private:
  void Parse(const std::string& bytes) {
    Key* current = &root_;
    size_t start = 0;
    bool first = true;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (first) {
        first = false;
        if (line != kHeader) damaged_ = true;
        continue;
      }
      if (line.empty()) continue;
      if (line.compare(0, 4, "key ") == 0) {
        current = &root_;
        const std::string path = line.substr(4);
        size_t at = 0;
        while (at <= path.size()) {
          size_t slash = path.find('\\', at);
          if (slash == std::string::npos) slash = path.size();
          std::u16string part;
          // A key name holds no '\' (it separates names): one escaped into a name would be
          // written back as a separator, splitting the key in two.
          if (slash > at && Unescape(path.substr(at, slash - at), &part) && part.find(u'\\') == std::u16string::npos) {
            current = current->AddChild(part);
          } else {
            damaged_ = true;
          }
          at = slash + 1;
        }
        continue;
      }
      if (line.compare(0, 6, "value ") == 0) {
        const size_t type_end = line.find(' ', 6);
        const size_t data_end = type_end == std::string::npos ? type_end : line.find(' ', type_end + 1);
        Value value;
        if (data_end == std::string::npos || !ParseType(line.substr(6, type_end - 6), &value.type) ||
            !FromHex(line.substr(type_end + 1, data_end - type_end - 1), &value.data)) {
          damaged_ = true;
          continue;
        }
        const std::string name = line.substr(data_end + 1);
        if (name != "@" && !Unescape(name, &value.name)) {
          damaged_ = true;
          continue;
        }
        if (Value* existing = current->FindValue(value.name)) {
          *existing = std::move(value);
        } else {
          current->values.push_back(std::move(value));
        }
        continue;
      }
      damaged_ = true;
    }
  }

  static bool ParseType(const std::string& text, DWORD* type) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *type = static_cast<DWORD>(v);
    return true;
  }

  static void Write(const Key& key, const std::u16string& path, std::string* out) {
    if (!path.empty()) *out += "key " + Escape(path) + "\n";
    for (const Value& v : key.values) {
      *out += "value " + std::to_string(v.type) + " " + ToHex(v.data) + " " +
              (v.name.empty() ? std::string("@") : Escape(v.name)) + "\n";
    }
    for (const auto& child : key.children) {
      Write(*child.second, path.empty() ? child.second->name : path + u'\\' + child.second->name, out);
    }
  }

  Key root_;
  bool damaged_ = false;
};

// Serialises writers across processes for as long as it lives.
class StoreWriteLock {
 public:
  StoreWriteLock() {
    const std::string folder = RegistryFolder();
    error_ = MakeDirectories(folder, nullptr);
    if (error_ == EEXIST) error_ = 0;
    if (error_ != 0) return;
    fd_ = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
  }
  ~StoreWriteLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// ---- handles -------------------------------------------------------------------------------

class RegistryKey : public KernelObject {
 public:
  Root root = kLocalMachine;
  std::vector<std::u16string> path;  // spelled as the caller gave it; compared without case
  REGSAM access = 0;
};

struct KeyRef {
  Root root = kLocalMachine;
  std::vector<std::u16string> path;
  REGSAM access = 0;
};

constexpr REGSAM kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                 kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u,
                 kMaximumAllowed = 0x02000000u;

REGSAM GrantedAccess(REGSAM asked) {
  REGSAM granted = asked & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (granted & (kGenericRead | kGenericExecute)) granted |= KEY_READ;
  if (granted & kGenericWrite) granted |= KEY_WRITE;
  if (granted & (kGenericAll | kMaximumAllowed)) granted |= KEY_ALL_ACCESS;
  return granted;
}

bool IsRoot(HKEY key, Root* root) {
  if (key == HKEY_LOCAL_MACHINE) {
    *root = kLocalMachine;
    return true;
  }
  if (key == HKEY_CURRENT_USER) {
    *root = kCurrentUser;
    return true;
  }
  return false;
}

LSTATUS Resolve(HKEY key, KeyRef* ref) {
  Root root;
  if (IsRoot(key, &root)) {
    ref->root = root;
    ref->path.clear();
    ref->access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  auto object = LookupHandleAs<RegistryKey>(reinterpret_cast<HANDLE>(key));
  if (!object) return ERROR_INVALID_HANDLE;
  ref->root = object->root;
  ref->path = object->path;
  ref->access = object->access;
  return ERROR_SUCCESS;
}

// Splits a sub-key path into its components. Empty components (doubled or trailing '\') are
// skipped; a leading '\' is refused as Win32 refuses it.
LSTATUS SplitPath(LPCWSTR sub_key, std::vector<std::u16string>* parts) {
  parts->clear();
  if (sub_key == nullptr) return ERROR_SUCCESS;
  const std::u16string path(sub_key);
  if (!path.empty() && path[0] == u'\\') return ERROR_BAD_PATHNAME;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find(u'\\', at);
    if (slash == std::u16string::npos) slash = path.size();
    if (slash > at) {
      if (slash - at > kMaxKeyNameUnits) return ERROR_INVALID_PARAMETER;
      parts->push_back(path.substr(at, slash - at));
    }
    at = slash + 1;
  }
  return ERROR_SUCCESS;
}

HKEY NewHandle(Root root, std::vector<std::u16string> path, REGSAM access) {
  auto object = std::make_shared<RegistryKey>();
  object->root = root;
  object->path = std::move(path);
  object->access = GrantedAccess(access);
  return reinterpret_cast<HKEY>(InsertHandle(std::move(object)));
}

LSTATUS FromErrno(int err) {
  if (err == 0) return ERROR_SUCCESS;
  if (err == ENOENT || err == ENOTDIR || err == EISDIR) return ERROR_ACCESS_DENIED;
  return static_cast<LSTATUS>(ErrnoToWin32(err));
}

// Loads the hive for a change, under the write lock; refuses a damaged store.
LSTATUS LoadForChange(Root root, Hive* hive) {
  const int err = hive->Load(root);
  if (err != 0) return FromErrno(err);
  if (hive->damaged()) return ERROR_BADDB;
  return ERROR_SUCCESS;
}

std::vector<std::u16string> Join(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
  std::vector<std::u16string> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace
}  // namespace detail

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  detail::KeyRef parent;
  if (LSTATUS s = detail::Resolve(key, &parent)) return s;
  std::vector<std::u16string> parts;
  if (LSTATUS s = detail::SplitPath(sub_key, &parts)) return s;
  std::vector<std::u16string> path = detail::Join(parent.path, parts);
  {
    std::lock_guard<std::mutex> guard(detail::RegistryLock());
    detail::Hive hive;
    if (int err = hive.Load(parent.root)) return detail::FromErrno(err);
    if (hive.Find(parent.path) == nullptr) return ERROR_KEY_DELETED;
    if (hive.Find(path) == nullptr) return ERROR_FILE_NOT_FOUND;
  }
  *result = detail::NewHandle(parent.root, std::move(path), access);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR, DWORD, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (result == nullptr || sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  detail::KeyRef parent;
  if (LSTATUS s = detail::Resolve(key, &parent)) return s;
  std::vector<std::u16string> parts;
  if (LSTATUS s = detail::SplitPath(sub_key, &parts)) return s;
  std::vector<std::u16string> path = detail::Join(parent.path, parts);
  bool created = false;
  {
    std::lock_guard<std::mutex> guard(detail::RegistryLock());
    detail::Hive hive;
    if (int err = hive.Load(parent.root)) return detail::FromErrno(err);
    if (hive.Find(parent.path) == nullptr) return ERROR_KEY_DELETED;
    if (hive.Find(path) == nullptr) {
      if (!(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      detail::StoreWriteLock lock;
      if (lock.error() != 0) return detail::FromErrno(lock.error());
      detail::Hive current;  // read again under the lock: another process may have changed it
      if (LSTATUS s = detail::LoadForChange(parent.root, &current)) return s;
      detail::Key* at = current.Find(parent.path);
      if (at == nullptr) return ERROR_KEY_DELETED;
      for (const auto& part : parts) {
        detail::Key* next = at->Child(part);
        if (next == nullptr) {
          next = at->AddChild(part);
          created = true;
        }
        at = next;
      }
      if (created) {
        if (int err = current.Save(parent.root)) return detail::FromErrno(err);
      }
    }
  }
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = detail::NewHandle(parent.root, std::move(path), access);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_bytes) {
  detail::KeyRef ref;
  if (LSTATUS s = detail::Resolve(key, &ref)) return s;
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data != nullptr && data_bytes == nullptr) return ERROR_INVALID_PARAMETER;
  detail::Value value;
  {
    std::lock_guard<std::mutex> guard(detail::RegistryLock());
    detail::Hive hive;
    if (int err = hive.Load(ref.root)) return detail::FromErrno(err);
    detail::Key* k = hive.Find(ref.path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    detail::Value* found = k->FindValue(value_name != nullptr ? value_name : u"");
    if (found == nullptr) return ERROR_FILE_NOT_FOUND;
    value = *found;
  }
  if (type != nullptr) *type = value.type;
  if (data_bytes == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(value.data.size());
  const DWORD room = *data_bytes;
  *data_bytes = needed;
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < needed) return ERROR_MORE_DATA;
  if (needed != 0) std::memcpy(data, value.data.data(), needed);
  // A string stored without its terminator still reads as a terminated one when the caller's
  // buffer has room for it; the size reported stays the stored size.
  if (detail::IsStringType(value.type) && needed % 2 == 0 && room >= needed + 2 &&
      (needed == 0 || value.data[needed - 1] != 0 || value.data[needed - 2] != 0)) {
    data[needed] = 0;
    data[needed + 1] = 0;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data,
                       DWORD data_bytes) {
  detail::KeyRef ref;
  if (LSTATUS s = detail::Resolve(key, &ref)) return s;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (data == nullptr && data_bytes != 0) return ERROR_NOACCESS;
  const std::u16string name = value_name != nullptr ? value_name : u"";
  if (name.size() > detail::kMaxValueNameUnits) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(detail::RegistryLock());
  detail::StoreWriteLock lock;
  if (lock.error() != 0) return detail::FromErrno(lock.error());
  detail::Hive hive;
  if (LSTATUS s = detail::LoadForChange(ref.root, &hive)) return s;
  detail::Key* k = hive.Find(ref.path);
  if (k == nullptr) return ERROR_KEY_DELETED;
  const std::string bytes(reinterpret_cast<const char*>(data), data_bytes);
  if (detail::Value* existing = k->FindValue(name)) {
    existing->type = type;
    existing->data = bytes;
  } else {
    k->values.push_back(detail::Value{name, type, bytes});
  }
  return detail::FromErrno(hive.Save(ref.root));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  detail::KeyRef ref;
  if (LSTATUS s = detail::Resolve(key, &ref)) return s;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const std::u16string name = value_name != nullptr ? value_name : u"";
  std::lock_guard<std::mutex> guard(detail::RegistryLock());
  detail::StoreWriteLock lock;
  if (lock.error() != 0) return detail::FromErrno(lock.error());
  detail::Hive hive;
  if (LSTATUS s = detail::LoadForChange(ref.root, &hive)) return s;
  detail::Key* k = hive.Find(ref.path);
  if (k == nullptr) return ERROR_KEY_DELETED;
  for (auto it = k->values.begin(); it != k->values.end(); ++it) {
    if (detail::EqualsIgnoreCase(it->name, name)) {
      k->values.erase(it);
      return detail::FromErrno(hive.Save(ref.root));
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  detail::KeyRef parent;
  if (LSTATUS s = detail::Resolve(key, &parent)) return s;
  std::vector<std::u16string> parts;
  if (LSTATUS s = detail::SplitPath(sub_key, &parts)) return s;
  const std::vector<std::u16string> path = detail::Join(parent.path, parts);
  if (path.empty()) return ERROR_ACCESS_DENIED;  // a root key cannot be deleted
  std::lock_guard<std::mutex> guard(detail::RegistryLock());
  detail::StoreWriteLock lock;
  if (lock.error() != 0) return detail::FromErrno(lock.error());
  detail::Hive hive;
  if (LSTATUS s = detail::LoadForChange(parent.root, &hive)) return s;
  if (hive.Find(parent.path) == nullptr) return ERROR_KEY_DELETED;
  detail::Key* target = hive.Find(path);
  if (target == nullptr) return ERROR_FILE_NOT_FOUND;
  if (!target->children.empty()) return ERROR_ACCESS_DENIED;  // Win32 deletes leaves only
  detail::Key* owner = hive.Find(std::vector<std::u16string>(path.begin(), path.end() - 1));
  owner->children.erase(detail::FoldCase(path.back()));
  return detail::FromErrno(hive.Save(parent.root));
}

LSTATUS RegCloseKey(HKEY key) {
  detail::Root root;
  if (detail::IsRoot(key, &root)) return ERROR_SUCCESS;
  if (!detail::LookupHandleAs<detail::RegistryKey>(reinterpret_cast<HANDLE>(key))) return ERROR_INVALID_HANDLE;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace win32
