/*
 * Parses the bytes of a shortcut file into a ShellLink by walking its sections in file order. The
 * order is a fixed header with a class id check, an optional item list that is only skipped, the
 * LinkInfo block, the counted strings chosen by the header flags, and then the extra data blocks.
 * Reader refuses any read that would leave the bytes, and a running offset carries each section's
 * end to the next. A section that does not fit makes Invalid with its reason, while a damaged
 * extra data block just ends the walk. Eight-bit texts go through the caller's converter, Latin-1
 * by default.
 */
#include "suite/kernel_service/formats/shell_link.h"

#include <cstdint>

#include "common/text.h"

namespace kernel {
namespace formats {
namespace {

constexpr uint32_t kHeaderSize = 0x4C;
const unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

constexpr uint32_t kHasItemList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasName = 0x4;
constexpr uint32_t kHasRelativePath = 0x8;
constexpr uint32_t kHasWorkingFolder = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;

constexpr uint32_t kVolumeAndLocalPath = 0x1;
constexpr uint32_t kNetworkLinkAndSuffix = 0x2;
constexpr uint32_t kEnvironmentBlock = 0xA0000001;

// Bounds-checked little-endian reads over the file's bytes.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : m_bytes(bytes) {}
  // Written as a subtraction so that at + size cannot wrap. With at 10 and size SIZE_MAX, the
  // first test can pass but the second fails.
  bool Has(size_t at, size_t size) const { return at <= m_bytes.size() && size <= m_bytes.size() - at; }
  bool U16(size_t at, uint32_t* out) const {
    if (!Has(at, 2)) return false;
    *out = Byte(at) | (Byte(at + 1) << 8);
    return true;
  }
  bool U32(size_t at, uint32_t* out) const {
    if (!Has(at, 4)) return false;
    *out = Byte(at) | (Byte(at + 1) << 8) | (Byte(at + 2) << 16) | (static_cast<uint32_t>(Byte(at + 3)) << 24);
    return true;
  }
  // An 8-bit string ending in NUL within [at, end).
  bool Ansi(size_t at, size_t end, std::string* out) const {
    out->clear();
    // Stops at end or at the last byte, whichever comes first. Reaching either without a NUL
    // returns false.
    for (size_t i = at; i < end && i < m_bytes.size(); ++i) {
      if (m_bytes[i] == '\0') return true;
      out->push_back(m_bytes[i]);
    }
    return false;
  }
  // A UTF-16 string ending in NUL within [at, end), as UTF-8.
  bool Unicode(size_t at, size_t end, std::string* out) const {
    vt::WString text;
    // Reads whole 16-bit units only, so an odd byte left before end is ignored. Without a NUL unit
    // it returns false and leaves out as it was.
    for (size_t i = at; i + 1 < end && i + 1 < m_bytes.size(); i += 2) {
      const uint32_t unit = Byte(i) | (Byte(i + 1) << 8);
      if (unit == 0) {
        *out = vt::Utf16ToUtf8(text);
        return true;
      }
      text.push_back(static_cast<vt::WChar>(unit));
    }
    return false;
  }
  // `count` units of 8 or 16 bits at `at`, as UTF-8 (8-bit units taken as Latin-1).
  bool Counted(size_t at, size_t count, bool unicode, std::string* out) const {
    // In ParseShellLink, count comes from a 16-bit field, at most 65535, so the byte size cannot
    // overflow.
    const size_t size = count * (unicode ? 2 : 1);
    if (!Has(at, size)) return false;
    vt::WString text;
    for (size_t i = 0; i < count; ++i) {
      // An 8-bit unit becomes the UTF-16 unit of the same value, which is how Latin-1 maps.
      text.push_back(static_cast<vt::WChar>(unicode ? Byte(at + 2 * i) | (Byte(at + 2 * i + 1) << 8) : Byte(at + i)));
    }
    *out = vt::Utf16ToUtf8(text);
    return true;
  }
  size_t Size() const { return m_bytes.size(); }

 private:
  uint32_t Byte(size_t at) const { return static_cast<unsigned char>(m_bytes[at]); }
  // A reference, so the string passed to the constructor must outlive the Reader.
  const std::string& m_bytes;
};

// Sets only the reason; valid keeps its default of false.
ShellLink Invalid(const std::string& problem) {
  ShellLink link;
  link.problem = problem;
  return link;
}

// "C:\" and "d\f" give "C:\d\f", while "\\s\sh" and "f" give "\\s\sh\f". An empty suffix returns
// the base unchanged.
std::string JoinSuffix(const std::string& base, const std::string& suffix) {
  if (suffix.empty()) return base;
  if (!base.empty() && base.back() != '\\') return base + "\\" + suffix;
  return base + suffix;
}

std::string Latin1(const std::string& bytes) {
  vt::WString text;
  for (char c : bytes) text.push_back(static_cast<vt::WChar>(static_cast<unsigned char>(c)));
  return vt::Utf16ToUtf8(text);
}

// Reads the LinkInfo header fields at fixed offsets from start, checks its sizes, then builds
// localPath and networkPath, each followed by the common suffix. It sets *next to the block's end
// for the caller.
bool ReadLinkInfo(const Reader& in, size_t start, const AnsiConverter& ansi, ShellLink* link, size_t* next,
                  std::string* problem) {
  uint32_t size = 0, headerSize = 0, flags = 0, localOffset = 0, networkOffset = 0, suffixOffset = 0;
  if (!in.U32(start, &size) || !in.U32(start + 4, &headerSize) || !in.U32(start + 8, &flags) ||
      !in.U32(start + 16, &localOffset) || !in.U32(start + 20, &networkOffset) || !in.U32(start + 24, &suffixOffset)) {
    *problem = "the link information is cut short";
    return false;
  }
  // size must cover the 28-byte header and lie wholly within the file. After this check, every
  // offset that inside() admits falls within [start, end).
  if (size < 28 || headerSize < 28 || headerSize > size || !in.Has(start, size)) {
    *problem = "the link information's sizes do not fit the file";
    return false;
  }
  const size_t end = start + size;
  uint32_t localUnicode = 0, suffixUnicode = 0;
  // A header shorter than 0x24 bytes has no UTF-16 offsets. Both stay 0, so the 8-bit paths are
  // used.
  if (headerSize >= 0x24 && (!in.U32(start + 28, &localUnicode) || !in.U32(start + 32, &suffixUnicode))) {
    *problem = "the link information is cut short";
    return false;
  }
  // An offset counts only when it points past the header and before the block's end. Since
  // headerSize is at least 28, an offset of 0 is never inside.
  auto inside = [&](uint32_t offset) { return offset >= headerSize && offset < size; };
  std::string suffix;
  // The UTF-16 suffix is preferred when its offset is present and inside the block.
  if (suffixUnicode != 0 && inside(suffixUnicode)) {
    in.Unicode(start + suffixUnicode, end, &suffix);
  } else if (inside(suffixOffset) && in.Ansi(start + suffixOffset, end, &suffix)) {
    suffix = ansi(suffix);
  }
  // Unlike the suffix and the network path, a flagged local path must be readable. A bad offset or
  // an unterminated string fails the whole parse.
  if (flags & kVolumeAndLocalPath) {
    std::string base;
    if (localUnicode != 0 && inside(localUnicode)) {
      if (!in.Unicode(start + localUnicode, end, &base)) {
        *problem = "the local path runs past the link information";
        return false;
      }
      link->localPath = JoinSuffix(base, suffix);
    } else if (inside(localOffset)) {
      if (!in.Ansi(start + localOffset, end, &base)) {
        *problem = "the local path runs past the link information";
        return false;
      }
      link->localPath = JoinSuffix(ansi(base), suffix);
    } else {
      *problem = "the local path's offset lies outside the link information";
      return false;
    }
  }
  if ((flags & kNetworkLinkAndSuffix) && inside(networkOffset)) {
    // (inside() keeps networkOffset below size, so the room left cannot wrap; a sum could)
    const size_t network = start + networkOffset;
    uint32_t networkSize = 0, nameOffset = 0;
    // networkSize must fit in the room left in the block. For example, networkOffset 40 in a
    // 100-byte block allows up to 60. A failed check only leaves networkPath empty.
    if (in.U32(network, &networkSize) && in.U32(network + 8, &nameOffset) && networkSize >= 20 &&
        networkSize <= size - networkOffset && nameOffset >= 20 && nameOffset < networkSize) {
      std::string share;
      if (in.Ansi(network + nameOffset, network + networkSize, &share)) link->networkPath = JoinSuffix(ansi(share), suffix);
    }
  }
  *next = end;
  // The caller resumes after the whole block, whatever parts of it were read.
  return true;
}

}  // namespace

ShellLink ParseShellLink(const std::string& bytes, const AnsiConverter& ansiToUtf8) {
  // An empty converter is replaced by Latin1, so ansi can always be called below.
  const AnsiConverter ansi = ansiToUtf8 ? ansiToUtf8 : AnsiConverter(Latin1);
  const Reader in(bytes);
  uint32_t headerSize = 0, flags = 0;
  // The header must declare exactly 0x4C bytes and that many bytes must be present. This also
  // covers the class id and flags reads that follow.
  if (!in.U32(0, &headerSize) || headerSize != kHeaderSize || !in.Has(0, kHeaderSize)) {
    return Invalid("not a shortcut: the header is not 76 bytes");
  }
  for (size_t i = 0; i < 16; ++i) {
    if (static_cast<unsigned char>(bytes[4 + i]) != kLinkClsid[i]) return Invalid("not a shortcut: wrong class id");
  }
  // 0x14 lies inside the checked header, so this read cannot fail.
  in.U32(0x14, &flags);
  ShellLink link;
  size_t at = kHeaderSize;
  if (flags & kHasItemList) {
    uint32_t listSize = 0;
    // The 16-bit size excludes its own two bytes, which is why the offset advances by 2 +
    // listSize.
    if (!in.U16(at, &listSize) || !in.Has(at + 2, listSize)) return Invalid("the item list runs past the file");
    link.hasItemList = true;
    at += 2 + listSize;
  }
  if (flags & kHasLinkInfo) {
    std::string problem;
    if (!ReadLinkInfo(in, at, ansi, &link, &at, &problem)) return Invalid(problem);
  }
  const bool unicode = (flags & kIsUnicode) != 0;
  // These strings lie back to back in this order. Each one that is present must be stepped over
  // even when its text is not kept, as with the name and the icon location.
  const uint32_t stringFlags[] = {kHasName, kHasRelativePath, kHasWorkingFolder, kHasArguments, kHasIconLocation};
  for (uint32_t flag : stringFlags) {
    if (!(flags & flag)) continue;
    uint32_t count = 0;
    std::string text;
    if (!in.U16(at, &count) || !in.Counted(at + 2, count, unicode, &text)) return Invalid("a string runs past the file");
    // Advances by the unit count times the unit width. Five units in a Unicode file take 2 + 10
    // bytes.
    at += 2 + count * (unicode ? 2 : 1);
    if (flag == kHasRelativePath) link.relativePath = text;
    if (flag == kHasWorkingFolder) link.workingFolder = text;
    if (flag == kHasArguments) link.arguments = text;
  }
  // Extra data blocks, up to the terminal block (size below 4).
  for (;;) {
    uint32_t blockSize = 0, signature = 0;
    // A size below 8, a block running past the file, or a short read ends the walk without failing
    // the link.
    if (!in.U32(at, &blockSize) || blockSize < 8 || !in.Has(at, blockSize) || !in.U32(at + 4, &signature)) break;
    // The 8-bit target takes 260 bytes after the block's 8-byte size and signature, and a 520-byte
    // UTF-16 target follows it. A smaller block is stepped over.
    if (signature == kEnvironmentBlock && blockSize >= 8 + 260 + 520) {
      std::string target;
      // A terminated, non-empty UTF-16 text wins; otherwise the converted 8-bit text is used.
      if (in.Unicode(at + 8 + 260, at + 8 + 260 + 520, &target) && !target.empty()) {
        link.environmentTarget = target;
      } else if (in.Ansi(at + 8, at + 8 + 260, &target)) {
        link.environmentTarget = ansi(target);
      }
    }
    // blockSize is at least 8 here, so each step moves forward and the loop ends.
    at += blockSize;
  }
  // Reached only when every flagged section before the extra data fitted.
  link.valid = true;
  return link;
}

}  // namespace formats
}  // namespace kernel
