// The identity handed to the report library's Start: its layout (the virtual destructor, then
// the report address, the program version and the install channel) is shared with the report
// library, which reads the three strings.
#pragma once

#include "common/text.h"

class ParamBase {
 public:
  virtual ~ParamBase() = default;
  vt::WString strReportURL;
};

class CTWLParam : public ParamBase {
 public:
  // Each argument may be null or empty; the constructor then looks the value up.
  CTWLParam(const vt::WChar* version, const vt::WChar* channel, const vt::WChar* reportURL);
  ~CTWLParam() override = default;

  vt::WString strProgramVersion;
  vt::WString strInstallChannel;
};
