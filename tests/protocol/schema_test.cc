// The LeakRepair schema as the runtime sees it: the generated pool, reflection and the wire
// form of the messages.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/LeakRepair.pb.h"

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

namespace {

// Declaration order of the file; both ends rely on the descriptor indices it gives.
const char* const kMessages[] = {
    "HOTFIXINFO",
    "OUTDATA_HEADER",
    "OUTDATA_SCANLEAK",
    "HOTFIXIDLIST",
    "OUTDATA_IGNOREHOTFIX",
    "OUTDATA_UNIGNOREHOTFIX",
    "OUTDATA_GETDOWNLOADDIR",
    "OUTDATA_GETWINDOWSUPDATESTATE",
    "INDATA_HEADER",
    "INDATA_SCANLEAK",
    "INDATA_IGNOREHOTFIX",
    "INDATA_UNIGNOREHOTFIX",
    "INDATA_SETDOWNLOADDIR",
    "NOTIFYDATA_HEADER",
    "NOTIFYDATA_SCANLEAK",
    "NOTIFYDATA_DOWNLOADHOTFIX",
    "NOTIFYDATA_INSTALLHOTFIX",
    "NOTIFYDATA_REPAIRLEAK",
    "INDATA_DOWNLOADHOTFIX",
    "INDATA_INSTALLHOTFIX",
    "INDATA_SETWINDOWSUPDATESTATE",
    "INDATA_REPAIRLEAK",
    "INDATA_SKIPHOTFIX",
    "INDATA_LEAKREPAIRINIT",
    "INDATA_UNINSTALLHOTFIX",
    "INDATA_SETPREDOWNLOAD",
    "RETURNCODE",
    "INSTALLCOMMAND",
    "MIRRORLDOWNLOADURL",
    "UPDATEINFO",
    "INSTALLINFO",
};

// The first test checks that this file is the same one the pool returns for "LeakRepair.proto".
const FileDescriptor* SchemaFile() {
  // Naming a generated class makes sure its file is linked in and registered.
  return LeakRepair::INDATA_HEADER::descriptor()->file();
}

// Adds the package, so "HOTFIXINFO" is looked up as "LeakRepair.HOTFIXINFO"; a name outside the
// package gives nullptr.
const Descriptor* Find(const std::string& name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName("LeakRepair." + name);
}

// Makes a fresh, mutable instance of a message chosen by name, so a test can parse into types
// listed as strings; nullptr when the name is unknown.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  const Descriptor* type = Find(name);
  if (type == nullptr) return nullptr;
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Builds the string from a list of byte values, so 0x00 bytes stay in it where a string literal
// would end.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Compares only the first prefix.size() characters; a text shorter than the prefix compares
// unequal, so "IN" does not start with "INDATA_".
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The pool's lookup by file name must return the very descriptor reached from a generated class,
// so exactly this file is registered under that name.
TEST(LeakRepairSchema, FileHoldsTheWholeSchemaAndNothingElse) {
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name(), "LeakRepair.proto");
  EXPECT_EQ(file->package(), "LeakRepair");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file, DescriptorPool::generated_pool()->FindFileByName("LeakRepair.proto"));
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 4);
  EXPECT_EQ(file->message_type_count(), 31);
}

// Besides order, this checks that every message is flat and has full reflection.
TEST(LeakRepairSchema, EveryMessageIsFoundByFullNameAtItsDeclaredIndex) {
  const FileDescriptor* file = SchemaFile();
  // A table that drifted from 31 entries would make the index checks below meaningless.
  ASSERT_EQ(std::size(kMessages), 31u);
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    SCOPED_TRACE(kMessages[i]);
    const Descriptor* type = Find(kMessages[i]);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->full_name(), std::string("LeakRepair.") + kMessages[i]);
    EXPECT_EQ(type->file(), file);
    EXPECT_EQ(type->index(), static_cast<int>(i));
    EXPECT_EQ(type->nested_type_count(), 0);
    EXPECT_EQ(type->enum_type_count(), 0);
    EXPECT_EQ(type->extension_count(), 0);
    EXPECT_EQ(type->extension_range_count(), 0);
    EXPECT_EQ(type->oneof_decl_count(), 0);
    // Full runtime: every type has its default instance and reflection.
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->GetDescriptor(), type);
    EXPECT_NE(prototype->GetReflection(), nullptr);
  }
}

// Each enum's values must be numbered 0, 1, 2 ... in declaration order, e.g. HOTFIXSTATE_SHIELD is
// 4.
TEST(LeakRepairSchema, EnumsInOrderWithTheirNumbers) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> enums = {
      {"HOTFIXLEVEL", {"HOTFIXLEVEL_SERIOUS", "HOTFIXLEVEL_IMPORTANT", "HOTFIXLEVEL_OPTIONAL"}},
      {"HOTFIXSTATE",
       {"HOTFIXSTATE_INSTALLABLE", "HOTFIXSTATE_INSTALLED", "HOTFIXSTATE_IGNORED", "HOTFIXSTATE_REPLACED",
        "HOTFIXSTATE_SHIELD"}},
      {"IGNOREREASON", {"IGNOREREASON_USERIGNORE", "IGNOREREASON_INSTALLFAILED"}},
      {"LEAKREPAIRTYPE",
       {"LEAKREPAIRTYPE_UNKNOWN", "LEAKREPAIRTYPE_MAIN", "LEAKREPAIRTYPE_EXAM", "LEAKREPAIRTYPE_START"}},
  };
  const FileDescriptor* file = SchemaFile();
  // Asserted so that enum_type(i) below stays within the file's enums.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));
  for (size_t i = 0; i < enums.size(); ++i) {
    const EnumDescriptor* e = file->enum_type(static_cast<int>(i));
    EXPECT_EQ(e->full_name(), "LeakRepair." + enums[i].first);
    // Asserted so that second[v] below stays within the expected names.
    ASSERT_EQ(e->value_count(), static_cast<int>(enums[i].second.size())) << e->name();
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->name(), enums[i].second[static_cast<size_t>(v)]);
      EXPECT_EQ(e->value(v)->number(), v) << e->value(v)->name();
    }
  }
  // The values the request records and the engine commands send.
  EXPECT_EQ(LeakRepair::LEAKREPAIRTYPE_UNKNOWN, 0);
  EXPECT_EQ(LeakRepair::LEAKREPAIRTYPE_EXAM, 2);
}

// Every field of the schema: (message, number, label, type, name, declared default), in the
// declaration order of each message. The type is a scalar type, or the name of an enum or a
// message of the package; the default is the text of the declared value, null when none is
// declared.
struct GoldenField {
  const char* message;
  int number;
  // Spelled as LabelName returns it: "required", "optional" or "repeated".
  const char* label;
  // Scalars ("uint32", "int32", "bytes") are unqualified; enum and message names are given without
  // the package, which the test adds.
  const char* type;
  const char* name;
  // "" is a declared empty default and differs from nullptr, which means none is declared.
  const char* default_value;
};

// Rows of one message must follow its field indices, since the test pairs a message's nth row with
// field(n); the last check fixes the total at 109.
const GoldenField kFields[] = {
    {"HOTFIXINFO", 1, "required", "uint32", "dwID", nullptr},
    {"HOTFIXINFO", 2, "optional", "bytes", "strName", ""},
    {"HOTFIXINFO", 3, "optional", "bytes", "strSecurityBulletinID", ""},
    {"HOTFIXINFO", 4, "optional", "bytes", "strTitle", ""},
    {"HOTFIXINFO", 5, "optional", "HOTFIXLEVEL", "eLevel", "HOTFIXLEVEL_SERIOUS"},
    {"HOTFIXINFO", 6, "optional", "bytes", "strRating", ""},
    {"HOTFIXINFO", 7, "optional", "bytes", "strPublishDate", ""},
    {"HOTFIXINFO", 8, "optional", "bytes", "strInstallDate", ""},
    {"HOTFIXINFO", 9, "optional", "bytes", "strIgnoredDate", ""},
    {"HOTFIXINFO", 10, "optional", "IGNOREREASON", "eIgnoreReason", "IGNOREREASON_USERIGNORE"},
    {"HOTFIXINFO", 11, "optional", "bytes", "strEffect", ""},
    {"HOTFIXINFO", 12, "optional", "bytes", "strDescription", ""},
    {"HOTFIXINFO", 13, "optional", "bytes", "strLinkUrl", ""},
    {"HOTFIXINFO", 14, "optional", "uint32", "dwReplacedID", "0"},
    {"HOTFIXINFO", 15, "optional", "bytes", "strOfficialDownloadUrl", ""},
    {"HOTFIXINFO", 16, "optional", "bytes", "strFileName", ""},
    {"HOTFIXINFO", 17, "optional", "uint32", "dwFileSize", "0"},
    {"HOTFIXINFO", 18, "optional", "HOTFIXSTATE", "eState", "HOTFIXSTATE_INSTALLABLE"},
    {"HOTFIXINFO", 19, "optional", "uint32", "bDownloadComplete", "0"},
    {"HOTFIXINFO", 20, "optional", "bytes", "strUninstallString", ""},
    {"OUTDATA_HEADER", 1, "required", "int32", "bSuccess", nullptr},
    {"OUTDATA_HEADER", 2, "required", "LEAKREPAIRTYPE", "eType", nullptr},
    {"OUTDATA_SCANLEAK", 1, "required", "OUTDATA_HEADER", "Header", nullptr},
    {"OUTDATA_SCANLEAK", 2, "optional", "uint32", "dwHotfixCount", "0"},
    {"OUTDATA_SCANLEAK", 3, "repeated", "HOTFIXINFO", "HotfixInfo", nullptr},
    {"HOTFIXIDLIST", 1, "optional", "uint32", "dwCount", "0"},
    {"HOTFIXIDLIST", 2, "optional", "bytes", "IDs", ""},
    {"OUTDATA_IGNOREHOTFIX", 1, "required", "OUTDATA_HEADER", "Header", nullptr},
    {"OUTDATA_IGNOREHOTFIX", 2, "optional", "HOTFIXIDLIST", "IDList", nullptr},
    {"OUTDATA_UNIGNOREHOTFIX", 1, "required", "OUTDATA_HEADER", "Header", nullptr},
    {"OUTDATA_UNIGNOREHOTFIX", 2, "optional", "HOTFIXIDLIST", "IDList", nullptr},
    {"OUTDATA_GETDOWNLOADDIR", 1, "required", "OUTDATA_HEADER", "Header", nullptr},
    {"OUTDATA_GETDOWNLOADDIR", 2, "optional", "bytes", "strDownloadDir", ""},
    {"OUTDATA_GETWINDOWSUPDATESTATE", 1, "required", "OUTDATA_HEADER", "Header", nullptr},
    {"OUTDATA_GETWINDOWSUPDATESTATE", 2, "optional", "uint32", "bStart", "0"},
    {"INDATA_HEADER", 1, "required", "LEAKREPAIRTYPE", "eType", nullptr},
    {"INDATA_SCANLEAK", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_SCANLEAK", 2, "required", "uint32", "bFilter", nullptr},
    {"INDATA_IGNOREHOTFIX", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_IGNOREHOTFIX", 2, "optional", "HOTFIXIDLIST", "IDList", nullptr},
    {"INDATA_IGNOREHOTFIX", 3, "optional", "IGNOREREASON", "eReason", "IGNOREREASON_USERIGNORE"},
    {"INDATA_UNIGNOREHOTFIX", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_UNIGNOREHOTFIX", 2, "optional", "HOTFIXIDLIST", "IDList", nullptr},
    {"INDATA_SETDOWNLOADDIR", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_SETDOWNLOADDIR", 2, "required", "bytes", "strDownloadDir", nullptr},
    {"NOTIFYDATA_HEADER", 1, "required", "LEAKREPAIRTYPE", "eType", nullptr},
    {"NOTIFYDATA_SCANLEAK", 1, "required", "NOTIFYDATA_HEADER", "Header", nullptr},
    {"NOTIFYDATA_SCANLEAK", 2, "optional", "uint32", "bUpdate", "0"},
    {"NOTIFYDATA_DOWNLOADHOTFIX", 1, "required", "NOTIFYDATA_HEADER", "Header", nullptr},
    {"NOTIFYDATA_DOWNLOADHOTFIX", 2, "required", "uint32", "dwID", nullptr},
    {"NOTIFYDATA_DOWNLOADHOTFIX", 3, "optional", "uint32", "dwUserData", "0"},
    {"NOTIFYDATA_DOWNLOADHOTFIX", 4, "optional", "int32", "nPercent", "0"},
    {"NOTIFYDATA_DOWNLOADHOTFIX", 5, "optional", "uint32", "dwSpeed", "0"},
    {"NOTIFYDATA_DOWNLOADHOTFIX", 6, "optional", "uint32", "bFirst", "0"},
    {"NOTIFYDATA_DOWNLOADHOTFIX", 7, "optional", "uint32", "bStop", "0"},
    {"NOTIFYDATA_INSTALLHOTFIX", 1, "required", "NOTIFYDATA_HEADER", "Header", nullptr},
    {"NOTIFYDATA_INSTALLHOTFIX", 2, "required", "uint32", "dwID", nullptr},
    {"NOTIFYDATA_INSTALLHOTFIX", 3, "optional", "uint32", "dwUserData", "0"},
    {"NOTIFYDATA_INSTALLHOTFIX", 4, "optional", "uint32", "bResult", "0"},
    {"NOTIFYDATA_INSTALLHOTFIX", 5, "optional", "uint32", "bReboot", "0"},
    {"NOTIFYDATA_INSTALLHOTFIX", 6, "optional", "uint32", "bComplete", "0"},
    {"NOTIFYDATA_INSTALLHOTFIX", 7, "optional", "uint32", "bFirst", "0"},
    {"NOTIFYDATA_INSTALLHOTFIX", 8, "optional", "uint32", "bStop", "0"},
    {"NOTIFYDATA_REPAIRLEAK", 1, "required", "NOTIFYDATA_HEADER", "Header", nullptr},
    {"NOTIFYDATA_REPAIRLEAK", 2, "optional", "uint32", "dwUserData", "0"},
    {"NOTIFYDATA_REPAIRLEAK", 3, "optional", "uint32", "bStop", "0"},
    {"NOTIFYDATA_REPAIRLEAK", 4, "optional", "uint32", "bSuccess", "0"},
    {"INDATA_DOWNLOADHOTFIX", 1, "optional", "bytes", "strNotifyCmd", ""},
    {"INDATA_DOWNLOADHOTFIX", 2, "optional", "uint32", "dwUserData", "0"},
    {"INDATA_INSTALLHOTFIX", 1, "optional", "bytes", "strNotifyCmd", ""},
    {"INDATA_INSTALLHOTFIX", 2, "optional", "uint32", "dwUserData", "0"},
    {"INDATA_INSTALLHOTFIX", 3, "optional", "uint32", "bDeleteOnSuccess", "0"},
    {"INDATA_INSTALLHOTFIX", 4, "optional", "uint32", "bDeleteOnFailed", "0"},
    {"INDATA_SETWINDOWSUPDATESTATE", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_SETWINDOWSUPDATESTATE", 2, "optional", "uint32", "bStart", "0"},
    {"INDATA_REPAIRLEAK", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_REPAIRLEAK", 2, "optional", "HOTFIXIDLIST", "IDList", nullptr},
    {"INDATA_REPAIRLEAK", 3, "optional", "bytes", "strNotifyCmd", ""},
    {"INDATA_REPAIRLEAK", 4, "optional", "uint32", "dwUserData", "0"},
    {"INDATA_REPAIRLEAK", 5, "optional", "uint32", "bStop", "0"},
    {"INDATA_REPAIRLEAK", 6, "optional", "INDATA_DOWNLOADHOTFIX", "DownloadHotfix", nullptr},
    {"INDATA_REPAIRLEAK", 7, "optional", "INDATA_INSTALLHOTFIX", "InstallHotfix", nullptr},
    {"INDATA_SKIPHOTFIX", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_SKIPHOTFIX", 2, "optional", "uint32", "dwID", "0"},
    {"INDATA_LEAKREPAIRINIT", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_UNINSTALLHOTFIX", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_UNINSTALLHOTFIX", 2, "required", "uint32", "dwID", nullptr},
    {"INDATA_SETPREDOWNLOAD", 1, "required", "INDATA_HEADER", "Header", nullptr},
    {"INDATA_SETPREDOWNLOAD", 2, "optional", "uint32", "bPreDownload", "0"},
    {"INDATA_SETPREDOWNLOAD", 3, "optional", "uint32", "dwPreDownloadNumber", "0"},
    {"RETURNCODE", 1, "optional", "uint32", "dwCode", "0"},
    {"RETURNCODE", 2, "optional", "uint32", "bReboot", "0"},
    {"RETURNCODE", 3, "optional", "uint32", "bResult", "0"},
    {"INSTALLCOMMAND", 1, "optional", "bytes", "strArguments", ""},
    {"INSTALLCOMMAND", 2, "optional", "uint32", "bDefaultResult", "0"},
    {"INSTALLCOMMAND", 3, "optional", "uint32", "bRebootByDefault", "0"},
    {"INSTALLCOMMAND", 4, "repeated", "RETURNCODE", "ReturnCode", nullptr},
    {"MIRRORLDOWNLOADURL", 1, "optional", "bytes", "strMirrorlDownloadUrl", ""},
    {"UPDATEINFO", 1, "required", "HOTFIXINFO", "HotfixInfo", nullptr},
    {"UPDATEINFO", 2, "optional", "INSTALLCOMMAND", "InstallCommand", nullptr},
    {"UPDATEINFO", 3, "optional", "bytes", "strSHA1", ""},
    {"UPDATEINFO", 4, "optional", "uint32", "bFilter", "0"},
    {"UPDATEINFO", 5, "optional", "uint32", "bGroup", "0"},
    {"UPDATEINFO", 6, "optional", "uint32", "bCanRequestReboot", "0"},
    {"UPDATEINFO", 7, "optional", "uint32", "dwUpdatePos", "0"},
    {"UPDATEINFO", 8, "optional", "uint32", "dwUpdateLen", "0"},
    {"UPDATEINFO", 9, "repeated", "MIRRORLDOWNLOADURL", "MirrorlDownloadUrl", nullptr},
    {"INSTALLINFO", 1, "optional", "uint32", "bDeleteOnSuccess", "0"},
    {"INSTALLINFO", 2, "optional", "uint32", "bDeleteOnFailed", "0"},
};

// A label outside the three gives "?", which no row expects, so it fails visibly.
const char* LabelName(FieldDescriptor::Label label) {
  switch (label) {
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_OPTIONAL: return "optional";
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
  }
  return "?";
}

// Enum and message fields give their full name, e.g. "LeakRepair.HOTFIXLEVEL"; scalars give the
// proto type name, e.g. "uint32".
std::string TypeName(const FieldDescriptor* f) {
  if (f->type() == FieldDescriptor::TYPE_ENUM) return f->enum_type()->full_name();
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) return f->message_type()->full_name();
  return f->type_name();
}

// Numbers are rendered in decimal, enums by value name such as "HOTFIXLEVEL_SERIOUS", strings as
// their raw bytes; any other C++ type gives a marker no row expects.
std::string DefaultText(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: return f->default_value_string();
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(f->default_value_uint32());
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(f->default_value_int32());
    case FieldDescriptor::CPPTYPE_ENUM: return f->default_value_enum()->name();
    default: return "(a default of another type)";
  }
}

TEST(LeakRepairSchema, EveryFieldAsDeclared) {
  std::map<std::string, int> seen;  // fields of the table, by message
  for (const GoldenField& g : kFields) {
    SCOPED_TRACE(std::string(g.message) + "." + g.name);
    const Descriptor* type = Find(g.message);
    ASSERT_NE(type, nullptr);
    // Row position within its message: the third HOTFIXINFO row gets index 2 and is compared with
    // field(2), strSecurityBulletinID.
    const int index = seen[g.message]++;
    // Keeps field(index) in range when the table holds more rows for a message than it has fields.
    ASSERT_LT(index, type->field_count());
    const FieldDescriptor* f = type->field(index);
    EXPECT_EQ(f->name(), g.name);
    EXPECT_EQ(f->number(), g.number);
    EXPECT_STREQ(LabelName(f->label()), g.label);
    const std::string expected_type = std::string(g.type);
    // Only these three scalar types occur in the table; any other type name is taken to be an enum
    // or message of the package.
    const bool scalar = expected_type == "uint32" || expected_type == "int32" || expected_type == "bytes";
    EXPECT_EQ(TypeName(f), scalar ? expected_type : "LeakRepair." + expected_type);
    // Required and message fields declare no default, which is why their rows carry nullptr.
    EXPECT_EQ(f->has_default_value(), g.default_value != nullptr);
    if (g.default_value != nullptr) {
      EXPECT_EQ(DefaultText(f), g.default_value);
    }
  }
  // And no field beyond the table.
  for (const char* name : kMessages) {
    // Catches fields the table leaves out; operator[] gives 0 for a message with no rows.
    EXPECT_EQ(Find(name)->field_count(), seen[name]) << name;
  }
  EXPECT_EQ(std::size(kFields), 109u);
}

// Every request, result and notification starts with the required Header of its family; the
// download and install options of a repair are the only INDATA_ records without one.
TEST(LeakRepairSchema, EveryRequestResultAndNotificationHasItsRequiredHeader) {
  const std::vector<std::string> families = {"INDATA_", "OUTDATA_", "NOTIFYDATA_"};
  int with_header = 0;
  for (const char* name : kMessages) {
    const std::string n = name;
    for (const std::string& family : families) {
      // Skips names outside this family and the family's own header, e.g. INDATA_HEADER for
      // "INDATA_".
      if (!StartsWith(n, family) || n == family + "HEADER") continue;
      if (n == "INDATA_DOWNLOADHOTFIX" || n == "INDATA_INSTALLHOTFIX") continue;
      SCOPED_TRACE(n);
      const FieldDescriptor* header = Find(n)->FindFieldByNumber(1);
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->name(), "Header");
      EXPECT_TRUE(header->is_required());
      ASSERT_EQ(header->type(), FieldDescriptor::TYPE_MESSAGE);
      // The header must be that of its own family, not just any header message.
      EXPECT_EQ(header->message_type(), Find(family + "HEADER"));
      ++with_header;
    }
  }
  // 10 INDATA_, 5 OUTDATA_ and 4 NOTIFYDATA_ messages; the count fails if a family is skipped by
  // the prefix match.
  EXPECT_EQ(with_header, 19);
  // Since eType is required, a header without it is incomplete too.
  for (const char* header : {"INDATA_HEADER", "OUTDATA_HEADER", "NOTIFYDATA_HEADER"}) {
    const FieldDescriptor* e = Find(header)->FindFieldByName("eType");
    ASSERT_NE(e, nullptr) << header;
    EXPECT_TRUE(e->is_required());
    EXPECT_EQ(e->enum_type()->name(), "LEAKREPAIRTYPE");
  }
}

// The field and message names keep "Mirrorl" as declared; renaming either changes reflection
// lookups by name.
TEST(LeakRepairSchema, MirrorDownloadLinksKeepTheirSpelling) {
  const Descriptor* url = Find("MIRRORLDOWNLOADURL");
  ASSERT_NE(url, nullptr);
  ASSERT_NE(url->FindFieldByName("strMirrorlDownloadUrl"), nullptr);
  const FieldDescriptor* list = Find("UPDATEINFO")->FindFieldByName("MirrorlDownloadUrl");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->number(), 9);
  EXPECT_TRUE(list->is_repeated());
  EXPECT_EQ(list->message_type(), url);
}

TEST(LeakRepairMessages, SmallestInitIsItsHeaderAlone) {
  LeakRepair::INDATA_LEAKREPAIRINIT init;
  // No Header yet, and Header is required.
  EXPECT_FALSE(init.IsInitialized());
  init.mutable_header()->set_etype(LeakRepair::LEAKREPAIRTYPE_UNKNOWN);
  ASSERT_TRUE(init.IsInitialized());
  // Four bytes: 0x0A opens field 1 as length-delimited, 0x02 is its length, and 0x08 0x00 is eType
  // (field 1, varint) with value 0, written because it was set.
  EXPECT_EQ(init.ByteSizeLong(), 4u);
  EXPECT_EQ(init.SerializeAsString(), Bytes({0x0A, 0x02, 0x08, 0x00}));

  LeakRepair::INDATA_LEAKREPAIRINIT back;
  ASSERT_TRUE(back.ParseFromString(Bytes({0x0A, 0x02, 0x08, 0x00})));
  EXPECT_TRUE(back.has_header());
  // Presence survives the round trip even though the value is 0.
  EXPECT_TRUE(back.header().has_etype());
  EXPECT_EQ(back.header().etype(), LeakRepair::LEAKREPAIRTYPE_UNKNOWN);
}

TEST(LeakRepairMessages, FieldsAreWrittenInNumberOrderEvenAtTheirDefaults) {
  LeakRepair::INDATA_REPAIRLEAK repair;
  repair.set_bstop(0);
  repair.mutable_installhotfix()->set_bdeleteonfailed(1);
  repair.set_dwuserdata(300);
  repair.mutable_header()->set_etype(LeakRepair::LEAKREPAIRTYPE_MAIN);
  // Fields are set in another order but come out by number: 0A 02 08 01 is Header with eType 1; 20
  // AC 02 is field 4 as 300 (0x2C + 2*128); 28 00 is bStop 0, written because set; 3A 02 20 01 is
  // field 7 holding bDeleteOnFailed 1.
  EXPECT_EQ(repair.SerializeAsString(),
            Bytes({0x0A, 0x02, 0x08, 0x01, 0x20, 0xAC, 0x02, 0x28, 0x00, 0x3A, 0x02, 0x20, 0x01}));
}

// Bytes that are not a complete request: no Header at all, or a Header without its eType.
TEST(LeakRepairMessages, RequestsWithoutTheirHeaderDoNotParse) {
  // Each input misses the required Header, e.g. 10 01 is only field 2 with value 1, or carries an
  // empty Header (0A 00) without its required eType.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INDATA_LEAKREPAIRINIT", ""},
      {"INDATA_LEAKREPAIRINIT", Bytes({0x0A, 0x00})},
      {"INDATA_SCANLEAK", Bytes({0x10, 0x01})},
      {"INDATA_REPAIRLEAK", Bytes({0x20, 0x05, 0x28, 0x01})},
      {"INDATA_SETWINDOWSUPDATESTATE", Bytes({0x10, 0x01})},
      {"INDATA_SETPREDOWNLOAD", Bytes({0x10, 0x00, 0x18, 0x00})},
      {"INDATA_UNINSTALLHOTFIX", Bytes({0x10, 0x07})},
      {"INDATA_SETDOWNLOADDIR", Bytes({0x12, 0x01, 'C'})},
  };
  for (const auto& [name, bytes] : cases) {
    std::unique_ptr<Message> message = NewMessage(name);
    ASSERT_NE(message, nullptr) << name;
    // Proto2 ParseFromString fails when required fields are still missing after parsing.
    EXPECT_FALSE(message->ParseFromString(bytes)) << name << " from " << bytes.size() << " bytes";
  }
  // Every message that has a header refuses empty input.
  for (const char* name : kMessages) {
    const Descriptor* type = Find(name);
    const FieldDescriptor* header = type->FindFieldByName("Header");
    if (header == nullptr) continue;
    EXPECT_FALSE(NewMessage(name)->ParseFromString("")) << name;
  }
}

// Both records have only optional fields, so empty input is complete and every value reads as its
// default.
TEST(LeakRepairMessages, RepairSubRecordsParseFromEmptyInput) {
  LeakRepair::INDATA_DOWNLOADHOTFIX download;
  // A null pointer with length 0 is accepted the same as empty input.
  EXPECT_TRUE(download.ParseFromArray(nullptr, 0));
  EXPECT_FALSE(download.has_strnotifycmd());
  EXPECT_EQ(download.dwuserdata(), 0u);
  LeakRepair::INDATA_INSTALLHOTFIX install;
  EXPECT_TRUE(install.ParseFromString(""));
  EXPECT_EQ(install.bdeleteonsuccess(), 0u);
  // And inside a repair request, present but empty.
  LeakRepair::INDATA_REPAIRLEAK repair;
  // 0A 02 08 02 is Header with eType 2 (EXAM); 32 00 and 3A 00 are fields 6 and 7 with length 0.
  ASSERT_TRUE(repair.ParseFromString(Bytes({0x0A, 0x02, 0x08, 0x02, 0x32, 0x00, 0x3A, 0x00})));
  // An empty sub-record is still present once its field appeared on the wire.
  EXPECT_TRUE(repair.has_downloadhotfix());
  EXPECT_TRUE(repair.has_installhotfix());
  EXPECT_EQ(repair.header().etype(), LeakRepair::LEAKREPAIRTYPE_EXAM);
}

}  // namespace
