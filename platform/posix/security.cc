// Security descriptors, as far as the serving pipe uses them: an absolute descriptor with a
// DACL and a SACL, the SDDL text form for making one, and what a descriptor means for who may
// open a pipe (the socket file's mode: there are no integrity levels on posix, so a mandatory
// label is kept but changes nothing).
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/kernel.h"
#include "platform/posix/pipes.h"

namespace win32 {
namespace detail {
namespace {

// Bits of the descriptor's Control word: the set-DACL and set-SACL calls clear and set the
// present/defaulted pairs, while the SDDL path ORs in the protected and auto-inherit bits read
// from an ACL's flag text.
constexpr SECURITY_DESCRIPTOR_CONTROL kDaclPresent = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL kDaclDefaulted = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL kSaclPresent = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL kSaclDefaulted = 0x0020;
constexpr SECURITY_DESCRIPTOR_CONTROL kDaclAutoInheritReq = 0x0100;
constexpr SECURITY_DESCRIPTOR_CONTROL kSaclAutoInheritReq = 0x0200;
constexpr SECURITY_DESCRIPTOR_CONTROL kDaclAutoInherited = 0x0400;
constexpr SECURITY_DESCRIPTOR_CONTROL kSaclAutoInherited = 0x0800;
constexpr SECURITY_DESCRIPTOR_CONTROL kDaclProtected = 0x1000;
constexpr SECURITY_DESCRIPTOR_CONTROL kSaclProtected = 0x2000;
// Written into the header of every ACL that WriteAcl lays out.
constexpr BYTE kAclRevision = 2;
// Type byte of an allow ACE; GrantsEveryoneWrite counts only ACEs of this type.
constexpr BYTE kAccessAllowed = 0x00;

// ---- SDDL ------------------------------------------------------------------------------------

struct Alias {
  // A two-letter SDDL token and the identifier authority and sub-authority list that Encode turns
  // into SID bytes.
  const char* name;
  uint64_t authority;
  std::vector<DWORD> sub;
};

// Built once on the heap and never freed, so it stays valid during static destruction; Sid tries
// the entries in order against the cursor.
const std::vector<Alias>& Aliases() {
  static const auto* aliases = new std::vector<Alias>{
      {"WD", 1, {0}},          {"AN", 5, {7}},          {"AU", 5, {11}},
      {"BA", 5, {32, 544}},    {"BU", 5, {32, 545}},    {"BG", 5, {32, 546}},
      {"SY", 5, {18}},         {"LS", 5, {19}},         {"NS", 5, {20}},
      {"IU", 5, {4}},          {"NU", 5, {2}},          {"RC", 5, {12}},
      {"WR", 5, {33}},         {"CO", 3, {0}},          {"CG", 3, {1}},
      {"LW", 16, {4096}},      {"ME", 16, {8192}},      {"MP", 16, {8448}},
      {"HI", 16, {12288}},     {"SI", 16, {16384}},     {"AC", 15, {2, 1}},
  };
  return *aliases;
}

// A token and its bit mask; the same shape serves the ACE flag table in AceText.
struct Right {
  const char* name;
  DWORD mask;
};

// Rights ORs together each token it meets, so "GRGW" yields 0xC0000000; every token is two
// letters, so no token can swallow the start of another.
const Right kRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
    {"RC", 0x00020000}, {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000},
    {"RP", 0x00000010}, {"WP", 0x00000020}, {"CC", 0x00000001}, {"DC", 0x00000002},
    {"LC", 0x00000004}, {"SW", 0x00000008}, {"LO", 0x00000080}, {"DT", 0x00000040},
    {"CR", 0x00000100}, {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
    {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006},
    {"KX", 0x00020019}, {"NR", 0x00000002}, {"NW", 0x00000001}, {"NX", 0x00000004},
};

struct Ace {
  BYTE type;
  BYTE flags;
  DWORD mask;
  std::vector<BYTE> sid;
};

// present means the section appeared; null_acl means it read NO_ACCESS_CONTROL, which leaves the
// descriptor's ACL pointer null; control gathers the P/AI/AR bits.
struct Acl {
  bool present = false;
  bool null_acl = false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  std::vector<Ace> aces;
};

// A single forward pass with pos_ as the cursor; each method consumes what it matched and returns
// false at the first token it cannot read.
class SddlParser {
 public:
  explicit SddlParser(std::string text) : s_(std::move(text)) {}

  // Sections are a letter, a ':' and a body, in any order; empty or blank text succeeds with
  // nothing set, and an absent owner or group leaves its vector empty.
  bool Parse(std::vector<BYTE>* owner, std::vector<BYTE>* group, Acl* dacl, Acl* sacl) {
    SkipBlanks();
    while (pos_ < s_.size()) {
      if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != ':') return false;
      const char section = s_[pos_];
      pos_ += 2;
      SkipBlanks();
      bool ok;
      switch (section) {
        case 'O': ok = Sid(owner); break;
        case 'G': ok = Sid(group); break;
        case 'D': ok = AclText(dacl, false); break;
        case 'S': ok = AclText(sacl, true); break;
        default: ok = false;
      }
      if (!ok) return false;
      SkipBlanks();
    }
    return true;
  }

 private:
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Advances only on a match, so callers can try alternatives one after another at the same spot.
  bool Take(const char* word) {
    const size_t n = std::strlen(word);
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  // Revision 1, sub-authority count, a six-byte big-endian authority, then each sub-authority as
  // four little-endian bytes: authority 5 with subs {32, 544} gives
  // 1,2,0,0,0,0,0,5,32,0,0,0,32,2,0,0.
  static std::vector<BYTE> Encode(uint64_t authority, const std::vector<DWORD>& sub) {
    std::vector<BYTE> sid{1, static_cast<BYTE>(sub.size())};
    for (int i = 5; i >= 0; --i) sid.push_back(static_cast<BYTE>((authority >> (8 * i)) & 0xFF));
    for (DWORD v : sub) {
      for (int i = 0; i < 4; ++i) sid.push_back(static_cast<BYTE>((v >> (8 * i)) & 0xFF));
    }
    return sid;
  }

  // Numeric form: "S-1-5-32-544" splits into parts {1, 5, 32, 544}; parts[0] must be 1, and there
  // must be between 1 and 15 sub-authorities of at most 15 digits each; the cursor stops at the
  // first character that is neither a digit nor '-'.
  bool Sid(std::vector<BYTE>* out) {
    if (s_.compare(pos_, 2, "S-") == 0) {
      size_t end = pos_ + 2;
      while (end < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[end])) || s_[end] == '-')) ++end;
      std::vector<uint64_t> parts;
      std::string number;
      for (size_t i = pos_ + 2; i <= end; ++i) {
        if (i == end || s_[i] == '-') {
          // An empty number comes from "--" or a trailing '-', which refuses the whole SID.
          if (number.empty() || number.size() > 15) return false;
          parts.push_back(std::strtoull(number.c_str(), nullptr, 10));
          number.clear();
        } else {
          number.push_back(s_[i]);
        }
      }
      if (parts.size() < 3 || parts[0] != 1 || parts.size() - 2 > 15) return false;
      std::vector<DWORD> sub;
      for (size_t i = 2; i < parts.size(); ++i) {
        if (parts[i] > 0xFFFFFFFFu) return false;
        sub.push_back(static_cast<DWORD>(parts[i]));
      }
      *out = Encode(parts[1], sub);
      pos_ = end;
      return true;
    }
    // Otherwise an alias; its letters are matched as a prefix, so whatever follows is left for the
    // caller's next Take.
    for (const Alias& a : Aliases()) {
      if (Take(a.name)) {
        *out = Encode(a.authority, a.sub);
        return true;
      }
    }
    return false;
  }

  bool Rights(DWORD* mask) {
    *mask = 0;
    // A hex mask is read by strtoul for as many hex digits as follow, and the cursor moves to
    // where strtoul stopped.
    if (s_.compare(pos_, 2, "0x") == 0 || s_.compare(pos_, 2, "0X") == 0) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(s_.c_str() + pos_, &end, 16);
      pos_ = static_cast<size_t>(end - s_.c_str());
      *mask = static_cast<DWORD>(v);
      return true;
    }
    // Named tokens run up to the next ';'; an unknown one fails the ACE.
    while (pos_ < s_.size() && s_[pos_] != ';') {
      bool found = false;
      for (const Right& r : kRights) {
        if (Take(r.name)) {
          *mask |= r.mask;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  bool AceText(Ace* ace) {
    // "AU" is tried before "A" because Take matches prefixes; in the other order "AU" would read
    // as "A" and then fail on the 'U' where ';' is expected.
    if (Take("ML")) {
      ace->type = 0x11;  // SYSTEM_MANDATORY_LABEL_ACE_TYPE
    } else if (Take("AU")) {
      ace->type = 0x02;
    } else if (Take("A")) {
      ace->type = kAccessAllowed;
    } else if (Take("D")) {
      ace->type = 0x01;
    } else {
      return false;
    }
    if (!Take(";")) return false;
    ace->flags = 0;
    static const Right kFlags[] = {{"CI", 0x02}, {"OI", 0x01}, {"NP", 0x04}, {"IO", 0x08},
                                   {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80}};
    while (pos_ < s_.size() && s_[pos_] != ';') {
      bool found = false;
      for (const Right& f : kFlags) {
        if (Take(f.name)) {
          ace->flags = static_cast<BYTE>(ace->flags | f.mask);
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    // Trace of "(A;;GA;;;WD)" after the '(': type A, ';', no flags, ';', rights GA = 0x10000000,
    // ';', the two empty object fields, SID WD, ')'.
    if (!Take(";") || !Rights(&ace->mask) || !Take(";")) return false;
    if (!Take(";") || !Take(";")) return false;  // object and inherited object types: none
    return Sid(&ace->sid) && Take(")");
  }

  // Flags repeat in any order until something else appears; "D:" with no ACEs still yields a
  // present, empty ACL, which PipeSocketMode maps to 0600.
  bool AclText(Acl* acl, bool system) {
    acl->present = true;
    for (;;) {
      if (Take("NO_ACCESS_CONTROL")) {
        acl->null_acl = true;
      } else if (Take("P")) {
        acl->control |= system ? kSaclProtected : kDaclProtected;
      } else if (Take("AI")) {
        acl->control |= system ? kSaclAutoInherited : kDaclAutoInherited;
      } else if (Take("AR")) {
        acl->control |= system ? kSaclAutoInheritReq : kDaclAutoInheritReq;
      } else {
        break;
      }
    }
    SkipBlanks();
    while (Take("(")) {
      Ace ace;
      if (!AceText(&ace)) return false;
      acl->aces.push_back(std::move(ace));
      SkipBlanks();
    }
    return true;
  }

  std::string s_;
  size_t pos_ = 0;
};

// Each ACE costs 8 header bytes (type, flags, two-byte size, four-byte mask) plus its SID, so one
// ACE with a 12-byte SID adds 20.
size_t AclBytes(const Acl& acl) {
  size_t n = sizeof(ACL);
  for (const Ace& a : acl.aces) n += 8 + a.sid.size();
  return n;
}

// The caller must supply AclBytes(acl) bytes at at; the returned end pointer is where the next ACL
// goes.
BYTE* WriteAcl(const Acl& acl, BYTE* at) {
  ACL header{kAclRevision, 0, static_cast<WORD>(AclBytes(acl)), static_cast<WORD>(acl.aces.size()), 0};
  std::memcpy(at, &header, sizeof(header));
  BYTE* p = at + sizeof(header);
  for (const Ace& a : acl.aces) {
    const WORD size = static_cast<WORD>(8 + a.sid.size());
    p[0] = a.type;
    p[1] = a.flags;
    std::memcpy(p + 2, &size, 2);
    std::memcpy(p + 4, &a.mask, 4);
    std::memcpy(p + 8, a.sid.data(), a.sid.size());
    p += size;
  }
  return p;
}

SECURITY_DESCRIPTOR* Descriptor(PSECURITY_DESCRIPTOR descriptor) {
  return static_cast<SECURITY_DESCRIPTOR*>(descriptor);
}

// Whether an ACL lets everyone (S-1-1-0) open for writing.
bool GrantsEveryoneWrite(const ACL* acl) {
  // The bytes Encode produces for authority 1 with sub-authorities {0}.
  static const BYTE kEveryone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const BYTE* p = reinterpret_cast<const BYTE*>(acl) + sizeof(ACL);
  const BYTE* end = reinterpret_cast<const BYTE*>(acl) + acl->AclSize;
  // Bounded by both AceCount and AclSize, so an inconsistent header cannot move the walk past the
  // ACL.
  for (WORD i = 0; i < acl->AceCount && p + 8 <= end; ++i) {
    WORD size;
    std::memcpy(&size, p + 2, 2);
    DWORD mask;
    std::memcpy(&mask, p + 4, 4);
    // An ACE whose size is smaller than its header, or that runs past AclSize, ends the walk.
    if (size < 8 || p + size > end) break;
    const bool everyone = size == 8 + sizeof(kEveryone) && std::memcmp(p + 8, kEveryone, sizeof(kEveryone)) == 0;
    // Only allow ACEs for exactly this SID count, with GA, GW or bit 0x00000002 set; deny ACEs are
    // passed over, so "D:(A;;GW;;;WD)" yields 0666.
    if (p[0] == kAccessAllowed && everyone && (mask & (0x10000000 | 0x40000000 | 0x00000002)) != 0) {
      return true;
    }
    p += size;
  }
  return false;
}

}  // namespace

// The socket mode of a pipe created with these attributes.
mode_t PipeSocketMode(const SECURITY_ATTRIBUTES* attributes) {
  constexpr mode_t kOwner = 0600;
  constexpr mode_t kEveryone = 0666;
  // No descriptor, or one whose DACL is not marked present, leaves the socket to its owner only.
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return kOwner;
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  if ((sd->Control & kDaclPresent) == 0) return kOwner;
  if (sd->Dacl == nullptr) return kEveryone;  // a NULL DACL grants everyone every access
  return GrantsEveryoneWrite(sd->Dacl) ? kEveryone : kOwner;
}

}  // namespace detail

// Zeroing leaves Control at 0 and every pointer null, the state the setters and PipeSocketMode
// expect.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  detail::Descriptor(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) {
  auto* sd = detail::Descriptor(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  // Both bits are cleared first, so a later call with defaulted FALSE drops an earlier defaulted
  // flag; the descriptor keeps only the caller's pointer, so that ACL must outlive it.
  sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(sd->Control & ~(detail::kDaclPresent | detail::kDaclDefaulted));
  if (present) {
    sd->Control |= detail::kDaclPresent;
    if (defaulted) sd->Control |= detail::kDaclDefaulted;
    sd->Dacl = dacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL sacl, BOOL defaulted) {
  auto* sd = detail::Descriptor(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(sd->Control & ~(detail::kSaclPresent | detail::kSaclDefaulted));
  if (present) {
    sd->Control |= detail::kSaclPresent;
    if (defaulted) sd->Control |= detail::kSaclDefaulted;
    sd->Sacl = sacl;
  } else {
    sd->Sacl = nullptr;
  }
  return TRUE;
}

BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* sacl, BOOL* defaulted) {
  auto* sd = detail::Descriptor(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION || present == nullptr ||
      sacl == nullptr || defaulted == nullptr) {
    // A bad descriptor takes precedence over a null out-pointer when choosing the error.
    SetLastError(sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION ? ERROR_INVALID_SECURITY_DESCR
                                                                              : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *present = (sd->Control & detail::kSaclPresent) != 0;
  *sacl = *present ? sd->Sacl : nullptr;
  *defaulted = (sd->Control & detail::kSaclDefaulted) != 0;
  return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  if (text == nullptr || descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // The parser works on chars, so any non-ASCII unit refuses the text rather than being cut to a
  // byte.
  std::string narrow;
  for (; *text; ++text) {
    if (*text > 0x7F) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    narrow.push_back(static_cast<char>(*text));
  }
  std::vector<BYTE> owner, group;
  detail::Acl dacl, sacl;
  if (!detail::SddlParser(narrow).Parse(&owner, &group, &dacl, &sacl)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // One block, freed with LocalFree: the descriptor, then the SIDs and ACLs it points to.
  size_t bytes = sizeof(SECURITY_DESCRIPTOR) + owner.size() + group.size();
  // A null ACL takes no room; only its present flag is set.
  if (dacl.present && !dacl.null_acl) bytes += detail::AclBytes(dacl);
  if (sacl.present && !sacl.null_acl) bytes += detail::AclBytes(sacl);
  // Rounded up to a multiple of 8, e.g. 61 bytes becomes 64.
  bytes = (bytes + 7) & ~static_cast<size_t>(7);
  auto* block = static_cast<BYTE*>(std::calloc(1, bytes));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* sd = reinterpret_cast<SECURITY_DESCRIPTOR*>(block);
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  BYTE* at = block + sizeof(SECURITY_DESCRIPTOR);
  if (!owner.empty()) {
    sd->Owner = at;
    std::memcpy(at, owner.data(), owner.size());
    at += owner.size();
  }
  if (!group.empty()) {
    sd->Group = at;
    std::memcpy(at, group.data(), group.size());
    at += group.size();
  }
  // Called for the DACL and then the SACL, matching the order their sizes were added; for a null
  // ACL the pointer stays null from calloc, which PipeSocketMode reads as everyone.
  auto place = [&](const detail::Acl& acl, PACL* field, SECURITY_DESCRIPTOR_CONTROL flag) {
    if (!acl.present) return;
    sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(sd->Control | flag | acl.control);
    if (acl.null_acl) return;
    *field = reinterpret_cast<PACL>(at);
    at = detail::WriteAcl(acl, at);
  };
  place(dacl, &sd->Dacl, detail::kDaclPresent);
  place(sacl, &sd->Sacl, detail::kSaclPresent);
  *descriptor = block;
  // Reports the rounded allocation, not the bytes actually filled.
  if (size != nullptr) *size = static_cast<ULONG>(bytes);
  return TRUE;
}

// Releases blocks from calloc, such as the converted descriptor; it always returns null, which
// callers read as success.
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace win32
