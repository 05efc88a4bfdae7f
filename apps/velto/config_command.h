// velto config: the suite's settings through VtConfig.
#pragma once

#include <string>

namespace velto {

int ConfigList(bool json);
int ConfigGet(const std::string& key);
int ConfigSet(const std::string& key, const std::string& value);

}  // namespace velto
