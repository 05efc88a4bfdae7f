// A listener that hands each kernel message to a function.
#pragma once

#include <functional>
#include <string>

#include "ipc/cmsg.h"
#include "store/listen_data.h"

namespace velto {

class FunctionListener : public Velto_ListenData {
 public:
  using Handler = std::function<void(const CMsg& message)>;
  FunctionListener(const vt::WChar* name, Handler handler) : Velto_ListenData(name), m_handler(std::move(handler)) {}
  int OnKernelHandle(void* pMsg) override {
    if (pMsg != nullptr) m_handler(*static_cast<const CMsg*>(pMsg));
    return 1;
  }

 private:
  Handler m_handler;
};

// The payload of a message as bytes.
inline std::string PayloadOf(const CMsg& message) {
  return message.GetPayload() != nullptr
             ? std::string(reinterpret_cast<const char*>(message.GetPayload()), message.GetPayloadSize())
             : std::string();
}

}  // namespace velto
