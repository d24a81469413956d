/*
 * Tests ParseAddressList and RefusalNotes through their public calls. Address turns dotted text
 * into an Ipv4 and fails the test when the text does not parse. The list tests cover the empty
 * list, mixed addresses and ranges with blanks around them, prefixes 0, 1 and 32, and entries that
 * must fail the whole list with a message quoting them. The RefusalNotes tests cover the
 * once-per-interval rule and the bound on a flood of addresses.
 */
#include "server/access_list.h"

#include <gtest/gtest.h>

namespace {

Ipv4 Address(std::string_view text) {
  const std::optional<Ipv4> address = ParseIpv4(text);
  EXPECT_TRUE(address) << text;
  // value_or(0) lets the test go on after a parse failure has been reported.
  return address.value_or(0);
}

TEST(AddressListTest, EmptyTextAllowsEveryone) {
  for (const std::string_view text : {"", "  ", "\t"}) {
    const AddressListParse parsed = ParseAddressList(text);
    ASSERT_TRUE(parsed.list) << parsed.error;
    EXPECT_TRUE(parsed.list->Allows(Address("8.8.8.8")));
    EXPECT_TRUE(parsed.list->Allows(Address("127.0.0.1")));
  }
}

TEST(AddressListTest, AddressesAndRanges) {
  const AddressListParse parsed = ParseAddressList("192.168.10.0/24, 10.1.2.3 ,\t172.16.0.0/12");
  ASSERT_TRUE(parsed.list) << parsed.error;
  const AddressList& list = *parsed.list;
  struct Case {
    std::string_view address;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.10.0", true},   {"192.168.10.255", true}, {"192.168.11.0", false},
      {"192.168.9.255", false}, {"10.1.2.3", true},       {"10.1.2.4", false},
      {"10.1.2.2", false},      {"172.16.0.1", true},     {"172.31.255.255", true},
      {"172.32.0.0", false},    {"127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(list.Allows(Address(c.address)), c.allowed) << c.address;
}

TEST(AddressListTest, PrefixEdges) {
  const AddressListParse all = ParseAddressList("0.0.0.0/0");
  ASSERT_TRUE(all.list) << all.error;
  EXPECT_TRUE(all.list->Allows(Address("0.0.0.0")));
  EXPECT_TRUE(all.list->Allows(Address("255.255.255.255")));
  EXPECT_TRUE(all.list->Allows(Address("93.184.216.34")));

  const AddressListParse one = ParseAddressList("127.0.0.3/32");
  ASSERT_TRUE(one.list) << one.error;
  EXPECT_TRUE(one.list->Allows(Address("127.0.0.3")));
  EXPECT_FALSE(one.list->Allows(Address("127.0.0.2")));
  EXPECT_FALSE(one.list->Allows(Address("127.0.0.4")));

  const AddressListParse top = ParseAddressList("128.0.0.0/1");
  ASSERT_TRUE(top.list) << top.error;
  EXPECT_TRUE(top.list->Allows(Address("128.0.0.0")));
  EXPECT_TRUE(top.list->Allows(Address("255.255.255.255")));
  EXPECT_FALSE(top.list->Allows(Address("127.255.255.255")));

  const AddressListParse last = ParseAddressList("255.255.255.255/32");
  ASSERT_TRUE(last.list) << last.error;
  EXPECT_TRUE(last.list->Allows(Address("255.255.255.255")));
  EXPECT_FALSE(last.list->Allows(Address("255.255.255.254")));
}

TEST(AddressListTest, BadEntriesFailTheWholeList) {
  struct Case {
    std::string_view text;
    std::string_view errorMentions;
  };
  // Every case must leave the list unset and name the entry or its fault. A trailing, leading or
  // doubled comma gives the empty-entry message instead of the entry being dropped.
  const Case cases[] = {
      {"10.1.2.3,", "empty entry"},
      {",10.1.2.3", "empty entry"},
      {"10.1.2.3,,10.1.2.4", "empty entry"},
      {"10.1.2.3, stage-pc", "\"stage-pc\""},
      {"10.1.2.3/33", "\"10.1.2.3/33\""},
      {"10.1.2.0/", "\"10.1.2.0/\""},
      {"10.1.2.0/-1", "\"10.1.2.0/-1\""},
      {"10.1.2.0/024", "\"10.1.2.0/024\""},
      {"10.1.2.0/24/8", "\"10.1.2.0/24/8\""},
      {"192.168.10.5/24", "did you mean 192.168.10.0/24?"},
      {"1.2.3.4/0", "did you mean 0.0.0.0/0?"},
      {"10.1.2.3 10.1.2.4", "\"10.1.2.3 10.1.2.4\""},
      {"::1", "\"::1\""},
  };
  for (const Case& c : cases) {
    const AddressListParse parsed = ParseAddressList(c.text);
    EXPECT_FALSE(parsed.list) << c.text;
    EXPECT_NE(parsed.error.find(c.errorMentions), std::string::npos)
        << c.text << " -> " << parsed.error;
  }
}

TEST(RefusalNotesTest, OncePerAddressPerInterval) {
  RefusalNotes notes;
  const Ipv4 a = Address("10.0.0.1");
  const Ipv4 b = Address("10.0.0.2");
  EXPECT_TRUE(notes.ShouldReport(a, 1000));
  EXPECT_FALSE(notes.ShouldReport(a, 1001));
  EXPECT_TRUE(notes.ShouldReport(b, 1002));
  // The second report of a comes at exactly kIntervalMs after the first, because the refused check
  // at 1001 left its recorded time unchanged.
  EXPECT_FALSE(notes.ShouldReport(a, 1000 + RefusalNotes::kIntervalMs - 1));
  EXPECT_TRUE(notes.ShouldReport(a, 1000 + RefusalNotes::kIntervalMs));
  EXPECT_FALSE(notes.ShouldReport(a, 1000 + RefusalNotes::kIntervalMs + 5));
}

TEST(RefusalNotesTest, AFloodOfAddressesStaysBounded) {
  RefusalNotes notes;
  size_t reported = 0;
  // All 3 × kPruneAbove addresses arrive at the same millisecond, so pruning frees nothing: the
  // first kPruneAbove + 1 addresses are recorded and reported, and the rest are dropped.
  for (Ipv4 address = 1; address <= 3 * RefusalNotes::kPruneAbove; ++address) {
    if (notes.ShouldReport(address, 5000)) ++reported;
  }
  EXPECT_LE(reported, RefusalNotes::kPruneAbove + 1);
  // Once their interval has passed, the old addresses are forgotten and new ones reported.
  EXPECT_TRUE(notes.ShouldReport(0x0A000001, 5000 + RefusalNotes::kIntervalMs));
}

}  // namespace
