// The LeakRepair schema as the runtime sees it: the generated pool, reflection and the wire
// form of the messages.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <initializer_list>
#include <iterator>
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

const FileDescriptor* SchemaFile() {
  // Naming a generated class makes sure its file is linked in and registered.
  return LeakRepair::INDATA_HEADER::descriptor()->file();
}

const Descriptor* Find(const std::string& name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName("LeakRepair." + name);
}

std::unique_ptr<Message> NewMessage(const std::string& name) {
  const Descriptor* type = Find(name);
  if (type == nullptr) return nullptr;
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(type)->New());
}

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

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

TEST(LeakRepairSchema, EveryMessageIsFoundByFullNameAtItsDeclaredIndex) {
  const FileDescriptor* file = SchemaFile();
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
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));
  for (size_t i = 0; i < enums.size(); ++i) {
    const EnumDescriptor* e = file->enum_type(static_cast<int>(i));
    EXPECT_EQ(e->full_name(), "LeakRepair." + enums[i].first);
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

// What the field names promise: str* text as bytes, dw* and b* uint32 (bSuccess of the result
// header excepted, an int32), n* int32, e* enums, capitalised names sub-records (IDs excepted,
// the packed identifiers), and a declared default exactly on the optional scalar fields:
// empty for bytes, 0 for numbers, the value numbered 0 for enums.
TEST(LeakRepairSchema, FieldsFollowTheNamingAndDefaultRules) {
  int fields = 0;
  for (const char* name : kMessages) {
    const Descriptor* type = Find(name);
    ASSERT_NE(type, nullptr) << name;
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* f = type->field(i);
      const std::string& n = f->name();
      SCOPED_TRACE(f->full_name());
      ++fields;
      EXPECT_EQ(f->number(), i + 1) << "fields are numbered 1.. in declaration order";
      if (n == "IDs" || StartsWith(n, "str")) {
        EXPECT_EQ(f->type(), FieldDescriptor::TYPE_BYTES);
      } else if (f->full_name() == "LeakRepair.OUTDATA_HEADER.bSuccess" || StartsWith(n, "n")) {
        EXPECT_EQ(f->type(), FieldDescriptor::TYPE_INT32);
      } else if (StartsWith(n, "dw") || StartsWith(n, "b")) {
        EXPECT_EQ(f->type(), FieldDescriptor::TYPE_UINT32);
      } else if (StartsWith(n, "e")) {
        EXPECT_EQ(f->type(), FieldDescriptor::TYPE_ENUM);
      } else {
        EXPECT_TRUE(n[0] >= 'A' && n[0] <= 'Z');
        EXPECT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE);
      }
      const bool declares_default = f->is_optional() && f->type() != FieldDescriptor::TYPE_MESSAGE;
      EXPECT_EQ(f->has_default_value(), declares_default);
      if (!declares_default) continue;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: EXPECT_EQ(f->default_value_string(), ""); break;
        case FieldDescriptor::CPPTYPE_UINT32: EXPECT_EQ(f->default_value_uint32(), 0u); break;
        case FieldDescriptor::CPPTYPE_INT32: EXPECT_EQ(f->default_value_int32(), 0); break;
        case FieldDescriptor::CPPTYPE_ENUM: EXPECT_EQ(f->default_value_enum()->number(), 0); break;
        default: ADD_FAILURE() << "unexpected type";
      }
    }
  }
  EXPECT_EQ(fields, 109);
}

// Every request, result and notification starts with the required Header of its family; the
// download and install options of a repair are the only INDATA_ records without one.
TEST(LeakRepairSchema, EveryRequestResultAndNotificationHasItsRequiredHeader) {
  const std::vector<std::string> families = {"INDATA_", "OUTDATA_", "NOTIFYDATA_"};
  int with_header = 0;
  for (const char* name : kMessages) {
    const std::string n = name;
    for (const std::string& family : families) {
      if (!StartsWith(n, family) || n == family + "HEADER") continue;
      if (n == "INDATA_DOWNLOADHOTFIX" || n == "INDATA_INSTALLHOTFIX") continue;
      SCOPED_TRACE(n);
      const FieldDescriptor* header = Find(n)->FindFieldByNumber(1);
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->name(), "Header");
      EXPECT_TRUE(header->is_required());
      ASSERT_EQ(header->type(), FieldDescriptor::TYPE_MESSAGE);
      EXPECT_EQ(header->message_type(), Find(family + "HEADER"));
      ++with_header;
    }
  }
  EXPECT_EQ(with_header, 19);
  for (const char* header : {"INDATA_HEADER", "OUTDATA_HEADER", "NOTIFYDATA_HEADER"}) {
    const FieldDescriptor* e = Find(header)->FindFieldByName("eType");
    ASSERT_NE(e, nullptr) << header;
    EXPECT_TRUE(e->is_required());
    EXPECT_EQ(e->enum_type()->name(), "LEAKREPAIRTYPE");
  }
}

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
  EXPECT_FALSE(init.IsInitialized());
  init.mutable_header()->set_etype(LeakRepair::LEAKREPAIRTYPE_UNKNOWN);
  ASSERT_TRUE(init.IsInitialized());
  EXPECT_EQ(init.ByteSizeLong(), 4u);
  EXPECT_EQ(init.SerializeAsString(), Bytes({0x0A, 0x02, 0x08, 0x00}));

  LeakRepair::INDATA_LEAKREPAIRINIT back;
  ASSERT_TRUE(back.ParseFromString(Bytes({0x0A, 0x02, 0x08, 0x00})));
  EXPECT_TRUE(back.has_header());
  EXPECT_TRUE(back.header().has_etype());
  EXPECT_EQ(back.header().etype(), LeakRepair::LEAKREPAIRTYPE_UNKNOWN);
}

TEST(LeakRepairMessages, FieldsAreWrittenInNumberOrderEvenAtTheirDefaults) {
  LeakRepair::INDATA_REPAIRLEAK repair;
  repair.set_bstop(0);
  repair.mutable_installhotfix()->set_bdeleteonfailed(1);
  repair.set_dwuserdata(300);
  repair.mutable_header()->set_etype(LeakRepair::LEAKREPAIRTYPE_MAIN);
  EXPECT_EQ(repair.SerializeAsString(),
            Bytes({0x0A, 0x02, 0x08, 0x01, 0x20, 0xAC, 0x02, 0x28, 0x00, 0x3A, 0x02, 0x20, 0x01}));
}

// Bytes that are not a complete request: no Header at all, or a Header without its eType.
TEST(LeakRepairMessages, RequestsWithoutTheirHeaderDoNotParse) {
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

TEST(LeakRepairMessages, RepairSubRecordsParseFromEmptyInput) {
  LeakRepair::INDATA_DOWNLOADHOTFIX download;
  EXPECT_TRUE(download.ParseFromArray(nullptr, 0));
  EXPECT_FALSE(download.has_strnotifycmd());
  EXPECT_EQ(download.dwuserdata(), 0u);
  LeakRepair::INDATA_INSTALLHOTFIX install;
  EXPECT_TRUE(install.ParseFromString(""));
  EXPECT_EQ(install.bdeleteonsuccess(), 0u);
  // And inside a repair request, present but empty.
  LeakRepair::INDATA_REPAIRLEAK repair;
  ASSERT_TRUE(repair.ParseFromString(Bytes({0x0A, 0x02, 0x08, 0x02, 0x32, 0x00, 0x3A, 0x00})));
  EXPECT_TRUE(repair.has_downloadhotfix());
  EXPECT_TRUE(repair.has_installhotfix());
  EXPECT_EQ(repair.header().etype(), LeakRepair::LEAKREPAIRTYPE_EXAM);
}

}  // namespace
