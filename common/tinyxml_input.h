// What a document handed to TinyXML must end with.
//
// TinyXML (2.6) steps over a UTF-8 sequence by the length its lead byte announces without looking
// for the end of the text: a lead byte among the last bytes of a document makes it read past the
// terminating zero, out of the buffer. Every document given to TiXmlDocument::Parse ends with this
// many zero bytes, so that such a step lands on a zero and the parse ends there.
#pragma once

#include <cstddef>

namespace vt {

constexpr size_t kTinyXmlZeroPadding = 8;

}  // namespace vt
