/*
 * Runs the console menu: pairing first, then a loop that prints the header and choices, reads one
 * number, runs the matching entry and pauses. An entry's error is printed and the loop goes on, so
 * only a failed pairing makes the menu return an error. The installed hook keeps its own copy of
 * the texts and builds a fresh reader and input for each run.
 */
#include "cli/menu/menu.h"

#include <array>

#include "agent/ops/front_ends.h"
#include "cli/menu/steps.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

using Entry = Status (*)(MenuInput&);

// Indexed by choice minus one: 1 runs index 0 and 11 runs index 10. The order must match the
// printed numbers, and a new entry also needs the bound and the prompt in the loop raised.
constexpr std::array<Entry, 11> kEntries = {
    entryListCertificates, entryAddCertificate,  entryDeleteCertificate, entryUpdateOne,
    entryForceRewrite,     entryUpdateAll,       entryNginxDiscovery,    entrySettings,
    entryShowConfiguration, entryScheduledTask,  entryDaemon,
};

}  // namespace

Status RunInteractiveMenu(MenuInput& in, const MenuTexts& texts) {
  if (auto s = ensureActivated(in, texts.version); !s) return s;
  for (;;) {
    printMenuHeader(texts.version, texts.buildTime);
    printMenuChoices();
    auto choice = in.readChoice(0, 11, "请输入 [0-11]: ");
    if (!choice) {
      util::printOut("\n再见。\n");
      return {};
    }
    if (*choice == 0) {
      util::printOut("再见。\n");
      return {};
    }
    if (auto s = kEntries[static_cast<size_t>(*choice - 1)](in); !s)
      util::printColorLine(util::Color::Red, "[错误] " + s.error().text());
    in.pressEnterToContinue();
  }
}

void installMenuOperations(const MenuTexts& texts) {
  agent::frontEndOps().runInteractiveMenuFunc.install([texts]() -> Status {
    StdinLineReader reader;
    MenuInput in(reader);
    return RunInteractiveMenu(in, texts);
  });
}

}  // namespace korvane::cli
