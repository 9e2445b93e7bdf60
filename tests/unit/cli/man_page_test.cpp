#include "cli/man_page.h"

#include <gtest/gtest.h>

#include "cli/root.h"

namespace sw::cli {
namespace {

// Every command and flag of the tree is in the page, with roff's escapes where its text needs them.
TEST(ManPage, NamesEveryCommandAndFlagOfTheTree) {
  auto root = buildCommandTree();
  std::string page = manPage(*root, "1.2.3", "2026-01-02");
  EXPECT_EQ(page.rfind(".TH SABLEWIRECTL 1 \"2026\\-01\\-02\" \"sablewirectl 1.2.3\"", 0), 0u) << page;
  std::function<void(const Command&)> walk = [&](const Command& c) {
    if (c.parent != nullptr) {
      std::string head = ".SS \"" + c.parent->path() + " " + c.use + "\"";
      std::string escaped;
      for (char ch : head) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
    }
    for (const auto& f : c.flags) {
      std::string name = "\\fB\\-\\-";
      for (char ch : f.name) name += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_NE(page.find(name), std::string::npos) << f.name << " of " << c.path();
    }
    for (const auto& ch : c.children) walk(*ch);
  };
  walk(*root);
  // A help line that starts with a dot would be a roff request.
  EXPECT_EQ(page.find("\n.zeek"), std::string::npos);
}

}  // namespace
}  // namespace sw::cli
