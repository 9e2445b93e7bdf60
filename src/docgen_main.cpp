// Writes the documents made from the code: `sw_docgen man` the manual page, `sw_docgen settings` the
// settings reference.
#include <cstdio>
#include <string>

#include "cli/build_info.h"
#include "cli/man_page.h"
#include "cli/root.h"
#include "settings/settings_schema.h"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  std::string text;
  if (what == "man") {
    auto root = sw::cli::buildCommandTree();
    text = sw::cli::manPage(*root, sw::cli::kBuildVersion, sw::cli::kBuildDate);
  } else if (what == "settings") {
    text = sw::settingsReference();
  } else {
    std::fputs("usage: sw_docgen man|settings\n", stderr);
    return 2;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}
