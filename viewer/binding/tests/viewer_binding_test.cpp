#include "viewer_binding.h"

#include <gtest/gtest.h>

using vistelle::binding::BindingTable;
using vistelle::binding::Library;

namespace {

BindingTable::FileNames NamesWithMissingBridge() {
  BindingTable::FileNames names = BindingTable::DefaultFileNames();
  names[static_cast<std::size_t>(Library::SpiBridge)] = "libvistelle-no-such-bridge.so";
  return names;
}

}  // namespace

TEST(BindingTable, MissingLibraryIsReportedNotFatal) {
  BindingTable table(NamesWithMissingBridge());
  EXPECT_FALSE(table.Load(Library::SpiBridge));
  EXPECT_EQ(table.Resolve(Library::SpiBridge, "GetFileInformation"), nullptr);
  EXPECT_EQ(table.SpiBridge(), nullptr);
  EXPECT_EQ(table.FileName(Library::SpiBridge), "libvistelle-no-such-bridge.so");
}

TEST(BindingTable, FindsTheBridgeByTheLibrarySearchAndCallsIt) {
  BindingTable& table = vistelle::binding::Binding();
  ASSERT_TRUE(table.Load(Library::SpiBridge)) << "libspibridge.so not found by the library search";
  const vistelle::binding::SpiBridgeApi* bridge = table.SpiBridge();
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge, table.SpiBridge());
  EXPECT_EQ(bridge->GetFileInformation(VISTELLE_FIXTURES "/png/skimage-chelsea.png"), SPIBRIDGE_TYPE_PNG);
  EXPECT_EQ(bridge->GetFileInformation(VISTELLE_FIXTURES "/no-such-file"), SPIBRIDGE_TYPE_UNKNOWN);
  EXPECT_EQ(table.Resolve(Library::SpiBridge, "NoSuchExport"), nullptr);
}
