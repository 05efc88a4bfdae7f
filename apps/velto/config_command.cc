/*
 * Lists, reads and changes the suite's settings through VtConfig, and each command first loads a
 * fresh VtConfig with LoadConfig. Integer and text settings are looked up by key in two tables of
 * pointers to members, and Tool1 to Tool6 map onto strTool; any other key is a usage error.
 * ConfigSet refuses integer settings not marked saved and accepts only whole numbers. It then
 * calls SaveConfig, loads a second VtConfig, and compares the stored value with the one written,
 * reporting failure when they differ.
 */
#include "apps/velto/config_command.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "apps/velto/decode.h"
#include "apps/velto/exit_codes.h"
#include "settings/vt_config.h"

namespace velto {
namespace {

// Every setting VtConfig keeps, by the key it has in the settings file. `saved`: SaveConfig
// writes it back; the others the suite sets elsewhere, and velto shows but does not change.
struct IntSetting {
  const char* key;
  // A pointer to member, so one table entry reads and writes the same field of any VtConfig
  // through config.*(field).
  int VtConfig::*field;
  bool saved;
};
// ConfigList walks this table in order into an ordered_json, so the order here is the order in
// which list prints the integer settings.
const IntSetting kIntSettings[] = {
    {"bShowSelectLanguage", &VtConfig::bShowSelectLanguage, false},
    {"bPatchFilter", &VtConfig::bPatchFilter, true},
    {"bNotice", &VtConfig::bNotice, true},
    {"bUpdate", &VtConfig::bUpdate, true},
    {"bAutoRun", &VtConfig::bAutoRun, true},
    {"bCheckAutoRun", &VtConfig::bCheckAutoRun, true},
    {"bHelpUs", &VtConfig::bHelpUs, true},
    {"nRunFreq", &VtConfig::nRunFreq, true},
    {"nLanguage", &VtConfig::nLanguage, true},
    {"nBootTimeHelper", &VtConfig::nBootTimeHelper, true},
    {"bUSBSafe", &VtConfig::bUSBSafe, true},
    {"bUSBShowPopup", &VtConfig::bUSBShowPopup, true},
    {"bUSBDeskband", &VtConfig::bUSBDeskband, true},
    {"nAutoCleanSize", &VtConfig::nAutoCleanSize, true},
    {"nAutoCleanTime", &VtConfig::nAutoCleanTime, true},
    {"bAutoCleanNoticeOnce", &VtConfig::bAutoCleanNoticeOnce, true},
    {"DoNotDisturb", &VtConfig::DoNotDisturb, true},
    {"CreateLog", &VtConfig::CreateLog, false},
    {"LogLevel", &VtConfig::LogLevel, false},
    {"versionStyle", &VtConfig::versionStyle, false},
    {"bPreDownload", &VtConfig::bPreDownload, true},
    {"PreDownloadNumber", &VtConfig::PreDownloadNumber, true},
    {"bFirstUse", &VtConfig::bFirstUse, false},
    {"bShowPCSlowTip", &VtConfig::bShowPCSlowTip, true},
    {"IEHomePage", &VtConfig::IEHomePage, false},
    {"HomeAutoScan", &VtConfig::HomeAutoScan, false},
    {"nPopMsgQueryTime", &VtConfig::nPopMsgQueryTime, false},
    {"nPopMsgQueryCircleTime", &VtConfig::nPopMsgQueryCircleTime, false},
    {"nAutoUpdate", &VtConfig::nAutoUpdate, true},
    {"enableproxy", &VtConfig::enableproxy, true},
    {"Guide", &VtConfig::Guide, true},
    {"ClickTidewellNow", &VtConfig::ClickTidewellNow, true},
    {"ClickGatewarden", &VtConfig::ClickGatewarden, true},
    {"ShowToolMoved", &VtConfig::ShowToolMoved, true},
    {"bShowTidewellNow", &VtConfig::bShowTidewellNow, true},
};
struct TextSetting {
  const char* key;
  vt::WString VtConfig::*field;
  // When secret is set, reading the value shows only whether it is empty: an empty line or
  // "(set)". ConfigSet still writes the full value.
  bool secret;
};
const TextSetting kTextSettings[] = {
    {"ProxyHost", &VtConfig::ProxyHost, false},
    {"ProxyPort", &VtConfig::ProxyPort, false},
    {"ProxyAuthName", &VtConfig::ProxyAuthName, false},
    {"ProxyAuthPassword", &VtConfig::ProxyAuthPassword, true},
};

// Linear search by exact, case-sensitive key. Null means the key is not an integer setting, and
// callers then try the text table and the tool slots in turn.
const IntSetting* FindInt(const std::string& key) {
  for (const IntSetting& s : kIntSettings) {
    if (key == s.key) return &s;
  }
  return nullptr;
}
const TextSetting* FindText(const std::string& key) {
  for (const TextSetting& s : kTextSettings) {
    if (key == s.key) return &s;
  }
  return nullptr;
}
// Tool1..Tool6: the home page's tool slots.
int ToolSlot(const std::string& key) {
  // Accepts exactly "Tool" followed by one digit from 1 to 6 and returns that digit, so "Tool3"
  // gives 3 and strTool[2]. "Tool0", "Tool7", "tool3" and "Tool12" give 0, which callers treat as
  // no match.
  if (key.size() == 5 && key.compare(0, 4, "Tool") == 0 && key[4] >= '1' && key[4] <= '6') return key[4] - '0';
  return 0;
}

std::string Shown(const TextSetting& s, const VtConfig& config) {
  const vt::WString& value = config.*(s.field);
  // For a secret setting the text itself never reaches the output, in list, in get or in JSON.
  if (s.secret) return value.empty() ? std::string() : std::string("(set)");
  return Utf8(value);
}

}  // namespace

// Builds one ordered document with the file path first, then the settings: integers, then texts,
// then Tool1..Tool6. It prints that document either as indented JSON or as key=value lines under a
// "# path" header.
int ConfigList(bool json) {
  VtConfig config;
  config.LoadConfig();
  nlohmann::ordered_json document;
  document["file"] = Utf8(config.strConfigPath);
  for (const IntSetting& s : kIntSettings) document["settings"][s.key] = config.*(s.field);
  for (const TextSetting& s : kTextSettings) document["settings"][s.key] = Shown(s, config);
  for (int slot = 1; slot <= 6; ++slot) {
    document["settings"]["Tool" + std::to_string(slot)] = Utf8(config.strTool[slot - 1]);
  }
  if (json) {
    std::printf("%s\n", document.dump(2).c_str());
    return kExitOk;
  }
  std::printf("# %s\n", Utf8(config.strConfigPath).c_str());
  // Strings print without quotes, e.g. ProxyHost=host, while numbers go through dump(), so an
  // integer 3 prints as 3.
  for (auto& item : document["settings"].items()) {
    const auto& value = item.value();
    std::printf("%s=%s\n", item.key().c_str(),
                value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
  }
  return kExitOk;
}

// Uses the same lookup order as ConfigSet (integer table, text table, tool slot), so a key
// resolves to the same setting in both commands.
int ConfigGet(const std::string& key) {
  VtConfig config;
  config.LoadConfig();
  if (const IntSetting* s = FindInt(key)) {
    std::printf("%d\n", config.*(s->field));
  } else if (const TextSetting* t = FindText(key)) {
    std::printf("%s\n", Shown(*t, config).c_str());
  } else if (const int slot = ToolSlot(key)) {
    std::printf("%s\n", Utf8(config.strTool[slot - 1]).c_str());
  } else {
    std::fprintf(stderr, "velto: no setting \"%s\" (velto config list shows them all)\n", key.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

int ConfigSet(const std::string& key, const std::string& value) {
  VtConfig config;
  config.LoadConfig();
  if (const IntSetting* s = FindInt(key)) {
    // Settings whose saved flag is false are not written back by SaveConfig, so a change would be
    // lost; they are refused before the value is even parsed.
    if (!s->saved) {
      std::fprintf(stderr, "velto: \"%s\" is set by the suite itself and cannot be changed here\n", key.c_str());
      return kExitUsage;
    }
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    // A value like "12x" or "1.5" stops strtol before the end of the string and is rejected. An
    // empty value is rejected before end is looked at. The range check keeps the cast to int from
    // truncating where long is wider than int.
    if (value.empty() || *end != 0 || number < INT32_MIN || number > INT32_MAX) {
      std::fprintf(stderr, "velto: \"%s\" takes a whole number, not \"%s\"\n", key.c_str(), value.c_str());
      return kExitUsage;
    }
    config.*(s->field) = static_cast<int>(number);
  } else if (const TextSetting* t = FindText(key)) {
    // The value arrives as UTF-8 and is stored as the UTF-16 string that VtConfig holds.
    config.*(t->field) = vt::Utf8ToUtf16(value);
  } else if (const int slot = ToolSlot(key)) {
    config.strTool[slot - 1] = vt::Utf8ToUtf16(value);
  } else {
    std::fprintf(stderr, "velto: no setting \"%s\" (velto config list shows them all)\n", key.c_str());
    return kExitUsage;
  }
  // The whole config is written, not only the changed key, so every other saved setting goes back
  // as it was just loaded.
  config.SaveConfig();
  // Read back: a value the file could not keep (a password it cannot store faithfully) shows.
  VtConfig check;
  // A second, independent load reads what the file actually holds now, not what is still in memory
  // in config.
  check.LoadConfig();
  bool kept = true;
  if (const IntSetting* s = FindInt(key)) kept = check.*(s->field) == config.*(s->field);
  if (const TextSetting* t = FindText(key)) {
    // The proxy texts are read only while the proxy is on: host and port with 2, the rest
    // with 1 or 2.
    const bool hostOrPort = key == "ProxyHost" || key == "ProxyPort";
    // Mirrors when a reload fills these fields. Host and port are compared only when enableproxy
    // is 2, and the other proxy texts only when it is 1 or 2. With enableproxy 0 no comparison is
    // made and kept stays true.
    const bool read = hostOrPort ? check.enableproxy == 2 : (check.enableproxy == 1 || check.enableproxy == 2);
    kept = !read || check.*(t->field) == config.*(t->field);
  }
  if (const int slot = ToolSlot(key)) kept = check.strTool[slot - 1] == config.strTool[slot - 1];
  if (!kept) {
    std::fprintf(stderr, "velto: \"%s\" was not stored (see the log)\n", key.c_str());
    // The setting name was valid but the value did not survive the round trip, so this is a
    // failure of the work rather than a usage error.
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace velto
