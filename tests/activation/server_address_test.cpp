/*
 * Checks which server addresses checkServerAddress accepts and what it says when it refuses one. A
 * table of addresses runs through one parameterized test that compares only acceptance, and a
 * separate test pins the full refusal text. Https is accepted for any host in the table, while
 * plain http passes only for loopback hosts.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "activation/client.h"

namespace korvane::activation {
namespace {

struct AddressCase {
  const char* address;
  bool accepted;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.address; }

class ServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressTest, PlainHttpOnlyForLoopback) {
  const auto& c = GetParam();
  auto checked = checkServerAddress(c.address);
  // The error is read only when there is one, so an address refused by mistake shows its reason
  // and one accepted by mistake adds an empty text.
  EXPECT_EQ(checked.has_value(), c.accepted) << (checked ? "" : checked.error().text());
}

// The refused hosts include near misses: "localhost.mirvo.example" and "127.0.0.1.mirvo.example"
// only begin like loopback names, so matching a prefix of the host would wrongly accept them.
// Scheme and host are matched without regard to case, as "HTTPS" and "LocalHost" show.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ServerAddressTest,
    ::testing::Values(AddressCase{"https://mirvo.example", true},
                      AddressCase{"HTTPS://mirvo.example:8443/base/", true},
                      AddressCase{"http://127.0.0.1:8080", true},
                      AddressCase{"http://127.200.3.4/", true},
                      AddressCase{"http://localhost:3000", true},
                      AddressCase{"http://LocalHost", true},
                      AddressCase{"http://[::1]:8080", true},
                      AddressCase{"http://mirvo.example", false},
                      AddressCase{"http://10.0.0.1", false},
                      AddressCase{"http://[::2]", false},
                      AddressCase{"http://localhost.mirvo.example", false},
                      AddressCase{"http://127.0.0.1.mirvo.example", false},
                      AddressCase{"ftp://127.0.0.1", false},
                      AddressCase{"mirvo.example", false},
                      AddressCase{"", false}),
    [](const auto& p) {
      // "http://[::1]:8080" -> "http_1_8080"
      std::string name;
      for (char c : std::string(p.param.address)) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // may hold.
        if (std::isalnum(static_cast<unsigned char>(c)))
          name += c;
        else if (!name.empty() && name.back() != '_')
          name += '_';
      }
      // gtest does not accept an empty test name, and the empty address leaves nothing to build
      // one from.
      return name.empty() ? std::string("Empty") : name;
    });

TEST(ServerAddressTest, RefusalSaysWhyInPlainEnglish) {
  auto checked = checkServerAddress("http://mirvo.example");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(),
            "refusing server address \"http://mirvo.example\": plain http would send the key "
            "secret and private keys unencrypted; use https (plain http is accepted only for "
            "localhost, 127.0.0.0/8 and ::1)");
}

}  // namespace
}  // namespace korvane::activation
